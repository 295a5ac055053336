#pragma once
// Bookkeeping of one opt-in usage session: from the first browser peer that
// connects to any slot until the last slot stops, cut at the end of the UTC day on
// which it began. Plain values, no clocks or threads: every operation is given
// its time. Wall time (seconds since 1970) fixes the start of the record; every
// event time is a reading of the runtime clock, on which only differences matter.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/peer_context.h"

namespace quavel {

enum class UsageOutcome { active, normal, connectionFailed, healthLost, permissionDenied, transportError };

// "active", "normal", "connection_failed", "health_lost", "permission_denied", "transport_error".
std::string_view usageOutcomeRawValue(UsageOutcome outcome);
std::optional<UsageOutcome> usageOutcomeFromRawValue(std::string_view raw);

// One numbered snapshot of a usage session; field names are the JSON keys.
struct UsageSnapshot {
  std::string id;
  std::int64_t seq = 0;
  std::int64_t started_at = 0;
  std::int64_t elapsed_ms = 0;
  std::int64_t active_ms = 0;
  std::int64_t attempts = 0;
  std::int64_t successes = 0;
  std::int64_t reconnects = 0;
  std::optional<std::int64_t> first_frame_ms;
  UsageOutcome outcome = UsageOutcome::active;
  std::string app_version;
  std::string os_version;
  bool ended = false;
  bool operator==(const UsageSnapshot&) const = default;

  // Compact JSON with exactly the 13 members in declared order; first_frame_ms
  // is null when absent.
  std::string encode() const;
};

class UsageSession {
 public:
  // Two reception reports of one peer at most this far apart are continuous activity.
  static constexpr double maximumGap = 1.0;

  // `wall` must be finite and within the 64-bit integer range after rounding down.
  UsageSession(double wall, double monotonic);

  void connect(const std::string& slot, const PeerContext& peer, double now);
  void received(const std::string& slot, const PeerContext& peer, double now);
  void block(const std::string& slot, UsageOutcome outcome, double now);
  void remove(const std::string& slot);
  UsageSnapshot snapshot(double now, const std::string& appVersion, const std::string& osVersion, bool ended);

  std::int64_t startedAt() const { return startedAt_; }
  double startedMonotonic() const { return startedMonotonic_; }
  const std::string& id() const { return id_; }

 private:
  struct Peer {
    PeerContext identity;
    double began = 0;
    std::optional<double> previous;
    bool succeeded = false;
  };
  struct Interval {
    double lower, upper;
  };

  bool advance(double now);

  std::int64_t startedAt_;
  double startedMonotonic_;
  std::string id_;
  std::map<std::string, Peer> peers_;
  std::vector<Interval> intervals_;
  double settled_ = 0;
  double lastTime_;
  std::int64_t attempts_ = 0;
  std::int64_t successes_ = 0;
  std::int64_t reconnects_ = 0;
  std::optional<std::int64_t> firstFrame_;
  UsageOutcome outcome_ = UsageOutcome::active;
  std::int64_t seq_ = 0;
  std::int64_t publishedElapsed_ = 0;
  std::int64_t publishedActive_ = 0;
};

}  // namespace quavel
