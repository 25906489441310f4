#include "platform/iphelper.h"

#include <algorithm>
#include <tuple>

namespace platform {

base::Status IpHelper::CreateUnicastAddress(Luid, const IPv4Prefix&) {
  return base::fail("The request is not supported.");
}
base::Status IpHelper::DeleteUnicastAddress(Luid, IPv4) { return base::fail("The request is not supported."); }
base::Result<std::vector<bool>> IpHelper::HasRoutes(const std::vector<ForwardRow>& rows) {
  auto table = GetForwardTable();
  if (!table) return std::unexpected(table.error());
  // Rows may name their interface by luid or by index: one sorted list for each.
  using Key = std::tuple<uint64_t, uint32_t, uint8_t, uint32_t>;
  auto key = [](uint64_t iface, const ForwardRow& r) {
    return Key{iface, r.destination.addr.value, r.destination.bits, r.nextHop.value};
  };
  std::vector<Key> byLuid, byIndex;
  byLuid.reserve(table->size());
  byIndex.reserve(table->size());
  for (const auto& r : *table) {
    byLuid.push_back(key(r.luid, r));
    byIndex.push_back(key(r.ifIndex, r));
  }
  std::sort(byLuid.begin(), byLuid.end());
  std::sort(byIndex.begin(), byIndex.end());
  std::vector<bool> out;
  out.reserve(rows.size());
  for (const auto& row : rows)
    out.push_back(row.luid ? std::binary_search(byLuid.begin(), byLuid.end(), key(row.luid, row))
                           : std::binary_search(byIndex.begin(), byIndex.end(), key(row.ifIndex, row)));
  return out;
}

base::Result<std::vector<NeighborRow>> IpHelper::GetNeighborTable() {
  return base::fail("The request is not supported.");
}

}  // namespace platform
