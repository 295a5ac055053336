/*
 * Keeps a settable time and a map of sleepers ordered by deadline, which jump() and advance()
 * empty from the front as they move time on. Firing and cancellation both remove a sleeper under
 * the mutex before completing it, so whichever finds it first is the only one to complete it.
 * Waiters are completed and the driven context is run outside the lock, because resumed tasks call
 * now() and sleep(), which take the same non-recursive mutex.
 */
#include "async/manual_clock.h"

#include <cmath>
#include <vector>

namespace quavel {

std::size_t runUntilIdle(asio::io_context& io) {
  std::size_t total = 0;
  for (;;) {
    // A context that has run out of work is stopped, and poll() then runs nothing until restart().
    // The call after the loop leaves it usable for the next caller.
    io.restart();
    std::size_t n = io.poll();
    if (n == 0) break;
    total += n;
  }
  io.restart();
  return total;
}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<bool> ManualClock::sleep(double seconds) {
  auto cs = co_await asio::this_coro::cancellation_state;
  bool cancelled = cs.cancelled() != asio::cancellation_type::none;
  if (!(seconds > 0)) co_return !cancelled;
  if (cancelled) co_return false;
  auto self = shared_from_this();
  // Named locals rather than temporaries inside co_await: g++ 12 destroys such
  // lambda temporaries twice.
  auto registerSleep = [self, seconds](std::shared_ptr<detail::Waiter<bool>> w, auto installCancel) {
    Key key;
    {
      std::lock_guard lock(self->mutex_);
      // The sequence number keeps keys unique, so sleepers with equal deadlines all stay in the
      // map and fire in order of registration.
      key = Key{std::isinf(seconds) ? INFINITY : self->now_ + seconds, self->sequence_++};
      self->sleepers_.emplace(key, w);
    }
    std::weak_ptr<ManualClock> weak = self;
    installCancel([weak, key] {
      auto clock = weak.lock();
      if (!clock) return;
      std::shared_ptr<detail::Waiter<bool>> waiter;
      {
        std::lock_guard l(clock->mutex_);
        auto it = clock->sleepers_.find(key);
        if (it == clock->sleepers_.end()) return;
        waiter = std::move(it->second);
        clock->sleepers_.erase(it);
      }
      waiter->complete(false);
    });
  };
  auto suspended = detail::suspend<bool>(std::move(registerSleep));
  auto fired = co_await std::move(suspended);
  co_return fired.value_or(false);
}

void ManualClock::setNow(double t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::jump(double seconds) {
  std::vector<std::shared_ptr<detail::Waiter<bool>>> due;
  {
    std::lock_guard lock(mutex_);
    // Time moves before anyone wakes: from 0, a loop sleeping 0.25 ticks once on jump(1) and next
    // sleeps until 1.25.
    now_ += seconds;
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= now_) {
      due.push_back(std::move(sleepers_.begin()->second));
      sleepers_.erase(sleepers_.begin());
    }
  }
  for (auto& waiter : due) waiter->complete(true);
  if (drive_) runUntilIdle(*drive_);
}

void ManualClock::advance(double seconds) {
  double target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + seconds;
  }
  // Tasks that are ready but have not run yet register their sleeps against the old time, before
  // it moves.
  if (drive_) runUntilIdle(*drive_);
  for (;;) {
    std::shared_ptr<detail::Waiter<bool>> waiter;
    {
      std::lock_guard lock(mutex_);
      // The front is looked up afresh each round, since the task just woken may have added a
      // sleeper due before the others.
      auto it = sleepers_.begin();
      if (it == sleepers_.end() || it->first.first > target) break;
      // setNow() fires nothing, so a deadline can already lie in the past; max() keeps time from
      // running back to it. With a sleeper due at 5, setNow(8) and advance(1) fire it at 8 and end
      // at 9.
      now_ = std::max(now_, it->first.first);
      waiter = std::move(it->second);
      sleepers_.erase(it);
    }
    waiter->complete(true);
    if (drive_) runUntilIdle(*drive_);
  }
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, target);
  }
  if (drive_) runUntilIdle(*drive_);
}

std::size_t ManualClock::pendingSleeps() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

}  // namespace quavel
