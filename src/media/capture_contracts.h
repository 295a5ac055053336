#pragma once
// The value types and interfaces through which the rest of the system talks to the
// display and capture layer. Nothing here names X11: the Xvfb and XShm adapters sit
// behind these interfaces in files of their own, so fakes can stand in for them.
//
// Display identifiers are unsigned 32-bit and never 0; on this platform one names an
// X display (":N"). Every size is a DisplaySpec, every frame a LogicalBounds.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.h"
#include "session/display_sizing.h"

namespace quavel {

// Four-character pixel format codes, as a sample reports them.
inline constexpr std::uint32_t pixelFormatBGRA = 0x42475241;  // 'BGRA'
inline constexpr std::uint32_t pixelFormatBGRX = 0x42475258;  // 'BGRX'

// An image of width x height pixels, 4 bytes per pixel (B, G, R, A in memory order),
// rows `stride` bytes apart. Shared by reference between threads: once handed out in
// a frame its pixels are never written again, so readers need no lock. Identity (the
// object's address) is what marks two frames as the same frame.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  std::uint32_t pixelFormat() const { return format_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t byteSize() const { return static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_); }

  // The same picture as 8-bit I420 (BT.601, limited range; chroma planes of
  // (width+1)/2 x (height+1)/2), written by the producer on its own thread
  // before the buffer was handed out, so the encoder's queue converts nothing.
  struct PlanarImage {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    int strideY = 0;
    int strideU = 0;
    int strideV = 0;
  };
  // Nothing when the producer left the conversion to the consumer.
  const PlanarImage* planar() const { return planar_.y ? &planar_ : nullptr; }

 protected:
  PixelBuffer(int width, int height, int stride, std::uint32_t format, std::uint8_t* data)
      : width_(width), height_(height), stride_(stride), format_(format), data_(data) {}
  std::uint8_t* mutableData() const { return data_; }
  void setPlanar(const PlanarImage& planes) { planar_ = planes; }

 private:
  PlanarImage planar_;
  int width_;
  int height_;
  int stride_;
  std::uint32_t format_;
  std::uint8_t* data_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

// A buffer in ordinary memory, tightly packed (stride = 4 x width). For producers
// that draw their own pixels (tests, fakes, benchmarks).
class HeapPixelBuffer final : public PixelBuffer {
 public:
  HeapPixelBuffer(int width, int height, std::uint32_t format = pixelFormatBGRA);
  std::uint8_t* pixels() { return mutableData(); }

 private:
  HeapPixelBuffer(int width, int height, std::uint32_t format, std::unique_ptr<std::uint8_t[]> storage);
  std::unique_ptr<std::uint8_t[]> storage_;
};

// One captured frame handed from capture to its consumer.
struct CapturedFrame {
  PixelBufferRef buffer;             // BGRA pixels of exactly the capture's spec size
  std::int64_t timestampNs = 0;      // presentation time; never negative from a capture
  std::uint64_t generation = 0;      // the generation the capture was started with
};

// Same frame for acknowledgement: the identical buffer object and equal timestamp.
// The generation is deliberately not compared.
inline bool isSameFrame(const CapturedFrame& a, const CapturedFrame& b) {
  return a.buffer == b.buffer && a.timestampNs == b.timestampNs;
}

// What a capture stream reports for every screen sample, before any filtering.
struct RawCaptureSample {
  PixelBufferRef buffer;
  std::uint32_t pixelFormat = 0;
  bool isComplete = false;
  std::optional<std::int64_t> timestampNs;  // absent when the sample has no usable time
};

// The native layer's shared errors; compared by case, described by the case name.
class NativeError : public std::exception {
 public:
  enum class Case { unavailable, missingDisplay, invalidFrame, invalidGeometry, captureAlreadyRunning };
  explicit NativeError(Case c) : case_(c) {}
  static NativeError unavailable() { return NativeError(Case::unavailable); }
  static NativeError missingDisplay() { return NativeError(Case::missingDisplay); }
  static NativeError invalidFrame() { return NativeError(Case::invalidFrame); }
  static NativeError invalidGeometry() { return NativeError(Case::invalidGeometry); }
  static NativeError captureAlreadyRunning() { return NativeError(Case::captureAlreadyRunning); }
  Case value() const { return case_; }
  const char* what() const noexcept override;
  friend bool operator==(const NativeError& a, const NativeError& b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

std::string describe(NativeError::Case c);
inline std::string describe(const NativeError& e) { return describe(e.value()); }

// A capture failure: the first error's description (or "capture start superseded")
// and, when stopping the stream afterwards also failed, that error's description.
class CaptureFailure : public std::exception {
 public:
  CaptureFailure(std::string original, std::optional<std::string> cleanup);
  const std::string& original() const { return original_; }
  const std::optional<std::string>& cleanup() const { return cleanup_; }
  // The type name with its fields: CaptureFailure(original: "...", cleanup: nil).
  const char* what() const noexcept override { return text_.c_str(); }
  friend bool operator==(const CaptureFailure& a, const CaptureFailure& b) {
    return a.original_ == b.original_ && a.cleanup_ == b.cleanup_;
  }

 private:
  std::string original_;
  std::optional<std::string> cleanup_;
  std::string text_;
};

inline std::string describe(const CaptureFailure& f) { return f.what(); }

// A wait or operation that ended because its task was cancelled.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// The default textual form of any error this layer passes on: the case name for
// NativeError (and the session library's errors), the field form for a
// CaptureFailure, "category: message" for a system error, what() otherwise.
std::string describeError(const std::exception_ptr& error);

// One online display as the enumerator reports it.
struct DisplayIdentity {
  std::uint32_t id = 0;
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  friend bool operator==(const DisplayIdentity&, const DisplayIdentity&) = default;
};

using FrameCallback = std::function<void(const CapturedFrame&)>;

// Capture of one display into a frame callback. The callback may run on any thread,
// concurrently with the caller; it receives frames of exactly `spec`'s size tagged
// with `generation`. After stop() returns no frame of the stopped capture arrives.
class DisplayCaptureBackend {
 public:
  virtual ~DisplayCaptureBackend() = default;
  // Throws NativeError, CaptureFailure or a system error.
  virtual asio::awaitable<void> start(std::uint32_t displayID, DisplaySpec spec, std::uint64_t generation,
                                      FrameCallback onFrame) = 0;
  virtual asio::awaitable<void> stop() = 0;
};

// A capture that is told when a delivered frame has been consumed, so it may hand
// over its next one (one frame in flight).
class ProbeCaptureBackend : public DisplayCaptureBackend {
 public:
  virtual asio::awaitable<void> frameDelivered(CapturedFrame frame) = 0;
};

// One created capture stream; made stopped.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual asio::awaitable<void> start() = 0;
  virtual asio::awaitable<void> stop() = 0;
};

using SampleCallback = std::function<void(RawCaptureSample)>;
using StreamStoppedCallback = std::function<void(std::exception_ptr)>;

// Makes a capture stream for one display. `onSample` runs for every sample once the
// stream is started, `onStopped` at most once when the system ends the stream with
// an error; both may run on the stream's own thread.
class CaptureStreamProviding {
 public:
  virtual ~CaptureStreamProviding() = default;
  virtual asio::awaitable<std::shared_ptr<CaptureStream>> makeStream(std::uint32_t displayID, DisplaySpec spec,
                                                                     SampleCallback onSample,
                                                                     StreamStoppedCallback onStopped) = 0;
};

// A live virtual display owned by its holder. All members are safe from any thread.
class VirtualDisplayHandle {
 public:
  virtual ~VirtualDisplayHandle() = default;
  virtual std::uint32_t displayID() const = 0;
  // The bounds measured when the display was created.
  virtual LogicalBounds bounds() const = 0;
  // The bounds now; absent once the display is gone. By default the creation bounds.
  // Never waits on the display system, so it may be asked inside an effect lease.
  virtual std::optional<LogicalBounds> currentBounds() const { return bounds(); }
  virtual DisplaySpec spec() const = 0;
  // Removes the display; later calls do nothing; never fails.
  virtual void invalidate() = 0;
};

// Creation of a live virtual display: registered, not mirrored, bounds equal to spec.
class VirtualDisplayBackend {
 public:
  virtual ~VirtualDisplayBackend() = default;
  virtual asio::awaitable<std::shared_ptr<VirtualDisplayHandle>> create(DisplaySpec spec) = 0;
};

// A created virtual display before any checks. Dropping the last reference removes
// the display as invalidate() does.
class RawVirtualDisplay {
 public:
  virtual ~RawVirtualDisplay() = default;
  virtual std::uint32_t displayID() const = 0;
  virtual void invalidate() = 0;
};

// The lowest creation step; synchronous, throws.
class VirtualDisplayProviding {
 public:
  virtual ~VirtualDisplayProviding() = default;
  virtual std::shared_ptr<RawVirtualDisplay> makeDisplay(const std::string& name, DisplaySpec spec) = 0;
  // What the factory calls: a provider whose creation blocks runs it off the
  // caller's executor and gives up after `budgetSeconds`. By default, makeDisplay().
  virtual asio::awaitable<std::shared_ptr<RawVirtualDisplay>> makeDisplayOffThread(std::string name,
                                                                                   DisplaySpec spec,
                                                                                   double budgetSeconds) {
    (void)budgetSeconds;
    co_return makeDisplay(name, spec);
  }
};

using RegistrationHandler = std::function<void(std::uint32_t)>;
// Keeps an observation alive; releasing it ends the observation.
using ObservationToken = std::shared_ptr<void>;

// Notification of displays becoming available. The handler runs for every added
// display, on any thread, for as long as the token lives. Throws when it cannot
// observe.
class DisplayRegistrationObserving {
 public:
  virtual ~DisplayRegistrationObserving() = default;
  virtual ObservationToken observeRegistrations(RegistrationHandler handler) = 0;
};

// Mirroring state and bounds of one display.
class DisplayMirrorControlling {
 public:
  virtual ~DisplayMirrorControlling() = default;
  virtual bool isMirrored(std::uint32_t displayID) = 0;
  virtual void unmirror(std::uint32_t displayID) = 0;
  // Absent when the display reports no (or an empty) frame.
  virtual std::optional<LogicalBounds> bounds(std::uint32_t displayID) = 0;
};

// The online displays. Never throws: an empty list stands for none or unreadable.
class DisplayEnumerating {
 public:
  virtual ~DisplayEnumerating() = default;
  virtual std::vector<DisplayIdentity> onlineDisplays() const = 0;
};

// A nudge that makes the system settle its displays again.
class DisplayRecovering {
 public:
  virtual ~DisplayRecovering() = default;
  virtual asio::awaitable<void> reprobeDisplays() = 0;
};

}  // namespace quavel
