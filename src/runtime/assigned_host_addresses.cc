/*
 * Looks up the interface holding the selected address and collects every address that shares it.
 */
#include "runtime/assigned_host_addresses.h"

namespace quavel {

std::set<std::string> AssignedHostAddresses::assignedAddresses() const {
  if (!observer_) return {};
  NetworkSnapshot snapshot;
  try {
    snapshot = observer_->snapshot();
  } catch (...) {
    return {};
  }
  // An address that has since left the host yields nothing, like a failed read.
  auto found = snapshot.localAddresses.find(selected_);
  if (found == snapshot.localAddresses.end()) return {};
  std::set<std::string> result;
  for (const auto& [address, interface] : snapshot.localAddresses)
    if (interface == found->second) result.insert(address);
  return result;
}

}  // namespace quavel
