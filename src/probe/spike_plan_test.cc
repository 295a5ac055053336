/*
 * Tests the probe's argument parser, configuration loader and plan builder through their public
 * entry points, largely as tables that pair an input with the exact error text or plan expected.
 * The spikeText helper turns a thrown SpikeError into its text, so rows that succeed and rows that
 * fail share one comparison. Configuration rows start from one valid JSON object, change it, write
 * it to a file in a directory of the test's own and load it back. Plan tests pass hand-built
 * configurations and network snapshots to SpikePlan::make, so the expected results do not depend
 * on the interfaces of the machine running them.
 */
#include "probe/spike_plan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "probe/strict_json.h"

namespace quavel {
namespace {

namespace fs = std::filesystem;

// The error text of `f`, or "" when it did not throw a SpikeError.
std::string spikeText(const std::function<void()>& f) {
  // Other exception types are let through and gtest reports them as a failure, so a JSON or system
  // error cannot be mistaken for the "" that stands for success.
  try {
    f();
  } catch (const SpikeError& error) {
    return error.describe();
  }
  return "";
}

// The message ends with the offending word exactly as it was typed, so each row appends that word.
const std::string kIncomplete = "Unknown, repeated, or incomplete option: ";
const std::string kPortText = "Port must be an integer in 0...65535";

// The row with "--mode" directly before "--config" must blame "--mode": a word that is itself an
// option is not taken as a value. "-1" does count as a value and reaches the port check. The port
// rows cover one past the 16-bit maximum, signs, trailing letters and a number too long for 64
// bits, which must give the same text instead of wrapping around.
TEST(SpikeArgumentsTest, RulesTable) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{}, std::string(SpikeArguments::usage)},
      {{"run", "--config", "c"}, std::string(SpikeArguments::usage)},
      {{"PLAN", "--config", "c"}, std::string(SpikeArguments::usage)},
      {{"plan"}, "--config is required"},
      {{"serve", "--config", "c", "--port"}, kIncomplete + "--port"},
      {{"plan", "--config", "a", "--config", "b"}, kIncomplete + "--config"},
      {{"plan", "--mode", "--config", "c"}, kIncomplete + "--mode"},
      {{"plan", "stray", "--config", "c"}, kIncomplete + "stray"},
      {{"plan", "--config", ""}, kIncomplete + "--config"},
      {{"plan", "--Config", "c"}, kIncomplete + "--Config"},
      {{"plan", "--mode", "uplink"}, "--config is required"},
      {{"plan", "--config", "c", "--port", "65536"}, kPortText},
      {{"plan", "--config", "c", "--port", "-1"}, kPortText},
      {{"plan", "--config", "c", "--port", "+80"}, kPortText},
      {{"plan", "--config", "c", "--port", "8a"}, kPortText},
      {{"plan", "--config", "c", "--port", "99999999999999999999"}, kPortText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spikeText([&] { SpikeArguments a(c.words); }), c.error) << ::testing::PrintToString(c.words);
  }
}

TEST(SpikeArgumentsTest, ValuesAreKeptAndPortsParsed) {
  // Both ends of the range are legal, and a leading zero does not switch to octal: "08080" is
  // 8080.
  const std::pair<std::string, int> ports[] = {{"65535", 65535}, {"0", 0}, {"08080", 8080}};
  for (const auto& [text, value] : ports) {
    SpikeArguments a({"serve", "--port", text, "--config", "/etc/p.json"});
    // The fatal form is needed because the next line dereferences the optional.
    ASSERT_TRUE(a.port);
    EXPECT_EQ(*a.port, value);
  }
  // Neither "alias:X" nor "not-checked" is usable in a plan, yet parsing keeps both as given.
  // Judging them needs the configuration and the network snapshot, which only SpikePlan::make
  // receives.
  SpikeArguments a({"plan", "--config", "rel/conf.json", "--mode", "alias:X", "--bind-address", "not-checked"});
  EXPECT_EQ(a.command, "plan");
  // A relative path is anchored at the working directory of the process.
  EXPECT_EQ(a.configURL, fs::current_path() / "rel/conf.json");
  EXPECT_EQ(a.mode, "alias:X");
  EXPECT_EQ(a.bindAddress, "not-checked");
  EXPECT_FALSE(a.port);
}

class SpikeConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the binary apart, and the test name separates the
    // tests within one run.
    dir_ = fs::temp_directory_path() / ("probe-config-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call replaces conf.json, so nothing from an earlier row remains. The temporary stream is
  // destroyed at the end of its statement, which flushes the text before the path is handed to the
  // loader. Binary mode keeps the byte count exact, which the size test relies on.
  fs::path write(const std::string& text) {
    fs::path file = dir_ / "conf.json";
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  fs::path dir_;
};

// nlohmann reads the outer braces as an object because each element is a pair starting with a
// string. The two candidate addresses stay an array because they are plain strings and not pairs.
// Tests change this base, so it must satisfy all the rules itself, including that the mode's
// address is among the candidates.
nlohmann::ordered_json validConfig() {
  return {{"addressMode", "alias:203.0.113.1"},
          {"httpPort", 8080},
          {"aliasCandidates", {"203.0.113.1", "198.51.100.7"}},
          {"webRoot", "../web"},
          {"observationsDirectory", "/var/tmp/obs"}};
}

TEST_F(SpikeConfigurationTest, RulesTable) {
  const std::string kFields = "Missing or unknown configuration fields";
  const std::string kInvalid = "Invalid configuration value";
  const std::string kMode = "Mode must be uplink or alias:<configured-address>";
  // Most rows break a single rule in an otherwise valid configuration, so the expected text can be
  // tied to that rule. An empty error means that the load must succeed.
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> change;
    std::string error;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"uplink", [](auto& c) { c["addressMode"] = "uplink"; }, ""},
      {"port 0", [](auto& c) { c["httpPort"] = 0; }, ""},
      {"port 65535", [](auto& c) { c["httpPort"] = 65535; }, ""},
      {"sixth member", [](auto& c) { c["extra"] = true; }, kFields},
      {"missing member", [](auto& c) { c.erase("webRoot"); }, kFields},
      {"port 65536", [](auto& c) { c["httpPort"] = 65536; }, kInvalid},
      {"port -1", [](auto& c) { c["httpPort"] = -1; }, kInvalid},
      {"no candidates", [](auto& c) { c["aliasCandidates"] = nlohmann::ordered_json::array(); }, kInvalid},
      {"equal candidates", [](auto& c) { c["aliasCandidates"] = {"203.0.113.1", "203.0.113.1"}; }, kInvalid},
      {"first octet 0", [](auto& c) { c["aliasCandidates"].push_back("0.1.2.3"); }, kInvalid},
      {"first octet 224", [](auto& c) { c["aliasCandidates"].push_back("224.0.0.1"); }, kInvalid},
      {"three octets", [](auto& c) { c["aliasCandidates"].push_back("10.0.1"); }, kInvalid},
      {"empty candidate", [](auto& c) { c["aliasCandidates"].push_back(""); }, kInvalid},
      {"trailing space", [](auto& c) { c["aliasCandidates"].push_back("10.0.0.1 "); }, kInvalid},
      {"empty webRoot", [](auto& c) { c["webRoot"] = ""; }, kInvalid},
      {"empty observations", [](auto& c) { c["observationsDirectory"] = ""; }, kInvalid},
      {"alias not a candidate", [](auto& c) { c["addressMode"] = "alias:192.0.2.9"; }, kMode},
      {"upper-case uplink", [](auto& c) { c["addressMode"] = "Uplink"; }, kMode},
      {"upper-case alias", [](auto& c) { c["addressMode"] = "ALIAS:203.0.113.1"; }, kMode},
      // Value rules come in order: the port is judged before the mode.
      {"bad port and bad mode", [](auto& c) { c["httpPort"] = 70000; c["addressMode"] = "x"; }, kInvalid},
  };
  for (const auto& c : cases) {
    // A new copy for each row keeps one row's change from leaking into the next.
    auto config = validConfig();
    c.change(config);
    const fs::path file = write(config.dump());
    EXPECT_EQ(spikeText([&] { SpikeConfiguration::load(file); }), c.error) << c.name;
  }
}

TEST_F(SpikeConfigurationTest, TypeAndSyntaxErrorsPassThrough) {
  // These members are present, so the field check passes and the typed readers have to object. A
  // null webRoot therefore counts as a wrong type and not as a missing member, and 80.5 is refused
  // for its fraction although it lies within the port range.
  const std::pair<const char*, std::function<void(nlohmann::ordered_json&)>> typeErrors[] = {
      {"port as string", [](auto& c) { c["httpPort"] = "8080"; }},
      {"port as fraction", [](auto& c) { c["httpPort"] = 80.5; }},
      {"candidate as number", [](auto& c) { c["aliasCandidates"] = {1}; }},
      {"webRoot null", [](auto& c) { c["webRoot"] = nullptr; }},
  };
  for (const auto& [name, change] : typeErrors) {
    auto config = validConfig();
    change(config);
    const fs::path file = write(config.dump());
    EXPECT_THROW(SpikeConfiguration::load(file), JSONDecodingError) << name;
  }
  // An array is well-formed JSON, so this is a SpikeError about fields and not a syntax error.
  EXPECT_EQ(spikeText([&] { SpikeConfiguration::load(write("[1,2]")); }), "Missing or unknown configuration fields");
  EXPECT_THROW(SpikeConfiguration::load(write("{\"addressMode\":")), JSONSyntaxError);
  EXPECT_THROW(SpikeConfiguration::load(dir_ / "missing.json"), std::system_error);
  // EXPECT_THROW could not look at the error code, so the exception is caught by hand, and
  // ADD_FAILURE covers the case where nothing is thrown. The code must be EISDIR, which tells a
  // directory apart from a missing file.
  try {
    SpikeConfiguration::load(dir_);
    ADD_FAILURE() << "a directory was read as a configuration";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EISDIR);
  }
}

TEST_F(SpikeConfigurationTest, SizeLimitComesBeforeParsing) {
  std::string text = validConfig().dump();
  // Whitespace after the closing brace is legal JSON, so the padding brings the file to exactly
  // the limit without making it invalid. The subtraction is unsigned and needs the base text to be
  // shorter than the limit.
  text += std::string(SpikeConfiguration::sizeLimit - text.size(), ' ');
  // Comparing with the literal makes a change of sizeLimit show up here.
  ASSERT_EQ(text.size(), 65536u);
  EXPECT_EQ(spikeText([&] { SpikeConfiguration::load(write(text)); }), "");
  // One byte more fails on size, even though that byte would break the JSON.
  EXPECT_EQ(spikeText([&] { SpikeConfiguration::load(write(text + "x")); }), "Configuration too large");
}

TEST_F(SpikeConfigurationTest, PathsResolveAgainstTheConfigurationDirectory) {
  // "../web" against "/opt/probe/conf" climbs one level to "/opt/probe/web", while the absolute
  // observations path ignores the directory.
  auto c = SpikeConfiguration::parse(validConfig().dump(), "/opt/probe/conf");
  EXPECT_EQ(c.webRoot, fs::path("/opt/probe/web"));
  EXPECT_EQ(c.observationsDirectory, fs::path("/var/tmp/obs"));
  EXPECT_EQ(c.httpPort, 8080);
  EXPECT_EQ(c.addressMode, "alias:203.0.113.1");
  EXPECT_EQ(c.aliasCandidates, (std::vector<std::string>{"203.0.113.1", "198.51.100.7"}));
  auto config = validConfig();
  // The "b/.." pair cancels out and the single dots vanish, which leaves "a/web" below the
  // configuration directory.
  config["webRoot"] = "./a/./b/../web";
  EXPECT_EQ(SpikeConfiguration::parse(config.dump(), "/opt/probe/conf").webRoot, fs::path("/opt/probe/conf/a/web"));
}

// --- the plan ---

SpikeConfiguration configuration(const std::string& mode = "uplink") {
  // Filled in directly, so the checks made by load and parse do not run on these values.
  SpikeConfiguration c;
  c.addressMode = mode;
  c.httpPort = 8080;
  c.aliasCandidates = {"203.0.113.1", "198.51.100.7"};
  c.webRoot = "/w";
  c.observationsDirectory = "/o";
  return c;
}

NetworkSnapshot snapshot(std::vector<std::string> sharing, std::map<std::string, std::string> extra = {},
                         bool uplink = true) {
  NetworkSnapshot s;
  // Without an uplink only these two fields stay empty; the wlan0 address remains in the local
  // address map.
  if (uplink) {
    s.uplinkInterface = "wlan0";
    s.uplinkAddress = "192.168.1.20";
  }
  s.localAddresses = {{"127.0.0.1", "lo"}, {"192.168.1.20", "wlan0"}, {"192.168.2.1", "br0"}};
  // Assignment by key means that an extra entry replaces a fixed one with the same address.
  for (auto& [a, i] : extra) s.localAddresses[a] = i;
  s.sharingInterfaces = std::move(sharing);
  return s;
}

// A sharing interface is chosen only when the snapshot lists exactly one. With none or two, alias
// mode reports a blocker and proposes nothing, while uplink mode carries on without a blocker. An
// alias held by another interface also blocks, although br0 is still reported as the sharing
// interface.
TEST(SpikePlanTest, BranchesTable) {
  const std::string kAlias = "alias:203.0.113.1";
  // The two commands differ only in the verb, so the rollback removes exactly the address that the
  // proposal adds. The /32 covers that single address.
  const std::vector<std::string> add = {"/sbin/ip", "addr", "add", "203.0.113.1/32", "dev", "br0"};
  const std::vector<std::string> del = {"/sbin/ip", "addr", "del", "203.0.113.1/32", "dev", "br0"};
  const std::string kNoUnique = "No unique Internet Sharing interface detected; no alias commands proposed";
  struct Case {
    const char* name;
    std::string mode;
    NetworkSnapshot network;
    std::optional<std::string> bind;
    std::string bindAddress;
    std::optional<std::string> sharing;
    std::vector<std::vector<std::string>> proposed, rollback;
    std::vector<std::string> blockers;
  } cases[] = {
      {"alias already on the sharing interface", kAlias, snapshot({"br0"}, {{"203.0.113.1", "br0"}}), {},
       "203.0.113.1", "br0", {}, {}, {}},
      {"alias on another interface", kAlias, snapshot({"br0"}, {{"203.0.113.1", "en0"}}), {}, "203.0.113.1", "br0",
       {}, {}, {"Alias already belongs to another interface: en0"}},
      {"alias unassigned", kAlias, snapshot({"br0"}), {}, "203.0.113.1", "br0", {add}, {del}, {}},
      {"alias with no sharing interface", kAlias, snapshot({}), {}, "203.0.113.1", {}, {}, {}, {kNoUnique}},
      {"alias with two sharing interfaces", kAlias, snapshot({"br0", "br1"}), {}, "203.0.113.1", {}, {}, {},
       {kNoUnique}},
      {"alias decides commands under an explicit binding", kAlias, snapshot({"br0"}), "127.0.0.1", "127.0.0.1",
       "br0", {add}, {del}, {}},
      {"uplink with two sharing interfaces", "uplink", snapshot({"br0", "br1"}), {}, "192.168.1.20", {}, {}, {}, {}},
      {"uplink with one sharing interface", "uplink", snapshot({"br0"}), {}, "192.168.1.20", "br0", {}, {}, {}},
      {"uplink bound on loopback", "uplink", snapshot({}, {}, false), "127.0.0.1", "127.0.0.1", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The configuration itself says uplink, so the alias rows reach their branch through the mode
    // override.
    SpikePlan p = SpikePlan::make(configuration(), c.network, c.mode, c.bind, std::nullopt);
    EXPECT_EQ(p.addressMode, c.mode) << c.name;
    EXPECT_EQ(p.bindAddress, c.bindAddress) << c.name;
    EXPECT_EQ(p.explicitQABinding, c.bind.has_value()) << c.name;
    EXPECT_EQ(p.sharingInterface, c.sharing) << c.name;
    EXPECT_EQ(p.proposedCommands, c.proposed) << c.name;
    EXPECT_EQ(p.rollbackCommands, c.rollback) << c.name;
    EXPECT_EQ(p.blockers, c.blockers) << c.name;
    // The uplink address is reported in alias mode too, and is absent on both sides in the row
    // without an uplink.
    EXPECT_EQ(p.uplinkAddress, c.network.uplinkAddress) << c.name;
    EXPECT_EQ(p.httpPort, 8080) << c.name;
  }
}

TEST(SpikePlanTest, FailuresTable) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    NetworkSnapshot network;
    std::optional<std::string> bind;
    std::string error;
  } cases[] = {
      {"no lease in uplink mode", {}, snapshot({}, {}, false), {},
       "Uplink has no IPv4 lease; select an assigned local address with --bind-address"},
      {"mode not configured", std::string("alias:192.0.2.1"), snapshot({}), {},
       "Mode must be uplink or alias:<configured-address>"},
      {"mode in other case", std::string("UPLINK"), snapshot({}), {},
       "Mode must be uplink or alias:<configured-address>"},
      {"all-zero bind address", {}, snapshot({}), std::string("0.0.0.0"), "Binding requires a unicast IPv4 address"},
      {"broadcast bind address", {}, snapshot({}), std::string("255.255.255.255"),
       "Binding requires a unicast IPv4 address"},
      {"host name", {}, snapshot({}), std::string("localhost"), "Binding requires a unicast IPv4 address"},
      {"unassigned explicit address", {}, snapshot({}), std::string("10.9.9.9"),
       "QA bind address is not assigned locally"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spikeText([&] { SpikePlan::make(configuration(), c.network, c.mode, c.bind, std::nullopt); }), c.error)
        << c.name;
  }
}

TEST(SpikePlanTest, CommandLineOverridesAndEncodedForm) {
  // Port 0 is a present value and not an absent one, so it must win over the configured 8080.
  SpikePlan p = SpikePlan::make(configuration("uplink"), snapshot({"br0"}), std::string("alias:198.51.100.7"),
                                std::nullopt, std::uint16_t{0});
  EXPECT_EQ(p.addressMode, "alias:198.51.100.7");
  EXPECT_EQ(p.bindAddress, "198.51.100.7");
  EXPECT_EQ(p.httpPort, 0);
  // Comparing the whole text fixes the member order as well as the values. Passing false leaves
  // the slashes in "/sbin/ip" unescaped.
  EXPECT_EQ(encodeJSON(p.encode(), false),
            R"({"scope":"M1a-diagnostic","dryRun":true,"addressMode":"alias:198.51.100.7","bindAddress":"198.51.100.7",)"
            R"("httpPort":0,"uplinkInterface":"wlan0","uplinkAddress":"192.168.1.20","sharingInterface":"br0",)"
            R"("explicitQABinding":false,"proposedCommands":[["/sbin/ip","addr","add","198.51.100.7/32","dev","br0"]],)"
            R"("rollbackCommands":[["/sbin/ip","addr","del","198.51.100.7/32","dev","br0"]],"blockers":[]})");

  // Without an uplink the optional members are left out, never null.
  SpikePlan q = SpikePlan::make(configuration(), snapshot({}, {}, false), std::nullopt, std::string("127.0.0.1"),
                                std::nullopt);
  // Empty lists are still written as [], unlike the absent optionals.
  EXPECT_EQ(encodeJSON(q.encode(), false),
            R"({"scope":"M1a-diagnostic","dryRun":true,"addressMode":"uplink","bindAddress":"127.0.0.1",)"
            R"("httpPort":8080,"explicitQABinding":true,"proposedCommands":[],"rollbackCommands":[],"blockers":[]})");
}

}  // namespace
}  // namespace quavel
