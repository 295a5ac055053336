/*
 * Drives ScreenDisplayCapture on an io_context that runs only when a test says so. A test launches
 * a start or stop, runs the context until idle and then looks at the task, the fake stream and the
 * recorded frames and failures. Gates on the fakes hold the creation or the start of a stream
 * open, preset errors make single steps fail, and the callbacks kept by the provider stand in for
 * the system's samples and stop reports. Two tests at the end check error texts and a default of
 * the display handle.
 */
#include "media/screen_display_capture.h"

#include <gtest/gtest.h>

#include "async/manual_clock.h"
#include "media/displays_test_fakes.h"

namespace quavel {
namespace {

using testing::bgraSample;
using testing::FakeStream;
using testing::FakeStreamProvider;

// One capture with its fakes and recorders. Members are built in order of declaration, so io and
// provider must stay above capture, which uses both in its initializer.
struct CaptureFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeStreamProvider> provider = std::make_shared<FakeStreamProvider>();
  std::vector<CaptureFailure> failures;
  std::shared_ptr<ScreenDisplayCapture> capture = ScreenDisplayCapture::make(
      io.get_executor(), provider, [this](const CaptureFailure& f) { failures.push_back(f); });
  std::vector<CapturedFrame> frames;
  DisplaySpec spec{640, 360, 1};

  FrameCallback recordFrames() {
    return [this](const CapturedFrame& f) { frames.push_back(f); };
  }

  // Starts a task running `op` and returns the handle; the io_context is not run.
  template <class Op>
  TaskHandle launch(Op op) {
    return spawnTask(io.get_executor(), std::move(op));
  }

  // The error stays null when the start succeeds. The caller's pointer must outlive the task,
  // which writes through it later, while the context runs.
  TaskHandle startTask(std::exception_ptr* error, std::uint64_t generation = 1) {
    auto self = capture;
    auto onFrame = recordFrames();
    return launch([self, error, generation, onFrame, s = spec]() -> asio::awaitable<void> {
      try {
        auto op = self->start(77, s, generation, onFrame);
        co_await std::move(op);
      } catch (...) {
        *error = std::current_exception();
      }
    });
  }
  TaskHandle stopTask(std::exception_ptr* error) {
    auto self = capture;
    return launch([self, error]() -> asio::awaitable<void> {
      try {
        co_await self->stop();
      } catch (...) {
        *error = std::current_exception();
      }
    });
  }
  // The task takes its own copy of the frame: tests pass elements of frames, and that vector can
  // reallocate when the acknowledgement lets the next frame in. On return such a frame has already
  // been recorded.
  void ack(const CapturedFrame& f) {
    auto self = capture;
    launch([self, f]() -> asio::awaitable<void> {
      auto op = self->frameDelivered(f);
      co_await std::move(op);
    });
    runUntilIdle(io);
  }
  // Goes through the callback the provider holds at this moment, which after a restart is that of
  // the newer stream.
  void sample(RawCaptureSample s) {
    provider->onSample(std::move(s));
    runUntilIdle(io);
  }
};

// Success reads as "none", so one comparison covers both outcomes.
std::string errorText(const std::exception_ptr& e) { return e ? describeError(e) : "none"; }

// The gate holds the first start inside makeStream(), with busy_ set and stream_ still empty, so
// the second start is refused because of busy_. The third is refused because of stream_.
TEST_F(CaptureFixture, SecondStartWhileCreatingFailsAtOnceAndFirstCompletes) {
  provider->makeGate.emplace();
  std::exception_ptr first, second;
  auto t1 = startTask(&first);
  runUntilIdle(io);
  auto t2 = startTask(&second);
  runUntilIdle(io);
  EXPECT_TRUE(t2.isDone());
  EXPECT_EQ(errorText(second), "captureAlreadyRunning");
  EXPECT_FALSE(t1.isDone());
  provider->makeGate->set(true);
  runUntilIdle(io);
  EXPECT_TRUE(t1.isDone());
  EXPECT_EQ(errorText(first), "none");
  ASSERT_EQ(provider->made.size(), 1u);
  EXPECT_TRUE(provider->made[0]->running);
  // Running now: a further start is refused too and leaves the stream alone.
  std::exception_ptr third;
  startTask(&third);
  runUntilIdle(io);
  EXPECT_EQ(errorText(third), "captureAlreadyRunning");
  EXPECT_TRUE(provider->made[0]->running);
  // The refusals come before the provider is asked, so it has seen one call.
  EXPECT_EQ(provider->calls, 1);
}

// The stop finds no stream to stop but raises the session. Once the gate opens, the start sees its
// outdated token and stops the stream without starting it, hence 0 starts and 1 stop.
TEST_F(CaptureFixture, StopDuringStreamCreationWaitsForTheStartWhichFails) {
  provider->makeGate.emplace();
  std::exception_ptr startError, stopError;
  auto t1 = startTask(&startError);
  runUntilIdle(io);
  auto t2 = stopTask(&stopError);
  runUntilIdle(io);
  EXPECT_FALSE(t2.isDone()) << "stop must wait for the start in progress";
  provider->makeGate->set(true);
  runUntilIdle(io);
  EXPECT_TRUE(t1.isDone());
  EXPECT_TRUE(t2.isDone());
  EXPECT_EQ(errorText(startError), "unavailable");
  EXPECT_EQ(errorText(stopError), "none");
  ASSERT_EQ(provider->made.size(), 1u);
  EXPECT_FALSE(provider->made[0]->running);
  EXPECT_EQ(provider->made[0]->starts, 0);
  EXPECT_EQ(provider->made[0]->stops, 1);
}

TEST_F(CaptureFixture, StopDuringStreamStartSupersedesTheStart) {
  struct Case {
    bool stopFails;
    const char* startError;
    const char* stopError;
  };
  for (const Case& c : {Case{false, "unavailable", "none"},
                        Case{true, "CaptureFailure(original: \"capture start superseded\", cleanup: \"missingDisplay\")",
                             "missingDisplay"}}) {
    asio::io_context localIo;
    auto localProvider = std::make_shared<FakeStreamProvider>();
    localProvider->nextStream->startGate.emplace();
    // One preset error serves both stop calls: stop() rethrows it, and the superseded start
    // reports it as its cleanup text.
    if (c.stopFails) localProvider->nextStream->stopError = std::make_exception_ptr(NativeError::missingDisplay());
    auto stream = localProvider->nextStream;
    auto cap = ScreenDisplayCapture::make(localIo.get_executor(), localProvider, nullptr);
    std::exception_ptr startError, stopError;
    spawnTask(localIo.get_executor(), [cap, &startError, s = spec]() -> asio::awaitable<void> {
      try {
        // No sample is sent in this test, so the empty frame callback is never called.
        auto op = cap->start(5, s, 1, nullptr);
        co_await std::move(op);
      } catch (...) {
        startError = std::current_exception();
      }
    });
    runUntilIdle(localIo);
    auto stopper = spawnTask(localIo.get_executor(), [cap, &stopError]() -> asio::awaitable<void> {
      try {
        co_await cap->stop();
      } catch (...) {
        stopError = std::current_exception();
      }
    });
    runUntilIdle(localIo);
    EXPECT_FALSE(stopper.isDone());
    // Up to here the start is suspended in the stream's start() with stream_ already set, which is
    // how the stop could reach the stream.
    stream->startGate->set(true);
    runUntilIdle(localIo);
    EXPECT_TRUE(stopper.isDone());
    EXPECT_EQ(errorText(startError), c.startError);
    EXPECT_EQ(errorText(stopError), c.stopError);
    EXPECT_EQ(stream->stops, 2) << "stopped by stop() and again by the superseded start";
  }
}

// With stream_ empty and busy_ false, stopOnStrand() has nothing to await.
TEST_F(CaptureFixture, StopOnIdleReturnsAtOnce) {
  std::exception_ptr error;
  auto t = stopTask(&error);
  runUntilIdle(io);
  EXPECT_TRUE(t.isDone());
  EXPECT_EQ(errorText(error), "none");
}

// Sample 10 goes straight to the consumer. Samples 20 and 30 arrive while it is unacknowledged,
// and 30 replaces 20 as the waiting one, so the acknowledgement brings 30 and 20 is never seen.
TEST_F(CaptureFixture, FramesFlowOneInFlightTaggedWithGeneration) {
  std::exception_ptr error;
  startTask(&error, 42);
  runUntilIdle(io);
  ASSERT_EQ(errorText(error), "none");
  sample(bgraSample(10));
  sample(bgraSample(20));
  sample(bgraSample(30));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].timestampNs, 10);
  EXPECT_EQ(frames[0].generation, 42u);
  ack(frames[0]);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].timestampNs, 30);
  EXPECT_EQ(frames[1].generation, 42u);
}

TEST_F(CaptureFixture, SampleFilterDropsWhatIsNotAUsableBgraFrame) {
  struct Case {
    const char* what;
    RawCaptureSample sample;
    bool delivered;
  };
  // The rejected rows each break one condition of acceptsSample(): the format, a missing time, a
  // time below zero, a missing buffer.
  std::vector<Case> cases = {
      {"BGRA at time 0", bgraSample(0), true},
      {"incomplete frame status still passes", {std::make_shared<HeapPixelBuffer>(2, 2), pixelFormatBGRA, false, 5},
       true},
      {"other pixel format", {std::make_shared<HeapPixelBuffer>(2, 2), pixelFormatBGRX, true, 5}, false},
      {"no presentation time", {std::make_shared<HeapPixelBuffer>(2, 2), pixelFormatBGRA, true, std::nullopt}, false},
      {"negative time", bgraSample(-1), false},
      {"no buffer", {nullptr, pixelFormatBGRA, true, 5}, false},
  };
  // Each row gets its own capture: in a shared one the first accepted frame would stay in flight,
  // as nothing acknowledges it, and hold back later ones.
  for (auto& c : cases) {
    asio::io_context localIo;
    auto localProvider = std::make_shared<FakeStreamProvider>();
    auto cap = ScreenDisplayCapture::make(localIo.get_executor(), localProvider, nullptr);
    int got = 0;
    spawnTask(localIo.get_executor(), [cap, &got, s = spec]() -> asio::awaitable<void> {
      auto op = cap->start(5, s, 1, [&got](const CapturedFrame&) { ++got; });
      co_await std::move(op);
    });
    runUntilIdle(localIo);
    localProvider->onSample(c.sample);
    runUntilIdle(localIo);
    EXPECT_EQ(got, c.delivered ? 1 : 0) << c.what;
  }
}

TEST_F(CaptureFixture, SamplesOfAnOlderSessionAreNeverSubmitted) {
  std::exception_ptr error;
  startTask(&error);
  runUntilIdle(io);
  // This copy keeps the first session's token, 1. The stop makes the session 2 and the restart
  // makes it 3, so neither of the two late samples matches.
  auto firstSessionSample = provider->onSample;
  // A sample whose hop onto the strand runs only after the stop.
  stopTask(&error);
  runUntilIdle(io);
  firstSessionSample(bgraSample(1));
  runUntilIdle(io);
  EXPECT_TRUE(frames.empty());
  // Restart: the old stream's callback still fires, the new session ignores it.
  startTask(&error);
  runUntilIdle(io);
  firstSessionSample(bgraSample(2));
  runUntilIdle(io);
  EXPECT_TRUE(frames.empty());
  sample(bgraSample(3));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].timestampNs, 3);
}

// Sample 2 is waiting when the stop comes and goes away with its mailbox, so the late
// acknowledgement has nothing to let through.
TEST_F(CaptureFixture, AcknowledgementAfterStopOrRestartHasNoEffect) {
  std::exception_ptr error;
  startTask(&error);
  runUntilIdle(io);
  sample(bgraSample(1));
  sample(bgraSample(2));
  ASSERT_EQ(frames.size(), 1u);
  auto first = frames[0];
  stopTask(&error);
  runUntilIdle(io);
  ack(first);
  EXPECT_EQ(frames.size(), 1u);
  startTask(&error);
  runUntilIdle(io);
  // Sample 5 goes out as frames[1] and 6 waits behind it until frames[1] itself is acknowledged.
  sample(bgraSample(5));
  sample(bgraSample(6));
  ASSERT_EQ(frames.size(), 2u);
  ack(first);  // a frame of the earlier start finds no match in the new mailbox
  EXPECT_EQ(frames.size(), 2u);
  ack(frames[1]);
  EXPECT_EQ(frames.size(), 3u);
}

// When the stop after a failed start fails too, both texts must reach the caller, the start error
// as the original and the stop error as the cleanup.
TEST_F(CaptureFixture, FailedStartAndFailedCleanupReportBoth) {
  provider->nextStream->startError = std::make_exception_ptr(NativeError::missingDisplay());
  provider->nextStream->stopError = std::make_exception_ptr(std::runtime_error("stop broke"));
  std::exception_ptr error;
  startTask(&error);
  runUntilIdle(io);
  EXPECT_EQ(errorText(error), "CaptureFailure(original: \"missingDisplay\", cleanup: \"stop broke\")");
  // Back to idle: a new start goes through.
  std::exception_ptr again;
  startTask(&again);
  runUntilIdle(io);
  EXPECT_EQ(errorText(again), "none");
}

// When the stop after a failed start succeeds, there is nothing to add, so the start error is
// rethrown as it is and not wrapped in a CaptureFailure.
TEST_F(CaptureFixture, FailedStartWithCleanStopRethrowsTheStartError) {
  provider->nextStream->startError = std::make_exception_ptr(NativeError::unavailable());
  provider->makeError = nullptr;
  std::exception_ptr error;
  startTask(&error);
  runUntilIdle(io);
  EXPECT_EQ(errorText(error), "unavailable");
  EXPECT_EQ(provider->made[0]->stops, 1);
}

// No stream exists yet, so there is nothing to stop. The start must still clear busy_, or the
// second one would be refused.
TEST_F(CaptureFixture, MakeStreamErrorPassesThroughUnchanged) {
  provider->makeError = std::make_exception_ptr(NativeError::missingDisplay());
  std::exception_ptr error;
  startTask(&error);
  runUntilIdle(io);
  EXPECT_EQ(errorText(error), "missingDisplay");
  // This error sits on the provider and would fail the next start as well.
  provider->makeError = nullptr;
  std::exception_ptr again;
  startTask(&again);
  runUntilIdle(io);
  EXPECT_EQ(errorText(again), "none");
}

TEST_F(CaptureFixture, StreamStoppedBySystemReportsOnceAndGoesIdle) {
  std::exception_ptr error;
  startTask(&error);
  runUntilIdle(io);
  auto stopped = provider->onStopped;
  // The callback only queues a task on the strand; the failure is recorded when the context runs.
  stopped(std::make_exception_ptr(std::runtime_error("server went away")));
  runUntilIdle(io);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], CaptureFailure("server went away", std::nullopt));
  EXPECT_FALSE(provider->made[0]->running);
  stopped(std::make_exception_ptr(std::runtime_error("again")));  // stale session: ignored
  runUntilIdle(io);
  EXPECT_EQ(failures.size(), 1u);
  // The provider still holds the stopped stream's callback, whose token no longer matches the
  // session.
  sample(bgraSample(1));
  EXPECT_TRUE(frames.empty());
  std::exception_ptr again;
  startTask(&again);
  runUntilIdle(io);
  EXPECT_EQ(errorText(again), "none");
}

// stream_ and frames_ are emptied before the stream's stop() is awaited, so its error leaves
// nothing behind that would refuse the next start.
TEST_F(CaptureFixture, StopThrowsTheStreamsStopErrorAfterClearingState) {
  provider->nextStream->stopError = std::make_exception_ptr(NativeError::unavailable());
  std::exception_ptr error, stopError;
  startTask(&error);
  runUntilIdle(io);
  stopTask(&stopError);
  runUntilIdle(io);
  EXPECT_EQ(errorText(stopError), "unavailable");
  std::exception_ptr again;
  startTask(&again);
  runUntilIdle(io);
  EXPECT_EQ(errorText(again), "none");
}

TEST(NativeErrorText, CaseNamesAndEquality) {
  EXPECT_EQ(describe(NativeError::unavailable()), "unavailable");
  EXPECT_EQ(describe(NativeError::missingDisplay()), "missingDisplay");
  EXPECT_EQ(describe(NativeError::invalidFrame()), "invalidFrame");
  EXPECT_EQ(describe(NativeError::invalidGeometry()), "invalidGeometry");
  EXPECT_EQ(describe(NativeError::captureAlreadyRunning()), "captureAlreadyRunning");
  EXPECT_EQ(NativeError::unavailable(), NativeError::unavailable());
  EXPECT_FALSE(NativeError::unavailable() == NativeError::missingDisplay());
  // An exception pointer holding a NativeError must give the same text as describe(); the capture
  // tests above compare against these names.
  EXPECT_EQ(describeError(std::make_exception_ptr(NativeError::invalidGeometry())), "invalidGeometry");
}

TEST(VirtualDisplayHandleDefaults, CurrentBoundsDefaultsToCreationBounds) {
  // Leaves currentBounds() to the base class, which has to answer from bounds().
  struct PlainHandle final : VirtualDisplayHandle {
    std::uint32_t displayID() const override { return 3; }
    LogicalBounds bounds() const override { return {10, 20, 300, 400}; }
    DisplaySpec spec() const override { return DisplaySpec(300, 400, 1); }
    void invalidate() override {}
  } handle;
  ASSERT_TRUE(handle.currentBounds().has_value());
  EXPECT_EQ(*handle.currentBounds(), (LogicalBounds{10, 20, 300, 400}));
}

}  // namespace
}  // namespace quavel
