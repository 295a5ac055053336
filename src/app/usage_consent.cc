#include "app/usage_consent.h"

#include "app/app_settings.h"
#include "host/usage_telemetry.h"

namespace quavel {

UsageConsent::UsageConsent(std::shared_ptr<AppSettings> settings, std::shared_ptr<UsageTelemetry> telemetry,
                           std::function<std::optional<std::string>()> accountKey)
    : settings_(std::move(settings)), telemetry_(std::move(telemetry)), accountKey_(std::move(accountKey)) {
  if (settings_) consent_ = settings_->optionalBetaUsageConsent();
}

asio::awaitable<void> UsageConsent::setUsageConsent(bool consent) {
  consent_ = consent;
  // A store that cannot be written keeps the choice for this run.
  if (settings_) settings_->setOptionalBetaUsageConsent(consent);
  auto refreshing = refreshUsageConsent();
  co_await std::move(refreshing);
}

asio::awaitable<void> UsageConsent::refreshUsageConsent() {
  if (!telemetry_) co_return;
  const bool consent = consent_;
  std::optional<std::string> key;
  if (consent && accountKey_) key = accountKey_();
  auto telemetry = telemetry_;
  auto configuring = telemetry->configure(consent, consent ? key : std::nullopt);
  co_await std::move(configuring);
  auto ticking = telemetry->tick();
  co_await std::move(ticking);
}

}  // namespace quavel
