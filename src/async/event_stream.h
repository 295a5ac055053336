#pragma once
// A bounded, single-reader stream of events pushed from any thread.
//
// keepNewest: when full, the oldest buffered event is dropped to make room.
// keepOldestFinishOnOverflow: when full, the new event is dropped and the stream
//   finishes; the reader still drains what was buffered, then sees the end.
// A stream taken after finish() ends at once for its reader.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/waiter.h"

namespace quavel {

enum class StreamBuffering { keepNewest, keepOldestFinishOnOverflow };
enum class YieldResult { enqueued, dropped, terminated };

template <class T>
class EventStream {
 public:
  EventStream(std::size_t capacity, StreamBuffering policy)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity, policy)) {}

  YieldResult push(T event) const {
    std::shared_ptr<detail::Waiter<T>> waiter;
    std::function<void()> terminated;
    YieldResult result = YieldResult::enqueued;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return YieldResult::terminated;
      if (state_->waiter) {
        waiter = std::move(state_->waiter);
        state_->waiter.reset();
      } else if (state_->buffer.size() < state_->capacity) {
        state_->buffer.push_back(std::move(event));
        return YieldResult::enqueued;
      } else if (state_->policy == StreamBuffering::keepNewest) {
        state_->buffer.pop_front();
        state_->buffer.push_back(std::move(event));
        return YieldResult::dropped;
      } else {
        result = YieldResult::dropped;
        state_->finished = true;
        terminated = std::move(state_->onTermination);
        state_->onTermination = nullptr;
      }
    }
    if (waiter) {
      waiter->complete(std::move(event));
      return YieldResult::enqueued;
    }
    if (terminated) terminated();
    return result;
  }

  // Ends the stream: the reader drains the buffer, then sees std::nullopt.
  void finish() const {
    std::shared_ptr<detail::Waiter<T>> waiter;
    std::function<void()> terminated;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return;
      state_->finished = true;
      waiter = std::move(state_->waiter);
      state_->waiter.reset();
      terminated = std::move(state_->onTermination);
      state_->onTermination = nullptr;
    }
    if (waiter) waiter->complete(std::nullopt);
    if (terminated) terminated();
  }

  bool isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  std::size_t buffered() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

  // Runs once when the stream finishes (by finish() or by overflow).
  void onTermination(std::function<void()> fn) const {
    bool runNow = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) runNow = true;
      else state_->onTermination = std::move(fn);
    }
    if (runNow && fn) fn();
  }

  // The next event, or std::nullopt once the stream has finished and is drained,
  // or when the reading task is cancelled while nothing is buffered (also when the
  // cancellation came before this call). One reader at a time.
  // Not a coroutine itself: g++ 12 mishandles lambda temporaries inside co_await.
  asio::awaitable<std::optional<T>> next() const {
    auto state = state_;
    return detail::suspend<T>([state](std::shared_ptr<detail::Waiter<T>> w, auto installCancel) {
      {
        std::unique_lock lock(state->mutex);
        if (!state->buffer.empty()) {
          T front = std::move(state->buffer.front());
          state->buffer.pop_front();
          lock.unlock();
          w->complete(std::move(front));
          return;
        }
        if (state->finished) {
          lock.unlock();
          w->complete(std::nullopt);
          return;
        }
        state->waiter = w;
      }
      std::weak_ptr<State> weak = state;
      installCancel([weak, w = std::weak_ptr<detail::Waiter<T>>(w)] {
        auto s = weak.lock();
        auto waiter = w.lock();
        if (!s || !waiter) return;
        {
          std::lock_guard l(s->mutex);
          if (s->waiter != waiter) return;  // already handed an event
          s->waiter.reset();
        }
        waiter->complete(std::nullopt);
      });
    });
  }

 private:
  struct State {
    State(std::size_t c, StreamBuffering p) : capacity(c), policy(p) {}
    std::mutex mutex;
    std::size_t capacity;
    StreamBuffering policy;
    std::deque<T> buffer;
    std::shared_ptr<detail::Waiter<T>> waiter;
    bool finished = false;
    std::function<void()> onTermination;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quavel
