/*
 * Holds one X connection whose queue collects root-window pointer events until a caller drains
 * them; if it failed to open, draining gives an empty list and the pointer query false.
 */
#include "x_watch.h"

#include <X11/Xlib.h>

#include "media/xvfb_display_provider.h"

namespace quavel {

DisplayWatch::DisplayWatch(std::uint32_t displayID) : id_(displayID), display_(openQuavelDisplay(displayID)) {
  if (!display_) return;
  // X lets only one client at a time select ButtonPress on a window; a second gets BadAccess.
  XSelectInput(display_, DefaultRootWindow(display_), PointerMotionMask | ButtonPressMask | ButtonReleaseMask);
  // Waits until the server has applied the selection, so input made after construction is not
  // missed.
  XSync(display_, False);
}

DisplayWatch::~DisplayWatch() {
  if (display_) closeQuavelDisplay(display_);
}

std::vector<WatchedEvent> DisplayWatch::take() {
  std::vector<WatchedEvent> out;
  if (!display_) return out;
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type == MotionNotify) out.push_back({"motion", 0, e.xmotion.x_root, e.xmotion.y_root});
    if (e.type == ButtonPress) out.push_back({"press", e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
    if (e.type == ButtonRelease) out.push_back({"release", e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
  }
  return out;
}

bool DisplayWatch::pointer(int& x, int& y) {
  if (!display_) return false;
  Window root, child;
  int wx, wy;
  unsigned mask;
  // False also when the pointer is on another screen.
  return XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
}

}  // namespace quavel
