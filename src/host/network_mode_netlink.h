#pragma once
// The host's links and their IPv4 addresses as the kernel reports them over
// rtnetlink. Secondary addresses and their owning device are read exactly (the
// address label that getifaddrs reports can differ from the device name).

#include <cstdint>
#include <string>
#include <vector>

namespace quavel {

struct NetlinkIPv4Address {
  std::string address;  // dotted quad
  int prefixLength = 0;
};

struct NetlinkLink {
  int index = 0;
  std::string name;
  std::uint32_t flags = 0;     // IFF_*
  std::uint32_t mtu = 0;
  std::uint16_t hardwareType = 0;  // ARPHRD_*
  std::string kind;            // "bridge", "veth", ... from the link info; empty for plain devices
  std::vector<NetlinkIPv4Address> addresses;
};

// Dumps all links and IPv4 addresses, ordered by link index. Throws
// std::system_error when the netlink conversation fails.
std::vector<NetlinkLink> readNetlinkInventory();

// One block per link, in the form the network mode's preflight reads:
//   "br0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST> mtu 1500 index 3"
//   "\tinet 203.0.113.1 netmask 0xffffffff"
std::string formatInterfaceListing(const std::vector<NetlinkLink>& links);

// One line per link naming its kind ("br0 (bridge)", "wlp2s0 (wireless)",
// "lo (loopback)", "eth0 (ethernet)"); empty when there is no link.
std::string formatServiceListing(const std::vector<NetlinkLink>& links);

}  // namespace quavel
