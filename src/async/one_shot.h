#pragma once
// A value set once and awaited by any number of coroutines on any executors.
// Waiters are resumed exactly once, each on its own executor. A waiter whose task
// is cancelled stops waiting and gets std::nullopt; the value stays for others.

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/waiter.h"

namespace quavel {

template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Sets the value unless already set; true when this call set it. Any thread.
  bool set(T value) const {
    std::list<std::shared_ptr<detail::Waiter<T>>> waiters;
    std::optional<T> copy;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
      copy = state_->value;
      waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) w->complete(copy);
    return true;
  }

  bool isSet() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  std::optional<T> peek() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The value, or std::nullopt when the waiting task was cancelled first.
  // Not a coroutine itself: g++ 12 mishandles lambda temporaries inside co_await.
  asio::awaitable<std::optional<T>> wait() const {
    auto state = state_;
    return detail::suspend<T>([state](std::shared_ptr<detail::Waiter<T>> w, auto installCancel) {
      std::unique_lock lock(state->mutex);
      if (state->value) {
        auto v = state->value;
        lock.unlock();
        w->complete(std::move(v));
        return;
      }
      auto it = state->waiters.insert(state->waiters.end(), w);
      std::weak_ptr<State> weak = state;
      installCancel([weak, w = std::weak_ptr<detail::Waiter<T>>(w), it] {
        auto s = weak.lock();
        auto waiter = w.lock();
        if (!s || !waiter) return;
        {
          std::lock_guard l(s->mutex);
          if (s->value) return;  // already being completed with the value
          s->waiters.erase(it);
        }
        waiter->complete(std::nullopt);
      });
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::list<std::shared_ptr<detail::Waiter<T>>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quavel
