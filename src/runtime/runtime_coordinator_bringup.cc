// The viewport bring-up: a parked viewport started once the gate opens, and the
// display, capture, transport, geometry and offer steps, each re-authorised.
#include "async/blocking.h"
#include "runtime/runtime_coordinator_internal.h"
#include "media/transport_rules.h"

namespace quavel {

// ---------------------------------------------------------------------------
// Viewport parking and display bring-up

asio::awaitable<void> RuntimeCoordinator::beginSession(PeerContext peer, ClientMessage message) {
  // A request that arrives during a resize or while capture runs is ignored without a reply.
  if (resizeInFlight_ || captureRunning_) co_return;
  std::optional<DisplaySpec> spec = viewportSpec(message);
  if (!spec) {
    record("viewport rejected: unusable dimensions");
    co_return;
  }
  // The display size already in use wins over the requested one: with 1280x720 in displaySpec_, a
  // request for 1920x1080 parks 1280x720. Parking comes before the evaluation because apply()
  // starts a parked viewport itself when it sees the gate open.
  pendingViewport_ = PendingViewport{peer, displaySpec_ ? *displaySpec_ : *spec, message.seq};
  auto aw54 = reevaluate(false);
  if (co_await std::move(aw54)) {
    // Needed when media was already allowed, since apply() then sees no opening and starts
    // nothing. If apply() did start it, nothing is parked any more and this call returns at its
    // guard.
    co_await startPendingViewport();
    co_return;
  }
  record("viewport parked: the gate is closed, so no display or capture is started; blockers=" +
         blockerList(lastBlockers_));
}

// The caller waits for the bring-up to end, or for the stop: a bring-up stuck on
// a neighbour must not hold an event's handling or the watchdog for ever.
asio::awaitable<void> RuntimeCoordinator::runBringUpTask(std::function<asio::awaitable<void>()> body) {
  auto task = spawnTask(strand(), std::move(body));
  bringUpTask_ = task;
  auto ended = std::make_shared<OneShot<bool>>();
  bringUpEnded_ = ended;
  // If the runtime has already stopped, the wait below must end at once instead of depending on
  // the bring-up.
  if (phase_ == RuntimePhase::stopped) ended->set(false);
  // The watch captures the task and the one-shot, not the coordinator, so a bring-up that hangs
  // does not keep the coordinator alive through it.
  auto watch = [task, ended]() -> asio::awaitable<void> {
    auto finishing = task.completion();
    co_await std::move(finishing);
    ended->set(true);
  };
  spawnTask(strand(), "bring-up watch", std::move(watch));
  auto waiting = ended->wait();
  co_await std::move(waiting);
  // The wait can end before the task does. A task still running stays in bringUpTask_, which keeps
  // startPendingViewport() from starting a second one beside it.
  if (bringUpTask_ && bringUpTask_->isDone()) bringUpTask_.reset();
}

// When the guard refuses, the viewport stays parked for a later attempt. One parked for a
// different peer than the current one is not started.
asio::awaitable<void> RuntimeCoordinator::startPendingViewport() {
  if (bringUpTask_ || effectsCleanupTask_ || reissuing_ || !pendingViewport_ || resizeInFlight_ || captureRunning_ ||
      !mediaAllowed_ || phase_ == RuntimePhase::stopped || !peer_ || !(pendingViewport_->peer == *peer_))
    co_return;
  PendingViewport viewport = std::move(*pendingViewport_);
  // Emptied before the first suspension, so another call made while this one waits cannot start
  // the same viewport twice.
  pendingViewport_.reset();
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto body = [weak, viewport]() -> asio::awaitable<void> { return startViewportTask(weak, viewport); };
  auto aw56 = runBringUpTask(std::move(body));
  co_await std::move(aw56);
}

asio::awaitable<void> RuntimeCoordinator::startViewportTask(std::weak_ptr<RuntimeCoordinator> weak,
                                                           PendingViewport viewport) {
  auto self = weak.lock();
  if (!self) co_return;
  auto starting = startViewport(std::move(self), std::move(viewport));
  co_await std::move(starting);
}

asio::awaitable<void> RuntimeCoordinator::startViewport(std::shared_ptr<RuntimeCoordinator> self,
                                                       PendingViewport viewport) {
  const std::weak_ptr<RuntimeCoordinator> weak = self;
  if (self->gateStalled_) {
    self->trace("pending viewport dropped: epoch read failed");
    co_return;
  }
  auto reading = self->currentEpoch();
  // This epoch is what the bring-up is authorised against. The viewport has already been taken out
  // of pendingViewport_, so the early returns here drop it and do not park it again.
  auto epoch = co_await std::move(reading);
  if (!epoch) {
    self->trace("pending viewport dropped: epoch read failed");
    co_return;
  }
  auto aw57 = self->authorizedForDisplay(viewport.peer, *epoch, false);
  if (!co_await std::move(aw57)) {
    self->trace("pending viewport dropped: not authorized for display");
    co_return;
  }
  std::exception_ptr failure;
  try {
    // The coordinator is moved into bringUp(), leaving this frame with only the weak pointer. The
    // exception is stored because a coroutine cannot co_await inside a catch handler.
    auto aw58 = bringUp(std::move(self), viewport.peer, viewport.spec, viewport.requestSeq, *epoch, false, std::nullopt);
    co_await std::move(aw58);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  self = weak.lock();
  if (!self) co_return;
  self->record("start failed: " + describeFailure(failure));
  // Effects are closed before the peer is told, so whatever the failed bring-up had started is
  // dealt with first. A superseded step arrives here like any other failure.
  auto aw59 = self->closeEffects("start failed", false, false);
  co_await std::move(aw59);
  auto aw60 = self->sendError("unavailable", viewport.peer, viewport.requestSeq);
  co_await std::move(aw60);
}

// Turns a refusal into an exception, so bringUp() unwinds from whichever step it had reached.
// During a resize the health blocker is disregarded, because resized is passed on as
// renewingHealth.
asio::awaitable<void> RuntimeCoordinator::authorizeStep(PeerContext peer, std::uint64_t epoch, bool resized) {
  auto check = authorizedForDisplay(std::move(peer), epoch, resized);
  const bool authorized = co_await std::move(check);
  if (!authorized) throw RuntimeError::superseded();
}

// Yields one address or an empty set; an address that is not explicit unicast IPv4 counts as
// unavailable. The strong reference is dropped before the lookup, so a slow answer does not hold
// the coordinator.
asio::awaitable<std::set<std::string>> RuntimeCoordinator::remoteAddresses(std::shared_ptr<RuntimeCoordinator> self,
                                                                           PeerContext peer) {
  const std::weak_ptr<RuntimeCoordinator> weak = self;
  auto signaling = self->signaling_;
  self.reset();
  auto aw48 = signaling->peerRemoteAddress(peer);
  auto address = co_await std::move(aw48);
  if (address && isExplicitUnicastIPv4(*address)) co_return std::set<std::string>{*address};
  if (auto alive = weak.lock()) alive->record("peer remote IPv4 unavailable; remote candidates blocked");
  co_return std::set<std::string>{};
}

std::shared_ptr<RuntimeCoordinator> RuntimeCoordinator::regain(const std::weak_ptr<RuntimeCoordinator>& weak) {
  auto self = weak.lock();
  if (!self) throw RuntimeError::superseded();
  return self;
}

// The bring-up holds the coordinator while it decides, never while a neighbour
// works: a display, gate, capture, transport or server that never answers keeps
// nothing of the coordinator alive. A coordinator gone meanwhile supersedes it.
asio::awaitable<void> RuntimeCoordinator::bringUp(std::shared_ptr<RuntimeCoordinator> self, PeerContext peer,
                                                  DisplaySpec spec, std::uint64_t requestSeq, std::uint64_t epoch,
                                                  bool resized, std::optional<PeerContext> previous) {
  const std::weak_ptr<RuntimeCoordinator> weak = self;
  auto aw62 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw62);

  // A bring-up that reuses the existing display keeps its generation; creating one advances it,
  // for example from 4 to 5.
  std::uint64_t generation = self->geometryGeneration_;
  if (!self->display_ || resized) {
    auto displays = self->displays_;
    self.reset();
    auto aw63 = displays->create(spec);
    auto created = co_await std::move(aw63);
    displays.reset();
    self = regain(weak);
    const double createdAt = self->clock_->now();
    // authorizeStep() would throw straight away, but the new display is not yet in display_ and
    // must be retired first.
    auto aw64 = self->authorizedForDisplay(peer, epoch, resized);
    if (!co_await std::move(aw64)) {
      self->retire(created, createdAt);
      throw RuntimeError::superseded();
    }
    // A display still held here belongs to a close that ran late; it goes the
    // ordinary way, never while in use and exactly once.
    if (self->display_) self->retireDisplay();
    self->display_ = created;
    self->displayCreatedAt_ = createdAt;
    self->geometryBlocked_ = false;
    self->displaySpec_ = spec;
    generation = ++self->geometryGeneration_;
  }
  {
    auto gate = self->gate_;
    self.reset();
    auto aw65 = gate->setGeometryGeneration(generation, peer, epoch);
    auto registered = co_await std::move(aw65);
    self = regain(weak);
    if (!registered) throw RuntimeError::superseded();
    // Later checks compare with the epoch returned by this registration, not with the one the
    // bring-up began with. An empty answer means the registration was not accepted.
    epoch = *registered;
  }
  auto aw66 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw66);

  auto mailbox = std::make_shared<FrameMailbox>([weak](const CapturedFrame& frame) {
    if (auto alive = weak.lock()) alive->frameArrived(frame);
  });
  if (self->mailbox_) self->mailbox_->stop();
  self->mailbox_ = mailbox;
  std::weak_ptr<FrameMailbox> weakMailbox = mailbox;
  // Drops the local strong reference, leaving mailbox_ as the owner. The capture callback holds a
  // weak one, so a frame that arrives after the mailbox is gone is discarded.
  mailbox.reset();
  // Read now, because self is released before capture starts.
  auto displayID = self->display_->displayID();
  FrameCallback onFrame = [weakMailbox](const CapturedFrame& frame) {
    if (auto m = weakMailbox.lock()) m->submit(frame);
  };
  {
    auto capture = self->capture_;
    self.reset();
    auto starting = capture->start(displayID, spec, peer.generation, std::move(onFrame));
    co_await std::move(starting);
    self = regain(weak);
  }
  // Set before the next check can throw, so that gate evaluation and cleanup see capture as
  // running.
  self->captureRunning_ = true;
  auto aw67 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw67);

  auto hostAddresses = self->hostAddresses_;
  auto readHosts = [hostAddresses]() -> std::set<std::string> {
    return hostAddresses ? hostAddresses() : std::set<std::string>{};
  };
  self.reset();
  // The host address lookup runs through runBlocking so that it does not occupy the strand. A
  // missing lookup function gives an empty set, and so does a missing result further down.
  auto reading = runBlocking<std::set<std::string>>(std::move(readHosts));
  auto hosts = co_await std::move(reading);
  auto aw68 = remoteAddresses(regain(weak), peer);
  auto remotes = co_await std::move(aw68);
  self = regain(weak);
  auto aw69 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw69);

  // The serial identifies this negotiation when sendHeldCandidates() is called, which happens
  // after the offer has been sent.
  const std::uint64_t negotiation = ++self->negotiationSerial_;
  self->negotiation_ = Negotiation{negotiation, peer, false, false, {}};
  {
    auto transport = self->transport_;
    self.reset();
    auto aw70 = transport->prepare(peer, LocalCandidatePolicy{hosts.value_or(std::set<std::string>{}), remotes});
    co_await std::move(aw70);
    self = regain(weak);
  }
  self->transportPrepared_ = true;
  auto aw71 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw71);

  // The display can be closed during the waits above, and authorisation does not check for it.
  if (!self->display_) throw RuntimeError::superseded();
  GeometryPayload payload;
  payload.requestSeq = requestSeq;
  payload.geometryGeneration = generation;
  payload.displayID = self->display_->displayID();
  payload.logicalBounds = self->display_->bounds();
  payload.displayPixels = {static_cast<std::uint64_t>(spec.width()), static_cast<std::uint64_t>(spec.height())};
  payload.encodedPixels = payload.displayPixels;
  // apply() takes requestSeq from here when it parks a running viewport again after the gate
  // closes.
  self->lastGeometry_ = payload;
  HostMessage geometry;
  // A resize result is built from the previous context and names the new generation separately:
  // going from generation 3 to 4, the message is made for 3 and nextGeneration is 4. It is still
  // sent through the new peer context.
  if (resized && previous) {
    geometry = self->hostMessage(HostMessageType::resizeResult, *previous);
    geometry.nextGeneration = peer.generation;
  } else {
    geometry = self->hostMessage(HostMessageType::geometry, peer);
  }
  geometry.geometry = payload;
  {
    auto signaling = self->signaling_;
    self.reset();
    auto aw72 = signaling->send(peer, geometry);
    co_await std::move(aw72);
    self = regain(weak);
  }
  auto aw73 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw73);

  std::string sdp;
  {
    auto transport = self->transport_;
    self.reset();
    auto aw74 = transport->offer(peer);
    sdp = co_await std::move(aw74);
    self = regain(weak);
  }
  auto aw75 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw75);

  HostMessage offer = self->hostMessage(HostMessageType::offer, peer);
  offer.sdp = std::move(sdp);
  {
    auto signaling = self->signaling_;
    self.reset();
    auto aw76 = signaling->send(peer, offer);
    co_await std::move(aw76);
    self = regain(weak);
  }
  auto held = self->sendHeldCandidates(negotiation);
  co_await std::move(held);
  auto aw77 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw77);

  // Set last, since deliver() and processInput() turn away frames and input in other phases. The
  // evaluation that follows applies the gate's current verdict, and may close what was just
  // started.
  self->phase_ = RuntimePhase::streaming;
  auto aw78 = self->reevaluate(false);
  co_await std::move(aw78);
}

}  // namespace quavel
