/*
 * Runs VirtualDisplayFactory against a fake provider, registrations and mirror. The fixture's
 * create() spawns the coroutine and runs the io context until idle, leaving the outcome in
 * `handle` or `error` and the completion in `task`. Two kinds of time are involved: the minimum
 * age follows a ManualClock that tests move by hand, while the registration timeout uses a real
 * steady timer, so tests that wait for it keep the context running with runUntil. Tests that loop
 * over whole create() runs build a context, clock and fakes per case, so counts and clock readings
 * start fresh.
 */
#include "media/virtual_display_factory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "async/task.h"
#include "media/created_display_registry.h"
#include "media/displays_test_fakes.h"

namespace quavel {
namespace {

using testing::FakeDisplayProvider;
using testing::FakeMirror;
using testing::FakeRegistrations;
using testing::runUntil;

struct FactoryFixture : ::testing::Test {
  // Declared before `clock`, which is constructed with its address; members are initialised in
  // declaration order.
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(500.0, &io);
  std::shared_ptr<FakeDisplayProvider> provider = std::make_shared<FakeDisplayProvider>();
  std::shared_ptr<FakeRegistrations> registrations = std::make_shared<FakeRegistrations>();
  std::shared_ptr<FakeMirror> mirror = std::make_shared<FakeMirror>();
  DisplaySpec spec{1248, 628, 1};

  std::shared_ptr<VirtualDisplayHandle> handle;
  std::exception_ptr error;
  TaskHandle task;

  // The reported bounds match `spec`, so the geometry check passes unless a test changes one of
  // them.
  FactoryFixture() { mirror->reported = LogicalBounds{0, 0, 1248, 628}; }

  // Without this call nothing is announced, and create() stays suspended until the test announces
  // the id itself or the timeout ends the wait.
  void announceAtCreation() {
    auto regs = registrations;
    provider->afterMake = [regs](std::uint32_t id) { regs->announce(id); };
  }

  std::shared_ptr<VirtualDisplayFactory> factory(double timeout = 5.0, double minimumAge = 6.0) {
    return std::make_shared<VirtualDisplayFactory>(provider, registrations, mirror, timeout, "Quavel Display", clock,
                                                   minimumAge);
  }

  // On return the coroutine may have finished or may still be suspended, which task.isDone() tells
  // apart. The coroutine writes into the fixture through `this`.
  void create(std::shared_ptr<VirtualDisplayFactory> f) {
    task = spawnTask(io.get_executor(), [this, f]() -> asio::awaitable<void> {
      try {
        auto op = f->create(spec);
        handle = co_await std::move(op);
      } catch (...) {
        error = std::current_exception();
      }
    });
    runUntilIdle(io);
  }

  std::string errorText() const { return error ? describeError(error) : "none"; }
};

TEST_F(FactoryFixture, RegistrationBeforeTheWaitIsFoundAtOnce) {
  announceAtCreation();
  create(factory());
  ASSERT_TRUE(task.isDone());
  ASSERT_EQ(errorText(), "none");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->displayID(), provider->made[0]->id);
  EXPECT_EQ(handle->bounds(), (LogicalBounds{0, 0, 1248, 628}));
  EXPECT_EQ(handle->spec(), spec);
  EXPECT_EQ(provider->names, (std::vector<std::string>{"Quavel Display"}));
  EXPECT_EQ(registrations->liveObservers(), 0u) << "the observation ends with create";
  // binary_search relies on ids() being in ascending order.
  auto ids = CreatedDisplayRegistry::shared().ids();
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), handle->displayID()));
}

TEST_F(FactoryFixture, RegistrationDuringTheWaitFromAnotherThread) {
  create(factory());
  // Nothing has been announced, so the wait is already installed; the announcements below take the
  // path in record() that completes a continuation rather than the lookup in seen_.
  EXPECT_FALSE(task.isDone());
  auto id = provider->made.at(0)->id;
  std::thread system([this, id] {
    registrations->announce(id + 1);  // another display: the wait goes on
    registrations->announce(id);
  });
  system.join();
  ASSERT_TRUE(runUntil(io, [&] { return task.isDone(); }));
  EXPECT_EQ(errorText(), "none");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->displayID(), id);
}

TEST_F(FactoryFixture, RegistrationOfAnotherDisplayTimesOut) {
  auto regs = registrations;
  // The foreign id is recorded but does not match, so the 0.05 s timer ends the wait.
  provider->afterMake = [regs](std::uint32_t id) { regs->announce(id + 7); };
  create(factory(0.05, 0.0));
  ASSERT_TRUE(runUntil(io, [&] { return task.isDone(); }));
  EXPECT_EQ(errorText(), "missingDisplay");
  EXPECT_EQ(provider->made[0]->invalidations.load(), 1) << "min age 0: removed at once";
  auto ids = CreatedDisplayRegistry::shared().ids();
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), provider->made[0]->id)) << "stays in the registry";
}

TEST_F(FactoryFixture, FailedDisplayIsRemovedOnlyOnceMinimumAgeOld) {
  struct Case {
    double failAfter;   // seconds between creation and the failing check
    double removeAfter;  // further seconds until the display is removed
  };
  // The minimum age is 6 in each case: failing after 5 leaves 1 second, failing after 7 leaves
  // none, and failing at once leaves all 6.
  for (const Case& c : {Case{5.0, 1.0}, Case{7.0, 0.0}, Case{0.0, 6.0}}) {
    asio::io_context localIo;
    auto localClock = std::make_shared<ManualClock>(100.0, &localIo);
    auto localProvider = std::make_shared<FakeDisplayProvider>();
    auto regs = std::make_shared<FakeRegistrations>();
    localProvider->afterMake = [regs](std::uint32_t id) { regs->announce(id); };
    auto localMirror = std::make_shared<FakeMirror>();
    localMirror->reported = LogicalBounds{0, 0, 1000, 628};  // wrong width
    double failAfter = c.failAfter;
    // The check takes `failAfter` seconds of clock time.
    localMirror->onBounds = [localClock, failAfter] { localClock->setNow(localClock->now() + failAfter); };
    auto f = std::make_shared<VirtualDisplayFactory>(localProvider, regs, localMirror, 5.0, "Quavel QA", localClock,
                                                     6.0);
    std::exception_ptr err;
    auto t = spawnTask(localIo.get_executor(), [f, &err, s = spec]() -> asio::awaitable<void> {
      try {
        auto op = f->create(s);
        co_await std::move(op);
      } catch (...) {
        err = std::current_exception();
      }
    });
    runUntilIdle(localIo);
    auto raw = localProvider->made.at(0);
    if (c.removeAfter > 0) {
      EXPECT_FALSE(t.isDone()) << c.failAfter;
      EXPECT_EQ(raw->invalidations.load(), 0) << c.failAfter;
      // Stops just short of the limit and then covers the rest, which pins down the moment of
      // removal: 0.99 and then 0.01 in the first case.
      localClock->advance(c.removeAfter - 0.01);
      EXPECT_EQ(raw->invalidations.load(), 0) << "not before the minimum age, failAfter " << c.failAfter;
      EXPECT_FALSE(t.isDone());
      localClock->advance(0.01);
    }
    EXPECT_TRUE(t.isDone()) << c.failAfter;
    EXPECT_EQ(raw->invalidations.load(), 1) << c.failAfter;
    ASSERT_TRUE(err);
    EXPECT_EQ(describeError(err), "invalidGeometry");
  }
}

TEST_F(FactoryFixture, CancellingTheCallerDoesNotCutTheMinimumAgeShort) {
  announceAtCreation();
  mirror->reported = std::nullopt;  // bounds missing: invalidGeometry
  create(factory());
  EXPECT_FALSE(task.isDone());
  // The cancel arrives when the check has already failed and create() is in its age wait. The
  // geometry error must still come out at the end, not a CancellationError.
  task.cancel();
  runUntilIdle(io);
  // The clock has stood still since creation, so the full 6 seconds are left: 5.9 is too early and
  // a further 0.1 completes them.
  clock->advance(5.9);
  EXPECT_EQ(provider->made[0]->invalidations.load(), 0);
  EXPECT_FALSE(task.isDone());
  clock->advance(0.1);
  EXPECT_EQ(provider->made[0]->invalidations.load(), 1);
  EXPECT_TRUE(task.isDone());
  EXPECT_EQ(errorText(), "invalidGeometry");
}

TEST_F(FactoryFixture, MinimumAgeAndTimeoutAreClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double given;
    double stored;
  };
  for (const Case& c : {Case{-3, 0}, Case{nan, 0}, Case{inf, VirtualDisplayFactory::maxMinimumDisplayAge},
                        Case{1e300, VirtualDisplayFactory::maxMinimumDisplayAge}, Case{6, 6}}) {
    EXPECT_EQ(factory(5.0, c.given)->minimumDisplayAge(), c.stored) << c.given;
  }
  EXPECT_TRUE(std::isinf(factory(inf, 6)->registrationTimeout())) << "stored unchanged, clamped where used";
  // The clamp is called directly because the factory's getter returns the timeout as it was given.
  EXPECT_EQ(RegistrationWaiter::clampTimeout(nan), 0);
  EXPECT_EQ(RegistrationWaiter::clampTimeout(-1), 0);
  EXPECT_EQ(RegistrationWaiter::clampTimeout(inf), VirtualDisplayFactory::maxRegistrationTimeout);
  EXPECT_EQ(RegistrationWaiter::clampTimeout(2.5), 2.5);
}

TEST_F(FactoryFixture, NanTimeoutExpiresAtOnceAndNegativeAgeRemovesAtOnce) {
  // NaN becomes a timeout of 0, and with no announcement to beat it the timer ends the wait. The
  // age of -1 becomes 0, so no age wait follows and the clock need not be advanced.
  create(factory(std::numeric_limits<double>::quiet_NaN(), -1));
  ASSERT_TRUE(runUntil(io, [&] { return task.isDone(); }));
  EXPECT_EQ(errorText(), "missingDisplay");
  EXPECT_EQ(provider->made[0]->invalidations.load(), 1);
}

TEST_F(FactoryFixture, MirroringIsUndoneOrRefused) {
  struct Case {
    bool unmirrorWorks;
    bool unmirrorThrows;
    const char* expected;
  };
  // In turn, unmirror() works, has no effect, or throws. The thrown error is missingDisplay so
  // that it can be told from the `unavailable` that create() raises itself when the display is
  // still mirrored.
  for (const Case& c : {Case{true, false, "none"}, Case{false, false, "unavailable"},
                        Case{true, true, "missingDisplay"}}) {
    asio::io_context localIo;
    auto localClock = std::make_shared<ManualClock>(0.0, &localIo);
    auto localProvider = std::make_shared<FakeDisplayProvider>();
    auto regs = std::make_shared<FakeRegistrations>();
    localProvider->afterMake = [regs](std::uint32_t id) { regs->announce(id); };
    auto localMirror = std::make_shared<FakeMirror>();
    localMirror->reported = LogicalBounds{0, 0, 1248, 628};
    localMirror->mirrored = true;
    localMirror->unmirrorWorks = c.unmirrorWorks;
    if (c.unmirrorThrows) localMirror->unmirrorError = std::make_exception_ptr(NativeError::missingDisplay());
    // A minimum age of 0 lets the failing cases remove their display without any advance of the
    // clock.
    auto f = std::make_shared<VirtualDisplayFactory>(localProvider, regs, localMirror, 5.0, "d", localClock, 0.0);
    std::exception_ptr err;
    std::shared_ptr<VirtualDisplayHandle> h;
    spawnTask(localIo.get_executor(), [f, &err, &h, s = spec]() -> asio::awaitable<void> {
      try {
        auto op = f->create(s);
        h = co_await std::move(op);
      } catch (...) {
        err = std::current_exception();
      }
    });
    runUntilIdle(localIo);
    EXPECT_EQ(err ? describeError(err) : "none", c.expected);
    // One attempt in each case: a display that is still mirrored afterwards is refused, not tried
    // again.
    EXPECT_EQ(localMirror->unmirrorCalls, 1);
    // On success `h` still holds the display here, so nothing has been invalidated yet.
    EXPECT_EQ(localProvider->made[0]->invalidations.load(), err ? 1 : 0);
  }
}

TEST_F(FactoryFixture, ObserverOrProviderFailureMakesNothing) {
  // The observation is requested before the provider is called, so its failure leaves `made`
  // empty.
  registrations->fail = true;
  create(factory());
  EXPECT_EQ(errorText(), "unavailable");
  EXPECT_TRUE(provider->made.empty());

  registrations->fail = false;
  // The fixture's create() sets `error` only on failure; a leftover from the first run would
  // satisfy the second check by itself.
  error = nullptr;
  provider->error = std::make_exception_ptr(NativeError::unavailable());
  create(factory());
  EXPECT_EQ(errorText(), "unavailable");
  // The token is a local of create(), so the provider's exception releases the observation as it
  // unwinds.
  EXPECT_EQ(registrations->liveObservers(), 0u);
}

TEST_F(FactoryFixture, HandleInvalidatesOnceAndReadsLiveBounds) {
  announceAtCreation();
  create(factory());
  ASSERT_TRUE(handle);
  auto raw = provider->made[0];
  mirror->reported = LogicalBounds{0, 0, 1248, 628};
  ASSERT_TRUE(handle->currentBounds());
  {
    std::lock_guard l(mirror->mutex);
    mirror->reported = std::nullopt;
  }
  EXPECT_FALSE(handle->currentBounds()) << "no frame reported now";
  {
    std::lock_guard l(mirror->mutex);
    mirror->reported = LogicalBounds{0, 0, 1248, 628};
  }
  handle->invalidate();
  handle->invalidate();
  EXPECT_EQ(raw->invalidations.load(), 1);
  // The mirror reports bounds again at this point, so the empty result comes from the handle
  // having been invalidated.
  EXPECT_FALSE(handle->currentBounds());
  // Dropping a handle that was already invalidated must not remove the display a second time.
  handle.reset();
  EXPECT_EQ(raw->invalidations.load(), 1);
}

TEST_F(FactoryFixture, DroppingTheHandleRemovesTheDisplay) {
  announceAtCreation();
  create(factory());
  ASSERT_TRUE(handle);
  // Keeps the raw display alive past the handle, so that its count can be read afterwards and the
  // removal is shown to come from dropping the handle, not from destroying the raw object.
  auto raw = provider->made[0];
  handle.reset();
  EXPECT_EQ(raw->invalidations.load(), 1);
}

}  // namespace
}  // namespace quavel
