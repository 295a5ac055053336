/*
 * Gives pointer tests a second X connection that records what reaches the root window, openers
 * that survive a dying server, and a way to find leftover server processes. A watcher selects its
 * events once on construction, then each take() drains what has queued since the previous one. The
 * connector's three callbacks share one mutex-guarded set of lost displays, filled by Xlib's exit
 * handler and read before closing.
 */
#include "host/pointer_injector_test_watcher.h"

#include "async/process_files.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace quavel::testing {

std::ostream& operator<<(std::ostream& os, const SeenEvent& e) {
  const char* names[] = {"motion", "press", "release"};
  return os << "{" << names[static_cast<int>(e.type)] << " button " << e.button << " at " << e.x << "," << e.y
            << (e.leftHeld ? " left held" : "") << "}";
}

// The closing XSync means the server has processed the event selection before the constructor
// returns, so input injected afterwards is not missed.
RootWatcher::RootWatcher(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
  if (!display_) return;
  XSelectInput(display_, DefaultRootWindow(display_), PointerMotionMask | ButtonPressMask | ButtonReleaseMask);
  XSync(display_, False);
}

RootWatcher::~RootWatcher() {
  if (display_) XCloseDisplay(display_);
}

std::vector<SeenEvent> RootWatcher::take() {
  // The round trip brings in events the server sent before its reply; passing False keeps them
  // queued for the loop below.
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

namespace {
std::mutex lostMutex;
std::set<Display*> lostDisplays;
void markLost(Display* d, void*) {
  std::lock_guard lock(lostMutex);
  lostDisplays.insert(d);
}
// Returning is not enough to keep the process alive: Xlib then calls the display's exit handler,
// which by default exits. markLost replaces that one.
int quietIOError(Display*) { return 0; }
bool isLost(Display* d) {
  std::lock_guard lock(lostMutex);
  return lostDisplays.count(d) != 0;
}
}  // namespace

CountingConnector resilientConnector(std::function<void()> onOpen) {
  static std::once_flag once;
  // This handler is process-wide, so it is installed once, while the exit handler is set on each
  // opened display.
  std::call_once(once, [] { XSetIOErrorHandler(quietIOError); });
  return {[onOpen](std::uint32_t id) -> Display* {
            if (onOpen) onOpen();
            Display* d = XOpenDisplay((":" + std::to_string(id)).c_str());
            if (d) XSetIOErrorExitHandler(d, markLost, nullptr);
            return d;
          },
          [](Display* d) {
            // Closing a connection whose server died would wait forever on Xlib's lock.
            if (isLost(d)) {
              close(ConnectionNumber(d));
              return;
            }
            XCloseDisplay(d);
          },
          [](Display* d) { return isLost(d); }};
}

std::vector<pid_t> childXvfbServers() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = readProcessFile(entry.path() / "stat");
    // The process name may itself contain parentheses, so parsing starts after the last one. For
    // "812 (Xvfb) S 700", state becomes S and parent 700. The state is not checked, so an exited
    // child that nobody has reaped still counts.
    auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(Xvfb)") == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || parent != getpid()) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace quavel::testing
