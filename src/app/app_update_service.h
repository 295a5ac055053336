#pragma once
// The update service: decides whether automatic update checks are wanted and
// possible, drives the one updater and publishes a state for the settings window.
// One per process, used on one strand only (the application model's), which is
// also where the default updater runs its schedule and reports back.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_settings.h"
#include "app/app_updating.h"
#include "app/host_info.h"
#include "app/update_policy.h"
#include "async/asio.h"

namespace quavel {

class AppUpdateService {
 public:
  using UpdaterFactory = std::function<std::shared_ptr<AppUpdating>(const std::string& feedURL, const HostInfo& hostBundle)>;

  static constexpr std::string_view enabledDefaultsKey = AppSettings::automaticUpdateChecksKey;
  static constexpr std::string_view feedURLInfoKey = InfoKeys::updateFeedURL;
  static constexpr std::string_view feedRuleText = "업데이트 피드는 인증 정보가 없는 HTTPS 주소여야 합니다.";

  // No policy: on, with the feed of the Info keys. A switch stored in the
  // defaults overrides either. No factory: a FrameworkUpdater for the feed on
  // `strand`, the strand every member is called on.
  AppUpdateService(Executor strand, HostInfo hostBundle, std::optional<UpdatePolicy> policy,
                   std::shared_ptr<AppSettings> defaults, UpdaterFactory makeUpdater = {});
  AppUpdateService(const AppUpdateService&) = delete;
  AppUpdateService& operator=(const AppUpdateService&) = delete;

  UpdateAvailability availability() const;
  // The updater's time once it knows one, else the policy's.
  std::optional<double> lastCheckedAt() const;
  bool isEnabled() const { return policy_.isEnabled; }
  // The latest check's outcome as the updater reports it (none before the first).
  std::optional<UpdateCheckStatus> checkStatus() const;

  void start();
  void stop();
  void setEnabled(bool enabled);
  void checkNow();

  // Set once by the owner; called on the strand after every change.
  std::function<void()> onChange;

  const HostInfo& hostBundle() const { return hostBundle_; }
  const std::shared_ptr<AppSettings>& defaults() const { return defaults_; }

  // The default factory: FrameworkUpdater(strand, feedURL, hostBundle).
  static std::shared_ptr<AppUpdating> makeFrameworkUpdater(Executor strand, const std::string& feedURL,
                                                           const HostInfo& hostBundle);

 private:
  void startUpdaterIfEnabled();
  void signal() {
    if (onChange) onChange();
  }

  HostInfo hostBundle_;
  std::shared_ptr<AppSettings> defaults_;
  UpdaterFactory makeUpdater_;
  UpdatePolicy policy_;
  std::shared_ptr<AppUpdating> updater_;
  bool started_ = false;
  std::optional<std::string> startupError_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quavel
