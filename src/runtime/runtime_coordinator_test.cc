// The coordinator on a manual clock, over scripted neighbours: budgets, the gate
// lane, the stall, reissue, stop and display retirement, and the session paths.
#include "runtime/runtime_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "async/manual_clock.h"
#include "signaling/local_signaling_server.h"
#include "runtime/runtime_test_fakes.h"
#include "session/effect_lease.h"

namespace quavel {
namespace {

using namespace quavel::testing;

// Outcome of one spawned coroutine, shared between its completion handler and the test. While
// `done` is false the operation is still suspended, which is how the tests prove that a call
// waits. The error is kept instead of thrown, so a test can let the clock move on first and
// rethrow it when it wants the type.
template <class T>
struct Result {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

// Holds the io_context in a base class because StandIns takes it in its constructor. Bases are
// built in declaration order and before members, so a plain member of Rig would not exist yet when
// StandIns needs it. Destruction runs the other way round, so the loop also outlives the fakes.
struct RigLoop {
  asio::io_context io;
};

// One coordinator wired to the fakes of StandIns, with helpers that drive it from a single thread.
// A call is spawned, the loop is run until idle, and time passes when a test advances the manual
// clock, so a budget of seconds costs the test milliseconds.
struct Rig : RigLoop, StandIns {
  // Diagnostics lines in the order they were reported. Tests compare whole lines through
  // records(), or search for a prefix where the tail varies.
  std::vector<std::string> sink;
  std::vector<std::string> usage;  // "connected:P1", "blocked:health_lost", "stopped", ...
  // Declared after `sink` and `usage`, which its callbacks write to through the rig. Members are
  // destroyed in reverse, so this reference is dropped while both vectors still exist.
  std::shared_ptr<RuntimeCoordinator> coordinator;
  // The message builders below stamp this identity on what they make. It stays at generation 1
  // even after a resize has moved the live peer to generation 2, so a test that goes on after a
  // resize must set the generation itself.
  const PeerContext peer{"S", "P1", 1};

  explicit Rig(std::function<void(Rig&, RuntimeCoordinator::Collaborators&)> adjust = {}) : StandIns(io) {
    RuntimeCoordinator::Collaborators c;
    c.gate = gate;
    c.signaling = signaling;
    c.transport = transport;
    c.displays = displays;
    c.capture = capture;
    // The injector and the permission controller are built over the same probe. Setting
    // `probe->accessibility` in a test therefore changes what both of them see.
    c.pointer = PointerInjector::create(io.get_executor(), poster, probe);
    c.permissions = PermissionController::make(io.get_executor(), probe);
    c.clock = clock;
    c.hostAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
    c.diagnostics = [this](const std::string& line) { sink.push_back(line); };
    c.usageSlot = "slot-1";
    c.usageRecordedForTesting = [this](const std::string& slot, const UsageTelemetry::Event& e, double) {
      EXPECT_EQ(slot, "slot-1");
      switch (e.kind) {
        case UsageTelemetry::Event::Kind::connected: usage.push_back("connected:" + e.peer.peerId); break;
        case UsageTelemetry::Event::Kind::received: usage.push_back("received:" + e.peer.peerId); break;
        case UsageTelemetry::Event::Kind::blocked:
          usage.push_back("blocked:" + std::string(usageOutcomeRawValue(e.outcome)));
          break;
        case UsageTelemetry::Event::Kind::stopped: usage.push_back("stopped"); break;
      }
    };
    // Runs after the defaults are in place and before the coordinator is created, so a test can
    // replace a single collaborator and keep the rest. After create() has taken the moved struct,
    // a change to `c` would reach nobody.
    if (adjust) adjust(*this, c);
    coordinator = RuntimeCoordinator::create(io.get_executor(), std::move(c));
  }
  // Unwinds whatever the test left waiting while the fakes are still alive. Releasing `hang` lets
  // stuck fake calls return, and the jump of 60 seconds fires outstanding timers such as budgets
  // and display retirements, which are a few seconds long in these tests.
  ~Rig() {
    hang->release.set(true);
    settle();
    clock->advance(60);
    settle();
  }

  // Host addresses are read on a thread of their own; give such work a moment to post back.
  void settle() {
    // Four rounds of running the loop and sleeping 2 ms of real time, about 8 ms in all. The
    // manual clock does not move here. The final run after the loop picks up whatever another
    // thread posted during the last sleep.
    for (int i = 0; i < 4; ++i) {
      runUntilIdle(io);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    runUntilIdle(io);
  }
  void advance(double seconds) {
    // The clock runs the io_context after every firing, so work woken inside the
    // window can sleep again and fire in the same advance.
    settle();
    // The extra nanosecond keeps a deadline that falls exactly on the requested time from being
    // missed through floating-point rounding. Settling beforehand matters too: an operation that
    // has not yet armed its timer would otherwise start counting after the jump.
    clock->advance(seconds + 1e-9);
    settle();
  }

  // Starts the operation and runs it as far as it can get without time passing, so `done` right
  // after the call means that it needed no clock. The handler shares ownership of the result, so
  // it may complete after the test has dropped its pointer.
  template <class T>
  std::shared_ptr<Result<T>> spawn(asio::awaitable<T> op) {
    auto r = std::make_shared<Result<T>>();
    asio::co_spawn(io, std::move(op), [r](std::exception_ptr e, T v) {
      r->done = true;
      r->error = e;
      // On an exception asio hands over a default-made T. Leaving `value` empty then keeps that
      // placeholder from looking like a real answer.
      if (!e) r->value = std::move(v);
    });
    settle();
    return r;
  }
  // The completion handler of a void coroutine carries no value, hence a separate helper. `value`
  // becomes true even when the operation threw, so a test that cares about success has to look at
  // `error`.
  std::shared_ptr<Result<bool>> spawnVoid(asio::awaitable<void> op) {
    auto r = std::make_shared<Result<bool>>();
    asio::co_spawn(io, std::move(op), [r](std::exception_ptr e) {
      r->done = true;
      r->error = e;
      r->value = true;
    });
    settle();
    return r;
  }

  RuntimeSnapshot snapshot() {
    auto s = spawn(coordinator->snapshot());
    EXPECT_TRUE(s->done);
    // Falls back to a default snapshot when the read did not finish. The failed expectation above
    // is reported, and the test goes on without dereferencing an empty optional.
    return s->value.value_or(RuntimeSnapshot{});
  }
  // The ASSERT macros return from this helper alone, not from the test that called it. After a
  // failed start the test body keeps running and its later checks fail as well.
  void start() {
    auto r = spawn(coordinator->start(SignalingBinding{"127.0.0.1", 0}));
    ASSERT_TRUE(r->done);
    ASSERT_FALSE(r->error);
  }
  // Requires the stop to end without the clock moving. Tests that expect a stop to wait out its
  // budget spawn it themselves and advance the clock in steps.
  void stop() {
    auto r = spawnVoid(coordinator->stop());
    ASSERT_TRUE(r->done);
  }
  void connect(PeerContext p) {
    signaling->push(SignalingEvent::peerConnected(p));
    settle();
  }
  // A viewport message of the rig's peer. Resize tests take the same message and change its type,
  // since both kinds carry width, height and dpr.
  ClientMessage viewport(std::uint64_t seq, double w = 640, double h = 360, double dpr = 1) const {
    ClientMessage m;
    m.type = ClientMessageType::viewport;
    m.sessionId = peer.sessionId;
    m.peerId = peer.peerId;
    m.generation = peer.generation;
    m.seq = seq;
    m.widthCSS = w;
    m.heightCSS = h;
    m.dpr = dpr;
    return m;
  }
  // The bytes of one input-channel message of the rig's peer.
  std::vector<std::uint8_t> input(std::uint64_t seq, PointerAction action) const {
    ClientMessage m;
    m.type = ClientMessageType::input;
    m.sessionId = peer.sessionId;
    m.peerId = peer.peerId;
    m.generation = peer.generation;
    m.seq = seq;
    m.action = action;
    m.x = 0.5;
    m.y = 0.5;
    // Matches the geometry that stream() ends with, since the first bring-up is generation 1.
    // After a resize the count is 2, and input built here would name the earlier geometry.
    m.geometryGeneration = 1;
    m.nonce = "n";
    nlohmann::json j;
    m.encode(j);
    const std::string text = j.dump();
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  // Listening, a peer, the gate open, a viewport: a display is brought up.
  void stream() {
    // The blockers are cleared after the start and before the viewport arrives, because the
    // bring-up triggered by the viewport needs an open gate. The caller may set a hang before this
    // call to catch the bring-up itself, or after it to catch what follows.
    start();
    gate->blockers = {};
    connect(peer);
    // Sequence 3 comes back as the `requestSeq` of the geometry message or of an error, which lets
    // tests tie an answer to this viewport.
    signaling->push(SignalingEvent::control(peer, viewport(3)));
    settle();
  }
  // Counts whole-line matches, so a test can tell a record written once from one written twice or
  // not at all.
  long records(const std::string& text) const { return std::count(sink.begin(), sink.end(), text); }
  // A reception report of the rig's peer, handled.
  void reception(std::uint64_t seq, bool visible) {
    // Reception sequence numbers are judged apart from those of the viewport. The usage test sends
    // reception 1 after viewport 3 and it is still taken.
    ClientMessage m;
    m.type = ClientMessageType::reception;
    m.sessionId = peer.sessionId;
    m.peerId = peer.peerId;
    m.generation = peer.generation;
    m.seq = seq;
    m.visible = visible;
    signaling->push(SignalingEvent::control(peer, m));
    settle();
  }
  // The test lets go of the coordinator; what is left of it once the loop is idle.
  std::weak_ptr<RuntimeCoordinator> release() {
    // The weak pointer is taken before the reset, so its expiry shows that no suspended coroutine,
    // timer or handler still owns the coordinator. The clock is not advanced here, so an operation
    // that keeps it alive until a timeout would show up as a failure.
    std::weak_ptr<RuntimeCoordinator> weak = coordinator;
    coordinator.reset();
    settle();
    return weak;
  }
  // Fills in the kind and the peer. The caller adds what its kind needs, such as the payload of an
  // input message or the line of a diagnostic.
  TransportEvent transportEvent(TransportEvent::Kind kind) const {
    TransportEvent e;
    e.kind = kind;
    e.peer = peer;
    return e;
  }
};

// Whether a TCP connection to the loopback port is refused (nothing listens).
bool connectionRefused(std::uint16_t port) {
  // A private io_context and a blocking connect keep this probe independent of the rig's loop. The
  // kernel completes a loopback connection for a listening socket even while no handler runs, so a
  // listener that is merely idle is not taken for a closed one.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  // Errors other than a refusal give false, so a timeout or an unreachable address does not count
  // as proof that the port is closed.
  return ec == asio::error::connection_refused;
}

// Whether a new listener can take the port, as the next start of the slot would.
bool portBindable(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  // With reuse_address set, connections of the old listener that linger in TIME_WAIT do not make
  // the bind fail.
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(4, ec);
  // Later steps overwrite `ec`, so it holds the result of the bind, or of the listen when the bind
  // worked. A failed open still shows, because binding a closed acceptor fails.
  return !ec;
}

// The round trip proves that names and parser agree with each other. The second loop shows that
// the parser neither folds case nor trims spaces, so "STOPPED" and "listening " are refused like
// the empty string.
TEST(RuntimePhaseTest, RawValuesAreExact) {
  for (auto p : {RuntimePhase::idle, RuntimePhase::starting, RuntimePhase::listening, RuntimePhase::streaming,
                 RuntimePhase::resizing, RuntimePhase::stopped})
    EXPECT_EQ(runtimePhaseFromRaw(rawValue(p)), p);
  for (const char* bad : {"Idle", "STOPPED", "", " idle", "listening "}) EXPECT_FALSE(runtimePhaseFromRaw(bad)) << bad;
}

TEST(RuntimeSnapshotTest, EqualityOverRecordsAndBlockerSets) {
  RuntimeSnapshot a, b;
  // The two sets are filled in opposite order and still compare equal. The error lists checked
  // next are sensitive to their content.
  a.gateBlockers = {GateBlocker::peer, GateBlocker::health};
  b.gateBlockers = {GateBlocker::health, GateBlocker::peer};
  EXPECT_EQ(a, b);
  a.errors = {"x"};
  b.errors = {"y"};
  EXPECT_NE(a, b);
  // The blockers go in with viewport first and come out with authentication first, so the text
  // does not depend on the order in which they were gathered.
  EXPECT_EQ(blockerList({GateBlocker::viewport, GateBlocker::authentication, GateBlocker::peer}),
            "[\"authentication\", \"peer\", \"viewport\"]");
  EXPECT_EQ(blockerList({}), "[]");
}

TEST(RuntimeCoordinatorTest, StartListensOnceAndStopIsFinal) {
  Rig rig;
  // A snapshot can be read before any start. It reports the idle phase with blockers already
  // present, so nothing counts as allowed merely because the slot has not begun.
  auto before = rig.snapshot();
  EXPECT_EQ(before.phase, RuntimePhase::idle);
  EXPECT_EQ(before.gateBlockers,
            (std::set<GateBlocker>{GateBlocker::authentication, GateBlocker::peer, GateBlocker::permissions,
                                   GateBlocker::viewport}));
  rig.start();
  auto s = rig.snapshot();
  EXPECT_EQ(s.phase, RuntimePhase::listening);
  ASSERT_TRUE(s.endpoint);
  EXPECT_EQ(s.endpoint->port, 40000);
  EXPECT_EQ(s.pairingCode, "123456");
  EXPECT_TRUE(rig.gate->permissionsAllowed);
  // The stream is taken before the listener starts, so no event is lost.
  EXPECT_LT(rig.journal->indexOf("signaling.events"), rig.journal->indexOf("signaling.start"));

  // A second start while listening is refused with an error, and the endpoint of the first must
  // come through it unchanged.
  auto again = rig.spawn(rig.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
  ASSERT_TRUE(again->done);
  EXPECT_THROW(std::rethrow_exception(again->error), RuntimeError);
  EXPECT_EQ(rig.snapshot().endpoint, s.endpoint);

  rig.stop();
  auto after = rig.snapshot();
  EXPECT_EQ(after.phase, RuntimePhase::stopped);
  EXPECT_FALSE(after.pairingCode);
  EXPECT_FALSE(after.endpoint);
  // The same pair is expected from a coordinator that was stopped without a start. Permissions and
  // viewport are no longer listed once the slot has stopped.
  EXPECT_EQ(after.gateBlockers, (std::set<GateBlocker>{GateBlocker::authentication, GateBlocker::peer}));
  auto late = rig.spawn(rig.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
  try {
    std::rethrow_exception(late->error);
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.value(), RuntimeError::Case::alreadyStarted);
  }
}

TEST(RuntimeCoordinatorTest, ListenerFailureReturnsToIdleAndMissingPermissionsOnlyRecord) {
  Rig rig;
  // Lets two things go wrong in one start. The missing permission is recorded and the start goes
  // on, while the bind failure ends it, so the permission record must come first in `errors` and
  // the listener's last.
  rig.probe->accessibility = false;
  rig.signaling->startFailure = SignalingError::bindFailed("Address already in use");
  auto r = rig.spawn(rig.coordinator->start(SignalingBinding{"127.0.0.1", 8766}));
  ASSERT_TRUE(r->done);
  EXPECT_THROW(std::rethrow_exception(r->error), SignalingError);
  auto s = rig.snapshot();
  EXPECT_EQ(s.phase, RuntimePhase::idle);
  EXPECT_FALSE(s.endpoint);
  EXPECT_FALSE(rig.gate->permissionsAllowed);
  ASSERT_GE(s.errors.size(), 2u);
  EXPECT_EQ(s.errors.front(), "permissions not granted; media and input stay closed");
  // `rfind(text, 0) == 0` is a prefix test. The end of the line carries the detail of the error,
  // which is left out of the comparison.
  EXPECT_EQ(s.errors.back().rfind("listener failed: bindFailed", 0), 0u) << s.errors.back();

  // A failed start may be tried again; without permissions it still listens.
  rig.signaling->startFailure.reset();
  rig.start();
  EXPECT_EQ(rig.snapshot().phase, RuntimePhase::listening);
}

TEST(RuntimeCoordinatorTest, StopDuringStartSupersedesIt) {
  Rig rig;
  // Holds the start inside the listener's own start. The stop must finish without waiting for it,
  // and the start must notice on its return that it has been overtaken.
  rig.signaling->hangStart = true;
  auto starting = rig.spawn(rig.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
  EXPECT_FALSE(starting->done);
  auto stopping = rig.spawnVoid(rig.coordinator->stop());
  EXPECT_TRUE(stopping->done);
  rig.hang->release.set(true);
  rig.settle();
  ASSERT_TRUE(starting->done);
  try {
    std::rethrow_exception(starting->error);
    ADD_FAILURE() << "start did not fail";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.value(), RuntimeError::Case::superseded);
  }
  auto s = rig.snapshot();
  EXPECT_EQ(s.phase, RuntimePhase::stopped);
  EXPECT_EQ(rig.records("listener failed: superseded"), 1);
  // One stop comes from the stop itself. The other is for the listener whose start returned late:
  // without it that listener would remain open after the slot was stopped.
  EXPECT_GE(rig.journal->count("signaling.stop"), 2);
}

TEST(RuntimeCoordinatorTest, GateLaneWakesWaitersInArrivalOrder) {
  Rig rig;
  rig.start();
  std::vector<std::string> order;
  // One latch per call, so the test decides when each holder of the lane lets go. An operation
  // adds its name to `order` when it starts running, not when it is queued.
  std::vector<std::shared_ptr<OneShot<bool>>> gates;
  std::vector<std::shared_ptr<Result<std::string>>> calls;
  for (int i = 0; i < 4; ++i) {
    auto gate = std::make_shared<OneShot<bool>>();
    gates.push_back(gate);
    auto op = [gate, i, &order]() -> asio::awaitable<std::string> {
      order.push_back("run" + std::to_string(i));
      auto w = gate->wait();
      co_await std::move(w);
      co_return std::to_string(i);
    };
    calls.push_back(rig.spawn(rig.coordinator->gateLaneForTesting(op)));
  }
  EXPECT_EQ(order, std::vector<std::string>{"run0"});
  for (int i = 0; i < 4; ++i) {
    gates[i]->set(true);
    rig.settle();
    EXPECT_TRUE(calls[i]->done);
    // The lane helper puts "value:" before the operation's result. That tells a real answer apart
    // from "stalled", which it gives when the operation was not run.
    EXPECT_EQ(calls[i]->value, "value:" + std::to_string(i));
    // Each freeing of the lane lets exactly the oldest waiter in.
    EXPECT_EQ(order.size(), static_cast<std::size_t>(std::min(i + 2, 4)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"run0", "run1", "run2", "run3"}));
}

TEST(RuntimeCoordinatorTest, OverrunningEvaluationStallsTheSlotOnce) {
  Rig rig;
  rig.start();
  // Set after the start, so that listening works and it is the watchdog's evaluation that gets
  // stuck.
  rig.gate->hanging = {"evaluate"};
  std::vector<std::shared_ptr<Result<std::string>>> queued;
  rig.advance(0.25);  // the watchdog's first evaluation takes the lane and hangs
  EXPECT_EQ(rig.gate->evaluations, 1);
  for (int i = 0; i < 2; ++i) {
    auto op = []() -> asio::awaitable<std::string> { co_return std::string("called"); };
    queued.push_back(rig.spawn(rig.coordinator->gateLaneForTesting(op)));
  }
  EXPECT_FALSE(queued[0]->done);
  // The budget of the hung evaluation is one second. When it runs out, both queued calls are
  // answered with "stalled" at once instead of entering a lane whose holder may never return.
  rig.advance(1.0);
  for (auto& q : queued) {
    ASSERT_TRUE(q->done);
    EXPECT_EQ(q->value, "stalled");
  }
  rig.advance(2.0);  // many more watchdog passes: none asks the gate
  EXPECT_EQ(rig.gate->evaluations, 1);
  EXPECT_EQ(rig.records("gate authorization exceeded budget; stop and start required"), 1);
  EXPECT_TRUE(rig.journal->has("gate.suspend"));
  auto s = rig.snapshot();
  EXPECT_EQ(s.phase, RuntimePhase::listening);
  EXPECT_FALSE(s.pairingCode);
  EXPECT_FALSE(s.session);
  EXPECT_FALSE(s.mediaAllowed);
  EXPECT_EQ(s.gateBlockers, std::set<GateBlocker>{GateBlocker::stale});
  auto op = []() -> asio::awaitable<std::string> { co_return std::string("called"); };
  auto later = rig.spawn(rig.coordinator->gateLaneForTesting(op));
  EXPECT_EQ(later->value, "stalled");
  auto reissue = rig.spawn(rig.coordinator->reissueCode());
  ASSERT_TRUE(reissue->done);
  // There are two optionals here. The outer one says that the coroutine returned, and the inner
  // one says whether a new code was issued. A stalled slot answers, but with no code.
  EXPECT_FALSE(*reissue->value);
}

TEST(RuntimeCoordinatorTest, StallWhoseSuspendNeverReturnsIsRecorded) {
  Rig rig;
  rig.start();
  // Two hangs in a row. The epoch read uses up the first second and stalls the slot, then the
  // suspend that the stall asks for uses up a second budget of its own.
  rig.gate->hanging = {"currentEpoch", "suspend"};
  auto op = []() -> asio::awaitable<std::string> { co_return std::string("x"); };
  // An epoch read alone stalls the slot: a parked viewport's start reads it.
  rig.gate->blockers = {};
  rig.connect(rig.peer);
  rig.signaling->push(SignalingEvent::control(rig.peer, rig.viewport(1)));
  rig.settle();
  rig.advance(1.0);
  EXPECT_EQ(rig.records("gate authorization exceeded budget; stop and start required"), 1);
  // At one second the suspend has just been asked, so its record must not exist yet. It appears
  // after the next second, which shows that the two budgets run one after the other.
  EXPECT_EQ(rig.records("cleanup exceeded authorization timeout budget"), 0);
  rig.advance(1.0);
  EXPECT_EQ(rig.records("cleanup exceeded authorization timeout budget"), 1);
  auto s = rig.snapshot();
  EXPECT_FALSE(s.mediaAllowed);
  EXPECT_EQ(s.cleanupFailures, std::vector<std::string>{"cleanup exceeded authorization timeout budget"});
  EXPECT_EQ(rig.spawn(rig.coordinator->gateLaneForTesting(op))->value, "stalled");
}

TEST(RuntimeCoordinatorTest, SnapshotReadOverBudgetOnlyLeavesTheGateOut) {
  Rig rig;
  rig.start();
  // The snapshot asks the gate for the pairing code. When that read takes longer than a second,
  // the snapshot is answered without the gate's part, and no error is recorded because a slow read
  // does not stall the slot.
  rig.gate->hanging = {"pairingCode"};
  auto s = rig.spawn(rig.coordinator->snapshot());
  EXPECT_FALSE(s->done);
  rig.advance(1.0);
  ASSERT_TRUE(s->done);
  EXPECT_FALSE(s->value->pairingCode);
  EXPECT_FALSE(s->value->session);
  EXPECT_EQ(s->value->phase, RuntimePhase::listening);
  EXPECT_TRUE(s->value->errors.empty());
  rig.gate->hanging.clear();
  EXPECT_EQ(rig.snapshot().pairingCode, "123456");  // not stalled
  // A gate that keeps hanging is asked by a few reads at once, not by every refresh.
  rig.gate->hanging = {"pairingCode"};
  for (int i = 0; i < 12; ++i) {
    auto later = rig.spawn(rig.coordinator->snapshot());
    rig.advance(1.0);
    ASSERT_TRUE(later->done);
    EXPECT_FALSE(later->value->pairingCode);
  }
  // The count also includes the two reads made before the loop. It still has to stay below 12, so
  // most refreshes in the loop were answered without adding another stuck call to the gate.
  const long asked = rig.journal->count("gate.pairingCode");
  auto capped = rig.spawn(rig.coordinator->snapshot());
  EXPECT_TRUE(capped->done);  // answered at once, without the gate
  EXPECT_EQ(rig.journal->count("gate.pairingCode"), asked);
  EXPECT_LT(asked, 12);
}

TEST(RuntimeCoordinatorTest, ReissueGivesANewCodeAndRefusesWhenItCannot) {
  Rig rig;
  auto idle = rig.spawn(rig.coordinator->reissueCode());
  rig.start();
  rig.connect(rig.peer);
  auto fresh = rig.spawn(rig.coordinator->reissueCode());
  ASSERT_TRUE(fresh->done);
  EXPECT_EQ(*fresh->value, "654321");
  EXPECT_TRUE(rig.journal->has("signaling.disconnect"));
  // The session is revoked before the peer is disconnected, so the old browser cannot come back on
  // its old session in between.
  EXPECT_LT(rig.journal->indexOf("gate.revokeSession"), rig.journal->indexOf("signaling.disconnect"));
  EXPECT_FALSE(rig.snapshot().peer);

  // Holds the first reissue at its revoke step. The second call must give up at once with no code
  // instead of queueing behind it, since two runs would revoke and disconnect twice.
  rig.gate->hanging = {"revokeSession"};
  auto first = rig.spawn(rig.coordinator->reissueCode());
  EXPECT_FALSE(first->done);
  auto second = rig.spawn(rig.coordinator->reissueCode());
  ASSERT_TRUE(second->done);
  EXPECT_FALSE(*second->value);  // another reissue runs
  rig.hang->release.set(true);
  rig.settle();
  EXPECT_TRUE(first->done);

  rig.stop();
  auto stopped = rig.spawn(rig.coordinator->reissueCode());
  ASSERT_TRUE(stopped->done);
  EXPECT_FALSE(*stopped->value);
}

TEST(RuntimeCoordinatorTest, ReissueCleanupOverItsBudgetStallsTheSlot) {
  Rig rig;
  rig.displays->hangCreate = true;
  rig.stream();  // the bring-up is stuck in display creation
  ASSERT_TRUE(rig.journal->has("displays.create"));
  auto reissue = rig.spawn(rig.coordinator->reissueCode());
  // The cleanup budget of a reissue is 2 seconds. The call is still pending at 1.9 and has
  // returned at 2.1.
  rig.advance(1.9);
  EXPECT_FALSE(reissue->done);
  rig.advance(0.2);
  ASSERT_TRUE(reissue->done);
  EXPECT_FALSE(*reissue->value);
  EXPECT_EQ(rig.records("cleanup exceeded reissue budget; stop and start required"), 1);
  EXPECT_FALSE(rig.journal->has("signaling.disconnect"));  // the old peer is not disconnected
  auto s = rig.snapshot();
  EXPECT_FALSE(s.pairingCode);
  EXPECT_EQ(s.gateBlockers, std::set<GateBlocker>{GateBlocker::stale});
  EXPECT_FALSE(s.cleanupFailures.empty());
  EXPECT_FALSE(*rig.spawn(rig.coordinator->reissueCode())->value);
}

TEST(RuntimeCoordinatorTest, ReissueRetiresTheDisplayBeforeTheCountRestarts) {
  Rig rig;
  rig.stream();
  ASSERT_EQ(rig.displays->created.size(), 1u);
  EXPECT_EQ(rig.snapshot().geometryGeneration, 1u);
  auto reissue = rig.spawn(rig.coordinator->reissueCode());
  ASSERT_TRUE(reissue->done);
  auto s = rig.snapshot();
  // The count goes back to 0 for the new session. The display made under generation 1 is retired
  // rather than dropped, and is invalidated once it is six seconds old.
  EXPECT_EQ(s.geometryGeneration, 0u);
  EXPECT_FALSE(s.displayID);
  EXPECT_EQ(s.phase, RuntimePhase::listening);
  rig.advance(6.0);
  EXPECT_TRUE(rig.displays->created[0]->invalidated);
}

TEST(RuntimeCoordinatorTest, DisplayIsReleasedOnlyOnceSixSecondsOld) {
  Rig rig;
  rig.stream();
  ASSERT_EQ(rig.displays->created.size(), 1u);
  auto display = rig.displays->created[0];
  EXPECT_EQ(rig.snapshot().phase, RuntimePhase::streaming);
  EXPECT_EQ(rig.snapshot().displayID, display->displayID());
  rig.advance(2.0);
  rig.gate->blockers = {GateBlocker::peer};
  rig.stop();
  EXPECT_FALSE(display->invalidated);
  // The deferral is the six-second minimum less the age: 6.0 - 2.0 = 4.0. With 3.9 more seconds
  // the age is 5.9 and the display is kept, and another 0.2 brings it to 6.1 and releases it.
  EXPECT_EQ(rig.records("display 100 is 2.0s old; release deferred 4.0s"), 1);
  auto waiting = rig.spawnVoid(rig.coordinator->awaitDisplayRetirements());
  rig.advance(3.9);
  EXPECT_FALSE(display->invalidated);
  EXPECT_FALSE(waiting->done);
  rig.advance(0.2);
  EXPECT_TRUE(display->invalidated);
  EXPECT_TRUE(waiting->done);
  // The stop's steps in their order: the listener ends before anything that may hang is awaited.
  const auto& j = *rig.journal;
  EXPECT_LT(j.indexOf("gate.close"), j.indexOf("signaling.stop"));
  EXPECT_LT(j.indexOf("capture.stop"), j.indexOf("signaling.stop"));
}

TEST(RuntimeCoordinatorTest, StuckBringUpEndsTheStopAfterItsBudgetWithThePortFree) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> hang;
  };
  const std::vector<Case> cases{
      {"display creation", [](Rig& r) { r.displays->hangCreate = true; }},
      {"geometry registration", [](Rig& r) { r.gate->hanging = {"setGeometryGeneration"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The hang is set before stream(), because the bring-up itself has to get stuck. The stop then
    // finds an unfinished bring-up that it can wait for but not end.
    c.hang(rig);
    rig.stream();
    auto stopping = rig.spawnVoid(rig.coordinator->stop());
    EXPECT_FALSE(stopping->done);
    EXPECT_TRUE(rig.journal->has("signaling.stop"));  // the port is free already
    rig.advance(1.9);
    EXPECT_FALSE(stopping->done);
    rig.advance(0.2);
    ASSERT_TRUE(stopping->done);
    EXPECT_EQ(rig.records("cleanup exceeded 2.0s budget; stopped with unfinished cleanup"), 1);
    auto s = rig.snapshot();
    EXPECT_EQ(s.phase, RuntimePhase::stopped);
    // Running over the budget counts as one cleanup failure, however many steps were still open
    // behind it.
    EXPECT_EQ(s.cleanupFailures.size(), 1u);
    // A second stop returns at once.
    EXPECT_TRUE(rig.spawnVoid(rig.coordinator->stop())->done);
    // The viewport's handling no longer waits for the stuck bring-up, and the
    // bring-up itself holds nothing of the coordinator while it waits.
    EXPECT_TRUE(rig.release().expired());
  }
}

TEST(RuntimeCoordinatorTest, StopOfANeverStartedCoordinator) {
  Rig rig;
  auto a = rig.spawnVoid(rig.coordinator->stop());
  auto b = rig.spawnVoid(rig.coordinator->stop());
  EXPECT_TRUE(a->done && b->done);
  // The steps of a stop run even when nothing was started, and exactly once although stop was
  // called twice. Neither call may leave a diagnostics line.
  for (const char* call : {"gate.close", "transport.close", "capture.stop", "signaling.stop"})
    EXPECT_EQ(rig.journal->count(call), 1) << call;
  EXPECT_TRUE(rig.sink.empty());
  auto s = rig.snapshot();
  EXPECT_EQ(s.phase, RuntimePhase::stopped);
  EXPECT_EQ(s.gateBlockers, (std::set<GateBlocker>{GateBlocker::authentication, GateBlocker::peer}));
}

TEST(RuntimeCoordinatorTest, CaptureStopFailureIsACleanupFailure) {
  Rig rig;
  rig.stream();
  // This stop answers with an error instead of hanging, so the coordinator's stop ends without the
  // clock moving and keeps the failure for the snapshot.
  rig.capture->failStop = true;
  rig.stop();
  auto s = rig.snapshot();
  ASSERT_FALSE(s.cleanupFailures.empty());
  EXPECT_EQ(s.cleanupFailures.back(), "capture stop failed: unavailable");
  // Records scroll out of the ring; cleanup failures do not.
  EXPECT_TRUE(isCleanupFailureRecord("button release failed: unavailable"));
  EXPECT_FALSE(isCleanupFailureRecord("frame refused: stalePeer"));
}

// --- session paths --------------------------------------------------------

TEST(RuntimeCoordinatorSessionTest, HelloCarriesGeometryOnlyAfterABringUp) {
  Rig rig;
  rig.start();
  rig.connect(rig.peer);
  auto hellos = rig.signaling->sentOfType(HostMessageType::hello);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_FALSE(hellos[0].geometry);
  rig.gate->blockers = {};
  rig.signaling->push(SignalingEvent::control(rig.peer, rig.viewport(3)));
  rig.settle();
  auto geometry = rig.signaling->sentOfType(HostMessageType::geometry);
  ASSERT_EQ(geometry.size(), 1u);
  // The first bring-up gets generation 1, and `requestSeq` repeats the viewport's sequence 3. The
  // browser needs both to match the geometry with what it asked for.
  EXPECT_EQ(geometry[0].geometry->geometryGeneration, 1u);
  EXPECT_EQ(geometry[0].geometry->requestSeq, 3u);
  EXPECT_EQ(rig.signaling->sentOfType(HostMessageType::offer).size(), 1u);
  EXPECT_EQ(rig.transport->policy->hostAddresses, std::set<std::string>{"127.0.0.1"});
  // A disconnect keeps the display; the next peer's hello repeats the geometry.
  rig.signaling->push(SignalingEvent::peerDisconnected(rig.peer));
  rig.settle();
  EXPECT_TRUE(rig.snapshot().displayID);
  PeerContext next{"S", "P2", 1};
  rig.connect(next);
  hellos = rig.signaling->sentOfType(HostMessageType::hello);
  ASSERT_EQ(hellos.size(), 2u);
  ASSERT_TRUE(hellos[1].geometry);
  EXPECT_EQ(hellos[1].geometry->geometryGeneration, 1u);
}

TEST(RuntimeCoordinatorSessionTest, LocalCandidatesWaitForTheOfferOfTheirNegotiation) {
  Rig rig;
  auto candidate = [](const PeerContext& p, const std::string& line) {
    TransportEvent e;
    e.kind = TransportEvent::Kind::localCandidate;
    e.peer = p;
    e.candidate = line;
    e.sdpMid = "0";
    return e;
  };
  // The transport reports candidates while it makes the offer, before the
  // coordinator has sent it, as the runtime wrapper hands them on.
  rig.transport->duringOffer = [&](const PeerContext& p) {
    // The candidates are spawned, not awaited, because this hook runs while the transport is still
    // making the offer. They reach the coordinator during the negotiation and must be held until
    // the offer has gone out.
    for (const char* line : {"candidate:1", "candidate:2"})
      asio::co_spawn(rig.io, rig.coordinator->receive(candidate(p, line)), asio::detached);
  };
  rig.stream();
  std::vector<std::string> order;
  // The journal of sent messages is reduced to offers and candidates, so the comparison covers
  // their relative order and ignores hellos and geometry.
  for (const auto& [p, m] : rig.signaling->sent)
    if (m.type == HostMessageType::offer || m.type == HostMessageType::iceCandidate)
      order.push_back(m.type == HostMessageType::offer ? "offer" : *m.candidate);
  EXPECT_EQ(order, (std::vector<std::string>{"offer", "candidate:1", "candidate:2"}));
  // Once the offer is out, later candidates go at once.
  rig.spawnVoid(rig.coordinator->receive(candidate(rig.peer, "candidate:3")));
  ASSERT_EQ(rig.signaling->sentOfType(HostMessageType::iceCandidate).size(), 3u);
  EXPECT_EQ(rig.signaling->sentOfType(HostMessageType::iceCandidate).back().candidate, "candidate:3");

  // A negotiation whose offer is never sent sends none of its candidates; the
  // ones held go with it, and so do candidates beyond the limit.
  ClientMessage resize = rig.viewport(8, 1024, 600, 2);
  resize.type = ClientMessageType::resize;
  rig.transport->duringOffer = [&](const PeerContext& p) {
    // Seventy candidates are more than the coordinator holds before an offer, so at least one is
    // recorded as refused. The exact limit is left open by the check.
    for (int i = 0; i < 70; ++i)
      asio::co_spawn(rig.io, rig.coordinator->receive(candidate(p, "late:" + std::to_string(i))), asio::detached);
    rig.signaling->failSends = true;  // the offer cannot be sent
  };
  rig.signaling->push(SignalingEvent::control(rig.peer, resize));
  rig.settle();
  EXPECT_EQ(rig.signaling->sentOfType(HostMessageType::iceCandidate).size(), 3u);
  EXPECT_GE(rig.records("local candidate not signaled: too many candidates before the offer"), 1);
  EXPECT_EQ(rig.records("resize failed: stalePeer"), 1);
  rig.signaling->failSends = false;
  // Generation 2 belongs to the resize whose offer failed. Sending works again by now, yet the
  // candidate must stay unsent, since the browser has no offer to apply it to.
  rig.spawnVoid(rig.coordinator->receive(candidate(PeerContext{"S", "P1", 2}, "after")));
  EXPECT_EQ(rig.signaling->sentOfType(HostMessageType::iceCandidate).size(), 3u);
}

TEST(RuntimeCoordinatorSessionTest, DisconnectOfAnotherPeerIsDropped) {
  Rig rig;
  rig.stream();
  rig.signaling->push(SignalingEvent::peerDisconnected(PeerContext{"S", "OTHER", 1}));
  rig.settle();
  EXPECT_EQ(rig.snapshot().phase, RuntimePhase::streaming);
  // A disconnect is matched by session and peer id, not by generation. Generation 9 against the
  // live 1 still ends the stream, while the same event for another id does not.
  rig.signaling->push(SignalingEvent::peerDisconnected(PeerContext{"S", "P1", 9}));  // same id, other generation
  rig.settle();
  EXPECT_EQ(rig.snapshot().phase, RuntimePhase::listening);
}

TEST(RuntimeCoordinatorSessionTest, ChallengesFollowTheHelloEveryInterval) {
  Rig rig;
  rig.start();
  rig.connect(rig.peer);
  EXPECT_TRUE(rig.signaling->sentOfType(HostMessageType::challenge).empty());
  rig.advance(0.25);
  EXPECT_EQ(rig.signaling->sentOfType(HostMessageType::challenge).size(), 1u);
  rig.advance(0.5);
  EXPECT_EQ(rig.signaling->sentOfType(HostMessageType::challenge).size(), 3u);
  rig.connect(PeerContext{"S", "P2", 1});  // the old loop ends, a new one starts
  rig.advance(0.25);
  auto challenges = rig.signaling->sentOfType(HostMessageType::challenge);
  // Three challenges went to P1 and one to P2. Had the loop of P1 kept running after the
  // replacement, there would be five.
  EXPECT_EQ(challenges.size(), 4u);
  EXPECT_EQ(challenges.back().peerId, "P2");
}

TEST(RuntimeCoordinatorSessionTest, FramesOfAnotherGenerationAreDroppedAndTheMailboxMovesOn) {
  Rig rig;
  rig.stream();
  ASSERT_TRUE(rig.capture->onFrame);
  rig.capture->emit(1, 99);  // wrong generation: dropped without a push
  rig.settle();
  EXPECT_EQ(rig.transport->pushed, 0);
  // The dropped frame must also free the mailbox. If it stayed marked as busy, this frame would
  // never be taken and `pushed` would remain 0.
  rig.capture->emit(2);
  rig.settle();
  EXPECT_EQ(rig.transport->pushed, 1);
  rig.capture->emit(3);
  rig.settle();
  EXPECT_EQ(rig.transport->pushed, 2);
  long firstFrame = 0;
  // The record ends in details that differ from run to run of the code, so it is counted by
  // prefix. Two frames are pushed and one record is expected.
  for (const auto& r : rig.sink) firstFrame += r.rfind("first frame submitted ", 0) == 0;
  EXPECT_EQ(firstFrame, 1);
}

TEST(RuntimeCoordinatorSessionTest, ViewportWhileCapturingIsIgnoredAndUnusableOneRecorded) {
  Rig rig;
  rig.stream();
  // A viewport with another size does not resize a running stream. No second display is made,
  // because a change of size has to come as a resize message.
  rig.signaling->push(SignalingEvent::control(rig.peer, rig.viewport(4, 800, 600)));
  rig.settle();
  EXPECT_EQ(rig.displays->created.size(), 1u);
  auto bad = rig.viewport(5);
  bad.dpr.reset();
  // The peer is disconnected first so that capture is off. While capturing, the viewport without
  // dpr would be ignored before its dimensions were looked at, and nothing would be recorded.
  rig.signaling->push(SignalingEvent::peerDisconnected(rig.peer));
  rig.connect(rig.peer);
  rig.signaling->push(SignalingEvent::control(rig.peer, bad));
  rig.settle();
  EXPECT_EQ(rig.records("viewport rejected: unusable dimensions"), 1);
}

TEST(RuntimeCoordinatorSessionTest, ResizeBringsUpANewDisplayAndAnswersWithTheNextGeneration) {
  Rig rig;
  rig.stream();
  ClientMessage resize = rig.viewport(8, 1024, 600, 2);
  resize.type = ClientMessageType::resize;
  rig.signaling->push(SignalingEvent::control(rig.peer, resize));
  rig.settle();
  ASSERT_EQ(rig.displays->created.size(), 2u);
  auto results = rig.signaling->sentOfType(HostMessageType::resizeResult);
  ASSERT_EQ(results.size(), 1u);
  // The answer is addressed to generation 1, which the browser still uses, and names generation 2
  // as the one to go on with. The width shows the scaling: 1024 CSS pixels at dpr 2 make 2048
  // display pixels.
  EXPECT_EQ(results[0].generation, 1u);
  EXPECT_EQ(results[0].nextGeneration, 2u);
  EXPECT_EQ(results[0].geometry->geometryGeneration, 2u);
  EXPECT_EQ(results[0].geometry->displayPixels.width, 2048u);
  auto s = rig.snapshot();
  EXPECT_EQ(s.phase, RuntimePhase::streaming);
  EXPECT_EQ(s.peer->generation, 2u);
  EXPECT_EQ(s.displayID, rig.displays->created[1]->displayID());
  // Both displays are held for a while, but age alone does not end one. The replaced display goes
  // at six seconds, and the one in use stays.
  rig.advance(6.0);
  EXPECT_TRUE(rig.displays->created[0]->invalidated);
  EXPECT_FALSE(rig.displays->created[1]->invalidated);
}

TEST(RuntimeCoordinatorSessionTest, GeometryDriftClosesMediaUntilAResize) {
  Rig rig;
  rig.stream();
  // One unit of drift is enough. The next watchdog pass, 0.25 seconds later, compares the display
  // with what was negotiated and closes media.
  rig.displays->created[0]->widthDrift = 1;
  rig.advance(0.25);
  EXPECT_EQ(rig.records("display geometry changed since negotiation; input and media closed until resize"), 1);
  auto errors = rig.signaling->sentOfType(HostMessageType::error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, "geometry-changed");
  // No message of the browser caused this error, so there is no sequence number to answer.
  EXPECT_FALSE(errors.back().requestSeq);
  auto s = rig.snapshot();
  EXPECT_FALSE(s.mediaAllowed);
  EXPECT_TRUE(s.displayID);  // kept for the resize
}

TEST(RuntimeCoordinatorSessionTest, InputIsInjectedAndARefusalReleasesTheButton) {
  Rig rig;
  rig.stream();
  rig.spawnVoid(rig.coordinator->receiveInput(rig.input(10, PointerAction::down), rig.peer));
  ASSERT_FALSE(rig.poster->kinds.empty());
  EXPECT_EQ(rig.poster->kinds.back(), PointerEventPlan::Kind::leftMouseDown);
  rig.probe->accessibility = false;  // the injector refuses the next event
  rig.gate->blockers = {};
  rig.spawnVoid(rig.coordinator->receiveInput(rig.input(11, PointerAction::move), rig.peer));
  // The refused move posts a button release in its place. Without it the host would be left with
  // the left button held down, as the press at sequence 10 had already gone through.
  EXPECT_EQ(rig.poster->kinds.back(), PointerEventPlan::Kind::leftMouseUp);
  std::vector<std::uint8_t> junk{'{', 'x'};
  rig.probe->accessibility = true;
  rig.spawnVoid(rig.coordinator->receiveInput(junk, rig.peer));
  EXPECT_EQ(rig.records("input payload rejected"), 1);
}

TEST(RuntimeCoordinatorSessionTest, EventsDuringAReissueAreDroppedButTheStreamEndStillCloses) {
  Rig rig;
  rig.stream();
  rig.gate->hanging = {"revokeSession"};
  auto reissue = rig.spawn(rig.coordinator->reissueCode());
  EXPECT_FALSE(reissue->done);
  // Taken while the reissue is held, to show that the new peer's connect adds no hello. The end of
  // the event stream is treated differently, because after it no later event could close the
  // media.
  const auto hellos = rig.signaling->sentOfType(HostMessageType::hello).size();
  rig.connect(PeerContext{"S", "P9", 1});  // dropped: no hello
  EXPECT_EQ(rig.signaling->sentOfType(HostMessageType::hello).size(), hellos);
  rig.signaling->stream.finish();
  rig.settle();
  EXPECT_EQ(rig.snapshot().phase, RuntimePhase::listening);  // the stream's end closed effects
  rig.hang->release.set(true);
  rig.settle();
  EXPECT_TRUE(reissue->done);
}

TEST(RuntimeCoordinatorSessionTest, ReceptionReportsFollowTheirSequenceAndRate) {
  Rig rig;
  rig.stream();
  auto reception = [&](std::uint64_t seq, bool visible) { rig.reception(seq, visible); };
  // The stream has already caused evaluations, so the test counts from here.
  const int before = rig.gate->evaluations;
  reception(5, true);
  EXPECT_EQ(rig.gate->evaluations, before + 1);
  reception(5, true);  // not newer
  reception(4, true);
  EXPECT_EQ(rig.gate->evaluations, before + 1);
  // The clock is moved by hand, and by 0.2 seconds in total, so the watchdog's own evaluation at
  // 0.25 cannot add to the count. The rate is measured from the last report taken: sequence 6,
  // refused at 0.1, does not push the wait for sequence 7 further back.
  rig.clock->advance(0.1);
  reception(6, true);  // within 0.2 s of the last one taken
  EXPECT_EQ(rig.gate->evaluations, before + 1);
  rig.clock->advance(0.1 + 1e-9);
  reception(7, true);
  EXPECT_EQ(rig.gate->evaluations, before + 2);
  reception(8, false);  // hidden: no evaluation
  EXPECT_EQ(rig.gate->evaluations, before + 2);
}

TEST(RuntimeCoordinatorSessionTest, ADisplayRefusedRightAfterCreationIsRetiredAtSixSeconds) {
  Rig rig;
  rig.start();
  rig.gate->blockers = {};
  rig.connect(rig.peer);
  // Keeps creation pending so that the gate can close in the middle of it. The display that then
  // appears must not be adopted, but it still has to live its six seconds before it is released.
  rig.displays->hangCreate = true;
  rig.signaling->push(SignalingEvent::control(rig.peer, rig.viewport(3)));
  rig.settle();
  rig.gate->blockers = {GateBlocker::health};  // the gate closes while the display is being made
  rig.hang->release.set(true);
  rig.settle();
  ASSERT_EQ(rig.displays->created.size(), 1u);
  auto display = rig.displays->created[0];
  EXPECT_FALSE(rig.snapshot().displayID);
  auto errors = rig.signaling->sentOfType(HostMessageType::error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, "unavailable");
  // This error answers a request, so it carries the viewport's sequence 3, unlike the one sent
  // when a display drifts.
  EXPECT_EQ(errors.back().requestSeq, 3u);
  EXPECT_EQ(rig.records("start failed: superseded"), 1);
  rig.advance(5.9);
  EXPECT_FALSE(display->invalidated);
  rig.advance(0.2);
  EXPECT_TRUE(display->invalidated);
}

TEST(RuntimeCoordinatorSessionTest, InputOfOnePeerIsTakenOneMessageAtATime) {
  Rig rig;
  rig.stream();
  rig.gate->hanging = {"authorizeInput"};
  auto first = rig.spawnVoid(rig.coordinator->receiveInput(rig.input(20, PointerAction::move), rig.peer));
  // Read after the first message has got as far as its authorization. An unchanged count later
  // proves that the second message has not even begun its checks.
  const long epochReads = rig.journal->count("gate.currentEpoch");
  auto second = rig.spawnVoid(rig.coordinator->receiveInput(rig.input(21, PointerAction::move), rig.peer));
  // The second message waits whole: not even its first epoch read starts.
  EXPECT_EQ(rig.journal->count("gate.currentEpoch"), epochReads);
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);
  rig.hang->release.set(true);
  rig.settle();
  EXPECT_TRUE(first->done && second->done);
  EXPECT_EQ(rig.journal->count("gate.authorizeInput"), 2);
}

// --- neighbours that never answer ----------------------------------------

TEST(RuntimeCoordinatorHangTest, StopEndsTheListenerWhateverElseHangs) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> hang;
  };
  const std::vector<Case> cases{
      {"gate close", [](Rig& r) { r.gate->hanging = {"close"}; }},
      {"transport close", [](Rig& r) { r.transport->hangClose = true; }},
      {"capture stop", [](Rig& r) { r.capture->hangStop = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<LocalSignalingServer> server;
    // This case uses the real signaling server on a real loopback port, with the fake gate behind
    // it. That is needed to show that the port is let go, which a fake server could not prove.
    Rig rig([&](Rig& r, RuntimeCoordinator::Collaborators& collaborators) {
      LocalSignalingServer::Options options;
      options.gate = r.gate;
      options.bundle = ResourceBundle(std::string(QUAVEL_STAGE_DIR) + "/share/quavel");
      server = LocalSignalingServer::create(r.io.get_executor(), std::move(options));
      collaborators.signaling = server;
    });
    // Started by hand and not through start(), because the test needs the port that the system
    // chose for port 0.
    auto started = rig.spawn(rig.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
    ASSERT_TRUE(started->done);
    ASSERT_TRUE(started->value) << describeFailure(started->error);
    const std::uint16_t port = started->value->port;
    ASSERT_FALSE(connectionRefused(port));
    rig.settle();
    // Set once the server listens, so the hang hits the stop and not the start.
    c.hang(rig);
    auto stopping = rig.spawnVoid(rig.coordinator->stop());
    rig.advance(1.9);
    EXPECT_FALSE(stopping->done);
    rig.advance(0.2);
    ASSERT_TRUE(stopping->done);
    EXPECT_EQ(rig.records("cleanup exceeded 2.0s budget; stopped with unfinished cleanup"), 1);
    rig.settle();
    // Nothing listens any more (a browser's /pair is refused), and the next
    // start can bind the same port at once.
    EXPECT_TRUE(connectionRefused(port));
    EXPECT_TRUE(portBindable(port));
    auto s = rig.snapshot();
    EXPECT_EQ(s.phase, RuntimePhase::stopped);
    EXPECT_FALSE(s.endpoint);
    server.reset();
    EXPECT_TRUE(rig.release().expired());
  }
}

TEST(RuntimeCoordinatorHangTest, StopWhoseServerNeverAnswersReturnsWithinItsBudget) {
  Rig rig;
  rig.stream();
  rig.signaling->hangStop = true;
  auto stopping = rig.spawnVoid(rig.coordinator->stop());
  rig.advance(1.9);
  EXPECT_FALSE(stopping->done);
  rig.advance(0.2);
  ASSERT_TRUE(stopping->done);
  EXPECT_EQ(rig.records("cleanup exceeded 2.0s budget; stopped with unfinished cleanup"), 1);
  EXPECT_EQ(rig.journal->count("signaling.stop"), 1);  // asked once, not again by the stop
  // The usage event for the stop must be reported even though the server never answered.
  EXPECT_EQ(rig.usage.back(), "stopped");
  EXPECT_TRUE(rig.release().expired());
}

// Revoking and disconnecting are cleanup and share a budget of 2 seconds, with a record of their
// own. Fetching the new code gets 1 second and leaves no cleanup record. All four cases end with
// the slot stalled and no code.
TEST(RuntimeCoordinatorHangTest, ReissueReturnsWithinItsBudgetAndTheSlotStallsWhatHangs) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> hang;
    double budget;
    bool cleanupRecord;
  };
  const std::vector<Case> cases{
      {"gate revokeSession", [](Rig& r) { r.gate->hanging = {"revokeSession"}; }, 2.0, true},
      {"server disconnect", [](Rig& r) { r.signaling->hangDisconnect = true; }, 2.0, true},
      {"gate reissueCode", [](Rig& r) { r.gate->hanging = {"reissueCode"}; }, 1.0, false},
      {"gate pairingCode", [](Rig& r) { r.gate->hanging = {"pairingCode"}; }, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.stream();
    c.hang(rig);
    auto reissue = rig.spawn(rig.coordinator->reissueCode());
    rig.advance(c.budget - 0.1);
    EXPECT_FALSE(reissue->done);
    rig.advance(0.2);
    ASSERT_TRUE(reissue->done);
    EXPECT_FALSE(*reissue->value);
    EXPECT_EQ(rig.records("cleanup exceeded reissue budget; stop and start required"), c.cleanupRecord ? 1 : 0);
    EXPECT_EQ(rig.records("gate authorization exceeded budget; stop and start required"), 1);
    auto s = rig.snapshot();
    EXPECT_EQ(s.gateBlockers, std::set<GateBlocker>{GateBlocker::stale});
    EXPECT_FALSE(s.mediaAllowed);
    // Signaling events are handled again: a new browser is greeted.
    rig.connect(PeerContext{"S", "P7", 1});
    auto hellos = rig.signaling->sentOfType(HostMessageType::hello);
    ASSERT_FALSE(hellos.empty());
    EXPECT_EQ(hellos.back().peerId, "P7");
    // Stopped as its owner does, the coordinator goes once let go of, though
    // the gate or the server never answers.
    rig.stop();
    EXPECT_TRUE(rig.release().expired());
  }
}

TEST(RuntimeCoordinatorHangTest, PermissionStepThatNeverEndsStallsOnceAndEventsFlowOn) {
  for (const bool fromInput : {true, false}) {
    SCOPED_TRACE(fromInput ? "input path" : "watchdog");
    Rig rig;
    rig.stream();
    rig.gate->hanging = {"setPermissions"};
    std::shared_ptr<Result<bool>> first;
    if (fromInput) {
      auto event = rig.transportEvent(TransportEvent::Kind::inputMessage);
      event.payload = rig.input(30, PointerAction::move);
      // Goes through receive(), the way transport events arrive, so that a stuck input message
      // could also hold up the events behind it.
      first = rig.spawnVoid(rig.coordinator->receive(event));
      EXPECT_FALSE(first->done);
      rig.advance(0.9);
      EXPECT_FALSE(first->done);
    } else {
      rig.advance(0.25);  // the watchdog's evaluation waits on the gate
    }
    rig.advance(1.0);
    if (first) {
      EXPECT_TRUE(first->done);
    }
    EXPECT_EQ(rig.records("gate authorization exceeded budget; stop and start required"), 1);
    // Counted after the stall. Input, transport events and four watchdog passes follow, and none
    // may start the hanging step again, or stuck calls would pile up.
    const long asked = rig.journal->count("gate.setPermissions");
    // Later input is taken (and dropped at once), transport and signaling events
    // are handled, and the hanging step is not started again.
    auto event = rig.transportEvent(TransportEvent::Kind::inputMessage);
    event.payload = rig.input(31, PointerAction::move);
    EXPECT_TRUE(rig.spawnVoid(rig.coordinator->receive(event))->done);
    auto diagnostic = rig.transportEvent(TransportEvent::Kind::diagnostic);
    diagnostic.line = "transport still talks";
    EXPECT_TRUE(rig.spawnVoid(rig.coordinator->receive(diagnostic))->done);
    EXPECT_EQ(rig.records("transport still talks"), 1);
    rig.connect(PeerContext{"S", "P8", 1});
    EXPECT_EQ(rig.signaling->sentOfType(HostMessageType::hello).back().peerId, "P8");
    rig.advance(1.0);  // four watchdog passes
    EXPECT_EQ(rig.journal->count("gate.setPermissions"), asked);
    rig.stop();
    EXPECT_TRUE(rig.release().expired());
  }
}

TEST(RuntimeCoordinatorHangTest, ALaneCallThatThrowsFreesTheLaneAtOnce) {
  Rig rig;
  rig.start();
  auto failing = []() -> asio::awaitable<std::string> {
    // The co_return below is never reached, but it makes the lambda a coroutine. The exception is
    // then raised inside the awaitable while it holds the lane, not at the call that creates it.
    throw GateError::unavailable();
    co_return std::string();
  };
  auto thrown = rig.spawn(rig.coordinator->gateLaneForTesting(failing));
  ASSERT_TRUE(thrown->done);  // no budget waited out
  EXPECT_TRUE(thrown->error);
  auto next = []() -> asio::awaitable<std::string> { co_return std::string("next"); };
  // The next call gets the lane without the clock moving, so the failed holder gave it back on its
  // way out. The error itself goes to its caller and does not stall the slot.
  EXPECT_EQ(rig.spawn(rig.coordinator->gateLaneForTesting(next))->value, "value:next");
  EXPECT_EQ(rig.records("gate authorization exceeded budget; stop and start required"), 0);
}

// --- paths behind the doubles' switches -----------------------------------

TEST(RuntimeCoordinatorPathTest, FramesWaitForTheTransportAndARefusedPushIsRecorded) {
  Rig rig;
  rig.stream();
  rig.transport->ready = false;  // prepared, not yet connected
  rig.capture->emit(1);
  rig.settle();
  EXPECT_EQ(rig.transport->pushed, 0);
  // A transport that is not ready yet is a normal state during connection. Such frames are skipped
  // quietly, while a push that fails is recorded.
  for (const auto& r : rig.sink) EXPECT_NE(r.rfind("frame refused", 0), 0u) << r;
  rig.transport->ready = true;
  rig.capture->emit(2);
  rig.settle();
  EXPECT_EQ(rig.transport->pushed, 1);
  rig.transport->pushFailure = TransportError::stalePeer();
  rig.capture->emit(3);
  rig.settle();
  EXPECT_EQ(rig.records("frame refused: stalePeer"), 1);
  EXPECT_EQ(rig.transport->pushed, 1);
  rig.transport->pushFailure.reset();
  rig.capture->emit(4);  // the mailbox moved on
  rig.settle();
  EXPECT_EQ(rig.transport->pushed, 2);
}

TEST(RuntimeCoordinatorPathTest, APushOverItsLaneBudgetStallsAndClosesMediaKeepingTheDisplay) {
  Rig rig;
  rig.stream();
  // The push runs inside the gate lane, so a push that never returns uses up the lane's one-second
  // budget like a stuck gate call would.
  rig.transport->hangPush = true;
  rig.capture->emit(1);
  rig.settle();
  rig.advance(1.0);
  EXPECT_EQ(rig.records("frame authorization exceeded budget"), 1);
  EXPECT_EQ(rig.records("gate authorization exceeded budget; stop and start required"), 1);
  auto s = rig.snapshot();
  EXPECT_FALSE(s.mediaAllowed);
  EXPECT_EQ(s.gateBlockers, std::set<GateBlocker>{GateBlocker::stale});
  EXPECT_EQ(s.phase, RuntimePhase::listening);
  // The stall closes media and stops capture but keeps the display.
  EXPECT_TRUE(s.displayID);
  EXPECT_TRUE(rig.journal->has("capture.stop"));
}

TEST(RuntimeCoordinatorPathTest, ASlowCaptureStopOverrunsEveryCloseThatWaitsForIt) {
  Rig rig;
  rig.stream();
  rig.capture->hangStop = true;
  rig.signaling->push(SignalingEvent::peerDisconnected(rig.peer));
  rig.settle();
  // Media is refused immediately, before the capture has stopped. The wait that follows concerns
  // the cleanup alone.
  EXPECT_FALSE(rig.snapshot().mediaAllowed);  // closed before any wait
  rig.advance(1.0);
  EXPECT_EQ(rig.records("cleanup exceeded media effects budget during peer disconnected"), 1);
  rig.connect(PeerContext{"S", "P2", 1});  // another close, sharing the same teardown
  rig.advance(1.0);
  EXPECT_EQ(rig.records("cleanup exceeded media effects budget during peer replaced"), 1);
  // The second close joins the teardown already under way. Both overrun their own budget and leave
  // a record, yet capture was asked to stop once.
  EXPECT_EQ(rig.journal->count("capture.stop"), 1);
  EXPECT_EQ(rig.snapshot().phase, RuntimePhase::streaming);  // the teardown has not finished
  rig.hang->release.set(true);
  rig.settle();
  EXPECT_EQ(rig.snapshot().phase, RuntimePhase::listening);
  // (the watchdog's evaluations meanwhile closed once more, into the same teardown)
  for (const auto& f : rig.snapshot().cleanupFailures)
    EXPECT_EQ(f.rfind("cleanup exceeded media effects budget during ", 0), 0u) << f;
}

TEST(RuntimeCoordinatorPathTest, ARefusedRenegotiationAnswersStale) {
  Rig rig;
  rig.stream();
  rig.gate->refuseNegotiation = true;
  ClientMessage resize = rig.viewport(9, 1024, 600, 1);
  resize.type = ClientMessageType::resize;
  rig.signaling->push(SignalingEvent::control(rig.peer, resize));
  rig.settle();
  EXPECT_EQ(rig.records("resize rejected: peer is no longer current"), 1);
  auto errors = rig.signaling->sentOfType(HostMessageType::error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, "stale");
  EXPECT_EQ(errors.back().requestSeq, 9u);
  EXPECT_EQ(rig.displays->created.size(), 1u);
  // The resize mark on the gate must be taken back when the negotiation is refused. The old
  // display stays, and the browser is told "stale" with its own sequence 9.
  EXPECT_FALSE(rig.gate->resizing);
}

TEST(RuntimeCoordinatorPathTest, FailedSendsAreRecordedAndAFailedHelloStartsNoChallenges) {
  Rig rig;
  rig.stream();
  rig.signaling->failSends = true;
  auto candidate = rig.transportEvent(TransportEvent::Kind::localCandidate);
  candidate.candidate = "candidate:9";
  rig.spawnVoid(rig.coordinator->receive(candidate));
  EXPECT_EQ(rig.records("local candidate not signaled: stalePeer"), 1);
  rig.connect(PeerContext{"S", "P2", 1});
  EXPECT_EQ(rig.records("hello failed: stalePeer"), 1);
  rig.signaling->failSends = false;
  rig.advance(1.0);
  // True when no challenge was sent at all or when the last one went to another peer. One second
  // is four challenge intervals, so a loop started for P2 would have shown itself.
  EXPECT_TRUE(rig.signaling->sentOfType(HostMessageType::challenge).empty() ||
              rig.signaling->sentOfType(HostMessageType::challenge).back().peerId != "P2");
  EXPECT_EQ(rig.snapshot().phase, RuntimePhase::listening);
}

TEST(RuntimeCoordinatorPathTest, AVanishedDisplayClosesMediaAndTellsTheBrowser) {
  Rig rig;
  rig.stream();
  rig.displays->created[0]->vanished = true;
  rig.advance(0.25);
  EXPECT_EQ(rig.records("display geometry changed since negotiation; input and media closed until resize"), 1);
  auto errors = rig.signaling->sentOfType(HostMessageType::error);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().code, "geometry-changed");
  auto s = rig.snapshot();
  EXPECT_FALSE(s.mediaAllowed);
  EXPECT_EQ(s.phase, RuntimePhase::listening);
  // A tap after the close must post nothing. The size is compared instead of the last kind,
  // because closing may itself have posted events.
  const auto posted = rig.poster->kinds.size();
  rig.spawnVoid(rig.coordinator->receiveInput(rig.input(40, PointerAction::tap), rig.peer));
  EXPECT_EQ(rig.poster->kinds.size(), posted);
}

TEST(RuntimeCoordinatorPathTest, UsageEventsEachOnceWithTheirOutcome) {
  Rig rig;
  rig.stream();
  EXPECT_EQ(rig.usage, std::vector<std::string>{"connected:P1"});
  auto reception = [&](std::uint64_t seq, bool visible) { rig.reception(seq, visible); };
  rig.usage.clear();
  reception(1, true);
  // The first visible report brings a second "connected" along with "received". The list is
  // cleared between steps so that each comparison covers the events of one cause.
  EXPECT_EQ(rig.usage, (std::vector<std::string>{"connected:P1", "received:P1"}));
  rig.usage.clear();
  reception(2, false);
  EXPECT_EQ(rig.usage, std::vector<std::string>{"blocked:health_lost"});
  rig.usage.clear();
  auto blocked = rig.transportEvent(TransportEvent::Kind::pathBlocked);
  // A blocked network path is reported with the outcome for transport errors, and the reason text
  // does not appear in the event.
  blocked.reason = "relay";
  rig.spawnVoid(rig.coordinator->receive(blocked));
  EXPECT_EQ(rig.usage, std::vector<std::string>{"blocked:transport_error"});
  // The gate refuses for permissions: the close and the evaluation each tell it.
  rig.usage.clear();
  rig.gate->blockers = {GateBlocker::permissions};
  rig.advance(0.25);
  EXPECT_EQ(rig.usage, (std::vector<std::string>{"blocked:permission_denied", "blocked:permission_denied"}));
  // Health lost with nothing left to close: the evaluation alone tells it.
  rig.usage.clear();
  rig.gate->blockers = {GateBlocker::health};
  rig.advance(0.25);
  EXPECT_EQ(rig.usage, std::vector<std::string>{"blocked:health_lost"});
  rig.usage.clear();
  rig.stop();
  EXPECT_EQ(rig.usage, std::vector<std::string>{"stopped"});
}

}  // namespace
}  // namespace quavel
