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
// on the caller's executor whose deadline lies on that same time line: a sleep that
// spans a suspend ends at its deadline as now() measures it. Codes, tokens, leases
// and reservations timed with it therefore expire across a suspend as now() says.
class SystemRuntimeClock final : public RuntimeClock {
 public:
  SystemRuntimeClock() = default;
  double now() const override;
  asio::awaitable<bool> sleep(double seconds) override;

  // The longest wait the clock performs. Longer finite waits are clamped to it;
  // +infinity waits until cancelled.
  static constexpr double maxSleepSeconds = 18446744073.0;
};

std::shared_ptr<RuntimeClock> makeSystemClock();

}  // namespace quavel
