#pragma once
// The injected time source. Every object that applies a rule in time is given a
// RuntimeClock instead of reading the system clock, so tests can drive time.

#include <memory>

#include "async/asio.h"

namespace quavel {

class RuntimeClock {
 public:
  virtual ~RuntimeClock() = default;
  // Seconds on a monotonic time line; only differences are meaningful.
  virtual double now() const = 0;
  // Waits `seconds`. True when the wait ended normally, false when the waiting
  // task was (or became) cancelled. Never throws.
  virtual asio::awaitable<bool> sleep(double seconds) = 0;
};

// Uptime seconds (CLOCK_BOOTTIME, which counts a suspend) and a cancellable sleep
// on the caller's executor whose deadline lies on that same time line: a sleep
// longer than shortSleepSeconds that spans a suspend ends at its deadline as now()
// measures it, on a timer descriptor of its own. Codes, tokens, leases and
// reservations timed with it therefore expire across a suspend as now() says.
// A shorter sleep (a gate check's budget, the watchdog's interval) takes the
// reactor's shared steady timer instead, no descriptor and no system call of its
// own, and never ends before its deadline as now() measures it; across a suspend
// it ends late by at most its own length.
class SystemRuntimeClock final : public RuntimeClock {
 public:
  SystemRuntimeClock() = default;
  double now() const override;
  asio::awaitable<bool> sleep(double seconds) override;

  // The longest wait the clock performs. Longer finite waits are clamped to it;
  // +infinity waits until cancelled.
  static constexpr double maxSleepSeconds = 18446744073.0;
  // The longest sleep taken on the steady timer.
  static constexpr double shortSleepSeconds = 1.0;
};

std::shared_ptr<RuntimeClock> makeSystemClock();

}  // namespace quavel
