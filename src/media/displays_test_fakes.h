/*
 * Stands in for streams, providers, registrations and mirroring with plain objects that a test
 * sets up through public fields and inspects afterwards. A stored exception_ptr makes the matching
 * call fail, and an unset gate lets the call run straight through. Callbacks given to a fake are
 * kept, so the test can fire them itself at the moment it needs. Those fakes that have a mutex
 * release it before they run a test's hook or handler.
 */
#pragma once
// Fakes of the capture and display seams, for tests of the portable logic. Each one
// records what was asked of it; gates let a test hold an operation half-way.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/manual_clock.h"
#include "async/one_shot.h"
#include "media/capture_contracts.h"

namespace quavel::testing {

// Runs `io` (real time) until `done()` holds or `limit` passes; true when it held.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  // The condition is tested before the deadline, so one that already holds gives true even with a
  // limit of 0.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // run_for() leaves the context stopped once it runs out of work; without restart() the
    // following rounds would return without running a handler.
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  runUntilIdle(io);
  return true;
}

struct FakeStream final : CaptureStream {
  std::exception_ptr startError;
  std::exception_ptr stopError;
  std::optional<OneShot<bool>> startGate;  // start() waits for it when set
  int starts = 0;
  int stops = 0;
  bool running = false;

  asio::awaitable<void> start() override {
    // Counted before the gate and the error, so a test can see a start that is still held or has
    // failed; running turns true only after both.
    ++starts;
    if (startGate) co_await startGate->wait();
    if (startError) std::rethrow_exception(startError);
    running = true;
  }
  asio::awaitable<void> stop() override {
    ++stops;
    // Cleared before the error is thrown: a stop that fails still leaves the fake not running.
    running = false;
    if (stopError) std::rethrow_exception(stopError);
    co_return;
  }
};

struct FakeStreamProvider final : CaptureStreamProviding {
  std::shared_ptr<FakeStream> nextStream = std::make_shared<FakeStream>();
  std::exception_ptr makeError;
  std::optional<OneShot<bool>> makeGate;  // makeStream() waits for it when set
  std::vector<std::shared_ptr<FakeStream>> made;
  SampleCallback onSample;
  StreamStoppedCallback onStopped;
  int calls = 0;

  asio::awaitable<std::shared_ptr<CaptureStream>> makeStream(std::uint32_t, DisplaySpec, SampleCallback sample,
                                                             StreamStoppedCallback stopped) override {
    ++calls;
    // Both callbacks are stored before the gate, so a test can send samples or a stop while
    // makeStream() is still held. A later call replaces them.
    onSample = std::move(sample);
    onStopped = std::move(stopped);
    if (makeGate) co_await makeGate->wait();
    if (makeError) std::rethrow_exception(makeError);
    // The prepared stream is handed out and a fresh one takes its place, so two calls never share
    // a stream. Set errors or gates on nextStream before the call that should get it; a call that
    // fails with makeError leaves it in place.
    auto stream = nextStream;
    nextStream = std::make_shared<FakeStream>();
    made.push_back(stream);
    co_return stream;
  }
};

inline RawCaptureSample bgraSample(std::int64_t timestampNs, int width = 4, int height = 2) {
  return RawCaptureSample{std::make_shared<HeapPixelBuffer>(width, height), pixelFormatBGRA, true, timestampNs};
}

// A registration hub: handlers registered through tokens, announced by the fakes.
struct FakeRegistrations final : DisplayRegistrationObserving {
  struct Entry {
    RegistrationHandler handler;
  };
  std::mutex mutex;
  // Weak, so the token is the entry's lasting owner and dropping it ends the observation. Expired
  // entries stay in the list and are skipped.
  std::vector<std::weak_ptr<Entry>> entries;
  bool fail = false;

  ObservationToken observeRegistrations(RegistrationHandler handler) override {
    if (fail) throw NativeError::unavailable();
    auto entry = std::make_shared<Entry>(Entry{std::move(handler)});
    std::lock_guard lock(mutex);
    entries.push_back(entry);
    return entry;
  }
  void announce(std::uint32_t id) {
    // Strong references are gathered under the lock and the handlers run after it is released. A
    // handler may therefore register another observer without deadlock, and its entry survives
    // even if the token is dropped during the call. An observer added by a handler misses the
    // current announcement.
    std::vector<std::shared_ptr<Entry>> live;
    {
      std::lock_guard lock(mutex);
      for (auto& w : entries)
        if (auto e = w.lock()) live.push_back(e);
    }
    for (auto& e : live) e->handler(id);
  }
  std::size_t liveObservers() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto& w : entries) n += w.expired() ? 0 : 1;
    return n;
  }
};

struct FakeRawDisplay final : RawVirtualDisplay {
  explicit FakeRawDisplay(std::uint32_t i) : id(i) {}
  std::uint32_t id;
  // Counts calls to invalidate(); destroying the object does not add to it.
  std::atomic<int> invalidations{0};
  std::uint32_t displayID() const override { return id; }
  void invalidate() override { ++invalidations; }
};

struct FakeDisplayProvider final : VirtualDisplayProviding {
  std::uint32_t nextID = 1001;
  std::exception_ptr error;
  std::function<void(std::uint32_t)> afterMake;  // e.g. announce the registration at once
  std::vector<std::shared_ptr<FakeRawDisplay>> made;
  std::vector<std::string> names;

  std::shared_ptr<RawVirtualDisplay> makeDisplay(const std::string& name, DisplaySpec) override {
    if (error) std::rethrow_exception(error);
    // Ids run upwards from nextID: 1001, then 1002. A call that fails with error uses none up.
    auto raw = std::make_shared<FakeRawDisplay>(nextID++);
    made.push_back(raw);
    names.push_back(name);
    // Runs before the caller has the display, which lets a test announce an id that the caller
    // cannot know yet.
    if (afterMake) afterMake(raw->id);
    return raw;
  }
};

struct FakeMirror final : DisplayMirrorControlling {
  std::mutex mutex;
  bool mirrored = false;
  // When false, unmirror() returns normally but the display stays mirrored, unlike unmirrorError,
  // which makes the call throw.
  bool unmirrorWorks = true;
  std::exception_ptr unmirrorError;
  std::optional<LogicalBounds> reported;
  std::function<void()> onBounds;  // runs inside bounds(), e.g. to let time pass
  int unmirrorCalls = 0;

  bool isMirrored(std::uint32_t) override {
    std::lock_guard lock(mutex);
    return mirrored;
  }
  void unmirror(std::uint32_t) override {
    std::lock_guard lock(mutex);
    ++unmirrorCalls;
    if (unmirrorError) std::rethrow_exception(unmirrorError);
    if (unmirrorWorks) mirrored = false;
  }
  std::optional<LogicalBounds> bounds(std::uint32_t) override {
    std::function<void()> hook;
    std::optional<LogicalBounds> result;
    {
      std::lock_guard lock(mutex);
      // The hook and the result are copied under the lock, and the hook runs outside it, so it may
      // call this fake again. A new value it puts in reported shows up in the next call, not this
      // one.
      hook = onBounds;
      result = reported;
    }
    if (hook) hook();
    return result;
  }
};

struct FakeEnumerator final : DisplayEnumerating {
  std::vector<DisplayIdentity> displays;
  std::vector<DisplayIdentity> onlineDisplays() const override { return displays; }
};

}  // namespace quavel::testing
