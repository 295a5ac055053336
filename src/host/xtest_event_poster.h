#pragma once
// Posts planned pointer events with the XTEST extension on the X connection of
// the target display. Each virtual display is an X server of its own whose root
// starts at 0,0, so a plan's point is a position on that screen. X has no click
// state: a press with click count n is preceded by n - 1 full clicks, which is
// what X clients count as a multiple click. A wheel amount becomes one wheel
// click per started 40 pixels: button 5 (down) for a positive amount, as the
// browser's wheel and two-finger swipe give it, button 4 (up) for a negative one.
//
// post() runs inside the session gate's input lease, so it never touches the X
// server: it only queues the plan's events for the display. Each live display has
// one connection and one thread of its own, which opens the connection, sends the
// queued events in order and waits for the server to take them. A slow or dead
// server therefore stalls only its own thread: never the caller, another display
// or the gate; its posts fail fast once it has stopped taking events.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "host/pointer_injector.h"

struct _XDisplay;

namespace quavel {

class XTestEventPoster final : public PointerEventPosting {
 public:
  // Opens and closes the connection to one display. `open` runs on the display's
  // own thread and may block there. `lost`, when given, says whether the
  // connection's server has gone away (checked after each batch of events). The
  // application passes its virtual displays' opener (their own cookie, and error
  // handlers that keep a vanished display from ending the process).
  struct Connector {
    std::function<_XDisplay*(std::uint32_t)> open;
    std::function<void(_XDisplay*)> close;
    std::function<bool(_XDisplay*)> lost;
  };
  enum class DisplayState { unknown, connecting, ready, failed };

  static constexpr double pixelsPerWheelClick = 40.0;
  // Events waiting for one display at most; more means its server stopped taking them.
  static constexpr std::size_t maxQueuedEvents = 256;
  // A display whose server has sat on one batch this long refuses further posts.
  static constexpr std::chrono::milliseconds stallLimit{1000};

  // Displays that were not added are added on their first post with this connector;
  // the default one opens ":id" with the caller's X authority and Xlib's handlers.
  // Without a fallback (std::nullopt), posting to a display not added fails.
  XTestEventPoster();
  explicit XTestEventPoster(std::optional<Connector> fallback);
  // Stops every display's thread; waits a moment for them, never for a hung server.
  ~XTestEventPoster() override;
  XTestEventPoster(const XTestEventPoster&) = delete;
  XTestEventPoster& operator=(const XTestEventPoster&) = delete;

  // Starts keeping a connection to a live display, opened with `connector` on a
  // thread of its own; returns at once. Replaces (and drops) an earlier connection
  // to the same id. Events posted before the connection is open wait for it.
  void addDisplay(std::uint32_t displayID, Connector connector);
  // Drops the display's connection and its unsent events; returns at once. The
  // connection is closed on its own thread.
  void forget(std::uint32_t displayID);

  // Queues the plan's events; never waits on the X server. Throws
  // PointerPostingError when the display is unknown and there is no fallback
  // connector, when its connection failed (it could not be opened, lacks XTEST, or
  // its server went away), or when its server has stopped taking events.
  void post(const PointerEventPlan& plan, std::uint32_t displayID) override;

  DisplayState state(std::uint32_t displayID) const;
  // Waits until every event queued so far for the display has been taken by its
  // server, or its connection failed; false when the limit passed first.
  bool waitUntilDelivered(std::uint32_t displayID, std::chrono::milliseconds limit) const;

 private:
  struct Link;
  std::shared_ptr<Link> link(std::uint32_t displayID) const;

  std::optional<Connector> fallback_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Link>> links_;
};

}  // namespace quavel
