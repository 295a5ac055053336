/*
 * Reads the host's links and IPv4 addresses from the kernel over a netlink route socket and
 * renders them as two text listings. The reader runs two dumps on one socket, links first and
 * addresses second, because an address is attached to a link already stored under its index.
 * Names, numbers and addresses are copied out inside the dump callbacks, since the messages lie in
 * a receive buffer that the next datagram overwrites. Both formatters take the finished vector, so
 * one reading can feed both texts.
 */
#include "host/network_mode_netlink.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

namespace quavel {
namespace {

class NetlinkSocket {
 public:
  NetlinkSocket() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
    timeval tv{2, 0};  // a kernel that does not answer must not hang the caller
    // The limit applies to one recv, not to the whole dump. When it expires, recv fails and dump
    // throws.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NetlinkSocket() { close(fd_); }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // Sends one dump request and calls `onMessage` for each answer until NLMSG_DONE.
  template <class F>
  void dump(std::uint16_t type, unsigned char family, F onMessage) {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // The first dump on a socket carries 1 and the second 2. Answers with another number are
    // skipped below, so leftovers of an earlier dump are not taken for this one's.
    request.header.nlmsg_seq = ++sequence_;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      throw std::system_error(errno, std::generic_category(), "netlink send");
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "netlink receive");
      }
      int len = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != sequence_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return;
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          // An error code of 0 is a plain acknowledgement. Real failures arrive as negative errno
          // values, so -1 is thrown as 1 (EPERM).
          if (e->error == 0) continue;
          throw std::system_error(-e->error, std::generic_category(), "netlink dump");
        }
        onMessage(h);
      }
    }
  }

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

// Joins the names of the set bits in table order. 4163 is 1 + 2 + 64 + 4096 and gives
// "UP,BROADCAST,RUNNING,MULTICAST"; a set bit without a table entry leaves no trace in the text.
std::string flagNames(std::uint32_t flags) {
  static const std::pair<std::uint32_t, const char*> names[] = {
      {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_LOOPBACK, "LOOPBACK"},
      {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"},   {IFF_NOARP, "NOARP"},
      {IFF_PROMISC, "PROMISC"}, {IFF_MULTICAST, "MULTICAST"}};
  std::string out;
  for (auto& [bit, name] : names) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

// Any stat failure counts as not wireless, including a link that has vanished since the dump.
bool isWireless(const std::string& name) {
  struct stat st;
  std::string path = "/sys/class/net/" + name + "/wireless";
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<NetlinkLink> readNetlinkInventory() {
  NetlinkSocket socket;
  // Keying by index serves the lookup in the address dump and gives the result its order.
  std::map<int, NetlinkLink> links;
  socket.dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    NetlinkLink link;
    link.index = info->ifi_index;
    link.flags = info->ifi_flags;
    link.hardwareType = info->ifi_type;
    int rtlen = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, rtlen); a = RTA_NEXT(a, rtlen)) {
      if (a->rta_type == IFLA_IFNAME) {
        // The payload normally includes the terminating NUL. strnlen drops it and also stays
        // inside the attribute if there is none.
        link.name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
      } else if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
        std::memcpy(&link.mtu, RTA_DATA(a), sizeof link.mtu);
      } else if (a->rta_type == IFLA_LINKINFO) {
        int inner = static_cast<int>(RTA_PAYLOAD(a));
        // The link info is itself a run of attributes, so it is walked with a length counter of
        // its own.
        for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, inner); b = RTA_NEXT(b, inner)) {
          if (b->rta_type == IFLA_INFO_KIND)
            link.kind.assign(static_cast<const char*>(RTA_DATA(b)), strnlen(static_cast<const char*>(RTA_DATA(b)), RTA_PAYLOAD(b)));
        }
      }
    }
    links[link.index] = std::move(link);
  });
  socket.dump(RTM_GETADDR, AF_INET, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    if (info->ifa_family != AF_INET) return;
    const void* local = nullptr;
    const void* address = nullptr;
    int rtlen = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(info); RTA_OK(a, rtlen); a = RTA_NEXT(a, rtlen)) {
      // An IPv4 address takes four bytes; a shorter attribute is passed over before a pointer to
      // it is kept.
      if (RTA_PAYLOAD(a) < 4) continue;
      if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
      if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
    }
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    const void* ours = local ? local : address;
    auto it = links.find(static_cast<int>(info->ifa_index));
    // A link created between the two dumps is absent from the map, so its addresses are dropped.
    if (!ours || it == links.end()) return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ours, text, sizeof text);
    it->second.addresses.push_back({text, info->ifa_prefixlen});
  });
  std::vector<NetlinkLink> out;
  for (auto& [index, link] : links) out.push_back(std::move(link));
  return out;
}

std::string formatInterfaceListing(const std::vector<NetlinkLink>& links) {
  std::string out;
  for (const auto& link : links) {
    out += link.name + ": flags=" + std::to_string(link.flags) + "<" + flagNames(link.flags) + "> mtu " +
           std::to_string(link.mtu) + " index " + std::to_string(link.index) + "\n";
    for (const auto& a : link.addresses) {
      // For /24 the shift gives 256, less one is 255, and inverted that is 0xffffff00. Prefix 0 is
      // handled apart because shifting a 32-bit value by 32 is undefined.
      std::uint32_t mask = a.prefixLength <= 0 ? 0u : (a.prefixLength >= 32 ? 0xffffffffu : ~((1u << (32 - a.prefixLength)) - 1));
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", mask);
      out += "\tinet " + a.address + " netmask " + hex + "\n";
    }
  }
  return out;
}

std::string formatServiceListing(const std::vector<NetlinkLink>& links) {
  std::string out;
  for (const auto& link : links) {
    // The kernel's own kind wins, so a veth is listed as "veth" although its hardware type is
    // Ethernet. Wireless is tested before Ethernet because Wi-Fi devices usually report the
    // Ethernet type too.
    std::string kind = link.kind;
    if (kind.empty()) {
      if (link.hardwareType == ARPHRD_LOOPBACK)
        kind = "loopback";
      else if (isWireless(link.name))
        kind = "wireless";
      else if (link.hardwareType == ARPHRD_ETHER)
        kind = "ethernet";
      else
        kind = "other";
    }
    out += link.name + " (" + kind + ")\n";
  }
  return out;
}

}  // namespace quavel
