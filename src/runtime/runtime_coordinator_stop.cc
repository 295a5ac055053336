// Effect close, stop and display retirement: closing media and capture, the
// stop's drain under its budget, the listener's end, and the deferred release of displays.
#include <unistd.h>

#include "runtime/runtime_coordinator_internal.h"

namespace quavel {

namespace {

// Awaits one argument-free call of a neighbour; what it threw, if anything. The
// caller holds the neighbour and nothing of the coordinator while it waits.
template <class Neighbour>
asio::awaitable<std::exception_ptr> failureOf(std::shared_ptr<Neighbour> neighbour,
                                              asio::awaitable<void> (Neighbour::*call)()) {
  std::exception_ptr failure;
  try {
    auto running = ((*neighbour).*call)();
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

}  // namespace

// ---------------------------------------------------------------------------
// Effect close, stop and display retirement

asio::awaitable<void> RuntimeCoordinator::closeEffects(std::string reason, bool preserveDisplay, bool keepResizing) {
  mediaAllowed_ = false;
  if (mailbox_) {
    mailbox_->stop();
    mailbox_.reset();
  }
  if (!effectsCleanupTask_) {
    const std::uint64_t id = ++effectsTaskSerial_;
    std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
    auto body = [weak, id, reason, preserveDisplay, keepResizing]() -> asio::awaitable<void> {
      return effectsTaskBody(weak, id, reason, preserveDisplay, keepResizing);
    };
    TaskHandle task = spawnTask(strand(), std::move(body));
    // The body may already have run to its end inside spawnTask.
    if (!task.isDone() && effectsTaskSerial_ == id) effectsCleanupTask_ = task;
  }
  if (effectsCleanupTask_) {
    TaskHandle task = *effectsCleanupTask_;
    auto wait = [task]() -> asio::awaitable<Done> {
      co_await task.completion();
      co_return Done{};
    };
    auto budgeted = withBudget<Done>(evaluationBudget, std::move(wait));
    auto done = co_await std::move(budgeted);
    if (!done) record("cleanup exceeded media effects budget during " + reason);
  }
  UsageOutcome outcome = UsageOutcome::connectionFailed;
  if (lastBlockers_.count(GateBlocker::permissions))
    outcome = UsageOutcome::permissionDenied;
  else if (lastBlockers_.count(GateBlocker::health))
    outcome = UsageOutcome::healthLost;
  auto aw109 = recordUsage(UsageTelemetry::Event::blocked(outcome));
  co_await std::move(aw109);
}

asio::awaitable<void> RuntimeCoordinator::effectsTaskBody(std::weak_ptr<RuntimeCoordinator> weak, std::uint64_t id,
                                                          std::string reason, bool preserveDisplay, bool keepResizing) {
  auto self = weak.lock();
  if (!self) co_return;
  auto closing = performCloseEffects(std::move(self), reason, preserveDisplay, keepResizing);
  co_await std::move(closing);
  self = weak.lock();
  if (self && self->effectsTaskSerial_ == id) self->effectsCleanupTask_.reset();
}

// The teardown holds the coordinator only between its steps, never while a
// neighbour is asked: one that never answers keeps nothing of the coordinator
// alive, and once the coordinator is gone the remaining steps are left to its
// release.
asio::awaitable<void> RuntimeCoordinator::performCloseEffects(std::shared_ptr<RuntimeCoordinator> self,
                                                              std::string reason, bool preserveDisplay,
                                                              bool keepResizing) {
  std::weak_ptr<RuntimeCoordinator> weak = self;
  if (traceEnabled()) {
    std::string line = "[quavel-close] closeEffects reason=" + reason + " preserveDisplay=" +
                       boolText(preserveDisplay) + " transportPrepared=" + boolText(self->transportPrepared_) + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  self->mediaAllowed_ = false;
  self->healthRenewalDeadline_.reset();
  if (self->mailbox_) {
    self->mailbox_->stop();
    self->mailbox_.reset();
  }
  auto releasing = releaseOwnedButtons(std::move(self));
  co_await std::move(releasing);
  self = weak.lock();
  if (!self) co_return;
  if (self->transportPrepared_) {
    self->negotiation_.reset();
    auto closing = failureOf(self->transport_, &MediaTransport::close);
    self.reset();
    auto failure = co_await std::move(closing);
    self = weak.lock();
    if (!self) co_return;
    if (failure) self->record("transport close failed during " + reason + ": " + describeFailure(failure));
    self->transportPrepared_ = false;
  }
  if (self->captureRunning_ || self->bringUpTask_) {
    auto stopping = failureOf(self->capture_, &DisplayCaptureBackend::stop);
    self.reset();
    auto failure = co_await std::move(stopping);
    self = weak.lock();
    if (!self) co_return;
    if (failure) self->record("capture stop failed during " + reason + ": " + describeFailure(failure));
    self->captureRunning_ = false;
  }
  if (!preserveDisplay) {
    self->retireDisplay();
    self->displaySpec_.reset();
  }
  const RuntimePhase phase = self->phase_;
  if (phase == RuntimePhase::listening || phase == RuntimePhase::streaming || phase == RuntimePhase::resizing)
    self->phase_ = keepResizing ? RuntimePhase::resizing : RuntimePhase::listening;
  if (!keepResizing) self->resizeInFlight_ = false;
}

asio::awaitable<void> RuntimeCoordinator::performStop() {
  phase_ = RuntimePhase::stopped;
  mediaAllowed_ = false;
  lastBlockers_ = {GateBlocker::authentication, GateBlocker::peer};
  resizeInFlight_ = true;
  if (bringUpEnded_) bringUpEnded_->set(false);
  cancelChallenges();
  if (watchdogTask_) watchdogTask_->cancel();
  watchdogTask_.reset();
  if (evaluationInFlight_) evaluationInFlight_->cancel();
  evaluationInFlight_.reset();
  if (mailbox_) {
    mailbox_->stop();
    mailbox_.reset();
  }
  frameTasks_.clear();

  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto drain = [weak]() -> asio::awaitable<Done> { return drainCleanup(weak); };
  std::optional<Done> done;
  try {
    auto budgeted = withBudget<Done>(cleanupBudget, std::move(drain));
    done = co_await std::move(budgeted);
  } catch (...) {
    // The drain catches what its steps throw; nothing else may stop the stop.
  }
  if (!done) record("cleanup exceeded " + fixed(cleanupBudget, 1) + "s budget; stopped with unfinished cleanup");
  // Whatever the drain still waits for, the listener ends now: its stop asks
  // nothing of the coordinator's other neighbours before the port is free.
  stopListener();
  if (eventTask_) eventTask_->cancel();
  eventTask_.reset();
  retireDisplay();
  displaySpec_.reset();
  peer_.reset();
  endpoint_.reset();
  auto aw110 = recordUsage(UsageTelemetry::Event::stopped());
  co_await std::move(aw110);
  for (const auto& line : repeatCollapser_.flush()) emitRecord(line);
}

// Starts the server's stop once, as a task that holds only the server: the stop
// of a server whose gate hangs may itself not return, but it ends the listener
// before it waits.
void RuntimeCoordinator::stopListener() {
  if (listenerStopRequested_) return;
  listenerStopRequested_ = true;
  spawnTask(strand(), "listener stop", [signaling = signaling_]() -> asio::awaitable<void> {
    return stopSignaling(signaling);
  });
}

asio::awaitable<void> RuntimeCoordinator::stopSignaling(std::shared_ptr<SignalingSurface> signaling) {
  // The server's stop is final whether or not it reports an error.
  auto stopping = failureOf(std::move(signaling), &SignalingSurface::stop);
  co_await std::move(stopping);
}

// The drain holds the coordinator only between its steps, so a neighbour that
// never answers keeps nothing of the coordinator alive; the stop has already
// returned by then, and it ended the listener itself.
asio::awaitable<RuntimeCoordinator::Done> RuntimeCoordinator::drainCleanup(std::weak_ptr<RuntimeCoordinator> weak) {
  auto self = weak.lock();
  if (!self) co_return Done{};
  {
    auto closing = failureOf(self->gate_, &SessionGateInterface::close);
    self.reset();
    auto failure = co_await std::move(closing);
    self = weak.lock();
    if (!self) co_return Done{};
    if (failure) self->record("gate close failed: " + describeFailure(failure));
  }
  {
    auto releasing = releaseOwnedButtons(std::move(self));
    co_await std::move(releasing);
    self = weak.lock();
    if (!self) co_return Done{};
  }
  {
    self->negotiation_.reset();
    auto closing = failureOf(self->transport_, &MediaTransport::close);
    self.reset();
    auto failure = co_await std::move(closing);
    self = weak.lock();
    if (!self) co_return Done{};
    if (failure) self->record("transport close failed: " + describeFailure(failure));
    self->transportPrepared_ = false;
  }
  {
    auto stopping = failureOf(self->capture_, &DisplayCaptureBackend::stop);
    self.reset();
    auto failure = co_await std::move(stopping);
    self = weak.lock();
    if (!self) co_return Done{};
    if (failure) self->record("capture stop failed: " + describeFailure(failure));
    self->captureRunning_ = false;
  }
  // The listener ends before the bring-up and the effects are waited for, so
  // neither can keep the port held.
  if (!self->listenerStopRequested_) {
    self->listenerStopRequested_ = true;
    auto signaling = self->signaling_;
    self.reset();
    auto stopping = stopSignaling(std::move(signaling));
    co_await std::move(stopping);
    self = weak.lock();
    if (!self) co_return Done{};
  }
  for (auto* task : {&self->bringUpTask_, &self->effectsCleanupTask_}) {
    if (!*task) continue;
    TaskHandle running = **task;
    self.reset();
    auto ending = running.completion();
    co_await std::move(ending);
    self = weak.lock();
    if (!self) co_return Done{};
  }
  if (self->eventTask_) self->eventTask_->cancel();
  self->eventTask_.reset();
  self->retireDisplay();
  self->displaySpec_.reset();
  co_return Done{};
}

void RuntimeCoordinator::retireDisplay() {
  if (!display_) return;
  auto display = std::move(display_);
  display_.reset();
  const double createdAt = displayCreatedAt_.value_or(clock_->now());
  displayCreatedAt_.reset();
  retire(std::move(display), createdAt);
}

void RuntimeCoordinator::retire(std::shared_ptr<VirtualDisplayHandle> display, double createdAt) {
  const double remaining = createdAt + minimumDisplayAge - clock_->now();
  if (!(remaining > 0)) {
    display->invalidate();
    return;
  }
  record("display " + std::to_string(display->displayID()) + " is " + fixed(minimumDisplayAge - remaining, 1) +
         "s old; release deferred " + fixed(remaining, 1) + "s");
  auto clock = clock_;
  auto body = [clock, display, remaining]() -> asio::awaitable<void> {
    auto sleep = clock->sleep(remaining);
    co_await std::move(sleep);
    display->invalidate();
  };
  displayRetirements_.push_back(spawnTask(strand(), std::move(body)));
}

}  // namespace quavel
