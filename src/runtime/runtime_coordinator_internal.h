// Internals the coordinator's source files share: the small helpers several
// paths use, and the shield, budget and gate-lane templates every path awaits.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "async/runtime_race.h"
#include "runtime/runtime_coordinator.h"

namespace quavel {

namespace {

inline std::string boolText(bool b) { return b ? "true" : "false"; }

inline std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

inline bool samePeer(const std::optional<PeerContext>& a, const PeerContext& b) { return a && *a == b; }

// The display size a viewport or resize message asks for; nothing when a value is
// missing or unusable.
inline std::optional<DisplaySpec> viewportSpec(const ClientMessage& message) {
  if (!message.widthCSS || !message.heightCSS || !message.dpr) return std::nullopt;
  try {
    return DisplaySpec(*message.widthCSS, *message.heightCSS, *message.dpr);
  } catch (...) {
    return std::nullopt;
  }
}

inline bool sameBounds(const std::optional<LogicalBounds>& current, const LogicalBounds& recorded) {
  return current && current->minX == recorded.minX && current->minY == recorded.minY &&
         current->width == recorded.width && current->height == recorded.height;
}

}  // namespace

template <class T>
asio::awaitable<T> RuntimeCoordinator::shielded(asio::awaitable<T> op) {
  auto spawned = asio::co_spawn(strand(), std::move(op),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

// The operation runs as a task of its own on the strand whose handle nobody
// keeps, so nothing cancels it: an overrunning operation runs on until it returns
// by itself and its late value is dropped. The caller's wait for the settlement
// ignores the caller's cancellation, and the timer stops as soon as the race is
// settled. Two tasks per call, no more: this runs four times per frame.
// An operation that throws settles the race at once (as an expiry with its error
// beside it), and the caller gets the error.
template <class T, class Operation>
asio::awaitable<std::optional<T>> RuntimeCoordinator::withBudget(double seconds, Operation operation) {
  auto race = std::make_shared<RuntimeRace<T>>();
  auto error = std::make_shared<std::exception_ptr>();
  auto opBody = [race, error, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
    try {
      auto running = operation();
      T value = co_await std::move(running);
      race->finish(std::move(value));
    } catch (...) {
      if (!race->isSettled()) *error = std::current_exception();
      race->expire();
    }
  };
  spawnTask(strand(), "budgeted call", std::move(opBody));
  auto clock = clock_;
  auto timerBody = [race, clock, seconds]() -> asio::awaitable<void> {
    auto sleep = clock->sleep(seconds);
    if (co_await std::move(sleep)) race->expire();
  };
  TaskHandle timer = spawnTask(strand(), "budget timer", std::move(timerBody));
  auto settling = race->settlement();
  auto settled = co_await std::move(settling);
  timer.cancel();
  if (!settled && *error) std::rethrow_exception(*error);
  co_return settled;
}

template <class T, class Operation>
asio::awaitable<RuntimeCoordinator::LaneOutcome<T>> RuntimeCoordinator::onGateLane(Operation operation) {
  for (;;) {
    if (gateStalled_) co_return LaneOutcome<T>{LaneOutcome<T>::Kind::stalled, std::nullopt};
    if (!gateLaneBusy_) break;
    auto waiter = std::make_shared<asio::steady_timer>(strand(), asio::steady_timer::time_point::max());
    gateLaneWaiters_.push_back(waiter);
    auto aw2 = waitUncancellable(waiter);
    co_await std::move(aw2);
  }
  gateLaneBusy_ = true;
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    auto budgeted = withBudget<T>(evaluationBudget, std::move(operation));
    result = co_await std::move(budgeted);
  } catch (...) {
    failure = std::current_exception();
  }
  gateLaneBusy_ = false;
  if (!gateLaneWaiters_.empty()) {
    auto oldest = gateLaneWaiters_.front();
    gateLaneWaiters_.pop_front();
    oldest->cancel();
  }
  // A call that failed has answered: the lane is free again and the caller decides.
  if (failure) std::rethrow_exception(failure);
  if (!result) {
    co_await authorizationTimedOut();
    co_return LaneOutcome<T>{LaneOutcome<T>::Kind::timedOut, std::nullopt};
  }
  co_return LaneOutcome<T>{LaneOutcome<T>::Kind::value, std::move(result)};
}

}  // namespace quavel
