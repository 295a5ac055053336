/*
 * Exercises a session gate from pairing to authorised effects, on a clock that moves only when a
 * test moves it. In the usual path a code buys a token, the token reserves a peer, the peer claims
 * its reservation, and control messages with rising sequence numbers bring in the viewport and the
 * answers to health challenges. Once nothing blocks, the gate hands out leases for media and
 * input, and a lease is worth something only if it can still be committed. The epoch links these
 * parts: invalidating changes raise it, and a lease from an older epoch no longer commits. Most
 * tests run the gate on one thread, while the lease and race tests near the end bring in real
 * threads.
 */
#include "session/session_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "async/manual_clock.h"
#include "async/runtime_race.h"
#include "session/testing/hanging_session_gate.h"

namespace quavel {
namespace {

using B = GateBlocker;

class GateTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Absolute times in the tests, such as 1001.25, count from this start of 1000. The clock is
  // given the io_context, and tests with sleeping coroutines check their results directly after
  // moving the clock, without running io again themselves.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0, &io);
  std::shared_ptr<SessionGate> gate;
  // Last number used by the helpers that send control messages. It goes up even for a message the
  // gate then refuses, which is harmless because the gate accepts gaps. Input messages are
  // numbered separately, so their tests pass literal numbers.
  std::uint64_t controlSeq = 0;
  // Counts runs of the default barrier only. A test compares it before and after a call to prove
  // that a refusal came without an evaluation; a barrier passed to make() does not touch it.
  int barrierCalls = 0;

  void SetUp() override { make(); }

  // The gate under test; `barrier` replaces the default one-yield barrier.
  void make(SessionGate::Barrier barrier = {}) {
    if (!barrier) {
      barrier = [this]() -> asio::awaitable<void> {
        // Posting to the coroutine's own executor suspends it once, so an evaluation really gives
        // up the thread between its start and its result, as it would with a real barrier.
        ++barrierCalls;
        auto executor = co_await asio::this_coro::executor;
        auto op = asio::post(executor, asio::use_awaitable);
        co_await std::move(op);
      };
    }
    // The counter sits behind a shared_ptr so that copies of the generator share it and cannot
    // repeat a token. The first call gives "token-1", the next "token-2", and a new make() starts
    // over at 1.
    auto tokens = std::make_shared<int>(0);
    Pairing pairing(
        clock->now(), [] { return std::string("123456"); },
        [tokens] { return "token-" + std::to_string(++*tokens); });
    // The time source holds its own reference to the clock, so the gate can read it for as long as
    // it lives. The pairing above took its start time from the same clock, so a code's age counts
    // from the moment of make().
    gate = SessionGate::create(io.get_executor(), std::move(pairing), [c = clock] { return c->now(); },
                               std::move(barrier));
  }

  // Runs a gate coroutine to its end and returns its value or rethrows its exception, so a test
  // reads as straight-line code. T may itself be an optional: when currentPeer() yields nullopt,
  // `out` is engaged and holds that nullopt, which differs from having no result.
  template <class T>
  T run(asio::awaitable<T> op) {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
      done = true;
      error = e;
      // On failure asio still passes a default-constructed T along with the exception, so the
      // value counts only when `e` is null.
      if (!e) out = std::move(value);
    });
    runUntilIdle(io);
    // Reached when io has run out of ready work while the operation still waits, for example on
    // the manual clock. Throwing turns this into a test failure instead of a hang, and
    // gateRefusal() does not mistake it for a refusal because it is no GateError.
    if (!done) throw std::logic_error("gate operation did not finish");
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }

  // A void coroutine completes with the exception alone, so its handler has another signature and
  // needs this overload.
  void run(asio::awaitable<void> op) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
      done = true;
      error = e;
    });
    runUntilIdle(io);
    if (!done) throw std::logic_error("gate operation did not finish");
    if (error) std::rethrow_exception(error);
  }

  // Returns why the gate refused, or nullopt if the operation succeeded, so comparing with an
  // expected case also fails on an unexpected success. Other exceptions, such as PairingError,
  // pass through to the test.
  template <class T>
  std::optional<GateError::Case> gateRefusal(asio::awaitable<T> op) {
    try {
      run(std::move(op));
    } catch (const GateError& e) {
      return e.value();
    }
    return std::nullopt;
  }

  // Builds a message with the identity of `p` and only the fields its type needs. Passing an
  // outdated PeerContext is how tests produce messages from a replaced peer or an earlier
  // generation. Types that fall to the default case get the envelope alone, so input() and
  // health() add their own fields afterwards.
  static ClientMessage message(ClientMessageType type, const PeerContext& p, std::uint64_t seq) {
    ClientMessage m;
    m.type = type;
    m.sessionId = p.sessionId;
    m.peerId = p.peerId;
    m.generation = p.generation;
    m.seq = seq;
    switch (type) {
      case ClientMessageType::viewport:
      case ClientMessageType::resize:
        m.widthCSS = 1280;
        m.heightCSS = 720;
        m.dpr = 1;
        break;
      case ClientMessageType::answer: m.sdp = "v=0"; break;
      case ClientMessageType::reception: m.visible = true; break;
      default: break;
    }
    return m;
  }
  static ClientMessage health(const PeerContext& p, std::uint64_t seq, std::string nonce, bool visible) {
    ClientMessage m = message(ClientMessageType::health, p, seq);
    m.nonce = std::move(nonce);
    m.visible = visible;
    return m;
  }
  // The nonce must name an acknowledged challenge and the geometry generation must be the gate's
  // current one for the gate to permit the input; tests vary one of them at a time to isolate a
  // refusal.
  static ClientMessage input(const PeerContext& p, std::uint64_t seq, std::uint64_t geometryGeneration,
                             std::string nonce) {
    ClientMessage m = message(ClientMessageType::input, p, seq);
    m.action = PointerAction::tap;
    m.x = 0.5;
    m.y = 0.25;
    m.geometryGeneration = geometryGeneration;
    m.nonce = std::move(nonce);
    return m;
  }

  // The code generator gives the same digits each time, so this works again after reissueCode() as
  // well.
  std::string pairToken() { return run(gate->pair("123456")); }
  // Reserves and claims without moving the clock in between, so the claim cannot run into the end
  // of the reservation window.
  PeerContext connect(const std::string& token) {
    PeerContext p = run(gate->reservePeer(token));
    run(gate->peerConnected(p));
    return p;
  }
  void control(const ClientMessage& m) { run(gate->receiveControl(m)); }
  // The clock stands still between challenge and answer. The returned challenge provides the nonce
  // that input messages must quote and the issue time from which the deadlines count.
  HealthChallenge acknowledge(const PeerContext& p) {
    HealthChallenge c = run(gate->issueChallenge());
    control(health(p, ++controlSeq, c.nonce, true));
    return c;
  }
  GateSnapshot evaluate() { return run(gate->evaluate()); }
  std::uint64_t epoch() { return run(gate->currentEpoch()); }

  // A connected peer with permissions, a viewport, geometry generation 1 and a fresh
  // acknowledged challenge: nothing blocks.
  PeerContext ready() {
    PeerContext p = connect(pairToken());
    run(gate->setPermissions(true));
    control(message(ClientMessageType::viewport, p, ++controlSeq));
    run(gate->setGeometryGeneration(1));
    // Comes last so that the full second of health lies ahead of the caller: from a clock at 1000,
    // nothing blocks until 1001. Two control numbers are used by then, one for the viewport and
    // one for this answer.
    acknowledge(p);
    return p;
  }
};

// ---- evaluation and peer lifecycle ----

TEST_F(GateTest, NewGateBlocksEverythingButResizingAndStale) {
  // Permissions count as withheld until granted. Resizing is absent because no resize was
  // announced, and stale because nothing changed while this evaluation ran.
  EXPECT_EQ(evaluate().blockers, (std::set<B>{B::authentication, B::peer, B::permissions, B::viewport, B::health}));
  EXPECT_FALSE(evaluate().mediaAllowed());
  PeerContext p = ready();
  EXPECT_TRUE(evaluate().mediaAllowed());
  EXPECT_EQ(run(gate->currentPeer()), p);
}

TEST_F(GateTest, ReservationWindowAndTakeover) {
  const std::string token = pairToken();
  PeerContext first = run(gate->reservePeer(token));
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.peerId.size(), 36u);
  EXPECT_EQ(run(gate->currentPeer()), std::nullopt);  // reserved, not connected
  // At 1004.9 the reservation made at 1000 still has 0.1 s left, so a second one is refused as
  // busy. The next step sets 1005.0 outright instead of adding 0.1, because the sum of such
  // fractions need not land exactly on the boundary.
  clock->advance(4.9);
  EXPECT_EQ(gateRefusal(gate->reservePeer(token)), GateError::Case::busy);
  clock->setNow(1005.0);  // exactly the end of the claim window
  PeerContext second = run(gate->reservePeer(token));
  EXPECT_NE(second.peerId, first.peerId);
  EXPECT_EQ(second.generation, 2u);
  // The first can no longer claim.
  EXPECT_EQ(gateRefusal(gate->peerConnected(first)), GateError::Case::stale);
  run(gate->peerConnected(second));
  control(message(ClientMessageType::answer, second, 1));

  // A connected peer does not block: a new reservation replaces it.
  PeerContext third = run(gate->reservePeer(token));
  // The connected peer loses its rights as soon as the third is reserved, before that one has
  // claimed anything.
  EXPECT_EQ(gateRefusal(gate->receiveControl(message(ClientMessageType::answer, second, 2))),
            GateError::Case::stale);
  run(gate->peerDisconnected(second));  // late disconnect of the replaced peer
  // The snapshot reports a peer that is merely reserved, while currentPeer() waits for the claim.
  // The late disconnect names an older identity and so must leave the new reservation alone.
  EXPECT_EQ(run(gate->sessionSnapshot()).peer, third);
  run(gate->peerConnected(third));
  EXPECT_EQ(run(gate->currentPeer()), third);
}

TEST_F(GateTest, ClaimAtExactlyTheReservationEndIsStale) {
  const std::string token = pairToken();
  PeerContext p = run(gate->reservePeer(token));
  clock->advance(5.0);
  // The window is half-open: at exactly 5 s the claim is refused and the same instant already
  // allows a new reservation, so two peers never hold the slot together.
  EXPECT_EQ(gateRefusal(gate->peerConnected(p)), GateError::Case::stale);
  // Claiming another identity or twice is stale too.
  PeerContext q = run(gate->reservePeer(token));
  PeerContext other = q;
  other.generation += 1;
  EXPECT_EQ(gateRefusal(gate->peerConnected(other)), GateError::Case::stale);
  // The failed claim with the wrong generation did not cost `q` its reservation. A successful
  // claim does use it up, which is why repeating it is stale.
  run(gate->peerConnected(q));
  EXPECT_EQ(gateRefusal(gate->peerConnected(q)), GateError::Case::stale);
}

TEST_F(GateTest, SuspendRevokeReissueAndClose) {
  const std::string token = pairToken();
  PeerContext p = connect(token);
  EXPECT_EQ(run(gate->sessionSnapshot()).phase, SessionPhase::active);
  // Suspending drops the peer but keeps the session: the same token can reserve again, the session
  // id stays the same, and the phase returns to active only when the new peer has claimed.
  run(gate->suspend());
  SessionSnapshot s = run(gate->sessionSnapshot());
  EXPECT_EQ(s.phase, SessionPhase::suspended);
  EXPECT_EQ(s.peer, std::nullopt);
  PeerContext again = run(gate->reservePeer(token));
  EXPECT_EQ(run(gate->sessionSnapshot()).phase, SessionPhase::suspended);  // reserved only
  run(gate->peerConnected(again));
  EXPECT_EQ(run(gate->sessionSnapshot()).phase, SessionPhase::active);
  EXPECT_EQ(again.sessionId, p.sessionId);

  // Revoking ends the token and leaves no pairing code behind; pairing becomes possible again only
  // through reissueCode(), which also starts a session with a new id.
  run(gate->revokeSession());
  EXPECT_EQ(gateRefusal(gate->reservePeer(token)), GateError::Case::unauthorized);
  EXPECT_EQ(run(gate->sessionSnapshot()).phase, SessionPhase::pairing);
  EXPECT_EQ(run(gate->pairingCode()), std::nullopt);

  run(gate->reissueCode());
  EXPECT_EQ(run(gate->pairingCode()), "123456");
  EXPECT_NE(run(gate->sessionSnapshot()).sessionId, p.sessionId);
  const std::string token2 = pairToken();
  EXPECT_TRUE(run(gate->holdsSession(token2)));
  // Issuing a new code is enough to end the running session's token, without a revoke before it.
  run(gate->reissueCode());
  EXPECT_FALSE(run(gate->holdsSession(token2)));

  const std::string token3 = pairToken();
  connect(token3);
  run(gate->close());
  EXPECT_EQ(gateRefusal(gate->reservePeer(token3)), GateError::Case::unauthorized);
  EXPECT_FALSE(run(gate->holdsSession(token3)));
  EXPECT_EQ(run(gate->clientLogSecrets(token3)), std::nullopt);
  EXPECT_EQ(run(gate->sessionSnapshot()).phase, SessionPhase::closed);
  // A closed gate refuses even the right code. Pairing reports this with its own exception type,
  // so gateRefusal() cannot be used here.
  EXPECT_THROW(run(gate->pair("123456")), PairingError);
}

TEST_F(GateTest, GenerationAtItsBound) {
  const std::string token = pairToken();
  // The reservation adds one and gets the largest generation the wire format allows. Anything that
  // needs a further one is then refused as unavailable instead of wrapping round. A connected peer
  // does not block a reservation by itself, so the last refusal comes from the bound.
  run(gate->setGenerationForTesting(maxWireInteger - 1));
  PeerContext p = connect(token);
  EXPECT_EQ(p.generation, maxWireInteger);
  EXPECT_EQ(gateRefusal(gate->beginNegotiation(p)), GateError::Case::unavailable);
  EXPECT_EQ(gateRefusal(gate->reservePeer(token)), GateError::Case::unavailable);
}

TEST_F(GateTest, ControlSequencesAndNegotiation) {
  PeerContext p = connect(pairToken());
  control(message(ClientMessageType::answer, p, 1));
  control(message(ClientMessageType::reception, p, 2));
  // A number must be greater than the last accepted one; repeating 2 is refused although type and
  // identity are right.
  EXPECT_EQ(gateRefusal(gate->receiveControl(message(ClientMessageType::answer, p, 2))), GateError::Case::stale);
  control(message(ClientMessageType::iceCandidate, p, 5));  // gaps are fine
  // Input has its own entry point, so on the control path it is refused whatever its number.
  // Number 6 stays unused and is accepted further down.
  EXPECT_EQ(gateRefusal(gate->receiveControl(message(ClientMessageType::input, p, 6))),
            GateError::Case::unauthorized);
  // Wrong identity fields are stale.
  for (int field = 0; field < 3; ++field) {
    // Numbers 10 to 12 lie above the last accepted 5, so the altered identity field is the only
    // possible reason for each refusal.
    ClientMessage m = message(ClientMessageType::answer, p, 10 + field);
    if (field == 0) m.sessionId += "x";
    if (field == 1) m.peerId += "x";
    if (field == 2) m.generation += 1;
    EXPECT_EQ(gateRefusal(gate->receiveControl(m)), GateError::Case::stale) << field;
  }
  const std::uint64_t before = epoch();
  // Negotiation keeps the peer id, raises the generation by one and raises the epoch by one, so
  // work authorised before it no longer counts.
  PeerContext next = run(gate->beginNegotiation(p));
  EXPECT_EQ(next.generation, p.generation + 1);
  EXPECT_EQ(next.peerId, p.peerId);
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(gateRefusal(gate->receiveControl(message(ClientMessageType::answer, p, 20))), GateError::Case::stale);
  // Messages refused by the envelope check used no number (5 is the last); the new
  // generation keeps counting upward from there.
  EXPECT_EQ(gateRefusal(gate->receiveControl(message(ClientMessageType::answer, next, 5))), GateError::Case::stale);
  control(message(ClientMessageType::answer, next, 6));
  EXPECT_EQ(gateRefusal(gate->beginNegotiation(p)), GateError::Case::stale);
}

TEST_F(GateTest, HealthChallengesWindowAndOrder) {
  EXPECT_EQ(gateRefusal(gate->issueChallenge()), GateError::Case::unauthorized);
  PeerContext p = connect(pairToken());
  std::vector<HealthChallenge> cs;
  for (int i = 0; i < 5; ++i) cs.push_back(run(gate->issueChallenge()));
  // At most four challenges stay open. Issuing the fifth pushed out the first, so its answer is
  // refused even though no time has passed; the remaining four are accepted in order.
  EXPECT_EQ(gateRefusal(gate->receiveControl(health(p, ++controlSeq, cs[0].nonce, true))), GateError::Case::stale);
  for (int i = 1; i < 5; ++i) control(health(p, ++controlSeq, cs[i].nonce, true));

  // +0.999 accepted, +1.0 refused.
  HealthChallenge a = run(gate->issueChallenge());
  clock->advance(0.999);
  control(health(p, ++controlSeq, a.nonce, true));
  HealthChallenge b = run(gate->issueChallenge());
  clock->advance(1.0);
  EXPECT_EQ(gateRefusal(gate->receiveControl(health(p, ++controlSeq, b.nonce, true))), GateError::Case::stale);
  // It is gone: answering it again is refused even if time were not the reason.
  EXPECT_EQ(gateRefusal(gate->receiveControl(health(p, ++controlSeq, b.nonce, true))), GateError::Case::stale);

  // Out of order: the later challenge's answer first, then the earlier one.
  HealthChallenge t1 = run(gate->issueChallenge());
  clock->advance(0.25);
  HealthChallenge t2 = run(gate->issueChallenge());
  control(health(p, ++controlSeq, t2.nonce, true));
  // The earlier challenge is only 0.25 s old and the message number is new, so the order alone
  // refuses it: an acknowledgement cannot be followed by one for an older challenge.
  EXPECT_EQ(gateRefusal(gate->receiveControl(health(p, ++controlSeq, t1.nonce, true))), GateError::Case::stale);
}

TEST_F(GateTest, HiddenPageInvalidatesEvenWhenRefused) {
  PeerContext p = ready();
  run(gate->issueChallenge());
  const std::uint64_t before = epoch();
  // A message saying the page is hidden takes effect before its nonce is looked up. The refusal
  // does not undo that: the epoch has gone up by one and health is lost.
  EXPECT_EQ(gateRefusal(gate->receiveControl(health(p, ++controlSeq, "no-such-nonce", false))),
            GateError::Case::stale);
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(evaluate().blockers, std::set<B>{B::health});

  // A hidden answer that matches is accepted but acknowledges nothing.
  HealthChallenge c = run(gate->issueChallenge());
  control(health(p, ++controlSeq, c.nonce, false));
  EXPECT_EQ(evaluate().blockers, std::set<B>{B::health});
}

TEST_F(GateTest, AcknowledgementExactlyOneSecondOldBlocksOnHealth) {
  ready();
  clock->advance(0.999);
  EXPECT_TRUE(evaluate().mediaAllowed());
  clock->advance(0.001);
  EXPECT_EQ(evaluate().blockers, std::set<B>{B::health});
}

// A browser that answers every challenge within its window, however late under it,
// stays healthy at every moment while the host challenges every 0.25 s.
TEST_F(GateTest, AnswersDelayedUnderTheWindowKeepHealthAtEveryMoment) {
  for (const int delayMs : {0, 100, 500, 800, 950, 990}) {
    SCOPED_TRACE("answers " + std::to_string(delayMs) + " ms after each challenge");
    clock->setNow(1000.0);
    // The clock goes back first because make() starts the new pairing at the current time. The
    // numbering restarts too, as the new gate has seen no messages.
    make();
    controlSeq = 0;
    const PeerContext p = ready();
    // Whole milliseconds after 1000 s, so that the steps add up exactly.
    std::deque<std::pair<int, HealthChallenge>> unanswered;
    for (int ms = 1; ms <= 6000; ++ms) {
      clock->setNow(1000.0 + ms / 1000.0);
      // Issuing before answering lets a delay of 0 be answered in the same millisecond. With a
      // delay of 990, the challenges of 250, 500, 750 and 1000 are open until 1240; the one at
      // 1250 then brings the number back to four, so none is pushed out.
      if (ms % 250 == 0) unanswered.emplace_back(ms, run(gate->issueChallenge()));
      while (!unanswered.empty() && unanswered.front().first + delayMs == ms) {
        control(health(p, ++controlSeq, unanswered.front().second.nonce, true));
        unanswered.pop_front();
      }
      if (ms % 10 == 0 || ms % 250 == 0) {
        // The demanding case is a delay of 990 at +1100 ms: the acknowledgement from the start is
        // over 1 s old, yet health must hold because the challenge issued at +250 can still be
        // answered until +1250.
        ASSERT_TRUE(evaluate().mediaAllowed()) << "at +" << ms << " ms";
      }
    }
  }
}

// A browser that stops answering loses health 1 s after the first challenge it left
// unanswered was issued; one that answers late does not get it back that way.
TEST_F(GateTest, HealthEndsOneSecondAfterTheFirstUnansweredChallenge) {
  const PeerContext p = ready();  // acknowledged at 1000
  clock->setNow(1000.25);
  const HealthChallenge missed = run(gate->issueChallenge());
  clock->setNow(1000.5);
  const HealthChallenge later = run(gate->issueChallenge());
  clock->setNow(1001.249);
  // The acknowledgement is 1.249 s old here, but the first open challenge, issued at 1000.25,
  // still has a millisecond to run. Health therefore ends at 1001.25, not at 1001.
  EXPECT_TRUE(evaluate().mediaAllowed());
  auto lease = run(gate->mediaLease(p, epoch()));
  ASSERT_NE(lease, nullptr);
  EXPECT_DOUBLE_EQ(lease->expiresAt(), 1001.25) << "a frame is good as long as health is";
  clock->setNow(1001.25);
  EXPECT_EQ(evaluate().blockers, std::set<B>{B::health});
  EXPECT_FALSE(lease->commit([] {}));
  EXPECT_EQ(gateRefusal(gate->receiveControl(health(p, ++controlSeq, missed.nonce, true))), GateError::Case::stale);
  EXPECT_EQ(evaluate().blockers, std::set<B>{B::health});
  // The next challenge answered in time brings it back.
  control(health(p, ++controlSeq, later.nonce, true));
  EXPECT_TRUE(evaluate().mediaAllowed());
}

// When the host sends no challenge, the acknowledgement alone holds for 1 s, and a
// challenge sent after that proves nothing until it is answered.
TEST_F(GateTest, AChallengeSentAfterHealthRanOutDoesNotRestoreIt) {
  const PeerContext p = ready();  // acknowledged at 1000
  clock->setNow(1001.0);
  EXPECT_EQ(evaluate().blockers, std::set<B>{B::health});
  clock->setNow(1002.0);
  const HealthChallenge c = run(gate->issueChallenge());
  // An open challenge extends health only if health still held when it was issued. This one came a
  // second after it ended.
  EXPECT_EQ(evaluate().blockers, std::set<B>{B::health});
  clock->setNow(1002.5);
  control(health(p, ++controlSeq, c.nonce, true));
  EXPECT_TRUE(evaluate().mediaAllowed());
  // Health is dated from the issue of the challenge at 1002, not from its answer at 1002.5, so it
  // ends only half a second after the answer.
  clock->setNow(1003.0);
  EXPECT_EQ(evaluate().blockers, std::set<B>{B::health});
}

TEST_F(GateTest, OverlappingEvaluationsOnlyTheLaterIsCurrent) {
  // This barrier sleeps on the manual clock, so evaluations stay suspended until the test advances
  // it. Running io between the two starts fixes which of them began first.
  make([c = clock]() -> asio::awaitable<void> { co_await c->sleep(1.0); });
  std::vector<GateSnapshot> results;
  auto collect = [&](std::exception_ptr, GateSnapshot s) { results.push_back(std::move(s)); };
  asio::co_spawn(io, gate->evaluate(), collect);
  runUntilIdle(io);
  asio::co_spawn(io, gate->evaluate(), collect);
  runUntilIdle(io);
  EXPECT_TRUE(results.empty());
  clock->advance(1.0);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].blockers.contains(B::stale));
  EXPECT_FALSE(results[1].blockers.contains(B::stale));

  // An invalidation during the barrier makes the evaluation stale as well.
  results.clear();
  asio::co_spawn(io, gate->evaluate(), collect);
  runUntilIdle(io);
  run(gate->setResizing(true));
  clock->advance(1.0);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].blockers.contains(B::stale));
  // The resize began after this evaluation did, yet it shows up in the result, so the blockers are
  // read after the barrier.
  EXPECT_TRUE(results[0].blockers.contains(B::resizing));
}

TEST_F(GateTest, InvalidationOnlyOnChangesThatMatter) {
  // Steps share one gate and build on each other, so their order matters. Taking something away or
  // changing the geometry raises the epoch; granting, ending a resize or repeating a value does
  // not, since none of these makes earlier work wrong.
  struct Step {
    const char* label;
    std::function<asio::awaitable<void>(SessionGate&)> op;
    int epochDelta;
  };
  const std::vector<Step> steps = {
      {"withhold on a new gate", [](SessionGate& g) { return g.setPermissions(false); }, 0},
      {"grant", [](SessionGate& g) { return g.setPermissions(true); }, 0},
      {"withhold", [](SessionGate& g) { return g.setPermissions(false); }, 1},
      {"withhold again", [](SessionGate& g) { return g.setPermissions(false); }, 0},
      {"resizing on", [](SessionGate& g) { return g.setResizing(true); }, 1},
      {"resizing on again", [](SessionGate& g) { return g.setResizing(true); }, 0},
      {"resizing off", [](SessionGate& g) { return g.setResizing(false); }, 0},
      {"geometry 3", [](SessionGate& g) { return g.setGeometryGeneration(3); }, 1},
      {"geometry 3 again", [](SessionGate& g) { return g.setGeometryGeneration(3); }, 0},
  };
  for (const auto& s : steps) {
    const std::uint64_t before = epoch();
    run(s.op(*gate));
    EXPECT_EQ(epoch(), before + s.epochDelta) << s.label;
  }
}

TEST_F(GateTest, GuardedGeometryGeneration) {
  PeerContext p = connect(pairToken());
  const std::uint64_t e = epoch();
  // The unguarded call moves the epoch from e to e + 1. The guarded form acts only if both peer
  // and epoch match, and returns the epoch that holds afterwards: e + 1 for the same value, e + 2
  // for a new one, nullopt for a refusal.
  run(gate->setGeometryGeneration(5));
  EXPECT_EQ(run(gate->setGeometryGeneration(6, p, e)), std::nullopt);  // previous epoch
  EXPECT_EQ(run(gate->setGeometryGeneration(5, p, e + 1)), e + 1);      // unchanged value
  EXPECT_EQ(run(gate->setGeometryGeneration(6, p, e + 1)), e + 2);      // new value
  EXPECT_EQ(run(gate->sessionSnapshot()).geometryGeneration, 6u);
  PeerContext other = p;
  other.peerId = "someone else";
  EXPECT_EQ(run(gate->setGeometryGeneration(7, other, e + 2)), std::nullopt);
  EXPECT_EQ(run(gate->sessionSnapshot()).geometryGeneration, 6u);
}

TEST_F(GateTest, SecretsAndCodes) {
  EXPECT_EQ(run(gate->secretsToScrub()), std::vector<std::string>{"123456"});
  const std::string token = pairToken();
  EXPECT_EQ(run(gate->secretsToScrub()), (std::vector<std::string>{"123456", token})) << "a token nobody used yet";
  run(gate->reservePeer(token));
  // The lists are compared with order and repeats included, so a change in how often the gate
  // records the token fails here. A token the gate does not know gets no list at all.
  EXPECT_EQ(run(gate->secretsToScrub()), (std::vector<std::string>{"123456", token, token, token}));
  EXPECT_EQ(run(gate->clientLogSecrets(token)), (std::vector<std::string>{"123456", token, token, token, token}));
  EXPECT_EQ(run(gate->clientLogSecrets("forged")), std::nullopt);

  make();
  // The new gate's code is active for less than 120 s: at 119.999 it is still offered, at 120 no
  // longer. pairingCode() ignores age and still returns it.
  clock->advance(119.999);
  EXPECT_EQ(run(gate->activePairingCode()), "123456");
  clock->advance(0.001);
  EXPECT_EQ(run(gate->activePairingCode()), std::nullopt);
  EXPECT_EQ(run(gate->pairingCode()), "123456");
}

// ---- media and input authorisation ----

TEST_F(GateTest, MediaLeaseEpochAndWindow) {
  PeerContext p = ready();
  const std::uint64_t e = epoch();
  const int callsBefore = barrierCalls;
  EXPECT_EQ(run(gate->mediaLease(p, e - 1)), nullptr);
  EXPECT_EQ(barrierCalls, callsBefore) << "refused without evaluating";

  clock->advance(0.9);
  // Two media leases can be open together, and the second does not displace the first. Both expire
  // at 1001, one second after the acknowledgement, however late within that second they were
  // issued.
  auto lease = run(gate->mediaLease(p, e));
  auto early = run(gate->mediaLease(p, e));
  ASSERT_NE(lease, nullptr);
  ASSERT_NE(early, nullptr);
  EXPECT_DOUBLE_EQ(lease->expiresAt(), 1001.0);
  clock->advance(0.05);
  EXPECT_TRUE(early->commit([] {}));
  clock->setNow(1001.0);  // exactly the acknowledgement's issue time + 1
  EXPECT_FALSE(lease->commit([] {}));

  acknowledge(p);
  // The old epoch still works: health ran out through time alone, which does not raise the epoch,
  // and the new acknowledgement restored it. A lease then commits once and no more.
  auto fresh = run(gate->mediaLease(p, e));
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->commit([] {}));
  EXPECT_FALSE(fresh->commit([] {}));
  EXPECT_TRUE(run(gate->consumeMedia(p, e)));
  PeerContext stranger = p;
  stranger.generation += 1;
  EXPECT_FALSE(run(gate->consumeMedia(stranger, e)));
}

TEST_F(GateTest, HiddenPageKillsALeasedFrame) {
  PeerContext p = ready();
  auto lease = run(gate->mediaLease(p, epoch()));
  ASSERT_NE(lease, nullptr);
  HealthChallenge c = run(gate->issueChallenge());
  // The answer matches its challenge and is accepted, but the hidden page invalidates the epoch of
  // the lease issued before it, so the effect must not run.
  control(health(p, ++controlSeq, c.nonce, false));
  bool ran = false;
  EXPECT_FALSE(lease->commit([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST_F(GateTest, AuthorizeInputRules) {
  PeerContext p = ready();
  const HealthChallenge older = acknowledge(p);
  clock->advance(0.1);
  const HealthChallenge latest = acknowledge(p);

  // A control message on the input path: unauthorized, sequence untouched.
  EXPECT_EQ(gateRefusal(gate->authorizeInput(message(ClientMessageType::viewport, p, 1))),
            GateError::Case::unauthorized);
  InputPermit first = run(gate->authorizeInput(input(p, 1, 1, latest.nonce)));
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.peer, p);
  EXPECT_EQ(first.action, PointerAction::tap);
  // A permit carries the issue time of the acknowledged challenge, not the time of the input, so
  // later deadlines count from there.
  EXPECT_EQ(first.issuedAt, latest.issuedAt);
  EXPECT_EQ(gateRefusal(gate->authorizeInput(input(p, 1, 1, latest.nonce))), GateError::Case::stale);

  // The previous acknowledgement, 0.4 s after its issue: granted with its time.
  clock->setNow(older.issuedAt + 0.4);
  InputPermit viaPrevious = run(gate->authorizeInput(input(p, 2, 1, older.nonce)));
  EXPECT_EQ(viaPrevious.issuedAt, older.issuedAt);
  // Input demands a fresher acknowledgement than media: under 0.5 s instead of 1 s. At 1000.5 the
  // older nonce has reached that limit, while the latest, issued at 1000.1, is only 0.4 s old and
  // serves the checks below.
  clock->setNow(older.issuedAt + 0.5);
  EXPECT_EQ(gateRefusal(gate->authorizeInput(input(p, 3, 1, older.nonce))), GateError::Case::unauthorized);

  // A stale geometry generation is refused and still uses up its number.
  EXPECT_EQ(gateRefusal(gate->authorizeInput(input(p, 4, 2, latest.nonce))), GateError::Case::unauthorized);
  EXPECT_EQ(gateRefusal(gate->authorizeInput(input(p, 4, 1, latest.nonce))), GateError::Case::stale);
  EXPECT_EQ(gateRefusal(gate->authorizeInput(input(p, 5, 1, "unknown"))), GateError::Case::unauthorized);
  ClientMessage noAction = input(p, 6, 1, latest.nonce);
  noAction.action.reset();
  EXPECT_EQ(gateRefusal(gate->authorizeInput(noAction)), GateError::Case::unauthorized);
  // The refusals before it leave the path usable: a higher number with valid fields is still
  // permitted.
  run(gate->authorizeInput(input(p, 7, 1, latest.nonce)));
}

TEST_F(GateTest, InputLeasesInSequenceOnly) {
  PeerContext p = ready();
  const HealthChallenge c = acknowledge(p);
  InputPermit three = run(gate->authorizeInput(input(p, 3, 1, c.nonce)));
  InputPermit four = run(gate->authorizeInput(input(p, 4, 1, c.nonce)));
  // Leasing 4 before 3 closes the way for 3, although both were permitted. Order is enforced when
  // leases are issued; skipped numbers are allowed, as the start at 3 shows.
  auto leaseFour = run(gate->inputLease(four));
  ASSERT_NE(leaseFour, nullptr);
  EXPECT_EQ(run(gate->inputLease(three)), nullptr);
  EXPECT_EQ(leaseFour->inputSequence(), 4u);
  EXPECT_TRUE(leaseFour->commit([] {}));

  // A later permit's lease makes the earlier uncommitted one useless.
  InputPermit five = run(gate->authorizeInput(input(p, 5, 1, c.nonce)));
  InputPermit six = run(gate->authorizeInput(input(p, 6, 1, c.nonce)));
  auto leaseFive = run(gate->inputLease(five));
  auto leaseSix = run(gate->inputLease(six));
  ASSERT_NE(leaseFive, nullptr);
  ASSERT_NE(leaseSix, nullptr);
  EXPECT_FALSE(leaseFive->commit([] {}));
  EXPECT_TRUE(leaseSix->commit([] {}));

  InputPermit seven = run(gate->authorizeInput(input(p, 7, 1, c.nonce)));
  EXPECT_TRUE(run(gate->consumeInput(seven)));
  EXPECT_FALSE(run(gate->consumeInput(seven)));
}

TEST_F(GateTest, InputLeaseRefusedAfterNegotiationAndAtTheNonceBound) {
  PeerContext p = ready();
  HealthChallenge c = acknowledge(p);
  InputPermit permit = run(gate->authorizeInput(input(p, 1, 1, c.nonce)));
  PeerContext next = run(gate->beginNegotiation(p));
  // The permit names the generation before the negotiation, so it no longer leads to a lease.
  EXPECT_EQ(run(gate->inputLease(permit)), nullptr);

  // After the negotiation input sequences start again at 1.
  HealthChallenge c2 = acknowledge(next);
  // Number 1 is accepted again for the new generation. Control numbers do not restart, which is
  // why acknowledge() simply keeps counting.
  InputPermit again = run(gate->authorizeInput(input(next, 1, 1, c2.nonce)));
  clock->setNow(c2.issuedAt + 0.5);
  // The 0.5 s limit is checked again when the lease is requested, so a permit granted in time can
  // still come too late.
  EXPECT_EQ(run(gate->inputLease(again)), nullptr);
}

TEST_F(GateTest, InputLeaseExpiresAtTheEarliestBound) {
  PeerContext p = ready();
  clock->setNow(1009.8);
  HealthChallenge early = acknowledge(p);
  clock->setNow(1010.0);
  acknowledge(p);
  InputPermit permit = run(gate->authorizeInput(input(p, 1, 1, early.nonce)));
  EXPECT_DOUBLE_EQ(permit.issuedAt, 1009.8);
  auto lease = run(gate->inputLease(permit));
  ASSERT_NE(lease, nullptr);
  // Two limits apply: the nonce's, 1009.8 + 0.5 = 1010.3, and that of health, 1010.0 + 1 = 1011.
  // The lease takes the earlier.
  EXPECT_DOUBLE_EQ(lease->expiresAt(), 1010.3);
  clock->setNow(1010.3);
  EXPECT_FALSE(lease->commit([] {}));
}

// ---- effect leases on their own ----

TEST(EffectLeaseTest, IssueAndCommitRules) {
  double now = 10.0;
  // The authority reads `now` through the reference, so assigning to it moves the authority's
  // time. The epoch starts at 0, and an expiry equal to the current time is already too late to
  // issue.
  auto authority = EffectAuthority::create([&now] { return now; });
  EXPECT_EQ(authority->issue(0, 10.0, std::nullopt), nullptr);
  ASSERT_NE(authority->issue(0, 10.001, std::nullopt), nullptr);
  authority->publish(5);
  EXPECT_EQ(authority->issue(4, 20, std::nullopt), nullptr);

  auto seven = authority->issue(5, 20, 7);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(authority->issue(5, 20, 7), nullptr);
  // Issuing number 8 displaces 7, whose lease was still open. A commit that runs hands back the
  // body's result in an optional, and nullopt means the body did not run.
  auto eight = authority->issue(5, 20, 8);
  ASSERT_NE(eight, nullptr);
  EXPECT_FALSE(seven->commit([] {}));
  EXPECT_EQ(eight->commit([] { return 42; }), std::optional<int>(42));
  EXPECT_EQ(eight->commit([] { return 42; }), std::nullopt);

  auto media = authority->issue(5, 20, std::nullopt);
  authority->publish(6);  // between issue and commit
  bool ran = false;
  EXPECT_FALSE(media->commit([&] { ran = true; }));
  EXPECT_FALSE(ran);

  auto timed = authority->issue(6, 11, std::nullopt);
  now = 11;
  EXPECT_FALSE(timed->commit([] {}));

  now = 12;
  auto throwing = authority->issue(6, 20, std::nullopt);
  // The exception reaches the caller, but the lease is spent all the same: an effect that may have
  // half happened is not run again.
  EXPECT_THROW(throwing->commit([]() -> int { throw std::runtime_error("effect failed"); }), std::runtime_error);
  EXPECT_FALSE(throwing->commit([] {}));
  // The lock was released: the authority still works.
  EXPECT_NE(authority->issue(6, 20, std::nullopt), nullptr);
}

TEST(EffectLeaseTest, PublishWaitsForARunningBody) {
  auto authority = EffectAuthority::create([] { return 0.0; });
  auto lease = authority->issue(0, 1, std::nullopt);
  std::atomic<bool> publisherStarted{false};
  std::atomic<int> order{0};
  int bodyDone = 0;
  int publishDone = 0;
  // Declared outside the body because it can only be joined after commit() returns. The publisher
  // waits for the lock that the body holds, so joining inside the body would deadlock.
  std::thread publisher;
  lease->commit([&] {
    publisher = std::thread([&] {
      publisherStarted = true;
      authority->publish(1);
      publishDone = ++order;
    });
    while (!publisherStarted) std::this_thread::yield();
    // Give the publisher every chance to get past the lock if it were not held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bodyDone = ++order;
  });
  publisher.join();
  // The shared counter gives each side its place: the body takes 1 before it releases the lock,
  // and the publisher takes 2 once publish() has got through.
  EXPECT_EQ(bodyDone, 1);
  EXPECT_EQ(publishDone, 2);
  EXPECT_EQ(authority->epoch(), 1u);
}

// Leases committed on other threads while the gate invalidates on its own thread:
// no body may run after the invalidation has returned.
TEST(GateRaceTest, LeasesRaceInvalidationFromOtherThreads) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(1000.0);
  auto gate = SessionGate::create(io.get_executor(), Pairing(clock->now(), [] { return std::string("123456"); }),
                                  [clock] { return clock->now(); });
  // Without the guard, io.run() would return as soon as the gate had nothing to do, and the next
  // call would wait for ever.
  auto guard = asio::make_work_guard(io);
  std::thread gateThread([&] { io.run(); });
  // Starts the operation on the gate's thread and blocks until its result arrives. It must not be
  // used on that thread itself, which would then wait for its own work.
  auto call = [&](auto op) { return asio::co_spawn(io, std::move(op), asio::use_future).get(); };

  const std::string token = call(gate->pair("123456"));
  PeerContext peer = call(gate->reservePeer(token));
  call(gate->peerConnected(peer));
  call(gate->setPermissions(true));
  std::uint64_t seq = 0;
  std::uint64_t inputSeq = 0;
  auto viewport = ClientMessage{};
  viewport.type = ClientMessageType::viewport;
  viewport.sessionId = peer.sessionId;
  viewport.peerId = peer.peerId;
  viewport.generation = peer.generation;
  viewport.seq = ++seq;
  viewport.widthCSS = 800;
  viewport.heightCSS = 600;
  viewport.dpr = 1;
  call(gate->receiveControl(viewport));
  call(gate->setGeometryGeneration(1));

  int violations = 0;
  int committed = 0;
  for (int round = 0; round < 40; ++round) {
    // Undoes the invalidation of the round before. The clock never moves in this test, so leases
    // cannot expire and only the epoch can end them.
    call(gate->setResizing(false));
    HealthChallenge c = call(gate->issueChallenge());
    ClientMessage h = viewport;
    h.type = ClientMessageType::health;
    h.widthCSS.reset();
    h.heightCSS.reset();
    h.dpr.reset();
    h.seq = ++seq;
    h.nonce = c.nonce;
    h.visible = true;
    call(gate->receiveControl(h));
    // Read once the gate is ready for this round, so the leases below belong to the epoch that the
    // resize will end.
    const std::uint64_t epoch = call(gate->currentEpoch());

    std::vector<std::shared_ptr<EffectLease>> leases;
    for (int i = 0; i < 6; ++i) leases.push_back(call(gate->mediaLease(peer, epoch)));
    ClientMessage in = viewport;
    in.type = ClientMessageType::input;
    in.widthCSS.reset();
    in.heightCSS.reset();
    in.dpr.reset();
    in.seq = ++inputSeq;
    in.action = PointerAction::move;
    in.x = 0.5;
    in.y = 0.5;
    in.geometryGeneration = 1;
    in.nonce = c.nonce;
    InputPermit permit = call(gate->authorizeInput(in));
    leases.push_back(call(gate->inputLease(permit)));
    for (const auto& l : leases) ASSERT_NE(l, nullptr);

    std::atomic<bool> invalidated{false};
    std::atomic<int> ranHere{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> committers;
    for (const auto& lease : leases) {
      // Each thread holds its own reference to its lease and spins on `go`, so that the commits
      // start together and meet the invalidation instead of finishing before it.
      committers.emplace_back([&, lease] {
        while (!go) std::this_thread::yield();
        lease->commit([&] {
          if (invalidated.load()) ++violations;  // guarded by the lease lock
          ++ranHere;
        });
      });
    }
    go = true;
    call(gate->setResizing(true));  // invalidates on the gate's thread
    // Set only after the invalidating call has returned. A body that sees it as true has therefore
    // run too late and counts as a violation; one that ran during the call is allowed.
    invalidated = true;
    for (auto& t : committers) t.join();
    committed += ranHere.load();
    // Every lease of the old epoch is dead now.
    for (const auto& l : leases) EXPECT_FALSE(l->commit([] {}));
  }
  EXPECT_EQ(violations, 0);
  // Not asserted: how many commits won the race (`committed`), which is up to the scheduler.
  (void)committed;
  // Dropping the guard lets io.run() return once its work is done; joining before that would block
  // for ever.
  guard.reset();
  gateThread.join();
}

}  // namespace
}  // namespace quavel

namespace quavel {
namespace {

// The interface lets a gate that never answers stand in; a budgeted caller gets
// nothing back after its budget and the hanging call is cancelled.
TEST(HangingGateTest, BudgetedCallsGiveUp) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  auto hanging = std::make_shared<testing::HangingSessionGate>();
  std::shared_ptr<SessionGateInterface> gate = hanging;
  // The outer optional tells whether the task has finished, the inner one whether the gate
  // answered. Giving up is thus an engaged value holding nullopt, distinct from still waiting.
  std::optional<std::optional<GateSnapshot>> outcome;
  spawnTask(io.get_executor(), [&, gate, clock]() -> asio::awaitable<void> {
    auto op = withBudget<GateSnapshot>(io.get_executor(), clock, 1.0, [gate] { return gate->evaluate(); });
    outcome = co_await std::move(op);
  });
  runUntilIdle(io);
  // With the clock still at 0 the one call has started and hangs, and the budget of 1 s has not
  // run out. Advancing by exactly 1.0 is enough to end it.
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(hanging->calls(), 1);
  clock->advance(1.0);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
}

}  // namespace
}  // namespace quavel
