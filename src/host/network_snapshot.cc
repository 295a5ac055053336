#include "host/network_snapshot.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "host/netlink_interfaces.h"
#include "host/networkmanager_dbus.h"

namespace quavel {
namespace {

// The snapshot runs on the caller's thread: a NetworkManager that does not answer
// may cost this much, and then only its interfaces are missing.
constexpr std::chrono::milliseconds kNetworkManagerBudget{1000};

struct LabelledAddress {
  std::string label;
  std::string address;
  bool operator<(const LabelledAddress& o) const {
    return std::tie(label, address) < std::tie(o.label, o.address);
  }
};

// getifaddrs names an address by its label, which may differ from the device
// ("eth0:1"); the kernel's address table says which device carries it.
std::map<LabelledAddress, std::string> devicesByLabel(const std::vector<netlink::Link>& links,
                                                      const std::vector<netlink::Address>& addresses) {
  std::map<int, std::string> names;
  for (const auto& link : links) names[link.index] = link.name;
  std::map<LabelledAddress, std::string> result;
  for (const auto& a : addresses) {
    auto name = names.find(a.index);
    if (name != names.end()) result[{a.label, a.address}] = name->second;
  }
  return result;
}

using InterfaceList = std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)>;

InterfaceList interfaceList() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw SpikeError::invalid("getifaddrs failed: " + std::to_string(errno));
  }
  return InterfaceList(list, &::freeifaddrs);
}

std::map<std::string, std::string> readLocalAddresses(const InterfaceList& owner,
                                                      const std::map<LabelledAddress, std::string>& devices) {
  const ifaddrs* list = owner.get();
  std::map<std::string, std::string> result;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) continue;
    char host[1025] = {};
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      throw SpikeError::invalid("Could not read interface IPv4 address");
    }
    if (!entry->ifa_name) continue;
    std::string label = entry->ifa_name;
    std::string address = host;
    auto device = devices.find({label, address});
    if (device != devices.end()) {
      result[address] = device->second;
    } else {
      // Added between the two reads: the kernel makes every label begin with its
      // device name, and device names never contain ':'.
      result[address] = label.substr(0, label.find(':'));
    }
  }
  return result;
}

std::set<std::string> sharingCandidates(const std::vector<netlink::Link>& links) {
  std::set<std::string> result;
  for (const auto& link : links) {
    // The kernel's own link type rather than /sys/class/net/IF/bridge: sysfs shows
    // the namespace it was mounted in, which need not be the caller's.
    if (link.kind == "bridge") result.insert(link.name);
  }
  // Only NetworkManager knows which of its connections are active and share;
  // its profiles on disk also list inactive ones, and only root may read them.
  auto shared = networkManagerSharingInterfaces(systemBusAddress(), kNetworkManagerBudget);
  result.insert(shared.interfaces.begin(), shared.interfaces.end());
  return result;
}

}  // namespace

bool isUnicastIPv4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::string copy(text);
  in_addr value{};
  if (::inet_pton(AF_INET, copy.c_str(), &value) != 1) return false;
  const auto first = reinterpret_cast<const unsigned char*>(&value)[0];
  return first >= 1 && first <= 223;
}

NetworkSnapshot assembleNetworkSnapshot(const NetworkObservation& observation) {
  NetworkSnapshot snapshot;
  snapshot.localAddresses = observation.localAddresses;
  std::set<std::string> carrying;
  for (const auto& [address, name] : observation.localAddresses) carrying.insert(name);
  if (!observation.defaultRouteInterface || observation.defaultRouteInterface->empty()) {
    // A hotspot or a shared wired connection serves the car without any uplink:
    // the uplink is absent, and everything else is as it stands.
    for (const auto& name : observation.sharingCandidates) {
      if (carrying.count(name)) snapshot.sharingInterfaces.push_back(name);
    }
    return snapshot;
  }
  snapshot.uplinkInterface = observation.defaultRouteInterface;
  std::string_view text = observation.uplinkAddressText;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty()) {
    auto found = observation.localAddresses.find(std::string(text));
    if (!isUnicastIPv4(text) || found == observation.localAddresses.end() ||
        found->second != *snapshot.uplinkInterface) {
      throw SpikeError::invalid("Default route has no assigned IPv4 address");
    }
    snapshot.uplinkAddress = std::string(text);
  }
  for (const auto& name : observation.sharingCandidates) {
    // The uplink is what is shared, never a sharing interface itself (a bridge
    // or a shared connection can carry the default route too).
    if (name == *snapshot.uplinkInterface) continue;
    if (carrying.count(name)) snapshot.sharingInterfaces.push_back(name);
  }
  return snapshot;  // std::set iteration is already sorted and unique
}

NetworkSnapshot NetworkSnapshot::detect(const std::optional<std::string>& bindAddress) {
  const auto list = interfaceList();
  const auto links = netlink::links();
  const auto addresses = netlink::ipv4Addresses();
  NetworkObservation observation;
  observation.localAddresses = readLocalAddresses(list, devicesByLabel(links, addresses));

  if (bindAddress) {
    if (isUnicastIPv4(*bindAddress) && observation.localAddresses.count(*bindAddress)) {
      NetworkSnapshot snapshot;
      snapshot.localAddresses = std::move(observation.localAddresses);
      return snapshot;
    }
    throw SpikeError::invalid(kBindAddressNotLocal);
  }

  if (auto index = netlink::defaultIPv4RouteDevice()) {
    for (const auto& link : links) {
      if (link.index == *index) observation.defaultRouteInterface = link.name;
    }
    // The device's primary address, as the kernel lists it (primaries first).
    const netlink::Address* chosen = nullptr;
    for (const auto& a : addresses) {
      if (a.index != *index) continue;
      if (!chosen || (chosen->secondary && !a.secondary)) chosen = &a;
      if (!chosen->secondary) break;
    }
    if (chosen) observation.uplinkAddressText = chosen->address;
  }
  observation.sharingCandidates = sharingCandidates(links);
  return assembleNetworkSnapshot(observation);
}

NetworkSnapshot SystemNetworkObserver::snapshotFor(const std::string& bindAddress) const {
  try {
    return NetworkSnapshot::detect(bindAddress);
  } catch (const SpikeError& e) {
    // Not assigned here: the caller says so in its own words.
    if (e.text() == NetworkSnapshot::kBindAddressNotLocal) return NetworkSnapshot{};
    throw;
  }
}

}  // namespace quavel
