#pragma once
// A one-shot settlement point for a race between an operation and a time budget,
// and the budget race built on it.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "async/one_shot.h"
#include "async/runtime_clock.h"
#include "async/task.h"

namespace quavel {

// The first finish() or expire() settles the race; later settlements are ignored.
// Over an optional T, finishing with an empty value is a value, not an expiry.
// Any thread may settle it; waiters are resumed on their own executors.
template <class T>
class RuntimeRace {
  using Settlement = std::optional<T>;  // empty: expired

 public:
  RuntimeRace() : state_(std::make_shared<State>()) {}

  void finish(T value) { settle(Settlement(std::in_place, std::move(value))); }
  void expire() { settle(std::nullopt); }
  bool isSettled() const { return peek().has_value(); }

  // The value, or std::nullopt when the race expired, or when the caller is (or
  // was already) cancelled before the race settles. Never throws.
  asio::awaitable<std::optional<T>> result() {
    auto cs = co_await asio::this_coro::cancellation_state;
    std::optional<Settlement> outer;
    if (cs.cancelled() != asio::cancellation_type::none) {
      outer = peek();
    } else {
      auto wait = detail::suspend<Settlement>(registration(true));
      outer = co_await std::move(wait);
    }
    if (!outer) co_return std::nullopt;
    co_return std::move(*outer);
  }

  // The value, or std::nullopt when the race expired. Waits for the settlement
  // whatever happens to the caller's cancellation, without a task of its own.
  asio::awaitable<std::optional<T>> settlement() {
    auto wait = detail::initiateWait<Settlement>(registration(false), false);
    std::optional<Settlement> outer = co_await std::move(wait);
    if (!outer) co_return std::nullopt;  // never: nothing cancels this wait
    co_return std::move(*outer);
  }

  // The settlement, if there is one yet: outer empty while unsettled.
  std::optional<std::optional<T>> peek() const {
    std::lock_guard lock(state_->mutex);
    return state_->settled;
  }

 private:
  using Waiting = std::shared_ptr<detail::Waiter<Settlement>>;
  struct State {
    std::mutex mutex;
    std::optional<Settlement> settled;
    std::vector<Waiting> waiters;
  };

  void settle(Settlement outcome) const {
    std::vector<Waiting> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->settled) return;
      state_->settled.emplace(outcome);
      waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) w->complete(std::optional<Settlement>(std::in_place, outcome));
  }

  // Registers one waiter: completed at once when the race is already settled, else
  // on settlement; a cancellable one also when its task is cancelled first.
  auto registration(bool cancellable) const {
    auto state = state_;
    return [state, cancellable](Waiting w, auto installCancel) {
      {
        std::unique_lock lock(state->mutex);
        if (state->settled) {
          std::optional<Settlement> now(std::in_place, *state->settled);
          lock.unlock();
          w->complete(std::move(now));
          return;
        }
        state->waiters.push_back(w);
      }
      if (!cancellable) return;
      std::weak_ptr<detail::Waiter<Settlement>> weak = w;
      installCancel([weak] {
        if (auto waiting = weak.lock()) waiting->complete(std::nullopt);
      });
    };
  }

  std::shared_ptr<State> state_;
};

// Runs `operation()` (returning asio::awaitable<T>) against `budget` seconds of
// `clock`. Returns the operation's value, or std::nullopt when the budget ran out
// first. The caller waits at most about the budget; an operation that overruns keeps
// running as its own task and its late result is dropped. An exception thrown by the
// operation before the budget runs out is rethrown to the caller.
//
// A cancelled caller (also one cancelled before the call) gets std::nullopt at once,
// never an exception, unless the operation has already settled the race. Whichever
// way the call ends, both of its tasks are asked to cancel.
namespace detail {
template <class T, class Operation>
asio::awaitable<std::optional<T>> runWithBudget(std::optional<Executor> given, std::shared_ptr<RuntimeClock> clock,
                                                double budget, Operation operation) {
  using Outcome = std::variant<T, std::exception_ptr>;
  Executor executor = given ? *given : Executor();
  if (!given) executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<RuntimeRace<Outcome>>();
  TaskHandle op = spawnTask(executor, "budgeted operation",
                            [race, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
                              try {
                                T value = co_await operation();
                                race->finish(Outcome(std::in_place_index<0>, std::move(value)));
                              } catch (...) {
                                race->finish(Outcome(std::in_place_index<1>, std::current_exception()));
                              }
                            });
  TaskHandle timer = spawnTask(executor, "budget timer", [race, clock, budget]() -> asio::awaitable<void> {
    if (co_await clock->sleep(budget)) race->expire();
  });
  std::optional<Outcome> settled;
  try {
    // result() reads the cancellation first, so it never waits for a cancelled
    // caller and never throws for one.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      if (auto outer = race->peek()) settled = std::move(*outer);
    } else {
      auto wait = race->result();
      settled = co_await std::move(wait);
    }
  } catch (...) {
    op.cancel();
    timer.cancel();
    throw;
  }
  op.cancel();
  timer.cancel();
  if (!settled) co_return std::nullopt;
  if (settled->index() == 1) std::rethrow_exception(std::get<1>(*settled));
  co_return std::move(std::get<0>(*settled));
}
}  // namespace detail

template <class T, class Operation>
asio::awaitable<std::optional<T>> withBudget(Executor executor, std::shared_ptr<RuntimeClock> clock, double budget,
                                             Operation operation) {
  return detail::runWithBudget<T>(std::optional<Executor>(std::move(executor)), std::move(clock), budget,
                                  std::move(operation));
}

// Same, on the caller's own executor.
template <class T, class Operation>
asio::awaitable<std::optional<T>> withBudget(std::shared_ptr<RuntimeClock> clock, double budget, Operation operation) {
  return detail::runWithBudget<T>(std::nullopt, std::move(clock), budget, std::move(operation));
}

}  // namespace quavel
