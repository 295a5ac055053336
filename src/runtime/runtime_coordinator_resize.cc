// Resize and geometry drift: a new display for a resized viewport under a
// renegotiated peer, and the close when the display's bounds move under it.
#include "runtime/runtime_coordinator_internal.h"

namespace quavel {

// ---------------------------------------------------------------------------
// Resize and geometry drift

// g++ 12 inlines this frame's allocation but not its release, and then warns
// that the two do not match; they do (both are the frame allocator's).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> RuntimeCoordinator::resize(PeerContext peer, ClientMessage message) {
  // Copied out so each reply and the bring-up can name the request they answer.
  const std::uint64_t seq = message.seq;
  std::optional<DisplaySpec> spec = viewportSpec(message);
  if (!spec) {
    auto aw79 = sendError("malformed", peer, seq);
    co_await std::move(aw79);
    co_return;
  }
  // Covers a resize before any display exists as well as one that would overlap a bring-up, a
  // cleanup or another resize.
  if (!display_ || resizeInFlight_ || bringUpTask_ || effectsCleanupTask_ || reissuing_) {
    auto aw80 = sendError("busy", peer, seq);
    co_await std::move(aw80);
    co_return;
  }
  auto aw81 = reevaluate(true);
  if (!co_await std::move(aw81)) {
    auto aw82 = sendError("resize-failed", peer, seq);
    co_await std::move(aw82);
    co_return;
  }
  // The reevaluation suspends, so the peer may have been replaced or the runtime stopped
  // meanwhile. Nothing has been altered yet, so refusing here needs no undoing.
  if (!samePeer(peer_, peer) || phase_ == RuntimePhase::stopped) {
    auto aw83 = sendError("resize-failed", peer, seq);
    co_await std::move(aw83);
    co_return;
  }
  // Set before the next suspension, so a resize arriving during the awaits below is answered busy.
  resizeInFlight_ = true;
  phase_ = RuntimePhase::resizing;
  auto aw84 = gate_->setResizing(true);
  co_await std::move(aw84);
  // Gives up the old display but keeps the resizing phase and resizeInFlight_, which a close
  // without keepResizing would clear.
  auto aw85 = closeEffects("resize", false, true);
  co_await std::move(aw85);

  // A throw and an empty answer end the same way: the optional stays empty and the resize is
  // rejected as stale.
  std::optional<PeerContext> renegotiated;
  try {
    auto aw86 = gate_->beginNegotiation(peer);
    renegotiated = co_await std::move(aw86);
  } catch (...) {
  }
  if (!renegotiated) {
    resizeInFlight_ = false;
    auto aw87 = gate_->setResizing(false);
    co_await std::move(aw87);
    record("resize rejected: peer is no longer current");
    auto aw88 = sendError("stale", peer, seq);
    co_await std::move(aw88);
    co_return;
  }
  peer_ = renegotiated;
  // Set after closeEffects, whose teardown clears this deadline. With the clock at 50.0 it becomes
  // 51.0.
  healthRenewalDeadline_ = clock_->now() + 1.0;
  auto aw89 = gate_->setResizing(false);
  co_await std::move(aw89);

  std::optional<std::uint64_t> epoch;
  if (!gateStalled_) epoch = co_await currentEpoch();
  // The flag is tested again because the gate can stall while the epoch is being fetched.
  if (gateStalled_ || !epoch) {
    resizeInFlight_ = false;
    record("resize abandoned: gate is unresponsive");
    auto aw90 = closeEffects("resize abandoned", false, false);
    co_await std::move(aw90);
    co_return;
  }
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  PeerContext next = *renegotiated;
  DisplaySpec wanted = *spec;
  std::uint64_t startEpoch = *epoch;
  // Not a coroutine itself: it only passes its captures by value to resizeBringUp, whose frame
  // then owns them. The coordinator is captured weakly.
  auto body = [weak, next, wanted, seq, startEpoch, peer]() -> asio::awaitable<void> {
    return resizeBringUp(weak, next, wanted, seq, startEpoch, peer);
  };
  auto aw95 = runBringUpTask(std::move(body));
  co_await std::move(aw95);
}
#pragma GCC diagnostic pop

asio::awaitable<void> RuntimeCoordinator::resizeBringUp(std::weak_ptr<RuntimeCoordinator> weak, PeerContext next,
                                                        DisplaySpec wanted, std::uint64_t seq, std::uint64_t epoch,
                                                        PeerContext previous) {
  auto self = weak.lock();
  if (!self) co_return;
  std::exception_ptr failure;
  try {
    // The strong reference moves into bringUp, so this frame holds none while it waits and must
    // lock again afterwards.
    auto aw91 = bringUp(std::move(self), next, wanted, seq, epoch, true, previous);
    co_await std::move(aw91);
  } catch (...) {
    failure = std::current_exception();
  }
  self = weak.lock();
  if (!self) co_return;
  // Cleared on success and on failure alike; while it is set, further resizes are refused and
  // reception reports count as blocked.
  self->resizeInFlight_ = false;
  if (!failure) {
    auto aw92 = self->reevaluate(false);
    co_await std::move(aw92);
    co_return;
  }
  // The failure was kept as a pointer because co_await is not allowed inside a catch handler. The
  // error goes to the renegotiated context, not the previous one.
  self->record("resize failed: " + describeFailure(failure));
  auto aw93 = self->closeEffects("resize failed", false, false);
  co_await std::move(aw93);
  auto aw94 = self->sendError("resize-failed", next, seq);
  co_await std::move(aw94);
}

// Closes the effects but preserves the display, since resize() answers busy when display_ is empty
// and a resize is the way out of this state. The pending viewport is dropped too. requestSeq may
// be empty when no request prompted the check.
asio::awaitable<void> RuntimeCoordinator::geometryChanged(PeerContext peer, std::optional<std::uint64_t> requestSeq) {
  geometryBlocked_ = true;
  pendingViewport_.reset();
  record("display geometry changed since negotiation; input and media closed until resize");
  auto aw96 = closeEffects("display geometry changed", true, false);
  co_await std::move(aw96);
  auto aw97 = sendError("geometry-changed", peer, requestSeq);
  co_await std::move(aw97);
}

}  // namespace quavel
