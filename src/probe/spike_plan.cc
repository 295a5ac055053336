/*
 * Turns command-line words and a JSON configuration into a plan that says where to bind and which
 * alias commands an operator could run. SpikeArguments reads the words, load and parse produce the
 * checked configuration, make combines both with a network snapshot, and encode writes the result.
 * Broken rules end in fail, which throws a SpikeError, while unreadable files and wrongly typed
 * members raise other exceptions. Alias problems found in the snapshot do not throw but are listed
 * in the plan as blockers.
 */
#include "probe/spike_plan.h"

#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "probe/strict_json.h"

namespace quavel {
namespace {

// Shared by the configured mode and the --mode override, since both go through aliasOfMode.
constexpr std::string_view kModeText = "Mode must be uplink or alias:<configured-address>";
constexpr std::string_view kAliasPrefix = "alias:";
// Alias commands are proposals shown to the operator, never run by this tool.
constexpr std::string_view kIpTool = "/sbin/ip";

// The noreturn mark lets aliasOfMode end in a call to this without a return statement.
[[noreturn]] void fail(std::string_view text) { throw SpikeError::invalid(std::string(text)); }

// A text shorter than the prefix is no error: substr stops at its end and the comparison is false.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The alias address of a valid mode ("" for uplink); throws the mode text otherwise.
std::string aliasOfMode(const std::string& mode, const std::vector<std::string>& candidates) {
  if (mode == "uplink") return "";
  if (startsWith(mode, kAliasPrefix)) {
    std::string address = mode.substr(kAliasPrefix.size());
    for (const auto& c : candidates) {
      if (c == address) return address;
    }
  }
  fail(kModeText);
}

// An absolute path ignores the base. Normalizing works on the text alone, so with base /etc/q the
// path "../web" becomes /etc/web without the disk being consulted.
std::filesystem::path resolveAgainst(const std::filesystem::path& base, const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = base / p;
  return p.lexically_normal();
}

}  // namespace

SpikeArguments::SpikeArguments(const std::vector<std::string>& words) {
  if (words.empty() || (words[0] != "plan" && words[0] != "serve")) fail(usage);
  command = words[0];

  std::optional<std::string> config;
  std::optional<std::string> portText;
  // Options come strictly in pairs of name and value, hence the step of 2 from the word after the
  // command.
  for (std::size_t i = 1; i < words.size(); i += 2) {
    const std::string& name = words[i];
    std::optional<std::string>* slot = nullptr;
    if (name == "--config") slot = &config;
    else if (name == "--mode") slot = &mode;
    else if (name == "--bind-address") slot = &bindAddress;
    else if (name == "--port") slot = &portText;
    const bool valueFollows = i + 1 < words.size();
    // The order of these tests matters: slot is checked before it is dereferenced, and
    // valueFollows before words[i + 1] is read. A value starting with "--" is taken for the next
    // option, so "--config --port" is refused as incomplete.
    if (!slot || slot->has_value() || !valueFollows || startsWith(words[i + 1], "--") || words[i + 1].empty()) {
      fail("Unknown, repeated, or incomplete option: " + name);
    }
    *slot = words[i + 1];
  }
  if (!config) fail("--config is required");
  if (portText) {
    std::uint32_t value = 0;
    for (char c : *portText) {
      if (c < '0' || c > '9') fail("Port must be an integer in 0...65535");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after every digit keeps value from overflowing however long the text is. For
      // "70000" it grows through 7, 70, 700 and 7000 and fails at 70000. The text is not empty
      // here, as the option loop refuses empty values.
      if (value > 65535) fail("Port must be an integer in 0...65535");
    }
    port = static_cast<std::uint16_t>(value);
  }
  // Made absolute so that the configuration's directory, the base for its relative paths, is
  // absolute too.
  configURL = std::filesystem::absolute(*config);
}

SpikeConfiguration SpikeConfiguration::load(const std::filesystem::path& file) {
  std::error_code statError;
  // Opening a directory for reading can succeed and fail only at the first read, so it is ruled
  // out beforehand with a clear reason.
  if (std::filesystem::is_directory(file, statError)) {
    throw std::system_error(EISDIR, std::generic_category(), "Could not read " + file.string());
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "Could not read " + file.string());
  }
  // Read one byte past the limit at most: a huge or endless file is refused
  // without being read whole.
  std::string text(sizeLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end early sets the eof and fail bits but not bad, so an ordinary short file
  // passes. The real length comes from gcount below.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "Could not read " + file.string());
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > sizeLimit) fail("Configuration too large");
  return parse(text, file.parent_path());
}

SpikeConfiguration SpikeConfiguration::parse(std::string_view text, const std::filesystem::path& directory) {
  // Repeated here because parse can also be called without load.
  if (text.size() > sizeLimit) fail("Configuration too large");
  const nlohmann::json root = parseStrictJSON(text);

  static const std::set<std::string> kFields = {"addressMode", "httpPort", "aliasCandidates", "webRoot",
                                                "observationsDirectory"};
  std::set<std::string> present;
  // Keys are collected only from an object. Any other value leaves the set empty and is refused by
  // the check below, before a member is looked up.
  if (root.is_object()) {
    for (const auto& [key, value] : root.items()) {
      (void)value;
      present.insert(key);
    }
  }
  if (!root.is_object() || present != kFields) fail("Missing or unknown configuration fields");

  // Decode every member before the value rules, so a type mismatch always wins.
  const std::string addressMode = decodeString(root["addressMode"], "addressMode");
  const std::int64_t httpPort = decodeInt64(root["httpPort"], "httpPort");
  const nlohmann::json& candidatesValue = root["aliasCandidates"];
  if (!candidatesValue.is_array()) throw JSONDecodingError("Expected an array for \"aliasCandidates\"");
  std::vector<std::string> candidates;
  for (const auto& c : candidatesValue) candidates.push_back(decodeString(c, "aliasCandidates"));
  const std::string webRoot = decodeString(root["webRoot"], "webRoot");
  const std::string observations = decodeString(root["observationsDirectory"], "observationsDirectory");

  // Checked while still 64 bits wide, because the later cast to 16 bits would silently turn 65536
  // into 0.
  if (httpPort < 0 || httpPort > 65535) fail("Invalid configuration value");
  if (candidates.empty()) fail("Invalid configuration value");
  // A set drops repeats, so a smaller size means that a candidate is listed twice.
  if (std::set<std::string>(candidates.begin(), candidates.end()).size() != candidates.size()) {
    fail("Invalid configuration value");
  }
  for (const auto& c : candidates) {
    if (!isUnicastIPv4(c)) fail("Invalid configuration value");
  }
  if (webRoot.empty() || observations.empty()) fail("Invalid configuration value");
  // Called only for its exception. The configured mode must be valid even if --mode later replaces
  // it.
  aliasOfMode(addressMode, candidates);

  SpikeConfiguration configuration;
  configuration.addressMode = addressMode;
  configuration.httpPort = static_cast<std::uint16_t>(httpPort);
  configuration.aliasCandidates = std::move(candidates);
  configuration.webRoot = resolveAgainst(directory, webRoot);
  configuration.observationsDirectory = resolveAgainst(directory, observations);
  return configuration;
}

// Builds the plan from a checked configuration, with mode and port given on the command line
// taking precedence over it. Nothing is executed, and the snapshot is only read.
SpikePlan SpikePlan::make(const SpikeConfiguration& configuration, const NetworkSnapshot& network,
                          const std::optional<std::string>& mode, const std::optional<std::string>& bindAddress,
                          const std::optional<std::uint16_t>& port) {
  SpikePlan plan;
  plan.addressMode = mode.value_or(configuration.addressMode);
  const std::string alias = aliasOfMode(plan.addressMode, configuration.aliasCandidates);
  // An empty alias can only mean uplink, since candidates have passed the unicast check and are
  // not empty.
  const bool aliasMode = !alias.empty();

  // An explicit address wins over the alias, and the alias over the uplink address. The mode still
  // decides below whether alias commands are proposed.
  if (bindAddress) {
    plan.bindAddress = *bindAddress;
    plan.explicitQABinding = true;
  } else if (aliasMode) {
    plan.bindAddress = alias;
  } else if (network.uplinkAddress) {
    plan.bindAddress = *network.uplinkAddress;
  } else {
    fail("Uplink has no IPv4 lease; select an assigned local address with --bind-address");
  }
  if (!isUnicastIPv4(plan.bindAddress)) fail("Binding requires a unicast IPv4 address");
  // Only an explicit address must already be local. An alias may still be unassigned, which is the
  // case the proposed commands exist for.
  if (plan.explicitQABinding && !network.localAddresses.count(plan.bindAddress)) {
    fail("QA bind address is not assigned locally");
  }

  // Commands need one unambiguous device. With none or with two sharing interfaces, alias mode
  // records a blocker instead, and uplink mode goes on without either.
  if (network.sharingInterfaces.size() == 1) {
    const std::string& sharing = network.sharingInterfaces.front();
    plan.sharingInterface = sharing;
    if (aliasMode) {
      auto holder = network.localAddresses.find(alias);
      // There are three cases: an unassigned alias yields an add command and its matching del, one
      // held by another interface yields a blocker, and one already on the sharing interface needs
      // neither.
      if (holder == network.localAddresses.end()) {
        const std::string prefixed = alias + "/32";
        plan.proposedCommands.push_back({std::string(kIpTool), "addr", "add", prefixed, "dev", sharing});
        plan.rollbackCommands.push_back({std::string(kIpTool), "addr", "del", prefixed, "dev", sharing});
      } else if (holder->second != sharing) {
        plan.blockers.push_back("Alias already belongs to another interface: " + holder->second);
      }
    }
  } else if (aliasMode) {
    plan.blockers.push_back("No unique Internet Sharing interface detected; no alias commands proposed");
  }

  plan.httpPort = port.value_or(configuration.httpPort);
  plan.uplinkInterface = network.uplinkInterface;
  plan.uplinkAddress = network.uplinkAddress;
  return plan;
}

nlohmann::ordered_json SpikePlan::encode() const {
  nlohmann::ordered_json out;
  out["scope"] = scope;
  out["dryRun"] = dryRun;
  out["addressMode"] = addressMode;
  out["bindAddress"] = bindAddress;
  out["httpPort"] = httpPort;
  // Values that were not detected are left out entirely, not written as null.
  if (uplinkInterface) out["uplinkInterface"] = *uplinkInterface;
  if (uplinkAddress) out["uplinkAddress"] = *uplinkAddress;
  if (sharingInterface) out["sharingInterface"] = *sharingInterface;
  out["explicitQABinding"] = explicitQABinding;
  // Set up before the loop so that a plan without commands still has the key, with an empty array.
  // Each command is itself an array of words.
  out["proposedCommands"] = nlohmann::ordered_json::array();
  for (const auto& c : proposedCommands) out["proposedCommands"].push_back(c);
  out["rollbackCommands"] = nlohmann::ordered_json::array();
  for (const auto& c : rollbackCommands) out["rollbackCommands"].push_back(c);
  out["blockers"] = blockers;
  return out;
}

}  // namespace quavel
