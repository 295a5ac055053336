/*
 * Brings up one virtual display and one capture per spec, lets them all run for a measured window
 * and judges the frames that arrived. Frame callbacks count into a shared Counter and spawn an
 * acknowledgement, which lets the capture hand over its next frame. Errors during bring-up are
 * stored as text instead of leaving run(), so the teardown still happens. The verdict is formed
 * after the teardown because its errors count too. The shorter run() supplies real displays and
 * captures, and runDualCaptureQA() turns the outcome into a JSON line and an exit status.
 */
#include "media/dual_capture_probe.h"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "async/task.h"
#include "media/screen_display_capture.h"
#include "media/virtual_display_factory.h"
#include "media/x11_capture_stream.h"
#include "media/xvfb_display_provider.h"

namespace quavel {

namespace {

// One per capture, shared with its frame and failure callbacks.
struct Counter {
  // Guards the fields below, since callbacks may arrive on a capture's thread while the verdict
  // reads them.
  std::mutex mutex;
  std::int64_t frames = 0;
  std::int64_t lastWidth = 0;
  // Holds the latest failure; a second one replaces the first.
  std::optional<std::string> failure;
};

struct Brought {
  std::shared_ptr<VirtualDisplayHandle> display;
  // Clock reading taken after creation returned, the start of the display's age.
  double createdAt = 0;
};

struct RunState {
  // Entry j here belongs to specs[j] and, where there is one, counters[j]. This list can be one
  // longer than the other two when making a capture throws.
  std::vector<Brought> displays;
  std::vector<std::shared_ptr<ProbeCaptureBackend>> captures;
  std::vector<std::shared_ptr<Counter>> counters;
  std::vector<std::string> teardownErrors;
};

asio::awaitable<void> acknowledge(std::weak_ptr<ProbeCaptureBackend> weak, CapturedFrame frame) {
  // The weak reference keeps a waiting acknowledgement from prolonging the capture's life; once
  // the capture is gone there is nobody to tell.
  auto capture = weak.lock();
  if (!capture) co_return;
  auto op = capture->frameDelivered(std::move(frame));
  co_await std::move(op);
}

// Stops every capture, then removes every display once it is old enough.
asio::awaitable<void> tearDown(std::shared_ptr<RunState> state, std::shared_ptr<RuntimeClock> clock) {
  // Captures stop before any display goes away, so none is left reading a removed screen. A failed
  // stop is noted and the rest still get their turn.
  for (auto& capture : state->captures) {
    try {
      auto op = capture->stop();
      co_await std::move(op);
    } catch (...) {
      state->teardownErrors.push_back("stop: " + describeError(std::current_exception()));
    }
  }
  for (auto& brought : state->displays) {
    for (;;) {
      const double age = clock->now() - brought.createdAt;
      // With a minimum age of 3, a display created at 10 and looked at when the clock says 11
      // waits 2 more. The loop measures again after each sleep, so an early wake-up does not
      // remove the display too soon. If the sleep reports false, the display is removed at its
      // present age.
      if (!(age < DualCaptureProbe::minimumDisplayAge)) break;
      auto pause = clock->sleep(brought.createdAt + DualCaptureProbe::minimumDisplayAge - clock->now());
      if (!co_await std::move(pause)) break;  // the event loop is going away
    }
    brought.display->invalidate();
  }
}

DualCaptureProbe::Result failed(bool granted, double window, std::string error) {
  DualCaptureProbe::Result r;
  r.screenRecordingGranted = granted;
  r.windowSeconds = window;
  r.result = "FAIL";
  r.error = std::move(error);
  return r;
}

// Collects the errors and counts of a finished run into its result.
DualCaptureProbe::Result verdict(RunState& state, const std::vector<DisplaySpec>& specs, bool screenRecordingGranted,
                                 double windowSeconds, const std::optional<std::string>& runError) {
  using Result = DualCaptureProbe::Result;
  using Stream = DualCaptureProbe::Stream;
  // Teardown errors come first, then capture failures in spec order.
  std::vector<std::string> list = state.teardownErrors;
  for (auto& counter : state.counters) {
    std::lock_guard lock(counter->mutex);
    if (counter->failure) list.push_back(*counter->failure);
  }
  Result result;
  result.screenRecordingGranted = screenRecordingGranted;
  result.windowSeconds = windowSeconds;
  if (!list.empty()) {
    std::vector<std::string> parts;
    if (runError) parts.push_back(*runError);
    parts.insert(parts.end(), list.begin(), list.end());
    std::string joined;
    // The run's own error leads, so "cancelled" and a failed stop give "cancelled; stop:
    // unavailable".
    for (const auto& text : parts) joined += (joined.empty() ? "" : "; ") + text;
    result.error = joined;
  } else {
    result.error = runError;
  }
  for (std::size_t j = 0; j < state.displays.size(); ++j) {
    Stream stream;
    stream.displayID = state.displays[j].display->displayID();
    stream.width = specs[j].width();
    stream.height = specs[j].height();
    // The last display may have no counter because its capture was never made; its stream then
    // keeps the default counts.
    if (j < state.counters.size()) {
      std::lock_guard lock(state.counters[j]->mutex);
      stream.frames = state.counters[j]->frames;
      stream.lastWidth = state.counters[j]->lastWidth;
    }
    result.streams.push_back(stream);
  }
  // Exactly two streams are required, so a run with one or three specs fails even without an
  // error. For a spec 1248 wide, 2 frames with a last width of 1248 pass; a single frame or
  // another last width fails.
  bool pass = !result.error && result.streams.size() == 2;
  for (const auto& s : result.streams) pass = pass && s.frames >= 2 && s.lastWidth == s.width;
  result.result = pass ? "PASS" : "FAIL";
  return result;
}

}  // namespace

asio::awaitable<DualCaptureProbe::Result> DualCaptureProbe::run(std::vector<DisplaySpec> specs,
                                                                std::shared_ptr<VirtualDisplayBackend> factory,
                                                                std::shared_ptr<RuntimeClock> clock,
                                                                bool screenRecordingGranted, double windowSeconds,
                                                                MakeCapture makeCapture) {
  // NaN and infinity are refused along with zero and negative values. The result reports a window
  // of 0 because JSON has no number for the first two.
  if (!std::isfinite(windowSeconds) || !(windowSeconds > 0)) {
    co_return failed(screenRecordingGranted, 0, "Invalid measurement window");
  }
  auto executor = co_await asio::this_coro::executor;
  // By default a co_await in a cancelled coroutine throws. Turning that off leaves cancellation to
  // the explicit checks below, so it cannot jump past the teardown.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = std::make_shared<RunState>();
  std::optional<std::string> runError;

  for (std::size_t i = 0; i < specs.size() && !runError; ++i) {
    if (co_await isCurrentTaskCancelled()) {
      runError = CancellationError().what();
      break;
    }
    try {
      auto made = factory->create(specs[i]);
      auto display = co_await std::move(made);
      // Recorded before the next steps, which may throw, so the teardown finds the display.
      state->displays.push_back(Brought{display, clock->now()});

      auto counter = std::make_shared<Counter>();
      auto capture = makeCapture(static_cast<int>(i), [counter](const CaptureFailure& failure) {
        std::lock_guard lock(counter->mutex);
        counter->failure = describe(failure);
      });
      // Recorded before start(), so a capture whose start fails is still stopped.
      state->captures.push_back(capture);
      state->counters.push_back(counter);

      // The callback is handed to the capture itself; a strong reference in it could form a cycle
      // that keeps the capture alive.
      std::weak_ptr<ProbeCaptureBackend> weak = capture;
      FrameCallback onFrame = [counter, weak, executor](const CapturedFrame& frame) {
        {
          std::lock_guard lock(counter->mutex);
          ++counter->frames;
          counter->lastWidth = frame.buffer ? frame.buffer->width() : 0;
        }
        // The callback cannot await and may be on another thread, so the acknowledgement runs as a
        // task on the run's executor. Without it a capture that keeps one frame in flight could
        // stay at 1 frame, below the 2 needed to pass.
        spawnTask(executor, [weak, frame]() { return acknowledge(weak, frame); });
      };
      // Generations start at 1: the first capture gets 1, the second 2.
      auto started = capture->start(display->displayID(), specs[i], static_cast<std::uint64_t>(i + 1),
                                    std::move(onFrame));
      co_await std::move(started);
    } catch (...) {
      // Ends the loop through its condition, while what was already brought up stays listed for
      // the teardown.
      runError = describeError(std::current_exception());
    }
  }

  if (!runError) {
    // The window opens after the last start has returned, so earlier captures have been counting
    // for longer. A sleep that reports false is treated as a cancellation.
    auto window = clock->sleep(windowSeconds);
    if (!co_await std::move(window) || co_await isCurrentTaskCancelled()) runError = CancellationError().what();
  }

  // The teardown is a task of its own and is waited for whatever happens to the caller.
  auto ignoreCancellation = [](asio::cancellation_type) { return asio::cancellation_type::none; };
  // Clears a cancellation already received and filters out later ones; otherwise the wait below
  // could be cut short and the verdict would read the state while the teardown was still changing
  // it.
  co_await asio::this_coro::reset_cancellation_state(ignoreCancellation);
  TaskHandle teardown = spawnTask(executor, [state, clock]() { return tearDown(state, clock); });
  co_await teardown.completion();

  co_return verdict(*state, specs, screenRecordingGranted, windowSeconds, runError);
}

asio::awaitable<DualCaptureProbe::Result> DualCaptureProbe::run(double windowSeconds) {
  const bool granted = screenCapturePreflight();
  std::vector<DisplaySpec> specs;
  try {
    specs.emplace_back(1248, 628, 1);
    specs.emplace_back(1600, 900, 1);
  } catch (...) {
    co_return failed(granted, windowSeconds, "spec: " + describeError(std::current_exception()));
  }
  auto clock = makeSystemClock();
  auto factory = std::make_shared<VirtualDisplayFactory>(
      std::make_shared<XvfbDisplayProvider>(), std::make_shared<XvfbRegistrationObserver>(),
      std::make_shared<XvfbMirrorControl>(), 5.0, "Quavel QA", clock, minimumDisplayAge);
  auto executor = co_await asio::this_coro::executor;
  MakeCapture makeCapture = [executor](int, FailureCallback onFailure) -> std::shared_ptr<ProbeCaptureBackend> {
    return ScreenDisplayCapture::make(executor, std::make_shared<X11CaptureStreamProvider>(60),
                                      [onFailure](const CaptureFailure& f) { onFailure(f); });
  };
  auto op = run(std::move(specs), factory, clock, granted, windowSeconds, std::move(makeCapture));
  auto result = co_await std::move(op);
  // Ending a display only asks its server to go: the tool's exit waits for them.
  auto ended = ownXvfbServersEnded(5.0);
  co_await std::move(ended);
  co_return result;
}

std::string DualCaptureProbe::encode(const Result& r) {
  nlohmann::json streams = nlohmann::json::array();
  for (const auto& s : r.streams) {
    streams.push_back({{"displayID", s.displayID},
                       {"width", s.width},
                       {"height", s.height},
                       {"frames", s.frames},
                       {"lastWidth", s.lastWidth}});
  }
  nlohmann::json j = {{"screenRecordingGranted", r.screenRecordingGranted},
                      {"streams", streams},
                      {"windowSeconds", r.windowSeconds},
                      {"result", r.result}};
  // The key is left out when there is no error, rather than written as null.
  if (r.error) j["error"] = *r.error;
  return j.dump();  // nlohmann's objects keep their keys sorted
}

int runDualCaptureQA(std::ostream& out) {
  asio::io_context io;
  std::optional<DualCaptureProbe::Result> result;
  // The task writes to a local by reference, which holds because io.run() below works through it
  // before this function returns.
  spawnTask(io.get_executor(), [&result]() -> asio::awaitable<void> {
    auto op = DualCaptureProbe::run(5.0);
    result = co_await std::move(op);
  });
  io.run();
  const bool pass = result && result->result == "PASS";
  if (result) {
    try {
      std::string line = DualCaptureProbe::encode(*result);
      out << line << '\n';
    } catch (...) {
      // Nothing is printed when the result cannot be encoded; the status still tells.
    }
  }
  out.flush();
  // A missing result counts as a failure, so the status is 2 for anything but a PASS.
  return pass ? 0 : 2;
}

}  // namespace quavel
