#pragma once
// The user's settings, kept with QSettings under organisation "Quavel" and
// application "Quavel" (on Linux ~/.config/Quavel/Quavel.conf). One typed member
// per key. Used from the main thread.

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
  bool setAppearance(std::string_view rawValue);

  // interface + "|" + address, as stored.
  std::optional<std::string> selectedAddress() const;
  bool setSelectedAddress(std::string_view value);

  // Absent means false.
  bool optionalBetaUsageConsent() const;
  bool setOptionalBetaUsageConsent(bool consent);

  // None when the user never chose.
  std::optional<bool> automaticUpdateChecks() const;
  bool setAutomaticUpdateChecks(bool enabled);

  // The file behind the store.
  std::filesystem::path fileName() const;

  // Each setter writes through at once and returns whether the value reached the
  // file (false: the file is not writable); the value still holds for this run.

 private:
  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  bool write(std::string_view key, const std::string& text);
  std::unique_ptr<QSettings> settings_;
};

}  // namespace quavel
