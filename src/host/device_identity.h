#pragma once
// A stable, salted identity of this machine for the opt-in usage reports: the
// SHA-256 of the salt, ":" and the upper-cased machine UUID, as 64 lower-case
// hex digits. The machine UUID itself is never sent or logged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quavel {

class DeviceIdentity {
 public:
  DeviceIdentity() = delete;

  // A constant of the usage protocol, not a secret.
  static constexpr std::string_view salt = "qwalmo-unit-key9";

  // This machine's identity, or nothing when its UUID cannot be read.
  static std::optional<std::string> hash(std::string_view salt);
  // Pure: the digest of a given UUID (upper-cased first) and salt.
  static std::string hash(std::string_view platformUUID, std::string_view salt);

  // The machine UUID from the first readable machine-id file
  // (/etc/machine-id, then /var/lib/dbus/machine-id), 8-4-4-4-12 upper case.
  static std::optional<std::string> platformUUID(
      const std::vector<std::string>& files = {"/etc/machine-id", "/var/lib/dbus/machine-id"});
  // A machine-id file's content (32 hex digits, an optional line end) as a
  // UUID; nothing for anything else, and for the all-zero id.
  static std::optional<std::string> uuidFromMachineId(std::string_view content);
};

}  // namespace quavel
