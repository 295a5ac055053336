/*
 * Builds the state JSON as text and replaces the file at a path with given contents. The two
 * functions are independent: a caller passes the text from the first to the second, which reports
 * any failed step as false.
 */
#include "app/qa_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace quavel {

std::string qaStateJSON(const std::optional<std::string>& endpointOrigin, const std::optional<std::string>& pairingCode,
                        const std::string& phase) {
  nlohmann::json j = nlohmann::json::object();
  // Both branches are wrapped as json, so an absent value becomes null and the key stays present.
  j["endpoint"] = endpointOrigin ? nlohmann::json(*endpointOrigin) : nlohmann::json(nullptr);
  j["pairingCode"] = pairingCode ? nlohmann::json(*pairingCode) : nlohmann::json(nullptr);
  j["phase"] = phase;
  return j.dump();
}

bool writeQAStateFile(const std::string& path, const std::string& contents) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // For "state.json" this gives "./.state.json.XXXXXX"; staying in the target's folder keeps the
  // rename within one filesystem.
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file 0600 before it holds anything.
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  std::size_t written = 0;
  while (ok && written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, since retrying it could loop forever.
    if (n <= 0) ok = false;
    else written += static_cast<std::size_t>(n);
  }
  if (ok) ok = fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  ::chmod(path.c_str(), 0600);
  return true;
}

}  // namespace quavel
