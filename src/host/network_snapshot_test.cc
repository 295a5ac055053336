/*
 * Checks how raw network observations become a snapshot: which uplink, uplink address and sharing
 * interfaces survive, and which inputs are refused. The assembly tests are pure; each starts from
 * the fixture built by observation(), changes one or two fields and compares the result. The
 * refusal tests expect a SpikeError and compare its exact text. The detect tests at the end call
 * NetworkSnapshot::detect with a bind address instead of prepared data, so they read the addresses
 * of the machine that runs them.
 */
#include "host/network_snapshot.h"
#include "host/networkmanager_dbus.h"

#include <gtest/gtest.h>

#include <string>

namespace quavel {
namespace {

TEST(IsUnicastIPv4, AcceptsOnlyStrictUnicastDottedQuads) {
  const struct {
    std::string text;
    bool unicast;
  } cases[] = {
      {"192.0.0.2", true},        {"223.255.255.255", true}, {"1.0.0.0", true},
      {"0.0.0.0", false},         {"0.1.2.3", false},        {"224.0.0.1", false},
      {"255.255.255.255", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
      {"", false},                {" 1.2.3.4", false},       {"1.2.3.256", false},
      {std::string("10.0.0.1\0x", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnicastIPv4(c.text), c.unicast) << c.text;
}

// A machine with an uplink and one bridge that has an address. The map goes from address to
// interface name. br1 is a candidate without an entry in that map, so the default result must
// already drop it.
NetworkObservation observation() {
  NetworkObservation o;
  o.localAddresses = {{"127.0.0.1", "lo"}, {"192.0.2.10", "uplink0"}, {"198.51.100.1", "br0"}};
  o.defaultRouteInterface = "uplink0";
  o.uplinkAddressText = "192.0.2.10";
  o.sharingCandidates = {"br0", "br1"};
  return o;
}

TEST(AssembleNetworkSnapshot, CopiesUplinkAndKeepsOnlySharingInterfacesWithAnAddress) {
  auto snapshot = assembleNetworkSnapshot(observation());
  EXPECT_EQ(snapshot.uplinkInterface, "uplink0");
  EXPECT_EQ(snapshot.uplinkAddress, "192.0.2.10");
  EXPECT_EQ(snapshot.localAddresses, observation().localAddresses);
  EXPECT_EQ(snapshot.sharingInterfaces, std::vector<std::string>{"br0"});
}

TEST(AssembleNetworkSnapshot, SortsSharingInterfaces) {
  auto o = observation();
  // The new addresses and the candidate list both put br101 before br100, so the expected order
  // can't come from copying either input. The order is by text.
  o.localAddresses["203.0.113.5"] = "br101";
  o.localAddresses["203.0.113.6"] = "br100";
  o.sharingCandidates = {"br101", "br100", "br0"};
  EXPECT_EQ(assembleNetworkSnapshot(o).sharingInterfaces, (std::vector<std::string>{"br0", "br100", "br101"}));
}

TEST(AssembleNetworkSnapshot, TheUplinkIsNeverASharingInterface) {
  // A shared connection or a bridge that carries the default route is what is
  // shared, not where the car connects.
  auto o = observation();
  o.sharingCandidates = {"br0", "uplink0"};
  EXPECT_EQ(assembleNetworkSnapshot(o).sharingInterfaces, std::vector<std::string>{"br0"});
}

TEST(AssembleNetworkSnapshot, UplinkWithoutAddressHasNoUplinkAddress) {
  auto o = observation();
  // Blank text, as opposed to a wrong address, means the uplink has no address yet: the interface
  // is still reported and nothing is thrown.
  o.uplinkAddressText = " \n";
  auto snapshot = assembleNetworkSnapshot(o);
  EXPECT_EQ(snapshot.uplinkInterface, "uplink0");
  EXPECT_FALSE(snapshot.uplinkAddress.has_value());
}

TEST(AssembleNetworkSnapshot, WithoutADefaultRouteTheUplinkIsAbsentAndTheRestStands) {
  // A hotspot without an uplink: the car's network is all there is.
  for (std::optional<std::string> route : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto o = observation();
    o.defaultRouteInterface = route;
    // The address stays valid and assigned here, so its absence from the result can only come from
    // the missing route. An unset route and an empty one must behave the same.
    o.uplinkAddressText = "192.0.2.10";
    auto snapshot = assembleNetworkSnapshot(o);
    EXPECT_FALSE(snapshot.uplinkInterface);
    EXPECT_FALSE(snapshot.uplinkAddress);
    EXPECT_EQ(snapshot.localAddresses, o.localAddresses);
    EXPECT_EQ(snapshot.sharingInterfaces, std::vector<std::string>{"br0"});
  }
}

TEST(AssembleNetworkSnapshot, RefusesWithTheFixedTexts) {
  const struct {
    const char* what;
    std::optional<std::string> route;
    std::string uplinkAddress;
    std::string text;
  } cases[] = {
      {"address of another interface", "uplink0", "198.51.100.1", "Default route has no assigned IPv4 address"},
      {"unassigned address", "uplink0", "192.0.2.99", "Default route has no assigned IPv4 address"},
      {"zero network", "uplink0", "0.1.2.3", "Default route has no assigned IPv4 address"},
      {"multicast", "uplink0", "224.0.0.1", "Default route has no assigned IPv4 address"},
  };
  for (const auto& c : cases) {
    auto o = observation();
    o.defaultRouteInterface = c.route;
    o.uplinkAddressText = c.uplinkAddress;
    // These two addresses are assigned to the uplink on purpose. The "zero network" and
    // "multicast" cases then pass the assignment test and can be refused only because the
    // addresses are not unicast.
    o.localAddresses["0.1.2.3"] = "uplink0";
    o.localAddresses["224.0.0.1"] = "uplink0";
    try {
      assembleNetworkSnapshot(o);
      // Reached only when nothing was thrown; without it a case that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const SpikeError& e) {
      EXPECT_EQ(e.describe(), c.text) << c.what;
      EXPECT_STREQ(e.what(), c.text.c_str()) << c.what;
    }
  }
}

TEST(NetworkManagerSharing, HotspotsAndSharedConnectionsShare) {
  EXPECT_TRUE(isSharingConnectionSetting("shared", ""));
  EXPECT_TRUE(isSharingConnectionSetting("shared", "ap"));
  EXPECT_TRUE(isSharingConnectionSetting("manual", "ap"));  // a hotspot with addresses of its own
  EXPECT_FALSE(isSharingConnectionSetting("auto", "infrastructure"));
  EXPECT_FALSE(isSharingConnectionSetting("auto", ""));
  EXPECT_FALSE(isSharingConnectionSetting("", "adhoc"));
}

TEST(NetworkSnapshotDetect, ConfirmsLoopbackAsBindAddressWithoutUplink) {
  // Loopback as the bind address gives a snapshot without uplink or sharing interfaces, even on a
  // machine that has them, while the local address map is still filled.
  auto snapshot = NetworkSnapshot::detect(std::string("127.0.0.1"));
  EXPECT_FALSE(snapshot.uplinkInterface);
  EXPECT_FALSE(snapshot.uplinkAddress);
  EXPECT_TRUE(snapshot.sharingInterfaces.empty());
  EXPECT_EQ(snapshot.localAddresses.at("127.0.0.1"), "lo");
}

TEST(NetworkSnapshotDetect, RefusesBindAddressThatIsNotLocal) {
  // An address that is well formed but not expected on the test machine, the wildcard address, and
  // text that is no address all end in the same error.
  for (const char* address : {"192.0.2.250", "0.0.0.0", "not an address"}) {
    try {
      NetworkSnapshot::detect(std::string(address));
      ADD_FAILURE() << address;
    } catch (const SpikeError& e) {
      EXPECT_EQ(e.describe(), "QA bind address is not assigned locally");
    }
  }
}

}  // namespace
}  // namespace quavel
