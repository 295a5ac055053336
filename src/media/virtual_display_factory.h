#pragma once
// Creates virtual displays of a requested pixel size: made by the provider, awaited
// until registered, unmirrored, checked against the spec. A display that fails a
// check is removed no earlier than `minimumDisplayAge` after its creation, and
// create() returns only after it is gone; that wait is not cut short by cancelling
// the caller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "async/runtime_clock.h"
#include "async/waiter.h"
#include "media/capture_contracts.h"

namespace quavel {

// One create()'s wait for its display's registration. record() may come from any
// thread, before or after the wait begins; whichever of record() and the timeout
// comes first ends the wait, exactly once.
class RegistrationWaiter : public std::enable_shared_from_this<RegistrationWaiter> {
 public:
  void record(std::uint32_t id);
  // Returns once `id` has been recorded; throws NativeError::missingDisplay after
  // `timeoutSeconds` of real time (clamped to 0 ... maxRegistrationTimeout), or
  // CancellationError when the waiting task is cancelled.
  asio::awaitable<void> waitForRegistration(std::uint32_t id, double timeoutSeconds);

  static double clampTimeout(double seconds);

 private:
  void expire();

  std::mutex mutex_;
  std::set<std::uint32_t> seen_;
  std::optional<std::uint32_t> target_;
  std::shared_ptr<detail::Waiter<bool>> continuation_;
  std::shared_ptr<asio::steady_timer> timeout_;
};

class VirtualDisplayFactory final : public VirtualDisplayBackend {
 public:
  // Waits this long at most: a longer, infinite or NaN setting would hang a slot.
  static constexpr double maxRegistrationTimeout = 600.0;
  static constexpr double maxMinimumDisplayAge = 600.0;

  VirtualDisplayFactory(std::shared_ptr<VirtualDisplayProviding> provider,
                        std::shared_ptr<DisplayRegistrationObserving> registrations,
                        std::shared_ptr<DisplayMirrorControlling> mirror, double registrationTimeout,
                        std::string displayName, std::shared_ptr<RuntimeClock> clock, double minimumDisplayAge);

  // Throws the observer's or provider's error (nothing made), NativeError::missingDisplay
  // (not registered in time), the unmirror error or NativeError::unavailable (still
  // mirrored), NativeError::invalidGeometry (bounds missing or not the spec).
  asio::awaitable<std::shared_ptr<VirtualDisplayHandle>> create(DisplaySpec spec) override;

  double registrationTimeout() const { return registrationTimeout_; }
  double minimumDisplayAge() const { return minimumDisplayAge_; }
  const std::string& displayName() const { return displayName_; }

 private:
  std::shared_ptr<VirtualDisplayProviding> provider_;
  std::shared_ptr<DisplayRegistrationObserving> registrations_;
  std::shared_ptr<DisplayMirrorControlling> mirror_;
  double registrationTimeout_;
  std::string displayName_;
  std::shared_ptr<RuntimeClock> clock_;
  double minimumDisplayAge_;
};

}  // namespace quavel
