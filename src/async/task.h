#pragma once
// A detached task with a handle: cancel it, ask whether it was cancelled, and await
// its completion from any number of coroutines. The body must hold its owner weakly
// (a weak_ptr locked after each resume) when it outlives the caller's interest.

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "async/one_shot.h"

namespace quavel {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to cancel: its current and later waits end as cancelled.
  // Safe from any thread; the signal is emitted on the task's executor.
  void cancel() const {
    if (!state_) return;
    state_->cancelRequested.store(true);
    asio::post(state_->executor, [s = state_] { s->signal.emit(asio::cancellation_type::all); });
  }

  bool isCancelled() const { return state_ && state_->cancelRequested.load(); }
  bool isDone() const { return !state_ || state_->done.isSet(); }
  bool valid() const { return static_cast<bool>(state_); }

  // Returns when the task's body has returned (at once for an empty handle).
  // A cancelled waiter returns early; completion() never throws.
  asio::awaitable<void> completion() const {
    if (!state_) co_return;
    co_await state_->done.wait();
  }

  // The exception the body ended with, if any.
  std::exception_ptr failure() const {
    if (!state_) return nullptr;
    auto v = state_->done.peek();
    return v ? *v : nullptr;
  }

  template <class Body>
  friend TaskHandle spawnTask(Executor executor, Body body);

 private:
  struct State {
    explicit State(Executor ex) : executor(std::move(ex)) {}
    Executor executor;
    asio::cancellation_signal signal;
    std::atomic<bool> cancelRequested{false};
    OneShot<std::exception_ptr> done;
  };
  std::shared_ptr<State> state_;
};

namespace detail {
// A named function template, not a lambda: g++ 12 destroys by-value parameters of
// lambda coroutines twice.
template <class State, class Body>
asio::awaitable<void> runTaskBody(std::shared_ptr<State> s, Body b) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // cancel() may have come before the posted signal could reach this coroutine.
  if (s->cancelRequested.load()) s->signal.emit(asio::cancellation_type::all);
  auto body = b();
  co_await std::move(body);
}
}  // namespace detail

// Starts `body()` (a callable returning asio::awaitable<void>) as a new top-level
// task on `executor`. A task cancelled before it runs still runs, and sees the
// cancellation at its first wait.
template <class Body>
TaskHandle spawnTask(Executor executor, Body body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(executor);
  auto state = handle.state_;
  auto run = detail::runTaskBody<TaskHandle::State, Body>(state, std::move(body));
  asio::co_spawn(executor, std::move(run),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   state->done.set(e);
                 }));
  return handle;
}

}  // namespace quavel
