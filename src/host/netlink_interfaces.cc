/*
 * Reads the kernel's link, IPv4 address and route tables over rtnetlink and returns them as plain
 * values. Each public function gives dump() a request type and a callback; dump() walks the answer
 * messages and the callback picks out attributes with eachAttribute(). Every dump opens its own
 * socket and nothing is kept between calls, so results of two functions describe slightly
 * different moments. Failed system calls and kernel errors surface as std::system_error.
 */
#include "host/netlink_interfaces.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

namespace quavel::netlink {
namespace {

// The default argument reads errno at the point of the call, so nothing that may change errno
// should run between the failed call and this one.
[[noreturn]] void fail(const char* what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

// Owns the descriptor; a copy would close it a second time, hence the deleted copy operations.
class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) fail("netlink socket");
    // A stuck kernel answer must not hang the caller (the snapshot runs on the
    // main thread and on the coordinator).
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The port id stays zero, which lets the kernel assign a unique one.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) fail("netlink bind");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sends one dump request and hands every answer message of the dump to `each`.
void dump(uint16_t type, unsigned char family, const std::function<void(const nlmsghdr*)>& each) {
  // A fresh socket per dump keeps late answers to an earlier request out, so the fixed sequence
  // number 1 is enough.
  Socket sock;
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    fail("netlink send");
  }
  // Reused for each receive, so a message pointer is valid just during the callback, which must
  // copy what it wants to keep.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(sock.fd(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A receive timeout ends here too. The two seconds apply to each receive, not to the dump as a
    // whole.
    if (n < 0) fail("netlink receive");
    if (n == 0) fail("netlink receive", EPROTO);
    size_t left = static_cast<size_t>(n);
    // A message's length is checked against the bytes left before its content is read. Messages
    // start at aligned offsets, and the minimum keeps the unsigned count from wrapping: a last
    // message of 21 bytes advances by 24, but just 21 are subtracted.
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(buffer.data());
         left >= sizeof(nlmsghdr) && msg->nlmsg_len >= sizeof(nlmsghdr) && msg->nlmsg_len <= left;
         left -= std::min<size_t>(left, NLMSG_ALIGN(msg->nlmsg_len)),
                    msg = reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(msg) +
                                                           NLMSG_ALIGN(msg->nlmsg_len))) {
      if (msg->nlmsg_seq != 1) continue;
      // A dump may span several receives, so this marker ends it; otherwise the loop would wait
      // for more data until the timeout.
      if (msg->nlmsg_type == NLMSG_DONE) return;
      if (msg->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) fail("netlink answer", EPROTO);
        // Zero is a plain acknowledgement. Otherwise the kernel sends a negated errno value, so
        // -13 is reported as 13.
        if (err->error == 0) return;
        fail("netlink answer", -err->error);
      }
      each(msg);
    }
  }
}

// Header must be the fixed structure that belongs to the message type, since the attributes begin
// right after its aligned size. RTA_NEXT also reduces left, and RTA_OK stops at a cut-off
// attribute.
template <class Header>
void eachAttribute(const nlmsghdr* msg, const std::function<void(const rtattr*)>& each) {
  if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(Header))) return;
  int left = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(Header)));
  const auto* header = static_cast<const Header*>(NLMSG_DATA(msg));
  const auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(header) +
                                                      NLMSG_ALIGN(sizeof(Header)));
  for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) each(attr);
}

// Stops at the first zero byte or at the end of the payload, so text without a terminator is not
// read past its end.
std::string attributeText(const rtattr* attr) {
  const char* data = static_cast<const char*>(RTA_DATA(attr));
  size_t size = RTA_PAYLOAD(attr);
  return std::string(data, strnlen(data, size));
}

}  // namespace

std::vector<Link> links() {
  std::vector<Link> result;
  dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWLINK || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
    Link link;
    link.index = info->ifi_index;
    link.flags = info->ifi_flags;
    eachAttribute<ifinfomsg>(msg, [&](const rtattr* attr) {
      if (attr->rta_type == IFLA_IFNAME) {
        link.name = attributeText(attr);
      } else if (attr->rta_type == IFLA_LINKINFO) {
        // Link info is itself a list of attributes, so it needs its own walk to reach the kind.
        int left = static_cast<int>(RTA_PAYLOAD(attr));
        for (auto* info = static_cast<const rtattr*>(RTA_DATA(attr)); RTA_OK(info, left);
             info = RTA_NEXT(info, left)) {
          if (info->rta_type == IFLA_INFO_KIND) link.kind = attributeText(info);
        }
      }
    });
    // A link without a name is dropped.
    if (!link.name.empty()) result.push_back(std::move(link));
  });
  return result;
}

std::vector<Address> ipv4Addresses() {
  std::vector<Address> result;
  dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWADDR || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(msg));
    if (info->ifa_family != AF_INET) return;
    Address address;
    address.index = static_cast<int>(info->ifa_index);
    // The header field has eight bits; the IFA_FLAGS attribute, when present, replaces it with the
    // full 32-bit set.
    uint32_t flags = info->ifa_flags;
    std::optional<in_addr> local, peer;
    eachAttribute<ifaddrmsg>(msg, [&](const rtattr* attr) {
      if (RTA_PAYLOAD(attr) == sizeof(in_addr) && (attr->rta_type == IFA_LOCAL || attr->rta_type == IFA_ADDRESS)) {
        in_addr value;
        std::memcpy(&value, RTA_DATA(attr), sizeof value);
        (attr->rta_type == IFA_LOCAL ? local : peer) = value;
      } else if (attr->rta_type == IFA_LABEL) {
        address.label = attributeText(attr);
      } else if (attr->rta_type == IFA_FLAGS && RTA_PAYLOAD(attr) == sizeof(uint32_t)) {
        std::memcpy(&flags, RTA_DATA(attr), sizeof flags);
      }
    });
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer on
    // point-to-point links and equals the local one elsewhere.
    std::optional<in_addr> own = local ? local : peer;
    // An entry with neither address attribute is skipped instead of being returned with empty
    // text.
    if (!own) return;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &*own, text, sizeof text)) return;
    address.address = text;
    address.secondary = (flags & IFA_F_SECONDARY) != 0;
    result.push_back(std::move(address));
  });
  return result;
}

// Picks the default route with the lowest metric in the main table and returns its interface
// index, or nothing when there is none. With metrics 600 and 100 the second wins; on a tie the
// first one listed stays.
std::optional<int> defaultIPv4RouteDevice() {
  std::optional<int> best;
  uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
  dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(msg));
    // A destination length of 0 marks a default route. Requiring unicast leaves out routes that
    // discard or reject packets.
    if (info->rtm_family != AF_INET || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return;
    uint32_t table = info->rtm_table;
    std::optional<int> device;
    // A route without a priority attribute counts as metric 0 and so beats any route with a
    // positive metric.
    uint32_t metric = 0;
    eachAttribute<rtmsg>(msg, [&](const rtattr* attr) {
      if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) == sizeof(uint32_t)) {
        std::memcpy(&table, RTA_DATA(attr), sizeof table);
      } else if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) == sizeof(int)) {
        int oif;
        std::memcpy(&oif, RTA_DATA(attr), sizeof oif);
        device = oif;
      } else if (attr->rta_type == RTA_PRIORITY && RTA_PAYLOAD(attr) == sizeof(uint32_t)) {
        std::memcpy(&metric, RTA_DATA(attr), sizeof metric);
      } else if (attr->rta_type == RTA_MULTIPATH && !device && RTA_PAYLOAD(attr) >= sizeof(rtnexthop)) {
        // A multipath route lists several next hops; the first one stands for the route when no
        // output interface has been seen.
        rtnexthop hop;
        std::memcpy(&hop, RTA_DATA(attr), sizeof hop);
        device = hop.rtnh_ifindex;
      }
    });
    // Tested after the attributes because RTA_TABLE can replace the table number from the header.
    if (table != RT_TABLE_MAIN || !device) return;
    // The test for an empty best lets a route with the largest possible metric be chosen when it
    // is the first, since it is not below the starting value.
    if (!best || metric < bestMetric) {
      best = device;
      bestMetric = metric;
    }
  });
  return best;
}

}  // namespace quavel::netlink
