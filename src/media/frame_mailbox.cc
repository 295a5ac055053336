/*
 * One mutex guards both frame slots: submit fills or replaces, complete promotes the waiting
 * frame, and stop empties them.
 */
#include "media/frame_mailbox.h"

#include <utility>

namespace quavel {

FrameMailbox::FrameMailbox(FrameCallback deliver) : deliver_(std::move(deliver)) {}

bool FrameMailbox::submit(CapturedFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    if (inFlight_) {
      pending_ = std::move(frame);
      return true;
    }
    // Copied, not moved, because the same frame is delivered below.
    inFlight_ = frame;
  }
  if (deliver_) deliver_(frame);
  return true;
}

void FrameMailbox::complete(const CapturedFrame& frame) {
  CapturedFrame next;
  {
    std::lock_guard lock(mutex_);
    if (!inFlight_ || !isSameFrame(*inFlight_, frame)) return;
    inFlight_.reset();
    if (stopped_ || !pending_) return;
    inFlight_ = std::move(pending_);
    // A moved-from optional still holds a value, so without this reset the stale frame would be
    // promoted again later.
    pending_.reset();
    next = *inFlight_;
  }
  if (deliver_) deliver_(next);
}

void FrameMailbox::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  inFlight_.reset();
  pending_.reset();
}

}  // namespace quavel
