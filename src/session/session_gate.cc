/*
 * Keeps the state of one slot's pairing, peer, health and input on a strand and grants expiring
 * leases against it. Simple operations run through sync() without suspending; evaluation and
 * authorisation suspend at the barrier and must check the state again afterwards. A peer goes
 * through pair, reservePeer, peerConnected and beginNegotiation, then answers challenges through
 * receiveControl until no blocker is left and leases can be issued. Changes that must stop running
 * effects go through invalidateOperations, which moves the epoch on, so requests made under the
 * old one are refused.
 */
#include "session/session_gate.h"

#include <algorithm>
#include <array>

#include "session/secure_random.h"

namespace quavel {

namespace {
// Indexed by the enumerator's numeric value, so the order must follow the enum. gateBlockerFromRaw
// casts an index back and relies on the same order.
constexpr std::array<std::string_view, 7> kBlockerNames = {"authentication", "peer",     "permissions", "health",
                                                           "stale",          "viewport", "resizing"};
constexpr std::array<std::string_view, 4> kPhaseNames = {"pairing", "active", "suspended", "closed"};

// Posts its own resumption to the executor, so work already queued on the strand can run before
// the evaluation goes on.
asio::awaitable<void> yieldOnce() {
  auto executor = co_await asio::this_coro::executor;
  auto op = asio::post(executor, asio::use_awaitable);
  co_await std::move(op);
}
}  // namespace

std::string_view rawValue(SessionPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }
std::string_view rawValue(GateBlocker blocker) { return kBlockerNames[static_cast<std::size_t>(blocker)]; }

std::optional<GateBlocker> gateBlockerFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kBlockerNames.size(); ++i)
    if (kBlockerNames[i] == raw) return static_cast<GateBlocker>(i);
  return std::nullopt;
}

std::shared_ptr<SessionGate> SessionGate::create(Executor executor, Pairing pairing, Clock now, Barrier barrier) {
  // The gate must be owned by a shared_ptr, because its operations call shared_from_this().
  return std::make_shared<SessionGate>(std::move(executor), std::move(pairing), std::move(now), std::move(barrier));
}

// Members are initialised in the order of their declaration: now_ comes before authority_, so the
// authority gets the stored clock and not the moved-from parameter. An empty barrier is replaced
// by yieldOnce.
SessionGate::SessionGate(Executor executor, Pairing pairing, Clock now, Barrier barrier)
    : Actor(std::move(executor)),
      pairing_(std::move(pairing)),
      now_(std::move(now)),
      authority_(EffectAuthority::create(now_)),
      barrier_(barrier ? std::move(barrier) : Barrier(&yieldOnce)) {}

template <class F>
auto SessionGate::sync(F f) -> asio::awaitable<std::invoke_result_t<F&, SessionGate&>> {
  using T = std::invoke_result_t<F&, SessionGate&>;
  // The captured pointer keeps the gate alive until the body has run. Asio starts this coroutine
  // at the first co_await, so the gate must still exist then. f has no suspension point, so other
  // strand work cannot see its changes half made.
  auto body = [self = shared_from_this(), f = std::move(f)]() mutable -> asio::awaitable<T> { co_return f(*self); };
  auto op = onStrand(std::move(body));
  co_return co_await std::move(op);
}

// ---- private steps, on the strand ----

bool SessionGate::accepted(const std::optional<std::string>& token) const {
  // No timer watches the token: its expiry shows when it is checked again with the current time.
  return token && pairing_.accepts(*token, now_());
}

bool SessionGate::isCurrentConnected(const PeerContext& peer) const {
  // The comparison includes the generation, so a context from before the latest negotiation no
  // longer matches.
  return current_ && *current_ == peer && connected_;
}

// As publishing may wait for a running effect while the strand is held, an effect must not itself
// wait for this gate.
void SessionGate::invalidateOperations() {
  epoch_ += 1;  // wraps only after 2^64 invalidations
  // Waits for an effect running under an old lease to finish.
  authority_->publish(epoch_);
  evaluationQuery_ += 1;
}

void SessionGate::resetPeer() {
  // Comes first, so that old leases are dead before the state they were granted on is cleared. The
  // session token, generation counter, permissions and geometry are kept, while a new peer must
  // report its viewport and prove its health afresh.
  invalidateOperations();
  current_.reset();
  currentToken_.reset();
  connected_ = false;
  viewport_ = false;
  resizing_ = false;
  lastSequence_ = 0;
  lastInputSequence_ = 0;
  lastInjectedSequence_ = 0;
  challenges_.clear();
  acknowledged_.reset();
  previousAcknowledged_.reset();
  firstUnansweredAt_.reset();
  // Minus infinity lets the first answer pass the order check, whatever the clock reads.
  lastHealthResponseAt_ = -std::numeric_limits<double>::infinity();
}

void SessionGate::verifyEnvelope(const ClientMessage& m, std::uint64_t lastSeen) const {
  // Sequence numbers must rise but may skip: after 5, 7 passes and a second 7 is refused. After a
  // reset the last seen number is 0, so the first usable one is 1. The caller stores the number
  // once this check has passed.
  if (!current_ || !connected_ || m.sessionId != current_->sessionId || m.peerId != current_->peerId ||
      m.generation != current_->generation || !accepted(currentToken_) || !(lastSeen < m.seq))
    throw GateError::stale();
}

void SessionGate::receiveHealth(const ClientMessage& m) {
  if (!m.nonce || !m.visible) throw GateError::stale();
  const std::string& nonce = *m.nonce;
  std::optional<HealthChallenge> match;
  // The next challenge issued after the match, if any (the list is in issue order).
  std::optional<double> nextIssuedAt;
  for (std::size_t i = 0; i < challenges_.size(); ++i) {
    if (challenges_[i].nonce == nonce) {
      // Copied, since the entry is erased or the whole list cleared before the match is judged.
      match = challenges_[i];
      if (i + 1 < challenges_.size()) nextIssuedAt = challenges_[i + 1].issuedAt;
      break;
    }
  }
  if (*m.visible) {
    std::erase_if(challenges_, [&nonce](const HealthChallenge& c) { return c.nonce == nonce; });
  } else {
    // A hidden page stops media and input at once, whatever becomes of the answer.
    invalidateOperations();
    acknowledged_.reset();
    previousAcknowledged_.reset();
    firstUnansweredAt_.reset();
    challenges_.clear();
  }
  // A challenge issued at 10 can be answered until just before 11. Answers may not go back: once
  // the one issued at 10.4 is answered, the one issued at 10.2 is stale even inside its window.
  // Equal issue times pass.
  if (!match || !(now_() < match->issuedAt + healthAnswerWindow) || !(lastHealthResponseAt_ <= match->issuedAt))
    throw GateError::stale();
  // Health counts from the challenge's issue and not from the answer's arrival, so a slow answer
  // does not prolong it.
  lastHealthResponseAt_ = match->issuedAt;
  if (*m.visible) {
    // The earlier acknowledgement is kept because input already on its way may still carry its
    // nonce.
    previousAcknowledged_ = acknowledged_;
    acknowledged_ = match;
    // Challenges older than the match can no longer be answered (answers may not go
    // back); those after it are all still listed, since the list drops the oldest.
    firstUnansweredAt_ = nextIssuedAt;
  }
}

std::optional<HealthChallenge> SessionGate::matchingAcknowledgment(const std::string& nonce) const {
  const double t = now_();
  for (const auto* c : {&acknowledged_, &previousAcknowledged_}) {
    // The half second runs from issue: a challenge issued at 20.0 and answered at 20.1 covers
    // input for just under 0.4 s more.
    if (*c && (*c)->nonce == nonce && t < (*c)->issuedAt + inputNonceWindow) return **c;
  }
  return std::nullopt;
}

std::optional<double> SessionGate::healthDeadline() const {
  if (!acknowledged_) return std::nullopt;
  // With the acknowledged challenge issued at 10 the deadline is 11. Another sent at 10.5 moves it
  // to 11.5, and a third at 10.9 leaves it there, because the first unanswered one counts.
  return firstUnansweredAt_.value_or(acknowledged_->issuedAt) + healthAnswerWindow;
}

void SessionGate::storeGeometryGeneration(std::uint64_t generation) {
  // Reporting the same generation again must not raise the epoch, or it would kill valid leases
  // for nothing.
  if (generation == geometryGeneration_) return;
  geometryGeneration_ = generation;
  invalidateOperations();
}

// The loop takes addresses, so the Pairing accessors must return references to stored optionals
// and not temporaries. One token may appear up to three times, as current, session and pairing
// token.
std::vector<std::string> SessionGate::secrets() const {
  std::vector<std::string> out;
  // The token handed out by pairing counts from the moment it exists, before any
  // socket presents it.
  for (const auto* s : {&pairing_.code(), &pairing_.redeemedCode(), &currentToken_, &sessionToken_, &pairing_.token()})
    if (*s) out.push_back(**s);
  return out;
}

// ---- pairing ----

asio::awaitable<std::optional<std::string>> SessionGate::pairingCode() {
  return sync([](SessionGate& g) { return g.pairing_.code(); });
}

asio::awaitable<std::optional<std::string>> SessionGate::activePairingCode() {
  return sync([](SessionGate& g) -> std::optional<std::string> {
    // code() takes no time and can still return an expired code, so expiry is tested here, with
    // the same exclusive bound as redemption.
    if (!(g.now_() < g.pairing_.codeExpiresAt())) return std::nullopt;
    return g.pairing_.code();
  });
}

asio::awaitable<std::string> SessionGate::pair(std::string code) {
  // The clock is read when the redemption runs on the strand, so time spent waiting for the strand
  // counts towards expiry and locks.
  return sync([code = std::move(code)](SessionGate& g) { return g.pairing_.redeem(code, g.now_()); });
}

asio::awaitable<bool> SessionGate::holdsSession(std::string token) {
  return sync([token = std::move(token)](SessionGate& g) {
    return !g.closed_ && g.pairing_.accepts(token, g.now_());
  });
}

asio::awaitable<std::vector<std::string>> SessionGate::secretsToScrub() {
  return sync([](SessionGate& g) { return g.secrets(); });
}

asio::awaitable<std::optional<std::vector<std::string>>> SessionGate::clientLogSecrets(std::string token) {
  return sync([token = std::move(token)](SessionGate& g) -> std::optional<std::vector<std::string>> {
    if (g.closed_ || !g.pairing_.accepts(token, g.now_())) return std::nullopt;
    auto out = g.secrets();
    out.push_back(token);
    return out;
  });
}

// ---- the peer ----

asio::awaitable<PeerContext> SessionGate::reservePeer(std::string token) {
  return sync([token = std::move(token)](SessionGate& g) {
    if (g.closed_) throw GateError::unauthorized();
    if (!g.pairing_.accepts(token, g.now_())) throw GateError::unauthorized();
    // A pending reservation holds the slot for 5 s: made at 10, it turns others away until 15. A
    // peer that is already connected does not; it is replaced at once.
    if (g.current_ && !g.connected_ && g.now_() < g.reservedUntil_) throw GateError::busy();
    // Checked before anything changes, so at the bound the present peer stays as it is.
    if (g.generation_ >= maxWireInteger) throw GateError::unavailable();
    g.generation_ += 1;
    // Drawn before the reset: if the random source throws, the old peer is still in place and
    // merely a generation number is lost.
    std::string peerId = randomUUIDString();
    g.resetPeer();
    g.current_ = PeerContext{g.pairing_.sessionId(), std::move(peerId), g.generation_};
    g.currentToken_ = token;
    // Unlike currentToken_, this copy survives resetPeer(), which lets a snapshot report a session
    // without a peer as suspended.
    g.sessionToken_ = token;
    g.reservedUntil_ = g.now_() + reservationWindow;
    return *g.current_;
  });
}

asio::awaitable<void> SessionGate::peerConnected(PeerContext peer) {
  return sync([peer = std::move(peer)](SessionGate& g) {
    // A reservation can be connected once and inside its window. The token is checked again
    // because it may have expired or been withdrawn since the reservation.
    if (!g.current_ || *g.current_ != peer || g.connected_ || !(g.now_() < g.reservedUntil_) ||
        !g.accepted(g.currentToken_))
      throw GateError::stale();
    g.connected_ = true;
  });
}

asio::awaitable<void> SessionGate::peerDisconnected(PeerContext peer) {
  return sync([peer = std::move(peer)](SessionGate& g) {
    // A late disconnect of a replaced peer, or one carrying an older generation, changes nothing,
    // so it cannot drop the successor.
    if (g.current_ && *g.current_ == peer) g.resetPeer();
  });
}

asio::awaitable<PeerContext> SessionGate::beginNegotiation(PeerContext peer) {
  return sync([peer = std::move(peer)](SessionGate& g) {
    if (!g.isCurrentConnected(peer) || !g.accepted(g.currentToken_)) throw GateError::stale();
    if (g.generation_ >= maxWireInteger) throw GateError::unavailable();
    g.invalidateOperations();
    g.generation_ += 1;
    // The peer keeps its id but gets a new generation, so messages and contexts from before stop
    // matching. Input numbering restarts at 0 below, while lastSequence_ is kept: control messages
    // must go on counting upwards.
    g.current_->generation = g.generation_;
    g.challenges_.clear();
    g.acknowledged_.reset();
    g.previousAcknowledged_.reset();
    g.firstUnansweredAt_.reset();
    g.lastInputSequence_ = 0;
    g.lastInjectedSequence_ = 0;
    return *g.current_;
  });
}

asio::awaitable<std::optional<PeerContext>> SessionGate::currentPeer() {
  return sync([](SessionGate& g) -> std::optional<PeerContext> {
    // A peer that is reserved but not yet connected is withheld here; the session snapshot does
    // include it.
    if (!g.connected_) return std::nullopt;
    return g.current_;
  });
}

asio::awaitable<std::uint64_t> SessionGate::currentEpoch() {
  return sync([](SessionGate& g) { return g.epoch_; });
}

asio::awaitable<SessionSnapshot> SessionGate::sessionSnapshot() {
  return sync([](SessionGate& g) {
    SessionSnapshot s;
    s.sessionId = g.pairing_.sessionId();
    // The order decides: closed wins over a connection, and a connection over a token. A reserved
    // peer still counts as suspended, and once the session token has expired the phase falls back
    // to pairing.
    s.phase = g.closed_                      ? SessionPhase::closed
              : g.connected_                 ? SessionPhase::active
              : g.accepted(g.sessionToken_) ? SessionPhase::suspended
                                             : SessionPhase::pairing;
    s.peer = g.current_;
    s.epoch = g.epoch_;
    s.geometryGeneration = g.geometryGeneration_;
    return s;
  });
}

asio::awaitable<void> SessionGate::receiveControl(ClientMessage message) {
  return sync([m = std::move(message)](SessionGate& g) {
    // Pointer messages travel the input channel and its own sequence.
    if (m.type == ClientMessageType::input) throw GateError::unauthorized();
    g.verifyEnvelope(m, g.lastSequence_);
    // Stored before the message is handled, so a health answer refused as stale has still used up
    // its number.
    g.lastSequence_ = m.seq;
    switch (m.type) {
      case ClientMessageType::viewport: g.viewport_ = true; break;
      case ClientMessageType::health: g.receiveHealth(m); break;
      default: break;
    }
  });
}

asio::awaitable<HealthChallenge> SessionGate::issueChallenge() {
  return sync([](SessionGate& g) {
    if (!g.current_ || !g.connected_ || !g.accepted(g.currentToken_)) throw GateError::unauthorized();
    HealthChallenge c{randomUUIDString(), g.now_()};
    // A fifth challenge pushes out the oldest, whose answer then finds no match and is stale.
    // firstUnansweredAt_ keeps its time, so dropping it does not extend the deadline.
    if (g.challenges_.size() >= maxOutstandingChallenges) g.challenges_.pop_front();
    g.challenges_.push_back(c);
    // Only while the acknowledgement still holds: a challenge sent after health has
    // run out proves nothing until it is answered.
    if (g.acknowledged_ && !g.firstUnansweredAt_ && c.issuedAt < g.acknowledged_->issuedAt + healthAnswerWindow)
      g.firstUnansweredAt_ = c.issuedAt;
    return c;
  });
}

// ---- conditions ----

asio::awaitable<void> SessionGate::setPermissions(bool allowed) {
  return sync([allowed](SessionGate& g) {
    const bool was = g.permissions_;
    g.permissions_ = allowed;
    // Only a withdrawal raises the epoch. Granting merely removes a blocker, and no lease could be
    // issued while that blocker stood.
    if (was && !allowed) g.invalidateOperations();
  });
}

asio::awaitable<void> SessionGate::setGeometryGeneration(std::uint64_t generation) {
  return sync([generation](SessionGate& g) { g.storeGeometryGeneration(generation); });
}

asio::awaitable<std::optional<std::uint64_t>> SessionGate::setGeometryGeneration(std::uint64_t generation,
                                                                                 PeerContext peer,
                                                                                 std::uint64_t epoch) {
  return sync([generation, peer = std::move(peer), epoch](SessionGate& g) -> std::optional<std::uint64_t> {
    // Refuses a report based on an older epoch, so late work cannot overwrite newer geometry. The
    // epoch returned is one higher if the generation changed and the same if not.
    if (epoch != g.epoch_ || !g.isCurrentConnected(peer)) return std::nullopt;
    g.storeGeometryGeneration(generation);
    return g.epoch_;
  });
}

asio::awaitable<void> SessionGate::setResizing(bool resizing) {
  return sync([resizing](SessionGate& g) {
    const bool was = g.resizing_;
    g.resizing_ = resizing;
    // Invalidates at the start of a resize; the end just lifts the blocker.
    if (!was && resizing) g.invalidateOperations();
  });
}

asio::awaitable<void> SessionGate::setGenerationForTesting(std::uint64_t generation) {
  return sync([generation](SessionGate& g) { g.generation_ = generation; });
}

// ---- ending ----

asio::awaitable<void> SessionGate::suspend() {
  // The pairing and the session token stay, so the browser can reserve again without a new code
  // while its token is accepted.
  return sync([](SessionGate& g) { g.resetPeer(); });
}

asio::awaitable<void> SessionGate::revokeSession() {
  return sync([](SessionGate& g) {
    // The peer goes first, so its leases end before the token and the code are withdrawn.
    g.resetPeer();
    g.sessionToken_.reset();
    g.pairing_.revoke();
  });
}

asio::awaitable<void> SessionGate::reissueCode() {
  return sync([](SessionGate& g) {
    g.resetPeer();
    g.sessionToken_.reset();
    g.pairing_.reissue(g.now_());
  });
}

asio::awaitable<void> SessionGate::close() {
  return sync([](SessionGate& g) {
    g.resetPeer();
    g.sessionToken_.reset();
    g.pairing_.revoke();
    // No operation sets this back, so later reservations are refused.
    g.closed_ = true;
  });
}

// ---- evaluation and authorisation (suspend at the barrier) ----

asio::awaitable<GateSnapshot> SessionGate::evaluateOnStrand() {
  // The number and the epoch are taken before the wait and compared after it. If evaluation 6
  // starts while 5 is waiting, 5 reports stale and 6 need not.
  const std::uint64_t query = ++evaluationQuery_;
  const std::uint64_t startEpoch = epoch_;
  auto wait = barrier_();
  co_await std::move(wait);
  // Whatever ran meanwhile, we are back on the strand here.
  const double t = now_();
  GateSnapshot s;
  if (!(currentToken_ && pairing_.accepts(*currentToken_, t))) s.blockers.insert(GateBlocker::authentication);
  if (!current_ || !connected_) s.blockers.insert(GateBlocker::peer);
  if (!permissions_) s.blockers.insert(GateBlocker::permissions);
  if (!viewport_) s.blockers.insert(GateBlocker::viewport);
  if (resizing_) s.blockers.insert(GateBlocker::resizing);
  // Without an acknowledged challenge there is no deadline, which blocks just as a passed one
  // does. The deadline itself is already too late.
  if (const auto deadline = healthDeadline(); !deadline || t >= *deadline) s.blockers.insert(GateBlocker::health);
  if (evaluationQuery_ != query || epoch_ != startEpoch) s.blockers.insert(GateBlocker::stale);
  co_return s;
}

asio::awaitable<GateSnapshot> SessionGate::evaluate() {
  auto body = [self = shared_from_this()]() -> asio::awaitable<GateSnapshot> {
    auto op = self->evaluateOnStrand();
    co_return co_await std::move(op);
  };
  auto op = onStrand(std::move(body));
  co_return co_await std::move(op);
}

asio::awaitable<std::shared_ptr<EffectLease>> SessionGate::mediaLeaseOnStrand(PeerContext peer,
                                                                               std::uint64_t epoch) {
  // This early test spares a pointless evaluation; it has to be repeated below because the peer or
  // the epoch may change at the barrier.
  if (epoch != epoch_ || !isCurrentConnected(peer)) co_return nullptr;
  auto evaluation = evaluateOnStrand();
  const GateSnapshot snapshot = co_await std::move(evaluation);
  if (epoch_ != epoch || !isCurrentConnected(peer) || !snapshot.blockers.empty() || !acknowledged_ ||
      !pairing_.tokenExpiresAt())
    co_return nullptr;
  // The lease ends with whichever runs out first, token or health. The deadline has a value here:
  // acknowledged_ was just checked and nothing suspends in between.
  const double expiresAt = std::min(*pairing_.tokenExpiresAt(), *healthDeadline());
  co_return authority_->issue(epoch_, expiresAt, std::nullopt);
}

asio::awaitable<std::shared_ptr<EffectLease>> SessionGate::mediaLease(PeerContext peer, std::uint64_t epoch) {
  auto body = [self = shared_from_this(), peer = std::move(peer),
               epoch]() -> asio::awaitable<std::shared_ptr<EffectLease>> {
    auto op = self->mediaLeaseOnStrand(peer, epoch);
    co_return co_await std::move(op);
  };
  auto op = onStrand(std::move(body));
  co_return co_await std::move(op);
}

asio::awaitable<bool> SessionGate::consumeMedia(PeerContext peer, std::uint64_t epoch) {
  auto op = mediaLease(std::move(peer), epoch);
  auto lease = co_await std::move(op);
  // Commits an empty effect just to learn whether the lease still holds, since the epoch may have
  // moved after it was issued.
  co_return lease && lease->commit([] {});
}

asio::awaitable<InputPermit> SessionGate::authorizeInputOnStrand(ClientMessage m) {
  if (m.type != ClientMessageType::input) throw GateError::unauthorized();
  // Input is numbered apart from control messages, so neither channel can make the other's numbers
  // stale.
  verifyEnvelope(m, lastInputSequence_);
  // The sequence number is used up even if the message is refused below.
  lastInputSequence_ = m.seq;
  const std::uint64_t startEpoch = epoch_;
  auto evaluation = evaluateOnStrand();
  const GateSnapshot snapshot = co_await std::move(evaluation);
  // An epoch change is told apart from a refusal: it throws stale, while blockers, including an
  // overlap with another evaluation, throw unauthorized.
  if (epoch_ != startEpoch) throw GateError::stale();
  // The optional fields are tested here because they are dereferenced below; scrollDelta is not,
  // as it may be absent. The geometry must be the current one, or the coordinates would refer to
  // another layout.
  if (!snapshot.blockers.empty() || !current_ || current_->sessionId != m.sessionId ||
      current_->peerId != m.peerId || current_->generation != m.generation || !m.action || !m.x || !m.y ||
      !m.geometryGeneration || *m.geometryGeneration != geometryGeneration_ || !m.nonce)
    throw GateError::unauthorized();
  const auto match = matchingAcknowledgment(*m.nonce);
  if (!match) throw GateError::unauthorized();
  InputPermit p;
  p.epoch = startEpoch;
  p.peer = *current_;
  p.seq = m.seq;
  p.geometryGeneration = *m.geometryGeneration;
  p.action = *m.action;
  p.x = *m.x;
  p.y = *m.y;
  p.scrollDelta = m.scrollDelta;
  p.nonce = *m.nonce;
  // The challenge's issue time travels with the permit, so holding a permit back does not lengthen
  // its half second.
  p.issuedAt = match->issuedAt;
  co_return p;
}

asio::awaitable<InputPermit> SessionGate::authorizeInput(ClientMessage message) {
  auto body = [self = shared_from_this(), m = std::move(message)]() -> asio::awaitable<InputPermit> {
    auto op = self->authorizeInputOnStrand(m);
    co_return co_await std::move(op);
  };
  auto op = onStrand(std::move(body));
  co_return co_await std::move(op);
}

asio::awaitable<std::shared_ptr<EffectLease>> SessionGate::inputLeaseOnStrand(InputPermit p) {
  if (p.epoch != epoch_) co_return nullptr;
  auto evaluation = evaluateOnStrand();
  const GateSnapshot snapshot = co_await std::move(evaluation);
  // Permits must be used in rising order and once each: after a lease for 6, the permits for 5 and
  // 6 are refused. The upper bound refuses a number that has not been received since the last
  // negotiation. The nonce is looked up again, as its acknowledgement may have been replaced or
  // aged out during the wait.
  if (epoch_ != p.epoch || !snapshot.blockers.empty() || !isCurrentConnected(p.peer) ||
      p.geometryGeneration != geometryGeneration_ || !matchingAcknowledgment(p.nonce) ||
      now_() >= p.issuedAt + inputNonceWindow || p.seq <= lastInjectedSequence_ || p.seq > lastInputSequence_ ||
      !acknowledged_ || !pairing_.tokenExpiresAt())
    co_return nullptr;
  // With a nonce issued at 10.2 and health lasting until 11.5, the lease ends at 10.7, provided
  // the token lasts longer.
  const double expiresAt = std::min({*pairing_.tokenExpiresAt(), *healthDeadline(), p.issuedAt + inputNonceWindow});
  auto lease = authority_->issue(epoch_, expiresAt, p.seq);
  // The number is used up when the lease is issued, not when it is committed; if the authority
  // returns null, the permit's number stays unused.
  if (lease) lastInjectedSequence_ = p.seq;
  co_return lease;
}

asio::awaitable<std::shared_ptr<EffectLease>> SessionGate::inputLease(InputPermit permit) {
  auto body = [self = shared_from_this(), p = std::move(permit)]() -> asio::awaitable<std::shared_ptr<EffectLease>> {
    auto op = self->inputLeaseOnStrand(p);
    co_return co_await std::move(op);
  };
  auto op = onStrand(std::move(body));
  co_return co_await std::move(op);
}

asio::awaitable<bool> SessionGate::consumeInput(InputPermit permit) {
  auto op = inputLease(std::move(permit));
  auto lease = co_await std::move(op);
  // As with media, the empty commit is the final test, made after the lease has come back from the
  // strand.
  co_return lease && lease->commit([] {});
}

}  // namespace quavel
