/*
 * Pins the command line's results and exact error texts, then the check report, the start binding
 * and the JSON form built on them. Configurations for the host checks are made by the real parser,
 * so those tests also depend on its defaults. The network is replaced by a fake that runs a
 * supplied function, which either returns a fixed snapshot or throws. Error texts and printed JSON
 * are compared literally, so a change of wording or spacing has to be made here too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "host/host_check.h"
#include "host/host_configuration.h"

namespace quavel {
namespace {

using Args = std::vector<std::string>;
using Case = HostConfigurationError::Case;

// The port is written as a number instead of defaultPort, so changing the constant fails here.
TEST(HostConfiguration, DefaultsWithoutArguments) {
  auto c = HostConfiguration::parse({});
  EXPECT_EQ(c.mode, HostMode::run);
  EXPECT_FALSE(c.requestedAddress);
  EXPECT_EQ(c.port, 8766);
  EXPECT_FALSE(c.ephemeralPortRequested);
  EXPECT_FALSE(c.autostart);
  EXPECT_FALSE(c.qaStatePath);
}

TEST(HostConfiguration, ParsesEveryOption) {
  // The options are deliberately not in the order of the usage text, and "00080" shows that
  // leading zeros are read as decimal, not octal.
  auto c = HostConfiguration::parse(
      {"--autostart", "--qa-state", "/tmp/state.json", "--check", "--bind-address", "192.0.2.1", "--port", "00080"});
  EXPECT_EQ(c.mode, HostMode::check);
  EXPECT_EQ(c.requestedAddress, "192.0.2.1");
  EXPECT_EQ(c.port, 80);
  EXPECT_FALSE(c.ephemeralPortRequested);
  EXPECT_TRUE(c.autostart);
  EXPECT_EQ(c.qaStatePath, "/tmp/state.json");
  EXPECT_EQ(HostConfiguration::parse({"--help"}).mode, HostMode::help);
  EXPECT_EQ(HostConfiguration::parse({"--qa-dual-capture"}).mode, HostMode::qaDualCapture);
  // Zero is a valid port and also sets the ephemeral flag, which the default port and "00080"
  // leave false.
  auto zero = HostConfiguration::parse({"--port", "0"});
  EXPECT_EQ(zero.port, 0);
  EXPECT_TRUE(zero.ephemeralPortRequested);
  EXPECT_EQ(HostConfiguration::parse({"--port", "65535"}).port, 65535);
  // The QA path is kept as given, without checks.
  EXPECT_EQ(HostConfiguration::parse({"--qa-state", "rel/../x y"}).qaStatePath, "rel/../x y");
}

// Each row gives arguments, the expected error case and the whole message. Rows with two faults
// show which is met first: "--port x --verbose" fails on the port, while the reverse order fails
// on the unknown option.
TEST(HostConfiguration, RefusesWithTheExactTextsFirstErrorWins) {
  const std::string portText = "--port must be an integer in 0...65535";
  const std::string addressText = "--bind-address requires an explicit unicast IPv4 literal, not ";
  const struct {
    Args args;
    Case kind;
    std::string text;
  } cases[] = {
      {{"--check", "--help"}, Case::usage, "Repeated mode option: --help"},
      {{"--check", "--check"}, Case::usage, "Repeated mode option: --check"},
      {{"--help", "--qa-dual-capture"}, Case::usage, "Repeated mode option: --qa-dual-capture"},
      {{"--autostart", "--autostart"}, Case::usage, "Repeated option: --autostart"},
      {{"--verbose"}, Case::usage, "Unknown option: --verbose"},
      {{"--port=8766"}, Case::usage, "Unknown option: --port=8766"},
      {{"-h"}, Case::usage, "Unknown option: -h"},
      {{"8766"}, Case::usage, "Unknown option: 8766"},
      {{""}, Case::usage, "Unknown option: "},
      {{"--port"}, Case::usage, "Missing value for --port"},
      {{"--port", "--check"}, Case::usage, "Missing value for --port"},
      {{"--port", ""}, Case::usage, "Missing value for --port"},
      {{"--bind-address"}, Case::usage, "Missing value for --bind-address"},
      {{"--qa-state", "--x"}, Case::usage, "Missing value for --qa-state"},
      {{"--qa-state"}, Case::usage, "Missing value for --qa-state"},
      // missing value comes before repeat, repeat before the value's check
      {{"--port", "1", "--port"}, Case::usage, "Missing value for --port"},
      {{"--bind-address", "192.0.2.1", "--bind-address", "bad"}, Case::usage, "Repeated option: --bind-address"},
      {{"--port", "1", "--port", "x"}, Case::usage, "Repeated option: --port"},
      {{"--qa-state", "a", "--qa-state", "b"}, Case::usage, "Repeated option: --qa-state"},
      {{"--port", "65536"}, Case::port, portText},
      {{"--port", "+80"}, Case::port, portText},
      {{"--port", "-1"}, Case::port, portText},
      {{"--port", "8a"}, Case::port, portText},
      {{"--port", "99999999999999999999"}, Case::port, portText},
      {{"--port", " 80"}, Case::port, portText},
      {{"--bind-address", "010.0.0.1"}, Case::address, addressText + "010.0.0.1"},
      {{"--bind-address", "0.1.2.3"}, Case::address, addressText + "0.1.2.3"},
      {{"--bind-address", "224.0.0.1"}, Case::address, addressText + "224.0.0.1"},
      {{"--bind-address", "localhost"}, Case::address, addressText + "localhost"},
      {{"--port", "x", "--verbose"}, Case::port, portText},
      {{"--verbose", "--port", "x"}, Case::usage, "Unknown option: --verbose"},
  };
  // A row that parses without an error is recorded as a failure and the loop goes on, so one run
  // shows every bad row. An exception of another type would leave the loop and end the test.
  for (const auto& c : cases) {
    try {
      HostConfiguration::parse(c.args);
      ADD_FAILURE() << "accepted: " << testing::PrintToString(c.args);
    } catch (const HostConfigurationError& e) {
      // The case is checked apart from the text, since callers can tell errors apart by either
      // one.
      EXPECT_EQ(e.value(), c.kind) << c.text;
      EXPECT_EQ(e.describe(), c.text);
      EXPECT_STREQ(e.what(), c.text.c_str());
    }
  }
}

TEST(HostConfiguration, UsageIsEightLinesWithoutFinalBreak) {
  const auto& u = HostConfiguration::usage;
  // The total length catches an edit anywhere in the text, including the lines not compared below.
  // Seven breaks with none at the end make eight lines.
  EXPECT_EQ(u.size(), 706u);
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 7);
  EXPECT_NE(u.back(), '\n');
  EXPECT_EQ(u.substr(0, u.find('\n')),
            "Usage: Quavel [--help] [--check] [--autostart] [--bind-address <assigned IPv4>] [--port <0...65535>]");
  EXPECT_NE(u.find("\n  --port           0...65535; default 8766, 0 asks the kernel for a local QA port"),
            std::string::npos);
}

// Stands in for the system's network by overriding snapshot() alone; snapshotFor(), which
// binding() calls, is left to the base class. The supplied function runs anew on each snapshot, so
// a throwing one fails every time.
class FixedNetwork final : public NetworkObserving {
 public:
  explicit FixedNetwork(std::function<NetworkSnapshot()> make) : make_(std::move(make)) {}
  NetworkSnapshot snapshot() const override {
    ++calls;
    return make_();
  }
  // Mutable because snapshot() is const but has to count its calls.
  mutable int calls = 0;

 private:
  std::function<NetworkSnapshot()> make_;
};

NetworkSnapshot hostNetwork() {
  NetworkSnapshot s;
  s.uplinkInterface = "usb0";
  s.uplinkAddress = "198.51.100.7";
  s.localAddresses = {{"127.0.0.1", "lo"}, {"198.51.100.7", "usb0"}, {"192.0.2.1", "br0"}};
  s.sharingInterfaces = {"br0"};
  return s;
}

// The third state stays notProbed without causing a blocker, because report() reads just the
// screen recording and accessibility states.
const PermissionSnapshot granted{PermissionState::authorized, PermissionState::authorized, PermissionState::notProbed};

// Walks through combinations of address, network, permissions and parking. The expected lists are
// ordered, so they also fix the sequence network, address, screen recording, accessibility,
// parking.
TEST(HostCheck, ReportsBlockersInOrderWithNotes) {
  using B = HostBlocker;
  using S = PermissionState;
  FixedNetwork up(hostNetwork);
  // Throws the project's own error type, so the note must contain the text that
  // printableDescription() takes from describe().
  FixedNetwork down([]() -> NetworkSnapshot { throw SpikeError::invalid("Default IPv4 route interface unavailable"); });
  const struct {
    const char* what;
    Args args;
    // A pointer lets rows share the two fakes, and the loop compares it with &up to know which
    // uplink values to expect.
    const FixedNetwork* network;
    PermissionSnapshot permissions;
    bool parking;
    std::vector<B> blockers;
    std::vector<std::string> notes;
    std::optional<std::string> bindAddress, interfaceName;
    bool canStart;
  } cases[] = {
      {"unobservable, no address", {"--check"}, &down, granted, true,
       {B::networkUnobservable, B::addressNotSelected},
       {"local network could not be observed: Default IPv4 route interface unavailable",
        "--bind-address is required; the host does not choose one"},
       std::nullopt, std::nullopt, false},
      {"unobservable with address", {"--bind-address", "192.0.2.1"}, &down, granted, true,
       {B::networkUnobservable},
       {"local network could not be observed: Default IPv4 route interface unavailable"},
       std::nullopt, std::nullopt, false},
      {"assigned, all granted", {"--check", "--bind-address", "192.0.2.1"}, &up, granted, true, {}, {},
       "192.0.2.1", "br0", true},
      {"screen recording denied", {"--bind-address", "192.0.2.1"}, &up, {S::denied, S::authorized, S::notProbed},
       true, {B::screenRecording}, {"not granted on the X display"}, "192.0.2.1", "br0", true},
      {"not probed, parking unresolved", {"--bind-address", "192.0.2.1"}, &up,
       {S::notProbed, S::notProbed, S::denied}, false,
       {B::screenRecording, B::accessibility, B::parkingEvidenceUnavailable},
       {"no OS query; determined by the actual bind result", "no OS query; determined by the actual bind result",
        "gear judgment is delegated to the vehicle browser; this host does not gate on it"},
       "192.0.2.1", "br0", true},
      {"unassigned", {"--bind-address", "203.0.113.9"}, &up, {S::authorized, S::denied, S::notProbed}, true,
       {B::addressNotAssigned, B::accessibility},
       {"203.0.113.9 is not assigned to any local interface", "not granted on the X display"}, std::nullopt,
       std::nullopt, false},
      {"no address", {}, &up, granted, true, {B::addressNotSelected},
       {"--bind-address is required; the host does not choose one"}, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto config = HostConfiguration::parse(c.args);
    auto r = HostCheck::report(config, *c.network, c.permissions, c.parking);
    EXPECT_EQ(r.blockers, c.blockers) << c.what;
    EXPECT_EQ(r.notes, c.notes) << c.what;
    EXPECT_EQ(r.bindAddress, c.bindAddress) << c.what;
    EXPECT_EQ(r.interfaceName, c.interfaceName) << c.what;
    // Rows with permission or parking blockers still expect true here as long as the address was
    // found.
    EXPECT_EQ(r.canStart(), c.canStart) << c.what;
    EXPECT_EQ(r.mode, std::string(rawValue(config.mode))) << c.what;
    // Uplink values are expected even where the address is missing or unassigned, since report()
    // copies them before it looks at the address.
    if (c.network == &up) {
      EXPECT_EQ(r.uplinkAddress, "198.51.100.7") << c.what;
      EXPECT_EQ(r.uplinkInterface, "usb0") << c.what;
    } else {
      // A failed snapshot must leave both uplink fields empty.
      EXPECT_FALSE(r.uplinkAddress || r.uplinkInterface) << c.what;
    }
  }
}

// Covers the ways a start binding can end: success, no address, an address on no interface, and an
// error from the network itself.
TEST(HostCheck, BindingRefusesMissingOrVanishedAddressAndPassesNetworkErrors) {
  FixedNetwork up(hostNetwork);
  // The requested port 0 must come back unchanged, as no port is picked at this stage.
  auto binding = HostCheck::binding(HostConfiguration::parse({"--bind-address", "192.0.2.1", "--port", "0"}), up);
  EXPECT_EQ(binding, (SignalingBinding{"192.0.2.1", 0}));
  // Loopback is accepted like any other assigned address, and leaving out the port gives the
  // default.
  EXPECT_EQ(HostCheck::binding(HostConfiguration::parse({"--bind-address", "127.0.0.1"}), up).port, 8766);

  // Clears the count so that the two successful bindings above do not hide a call made below.
  up.calls = 0;
  try {
    HostCheck::binding(HostConfiguration::parse({}), up);
    ADD_FAILURE();
  } catch (const HostConfigurationError& e) {
    // Error equality covers the case and the message, so one comparison checks both.
    EXPECT_EQ(e, HostConfigurationError::address("--bind-address is required before start"));
  }
  EXPECT_EQ(up.calls, 0);  // the network is not consulted without an address
  try {
    HostCheck::binding(HostConfiguration::parse({"--bind-address", "203.0.113.9"}), up);
    ADD_FAILURE();
  } catch (const HostConfigurationError& e) {
    EXPECT_EQ(e, HostConfigurationError::address("203.0.113.9 is not assigned to any local interface"));
  }
  FixedNetwork down([]() -> NetworkSnapshot { throw SpikeError::invalid("Default IPv4 route interface unavailable"); });
  try {
    HostCheck::binding(HostConfiguration::parse({"--bind-address", "192.0.2.1"}), down);
    // Reaching this line means nothing was thrown. An error converted to HostConfigurationError
    // would not match the handler below and would fail the test as well.
    ADD_FAILURE();
  } catch (const SpikeError& e) {
    EXPECT_EQ(e.describe(), "Default IPv4 route interface unavailable");
  }
}

// The first report has no optional fields and the second has them all, so the separators are
// checked both when the first key is skipped and when it is present.
TEST(HostCheckReport, JsonHasSortedKeysSpacingAndEscapedSlashes) {
  HostCheckReport r;
  r.mode = "check";
  r.port = 8766;
  r.blockers = {HostBlocker::networkUnobservable, HostBlocker::addressNotSelected};
  r.notes = {"local network could not be observed: /sbin/x \"q\"\\\n\x01", "--bind-address is required"};
  EXPECT_EQ(r.json(),
            "{\n"
            "  \"blockers\" : [\n"
            "    \"networkUnobservable\",\n"
            "    \"addressNotSelected\"\n"
            "  ],\n"
            "  \"ephemeralPort\" : false,\n"
            "  \"mode\" : \"check\",\n"
            "  \"notes\" : [\n"
            "    \"local network could not be observed: \\/sbin\\/x \\\"q\\\"\\\\\\n\\u0001\",\n"
            "    \"--bind-address is required\"\n"
            "  ],\n"
            "  \"port\" : 8766\n"
            "}");
  // Its lists are empty, which must print as [] on the key's own line.
  HostCheckReport full;
  full.mode = "check";
  full.port = 0;
  full.ephemeralPort = true;
  full.bindAddress = "192.0.2.1";
  full.interfaceName = "br0";
  full.uplinkAddress = "198.51.100.7";
  full.uplinkInterface = "usb0";
  EXPECT_EQ(full.json(),
            "{\n"
            "  \"bindAddress\" : \"192.0.2.1\",\n"
            "  \"blockers\" : [],\n"
            "  \"ephemeralPort\" : true,\n"
            "  \"interfaceName\" : \"br0\",\n"
            "  \"mode\" : \"check\",\n"
            "  \"notes\" : [],\n"
            "  \"port\" : 0,\n"
            "  \"uplinkAddress\" : \"198.51.100.7\",\n"
            "  \"uplinkInterface\" : \"usb0\"\n"
            "}");
  // Round trips compare whole reports through the defaulted operator==, so a field that one side
  // forgets shows up when it differs from its default.
  EXPECT_EQ(HostCheckReport::fromJSON(r.json()), r);
  EXPECT_EQ(HostCheckReport::fromJSON(full.json()), full);
}

TEST(HostCheckReport, JsonRefusesTextThatIsNotUtf8AndDecodingRefusesUnknownBlockers) {
  HostCheckReport r;
  r.mode = "check";
  // The byte 0xff cannot occur in UTF-8. The space after it also ends the hex escape in the
  // literal.
  r.notes = {"bad \xff byte"};
  EXPECT_THROW(r.json(), std::invalid_argument);
  r.notes = {"한국어 ok"};
  EXPECT_NE(r.json().find("한국어 ok"), std::string::npos);
  // Every required key is present with the right type, so the unknown name "x" is the sole reason
  // for refusal.
  EXPECT_THROW(HostCheckReport::fromJSON(R"({"mode":"check","port":1,"ephemeralPort":false,"blockers":["x"],"notes":[]})"),
               std::invalid_argument);
  // Here just the port is wrong: 70000 is an unsigned number but does not fit in 16 bits.
  EXPECT_THROW(HostCheckReport::fromJSON(R"({"mode":"check","port":70000,"ephemeralPort":false,"blockers":[],"notes":[]})"),
               std::invalid_argument);
  // Well-formed JSON that is not an object has to be refused before any key is looked up.
  EXPECT_THROW(HostCheckReport::fromJSON("[]"), std::invalid_argument);
}

}  // namespace
}  // namespace quavel
