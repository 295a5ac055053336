/*
 * Tests SystemRuntimeClock against real time, with tolerances, and ManualClock against exact
 * numbers on a context that the test thread drives itself. Real sleeps run as tasks, either on a
 * thread of their own through runTask() or on the test's own context where the test cancels midway
 * or counts descriptors. One test starts this same executable again in a time namespace, to repeat
 * a sleep test with the kernel's two clocks a day apart. Results start out at the value opposite
 * to the expected one, or empty, so a sleep that never returned cannot pass.
 */
#include "async/runtime_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ctime>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "async/manual_clock.h"
#include "async/task.h"
#include "async/testing/integration.h"

namespace quavel {
namespace {

using namespace std::chrono_literals;

// Measures with a clock other than the one under test, so an error in now() cannot hide one in
// sleep().
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `body` as a task on a fresh io_context thread and waits for it.
template <class Body>
void runTask(Body body, bool cancelFirst = false) {
  asio::io_context io;
  // Without the guard, run() could find no work and return before the task is spawned from this
  // thread.
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  TaskHandle h;
  if (cancelFirst) {
    // The body runs only once the cancellation has been requested and delivered.
    auto gate = std::make_shared<OneShot<bool>>();
    // The result of the wait is ignored, so the body starts whether the gate opened or the
    // cancellation ended the wait.
    h = spawnTask(io.get_executor(), [body, gate]() -> asio::awaitable<void> {
      auto held = gate->wait();
      co_await std::move(held);
      co_await body();
    });
    // The cancellation has to come before the gate opens; in the other order the body could start,
    // or even end, uncancelled.
    h.cancel();
    gate->set(true);
  } else {
    h = spawnTask(io.get_executor(), body);
  }
  while (!h.isDone()) std::this_thread::sleep_for(1ms);
  // The join has to come before io and the thread object are destroyed. It also makes what the
  // body wrote through its captured references visible to the caller.
  guard.reset();
  io.stop();
  t.join();
}

TEST(SystemRuntimeClock, NowIsMonotonicUptime) {
  SystemRuntimeClock clock;
  double a = clock.now();
  std::this_thread::sleep_for(10ms);
  double b = clock.now();
  EXPECT_GT(a, 0.0);
  // One millisecond of slack, as the pause and now() are measured on different clocks.
  EXPECT_GE(b - a, 0.009);
}

TEST(SystemRuntimeClock, NonPositiveDurationsReturnAtOnce) {
  // NaN fails every comparison, so it takes the early return only because sleep() tests for not
  // greater than zero.
  for (double d : {0.0, -1.0, std::nan("")}) {
    auto clock = std::make_shared<SystemRuntimeClock>();
    bool result = false;
    double elapsed = 0;
    runTask([&, clock]() -> asio::awaitable<void> {
      double t0 = wallSeconds();
      result = co_await clock->sleep(d);
      elapsed = wallSeconds() - t0;
    });
    EXPECT_TRUE(result) << d;
    EXPECT_LT(elapsed, 0.05) << d;

    // Returning at once does not hide a cancellation: the same durations give false in a task that
    // was cancelled first.
    bool cancelledResult = true;
    runTask([&, clock]() -> asio::awaitable<void> { cancelledResult = co_await clock->sleep(d); }, true);
    EXPECT_FALSE(cancelledResult) << "cancelled task, duration " << d;
  }
}

TEST(SystemRuntimeClock, CancelledBeforeTheCallReturnsFalseWithoutWaiting) {
  auto clock = std::make_shared<SystemRuntimeClock>();
  bool result = true;
  double elapsed = 0;
  runTask(
      [&, clock]() -> asio::awaitable<void> {
        double t0 = wallSeconds();
        result = co_await clock->sleep(5.0);
        elapsed = wallSeconds() - t0;
      },
      true);
  EXPECT_FALSE(result);
  EXPECT_LT(elapsed, 1.0);
}

TEST(SystemRuntimeClock, CancelDuringSleepEndsItEarlyWithFalse) {
  asio::io_context io;
  auto clock = std::make_shared<SystemRuntimeClock>();
  bool result = true;
  double elapsed = 0;
  auto h = spawnTask(io.get_executor(), [&, clock]() -> asio::awaitable<void> {
    double t0 = wallSeconds();
    result = co_await clock->sleep(0.25);
    elapsed = wallSeconds() - t0;
  });
  // The bounds sit around this 100 ms: at least 0.09 shows that the sleep was really waiting,
  // below 0.24 that it did not simply run out at 0.25.
  asio::steady_timer canceller(io, 100ms);
  canceller.async_wait([&](auto) { h.cancel(); });
  io.run();
  EXPECT_FALSE(result);
  EXPECT_GE(elapsed, 0.09);
  EXPECT_LT(elapsed, 0.24);
}

TEST(SystemRuntimeClock, FullSleepReturnsTrue) {
  auto clock = std::make_shared<SystemRuntimeClock>();
  bool result = false;
  double elapsed = 0;
  runTask([&, clock]() -> asio::awaitable<void> {
    double t0 = clock->now();
    result = co_await clock->sleep(0.05);
    elapsed = clock->now() - t0;
  });
  EXPECT_TRUE(result);
  EXPECT_GE(elapsed, 0.049);
}

double readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Run directly, and again by the next test where now()'s time line and the steady
// clock are a day apart, as after a long suspend.
TEST(SystemRuntimeClock, SleepEndsAtItsDeadlineAsNowMeasuresIt) {
  // The variable is set only for the relaunched run; a direct run skips this check. Only a lower
  // bound is tested, since real suspends add to the offset, and one second is allowed for
  // rounding: 86400 asks for at least 86399.
  if (const char* offset = std::getenv("QUAVEL_EXPECT_BOOTTIME_OFFSET")) {
    ASSERT_GE(readClock(CLOCK_BOOTTIME) - readClock(CLOCK_MONOTONIC), std::atof(offset) - 1)
        << "not inside the time namespace the test asked for";
  }
  // Both ways of waiting: the steady timer (at most shortSleepSeconds) and the
  // timer descriptor on now()'s own time line (longer).
  for (double d : {0.05, 0.3, SystemRuntimeClock::shortSleepSeconds, 1.3}) {
    auto clock = std::make_shared<SystemRuntimeClock>();
    bool result = false;
    double t0 = 0, t1 = 0;
    runTask([&, clock]() -> asio::awaitable<void> {
      t0 = clock->now();
      result = co_await clock->sleep(d);
      t1 = clock->now();
    });
    EXPECT_TRUE(result) << d;
    // No slack on this side: t0 is read before sleep() computes its deadline, so a correct sleep
    // measures at least d. The upper bound of one extra second is far below the day's offset, so a
    // mix-up of the two clocks shows.
    EXPECT_GE(t1 - t0, d) << "ended before its deadline";
    EXPECT_LT(t1 - t0, d + 1.0) << "ended well after its deadline";
  }
}

TEST(SystemRuntimeClock, SleepKeepsToNowsTimeLineWhenTheSteadyClockDiffers) {
  // Being root is not enough where the kernel or a container refuses time namespaces, so a trial
  // unshare decides.
  bool available = geteuid() == 0 && std::system("unshare --time --fork true >/dev/null 2>&1") == 0;
  QUAVEL_REQUIRE_OR_SKIP(available, "root and unshare --time (time namespaces)");
  // The child's CLOCK_BOOTTIME is a day ahead of its CLOCK_MONOTONIC. A sleep that
  // mixed the two would end at once or a day late (the timeout ends it then).
  std::string command =
      "QUAVEL_EXPECT_BOOTTIME_OFFSET=86400 timeout 60 unshare --time --boottime 86400 --fork /proc/" +
      std::to_string(getpid()) + "/exe --gtest_filter=SystemRuntimeClock.SleepEndsAtItsDeadlineAsNowMeasuresIt";
  // The pid in the path names this process, which stays alive inside system(); /proc/self/exe
  // would there resolve to unshare itself. The filter selects only the sleep test, so the child
  // does not start children of its own.
  int status = std::system(command.c_str());
  // The exit status means something only after a normal exit. When the limit of 60 seconds is
  // reached, timeout exits with 124, which fails the next check.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << command;
}

// The count includes the descriptor that the directory iterator itself holds. It is there in every
// count, so comparisons between counts are unaffected.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A short sleep (a gate check's budget) takes no descriptor of its own; a longer
// one holds a timer descriptor while it waits and gives it back when it ends.
TEST(SystemRuntimeClock, OnlyLongSleepsHoldATimerDescriptor) {
  for (double d : {0.2, SystemRuntimeClock::shortSleepSeconds, 5.0}) {
    SCOPED_TRACE(d);
    asio::io_context io;
    asio::steady_timer reactorFirst(io);  // the reactor's own descriptors exist before the baseline
    auto clock = std::make_shared<SystemRuntimeClock>();
    std::optional<bool> result;
    auto h = spawnTask(io.get_executor(), [&, clock]() -> asio::awaitable<void> { result = co_await clock->sleep(d); });
    // Counted before poll(), which runs the task as far as its wait and returns without blocking.
    std::size_t before = openDescriptors();
    io.poll();
    ASSERT_FALSE(result.has_value()) << "the sleep is waiting";
    // The limit itself still counts as short: 0.2 and 1.0 expect no extra descriptor, 5.0 expects
    // one.
    EXPECT_EQ(openDescriptors(), before + (d > SystemRuntimeClock::shortSleepSeconds ? 1 : 0));
    h.cancel();
    // Runs until the cancelled sleep has unwound; its stream_descriptor closes the timer
    // descriptor on the way out.
    io.run();
    EXPECT_EQ(result, false);
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST(SystemRuntimeClock, HugeAndInfiniteSleepsWaitUntilCancelled) {
  // Neither may be undefined behaviour: both wait, and cancellation ends them.
  for (double d : {double(INFINITY), 1e300, 2e10}) {
    // Both finite values exceed maxSleepSeconds (18446744073) and depend on the clamp; 1e300 would
    // not even fit a time_t. Infinity takes the other path, where the descriptor is never armed.
    asio::io_context io;
    auto clock = std::make_shared<SystemRuntimeClock>();
    bool result = true;
    auto h = spawnTask(io.get_executor(), [&, clock]() -> asio::awaitable<void> { result = co_await clock->sleep(d); });
    asio::steady_timer canceller(io, 20ms);
    canceller.async_wait([&](auto) { h.cancel(); });
    io.run();
    EXPECT_FALSE(result) << d;
  }
}

TEST(ManualClock, SleepsFireInDeadlineOrderOnlyWhenAdvanced) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(100.0, &io);
  std::vector<std::pair<int, double>> fired;
  // The ids are deliberately out of step with the deadlines 103, 101 and 102, so the order of
  // firing can come only from the deadlines, not from the order of spawning.
  for (auto [id, d] : std::vector<std::pair<int, double>>{{1, 3.0}, {2, 1.0}, {3, 2.0}}) {
    spawnTask(io.get_executor(), [&, clock, id, d]() -> asio::awaitable<void> {
      if (co_await clock->sleep(d)) fired.emplace_back(id, clock->now());
    });
  }
  runUntilIdle(io);
  EXPECT_EQ(clock->pendingSleeps(), 3u);
  clock->advance(0.5);
  EXPECT_TRUE(fired.empty());
  // Time goes from 100.5 to 102.5, but each task reads its own deadline from now(), because
  // advance() stops at every deadline and runs the context there.
  clock->advance(2.0);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(2, 101.0));
  EXPECT_EQ(fired[1], std::make_pair(3, 102.0));
  clock->advance(10);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[2].first, 1);
  EXPECT_DOUBLE_EQ(clock->now(), 112.5);
}

TEST(ManualClock, LoopThatSleepsAgainFiresEveryIntervalInOneAdvance) {
  asio::io_context io;
  // Multiples of 0.25 are exact in binary, so the ticks can be compared without a tolerance.
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  std::vector<double> ticks;
  auto h = spawnTask(io.get_executor(), [&, clock]() -> asio::awaitable<void> {
    while (co_await clock->sleep(0.25)) ticks.push_back(clock->now());
  });
  runUntilIdle(io);
  clock->advance(1.0);
  // After the tick at 1.0 the loop sleeps until 1.25, past the target, which ends the advance.
  // That sleeper is the one the cancellation below has to remove.
  EXPECT_EQ(ticks, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  h.cancel();
  runUntilIdle(io);
  EXPECT_TRUE(h.isDone());
  EXPECT_EQ(clock->pendingSleeps(), 0u);
}

TEST(ManualClock, CancelledSleepReturnsFalseAndLeavesNoSleeper) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  std::optional<bool> result;
  auto h = spawnTask(io.get_executor(), [&, clock]() -> asio::awaitable<void> { result = co_await clock->sleep(5); });
  // Takes the task into its sleep first; otherwise the cancellation would meet the early return in
  // sleep() and not the removal of a registered sleeper.
  runUntilIdle(io);
  h.cancel();
  runUntilIdle(io);
  EXPECT_EQ(result, false);
  EXPECT_EQ(clock->pendingSleeps(), 0u);
}

}  // namespace
}  // namespace quavel
