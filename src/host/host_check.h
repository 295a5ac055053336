#pragma once
// Whether a signaling server may be bound: the "--check" report (what the host
// would bind to, what the network looks like, every blocker with a note) and the
// start binding that refuses an address no local interface carries right now.
// Both read the network synchronously and change nothing on the system.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_configuration.h"
#include "host/network_snapshot.h"
#include "host/permissions.h"
#include "signaling/signaling_types.h"

namespace quavel {

enum class HostBlocker {
  addressNotSelected,
  addressNotAssigned,
  networkUnobservable,
  screenRecording,
  accessibility,
  parkingEvidenceUnavailable,
};

std::string_view rawValue(HostBlocker blocker);
std::optional<HostBlocker> hostBlockerFromRaw(std::string_view raw);

struct HostCheckReport {
  std::string mode;
  std::optional<std::string> bindAddress;
  std::uint16_t port = 0;
  bool ephemeralPort = false;
  std::optional<std::string> interfaceName;
  std::optional<std::string> uplinkAddress;
  std::optional<std::string> uplinkInterface;
  std::vector<HostBlocker> blockers;  // in the order found
  std::vector<std::string> notes;     // one per blocker

  bool operator==(const HostCheckReport&) const = default;

  // An address is bound and nothing about the address or the network blocks;
  // permission and parking blockers do not prevent a start.
  bool canStart() const;

  // Sorted keys, two-blank indent, " : " between key and value, absent fields
  // left out, every "/" in a string written "\/", no final line break.
  std::string json() const;
  // Reads the form json() writes (keys in any order); throws std::invalid_argument.
  static HostCheckReport fromJSON(std::string_view text);
};

// The printable description of a thrown error: the message of our own error
// types, what() of any other exception.
std::string printableDescription(const std::exception_ptr& error);

namespace HostCheck {

// Never throws: a network that cannot be observed becomes a blocker.
HostCheckReport report(const HostConfiguration& configuration, const NetworkObserving& network,
                       const PermissionSnapshot& permissions, bool parkingResolved);

// Throws HostConfigurationError::address for a missing or unassigned address;
// the network's own error passes through unchanged. Asks the network only
// whether the address is assigned (NetworkObserving::snapshotFor): a host
// without a default route starts.
SignalingBinding binding(const HostConfiguration& configuration, const NetworkObserving& network);

}  // namespace HostCheck
}  // namespace quavel
