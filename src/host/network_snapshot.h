#pragma once
// The host's IPv4 state at one moment: the uplink (the interface of the default
// route) and its address, every IPv4 address of an interface that is up, and the
// interfaces that share the uplink with other devices. Nothing is cached: every
// call reads the system afresh and callers drop the value after use.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/spike_error.h"

namespace quavel {

struct NetworkSnapshot {
  // Interface of the default IPv4 route; absent without one (a hotspot with no
  // uplink) and in the bind-address form.
  std::optional<std::string> uplinkInterface;
  // The uplink's own IPv4 address; absent when the uplink has none.
  std::optional<std::string> uplinkAddress;
  // Every IPv4 address (dotted quad) of an interface that is up -> its device name.
  std::map<std::string, std::string> localAddresses;
  // Interfaces that share the uplink and carry an IPv4 address; sorted, unique.
  std::vector<std::string> sharingInterfaces;

  bool operator==(const NetworkSnapshot&) const = default;

  // Without a bind address: the full snapshot (no default route is no error: the
  // uplink is then absent). With one: only confirms that the address is assigned
  // locally (uplink fields absent, no sharing interfaces), or throws
  // kBindAddressNotLocal.
  // Blocks the caller briefly (netlink queries, a few small files); throws
  // SpikeError with the texts of network_snapshot.cc, never returns a partial value.
  static NetworkSnapshot detect(const std::optional<std::string>& bindAddress = std::nullopt);

  static constexpr const char* kBindAddressNotLocal = "QA bind address is not assigned locally";
};

// What the system reported, before the snapshot's rules are applied. Kept apart
// so the rules can be tested with any host layout.
struct NetworkObservation {
  // IPv4 address -> device, for interfaces that are up (later entries win).
  std::map<std::string, std::string> localAddresses;
  // Device of the preferred default IPv4 route, if any.
  std::optional<std::string> defaultRouteInterface;
  // The uplink device's primary IPv4 address as the system states it ("" = none).
  std::string uplinkAddressText;
  // Bridge devices, and devices of NetworkManager's active connections that
  // share (IPv4 method "shared", or a Wi-Fi hotspot).
  std::set<std::string> sharingCandidates;
};

// Applies the snapshot rules to an observation of the system without a bind address.
NetworkSnapshot assembleNetworkSnapshot(const NetworkObservation& observation);

// The one operation through which the host check, the start binding, the
// assigned-address filter and the application read the network.
class NetworkObserving {
 public:
  virtual ~NetworkObserving() = default;
  // May throw (SpikeError or a system error); never returns a partial snapshot.
  virtual NetworkSnapshot snapshot() const = 0;
  // What a start bound to `bindAddress` needs to know: the local addresses, read
  // without the uplink and sharing interfaces (so neither a missing default route
  // nor a slow NetworkManager stands in its way). An address that is not local
  // gives a snapshot without it, not an error. By default the full snapshot.
  virtual NetworkSnapshot snapshotFor(const std::string& bindAddress) const {
    (void)bindAddress;
    return snapshot();
  }
};

// Reads this host: NetworkSnapshot::detect(), with the start's bind address
// where one is given. Stateless, safe to call from any thread.
class SystemNetworkObserver final : public NetworkObserving {
 public:
  NetworkSnapshot snapshot() const override { return NetworkSnapshot::detect(); }
  NetworkSnapshot snapshotFor(const std::string& bindAddress) const override;
};

// True when the text has no zero byte, inet_pton(AF_INET) accepts it and its
// first byte lies in 1...223 (no 0.x.x.x, no multicast, nothing reserved above).
bool isUnicastIPv4(std::string_view text);

}  // namespace quavel
