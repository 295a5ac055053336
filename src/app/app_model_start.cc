// The primary slot's start, stop and code reissue, and the refresh that
// publishes its state and writes the QA state file.
#include "app/app_model.h"

#include "app/app_model_internal.h"
#include "app/qa_state_file.h"
#include "host/host_check.h"

namespace quavel {
namespace {

using app_model_internal::blockingPool;
using app_model_internal::callBlocking;
using app_model_internal::cleanupNoticePrefix;
using app_model_internal::offStrand;

// File writes that must land in the order they were asked for (the QA state).
asio::awaitable<bool> writeInOrder(std::string path, std::string contents) {
  // The strand is a function-local static, so every model in the process shares one queue and a
  // later write cannot overtake an earlier one, even though the pool itself may run jobs side by
  // side.
  static auto writer = asio::make_strand(blockingPool());
  auto write = [path, contents] { return writeQAStateFile(path, contents); };
  auto call = callBlocking<decltype(write)>(std::move(write));
  auto spawned = asio::co_spawn(writer, std::move(call), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

std::string joinIDs(const std::vector<std::uint32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

// ---- start ----

bool AppModel::startConditionsHold() const {
  // Both startBody and performStart ask this, because work between the two calls may change the
  // answer. A cleanup error blocks a start only while it is unacknowledged, and a pending capture
  // recovery blocks it until a refresh sets it back to none.
  return !published_.busy && !listening() && primaryCleanupErrors().empty() && published_.slotCleanupErrors.empty() &&
         !networkMode_->networkCleanupError() && !flags_->terminating && published_.captureRecovery.isNone();
}

asio::awaitable<void> AppModel::start() {
  auto self = shared_from_this();
  return onStrand([self] { return self->startBody(); });
}

// Runs the start as a separate task so that a stop can find it and wait for it. A start that is
// not allowed, or that meets one already running, returns without a message.
asio::awaitable<void> AppModel::startBody() {
  if (networkRefresh_) {
    // The address a start binds to may be the one this refresh restores.
    auto running = *networkRefresh_;
    auto waiting = running.wait();
    co_await std::move(waiting);
  }
  // Tested only after the network wait, since a stop or another start may have come in while this
  // one was suspended.
  if (published_.stopping || primaryStartTask_ || !startConditionsHold()) co_return;
  // stopBody raises this counter. If a start takes 4 and a stop makes it 5, performStart sees the
  // difference after its next long wait and winds down instead of going on to listen.
  const std::uint64_t generation = lifecycleGeneration_;
  auto self = shared_from_this();
  TaskHandle task = spawnTask(strand(), "primary start", [self, generation] { return self->performStart(generation); });
  primaryStartTask_ = task;
  auto waiting = task.completion();
  co_await std::move(waiting);
  primaryStartTask_.reset();
}

// Goes through the orphan scan, the address check, the change of wrapper and the coordinator's
// start. Once busy is set, each early return clears it again and announces the change; a new exit
// has to do the same, or later starts stay refused.
asio::awaitable<void> AppModel::performStart(std::uint64_t generation) {
  if (!startConditionsHold()) co_return;
  published_.busy = true;
  published_.error.reset();
  changed();

  // The scan works on its own copy of the detector, because it runs off the strand while the model
  // goes on answering.
  auto detector = *orphanDetector_;
  auto scan = [detector] { return detector.unownedDisplays(); };
  auto scanning = offStrand(std::move(scan));
  auto orphans = co_await std::move(scanning);
  published_.orphanDisplays = orphans;
  if (!orphans.empty()) {
    runtime_->writeLog("start refused: " + std::to_string(orphans.size()) +
                       " virtual display(s) with unknown owner online: " + joinIDs(orphans));
    published_.error = "이 앱이 소유하지 않은 가상 디스플레이 " + std::to_string(orphans.size()) +
                       "개가 있어 연결을 시작하지 않았어요. 다른 앱이나 Quavel 실행이 사용 중일 수 있습니다.\n"
                       "다른 실행을 확인한 뒤 [화면 상태 다시 확인]을 눌러 주세요.";
    published_.busy = false;
    changed();
    co_return;
  }

  // The binding: an explicit unicast IPv4 address that a local interface carries now.
  std::optional<SignalingBinding> binding;
  std::optional<std::string> bindingError;
  {
    const std::vector<std::string> arguments{"--bind-address", addresses_->selectedAddress(), "--port",
                                             std::to_string(port_)};
    auto network = network_;
    // A failure comes back as text in the second half of the pair, with an empty binding in the
    // first, so the caller needs no handler around the wait.
    auto check = [arguments, network]() -> std::pair<std::optional<SignalingBinding>, std::string> {
      try {
        auto configuration = HostConfiguration::parse(arguments);
        return {HostCheck::binding(configuration, *network), {}};
      } catch (...) {
        return {std::nullopt, printableDescription(std::current_exception())};
      }
    };
    auto checking = offStrand(std::move(check));
    auto outcome = co_await std::move(checking);
    binding = outcome.first;
    if (!binding) bindingError = outcome.second;
  }
  if (!binding) {
    published_.error = "연결을 시작하지 못했어요: " + *bindingError;
    runtime_->writeLog("start refused: " + *bindingError);
    // This refusal stops the current wrapper but leaves it in runtime_: nothing is queued for
    // retirement. The stop comes before the refresh so that the refresh publishes the stopped
    // state.
    auto current = runtime_;
    auto stopping = current->stop();
    co_await std::move(stopping);
    auto refreshing = refreshBody();
    co_await std::move(refreshing);
    published_.busy = false;
    changed();
    co_return;
  }

  // Every start brings a new wrapper: a new gate, code and server.
  auto previous = runtime_;
  {
    // It retires on its own once stopped (its display gone, its cleanup errors
    // kept for the shutdown) and is then let go with everything it holds.
    std::weak_ptr<AppModel> weak = weak_from_this();
    // Copied now because the member is cleared for the new wrapper further down, while the
    // retirement still needs to know which of the old wrapper's errors were already acknowledged.
    auto acknowledged = acknowledgedPrimaryCleanupErrors_;
    OneShot<bool> retired;
    retiringPrimary_.push_back(PrimaryRetirement{previous, retired});
    auto retire = [weak, previous, acknowledged, retired] { return retirePrimary(weak, previous, acknowledged, retired); };
    spawnTask(strand(), "primary retirement", std::move(retire));
  }
  {
    auto stopping = previous->stop();
    co_await std::move(stopping);
  }
  // A stop or termination during the wait ends the start before a new wrapper exists, so there is
  // nothing new to take down.
  if (flags_->terminating || lifecycleGeneration_ != generation) {
    published_.busy = false;
    changed();
    co_return;
  }
  // refreshBody would turn either of these leftovers into the error text of the new run, so they
  // go before the new wrapper appears.
  extraCaptureFailure_.reset();
  relaunchError_.reset();
  runtime_ = makeRuntime(std::nullopt, {});
  acknowledgedPrimaryCleanupErrors_.clear();
  auto current = runtime_;

  // C++ allows no co_await inside a catch handler. The handler only keeps the text, and the stop
  // and refresh follow outside it.
  std::optional<std::string> startError;
  try {
    auto starting = current->coordinator->start(*binding);
    co_await std::move(starting);
  } catch (...) {
    startError = describeFailure(std::current_exception());
  }
  if (startError) {
    published_.error = "연결을 시작하지 못했어요: " + *startError;
    current->writeLog("start failed: " + *startError);
    auto stopping = current->stop();
    co_await std::move(stopping);
    auto refreshing = refreshBody();
    co_await std::move(refreshing);
    published_.busy = false;
    changed();
    co_return;
  }
  // The coordinator may have started although a stop came meanwhile, so it is stopped here. There
  // is no refresh on this path: a stop's own task waits for this start and refreshes afterwards.
  if (flags_->terminating || lifecycleGeneration_ != generation) {
    auto stopping = current->stop();
    co_await std::move(stopping);
    published_.busy = false;
    changed();
    co_return;
  }
  auto refreshing = refreshBody();
  co_await std::move(refreshing);
  published_.busy = false;
  changed();
}

// ---- stop ----

asio::awaitable<void> AppModel::stop() {
  auto self = shared_from_this();
  return onStrand([self] { return self->stopBody(); });
}

// A second caller joins the running stop and returns when it ends. The stopping flag refuses new
// starts and reissues for that whole time.
asio::awaitable<void> AppModel::stopBody() {
  if (stopTask_) {
    auto task = *stopTask_;
    auto waiting = task.completion();
    co_await std::move(waiting);
    co_return;
  }
  ++lifecycleGeneration_;
  ++extraRefreshGeneration_;
  published_.stopping = true;
  changed();
  // Copied because startBody clears the member as soon as the start ends, which may happen while
  // the stop is still running.
  auto startTask = primaryStartTask_;
  auto self = shared_from_this();
  TaskHandle task = spawnTask(strand(), "stop", [self, startTask] { return self->stopTaskBody(startTask); });
  stopTask_ = task;
  auto waiting = task.completion();
  co_await std::move(waiting);
  stopTask_.reset();
  published_.stopping = false;
  changed();
}

// The primary is told to stop before its start is awaited, so a slow start is not first left to
// run its course. The extra slots stop alongside in their own task.
asio::awaitable<void> AppModel::stopTaskBody(std::optional<TaskHandle> startTask) {
  auto manager = slots();
  TaskHandle extras = spawnTask(strand(), "stop extra slots", [manager] { return manager->stopAll(); });
  {
    // This may still be the old wrapper if the start has not replaced it yet. Then the raised
    // generation makes performStart return before it builds a new one.
    auto current = runtime_;
    auto stopping = current->stop();
    co_await std::move(stopping);
  }
  if (startTask) {
    auto waiting = startTask->completion();
    co_await std::move(waiting);
  }
  {
    // Waiting here lets every extra slot finish before its cleanup errors are read and published.
    auto waiting = extras.completion();
    co_await std::move(waiting);
  }
  published_.extraSlots.clear();
  auto publishing = publishSlotCleanupErrors(manager);
  co_await std::move(publishing);
}

// Joins the errors injected by the model with the manager's and drops the acknowledged ones. The
// refresh at the end is needed because it builds the notice text from the list set here.
asio::awaitable<void> AppModel::publishSlotCleanupErrors(std::shared_ptr<SessionSlots> manager) {
  auto reading = manager->cleanupErrors();
  auto managerErrors = co_await std::move(reading);
  std::vector<std::string> all = injectedSlotCleanupErrors_;
  all.insert(all.end(), managerErrors.begin(), managerErrors.end());
  published_.slotCleanupErrors = unacknowledged(all, acknowledgedSlotCleanupErrors_);
  changed();
  auto refreshing = refreshBody();
  co_await std::move(refreshing);
}

// ---- refresh ----

asio::awaitable<void> AppModel::refresh() {
  auto self = shared_from_this();
  return onStrand([self] { return self->refreshBody(); });
}

// Reads the current wrapper and derives the recovery state and error text from it. Start, stop and
// reissue all end through here, so this order decides which message wins.
asio::awaitable<void> AppModel::refreshBody() {
  auto remembered = runtime_;
  auto reading = remembered->coordinator->snapshot();
  RuntimeSnapshot snapshot = co_await std::move(reading);
  // A start may have replaced the wrapper during the read. Publishing now would show the old
  // wrapper's state as the new one's.
  if (runtime_ != remembered) co_return;
  published_.snapshot = snapshot;
  {
    auto asking = remembered->gate->activePairingCode();
    published_.pairingCode = co_await std::move(asking);
  }
  {
    auto asking = permissions_->snapshot();
    published_.permissionState = co_await std::move(asking);
  }
  if (published_.permissionState->screenRecording == PermissionState::authorized)
    panesInSystemSettings_.erase(PermissionPane::screenRecording);
  if (published_.permissionState->accessibility == PermissionState::authorized)
    panesInSystemSettings_.erase(PermissionPane::accessibility);

  // The primary's own failure takes precedence; an extra slot's capture failure counts only when
  // the primary has none.
  std::optional<AppRuntime::Failure> failure = runtime_->failure ? runtime_->failure : extraCaptureFailure_;
  // A restart is asked for only when the capture failed for want of permission although the probe
  // now reports it as granted. If it is still denied, recovery stays none.
  if (failure && failure->kind() == AppRuntime::Failure::Kind::capture &&
      published_.permissionState->screenRecording == PermissionState::authorized &&
      isCapturePermissionFailure(failure->original())) {
    published_.captureRecovery = CaptureRecovery::restart(applicationPath_.has_value());
  } else {
    published_.captureRecovery = CaptureRecovery::none();
  }
  // Without a failure the existing text stays, which is how the message of a refused start
  // survives the refresh that follows it.
  if (failure) published_.error = relaunchError_ ? *relaunchError_ : failure->message();
  std::vector<std::string> cleanup = primaryCleanupErrors();
  cleanup.insert(cleanup.end(), published_.slotCleanupErrors.begin(), published_.slotCleanupErrors.end());
  if (auto network = networkMode_->networkCleanupError()) cleanup.push_back(*network);
  // Cleanup errors replace whatever text was set above, so the failure message is added again
  // under the prefix. The entries follow one per line, with no line break after the last.
  if (!cleanup.empty()) {
    std::string text = std::string(cleanupNoticePrefix) + "\n";
    if (failure) text += failure->message() + "\n";
    for (std::size_t i = 0; i < cleanup.size(); ++i) text += (i ? "\n" : "") + cleanup[i];
    published_.error = text;
  }
  changed();
  {
    auto extras = refreshExtraBody({});
    co_await std::move(extras);
  }
  {
    auto consent = refreshUsageConsentBody();
    co_await std::move(consent);
  }
  if (configuration_.qaStatePath) {
    // Flushed to disk every 0.25 s: off the strand, in order.
    std::optional<std::string> origin;
    if (snapshot.endpoint) origin = snapshot.endpoint->origin();
    // The write is awaited, so whoever awaited the refresh can read the new file at once. Its
    // result is not looked at, so a failed write does not fail the refresh.
    auto writing = writeInOrder(*configuration_.qaStatePath,
                                qaStateJSON(origin, published_.pairingCode, std::string(quavel::rawValue(snapshot.phase))));
    co_await std::move(writing);
  }
  changed();
}

// ---- reissue ----

asio::awaitable<void> AppModel::reissueCode() {
  auto self = shared_from_this();
  return onStrand([self] { return self->reissueBody(); });
}

// Setting busy before the first wait keeps a start or a second reissue out. The new code reaches
// the published state only through the refresh.
asio::awaitable<void> AppModel::reissueBody() {
  if (published_.busy || published_.stopping || flags_->terminating || !listening()) co_return;
  published_.busy = true;
  changed();
  {
    auto current = runtime_;
    auto reissuing = current->coordinator->reissueCode();
    co_await std::move(reissuing);
  }
  auto refreshing = refreshBody();
  co_await std::move(refreshing);
  published_.busy = false;
  changed();
}

}  // namespace quavel
