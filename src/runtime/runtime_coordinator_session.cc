// The peer session and signaling events: the event loop, hello and health
// challenges, control messages, reception reports, transport events and candidates.
#include "runtime/runtime_coordinator_internal.h"

namespace quavel {

// ---------------------------------------------------------------------------
// Peer session and signaling events

// Named coroutines rather than lambdas: g++ 12 destroys by-value parameters of
// lambda coroutines twice.
asio::awaitable<void> RuntimeCoordinator::eventLoopBody(std::weak_ptr<RuntimeCoordinator> weak,
                                                        SignalingEventStream stream) {
  for (;;) {
    // Cancellation is tested on both sides of the wait, so an event that arrives together with a
    // cancel is not handled.
    if (co_await isCurrentTaskCancelled()) break;
    auto next = stream.next();
    std::optional<SignalingEvent> event = co_await std::move(next);
    if (!event) break;
    if (co_await isCurrentTaskCancelled()) break;
    // The coordinator is locked for one event at a time, so waiting for the next event does not
    // keep it alive. Once it is gone, events are read and dropped.
    if (auto self = weak.lock()) {
      // The event's whole handling runs to its end even when the loop is cancelled.
      auto handling = self->handle(std::move(*event));
      auto aw15 = self->shielded<void>(std::move(handling));
      co_await std::move(aw15);
    }
  }
  // Reached by a cancelled loop as well as by an ended stream. After a stop this does nothing,
  // because performStop sets the stopped phase before it cancels this task.
  if (auto self = weak.lock()) {
    auto ending = self->eventStreamEnded();
    auto aw16 = self->shielded<void>(std::move(ending));
    co_await std::move(aw16);
  }
}

TaskHandle RuntimeCoordinator::spawnEventLoop(SignalingEventStream stream) {
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  // The stream is moved in and then out again, so this body can be run only once.
  auto body = [weak, stream = std::move(stream)]() mutable -> asio::awaitable<void> {
    return eventLoopBody(weak, std::move(stream));
  };
  return spawnTask(strand(), std::move(body));
}

asio::awaitable<void> RuntimeCoordinator::handle(SignalingEvent event) {
  if (phase_ == RuntimePhase::stopped || reissuing_) co_return;
  switch (event.kind) {
    case SignalingEvent::Kind::peerConnected: {
      auto aw25 = peerConnected(event.peer);
      co_await std::move(aw25);
      break;
    }
    case SignalingEvent::Kind::control:
      if (event.message) { auto aw26 = control(event.peer, std::move(*event.message)); co_await std::move(aw26); }
      break;
    case SignalingEvent::Kind::peerDisconnected:
      // Compares peerId alone, so a disconnect still counts when the session or generation in the
      // event differs from the current one. Another peer's disconnect is ignored.
      if (peer_ && peer_->peerId == event.peer.peerId) {
        cancelChallenges();
        pendingViewport_.reset();
        auto aw27 = closeEffects("peer disconnected", true, false);
        co_await std::move(aw27);
      }
      break;
    case SignalingEvent::Kind::overflowed:
      // After an overflow the events seen are no longer complete, so the state built from them
      // cannot be relied on and the effects are closed. The display is preserved.
      cancelChallenges();
      pendingViewport_.reset();
      record("signaling event stream overflowed; failing closed");
      auto aw28 = closeEffects("event overflow", true, false);
      co_await std::move(aw28);
      break;
  }
}

asio::awaitable<void> RuntimeCoordinator::eventStreamEnded() {
  if (phase_ == RuntimePhase::stopped) co_return;
  cancelChallenges();
  pendingViewport_.reset();
  auto aw29 = closeEffects("signaling stream ended", true, false);
  co_await std::move(aw29);
}

void RuntimeCoordinator::cancelChallenges() {
  // The loop shares this handle, so it sees the cancel even after the member is reset.
  if (challengeTask_) challengeTask_->cancel();
  challengeTask_.reset();
}

asio::awaitable<void> RuntimeCoordinator::peerConnected(PeerContext newPeer) {
  cancelChallenges();
  pendingViewport_.reset();
  // Only a different peerId closes the effects of the old peer. The same peer connecting again
  // keeps them and just gets its context and counters renewed. The close comes before peer_ is
  // overwritten.
  if (peer_ && peer_->peerId != newPeer.peerId) { auto aw30 = closeEffects("peer replaced", true, false); co_await std::move(aw30); }
  peer_ = newPeer;
  lastReceptionAt_.reset();
  // Reports must have a seq above this value, so a new connection's first accepted report is 1 or
  // higher.
  lastReceptionSeq_ = 0;
  auto aw31 = recordUsage(UsageTelemetry::Event::connected(newPeer));
  co_await std::move(aw31);
  helloSentAt_ = clock_->now();
  firstFrameRecorded_ = false;
  HostMessage hello = hostMessage(HostMessageType::hello, newPeer);
  hello.geometry = lastGeometry_;
  // Kept for use after the handler, since a catch block cannot co_await the close that a failed
  // hello needs.
  std::exception_ptr failure;
  try {
    auto aw32 = signaling_->send(newPeer, hello);
    co_await std::move(aw32);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // The send suspends, so challenges start only if this exact peer is still current and no stop
    // came meanwhile.
    if (samePeer(peer_, newPeer) && phase_ != RuntimePhase::stopped) startChallenges(newPeer);
    co_return;
  }
  cancelChallenges();
  pendingViewport_.reset();
  record("hello failed: " + describeFailure(failure));
  auto aw33 = closeEffects("hello failed", true, false);
  co_await std::move(aw33);
}

asio::awaitable<void> RuntimeCoordinator::challengeLoopBody(std::weak_ptr<RuntimeCoordinator> weak,
                                                            std::shared_ptr<TaskHandle> handle, PeerContext forPeer) {
  auto self = weak.lock();
  if (!self) co_return;
  for (;;) {
    // The loop ends on a cancelled handle or task, on a sleep that reports false, or when
    // issueChallenge returns false. The sleep comes first, so the first challenge follows the
    // hello by one interval.
    if (handle->isCancelled() || co_await isCurrentTaskCancelled()) co_return;
    auto sleep = self->clock_->sleep(challengeInterval);
    if (!co_await std::move(sleep)) co_return;
    auto issuing = self->issueChallenge(forPeer, handle);
    // Shielded so that a cancel does not cut the step off between the gate's issue and the send;
    // issueChallenge checks the handle itself.
    auto aw34 = self->shielded<bool>(std::move(issuing));
    const bool goOn = co_await std::move(aw34);
    if (!goOn || handle->isCancelled()) co_return;
  }
}

void RuntimeCoordinator::startChallenges(PeerContext forPeer) {
  cancelChallenges();
  // Created empty so that the body can capture it, and filled in once the task has been spawned.
  auto handle = std::make_shared<TaskHandle>();
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto body = [weak, handle, forPeer]() -> asio::awaitable<void> { return challengeLoopBody(weak, handle, forPeer); };
  *handle = spawnTask(strand(), std::move(body));
  challengeTask_ = handle;
}

// The result tells the loop whether to go on: false when cancelled, stopped or facing another
// peerId, true even when this round sent nothing. A changed context under the same peerId
// therefore does not end the loop.
asio::awaitable<bool> RuntimeCoordinator::issueChallenge(PeerContext loopPeer, std::shared_ptr<TaskHandle> task) {
  if (task->isCancelled() || phase_ == RuntimePhase::stopped || !peer_ || peer_->peerId != loopPeer.peerId)
    co_return false;
  PeerContext snapshot = *peer_;
  std::optional<HealthChallenge> challenge;
  try {
    challenge = co_await gate_->issueChallenge();
  } catch (...) {
    // A gate failure costs this round only; the next interval tries again.
    co_return true;
  }
  if (task->isCancelled() || phase_ == RuntimePhase::stopped) co_return false;
  // The context changed while the gate was answering, so this challenge is not sent and the next
  // round takes a new snapshot.
  if (!samePeer(peer_, snapshot)) co_return true;
  HostMessage m = hostMessage(HostMessageType::challenge, snapshot);
  m.nonce = challenge->nonce;
  auto aw35 = sendIgnoringErrors(snapshot, std::move(m));
  co_await std::move(aw35);
  co_return true;
}

asio::awaitable<void> RuntimeCoordinator::control(PeerContext reported, ClientMessage message) {
  // Matches on peerId only. The cases below then work with the current context, except reception,
  // which gets the reported one and demands an exact match.
  if (!peer_ || peer_->peerId != reported.peerId || phase_ == RuntimePhase::stopped) co_return;
  PeerContext current = *peer_;
  switch (message.type) {
    case ClientMessageType::viewport: {
      auto aw36 = beginSession(current, std::move(message));
      co_await std::move(aw36);
      break;
    }
    case ClientMessageType::answer:
      if (message.sdp) {
        std::exception_ptr failure;
        try {
          auto aw37 = transport_->applyAnswer(*message.sdp, current);
          co_await std::move(aw37);
        } catch (...) {
          failure = std::current_exception();
        }
        // A rejected answer closes the effects, while a refused remote candidate further down is
        // only recorded and leaves the session running.
        if (failure) {
          record("answer rejected: " + describeFailure(failure));
          auto aw38 = closeEffects("answer rejected", true, false);
          co_await std::move(aw38);
        }
      }
      break;
    case ClientMessageType::health: {
      // Stored before the reevaluation, so that it runs with the new reply time in place.
      lastHealthReplyAt_ = clock_->now();
      auto evaluation = reevaluate(false);
      co_await std::move(evaluation);
      break;
    }
    case ClientMessageType::resize: {
      auto aw40 = resize(current, std::move(message));
      co_await std::move(aw40);
      break;
    }
    case ClientMessageType::input: record("input on control socket refused"); break;
    case ClientMessageType::reception: {
      auto aw41 = reception(reported, std::move(message));
      co_await std::move(aw41);
      break;
    }
    case ClientMessageType::iceCandidate:
      // Needs both the candidate and its line index; sdpMid is passed on even when empty.
      if (message.candidate && message.sdpMLineIndex) {
        std::exception_ptr failure;
        try {
          auto aw42 = transport_->addICE(*message.candidate, message.sdpMid, *message.sdpMLineIndex, current);
          co_await std::move(aw42);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) record("remote candidate refused: " + describeFailure(failure));
      }
      break;
  }
}

asio::awaitable<void> RuntimeCoordinator::reception(PeerContext reported, ClientMessage message) {
  if (!samePeer(peer_, reported)) co_return;
  // The message carries its own identity, which must agree with the current peer in all three
  // fields, besides the context it was reported under.
  if (message.sessionId != peer_->sessionId || message.peerId != peer_->peerId ||
      message.generation != peer_->generation)
    co_return;
  const PeerContext taken = *peer_;
  // Duplicates and late arrivals are dropped: after seq 7, a 7 or 5 is ignored and 9 is accepted.
  // The number is used up even if the report is then throttled.
  if (message.seq <= lastReceptionSeq_) co_return;
  lastReceptionSeq_ = message.seq;
  // A missing visible flag counts as not visible. This comes before the throttle, so a hidden
  // report is recorded however soon it follows another.
  if (!message.visible.value_or(false)) {
    auto aw43 = recordUsage(UsageTelemetry::Event::blocked(UsageOutcome::healthLost));
    co_await std::move(aw43);
    co_return;
  }
  const double now = clock_->now();
  // Dropped reports do not move the mark. With the last one at 10.0, a report at 10.1 is ignored
  // and one at 10.25 passes.
  if (lastReceptionAt_ && now - *lastReceptionAt_ < 0.2) co_return;
  lastReceptionAt_ = now;
  auto aw44 = reevaluate(false);
  const bool allowed = co_await std::move(aw44);
  // The reevaluation suspends, so its approval counts only if the same peer is still streaming and
  // no resize has begun.
  if (allowed && samePeer(peer_, taken) && phase_ == RuntimePhase::streaming && !resizeInFlight_) {
    auto aw45 = recordUsage(UsageTelemetry::Event::connected(taken));
    co_await std::move(aw45);
    auto aw46 = recordUsage(UsageTelemetry::Event::received(taken));
    co_await std::move(aw46);
  } else {
    auto aw47 = recordUsage(UsageTelemetry::Event::blocked(UsageOutcome::healthLost));
    co_await std::move(aw47);
  }
}

asio::awaitable<void> RuntimeCoordinator::receiveOnStrand(TransportEvent event) {
  if (phase_ == RuntimePhase::stopped) co_return;
  // Input is handed on with its peer before the comparison below, so that comparison does not
  // filter it.
  if (event.kind == TransportEvent::Kind::inputMessage) {
    auto aw49 = receiveInputOnStrand(std::move(event.payload), event.peer);
    co_await std::move(aw49);
    co_return;
  }
  if (!samePeer(peer_, event.peer)) co_return;
  switch (event.kind) {
    case TransportEvent::Kind::localCandidate: {
      HostMessage m = hostMessage(HostMessageType::iceCandidate, *peer_);
      m.candidate = event.candidate;
      m.sdpMid = event.sdpMid;
      m.sdpMLineIndex = event.sdpMLineIndex;
      // A candidate of no negotiation under way belongs to a peer connection
      // already closed.
      if (!negotiation_ || !(negotiation_->peer == *peer_)) {
        trace("local candidate dropped: no negotiation under way");
        break;
      }
      // Candidates wait until the offer is sent, and also while the queue is being emptied;
      // sending one directly then would overtake those still queued.
      if (!negotiation_->offerSent || negotiation_->sendingHeld) {
        // At the limit the newcomer is dropped and the candidates already held stay.
        if (negotiation_->held.size() >= heldCandidateLimit) {
          record("local candidate not signaled: too many candidates before the offer");
          break;
        }
        negotiation_->held.push_back(std::move(m));
        break;
      }
      auto sending = sendCandidate(std::move(m));
      co_await std::move(sending);
      break;
    }
    case TransportEvent::Kind::pathVerified:
      record("selected pair snapshot: " + event.path.localAddress + ":" + std::to_string(event.path.localPort) +
             " -> " + event.path.remoteAddress + ":" + std::to_string(event.path.remotePort));
      break;
    case TransportEvent::Kind::pathBlocked: {
      record("media path blocked: " + event.reason);
      auto usage = recordUsage(UsageTelemetry::Event::blocked(UsageOutcome::transportError));
      co_await std::move(usage);
      mediaAllowed_ = false;
      break;
    }
    case TransportEvent::Kind::selectedPairChanged:
      record("selected pair changed (" + event.reason + "): " + event.local + " -> " + event.remote);
      break;
    case TransportEvent::Kind::diagnostic: record(event.line); break;
    case TransportEvent::Kind::connected: record("peer connection reached connected"); break;
    case TransportEvent::Kind::closed:
      // With this cleared, a later performCloseEffects skips closing the transport. Resetting the
      // negotiation also discards its held candidates and stops a sendHeldCandidates under way at
      // its next check.
      transportPrepared_ = false;
      negotiation_.reset();
      break;
    // Handled before the switch; listed so that the switch names the kind.
    case TransportEvent::Kind::inputMessage: break;
  }
}

asio::awaitable<void> RuntimeCoordinator::sendCandidate(HostMessage candidate) {
  // Built before the send because the message is moved in that same call, and argument evaluation
  // order is not fixed.
  const PeerContext to{candidate.sessionId, candidate.peerId, candidate.generation};
  std::exception_ptr failure;
  try {
    auto sending = signaling_->send(to, std::move(candidate));
    co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) record("local candidate not signaled: " + describeFailure(failure));
}

// Called once the offer of the negotiation has been sent. Candidates that come
// while the held ones are being sent join the end of the queue, so none
// overtakes another; a negotiation that ended meanwhile sends nothing more.
asio::awaitable<void> RuntimeCoordinator::sendHeldCandidates(std::uint64_t serial) {
  // The serial tells this negotiation from a later one that may have taken its place.
  if (!negotiation_ || negotiation_->serial != serial) co_return;
  negotiation_->offerSent = true;
  negotiation_->sendingHeld = true;
  for (;;) {
    // Tested on every pass, since each send suspends and the negotiation may end or be replaced
    // meanwhile.
    if (!negotiation_ || negotiation_->serial != serial) co_return;
    if (negotiation_->held.empty()) {
      // No suspension lies between finding the queue empty and clearing the flag, so no candidate
      // can slip in and be left behind.
      negotiation_->sendingHeld = false;
      co_return;
    }
    // Taken off the queue before the send, as the negotiation may no longer exist afterwards. A
    // candidate whose send fails is recorded and not queued again.
    HostMessage next = std::move(negotiation_->held.front());
    negotiation_->held.pop_front();
    auto sending = sendCandidate(std::move(next));
    co_await std::move(sending);
  }
}

asio::awaitable<void> RuntimeCoordinator::sendIgnoringErrors(PeerContext to, HostMessage message) {
  // For messages whose loss the caller need not act on: challenges and error replies.
  try {
    auto aw52 = signaling_->send(to, std::move(message));
    co_await std::move(aw52);
  } catch (...) {
  }
}

asio::awaitable<void> RuntimeCoordinator::sendError(std::string code, PeerContext to,
                                                    std::optional<std::uint64_t> requestSeq) {
  HostMessage m = hostMessage(HostMessageType::error, to);
  m.code = std::move(code);
  // Ties the error to the request that caused it; empty when there was none.
  m.requestSeq = requestSeq;
  auto aw53 = sendIgnoringErrors(std::move(to), std::move(m));
  co_await std::move(aw53);
}

}  // namespace quavel
