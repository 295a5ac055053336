#pragma once
// The probe tool's front half: its command line, its configuration file and the
// dry-run network plan (which address to serve on, and which alias command would
// make a configured fixed address available). Nothing here runs a command.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/network_snapshot.h"
#include "host/spike_error.h"

namespace quavel {

inline constexpr std::string_view kSpikeScope = "M1a-diagnostic";

struct SpikeArguments {
  static constexpr std::string_view usage =
      "Usage: quavel-probe plan|serve --config <path> [--mode uplink|alias:<configured-address>] "
      "[--bind-address <local-IPv4>] [--port <0...65535>]";

  std::string command;  // "plan" or "serve"
  std::filesystem::path configURL;  // absolute
  std::optional<std::string> mode;
  std::optional<std::string> bindAddress;
  std::optional<std::uint16_t> port;

  // The words after the program name; throws SpikeError.
  explicit SpikeArguments(const std::vector<std::string>& words);
};

struct SpikeConfiguration {
  static constexpr std::size_t sizeLimit = 65536;

  std::string addressMode;
  std::uint16_t httpPort = 0;
  std::vector<std::string> aliasCandidates;
  std::filesystem::path webRoot;  // absolute, "." and ".." removed, links kept
  std::filesystem::path observationsDirectory;

  // Throws SpikeError for the configuration's own rules; read failures
  // (std::system_error), JSONSyntaxError and JSONDecodingError pass through.
  static SpikeConfiguration load(const std::filesystem::path& file);
  // The same rules on text already read; `directory` anchors relative paths.
  static SpikeConfiguration parse(std::string_view text, const std::filesystem::path& directory);
};

struct SpikePlan {
  std::string scope{kSpikeScope};
  bool dryRun = true;
  std::string addressMode;
  std::string bindAddress;
  std::uint16_t httpPort = 0;
  std::optional<std::string> uplinkInterface;
  std::optional<std::string> uplinkAddress;
  std::optional<std::string> sharingInterface;
  bool explicitQABinding = false;
  std::vector<std::vector<std::string>> proposedCommands;
  std::vector<std::vector<std::string>> rollbackCommands;
  std::vector<std::string> blockers;

  // Reads only its arguments; throws SpikeError.
  static SpikePlan make(const SpikeConfiguration& configuration, const NetworkSnapshot& network,
                        const std::optional<std::string>& mode, const std::optional<std::string>& bindAddress,
                        const std::optional<std::uint16_t>& port);

  // Members in field order; absent optionals are left out.
  nlohmann::ordered_json encode() const;
};

}  // namespace quavel
