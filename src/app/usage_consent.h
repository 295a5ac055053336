#pragma once
// The user's consent to the opt-in usage reports: kept in the settings under
// "optionalBetaUsageConsent" and handed to the usage telemetry, which reports
// nothing without it.
//
// Not thread-safe: every member is called on its owner's strand (the model's).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/asio.h"

namespace quavel {

class AppSettings;
class UsageTelemetry;

class UsageConsent {
 public:
  // `telemetry` may be none (usage reports not configured); `accountKey` gives
  // the usage account key when there is one.
  UsageConsent(std::shared_ptr<AppSettings> settings, std::shared_ptr<UsageTelemetry> telemetry,
               std::function<std::optional<std::string>()> accountKey);

  // Read from the settings once, at construction; absent means off.
  bool usageConsent() const { return consent_; }
  // Stores the choice, then reconfigures the telemetry.
  asio::awaitable<void> setUsageConsent(bool consent);
  // Hands the consent and, only with consent, the account key to the telemetry
  // and lets it publish when due. Also called at every refresh.
  asio::awaitable<void> refreshUsageConsent();

 private:
  std::shared_ptr<AppSettings> settings_;
  std::shared_ptr<UsageTelemetry> telemetry_;
  std::function<std::optional<std::string>()> accountKey_;
  bool consent_ = false;
};

}  // namespace quavel
