/*
 * Exercises the injector from permit to event, first against a poster that merely records and then
 * against real X servers. A real session gate issues the permits, so leases, sequence numbers and
 * suspension behave as in a live session. The fixture drives everything on one io_context, running
 * it until idle and treating an unfinished operation as an error. Failures are provoked between
 * two events through hooks in the poster and switches in the probe. The X server tests compare
 * what a second connection observes, and they wait for delivery first because posting is
 * asynchronous.
 */
#include "host/pointer_injector.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "async/manual_clock.h"
#include "async/one_shot.h"
#include "async/testing/await.h"
#include "async/testing/integration.h"
#include "async/testing/test_x_server.h"
#include "host/pointer_injector_test_watcher.h"
#include "host/xtest_event_poster.h"
#include "session/pairing.h"

namespace quavel {
namespace {

using K = PointerEventPlan::Kind;
using A = PointerAction;

struct Posted {
  K kind;
  std::int64_t clicks;
  double delta;
  PointerPoint point;
  std::uint32_t display;
};

// Throws before recording, so a failed event does not appear in the list. The afterPost hook runs
// inside post(), which is after the event is recorded but before the injector books it, and
// therefore between two events of one action.
class RecordingPoster final : public PointerEventPosting {
 public:
  void post(const PointerEventPlan& plan, std::uint32_t displayID) override {
    if (failOn && *failOn == plan.kind) throw PointerPostingError();
    events.push_back({plan.kind, plan.clickCount, plan.scrollDelta, plan.point, displayID});
    if (afterPost) afterPost();
  }
  std::vector<Posted> events;
  std::optional<K> failOn;
  std::function<void()> afterPost;
};

// The injector asks this probe directly at each check, as it is not a remembering one. A flipped
// switch takes effect at the very next check.
class SwitchProbe final : public PermissionProbing {
 public:
  bool isScreenRecordingAuthorized() const override { return screen.load(); }
  bool isAccessibilityTrusted() const override { return accessibility.load(); }
  std::atomic<bool> screen{true}, accessibility{true};
};

// A real session gate brought to the state where input is allowed, and the
// permits it issues for pointer messages.
class GateRig {
 public:
  // The steps build on each other: pairing yields the token, the token reserves the peer, and the
  // peer's ids go into each later message. The health message has to echo the nonce of the
  // challenge issued just before it. That nonce is kept because input messages carry it as well.
  explicit GateRig(asio::io_context& io) : io_(io) {
    Pairing pairing(clock_->now(), [] { return std::string("123456"); }, [] { return std::string("token-1"); });
    // The gate's clock is manual and is not advanced here, so no deadline passes while a test
    // runs. The callback captures this, so the rig must outlive any evaluation it starts.
    gate = SessionGate::create(io.get_executor(), std::move(pairing), [c = clock_] { return c->now(); },
                               [this]() -> asio::awaitable<void> {
                                 auto ex = co_await asio::this_coro::executor;
                                 // Gives up the executor once, so even an evaluation that is not
                                 // held suspends and lets other handlers run.
                                 auto yield = asio::post(ex, asio::use_awaitable);
                                 co_await std::move(yield);
                                 if (holdEvaluations) {
                                   OneShot<bool> release;
                                   // The stored copy and the local one share their state: setting
                                   // the copy from a test wakes the wait below.
                                   releases.push_back(release);
                                   auto wait = release.wait();
                                   co_await std::move(wait);
                                 }
                               });
    std::string token = run(gate->pair("123456"));
    peer = run(gate->reservePeer(token));
    run(gate->peerConnected(peer));
    run(gate->setPermissions(true));
    ClientMessage viewport = message(ClientMessageType::viewport);
    viewport.widthCSS = 1280;
    viewport.heightCSS = 720;
    viewport.dpr = 1;
    run(gate->receiveControl(viewport));
    // Has to match the generation that permit() writes into its messages.
    run(gate->setGeometryGeneration(1));
    HealthChallenge c = run(gate->issueChallenge());
    ClientMessage health = message(ClientMessageType::health);
    health.nonce = c.nonce;
    health.visible = true;
    run(gate->receiveControl(health));
    nonce = c.nonce;
  }

  // Each call takes the next input sequence number, so the order in which permits are issued
  // matters, not only the order in which they are applied. A scroll without a delta gets 0, which
  // plans no events.
  InputPermit permit(A action, double x = 0.5, double y = 0.25, std::optional<double> delta = std::nullopt) {
    ClientMessage m = message(ClientMessageType::input, ++inputSeq_);
    m.action = action;
    m.x = x;
    m.y = y;
    m.geometryGeneration = 1;
    m.nonce = nonce;
    if (action == A::scroll) m.scrollDelta = delta.value_or(0);
    return run(gate->authorizeInput(m));
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    runUntilIdle(io_);
    // Nothing else runs this io_context, so calling get() on an unfinished future would hang the
    // test. Throwing turns a stuck operation into an ordinary failure.
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) throw std::logic_error("did not finish");
    return f.get();
  }
  void run(asio::awaitable<void> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    runUntilIdle(io_);
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) throw std::logic_error("did not finish");
    f.get();
  }

  std::shared_ptr<SessionGate> gate;
  PeerContext peer;
  std::string nonce;
  bool holdEvaluations = false;
  std::vector<OneShot<bool>> releases;

 private:
  ClientMessage message(ClientMessageType type, std::uint64_t seq = 0) {
    ClientMessage m;
    m.type = type;
    m.sessionId = peer.sessionId;
    m.peerId = peer.peerId;
    m.generation = peer.generation;
    // Zero stands for "use the next control number". Input numbers start at 1, so they are not
    // mistaken for it, and the two sequences advance separately.
    m.seq = seq ? seq : ++controlSeq_;
    return m;
  }
  asio::io_context& io_;
  // Must stay below io_, because members are initialised in declaration order and this one takes
  // its address.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.0, &io_);
  std::uint64_t controlSeq_ = 0, inputSeq_ = 0;
};

const DisplaySpec kSpec(1280, 720, 1);
// Same size as the pixel grid and placed at the origin, so a fraction maps to fraction * 1279
// across and fraction * 719 down.
const LogicalBounds kBounds{0, 0, 1280, 720};

class InjectorTest : public ::testing::Test {
 protected:
  // Without a callback of its own, a test gets one that reports unchanged bounds, so the bounds
  // re-check is active but passes.
  PointerInjectionOutcome apply(const InputPermit& p, PointerInjector::CurrentBounds current = {},
                                LogicalBounds bounds = kBounds) {
    if (!current) current = [] { return std::optional<LogicalBounds>(kBounds); };
    return rig.run(injector->apply(p, rig.gate, kSpec, bounds, current, 7));
  }
  bool owns() { return rig.run(injector->ownsButton()); }
  int stop() { return rig.run(injector->stop()); }
  std::vector<std::pair<K, std::int64_t>> kinds() {
    std::vector<std::pair<K, std::int64_t>> out;
    for (const auto& e : poster->events) out.emplace_back(e.kind, e.clicks);
    return out;
  }

  // Declared first and so destroyed last: the gate and the injector both hold its executor.
  asio::io_context io;
  GateRig rig{io};
  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  std::shared_ptr<SwitchProbe> probe = std::make_shared<SwitchProbe>();
  std::shared_ptr<PointerInjector> injector = PointerInjector::create(io.get_executor(), poster, probe);
};

TEST_F(InjectorTest, ActionSequences) {
  struct Case {
    const char* name;
    std::vector<A> actions;
    std::vector<std::pair<K, std::int64_t>> events;
    bool heldAfter;
  };
  // An up without a press still counts as posted, with no events. A double click while held
  // presses again without releasing first, and its own release ends the hold. A right click leaves
  // the held left button alone.
  const std::vector<Case> cases = {
      {"up without a held button", {A::up}, {}, false},
      {"down move up", {A::down, A::move, A::up}, {{K::leftMouseDown, 1}, {K::leftMouseDragged, 1}, {K::leftMouseUp, 1}}, false},
      {"move alone", {A::move}, {{K::mouseMoved, 0}}, false},
      {"tap", {A::tap}, {{K::leftMouseDown, 1}, {K::leftMouseUp, 1}}, false},
      {"tap after down", {A::down, A::tap}, {{K::leftMouseDown, 1}, {K::leftMouseUp, 1}}, false},
      {"down twice drags", {A::down, A::down}, {{K::leftMouseDown, 1}, {K::leftMouseDragged, 1}}, true},
      {"dblclick", {A::dblclick}, {{K::leftMouseDown, 2}, {K::leftMouseUp, 2}}, false},
      {"dblclick while held", {A::down, A::dblclick}, {{K::leftMouseDown, 1}, {K::leftMouseDown, 2}, {K::leftMouseUp, 2}}, false},
      {"rightclick while held", {A::down, A::rightclick}, {{K::leftMouseDown, 1}, {K::rightMouseDown, 1}, {K::rightMouseUp, 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Releases whatever the previous row left down. The list is cleared afterwards, so that
    // release is not counted for this row.
    stop();
    poster->events.clear();
    for (A a : c.actions) EXPECT_EQ(apply(rig.permit(a)), PointerInjectionOutcome::posted);
    EXPECT_EQ(kinds(), c.events);
    EXPECT_EQ(owns(), c.heldAfter);
  }
  stop();
}

TEST_F(InjectorTest, PositionAndScroll) {
  EXPECT_EQ(apply(rig.permit(A::scroll, 0.5, 0.25, -119.7)), PointerInjectionOutcome::posted);
  ASSERT_EQ(poster->events.size(), 1u);
  const auto& e = poster->events[0];
  EXPECT_EQ(e.kind, K::scrollWheel);
  // Sign and fraction reach the poster unchanged; turning the amount into wheel clicks is not the
  // injector's job.
  EXPECT_EQ(e.delta, -119.7);
  EXPECT_EQ(e.clicks, 0);
  EXPECT_EQ(e.display, 7u);
  // Exactly the mapped point: 0.5 * 1279 and 0.25 * 719, not snapped.
  EXPECT_EQ(e.point, (PointerPoint{639.5, 179.75}));
  poster->events.clear();
  for (double d : {0.0, -0.0}) EXPECT_EQ(apply(rig.permit(A::scroll, 0.5, 0.5, d)), PointerInjectionOutcome::posted);
  EXPECT_TRUE(poster->events.empty());

  // Bounds off the origin shift the point into global coordinates.
  LogicalBounds moved{100, 50, 640, 360};
  // The moved bounds are passed twice, for mapping and as the current ones. With the fixture's
  // default callback the two would differ and the action would be rejected.
  EXPECT_EQ(apply(rig.permit(A::move, 1, 1), [moved] { return std::optional<LogicalBounds>(moved); }, moved),
            PointerInjectionOutcome::posted);
  // Pixel 1279 of 1280 lands at 100 + 639.5 = 739.5, and pixel 719 of 720 at 50 + 359.5 = 409.5.
  EXPECT_EQ(poster->events.at(0).point, (PointerPoint{100 + 1279 * 640.0 / 1280, 50 + 719 * 360.0 / 720}));
}

TEST_F(InjectorTest, RechecksBetweenEventsLeaveTheButtonHeld) {
  // Accessibility revoked after the press of a tap.
  poster->afterPost = [this] { probe->accessibility = false; };
  EXPECT_EQ(apply(rig.permit(A::tap)), PointerInjectionOutcome::rejectedPermissions);
  EXPECT_EQ(kinds(), (std::vector<std::pair<K, std::int64_t>>{{K::leftMouseDown, 1}}));
  EXPECT_TRUE(owns());
  // The release goes out although accessibility is still revoked, because stop() does not ask for
  // permission.
  EXPECT_EQ(stop(), 1);
  EXPECT_EQ(poster->events.back().kind, K::leftMouseUp);
  EXPECT_FALSE(owns());

  // The display moves between the two events of a tap.
  poster->events.clear();
  // The hook has to go before the permission is restored, or the next press would revoke it again.
  poster->afterPost = {};
  probe->accessibility = true;
  int calls = 0;
  auto moving = [&calls]() -> std::optional<LogicalBounds> {
    // The bounds are read once before the loop and once before each event. Calls 1 and 2 let the
    // press through; call 3, ahead of the release, sees a height of 721 and ends the tap.
    return ++calls <= 2 ? kBounds : LogicalBounds{0, 0, 1280, 721};
  };
  EXPECT_EQ(apply(rig.permit(A::tap), moving), PointerInjectionOutcome::rejectedGeometry);
  EXPECT_EQ(poster->events.size(), 1u);
  EXPECT_TRUE(owns());
  stop();

  // Gone display, unmappable permit, missing permission: nothing posted.
  poster->events.clear();
  // The three refusals come from different places: the callback reports no display, a width of 0
  // cannot be mapped at all, and the permission check fails before a lease is requested.
  EXPECT_EQ(apply(rig.permit(A::tap), [] { return std::optional<LogicalBounds>(); }), PointerInjectionOutcome::rejectedGeometry);
  EXPECT_EQ(apply(rig.permit(A::tap), {}, LogicalBounds{0, 0, 0, 720}), PointerInjectionOutcome::rejectedGeometry);
  probe->screen = false;
  EXPECT_EQ(apply(rig.permit(A::tap)), PointerInjectionOutcome::rejectedPermissions);
  EXPECT_TRUE(poster->events.empty());
}

TEST_F(InjectorTest, RefusedLeasesPostNothing) {
  InputPermit older = rig.permit(A::tap);
  InputPermit newer = rig.permit(A::tap);
  EXPECT_EQ(apply(newer), PointerInjectionOutcome::posted);
  EXPECT_EQ(apply(older), PointerInjectionOutcome::rejectedGate);  // sequence already passed
  EXPECT_EQ(apply(newer), PointerInjectionOutcome::rejectedGate);  // used once
  // Issued while the session is still active, so the refusal comes from the lease and not from
  // authorizing the message.
  InputPermit beforeSuspend = rig.permit(A::tap);
  rig.run(rig.gate->suspend());
  EXPECT_EQ(apply(beforeSuspend), PointerInjectionOutcome::rejectedGate);
  // Both events belong to the one tap that was accepted.
  EXPECT_EQ(poster->events.size(), 2u);
}

TEST_F(InjectorTest, StopWhileWaitingForTheLease) {
  // Obtained before evaluations are held, because run() throws when its operation is left waiting.
  InputPermit p = rig.permit(A::down);
  rig.holdEvaluations = true;
  auto pending = asio::co_spawn(io, injector->apply(p, rig.gate, kSpec, kBounds, {}, 7), asio::use_future);
  runUntilIdle(io);
  // One parked evaluation shows that apply() has passed the permission check and is waiting for
  // its lease.
  ASSERT_EQ(rig.releases.size(), 1u);
  // There is no button to release, but the epoch still moves from 0 to 1, while the waiting
  // apply() has noted 0.
  EXPECT_EQ(stop(), 0);
  // Switched off before the wake-up, so that a further evaluation would not park again.
  rig.holdEvaluations = false;
  rig.releases[0].set(true);
  runUntilIdle(io);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The press is given up although its evaluation was allowed to finish; posted now, it would
  // leave a button down after the stop.
  EXPECT_EQ(pending.get(), PointerInjectionOutcome::rejectedGate);
  EXPECT_TRUE(poster->events.empty());
}

TEST_F(InjectorTest, StopReleasesBothAndReportsTheLeftFailureLast) {
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(poster->events.empty());
  apply(rig.permit(A::down, 0.1, 0.1));
  poster->failOn = K::rightMouseUp;  // keep the right button held after its click
  // The right press was posted and booked before its release threw, so both buttons are now held,
  // each with its own point. The poster's exception reaches the caller unchanged.
  EXPECT_THROW(apply(rig.permit(A::rightclick, 0.9, 0.9)), PointerPostingError);
  poster->failOn.reset();
  poster->events.clear();
  // Each release uses the point of its own press, not the last pointer position, as the two
  // different points below confirm.
  EXPECT_EQ(stop(), 2);
  ASSERT_EQ(poster->events.size(), 2u);
  EXPECT_EQ(poster->events[0].kind, K::leftMouseUp);
  EXPECT_EQ(poster->events[0].point, (PointerPoint{0.1 * 1279, 0.1 * 719}));
  EXPECT_EQ(poster->events[1].kind, K::rightMouseUp);
  EXPECT_EQ(poster->events[1].point, (PointerPoint{0.9 * 1279, 0.9 * 719}));

  // The left release fails: the right one is still posted, then the left error.
  apply(rig.permit(A::down));
  poster->failOn = K::rightMouseUp;
  EXPECT_THROW(apply(rig.permit(A::rightclick)), PointerPostingError);
  // From here the left release fails and the right one works, so the single recorded event must
  // come from the second half of stop().
  poster->failOn = K::leftMouseUp;
  poster->events.clear();
  EXPECT_THROW(stop(), PointerPostingError);
  ASSERT_EQ(poster->events.size(), 1u);
  EXPECT_EQ(poster->events[0].kind, K::rightMouseUp);
  EXPECT_TRUE(owns());  // the left button stays held
  poster->failOn.reset();
  // Only the left button is left to retry, hence one and not two.
  EXPECT_EQ(stop(), 1);
}

TEST_F(InjectorTest, APosterThatCannotPostThrowsForNonEmptyPlans) {
  // A display whose connection cannot be opened, and one that was never added to a
  // poster without a fallback connector.
  auto poster = std::make_shared<XTestEventPoster>(std::nullopt);
  // The open callback returns no connection, which is how an unreachable display looks to the
  // poster.
  poster->addDisplay(1, {[](std::uint32_t) -> _XDisplay* { return nullptr; }, [](_XDisplay*) {}, nullptr});
  // A failed display counts as settled as well. Waiting here ensures that the failure is known
  // before the first post, so the exception below does not depend on timing.
  EXPECT_TRUE(poster->waitUntilDelivered(1, std::chrono::seconds(5)));
  EXPECT_EQ(poster->state(1), XTestEventPoster::DisplayState::failed);
  auto failing = PointerInjector::create(io.get_executor(), poster, probe);
  EXPECT_THROW(rig.run(failing->apply(rig.permit(A::tap), rig.gate, kSpec, kBounds, {}, 1)), PointerPostingError);
  // Nothing is held, so the plan is empty and the broken poster is not called.
  EXPECT_EQ(rig.run(failing->apply(rig.permit(A::up), rig.gate, kSpec, kBounds, {}, 1)), PointerInjectionOutcome::posted);
  EXPECT_THROW(rig.run(failing->apply(rig.permit(A::tap), rig.gate, kSpec, kBounds, {}, 2)), PointerPostingError);
  // A refused post does not register the display as a side effect.
  EXPECT_EQ(poster->state(2), XTestEventPoster::DisplayState::unknown);
}

// A probe that asks the X server is asked off the injector's strand and never
// inside the lease: the re-checks there read the remembered answers.
TEST_F(InjectorTest, ASlowProbeIsNeverAskedInsideTheLease) {
  // Takes 50 ms per question and notes the asking thread. The sleep comes before the lock, so the
  // test can read the list while a question is in progress.
  struct SlowProbe final : PermissionProbing {
    bool isScreenRecordingAuthorized() const override { return ask(); }
    bool isAccessibilityTrusted() const override { return ask(); }
    bool ask() const {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
      return granted;
    }
    mutable std::mutex mutex;
    mutable std::vector<std::thread::id> threads;
    bool granted = true;  // under mutex
  };
  auto slow = std::make_shared<SlowProbe>();
  auto remembered = std::make_shared<RememberedPermissionProbe>(slow, 0.5);
  EXPECT_FALSE(remembered->isAccessibilityTrusted()) << "nothing known before the first answers";
  auto injector = PointerInjector::create(io.get_executor(), poster, remembered);
  auto apply = [&](A action) {
    // Uses await() instead of the rig's run(): the first answers come from another thread, so the
    // io_context can be idle while the operation is still pending, and run() would take that for a
    // failure.
    return testing::await(io, injector->apply(rig.permit(action), rig.gate, kSpec, kBounds, {}, 7));
  };
  EXPECT_EQ(apply(A::tap), PointerInjectionOutcome::posted);
  EXPECT_EQ(poster->events.size(), 2u);
  auto asked = [&] {
    std::lock_guard lock(slow->mutex);
    return slow->threads;
  };
  ASSERT_EQ(asked().size(), 2u) << "two questions for a tap of two events, not six";
  for (auto id : asked()) EXPECT_NE(id, std::this_thread::get_id()) << "asked on the injector's thread";
  EXPECT_EQ(apply(A::tap), PointerInjectionOutcome::posted);
  // The second tap follows well within the half second for which answers stay fresh.
  EXPECT_EQ(asked().size(), 2u) << "fresh answers are reused";

  // A revoked permission is seen once the answers have aged and been asked again.
  {
    std::lock_guard lock(slow->mutex);
    slow->granted = false;
  }
  bool rejected = false;
  const auto began = std::chrono::steady_clock::now();
  // The call that finds the answers stale still uses them and only starts the refresh, so the
  // refusal shows up in a later call. That takes roughly 0.5 s of ageing plus two questions of 50
  // ms. Moves are used because they leave no button held.
  while (!rejected && std::chrono::steady_clock::now() - began < std::chrono::seconds(3)) {
    rejected = apply(A::move) == PointerInjectionOutcome::rejectedPermissions;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(rejected);
  for (auto id : asked()) EXPECT_NE(id, std::this_thread::get_id());
}

// ---- on a real X server ----

using testing::RootWatcher;
using testing::SeenEvent;

TEST(PointerOnXvfb, EachActionReachesTheDisplay) {
  testing::TestXServer server(1280, 720);
  QUAVEL_REQUIRE_OR_SKIP(server.started(), "Xvfb");
  RootWatcher watcher(server.displayName());
  ASSERT_TRUE(watcher.ok());
  asio::io_context io;
  GateRig rig(io);
  auto probe = std::make_shared<SystemPermissionProbe>(server.displayName());
  ASSERT_TRUE(probe->isAccessibilityTrusted());
  auto poster = std::make_shared<XTestEventPoster>();
  auto injector = PointerInjector::create(io.get_executor(), poster, probe);
  // The display id is the X display number. No addDisplay() call is made, so the poster has to
  // connect by that number itself.
  auto id = static_cast<std::uint32_t>(server.displayNumber());
  auto apply = [&](const InputPermit& p) {
    auto outcome =
        rig.run(injector->apply(p, rig.gate, kSpec, kBounds, [] { return std::optional<LogicalBounds>(kBounds); }, id));
    // post() only queues an event. Without this wait, the watcher could be read before the server
    // has handled it.
    EXPECT_TRUE(poster->waitUntilDelivered(id, std::chrono::seconds(5)));
    return outcome;
  };
  // x = 0.5 -> 639.5 -> 640 on the screen; y = 0.25 -> 179.75 -> 180.
  const int x = 640, y = 180;
  const auto M = SeenEvent::Type::motion, P = SeenEvent::Type::press, R = SeenEvent::Type::release;
  // The expected lists hold what the server reports, not what was planned. A double click shows as
  // two full clicks and wheel movement as button clicks: 80 gives two of button 5, and -119.7
  // gives three of button 4.
  struct Case {
    const char* name;
    std::vector<A> actions;
    std::vector<SeenEvent> seen;
    std::optional<double> delta = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"move", {A::move}, {{M, 0, x, y, false}}},
      {"tap", {A::tap}, {{P, 1, x, y, false}, {R, 1, x, y, false}}},
      {"down, drag, up", {A::down, A::move, A::up}, {{P, 1, x, y, false}, {R, 1, x, y, false}}},
      {"dblclick", {A::dblclick}, {{P, 1, x, y, false}, {R, 1, x, y, false}, {P, 1, x, y, false}, {R, 1, x, y, false}}},
      {"rightclick", {A::rightclick}, {{P, 3, x, y, false}, {R, 3, x, y, false}}},
      {"scroll down", {A::scroll}, {{P, 5, x, y, false}, {R, 5, x, y, false}, {P, 5, x, y, false}, {R, 5, x, y, false}}, 80.0},
      {"scroll up", {A::scroll}, {{P, 4, x, y, false}, {R, 4, x, y, false}, {P, 4, x, y, false}, {R, 4, x, y, false}, {P, 4, x, y, false}, {R, 4, x, y, false}}, -119.7},
  };
  // Start away from the target so the first motion is visible.
  apply(rig.permit(A::move, 0, 0));
  watcher.take();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delta goes along with each action, but permit() uses it for scrolls only.
    for (A a : c.actions) EXPECT_EQ(apply(rig.permit(a, 0.5, 0.25, c.delta)), PointerInjectionOutcome::posted);
    auto seen = watcher.take();
    // Motions to the point the pointer already has are not reported; compare the rest.
    std::erase_if(seen, [&](const SeenEvent& e) { return e.type == M && c.seen.front().type != M; });
    EXPECT_EQ(seen, c.seen);
    // Puts the pointer back in the corner so the next row starts from a different point, then
    // discards the motion this causes.
    apply(rig.permit(A::move, 0, 0));
    watcher.take();
  }

  // A drag moves the pointer with the button held.
  apply(rig.permit(A::down, 0.1, 0.1));
  apply(rig.permit(A::move, 0.2, 0.2));
  auto dragged = watcher.take();
  ASSERT_FALSE(dragged.empty());
  // 0.2 * 1279 = 255.8 and 0.2 * 719 = 143.8, rounded to 256 and 144. The last field shows that
  // the button is down during the motion.
  EXPECT_EQ(dragged.back(), (SeenEvent{M, 0, 256, 144, true}));

  // A refused lease posts nothing; stop() releases the held button.
  InputPermit stale = rig.permit(A::tap, 0.7, 0.7);
  apply(rig.permit(A::move, 0.3, 0.3));
  watcher.take();
  EXPECT_EQ(apply(stale), PointerInjectionOutcome::rejectedGate);
  EXPECT_TRUE(watcher.take().empty());
  EXPECT_EQ(rig.run(injector->stop()), 1);
  EXPECT_TRUE(poster->waitUntilDelivered(id, std::chrono::seconds(5)));
  auto released = watcher.take();
  ASSERT_FALSE(released.empty());
  // The release lands at the last drag point, 383.7 and 215.7 rounded, and not at 0.1 where the
  // press was made.
  EXPECT_EQ(released.back(), (SeenEvent{R, 1, 384, 216, false}));
}

// One connection per display, opened once off the caller's thread; a display
// whose server hangs (SIGSTOP) or dies (SIGKILL) never makes post() wait, never
// delays the other display, and fails its own posts once it stopped taking events.
TEST(PointerOnXvfb, AHungOrDeadServerStallsOnlyItsOwnDisplay) {
  testing::TestXServer healthy(640, 480);
  // Taken after the healthy server has started and before the doomed one does, so the process
  // missing from this list is the one to be killed. Changing the order could pick the wrong
  // server.
  const auto others = testing::childXvfbServers();
  testing::TestXServer doomed(640, 480);
  QUAVEL_REQUIRE_OR_SKIP(healthy.started() && doomed.started(), "Xvfb");
  const auto a = static_cast<std::uint32_t>(healthy.displayNumber());
  const auto b = static_cast<std::uint32_t>(doomed.displayNumber());
  pid_t doomedPid = 0;
  for (pid_t pid : testing::childXvfbServers())
    if (std::find(others.begin(), others.end(), pid) == others.end()) doomedPid = pid;
  ASSERT_GT(doomedPid, 0);
  RootWatcher watcher(healthy.displayName());
  ASSERT_TRUE(watcher.ok());

  // Atomic because connections are opened on threads other than this one.
  std::atomic<int> opens{0};
  auto made = testing::resilientConnector([&opens] { ++opens; });
  XTestEventPoster::Connector connector{made.open, made.close, made.lost};
  auto poster = std::make_shared<XTestEventPoster>(std::nullopt);
  poster->addDisplay(a, connector);
  poster->addDisplay(b, connector);
  // Events posted before the connection is up wait for it.
  poster->post({K::mouseMoved, {10, 10}, 0, 0}, a);
  // The last of the twenty moves goes to x = 20 + 19 = 39, the position checked below once
  // everything is delivered.
  for (int i = 0; i < 20; ++i) {
    poster->post({K::mouseMoved, {20.0 + i, 20}, 0, 0}, a);
    poster->post({K::mouseMoved, {20.0 + i, 20}, 0, 0}, b);
  }
  ASSERT_TRUE(poster->waitUntilDelivered(a, std::chrono::seconds(5)));
  ASSERT_TRUE(poster->waitUntilDelivered(b, std::chrono::seconds(5)));
  EXPECT_EQ(poster->state(a), XTestEventPoster::DisplayState::ready);
  EXPECT_EQ(opens.load(), 2) << "one connection per display";
  EXPECT_EQ(watcher.take().back(), (SeenEvent{SeenEvent::Type::motion, 0, 39, 20, false}));

  // Hung: posts return at once; the other display carries on.
  ASSERT_EQ(kill(doomedPid, SIGSTOP), 0);
  auto longest = std::chrono::steady_clock::duration::zero();
  bool refused = false;
  const auto began = std::chrono::steady_clock::now();
  // Posts to the stopped server are accepted until the poster notices that it no longer takes
  // events, so this loop repeats until one is refused, for five seconds at most.
  for (int i = 0; !refused && std::chrono::steady_clock::now() - began < std::chrono::seconds(5); ++i) {
    const auto before = std::chrono::steady_clock::now();
    try {
      poster->post({K::mouseMoved, {static_cast<double>(i % 600), 30}, 0, 0}, b);
    } catch (const PointerPostingError&) {
      refused = true;
    }
    // Placed after the handler so that a refused post is timed as well as an accepted one.
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
    // Alternates between x = 100 and 101, because a move to the current position would not be
    // reported to the watcher.
    poster->post({K::mouseMoved, {static_cast<double>(100 + i % 2), 40}, 0, 0}, a);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused) << "a server that stopped taking events refuses posts";
  EXPECT_LT(longest, std::chrono::milliseconds(100)) << "post() waited on the X server";
  ASSERT_TRUE(poster->waitUntilDelivered(a, std::chrono::seconds(2)));
  EXPECT_FALSE(watcher.take().empty()) << "the healthy display kept receiving";

  // Dead: its connection is marked failed; dropping it returns at once.
  ASSERT_EQ(kill(doomedPid, SIGKILL), 0);
  // Returns true for a display that has failed, so this waits for the death to be noticed and not
  // for any delivery.
  EXPECT_TRUE(poster->waitUntilDelivered(b, std::chrono::seconds(5)));
  EXPECT_EQ(poster->state(b), XTestEventPoster::DisplayState::failed);
  EXPECT_THROW(poster->post({K::mouseMoved, {1, 1}, 0, 0}, b), PointerPostingError);
  // Removes the failed entry altogether: the display goes from failed to unknown, and the healthy
  // one is used right afterwards to show it was not affected.
  poster->forget(b);
  EXPECT_EQ(poster->state(b), XTestEventPoster::DisplayState::unknown);
  poster->post({K::leftMouseDown, {50, 60}, 1, 0}, a);
  poster->post({K::leftMouseUp, {50, 60}, 1, 0}, a);
  ASSERT_TRUE(poster->waitUntilDelivered(a, std::chrono::seconds(5)));
  auto seen = watcher.take();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), (SeenEvent{SeenEvent::Type::release, 1, 50, 60, false}));
  // Neither the hang, the kill nor forget() caused a new connection attempt.
  EXPECT_EQ(opens.load(), 2);
}

}  // namespace
}  // namespace quavel
