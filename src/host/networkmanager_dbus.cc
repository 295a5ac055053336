/*
 * Asks NetworkManager over D-Bus for the interfaces of active connections that share their
 * network. A Session opens the bus connection and sets one deadline, and each later call gets only
 * the time that is left. The query goes from the active connections to their state, then to their
 * settings, and only for sharing ones to their devices. Helpers report failures by throwing
 * Trouble; networkManagerSharingInterfaces catches it and returns a result with a problem text and
 * no interfaces, so a partial list never gets out.
 */
#include "host/networkmanager_dbus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quavel {
namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kRoot = "/org/freedesktop/NetworkManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr std::uint32_t kActivated = 2;  // NM_ACTIVE_CONNECTION_STATE_ACTIVATED
// A NetworkManager that lists more than this is not one we can trust to answer well.
constexpr std::size_t kMaxActiveConnections = 64;
// Together with the limit above, this bounds how many round trips a single answer can cause.
constexpr std::size_t kMaxDevicesPerConnection = 16;

// Thrown inside this file only; turned into NetworkManagerSharing::problem.
struct Trouble : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct BusUnref {
  // No flush: it could wait on a peer that stopped reading.
  void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus returns a negative errno on failure and zero or more on success, so the sign is flipped
// for strerror. Positive results carry meaning for some calls, and callers that need them keep the
// value themselves.
void check(int r, const char* what) {
  if (r < 0) throw Trouble(std::string(what) + ": " + std::strerror(-r));
}

// One private bus connection with one deadline for its whole life. Setup and calls draw on the
// same budget: if connecting takes 300 ms of 1000, about 700 ms remain for all the calls together.
class Session {
 public:
  Session(const std::string& address, std::chrono::milliseconds budget)
      : deadline_(std::chrono::steady_clock::now() + budget) {
    sd_bus* raw = nullptr;
    check(sd_bus_new(&raw), "bus");
    // Owned before the first setting that can fail: when a constructor throws, its finished
    // members are still destroyed, so the bus is closed.
    bus_.reset(raw);
    check(sd_bus_set_address(raw, address.c_str()), "bus address");
    // Makes sd-bus send the Hello message that a message bus requires before it routes other
    // calls.
    check(sd_bus_set_bus_client(raw, 1), "bus client");
    check(sd_bus_start(raw), "bus connect");
    // sd_bus_call would wait for the authentication and the Hello reply without
    // a limit; drive the connection to ready ourselves, within the budget.
    for (;;) {
      int ready = sd_bus_is_ready(raw);
      check(ready, "bus");
      if (ready > 0) break;
      int r = sd_bus_process(raw, nullptr);
      check(r, "bus");
      // Something was handled, so more may be queued. Waiting is right only once process returns
      // 0; otherwise the loop could sleep on work it already has.
      if (r > 0) continue;
      check(sd_bus_wait(raw, remaining()), "bus");
    }
  }

  // Calls one method and returns its reply, within what is left of the budget.
  Message call(const char* path, const char* interface, const char* member,
               const std::optional<std::pair<std::string, std::string>>& twoStrings = std::nullopt) {
    sd_bus_message* request = nullptr;
    check(sd_bus_message_new_method_call(bus_.get(), &request, kService, path, interface, member), "request");
    // Takes ownership before the arguments are appended, so the request is released when that step
    // or the call throws.
    Message owned(request);
    if (twoStrings) check(sd_bus_message_append(request, "ss", twoStrings->first.c_str(), twoStrings->second.c_str()), "request");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(bus_.get(), request, remaining(), &error, &reply);
    // Copied before the error is freed, because the name belongs to the error structure. The D-Bus
    // error name says more than the errno, which is used only when there is no name.
    std::string name = error.name ? error.name : "";
    sd_bus_error_free(&error);
    if (r < 0) throw Trouble(std::string(member) + " " + path + ": " + (name.empty() ? std::strerror(-r) : name));
    return Message(reply);
  }

  // Reads property `property` of `interface`; the reply's variant is left entered
  // at its contents of type `type`.
  Message property(const char* path, const char* interface, const char* property, const char* type) {
    // The standard Properties.Get call answers with a variant. It is opened here with the expected
    // type, so a property of another type fails at this point and not in the reader.
    auto reply = call(path, kProperties, "Get", std::make_pair(std::string(interface), std::string(property)));
    check(sd_bus_message_enter_container(reply.get(), 'v', type), property);
    return reply;
  }

 private:
  std::uint64_t remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
    // Throwing at zero matters beyond the clear message: sd_bus_call takes a timeout of 0 to mean
    // its default, which could run far past the budget.
    if (left.count() <= 0) throw Trouble("NetworkManager did not answer in time");
    return static_cast<std::uint64_t>(left.count());
  }

  std::chrono::steady_clock::time_point deadline_;
  Bus bus_;
};

// Reads an array of object paths from the current position. Exactly `limit` entries are accepted:
// with 16, the 17th throws. An empty array gives an empty vector.
std::vector<std::string> readObjectPaths(sd_bus_message* m, std::size_t limit, const char* what) {
  std::vector<std::string> out;
  check(sd_bus_message_enter_container(m, 'a', "o"), what);
  const char* path = nullptr;
  int r;
  while ((r = sd_bus_message_read_basic(m, 'o', &path)) > 0) {
    if (out.size() == limit) throw Trouble(std::string("too many entries in ") + what);
    // The path points into the message, so it is copied to outlive the reply.
    out.emplace_back(path);
  }
  // The loop ends on 0 at the end of the array and on a negative value for a read error; this
  // tells the two apart.
  check(r, what);
  return out;
}

std::string readString(sd_bus_message* m, const char* what) {
  const char* text = nullptr;
  check(sd_bus_message_read_basic(m, 's', &text), what);
  return text ? text : "";
}

// The ipv4.method and 802-11-wireless.mode of one connection's settings.
std::pair<std::string, std::string> readSharingSettings(sd_bus_message* m) {
  // Both stay empty when the section or key is absent, as the mode does for a wired connection.
  std::string method, mode;
  check(sd_bus_message_enter_container(m, 'a', "{sa{sv}}"), "settings");
  int r;
  // Walks section -> key -> value. The inner loop reuses r, which is harmless because it is
  // checked after that loop and assigned again here.
  while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
    std::string section = readString(m, "settings");
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), "settings");
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      std::string key = readString(m, "settings");
      std::string* target = nullptr;
      if (section == "ipv4" && key == "method") target = &method;
      if (section == "802-11-wireless" && key == "mode") target = &mode;
      if (target) {
        // A wanted key whose value is not a string throws, and that ends the whole query, not just
        // this connection.
        check(sd_bus_message_enter_container(m, 'v', "s"), "settings value");
        *target = readString(m, "settings value");
        check(sd_bus_message_exit_container(m), "settings value");
      } else {
        // Unwanted values must still be consumed: sd-bus refuses to leave a container that has
        // unread contents.
        check(sd_bus_message_skip(m, "v"), "settings value");
      }
      check(sd_bus_message_exit_container(m), "settings");
    }
    check(r, "settings");
    // Leaves the section's key array first, then the section's own entry; the order mirrors how
    // they were entered.
    check(sd_bus_message_exit_container(m), "settings");
    check(sd_bus_message_exit_container(m), "settings");
  }
  check(r, "settings");
  return {method, mode};
}

}  // namespace

std::string systemBusAddress() {
  const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as unset.
  if (set && *set) return set;
  return "unix:path=/run/dbus/system_bus_socket";
}

bool isSharingConnectionSetting(const std::string& ipv4Method, const std::string& wifiMode) {
  return ipv4Method == "shared" || wifiMode == "ap";
}

NetworkManagerSharing networkManagerSharingInterfaces(const std::string& busAddress, std::chrono::milliseconds budget) {
  NetworkManagerSharing result;
  try {
    Session bus(busAddress, budget);
    auto active = bus.property(kRoot, kService, "ActiveConnections", "ao");
    auto connections = readObjectPaths(active.get(), kMaxActiveConnections, "ActiveConnections");
    for (const auto& path : connections) {
      const char* activeInterface = "org.freedesktop.NetworkManager.Connection.Active";
      std::uint32_t state = 0;
      {
        auto reply = bus.property(path.c_str(), activeInterface, "State", "u");
        check(sd_bus_message_read_basic(reply.get(), 'u', &state), "State");
      }
      // Connections still coming up or going down are passed over before their settings are
      // fetched, which also saves budget.
      if (state != kActivated) continue;
      std::string settingsPath;
      {
        auto reply = bus.property(path.c_str(), activeInterface, "Connection", "o");
        const char* p = nullptr;
        check(sd_bus_message_read_basic(reply.get(), 'o', &p), "Connection");
        settingsPath = p ? p : "";
      }
      // D-Bus has no null object path; "/" is the usual way to say that there is none.
      if (settingsPath.empty() || settingsPath == "/") continue;
      auto settings = bus.call(settingsPath.c_str(), "org.freedesktop.NetworkManager.Settings.Connection", "GetSettings");
      auto [method, mode] = readSharingSettings(settings.get());
      if (!isSharingConnectionSetting(method, mode)) continue;
      auto devicesReply = bus.property(path.c_str(), activeInterface, "Devices", "ao");
      for (const auto& device : readObjectPaths(devicesReply.get(), kMaxDevicesPerConnection, "Devices")) {
        const char* deviceInterface = "org.freedesktop.NetworkManager.Device";
        // The IP interface is where the addresses live (it differs from the
        // device for PPP and some modems); empty while the device has none.
        std::string name;
        {
          auto reply = bus.property(device.c_str(), deviceInterface, "IpInterface", "s");
          name = readString(reply.get(), "IpInterface");
        }
        if (name.empty()) {
          auto reply = bus.property(device.c_str(), deviceInterface, "Interface", "s");
          name = readString(reply.get(), "Interface");
        }
        // A set, so an interface reached through several connections appears once. A device that
        // has neither name is skipped without failing the query.
        if (!name.empty()) result.interfaces.insert(name);
      }
    }
    // Set only after the last reply was read. No sharing connections is therefore a valid answer:
    // answered is true and the set is empty.
    result.answered = true;
  } catch (const Trouble& t) {
    // Drops what earlier connections added, so that a failure halfway never looks like a complete,
    // shorter list.
    result.interfaces.clear();
    result.problem = t.what();
  } catch (const std::exception& e) {
    // Catches the rest, such as a failed allocation, to keep the promise that nothing is thrown.
    result.interfaces.clear();
    result.problem = e.what();
  }
  return result;
}

}  // namespace quavel
