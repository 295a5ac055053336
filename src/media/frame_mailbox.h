#pragma once
// The one-in-flight hand-off from a frame producer to its consumer: at most one frame
// is being consumed and at most one waits; a newer waiting frame replaces the older,
// so a slow consumer drops stale frames instead of queueing them. Safe from any
// thread; `deliver` is always called with the lock released, on the thread that
// called submit() or complete().

#include <mutex>
#include <optional>

#include "media/capture_contracts.h"

namespace quavel {

class FrameMailbox {
 public:
  explicit FrameMailbox(FrameCallback deliver);
  FrameMailbox(const FrameMailbox&) = delete;
  FrameMailbox& operator=(const FrameMailbox&) = delete;

  // False once stopped. Otherwise delivers at once when nothing is in flight, or
  // makes the frame the pending one (replacing an older pending frame); true.
  bool submit(CapturedFrame frame);
  // Finishes the in-flight frame when `frame` is that frame (same buffer object and
  // timestamp) and delivers the pending one, unless stopped. Anything else is ignored.
  void complete(const CapturedFrame& frame);
  // Drops both frames and refuses further submissions, for good.
  void stop();

 private:
  std::mutex mutex_;
  std::optional<CapturedFrame> inFlight_;
  std::optional<CapturedFrame> pending_;
  bool stopped_ = false;
  FrameCallback deliver_;
};

}  // namespace quavel
