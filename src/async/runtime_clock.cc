#include "async/runtime_clock.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <ctime>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace quavel {
namespace {

constexpr clockid_t kTimeLine = CLOCK_BOOTTIME;

timespec toTimespec(double seconds) {
  double whole = std::floor(seconds);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  if (ts.tv_nsec < 0) ts.tv_nsec = 0;
  return ts;
}

double timeLineNow() {
  timespec ts{};
  clock_gettime(kTimeLine, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits on the reactor's steady timer in steps until now() reaches the deadline.
// Across a suspend the steady clock stands still, so the current step ends late by
// what the suspend took from it. Taken for waits of at most shortSleepSeconds, where
// that is at most the wait itself (the per-frame budgets, the watchdog), and when
// no timer descriptor can be had (descriptor limit).
asio::awaitable<bool> sleepInSteps(double deadline, bool forever) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    double left = forever ? 3600.0 : deadline - timeLineNow();
    if (left <= 0) break;
    timer.expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(left, 3600.0) * 1e9)));
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    if (ec || cs.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace

// CLOCK_BOOTTIME keeps counting through suspend, like system uptime does.
double SystemRuntimeClock::now() const { return timeLineNow(); }

asio::awaitable<bool> SystemRuntimeClock::sleep(double seconds) {
  auto cs = co_await asio::this_coro::cancellation_state;
  bool cancelled = cs.cancelled() != asio::cancellation_type::none;
  if (!(seconds > 0)) co_return !cancelled;  // zero, negative and NaN return at once
  if (cancelled) co_return false;

  // The deadline lies on now()'s own time line, so a sleep that spans a suspend
  // ends when now() says it is due, not later by the time the machine slept.
  bool forever = std::isinf(seconds);
  double deadline = now() + std::min(seconds, maxSleepSeconds);

  int fd = seconds <= shortSleepSeconds ? -1 : timerfd_create(kTimeLine, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    auto stepped = sleepInSteps(deadline, forever);
    co_return co_await std::move(stepped);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor timer(ex, fd);
  if (!forever) {
    itimerspec spec{};
    spec.it_value = toTimespec(deadline);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // 0 would disarm
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
  }
  // A read, not a readiness wait: Asio tries a read at once, so an expiry the
  // reactor noticed before this operation was queued is not missed. A disarmed
  // descriptor (an endless sleep) is never readable: only a cancellation ends it.
  std::uint64_t expirations = 0;
  auto reading = timer.async_read_some(asio::buffer(&expirations, sizeof expirations), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(reading);
  if (ec || n != sizeof expirations) co_return false;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

std::shared_ptr<RuntimeClock> makeSystemClock() { return std::make_shared<SystemRuntimeClock>(); }

}  // namespace quavel
