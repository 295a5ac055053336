/*
 * Takes a permit through a fixed series of checks to posted events, and keeps track of which
 * buttons those events left down. apply() moves to the actor's strand, maps the point, makes sure
 * permission answers exist, obtains a lease from the gate and posts inside its commit. What was
 * booked after each post decides how the next action is planned and what stop() has to release.
 * Button state and the epoch are touched on the strand only, while the remembered permission
 * answers are shared with other threads under a mutex.
 */
#include "host/pointer_injector.h"

#include <cmath>
#include <thread>

#include "async/blocking.h"
#include "session/errors.h"

namespace quavel {

// A NaN, infinite, zero or negative age becomes 0, which makes answers stale at once. Larger
// values are capped at an hour, so the nanosecond count fits easily: 0.5 gives 500000000.
RememberedPermissionProbe::RememberedPermissionProbe(std::shared_ptr<const PermissionProbing> source,
                                                     double maxAgeSeconds)
    : source_(std::move(source)),
      maxAge_(std::chrono::nanoseconds(static_cast<std::int64_t>(
          (std::isfinite(maxAgeSeconds) && maxAgeSeconds > 0 ? std::min(maxAgeSeconds, 3600.0) : 0) * 1e9))) {}

bool RememberedPermissionProbe::isScreenRecordingAuthorized() const {
  std::lock_guard lock(mutex_);
  return screen_;
}

bool RememberedPermissionProbe::isAccessibilityTrusted() const {
  std::lock_guard lock(mutex_);
  return accessibility_;
}

// The source is asked before the lock is taken, so readers are not held up by a slow answer.
// Nothing is stored until both answers are in: if either question throws, the old pair and its
// time stay as they were.
void RememberedPermissionProbe::refresh() const {
  const bool screen = source_->isScreenRecordingAuthorized();
  const bool accessibility = source_->isAccessibilityTrusted();
  std::lock_guard lock(mutex_);
  screen_ = screen;
  accessibility_ = accessibility;
  answeredAt_ = std::chrono::steady_clock::now();
}

// Must be called on an object owned by a shared_ptr, since the work started here can outlast the
// caller and holds its own reference.
asio::awaitable<void> RememberedPermissionProbe::keepFresh() const {
  auto self = shared_from_this();
  bool wait = false, start = false;
  {
    std::lock_guard lock(mutex_);
    wait = !answeredAt_;
    // The order of the conditions matters: answeredAt_ may be read only once wait is known to be
    // false. The flag is tested and set under one lock, so concurrent callers start a single
    // background refresh.
    start = !wait && !refreshing_ && std::chrono::steady_clock::now() - *answeredAt_ >= maxAge_;
    if (start) refreshing_ = true;
  }
  if (wait) {
    // A failure leaves answeredAt_ empty, so the caller goes on with both permissions false and
    // the next call waits again.
    auto asking = runBlocking<bool>([self] {
      try {
        self->refresh();
      } catch (...) {
        return false;  // no answers: both stay false
      }
      return true;
    });
    co_await std::move(asking);
  } else if (start) {
    std::thread([self] {
      try {
        self->refresh();
      } catch (...) {
        // The old answers stay; the next stale use asks again.
      }
      // Cleared after a failure as well; left set, it would block later background refreshes.
      // refresh() has already given up the mutex, which is not recursive.
      std::lock_guard lock(self->mutex_);
      self->refreshing_ = false;
    }).detach();
  }
}

std::string_view rawValue(PointerInjectionOutcome o) {
  switch (o) {
    case PointerInjectionOutcome::posted:
      return "posted";
    case PointerInjectionOutcome::rejectedGeometry:
      return "rejectedGeometry";
    case PointerInjectionOutcome::rejectedPermissions:
      return "rejectedPermissions";
    case PointerInjectionOutcome::rejectedGate:
      return "rejectedGate";
  }
  return "posted";
}

PointerInjector::PointerInjector(Executor executor, std::shared_ptr<PointerEventPosting> poster,
                                 std::shared_ptr<const PermissionProbing> probe)
    : Actor(std::move(executor)), poster_(std::move(poster)), probe_(std::move(probe)) {}

// The constructor is private, which rules out make_shared. Shared ownership is required because
// the public operations call shared_from_this().
std::shared_ptr<PointerInjector> PointerInjector::create(Executor executor, std::shared_ptr<PointerEventPosting> poster,
                                                         std::shared_ptr<const PermissionProbing> probe) {
  return std::shared_ptr<PointerInjector>(new PointerInjector(std::move(executor), std::move(poster), std::move(probe)));
}

// Depends on nothing but its arguments. An empty result is a valid plan, which apply() reports as
// posted.
std::vector<PointerEventPlan> PointerInjector::plans(PointerAction action, PointerPoint p,
                                                     std::optional<double> scrollDelta, bool leftHeld) {
  using K = PointerEventPlan::Kind;
  switch (action) {
    case PointerAction::down:
      // A second press while the button is down becomes a drag, so the desktop does not see two
      // presses without a release.
      return {leftHeld ? PointerEventPlan{K::leftMouseDragged, p, 1, 0} : PointerEventPlan{K::leftMouseDown, p, 1, 0}};
    case PointerAction::move:
      return {leftHeld ? PointerEventPlan{K::leftMouseDragged, p, 1, 0} : PointerEventPlan{K::mouseMoved, p, 0, 0}};
    case PointerAction::up:
      if (!leftHeld) return {};
      return {{K::leftMouseUp, p, 1, 0}};
    case PointerAction::tap:
      // The earlier down already was the press of this tap, so only the release is missing.
      if (leftHeld) return {{K::leftMouseUp, p, 1, 0}};
      return {{K::leftMouseDown, p, 1, 0}, {K::leftMouseUp, p, 1, 0}};
    case PointerAction::scroll:
      // Negative zero compares equal to 0 and is dropped too.
      if (!scrollDelta || *scrollDelta == 0) return {};
      return {{K::scrollWheel, p, 0, *scrollDelta}};
    case PointerAction::dblclick:
      // One pair with click count 2; expanding it into two physical clicks is left to the poster.
      return {{K::leftMouseDown, p, 2, 0}, {K::leftMouseUp, p, 2, 0}};
    case PointerAction::rightclick:
      return {{K::rightMouseDown, p, 1, 0}, {K::rightMouseUp, p, 1, 0}};
  }
  return {};
}

bool PointerInjector::permitted() const {
  return probe_->isScreenRecordingAuthorized() && probe_->isAccessibilityTrusted();
}

// Call only after post() has returned. If a release throws, the button then stays recorded and
// stop() can try again.
void PointerInjector::book(const PointerEventPlan& plan, std::uint32_t displayID) {
  using K = PointerEventPlan::Kind;
  switch (plan.kind) {
    case K::leftMouseDown:
    case K::leftMouseDragged:
      // A drag also moves the recorded point, so a later stop() releases where the pointer last
      // was and not where the press began.
      ownedButton_ = Held{plan.point, displayID};
      break;
    case K::leftMouseUp:
      ownedButton_.reset();
      break;
    case K::rightMouseDown:
      ownedRightButton_ = Held{plan.point, displayID};
      break;
    case K::rightMouseUp:
      ownedRightButton_.reset();
      break;
    case K::mouseMoved:
    case K::scrollWheel:
      break;
  }
}

asio::awaitable<bool> PointerInjector::ownsButton() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<bool> {
    co_return self->ownedButton_.has_value() || self->ownedRightButton_.has_value();
  });
  co_return co_await std::move(op);
}

asio::awaitable<PointerInjectionOutcome> PointerInjector::apply(InputPermit permit,
                                                                std::shared_ptr<SessionGateInterface> gate,
                                                                DisplaySpec display, LogicalBounds bounds,
                                                                CurrentBounds currentBounds, std::uint32_t displayID) {
  auto self = shared_from_this();
  auto op = onStrand([self, permit = std::move(permit), gate = std::move(gate), display, bounds,
                      currentBounds = std::move(currentBounds), displayID]() mutable {
    return self->applyOnStrand(std::move(permit), std::move(gate), display, bounds, std::move(currentBounds),
                               displayID);
  });
  co_return co_await std::move(op);
}

asio::awaitable<PointerInjectionOutcome> PointerInjector::applyOnStrand(InputPermit permit,
                                                                        std::shared_ptr<SessionGateInterface> gate,
                                                                        DisplaySpec display, LogicalBounds bounds,
                                                                        CurrentBounds currentBounds,
                                                                        std::uint32_t displayID) {
  PointerPoint p;
  try {
    // Mapped before the gate is asked, so a permit without a valid position takes no lease. On a
    // 1280 by 720 display at the origin, (0.5, 0.25) becomes (639.5, 179.75).
    auto location = InputPolicy::location(permit.x, permit.y, display, bounds);
    p = {location.globalX, location.globalY};
  } catch (const ContractError&) {
    co_return PointerInjectionOutcome::rejectedGeometry;
  }
  // Noted before anything is awaited: a stop() during either wait gives up.
  const std::uint64_t noted = operationEpoch_;
  if (auto remembered = std::dynamic_pointer_cast<const RememberedPermissionProbe>(probe_)) {
    auto fresh = remembered->keepFresh();
    co_await std::move(fresh);
  }
  if (!permitted()) co_return PointerInjectionOutcome::rejectedPermissions;

  auto leasing = gate->inputLease(permit);
  std::shared_ptr<EffectLease> lease = co_await std::move(leasing);
  // The strand is free for other work during the waits, so a stop() may have run in between. A
  // press posted now would stay down after that stop.
  if (!lease || operationEpoch_ != noted) co_return PointerInjectionOutcome::rejectedGate;

  // Without a callback the bounds are not checked. With one, a vanished display or any difference
  // from the bounds used for mapping makes the point invalid.
  auto boundsHold = [&] {
    if (!currentBounds) return true;
    auto now = currentBounds();
    return now && *now == bounds;
  };
  // Nothing is awaited in here, so stop() cannot slip in between two events. The checks ahead of
  // the loop also cover an empty plan, and those inside run again before each event. A tap can
  // therefore end after its press, with the button still booked as held.
  auto committed = lease->commit([&]() -> PointerInjectionOutcome {
    if (!boundsHold()) return PointerInjectionOutcome::rejectedGeometry;
    if (!permitted()) return PointerInjectionOutcome::rejectedPermissions;
    // The plan is fixed from the state before the first event; booking during the loop does not
    // alter it.
    for (const auto& plan : plans(permit.action, p, permit.scrollDelta, ownedButton_.has_value())) {
      if (!boundsHold()) return PointerInjectionOutcome::rejectedGeometry;
      if (!permitted()) return PointerInjectionOutcome::rejectedPermissions;
      poster_->post(plan, displayID);
      book(plan, displayID);
    }
    return PointerInjectionOutcome::posted;
  });
  co_return committed.value_or(PointerInjectionOutcome::rejectedGate);
}

asio::awaitable<int> PointerInjector::stop() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<int> { co_return self->stopNow(); });
  co_return co_await std::move(op);
}

// The epoch advances even with no button held, which is what makes a waiting apply() give up.
// Permissions are not consulted: a button must be released even after they were revoked.
int PointerInjector::stopNow() {
  ++operationEpoch_;  // unsigned: wraps at the limit
  int released = 0;
  std::exception_ptr leftError;
  if (ownedButton_) {
    try {
      poster_->post({PointerEventPlan::Kind::leftMouseUp, ownedButton_->point, 1, 0}, ownedButton_->displayID);
      ownedButton_.reset();
      ++released;
    } catch (...) {
      // Kept for later so that the right button still gets its turn. The left button stays
      // recorded for another stop().
      leftError = std::current_exception();
    }
  }
  if (ownedRightButton_) {
    try {
      poster_->post({PointerEventPlan::Kind::rightMouseUp, ownedRightButton_->point, 1, 0},
                    ownedRightButton_->displayID);
      ownedRightButton_.reset();
      ++released;
    } catch (...) {
      // When both releases fail, the left error is the one reported.
      if (leftError) std::rethrow_exception(leftError);
      throw;
    }
  }
  if (leftError) std::rethrow_exception(leftError);
  return released;
}

}  // namespace quavel
