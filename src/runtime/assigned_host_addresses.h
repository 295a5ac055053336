#pragma once
// Which local IPv4 addresses the media transport may offer as host candidates:
// every address on the interface that carries the slot's selected address. Each
// query takes a fresh network snapshot (a bounded netlink read); a failed or
// unknown answer gives the empty set, so nothing is offered.

#include <memory>
#include <set>
#include <string>

#include "host/network_snapshot.h"

namespace quavel {

class AssignedHostAddresses {
 public:
  AssignedHostAddresses(std::shared_ptr<const NetworkObserving> observer, std::string selectedAddress)
      : observer_(std::move(observer)), selected_(std::move(selectedAddress)) {}

  std::set<std::string> assignedAddresses() const;

 private:
  std::shared_ptr<const NetworkObserving> observer_;
  std::string selected_;
};

}  // namespace quavel
