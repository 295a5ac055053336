#include "media/x11_capture_stream.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <chrono>
#include <stdexcept>
#include <vector>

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

class ShmPixelBuffer final : public PixelBuffer {
 public:
  ShmPixelBuffer(std::shared_ptr<Segment> segment, int width, int height, int stride)
      : PixelBuffer(width, height, stride, pixelFormatBGRA, segment->address), segment_(std::move(segment)) {}

 private:
  std::shared_ptr<Segment> segment_;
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

  ~State() {
    if (!display) return;
    bool broken = x11::isBroken(display);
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
}

X11FrameGrabber::~X11FrameGrabber() = default;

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
  Bool ok = XShmGetImage(s.display, DefaultRootWindow(s.display), slot.image, 0, 0, AllPlanes);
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

X11CaptureStream::X11CaptureStream(std::unique_ptr<X11FrameGrabber> grabber, int framesPerSecond,
                                   SampleCallback onSample, StreamStoppedCallback onStopped)
    : grabber_(std::move(grabber)),
      framesPerSecond_(clampFramesPerSecond(framesPerSecond)),
      onSample_(std::move(onSample)),
      onStopped_(std::move(onStopped)) {}

X11CaptureStream::~X11CaptureStream() { halt(); }

asio::awaitable<void> X11CaptureStream::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || !grabber_) throw NativeError::unavailable();
  stopRequested_ = false;
  thread_ = std::thread([this] { run(); });
  co_return;
}

asio::awaitable<void> X11CaptureStream::stop() {
  halt();
  co_return;
}

void X11CaptureStream::halt() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  else if (thread.joinable()) thread.detach();
}

void X11CaptureStream::run() {
  pthread_setname_np(pthread_self(), "quavel.capture");
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(1'000'000'000 / framesPerSecond_);
  auto next = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopRequested_; })) return;
    }
    next += period;
    // After a stall, resume the rhythm from now rather than bursting to catch up.
    if (next < Clock::now()) next = Clock::now() + period;

    PixelBufferRef buffer;
    auto outcome = grabber_->grab(&buffer);
    if (outcome == X11FrameGrabber::Outcome::poolExhausted) continue;
    if (outcome == X11FrameGrabber::Outcome::failed) {
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        stopping = stopRequested_;
      }
      if (!stopping && onStopped_) onStopped_(std::make_exception_ptr(std::runtime_error(grabber_->failureText())));
      return;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::int64_t nanos = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    if (onSample_) onSample_(RawCaptureSample{std::move(buffer), pixelFormatBGRA, true, nanos});
  }
}

asio::awaitable<std::shared_ptr<CaptureStream>> X11CaptureStreamProvider::makeStream(std::uint32_t displayID,
                                                                                    DisplaySpec spec,
                                                                                    SampleCallback onSample,
                                                                                    StreamStoppedCallback onStopped) {
  if (!screenCapturePreflight()) throw NativeError::unavailable();
  auto grabber = std::make_unique<X11FrameGrabber>(displayID, spec, queueDepth);
  co_return std::make_shared<X11CaptureStream>(std::move(grabber), framesPerSecond_, std::move(onSample),
                                               std::move(onStopped));
}

}  // namespace quavel
