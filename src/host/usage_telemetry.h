#pragma once
// The opt-in usage reporter. It folds the session events of every slot into one
// usage session, publishes a numbered snapshot at most every 30 s and when the
// session ends, and posts each as a small JSON report. It reports only with the
// user's consent and an account key; a key the endpoint refuses is not used again
// until it changes. Nothing is written to disk and no error reaches the callers.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "async/actor.h"
#include "async/runtime_clock.h"
#include "async/task.h"
#include "host/usage_report_transport.h"
#include "session/peer_context.h"
#include "session/usage_session.h"

namespace quavel {

// The operating system's version as digits and dots ("12.5"): the numeric part
// of /etc/debian_version, else of VERSION_ID in /etc/os-release. Nothing when
// neither holds one.
std::optional<std::string> usageOperatingSystemVersion();
// The leading digits-and-dots part of `text` ("12.5 (bookworm)" -> "12.5").
std::optional<std::string> numericVersionPart(std::string_view text);

class UsageTelemetry final : public Actor, public std::enable_shared_from_this<UsageTelemetry> {
 public:
  struct Event {
    enum class Kind { connected, received, blocked, stopped };
    Kind kind = Kind::stopped;
    PeerContext peer;
    UsageOutcome outcome = UsageOutcome::active;
    static Event connected(PeerContext p) { return {Kind::connected, std::move(p), UsageOutcome::active}; }
    static Event received(PeerContext p) { return {Kind::received, std::move(p), UsageOutcome::active}; }
    static Event blocked(UsageOutcome o) { return {Kind::blocked, {}, o}; }
    static Event stopped() { return {Kind::stopped, {}, UsageOutcome::active}; }
  };

  struct Settings {
    std::string baseUrl;
    std::string device;  // 64 lower-case hex digits
    std::string appVersion;
    std::string osVersion;
    std::shared_ptr<RuntimeClock> clock;   // event time line and retry waits
    std::function<double()> wall;          // default: system time, seconds since 1970
    UsageTransport transport;              // default: makeCurlUsageTransport()
    std::shared_ptr<RuntimeClock> flushClock;  // finish()'s budget; default: the system clock
  };

  static constexpr double publicationInterval = 30.0;
  static constexpr std::size_t maxSlots = 3;
  static constexpr std::size_t maxQueued = 2;
  static constexpr double requestTimeout = 8.0;
  static constexpr double flushBudget = 1.0;

  // Nothing unless the base URL is https (case-sensitive) with a host and without
  // user, password, query or fragment, the device is 64 lower-case hex digits and
  // both versions are digits and dots of at most 32 characters.
  static std::shared_ptr<UsageTelemetry> create(Executor executor, Settings settings);

  const std::string& endpoint() const { return endpoint_; }

  asio::awaitable<void> configure(bool consent, std::optional<std::string> key);
  asio::awaitable<void> record(std::string slot, Event event, double at);
  asio::awaitable<void> tick(std::optional<double> at = std::nullopt);
  // Ends the usage session and waits up to 1 s for the queued reports to go out.
  asio::awaitable<void> finish();

  asio::awaitable<std::size_t> pendingCountForTesting();
  asio::awaitable<bool> hasSessionForTesting();
  asio::awaitable<bool> workerRunningForTesting();

 private:
  struct Payload {
    std::string key;
    std::string device;
    UsageSnapshot session;
    std::string encode() const;
  };

  UsageTelemetry(Executor executor, Settings settings, std::string endpoint);
  void configureNow(bool consent, std::optional<std::string> key);
  void recordNow(const std::string& slot, const Event& event, double now);
  void tickNow(std::optional<double> at);
  void rotateIfNeeded(double now);
  void publish(double now, bool ended);
  void startWorkerIfIdle();
  asio::awaitable<void> drain(std::uint64_t stamp);
  asio::awaitable<bool> isStale(std::uint64_t stamp);
  asio::awaitable<void> finishOnStrand();
  void newEpoch() { ++epoch_; }

  Settings settings_;
  std::string endpoint_;
  std::optional<std::string> key_;
  std::optional<UsageSession> session_;
  double lastUpload_ = 0;
  std::deque<Payload> pending_;
  std::optional<TaskHandle> worker_;
  std::uint64_t epoch_ = 1;
  std::set<std::string> slots_;
  std::optional<std::string> deniedKey_;
};

}  // namespace quavel
