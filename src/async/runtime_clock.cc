#include "async/runtime_clock.h"

#include <cmath>
#include <ctime>

namespace quavel {

double SystemRuntimeClock::now() const {
  // CLOCK_BOOTTIME keeps counting through suspend, like system uptime does.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

asio::awaitable<bool> SystemRuntimeClock::sleep(double seconds) {
  auto cs = co_await asio::this_coro::cancellation_state;
  bool cancelled = cs.cancelled() != asio::cancellation_type::none;
  if (!(seconds > 0)) co_return !cancelled;  // zero, negative and NaN return at once
  if (cancelled) co_return false;

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  if (std::isinf(seconds)) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    // Clamp before converting: a huge double converted to an integer is undefined.
    double clamped = std::min(seconds, maxSleepSeconds);
    double nanos = clamped * 1e9;
    using Nanos = std::chrono::nanoseconds;
    constexpr double maxNanos = static_cast<double>(Nanos::max().count()) / 2;
    Nanos wait = nanos >= maxNanos ? Nanos(static_cast<Nanos::rep>(maxNanos)) : Nanos(static_cast<Nanos::rep>(nanos));
    timer.expires_after(wait);
  }
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

std::shared_ptr<RuntimeClock> makeSystemClock() { return std::make_shared<SystemRuntimeClock>(); }

}  // namespace quavel
