/*
 * Exercises task handles, failure reporting and Actor's serialisation. Most cases follow one
 * pattern: spawn tasks, let runUntilIdle() bring them to their first wait, then cancel or advance
 * a ManualClock and look at the handle and the captured variables. Reporting cases either install
 * FailureLog as the sink or capture standard error. The Actor case runs on a pool of four threads
 * instead and polls its handles until the tasks are done.
 */
#include "async/task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/actor.h"
#include "async/manual_clock.h"

namespace quavel {
namespace {

TEST(TaskHandle, CompletionAwaitedByTwoCallers) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  auto task = spawnTask(io.get_executor(), [clock]() -> asio::awaitable<void> { co_await clock->sleep(2.0); });
  int resumed = 0;
  for (int i = 0; i < 2; ++i) {
    spawnTask(io.get_executor(), [&, task]() -> asio::awaitable<void> {
      co_await task.completion();
      ++resumed;
    });
  }
  runUntilIdle(io);
  EXPECT_EQ(resumed, 0);
  EXPECT_FALSE(task.isDone());
  clock->advance(2.0);
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(resumed, 2);
  // A caller arriving after the end returns at once.
  bool late = false;
  spawnTask(io.get_executor(), [&, task]() -> asio::awaitable<void> {
    co_await task.completion();
    late = true;
  });
  runUntilIdle(io);
  EXPECT_TRUE(late);
}

TEST(TaskHandle, CancelFromAnotherThreadAndBeforeStart) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  bool sawCancel = false;
  auto task = spawnTask(io.get_executor(), [&, clock]() -> asio::awaitable<void> {
    sawCancel = !(co_await clock->sleep(100));
  });
  runUntilIdle(io);
  // cancel() sets its flag at once but only posts the signal, so isCancelled() holds right after
  // the join while the sleeping body learns of it in the next run. sleep() then returns false,
  // which sawCancel negates.
  std::thread([&] { task.cancel(); }).join();
  EXPECT_TRUE(task.isCancelled());
  runUntilIdle(io);
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(task.isDone());

  // Cancelled before it ever ran: the body still runs and its first wait sees it.
  std::optional<bool> early;
  auto earlyTask = spawnTask(io.get_executor(), [&, clock]() -> asio::awaitable<void> {
    early = co_await clock->sleep(100);
  });
  // The io_context has not run since the spawn, so the body can begin before the posted signal
  // arrives; runTaskBody sees the flag and emits the signal itself. An empty early would mean the
  // body never got past its sleep.
  earlyTask.cancel();
  runUntilIdle(io);
  EXPECT_EQ(early, false);
  EXPECT_TRUE(earlyTask.isDone());
}

TEST(TaskHandle, WeakOwnerIsGoneAfterResume) {
  struct Owner {
    int ticks = 0;
  };
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  auto task = spawnTask(io.get_executor(), [weak, clock]() -> asio::awaitable<void> {
    while (co_await clock->sleep(1)) {
      auto self = weak.lock();
      if (!self) co_return;
      ++self->ticks;
    }
  });
  runUntilIdle(io);
  // Must wake the loop twice, although the second sleep starts only when the first has ended. Each
  // pass drops its strong reference before sleeping again, so the reset below really destroys the
  // owner.
  clock->advance(2);
  EXPECT_EQ(owner->ticks, 2);
  owner.reset();
  clock->advance(1);
  EXPECT_TRUE(task.isDone());
}

// Collects what the task failure sink receives while a test runs.
class FailureLog {
 public:
  FailureLog() {
    previous_ = setTaskFailureSink([this](std::string_view task, std::string_view what) {
      std::lock_guard l(mutex_);
      entries_.emplace_back(std::string(task), std::string(what));
    });
  }
  // The sink captures this, so it is replaced before the members go. The swap waits for the sink
  // mutex, hence for a report still in progress.
  ~FailureLog() { setTaskFailureSink(std::move(previous_)); }
  std::vector<std::pair<std::string, std::string>> entries() const {
    std::lock_guard l(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> entries_;
  TaskFailureSink previous_;
};

TEST(TaskHandle, ExceptionEndingATaskIsReportedOnceWithItsName) {
  FailureLog log;
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  auto named = spawnTask(io.get_executor(), "display retirement", [clock]() -> asio::awaitable<void> {
    co_await clock->sleep(1);
    throw std::runtime_error("display 7 would not end");
  });
  // This call's line becomes the task's name, and unnamedLine finds it by counting back four
  // lines. Keep that distance when editing in between.
  auto unnamed = spawnTask(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::logic_error("no name given");
    co_return;
  });
  int unnamedLine = __LINE__ - 4;
  // Ends by its cancellation showing through as operation_aborted: not a failure.
  auto cancelled = spawnTask(io.get_executor(), "cancelled timer", [&io]() -> asio::awaitable<void> {
    asio::steady_timer t(io, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  });
  // Throws something else after it was cancelled: still a failure.
  auto failedAfterCancel = spawnTask(io.get_executor(), "failed after cancel", [clock]() -> asio::awaitable<void> {
    // A cancelled sleep returns false and does not throw, so the body goes on to its own
    // exception.
    co_await clock->sleep(100);
    throw std::runtime_error("cleanup failed");
  });
  runUntilIdle(io);
  cancelled.cancel();
  failedAfterCancel.cancel();
  runUntilIdle(io);
  clock->advance(1);
  ASSERT_TRUE(named.isDone() && unnamed.isDone() && cancelled.isDone() && failedAfterCancel.isDone());
  EXPECT_TRUE(named.failure());
  EXPECT_TRUE(cancelled.failure()) << "the exception is still kept for failure()";
  // Entries follow the order of the failures: the unnamed task throws in the first run, the
  // cancelled one with its own error in the second, the named one at advance(1). The aborted timer
  // adds none, so four tasks give three entries.
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "async/task_test.cc:" + std::to_string(unnamedLine));
  EXPECT_EQ(entries[0].second, "no name given");
  EXPECT_EQ(entries[1], std::make_pair(std::string("failed after cancel"), std::string("cleanup failed")));
  EXPECT_EQ(entries[2], std::make_pair(std::string("display retirement"), std::string("display 7 would not end")));
}

TEST(TaskHandle, FailureGoesToStandardErrorWithoutASink) {
  asio::io_context io;
  spawnTask(io.get_executor(), "stderr task", []() -> asio::awaitable<void> {
    throw std::runtime_error("written out");
    co_return;
  });
  ::testing::internal::CaptureStderr();
  // The spawn only queued the body, so the exception is thrown and written out here, while
  // standard error is captured.
  runUntilIdle(io);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "quavel: task \"stderr task\" ended with an exception: written out\n");
}

class Counter : public Actor {
 public:
  explicit Counter(Executor ex) : Actor(std::move(ex)) {}
  asio::awaitable<int> increment() {
    return onStrand([this]() -> asio::awaitable<int> {
      EXPECT_TRUE(runningOnStrand());
      // Deliberately a plain read followed by a write: if two increments overlapped, both could
      // read 7 and store 8, and the final count would fall short of 400.
      int before = value_;
      value_ = before + 1;
      co_return value_;
    });
  }
  int value() const { return value_; }

 private:
  int value_ = 0;
};

TEST(Actor, OperationsFromManyThreadsAreSerialised) {
  asio::thread_pool pool(4);
  auto counter = std::make_shared<Counter>(pool.get_executor());
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 400; ++i) {
    tasks.push_back(spawnTask(pool.get_executor(), [counter]() -> asio::awaitable<void> {
      co_await counter->increment();
    }));
  }
  for (auto& t : tasks) {
    while (!t.isDone()) std::this_thread::yield();
  }
  // Once the pool's threads have ended, value() can read the plain int without going through the
  // strand.
  pool.join();
  EXPECT_EQ(counter->value(), 400);
}

}  // namespace
}  // namespace quavel
