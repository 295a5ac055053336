/*
 * Tests the network mode at three levels: the evaluation of listing texts, the state file that
 * carries a record from one run to the next, and the configurator working on real links. The last
 * group needs root in a network namespace holding just loopback, where the fixture builds an
 * uplink and the tests add bridges. Commands pass through runner doubles that count, delay, fail
 * or kill the process, while the kernel's own address list shows what really changed. The state
 * file is read back directly, because it has to be written before the add command runs and be gone
 * once the alias is.
 */
#include "host/network_mode.h"

#include "async/testing/await.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "async/testing/integration.h"
#include "host/network_mode_netlink.h"

namespace quavel {
namespace {

using quavel::testing::await;

// Not empty, yet without a single visible character; the evaluation has to treat it like an absent
// listing.
const std::string kBlankServices = " \n\t\n";
const std::string kServices = "br0 (bridge)\n";

// Feeds hand-written listings to the evaluation, so neither root nor a real interface is needed.
// The vectors are compared whole, which makes the order of the blockers and repeated entries part
// of the contract.
TEST(NetworkModeListings, BlockersInTheOrderFound) {
  struct Case {
    const char* name;
    std::string interfaces;
    std::string services;
    std::vector<std::string> owners;
    std::vector<std::string> blockers;
  };
  // Owners and blockers are independent results. With mask 0xffffff00 on br0 the owner is still
  // br0, yet the mask blocks. With the address on eth0 and wl0 there are two owners but a single
  // blocker. An inet line counts as unrecognized when no valid header stands directly above its
  // block, as after "garbage line".
  const std::vector<Case> cases = {
      {"alias in place", "br0: flags=4163<UP> mtu 1500\n\tinet 203.0.113.1 netmask 0xffffffff\n", kServices, {"br0"}, {}},
      {"dotted netmask", "br0: flags=4163<UP> mtu 1500\n\tinet 203.0.113.1 netmask 255.255.255.255\n", kServices, {"br0"}, {}},
      {"other netmask", "br0: flags=1<UP> mtu 1500\n\tinet 203.0.113.1 netmask 0xffffff00\n", kServices, {"br0"},
       {"Existing address has a different netmask"}},
      {"third token not netmask", "br0: flags=1<UP> mtu 1500\n\tinet 10.0.0.1 mask 0xff000000\n", kServices, {},
       {"Unrecognized IPv4 snapshot"}},
      {"two bad inet lines", "br0: flags=1<UP>\n\tinet 10.0.0.1\n\tinet 10.0.0.2 x y\n", kServices, {},
       {"Unrecognized IPv4 snapshot", "Unrecognized IPv4 snapshot"}},
      {"inet before any header", "\tinet 10.0.0.1 netmask 0xff000000\nbr0: flags=1<UP>\n", kServices, {},
       {"Unrecognized IPv4 snapshot"}},
      {"unrecognised header resets the interface",
       "br0: flags=1<UP>\ngarbage line\n\tinet 203.0.113.1 netmask 0xffffffff\n", kServices, {},
       {"Unrecognized interface snapshot", "Unrecognized IPv4 snapshot"}},
      {"no sharing interface", "eth0: flags=1<UP>\n\tinet 10.0.0.1 netmask 0xff000000\n", kServices, {},
       {"Enable Internet Sharing to create br0"}},
      {"alias elsewhere", "br0: flags=1<UP>\neth0: flags=1<UP>\n\tinet 203.0.113.1 netmask 0xffffffff\nwl0: flags=1<UP>\n"
       "\tinet 203.0.113.1 netmask 0xffffffff\n", kServices, {"eth0", "wl0"}, {"Address belongs to another interface"}},
      {"blank services", "br0: flags=1<UP>\n", kBlankServices, {}, {"Network service snapshot unavailable"}},
      {"other indented lines ignored", "br0: flags=1<UP>\n\tether 00:11 txqueuelen 1000\n\n   \n", kServices, {}, {}},
      {"everything in order", "x\n\tinet 1.2.3.4\n", "", {},
       {"Unrecognized interface snapshot", "Unrecognized IPv4 snapshot", "Enable Internet Sharing to create br0",
        "Network service snapshot unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = evaluateNetworkModeListings(c.interfaces, c.services, "br0");
    EXPECT_EQ(p.owners, c.owners);
    EXPECT_EQ(p.blockers, c.blockers);
    // Both input texts must come back unchanged.
    EXPECT_EQ(p.interfaceSnapshot, c.interfaces);
    EXPECT_EQ(p.serviceSnapshot, c.services);
    EXPECT_EQ(p.canApply(), c.blockers.empty());
  }
}

TEST(NetworkModeListings, ErrorTextsAndNames) {
  EXPECT_EQ(NetworkModeError::operationInProgress().describe(), "operationInProgress");
  EXPECT_EQ(NetworkModeError::blocked({"a", "b"}).describe(), "blocked([\"a\", \"b\"])");
  // One second before midnight plus 999 ms still prints 23:59:59, so the fraction is cut off and
  // not rounded up into the next day.
  EXPECT_EQ(formatUtcTimestamp(std::chrono::system_clock::time_point(std::chrono::seconds(86399)) +
                               std::chrono::milliseconds(999)),
            "1970-01-01T23:59:59Z");
  // The interface name is checked at creation, before any command could be built from it.
  EXPECT_THROW(NetworkModeConfigurator::create(asio::system_executor(),
                                               AuthorizedNetworkCommandRunner::create({}), {"br0;x", {}, {}, {}, {}, "-"}),
               std::invalid_argument);
  EXPECT_EQ(NetworkModeConfigurator::guidance().size(), 3u);
}

// Needs no root: the configurators are only asked for their record, and no command is run.
TEST(NetworkModeState, AnEarlierRunsRecordIsAdoptedAndAMalformedOneDropped) {
  char tmpl[] = "/tmp/quavel-netmode-state-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/network-mode-alias";
  asio::io_context io;
  std::vector<std::string> logged;
  // Each call builds a fresh configurator on the same file, which stands for a new start of the
  // program.
  auto make = [&] {
    NetworkModeConfigurator::Options o;
    o.sharingInterface = "br0";
    o.log = [&](const std::string& m) { logged.push_back(m); };
    o.stateFile = file;
    return NetworkModeConfigurator::create(io.get_executor(), AuthorizedNetworkCommandRunner::create({}), o);
  };
  // With no file there is no record, and that is not an error.
  EXPECT_FALSE(await(io, make()->currentRecordForTesting()).has_value());

  std::ofstream(file) << "wlan0\n";
  auto record = await(io, make()->currentRecordForTesting());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->interface, "wlan0");
  // The alias counts as this run's own although an earlier run added it. Otherwise revert and
  // shutdown would leave it in place, as they do with an alias they found.
  EXPECT_TRUE(record->addedByThisRun);
  EXPECT_TRUE(std::filesystem::exists(file)) << "kept until the alias is known to be gone";

  // The accepted form is one plain interface name and one newline. The entries break it with a
  // shell character, a leading dash, no newline, no name and an inner space. "wlan0" without its
  // newline is refused although "wlan0\n" was adopted above.
  for (const char* bad : {"br0;reboot\n", "-x\n", "wlan0", "\n", "a b\n"}) {
    SCOPED_TRACE(bad);
    std::ofstream(file) << bad;
    // Cleared for each entry so that the count of one below belongs to this file content alone.
    logged.clear();
    EXPECT_FALSE(await(io, make()->currentRecordForTesting()).has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("unreadable"), std::string::npos);
  }
  EXPECT_EQ(parseNetworkModeState("br0\n"), "br0");
  EXPECT_EQ(parseNetworkModeState("br0\n\n"), std::nullopt);
  std::filesystem::remove_all(dir);
}

// Counts the commands and, while `hold` is set, keeps each one waiting until released.
class GatedRunner final : public PrivilegedCommandRunning {
 public:
  // The wrapped runner does the real work; this class decides when and whether a command gets
  // there.
  explicit GatedRunner(std::shared_ptr<PrivilegedCommandRunning> real) : real_(std::move(real)) {}
  asio::awaitable<std::string> run(std::string path, std::vector<std::string> args) override {
    // Recorded before the failure and the wait, so a command that is refused or still held counts
    // as well.
    commands.push_back(args);
    // Thrown before the real runner is reached, so the alias really stays on br0 after the failed
    // removal.
    if (failRemove && args == aliasRemoveArguments("br0")) throw AppFeatureAdapterError::commandFailed(2);
    if (hold) {
      // Tells the test that the command has been issued and is now pending.
      started.set(true);
      auto w = release.wait();
      co_await std::move(w);
    }
    auto r = real_->run(std::move(path), std::move(args));
    co_return co_await std::move(r);
  }
  std::vector<std::vector<std::string>> commands;
  bool hold = false;
  bool failRemove = false;
  OneShot<bool> started, release;

 private:
  std::shared_ptr<PrivilegedCommandRunning> real_;
};

// Asks the kernel instead of the configurator, so a wrong record cannot hide a wrong address. The
// prefix must be 32; the same address as a /24 does not count.
bool hasAlias(const std::string& dev) {
  for (const auto& l : readNetlinkInventory())
    if (l.name == dev)
      for (const auto& a : l.addresses)
        if (a.address == kNetworkModeAddress && a.prefixLength == 32) return true;
  return false;
}

// Returns void because ASSERT_EQ can only be used in such functions. A failure ends this helper
// and marks the test failed, but does not stop the caller.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Gives each test a fresh event loop, state directory, command runner and a configurator aimed at
// br0. The bridge itself is not created here, so a test can begin without it; most call makeBridge
// first.
class NetworkModeNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool onlyLoopback = true;
    try {
      for (const auto& l : readNetlinkInventory())
        if (l.name != "lo") onlyLoopback = false;
    } catch (...) {
      // If the links cannot be read, the namespace is not known to be private, so the test must
      // not go on.
      onlyLoopback = false;
    }
    // Only a private namespace with nothing but loopback may be changed here.
    QUAVEL_REQUIRE_OR_SKIP(geteuid() == 0 && onlyLoopback, "root inside a private network namespace");
    // A second link stands in for the uplink (a phone's USB tethering).
    sh("ip link add up0 type veth peer name up1");
    sh("ip addr add 192.0.2.10/24 dev up0");
    sh("ip link set up0 up");
    // A veth end has carrier only while its peer is up, so both ends are raised.
    sh("ip link set up1 up");
    sh("ip route add default via 192.0.2.1 dev up0");
    char tmpl[] = "/tmp/quavel-netmode-XXXXXX";
    stateDir_ = mkdtemp(tmpl);
    // The "state" directory does not exist yet, so recording an alias also has to create it.
    stateFile_ = stateDir_ + "/state/network-mode-alias";
    runner_ = std::make_shared<GatedRunner>(AuthorizedNetworkCommandRunner::create({}));
    mode_ = make("br0");
  }
  void TearDown() override {
    // Which links exist depends on the test, so errors are ignored. Deleting one end of a veth
    // pair removes the other too, hence up1 and vs1 are not listed.
    std::system(
        "ip link del br0 2>/dev/null; ip link del br1 2>/dev/null; ip link del up0 2>/dev/null; "
        "ip link del vs0 2>/dev/null");
    // The path is still empty when SetUp stopped before creating the directory, as it does on a
    // skip.
    if (!stateDir_.empty()) std::filesystem::remove_all(stateDir_);
  }

  NetworkModeConfigurator::Options options(const std::string& interfaceName) {
    NetworkModeConfigurator::Options o;
    o.sharingInterface = interfaceName;
    o.log = [this](const std::string& m) { logged_.push_back(m); };
    o.stateFile = stateFile_;
    return o;
  }
  // Without a runner argument the configurator shares runner_, so its commands land in the same
  // list as those of mode_.
  std::shared_ptr<NetworkModeConfigurator> make(const std::string& interfaceName,
                                                std::shared_ptr<PrivilegedCommandRunning> runner = nullptr) {
    return NetworkModeConfigurator::create(io_.get_executor(), runner ? runner : runner_, options(interfaceName));
  }
  // Returns the raw bytes, newline included, so tests can check the exact format. nullopt means
  // there is no file to open, which differs from an empty one.
  std::optional<std::string> recorded() const {
    std::ifstream in(stateFile_);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  }
  bool loggedContaining(const std::string& part) const {
    for (const auto& l : logged_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  void makeBridge() {
    sh("ip link add br0 type bridge");
    // The IPv4 address matters: a bridge without one is not taken for a sharing interface, as the
    // br1 case further down shows.
    sh("ip addr add 192.168.77.1/24 dev br0");
    sh("ip link set br0 up");
  }

  // Declared first and therefore destroyed last, after the configurator that holds its executor.
  asio::io_context io_;
  std::shared_ptr<GatedRunner> runner_;
  std::shared_ptr<NetworkModeConfigurator> mode_;
  std::vector<std::string> logged_;
  std::string stateDir_, stateFile_;
};

// Walks the whole normal cycle: refused without a bridge, allowed with one, applied, applied
// again, reverted, and reverted again with nothing left to do.
TEST_F(NetworkModeNamespaceTest, PreflightApplyRevert) {
  auto before = await(io_, mode_->preflight());
  EXPECT_EQ(before.blockers, std::vector<std::string>{"Enable Internet Sharing to create br0"});
  EXPECT_THROW(await(io_, mode_->apply()), NetworkModeError);
  EXPECT_TRUE(runner_->commands.empty());

  makeBridge();
  auto p = await(io_, mode_->preflight());
  EXPECT_TRUE(p.canApply()) << ::testing::PrintToString(p.blockers);
  EXPECT_TRUE(p.owners.empty());
  EXPECT_NE(p.interfaceSnapshot.find("br0: flags="), std::string::npos);
  // The /24 given by makeBridge shows up as mask 0xffffff00, so this also checks the prefix
  // conversion against a real kernel reading.
  EXPECT_NE(p.interfaceSnapshot.find("\tinet 192.168.77.1 netmask 0xffffff00\n"), std::string::npos);
  EXPECT_NE(p.serviceSnapshot.find("br0 (bridge)"), std::string::npos);

  // Drops what was logged so far, so the single entry expected below is the snapshot of the apply.
  logged_.clear();
  auto record = await(io_, mode_->apply());
  EXPECT_TRUE(record.addedByThisRun);
  EXPECT_EQ(record.interface, "br0");
  EXPECT_EQ(record.address, "203.0.113.1");
  EXPECT_EQ(record.prefixLength, 32);
  EXPECT_TRUE(hasAlias("br0"));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].rfind("Network snapshot at ", 0), 0u);
  EXPECT_NE(logged_[0].find("\ninterfaces:\n"), std::string::npos);
  EXPECT_NE(logged_[0].find("\nservices:\n"), std::string::npos);
  EXPECT_EQ(logged_[0].find("203.0.113.1"), std::string::npos) << "the snapshot is taken before the change";
  EXPECT_EQ(recorded(), "br0\n");

  // A second apply finds the alias in place and keeps the first record.
  auto again = await(io_, mode_->apply());
  EXPECT_EQ(again, record);
  // Still one command after two applies, so the second one changed nothing.
  EXPECT_EQ(runner_->commands.size(), 1u);
  EXPECT_TRUE(await(io_, mode_->preflight()).owners == std::vector<std::string>{"br0"});

  await(io_, mode_->revert());
  EXPECT_FALSE(hasAlias("br0"));
  ASSERT_EQ(runner_->commands.size(), 2u);
  EXPECT_EQ(runner_->commands[1], aliasRemoveArguments("br0"));
  EXPECT_FALSE(await(io_, mode_->currentRecordForTesting()).has_value());
  EXPECT_FALSE(recorded());
  // Nothing left to revert: no command, no log.
  logged_.clear();
  await(io_, mode_->revert());
  EXPECT_EQ(runner_->commands.size(), 2u);
  EXPECT_TRUE(logged_.empty());
}

// An alias that somebody else set must survive both revert and shutdown. The record says so with
// addedByThisRun false, and no state file is written, so a later start does not claim it either.
TEST_F(NetworkModeNamespaceTest, AnAliasThatWasThereIsLeftAlone) {
  makeBridge();
  sh("ip addr add 203.0.113.1/32 dev br0");
  auto record = await(io_, mode_->apply());
  EXPECT_FALSE(record.addedByThisRun);
  EXPECT_FALSE(recorded());
  await(io_, mode_->revert());
  await(io_, mode_->shutdown());
  EXPECT_TRUE(hasAlias("br0"));
  EXPECT_TRUE(runner_->commands.empty());
}

// The /24 is listed with mask 0xffffff00 where 0xffffffff is wanted. Apply must refuse and leave
// the foreign address alone.
TEST_F(NetworkModeNamespaceTest, AliasWithAnotherPrefixBlocks) {
  makeBridge();
  sh("ip addr add 203.0.113.1/24 dev br0");
  try {
    await(io_, mode_->apply());
    ADD_FAILURE();
  } catch (const NetworkModeError& e) {
    EXPECT_EQ(e, NetworkModeError::blocked({"Existing address has a different netmask"}));
  }
  EXPECT_TRUE(runner_->commands.empty());
}

// Shutdown arriving in the middle of an add must neither return early nor leave the alias behind.
// It has to wait for the command to end and then remove what it added.
TEST_F(NetworkModeNamespaceTest, ShutdownDuringApplyWaitsAndReverts) {
  makeBridge();
  runner_->hold = true;
  // Spawned with a future, so the apply stays suspended in the runner while the test goes on using
  // the same loop.
  auto applying = asio::co_spawn(io_, mode_->apply(), asio::use_future);
  // An io_context that has run out of work stays stopped, and its run calls return at once, until
  // restart is called.
  io_.restart();
  while (!runner_->started.isSet()) io_.run_one_for(std::chrono::milliseconds(10));

  // While the add waits for the user: other operations are refused, preflight runs.
  EXPECT_THROW(await(io_, mode_->apply()), NetworkModeError);
  EXPECT_THROW(await(io_, mode_->setProbeResponsesEnabled(true)), NetworkModeError);
  EXPECT_TRUE(await(io_, mode_->preflight()).canApply());

  auto shutting = asio::co_spawn(io_, mode_->shutdown(), asio::use_future);
  // Up to 20 turns of 5 ms, about 100 ms, in which a shutdown that does not wait would finish. The
  // timeout status below shows it is still pending.
  for (int i = 0; i < 20; ++i) io_.run_one_for(std::chrono::milliseconds(5));
  EXPECT_EQ(shutting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // With hold off, the removal that shutdown issues goes straight through to the real runner.
  runner_->hold = false;
  runner_->release.set(true);
  io_.restart();
  while (shutting.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io_.run_one_for(std::chrono::milliseconds(10));
  // The waiting apply still ends normally and reports its alias, even though shutdown removes that
  // alias right after.
  EXPECT_TRUE(applying.get().addedByThisRun);
  shutting.get();
  EXPECT_FALSE(hasAlias("br0"));
  ASSERT_EQ(runner_->commands.size(), 2u);
  EXPECT_EQ(runner_->commands[0], aliasAddArguments("br0"));
  EXPECT_EQ(runner_->commands[1], aliasRemoveArguments("br0"));

  // Shut down: everything but preflight is refused until the quit is called off.
  EXPECT_THROW(await(io_, mode_->apply()), NetworkModeError);
  EXPECT_THROW(await(io_, mode_->revert()), NetworkModeError);
  EXPECT_THROW(await(io_, mode_->setProbeResponsesEnabled(true)), NetworkModeError);
  await(io_, mode_->shutdown());  // returns at once
  await(io_, mode_->resumeAfterAbortedShutdown());
  EXPECT_TRUE(await(io_, mode_->apply()).addedByThisRun);
  await(io_, mode_->revert());
}

// A removal that fails must reach the caller and keep the record; if the record were dropped, the
// second shutdown would not know there is an alias to remove.
TEST_F(NetworkModeNamespaceTest, AFailedShutdownCanBeTriedAgain) {
  makeBridge();
  EXPECT_TRUE(await(io_, mode_->apply()).addedByThisRun);
  runner_->failRemove = true;
  try {
    await(io_, mode_->shutdown());
    ADD_FAILURE() << "the failed removal was not reported";
  } catch (const AppFeatureAdapterError& e) {
    EXPECT_EQ(e, AppFeatureAdapterError::commandFailed(2));
  }
  EXPECT_TRUE(hasAlias("br0"));
  EXPECT_TRUE(await(io_, mode_->currentRecordForTesting()).has_value()) << "the record is kept for the next attempt";
  EXPECT_THROW(await(io_, mode_->apply()), NetworkModeError);  // still shutting down
  runner_->failRemove = false;
  await(io_, mode_->shutdown());
  EXPECT_FALSE(hasAlias("br0"));
}

// Needs no bridge, since the probe switch does not depend on a sharing interface. The status is
// empty while the switch is off and 200 while it is on.
TEST_F(NetworkModeNamespaceTest, ProbeSwitchIsRecordedAndOffAfterShutdown) {
  EXPECT_EQ(await(io_, mode_->probeResponseStatus()), std::nullopt);
  await(io_, mode_->setProbeResponsesEnabled(true));
  await(io_, mode_->setProbeResponsesEnabled(true));  // same value: nothing written
  EXPECT_EQ(await(io_, mode_->probeResponseStatus()), std::optional<int>(200));
  await(io_, mode_->setProbeResponsesEnabled(false));
  // Three calls, two entries: the repeated true adds none.
  EXPECT_EQ(logged_, (std::vector<std::string>{"probe responses enabled by user; does not provide internet",
                                               "probe responses disabled"}));
  await(io_, mode_->setProbeResponsesEnabled(true));
  await(io_, mode_->shutdown());
  EXPECT_FALSE(await(io_, mode_->probeResponsesEnabled()));
  // The third entry comes from switching on again, so shutdown turned the switch off without
  // logging it.
  EXPECT_EQ(logged_.size(), 3u);
}

// The log entry comes before the change it describes. If it cannot be written, no command may run
// and the probe switch must stay off.
TEST_F(NetworkModeNamespaceTest, AFailingLogStopsTheChange) {
  makeBridge();
  auto o = options("br0");
  o.log = [](const std::string&) { throw std::runtime_error("log unavailable"); };
  auto mode = NetworkModeConfigurator::create(io_.get_executor(), runner_, o);
  EXPECT_THROW(await(io_, mode->apply()), std::runtime_error);
  EXPECT_THROW(await(io_, mode->setProbeResponsesEnabled(true)), std::runtime_error);
  EXPECT_FALSE(await(io_, mode->probeResponsesEnabled()));
  EXPECT_FALSE(hasAlias("br0"));
  EXPECT_TRUE(runner_->commands.empty());
}

// Naming an interface is not enough; the system's snapshot must also show it as sharing. The four
// cases cover the uplink itself, a link that is up with an address but shares nothing, a bridge
// without an address, and a name with no link.
TEST_F(NetworkModeNamespaceTest, OnlyASharingInterfaceOfTheSnapshotGetsTheAlias) {
  makeBridge();
  sh("ip link add vs0 type veth peer name vs1");  // up, with an address, but shares nothing
  sh("ip addr add 198.51.100.1/24 dev vs0");
  sh("ip link set vs0 up");
  sh("ip link add br1 type bridge");  // a bridge without an IPv4 address serves nobody
  sh("ip link set br1 up");
  struct Case {
    std::string interfaceName;
    std::vector<std::string> blockers;
  };
  const std::vector<Case> cases = {
      {"up0", {kUplinkBlocker}},
      {"vs0", {kNotSharingBlocker}},
      {"br1", {kNotSharingBlocker}},
      {"br9", {"Enable Internet Sharing to create br9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interfaceName);
    auto mode = make(c.interfaceName);
    // Preflight and apply have to give the same reasons, so the user is not told one thing and
    // refused for another.
    EXPECT_EQ(await(io_, mode->preflight()).blockers, c.blockers);
    try {
      await(io_, mode->apply());
      ADD_FAILURE() << "applied";
    } catch (const NetworkModeError& e) {
      EXPECT_EQ(e, NetworkModeError::blocked(c.blockers));
    }
    EXPECT_FALSE(hasAlias(c.interfaceName));
  }
  EXPECT_TRUE(runner_->commands.empty());
  EXPECT_FALSE(recorded());
  std::system("ip link del br1 2>/dev/null");

  // Without a default route the uplink is absent, not an error: a hotspot serves a
  // car with no uplink at all, so the sharing bridge still takes the alias.
  sh("ip route del default");
  EXPECT_EQ(await(io_, mode_->preflight()).blockers, std::vector<std::string>{});
  await(io_, mode_->apply());
  EXPECT_TRUE(hasAlias("br0"));
  await(io_, mode_->revert());
  EXPECT_FALSE(hasAlias("br0"));
}

// Cancelling the caller does not stop a command that is already under way. The configurator must
// therefore follow it to its end in the background, or the alias would be left with nobody to
// remove it.
TEST_F(NetworkModeNamespaceTest, ACancelledApplyStillRecordsTheAliasAndShutdownRemovesIt) {
  makeBridge();
  runner_->hold = true;
  asio::cancellation_signal cancel;
  // Binding the slot to the completion token lets the signal reach this one apply and not the
  // other operations on the loop.
  auto applying = asio::co_spawn(io_, mode_->apply(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io_.restart();
  while (!runner_->started.isSet()) io_.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(recorded(), "br0\n") << "recorded before the command runs";
  cancel.emit(asio::cancellation_type::terminal);
  while (applying.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io_.run_one_for(std::chrono::milliseconds(10));
  // The caller gets its cancellation at once, while the command is still held in the runner.
  EXPECT_THROW(applying.get(), std::system_error);

  // The command goes on; nothing else may start until it has ended.
  EXPECT_THROW(await(io_, mode_->apply()), NetworkModeError);
  runner_->hold = false;
  runner_->release.set(true);
  io_.restart();
  // Up to 5 s of wall time: the command ends on a thread of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!await(io_, mode_->currentRecordForTesting()) && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_for(std::chrono::milliseconds(10));
    // run_one_for returns immediately on a stopped loop, so without this pause the polling would
    // spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop also ends at the deadline, so the record is read once more and checked before use.
  auto record = await(io_, mode_->currentRecordForTesting());
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->addedByThisRun);
  EXPECT_TRUE(hasAlias("br0"));

  // Shows that the late record is complete enough for a normal removal.
  await(io_, mode_->shutdown());
  EXPECT_FALSE(hasAlias("br0"));
  EXPECT_FALSE(recorded());
}

// Runs the real add, then ends the process the way a crash or a kill would,
// before the configurator can learn the outcome.
class DyingRunner final : public PrivilegedCommandRunning {
 public:
  // The flag chooses the moment of death: true after the alias is in place, false before the
  // command has started.
  DyingRunner(std::shared_ptr<PrivilegedCommandRunning> real, bool afterCommand)
      : real_(std::move(real)), afterCommand_(afterCommand) {}
  asio::awaitable<std::string> run(std::string path, std::vector<std::string> args) override {
    if (afterCommand_) {
      auto r = real_->run(std::move(path), std::move(args));
      co_await std::move(r);
    }
    ::kill(::getpid(), SIGKILL);
    co_return "";
  }

 private:
  std::shared_ptr<PrivilegedCommandRunning> real_;
  bool afterCommand_;
};

// Both deaths leave the same state file, and the file alone cannot tell whether the alias exists.
// The next start must look at the interface, remove the alias if it is there, and drop the record
// in either case.
TEST_F(NetworkModeNamespaceTest, AnApplyCutOffHalfWayLeavesNoAliasAfterTheNextStart) {
  makeBridge();
  for (bool afterCommand : {true, false}) {
    SCOPED_TRACE(afterCommand ? "cut off after the add" : "cut off before the add");
    // A real child process is needed because SIGKILL cannot be caught; the test process itself has
    // to survive to inspect what is left.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child uses an event loop of its own instead of the inherited io_.
      asio::io_context io;
      NetworkModeConfigurator::Options o;
      o.sharingInterface = "br0";
      o.log = [](const std::string&) {};
      o.stateFile = stateFile_;
      auto mode = NetworkModeConfigurator::create(
          io.get_executor(), std::make_shared<DyingRunner>(AuthorizedNetworkCommandRunner::create({}), afterCommand), o);
      try {
        await(io, mode->apply());
      } catch (...) {
      }
      _exit(3);  // never reached: the runner ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Proves that the child died inside the runner. Reaching _exit(3) would be a normal exit and
    // fail here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(hasAlias("br0"), afterCommand);
    // Present in both rounds, because the record is written before the command is issued.
    EXPECT_EQ(recorded(), "br0\n");

    // The next start adopts the record and removes the alias.
    runner_->commands.clear();
    auto next = make("br0");
    auto adopted = await(io_, next->currentRecordForTesting());
    ASSERT_TRUE(adopted.has_value());
    EXPECT_TRUE(adopted->addedByThisRun);
    await(io_, next->removeLeftoverAlias());
    EXPECT_FALSE(hasAlias("br0"));
    EXPECT_FALSE(recorded());
    // One removal when the alias was added, none when the process died before the add and left
    // just the record.
    EXPECT_EQ(runner_->commands.size(), afterCommand ? 1u : 0u);
    EXPECT_FALSE(await(io_, next->currentRecordForTesting()).has_value());
    await(io_, next->removeLeftoverAlias());  // nothing left: nothing runs
    EXPECT_EQ(runner_->commands.size(), afterCommand ? 1u : 0u);
  }
}

// An error from the add does not prove that nothing was added. After a failure the record may be
// dropped only if the alias is really absent, and the two runners here cover both outcomes.
TEST_F(NetworkModeNamespaceTest, AFailedAddThatLeftTheAliasIsStillRemoved) {
  makeBridge();
  // The tool added the alias, but its result never came back as success (an
  // elevation prompt killed at its time limit, for instance).
  class AddsThenFails final : public PrivilegedCommandRunning {
   public:
    explicit AddsThenFails(std::shared_ptr<PrivilegedCommandRunning> real) : real_(std::move(real)) {}
    asio::awaitable<std::string> run(std::string path, std::vector<std::string> args) override {
      // Compared first, because args is moved into the real runner on the next line.
      bool add = args == aliasAddArguments("br0");
      auto r = real_->run(std::move(path), std::move(args));
      co_await std::move(r);
      // Only the add reports failure; removals succeed, so the shutdown below can clean up.
      if (add) throw AppFeatureAdapterError::commandTimedOut();
      co_return "";
    }
    std::shared_ptr<PrivilegedCommandRunning> real_;
  };
  auto mode = make("br0", std::make_shared<AddsThenFails>(runner_));
  EXPECT_THROW(await(io_, mode->apply()), AppFeatureAdapterError);
  EXPECT_TRUE(hasAlias("br0"));
  EXPECT_EQ(recorded(), "br0\n");
  await(io_, mode->shutdown());
  EXPECT_FALSE(hasAlias("br0"));
  EXPECT_FALSE(recorded());

  // A plain failure that added nothing leaves no record behind.
  class Fails final : public PrivilegedCommandRunning {
   public:
    asio::awaitable<std::string> run(std::string, std::vector<std::string>) override {
      throw AppFeatureAdapterError::commandFailed(2);
      // Makes the body a coroutine, so the exception surfaces when the result is awaited and not
      // at the call itself.
      co_return "";
    }
  };
  auto mode2 = make("br0", std::make_shared<Fails>());
  EXPECT_THROW(await(io_, mode2->apply()), AppFeatureAdapterError);
  // The record written ahead of the command has to be withdrawn again, since no alias exists that
  // it could describe.
  EXPECT_FALSE(recorded());
  EXPECT_FALSE(await(io_, mode2->currentRecordForTesting()).has_value());
}

// The target may change only while no alias of ours is in place. Moving from br1 to br0 is refused
// until revert has taken the alias off br1.
TEST_F(NetworkModeNamespaceTest, TheUserCanAimItAtAnotherSharingInterface) {
  makeBridge();
  sh("ip link add br1 type bridge");
  sh("ip addr add 192.168.78.1/24 dev br1");
  sh("ip link set br1 up");
  await(io_, mode_->setSharingInterface("br1"));
  EXPECT_EQ(mode_->sharingInterface(), "br1");
  EXPECT_EQ(await(io_, mode_->apply()).interface, "br1");
  EXPECT_TRUE(hasAlias("br1"));
  EXPECT_EQ(recorded(), "br1\n");
  try {
    await(io_, mode_->setSharingInterface("br0"));
    ADD_FAILURE() << "moved away from an alias still in place";
  } catch (const NetworkModeError& e) {
    EXPECT_EQ(e, NetworkModeError::blocked({kRevertFirstBlocker}));
  }
  // The alias is still on br1 here, so both refusals would apply. The invalid name wins, which
  // means it is checked before the alias.
  EXPECT_THROW(await(io_, mode_->setSharingInterface("br0;x")), std::invalid_argument);
  await(io_, mode_->revert());
  EXPECT_FALSE(hasAlias("br1"));
  await(io_, mode_->setSharingInterface("br0"));
  EXPECT_EQ(await(io_, mode_->apply()).interface, "br0");
  EXPECT_TRUE(hasAlias("br0"));
  await(io_, mode_->shutdown());
  EXPECT_FALSE(hasAlias("br0"));
  std::system("ip link del br1 2>/dev/null");
}

// Covers the two ways sharing can end after an apply. Either the interface disappears and takes
// the alias with it, or it stays and keeps the alias. Revert must succeed in both, and needs a
// command just in the second.
TEST_F(NetworkModeNamespaceTest, SharingSwitchedOffAfterAnApplyIsReported) {
  makeBridge();
  EXPECT_TRUE(await(io_, mode_->apply()).addedByThisRun);
  EXPECT_FALSE(await(io_, mode_->preflight()).sharingSwitchedOff);

  // The bridge is switched off: its addresses, the alias among them, go with it.
  sh("ip link del br0");
  auto p = await(io_, mode_->preflight());
  EXPECT_TRUE(p.sharingSwitchedOff);
  EXPECT_FALSE(p.canApply());
  EXPECT_TRUE(loggedContaining("br0 no longer shares a connection"));
  auto before = runner_->commands.size();
  await(io_, mode_->revert());  // nothing to remove, and not blocked
  // The count is unchanged: with the bridge gone, revert clears the record and the file without
  // running anything.
  EXPECT_EQ(runner_->commands.size(), before);
  EXPECT_FALSE(await(io_, mode_->currentRecordForTesting()).has_value());
  EXPECT_FALSE(recorded());
  await(io_, mode_->shutdown());

  // Sharing stops but the interface stays (a hotspot switched off on a Wi-Fi
  // device): the alias is still there and revert removes it.
  makeBridge();
  bool sharing = true;
  auto o = options("br0");
  // Wraps the real detection and empties its list of sharing interfaces once the flag is false.
  // The flag is captured by reference, so flipping it later affects the next snapshot while br0
  // itself stays up.
  o.snapshot = [&sharing] {
    auto s = NetworkSnapshot::detect();
    if (!sharing) s.sharingInterfaces.clear();
    return s;
  };
  auto mode = NetworkModeConfigurator::create(io_.get_executor(), runner_, o);
  EXPECT_TRUE(await(io_, mode->apply()).addedByThisRun);
  sharing = false;
  EXPECT_TRUE(await(io_, mode->preflight()).sharingSwitchedOff);
  await(io_, mode->revert());
  EXPECT_FALSE(hasAlias("br0"));
  // The last command is the removal, so the alias was taken off an interface that no longer counts
  // as sharing.
  EXPECT_EQ(runner_->commands.back(), aliasRemoveArguments("br0"));
}

}  // namespace
}  // namespace quavel
