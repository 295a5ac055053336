/*
 * Turns timed peer events into the counters and durations of a usage record. connect() ties a peer
 * to a slot, received() pairs successive reports of that peer into activity intervals, block()
 * breaks the pairing, and snapshot() publishes the totals. These four pass their time through
 * advance(), which refuses readings that go backwards, so events must arrive in time order. A
 * report counts only after connect() has registered the same identity on its slot.
 */
#include "session/usage_session.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "session/secure_random.h"

namespace quavel {

namespace {
constexpr double kDay = 86400.0;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMaxAttempts = 10'000;
constexpr std::size_t kMaxSlots = 3;

// Rounds down and clamps to 0 through one day, so 1.2345 s gives 1234. NaN gives 0, and clamping
// before the cast keeps infinity out of the integer conversion.
std::int64_t milliseconds(double seconds) {
  double v = seconds * 1000.0;
  if (std::isnan(v) || v < 0) return 0;
  return static_cast<std::int64_t>(std::floor(std::min(v, static_cast<double>(kDayMs))));
}
}  // namespace

std::string_view usageOutcomeRawValue(UsageOutcome o) {
  switch (o) {
    case UsageOutcome::active:
      return "active";
    case UsageOutcome::normal:
      return "normal";
    case UsageOutcome::connectionFailed:
      return "connection_failed";
    case UsageOutcome::healthLost:
      return "health_lost";
    case UsageOutcome::permissionDenied:
      return "permission_denied";
    case UsageOutcome::transportError:
      return "transport_error";
  }
  // Reached only by a value outside the enumerators.
  return "active";
}

std::optional<UsageOutcome> usageOutcomeFromRawValue(std::string_view raw) {
  // A new outcome must be added to this list as well as to the switch above, or its text will not
  // be recognised.
  for (auto o : {UsageOutcome::active, UsageOutcome::normal, UsageOutcome::connectionFailed, UsageOutcome::healthLost,
                 UsageOutcome::permissionDenied, UsageOutcome::transportError})
    if (usageOutcomeRawValue(o) == raw) return o;
  return std::nullopt;
}

std::string UsageSnapshot::encode() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["seq"] = seq;
  j["started_at"] = started_at;
  j["elapsed_ms"] = elapsed_ms;
  j["active_ms"] = active_ms;
  j["attempts"] = attempts;
  j["successes"] = successes;
  j["reconnects"] = reconnects;
  j["first_frame_ms"] = first_frame_ms ? nlohmann::ordered_json(*first_frame_ms) : nlohmann::ordered_json(nullptr);
  j["outcome"] = std::string(usageOutcomeRawValue(outcome));
  j["app_version"] = app_version;
  j["os_version"] = os_version;
  j["ended"] = ended;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UsageSession::UsageSession(double wall, double monotonic)
    : startedAt_(static_cast<std::int64_t>(std::floor(wall))), startedMonotonic_(monotonic), lastTime_(monotonic) {
  id_ = randomUUIDString();
  for (char& c : id_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool UsageSession::advance(double now) {
  if (!std::isfinite(now) || now < lastTime_ || now - startedMonotonic_ > kDay) return false;
  lastTime_ = now;
  // A later interval starts no earlier than now - maximumGap, so one ending before that can no
  // longer merge. Moving its length to settled_ keeps the list short.
  while (!intervals_.empty() && intervals_.front().upper < now - maximumGap) {
    settled_ += intervals_.front().upper - intervals_.front().lower;
    intervals_.erase(intervals_.begin());
  }
  return true;
}

void UsageSession::connect(const std::string& slot, const PeerContext& peer, double now) {
  if (!advance(now)) return;
  auto it = peers_.find(slot);
  if (it != peers_.end() && it->second.identity == peer) return;
  // Passes at 9,999 and refuses at 10,000, so attempts_ stops at exactly kMaxAttempts.
  if (attempts_ > kMaxAttempts - 1) return;
  if (it == peers_.end() && peers_.size() >= kMaxSlots) return;
  // Same peer under a new identity: began and succeeded stay, so nothing is counted twice.
  // Clearing previous keeps the gap across the change out of active time.
  if (it != peers_.end() && it->second.identity.peerId == peer.peerId) {
    it->second.identity = peer;
    it->second.previous.reset();
    return;
  }
  ++attempts_;
  // Only a slot still holding another peer counts as a reconnect; after remove() the slot is empty
  // and this is skipped.
  if (it != peers_.end()) ++reconnects_;
  peers_[slot] = Peer{peer, now, std::nullopt, false};
}

void UsageSession::received(const std::string& slot, const PeerContext& peer, double now) {
  if (!advance(now)) return;
  auto it = peers_.find(slot);
  if (it == peers_.end() || !(it->second.identity == peer)) return;
  Peer& rec = it->second;
  if (!rec.succeeded) {
    ++successes_;
    rec.succeeded = true;
    if (!firstFrame_) firstFrame_ = milliseconds(now - rec.began);
  }
  if (rec.previous && *rec.previous < now && now - *rec.previous <= maximumGap) {
    intervals_.push_back({*rec.previous, now});
    // Sorting and merging makes overlapping slots count once: 10 to 11 and 10.5 to 11.5 become 10
    // to 11.5, or 1.5 s.
    std::stable_sort(intervals_.begin(), intervals_.end(),
                     [](const Interval& a, const Interval& b) { return a.lower < b.lower; });
    std::vector<Interval> merged;
    for (const auto& iv : intervals_) {
      if (!merged.empty() && iv.lower <= merged.back().upper)
        merged.back().upper = std::max(merged.back().upper, iv.upper);
      else
        merged.push_back(iv);
    }
    intervals_ = std::move(merged);
  }
  // Set even after too long a gap, so the next report is measured from here.
  rec.previous = now;
  outcome_ = UsageOutcome::active;
}

void UsageSession::block(const std::string& slot, UsageOutcome outcome, double now) {
  if (!advance(now)) return;
  auto it = peers_.find(slot);
  if (it != peers_.end()) it->second.previous.reset();
  if (outcome != UsageOutcome::normal) outcome_ = outcome;
}

void UsageSession::remove(const std::string& slot) { peers_.erase(slot); }

UsageSnapshot UsageSession::snapshot(double now, const std::string& appVersion, const std::string& osVersion,
                                     bool ended) {
  // The result is ignored on purpose of numbering: a refused time still yields a snapshot, built
  // from the last accepted time.
  advance(now);
  ++seq_;
  // Next UTC midnight: a start at 1,700,000,000 gives 1,700,006,400, which limits elapsed time to
  // 6,400 s.
  std::int64_t dayEnd = (startedAt_ / 86400 + 1) * 86400;
  double elapsedSeconds = std::min(lastTime_ - startedMonotonic_, static_cast<double>(dayEnd - startedAt_));
  std::int64_t elapsedMs = milliseconds(elapsedSeconds);
  double rawActive = settled_;
  for (const auto& iv : intervals_) rawActive += iv.upper - iv.lower;
  std::int64_t rawActiveMs = milliseconds(rawActive);
  std::int64_t growth = std::max<std::int64_t>(0, elapsedMs - publishedElapsed_);
  publishedElapsed_ = elapsedMs;
  // Active time may grow by no more than elapsed time did since the previous snapshot, and stays
  // within both totals.
  publishedActive_ = std::min({publishedActive_ + growth, elapsedMs, rawActiveMs});
  for (auto& [slot, peer] : peers_) peer.previous.reset();

  UsageSnapshot s;
  s.id = id_;
  s.seq = seq_;
  s.started_at = startedAt_;
  s.elapsed_ms = elapsedMs;
  s.active_ms = std::min(publishedActive_, elapsedMs);
  s.attempts = attempts_;
  s.successes = successes_;
  s.reconnects = reconnects_;
  if (firstFrame_) s.first_frame_ms = std::min(*firstFrame_, elapsedMs);
  s.outcome = outcome_;
  if (ended && outcome_ == UsageOutcome::active)
    s.outcome = successes_ > 0 ? UsageOutcome::normal : UsageOutcome::connectionFailed;
  s.app_version = appVersion;
  s.os_version = osVersion;
  s.ended = ended;
  return s;
}

}  // namespace quavel
