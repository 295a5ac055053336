/*
 * Makes a virtual display and hands it out once it is registered, no longer mirrored and measured
 * at the requested size. create() starts observing registrations, has the provider make the
 * display, then suspends in a RegistrationWaiter that the observer feeds through record(). On
 * success an OwnedVirtualDisplay takes over the raw display; after a failed check the error is
 * held back until the raw display is old enough and invalidated, then rethrown. Inside the waiter,
 * record(), expire() and the cancellation hook compete for one continuation under the mutex, and
 * the one that takes it out completes it.
 */
#include "media/virtual_display_factory.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "async/task.h"
#include "media/created_display_registry.h"
#include "media/owned_virtual_display.h"

namespace quavel {

namespace {
double clampSeconds(double seconds, double max) {
  // NaN needs its own test: comparisons with it are false, so it would pass both bounds unchanged.
  // Infinity ends at `max`.
  if (std::isnan(seconds) || seconds < 0) return 0;
  return seconds > max ? max : seconds;
}
}  // namespace

double RegistrationWaiter::clampTimeout(double seconds) {
  return clampSeconds(seconds, VirtualDisplayFactory::maxRegistrationTimeout);
}

void RegistrationWaiter::record(std::uint32_t id) {
  std::shared_ptr<detail::Waiter<bool>> continuation;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mutex_);
    // Kept even when no wait is installed yet, so that waitForRegistration() finds an early
    // registration in seen_.
    seen_.insert(id);
    if (!target_ || *target_ != id || !continuation_) return;
    continuation = std::move(continuation_);
    continuation_.reset();
    timer = std::move(timeout_);
    timeout_.reset();
  }
  // record() runs on a foreign thread; the timer belongs to its executor.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  continuation->complete(true);
}

void RegistrationWaiter::expire() {
  std::shared_ptr<detail::Waiter<bool>> continuation;
  {
    std::lock_guard lock(mutex_);
    // A timer handler that was already queued when record() cancelled the timer still gets here
    // without an error; the empty continuation tells it that the wait is over.
    if (!continuation_) return;
    continuation = std::move(continuation_);
    continuation_.reset();
    timeout_.reset();
  }
  continuation->complete(false);
}

asio::awaitable<void> RegistrationWaiter::waitForRegistration(std::uint32_t id, double timeoutSeconds) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  const double timeout = clampTimeout(timeoutSeconds);
  auto registerWait = [self, id, timeout, executor](std::shared_ptr<detail::Waiter<bool>> w, auto installCancel) {
    std::unique_lock lock(self->mutex_);
    // The lookup and the installation below share one lock, so a record() from another thread
    // falls either before the lookup or after the installation and is not lost in between.
    if (self->seen_.count(id)) {
      lock.unlock();
      w->complete(true);
      return;
    }
    self->target_ = id;
    self->continuation_ = w;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    // The clamp keeps this cast in range: 600 s becomes 6e11 ns, which fits in 64 bits, while
    // casting NaN or infinity would be undefined.
    timer->expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(timeout * 1e9)));
    std::weak_ptr<RegistrationWaiter> weak = self;
    timer->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto waiter = weak.lock()) waiter->expire();
    });
    self->timeout_ = timer;
    installCancel([weak, mine = std::weak_ptr<detail::Waiter<bool>>(w)] {
      auto waiter = weak.lock();
      auto continuation = mine.lock();
      if (!waiter || !continuation) return;
      std::shared_ptr<asio::steady_timer> t;
      {
        std::lock_guard l(waiter->mutex_);
        // Comparing with its own continuation makes a late hook harmless once record() or expire()
        // has ended this wait.
        if (waiter->continuation_ != continuation) return;
        waiter->continuation_.reset();
        t = std::move(waiter->timeout_);
        waiter->timeout_.reset();
      }
      if (t) t->cancel();  // the cancellation hook runs on the waiter's executor
      continuation->complete(std::nullopt);
    });
  };
  auto suspended = detail::suspend<bool>(std::move(registerWait));
  auto registered = co_await std::move(suspended);
  // The cancellation hook delivers an empty optional, expire() delivers false and a registration
  // delivers true.
  if (!registered) throw CancellationError();
  if (!*registered) throw NativeError::missingDisplay();
}

VirtualDisplayFactory::VirtualDisplayFactory(std::shared_ptr<VirtualDisplayProviding> provider,
                                             std::shared_ptr<DisplayRegistrationObserving> registrations,
                                             std::shared_ptr<DisplayMirrorControlling> mirror,
                                             double registrationTimeout, std::string displayName,
                                             std::shared_ptr<RuntimeClock> clock, double minimumDisplayAge)
    : provider_(std::move(provider)),
      registrations_(std::move(registrations)),
      mirror_(std::move(mirror)),
      registrationTimeout_(registrationTimeout),
      displayName_(std::move(displayName)),
      clock_(std::move(clock)),
      minimumDisplayAge_(clampSeconds(minimumDisplayAge, maxMinimumDisplayAge)) {}

namespace {
// A named coroutine rather than a lambda: it outlives create()'s caller if that is
// cancelled, and holds only what it needs.
asio::awaitable<void> retireWhenOldEnough(std::shared_ptr<RawVirtualDisplay> raw, std::shared_ptr<RuntimeClock> clock,
                                          double remaining) {
  co_await clock->sleep(remaining);
  raw->invalidate();
}
}  // namespace

asio::awaitable<std::shared_ptr<VirtualDisplayHandle>> VirtualDisplayFactory::create(DisplaySpec spec) {
  auto waiter = std::make_shared<RegistrationWaiter>();
  std::weak_ptr<RegistrationWaiter> weakWaiter = waiter;
  // Observing begins before the display exists, so a registration reported while it is still being
  // made is recorded.
  ObservationToken token = registrations_->observeRegistrations([weakWaiter](std::uint32_t id) {
    if (auto w = weakWaiter.lock()) w->record(id);
  });

  // Bounded by the registration budget; a start is not abandoned half-way, so the
  // caller's cancellation takes effect at the registration wait below.
  auto ignoreCancellation = [](asio::cancellation_type) { return asio::cancellation_type::none; };
  co_await asio::this_coro::reset_cancellation_state(ignoreCancellation);
  auto making = provider_->makeDisplayOffThread(displayName_, spec, RegistrationWaiter::clampTimeout(registrationTimeout_));
  std::shared_ptr<RawVirtualDisplay> raw = co_await std::move(making);
  // Restores the default filter; with the ignoring one still set, the registration wait could not
  // be cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  const double createdAt = clock_->now();
  const std::uint32_t id = raw->displayID();
  CreatedDisplayRegistry::shared().record(id);

  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block, and the removal below may have to suspend.
  std::exception_ptr failure;
  std::optional<LogicalBounds> measured;
  try {
    auto wait = waiter->waitForRegistration(id, registrationTimeout_);
    co_await std::move(wait);
    if (mirror_->isMirrored(id)) {
      mirror_->unmirror(id);
      // Asked again because unmirror() may return without an error and still leave the display
      // mirrored.
      if (mirror_->isMirrored(id)) throw NativeError::unavailable();
    }
    measured = mirror_->bounds(id);
    if (!measured || measured->width != static_cast<double>(spec.width()) ||
        measured->height != static_cast<double>(spec.height())) {
      throw NativeError::invalidGeometry();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    auto handle = std::make_shared<OwnedVirtualDisplay>(id, *measured, spec, std::move(raw), mirror_);
    token.reset();
    co_return handle;
  }

  // The age wait is not cancellable: a display is never removed younger than the
  // minimum age, even when the caller gives up.
  co_await asio::this_coro::reset_cancellation_state(ignoreCancellation);
  // With a minimum age of 6, a check that fails 5 s after creation leaves 1 s to wait; one that
  // fails after 7 s gives -1 and the display is removed at once.
  const double remaining = minimumDisplayAge_ - (clock_->now() - createdAt);
  if (remaining > 0) {
    auto executor = co_await asio::this_coro::executor;
    auto clock = clock_;
    TaskHandle retire = spawnTask(executor, [raw, clock, remaining]() {
      return retireWhenOldEnough(raw, clock, remaining);
    });
    co_await retire.completion();
  } else {
    raw->invalidate();
  }
  raw.reset();
  token.reset();
  std::rethrow_exception(failure);
}

}  // namespace quavel
