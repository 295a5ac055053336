// NetworkSnapshot::detect against a real kernel: the whole test binary runs in a
// private network namespace of its own (registered NETNS), and each test builds
// the interfaces it needs there with iproute2. Documentation addresses only.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "async/testing/integration.h"
#include "host/network_snapshot.h"

namespace quavel {
namespace {

int sh(const std::string& script) {
  int status = std::system(("set -e\n" + script).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool privateNamespace() {
  // Only ever change interfaces inside the namespace the test runner made: it
  // holds nothing but loopback when the test starts.
  return sh("test \"$(ip -o link show | grep -v ': lo:' | grep -c .)\" -eq 0") == 0;
}

class NetworkSnapshotNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    QUAVEL_REQUIRE_OR_SKIP(privateNamespace(), "a private network namespace (run through scripts/in-netns)");
    ASSERT_EQ(sh("ip link add quavelup0 type veth peer name quavelup1\n"
                 "ip addr add 192.0.2.10/24 dev quavelup0\n"
                 "ip addr add 192.0.2.11/24 dev quavelup0 label quavelup0:qa\n"
                 "ip link set quavelup0 up\n"
                 "ip link set quavelup1 up\n"),
              0);
  }
  void TearDown() override {
    sh("ip link del quavelup0 2>/dev/null || true\n"
       "ip link del quavelbr0 2>/dev/null || true\n"
       "ip link del quavelbr1 2>/dev/null || true\n"
       "ip link del quaveldn0 2>/dev/null || true");
  }
};

TEST_F(NetworkSnapshotNetns, WithoutDefaultRouteNothingIsReturned) {
  try {
    NetworkSnapshot::detect();
    ADD_FAILURE() << "snapshot without a default route";
  } catch (const SpikeError& e) {
    EXPECT_EQ(e.describe(), "Default IPv4 route interface unavailable");
  }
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
  EXPECT_THROW(NetworkSnapshot::detect(std::string("192.0.2.12")), SpikeError);
}

}  // namespace
}  // namespace quavel
