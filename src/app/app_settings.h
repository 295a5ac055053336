#pragma once
// The user's settings, kept with QSettings under organisation "Quavel" and
// application "Quavel" (on Linux ~/.config/Quavel/Quavel.conf). One typed member
// per key. Reads and writes are served from memory and safe from any thread; each
// write reaches the file on a thread of the store's own, in order, so a caller on
// the model's strand never waits for the disk.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSettings;

namespace quavel {

class AppSettings {
 public:
  static constexpr std::string_view organization = "Quavel";
  static constexpr std::string_view application = "Quavel";

  static constexpr std::string_view appearanceKey = "appearance";
  static constexpr std::string_view selectedAddressKey = "selectedAddress";
  static constexpr std::string_view usageConsentKey = "optionalBetaUsageConsent";
  // The automatic update checks switch; the updater reads the same value.
  static constexpr std::string_view automaticUpdateChecksKey = "automaticallyCheckForUpdates";

  // The user's own store.
  AppSettings();
  // A store in a file of its own (INI format), for tests and tools.
  explicit AppSettings(const std::filesystem::path& file);
  ~AppSettings();
  AppSettings(const AppSettings&) = delete;
  AppSettings& operator=(const AppSettings&) = delete;

  // "system", "light" or "dark" as stored; any other text is returned as it is
  // and judged by the reader. None when nothing is stored.
  std::optional<std::string> appearance() const;
  void setAppearance(std::string_view rawValue);

  // interface + "|" + address, as stored.
  std::optional<std::string> selectedAddress() const;
  void setSelectedAddress(std::string_view value);

  // Absent means false.
  bool optionalBetaUsageConsent() const;
  void setOptionalBetaUsageConsent(bool consent);

  // None when the user never chose.
  std::optional<bool> automaticUpdateChecks() const;
  void setAutomaticUpdateChecks(bool enabled);

  // The file behind the store.
  std::filesystem::path fileName() const { return fileName_; }

  // Waits until every value set so far has been written; false when the last
  // write did not reach the file (it is not writable). A value set still holds
  // for this run either way. The destructor waits likewise.
  bool flush();

 private:
  struct Store;
  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  void write(std::string_view key, const std::string& text);
  std::filesystem::path fileName_;
  std::unique_ptr<Store> store_;
};

}  // namespace quavel
