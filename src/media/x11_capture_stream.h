#pragma once
// Capture of one of our Xvfb displays through MIT-SHM: the root window is read
// with XShmGetImage straight into one of a few shared-memory buffers (BGRX read as
// BGRA, no copy) on the stream's own thread, which also converts each read once
// into the buffer's I420 planes for the encoder. Reads follow the
// display's changes (XDamage): a change is read at once, but never sooner than one
// frame period after the previous read, and an unchanged display is still read once
// a second. Without XDamage reads are paced at the configured rate. A buffer goes back to its pool when the last frame holding it is dropped;
// with every buffer held by consumers a tick is skipped, so at most `queueDepth`
// frames are ever outstanding.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/capture_contracts.h"

namespace quavel {

// 0 and below give 1, above 60 give 60.
int clampFramesPerSecond(int framesPerSecond);

// Whether displays can be made and captured here at all (Xvfb is installed); the
// platform's stand-in for the screen-recording preflight.
bool screenCapturePreflight();

// One display's grabber: a connection and a pool of shared-memory buffers. Not
// thread-safe: one thread grabs at a time.
class X11FrameGrabber {
 public:
  // Throws NativeError::missingDisplay when the display is not one of ours,
  // NativeError::unavailable when it cannot be opened or read through MIT-SHM or
  // is smaller than `spec`.
  X11FrameGrabber(std::uint32_t displayID, DisplaySpec spec, int poolSize);
  ~X11FrameGrabber();
  X11FrameGrabber(X11FrameGrabber&&) noexcept;
  X11FrameGrabber(const X11FrameGrabber&) = delete;
  X11FrameGrabber& operator=(const X11FrameGrabber&) = delete;

  enum class Outcome { grabbed, poolExhausted, failed };
  // Reads the display's top-left spec-sized area into a free buffer. Clears the
  // display's pending change first, so a change during the read is seen again.
  Outcome grab(PixelBufferRef* out);

  // Whether the display reports its changes (XDamage); without, every wait says changed.
  bool tracksChanges() const;
  // Waits until the display has changed since the last grab, `wakeFd` becomes
  // readable, or `until`; true when it changed. Consumes the change notices.
  bool waitForChange(std::chrono::steady_clock::time_point until, int wakeFd);
  // Why the last grab failed (for the stream's failure report).
  std::string failureText() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The capture thread owns what it touches (grabber, callbacks, stop flag) jointly
// with the stream, so a stream released while running, even from inside its own
// callback, never leaves the thread using freed memory. Every grab is an X round
// trip with a time limit: a hung server makes the stream fail, never hang.
class X11CaptureStream final : public CaptureStream {
 public:
  X11CaptureStream(std::unique_ptr<X11FrameGrabber> grabber, int framesPerSecond, SampleCallback onSample,
                   StreamStoppedCallback onStopped);
  // Stops and joins a running thread (at most one grab's time limit). Released on
  // the capture thread itself (from a callback), the thread ends right after that
  // callback returns, touching nothing of the stream.
  ~X11CaptureStream() override;

  asio::awaitable<void> start() override;
  // Ends the thread, joined off the caller's executor; no sample is reported after
  // it returns.
  asio::awaitable<void> stop() override;

 private:
  struct Core;
  std::thread takeThread();

  std::shared_ptr<Core> core_;
  std::mutex threadMutex_;
  std::thread thread_;
};

class X11CaptureStreamProvider final : public CaptureStreamProviding {
 public:
  static constexpr int queueDepth = 3;
  // An unchanged display is still read this often, so the stream never goes quiet.
  static constexpr std::chrono::milliseconds keepAlive{1000};

  explicit X11CaptureStreamProvider(int framesPerSecond) : framesPerSecond_(clampFramesPerSecond(framesPerSecond)) {}
  int framesPerSecond() const { return framesPerSecond_; }

  asio::awaitable<std::shared_ptr<CaptureStream>> makeStream(std::uint32_t displayID, DisplaySpec spec,
                                                             SampleCallback onSample,
                                                             StreamStoppedCallback onStopped) override;

 private:
  const int framesPerSecond_;
};

}  // namespace quavel
