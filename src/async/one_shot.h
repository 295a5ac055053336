#pragma once
// A value set once and awaited by any number of coroutines on any executors.
// Waiters are resumed exactly once, each on its own executor. A waiter whose task
// is cancelled stops waiting and gets std::nullopt; the value stays for others.

#include <cstdint>
#include <map>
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
    std::map<std::uint64_t, std::shared_ptr<detail::Waiter<T>>> waiters;
    std::optional<T> copy;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
      copy = state_->value;
      waiters.swap(state_->waiters);
    }
    for (auto& [key, w] : waiters) w->complete(copy);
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

  // The value, or std::nullopt when the waiting task is cancelled before the value
  // is set (also when the cancellation came before this call). A value already set
  // is returned even to a cancelled task.
  // Not a coroutine itself: g++ 12 mishandles lambda temporaries inside co_await.
  asio::awaitable<std::optional<T>> wait() const {
    auto state = state_;
    return detail::suspend<T>([state](std::shared_ptr<detail::Waiter<T>> w, auto installCancel) {
      std::uint64_t key;
      {
        std::unique_lock lock(state->mutex);
        if (state->value) {
          auto v = state->value;
          lock.unlock();
          w->complete(std::move(v));
          return;
        }
        key = ++state->nextKey;
        state->waiters.emplace(key, w);
      }
      std::weak_ptr<State> weak = state;
      installCancel([weak, w = std::weak_ptr<detail::Waiter<T>>(w), key] {
        auto s = weak.lock();
        auto waiter = w.lock();
        if (!s || !waiter) return;
        {
          std::lock_guard l(s->mutex);
          // Gone when the value is already being handed over.
          if (s->waiters.erase(key) == 0) return;
        }
        waiter->complete(std::nullopt);
      });
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::uint64_t nextKey = 0;
    std::map<std::uint64_t, std::shared_ptr<detail::Waiter<T>>> waiters;  // in arrival order
  };
  std::shared_ptr<State> state_;
};

}  // namespace quavel
