#pragma once
// Which interfaces NetworkManager shares with other devices, asked over its D-Bus
// interface (sd-bus). Its connection profiles on disk are readable by root only,
// so D-Bus is how a normal user learns of a Wi-Fi hotspot or a shared connection.
// Every call is bounded by one overall budget: a bus or a NetworkManager that does
// not answer costs at most that long and yields no interfaces.

#include <chrono>
#include <set>
#include <string>

namespace quavel {

struct NetworkManagerSharing {
  // Devices (their IP interface names) of active connections that share: IPv4
  // method "shared", or a Wi-Fi connection in access-point mode (a hotspot).
  std::set<std::string> interfaces;
  // False when the bus could not be reached, NetworkManager is not running, an
  // answer was malformed or the budget ran out; `problem` then says which.
  bool answered = false;
  std::string problem;
};

// $DBUS_SYSTEM_BUS_ADDRESS when set, else the system bus's standard socket.
std::string systemBusAddress();

// Asks the NetworkManager on the bus at `busAddress`. Never throws; returns
// within about `budget` whatever the other side does.
NetworkManagerSharing networkManagerSharingInterfaces(const std::string& busAddress,
                                                      std::chrono::milliseconds budget);

// True when the settings of one connection (section -> key -> text value) make it
// share its uplink.
bool isSharingConnectionSetting(const std::string& ipv4Method, const std::string& wifiMode);

}  // namespace quavel
