#include "host/xtest_event_poster.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quavel {

namespace {

int toPixel(double v) {
  if (!std::isfinite(v)) return 0;
  double r = std::round(v);
  if (r < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (r > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

}  // namespace

XTestEventPoster::XTestEventPoster()
    : XTestEventPoster(Connector{[](std::uint32_t id) { return XOpenDisplay((":" + std::to_string(id)).c_str()); },
                                 [](Display* d) { XCloseDisplay(d); }}) {}

XTestEventPoster::XTestEventPoster(Connector connector) : connector_(std::move(connector)) {}

XTestEventPoster::~XTestEventPoster() {
  for (auto& [id, d] : connections_) connector_.close(d);
}

void XTestEventPoster::forget(std::uint32_t displayID) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(displayID);
  if (it == connections_.end()) return;
  connector_.close(it->second);
  connections_.erase(it);
}

Display* XTestEventPoster::connection(std::uint32_t displayID) {
  auto it = connections_.find(displayID);
  if (it != connections_.end()) return it->second;
  Display* d = connector_.open(displayID);
  if (!d) return nullptr;
  int eventBase, errorBase, major, minor;
  if (!XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor)) {
    connector_.close(d);
    return nullptr;
  }
  connections_[displayID] = d;
  return d;
}

void XTestEventPoster::post(const PointerEventPlan& plan, std::uint32_t displayID) {
  std::lock_guard lock(mutex_);
  Display* d = connection(displayID);
  if (!d) throw PointerPostingError();
  using K = PointerEventPlan::Kind;
  const int x = toPixel(plan.point.x), y = toPixel(plan.point.y);
  auto move = [&] { XTestFakeMotionEvent(d, 0, x, y, CurrentTime); };
  auto button = [&](unsigned b, bool press) { XTestFakeButtonEvent(d, b, press ? True : False, CurrentTime); };
  switch (plan.kind) {
    case K::mouseMoved:
    case K::leftMouseDragged:
      move();
      break;
    case K::leftMouseDown:
      move();
      for (std::int64_t i = 1; i < plan.clickCount && i < 3; ++i) {
        button(1, true);
        button(1, false);
      }
      button(1, true);
      break;
    case K::leftMouseUp:
      move();
      button(1, false);
      break;
    case K::rightMouseDown:
      move();
      button(3, true);
      break;
    case K::rightMouseUp:
      move();
      button(3, false);
      break;
    case K::scrollWheel: {
      // Truncated towards zero as a signed 32-bit amount, as the wheel takes it.
      double clamped = std::fmax(std::fmin(plan.scrollDelta, 2147483647.0), -2147483648.0);
      auto amount = static_cast<std::int32_t>(std::trunc(std::isfinite(clamped) ? clamped : 0));
      move();
      if (amount == 0) break;
      auto clicks = static_cast<int>(std::ceil(std::fabs(static_cast<double>(amount)) / pixelsPerWheelClick));
      clicks = std::min(clicks, 16);
      unsigned wheel = amount > 0 ? 4 : 5;
      for (int i = 0; i < clicks; ++i) {
        button(wheel, true);
        button(wheel, false);
      }
      break;
    }
  }
  // Round trip: the events have reached the server, in order, before we return.
  XSync(d, False);
}

}  // namespace quavel
