// The update pieces: the status texts of the update service, and the actions
// that refresh its state, switch its checks and run one now.
#include "app/app_model.h"

#include <ctime>

namespace quavel {

std::string AppModel::updateStatusDetail() const {
  switch (published_.updateAvailability.kind()) {
    case UpdateAvailability::Kind::ready:
      // With the latest check's outcome (checking, up to date, the verified
      // update and where it is, or why nothing was kept).
      return published_.updateCheckText ? "업데이트 피드가 설정되어 있습니다.\n" + *published_.updateCheckText
                                        : "업데이트 피드가 설정되어 있습니다.";
    case UpdateAvailability::Kind::unavailable:
      return "업데이트를 시작하지 못했습니다: " + published_.updateAvailability.reason();
    case UpdateAvailability::Kind::disabledByUser: return "자동 업데이트 확인이 꺼져 있습니다.";
    case UpdateAvailability::Kind::feedURLMissing: return "업데이트 피드 URL이 설정되지 않았습니다.";
  }
  return "";
}

std::string AppModel::lastUpdateCheckDetail() const {
  if (!published_.lastUpdateCheckAt) return "마지막 확인 기록이 없습니다.";
  // The user's locale: an abbreviated date and a short time.
  std::time_t t = static_cast<std::time_t>(*published_.lastUpdateCheckAt);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y. %-m. %-d. %H:%M", &local);
  return std::string("마지막 확인: ") + buffer;
}

void AppModel::refreshUpdateStateBody() {
  published_.updateAvailability = updateService_->availability();
  published_.lastUpdateCheckAt = updateService_->lastCheckedAt();
  auto check = updateService_->checkStatus();
  published_.updateCheckText = check ? std::optional<std::string>(check->text) : std::nullopt;
  changed();
}

asio::awaitable<void> AppModel::refreshUpdateState() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    self->refreshUpdateStateBody();
    co_return;
  });
}

asio::awaitable<void> AppModel::setUpdateChecksEnabled(bool enabled) {
  auto self = shared_from_this();
  return onStrand([self, enabled]() -> asio::awaitable<void> {
    self->updateService_->setEnabled(enabled);
    self->refreshUpdateStateBody();
    co_return;
  });
}

asio::awaitable<void> AppModel::checkForUpdatesNow() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    self->updateService_->checkNow();
    self->refreshUpdateStateBody();
    co_return;
  });
}
}  // namespace quavel
