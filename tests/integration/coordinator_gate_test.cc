// The coordinator over the real session gate on a manual clock. The gate's resets
// are what keeps a new browser from inheriting an old one's rights: after a
// takeover, a code reissue and a renegotiation, no frame and no input passes until
// the new peer's own viewport and health answer arrive; an old nonce never
// authorises input under a new generation; an expired token blocks with
// "authentication" and takes both leases away.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "async/manual_clock.h"
#include "runtime/runtime_coordinator.h"
#include "runtime/runtime_test_fakes.h"
#include "session/pairing.h"

namespace quavel {
namespace {

using namespace quavel::testing;

// A transport whose pushes count only when the gate grants and commits a media lease.
class LeasedTransport final : public MediaTransport {
 public:
  int committed = 0;
  std::optional<PeerContext> session;
  asio::awaitable<void> prepare(PeerContext peer, LocalCandidatePolicy) override {
    session = peer;
    co_return;
  }
  asio::awaitable<std::string> offer(PeerContext) override { co_return std::string("v=0"); }
  asio::awaitable<void> applyAnswer(std::string, PeerContext) override { co_return; }
  asio::awaitable<void> addICE(std::string, std::optional<std::string>, std::int32_t, PeerContext) override { co_return; }
  asio::awaitable<bool> mediaReady() override { co_return session.has_value(); }
  asio::awaitable<void> pushFrame(CapturedFrame frame, std::shared_ptr<SessionGateInterface> gate,
                                  std::uint64_t epoch) override {
    if (!session || session->generation != frame.generation) throw TransportError::stalePeer();
    auto leasing = gate->mediaLease(*session, epoch);
    auto lease = co_await std::move(leasing);
    if (!lease || !lease->commit([this] { ++committed; })) throw GateError::unauthorized();
  }
  asio::awaitable<void> close() override {
    session.reset();
    co_return;
  }
};

// A named coroutine: g++ 12 destroys by-value parameters of lambda coroutines twice.
asio::awaitable<bool> accept(std::shared_ptr<SessionGate> gate, ClientMessage m) {
  try {
    auto receiving = gate->receiveControl(std::move(m));
    co_await std::move(receiving);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

struct GateRig {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0, &io);
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<Hang> hang = std::make_shared<Hang>();
  std::shared_ptr<SessionGate> gate;
  std::shared_ptr<FakeSignaling> signaling = std::make_shared<FakeSignaling>(journal, hang);
  std::shared_ptr<LeasedTransport> transport = std::make_shared<LeasedTransport>();
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>(journal, hang);
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>(journal, hang);
  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  std::shared_ptr<SwitchablePermissions> probe = std::make_shared<SwitchablePermissions>();
  std::shared_ptr<RuntimeCoordinator> coordinator;
  std::vector<std::string> codes{"111111", "222222", "333333"};
  std::size_t nextCode = 0;
  std::int64_t frameTime = 0;

  GateRig() {
    auto clock = this->clock;
    Pairing pairing(clock->now(), [this] { return codes[std::min(nextCode++, codes.size() - 1)]; });
    gate = SessionGate::create(io.get_executor(), std::move(pairing), [clock] { return clock->now(); });
    RuntimeCoordinator::Collaborators c;
    c.gate = gate;
    c.signaling = signaling;
    c.transport = transport;
    c.displays = displays;
    c.capture = capture;
    c.pointer = PointerInjector::create(io.get_executor(), poster, probe);
    c.permissions = PermissionController::make(io.get_executor(), probe);
    c.clock = clock;
    c.hostAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
    c.usageSlot = "slot";
    coordinator = RuntimeCoordinator::create(io.get_executor(), std::move(c));
  }
  ~GateRig() {
    run(coordinator->stop());
    hang->release.set(true);
    clock->advance(60);
    settle();
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      runUntilIdle(io);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    runUntilIdle(io);
  }
  void advance(double s) {
    settle();
    clock->advance(s + 1e-9);
    settle();
  }
  void jump(double s) {
    settle();
    clock->jump(s);
    settle();
  }
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(op), [out](std::exception_ptr e, T v) {
      if (!e) *out = std::move(v);
    });
    settle();
    return *out;
  }
  void run(asio::awaitable<void> op) {
    asio::co_spawn(io, std::move(op), asio::detached);
    settle();
  }

  // What the signaling server does for a socket that claims a reservation.
  PeerContext connect(const std::string& token) {
    auto peer = run(gate->reservePeer(token));
    EXPECT_TRUE(peer);
    run(gate->peerConnected(*peer));
    signaling->push(SignalingEvent::peerConnected(*peer));
    settle();
    return *peer;
  }
  // A control message as the server passes it on: only what the gate accepted.
  void control(const PeerContext& peer, ClientMessage m) {
    m.sessionId = peer.sessionId;
    m.peerId = peer.peerId;
    m.generation = peer.generation;
    auto accepted = run(accept(gate, m));
    if (accepted.value_or(false)) signaling->push(SignalingEvent::control(peer, m));
    settle();
  }
  std::uint64_t seq = 0;
  void viewport(const PeerContext& peer, double w = 640, double h = 360) {
    ClientMessage m;
    m.type = ClientMessageType::viewport;
    m.seq = ++seq;
    m.widthCSS = w;
    m.heightCSS = h;
    m.dpr = 1;
    control(peer, m);
  }
  std::optional<std::string> lastNonce(const PeerContext& peer) const {
    for (auto it = signaling->sent.rbegin(); it != signaling->sent.rend(); ++it)
      if (it->second.type == HostMessageType::challenge && it->first.peerId == peer.peerId) return it->second.nonce;
    return std::nullopt;
  }
  // Waits for the next challenge to this peer and answers it.
  std::string answerHealth(const PeerContext& peer) {
    advance(RuntimeCoordinator::challengeInterval);
    auto nonce = lastNonce(peer);
    EXPECT_TRUE(nonce);
    ClientMessage m;
    m.type = ClientMessageType::health;
    m.seq = ++seq;
    m.nonce = nonce;
    m.visible = true;
    control(peer, m);
    advance(RuntimeCoordinator::watchdogInterval);  // the watchdog applies the answer
    return nonce.value_or("");
  }
  int pushFrames(int n) {
    const int before = transport->committed;
    for (int i = 0; i < n; ++i) {
      capture->emit(++frameTime);
      settle();
    }
    return transport->committed - before;
  }
  std::size_t tap(const PeerContext& peer, const std::string& nonce, std::uint64_t geometry) {
    ClientMessage m;
    m.type = ClientMessageType::input;
    m.sessionId = peer.sessionId;
    m.peerId = peer.peerId;
    m.generation = peer.generation;
    m.seq = ++seq;
    m.action = PointerAction::tap;
    m.x = 0.5;
    m.y = 0.5;
    m.geometryGeneration = geometry;
    m.nonce = nonce;
    nlohmann::json j;
    m.encode(j);
    const std::string text = j.dump();
    const auto before = poster->kinds.size();
    run(coordinator->receiveInput(std::vector<std::uint8_t>(text.begin(), text.end()), peer));
    return poster->kinds.size() - before;
  }
  std::set<GateBlocker> blockers() { return run(gate->evaluate())->blockers; }
  RuntimeSnapshot snapshot() { return *run(coordinator->snapshot()); }
};

TEST(CoordinatorGateTest, ANewPeerInheritsNothingFromTheOldOne) {
  GateRig rig;
  rig.run(rig.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
  auto token = rig.run(rig.gate->pair("111111"));
  ASSERT_TRUE(token);
  PeerContext a = rig.connect(*token);
  rig.viewport(a);
  const std::string nonceA = rig.answerHealth(a);
  ASSERT_EQ(rig.snapshot().phase, RuntimePhase::streaming);
  EXPECT_GT(rig.pushFrames(3), 0);
  EXPECT_GT(rig.tap(a, nonceA, 1), 0u);

  // Back-to-back messages are taken one at a time in order: neither makes the
  // other's evaluation stale, so both reach the display.
  {
    auto bytes = [&](PointerAction action) {
      ClientMessage m;
      m.type = ClientMessageType::input;
      m.sessionId = a.sessionId;
      m.peerId = a.peerId;
      m.generation = a.generation;
      m.seq = ++rig.seq;
      m.action = action;
      m.x = 0.25;
      m.y = 0.25;
      m.geometryGeneration = 1;
      m.nonce = nonceA;
      nlohmann::json j;
      m.encode(j);
      const std::string text = j.dump();
      return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    const auto before = rig.poster->kinds.size();
    asio::co_spawn(rig.io, rig.coordinator->receiveInput(bytes(PointerAction::down), a), asio::detached);
    asio::co_spawn(rig.io, rig.coordinator->receiveInput(bytes(PointerAction::up), a), asio::detached);
    rig.settle();
    ASSERT_EQ(rig.poster->kinds.size(), before + 2);
    EXPECT_EQ(rig.poster->kinds[before], PointerEventPlan::Kind::leftMouseDown);
    EXPECT_EQ(rig.poster->kinds.back(), PointerEventPlan::Kind::leftMouseUp);
  }

  // Takeover: a second socket claims the same session.
  PeerContext b = rig.connect(*token);
  ASSERT_NE(b.peerId, a.peerId);
  EXPECT_FALSE(rig.snapshot().mediaAllowed);
  EXPECT_EQ(rig.pushFrames(3), 0);
  EXPECT_EQ(rig.tap(a, nonceA, 1), 0u);  // the old peer's input
  EXPECT_EQ(rig.tap(b, nonceA, 1), 0u);  // the new peer with the old nonce
  auto blocked = rig.blockers();
  EXPECT_TRUE(blocked.count(GateBlocker::viewport) && blocked.count(GateBlocker::health));

  // Its own viewport alone is not enough; its own health answer opens media.
  rig.viewport(b);
  EXPECT_NE(rig.snapshot().phase, RuntimePhase::streaming);
  const std::string nonceB = rig.answerHealth(b);
  ASSERT_EQ(rig.snapshot().phase, RuntimePhase::streaming);
  EXPECT_GT(rig.pushFrames(3), 0);
  EXPECT_GT(rig.tap(b, nonceB, 1), 0u);

  // A renegotiation (resize): the old nonce and the old generation authorise nothing.
  ClientMessage resize;
  resize.type = ClientMessageType::resize;
  resize.seq = ++rig.seq;
  resize.widthCSS = 800;
  resize.heightCSS = 450;
  resize.dpr = 1;
  rig.control(b, resize);
  auto s = rig.snapshot();
  ASSERT_TRUE(s.peer);
  EXPECT_EQ(s.peer->generation, b.generation + 1);
  EXPECT_EQ(rig.tap(*s.peer, nonceB, 2), 0u);
  EXPECT_EQ(rig.tap(b, nonceB, 1), 0u);
  const std::string fresh = rig.answerHealth(*s.peer);
  EXPECT_GT(rig.tap(*s.peer, fresh, 2), 0u);

  // The session token expires: "authentication" blocks and both leases are gone.
  const std::uint64_t epoch = *rig.run(rig.gate->currentEpoch());
  rig.jump(12 * 3600 + 1);
  EXPECT_TRUE(rig.blockers().count(GateBlocker::authentication));
  EXPECT_TRUE(rig.snapshot().gateBlockers.count(GateBlocker::authentication));
  EXPECT_FALSE(rig.snapshot().mediaAllowed);
  EXPECT_FALSE(*rig.run(rig.gate->mediaLease(*s.peer, epoch)));
  EXPECT_EQ(rig.tap(*s.peer, fresh, 2), 0u);
}

TEST(CoordinatorGateTest, AReissuedCodeLeavesTheOldBrowserNothing) {
  GateRig rig;
  rig.run(rig.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
  auto token = rig.run(rig.gate->pair("111111"));
  PeerContext a = rig.connect(*token);
  rig.viewport(a);
  const std::string nonceA = rig.answerHealth(a);
  ASSERT_EQ(rig.snapshot().phase, RuntimePhase::streaming);

  auto code = rig.run(rig.coordinator->reissueCode());
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, "222222");
  EXPECT_TRUE(rig.journal->has("signaling.disconnect"));
  EXPECT_FALSE(*rig.run(rig.gate->holdsSession(*token)));
  EXPECT_FALSE(rig.run(rig.gate->reservePeer(*token)));  // the old cookie is refused
  EXPECT_EQ(rig.tap(a, nonceA, 1), 0u);
  EXPECT_EQ(rig.pushFrames(2), 0);

  auto fresh = rig.run(rig.gate->pair("222222"));
  ASSERT_TRUE(fresh);
  PeerContext b = rig.connect(*fresh);
  EXPECT_EQ(rig.pushFrames(2), 0);
  rig.viewport(b);
  rig.answerHealth(b);
  auto s = rig.snapshot();
  EXPECT_EQ(s.phase, RuntimePhase::streaming);
  EXPECT_EQ(s.geometryGeneration, 1u);  // the count started again on a new display
  EXPECT_GT(rig.pushFrames(2), 0);
}

}  // namespace
}  // namespace quavel
