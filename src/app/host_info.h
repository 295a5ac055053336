#pragma once
// The application's Info keys. An installed Quavel keeps them in
// PREFIX/share/quavel/Info.json (the build tree stages the same file): one JSON
// object whose members are the keys. The file is read strictly; a file that is
// missing or not such an object is an error, not an empty set of keys.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quavel {

struct InfoKeys {
  static constexpr std::string_view diagnosticEndpoint = "QuavelDiagnosticEndpoint";
  static constexpr std::string_view usageServer = "QuavelUsageServer";
  static constexpr std::string_view shortVersion = "CFBundleShortVersionString";
  static constexpr std::string_view updateFeedURL = "QuavelUpdateFeedURL";
  static constexpr std::string_view updatePublicKey = "QuavelUpdatePublicEdKey";
};

// "Cannot read the application's Info file PATH: REASON".
class HostInfoError : public std::runtime_error {
 public:
  HostInfoError(const std::filesystem::path& file, const std::string& reason);
};

class HostInfo {
 public:
  static constexpr std::string_view fileName = "Info.json";

  // No keys at all (every lookup gives none).
  HostInfo() = default;
  // Reads a file; throws HostInfoError.
  static HostInfo load(const std::filesystem::path& file);
  // Reads a text as if it came from `origin`; throws HostInfoError.
  static HostInfo fromText(std::string_view text, const std::filesystem::path& origin = "Info.json");
  // PREFIX/share/quavel/Info.json of the installation holding the running program.
  static std::filesystem::path defaultPath();

  // The value of a key when it is present and a string.
  std::optional<std::string> string(std::string_view key) const;
  bool contains(std::string_view key) const { return values_.contains(std::string(key)); }
  // The file the keys came from (empty for a HostInfo built empty).
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  // Every key; values that are not strings are kept as none.
  std::map<std::string, std::optional<std::string>, std::less<>> values_;
};

}  // namespace quavel
