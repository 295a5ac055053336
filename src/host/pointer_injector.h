#pragma once
// Turns one authorised pointer action into a short, fixed sequence of mouse or
// wheel events and posts them on the slot's display, each event only while the
// permissions, the gate's one-shot input lease and the display's bounds still
// hold. It remembers the buttons it left pressed, so a press and its release may
// arrive in different messages, and releases them on stop().

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/actor.h"
#include "host/permissions.h"
#include "session/display_sizing.h"
#include "session/gate_types.h"
#include "session/session_gate.h"

namespace quavel {

struct PointerPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PointerPoint&) const = default;
};

// One event to post. `point` is in global desktop points; `clickCount` is the
// click state of a mouse event; `scrollDelta` is the vertical wheel amount in
// pixels (0 for mouse events).
struct PointerEventPlan {
  enum class Kind { leftMouseDown, leftMouseDragged, leftMouseUp, mouseMoved, rightMouseDown, rightMouseUp, scrollWheel };
  Kind kind = Kind::mouseMoved;
  PointerPoint point;
  std::int64_t clickCount = 0;
  double scrollDelta = 0;
  bool operator==(const PointerEventPlan&) const = default;
};

// The poster could not build or deliver an event (no connection to the display,
// no XTEST). Described as "unavailable".
class PointerPostingError : public std::exception {
 public:
  std::string describe() const { return "unavailable"; }
  const char* what() const noexcept override { return "unavailable"; }
};

// Posts one planned event on the display with this id. May throw.
class PointerEventPosting {
 public:
  virtual ~PointerEventPosting() = default;
  virtual void post(const PointerEventPlan& plan, std::uint32_t displayID) = 0;
};

// Permission answers kept from a probe that asks the X server (a connection per
// question), so that the injector's re-checks inside the gate's input lease read
// memory only. The injector keeps them fresh off its strand: the first apply()
// waits for answers, later ones use them and have them asked again in the
// background once they are older than `maxAge`. Without answers yet, both are false.
class RememberedPermissionProbe final : public PermissionProbing,
                                        public std::enable_shared_from_this<RememberedPermissionProbe> {
 public:
  explicit RememberedPermissionProbe(std::shared_ptr<const PermissionProbing> source, double maxAgeSeconds = 1.0);

  bool isScreenRecordingAuthorized() const override;
  bool isAccessibilityTrusted() const override;

  // Asks the source both questions now, on the calling thread (it may block).
  void refresh() const;
  // As the injector uses it: waits (off the caller's executor) only when there are
  // no answers yet; otherwise starts a background refresh when they are stale.
  asio::awaitable<void> keepFresh() const;

 private:
  std::shared_ptr<const PermissionProbing> source_;
  const std::chrono::nanoseconds maxAge_;
  mutable std::mutex mutex_;
  mutable bool screen_ = false;
  mutable bool accessibility_ = false;
  mutable std::optional<std::chrono::steady_clock::time_point> answeredAt_;
  mutable bool refreshing_ = false;
};

enum class PointerInjectionOutcome { posted, rejectedGeometry, rejectedPermissions, rejectedGate };
std::string_view rawValue(PointerInjectionOutcome outcome);

class PointerInjector final : public Actor, public std::enable_shared_from_this<PointerInjector> {
 public:
  // Thread-safe; the display's current bounds, or nothing once it is gone.
  using CurrentBounds = std::function<std::optional<LogicalBounds>()>;

  static std::shared_ptr<PointerInjector> create(Executor executor, std::shared_ptr<PointerEventPosting> poster,
                                                 std::shared_ptr<const PermissionProbing> probe);

  asio::awaitable<bool> ownsButton();

  // Posts the events of `permit` on display `displayID` of pixel size `display`
  // and bounds `bounds`. Throws only what the poster throws.
  asio::awaitable<PointerInjectionOutcome> apply(InputPermit permit, std::shared_ptr<SessionGateInterface> gate,
                                                 DisplaySpec display, LogicalBounds bounds, CurrentBounds currentBounds,
                                                 std::uint32_t displayID);

  // Releases the buttons still held (left first); returns how many. A failing
  // left release does not keep the right one from being released; the first
  // error is thrown afterwards.
  asio::awaitable<int> stop();

  // The events an action becomes, given whether the left button is held.
  static std::vector<PointerEventPlan> plans(PointerAction action, PointerPoint at, std::optional<double> scrollDelta,
                                             bool leftHeld);

 private:
  PointerInjector(Executor executor, std::shared_ptr<PointerEventPosting> poster,
                  std::shared_ptr<const PermissionProbing> probe);
  asio::awaitable<PointerInjectionOutcome> applyOnStrand(InputPermit permit, std::shared_ptr<SessionGateInterface> gate,
                                                         DisplaySpec display, LogicalBounds bounds,
                                                         CurrentBounds currentBounds, std::uint32_t displayID);
  int stopNow();
  bool permitted() const;
  void book(const PointerEventPlan& plan, std::uint32_t displayID);

  struct Held {
    PointerPoint point;
    std::uint32_t displayID = 0;
  };

  std::shared_ptr<PointerEventPosting> poster_;
  std::shared_ptr<const PermissionProbing> probe_;
  std::optional<Held> ownedButton_;
  std::optional<Held> ownedRightButton_;
  std::uint64_t operationEpoch_ = 0;
};

}  // namespace quavel
