// The X11 side of the permission probe; X headers stay in this file.
#include "app/xvfb_permission_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <thread>

#include "async/runtime_clock.h"
#include "media/created_display_registry.h"
#include "media/xvfb_display_provider.h"

namespace quavel {
namespace {

constexpr double probeStartBudget = 10.0;

// Reads one root pixel through shared memory. It is true only if the server filled the image and
// the connection is not reported lost; each exit releases what was acquired up to there.
bool captureOnePixel(Display* display) {
  if (!XShmQueryExtension(display)) return false;
  const int screen = DefaultScreen(display);
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                  nullptr, &segment, 1, 1);
  if (!image) return false;
  bool ok = false;
  // Sized from the row stride, which includes padding, and not from the pixel width.
  segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  if (segment.shmid >= 0) {
    void* memory = shmat(segment.shmid, nullptr, 0);
    // Marked for removal at once: it goes away with the last detach, even on a crash.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    if (memory != reinterpret_cast<void*>(-1)) {
      segment.shmaddr = image->data = static_cast<char*>(memory);
      segment.readOnly = False;
      if (XShmAttach(display, &segment)) {
        // XShmAttach() only queues a request. The round trip makes the server attach while our own
        // mapping still keeps the marked segment alive.
        XSync(display, False);
        ok = XShmGetImage(display, RootWindow(display, screen), image, 0, 0, AllPlanes) && !quavelDisplayLost(display);
        XShmDetach(display, &segment);
        XSync(display, False);
      }
      shmdt(memory);
    }
  }
  // XDestroyImage() would free the data pointer, but that memory came from shmat() and not from
  // the heap.
  image->data = nullptr;
  XDestroyImage(image);
  return ok;
}

}  // namespace

// A failed start, exception or connection leaves the answers false. The catch matters because this
// may run on a detached thread, where an escaping exception would end the process. The connection
// is closed before the display is ended.
ProbeAnswer probeOwnXvfbDisplay() {
  ProbeAnswer answer;
  std::shared_ptr<RawVirtualDisplay> display;
  try {
    display = XvfbDisplayProvider::makeDisplayWithin("Quavel permission probe", DisplaySpec(64, 64, 1.0),
                                                     probeStartBudget);
  } catch (...) {
    return answer;
  }
  if (!display) return answer;
  const std::uint32_t id = display->displayID();
  // Ours while it lives, so an orphan scan meanwhile does not count it.
  CreatedDisplayRegistry::shared().record(id);
  if (Display* connection = openQuavelDisplay(id)) {
    answer.screenRecording = captureOnePixel(connection);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    answer.accessibility =
        XTestQueryExtension(connection, &eventBase, &errorBase, &major, &minor) == True && !quavelDisplayLost(connection);
    closeQuavelDisplay(connection);
  }
  display->invalidate();
  CreatedDisplayRegistry::shared().forget(id);
  return answer;
}

// Worker threads hold this by shared_ptr, apart from the probe object. The running flag, set under
// the mutex before a probe starts, admits one probe at a time.
struct CachedPermissionProbe::Shared {
  Probe probe;
  double refresh = defaultRefreshSeconds;
  Clock clock;
  std::mutex mutex;
  std::condition_variable idle;
  std::optional<ProbeAnswer> answer;
  double at = 0;
  bool running = false;
  std::size_t probes = 0;

  void store(ProbeAnswer a) {
    std::lock_guard lock(mutex);
    answer = a;
    // Stamped when the probe ends, so its own duration does not count towards the answer's age.
    at = clock();
    running = false;
    ++probes;
    idle.notify_all();
  }
};

std::shared_ptr<CachedPermissionProbe> CachedPermissionProbe::create(Probe probe, double refreshSeconds, Clock clock) {
  return std::make_shared<CachedPermissionProbe>(std::move(probe), refreshSeconds, std::move(clock));
}

void CachedPermissionProbe::prepare() const {
  auto s = shared_;
  {
    std::lock_guard lock(s->mutex);
    if (s->answer || s->running) return;
    s->running = true;
  }
  std::thread([s] { s->store(s->probe()); }).detach();
}

CachedPermissionProbe::CachedPermissionProbe(Probe probe, double refreshSeconds, Clock clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->probe = std::move(probe);
  shared_->refresh = refreshSeconds;
  shared_->clock = clock ? std::move(clock) : Clock([] { return SystemRuntimeClock().now(); });
}

// Blocks until a background probe has stored its answer, which can take as long as the probe.
CachedPermissionProbe::~CachedPermissionProbe() { waitIdleForTesting(); }

ProbeAnswer CachedPermissionProbe::answer() const {
  auto s = shared_;
  std::unique_lock lock(s->mutex);
  // With a refresh of 5 and an answer stored at 100, a question at 104.9 ends here; one at 105
  // gets the old answer and starts a refresh.
  if (s->answer && s->clock() - s->at < s->refresh) return *s->answer;
  if (s->answer) {
    // Stale: answer from memory now, refresh beside the caller.
    if (!s->running) {
      s->running = true;
      std::thread([s] { s->store(s->probe()); }).detach();
    }
    return *s->answer;
  }
  if (s->running) {
    s->idle.wait(lock, [&] { return !s->running; });
    return s->answer.value_or(ProbeAnswer{});
  }
  // The first caller probes on its own thread with the mutex released. Others arriving meanwhile
  // see running and wait for the same answer.
  s->running = true;
  lock.unlock();
  s->store(s->probe());
  lock.lock();
  return *s->answer;
}

// Concurrent calls run their probes one after another. The answer is read under a new lock, so it
// can already be that of a later probe.
ProbeAnswer CachedPermissionProbe::reprobe() const {
  auto s = shared_;
  {
    std::unique_lock lock(s->mutex);
    s->idle.wait(lock, [&] { return !s->running; });
    s->running = true;
  }
  s->store(s->probe());
  std::lock_guard lock(s->mutex);
  return *s->answer;
}

std::size_t CachedPermissionProbe::probesRunForTesting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->probes;
}

void CachedPermissionProbe::waitIdleForTesting() const {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return !shared_->running; });
}

}  // namespace quavel
