#include "host/network_mode.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>

#include "host/network_mode_netlink.h"

namespace quavel {

std::string NetworkModeError::describe() const {
  if (kind_ == Kind::operationInProgress) return "operationInProgress";
  std::string out = "blocked([";
  for (std::size_t i = 0; i < blockers_.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + blockers_[i] + "\"";
  }
  return out + "])";
}

std::string formatUtcTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string trim(const std::string& s) {
  auto ws = [](char c) { return isSpace(c) || c == '\n'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

NetworkModePreflight evaluateNetworkModeListings(std::string interfaceListing, std::string serviceListing,
                                                 const std::string& sharingInterface) {
  NetworkModePreflight p;
  std::set<std::string> seen, owners;
  std::optional<std::string> current;
  std::size_t pos = 0;
  while (pos <= interfaceListing.size()) {
    std::size_t nl = interfaceListing.find('\n', pos);
    if (nl == std::string::npos) nl = interfaceListing.size();
    std::string line = interfaceListing.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    auto t = tokens(line);
    if (t.empty()) continue;
    if (!isSpace(line[0])) {
      if (t[0].size() > 1 && t[0].back() == ':' && line.find("flags=") != std::string::npos) {
        current = t[0].substr(0, t[0].size() - 1);
        seen.insert(*current);
      } else {
        p.blockers.push_back("Unrecognized interface snapshot");
        current.reset();
      }
      continue;
    }
    if (t[0] != "inet") continue;
    if (!current || t.size() < 4 || t[2] != "netmask") {
      p.blockers.push_back("Unrecognized IPv4 snapshot");
      continue;
    }
    if (t[1] == kNetworkModeAddress) {
      owners.insert(*current);
      if (t[3] != "0xffffffff" && t[3] != "255.255.255.255")
        p.blockers.push_back("Existing address has a different netmask");
    }
  }
  if (!seen.count(sharingInterface)) p.blockers.push_back("Enable Internet Sharing to create " + sharingInterface);
  for (const auto& o : owners) {
    if (o != sharingInterface) {
      p.blockers.push_back("Address belongs to another interface");
      break;
    }
  }
  if (trim(serviceListing).empty()) p.blockers.push_back("Network service snapshot unavailable");
  p.interfaceSnapshot = std::move(interfaceListing);
  p.serviceSnapshot = std::move(serviceListing);
  p.owners.assign(owners.begin(), owners.end());
  return p;
}

const std::vector<std::string>& NetworkModeConfigurator::guidance() {
  static const std::vector<std::string> texts = {
      "휴대폰을 USB로 컴퓨터에 연결하고 USB 테더링을 켜세요.",
      "네트워크 설정에서 Wi-Fi 핫스팟(연결 공유)을 만들어 휴대폰 USB 연결의 인터넷을 Wi-Fi로 공유하도록 직접 켜세요.",
      "차량을 컴퓨터의 Wi-Fi에 연결하세요. 연결성 probe 응답은 기본 OFF이며, 켜도 인터넷을 제공하지 않습니다.",
  };
  return texts;
}

NetworkModeConfigurator::NetworkModeConfigurator(Executor executor, std::shared_ptr<PrivilegedCommandRunning> runner,
                                                 Options options)
    : Actor(std::move(executor)), runner_(std::move(runner)), options_(std::move(options)) {
  if (!options_.log) options_.log = [](const std::string& m) { writeSystemLog("NetworkMode", m); };
  if (!options_.interfaceListing) options_.interfaceListing = [] { return formatInterfaceListing(readNetlinkInventory()); };
  if (!options_.serviceListing) options_.serviceListing = [] { return formatServiceListing(readNetlinkInventory()); };
}

std::shared_ptr<NetworkModeConfigurator> NetworkModeConfigurator::create(Executor executor,
                                                                         std::shared_ptr<PrivilegedCommandRunning> runner,
                                                                         Options options) {
  if (!isSafeInterfaceName(options.sharingInterface))
    throw std::invalid_argument("unsafe sharing interface name: " + options.sharingInterface);
  if (!runner) throw std::invalid_argument("network mode needs a command runner");
  return std::shared_ptr<NetworkModeConfigurator>(
      new NetworkModeConfigurator(std::move(executor), std::move(runner), std::move(options)));
}

NetworkModePreflight NetworkModeConfigurator::runPreflight() {
  NetworkModePreflight unavailable;
  unavailable.blockers = {"Network snapshot unavailable"};
  std::string interfaces;
  try {
    interfaces = options_.interfaceListing();
  } catch (...) {
    return unavailable;
  }
  std::string services;
  try {
    services = options_.serviceListing();
  } catch (...) {
    unavailable.interfaceSnapshot = std::move(interfaces);
    return unavailable;
  }
  return evaluateNetworkModeListings(std::move(interfaces), std::move(services), options_.sharingInterface);
}

void NetworkModeConfigurator::logSnapshot(const NetworkModePreflight& p) {
  options_.log("Network snapshot at " + formatUtcTimestamp(std::chrono::system_clock::now()) + "\ninterfaces:\n" +
               p.interfaceSnapshot + "\nservices:\n" + p.serviceSnapshot);
}

NetworkChangeRecord NetworkModeConfigurator::makeRecord(bool addedByThisRun) const {
  return NetworkChangeRecord{options_.sharingInterface, std::string(kNetworkModeAddress), kNetworkModePrefixLength,
                             std::chrono::system_clock::now(), addedByThisRun};
}

void NetworkModeConfigurator::finishOperation() {
  operationInProgress_ = false;
  auto waiters = std::move(operationWaiters_);
  operationWaiters_.clear();
  for (auto& w : waiters) w.set(true);
}

asio::awaitable<NetworkModePreflight> NetworkModeConfigurator::preflight() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<NetworkModePreflight> { co_return self->runPreflight(); });
  co_return co_await std::move(op);
}

asio::awaitable<NetworkChangeRecord> NetworkModeConfigurator::apply() {
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->applyOnStrand(); });
  co_return co_await std::move(op);
}

asio::awaitable<NetworkChangeRecord> NetworkModeConfigurator::applyOnStrand() {
  if (operationInProgress_ || shuttingDown_) throw NetworkModeError::operationInProgress();
  operationInProgress_ = true;
  try {
    auto p = runPreflight();
    logSnapshot(p);
    if (!p.canApply()) throw NetworkModeError::blocked(p.blockers);
    bool inPlace = std::find(p.owners.begin(), p.owners.end(), options_.sharingInterface) != p.owners.end();
    if (inPlace) {
      if (!record_) record_ = makeRecord(false);
      auto r = *record_;
      finishOperation();
      co_return r;
    }
    record_.reset();
    auto run = runner_->run(std::string(kAddressToolPath), aliasAddArguments(options_.sharingInterface));
    co_await std::move(run);
    record_ = makeRecord(true);
    auto r = *record_;
    finishOperation();
    co_return r;
  } catch (...) {
    finishOperation();
    throw;
  }
}

asio::awaitable<void> NetworkModeConfigurator::revert() {
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->revertOnStrand(); });
  co_await std::move(op);
}

asio::awaitable<void> NetworkModeConfigurator::revertOnStrand() {
  if (shuttingDown_) throw NetworkModeError::operationInProgress();
  auto op = revertOwnedAlias();
  co_await std::move(op);
}

asio::awaitable<void> NetworkModeConfigurator::revertOwnedAlias() {
  if (operationInProgress_) throw NetworkModeError::operationInProgress();
  operationInProgress_ = true;
  try {
    if (!record_ || !record_->addedByThisRun) {
      finishOperation();
      co_return;
    }
    auto p = runPreflight();
    logSnapshot(p);
    if (!p.canApply()) throw NetworkModeError::blocked(p.blockers);
    if (p.owners.empty()) {
      record_.reset();
      finishOperation();
      co_return;
    }
    auto run = runner_->run(std::string(kAddressToolPath), aliasRemoveArguments(record_->interface));
    co_await std::move(run);
    record_.reset();
    finishOperation();
  } catch (...) {
    finishOperation();
    throw;
  }
}

asio::awaitable<void> NetworkModeConfigurator::setProbeResponsesEnabled(bool enabled) {
  auto self = shared_from_this();
  auto op = onStrand([self, enabled] { return self->setProbeOnStrand(enabled); });
  co_await std::move(op);
}

asio::awaitable<void> NetworkModeConfigurator::setProbeOnStrand(bool enabled) {
  if (operationInProgress_ || shuttingDown_) throw NetworkModeError::operationInProgress();
  operationInProgress_ = true;
  try {
    if (enabled != probeResponsesEnabled_) {
      options_.log(enabled ? "probe responses enabled by user; does not provide internet" : "probe responses disabled");
      probeResponsesEnabled_ = enabled;
    }
  } catch (...) {
    finishOperation();
    throw;
  }
  finishOperation();
  co_return;
}

asio::awaitable<void> NetworkModeConfigurator::shutdown() {
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->shutdownOnStrand(); });
  co_await std::move(op);
}

asio::awaitable<void> NetworkModeConfigurator::shutdownOnStrand() {
  if (!shutdownTask_) {
    shuttingDown_ = true;
    auto self = shared_from_this();
    shutdownTask_ = spawnTask(strand(), [self] { return self->shutdownBody(); });
  }
  TaskHandle task = *shutdownTask_;
  auto wait = task.completion();
  co_await std::move(wait);
  if (!task.isDone()) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  if (auto failure = task.failure()) std::rethrow_exception(failure);
}

asio::awaitable<void> NetworkModeConfigurator::shutdownBody() {
  // co_spawn may start the body inline on the strand; yield once so that
  // shutdownTask_ holds this task before a failure can clear it.
  co_await asio::post(strand(), asio::use_awaitable);
  try {
    if (operationInProgress_) {
      OneShot<bool> resumed;
      operationWaiters_.push_back(resumed);
      auto wait = resumed.wait();
      co_await std::move(wait);
    }
    probeResponsesEnabled_ = false;
    auto revert = revertOwnedAlias();
    co_await std::move(revert);
  } catch (...) {
    // A failed attempt leaves the way open for a later shutdown() to try again.
    shutdownTask_.reset();
    throw;
  }
}

asio::awaitable<void> NetworkModeConfigurator::resumeAfterAbortedShutdown() {
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->resumeOnStrand(); });
  co_await std::move(op);
}

asio::awaitable<void> NetworkModeConfigurator::resumeOnStrand() {
  if (shutdownTask_) {
    TaskHandle task = *shutdownTask_;
    auto wait = task.completion();
    co_await std::move(wait);
  }
  if (!operationInProgress_) {
    shutdownTask_.reset();
    shuttingDown_ = false;
  }
}

asio::awaitable<std::optional<int>> NetworkModeConfigurator::probeResponseStatus() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<std::optional<int>> {
    co_return self->probeResponsesEnabled_ ? std::optional<int>(200) : std::nullopt;
  });
  co_return co_await std::move(op);
}

asio::awaitable<bool> NetworkModeConfigurator::probeResponsesEnabled() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<bool> { co_return self->probeResponsesEnabled_; });
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<NetworkChangeRecord>> NetworkModeConfigurator::currentRecordForTesting() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<std::optional<NetworkChangeRecord>> { co_return self->record_; });
  co_return co_await std::move(op);
}

}  // namespace quavel
