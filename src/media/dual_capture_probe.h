#pragma once
// A self test: two virtual displays of different sizes made at once, both captured
// for a measurement window, frames counted per stream, and a PASS/FAIL verdict with
// its details. Every display it makes is removed again, never younger than 6 s.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "async/runtime_clock.h"
#include "media/capture_contracts.h"

namespace quavel {

class DualCaptureProbe {
 public:
  DualCaptureProbe() = delete;

  static constexpr double minimumDisplayAge = 6.0;

  struct Stream {
    std::uint32_t displayID = 0;
    std::int64_t width = 0;      // requested
    std::int64_t height = 0;     // requested
    std::int64_t frames = 0;     // delivered by this display's capture
    std::int64_t lastWidth = 0;  // of the last delivered frame; 0 when none arrived
    friend bool operator==(const Stream&, const Stream&) = default;
  };

  struct Result {
    bool screenRecordingGranted = false;
    std::vector<Stream> streams;
    double windowSeconds = 0;
    std::string result;  // "PASS" or "FAIL"
    std::optional<std::string> error;
  };

  using FailureCallback = std::function<void(const CaptureFailure&)>;
  using MakeCapture = std::function<std::shared_ptr<ProbeCaptureBackend>(int, FailureCallback)>;

  // Two Xvfb displays (1248x628 and 1600x900) captured at 60 frames per second.
  // Never throws.
  static asio::awaitable<Result> run(double windowSeconds);

  // The probe over any factory and capture; `makeCapture` gets the display's index.
  // Never throws.
  static asio::awaitable<Result> run(std::vector<DisplaySpec> specs, std::shared_ptr<VirtualDisplayBackend> factory,
                                     std::shared_ptr<RuntimeClock> clock, bool screenRecordingGranted,
                                     double windowSeconds, MakeCapture makeCapture);

  // One line of JSON with sorted keys; "error" left out when there is none.
  // Throws when the text cannot be encoded (for example invalid UTF-8 in an error).
  static std::string encode(const Result& result);
};

// The command-line QA mode: runs the probe with a 5 s window on its own event loop,
// prints the one-line result to `out` and flushes it; returns 0 on PASS, 2 otherwise.
// When the result cannot be encoded nothing is printed.
int runDualCaptureQA(std::ostream& out);

}  // namespace quavel
