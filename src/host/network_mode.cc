/*
 * Puts one fixed IPv4 address on the interface that shares the uplink, and takes it off again if
 * this program put it there. Public coroutines hop onto the actor's strand, where a single
 * operation flag keeps apply, revert and the probe switch from overlapping. An apply observes the
 * host off the strand, turns the listings into blockers, logs them, writes the state file, and
 * then runs the command in a separate task. Reverting follows the recorded interface, not the
 * currently chosen one. The record and the state file are dropped once the alias is seen to be
 * gone, so a failure in between can be retried, even by the next process.
 */
#include "host/network_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "async/blocking.h"
#include "host/file_log.h"
#include "host/network_mode_netlink.h"

namespace quavel {

// Runs from the constructor to fill text_, so kind_ and blockers_ must stay declared before text_.
// Blocker texts are quoted but not escaped.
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
  // Floor rounds towards the past on both sides of the epoch: 1.9 s gives second 1 and -0.5 s
  // gives second -1, where a plain cast would give 0.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

// Leaves out the line feed, because the listing parser splits on it first; trim() adds it back.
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
  // A last line without a line feed sets pos to size + 1 and ends the loop. Text that ends in a
  // line feed gets one more pass at pos == size, where substr is still valid and returns an empty
  // line.
  while (pos <= interfaceListing.size()) {
    std::size_t nl = interfaceListing.find('\n', pos);
    if (nl == std::string::npos) nl = interfaceListing.size();
    std::string line = interfaceListing.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    auto t = tokens(line);
    if (t.empty()) continue;
    // Text in the first column starts a device; indented lines belong to the device above.
    if (!isSpace(line[0])) {
      if (t[0].size() > 1 && t[0].back() == ':' && line.find("flags=") != std::string::npos) {
        current = t[0].substr(0, t[0].size() - 1);
        seen.insert(*current);
      } else {
        p.blockers.push_back("Unrecognized interface snapshot");
        // Without this, addresses below an unreadable header would be credited to the previous
        // device. They now add the IPv4 blocker too.
        current.reset();
      }
      continue;
    }
    // The whole token is compared, so "inet6" lines are passed over.
    if (t[0] != "inet") continue;
    // The size test has to come before t[2] here and t[3] below are read.
    if (!current || t.size() < 4 || t[2] != "netmask") {
      p.blockers.push_back("Unrecognized IPv4 snapshot");
      continue;
    }
    if (t[1] == kNetworkModeAddress) {
      // The owner is noted before the mask is judged, so an alias with the wrong mask still shows
      // up in owners.
      owners.insert(*current);
      if (t[3] != "0xffffffff" && t[3] != "255.255.255.255")
        p.blockers.push_back("Existing address has a different netmask");
    }
  }
  // revertOwnedAlias() and runPreflight() recognise this blocker by comparing its text with
  // enableSharingBlocker(), so both strings must stay identical.
  if (!seen.count(sharingInterface)) p.blockers.push_back("Enable Internet Sharing to create " + sharingInterface);
  for (const auto& o : owners) {
    if (o != sharingInterface) {
      p.blockers.push_back("Address belongs to another interface");
      // One blocker is enough however many other devices carry the address; owners lists them all.
      break;
    }
  }
  if (trim(serviceListing).empty()) p.blockers.push_back("Network service snapshot unavailable");
  p.interfaceSnapshot = std::move(interfaceListing);
  p.serviceSnapshot = std::move(serviceListing);
  p.owners.assign(owners.begin(), owners.end());
  return p;
}

std::string defaultNetworkModeStatePath() {
  return (std::filesystem::path(FileLog::defaultLogPath()).parent_path() / "network-mode-alias").string();
}

namespace {

// Must produce the same text as evaluateNetworkModeListings(), or a vanished interface would no
// longer be recognised during a revert.
std::string enableSharingBlocker(const std::string& interfaceName) {
  return "Enable Internet Sharing to create " + interfaceName;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The state file: the name of one interface and a line feed, nothing else.
std::optional<std::string> readStateFile(const std::string& path, bool& malformed) {
  // An empty result has two meanings that malformed separates: false when the file could not be
  // opened, true when it was read but holds no acceptable name.
  malformed = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short file sets the stream's fail bit, which is expected here; gcount() still tells how many
  // bytes arrived. Content past 64 bytes is not read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto name = parseNetworkModeState(text);
  malformed = !name;
  return name;
}

// Written to a temporary file, flushed and renamed, so that a crash leaves either
// no file or the whole name.
void writeStateFile(const std::string& path, const std::string& interfaceName) {
  std::filesystem::path target(path);
  std::error_code ec;
  // The error is ignored because a directory that is really missing makes mkostemp fail just
  // below, and that is reported.
  std::filesystem::create_directories(target.parent_path(), ec);
  // The temporary file lives beside the target because rename replaces a file atomically only
  // within one file system. mkostemp writes the chosen name back into this string, which rename
  // and unlink then use.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot record the network change in " + path);
  std::string line = interfaceName + "\n";
  // A short write counts as failure. The flush comes before the rename so that the final name
  // cannot point at data not yet on disk.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  int err = errno;
  // close() stands first so that the descriptor is released even when the write failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // ok is still true here only when rename itself failed, so errno is the one it set.
    if (ok) err = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(err, std::generic_category(), "cannot record the network change in " + path);
  }
  // Flushing the directory makes the rename itself survive a power loss. This is best effort: the
  // file is already in place, so a failure is not reported.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

// The steps ask the user to switch on tethering and the hotspot by hand; nothing in this class
// turns sharing on. The list is built once and the reference stays valid until the program ends.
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
  // This default and the service one each read the inventory afresh, so the two listings may
  // describe slightly different moments.
  if (!options_.interfaceListing) options_.interfaceListing = [] { return formatInterfaceListing(readNetlinkInventory()); };
  if (!options_.serviceListing) options_.serviceListing = [] { return formatServiceListing(readNetlinkInventory()); };
  if (!options_.snapshot) options_.snapshot = [] { return NetworkSnapshot::detect(); };
  if (options_.stateFile.empty()) options_.stateFile = defaultNetworkModeStatePath();
  // Must come last: it uses the log and the state file path filled in above.
  adoptLeftover();
}

void NetworkModeConfigurator::adoptLeftover() {
  if (options_.stateFile == "-") return;
  bool malformed = false;
  auto name = readStateFile(options_.stateFile, malformed);
  // Swallows a throwing log so that it cannot make construction fail.
  auto note = [this](const std::string& m) {
    try {
      options_.log(m);
    } catch (...) {
    }
  };
  // Without a usable name there is no interface to clean up, so the file is dropped instead of
  // being reported at each start.
  if (malformed) {
    note("network mode state file " + options_.stateFile + " is unreadable; removed");
    ::unlink(options_.stateFile.c_str());
    return;
  }
  if (!name) return;
  // An earlier run recorded that it was adding (or had added) the alias and never
  // saw it gone: it is Quavel's, and this run removes it.
  record_ = makeRecord(true);
  // makeRecord() fills in the interface chosen now, but the leftover may sit on a different one.
  record_->interface = *name;
  leftoverAdopted_ = true;
  note("network mode: an earlier run left the alias recorded on " + *name + "; it will be removed");
}

// Throws when the name cannot be stored. In applyOnStrand() that happens before the command runs,
// so no alias is added without a trace on disk.
void NetworkModeConfigurator::remember(const std::string& interfaceName) {
  if (options_.stateFile == "-") return;
  writeStateFile(options_.stateFile, interfaceName);
}

// To be called once the alias is known to be absent. It leaves record_ alone, which callers reset
// themselves. An already missing file is fine. If removal fails, the next run adopts the name
// again, and its revert finds no owner and drops it.
void NetworkModeConfigurator::forget() {
  leftoverAdopted_ = false;
  sharingLossLogged_ = false;
  if (options_.stateFile == "-") return;
  if (::unlink(options_.stateFile.c_str()) != 0 && errno != ENOENT) {
    try {
      options_.log("network mode: cannot remove " + options_.stateFile + ": " + std::strerror(errno));
    } catch (...) {
    }
  }
}

// Validates before constructing, because the constructor may already touch the state file. The
// object must be owned by a shared_ptr, since the coroutines call shared_from_this().
std::shared_ptr<NetworkModeConfigurator> NetworkModeConfigurator::create(Executor executor,
                                                                         std::shared_ptr<PrivilegedCommandRunning> runner,
                                                                         Options options) {
  if (!isSafeInterfaceName(options.sharingInterface))
    throw std::invalid_argument("unsafe sharing interface name: " + options.sharingInterface);
  if (!runner) throw std::invalid_argument("network mode needs a command runner");
  return std::shared_ptr<NetworkModeConfigurator>(
      new NetworkModeConfigurator(std::move(executor), std::move(runner), std::move(options)));
}

asio::awaitable<NetworkModeConfigurator::Observation> NetworkModeConfigurator::observe(bool withSnapshot) {
  // Netlink and D-Bus answers are bounded, but never waited for on the strand.
  auto interfaces = options_.interfaceListing;
  auto services = options_.serviceListing;
  auto snapshot = withSnapshot ? options_.snapshot : std::function<NetworkSnapshot()>();
  auto work = [interfaces, services, snapshot] {
    Observation o;
    // A throw keeps what was read before it: if services() fails, interfaces stays set while
    // services and snapshot stay empty. Callers use that to keep a partial listing for the log.
    try {
      o.interfaces = interfaces();
      o.services = services();
      if (snapshot) o.snapshot = snapshot();
    } catch (...) {
    }
    return o;
  };
  auto run = runBlocking<Observation>(std::move(work));
  auto got = co_await std::move(run);
  // A blocking run that yields no value becomes an empty observation, which the preflights report
  // as an unavailable snapshot.
  co_return got ? std::move(*got) : Observation{};
}

// Judges the listings alone, without asking whether the interface still shares or is the uplink.
// Removal uses it because an alias must stay removable after sharing was switched off.
asio::awaitable<NetworkModePreflight> NetworkModeConfigurator::runListingPreflight(std::string interfaceName) {
  auto look = observe(false);
  auto o = co_await std::move(look);
  NetworkModePreflight unavailable;
  unavailable.blockers = {"Network snapshot unavailable"};
  if (!o.interfaces) co_return unavailable;
  if (!o.services) {
    unavailable.interfaceSnapshot = std::move(*o.interfaces);
    co_return unavailable;
  }
  co_return evaluateNetworkModeListings(std::move(*o.interfaces), std::move(*o.services), interfaceName);
}

asio::awaitable<NetworkModePreflight> NetworkModeConfigurator::runPreflight() {
  auto look = observe(true);
  auto o = co_await std::move(look);
  NetworkModePreflight unavailable;
  unavailable.blockers = {"Network snapshot unavailable"};
  if (!o.interfaces) co_return unavailable;
  if (!o.services || !o.snapshot) {
    unavailable.interfaceSnapshot = std::move(*o.interfaces);
    if (o.services) unavailable.serviceSnapshot = std::move(*o.services);
    co_return unavailable;
  }
  // Read once, after the wait, so that both checks below concern the same interface even if the
  // user chose another one meanwhile.
  const std::string target = sharingInterface();
  auto p = evaluateNetworkModeListings(std::move(*o.interfaces), std::move(*o.services), target);
  const auto& snapshot = *o.snapshot;
  // The listing already refuses an interface it does not show.
  if (!contains(p.blockers, enableSharingBlocker(target))) {
    // The uplink test comes first, so an uplink that also shares nothing gets one blocker, not
    // two.
    if (snapshot.uplinkInterface == target)
      p.blockers.push_back(kUplinkBlocker);
    else if (!contains(snapshot.sharingInterfaces, target))
      p.blockers.push_back(kNotSharingBlocker);
  }
  // Looks at the recorded interface, which can differ from target after a leftover was adopted.
  if (record_ && record_->addedByThisRun && !contains(snapshot.sharingInterfaces, record_->interface)) {
    p.sharingSwitchedOff = true;
    if (!sharingLossLogged_) {
      // Set before logging, so repeated preflights log the loss once even if the log throws.
      // forget() arms it again.
      sharingLossLogged_ = true;
      try {
        options_.log("network mode: " + record_->interface + " no longer shares a connection; the car cannot reach " +
                     std::string(kNetworkModeAddress) + " there");
      } catch (...) {
      }
    }
  }
  co_return p;
}

// Lets a log failure through on purpose of its callers' order: it runs before the command, so an
// unlogged change is not made.
void NetworkModeConfigurator::logSnapshot(const NetworkModePreflight& p) {
  options_.log("Network snapshot at " + formatUtcTimestamp(std::chrono::system_clock::now()) + "\ninterfaces:\n" +
               p.interfaceSnapshot + "\nservices:\n" + p.serviceSnapshot);
}

NetworkChangeRecord NetworkModeConfigurator::makeRecord(bool addedByThisRun) const {
  return NetworkChangeRecord{sharingInterface(), std::string(kNetworkModeAddress), kNetworkModePrefixLength,
                             std::chrono::system_clock::now(), addedByThisRun};
}

void NetworkModeConfigurator::finishOperation() {
  // The flag falls before anyone is woken, so a resumed shutdown finds the operation free. The
  // waiters are moved out first, so the member list is already empty while they are being
  // signalled.
  operationInProgress_ = false;
  auto waiters = std::move(operationWaiters_);
  operationWaiters_.clear();
  for (auto& w : waiters) w.set(true);
}

asio::awaitable<NetworkModePreflight> NetworkModeConfigurator::preflight() {
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->runPreflight(); });
  co_return co_await std::move(op);
}

asio::awaitable<NetworkChangeRecord> NetworkModeConfigurator::apply() {
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->applyOnStrand(); });
  co_return co_await std::move(op);
}

asio::awaitable<NetworkChangeRecord> NetworkModeConfigurator::applyOnStrand() {
  // No suspension lies between this test and setting the flag, so on the strand two calls cannot
  // both pass.
  if (operationInProgress_ || shuttingDown_) throw NetworkModeError::operationInProgress();
  operationInProgress_ = true;
  OneShot<AddOutcome> outcome;
  try {
    auto look = runPreflight();
    auto p = co_await std::move(look);
    // Logged before the blockers are judged, so a refused attempt leaves its snapshot in the log
    // as well.
    logSnapshot(p);
    if (!p.canApply()) throw NetworkModeError::blocked(p.blockers);
    // The address is already there, so nothing is run. Without a record it is noted as not added
    // by this run, which makes revert() leave it alone; an existing record keeps its ownership.
    if (contains(p.owners, sharingInterface())) {
      if (!record_) record_ = makeRecord(false);
      auto r = *record_;
      finishOperation();
      co_return r;
    }
    record_.reset();
    // Recorded before the command runs: if this process ends before it learns
    // the outcome, the next run still knows which alias may be Quavel's.
    remember(sharingInterface());
  } catch (...) {
    finishOperation();
    throw;
  }
  // The add runs as a task of its own that holds the operation until the command
  // has ended, so a caller that gives up does not leave its outcome unrecorded.
  auto self = shared_from_this();
  // From here addAlias() must call finishOperation(), which is why the code below has no handler
  // that does so.
  spawnTask(strand(), "network mode add", [self, outcome] { return self->addAlias(outcome); });
  auto wait = outcome.wait();
  auto got = co_await std::move(wait);
  // An empty result means this wait was given up, not that the command stopped; the task still
  // records its outcome.
  if (!got) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  if (got->index() == 1) std::rethrow_exception(std::get<1>(*got));
  co_return std::get<0>(*got);
}

asio::awaitable<void> NetworkModeConfigurator::addAlias(OneShot<AddOutcome> outcome) {
  // Holds its owner strongly on purpose: the outcome must be recorded even when
  // nobody waits for it any more.
  const std::string target = sharingInterface();
  // Kept in a variable because co_await is not allowed inside a catch handler, and the check after
  // a failure has to wait.
  std::exception_ptr failure;
  try {
    auto run = runner_->run(std::string(kAddressToolPath), aliasAddArguments(target));
    co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    record_ = makeRecord(true);
    outcome.set(AddOutcome(std::in_place_index<0>, *record_));
    finishOperation();
    co_return;
  }
  // The caller may have stopped waiting: the failure is on record here too.
  try {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    options_.log("network mode: adding " + std::string(kNetworkModeAddress) + " on " + target + " failed: " + what);
  } catch (...) {
  }
  // A command that failed or overran may still have added the alias (the tool
  // can outlive an elevation prompt that was killed). Look before forgetting it.
  auto look = runListingPreflight(target);
  auto p = co_await std::move(look);
  // Three cases. Alias present: it is recorded as ours and the state file stays. Readable listing
  // without it: the file is removed. Unreadable listing: the file stays, so the next run can adopt
  // it.
  if (contains(p.owners, target)) {
    record_ = makeRecord(true);
  } else if (!contains(p.blockers, "Network snapshot unavailable")) {
    forget();
  }
  // The caller gets the error even when the alias turned out to be present; a later revert() can
  // remove it through the record.
  outcome.set(AddOutcome(std::in_place_index<1>, failure));
  finishOperation();
}

asio::awaitable<void> NetworkModeConfigurator::revert() {
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->revertOnStrand(); });
  co_await std::move(op);
}

asio::awaitable<void> NetworkModeConfigurator::revertOnStrand() {
  // Once shutdown has begun, its own task does the reverting. The test sits here and not in
  // revertOwnedAlias(), which that task calls with the flag set.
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
    // A copy, because record_ is reset below while the name is still needed.
    const std::string target = record_->interface;
    auto look = runListingPreflight(target);
    auto p = co_await std::move(look);
    logSnapshot(p);
    // An interface that is gone took its addresses with it (the hotspot or the
    // bridge was switched off): there is nothing left to remove.
    auto gone = std::find(p.blockers.begin(), p.blockers.end(), enableSharingBlocker(target));
    if (gone != p.blockers.end()) {
      // Absence is no obstacle to removal, but other blockers still count. If br0 is missing and
      // eth0 carries the address, "Address belongs to another interface" remains, so the revert
      // throws and keeps the record.
      p.blockers.erase(gone);
      if (p.blockers.empty()) {
        options_.log("network mode: " + target + " is gone, and the alias with it");
        record_.reset();
        forget();
        finishOperation();
        co_return;
      }
    }
    if (!p.canApply()) throw NetworkModeError::blocked(p.blockers);
    // Someone else already removed the alias, so the bookkeeping is dropped without running a
    // command.
    if (!contains(p.owners, target)) {
      record_.reset();
      forget();
      finishOperation();
      co_return;
    }
    auto run = runner_->run(std::string(kAddressToolPath), aliasRemoveArguments(target));
    // If the command throws, record_ and the state file survive, so the removal can be tried
    // again.
    co_await std::move(run);
    record_.reset();
    forget();
    finishOperation();
  } catch (...) {
    finishOperation();
    throw;
  }
}

asio::awaitable<void> NetworkModeConfigurator::setSharingInterface(std::string interfaceName) {
  if (!isSafeInterfaceName(interfaceName))
    throw std::invalid_argument("unsafe sharing interface name: " + interfaceName);
  auto self = shared_from_this();
  auto op = onStrand([self, name = std::move(interfaceName)]() -> asio::awaitable<void> {
    if (self->operationInProgress_ || self->shuttingDown_) throw NetworkModeError::operationInProgress();
    // Choosing the same interface again is allowed while the alias is in place.
    if (self->record_ && self->record_->addedByThisRun && self->record_->interface != name)
      throw NetworkModeError::blocked({kRevertFirstBlocker});
    // Guards the name against sharingInterface() calls from other threads; the rest of the state
    // relies on the strand. The lock is not held across a suspension.
    std::lock_guard lock(self->nameMutex_);
    self->options_.sharingInterface = name;
    co_return;
  });
  co_await std::move(op);
}

asio::awaitable<void> NetworkModeConfigurator::removeLeftoverAlias() {
  auto self = shared_from_this();
  auto op = onStrand([self] { return self->removeLeftoverOnStrand(); });
  co_await std::move(op);
}

asio::awaitable<void> NetworkModeConfigurator::removeLeftoverOnStrand() {
  if (shuttingDown_) throw NetworkModeError::operationInProgress();
  // forget() clears this flag, so a second call after a successful removal does nothing, while one
  // after a failure tries again.
  if (!leftoverAdopted_) co_return;
  auto op = revertOwnedAlias();
  co_await std::move(op);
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
      // Logged before the switch is changed, so a throwing log leaves the old value in force.
      // Setting the same value again logs nothing.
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
    // Set before the task starts, so no new operation can slip in while the task waits for the
    // running one.
    shuttingDown_ = true;
    auto self = shared_from_this();
    shutdownTask_ = spawnTask(strand(), [self] { return self->shutdownBody(); });
  }
  // A copy of the handle, because a failing body clears shutdownTask_ while this caller still
  // needs the result.
  TaskHandle task = *shutdownTask_;
  auto wait = task.completion();
  co_await std::move(wait);
  // The wait can end early when this caller is cancelled. The shared task carries on, so this must
  // not be reported as success.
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
    // Switched off before the revert, so probe answers stay off even if removing the alias fails.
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
    // Waits for the attempt to end but ignores its failure, since the shutdown is being abandoned
    // anyway.
    co_await std::move(wait);
  }
  // If the wait ended early while the revert is still running, both members are left as they are.
  // Resuming restores neither the alias nor the probe switch; it just lets new operations in.
  if (!operationInProgress_) {
    shutdownTask_.reset();
    shuttingDown_ = false;
  }
}

// Runs on the strand but ignores the operation flag, so it can still answer while an add or remove
// command is pending.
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
