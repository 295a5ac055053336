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

#include "async/process_files.h"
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
// with error handlers that report instead of exiting. Null when it cannot be opened
// or its server does not answer within a couple of seconds. Close it with
// closeQuavelDisplay() (which never waits on a lost server). Every connection to our
// displays goes through here; the pointer poster is handed these three as its connector.
_XDisplay* openQuavelDisplay(std::uint32_t displayID);
void closeQuavelDisplay(_XDisplay* display);
// True once the connection's server has gone away (or stopped answering in time).
bool quavelDisplayLost(_XDisplay* display);

// A start waits at most its budget in all (over every display number it tries): a
// server that does not report its display by then is killed at once. Ending a
// display never waits: the server gets SIGTERM, and SIGKILL 3 s later if it is
// still there; one reaper thread reaps every server through a pidfd, so no signal
// of ours can reach a process that reused a reaped server's pid. A display counts as
// gone from the moment its end is asked for or its server exits.
class XvfbDisplayProvider final : public VirtualDisplayProviding {
 public:
  explicit XvfbDisplayProvider(double startBudgetSeconds = 10.0) : startBudgetSeconds_(startBudgetSeconds) {}

  // Blocks the calling thread for up to the start budget. Throws
  // NativeError::unavailable when Xvfb is missing, the runtime directory is unusable
  // or the server does not come up in time.
  std::shared_ptr<RawVirtualDisplay> makeDisplay(const std::string& name, DisplaySpec spec) override;
  static std::shared_ptr<RawVirtualDisplay> makeDisplayWithin(const std::string& name, DisplaySpec spec,
                                                              double budgetSeconds);
  // The same on a thread of its own; the caller's executor is never blocked. Not
  // cancellable (the start is bounded by its budget).
  asio::awaitable<std::shared_ptr<RawVirtualDisplay>> makeDisplayOffThread(std::string name, DisplaySpec spec,
                                                                           double budgetSeconds) override;

  // True when an Xvfb executable is on PATH.
  static bool available();
  static constexpr std::uint32_t firstDisplayNumber = 100;

 private:
  double startBudgetSeconds_;
};

// Announces each display of XvfbDisplayProvider once its server accepts clients and
// carries its identity.
class XvfbRegistrationObserver final : public DisplayRegistrationObserving {
 public:
  ObservationToken observeRegistrations(RegistrationHandler handler) override;
};

// Mirroring does not exist on Xvfb; bounds are the root window's, at the origin,
// as measured when the server started (a running Xvfb cannot change its size), and
// absent once the server is gone or being ended. Answers from memory: no X round
// trip, so it may be asked inside an effect lease.
class XvfbMirrorControl final : public DisplayMirrorControlling {
 public:
  bool isMirrored(std::uint32_t) override { return false; }
  void unmirror(std::uint32_t) override {}
  std::optional<LogicalBounds> bounds(std::uint32_t displayID) override;
};

// Asks one server of ours that this process started to end (SIGTERM, SIGKILL if it
// lingers) and returns at once. False when `displayID` is not such a live server.
bool endOwnXvfbServer(std::uint32_t displayID);

// Waits, up to the timeout, until every server this process started has been
// reaped; true when none is left. For an orderly exit (and tests): off the
// caller's executor.
asio::awaitable<bool> ownXvfbServersEnded(double timeoutSeconds);
// The same, blocking the calling thread.
bool ownXvfbServersEndedBlocking(double timeoutSeconds);

// How long an exit waits for the servers it has ended: their 3 s grace after
// SIGTERM, and a little more for the reaping.
inline constexpr double ownXvfbServersExitWaitSeconds = 4.0;

}  // namespace quavel
