#pragma once
// The permissions judged on what Quavel streams, not on the desktop: screen
// recording is granted when Quavel can start one of its own Xvfb displays and
// capture its root with XShm; accessibility when XTEST answers on that display.
// One small probe display answers both questions and is ended at once. A host
// without $DISPLAY can therefore stream.
//
// The coordinator asks on every gate evaluation (per frame, per input event), so
// the answer is remembered: a question within `refreshSeconds` of the last probe
// reads memory; a later one gets the remembered answer at once while one fresh
// probe runs on a thread of its own. Only the very first question waits for a
// probe. reprobe() (an explicit user request, "quavel --check") probes now.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/permissions.h"

namespace quavel {

struct ProbeAnswer {
  bool screenRecording = false;
  bool accessibility = false;
  bool operator==(const ProbeAnswer&) const = default;
};

// One probe on a fresh display of ours: blocks for up to a few seconds.
ProbeAnswer probeOwnXvfbDisplay();

class CachedPermissionProbe final : public PermissionProbing, public std::enable_shared_from_this<CachedPermissionProbe> {
 public:
  static constexpr double defaultRefreshSeconds = 5.0;
  using Probe = std::function<ProbeAnswer()>;
  using Clock = std::function<double()>;  // seconds, monotonic

  static std::shared_ptr<CachedPermissionProbe> create(Probe probe = probeOwnXvfbDisplay,
                                                       double refreshSeconds = defaultRefreshSeconds,
                                                       Clock clock = {});
  CachedPermissionProbe(Probe probe, double refreshSeconds, Clock clock);
  ~CachedPermissionProbe() override;

  bool isScreenRecordingAuthorized() const override { return answer().screenRecording; }
  bool isAccessibilityTrusted() const override { return answer().accessibility; }
  // Starts the first probe beside the caller, so the first question rarely waits.
  void prepare() const;
  // Probes now (waits for a probe already running) and remembers the answer.
  ProbeAnswer reprobe() const;
  ProbeAnswer answer() const;
  std::size_t probesRunForTesting() const;
  // Waits until no background probe runs.
  void waitIdleForTesting() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What the explicit requests ask: always a fresh probe.
class FreshPermissionProbe final : public PermissionProbing {
 public:
  explicit FreshPermissionProbe(std::shared_ptr<const CachedPermissionProbe> cache) : cache_(std::move(cache)) {}
  bool isScreenRecordingAuthorized() const override { return cache_->reprobe().screenRecording; }
  bool isAccessibilityTrusted() const override { return cache_->reprobe().accessibility; }

 private:
  std::shared_ptr<const CachedPermissionProbe> cache_;
};

}  // namespace quavel
