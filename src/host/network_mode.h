#pragma once
// Network mode: one fixed, well-known IPv4 address (203.0.113.1/32) on the
// interface that shares this computer's uplink with the car, so the in-car
// browser always finds us at the same address. The configurator inspects the
// host, adds the alias with administrator rights, removes it again only when this
// run added it, and keeps the user's switch for answering connectivity probes.
// Every change is preceded by a snapshot of the host's interfaces written to the
// system log.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/actor.h"
#include "async/one_shot.h"
#include "async/task.h"
#include "host/privileged_command_runner.h"

namespace quavel {

// The network change the configurator knows about.
struct NetworkChangeRecord {
  std::string interface;
  std::string address;
  int prefixLength = kNetworkModePrefixLength;
  std::chrono::system_clock::time_point timestamp;
  bool addedByThisRun = false;
  bool operator==(const NetworkChangeRecord&) const = default;
};

// The result of one inspection of the host.
struct NetworkModePreflight {
  std::string interfaceSnapshot;
  std::string serviceSnapshot;
  std::vector<std::string> owners;    // interfaces carrying the alias, sorted, unique
  std::vector<std::string> blockers;  // in the order found; may repeat
  bool canApply() const { return blockers.empty(); }
  bool operator==(const NetworkModePreflight&) const = default;
};

class NetworkModeError : public std::exception {
 public:
  enum class Kind { blocked, operationInProgress };
  static NetworkModeError blocked(std::vector<std::string> blockers) { return {Kind::blocked, std::move(blockers)}; }
  static NetworkModeError operationInProgress() { return {Kind::operationInProgress, {}}; }
  Kind kind() const { return kind_; }
  const std::vector<std::string>& blockers() const { return blockers_; }
  // "operationInProgress", or "blocked([\"a\", \"b\"])".
  std::string describe() const;
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const NetworkModeError& o) const { return kind_ == o.kind_ && blockers_ == o.blockers_; }

 private:
  NetworkModeError(Kind k, std::vector<std::string> b) : kind_(k), blockers_(std::move(b)), text_(describe()) {}
  Kind kind_;
  std::vector<std::string> blockers_;
  std::string text_;
};

// Steps 3 to 5 of a preflight: reads the interface listing (the form
// formatInterfaceListing writes) and the service listing and finds the blockers
// for changing the alias on `sharingInterface`.
NetworkModePreflight evaluateNetworkModeListings(std::string interfaceListing, std::string serviceListing,
                                                 const std::string& sharingInterface);

// ISO 8601 in UTC with whole seconds and "Z".
std::string formatUtcTimestamp(std::chrono::system_clock::time_point t);

class NetworkModeConfigurator final : public Actor, public std::enable_shared_from_this<NetworkModeConfigurator> {
 public:
  struct Options {
    // The interface that shares the uplink (a bridge, or a NetworkManager
    // connection with IPv4 method "shared"); must be a safe interface name.
    std::string sharingInterface;
    // Where snapshots and probe-switch changes are recorded; may throw, and then
    // the change does not happen. Default: the system log, category NetworkMode.
    std::function<void(const std::string&)> log;
    // The two listings; a throw means "Network snapshot unavailable". Default:
    // rtnetlink (formatInterfaceListing / formatServiceListing).
    std::function<std::string()> interfaceListing;
    std::function<std::string()> serviceListing;
  };

  // Throws std::invalid_argument when the sharing interface name is not safe.
  static std::shared_ptr<NetworkModeConfigurator> create(Executor executor,
                                                         std::shared_ptr<PrivilegedCommandRunning> runner,
                                                         Options options);

  // The setup steps shown in the settings window.
  static const std::vector<std::string>& guidance();

  const std::string& sharingInterface() const { return options_.sharingInterface; }

  // Never throws; takes no part in the one-operation rule.
  asio::awaitable<NetworkModePreflight> preflight();
  // The record now in force. Throws NetworkModeError or the runner's error.
  asio::awaitable<NetworkChangeRecord> apply();
  // Removes the alias only when this run added it.
  asio::awaitable<void> revert();
  asio::awaitable<void> setProbeResponsesEnabled(bool enabled);
  // Waits for a running operation, switches probe answers off and reverts the
  // alias this run added. Every caller shares one attempt.
  asio::awaitable<void> shutdown();
  asio::awaitable<void> resumeAfterAbortedShutdown();
  // 200 while probe answers are on, nothing while off.
  asio::awaitable<std::optional<int>> probeResponseStatus();
  asio::awaitable<bool> probeResponsesEnabled();
  asio::awaitable<std::optional<NetworkChangeRecord>> currentRecordForTesting();

 private:
  NetworkModeConfigurator(Executor executor, std::shared_ptr<PrivilegedCommandRunning> runner, Options options);

  NetworkModePreflight runPreflight();
  void logSnapshot(const NetworkModePreflight& p);
  asio::awaitable<NetworkChangeRecord> applyOnStrand();
  asio::awaitable<void> revertOnStrand();
  asio::awaitable<void> revertOwnedAlias();
  asio::awaitable<void> setProbeOnStrand(bool enabled);
  asio::awaitable<void> shutdownOnStrand();
  asio::awaitable<void> shutdownBody();
  asio::awaitable<void> resumeOnStrand();
  NetworkChangeRecord makeRecord(bool addedByThisRun) const;
  void finishOperation();

  std::shared_ptr<PrivilegedCommandRunning> runner_;
  Options options_;
  std::optional<NetworkChangeRecord> record_;
  bool operationInProgress_ = false;
  std::vector<OneShot<bool>> operationWaiters_;
  bool shuttingDown_ = false;
  std::optional<TaskHandle> shutdownTask_;
  bool probeResponsesEnabled_ = false;
};

}  // namespace quavel
