#pragma once
// Reads links, IPv4 addresses and the default IPv4 route from the kernel over
// rtnetlink (a NETLINK_ROUTE dump per question). Synchronous, no child process;
// a failing socket or a malformed answer throws std::system_error.

#include <optional>
#include <string>
#include <vector>

namespace quavel::netlink {

struct Link {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_* of the device
  std::string kind;    // link type of a virtual device ("bridge", "veth"), else empty
};

struct Address {
  int index = 0;       // device index
  std::string label;   // address label ("eth0" or "eth0:1"); getifaddrs reports this
  std::string address; // dotted quad
  bool secondary = false;
};

std::vector<Link> links();
// In the kernel's dump order, which lists each device's primary address first.
std::vector<Address> ipv4Addresses();
// Output device index of the preferred default IPv4 route of the main table
// (lowest metric; the first hop of a multipath route), or nothing.
std::optional<int> defaultIPv4RouteDevice();

}  // namespace quavel::netlink
