// The JSON bodies of the control API's endpoints, from a local client that
// may send anything. The first byte picks the record; the rest is the body.
// Whatever decodes must encode and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "service/records/config.h"

#include "fuzz/fuzz_check.h"

namespace {

template <typename T>
void roundTrip(std::string_view body) {
  auto v = base::json::decode<T>(body);
  if (!v) {
    check(!v.error().text().empty());
    return;
  }
  const std::string again = base::json::dump(base::json::Json(*v));
  auto w = base::json::decode<T>(again);
  check(w.has_value());
  check(*w == *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      roundTrip<service::EndUserServiceTunnelConfig>(body);
      break;
    case 1:
      roundTrip<service::ContinuousPingConfig>(body);
      break;
    default:
      roundTrip<service::WebTunnelConfig>(body);
  }
  return 0;
}
