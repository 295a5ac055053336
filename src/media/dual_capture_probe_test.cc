/*
 * Runs the probe first on fakes and then once on real Xvfb servers. In the fake tests the fixture
 * spawns the probe as a task and runs the event loop until it is idle; after that, time moves when
 * a test advances the manual clock, so state can be checked between the end of the window and the
 * removal of the displays. Frames enter through the callback the probe passed to a capture's
 * start, so a test must start the probe before it delivers any. The fake displays note creation
 * and removal times on that same clock, which is how the 6 s minimum age is proved.
 */
#include "media/dual_capture_probe.h"

#include <dirent.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "async/task.h"
#include "async/testing/integration.h"
#include "media/displays_test_fakes.h"
#include "media/xvfb_display_provider.h"

namespace quavel {
namespace {

using testing::runUntil;

// A display that notes on the shared clock when it was removed; an empty invalidatedAt means it is
// still alive.
struct FakeHandle final : VirtualDisplayHandle {
  FakeHandle(std::uint32_t i, DisplaySpec s, std::shared_ptr<RuntimeClock> c) : id(i), sp(s), clock(std::move(c)) {}
  std::uint32_t id;
  DisplaySpec sp;
  std::shared_ptr<RuntimeClock> clock;
  std::optional<double> invalidatedAt;
  std::uint32_t displayID() const override { return id; }
  LogicalBounds bounds() const override { return {0, 0, double(sp.width()), double(sp.height())}; }
  DisplaySpec spec() const override { return sp; }
  void invalidate() override {
    // Keeps the first time, so a repeated call cannot make the display look older at removal than
    // it was.
    if (!invalidatedAt) invalidatedAt = clock->now();
  }
};

// Counts every create call, failed ones included, while `made` and `createdAt` grow together on
// success, so index i names the same display in both.
struct FakeBackend final : VirtualDisplayBackend {
  std::shared_ptr<RuntimeClock> clock;
  int failAt = -1;  // index of the create call that fails
  std::vector<std::shared_ptr<FakeHandle>> made;
  std::vector<double> createdAt;
  int calls = 0;
  asio::awaitable<std::shared_ptr<VirtualDisplayHandle>> create(DisplaySpec spec) override {
    // The count starts at 0, so the default failAt of -1 never matches. The throw is inside a
    // coroutine and reaches the caller when it awaits.
    if (calls++ == failAt) throw NativeError::missingDisplay();
    // Ids follow the number of displays made: 200 for the first, 201 for the second. The expected
    // streams and JSON rely on this.
    auto h = std::make_shared<FakeHandle>(static_cast<std::uint32_t>(200 + made.size()), spec, clock);
    made.push_back(h);
    createdAt.push_back(clock->now());
    co_return h;
  }
};

// A capture without a source: start stores the callback and generation, and deliver later plays
// frames through them.
struct FakeCapture final : ProbeCaptureBackend {
  std::exception_ptr startError, stopError;
  FrameCallback onFrame;
  DualCaptureProbe::FailureCallback onFailure;
  std::uint64_t generation = 0;
  int acks = 0;
  bool stopped = false;
  std::function<void()> stopHook;
  asio::awaitable<void> start(std::uint32_t, DisplaySpec, std::uint64_t g, FrameCallback f) override {
    // Leaves onFrame empty when it throws, so deliver must not be used on a capture whose start
    // failed.
    if (startError) std::rethrow_exception(startError);
    generation = g;
    onFrame = std::move(f);
    co_return;
  }
  asio::awaitable<void> stop() override {
    // Set before the error is thrown, so a stop that fails still counts as having been asked for.
    stopped = true;
    if (stopHook) stopHook();
    if (stopError) std::rethrow_exception(stopError);
    co_return;
  }
  asio::awaitable<void> frameDelivered(CapturedFrame) override {
    ++acks;
    co_return;
  }
  void deliver(int width, int count) {
    // Each frame gets a new buffer and carries the generation given to start. Timestamps restart
    // at 0 with every deliver call.
    for (int i = 0; i < count; ++i) onFrame(CapturedFrame{std::make_shared<HeapPixelBuffer>(width, 2), i, generation});
  }
};

struct ProbeFixture : ::testing::Test {
  asio::io_context io;
  // Starts at 50, not 0, so a display's age is a difference of two readings: one made at 50 is 6 s
  // old at 56.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(50.0, &io);
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::vector<std::shared_ptr<FakeCapture>> captures;
  std::function<void(FakeCapture&, int)> prepare;  // adjusts each capture as it is made
  std::optional<DualCaptureProbe::Result> result;
  TaskHandle task;

  ProbeFixture() { backend->clock = clock; }

  // Returns once the probe has nothing left to do without the clock moving: either it waits for
  // time to pass, or it has finished and `result` is set.
  void start(double window, bool granted = true) {
    std::vector<DisplaySpec> specs = {DisplaySpec(1248, 628, 1), DisplaySpec(1600, 900, 1)};
    DualCaptureProbe::MakeCapture make = [this](int index, DualCaptureProbe::FailureCallback onFailure) {
      auto c = std::make_shared<FakeCapture>();
      c->onFailure = std::move(onFailure);
      // Runs before the probe gets the capture, so an error planted here is in place when start is
      // awaited.
      if (prepare) prepare(*c, index);
      captures.push_back(c);
      return c;
    };
    auto b = backend;
    auto c = clock;
    task = spawnTask(io.get_executor(), [this, specs, b, c, granted, window, make]() -> asio::awaitable<void> {
      auto op = DualCaptureProbe::run(specs, b, c, granted, window, make);
      result = co_await std::move(op);
    });
    runUntilIdle(io);
  }
  // Ends the window first, then adds the full minimum age, so displays made at the start are old
  // enough whatever the window was. With a window of 5 the clock goes from 50 to 55 to 61.
  void finishWindow(double window) {
    clock->advance(window);
    clock->advance(DualCaptureProbe::minimumDisplayAge);
    runUntilIdle(io);
  }
};

TEST_F(ProbeFixture, InvalidWindowCreatesNothing) {
  // NaN is listed because it compares false with everything, so a plain "not above 0" comparison
  // would let it through.
  for (double w : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    result.reset();
    start(w);
    ASSERT_TRUE(result) << w;
    EXPECT_EQ(result->result, "FAIL");
    EXPECT_EQ(result->error, "Invalid measurement window");
    // The rejected value is not echoed: the result holds 0, and so stays a number that JSON can
    // express even for NaN and infinity.
    EXPECT_EQ(result->windowSeconds, 0);
    EXPECT_TRUE(result->streams.empty());
  }
  EXPECT_EQ(backend->calls, 0);
  result.reset();
  start(std::numeric_limits<double>::denorm_min());  // tiny but above 0: accepted
  finishWindow(1);
  ASSERT_TRUE(result);
  // No frames were delivered in this run, so the check is limited to the error text and leaves the
  // verdict open.
  EXPECT_NE(result->error, std::optional<std::string>("Invalid measurement window"));
}

TEST_F(ProbeFixture, BothStreamsDeliveringPassAndDisplaysLiveSixSeconds) {
  start(5);
  ASSERT_EQ(captures.size(), 2u);
  // Generations count from 1 in display order, so frames of the two captures can be told apart.
  EXPECT_EQ(captures[0]->generation, 1u);
  EXPECT_EQ(captures[1]->generation, 2u);
  captures[0]->deliver(1248, 3);
  captures[1]->deliver(1600, 2);
  // The clock reads 55: the window is over and both captures have stopped, but the displays are 5
  // s old and must stay until 56.
  clock->advance(5);
  EXPECT_TRUE(captures[0]->stopped && captures[1]->stopped);
  EXPECT_FALSE(result) << "teardown waits until the displays are 6 s old";
  EXPECT_FALSE(backend->made[0]->invalidatedAt);
  clock->advance(1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->result, "PASS");
  EXPECT_FALSE(result->error);
  EXPECT_EQ(result->windowSeconds, 5);
  EXPECT_EQ(result->streams, (std::vector<DualCaptureProbe::Stream>{{200, 1248, 628, 3, 1248}, {201, 1600, 900, 2, 1600}}));
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(backend->made[i]->invalidatedAt);
    EXPECT_GE(*backend->made[i]->invalidatedAt - backend->createdAt[i], 6.0);
  }
  // Every delivered frame is acknowledged, one frameDelivered call for each.
  EXPECT_EQ(captures[0]->acks, 3);
  // The encoded text has no line break of its own; runDualCaptureQA's output is what ends in one.
  EXPECT_EQ(DualCaptureProbe::encode(*result),
            R"({"result":"PASS","screenRecordingGranted":true,"streams":[{"displayID":200,"frames":3,"height":628,)"
            R"("lastWidth":1248,"width":1248},{"displayID":201,"frames":2,"height":900,"lastWidth":1600,"width":1600}],)"
            R"("windowSeconds":5.0})");
}

TEST_F(ProbeFixture, FirstCaptureFailingToStartStillRetiresItsDisplayAtSixSeconds) {
  prepare = [](FakeCapture& c, int) { c.startError = std::make_exception_ptr(NativeError::unavailable()); };
  start(5);
  EXPECT_EQ(backend->calls, 1) << "bring-up ends at the first error";
  // A display whose capture never ran is still held to the minimum age, here checked at 5.9 s and
  // again at 6 s.
  clock->advance(5.9);
  EXPECT_FALSE(backend->made[0]->invalidatedAt);
  clock->advance(0.1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->result, "FAIL");
  EXPECT_EQ(result->error, "unavailable");
  // The display was created, so it keeps its entry, with no frames and a last width of 0.
  EXPECT_EQ(result->streams, (std::vector<DualCaptureProbe::Stream>{{200, 1248, 628, 0, 0}}));
  EXPECT_TRUE(backend->made[0]->invalidatedAt);
  EXPECT_NE(DualCaptureProbe::encode(*result).find(R"("error":"unavailable")"), std::string::npos);
}

TEST_F(ProbeFixture, SecondDisplayFailingStopsTheFirstCapture) {
  backend->failAt = 1;
  start(5);
  // Bring-up has already failed by now, yet these 4 frames still appear in the result, so counts
  // are read at the end and not at the moment of the error.
  captures[0]->deliver(1248, 4);
  finishWindow(0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->result, "FAIL");
  EXPECT_EQ(result->error, "missingDisplay");
  // A display that could not be created gets no entry.
  ASSERT_EQ(result->streams.size(), 1u);
  EXPECT_EQ(result->streams[0].frames, 4);
  EXPECT_TRUE(captures[0]->stopped);
  EXPECT_TRUE(backend->made[0]->invalidatedAt);
}

TEST_F(ProbeFixture, TooFewOrNarrowFramesFailWithoutErrorText) {
  struct Case {
    int frames0, width0, frames1, width1;
  };
  // Each case breaks one condition: a single frame where two are enough to pass, a last frame 2
  // pixels narrower than the 1600 asked for, and a stream with no frames at all.
  for (const Case& c : {Case{1, 1248, 5, 1600}, Case{3, 1248, 3, 1598}, Case{0, 0, 3, 1600}}) {
    // The fixture is built once per test, not per case, so each case needs its own loop, clock,
    // backend and capture list.
    asio::io_context localIo;
    clock = std::make_shared<ManualClock>(50.0, &localIo);
    backend = std::make_shared<FakeBackend>();
    backend->clock = clock;
    captures.clear();
    result.reset();
    std::vector<DisplaySpec> specs = {DisplaySpec(1248, 628, 1), DisplaySpec(1600, 900, 1)};
    DualCaptureProbe::MakeCapture make = [this](int, DualCaptureProbe::FailureCallback f) {
      auto cap = std::make_shared<FakeCapture>();
      cap->onFailure = std::move(f);
      captures.push_back(cap);
      return cap;
    };
    auto b = backend;
    auto cl = clock;
    spawnTask(localIo.get_executor(), [this, specs, b, cl, make]() -> asio::awaitable<void> {
      auto op = DualCaptureProbe::run(specs, b, cl, false, 5, make);
      result = co_await std::move(op);
    });
    runUntilIdle(localIo);
    if (c.frames0) captures[0]->deliver(c.width0, c.frames0);
    captures[1]->deliver(c.width1, c.frames1);
    // One step covers both waits: at 61 the 5 s window is over and displays made at 50 are 11 s
    // old.
    clock->advance(11);
    runUntilIdle(localIo);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->result, "FAIL") << c.frames0 << " " << c.width1;
    EXPECT_FALSE(result->error);
    EXPECT_FALSE(result->screenRecordingGranted);
    EXPECT_EQ(DualCaptureProbe::encode(*result).find("error"), std::string::npos);
  }
}

TEST_F(ProbeFixture, StopErrorsComeBeforeCaptureFailures) {
  prepare = [](FakeCapture& c, int index) {
    if (index == 0) c.stopError = std::make_exception_ptr(NativeError::unavailable());
  };
  start(5);
  // Both streams get enough frames of full width, so the FAIL below comes from the errors alone.
  captures[0]->deliver(1248, 3);
  captures[1]->deliver(1600, 3);
  // Reported during the window, before any stop runs, and still listed second: the order in the
  // text is by kind, not by time.
  captures[1]->onFailure(CaptureFailure("display gone", std::nullopt));
  finishWindow(5);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->result, "FAIL");
  EXPECT_EQ(result->error,
            std::optional<std::string>(
                R"(stop: unavailable; CaptureFailure(original: "display gone", cleanup: nil))"));
}

TEST_F(ProbeFixture, CancelledDuringTheWindowStillTearsDownFully) {
  start(5);
  captures[0]->deliver(1248, 3);
  // Cancelling ends the window early and stops the captures at once, but the displays still have
  // to reach 6 s, so no result exists until the clock moves.
  task.cancel();
  runUntilIdle(io);
  EXPECT_TRUE(captures[0]->stopped);
  EXPECT_FALSE(result);
  clock->advance(6);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, "cancelled");
  EXPECT_EQ(result->result, "FAIL");
  EXPECT_TRUE(backend->made[0]->invalidatedAt && backend->made[1]->invalidatedAt);
}

// Xvfb servers whose -auth file lies in `dir`.
int xvfbServersUsing(const std::string& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string cmdline = readProcessFile(entry.path() / "cmdline");
    // The arguments in cmdline are separated by NUL bytes, which std::string searches across; the
    // program name comes first, so it must match at position 0.
    if (cmdline.rfind("Xvfb", 0) == 0 && cmdline.find(dir) != std::string::npos) {
      const std::string stat = readProcessFile(entry.path() / "stat");
      // The state letter follows the bracketed command name; Z marks a process that has exited and
      // merely waits to be reaped, so it is not a server left running.
      if (stat.find(") Z ") == std::string::npos) ++count;
    }
  }
  return count;
}

TEST(DualCaptureProbeOnXvfb, TwoRealDisplaysPassAndNothingIsLeft) {
  QUAVEL_REQUIRE_OR_SKIP(XvfbDisplayProvider::available(), "Xvfb");
  // A writable array, because mkdtemp replaces the six X's in place.
  char pattern[] = "/tmp/quavel-probe-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  // A directory of its own lets the later count pick out this run's servers by path, apart from
  // any others on the machine.
  setDisplayRecordDirectoryForTesting(dir);
  std::ostringstream out;
  int status = runDualCaptureQA(out);
  std::string line = out.str();
  std::cout << line;
  EXPECT_EQ(status, 0) << line;
  auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["result"], "PASS");
  EXPECT_FALSE(json.contains("error"));
  EXPECT_EQ(json["windowSeconds"], 5.0);
  EXPECT_EQ(json["screenRecordingGranted"], true);
  ASSERT_EQ(json["streams"].size(), 2u);
  EXPECT_EQ(json["streams"][0]["width"], 1248);
  EXPECT_EQ(json["streams"][0]["height"], 628);
  EXPECT_EQ(json["streams"][0]["lastWidth"], 1248);
  // A lower bound, since the number of frames a real capture delivers depends on the machine's
  // load.
  EXPECT_GE(json["streams"][0]["frames"].get<int>(), 2);
  EXPECT_EQ(json["streams"][1]["width"], 1600);
  EXPECT_EQ(json["streams"][1]["lastWidth"], 1600);
  EXPECT_GE(json["streams"][1]["frames"].get<int>(), 2);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  EXPECT_EQ(xvfbServersUsing(dir), 0);
  EXPECT_TRUE(readDisplayRecords().empty());
  // Undone before the directory is deleted, so that later code does not keep using a path that is
  // gone.
  setDisplayRecordDirectoryForTesting(std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quavel
