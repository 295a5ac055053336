// The gate lane and budgets: one gate call at a time, each under the evaluation
// budget, and the stall that follows an overrun (the templates are in the private header).
#include <tuple>

#include "runtime/runtime_coordinator_internal.h"

namespace quavel {

// ---------------------------------------------------------------------------
// Gate lane and budgets

asio::awaitable<void> RuntimeCoordinator::waitUncancellable(Waiter waiter) {
  // The waiter's expiry lies at the end of time, so cancelling the timer is the wake-up signal.
  // The empty slot shuts out cancellation of the awaiting task, and as_tuple turns the abort code
  // into a value, so a wake-up doesn't throw.
  auto wait = waiter->async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  std::ignore = co_await std::move(wait);
}

// The queue is moved out before the cancels. Each woken waiter goes round the loop in onGateLane
// and tests gateStalled_ again.
void RuntimeCoordinator::releaseGateLane() {
  auto waiters = std::move(gateLaneWaiters_);
  gateLaneWaiters_.clear();
  for (auto& w : waiters) w->cancel();
}

asio::awaitable<void> RuntimeCoordinator::authorizationTimedOut() {
  if (gateStalled_) co_return;
  // Set before releaseGateLane, so that the woken waiters return stalled and do not take the lane.
  // A second timeout returns above without repeating the cleanup.
  gateStalled_ = true;
  mediaAllowed_ = false;
  lastBlockers_ = {GateBlocker::stale};
  releaseGateLane();
  record("gate authorization exceeded budget; stop and start required");
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto gate = gate_;
  // Holds the gate strongly but the coordinator weakly, so a suspend that never returns does not
  // keep the coordinator alive.
  auto cleanup = [gate, weak]() -> asio::awaitable<Done> {
    try {
      co_await gate->suspend();
    } catch (...) {
      // The close below runs all the same.
    }
    if (auto self = weak.lock()) { auto aw3 = self->closeEffects("authorization timed out", true, false); co_await std::move(aw3); }
    co_return Done{};
  };
  // Goes straight to withBudget, because the lane now answers stalled to every caller.
  auto budgeted = withBudget<Done>(evaluationBudget, std::move(cleanup));
  auto done = co_await std::move(budgeted);
  if (!done) record("cleanup exceeded authorization timeout budget");
}

asio::awaitable<std::string> RuntimeCoordinator::gateLaneForTesting(std::function<asio::awaitable<std::string>()> op) {
  auto body = laneForTestingOnStrand(shared_from_this(), std::move(op));
  auto aw12 = shielded<std::string>(std::move(body));
  co_return co_await std::move(aw12);
}

asio::awaitable<std::string> RuntimeCoordinator::laneForTestingOnStrand(
    std::shared_ptr<RuntimeCoordinator> self, std::function<asio::awaitable<std::string>()> op) {
  auto lane = self->onGateLane<std::string>(op);
  auto outcome = co_await std::move(lane);
  switch (outcome.kind) {
    case LaneOutcome<std::string>::Kind::value: co_return "value:" + *outcome.result;
    case LaneOutcome<std::string>::Kind::timedOut: co_return std::string("timedOut");
    case LaneOutcome<std::string>::Kind::stalled: co_return std::string("stalled");
  }
  co_return std::string();
}

}  // namespace quavel
