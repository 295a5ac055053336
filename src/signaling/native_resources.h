#pragma once
// The packaged web client. An installed Quavel keeps it in PREFIX/share/quavel/web/
// beside PREFIX/bin/quavel, and the build tree stages the same layout, so the
// program finds its files from the location of its own executable.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quavel {

// A resource folder (PREFIX/share/quavel). Resources are named by relative paths
// such as "web/app.js".
class ResourceBundle {
 public:
  explicit ResourceBundle(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }
  // The path of a regular file in the bundle, or nothing when there is none.
  std::optional<std::filesystem::path> resource(std::string_view name) const;

 private:
  std::filesystem::path root_;
};

// One file the server serves, as loaded into memory when the server is built.
struct WebResource {
  std::vector<std::uint8_t> data;
  std::string contentType;
};

struct WebResourceRow {
  std::string_view route;
  std::string_view file;
  std::string_view contentType;
};

struct NativeResources {
  // The resource folder below the install prefix.
  static constexpr std::string_view bundleName = "share/quavel";
  // Checked in this order; only these names can be asked for.
  static constexpr std::array<std::string_view, 5> webAssets = {"index.html", "app.js", "style.css", "wallpaper.png",
                                                                "quavel-mark.svg"};
  static constexpr std::array<WebResourceRow, 5> resourceTable = {{
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/wallpaper.png", "wallpaper.png", "image/png"},
      {"/quavel-mark.svg", "quavel-mark.svg", "image/svg+xml"},
  }};

  class ResourceError : public std::exception {
   public:
    enum class Case { missingBundle, missingAsset, unbundledRelease };
    ResourceError(Case c, std::string payload = {});
    static ResourceError missingBundle(const std::filesystem::path& p) { return {Case::missingBundle, p.string()}; }
    static ResourceError missingAsset(std::string name) { return {Case::missingAsset, std::move(name)}; }
    static ResourceError unbundledRelease() { return {Case::unbundledRelease}; }
    Case value() const { return case_; }
    const std::string& payload() const { return payload_; }
    // "Missing app resource bundle: PATH", "Missing or unreadable app asset: NAME", ...
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

   private:
    Case case_;
    std::string payload_;
    std::string text_;
  };

  // The verified bundle of the installation that holds the running executable.
  static ResourceBundle bundle();
  // The same rule for a given executable path: its folder must be PREFIX/bin.
  static ResourceBundle bundleForExecutable(const std::filesystem::path& executable);
  // The verified bundle PREFIX/share/quavel of an install prefix: every web file
  // present, readable and not empty.
  static ResourceBundle packagedBundle(const std::filesystem::path& prefix);
  // The path of one web file; refuses names outside webAssets.
  static std::filesystem::path asset(std::string_view name, const ResourceBundle& bundle);
  // The signaling module's own bundle when the caller passes none: the share
  // folder beside the running executable's bin folder, unverified.
  static ResourceBundle moduleBundle();
  // Reads the resource table from a bundle; a file that is missing or unreadable
  // is skipped, an empty one is kept with an empty body.
  static std::map<std::string, WebResource> loadWebResources(const ResourceBundle& bundle);
};

}  // namespace quavel
