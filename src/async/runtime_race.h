#pragma once
// A one-shot settlement point for a race between an operation and a time budget,
// and the budget race built on it.

#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "async/one_shot.h"
#include "async/runtime_clock.h"
#include "async/task.h"

namespace quavel {

// The first finish() or expire() settles the race; later settlements are ignored.
// Over an optional T, finishing with an empty value is a value, not an expiry.
template <class T>
class RuntimeRace {
 public:
  RuntimeRace() = default;

  void finish(T value) { settled_.set(std::optional<T>(std::move(value))); }
  void expire() { settled_.set(std::nullopt); }
  bool isSettled() const { return settled_.isSet(); }

  // The value, or std::nullopt when the race expired, or when the caller is (or
  // was already) cancelled before the race settles. Never throws.
  asio::awaitable<std::optional<T>> result() {
    auto cs = co_await asio::this_coro::cancellation_state;
    std::optional<std::optional<T>> outer;
    if (cs.cancelled() != asio::cancellation_type::none) {
      outer = settled_.peek();
    } else {
      auto wait = settled_.wait();
      outer = co_await std::move(wait);
    }
    if (!outer) co_return std::nullopt;
    co_return std::move(*outer);
  }

  // The settlement, if there is one yet: outer empty while unsettled.
  std::optional<std::optional<T>> peek() const { return settled_.peek(); }

 private:
  OneShot<std::optional<T>> settled_;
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
