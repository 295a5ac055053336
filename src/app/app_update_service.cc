/*
 * Decides whether update checks may run, and creates and drives the updater that performs them.
 * The policy, the feed address and the last startup error together give the availability, which
 * gates both starting the updater and checking by hand. The updater is made on the first
 * successful start and then kept, and its changes are passed on through signal().
 */
#include "app/app_update_service.h"

#include "app/framework_updater.h"

namespace quavel {
namespace {

std::optional<std::string> feedFromInfo(const HostInfo& info) {
  // None when the key is absent or its value is not a string.
  auto text = info.string(AppUpdateService::feedURLInfoKey);
  if (!text) return std::nullopt;
  return parseURLText(*text);
}

}  // namespace

std::shared_ptr<AppUpdating> AppUpdateService::makeFrameworkUpdater(Executor strand, const std::string& feedURL,
                                                                    const HostInfo& hostBundle) {
  return std::make_shared<FrameworkUpdater>(std::move(strand), feedURL, hostBundle);
}

// The default policy reads the member hostBundle_, since the parameter has been moved from by
// then; hostBundle_ must therefore stay declared before policy_.
AppUpdateService::AppUpdateService(Executor strand, HostInfo hostBundle, std::optional<UpdatePolicy> policy,
                                   std::shared_ptr<AppSettings> defaults, UpdaterFactory makeUpdater)
    : hostBundle_(std::move(hostBundle)),
      defaults_(std::move(defaults)),
      makeUpdater_(makeUpdater ? std::move(makeUpdater)
                               : UpdaterFactory([strand](const std::string& feedURL, const HostInfo& bundle) {
                                   return makeFrameworkUpdater(strand, feedURL, bundle);
                                 })),
      policy_(policy ? std::move(*policy) : UpdatePolicy(true, feedFromInfo(hostBundle_))) {
  if (defaults_) {
    // The user's stored choice overrides even a policy passed in by the caller.
    if (auto stored = defaults_->automaticUpdateChecks()) policy_.isEnabled = *stored;
  }
}

UpdateAvailability AppUpdateService::availability() const {
  // The first obstacle found is the one reported: switched off with no feed address reads as
  // disabledByUser.
  if (!policy_.isEnabled) return UpdateAvailability::disabledByUser();
  if (!policy_.feedURL) return UpdateAvailability::feedURLMissing();
  if (!isCredentialFreeHttpsURL(*policy_.feedURL)) return UpdateAvailability::unavailable(std::string(feedRuleText));
  if (startupError_) return UpdateAvailability::unavailable(*startupError_);
  return UpdateAvailability::ready(lastCheckedAt());
}

std::optional<double> AppUpdateService::lastCheckedAt() const {
  if (updater_) {
    // The updater's own time wins; until it has one, the policy's is used.
    if (auto at = updater_->lastCheckedAt()) return at;
  }
  return policy_.lastCheckedAt();
}

std::optional<UpdateCheckStatus> AppUpdateService::checkStatus() const {
  return updater_ ? updater_->checkStatus() : std::nullopt;
}

void AppUpdateService::startUpdaterIfEnabled() {
  // Cleared first, because availability() reports an old error as unavailable and a retry would
  // never get past the next check.
  startupError_.reset();
  if (availability().isReady()) {
    bool ready = true;
    if (!updater_) {
      try {
        updater_ = makeUpdater_(*policy_.feedURL, hostBundle_);
      } catch (const std::exception& e) {
        startupError_ = e.what();
        ready = false;
      }
      // A factory may also return null without throwing; this becomes a startup error too.
      if (ready && !updater_) {
        startupError_ = "no updater could be made";
        ready = false;
      }
      if (ready) {
        // The callback holds a plain `this`, so it tests this token first and does nothing once
        // the service has released it.
        std::weak_ptr<int> alive = alive_;
        updater_->onChange = [this, alive] {
          if (alive.lock()) signal();
        };
      }
    }
    if (ready) {
      updater_->setCheckInterval(UpdatePolicy::checkInterval);
      updater_->setAutomaticChecksEnabled(policy_.isEnabled);
      try {
        updater_->start();
      } catch (const std::exception& e) {
        // The updater is kept after a failed start, so the next attempt reuses it.
        startupError_ = e.what();
      }
    }
  }
  signal();
}

void AppUpdateService::start() {
  if (started_) return;
  started_ = true;
  startUpdaterIfEnabled();
}

void AppUpdateService::stop() {
  started_ = false;
  if (updater_) updater_->stop();
}

void AppUpdateService::setEnabled(bool enabled) {
  policy_.isEnabled = enabled;
  if (defaults_) defaults_->setAutomaticUpdateChecks(enabled);
  if (updater_) updater_->setAutomaticChecksEnabled(enabled);
  // Switching on before start() just records the choice; start() acts on it later.
  if (enabled && started_) startUpdaterIfEnabled();
  signal();
}

void AppUpdateService::checkNow() {
  // A check by hand needs a ready state as well, so it does nothing while the user has checks
  // switched off.
  if (!started_ || !availability().isReady()) return;
  if (updater_) updater_->checkNow();
  signal();
}

}  // namespace quavel
