/*
 * Checks the update public key at construction, then drives a feed updater that is built on first
 * use. Two flags steer it: started_ turns later start() calls into a cycle reset and gates
 * checkNow(), while suspended_ decides what mayPerformUpdateCheck() answers. Both constructors
 * pass through the same key check, so an object that exists holds a 32-byte key.
 */
#include "app/framework_updater.h"

#include "app/update_check.h"

namespace quavel {

FrameworkUpdaterConfigurationError::FrameworkUpdaterConfigurationError(Case c) : case_(c) {
  text_ = c == Case::missingEdDSAPublicKey
              ? "the Info file has no update public key " + std::string(FrameworkUpdater::publicKeyInfoKey)
              : "the update public key " + std::string(FrameworkUpdater::publicKeyInfoKey) +
                    " is not standard base64 of 32 bytes";
}

FrameworkUpdater::FrameworkUpdater(Executor strand, std::string feedURL, HostInfo hostBundle,
                                   FeedUpdaterOptions options)
    : strand_(std::move(strand)), options_(std::move(options)) {
  auto text = hostBundle.string(publicKeyInfoKey);
  if (!text) throw FrameworkUpdaterConfigurationError(FrameworkUpdaterConfigurationError::Case::missingEdDSAPublicKey);
  auto key = decodeStandardBase64(*text);
  // The decoded length counts as well: a text that decodes to 31 bytes is refused just like one
  // that is not base64.
  if (!key || key->size() != 32) {
    throw FrameworkUpdaterConfigurationError(FrameworkUpdaterConfigurationError::Case::invalidEdDSAPublicKey);
  }
  publicKey_ = std::move(*key);
  feedURL_ = std::move(feedURL);
  hostBundle_ = std::move(hostBundle);
}

FrameworkUpdater::FrameworkUpdater(Executor strand, std::string feedURL)
    : FrameworkUpdater(std::move(strand), std::move(feedURL), HostInfo::load(HostInfo::defaultPath())) {}

FrameworkUpdater::~FrameworkUpdater() = default;

FeedUpdater& FrameworkUpdater::updater() const {
  // Even reading a setting is enough to build the feed updater. A missing version string becomes
  // an empty one, not an error.
  if (!updater_) {
    updater_ = std::make_unique<FeedUpdater>(strand_, publicKey_, hostBundle_.string(InfoKeys::shortVersion).value_or(""),
                                             options_, static_cast<const FeedUpdaterDelegate&>(*this));
  }
  return *updater_;
}

bool FrameworkUpdater::automaticChecksEnabled() const { return updater().automaticallyChecksForUpdates(); }
void FrameworkUpdater::setAutomaticChecksEnabled(bool enabled) { updater().setAutomaticallyChecksForUpdates(enabled); }
double FrameworkUpdater::checkInterval() const { return updater().updateCheckInterval(); }
void FrameworkUpdater::setCheckInterval(double seconds) { updater().setUpdateCheckInterval(seconds); }
std::optional<double> FrameworkUpdater::lastCheckedAt() const { return updater().lastUpdateCheckDate(); }

void FrameworkUpdater::start() {
  // Cleared before the feed updater starts, so a permission question arriving during its start is
  // not refused. If the start throws, the flag is set again and started_ stays false, so a later
  // start() tries in full.
  suspended_ = false;
  if (started_) {
    updater().resetUpdateCycle();
    return;
  }
  try {
    updater().start();
  } catch (...) {
    suspended_ = true;
    throw;
  }
  started_ = true;
  if (!observing_) {
    observing_ = true;
    std::weak_ptr<int> alive = alive_;
    updater().setObserver([this, alive] {
      asio::post(strand_, [this, alive] {
        // This may run after the object is gone; the weak pointer has then expired and onChange is
        // not touched.
        if (alive.lock() && onChange) onChange();
      });
    });
  }
}

void FrameworkUpdater::stop() { suspended_ = true; }

void FrameworkUpdater::checkNow() {
  if (!started_) return;
  if (!updater().canCheckForUpdates()) return;
  updater().checkForUpdates();
}

std::optional<UpdateCheckStatus> FrameworkUpdater::checkStatus() const {
  // Reads updater_ directly, so asking for a status does not build a feed updater.
  return updater_ ? updater_->status() : std::nullopt;
}

std::optional<UpdateCheckRefusal> FrameworkUpdater::mayPerformUpdateCheck(UpdateCheckKind kind) const {
  // Suspension refuses both kinds; the automatic-check setting matters only for a check the user
  // did not ask for.
  bool permitted = !suspended_ && (kind == UpdateCheckKind::userInitiated || updater().automaticallyChecksForUpdates());
  if (permitted) return std::nullopt;
  return UpdateCheckRefusal{std::string(refusalDomain), refusalCode, std::string(refusalDescription)};
}

}  // namespace quavel
