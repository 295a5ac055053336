#pragma once
// Posts planned pointer events with the XTEST extension on the X connection of
// the target display. Each virtual display is an X server of its own whose root
// starts at 0,0, so a plan's point is a position on that screen. X has no click
// state: a press with click count n is preceded by n - 1 full clicks, which is
// what X clients count as a multiple click. A wheel amount becomes one wheel
// click per started 40 pixels (button 4 up for a positive amount, 5 down).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "host/pointer_injector.h"

struct _XDisplay;

namespace quavel {

class XTestEventPoster final : public PointerEventPosting {
 public:
  // Opens and closes connections to a display by id. The default opens ":id"
  // with the caller's X authority and Xlib's own error handlers; the application
  // passes the connector of its virtual displays, whose cookie and error handlers
  // keep a vanished display from ending the process.
  struct Connector {
    std::function<_XDisplay*(std::uint32_t)> open;
    std::function<void(_XDisplay*)> close;
  };
  static constexpr double pixelsPerWheelClick = 40.0;

  XTestEventPoster();
  explicit XTestEventPoster(Connector connector);
  ~XTestEventPoster() override;
  XTestEventPoster(const XTestEventPoster&) = delete;
  XTestEventPoster& operator=(const XTestEventPoster&) = delete;

  // Throws PointerPostingError when the display cannot be reached or lacks XTEST.
  void post(const PointerEventPlan& plan, std::uint32_t displayID) override;

  // Closes the connection to a display that went away.
  void forget(std::uint32_t displayID);

 private:
  _XDisplay* connection(std::uint32_t displayID);
  Connector connector_;
  std::mutex mutex_;
  std::map<std::uint32_t, _XDisplay*> connections_;
};

}  // namespace quavel
