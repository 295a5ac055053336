// The frame path: captured frames handed to the strand, re-authorised against the
// gate's epoch and pushed to the transport on the gate lane.
#include "runtime/runtime_coordinator_internal.h"

namespace quavel {

// ---------------------------------------------------------------------------
// Frame path

void RuntimeCoordinator::frameArrived(CapturedFrame frame) {
  // Called by the mailbox on whichever thread submits or completes; the work
  // itself happens on the strand, one new task per frame.
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  // The queued handler holds a weak reference, so waiting frames do not keep the coordinator
  // alive. Once running, the task holds a strong one, which keeps this valid inside deliver().
  asio::post(strand(), [weak, frame = std::move(frame)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    auto body = [self, frame = std::move(frame)]() -> asio::awaitable<void> {
      auto delivering = self->deliver(frame);
      co_await std::move(delivering);
    };
    spawnTask(self->strand(), std::move(body));
  });
}

asio::awaitable<void> RuntimeCoordinator::deliver(CapturedFrame frame) {
  const std::uint64_t id = ++frameTaskSerial_;
  frameTasks_.insert(id);
  // An early co_return leaves only this lambda, so the frame is still unregistered and completed
  // below. Capturing frame by reference works because deliver() awaits the lambda before its own
  // frame ends.
  auto body = [this, &frame]() -> asio::awaitable<void> {
    if (phase_ != RuntimePhase::streaming || resizeInFlight_ || reissuing_ || !peer_ ||
        frame.generation != peer_->generation || gateStalled_)
      co_return;
    const PeerContext framePeer = *peer_;
    auto first = co_await currentEpoch();
    if (!first) co_return;
    auto aw98 = reevaluate(false);
    if (!co_await std::move(aw98)) co_return;
    if (!co_await transport_->mediaReady() || gateStalled_) co_return;
    // The epoch is read on both sides of the evaluation. If it was 7 before and 8 now, the verdict
    // may belong to another state and the frame is dropped.
    auto second = co_await currentEpoch();
    if (!second) co_return;
    if (*second != *first || phase_ != RuntimePhase::streaming || resizeInFlight_ || !mediaAllowed_) co_return;
    // The peer can change during the waits, so it is compared with the copy taken at the start.
    if (!peer_ || peer_->sessionId != framePeer.sessionId || peer_->peerId != framePeer.peerId ||
        peer_->generation != frame.generation)
      co_return;
    auto transport = transport_;
    auto gate = gate_;
    const std::uint64_t epoch = *first;
    // Captures are by value because the push can outlast deliver() when the lane times out.
    // Exceptions become text, so a refused frame is recorded without closing media.
    auto push = [transport, gate, frame, epoch]() -> asio::awaitable<std::optional<std::string>> {
      try {
        auto aw99 = transport->pushFrame(frame, gate, epoch);
        co_await std::move(aw99);
      } catch (...) {
        co_return describeFailure(std::current_exception());
      }
      co_return std::nullopt;
    };
    auto lane = onGateLane<std::optional<std::string>>(std::move(push));
    auto outcome = co_await std::move(lane);
    switch (outcome.kind) {
      case LaneOutcome<std::optional<std::string>>::Kind::value:
        // The inner optional holds the refusal text; when it is empty, the push succeeded.
        if (*outcome.result)
          record("frame refused: " + **outcome.result);
        else
          noteFirstFrame(framePeer.peerId);
        break;
      case LaneOutcome<std::optional<std::string>>::Kind::stalled: break;
      case LaneOutcome<std::optional<std::string>>::Kind::timedOut:
        record("frame authorization exceeded budget");
        auto aw100 = closeEffects("frame authorization timed out", true, false);
        co_await std::move(aw100);
        break;
    }
  };
  auto running = body();
  co_await std::move(running);
  frameTasks_.erase(id);
  // Completed whether the frame was pushed or dropped, so the mailbox knows it is no longer in
  // use.
  if (mailbox_) mailbox_->complete(frame);
}

void RuntimeCoordinator::noteFirstFrame(const std::string& peerId) {
  // Recorded once, and only for the peer still connected. With hello at 10.00 and now 10.42 it
  // logs 0.42s; a negative difference is logged as zero.
  if (firstFrameRecorded_ || !helloSentAt_ || !peer_ || peer_->peerId != peerId) return;
  firstFrameRecorded_ = true;
  double elapsed = clock_->now() - *helloSentAt_;
  if (elapsed < 0) elapsed = 0;
  record("first frame submitted " + fixed(elapsed, 2) + "s after hello");
}

}  // namespace quavel
