// Gate evaluation and the watchdog: the permission probe, the gate's verdict and
// what it opens or closes, the display authorisation and the epoch read.
#include "runtime/runtime_coordinator_internal.h"

namespace quavel {

// ---------------------------------------------------------------------------
// Gate evaluation and watchdog

TaskHandle RuntimeCoordinator::spawnWatchdog() {
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto body = [weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto clock = self->clock_;
    self.reset();
    for (;;) {
      if (co_await isCurrentTaskCancelled()) co_return;
      auto sleep = clock->sleep(watchdogInterval);
      if (!co_await std::move(sleep)) co_return;
      auto coordinator = weak.lock();
      if (!coordinator || coordinator->phase_ == RuntimePhase::stopped) co_return;
      auto evaluation = coordinator->reevaluate(false);
      auto aw17 = coordinator->shielded<bool>(std::move(evaluation));
      co_await std::move(aw17);
    }
  };
  return spawnTask(strand(), std::move(body));
}

// The permission snapshot and the gate's permission flag, under the evaluation
// budget: every evaluation takes this step, and one that never ends would hold
// the input path, the watchdog and the event stream behind it. True or false:
// the permissions' verdict; nothing when the step failed or overran (the slot is
// then stalled). A step that overran and still runs is not started again.
asio::awaitable<std::optional<bool>> RuntimeCoordinator::probePermissions() {
  if (hungPermissionStep_ && *hungPermissionStep_) co_return std::nullopt;
  auto running = std::make_shared<bool>(true);
  auto permissions = permissions_;
  auto gate = gate_;
  auto step = [permissions, gate, running]() -> asio::awaitable<bool> {
    try {
      auto probing = permissions->snapshot();
      PermissionSnapshot snapshot = co_await std::move(probing);
      const bool allowed = snapshot.blockers().empty();
      auto telling = gate->setPermissions(allowed);
      co_await std::move(telling);
      *running = false;
      co_return allowed;
    } catch (...) {
      *running = false;
      throw;
    }
  };
  std::optional<bool> allowed;
  std::exception_ptr failure;
  try {
    auto budgeted = withBudget<bool>(evaluationBudget, std::move(step));
    allowed = co_await std::move(budgeted);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    record("permission check failed: " + describeFailure(failure));
    co_return std::nullopt;
  }
  if (!allowed) {
    hungPermissionStep_ = running;
    co_await authorizationTimedOut();
    co_return std::nullopt;
  }
  co_return allowed;
}

asio::awaitable<bool> RuntimeCoordinator::reevaluate(bool forResize) {
  auto probing = probePermissions();
  const std::optional<bool> permitted = co_await std::move(probing);
  if (gateStalled_ || !permitted) co_return false;
  const std::uint64_t id = ++evaluationID_;
  // The lane's operation holds the gate and nothing of the coordinator while the
  // gate evaluates.
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto gate = gate_;
  Strand home = strand();
  auto operation = [weak, gate, home, id]() -> asio::awaitable<GateSnapshot> {
    auto result = std::make_shared<OneShot<GateSnapshot>>();
    auto evaluation = [gate, result]() -> asio::awaitable<void> {
      try {
        auto snapshot = co_await gate->evaluate();
        result->set(std::move(snapshot));
      } catch (...) {
        // Cut short (the stop cancels the evaluation in flight): never an allowance.
        result->set(GateSnapshot{{GateBlocker::stale}});
      }
    };
    TaskHandle task = spawnTask(home, std::move(evaluation));
    if (auto self = weak.lock(); self && self->evaluationID_ == id) self->evaluationInFlight_ = task;
    for (;;) {
      auto wait = result->wait();
      auto value = co_await std::move(wait);
      if (value) co_return *value;
      // Only a cancelled wait ends empty, and this operation is never cancelled;
      // should the task end without an answer, the gate refused.
      if (task.isDone() && !result->isSet()) co_return GateSnapshot{{GateBlocker::stale}};
    }
  };
  auto lane = onGateLane<GateSnapshot>(std::move(operation));
  auto outcome = co_await std::move(lane);
  if (evaluationID_ == id) evaluationInFlight_.reset();
  if (phase_ == RuntimePhase::stopped) co_return false;
  switch (outcome.kind) {
    case LaneOutcome<GateSnapshot>::Kind::value: {
      const bool empty = outcome.result->blockers.empty();
      auto applying = apply(*outcome.result);
      const bool allowed = co_await std::move(applying);
      co_return forResize ? empty : allowed;
    }
    case LaneOutcome<GateSnapshot>::Kind::stalled: co_return false;
    case LaneOutcome<GateSnapshot>::Kind::timedOut:
      lastBlockers_ = {GateBlocker::stale};
      if (mediaAllowed_ || captureRunning_ || transportPrepared_) {
        record("gate evaluation exceeded " + fixed(evaluationBudget, 1) + "s; closing media");
        auto aw21 = closeEffects("evaluation timed out", true, false);
        co_await std::move(aw21);
      }
      mediaAllowed_ = false;
      co_return false;
  }
  co_return false;
}

asio::awaitable<bool> RuntimeCoordinator::apply(GateSnapshot snapshot) {
  const std::set<GateBlocker>& blockers = snapshot.blockers;
  lastBlockers_ = blockers;
  if (display_ && !geometryBlocked_) {
    auto current = display_->currentBounds();
    if (!sameBounds(current, display_->bounds()) && peer_) { auto aw22 = geometryChanged(*peer_, std::nullopt); co_await std::move(aw22); }
  }
  const bool allowed = blockers.empty() && !geometryBlocked_ && !reissuing_ && !gateStalled_ && !effectsCleanupTask_;
  if (blockers.empty()) healthRenewalDeadline_.reset();
  const bool inGrace = blockers == std::set<GateBlocker>{GateBlocker::health} && healthRenewalDeadline_ &&
                       clock_->now() < *healthRenewalDeadline_;
  const bool opened = allowed && !mediaAllowed_;
  if (traceEnabled() && allowed != mediaAllowed_) {
    record("gate transition: allowed=" + boolText(allowed) + " wasAllowed=" + boolText(mediaAllowed_) +
           " opened=" + boolText(opened) + " pendingViewport=" + boolText(pendingViewport_.has_value()) +
           " blockers=" + blockerList(blockers));
  }
  if (allowed) {
    mediaAllowed_ = true;
    if (opened && pendingViewport_) co_await startPendingViewport();
    co_return true;
  }
  if (mediaAllowed_ && blockers.count(GateBlocker::health)) {
    std::string since = lastHealthReplyAt_ ? fixed(clock_->now() - *lastHealthReplyAt_, 2) + "s ago" : "never";
    record("health lost: last reply " + since);
  }
  if (!(resizeInFlight_ || reissuing_ || inGrace)) {
    bool close = false;
    if (captureRunning_) {
      if (peer_ && displaySpec_ && !geometryBlocked_)
        pendingViewport_ = PendingViewport{*peer_, *displaySpec_, lastGeometry_ ? lastGeometry_->requestSeq : 0};
      close = true;
    } else if (mediaAllowed_ || transportPrepared_ || bringUpTask_) {
      close = true;
    }
    if (close) { auto aw23 = closeEffects("gate closed: " + blockerList(blockers), true, false); co_await std::move(aw23); }
  }
  mediaAllowed_ = false;
  auto usage = recordUsage(UsageTelemetry::Event::blocked(
      blockers.count(GateBlocker::permissions) ? UsageOutcome::permissionDenied : UsageOutcome::healthLost));
  co_await std::move(usage);
  co_return false;
}

asio::awaitable<bool> RuntimeCoordinator::authorizedForDisplay(PeerContext peer, std::uint64_t epoch,
                                                               bool renewingHealth) {
  auto probing = probePermissions();
  const std::optional<bool> allowed = co_await std::move(probing);
  if (!allowed) co_return false;
  if (!*allowed) {
    record("display refused: required permissions are not granted");
    co_return false;
  }
  using Verdict = std::pair<std::set<GateBlocker>, bool>;
  auto gate = gate_;
  auto operation = [gate, epoch, renewingHealth]() -> asio::awaitable<Verdict> {
    auto snapshot = co_await gate->evaluate();
    if (renewingHealth) snapshot.blockers.erase(GateBlocker::health);
    auto current = co_await gate->currentEpoch();
    co_return Verdict{snapshot.blockers, current == epoch};
  };
  LaneOutcome<Verdict> outcome;
  std::exception_ptr failure;
  try {
    auto lane = onGateLane<Verdict>(std::move(operation));
    outcome = co_await std::move(lane);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    record("display refused: " + describeFailure(failure));
    co_return false;
  }
  if (outcome.kind != LaneOutcome<Verdict>::Kind::value) co_return false;
  const auto& [blockers, epochMatched] = *outcome.result;
  if (!blockers.empty() || !epochMatched) {
    record("display refused: blockers=" + blockerList(blockers) + " epochMatched=" + boolText(epochMatched));
    co_return false;
  }
  if (phase_ == RuntimePhase::stopped || !peer_) co_return false;
  co_return *peer_ == peer;
}

asio::awaitable<std::optional<std::uint64_t>> RuntimeCoordinator::currentEpoch() {
  auto gate = gate_;
  // The gate's own awaitable, with no coroutine around it: the operation's task
  // keeps this callable, and so the gate, until the read ends.
  auto read = [gate] { return gate->currentEpoch(); };
  std::optional<std::uint64_t> epoch;
  try {
    auto budgeted = withBudget<std::uint64_t>(evaluationBudget, std::move(read));
    epoch = co_await std::move(budgeted);
  } catch (...) {
    // A gate that cannot tell its epoch cannot authorise anything either.
  }
  if (!epoch) {
    co_await authorizationTimedOut();
    co_return std::nullopt;
  }
  co_return epoch;
}

}  // namespace quavel
