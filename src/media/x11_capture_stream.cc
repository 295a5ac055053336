#include "media/x11_capture_stream.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <libyuv/convert.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "async/blocking.h"
#include "media/x11_connection.h"
#include "media/xvfb_display_provider.h"

namespace quavel {

int clampFramesPerSecond(int framesPerSecond) {
  if (framesPerSecond < 1) return 1;
  return framesPerSecond > 60 ? 60 : framesPerSecond;
}

bool screenCapturePreflight() { return XvfbDisplayProvider::available(); }

namespace {

// One shared-memory segment mapped into this process. It stays mapped until the
// last frame that holds it is gone, even after the stream and its connection end.
struct Segment {
  int shmid = -1;
  std::uint8_t* address = nullptr;
  ~Segment() {
    if (address) shmdt(address);
  }
};

// The I420 copy of one slot's picture, in ordinary memory aligned for libyuv's
// vector code; written on the capture thread while the slot is not handed out.
struct Planes {
  explicit Planes(int width, int height)
      : strideY(alignUp(width)), strideC(alignUp((width + 1) / 2)), chromaHeight((height + 1) / 2) {
    const std::size_t bytes = static_cast<std::size_t>(strideY) * height +
                              2 * static_cast<std::size_t>(strideC) * chromaHeight;
    memory.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, alignUp(bytes))));
    if (!memory) throw NativeError::unavailable();
    y = memory.get();
    u = y + static_cast<std::size_t>(strideY) * height;
    v = u + static_cast<std::size_t>(strideC) * chromaHeight;
  }
  static std::size_t alignUp(std::size_t n) { return (n + 63) & ~std::size_t(63); }
  static int alignUp(int n) { return (n + 63) & ~63; }

  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> memory;
  int strideY, strideC, chromaHeight;
  std::uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
};

class ShmPixelBuffer final : public PixelBuffer {
 public:
  ShmPixelBuffer(std::shared_ptr<Segment> segment, int width, int height, int stride)
      : PixelBuffer(width, height, stride, pixelFormatBGRA, segment->address),
        segment_(std::move(segment)),
        planes_(width, height) {
    setPlanar({planes_.y, planes_.u, planes_.v, planes_.strideY, planes_.strideC, planes_.strideC});
  }

  // libyuv's "ARGB" is B, G, R, A in memory: the layout XShm reads.
  void convertToPlanar() {
    libyuv::ARGBToI420(data(), stride(), planes_.y, planes_.strideY, planes_.u, planes_.strideC, planes_.v,
                       planes_.strideC, width(), height());
  }

 private:
  std::shared_ptr<Segment> segment_;
  Planes planes_;
};

struct Slot {
  std::shared_ptr<Segment> segment;
  std::shared_ptr<ShmPixelBuffer> buffer;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
};

// Free/used marks shared with the deleters of handed-out frames.
struct PoolMarks {
  std::mutex mutex;
  std::vector<bool> inUse;
};

}  // namespace

struct X11FrameGrabber::State {
  std::uint32_t displayID = 0;
  Display* display = nullptr;
  int width = 0;
  int height = 0;
  std::vector<std::unique_ptr<Slot>> slots;  // stable addresses: images point at their info
  std::shared_ptr<PoolMarks> marks = std::make_shared<PoolMarks>();
  std::string failure;
  int damageEvent = 0;
  Damage damage = 0;
  bool changed = true;  // the first read always happens

  ~State() {
    if (!display) return;
    x11::RoundTripLimit limit(display);
    bool broken = x11::isBroken(display);
    if (!broken && damage) XDamageDestroy(display, damage);
    for (auto& slot : slots) {
      if (!broken && slot->info.shmaddr) XShmDetach(display, &slot->info);
      if (slot->image) {
        slot->image->data = nullptr;  // the segment is not the image's to free
        XDestroyImage(slot->image);
      }
    }
    if (!broken) XSync(display, False);
    closeQuavelDisplay(display);
  }
};

X11FrameGrabber::X11FrameGrabber(std::uint32_t displayID, DisplaySpec spec, int poolSize)
    : state_(std::make_unique<State>()) {
  if (!findDisplayRecord(displayID)) throw NativeError::missingDisplay();
  state_->displayID = displayID;
  state_->display = openQuavelDisplay(displayID);
  Display* display = state_->display;
  if (!display) throw NativeError::unavailable();
  x11::RoundTripLimit limit(display);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(display, &major, &minor, &pixmaps)) throw NativeError::unavailable();

  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, DefaultRootWindow(display), &attributes)) throw NativeError::unavailable();
  state_->width = static_cast<int>(spec.width());
  state_->height = static_cast<int>(spec.height());
  if (attributes.width < state_->width || attributes.height < state_->height || attributes.depth != 24) {
    throw NativeError::unavailable();
  }

  Visual* visual = DefaultVisual(display, DefaultScreen(display));
  for (int i = 0; i < poolSize; ++i) {
    auto owned = std::make_unique<Slot>();
    Slot& slot = *owned;
    slot.image = XShmCreateImage(display, visual, 24, ZPixmap, nullptr, &slot.info,
                                 static_cast<unsigned>(state_->width), static_cast<unsigned>(state_->height));
    if (!slot.image || slot.image->bits_per_pixel != 32) {
      if (slot.image) XDestroyImage(slot.image);
      throw NativeError::unavailable();
    }
    const std::size_t bytes = static_cast<std::size_t>(slot.image->bytes_per_line) * slot.image->height;
    auto segment = std::make_shared<Segment>();
    segment->shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment->shmid < 0) {
      XDestroyImage(slot.image);
      throw NativeError::unavailable();
    }
    void* address = shmat(segment->shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment->shmid, IPC_RMID, nullptr);
      XDestroyImage(slot.image);
      throw NativeError::unavailable();
    }
    segment->address = static_cast<std::uint8_t*>(address);
    slot.info.shmid = segment->shmid;
    slot.info.shmaddr = slot.image->data = reinterpret_cast<char*>(segment->address);
    slot.info.readOnly = False;
    x11::takeLastError();
    bool attached = XShmAttach(display, &slot.info);
    XSync(display, False);
    // Marked for removal now: it goes away once both sides have detached.
    shmctl(segment->shmid, IPC_RMID, nullptr);
    if (!attached || x11::takeLastError() != 0) {
      slot.info.shmaddr = nullptr;
      slot.image->data = nullptr;
      XDestroyImage(slot.image);
      throw NativeError::unavailable();
    }
    slot.segment = segment;
    slot.buffer = std::make_shared<ShmPixelBuffer>(segment, state_->width, state_->height, slot.image->bytes_per_line);
    state_->slots.push_back(std::move(owned));
  }
  state_->marks->inUse.assign(state_->slots.size(), false);

  int damageError = 0;
  if (XDamageQueryExtension(display, &state_->damageEvent, &damageError)) {
    x11::takeLastError();
    state_->damage = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
    XSync(display, False);
    if (x11::takeLastError() != 0) state_->damage = 0;
  }
}

bool X11FrameGrabber::tracksChanges() const { return state_->damage != 0; }

bool X11FrameGrabber::waitForChange(std::chrono::steady_clock::time_point until, int wakeFd) {
  auto& s = *state_;
  if (!s.damage) return true;
  const int fd = ConnectionNumber(s.display);
  for (;;) {
    // Only notices already read, or bytes waiting on the socket, are taken through
    // Xlib here: a lost connection is left for the next read to report, because
    // Xlib is not safe to call again after it met the end of the stream in a wait.
    while (XEventsQueued(s.display, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(s.display, &event);
      if (event.type == s.damageEvent + XDamageNotify) s.changed = true;
    }
    if (s.changed || x11::isBroken(s.display)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR) return true;
    if (r > 0 && (fds[1].revents & POLLIN)) return false;
    if (r > 0 && fds[0].revents) {
      int waiting = 0;
      if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return true;  // the connection ended
      XEventsQueued(s.display, QueuedAfterReading);
    }
  }
}

X11FrameGrabber::~X11FrameGrabber() = default;
X11FrameGrabber::X11FrameGrabber(X11FrameGrabber&&) noexcept = default;

X11FrameGrabber::Outcome X11FrameGrabber::grab(PixelBufferRef* out) {
  auto& s = *state_;
  std::size_t index = s.slots.size();
  {
    std::lock_guard lock(s.marks->mutex);
    for (std::size_t i = 0; i < s.marks->inUse.size(); ++i) {
      if (!s.marks->inUse[i]) {
        index = i;
        break;
      }
    }
    if (index == s.slots.size()) return Outcome::poolExhausted;
    s.marks->inUse[index] = true;
  }
  Slot& slot = *s.slots[index];
  x11::takeLastError();
  Bool ok;
  {
    x11::RoundTripLimit limit(s.display);
    if (s.damage) XDamageSubtract(s.display, s.damage, 0, 0);
    s.changed = false;
    ok = XShmGetImage(s.display, DefaultRootWindow(s.display), slot.image, 0, 0, AllPlanes);
  }
  int error = x11::takeLastError();
  if (!ok || error != 0 || x11::isBroken(s.display)) {
    {
      std::lock_guard lock(s.marks->mutex);
      s.marks->inUse[index] = false;
    }
    s.failure = x11::isBroken(s.display) ? "display :" + std::to_string(s.displayID) + " connection lost"
                                          : "XShmGetImage failed on display :" + std::to_string(s.displayID) +
                                                " (X error " + std::to_string(error) + ")";
    return Outcome::failed;
  }
  // Converted here, on the capture thread, while nothing else holds the slot: the
  // encoder then takes the planes as they are.
  slot.buffer->convertToPlanar();
  // The frame keeps its buffer's memory alive; dropping it frees the slot.
  std::weak_ptr<PoolMarks> marks = s.marks;
  std::shared_ptr<ShmPixelBuffer> keep = slot.buffer;
  *out = PixelBufferRef(keep.get(), [marks, keep, index](const PixelBuffer*) {
    if (auto m = marks.lock()) {
      std::lock_guard lock(m->mutex);
      if (index < m->inUse.size()) m->inUse[index] = false;
    }
  });
  return Outcome::grabbed;
}

std::string X11FrameGrabber::failureText() const { return state_->failure; }

struct X11CaptureStream::Core {
  std::unique_ptr<X11FrameGrabber> grabber;
  int framesPerSecond = 1;
  SampleCallback onSample;
  StreamStoppedCallback onStopped;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopRequested = false;
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // wakes a wait for changes

  ~Core() {
    if (stopFd >= 0) close(stopFd);
  }
  bool stopping() {
    std::lock_guard lock(mutex);
    return stopRequested;
  }
  void requestStop() {
    {
      std::lock_guard lock(mutex);
      stopRequested = true;
    }
    wake.notify_all();
    std::uint64_t one = 1;
    if (stopFd >= 0) [[maybe_unused]] auto n = write(stopFd, &one, sizeof(one));
  }
  // Sleeps until `until` or a stop; true when stopped.
  bool sleepUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex);
    return wake.wait_until(lock, until, [&] { return stopRequested; });
  }
  static void run(std::shared_ptr<Core> core);
};

void X11CaptureStream::Core::run(std::shared_ptr<Core> core) {
  pthread_setname_np(pthread_self(), "quavel.capture");
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / core->framesPerSecond);
  const bool followChanges = core->grabber->tracksChanges() && core->stopFd >= 0;
  auto next = Clock::now();         // earliest time of the next read
  auto lastRead = Clock::now() - X11CaptureStreamProvider::keepAlive;
  for (;;) {
    if (core->sleepUntil(next)) return;
    if (followChanges) {
      // Read as soon as the display changes; an unchanged one once a second.
      core->grabber->waitForChange(lastRead + X11CaptureStreamProvider::keepAlive, core->stopFd);
      if (core->stopping()) return;
      // A lost connection falls through to the read, which reports it.
      next = Clock::now() + period;
    } else {
      next += period;
      // After a stall, resume the rhythm from now rather than bursting to catch up.
      if (next < Clock::now()) next = Clock::now() + period;
    }

    PixelBufferRef buffer;
    lastRead = Clock::now();
    auto outcome = core->grabber->grab(&buffer);
    if (outcome == X11FrameGrabber::Outcome::poolExhausted) continue;
    if (outcome == X11FrameGrabber::Outcome::failed) {
      if (!core->stopping() && core->onStopped) {
        core->onStopped(std::make_exception_ptr(std::runtime_error(core->grabber->failureText())));
      }
      return;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t nanos = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    if (core->onSample) core->onSample(RawCaptureSample{std::move(buffer), pixelFormatBGRA, true, nanos});
  }
}

X11CaptureStream::X11CaptureStream(std::unique_ptr<X11FrameGrabber> grabber, int framesPerSecond,
                                   SampleCallback onSample, StreamStoppedCallback onStopped)
    : core_(std::make_shared<Core>()) {
  core_->grabber = std::move(grabber);
  core_->framesPerSecond = clampFramesPerSecond(framesPerSecond);
  core_->onSample = std::move(onSample);
  core_->onStopped = std::move(onStopped);
}

X11CaptureStream::~X11CaptureStream() {
  core_->requestStop();
  std::thread thread = takeThread();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // holds the core; ends once the callback that released us returns
  } else {
    thread.join();
  }
}

std::thread X11CaptureStream::takeThread() {
  std::lock_guard lock(threadMutex_);
  return std::move(thread_);
}

asio::awaitable<void> X11CaptureStream::start() {
  std::lock_guard lock(threadMutex_);
  if (thread_.joinable() || !core_->grabber) throw NativeError::unavailable();
  {
    std::lock_guard coreLock(core_->mutex);
    core_->stopRequested = false;
  }
  thread_ = std::thread(&Core::run, core_);
  co_return;
}

asio::awaitable<void> X11CaptureStream::stop() {
  core_->requestStop();
  auto thread = std::make_shared<std::thread>(takeThread());
  if (!thread->joinable()) co_return;
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();
    co_return;
  }
  // Usually done at once; a grab in progress takes at most its round-trip limit.
  auto joining = runBlocking<bool>([thread] {
    thread->join();
    return true;
  });
  co_await std::move(joining);
}

asio::awaitable<std::shared_ptr<CaptureStream>> X11CaptureStreamProvider::makeStream(std::uint32_t displayID,
                                                                                    DisplaySpec spec,
                                                                                    SampleCallback onSample,
                                                                                    StreamStoppedCallback onStopped) {
  if (!screenCapturePreflight()) throw NativeError::unavailable();
  // Opening the display and attaching the buffers are X round trips: off the caller's executor.
  auto opening = runBlocking<std::shared_ptr<X11FrameGrabber>>(
      [displayID, spec] { return std::make_shared<X11FrameGrabber>(displayID, spec, queueDepth); });
  auto opened = co_await std::move(opening);
  if (!opened) throw CancellationError();
  // The grabber is used by one thread at a time: handed over whole to the stream.
  auto grabber = std::make_unique<X11FrameGrabber>(std::move(**opened));
  co_return std::make_shared<X11CaptureStream>(std::move(grabber), framesPerSecond_, std::move(onSample),
                                               std::move(onStopped));
}

}  // namespace quavel
