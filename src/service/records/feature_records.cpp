/*
 * Maps ATAddress to and from a JSON object with the single key access_tier_address; from_json
 * returns early when isRecord rejects the value.
 */
#include "service/records/feature_records.h"

namespace service {

void to_json(base::json::Json& j, const ATAddress& v) {
  j = base::json::Json::object();
  j["access_tier_address"] = v.ATAddressList;
}

void from_json(const base::json::Json& j, ATAddress& v) {
  if (!base::json::isRecord(j, "ATAddress")) return;
  base::json::readField(j, "ATAddress", "access_tier_address", v.ATAddressList);
}

}  // namespace service
