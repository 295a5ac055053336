#pragma once
// A detached task with a handle: cancel it, ask whether it was cancelled, and await
// its completion from any number of coroutines. The body must hold its owner weakly
// (a weak_ptr locked after each resume) when it outlives the caller's interest.
//
// A task runs on the executor it is given; that executor must not run the task's
// handlers at the same time as each other (an io_context run by one thread, or a
// strand), since a cancellation is delivered there.
//
// An exception that ends a task is kept for failure() and also reported once, with
// the task's name, to the task failure sink (standard error unless replaced), so a
// fire-and-forget task never fails silently. The end of a cancelled task by Asio's
// operation_aborted is its cancellation, not a failure, and is not reported.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
// Boost's form: clang 14 (the fuzz builds) has no std::source_location.
#include <boost/assert/source_location.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "async/one_shot.h"

namespace quavel {

// Receives the name of a task and a description of the exception that ended it.
using TaskFailureSink = std::function<void(std::string_view task, std::string_view what)>;

// Replaces the sink (an empty one restores standard error); returns the previous
// one. Any thread; the sink may be called from any thread, one call at a time.
TaskFailureSink setTaskFailureSink(TaskFailureSink sink);

namespace detail {
void reportTaskFailure(std::string_view task, std::exception_ptr failure, bool cancelled);
std::string taskNameAt(const boost::source_location& where);
}  // namespace detail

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
  // A cancelled waiter returns early, also one cancelled before the call;
  // completion() itself never throws.
  asio::awaitable<void> completion() const {
    if (!state_) co_return;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    auto wait = state_->done.wait();
    co_await std::move(wait);
  }

  // The exception the body ended with, if any.
  std::exception_ptr failure() const {
    if (!state_) return nullptr;
    auto v = state_->done.peek();
    return v ? *v : nullptr;
  }

  const std::string& name() const {
    static const std::string none;
    return state_ ? state_->name : none;
  }

  template <class Body>
  friend TaskHandle spawnTask(Executor executor, std::string name, Body body);

 private:
  struct State {
    State(Executor ex, std::string n) : executor(std::move(ex)), name(std::move(n)) {}
    Executor executor;
    std::string name;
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
// task named `name` on `executor`. A task cancelled before it runs still runs, and
// sees the cancellation at its first wait.
template <class Body>
TaskHandle spawnTask(Executor executor, std::string name, Body body) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>(executor, std::move(name));
  auto state = handle.state_;
  auto run = detail::runTaskBody<TaskHandle::State, Body>(state, std::move(body));
  asio::co_spawn(executor, std::move(run),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   if (e) detail::reportTaskFailure(state->name, e, state->cancelRequested.load());
                   state->done.set(e);
                 }));
  return handle;
}

// The same, named after the place that starts it.
template <class Body>
  requires std::is_invocable_v<Body&>
TaskHandle spawnTask(Executor executor, Body body, boost::source_location where = BOOST_CURRENT_LOCATION) {
  return spawnTask(std::move(executor), detail::taskNameAt(where), std::move(body));
}

}  // namespace quavel
