/*
 * Decides when an update check is due and runs at most one at a time. The schedule and status
 * belong to the owner's strand; the check runs on a private io_context with one worker thread and
 * posts its result back. A cycle goes through schedule(), scheduledCheckDue(), runCheck() and
 * finished(), which schedules again, while checkForUpdates() enters at runCheck(). Nothing is
 * scheduled until start() has checked the key, the version and the folder.
 */
#include "app/feed_updater.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "app/update_check.h"
#include "app/update_policy.h"

namespace quavel {

struct FeedUpdater::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor s, std::string key, std::string version, FeedUpdaterOptions opts, const FeedUpdaterDelegate& d)
      : strand(std::move(s)),
        publicKey(std::move(key)),
        runningVersion(std::move(version)),
        options(std::move(opts)),
        delegate(d),
        timer(strand) {
    if (!options.wallClock) options.wallClock = wallClockSeconds;
    if (options.updatesDirectory.empty()) options.updatesDirectory = defaultUpdatesDirectory();
    worker = std::thread([this] {
      io.run();
      OPENSSL_thread_stop();  // the signature checks ran here
    });
  }

  ~Impl() {
    // The order matters: the cancel signal is emitted on the worker, the one thread that uses it;
    // then the work guard goes, so that io.run() can return once the check has ended; and join()
    // waits for that before io is destroyed.
    timer.cancel();
    asio::post(io, [this] { cancel.emit(asio::cancellation_type::terminal); });
    work.reset();
    worker.join();
  }

  double now() const { return options.wallClock(); }

  double interval() const {
    const double minimum = options.minimumCheckIntervalSeconds;
    // With a minimum of 60, a setting of 30 gives 60, and so does NaN or infinity.
    return std::isfinite(checkInterval) ? std::max(checkInterval, minimum) : minimum;
  }

  void notify() {
    if (observer) observer();
  }

  // The schedule: the next check is due one interval after the last (at once
  // when there was none), and never before a refused check's deferral ends.
  // A wait that ended before a cancel still runs its handler; scheduledCheckDue()
  // checks the time again, so such a late wake-up changes nothing.
  void schedule() {
    timer.cancel();
    if (!started || checking) return;
    double due = lastCheck ? *lastCheck + interval() : now();
    if (deferredUntil) due = std::max(due, *deferredUntil);
    // An overdue check gives 0. Waits are cut at 20 days: for a check 30 days off, the timer wakes
    // after 20, finds now() < due and plans the other 10. Rounding up to whole milliseconds keeps
    // the timer from waking just short of the due time.
    double delay = std::clamp(due - now(), 0.0, 20.0 * 86400);
    timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(delay * 1000))));
    // A weak pointer, so that a pending wait doesn't keep the updater alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    timer.async_wait([weak](const boost::system::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->scheduledCheckDue();
    });
  }

  void scheduledCheckDue() {
    if (!started || checking) return;
    double due = lastCheck ? *lastCheck + interval() : now();
    if (deferredUntil) due = std::max(due, *deferredUntil);
    if (now() < due) return schedule();
    // A returned value is a refusal. lastCheck and the status stay as they are, and the delegate
    // is asked again one interval from now.
    if (delegate.mayPerformUpdateCheck(UpdateCheckKind::scheduled)) {
      deferredUntil = now() + interval();
      return schedule();
    }
    deferredUntil.reset();
    runCheck();
  }

  void runCheck() {
    // Set before notify(), so that an observer calling checkForUpdates() at once doesn't start a
    // second check.
    checking = true;
    timer.cancel();
    latest = checkingStatus();
    notify();
    UpdateCheckRequest request;
    // The delegate is asked here, on the strand, and the request carries copies, so the worker
    // doesn't read fields the strand may change.
    request.feedURL = delegate.feedURLString();
    request.publicKey = publicKey;
    request.runningVersion = runningVersion;
    request.updatesDirectory = options.updatesDirectory;
    request.caFile = options.caFile;
    request.feedTimeoutSeconds = options.feedTimeoutSeconds;
    request.archiveTimeoutSeconds = options.archiveTimeoutSeconds;
    request.maxArchiveBytes = options.maxArchiveBytes;
    // The check is spawned from the worker, so its cancellation slot is only
    // ever touched there.
    std::weak_ptr<Impl> weak = weak_from_this();
    Executor home = strand;
    asio::post(io, [this, weak, home, request = std::move(request)]() mutable {
      asio::co_spawn(io, runUpdateCheck(std::move(request)),
                     asio::bind_cancellation_slot(cancel.slot(), [weak, home](std::exception_ptr error, UpdateCheckStatus result) {
                       // An exception becomes a failed status, so finished() still gets a result
                       // and clears checking; otherwise no further check could start.
                       if (error) result = failedStatus("the check ended unexpectedly");
                       // Back on the owner's strand, and only while this updater exists.
                       asio::post(home, [weak, result = std::move(result)]() mutable {
                         if (auto self = weak.lock()) self->finished(std::move(result));
                       });
                     }));
    });
  }

  void finished(UpdateCheckStatus result) {
    checking = false;
    // Set after failed checks too, so the next scheduled try comes a full interval later.
    lastCheck = now();
    latest = std::move(result);
    notify();
    schedule();
  }

  Executor strand;
  std::string publicKey;
  std::string runningVersion;
  FeedUpdaterOptions options;
  const FeedUpdaterDelegate& delegate;

  bool automatic = false;
  double checkInterval = UpdatePolicy::checkInterval;
  std::optional<double> lastCheck;
  std::optional<double> deferredUntil;
  bool started = false;
  bool checking = false;
  std::optional<UpdateCheckStatus> latest;
  std::function<void()> observer;

  asio::steady_timer timer;  // on the strand
  asio::io_context io{1};
  // Keeps io.run() from returning while no check is running.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::cancellation_signal cancel;  // the running check's; used on the worker only
  std::thread worker;
};

FeedUpdater::FeedUpdater(Executor strand, std::string publicKey, std::string runningVersion,
                         FeedUpdaterOptions options, const FeedUpdaterDelegate& delegate)
    : impl_(std::make_shared<Impl>(std::move(strand), std::move(publicKey), std::move(runningVersion),
                                   std::move(options), delegate)) {}

FeedUpdater::~FeedUpdater() = default;

bool FeedUpdater::automaticallyChecksForUpdates() const { return impl_->automatic; }
void FeedUpdater::setAutomaticallyChecksForUpdates(bool enabled) { impl_->automatic = enabled; }
double FeedUpdater::updateCheckInterval() const { return impl_->interval(); }
void FeedUpdater::setUpdateCheckInterval(double seconds) {
  impl_->checkInterval = seconds;
  // Replans from the last check with the new interval. Before start() or during a check this
  // returns at once, and the next schedule() uses the new value.
  impl_->schedule();
}
std::optional<double> FeedUpdater::lastUpdateCheckDate() const { return impl_->lastCheck; }

void FeedUpdater::start() {
  if (impl_->publicKey.size() != 32) throw std::runtime_error("the update public key is not 32 bytes");
  if (!isDottedVersion(impl_->runningVersion)) {
    throw std::runtime_error("the running version \"" + impl_->runningVersion +
                             "\" is not a dotted version, so no update can be compared with it");
  }
  const auto& dir = impl_->options.updatesDirectory;
  if (dir.empty()) throw std::runtime_error("there is no folder for updates (neither XDG_CACHE_HOME nor HOME is set)");
  std::error_code ec;
  // Looked up before the folder is created, so that only a new folder is narrowed to owner access
  // and an existing one keeps its permissions.
  bool existed = std::filesystem::exists(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    throw std::runtime_error("cannot create the updates folder " + dir.string() + (ec ? ": " + ec.message() : ""));
  }
  if (!existed) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  impl_->started = true;
  impl_->schedule();
}

void FeedUpdater::resetUpdateCycle() {
  // Without this, the deferral left by a refused check would still hold back the new plan.
  impl_->deferredUntil.reset();
  impl_->schedule();
}

bool FeedUpdater::canCheckForUpdates() const { return impl_->started && !impl_->checking; }

void FeedUpdater::checkForUpdates() {
  if (!canCheckForUpdates()) return;
  // Unlike a refused scheduled check, a refusal here is shown as a failed status; lastCheck and
  // the timer are left unchanged.
  if (auto refusal = impl_->delegate.mayPerformUpdateCheck(UpdateCheckKind::userInitiated)) {
    impl_->latest = failedStatus(refusal->description);
    impl_->notify();
    return;
  }
  impl_->runCheck();
}

void FeedUpdater::setObserver(std::function<void()> observer) { impl_->observer = std::move(observer); }
std::optional<UpdateCheckStatus> FeedUpdater::status() const { return impl_->latest; }
std::filesystem::path FeedUpdater::updatesDirectory() const { return impl_->options.updatesDirectory; }

}  // namespace quavel
