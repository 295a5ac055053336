/*
 * Turns the Info file into a map of keys. load() checks and reads the file, then hands its text to
 * fromText(), so files and plain texts pass the same strict parse and a parse failure surfaces as
 * HostInfoError on both paths.
 */
#include "app/host_info.h"

#include <fstream>
#include <sstream>

#include "app/strict_json_object.h"
#include "signaling/native_resources.h"

namespace quavel {

HostInfoError::HostInfoError(const std::filesystem::path& file, const std::string& reason)
    : std::runtime_error("Cannot read the application's Info file " + file.string() + ": " + reason) {}

HostInfo HostInfo::load(const std::filesystem::path& file) {
  std::error_code ec;
  // With the error code overload a failed lookup gives false instead of throwing, so it too ends
  // as a HostInfoError.
  if (!std::filesystem::exists(file, ec)) throw HostInfoError(file, "the file does not exist");
  if (!std::filesystem::is_regular_file(file, ec)) throw HostInfoError(file, "not a regular file");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw HostInfoError(file, "the file cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw HostInfoError(file, "the file cannot be read");
  return fromText(text.str(), file);
}

HostInfo HostInfo::fromText(std::string_view text, const std::filesystem::path& origin) {
  nlohmann::json object;
  try {
    object = readStrictJsonObject(text);
  } catch (const StrictJsonError& error) {
    throw HostInfoError(origin, error.what());
  }
  HostInfo info;
  info.path_ = origin;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A member such as "port": 5 stays in the map as none, so contains() finds it while string()
    // returns nothing.
    if (it.value().is_string()) info.values_[it.key()] = it.value().get<std::string>();
    else info.values_[it.key()] = std::nullopt;
  }
  return info;
}

std::filesystem::path HostInfo::defaultPath() { return NativeResources::moduleBundle().root() / fileName; }

std::optional<std::string> HostInfo::string(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quavel
