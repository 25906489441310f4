/*
 * Default behaviour for the IpHelper methods a host need not override: address changes and the
 * neighbour table report failure, while HasRoutes is answered from the host's own GetForwardTable.
 */
#include "platform/iphelper.h"

#include <map>
#include <tuple>

namespace platform {

base::Status IpHelper::CreateUnicastAddress(Luid, const IPv4Prefix&) {
  return base::fail("The request is not supported.");
}
base::Status IpHelper::DeleteUnicastAddress(Luid, IPv4) { return base::fail("The request is not supported."); }
base::Result<std::vector<bool>> IpHelper::HasRoutes(const std::vector<ForwardRow>& rows) {
  auto table = GetForwardTable();
  if (!table) return std::unexpected(table.error());
  // One pass over the table, a search among the (few) rows asked about. A
  // row names its interface by luid, else by index.
  using Key = std::tuple<bool, uint64_t, uint32_t, uint8_t, uint32_t>;
  // The flag keeps luid 5 and index 5 apart. Metric and protocol are not in the key, so they don't
  // affect a match.
  auto key = [](bool byLuid, uint64_t iface, const ForwardRow& r) {
    return Key{byLuid, iface, r.destination.addr.value, r.destination.bits, r.nextHop.value};
  };
  // Each key keeps a list of positions, so if rows 0 and 3 ask about the same route, one table hit
  // marks both.
  std::map<Key, std::vector<size_t>> asked;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    asked[row.luid ? key(true, row.luid, row) : key(false, row.ifIndex, row)].push_back(i);
  }
  std::vector<bool> out(rows.size());
  for (const auto& r : *table)
    for (const auto& k : {key(true, r.luid, r), key(false, r.ifIndex, r)})
      if (auto it = asked.find(k); it != asked.end())
        for (size_t i : it->second) out[i] = true;
  return out;
}

base::Result<std::vector<NeighborRow>> IpHelper::GetNeighborTable() {
  return base::fail("The request is not supported.");
}

}  // namespace platform
