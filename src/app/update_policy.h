#pragma once
// What the update service decides from its switch, its feed and the time of the
// last check. Plain values: no I/O, no threads.

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quavel {

// Whether automatic update checks can run, and if not, why.
class UpdateAvailability {
 public:
  enum class Kind { ready, unavailable, disabledByUser, feedURLMissing };

  static UpdateAvailability ready(std::optional<double> lastCheckedAt) { return {Kind::ready, lastCheckedAt, {}}; }
  static UpdateAvailability unavailable(std::string reason) { return {Kind::unavailable, std::nullopt, std::move(reason)}; }
  static UpdateAvailability disabledByUser() { return {Kind::disabledByUser, std::nullopt, {}}; }
  static UpdateAvailability feedURLMissing() { return {Kind::feedURLMissing, std::nullopt, {}}; }

  Kind kind() const { return kind_; }
  bool isReady() const { return kind_ == Kind::ready; }
  // ready: seconds since 1970 of the last completed check, if known.
  std::optional<double> lastCheckedAt() const { return lastCheckedAt_; }
  // unavailable: the cause shown to the user.
  const std::string& reason() const { return reason_; }

  bool operator==(const UpdateAvailability&) const = default;

 private:
  UpdateAvailability(Kind kind, std::optional<double> at, std::string reason)
      : kind_(kind), lastCheckedAt_(at), reason_(std::move(reason)) {}
  Kind kind_;
  std::optional<double> lastCheckedAt_;
  std::string reason_;
};

// "ready(lastCheckedAt: 12.0)", "unavailable(reason: …)", "disabledByUser", "feedURLMissing".
std::string describe(const UpdateAvailability& availability);

class UpdateCheckDecision {
 public:
  enum class Kind { check, wait, disabled };

  static UpdateCheckDecision check(std::string url) { return {Kind::check, std::move(url), 0, std::nullopt}; }
  static UpdateCheckDecision wait(double until) { return {Kind::wait, {}, until, std::nullopt}; }
  static UpdateCheckDecision disabled(UpdateAvailability why) { return {Kind::disabled, {}, 0, std::move(why)}; }

  Kind kind() const { return kind_; }
  // check: the feed to read now.
  const std::string& url() const { return url_; }
  // wait: no check before this time (seconds since 1970).
  double until() const { return until_; }
  // disabled: why there is no check.
  const std::optional<UpdateAvailability>& availability() const { return availability_; }

  bool operator==(const UpdateCheckDecision&) const = default;

 private:
  UpdateCheckDecision(Kind kind, std::string url, double until, std::optional<UpdateAvailability> why)
      : kind_(kind), url_(std::move(url)), until_(until), availability_(std::move(why)) {}
  Kind kind_;
  std::string url_;
  double until_;
  std::optional<UpdateAvailability> availability_;
};

class UpdatePolicy {
 public:
  static constexpr double checkInterval = 86400;

  // now: seconds since 1970, callable from any thread; empty means the wall clock.
  explicit UpdatePolicy(bool isEnabled = true, std::optional<std::string> feedURL = std::nullopt,
                        std::optional<double> lastCheckedAt = std::nullopt, std::set<std::string> skippedVersions = {},
                        std::function<double()> now = {});

  bool isEnabled;
  std::optional<std::string> feedURL;
  std::optional<double> lastCheckedAt() const { return lastCheckedAt_; }

  // Only the switch and the presence of a feed; the service adds the feed rule.
  UpdateAvailability status() const;
  // Starts a check when one is due and remembers when.
  UpdateCheckDecision takeScheduledCheck();
  void skip(const std::string& version) { skippedVersions_.insert(version); }
  bool shouldOffer(const std::string& version) const { return !skippedVersions_.contains(version); }

 private:
  std::optional<double> lastCheckedAt_;
  std::set<std::string> skippedVersions_;
  std::function<double()> now_;
};

// Seconds since 1970 on the system's wall clock.
double wallClockSeconds();

// The text an Info value must be to count as a URL at all: not empty, no white
// space or control characters. Nothing further is checked here.
std::optional<std::string> parseURLText(const std::string& text);

// The feed rule: an absolute https URL with a host and without a user name or
// password (scheme compared in lower case).
bool isCredentialFreeHttpsURL(const std::string& url);

}  // namespace quavel
