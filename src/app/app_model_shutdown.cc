// Cleanup acknowledgement, display recovery, the background services, shutdown
// with the primary wrappers' retirement, and the relaunch of the same program.
#include "app/app_model.h"

#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "app/app_model_internal.h"
#include "app/relaunch.h"

extern char** environ;

namespace quavel {
namespace {

using app_model_internal::cleanupNoticePrefix;
using app_model_internal::offStrand;

constexpr const char* relaunchFailedText = "Quavel를 자동으로 다시 열지 못했어요. 앱을 종료한 뒤 다시 실행해 주세요.";

}  // namespace

// Starts the program at path with this process's own arguments, read back from /proc, where each
// one ends in a NUL: "a\0\0b\0" gives "a", an empty argument and "b". True means the process was
// created, not that the new instance came up.
bool relaunchSameProgram(const std::string& path) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(current);
  // An unreadable or empty command line still needs an argv[0], so the path stands in.
  if (args.empty()) args.push_back(path);
  // argv and envp only point into the strings of args and variables, so neither vector may change
  // until posix_spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new instance waits for this one's single-instance lock: it is told whose.
  const std::string marker = std::string(relaunchOfVariable) + "=";
  std::vector<std::string> variables;
  // An instance that was itself relaunched inherited a marker naming its predecessor. Dropping it
  // leaves exactly one: process 200 that inherited 100 passes on only 200.
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(marker)) variables.emplace_back(*e);
  variables.push_back(marker + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so path has to locate the file itself.
  return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
}
// ---- acknowledgement, recovery ----

asio::awaitable<void> AppModel::acknowledgeCleanupFailure() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    self->acknowledgeBody();
    co_return;
  });
}

void AppModel::acknowledgeBody() {
  auto primary = primaryCleanupErrors();
  // A network cleanup error alone is enough to go on. It is not changed here; only the notice
  // goes.
  if (primary.empty() && published_.slotCleanupErrors.empty() && !networkMode_->networkCleanupError()) return;
  acknowledgedPrimaryCleanupErrors_.insert(acknowledgedPrimaryCleanupErrors_.end(), primary.begin(), primary.end());
  acknowledgedSlotCleanupErrors_.insert(acknowledgedSlotCleanupErrors_.end(), published_.slotCleanupErrors.begin(),
                                        published_.slotCleanupErrors.end());
  published_.slotCleanupErrors.clear();
  // Only a notice with the cleanup prefix is withdrawn; any other error on display stays.
  if (published_.error && published_.error->starts_with(cleanupNoticePrefix)) published_.error.reset();
  changed();
}

asio::awaitable<void> AppModel::recoverDisplays() {
  auto self = shared_from_this();
  return onStrand([self] { return self->recoverBody(); });
}

asio::awaitable<void> AppModel::recoverBody() {
  if (published_.busy || published_.stopping || flags_->terminating) co_return;
  published_.busy = true;
  changed();
  const std::size_t before = published_.orphanDisplays.size();
  std::optional<std::string> failure;
  try {
    auto recovering = displayRecovery_->reprobeDisplays();
    co_await std::move(recovering);
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  if (!failure) {
    auto detector = *orphanDetector_;
    // The scan works on its own copy of the detector, so the pool thread never reaches into the
    // model.
    auto scan = [detector] { return detector.unownedDisplays(); };
    auto scanning = offStrand(std::move(scan));
    auto orphans = co_await std::move(scanning);
    // The new scan decides the message: with two displays left the text says 2, with none the
    // current error is cleared.
    published_.orphanDisplays = orphans;
    runtime_->writeLog("display recovery: orphans " + std::to_string(before) + " -> " + std::to_string(orphans.size()));
    if (!orphans.empty()) {
      published_.error = "이 앱이 소유하지 않은 가상 디스플레이 " + std::to_string(orphans.size()) +
                         "개가 아직 있어요. 사용 중인 다른 앱이나 Quavel 실행을 확인해 주세요. 문제가 계속되면 작업을 "
                         "저장한 뒤 로그아웃을 고려해 주세요.";
    } else {
      published_.error.reset();
    }
  } else {
    runtime_->writeLog("display recovery failed: " + *failure);
    published_.error = "화면 복구를 실행하지 못했어요: " + *failure + "\n로그아웃 후 다시 로그인하면 정리됩니다.";
  }
  published_.busy = false;
  changed();
}

// ---- background services, shutdown, relaunch ----

asio::awaitable<void> AppModel::setBackgroundServicesStarted(bool started) {
  auto self = shared_from_this();
  return onStrand([self, started]() -> asio::awaitable<void> {
    // Only records the state. resumeBody reads it, so an aborted shutdown does not start services
    // that were not marked as started.
    self->backgroundServicesStarted_ = started;
    co_return;
  });
}

asio::awaitable<void> AppModel::resumeBackgroundServices() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    self->resumeBody();
    co_return;
  });
}

void AppModel::resumeBody() {
  if (!backgroundServicesStarted_) return;
  updateService_->start();
  refreshUpdateStateBody();
}

asio::awaitable<bool> AppModel::shutdown() {
  auto self = shared_from_this();
  return onStrand([self] { return self->shutdownBody(); });
}

asio::awaitable<bool> AppModel::shutdownBody() {
  // A shutdown already running is joined, not repeated. Handle and result are copied before the
  // wait because the first caller resets shutdownTask_ when it resumes.
  if (shutdownTask_) {
    auto task = *shutdownTask_;
    auto result = shutdownResult_;
    auto waiting = task.completion();
    co_await std::move(waiting);
    co_return result->value_or(false);
  }
  // Set before the first await, so actions that check this flag are refused while the shutdown is
  // suspended.
  flags_->terminating = true;
  networkMode_->probeResponsesClearedByShutdown();
  updateService_->stop();
  changed();
  auto result = std::make_shared<std::optional<bool>>();
  shutdownResult_ = result;
  auto self = shared_from_this();
  // The work is a task of its own so that several callers can wait for the same completion. The
  // result travels through the shared optional, and a task that ends without filling it counts as
  // false.
  TaskHandle task = spawnTask(strand(), "shutdown", [self, result]() -> asio::awaitable<void> {
    auto body = self->shutdownTaskBody(result);
    co_await std::move(body);
  });
  shutdownTask_ = task;
  auto waiting = task.completion();
  co_await std::move(waiting);
  // Lets a later call start a fresh attempt, for instance after one that returned false.
  shutdownTask_.reset();
  co_return result->value_or(false);
}

asio::awaitable<bool> AppModel::shutdownTaskBody(std::shared_ptr<std::optional<bool>> result) {
  auto finishing = finishShutdown();
  const bool ok = co_await std::move(finishing);
  // Resuming comes before the result is stored and the task completes, so callers that receive
  // false find the model taking actions again.
  if (!ok) {
    auto resuming = resumeAfterAbortedShutdown();
    co_await std::move(resuming);
    changed();
  }
  *result = ok;
  co_return ok;
}

// After a shutdown that did not finish: the network mode and the background
// services come back, and the model takes actions again.
asio::awaitable<void> AppModel::resumeAfterAbortedShutdown() {
  if (networkModeConfigurator_) {
    auto resuming = networkModeConfigurator_->resumeAfterAbortedShutdown();
    co_await std::move(resuming);
  }
  resumeBody();
  // Cleared last, so actions that check the flag stay refused until network mode and the services
  // are back.
  flags_->terminating = false;
}

asio::awaitable<void> AppModel::retirePrimary(std::weak_ptr<AppModel> weak, std::shared_ptr<AppRuntime> runtime,
                                             std::vector<std::string> acknowledged, OneShot<bool> done) {
  // The destructor signals done on every way out, exceptions included; finishShutdown waits for it
  // and would otherwise hang. It runs at the end of the body, so by then the errors below are
  // stored and the entry is erased.
  struct SetWhenDone {
    OneShot<bool> done;
    ~SetWhenDone() { done.set(true); }
  } setWhenDone{done};
  {
    auto stopping = runtime->stop();
    co_await std::move(stopping);
  }
  {
    // Waiting for the display retirements first means the snapshot below is taken after they have
    // ended.
    auto waiting = runtime->coordinator->awaitDisplayRetirements();
    co_await std::move(waiting);
  }
  auto reading = runtime->coordinator->snapshot();
  RuntimeSnapshot snapshot = co_await std::move(reading);
  if (auto model = weak.lock()) {
    // What the user already acknowledged for this runtime stays acknowledged.
    auto errors = unacknowledged(cleanupErrors(recordsWithKeptCleanups(snapshot)), acknowledged);
    // These stay in a list of their own until finishShutdown moves them to the slot cleanup
    // errors. If the model is gone, they are dropped.
    model->retiredPrimaryCleanupErrors_.insert(model->retiredPrimaryCleanupErrors_.end(), errors.begin(), errors.end());
    std::erase_if(model->retiringPrimary_, [&](const PrimaryRetirement& r) { return r.runtime == runtime; });
  }
}

asio::awaitable<bool> AppModel::finishShutdown() {
  {
    auto stopping = stopBody();
    co_await std::move(stopping);
  }
  if (usageTelemetry_) {
    auto telemetry = usageTelemetry_;
    auto finishing = telemetry->finish();
    co_await std::move(finishing);
  }
  {
    // A network task still running has to end before the configurator shuts down, so the two do
    // not work on the network at once.
    auto waiting = networkMode_->waitForNetworkTask();
    co_await std::move(waiting);
  }
  if (networkModeConfigurator_) {
    // A failed restore is kept as a cleanup error instead of being thrown, so the waits below
    // still happen. Success clears an older error, which would otherwise make the final check
    // fail.
    std::optional<std::string> failure;
    try {
      auto shutting = networkModeConfigurator_->shutdown();
      co_await std::move(shutting);
    } catch (...) {
      failure = describeFailure(std::current_exception());
    }
    if (failure) networkMode_->setNetworkCleanupError("네트워크 원복 실패: " + *failure);
    else networkMode_->setNetworkCleanupError(std::nullopt);
  } else {
    networkMode_->setNetworkCleanupError(std::nullopt);
  }
  auto manager = slots();
  // Started here and collected further down, so the extra slots retire while the primary ones are
  // being waited for.
  TaskHandle retirements = spawnTask(strand(), "extra slot retirements", [manager] { return manager->awaitRetirements(); });
  {
    // The replaced primary wrappers finish their retirements.
    std::vector<OneShot<bool>> pending;
    // The handles are copied first because retirePrimary erases its entry from retiringPrimary_
    // when it ends, which would invalidate a loop that awaits over that vector.
    for (auto& r : retiringPrimary_) pending.push_back(r.done);
    for (auto& done : pending) {
      auto waiting = done.wait();
      co_await std::move(waiting);
    }
    injectedSlotCleanupErrors_.insert(injectedSlotCleanupErrors_.end(), retiredPrimaryCleanupErrors_.begin(),
                                      retiredPrimaryCleanupErrors_.end());
    // Emptied once moved, so a second shutdown attempt does not add the same errors again.
    retiredPrimaryCleanupErrors_.clear();
  }
  {
    // The local pointer keeps this runtime alive through the wait, even if runtime_ is replaced.
    auto current = runtime_;
    auto waiting = current->coordinator->awaitDisplayRetirements();
    co_await std::move(waiting);
  }
  {
    auto waiting = retirements.completion();
    co_await std::move(waiting);
  }
  auto publishing = publishSlotCleanupErrors(manager);
  co_await std::move(publishing);
  // One remaining error from any of the three sources makes this false, and shutdownTaskBody then
  // brings the model back.
  co_return primaryCleanupErrors().empty() && published_.slotCleanupErrors.empty() && !networkMode_->networkCleanupError();
}

asio::awaitable<bool> AppModel::prepareRelaunch() {
  auto self = shared_from_this();
  return onStrand([self] { return self->relaunchBody(); });
}

asio::awaitable<bool> AppModel::relaunchBody() {
  // Refused unless a capture recovery is pending and the application path is known.
  if (published_.captureRecovery.isNone() || !applicationPath_ || published_.busy || flags_->terminating) co_return false;
  published_.busy = true;
  changed();
  auto shutting = shutdownBody();
  const bool down = co_await std::move(shutting);
  // The failed shutdown has already resumed the services and cleared terminating, so only busy is
  // left to undo.
  if (!down) {
    published_.busy = false;
    changed();
    co_return false;
  }
  auto relaunching = applicationRelauncher_(*applicationPath_);
  const bool opened = co_await std::move(relaunching);
  // terminating stays set on success: the new instance is starting and this one should take no
  // more actions.
  if (opened) {
    published_.busy = false;
    changed();
    co_return true;
  }
  // Here the shutdown itself succeeded, so nothing has been resumed yet. It is done now because
  // this instance has to carry on.
  auto resuming = resumeAfterAbortedShutdown();
  co_await std::move(resuming);
  relaunchError_ = relaunchFailedText;
  published_.error = relaunchFailedText;
  published_.busy = false;
  changed();
  co_return false;
}

}  // namespace quavel
