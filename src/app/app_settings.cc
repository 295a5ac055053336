#include "app/app_settings.h"

#include <QSettings>
#include <QString>

namespace quavel {
namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

AppSettings::AppSettings() : settings_(std::make_unique<QSettings>(qs(organization), qs(application))) {}

AppSettings::AppSettings(const std::filesystem::path& file)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat)) {}

AppSettings::~AppSettings() = default;

std::optional<std::string> AppSettings::text(std::string_view key) const {
  QVariant v = settings_->value(qs(key));
  if (!v.isValid()) return std::nullopt;
  return v.toString().toStdString();
}

// Stored flags are the texts "true" and "false"; a hand-edited "1", "yes" or
// "on" also counts as on, anything else as off.
std::optional<bool> AppSettings::flag(std::string_view key) const {
  auto t = text(key);
  if (!t) return std::nullopt;
  QString s = QString::fromStdString(*t).trimmed().toLower();
  return s == "true" || s == "1" || s == "yes" || s == "on";
}

bool AppSettings::write(std::string_view key, const std::string& value) {
  settings_->setValue(qs(key), QString::fromStdString(value));
  settings_->sync();
  return settings_->status() == QSettings::NoError;
}

std::optional<std::string> AppSettings::appearance() const { return text(appearanceKey); }
bool AppSettings::setAppearance(std::string_view rawValue) { return write(appearanceKey, std::string(rawValue)); }

std::optional<std::string> AppSettings::selectedAddress() const { return text(selectedAddressKey); }
bool AppSettings::setSelectedAddress(std::string_view value) { return write(selectedAddressKey, std::string(value)); }

bool AppSettings::optionalBetaUsageConsent() const { return flag(usageConsentKey).value_or(false); }
bool AppSettings::setOptionalBetaUsageConsent(bool consent) { return write(usageConsentKey, consent ? "true" : "false"); }

std::optional<bool> AppSettings::automaticUpdateChecks() const { return flag(automaticUpdateChecksKey); }
bool AppSettings::setAutomaticUpdateChecks(bool enabled) {
  return write(automaticUpdateChecksKey, enabled ? "true" : "false");
}

std::filesystem::path AppSettings::fileName() const { return settings_->fileName().toStdString(); }

}  // namespace quavel
