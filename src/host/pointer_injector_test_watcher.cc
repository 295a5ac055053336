#include "host/pointer_injector_test_watcher.h"

#include <X11/Xlib.h>

namespace quavel::testing {

std::ostream& operator<<(std::ostream& os, const SeenEvent& e) {
  const char* names[] = {"motion", "press", "release"};
  return os << "{" << names[static_cast<int>(e.type)] << " button " << e.button << " at " << e.x << "," << e.y
            << (e.leftHeld ? " left held" : "") << "}";
}

RootWatcher::RootWatcher(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
  if (!display_) return;
  XSelectInput(display_, DefaultRootWindow(display_), PointerMotionMask | ButtonPressMask | ButtonReleaseMask);
  XSync(display_, False);
}

RootWatcher::~RootWatcher() {
  if (display_) XCloseDisplay(display_);
}

std::vector<SeenEvent> RootWatcher::take() {
  XSync(display_, False);
  std::vector<SeenEvent> out;
  while (XPending(display_)) {
    XEvent e;
    XNextEvent(display_, &e);
    if (e.type == MotionNotify)
      out.push_back({SeenEvent::Type::motion, 0, e.xmotion.x_root, e.xmotion.y_root, (e.xmotion.state & Button1Mask) != 0});
    if (e.type == ButtonPress || e.type == ButtonRelease)
      out.push_back({e.type == ButtonPress ? SeenEvent::Type::press : SeenEvent::Type::release, e.xbutton.button,
                     e.xbutton.x_root, e.xbutton.y_root, false});
  }
  return out;
}

}  // namespace quavel::testing
