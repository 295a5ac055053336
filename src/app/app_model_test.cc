// The runtime wrapper, the extra-slot manager and the model over stand-in slot
// pieces: a real gate and file log, fake coordinators.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "app/acknowledged_capture.h"
#include "app/app_model.h"
#include "app/app_model_test_fakes.h"
#include "app/extra_slot_manager.h"
#include "app/qa_state_file.h"
#include "app/xvfb_permission_probe.h"
#include "media/display_recovery.h"

namespace quavel {
namespace {

// A named coroutine: g++ 12 destroys by-value parameters of lambda coroutines twice.
asio::awaitable<bool> relaunchAnswer(bool works) { co_return works; }

using testing::await;
using testing::FakeCoordinator;
using testing::FakeSlotFactory;

// ---- runtime wrapper ----

struct RuntimeFixture : ::testing::Test {
  // The tests drive this context themselves through await and runUntil; work queued on it stands
  // still in between.
  asio::io_context io;
  // Declared before the log, so it is destroyed after it: the directory outlives the object that
  // writes into it.
  testing::TempDir dir;
  std::shared_ptr<FakeSlotFactory> factory = std::make_shared<FakeSlotFactory>();
  std::shared_ptr<FileLog> log = FileLog::make(io.get_executor(), dir.file("q.log"));
  // Filled by the callback that make() installs, in the order in which the wrappers report.
  std::vector<std::pair<std::string, std::optional<std::string>>> captureFailures;

  // Each call adds one entry to the factory's wirings and made lists, so tests reach a wrapper's
  // pieces by the order of creation. The clock is fixed, so no code ages during a test.
  std::shared_ptr<AppRuntime> make(std::optional<std::string> tag = std::nullopt) {
    AppRuntime::Options o;
    o.factory = factory;
    o.fileLog = log;
    o.logTag = tag;
    o.pairingNow = [] { return 1000.0; };
    o.onCaptureFailure = [this](const std::string& a, const std::optional<std::string>& b) {
      captureFailures.emplace_back(a, b);
    };
    return AppRuntime::create(io.get_executor(), std::move(o));
  }
  // Waits for the writer to go idle, then cuts each line after its first "] ". Only the leading
  // stamp goes: a tag such as "[slot 2]" comes later in the line and is kept.
  std::vector<std::string> logLines(const std::shared_ptr<AppRuntime>& r) {
    EXPECT_TRUE(testing::runUntil(io, [&] { return r->logWriter()->idle(); }));
    std::vector<std::string> out;
    for (auto& l : testing::readLines(dir.file("q.log"))) out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }
};

// The cleanup text is appended only when there is one, and an event stream text is passed through
// unchanged. Equality covers the kind and the cleanup text as well as the original message.
TEST(AppRuntimeFailure, MessagesAndEquality) {
  struct Case {
    AppRuntime::Failure failure;
    std::string message;
  } cases[] = {
      {AppRuntime::Failure::capture("stream ended", std::nullopt), "화면 전송이 중단됐어요: stream ended"},
      {AppRuntime::Failure::capture("stream ended", "stop failed"),
       "화면 전송이 중단됐어요: stream ended / 정리 오류: stop failed"},
      {AppRuntime::Failure::eventStream("text"), "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.message(), c.message);
  EXPECT_EQ(AppRuntime::Failure::capture("a", "b"), AppRuntime::Failure::capture("a", "b"));
  EXPECT_NE(AppRuntime::Failure::capture("a", "b"), AppRuntime::Failure::capture("a", std::nullopt));
  EXPECT_NE(AppRuntime::Failure::capture("a", std::nullopt), AppRuntime::Failure::eventStream("a"));
}

// The tag shows up in three places that must agree: the wrapper's display name, the name handed to
// the slot's wiring, and the prefix of its log lines. The wrapper without a tag gets the plain
// name.
TEST_F(RuntimeFixture, PrefixAndDisplayNameFollowTheTag) {
  auto primary = make();
  auto extra = make("slot 2");
  EXPECT_EQ(primary->displayName(), "Quavel Display");
  EXPECT_EQ(extra->displayName(), "Quavel Display slot 2");
  EXPECT_EQ(factory->wirings[1].displayName, "Quavel Display slot 2");
  extra->writeLog("hello");
  EXPECT_EQ(logLines(extra), std::vector<std::string>{"[slot 2] hello"});
  await(io, primary->stop());
  await(io, extra->stop());
}

TEST_F(RuntimeFixture, LinesAreRedactedInOrderAlsoAgainstACodeReplacedBeforeTheyAreStored) {
  auto r = make();
  // Dereferenced without a check: a wrapper has an active code from its creation, before any
  // start.
  const std::string first = *await(io, r->gate->activePairingCode());
  r->writeLog("warm up");
  logLines(r);  // the writer has learned the current code
  // The code stands twice with nothing between, so the replacement has to find each occurrence and
  // not just the first, or one that ends at a word boundary.
  for (int i = 0; i < 40; ++i) r->writeLog("line " + std::to_string(i) + " code " + first + first);
  // A new code before the lines reach the file: the old one is still hidden.
  auto g = std::dynamic_pointer_cast<SessionGate>(r->gate);
  ASSERT_TRUE(g);
  await(io, g->reissueCode());
  const std::string second = *await(io, r->gate->activePairingCode());
  r->writeLog("now " + second);
  auto lines = logLines(r);
  // One warm-up line, 40 numbered ones and the last make 42. Numbered line i is therefore found at
  // index i + 1, and the line with the second code at 41.
  ASSERT_EQ(lines.size(), 42u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(lines[i + 1], "line " + std::to_string(i) + " code [redacted][redacted]");
  EXPECT_EQ(lines[41], "now [redacted]");
  await(io, r->stop());
}

TEST_F(RuntimeFixture, OverflowKeepsTheOldest256AndStopsTheSlot) {
  // While this gate is closed the fake coordinator stays inside its first receive, which makes the
  // buffer fill in a predictable way.
  auto gate = std::make_shared<OneShot<bool>>();
  factory->prepare = [gate](FakeCoordinator& c, const SlotWiring&) {
    c.receiveGate = gate;
    c.phase = RuntimePhase::listening;
  };
  auto r = make();
  auto c = factory->made[0];
  auto emit = factory->wirings[0].onTransportEvent;
  // The events task takes the first and blocks on it; 256 more fill the buffer.
  for (int i = 0; i < 258; ++i) {
    TransportEvent e;
    e.kind = TransportEvent::Kind::diagnostic;
    e.line = std::to_string(i);
    emit(e);
    // The predicate is never true, so this simply runs the context for 20 ms and lets the events
    // task take event 0. Without it event 0 would occupy one of the 256 places and the count below
    // would come out one lower.
    if (i == 0) testing::runUntil(io, [&] { return false; }, std::chrono::milliseconds(20));
  }
  gate->set(true);
  // The overflow stops the slot at once; the buffered events are still handed on.
  ASSERT_TRUE(testing::runUntil(io, [&] { return r->failure.has_value() && c->received.size() == 257u; }));
  ASSERT_EQ(c->received.size(), 257u);
  for (int i = 0; i < 257; ++i) ASSERT_EQ(c->received[i], std::to_string(i));
  // The overflow is recorded as an event stream failure, not a capture failure, so refreshBody can
  // never ask for a restart because of it.
  EXPECT_EQ(*r->failure, AppRuntime::Failure::eventStream(AppRuntime::overflowText));
  EXPECT_TRUE(c->stopped);
  await(io, r->stop());
}

// An ordinary stop also ends the events task. That end must not be taken for a broken stream, or
// the next refresh would show an error for a slot that nobody started.
TEST_F(RuntimeFixture, StopOfANeverStartedWrapperRecordsNoFailure) {
  auto r = make();
  await(io, r->stop());
  EXPECT_FALSE(r->failure);
  EXPECT_FALSE(r->eventsTaskRunning());
}

// The first failure already stops the slot, yet the second still counts: the callback hears both,
// the log has both, and the record keeps the later one with its cleanup text.
TEST_F(RuntimeFixture, TwoCaptureFailuresKeepTheLaterAndTellBoth) {
  auto r = make();
  factory->wirings[0].onCaptureFailure("first", std::nullopt);
  factory->wirings[0].onCaptureFailure("second", "cleanup");
  ASSERT_TRUE(testing::runUntil(io, [&] { return captureFailures.size() == 2; }));
  // The callback's count alone does not show that the wrapper's own record has reached the second
  // failure, so this waits for the record too. The comparison below decides the test.
  testing::runUntil(io, [&] { return r->failure && r->failure->original() == "second"; });
  EXPECT_EQ(*r->failure, AppRuntime::Failure::capture("second", "cleanup"));
  EXPECT_TRUE(factory->made[0]->stopped);
  EXPECT_EQ(logLines(r), (std::vector<std::string>{"capture failed, stopping the slot: first",
                                                   "capture failed, stopping the slot: second (cleanup: cleanup)"}));
  await(io, r->stop());
}

// Keeps the frame callback before it may throw, and counts the frames acknowledged to it. With no
// error set, start succeeds and the test can feed frames in by hand.
struct ThrowingCapture final : ProbeCaptureBackend {
  std::exception_ptr error;
  FrameCallback onFrame;
  int delivered = 0;
  asio::awaitable<void> start(std::uint32_t, DisplaySpec, std::uint64_t, FrameCallback f) override {
    onFrame = std::move(f);
    if (error) std::rethrow_exception(error);
    co_return;
  }
  asio::awaitable<void> stop() override { co_return; }
  asio::awaitable<void> frameDelivered(CapturedFrame) override {
    ++delivered;
    co_return;
  }
};

// The first half covers failed starts, the second the order of frame delivery and acknowledgement.
// A CaptureFailure brings its own two texts, while another exception is told through
// describeFailure and has no cleanup text.
TEST(AcknowledgedCaptureTest, ReportsStartFailuresAndAcknowledgesFramesAfterTheCoordinator) {
  asio::io_context io;
  struct Case {
    std::exception_ptr error;
    std::string original;
    std::optional<std::string> cleanup;
  } cases[] = {
      {std::make_exception_ptr(CaptureFailure("no stream", "stop failed")), "no stream", "stop failed"},
      {std::make_exception_ptr(std::runtime_error("boom")), describeFailure(std::make_exception_ptr(std::runtime_error("boom"))),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<ThrowingCapture>();
    capture->error = c.error;
    std::vector<std::pair<std::string, std::optional<std::string>>> told;
    AcknowledgedCapture ack(io.get_executor(), capture, [&](std::string a, std::optional<std::string> b) {
      told.emplace_back(a, b);
    });
    // A failed start is both reported through the callback and thrown to the caller. The size
    // check that follows makes sure that it is reported once and not twice.
    EXPECT_ANY_THROW(await(io, ack.start(1, DisplaySpec(100, 100, 1), 1, [](const CapturedFrame&) {})));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, c.original);
    EXPECT_EQ(told[0].second, c.cleanup);
  }
  auto capture = std::make_shared<ThrowingCapture>();
  AcknowledgedCapture ack(io.get_executor(), capture, {});
  // Starts at -1 so that a callback that never ran can be told from one that ran before an
  // acknowledgement, which stores 0.
  int seenBeforeAck = -1;
  await(io, ack.start(1, DisplaySpec(100, 100, 1), 1, [&](const CapturedFrame&) { seenBeforeAck = capture->delivered; }));
  // The context is not run between this call and the check, so the frame must reach the
  // coordinator's callback within the call. The acknowledgement is queued and needs the runUntil
  // below.
  capture->onFrame(CapturedFrame{});
  EXPECT_EQ(seenBeforeAck, 0);
  ASSERT_TRUE(testing::runUntil(io, [&] { return capture->delivered == 1; }));
}

// ---- extra-slot manager ----

struct FakeSlot final : SlotRuntime {
  std::uint16_t port;
  std::exception_ptr startError;
  // When set, start waits here before it looks at startError, which lets a test act while a start
  // is under way.
  std::shared_ptr<OneShot<bool>> startGate;
  std::vector<std::string> errors;
  // Counted apart, because the manager has to do both: stop a slot and then wait for its displays
  // to retire.
  int stops = 0, retirements = 0;
  explicit FakeSlot(std::uint16_t p) : port(p) {}
  asio::awaitable<Endpoint> start() override {
    if (startGate) {
      auto w = startGate->wait();
      co_await std::move(w);
    }
    if (startError) std::rethrow_exception(startError);
    co_return Endpoint{"127.0.0.1", port};
  }
  asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  asio::awaitable<void> awaitDisplayRetirements() override {
    ++retirements;
    co_return;
  }
  // Gives the same list on every call and does not empty it, so a manager that collected it twice
  // would show duplicates.
  asio::awaitable<std::vector<std::string>> cleanupErrors() override { co_return errors; }
};

// The builder records each fake in order of creation and runs prepare on it first, so a test can
// arm a slot before the manager calls its start.
struct SlotsFixture : ::testing::Test {
  asio::io_context io;
  std::vector<std::shared_ptr<FakeSlot>> made;
  std::function<void(FakeSlot&)> prepare;
  std::uint16_t nextPort = 5000;
  std::shared_ptr<SessionSlots> slots(int capacity) {
    // The builder ignores the id and port it is given. Both are plain integers, so the compiler
    // trouble with by-value coroutine parameters has nothing to destroy twice here.
    return SessionSlots::create(io.get_executor(), capacity, [this](int, std::uint16_t) -> asio::awaitable<std::shared_ptr<SlotRuntime>> {
      // Incremented before use: the first slot gets 5001, the second 5002, so no two fakes of a
      // test share a port.
      auto s = std::make_shared<FakeSlot>(++nextPort);
      if (prepare) prepare(*s);
      made.push_back(s);
      co_return s;
    });
  }
  // Turns a refusal into a value. An empty result means that the add succeeded; an exception of
  // another type passes through and fails the test.
  std::optional<SlotError> addError(const std::shared_ptr<SessionSlots>& s, std::uint16_t port = 0) {
    try {
      await(io, s->add(port));
    } catch (const SlotError& e) {
      return e;
    }
    return std::nullopt;
  }
};

// Ids count upwards and are not given out again. After 1 and 2 the refused third add uses none, so
// the slot added once 1 is removed becomes 3, although place 1 is free.
TEST_F(SlotsFixture, CapacityIdsAndLimit) {
  auto s = slots(2);
  EXPECT_EQ(await(io, s->add(0)).id, 1);
  EXPECT_EQ(await(io, s->add(0)).id, 2);
  auto refused = addError(s);
  ASSERT_TRUE(refused);
  EXPECT_STREQ(refused->what(), "limitReached(2)");
  // Removing frees the place only after the slot was stopped and its displays awaited; the two
  // counters show that each happened once.
  await(io, s->remove(1));
  EXPECT_EQ(made[0]->stops, 1);
  EXPECT_EQ(made[0]->retirements, 1);
  EXPECT_EQ(await(io, s->add(0)).id, 3) << "a refused add takes no id";
  // The capacity is held between 0 and 3: 5 becomes 3, -1 becomes 0 and 2 stays. A manager with
  // capacity 0 can be built but refuses its first add.
  struct Case { int given, behaves; } cases[] = {{5, 3}, {-1, 0}, {2, 2}};
  for (auto c : cases) EXPECT_EQ(slots(c.given)->capacity(), c.behaves);
  EXPECT_STREQ(addError(slots(-1))->what(), "limitReached(0)");
}

// Unlike a refused add, a failed start has used its id. Slot 1 is gone, so the next is 2, but its
// cleanup errors outlive it and must still be readable from the manager.
TEST_F(SlotsFixture, AFailedStartUsesItsIdStopsRetiresAndKeepsItsErrors) {
  auto s = slots(2);
  prepare = [](FakeSlot& f) {
    f.startError = std::make_exception_ptr(std::runtime_error("bind"));
    f.errors = {"cleanup exceeded stop"};
  };
  EXPECT_THROW(await(io, s->add(0)), std::runtime_error);
  EXPECT_EQ(made[0]->stops, 1);
  EXPECT_EQ(made[0]->retirements, 1);
  // The next slot has to be healthy. It adds no errors of its own, so the single entry expected
  // below can only come from the failed one.
  prepare = nullptr;
  EXPECT_EQ(await(io, s->add(0)).id, 2);
  EXPECT_EQ(await(io, s->cleanupErrors()), std::vector<std::string>{"cleanup exceeded stop"});
}

// The first slot listens on 5001, so a request for 5001 is refused with that number in the text.
// The unchanged list of fakes shows that the check comes before the builder is called.
TEST_F(SlotsFixture, PortInUseIsRefusedBeforeAnyRuntimeIsBuilt) {
  auto s = slots(3);
  auto info = await(io, s->add(0));
  const auto before = made.size();
  EXPECT_STREQ(addError(s, info.endpoint.port)->what(), ("portInUse(" + std::to_string(info.endpoint.port) + ")").c_str());
  EXPECT_EQ(made.size(), before);
}

// Three operations overlap: an add held in its start, a stopAll, and a second add that arrives
// while stopAll waits. Each add has to fail with its own reason.
TEST_F(SlotsFixture, StopAllInterruptsAStartAndRefusesAddsMeanwhile) {
  auto s = slots(2);
  auto gate = std::make_shared<OneShot<bool>>();
  prepare = [gate](FakeSlot& f) { f.startGate = gate; };
  // The futures are polled with a zero wait, because this thread also runs the context: a get()
  // before completion would block the very work it waits for.
  auto adding = asio::co_spawn(io, s->add(0), asio::use_future);
  ASSERT_TRUE(testing::runUntil(io, [&] { return made.size() == 1; }));
  auto stopping = asio::co_spawn(io, s->stopAll(), asio::use_future);
  // Gives stopAll time to begin and close the manager to new slots before the next add is queued.
  testing::runUntil(io, [&] { return false; }, std::chrono::milliseconds(20));
  // Cleared so that the second add, were it wrongly accepted, would finish at once and be caught
  // by the failure below instead of hanging on the gate.
  prepare = nullptr;
  auto during = asio::co_spawn(io, s->add(0), asio::use_future);
  testing::runUntil(io, [&] { return during.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  try {
    during.get();
    ADD_FAILURE() << "add during stopAll succeeded";
  } catch (const SlotError& e) {
    EXPECT_STREQ(e.what(), "startFailed(\"stopping\")");
  }
  gate->set(true);
  testing::runUntil(io, [&] { return stopping.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // No further work is run between the two checks, so a finished stopAll must already have seen
  // the add it interrupted come to its end.
  ASSERT_EQ(adding.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "stopAll returned before the start ended";
  try {
    adding.get();
    ADD_FAILURE() << "interrupted start succeeded";
  } catch (const SlotError& e) {
    EXPECT_STREQ(e.what(), "startFailed(\"stopped during start\")");
  }
  // Both stopAll and the interrupted add have cause to stop this slot. It must happen once all the
  // same.
  EXPECT_EQ(made[0]->stops, 1);
}

// The error is read before the retirement wait and again after two of them. The result stays at
// one entry, so the hand-over from a retiring slot to the manager's kept list neither loses it nor
// adds it again.
TEST_F(SlotsFixture, RetiredErrorsAppearOnceAfterTheRetirementWait) {
  auto s = slots(2);
  prepare = [](FakeSlot& f) { f.errors = {"capture stop failed: x"}; };
  await(io, s->add(0));
  await(io, s->stopAll());
  EXPECT_EQ(await(io, s->cleanupErrors()), std::vector<std::string>{"capture stop failed: x"});
  await(io, s->awaitRetirements());
  await(io, s->awaitRetirements());
  EXPECT_EQ(await(io, s->cleanupErrors()), std::vector<std::string>{"capture stop failed: x"});
}

// ---- model ----

struct FakeEnumerator final : DisplayEnumerating {
  // Handed out as it stands. Tests set it before a start or a recovery to make displays appear
  // that the app does not own.
  std::vector<DisplayIdentity> displays;
  std::vector<DisplayIdentity> onlineDisplays() const override { return displays; }
};

struct FakeRecovery final : DisplayRecovering {
  // Runs before the error is thrown, so a probe can change the displays and fail in the same call.
  std::function<void()> effect;
  std::exception_ptr error;
  asio::awaitable<void> reprobeDisplays() override {
    if (effect) effect();
    if (error) std::rethrow_exception(error);
    co_return;
  }
};

struct ModelFixture : ::testing::Test {
  asio::io_context io;
  testing::TempDir dir;
  std::shared_ptr<FakeSlotFactory> factory = std::make_shared<FakeSlotFactory>();
  std::shared_ptr<testing::SwitchedPermissions> probe = std::make_shared<testing::SwitchedPermissions>();
  std::shared_ptr<FakeEnumerator> enumerator = std::make_shared<FakeEnumerator>();
  std::shared_ptr<FakeRecovery> recovery = std::make_shared<FakeRecovery>();
  std::shared_ptr<testing::FakeNetworkMode> networkMode = std::make_shared<testing::FakeNetworkMode>();
  std::vector<std::string> relaunched;
  bool relaunchWorks = true;
  std::shared_ptr<AppSettings> settings;  // one store over the test's file
  std::shared_ptr<AppModel> model;

  // Each call writes the two window images anew, so a test that damages one must do so after this
  // call and before it creates the model.
  AppModel::Options options() {
    std::filesystem::create_directories(dir.file("share/web"));
    // The eight signature bytes are enough for the model's image check; what follows them is no
    // picture. The length is given so that exactly these eight bytes are taken.
    std::ofstream(dir.file("share/web/wallpaper.png"), std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "data";
    std::ofstream(dir.file("share/web/quavel-mark.svg")) << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    AppModel::Options o;
    o.configuration.requestedAddress = "127.0.0.1";
    o.configuration.port = 0;
    o.configuration.qaStatePath = dir.file("qa.json");
    o.bundle = ResourceBundle(dir.file("share"));
    o.network = std::make_shared<testing::FixedNetwork>();
    o.permissions = PermissionController::make(io.get_executor(), probe);
    o.factory = factory;
    o.networkModeConfigurator = networkMode;
    // The store is made once and reused, so a second call in the same test does not open another
    // store over the same file.
    if (!settings) settings = std::make_shared<AppSettings>(std::filesystem::path(dir.file("settings.ini")));
    o.settings = settings;
    o.updatePolicy = UpdatePolicy(false);
    o.displayEnumerator = enumerator;
    o.displayRecovery = recovery;
    o.applicationPath = "/usr/bin/quavel";
    // Reads relaunchWorks when it is called, so a test can change the outcome between two attempts
    // on the same model.
    o.applicationRelauncher = [this](std::string path) {
      relaunched.push_back(std::move(path));
      return relaunchAnswer(relaunchWorks);
    };
    o.pairingNow = [] { return 5000.0; };
    o.fileLog = FileLog::make(io.get_executor(), dir.file("q.log"));
    o.makeUsageTelemetry = false;
    return o;
  }
  // Every test therefore begins with one coordinator in the factory's list, which is why one start
  // leads to two entries and three starts to four.
  void SetUp() override { model = AppModel::create(io.get_executor(), options()); }
  AppModel::State state() { return await(io, model->state()); }
  // The newest coordinator from the factory. It is the primary's only while no extra slot has been
  // built since.
  FakeCoordinator& primary() { return *factory->made.back(); }
  // Waits on the current wrapper's writer. All slots write to the same file, so lines of extra
  // slots and of the model appear here too.
  std::vector<std::string> log() {
    testing::runUntil(io, [&] { return model->runtime()->logWriter()->idle(); });
    std::vector<std::string> out;
    for (auto& l : testing::readLines(dir.file("q.log"))) out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }
  nlohmann::json qa() { return nlohmann::json::parse(testing::readFile(dir.file("qa.json"))); }
};

// Either image being unusable stops the construction. The second call to options() brings the
// removed mark back, so the second half fails over the wallpaper alone, and the payload names both
// files regardless.
TEST_F(ModelFixture, MissingWindowImageFailsConstruction) {
  auto o = options();
  std::filesystem::remove(dir.file("share/web/quavel-mark.svg"));
  EXPECT_THROW(AppModel::create(io.get_executor(), o), NativeResources::ResourceError);
  auto broken = options();
  std::ofstream(dir.file("share/web/wallpaper.png")) << "not a png";
  try {
    AppModel::create(io.get_executor(), broken);
    ADD_FAILURE();
  } catch (const NativeResources::ResourceError& e) {
    EXPECT_EQ(e.payload(), "wallpaper.png / quavel-mark.svg");
  }
}

TEST(AppModelHelpers, PureRules) {
  using V = std::vector<std::string>;
  // One acknowledgement cancels one occurrence, not every equal text: with "a" twice and
  // acknowledged once, one "a" remains. A repeated error is thus shown again.
  EXPECT_EQ(AppModel::unacknowledged({"a", "a", "b"}, {"a"}), (V{"a", "b"}));
  // The match is case-sensitive and works on parts of the text: "cleanup exceeded y" counts,
  // "Cleanup z" does not.
  EXPECT_EQ(AppModel::cleanupErrors({"x stop failed", "cleanup exceeded y", "Cleanup z", "button release failed: q", "ok"}),
            (V{"x stop failed", "cleanup exceeded y", "button release failed: q"}));
  struct UrlCase { std::optional<std::string> url; bool https; } urls[] = {
      {"HTTPS://example.com/x", true}, {"https:///path", false}, {"http://example.com", false}, {std::nullopt, false},
      {"https://user@host.example", true}};
  for (const auto& c : urls) EXPECT_EQ(AppModel::isHTTPSURL(c.url), c.https) << c.url.value_or("none");
  // A configured address is subject to the same https rule, and a value of blanks counts as
  // absent.
  struct InfoCase { std::string value; bool kept; } infos[] = {{"http://a.example", false}, {"   ", false},
                                                              {"https://a.example/x", true}};
  for (const auto& c : infos) {
    auto info = HostInfo::fromText(nlohmann::json{{"QuavelDiagnosticEndpoint", c.value}}.dump());
    EXPECT_EQ(AppModel::configuredURL(info, InfoKeys::diagnosticEndpoint).has_value(), c.kept) << c.value;
  }
  // A peer in the streaming phase is only connected until media is allowed. Changing that one
  // field moves the same snapshot to streaming.
  RuntimeSnapshot s;
  s.phase = RuntimePhase::streaming;
  s.peer = PeerContext{};
  EXPECT_EQ(AppModel::connectionStatus(s), AppModel::ConnectionStatus::connected);
  s.mediaAllowed = true;
  EXPECT_EQ(AppModel::connectionStatus(s), AppModel::ConnectionStatus::streaming);
  // Capital letters make no difference, and an ordinary stream end is not a permission failure.
  // refreshBody relies on this when it decides whether to ask for a restart.
  EXPECT_TRUE(AppModel::isCapturePermissionFailure("Capture NOT AUTHORIZED"));
  EXPECT_FALSE(AppModel::isCapturePermissionFailure("stream ended"));
}

// The host as a car would find it: an iPhone's USB tethering address, a
// hotspot that shares the connection, and loopback.
struct TetheredNetwork final : NetworkObserving {
  NetworkSnapshot snapshot() const override {
    NetworkSnapshot s;
    // The two lists feed different rows: the usb0 address is offered as the vehicle address, while
    // wlan0 counts as the shared connection because it is also named below.
    s.localAddresses = {{"127.0.0.1", "lo"}, {"192.0.0.2", "usb0"}, {"10.42.0.1", "wlan0"}};
    s.sharingInterfaces = {"wlan0"};
    return s;
  }
};

// Follows one model from the remembered address through a start and a network mode apply to the
// shutdown. The steps build on each other, so their order matters.
TEST_F(ModelFixture, AddressesNetworkModeAndConsentGoThroughTheModel) {
  auto o = options();
  // Without a requested address the model has to fall back on the remembered one, which is stored
  // as interface and address joined by a bar. It is set before the model is created.
  o.configuration.requestedAddress.reset();
  o.network = std::make_shared<TetheredNetwork>();
  o.settings->setSelectedAddress("usb0|192.0.0.2");
  model = AppModel::create(io.get_executor(), o);
  auto s = state();
  // Creating the model does not restore the choice; only the network refresh below does. That is
  // why startBody waits for a running refresh first.
  EXPECT_EQ(s.selectedAddress, "");
  EXPECT_EQ(s.networkModeStatusMessage, "사전 확인을 실행하지 않았습니다.");
  EXPECT_EQ(s.networkModeGuidance, std::vector<std::string>{"step one"});

  // The refresh restores the remembered choice, which the start then binds to.
  await(io, model->refreshNetwork());
  s = state();
  EXPECT_EQ(s.selectedAddress, "192.0.0.2");
  EXPECT_EQ(s.vehicleAddresses, (std::map<std::string, std::string>{{"192.0.0.2", "usb0"}}));
  EXPECT_EQ(s.addressRowTitles.at("192.0.0.2"), "usb0 · 192.0.0.2 — 차량 접속 확인됨(2026-09-14)");
  EXPECT_EQ(s.selectedAddressDetail, "usb0 · 192.0.0.2\n차량 접속 확인됨(2026-09-14)");
  ASSERT_EQ(s.connectionChecklist.size(), 3u);
  EXPECT_TRUE(s.connectionChecklist[0].done);
  EXPECT_EQ(s.connectionChecklist[1].detail, "wlan0");
  EXPECT_EQ(s.connectionChecklist[2].detail, "192.0.0.2:0");
  await(io, model->start());
  ASSERT_TRUE(state().listening) << state().error.value_or("");
  // Shows that the restored address went all the way to the coordinator and not just into the
  // published state.
  EXPECT_EQ(primary().endpoint->address, "192.0.0.2");

  // Apply is refused until a preflight passed; then it runs through the service.
  await(io, model->applyNetworkMode());
  // The refusal leaves a message but never reaches the service, as the count of 0 shows.
  EXPECT_EQ(state().networkModeStatusMessage, "적용 전에 통과한 사전 확인이 필요합니다.");
  EXPECT_EQ(networkMode->applies, 0);
  await(io, model->preflightNetworkMode());
  s = state();
  EXPECT_TRUE(s.canApplyNetworkMode);
  EXPECT_EQ(s.networkModePreflightDetail, "적용할 수 있습니다. 관리자 인증은 적용할 때 요청됩니다.");

  // Shutdown waits for the apply that is running before it asks the service to end.
  networkMode->applyGate = std::make_shared<OneShot<bool>>();
  // Detached, because the apply is to hang on its gate while the test goes on. The count of 1
  // shows that it has reached the service.
  asio::co_spawn(io, model->applyNetworkMode(), asio::detached);
  ASSERT_TRUE(testing::runUntil(io, [&] { return networkMode->applies == 1; }));
  EXPECT_TRUE(state().operationBusy);
  await(io, model->preflightNetworkMode());  // silent while the apply runs
  // Tells three states apart: no value while the shutdown runs, then false or true. The callback
  // shares ownership, so it can still store its result if the test has returned early.
  auto down = std::make_shared<std::optional<bool>>();
  asio::co_spawn(io, model->shutdown(), [down](std::exception_ptr, bool ok) { *down = ok; });
  // Runs for up to 300 ms and expects nothing to finish. That the service has seen no shutdown
  // proves that the wait comes before that call and not after it.
  testing::runUntil(io, [&] { return down->has_value(); }, std::chrono::milliseconds(300));
  EXPECT_FALSE(down->has_value());
  EXPECT_EQ(networkMode->shutdowns, 0);
  networkMode->applyGate->set(true);
  ASSERT_TRUE(testing::runUntil(io, [&] { return down->has_value(); }));
  EXPECT_TRUE(**down);
  EXPECT_EQ(networkMode->shutdowns, 1);
  s = state();
  // The message of a completed apply shows that the shutdown let the apply run to its end and did
  // not cut it off.
  EXPECT_EQ(s.networkModeStatusMessage, "인터넷 공유 주소 별칭을 적용했습니다.");
  EXPECT_FALSE(s.operationBusy);
  EXPECT_FALSE(s.probeResponsesEnabled);
}

// The consent is read back through a second store opened over the same file after a flush, so it
// must be on disk and not just in memory.
TEST_F(ModelFixture, ConsentIsStoredAndTheLeftoverAliasIsRemovedOnce) {
  EXPECT_FALSE(state().usageConsent);
  await(io, model->setUsageConsent(true));
  EXPECT_TRUE(state().usageConsent);
  EXPECT_TRUE(settings->flush());
  AppSettings reread(std::filesystem::path(dir.file("settings.ini")));
  EXPECT_TRUE(reread.optionalBetaUsageConsent());
  await(io, model->removeLeftoverNetworkAlias());
  // The second call has to be without effect: the service is asked once in all.
  await(io, model->removeLeftoverNetworkAlias());
  EXPECT_EQ(networkMode->leftoverRemovals, 1);
}

// Each model call awaits its refresh, which in turn awaits the write, so the file can be read
// right after it with no polling.
TEST_F(ModelFixture, QAFileFollowsIdleListeningAndStoppedAndStaysPrivate) {
  await(io, model->refresh());
  auto first = qa();
  EXPECT_EQ(first["phase"], "idle");
  EXPECT_TRUE(first["endpoint"].is_null());
  EXPECT_TRUE(first["pairingCode"].is_string());
  await(io, model->start());
  auto s = state();
  ASSERT_TRUE(s.listening) << s.error.value_or("");
  auto listening = qa();
  EXPECT_EQ(listening["phase"], "listening");
  EXPECT_EQ(listening["endpoint"], primary().endpoint->origin());
  // The code differs because a start builds a new wrapper with its own gate; the code shown while
  // idle belonged to the one it replaced.
  EXPECT_NE(listening["pairingCode"], first["pairingCode"]) << "every start brings a new code";
  await(io, model->stop());
  auto stopped = qa();
  EXPECT_EQ(stopped["phase"], "stopped");
  // A stopped slot has no code to offer, so the field is null and not the last code used.
  EXPECT_TRUE(stopped["pairingCode"].is_null());
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("qa.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case gets a fresh model with one condition set, so each condition must refuse the start by
// itself. Neither a new coordinator nor a start of the existing one is allowed.
TEST_F(ModelFixture, RefusedStartsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(AppModel&)> set;
  } cases[] = {
      {"busy", [](AppModel& m) { m.setBusyForTesting(true); }},
      {"terminating", [](AppModel& m) { m.setTerminatingForTesting(true); }},
      {"restart required", [](AppModel& m) { m.setCaptureRecoveryForTesting(AppModel::CaptureRecovery::restart(true)); }},
      {"network cleanup", [](AppModel& m) { m.setNetworkCleanupErrorForTesting("네트워크 원복 실패: x"); }},
  };
  for (const auto& c : cases) {
    auto m = AppModel::create(io.get_executor(), options());
    c.set(*m);
    // Taken after the case's own model was created, since creating it adds a coordinator too.
    const auto made = factory->made.size();
    await(io, m->start());
    EXPECT_EQ(factory->made.size(), made) << c.name;
    EXPECT_EQ(factory->made.back()->starts, 0) << c.name;
  }
}

TEST_F(ModelFixture, OrphanDisplaysRefuseTheStart) {
  // Given as 7 and 5 but expected as 5 and 7 in the state and the log: the detector returns the
  // ids in ascending order.
  enumerator->displays = {{7, OrphanDisplayDetector::vendorID, OrphanDisplayDetector::productID},
                          {5, OrphanDisplayDetector::vendorID, OrphanDisplayDetector::productID}};
  await(io, model->start());
  auto s = state();
  EXPECT_EQ(s.orphanDisplays, (std::vector<std::uint32_t>{5, 7}));
  ASSERT_TRUE(s.error);
  EXPECT_EQ(*s.error, "이 앱이 소유하지 않은 가상 디스플레이 2개가 있어 연결을 시작하지 않았어요. 다른 앱이나 Quavel 실행이 사용 중일 수 있습니다.\n"
                      "다른 실행을 확인한 뒤 [화면 상태 다시 확인]을 눌러 주세요.");
  EXPECT_FALSE(s.busy);
  // The refusal comes before the wrapper is replaced, so nothing is retired and the single
  // coordinator is still the one made in SetUp.
  EXPECT_EQ(model->retiringPrimaryCount(), 0u);
  EXPECT_EQ(factory->made.size(), 1u);
  EXPECT_EQ(log(), std::vector<std::string>{"start refused: 2 virtual display(s) with unknown owner online: [5, 7]"});
}

// The request's fresh probe may take seconds: it runs off the model's strand,
// which every slot shares, and the model answers meanwhile. Without a settings
// opener nothing is said to be opened; the coach shows and the text says what the
// probe found.
TEST_F(ModelFixture, APermissionRequestProbesOffTheStrandAndSaysWhatItFound) {
  // The cases cross what the probe says with what an opener does. Only a permission that is
  // already granted skips the request altogether.
  struct Case {
    const char* name;
    bool authorized;
    std::optional<bool> opener;  // none: no opener (the program's case)
    bool grantedByTheRequest;
    bool requested, coached;
    AppModel::PermissionChecklistState checklist;
    std::optional<std::string> error;
  } cases[] = {
      {"already granted", true, std::nullopt, false, false, false, AppModel::PermissionChecklistState::complete,
       std::nullopt},
      {"still denied", false, std::nullopt, false, true, true, AppModel::PermissionChecklistState::actionRequired,
       "손쉬운 사용 권한을 다시 확인했지만 아직 허용되지 않았어요. Quavel의 가상 디스플레이가 XTEST 확장에 응답해야 "
       "합니다. Xvfb 설치를 확인해 주세요."},
      {"granted by the request", false, std::nullopt, true, true, true, AppModel::PermissionChecklistState::complete,
       std::nullopt},
      {"an opener that opened", false, true, false, true, true, AppModel::PermissionChecklistState::inSystemSettings,
       std::nullopt},
      {"an opener that failed", false, false, false, true, false, AppModel::PermissionChecklistState::actionRequired,
       "시스템 설정을 열지 못했어요. 개인정보 보호 및 보안에서 권한을 확인해 주세요."},
  };
  for (const auto& c : cases) {
    probe->accessibility = c.authorized;
    // The requester blocks on this until the test releases it. Were it to run on the context's
    // thread, which is this one, the release further down would never be reached.
    auto release = std::make_shared<std::promise<void>>();
    // Shared because the lambda is stored in a std::function, which needs a copyable callable, and
    // a plain future cannot be copied.
    auto released = release->get_future().share();
    // Atomic because the requester raises it on another thread while this one reads it.
    auto requests = std::make_shared<std::atomic<int>>(0);
    auto o = options();
    auto switched = probe;
    const bool grants = c.grantedByTheRequest;
    o.permissionRequester = [released, requests, switched, grants](AppModel::PermissionPane) {
      ++*requests;
      released.wait();  // a probe that takes its time
      if (grants) switched->accessibility = true;
    };
    if (c.opener) o.settingsOpener = [v = *c.opener](AppModel::PermissionPane) { return v; };
    auto m = AppModel::create(io.get_executor(), std::move(o));
    // Stays empty unless the coach is presented. The opener that failed is the case that makes a
    // request and still shows no coach.
    std::optional<AppModel::PermissionPane> coached;
    m->setPermissionCoachPresenter([&](AppModel::PermissionPane pane) { coached = pane; });
    await(io, m->refresh());
    bool done = false;
    asio::co_spawn(io, m->openPermissionSettings(AppModel::PermissionPane::accessibility),
                   [&](std::exception_ptr) { done = true; });
    if (c.requested) {
      // Waits until the requester is really blocked. The refresh that follows then shows that the
      // strand still serves others, and that the request has not finished.
      ASSERT_TRUE(testing::runUntil(io, [&] { return requests->load() == 1; })) << c.name;
      // The strand is free while the probe runs.
      await(io, m->refresh());
      EXPECT_FALSE(await(io, m->state()).busy) << c.name;
      EXPECT_FALSE(done) << c.name;
    }
    // Released in every case; where nothing was requested, nobody is waiting on it.
    release->set_value();
    ASSERT_TRUE(testing::runUntil(io, [&] { return done; })) << c.name;
    auto s = await(io, m->state());
    EXPECT_EQ(requests->load(), c.requested ? 1 : 0) << c.name;
    EXPECT_EQ(coached.has_value(), c.coached) << c.name;
    EXPECT_EQ(s.accessibilityChecklist, c.checklist) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
  }
  probe->accessibility = true;
}

// An empty address fails the check of the binding, which comes before the wrapper is replaced. The
// old wrapper is stopped yet stays the current one.
TEST_F(ModelFixture, EmptyAddressStopsButKeepsTheWrapper) {
  model->setSelectedAddressForTesting("");
  auto before = model->runtime();
  await(io, model->start());
  auto s = state();
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("연결을 시작하지 못했어요: ")) << *s.error;
  // Only asks that some reason follows the prefix, so the exact wording of the parser can change
  // without breaking this.
  EXPECT_GT(s.error->size(), std::string("연결을 시작하지 못했어요: ").size());
  EXPECT_EQ(model->runtime(), before);
  EXPECT_TRUE(primary().stopped);
  EXPECT_FALSE(s.busy);
}

// The wrapper from SetUp and one per start make four. The first three must be let go, while the
// last is still held by the model although it is stopped.
TEST_F(ModelFixture, EveryStartRetiresThePreviousWrapperAndLetsGoOfIt) {
  // Weak pointers let the test watch the wrappers without keeping them alive, which would spoil
  // what it measures.
  std::vector<std::weak_ptr<AppRuntime>> wrappers{model->runtime()};
  for (int i = 0; i < 3; ++i) {
    await(io, model->start());
    wrappers.push_back(model->runtime());
    await(io, model->stop());
  }
  EXPECT_EQ(factory->made.size(), 4u);
  // Each replaced wrapper retired (stopped, its displays awaited) and is gone.
  ASSERT_TRUE(testing::runUntil(io, [&] { return model->retiringPrimaryCount() == 0; }));
  // Written as i + 1 < size to leave out the last wrapper, which only a further start would
  // retire.
  for (std::size_t i = 0; i + 1 < wrappers.size(); ++i) {
    EXPECT_TRUE(wrappers[i].expired()) << i;
    EXPECT_TRUE(factory->made[i]->stopped) << i;
  }
  EXPECT_FALSE(wrappers.back().expired());
}

// The preparation applies to coordinators built after it, so the one from SetUp is unaffected and
// the second one fails. That failed wrapper stays current but is stopped.
TEST_F(ModelFixture, CoordinatorStartFailureShowsItsDescription) {
  factory->prepare = [](FakeCoordinator& c, const SlotWiring&) {
    c.startError = std::make_exception_ptr(RuntimeError::alreadyStarted());
  };
  await(io, model->start());
  auto s = state();
  ASSERT_TRUE(s.error);
  EXPECT_EQ(*s.error, "연결을 시작하지 못했어요: alreadyStarted");
  EXPECT_EQ(factory->made.size(), 2u);
  EXPECT_TRUE(primary().stopped);
}

// Holds the coordinator's start open while a stop comes in. The stop must reach the new wrapper
// and still not return before the start has ended.
TEST_F(ModelFixture, StopDuringStartStopsTheNewWrapperAndWaitsForTheStart) {
  auto gate = std::make_shared<OneShot<bool>>();
  factory->prepare = [gate](FakeCoordinator& c, const SlotWiring&) { c.startGate = gate; };
  auto starting = asio::co_spawn(io, model->start(), asio::use_future);
  // Two coordinators and one start call mean that performStart has passed its generation check and
  // now waits inside the new coordinator.
  ASSERT_TRUE(testing::runUntil(io, [&] { return factory->made.size() == 2 && primary().starts == 1; }));
  auto stopping = asio::co_spawn(io, model->stop(), asio::use_future);
  testing::runUntil(io, [&] { return false; }, std::chrono::milliseconds(20));
  EXPECT_NE(stopping.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  gate->set(true);
  ASSERT_TRUE(testing::runUntil(io, [&] {
    return stopping.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           starting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  auto s = state();
  EXPECT_FALSE(s.busy);
  EXPECT_TRUE(primary().stopped);
  ASSERT_TRUE(s.error);
  // The coordinator's start ends with an error once it was stopped, so performStart takes its
  // failure path, which sets a text. The path for a changed generation would have set none.
  EXPECT_EQ(*s.error, "연결을 시작하지 못했어요: superseded");
}

// The failure speaks of a missing permission while the probe reports it as granted, and
// refreshBody answers that mismatch with a restart. The true says that the program's path is
// known, so it can be reopened.
TEST_F(ModelFixture, CapturePermissionFailureAsksForARestart) {
  await(io, model->start());
  factory->wirings.back().onCaptureFailure("capture not authorized", std::nullopt);
  testing::runUntil(io, [&] { return model->runtime()->failure.has_value(); });
  await(io, model->refresh());
  auto s = state();
  EXPECT_EQ(s.captureRecovery, AppModel::CaptureRecovery::restart(true));
  EXPECT_EQ(s.title, "앱을 다시 열어 주세요");
}

// With both a failure and a cleanup error the text has three lines: the prefix, the failure, then
// the cleanup entry. The failure must not vanish behind the cleanup notice.
TEST_F(ModelFixture, FailureAndNetworkCleanupComposeTheNotice) {
  await(io, model->start());
  factory->wirings.back().onCaptureFailure("stream ended", std::nullopt);
  testing::runUntil(io, [&] { return model->runtime()->failure.has_value(); });
  model->setNetworkCleanupErrorForTesting("네트워크 원복 실패: x");
  await(io, model->refresh());
  EXPECT_EQ(*state().error, "연결 정리가 끝나지 않았어요.\n화면 전송이 중단됐어요: stream ended\n네트워크 원복 실패: x");
}

TEST_F(ModelFixture, AcknowledgementRules) {
  // Only a network error: it stays, the notice goes.
  model->setNetworkCleanupErrorForTesting("네트워크 원복 실패: x");
  model->setErrorForTesting(std::string("연결 정리가 끝나지 않았어요.\nx"));
  // Acknowledging removes the notice, but a network error is a state that still holds: it remains
  // published and goes on blocking starts through startConditionsHold.
  await(io, model->acknowledgeCleanupFailure());
  auto s = state();
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.networkCleanupError, "네트워크 원복 실패: x");
  EXPECT_TRUE(model->acknowledgedPrimaryCleanupErrors().empty());
  // Nothing to acknowledge: the text stays.
  auto fresh = AppModel::create(io.get_executor(), options());
  fresh->setErrorForTesting(std::string("연결 정리가 끝나지 않았어요.\nx"));
  await(io, fresh->acknowledgeCleanupFailure());
  EXPECT_TRUE(await(io, fresh->state()).error);
}

// One error and one acknowledgement have to cancel out, even after the wrapper was replaced. The
// start hands a copy of the acknowledgements to the retirement before it clears them, and the
// shutdown sees nothing left over.
TEST_F(ModelFixture, AcknowledgedErrorsOfAReplacedRuntimeDoNotReturnAtShutdown) {
  await(io, model->start());
  // Set on the running coordinator before the stop, so the stop's refresh finds it and publishes
  // it.
  primary().errors = {"cleanup exceeded transport close"};
  await(io, model->stop());
  EXPECT_EQ(state().primaryCleanupErrors, std::vector<std::string>{"cleanup exceeded transport close"});
  await(io, model->acknowledgeCleanupFailure());
  EXPECT_TRUE(state().primaryCleanupErrors.empty());
  await(io, model->start());  // replaces the runtime that holds the acknowledged record
  ASSERT_TRUE(state().listening);
  EXPECT_TRUE(await(io, model->shutdown()));
  EXPECT_TRUE(state().slotCleanupErrors.empty());
}

// The first call meets an idle slot and must not reach the coordinator. After the start primary()
// is a new coordinator, so its count begins at 0 and ends at 1.
TEST_F(ModelFixture, ReissueOnlyWhileListening) {
  await(io, model->reissueCode());
  EXPECT_EQ(primary().reissues, 0);
  await(io, model->start());
  await(io, model->reissueCode());
  EXPECT_EQ(primary().reissues, 1);
  EXPECT_FALSE(state().busy);
}

TEST_F(ModelFixture, DisplayRecoveryOutcomes) {
  // A recovery that finds no orphans clears the error text even if that text had nothing to do
  // with displays.
  model->setErrorForTesting(std::string("unrelated"));
  await(io, model->recoverDisplays());
  EXPECT_FALSE(state().error);
  enumerator->displays = {{3, OrphanDisplayDetector::vendorID, OrphanDisplayDetector::productID},
                          {4, OrphanDisplayDetector::vendorID, OrphanDisplayDetector::productID}};
  await(io, model->recoverDisplays());
  EXPECT_EQ(*state().error,
            "이 앱이 소유하지 않은 가상 디스플레이 2개가 아직 있어요. 사용 중인 다른 앱이나 Quavel 실행을 확인해 주세요. "
            "문제가 계속되면 작업을 저장한 뒤 로그아웃을 고려해 주세요.");
  // When the probe fails, the list from the previous scan stays published, so the two displays are
  // still reported next to the new message.
  recovery->error = std::make_exception_ptr(DisplayRecoveryError::userActivityAssertionFailed(1));
  await(io, model->recoverDisplays());
  EXPECT_EQ(*state().error, "화면 복구를 실행하지 못했어요: userActivityAssertionFailed(1)\n로그아웃 후 다시 로그인하면 정리됩니다.");
  EXPECT_EQ(state().orphanDisplays.size(), 2u);
  auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "display recovery: orphans 0 -> 0");
  // The first number is the count known from the previous scan, not a fresh one: both displays
  // were already in place when this recovery began, and it still says 0.
  EXPECT_EQ(lines[1], "display recovery: orphans 0 -> 2");
  EXPECT_EQ(lines[2], "display recovery failed: userActivityAssertionFailed(1)");
}

// Both calls are queued before the context runs, so the second meets the first still under way.
// Both get its answer, and the service is shut down once.
TEST_F(ModelFixture, ConcurrentShutdownsShareOneRun) {
  auto a = asio::co_spawn(io, model->shutdown(), asio::use_future);
  auto b = asio::co_spawn(io, model->shutdown(), asio::use_future);
  ASSERT_TRUE(testing::runUntil(io, [&] {
    return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(networkMode->shutdowns, 1);
}

TEST_F(ModelFixture, FailedNetworkRestoreKeepsTheAppOpenWithProbesOff) {
  // Switched on first, so that finding it off afterwards proves that the shutdown did it.
  model->probeState()->setEnabled(true);
  networkMode->shutdownError = std::make_exception_ptr(NetworkModeError::operationInProgress());
  // A failed restore turns the shutdown down. The model leaves the terminating state and resumes
  // the service so that the user can try again, but the probe responses stay off.
  EXPECT_FALSE(await(io, model->shutdown()));
  auto s = state();
  ASSERT_TRUE(s.networkCleanupError);
  EXPECT_TRUE(s.networkCleanupError->starts_with("네트워크 원복 실패: ")) << *s.networkCleanupError;
  EXPECT_FALSE(s.terminating);
  EXPECT_FALSE(model->probeState()->enabled());
  EXPECT_EQ(networkMode->resumes, 1);
}

// Tries the refusals first, then a relaunch that fails, then one that works. A refusal must come
// before any shutdown work, which the count of 0 after the first attempt shows.
TEST_F(ModelFixture, RelaunchRefusalsAndFailure) {
  EXPECT_FALSE(await(io, model->prepareRelaunch())) << "no restart required";
  EXPECT_EQ(networkMode->shutdowns, 0);
  model->setCaptureRecoveryForTesting(AppModel::CaptureRecovery::restart(true));
  model->setBusyForTesting(true);
  EXPECT_FALSE(await(io, model->prepareRelaunch()));
  model->setBusyForTesting(false);
  relaunchWorks = false;
  EXPECT_FALSE(await(io, model->prepareRelaunch()));
  auto s = state();
  // One path in the list means that the two refused attempts never got as far as the relauncher.
  EXPECT_EQ(relaunched, std::vector<std::string>{"/usr/bin/quavel"});
  // After a failed relaunch the app has to remain usable, so both terminating and busy are taken
  // back. After a successful one terminating stays set.
  EXPECT_FALSE(s.terminating);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(*s.error, "Quavel를 자동으로 다시 열지 못했어요. 앱을 종료한 뒤 다시 실행해 주세요.");
  relaunchWorks = true;
  // Set again because the value was forced: with no capture failure behind it, a refresh puts the
  // recovery back to none.
  model->setCaptureRecoveryForTesting(AppModel::CaptureRecovery::restart(true));
  EXPECT_TRUE(await(io, model->prepareRelaunch()));
  EXPECT_TRUE(state().terminating);
}

TEST_F(ModelFixture, ExtraSlots) {
  // Extra slots need a listening primary. Before that the call does nothing and shows no error.
  await(io, model->addExtraSlot());
  EXPECT_TRUE(state().extraSlots.empty()) << "not listening";
  await(io, model->start());
  await(io, model->addExtraSlot());
  await(io, model->addExtraSlot());
  auto s = state();
  ASSERT_EQ(s.extraSlots.size(), 2u);
  EXPECT_TRUE(s.extraSlots[0].pairingCode);
  EXPECT_EQ(factory->wirings.back().logTag, "slot 2");
  // The third add goes past the capacity of two and is refused before a runtime is built. The
  // newest wiring is therefore still that of slot 2, which the capture failure below relies on.
  await(io, model->addExtraSlot());
  EXPECT_EQ(*state().error, "추가 디스플레이를 시작하지 못했어요: limitReached(2)");
  // A capture failure with a cleanup text of an extra slot.
  factory->wirings.back().onCaptureFailure("lost", "stop failed");
  testing::runUntil(io, [&] { return model->extraCaptureFailure().has_value(); });
  // The cleanup text of an extra slot is kept in the model's own list, which
  // publishSlotCleanupErrors later joins with the manager's errors.
  EXPECT_EQ(model->injectedSlotCleanupErrors(), std::vector<std::string>{"capture cleanup failed: stop failed"});
  // There is no slot 9: the list stays as it is, and the removal is logged nevertheless.
  await(io, model->removeExtraSlot(9));
  EXPECT_EQ(state().extraSlots.size(), 2u);
  await(io, model->reissueExtraCode(9));
  auto lines = log();
  // The removal is the last line, so the reissue for the unknown slot that came after it wrote
  // nothing.
  EXPECT_EQ(lines.back(), "extra slot 9 removed");
  EXPECT_TRUE(lines[0].starts_with("extra slot 1 listening on http://127.0.0.1:")) << lines[0];
}

TEST(QAStateFileTest, ReplacesAnOpenFileWithAPrivateOne) {
  testing::TempDir dir;
  const std::string path = dir.file("qa.json");
  // The existing file is readable by others. Finding it with mode 0600 afterwards shows that the
  // old permissions are not carried over.
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeQAStateFile(path, qaStateJSON(std::nullopt, std::string("123456"), "idle")));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = nlohmann::json::parse(testing::readFile(path));
  EXPECT_EQ(j, (nlohmann::json{{"endpoint", nullptr}, {"pairingCode", "123456"}, {"phase", "idle"}}));
  // One directory entry means that only the target is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1)
      << "no temporary file is left";
  // A missing directory is reported as false and not thrown, so a caller on the write strand needs
  // no handler for it.
  EXPECT_FALSE(writeQAStateFile(dir.file("missing/qa.json"), "{}"));
}

// The answer says whether the program could be started, so a path that does not exist gives false
// and no exception. A program that ends at once still counts as started.
TEST(RelaunchTest, StartsTheProgramAgainOrSaysItCouldNot) {
  EXPECT_TRUE(relaunchSameProgram("/bin/true"));
  EXPECT_FALSE(relaunchSameProgram("/nonexistent/quavel"));
}

// With a lifetime of 5, an answer from time 0 is stale at time 6. The caller then gets the old
// answer without waiting while a new probe runs beside it.
TEST(CachedPermissionProbeTest, AsksOnceThenFromMemoryAndRefreshesBesideTheCaller) {
  double now = 0;
  // Atomic because the refresh counts it up outside the calling thread.
  std::atomic<int> probes{0};
  auto probe = CachedPermissionProbe::create(
      [&] {
        ++probes;
        // The second value is true only for the first probe, so an accessibility answer of true
        // can only come from memory once a second probe has run.
        return ProbeAnswer{true, probes.load() == 1};
      },
      5.0, [&] { return now; });
  EXPECT_TRUE(probe->isScreenRecordingAuthorized());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(probe->isAccessibilityTrusted());
  EXPECT_EQ(probes.load(), 1);
  now = 6;
  EXPECT_TRUE(probe->isAccessibilityTrusted()) << "a stale answer is given at once";
  // Without this the count and the next answer would race with the refresh still running.
  probe->waitIdleForTesting();
  EXPECT_EQ(probes.load(), 2);
  EXPECT_FALSE(probe->isAccessibilityTrusted()) << "the refreshed answer is used next";
  // An explicit reprobe asks again although the answer was renewed at the current time, so the
  // count goes from 2 to 3.
  EXPECT_FALSE(probe->reprobe().accessibility);
  EXPECT_EQ(probes.load(), 3);
}

}  // namespace
}  // namespace quavel
