#include "media/xvfb_display_recovery.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "async/blocking.h"
#include "media/orphan_display_detector.h"
#include "media/x11_connection.h"
#include "media/xvfb_display_provider.h"

namespace quavel {

namespace {

bool isRunning(pid_t pid) { return kill(pid, 0) == 0 && processStartTicks(pid).has_value(); }

// A process held by a pidfd: signals reach it and no other, and its end is seen
// without a pid that may since name another process.
class Pidfd {
 public:
  explicit Pidfd(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~Pidfd() {
    if (fd_ >= 0) close(fd_);
  }
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  bool valid() const { return fd_ >= 0; }
  bool signal(int sig) const { return syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }
  // Ended processes of others stay readable-as-exited; not ours to reap.
  bool running() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

 private:
  int fd_;
};

// The recorded pid still names that very server: an Xvfb whose command line gives
// the record's own cookie file. A reused pid fails this.
bool isRecordedServer(const XvfbDisplayRecord& record) {
  const std::string cmdline = readProcessFile("/proc/" + std::to_string(record.serverPid) + "/cmdline");
  std::vector<std::string> args;
  std::string current;
  for (char c : cmdline) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (args.empty()) return false;
  const std::string& program = args[0];
  auto slash = program.rfind('/');
  if ((slash == std::string::npos ? program : program.substr(slash + 1)) != "Xvfb") return false;
  bool display = false, auth = false;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-auth" && args[i + 1] == record.authFile) auth = true;
  }
  for (const auto& a : args) display = display || a == ":" + std::to_string(record.displayID);
  return display && auth;
}

bool carriesOurIdentity(const XvfbDisplayRecord& record) {
  x11::Cookie cookie{};
  if (!x11::parseCookieHex(record.cookieHex, &cookie)) return false;
  auto connection = x11::openWithCookie(record.displayID, cookie);
  x11::Identity identity;
  return connection && x11::readIdentity(connection.get(), &identity) &&
         identity.vendor == OrphanDisplayDetector::vendorID && identity.product == OrphanDisplayDetector::productID;
}

// Wakes one display of ours: the screen saver is reset and DPMS forced on.
void wake(std::uint32_t displayID) {
  Display* display = openQuavelDisplay(displayID);
  if (!display) return;
  {
    x11::RoundTripLimit limit(display);
    XResetScreenSaver(display);
    int event = 0, error = 0;
    if (DPMSQueryExtension(display, &event, &error) && DPMSCapable(display)) DPMSForceLevel(display, DPMSModeOn);
    XSync(display, False);
  }
  closeQuavelDisplay(display);
}

}  // namespace

XvfbDisplayRecovery::XvfbDisplayRecovery(double settleSeconds, std::shared_ptr<RuntimeClock> clock,
                                         OwnedIds ownedByThisProcess)
    : settle_(settleSeconds), clock_(std::move(clock)), owned_(std::move(ownedByThisProcess)) {}

asio::awaitable<void> XvfbDisplayRecovery::endLeftOvers() {
  std::set<std::uint32_t> owned;
  if (owned_) {
    auto ids = owned_();
    owned.insert(ids.begin(), ids.end());
  }
  const pid_t self = getpid();
  for (const auto& record : readDisplayRecords()) {
    if (owned.count(record.displayID)) {
      // X round trips (each with its time limit) run off the caller's executor.
      const std::uint32_t id = record.displayID;
      auto waking = runBlocking<bool>([id] {
        wake(id);
        return true;
      });
      co_await std::move(waking);
      continue;
    }
    if (!isRunning(record.serverPid)) {
      removeDisplayRecord(record);  // the server is gone; only its record was left
      continue;
    }
    const bool creatorAlive = record.creatorPid != self && processStartedAt(record.creatorPid, record.creatorStart);
    if (creatorAlive) continue;
    if (endOwnXvfbServer(record.displayID)) continue;  // started by this process: reaped there
    // Held from before the checks: the signals below reach the very process that was
    // checked, even if the pid is reused meanwhile.
    Pidfd server(record.serverPid);
    if (!server.valid()) {
      if (errno == ESRCH) removeDisplayRecord(record);
      continue;
    }
    if (!isRecordedServer(record)) continue;
    auto asking = runBlocking<bool>([record] { return carriesOurIdentity(record); });
    auto ours = co_await std::move(asking);
    if (!ours) throw CancellationError();
    if (!*ours) continue;
    if (!server.signal(SIGTERM) && errno != ESRCH) throw DisplayRecoveryError::userActivityAssertionFailed(errno);
    for (int i = 0; i < 150 && server.running(); ++i) {
      auto pause = clock_->sleep(0.02);
      if (!co_await std::move(pause)) throw CancellationError();
    }
    if (server.running() && !server.signal(SIGKILL) && errno != ESRCH) {
      throw DisplayRecoveryError::userActivityAssertionFailed(errno);
    }
    removeDisplayRecord(record);
  }
}

asio::awaitable<void> XvfbDisplayRecovery::reprobeDisplays() {
  auto ending = endLeftOvers();
  co_await std::move(ending);
  auto settle = clock_->sleep(settle_);
  if (!co_await std::move(settle)) throw CancellationError();
}

}  // namespace quavel
