#pragma once
// A suspended coroutine waiting for one value: resumed exactly once, always by a
// post to its own executor, either with the value or (when its task is cancelled)
// with std::nullopt. The building block of OneShot, EventStream and ManualClock.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/asio.h"

namespace quavel::detail {

template <class T>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the waiter unless it was already resumed. Returns true when this call did.
  virtual bool complete(std::optional<T> value) = 0;
};

template <class T, class Handler>
class TypedWaiter final : public Waiter<T>, public std::enable_shared_from_this<TypedWaiter<T, Handler>> {
 public:
  explicit TypedWaiter(Handler h) : handler_(std::move(h)) {}

  bool complete(std::optional<T> value) override {
    {
      std::lock_guard l(mutex_);
      if (done_) return false;
      done_ = true;
    }
    auto ex = asio::get_associated_executor(handler_);
    // The slot is cleared on the waiter's executor, never inside its own handler.
    asio::post(ex, [self = this->shared_from_this(), v = std::move(value)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      auto h = std::move(self->handler_);
      std::move(h)(std::move(v));
    });
    return true;
  }

  // Installs `onCancel` on the handler's cancellation slot. `onCancel` runs when the
  // waiting task is cancelled; it should unregister the waiter and complete it.
  void onCancel(std::function<void()> onCancel) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (!slot.is_connected()) return;
    slot.assign([fn = std::move(onCancel)](asio::cancellation_type) { fn(); });
  }

 private:
  Handler handler_;
  std::mutex mutex_;
  bool done_ = false;
};

// Suspends the calling coroutine. `registerWaiter` receives the waiter and must
// either complete it at once or keep it for a later completion; it also installs
// the cancellation hook through the second argument.
template <class T, class Register>
asio::awaitable<std::optional<T>> suspend(Register registerWaiter) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
      [registerWaiter = std::move(registerWaiter)](auto handler) mutable {
        using Handler = std::decay_t<decltype(handler)>;
        auto w = std::make_shared<TypedWaiter<T, Handler>>(std::move(handler));
        std::shared_ptr<Waiter<T>> base = w;
        registerWaiter(base, [w](std::function<void()> fn) { w->onCancel(std::move(fn)); });
      },
      asio::use_awaitable);
}

}  // namespace quavel::detail
