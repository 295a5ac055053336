#pragma once
// A suspended coroutine waiting for one value: resumed exactly once, always by a
// post to its own executor, either with the value or (when its task is cancelled)
// with std::nullopt. The building block of OneShot, EventStream, ManualClock and
// the strand hand-over of Actor.
//
// Two promises every waiter keeps:
// - A cancellation delivered before the wait was installed is not lost: the
//   cancel hook runs at once, as if the cancellation had come during the wait.
// - A waiter whose io_context is destroyed while it waits is let go: its
//   coroutine frames are destroyed with the io_context, and a later completion
//   does nothing (it never posts to an executor that is gone).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "async/asio.h"

namespace quavel::detail {

// Something suspended on an execution context that must be let go when the
// context shuts down.
class Abandonable {
 public:
  virtual ~Abandonable() = default;
  virtual void abandon() = 0;
};

// The live waiters of one execution context. Shared with the waiters, so one that
// outlives its context can still deregister.
class WaiterRegistryCore {
 public:
  // 0 when the context has already shut down.
  std::uint64_t add(std::weak_ptr<Abandonable> waiter) {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    auto id = ++next_;
    live_.emplace(id, std::move(waiter));
    return id;
  }

  void remove(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    live_.erase(id);
  }

  void close() {
    std::unordered_map<std::uint64_t, std::weak_ptr<Abandonable>> live;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      live.swap(live_);
    }
    // Outside the lock: letting a waiter go destroys frames, whose destructors
    // may end other waiters.
    for (auto& [id, weak] : live) {
      if (auto w = weak.lock()) w->abandon();
    }
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Abandonable>> live_;
};

// Shuts down before the scheduler of its context (services shut down newest
// first), so the frames it lets go are destroyed with the rest of the queue.
class WaiterRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), core_(std::make_shared<WaiterRegistryCore>()) {}

  const std::shared_ptr<WaiterRegistryCore>& core() const { return core_; }

 private:
  void shutdown() override { core_->close(); }
  std::shared_ptr<WaiterRegistryCore> core_;
};

template <class Executor>
std::shared_ptr<WaiterRegistryCore> waiterRegistryOf(const Executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  return asio::use_service<WaiterRegistry>(context).core();
}

template <class T>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the waiter unless it was already resumed (or let go). Returns true
  // when this call did. Any thread.
  virtual bool complete(std::optional<T> value) = 0;
};

// The cancel hook of one wait: runs on the waiting task's executor when the task is
// cancelled (or at once, when the cancellation came before the wait). It may run
// more than once; the waiter ignores it once resumed.
using CancelHook = std::function<void()>;

template <class T, class Handler>
class TypedWaiter final : public Waiter<T>,
                          public Abandonable,
                          public std::enable_shared_from_this<TypedWaiter<T, Handler>> {
 public:
  explicit TypedWaiter(Handler h) : handler_(std::move(h)) {
    registry_ = waiterRegistryOf(asio::get_associated_executor(*handler_));
  }

  ~TypedWaiter() override { registry_->remove(registration_); }

  // Called once, right after construction (shared_from_this needs the owner).
  void enlist() {
    registration_ = registry_->add(this->weak_from_this());
    if (registration_ == 0) abandon();  // its context is already gone
  }

  bool complete(std::optional<T> value) override {
    {
      std::lock_guard l(mutex_);
      if (done_) return false;
      done_ = true;
    }
    registry_->remove(registration_);
    auto ex = asio::get_associated_executor(*handler_);
    // The slot is cleared on the waiter's executor, never inside its own handler.
    asio::post(ex, [self = this->shared_from_this(), v = std::move(value)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(*self->handler_);
      if (slot.is_connected()) slot.clear();
      auto h = std::move(*self->handler_);
      self->handler_.reset();
      std::move(h)(std::move(v));
    });
    return true;
  }

  void abandon() override {
    std::optional<Handler> dropped;
    {
      std::lock_guard l(mutex_);
      if (done_) return;
      done_ = true;
      dropped.emplace(std::move(*handler_));
      handler_.reset();
    }
    // Destroying the handler unwinds the suspended coroutine through its executor,
    // which is shutting down: the frames are destroyed, never resumed.
    dropped.reset();
  }

  bool isDone() const {
    std::lock_guard l(mutex_);
    return done_;
  }

  // Installs `hook` on the handler's cancellation slot, or runs it now when the
  // waiting task was cancelled before it began to wait.
  //
  // The wait may already have been completed by then, from another thread, and its
  // coroutine resumed on a third (an executor of several threads, not a strand):
  // then the handler is gone and there is nothing to install. The lock keeps a
  // completion from taking the handler while the hook is being installed.
  void onCancel(CancelHook hook, bool alreadyCancelled) {
    if (alreadyCancelled) {
      hook();
      return;
    }
    std::lock_guard l(mutex_);
    if (done_) return;
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<TypedWaiter> weak = this->shared_from_this();
    slot.assign([weak, fn = std::move(hook)](asio::cancellation_type) {
      auto self = weak.lock();
      if (self && !self->isDone()) fn();
    });
  }

 private:
  std::optional<Handler> handler_;
  std::shared_ptr<WaiterRegistryCore> registry_;
  std::uint64_t registration_ = 0;
  mutable std::mutex mutex_;
  bool done_ = false;
};

// Starts one wait. `registerWaiter(waiter, installCancel)` receives the waiter and
// must either complete it at once or keep it for a later completion; in the latter
// case it calls `installCancel(hook)` once, WITHOUT holding any lock the hook takes
// (the hook may run inside that call).
template <class T, class Register>
asio::awaitable<std::optional<T>> initiateWait(Register registerWaiter, bool alreadyCancelled) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
      [registerWaiter = std::move(registerWaiter), alreadyCancelled](auto handler) mutable {
        using Handler = std::decay_t<decltype(handler)>;
        // This function object lives in the frame of the awaiting coroutine, which a
        // completion from another thread may resume and end while `registerWaiter`
        // still runs here: what it holds moves to this thread's stack first.
        auto registering = std::move(registerWaiter);
        auto w = std::make_shared<TypedWaiter<T, Handler>>(std::move(handler));
        w->enlist();
        std::shared_ptr<Waiter<T>> base = w;
        std::weak_ptr<TypedWaiter<T, Handler>> weak = w;
        registering(base, [weak, alreadyCancelled](CancelHook hook) {
          if (auto self = weak.lock()) self->onCancel(std::move(hook), alreadyCancelled);
        });
      },
      asio::use_awaitable);
}

// A named function template, not a lambda: g++ 12 destroys by-value parameters of
// lambda coroutines twice.
template <class T, class Register>
asio::awaitable<std::optional<T>> suspendChecked(Register registerWaiter) {
  // Read here, on the task's own executor, where a cancellation is delivered too:
  // nothing can slip in between this reading and the hook's installation.
  auto cs = co_await asio::this_coro::cancellation_state;
  bool alreadyCancelled = cs.cancelled() != asio::cancellation_type::none;
  auto wait = initiateWait<T>(std::move(registerWaiter), alreadyCancelled);
  // A caller that asked Asio to throw on cancellation has thrown before it got
  // here; for every other caller this co_await does not throw for a cancel.
  co_return co_await std::move(wait);
}

// Suspends the calling coroutine until the waiter is completed.
template <class T, class Register>
asio::awaitable<std::optional<T>> suspend(Register registerWaiter) {
  return suspendChecked<T>(std::move(registerWaiter));
}

}  // namespace quavel::detail
