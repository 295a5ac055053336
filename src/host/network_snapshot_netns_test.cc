// NetworkSnapshot::detect against a real kernel: the whole test binary runs in a
// private network namespace of its own (registered NETNS), and each test builds
// the interfaces it needs there with iproute2. Documentation addresses only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "async/testing/integration.h"
#include "host/host_check.h"
#include "host/network_snapshot.h"
#include "host/networkmanager_dbus.h"

// Each test builds interfaces, addresses and routes with shell scripts, reads them back through
// the real detection code and compares the result with the layout it built. A base fixture
// supplies the uplink pair, and a derived one adds a bridge, two more pairs and a list of
// connections for a test service on a private message bus. Two helpers own the bus and service
// processes and end them when the test's scope closes. Tests change the network namespace and an
// environment variable, both shared by the whole process, so each fixture undoes its part in
// TearDown.
extern char** environ;

namespace quavel {
namespace {

// The "set -e" prefix ends the script at its first failing command, so a zero result means every
// unguarded step worked. Gives -1 when the shell did not exit normally, for example when a signal
// killed it.
int sh(const std::string& script) {
  int status = std::system(("set -e\n" + script).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts the one-line link entries other than lo and succeeds only at zero. With no such entry the
// last grep itself exits non-zero, but inside a command substitution that does not trip "set -e".
bool privateNamespace() {
  // Only ever change interfaces inside the namespace the test runner made: it
  // holds nothing but loopback when the test starts.
  return sh("test \"$(ip -o link show | grep -v ': lo:' | grep -c .)\" -eq 0") == 0;
}

class NetworkSnapshotNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the first "ip link add": outside a private namespace the script below
    // would change the host's own interfaces.
    QUAVEL_REQUIRE_OR_SKIP(privateNamespace(), "a private network namespace (run through scripts/in-netns)");
    ASSERT_EQ(sh("ip link add quavelup0 type veth peer name quavelup1\n"
                 "ip addr add 192.0.2.10/24 dev quavelup0\n"
                 "ip addr add 192.0.2.11/24 dev quavelup0 label quavelup0:qa\n"
                 "ip link set quavelup0 up\n"
                 "ip link set quavelup1 up\n"),
              0);
  }
  // GoogleTest also runs this after a failed or skipped SetUp, and most tests create only some of
  // these devices, so each deletion may fail quietly. Deleting one end of a veth pair removes its
  // peer too.
  void TearDown() override {
    sh("ip link del quavelup0 2>/dev/null || true\n"
       "ip link del quavelbr0 2>/dev/null || true\n"
       "ip link del quavelbr1 2>/dev/null || true\n"
       "ip link del quaveldn0 2>/dev/null || true");
  }
};

TEST_F(NetworkSnapshotNetns, WithoutDefaultRouteTheUplinkIsAbsent) {
  ASSERT_EQ(sh("ip link add quavelbr0 type bridge\n"
               "ip addr add 198.51.100.1/24 dev quavelbr0\n"
               "ip link set quavelbr0 up\n"),
            0);
  auto snapshot = NetworkSnapshot::detect();
  EXPECT_FALSE(snapshot.uplinkInterface);
  EXPECT_FALSE(snapshot.uplinkAddress);
  // The fixture never raises lo, so its entry relies on the namespace being handed over with
  // loopback up. The peer quavelup1 is up but has no IPv4 address and therefore does not appear.
  const std::map<std::string, std::string> expected = {
      {"127.0.0.1", "lo"}, {"192.0.2.10", "quavelup0"}, {"192.0.2.11", "quavelup0"}, {"198.51.100.1", "quavelbr0"}};
  EXPECT_EQ(snapshot.localAddresses, expected);
  EXPECT_EQ(snapshot.sharingInterfaces, std::vector<std::string>{"quavelbr0"});
  // The start's check of its own address needs no route either.
  EXPECT_EQ(NetworkSnapshot::detect(std::string("192.0.2.10")).localAddresses, expected);
}

TEST_F(NetworkSnapshotNetns, AStartNeedsNoDefaultRoute) {
  const SystemNetworkObserver system;
  EXPECT_EQ(HostCheck::binding(HostConfiguration::parse({"--bind-address", "192.0.2.11", "--port", "0"}), system),
            (SignalingBinding{"192.0.2.11", 0}));
  try {
    HostCheck::binding(HostConfiguration::parse({"--bind-address", "192.0.2.99"}), system);
    ADD_FAILURE() << "an address of no interface was bound";
  } catch (const HostConfigurationError& e) {
    EXPECT_EQ(e, HostConfigurationError::address("192.0.2.99 is not assigned to any local interface"));
  }
  // The check report sees the same network: nothing blocks the address, no uplink.
  const PermissionSnapshot granted{PermissionState::authorized, PermissionState::authorized,
                                   PermissionState::notProbed};
  auto report = HostCheck::report(HostConfiguration::parse({"--check", "--bind-address", "192.0.2.10"}), system,
                                  granted, true);
  EXPECT_TRUE(report.blockers.empty()) << report.json();
  EXPECT_EQ(report.interfaceName, "quavelup0");
  EXPECT_FALSE(report.uplinkInterface);
  EXPECT_TRUE(report.canStart());
}

TEST_F(NetworkSnapshotNetns, ReadsUplinkLabelledAddressesAndSharingBridges) {
  ASSERT_EQ(sh("ip route add default via 192.0.2.1 dev quavelup0\n"
               "ip link add quavelbr0 type bridge\n"
               "ip addr add 198.51.100.1/24 dev quavelbr0\n"
               "ip link set quavelbr0 up\n"
               "ip link add quavelbr1 type bridge\n"  // a bridge without an address is not sharing
               "ip link set quavelbr1 up\n"
               "ip link add quaveldn0 type veth peer name quaveldn1\n"
               "ip addr add 203.0.113.7/24 dev quaveldn0\n"),  // down: not listed
            0);
  auto snapshot = NetworkSnapshot::detect();
  EXPECT_EQ(snapshot.uplinkInterface, "quavelup0");
  // Both addresses sit on the uplink device; detect takes the first one not marked secondary,
  // hence .10 and not .11.
  EXPECT_EQ(snapshot.uplinkAddress, "192.0.2.10");
  const std::map<std::string, std::string> expected = {
      {"127.0.0.1", "lo"},
      {"192.0.2.10", "quavelup0"},
      {"192.0.2.11", "quavelup0"},  // the label "quavelup0:qa" names the same device
      {"198.51.100.1", "quavelbr0"},
  };
  EXPECT_EQ(snapshot.localAddresses, expected);
  EXPECT_EQ(snapshot.sharingInterfaces, std::vector<std::string>{"quavelbr0"});
}

TEST_F(NetworkSnapshotNetns, PrefersTheDefaultRouteWithTheLowestMetric) {
  // The preferred route is added last and has the lower metric, 50 against 200, so taking simply
  // the first route added would fail here.
  ASSERT_EQ(sh("ip link add quavelbr0 type bridge\n"
               "ip addr add 198.51.100.1/24 dev quavelbr0\n"
               "ip link set quavelbr0 up\n"
               "ip route add default via 192.0.2.1 dev quavelup0 metric 200\n"
               "ip route add default via 198.51.100.254 dev quavelbr0 metric 50\n"),
            0);
  auto snapshot = NetworkSnapshot::detect();
  EXPECT_EQ(snapshot.uplinkInterface, "quavelbr0");
  EXPECT_EQ(snapshot.uplinkAddress, "198.51.100.1");
}

TEST_F(NetworkSnapshotNetns, UplinkWithoutAddressHasNoUplinkAddress) {
  // A route that names only a device needs no gateway, which lets a bridge without any address
  // become the uplink. The address text then stays empty, and the snapshot leaves the address out
  // instead of throwing.
  ASSERT_EQ(sh("ip link add quavelbr0 type bridge\n"
               "ip link set quavelbr0 up\n"
               "ip route add default dev quavelbr0\n"),
            0);
  auto snapshot = NetworkSnapshot::detect();
  EXPECT_EQ(snapshot.uplinkInterface, "quavelbr0");
  EXPECT_FALSE(snapshot.uplinkAddress);
  EXPECT_TRUE(snapshot.sharingInterfaces.empty());
}

TEST_F(NetworkSnapshotNetns, BindAddressModeConfirmsOnlyAssignedAddresses) {
  auto snapshot = NetworkSnapshot::detect(std::string("192.0.2.11"));
  EXPECT_FALSE(snapshot.uplinkInterface);
  EXPECT_EQ(snapshot.localAddresses.at("192.0.2.11"), "quavelup0");
  // Calling detect directly lets the error through; only the observer's snapshotFor turns it into
  // an empty snapshot.
  EXPECT_THROW(NetworkSnapshot::detect(std::string("192.0.2.12")), SpikeError);
}

// A child process whose standard output the test reads line by line.
class Child {
 public:
  bool start(const std::vector<std::string>& argv) {
    int out[2];
    // Close-on-exec keeps both pipe ends from leaking into spawned programs. The copy that dup2
    // makes on descriptor 1 does not inherit the flag, so the child keeps just its standard
    // output.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read in line() would never see end of file after
    // the child exits.
    close(out[1]);
    fd_ = out[0];
    // After a failed spawn the pid is unspecified; -1 keeps the destructor from signalling an
    // unrelated process.
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  // The next line of output, or "" when none comes within 10 s.
  std::string line() {
    std::string text;
    char c;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      // Reads a single byte at a time so that nothing after the newline is taken from the pipe.
      // The wait starts anew for each byte, and a timeout or end of file discards a partial line.
      if (poll(&p, 1, 10000) <= 0 || read(fd_, &c, 1) != 1) return "";
      if (c == '\n') return text;
      text.push_back(c);
    }
  }
  pid_t pid() const { return pid_; }
  // SIGKILL also ends a stopped process, and waitpid reaps it so no zombie is left behind.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// A private message bus (dbus-daemon with the session configuration, on a socket
// in a folder of the test's own) and a stand-in NetworkManager on it.
class PrivateNetworkManager {
 public:
  bool start(const std::vector<std::string>& connections) {
    char tmpl[] = "/tmp/quavel-nm-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    if (!std::filesystem::exists("/usr/bin/dbus-daemon")) return false;
    // With --nofork the daemon stays the process that Child started and can kill. It prints its
    // address to descriptor 1, so reading that line also shows that the bus has come up.
    if (!bus_.start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                     "--address=unix:path=" + dir_ + "/bus"})) {
      return false;
    }
    address_ = bus_.line();
    if (address_.empty()) return false;
    std::vector<std::string> argv = {QUAVEL_NM_TEST_SERVICE, address_};
    argv.insert(argv.end(), connections.begin(), connections.end());
    // Waiting for "ready" keeps a test from querying before the service has announced itself.
    return service_.start(argv) && service_.line() == "ready";
  }
  const std::string& address() const { return address_; }
  pid_t servicePid() const { return service_.pid(); }
  // SIGCONT resumes a service that a test has stopped. The members go after this body, in reverse
  // order: the service is killed before its bus.
  ~PrivateNetworkManager() {
    if (service_.pid() > 0) kill(service_.pid(), SIGCONT);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_, address_;
  Child bus_, service_;
};

class NetworkManagerSharingNetns : public NetworkSnapshotNetns {
 protected:
  void SetUp() override {
    NetworkSnapshotNetns::SetUp();
    // A failed assertion or a skip in the base SetUp returns only from that function, so without
    // this check the script below would run anyway.
    if (HasFatalFailure() || IsSkipped()) return;
    // quavelhs0 stands in for a Wi-Fi device running a hotspot: not a bridge, so
    // only NetworkManager can say that it shares.
    ASSERT_EQ(sh("ip route add default via 192.0.2.1 dev quavelup0\n"
                 "ip link add quavelbr0 type bridge\n"
                 "ip addr add 198.51.100.1/24 dev quavelbr0\n"
                 "ip link set quavelbr0 up\n"
                 "ip link add quavelhs0 type veth peer name quavelhs1\n"
                 "ip addr add 10.42.0.1/24 dev quavelhs0\n"
                 "ip link set quavelhs0 up\n"
                 "ip link add quavelwd0 type veth peer name quavelwd1\n"
                 "ip addr add 10.43.0.1/24 dev quavelwd0\n"
                 "ip link set quavelwd0 up\n"),
              0);
  }
  void TearDown() override {
    // Otherwise a later test in the same process would look for a bus that is already gone.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    sh("ip link del quavelhs0 2>/dev/null || true\nip link del quavelwd0 2>/dev/null || true");
    NetworkSnapshotNetns::TearDown();
  }
  // A hotspot (Wi-Fi access point, shared), a shared wired connection that
  // carries the default route, a plain wired connection, and a hotspot still
  // being activated.
  const std::vector<std::string> connections_ = {
      "Hotspot:quavelhs0:shared:ap:2",
      "Phone tethering:quavelup0:shared::2",
      "Wired:quavelwd0:auto::2",
      "Second hotspot:quavelwd1:shared:ap:1",
  };
};

TEST_F(NetworkManagerSharingNetns, AHotspotReportedOverDBusIsASharingInterfaceAndTheUplinkIsNot) {
  PrivateNetworkManager nm;
  QUAVEL_REQUIRE_OR_SKIP(nm.start(connections_), "dbus-daemon and the stand-in NetworkManager");
  auto direct = networkManagerSharingInterfaces(nm.address(), std::chrono::seconds(5));
  EXPECT_TRUE(direct.answered) << direct.problem;
  // quavelwd0 is missing because its method is auto, quavelwd1 because its connection is still
  // being activated. The uplink quavelup0 is still in this raw answer; assembleNetworkSnapshot
  // removes it later.
  EXPECT_EQ(direct.interfaces, (std::set<std::string>{"quavelhs0", "quavelup0"}));

  // detect takes no bus address as a parameter, so the variable is how the test points it at the
  // private bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", nm.address().c_str(), 1);
  auto snapshot = NetworkSnapshot::detect();
  EXPECT_EQ(snapshot.uplinkInterface, "quavelup0");
  EXPECT_EQ(snapshot.sharingInterfaces, (std::vector<std::string>{"quavelbr0", "quavelhs0"}));
}

TEST_F(NetworkManagerSharingNetns, ABusThatDoesNotAnswerCostsOnlyTheBudget) {
  PrivateNetworkManager nm;
  QUAVEL_REQUIRE_OR_SKIP(nm.start(connections_), "dbus-daemon and the stand-in NetworkManager");
  // The service keeps its name but answers nothing.
  ASSERT_EQ(kill(nm.servicePid(), SIGSTOP), 0);
  auto began = std::chrono::steady_clock::now();
  auto direct = networkManagerSharingInterfaces(nm.address(), std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_FALSE(direct.answered);
  EXPECT_TRUE(direct.interfaces.empty());

  setenv("DBUS_SYSTEM_BUS_ADDRESS", nm.address().c_str(), 1);
  began = std::chrono::steady_clock::now();
  auto snapshot = NetworkSnapshot::detect();
  // detect applies its own budget of 1000 ms, not the 300 ms used above; the wide limit leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
  EXPECT_EQ(snapshot.sharingInterfaces, std::vector<std::string>{"quavelbr0"});
}

TEST_F(NetworkManagerSharingNetns, NoBusOrNoNetworkManagerLeavesTheBridges) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quavel-bus", 1);
  auto none = networkManagerSharingInterfaces(systemBusAddress(), std::chrono::seconds(2));
  EXPECT_FALSE(none.answered);
  EXPECT_FALSE(none.problem.empty());
  EXPECT_EQ(NetworkSnapshot::detect().sharingInterfaces, std::vector<std::string>{"quavelbr0"});

  // A bus on which nobody owns NetworkManager's name.
  Child bus;
  char tmpl[] = "/tmp/quavel-bus-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  QUAVEL_REQUIRE_OR_SKIP(bus.start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=1", std::string("--address=unix:path=") + tmpl + "/bus"}),
                         "dbus-daemon");
  auto address = bus.line();
  auto unowned = networkManagerSharingInterfaces(address, std::chrono::seconds(2));
  EXPECT_FALSE(unowned.answered);
  // Here the bus itself replies with an error, unlike the missing socket above, yet both count as
  // not answered.
  EXPECT_NE(unowned.problem.find("ServiceUnknown"), std::string::npos) << unowned.problem;
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace quavel
