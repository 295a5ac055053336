#pragma once
// A clock for tests: now() is set by the test and sleeps fire, in deadline order,
// only when advance() moves time past them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "async/runtime_clock.h"
#include "async/waiter.h"

namespace quavel {

// Runs `io` until no handler is ready. Returns how many handlers ran.
std::size_t runUntilIdle(asio::io_context& io);

class ManualClock final : public RuntimeClock, public std::enable_shared_from_this<ManualClock> {
 public:
  // With `drive`, advance() runs that io_context until idle after every firing, so
  // a task woken inside the window can sleep again and fire in the same advance.
  explicit ManualClock(double start = 1000.0, asio::io_context* drive = nullptr) : now_(start), drive_(drive) {}

  double now() const override;
  asio::awaitable<bool> sleep(double seconds) override;

  void setNow(double t);
  void advance(double seconds);
  // Moves time forward in one step: every sleeper due by then wakes once, at the
  // new time, so periodic work runs once instead of once per period (for long
  // spans such as a token's lifetime).
  void jump(double seconds);
  std::size_t pendingSleeps() const;

 private:
  using Key = std::pair<double, std::uint64_t>;
  mutable std::mutex mutex_;
  double now_;
  asio::io_context* drive_;
  std::uint64_t sequence_ = 0;
  std::map<Key, std::shared_ptr<detail::Waiter<bool>>> sleepers_;
};

}  // namespace quavel
