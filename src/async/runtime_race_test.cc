/*
 * Checks that a race between a value and an expiry keeps whichever comes first, on RuntimeRace
 * itself and then through withBudget(), which sets an operation against a clock. The race tests
 * call finish() and expire() in a chosen order and read the outcome from a coroutine, either
 * settled beforehand or already waiting. One budget test uses the system clock and real delays;
 * the others run on a ManualClock that the test moves. Coroutines write results through captured
 * references, which the tests read between runs of the io_context.
 */
#include "async/runtime_race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "async/manual_clock.h"

namespace quavel {
namespace {

using namespace std::chrono_literals;

template <class T>
std::optional<T> settle(RuntimeRace<T>& race) {
  // Each call gets its own io_context, and run() comes back once the task has ended. The race must
  // be settled beforehand, since nothing here would settle it while run() waits.
  asio::io_context io;
  std::optional<T> out;
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> { out = co_await race.result(); });
  io.run();
  return out;
}

TEST(RuntimeRace, FirstSettlementWins) {
  {
    RuntimeRace<int> race;
    race.finish(7);
    race.expire();
    EXPECT_EQ(settle(race), 7);
  }
  {
    RuntimeRace<int> race;
    race.expire();
    race.finish(7);
    EXPECT_EQ(settle(race), std::nullopt);
  }
  {
    RuntimeRace<int> race;
    race.finish(1);
    race.finish(2);
    EXPECT_EQ(settle(race), 1);
  }
}

TEST(RuntimeRace, EmptyOptionalValueIsNotAnExpiry) {
  // With T itself an optional, the result has two layers: an empty outer one means the race
  // expired, an empty inner one is the value it finished with.
  RuntimeRace<std::optional<int>> race;
  race.finish(std::nullopt);
  auto r = settle(race);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(RuntimeRace, WaitingCallerResumesAtFirstSettlement) {
  asio::io_context io;
  RuntimeRace<int> race;
  std::optional<int> out;
  bool returned = false;
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    out = co_await race.result();
    returned = true;
  });
  // Brings the coroutine to its wait before anything settles the race. Joining the thread then
  // puts finish(42) ahead of expire(), and the next run resumes the coroutine with 42.
  runUntilIdle(io);
  EXPECT_FALSE(returned);
  std::thread other([&] { race.finish(42); });
  other.join();
  race.expire();
  runUntilIdle(io);
  EXPECT_TRUE(returned);
  EXPECT_EQ(out, 42);
}

// settlement() is the wait of a caller whose cancellation must not shorten it:
// cancelled before or during the wait, it still gets the settlement when it comes.
TEST(RuntimeRace, SettlementWaitsThroughTheCallersCancellation) {
  for (bool expire : {false, true}) {
    for (bool cancelFirst : {false, true}) {
      SCOPED_TRACE(std::string(expire ? "expired" : "finished") + (cancelFirst ? ", cancelled first" : ""));
      asio::io_context io;
      RuntimeRace<std::string> race;
      // Tells three outcomes apart: outer empty while settlement() has not returned, inner empty
      // after an expiry, a string after finish().
      std::optional<std::optional<std::string>> out;
      auto task = spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
        auto wait = race.settlement();
        out = co_await std::move(wait);
      });
      // Nothing has run yet, so this cancellation precedes the wait; the one after runUntilIdle()
      // arrives during it.
      if (cancelFirst) task.cancel();
      runUntilIdle(io);
      task.cancel();
      runUntilIdle(io);
      EXPECT_FALSE(out.has_value()) << "returned before the race was settled";
      EXPECT_FALSE(task.isDone());
      std::thread other([&] {
        if (expire)
          race.expire();
        else
          race.finish("seven");
      });
      other.join();
      // Comes second in both cases and must change nothing: after expire() the outcome stays
      // nullopt, not "late".
      race.finish("late");
      runUntilIdle(io);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, expire ? std::nullopt : std::optional<std::string>("seven"));
      EXPECT_TRUE(task.isDone());
    }
  }
}

TEST(WithBudget, FastOperationReturnsValueAndTimerEndsWithoutExpiring) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  std::optional<int> out;
  bool done = false;
  spawnTask(io.get_executor(), [&, clock]() -> asio::awaitable<void> {
    auto raced = withBudget<int>(clock, 1.0, []() -> asio::awaitable<int> { co_return 5; });
    out = co_await std::move(raced);
    done = true;
  });
  runUntilIdle(io);
  EXPECT_TRUE(done);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(clock->pendingSleeps(), 0u) << "the timer task must be cancelled, not left sleeping";
}

TEST(WithBudget, NeverFinishingOperationExpiresAfterBudgetAndLivesOn) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  auto gate = std::make_shared<OneShot<int>>();
  std::atomic<bool> operationEnded{false};
  std::optional<int> out;
  bool done = false;
  spawnTask(io.get_executor(), [&, clock, gate]() -> asio::awaitable<void> {
    auto operation = [gate, &operationEnded]() -> asio::awaitable<int> {
      // Ignores cancellation: waits for the gate by polling it on its own timer.
      auto ex = co_await asio::this_coro::executor;
      while (!gate->isSet()) {
        asio::steady_timer t(ex, 1ms);
        // as_tuple hands back an aborted wait as an error code instead of throwing, so the loop
        // looks at the gate again.
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      operationEnded = true;
      co_return *gate->peek();
    };
    auto raced = withBudget<int>(clock, 1.0, std::move(operation));
    out = co_await std::move(raced);
    done = true;
  });
  runUntilIdle(io);
  // At 0.999 the budget of 1.0 has not run out; 0.001 more reaches it. The checks follow without
  // runUntilIdle(), relying on advance() to run the handlers it wakes on io.
  clock->advance(0.999);
  EXPECT_FALSE(done);
  clock->advance(0.001);
  EXPECT_TRUE(done);
  EXPECT_EQ(out, std::nullopt);
  EXPECT_FALSE(operationEnded);
  gate->set(9);
  io.run_for(200ms);
  EXPECT_TRUE(operationEnded) << "the overrunning operation keeps running to its end";
  EXPECT_EQ(out, std::nullopt) << "its late value is ignored";
}

TEST(WithBudget, SystemClockNeverFinishingOperationReturnsAfterAboutTheBudget) {
  asio::io_context io;
  auto clock = makeSystemClock();
  auto never = std::make_shared<OneShot<int>>();
  TaskHandle opTask;
  // Starts at -1 so that the nullopt expected below can only come from the expiry.
  std::optional<int> out{-1};
  double elapsed = 0;
  std::atomic<bool> opStillWaiting{false};
  std::atomic<bool> opEnded{false};
  spawnTask(io.get_executor(), [&, clock, never]() -> asio::awaitable<void> {
    double t0 = clock->now();
    auto operation = [never, &opStillWaiting, &opEnded]() -> asio::awaitable<int> {
      // Waits on a value that never comes, and does not stop on cancellation.
      opStillWaiting = true;
      for (;;) {
        auto v = never->peek();
        if (v) {
          opEnded = true;
          co_return *v;
        }
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 5ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    auto raced = withBudget<int>(clock, 1.0, std::move(operation));
    out = co_await std::move(raced);
    elapsed = clock->now() - t0;
  });
  io.run_for(1500ms);
  EXPECT_EQ(out, std::nullopt);
  // If withBudget() had not returned within the 1.5 s run, elapsed would still be 0 and fail here.
  // The margins allow for timer and scheduling jitter.
  EXPECT_GE(elapsed, 0.99);
  EXPECT_LT(elapsed, 1.3);
  EXPECT_TRUE(opStillWaiting);
  EXPECT_FALSE(opEnded) << "the operation task is still alive";
  never->set(1);
  io.restart();
  io.run_for(200ms);
  EXPECT_TRUE(opEnded) << "the overrunning operation runs on until it returns by itself";
  EXPECT_EQ(out, std::nullopt);
}

TEST(WithBudget, OperationErrorReachesTheCaller) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  std::string caught;
  spawnTask(io.get_executor(), [&, clock]() -> asio::awaitable<void> {
    try {
      auto raced = withBudget<int>(clock, 1.0, []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine, so the exception is thrown inside
        // the awaitable and not by the call that creates it.
        co_return 0;
      });
      co_await std::move(raced);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  runUntilIdle(io);
  EXPECT_EQ(caught, "boom");
}

}  // namespace
}  // namespace quavel
