/*
 * Finds the packaged web files from the location of the running program and either verifies them
 * or loads them into memory. The strict path goes from the executable to its install prefix, then
 * to the resource folder, and throws a ResourceError or a system error at the first thing wrong.
 * The lenient path skips those checks and leaves out files it cannot read. Both look files up
 * through ResourceBundle::resource and share no state between calls.
 */
#include "signaling/native_resources.h"

#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace quavel {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty vector and an unreadable one gives nothing; packagedBundle() and
// loadWebResources() depend on the difference.
std::optional<std::vector<std::uint8_t>> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

fs::path runningExecutable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) return exe;
  // Without /proc, fall back to how the program was started.
  return fs::absolute(program_invocation_name ? program_invocation_name : "", ec);
}

}  // namespace

std::optional<fs::path> ResourceBundle::resource(std::string_view name) const {
  std::error_code ec;
  auto path = root_ / fs::path(name);
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

NativeResources::ResourceError::ResourceError(Case c, std::string payload) : case_(c), payload_(std::move(payload)) {
  switch (c) {
    case Case::missingBundle: text_ = "Missing app resource bundle: " + payload_; break;
    case Case::missingAsset: text_ = "Missing or unreadable app asset: " + payload_; break;
    case Case::unbundledRelease: text_ = "Release GUI must run from an installed Quavel (PREFIX/bin/quavel)"; break;
  }
}

ResourceBundle NativeResources::bundle() { return bundleForExecutable(runningExecutable()); }

ResourceBundle NativeResources::bundleForExecutable(const fs::path& executable) {
  // Works on the text of the path alone, so "/opt/q/bin/../bin/./quavel" becomes
  // "/opt/q/bin/quavel" and the prefix is "/opt/q". A relative "bin/quavel" is refused because
  // nothing is left above "bin".
  auto normal = executable.lexically_normal();
  auto folder = normal.parent_path();
  // Exactly "bin": an installation's program folder, not "BIN" or "sbin".
  if (!normal.has_filename() || folder.filename() != "bin" || folder.parent_path().empty()) {
    throw ResourceError::unbundledRelease();
  }
  return packagedBundle(folder.parent_path());
}

ResourceBundle NativeResources::packagedBundle(const fs::path& prefix) {
  auto root = prefix / fs::path(bundleName);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw ResourceError::missingBundle(root);
  ResourceBundle bundle(root);
  // The files are checked in list order, so when several are bad the error names the first.
  for (auto name : webAssets) {
    auto path = asset(name, bundle);
    auto bytes = readWhole(path);
    // EIO stands in when errno is zero, so the exception never carries a code that means success.
    if (!bytes) throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
    if (bytes->empty()) throw ResourceError::missingAsset(std::string(name));
  }
  return bundle;
}

fs::path NativeResources::asset(std::string_view name, const ResourceBundle& bundle) {
  bool known = false;
  // The name must match an entry exactly, even if some other file of that name exists in the
  // folder.
  for (auto a : webAssets) known = known || a == name;
  if (!known) throw ResourceError::missingAsset(std::string(name));
  auto path = bundle.resource("web/" + std::string(name));
  if (!path || ::access(path->c_str(), R_OK) != 0) throw ResourceError::missingAsset(std::string(name));
  return *path;
}

// Unlike bundleForExecutable(), this accepts any folder name and does not look at the disk for the
// resource folder.
ResourceBundle NativeResources::moduleBundle() {
  auto folder = runningExecutable().lexically_normal().parent_path();
  return ResourceBundle(folder.parent_path() / fs::path(bundleName));
}

std::map<std::string, WebResource> NativeResources::loadWebResources(const ResourceBundle& bundle) {
  std::map<std::string, WebResource> table;
  for (const auto& row : resourceTable) {
    auto path = bundle.resource("web/" + std::string(row.file));
    if (!path) continue;
    auto bytes = readWhole(*path);
    if (!bytes) continue;
    // Keyed by route, not file name: "index.html" is stored under "/".
    table[std::string(row.route)] = WebResource{std::move(*bytes), std::string(row.contentType)};
  }
  return table;
}

}  // namespace quavel
