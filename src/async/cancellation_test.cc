// Every wait of the async runtime keeps its promise to a cancelled task: a
// cancellation delivered before the wait began is not lost, a budget race never
// throws for one and always ends both of its tasks, and a waiter whose io_context
// is destroyed first is let go rather than leaked.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/actor.h"
#include "async/event_stream.h"
#include "async/manual_clock.h"
#include "async/one_shot.h"
#include "async/runtime_race.h"
#include "async/task.h"

namespace quavel {
namespace {

using namespace std::chrono_literals;

// One kind of wait, with what a cancelled waiter must get from it.
struct WaitCase {
  std::string name;
  // Starts the wait. `resources` keeps alive what the wait needs; the returned
  // awaitable yields true when the waiter got the "cancelled" form. Pointers, not
  // references: a coroutine's frame would keep only a reference's address anyway.
  std::function<asio::awaitable<bool>(asio::io_context*, std::shared_ptr<void>* resources)> wait;
};

class Sleeper : public Actor {
 public:
  Sleeper(Executor ex, std::shared_ptr<ManualClock> clock) : Actor(std::move(ex)), clock_(std::move(clock)) {}
  // A body that ends only when cancelled (or after 100 s of the manual clock).
  asio::awaitable<bool> sleepLong() {
    auto clock = clock_;
    return onStrand([clock]() -> asio::awaitable<bool> { co_return co_await clock->sleep(100); });
  }

 private:
  std::shared_ptr<ManualClock> clock_;
};

std::vector<WaitCase> waitCases() {
  std::vector<WaitCase> cases;
  cases.push_back({"OneShot::wait", [](asio::io_context*, std::shared_ptr<void>* keep) -> asio::awaitable<bool> {
                     auto shot = std::make_shared<OneShot<int>>();
                     *keep = shot;
                     auto v = co_await shot->wait();
                     co_return !v.has_value();
                   }});
  cases.push_back({"EventStream::next", [](asio::io_context*, std::shared_ptr<void>* keep) -> asio::awaitable<bool> {
                     auto stream = std::make_shared<EventStream<int>>(4, StreamBuffering::keepNewest);
                     *keep = stream;
                     auto v = co_await stream->next();
                     co_return !v.has_value() && !stream->isFinished();
                   }});
  cases.push_back({"RuntimeRace::result", [](asio::io_context*, std::shared_ptr<void>* keep) -> asio::awaitable<bool> {
                     auto race = std::make_shared<RuntimeRace<int>>();
                     *keep = race;
                     auto v = co_await race->result();
                     co_return !v.has_value() && !race->isSettled();
                   }});
  cases.push_back({"TaskHandle::completion", [](asio::io_context* io, std::shared_ptr<void>* keep) -> asio::awaitable<bool> {
                     auto never = std::make_shared<OneShot<int>>();
                     *keep = never;
                     // A task that nobody cancels and that never ends by itself.
                     auto other = spawnTask(io->get_executor(), [never]() -> asio::awaitable<void> {
                       co_await never->wait();
                     });
                     co_await other.completion();
                     bool early = !other.isDone();
                     never->set(1);
                     co_return early;
                   }});
  cases.push_back({"ManualClock::sleep", [](asio::io_context* io, std::shared_ptr<void>* keep) -> asio::awaitable<bool> {
                     auto clock = std::make_shared<ManualClock>(0.0, io);
                     *keep = clock;
                     bool fired = co_await clock->sleep(10);
                     co_return !fired && clock->pendingSleeps() == 0;
                   }});
  cases.push_back({"withBudget", [](asio::io_context* io, std::shared_ptr<void>* keep) -> asio::awaitable<bool> {
                     auto clock = std::make_shared<ManualClock>(0.0, io);
                     *keep = clock;
                     auto never = std::make_shared<OneShot<int>>();
                     auto op = [never]() -> asio::awaitable<int> {
                       auto v = co_await never->wait();
                       co_return v.value_or(-1);
                     };
                     auto raced = withBudget<int>(clock, 30.0, std::move(op));
                     auto v = co_await std::move(raced);
                     co_return !v.has_value();
                   }});
  cases.push_back({"Actor::onStrand", [](asio::io_context* io, std::shared_ptr<void>* keep) -> asio::awaitable<bool> {
                     auto clock = std::make_shared<ManualClock>(0.0, io);
                     auto actor = std::make_shared<Sleeper>(io->get_executor(), clock);
                     *keep = actor;
                     // The body gets the caller's cancellation and ends early with false.
                     bool fired = co_await actor->sleepLong();
                     co_return !fired && clock->pendingSleeps() == 0;
                   }});
  return cases;
}

TEST(Cancellation, DeliveredBeforeTheWaitBeganEndsTheWaitAtOnce) {
  for (const auto& c : waitCases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::shared_ptr<void> keep;
    std::optional<bool> sawCancel;
    auto task = spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
      // A step that cannot be cancelled: the cancellation arrives while the task is
      // suspended here, before the wait under test is installed.
      co_await asio::post(io, asio::use_awaitable);
      sawCancel = co_await c.wait(&io, &keep);
    });
    task.cancel();
    runUntilIdle(io);
    EXPECT_TRUE(task.isDone()) << "the wait missed a cancellation delivered before it";
    EXPECT_EQ(sawCancel, true);
  }
}

TEST(Cancellation, DeliveredDuringTheWaitEndsIt) {
  for (const auto& c : waitCases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::shared_ptr<void> keep;
    std::optional<bool> sawCancel;
    auto task = spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> { sawCancel = co_await c.wait(&io, &keep); });
    runUntilIdle(io);
    EXPECT_FALSE(task.isDone());
    // Twice: a second delivery to a waiter already ended must be harmless.
    task.cancel();
    task.cancel();
    runUntilIdle(io);
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(sawCancel, true);
  }
}

TEST(Cancellation, ValuesAlreadyThereStillReachACancelledWaiter) {
  asio::io_context io;
  OneShot<int> shot;
  shot.set(4);
  EventStream<int> stream(2, StreamBuffering::keepNewest);
  stream.push(5);
  RuntimeRace<int> race;
  race.finish(6);
  std::vector<std::optional<int>> got;
  auto task = spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await asio::post(io, asio::use_awaitable);
    got.push_back(co_await shot.wait());
    got.push_back(co_await stream.next());
    got.push_back(co_await race.result());
    got.push_back(co_await stream.next());  // nothing buffered: the cancellation counts
  });
  task.cancel();
  runUntilIdle(io);
  ASSERT_TRUE(task.isDone());
  EXPECT_EQ(got, (std::vector<std::optional<int>>{4, 5, 6, std::nullopt}));
}

// A coroutine started with plain co_spawn keeps Asio's default of throwing on a
// co_await after cancellation; the budget race must still not throw for the cancel,
// and must end both of its tasks.
TEST(WithBudgetCancellation, CancelledCallerGetsNothingAndBothTasksEnd) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  auto opSawCancel = std::make_shared<std::optional<bool>>();
  asio::cancellation_signal signal;
  std::optional<int> out{-1};
  std::exception_ptr thrown;
  bool returned = false;
  auto caller = [&, clock, opSawCancel]() -> asio::awaitable<void> {
    auto op = [clock, opSawCancel]() -> asio::awaitable<int> {
      bool slept = co_await clock->sleep(50);
      *opSawCancel = !slept;
      co_return 3;
    };
    auto raced = withBudget<int>(clock, 10.0, std::move(op));
    out = co_await std::move(raced);
    returned = true;
  };
  asio::co_spawn(io, caller, asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { thrown = e; }));
  runUntilIdle(io);
  EXPECT_EQ(clock->pendingSleeps(), 2u) << "the operation and the timer are both waiting";
  signal.emit(asio::cancellation_type::terminal);
  runUntilIdle(io);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(thrown) << "a cancel is answered with no result, never an exception";
  EXPECT_EQ(out, std::nullopt);
  EXPECT_EQ(clock->pendingSleeps(), 0u) << "the timer and the operation were both cancelled";
  EXPECT_EQ(*opSawCancel, true);
}

TEST(WithBudgetCancellation, CancelledBeforeTheCallReturnsAtOnceWithoutWaitingOutTheBudget) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(0.0, &io);
  std::optional<std::optional<int>> out;
  auto opEnded = std::make_shared<bool>(false);
  auto task = spawnTask(io.get_executor(), [&, clock, opEnded]() -> asio::awaitable<void> {
    co_await asio::post(io, asio::use_awaitable);
    auto op = [clock, opEnded]() -> asio::awaitable<int> {
      co_await clock->sleep(1.0);
      *opEnded = true;
      co_return 1;
    };
    auto raced = withBudget<int>(clock, 2.0, std::move(op));
    out = co_await std::move(raced);
  });
  task.cancel();
  runUntilIdle(io);
  ASSERT_TRUE(out.has_value()) << "the caller returned without the clock moving";
  EXPECT_EQ(*out, std::nullopt);
  EXPECT_TRUE(*opEnded) << "the operation was cancelled and ended";
  EXPECT_EQ(clock->pendingSleeps(), 0u);
}

// The frame of a waiter holds this; it must be destroyed with the io_context.
struct FrameProbe {};

TEST(Cancellation, WaiterOfADestroyedIoContextIsLetGoNotLeaked) {
  for (const auto& c : waitCases()) {
    SCOPED_TRACE(c.name);
    std::weak_ptr<FrameProbe> probe;
    std::shared_ptr<void> keep;
    std::weak_ptr<void> keptAlive;
    {
      asio::io_context io;
      auto sentinel = std::make_shared<FrameProbe>();
      probe = sentinel;
      auto task = spawnTask(io.get_executor(), [&, sentinel]() -> asio::awaitable<void> {
        auto held = sentinel;
        // The wait's own state is kept only by this frame: a cycle without the fix.
        std::shared_ptr<void> local;
        co_await c.wait(&io, &local);
        keep = local;
      });
      runUntilIdle(io);
      ASSERT_FALSE(task.isDone());
    }
    EXPECT_TRUE(probe.expired()) << "the suspended frame outlived its io_context";
    EXPECT_EQ(keep, nullptr);
  }
}

TEST(Cancellation, CompletingAWaiterAfterItsIoContextIsGoneDoesNothing) {
  auto shot = std::make_shared<OneShot<int>>();
  auto stream = std::make_shared<EventStream<int>>(4, StreamBuffering::keepNewest);
  {
    asio::io_context io;
    spawnTask(io.get_executor(), [shot]() -> asio::awaitable<void> { co_await shot->wait(); });
    spawnTask(io.get_executor(), [stream]() -> asio::awaitable<void> { co_await stream->next(); });
    runUntilIdle(io);
  }
  // Without the registry these posted to a destroyed io_context.
  EXPECT_TRUE(shot->set(1));
  EXPECT_EQ(stream->push(2), YieldResult::enqueued);
  stream->finish();
}

// Callers on their own strands are cancelled while their bodies, on the actor's
// strand, are finishing. Each cancellation is carried to the body through a signal
// that must stay alive until the last post that uses it has run (under ASan).
class Echo : public Actor {
 public:
  explicit Echo(Executor ex) : Actor(std::move(ex)) {}
  asio::awaitable<int> echo(int v, int hops) {
    return onStrand([this, v, hops]() -> asio::awaitable<int> {
      for (int i = 0; i < hops; ++i) co_await asio::post(strand(), asio::use_awaitable);
      ++calls_;
      co_return v;
    });
  }
  int calls() const { return calls_; }

 private:
  int calls_ = 0;
};

TEST(ActorCancellation, CallersCancelledWhileTheirBodiesFinishAreSafe) {
  asio::thread_pool pool(4);
  auto actor = std::make_shared<Echo>(pool.get_executor());
  std::mt19937 random(12345);
  std::atomic<int> ended{0};
  std::atomic<int> valued{0};
  constexpr int kCalls = 3000;
  std::vector<TaskHandle> callers;
  callers.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    int hops = static_cast<int>(random() % 3);
    auto callerStrand = asio::make_strand(pool.get_executor());
    callers.push_back(spawnTask(callerStrand, "echo caller", [actor, i, hops, &ended, &valued]() -> asio::awaitable<void> {
      try {
        int v = co_await actor->echo(i, hops);
        if (v == i) ++valued;
      } catch (const boost::system::system_error&) {
        // A body cancelled before it returned ends with operation_aborted.
      }
      ++ended;
    }));
    if (random() % 2) std::this_thread::yield();
    callers.back().cancel();
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ended.load() < kCalls && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  pool.join();
  EXPECT_EQ(ended.load(), kCalls);
  EXPECT_GT(valued.load(), 0);
}

// On an executor of several threads (no strand; the program's model runs its
// calls so), a wait may be completed from another thread, and its coroutine resumed
// and ended on a third, before the thread that began the wait has installed its
// cancel hook. The late installation must find nothing to do: the handler is gone.
TEST(Cancellation, AHookInstalledAfterTheWaitWasCompletedAndResumedIsIgnored) {
  asio::thread_pool pool(2);
  std::atomic<bool> resumed{false};
  std::atomic<bool> hookRan{false};
  std::atomic<int> value{0};
  auto task = spawnTask(pool.get_executor(), "waiting", [&]() -> asio::awaitable<void> {
    auto registering = [&](std::shared_ptr<detail::Waiter<int>> w, auto installCancel) {
      std::thread([w] { w->complete(7); }).join();
      // The completion resumes this coroutine on the pool's other thread.
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!resumed.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      installCancel([&] { hookRan = true; });
    };
    auto waiting = detail::suspend<int>(std::move(registering));
    auto v = co_await std::move(waiting);
    value = v.value_or(-1);
    resumed = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!task.isDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(task.isDone());
  EXPECT_TRUE(resumed.load()) << "resumed by the completion before the hook was installed";
  EXPECT_EQ(value.load(), 7);
  task.cancel();
  pool.join();
  EXPECT_FALSE(hookRan.load());
}

TEST(ActorCancellation, BodyErrorAndVoidBodiesReachTheCaller) {
  struct Thrower : Actor {
    explicit Thrower(Executor ex) : Actor(std::move(ex)) {}
    asio::awaitable<void> fail() {
      return onStrand([]() -> asio::awaitable<void> {
        throw std::runtime_error("refused");
        co_return;
      });
    }
    asio::awaitable<void> touch(int& n) {
      return onStrand([this, &n]() -> asio::awaitable<void> {
        EXPECT_TRUE(runningOnStrand());
        ++n;
        co_return;
      });
    }
    asio::awaitable<std::unique_ptr<int>> make() {
      return onStrand([]() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(7); });
    }
  };
  asio::io_context io;
  auto actor = std::make_shared<Thrower>(io.get_executor());
  std::string caught;
  int touched = 0;
  int made = 0;
  spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await actor->fail();
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    co_await actor->touch(touched);
    auto p = co_await actor->make();
    made = *p;
  });
  io.run();
  EXPECT_EQ(caught, "refused");
  EXPECT_EQ(touched, 1);
  EXPECT_EQ(made, 7);
}

}  // namespace
}  // namespace quavel
