#pragma once
// Virtual displays as Xvfb servers: one server per display, started at exactly the
// spec's pixel size, readable only with a fresh cookie of ours, listening on no TCP
// port, ending when this process ends. The display id is the X display number.
// Each server carries our vendor, product and serial in a root-window property and
// is recorded (number, cookie, server pid, creator) in a per-user runtime directory,
// so that a later run can find servers an earlier one left behind.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture_contracts.h"

struct _XDisplay;

namespace quavel {

// The serial number of a display of that name: 32-bit FNV-1a of its UTF-8 bytes,
// with 0 and 1 given as 1.
std::uint32_t displaySerialNumber(const std::string& name);

// What the runtime directory holds for one display.
struct XvfbDisplayRecord {
  std::uint32_t displayID = 0;
  pid_t serverPid = 0;
  std::string cookieHex;    // MIT-MAGIC-COOKIE-1, 32 lower-case hex digits
  std::string authFile;     // the server's -auth file, inside the record directory
  pid_t creatorPid = 0;     // the Quavel process that started it
  std::uint64_t creatorStart = 0;  // that process's start time (clock ticks after boot)
};

// $XDG_RUNTIME_DIR/quavel, else /tmp/quavel-<uid>; created 0700 when missing and
// refused (empty optional) when it is not a private directory of this user.
std::optional<std::string> displayRecordDirectory();
// Points the records elsewhere (tests run beside each other and beside real runs).
void setDisplayRecordDirectoryForTesting(std::optional<std::string> directory);

// Every well-formed record; malformed or foreign files are skipped.
std::vector<XvfbDisplayRecord> readDisplayRecords();
std::optional<XvfbDisplayRecord> findDisplayRecord(std::uint32_t displayID);
// Removes the record and its auth file.
void removeDisplayRecord(const XvfbDisplayRecord& record);

// True when the process `pid` is alive and started at `startTicks`.
bool processStartedAt(pid_t pid, std::uint64_t startTicks);
std::optional<std::uint64_t> processStartTicks(pid_t pid);

// A new connection to one of our recorded displays, authorised with its cookie and
// with error handlers that report instead of exiting. Null when it cannot be opened.
// Close it with closeQuavelDisplay(). Every connection to our displays goes through here.
_XDisplay* openQuavelDisplay(std::uint32_t displayID);
void closeQuavelDisplay(_XDisplay* display);

class XvfbDisplayProvider final : public VirtualDisplayProviding {
 public:
  // Throws NativeError::unavailable when Xvfb is missing, the runtime directory is
  // unusable or the server does not come up.
  std::shared_ptr<RawVirtualDisplay> makeDisplay(const std::string& name, DisplaySpec spec) override;

  // True when an Xvfb executable is on PATH.
  static bool available();
  static constexpr std::uint32_t firstDisplayNumber = 100;
};

// Announces each display of XvfbDisplayProvider once its server accepts clients and
// carries its identity.
class XvfbRegistrationObserver final : public DisplayRegistrationObserving {
 public:
  ObservationToken observeRegistrations(RegistrationHandler handler) override;
};

// Mirroring does not exist on Xvfb; bounds are the root window's, at the origin.
class XvfbMirrorControl final : public DisplayMirrorControlling {
 public:
  bool isMirrored(std::uint32_t) override { return false; }
  void unmirror(std::uint32_t) override {}
  std::optional<LogicalBounds> bounds(std::uint32_t displayID) override;
};

// Ends one server of ours that this process started: SIGTERM, reap, SIGKILL if it
// lingers. False when `displayID` is not such a live server.
bool endOwnXvfbServer(std::uint32_t displayID);

}  // namespace quavel
