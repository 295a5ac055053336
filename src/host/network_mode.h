#pragma once
// Network mode: one fixed, well-known IPv4 address (203.0.113.1/32) on the
// interface that shares this computer's uplink with the car, so the in-car
// browser always finds us at the same address. The configurator inspects the
// host, adds the alias with administrator rights, removes it again only when
// Quavel added it, and keeps the user's switch for answering connectivity probes.
// Every change is preceded by a snapshot of the host's interfaces written to the
// system log.
//
// The alias goes only on an interface that a fresh network snapshot lists as
// sharing (never the uplink). Before the add command runs, the interface is
// written to a small state file; it is removed only once the alias is known to
// be gone. So an apply that is cancelled, fails or is cut off by the process
// ending never leaves an alias nobody will remove: a cancelled apply lets the
// command finish and records its outcome, and the next run adopts the state
// file's alias as its own, to be removed by removeLeftoverAlias(), revert() or
// shutdown().

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/actor.h"
#include "async/one_shot.h"
#include "async/task.h"
#include "host/network_snapshot.h"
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
  // Quavel's alias is on an interface that no longer shares a connection (the
  // hotspot or the shared connection was switched off after the apply).
  bool sharingSwitchedOff = false;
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

// The blockers a network snapshot adds for putting the alias on `sharingInterface`:
// the uplink is refused, and so is an interface that the snapshot does not list
// as sharing (an interface the listing lacks is already refused by the listing).
inline constexpr const char* kUplinkBlocker = "Interface carries the default route (uplink)";
inline constexpr const char* kNotSharingBlocker = "Interface is not sharing a connection";
inline constexpr const char* kRevertFirstBlocker = "Revert network mode before choosing another interface";

// $XDG_STATE_HOME/quavel/network-mode-alias (default ~/.local/state/quavel/...).
std::string defaultNetworkModeStatePath();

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
    // The sharing interfaces and the uplink; a throw means "Network snapshot
    // unavailable". Called off the strand. Default: NetworkSnapshot::detect().
    std::function<NetworkSnapshot()> snapshot;
    // Where an alias that Quavel may have added is recorded until it is gone.
    // Default: defaultNetworkModeStatePath(); "-" records nothing.
    std::string stateFile;
  };

  // Throws std::invalid_argument when the sharing interface name is not safe.
  static std::shared_ptr<NetworkModeConfigurator> create(Executor executor,
                                                         std::shared_ptr<PrivilegedCommandRunning> runner,
                                                         Options options);

  // The setup steps shown in the settings window.
  static const std::vector<std::string>& guidance();

  // The interface the alias is meant for now.
  std::string sharingInterface() const {
    std::lock_guard lock(nameMutex_);
    return options_.sharingInterface;
  }
  // Aims network mode at another sharing interface (the user's choice among the
  // snapshot's sharing interfaces). Throws std::invalid_argument for an unsafe
  // name, operationInProgress while an operation runs or after shutdown began,
  // and blocked while an alias Quavel added is still on another interface (revert
  // it first).
  asio::awaitable<void> setSharingInterface(std::string interfaceName);

  // Never throws; takes no part in the one-operation rule.
  asio::awaitable<NetworkModePreflight> preflight();
  // The record now in force. Throws NetworkModeError or the runner's error.
  asio::awaitable<NetworkChangeRecord> apply();
  // Removes the alias only when this run added it, or an earlier run that ended
  // without removing it (the state file). An alias whose interface is gone went
  // with it: the record is dropped and nothing is run.
  asio::awaitable<void> revert();
  // Called once at start: removes the alias an earlier run left behind, if the
  // state file names one (the user may be asked to authorise). Otherwise nothing.
  asio::awaitable<void> removeLeftoverAlias();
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

  struct Observation {
    std::optional<std::string> interfaces, services;
    std::optional<NetworkSnapshot> snapshot;
  };
  // Reads the listings (and the snapshot, when asked) off the strand.
  asio::awaitable<Observation> observe(bool withSnapshot);
  asio::awaitable<NetworkModePreflight> runPreflight();
  asio::awaitable<NetworkModePreflight> runListingPreflight(std::string interfaceName);
  void logSnapshot(const NetworkModePreflight& p);
  asio::awaitable<NetworkChangeRecord> applyOnStrand();
  using AddOutcome = std::variant<NetworkChangeRecord, std::exception_ptr>;
  asio::awaitable<void> addAlias(OneShot<AddOutcome> outcome);
  void remember(const std::string& interfaceName);
  void forget();
  void adoptLeftover();
  asio::awaitable<void> removeLeftoverOnStrand();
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
  mutable std::mutex nameMutex_;  // options_.sharingInterface: changed on the strand, read anywhere
  bool leftoverAdopted_ = false;
  bool sharingLossLogged_ = false;
};

}  // namespace quavel
