// A stand-in NetworkManager for tests, on a bus of the test's own: it owns the
// name org.freedesktop.NetworkManager and answers the few properties and the
// GetSettings call that the snapshot reads, for the connections given as
// arguments. Prints "ready" on standard output once the name is owned.
//
//   networkmanager_test_service BUS_ADDRESS ID:INTERFACE:IPV4_METHOD:WIFI_MODE:STATE ...
//
// WIFI_MODE empty means a wired connection; STATE is NetworkManager's active
// connection state (2 = activated).
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One connection from the command line with the three object paths it is served under. sd-bus
// holds a pointer to it as the user data of those objects, so it must stay at the same address
// while the bus runs.
struct Connection {
  std::string id, interface, method, mode;
  std::uint32_t state = 2;
  std::string activePath, settingsPath, devicePath;
};

// Held through unique_ptr so that growth of the vector moves only the pointers, not the Connection
// objects.
std::vector<std::unique_ptr<Connection>> connections;

// Keeps empty fields, which the wired form depends on: "lan:eth0:auto::2" gives five parts with
// the fourth empty. Empty text gives one empty part, never an empty vector.
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == at)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

// A property getter: sd-bus has already opened the variant in `reply`, so only the value is
// appended. After a failed append the remaining ones are skipped and the error is returned.
// Connections in any state are listed, which leaves the filtering by state to the client.
int activeConnections(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "o");
  for (const auto& c : connections)
    if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', c->activePath.c_str());
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// The property is an array, but each connection here has exactly one device.
int devices(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
  auto* c = static_cast<Connection*>(data);
  int r = sd_bus_message_open_container(reply, 'a', "o");
  if (r >= 0) r = sd_bus_message_append_basic(reply, 'o', c->devicePath.c_str());
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int settingsObject(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
  return sd_bus_message_append_basic(reply, 'o', static_cast<Connection*>(data)->settingsPath.c_str());
}

int state(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
  // For a number, append_basic takes a pointer to the value; for strings and object paths it takes
  // the text pointer itself.
  return sd_bus_message_append_basic(reply, 'u', &static_cast<Connection*>(data)->state);
}

int interfaceName(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
  return sd_bus_message_append_basic(reply, 's', static_cast<Connection*>(data)->interface.c_str());
}

// Writes one section entry, a name with its array of key and variant pairs, into a settings array
// the caller has opened. After a failure no further append runs and the first error is returned.
int appendSection(sd_bus_message* m, const char* name, const std::vector<std::pair<const char*, std::string>>& keys) {
  int r = sd_bus_message_open_container(m, 'e', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', name);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [key, value] : keys) {
    // The "s" between key and value gives the type inside the variant; sd-bus takes it from the
    // argument list.
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Builds the nested settings dictionary from the Connection in `data`. The sections other than
// ipv4 and wireless, and the extra keys, give the client entries it has to skip.
int getSettings(sd_bus_message* call, void* data, sd_bus_error*) {
  auto* c = static_cast<Connection*>(data);
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
  std::string type = c->mode.empty() ? "802-3-ethernet" : "802-11-wireless";
  if (r >= 0) r = appendSection(reply, "connection", {{"id", c->id}, {"type", type}, {"interface-name", c->interface}});
  // A wired connection has no wireless section at all, so the client meets a missing section and
  // not an empty mode.
  if (r >= 0 && !c->mode.empty()) r = appendSection(reply, "802-11-wireless", {{"mode", c->mode}, {"ssid-text", c->id}});
  if (r >= 0) r = appendSection(reply, "ipv4", {{"method", c->method}});
  if (r >= 0) r = sd_bus_message_close_container(reply);
  // Without a bus argument the message goes out on the bus it was created for. Sending takes its
  // own reference, so ours is dropped below whether or not it worked.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  // A positive result tells sd-bus that the call was handled and the reply already sent.
  return r < 0 ? r : 1;
}

// The tables tie D-Bus members to the handlers above. The offset of 0 in each property entry means
// a getter receives the registered user data unchanged, which is why the casts to Connection work.
// This table is registered without user data, and its getter reads the global list.
const sd_bus_vtable managerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveConnections", "ao", activeConnections, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable activeTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("State", "u", state, 0, 0),
    SD_BUS_PROPERTY("Connection", "o", settingsObject, 0, 0),
    SD_BUS_PROPERTY("Devices", "ao", devices, 0, 0),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable settingsTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSettings", "", "a{sa{sv}}", getSettings, 0),
    SD_BUS_VTABLE_END,
};
// Both names come from one getter, so the client gets the same interface whichever property it
// ends up using.
const sd_bus_vtable deviceTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Interface", "s", interfaceName, 0, 0),
    SD_BUS_PROPERTY("IpInterface", "s", interfaceName, 0, 0),
    SD_BUS_VTABLE_END,
};

// Expects a negative errno, as sd-bus returns it, and gives back the exit status for main to
// return.
int fail(const char* what, int r) {
  std::fprintf(stderr, "networkmanager_test_service: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The bus address alone is enough: with no connections the service answers with an empty
  // ActiveConnections array.
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUS_ADDRESS ID:INTERFACE:METHOD:MODE:STATE ...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    auto parts = split(argv[i], ':');
    if (parts.size() != 5) return 2;
    auto c = std::make_unique<Connection>();
    c->id = parts[0];
    c->interface = parts[1];
    c->method = parts[2];
    c->mode = parts[3];
    c->state = static_cast<std::uint32_t>(std::strtoul(parts[4].c_str(), nullptr, 10));
    // Numbers the paths from 1: the argument at i = 2 gets ".../ActiveConnection/1",
    // ".../Settings/1" and ".../Devices/1". The number keeps paths distinct even when two
    // connections have the same id.
    std::string n = std::to_string(i - 1);
    c->activePath = "/org/freedesktop/NetworkManager/ActiveConnection/" + n;
    c->settingsPath = "/org/freedesktop/NetworkManager/Settings/" + n;
    c->devicePath = "/org/freedesktop/NetworkManager/Devices/" + n;
    connections.push_back(std::move(c));
  }

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) return fail("connect", r);
  // All objects are registered before the name is requested, so a client that sees the name owned
  // finds every object in place.
  r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                               managerTable, nullptr);
  for (auto& c : connections) {
    if (r >= 0)
      r = sd_bus_add_object_vtable(bus, nullptr, c->activePath.c_str(),
                                   "org.freedesktop.NetworkManager.Connection.Active", activeTable, c.get());
    if (r >= 0)
      r = sd_bus_add_object_vtable(bus, nullptr, c->settingsPath.c_str(),
                                   "org.freedesktop.NetworkManager.Settings.Connection", settingsTable, c.get());
    if (r >= 0)
      r = sd_bus_add_object_vtable(bus, nullptr, c->devicePath.c_str(), "org.freedesktop.NetworkManager.Device",
                                   deviceTable, c.get());
  }
  if (r < 0) return fail("objects", r);
  r = sd_bus_request_name(bus, "org.freedesktop.NetworkManager", 0);
  if (r < 0) return fail("name", r);
  std::printf("ready\n");
  // Standard output to a pipe is fully buffered, so without the flush a test waiting for "ready"
  // would never see it.
  std::fflush(stdout);
  // Serves until an error ends the process. Queued work is drained before each wait, since
  // sd_bus_wait is for when nothing is left to process.
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("process", r);
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    // A signal that interrupts the wait is not a failure; the loop just goes round again.
    if (r < 0 && r != -EINTR) return fail("wait", r);
  }
}
