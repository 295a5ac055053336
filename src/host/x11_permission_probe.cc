// The X11 side of the permission probe; X headers stay in this file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "host/permissions.h"

namespace quavel {
namespace {

// Xlib's error handler is process-wide. Ours is installed once and only records
// errors of the connections a probe has registered; every other error goes on
// to the handler that was there before, so other modules keep their behaviour.
std::mutex trapMutex;
std::set<Display*> trappedDisplays;
std::set<Display*> failedDisplays;
XErrorHandler previousHandler = nullptr;

int trapError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(trapMutex);
    if (trappedDisplays.count(display)) {
      failedDisplays.insert(display);
      return 0;
    }
  }
  return previousHandler ? previousHandler(display, event) : 0;
}

class ProbeConnection {
 public:
  explicit ProbeConnection(const std::optional<std::string>& name) {
    static std::once_flag installed;
    std::call_once(installed, [] { previousHandler = XSetErrorHandler(trapError); });
    const char* displayName = name ? name->c_str() : std::getenv("DISPLAY");
    if (!displayName || !*displayName) return;
    display_ = XOpenDisplay(displayName);
    if (!display_) return;
    std::lock_guard lock(trapMutex);
    trappedDisplays.insert(display_);
  }
  ~ProbeConnection() {
    if (!display_) return;
    XCloseDisplay(display_);
    std::lock_guard lock(trapMutex);
    trappedDisplays.erase(display_);
    failedDisplays.erase(display_);
  }
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;

  Display* display() const { return display_; }
  // Waits for the server to answer everything sent so far; false when any of it failed.
  bool syncOk() const {
    XSync(display_, False);
    std::lock_guard lock(trapMutex);
    return !failedDisplays.count(display_);
  }

 private:
  Display* display_ = nullptr;
};

bool captureOnePixel(Display* display, const ProbeConnection& connection) {
  if (!XShmQueryExtension(display)) return false;
  const int screen = DefaultScreen(display);
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                  nullptr, &segment, 1, 1);
  if (!image) return false;
  bool ok = false;
  segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  if (segment.shmid >= 0) {
    void* memory = shmat(segment.shmid, nullptr, 0);
    // Marked for removal at once: it goes away with the last detach, even on a crash.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (memory != reinterpret_cast<void*>(-1)) {
      segment.shmaddr = image->data = static_cast<char*>(memory);
      segment.readOnly = False;
      if (XShmAttach(display, &segment) && connection.syncOk()) {
        ok = XShmGetImage(display, RootWindow(display, screen), image, 0, 0, AllPlanes) && connection.syncOk();
        XShmDetach(display, &segment);
        XSync(display, False);
      }
      shmdt(memory);
    }
  }
  image->data = nullptr;
  XDestroyImage(image);
  return ok;
}

}  // namespace

bool SystemPermissionProbe::isScreenRecordingAuthorized() const {
  ProbeConnection connection(displayName_);
  if (!connection.display()) return false;
  return captureOnePixel(connection.display(), connection);
}

bool SystemPermissionProbe::isAccessibilityTrusted() const {
  ProbeConnection connection(displayName_);
  if (!connection.display()) return false;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return XTestQueryExtension(connection.display(), &eventBase, &errorBase, &major, &minor) == True;
}

}  // namespace quavel
