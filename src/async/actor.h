#pragma once
// Base for the system's actors: an object owned by std::shared_ptr that owns a
// strand. Public asynchronous operations run their bodies through onStrand(), so
// they are serialised; every co_await inside releases the strand (reentrancy), so
// state must be re-checked after each one.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/system/system_error.hpp>

#include "async/asio.h"
#include "async/waiter.h"

namespace quavel {

namespace detail {

// One call of a body on a strand: where its outcome is handed back, and the signal
// that carries the caller's cancellation to it. Everything that can still touch the
// signal (a posted emission, the body's own thread) holds this object, so the signal
// outlives its last use whichever side finishes first.
template <class R>
struct StrandCall {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Value, std::exception_ptr>;

  explicit StrandCall(Strand s) : strand(std::move(s)) {}

  void deliver(Outcome o) {
    std::shared_ptr<Waiter<Outcome>> w;
    {
      std::lock_guard lock(mutex);
      if (delivered) return;
      delivered = true;
      if (!waiter) {
        outcome.emplace(std::move(o));
        return;
      }
      w = std::move(waiter);
      waiter.reset();
    }
    w->complete(std::move(o));
  }

  static void forwardCancel(const std::shared_ptr<StrandCall>& call) {
    asio::post(call->strand, [call] { call->signal.emit(asio::cancellation_type::terminal); });
  }

  Strand strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::mutex mutex;
  bool delivered = false;
  std::optional<Outcome> outcome;   // delivered before the caller waited
  std::optional<Outcome> result;    // the body's, until its thread has ended
  std::shared_ptr<Waiter<Outcome>> waiter;
};

// Hands the caller the body's outcome once the body's thread has ended on the
// strand, as a plain co_spawn would. Held by the completion handler: if that
// handler is destroyed unrun (its io_context went away), the caller is handed an
// error instead, so it never waits for the body forever.
template <class R>
struct StrandCallHandOver {
  std::shared_ptr<StrandCall<R>> call;

  explicit StrandCallHandOver(std::shared_ptr<StrandCall<R>> c) : call(std::move(c)) {}
  StrandCallHandOver(const StrandCallHandOver&) = delete;
  StrandCallHandOver& operator=(const StrandCallHandOver&) = delete;
  ~StrandCallHandOver() { run(); }

  void run() {
    if (!call) return;
    using Outcome = typename StrandCall<R>::Outcome;
    auto c = std::move(call);
    call.reset();
    std::optional<Outcome> result;
    {
      std::lock_guard lock(c->mutex);
      result = std::move(c->result);
      c->result.reset();
    }
    if (!result) {
      result.emplace(std::in_place_index<1>, std::make_exception_ptr(boost::system::system_error(
                                                 asio::error::operation_aborted, "strand body ended")));
    }
    c->deliver(std::move(*result));
  }
};

// Named function templates, not lambdas: g++ 12 destroys by-value parameters of
// lambda coroutines twice. The body callable lives in this frame until it ends.
template <class R, class Body>
asio::awaitable<void> runStrandBody(std::shared_ptr<StrandCall<R>> call, Body body) {
  using Outcome = typename StrandCall<R>::Outcome;
  std::optional<Outcome> result;
  try {
    auto op = body();
    if constexpr (std::is_void_v<R>) {
      co_await std::move(op);
      result.emplace(std::in_place_index<0>);
    } else {
      R value = co_await std::move(op);
      result.emplace(std::in_place_index<0>, std::move(value));
    }
  } catch (...) {
    result.emplace(std::in_place_index<1>, std::current_exception());
  }
  {
    std::lock_guard lock(call->mutex);
    call->result = std::move(result);
  }
}

template <class R>
asio::awaitable<std::optional<typename StrandCall<R>::Outcome>> awaitStrandCall(std::shared_ptr<StrandCall<R>> call) {
  using Outcome = typename StrandCall<R>::Outcome;
  return suspend<Outcome>([call](std::shared_ptr<Waiter<Outcome>> w, auto installCancel) {
    {
      std::unique_lock lock(call->mutex);
      if (call->outcome) {
        auto o = std::move(*call->outcome);
        call->outcome.reset();
        lock.unlock();
        w->complete(std::move(o));
        return;
      }
      call->waiter = w;
    }
    // The caller's cancellation is passed on; the caller still waits for the body's
    // outcome (it has no value to return without it).
    std::weak_ptr<StrandCall<R>> weak = call;
    installCancel([weak] {
      if (auto c = weak.lock()) StrandCall<R>::forwardCancel(c);
    });
  });
}

template <class R, class Body>
asio::awaitable<R> runOnStrand(Strand strand, Body body) {
  auto call = std::make_shared<StrandCall<R>>(strand);
  auto run = runStrandBody<R, Body>(call, std::move(body));
  // The completion handler hands the outcome over, and holds the call too: the
  // spawned thread's cancellation state lives in the signal and is touched until
  // that handler runs. It lets go of the call only in a handler posted after it,
  // since the spawned thread still clears its cancellation slot once the
  // completion handler has returned.
  auto handOver = std::make_shared<StrandCallHandOver<R>>(call);
  asio::co_spawn(strand, std::move(run),
                 asio::bind_cancellation_slot(call->signal.slot(), [call, handOver](std::exception_ptr) mutable {
                   handOver->run();
                   auto home = call->strand;
                   asio::post(home, [keep = std::move(call)] {});
                 }));
  auto wait = awaitStrandCall<R>(call);
  auto outcome = co_await std::move(wait);
  if (!outcome) throw boost::system::system_error(asio::error::operation_aborted, "strand call");
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*outcome));
}

}  // namespace detail

class Actor {
 public:
  explicit Actor(Executor executor) : strand_(asio::make_strand(std::move(executor))) {}
  virtual ~Actor() = default;
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  const Strand& strand() const { return strand_; }
  bool runningOnStrand() const { return strand_.running_in_this_thread(); }

 protected:
  // Runs `body()` (a callable returning asio::awaitable<T>) on this actor's strand
  // and returns its result to the caller's executor. The callable is kept alive
  // until its coroutine ends, so a lambda may capture (capture a shared_ptr to the
  // actor when the caller might drop it). Cancellation of the caller reaches the
  // body (also one delivered before the call); the caller then still waits for the
  // body to end and gets its value or exception.
  template <class Body>
  auto onStrand(Body body) const -> asio::awaitable<typename std::invoke_result_t<Body&>::value_type> {
    using R = typename std::invoke_result_t<Body&>::value_type;
    return detail::runOnStrand<R, Body>(strand_, std::move(body));
  }

  // Fire-and-forget work on the strand (for callbacks arriving from library threads).
  template <class F>
  void post(F&& fn) const {
    asio::post(strand_, std::forward<F>(fn));
  }

 private:
  Strand strand_;
};

}  // namespace quavel
