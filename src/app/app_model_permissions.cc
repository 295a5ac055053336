// The permission pieces: each pane's checklist state, and the request that
// probes afresh, opens the settings pane and says what the probe found.
#include "app/app_model.h"

#include "app/app_model_internal.h"

namespace quavel {

using app_model_internal::offStrand;

AppModel::PermissionChecklistState AppModel::permissionChecklistState(PermissionPane pane) const {
  if (!published_.permissionState) return PermissionChecklistState::checking;
  auto state = pane == PermissionPane::screenRecording ? published_.permissionState->screenRecording
                                                        : published_.permissionState->accessibility;
  if (state == PermissionState::authorized) return PermissionChecklistState::complete;
  if (panesInSystemSettings_.count(pane)) return PermissionChecklistState::inSystemSettings;
  return PermissionChecklistState::actionRequired;
}

// ---- permissions ----

asio::awaitable<void> AppModel::openPermissionSettings(PermissionPane pane) {
  auto self = shared_from_this();
  return onStrand([self, pane] { return self->openPermissionBody(pane); });
}

asio::awaitable<void> AppModel::openPermissionBody(PermissionPane pane) {
  auto asking = permissions_->snapshot();
  PermissionSnapshot snapshot = co_await std::move(asking);
  auto stateOf = [pane](const PermissionSnapshot& s) {
    return pane == PermissionPane::screenRecording ? s.screenRecording : s.accessibility;
  };
  const bool authorized = stateOf(snapshot) == PermissionState::authorized;
  if (!authorized) {
    // The request probes afresh on a display of its own (seconds, up to its
    // start budget): never on this strand, which every slot's gate, server and
    // coordinator share.
    auto requester = permissionRequester_;
    auto request = [requester, pane] {
      requester(pane);
      return true;
    };
    auto requesting = offStrand(std::move(request));
    co_await std::move(requesting);
  }
  // Nothing on Linux holds these permissions in a settings pane: without an
  // opener nothing is opened, so the pane is not marked as being in settings.
  std::optional<bool> opened;
  if (settingsOpener_) opened = settingsOpener_(pane);
  if (opened.value_or(true) && !authorized) {
    if (opened) panesInSystemSettings_.insert(pane);
    if (permissionCoachPresenter_) permissionCoachPresenter_(pane);
  }
  if (opened == false) published_.error = "시스템 설정을 열지 못했어요. 개인정보 보호 및 보안에서 권한을 확인해 주세요.";
  changed();
  auto refreshing = refreshBody();
  co_await std::move(refreshing);
  if (opened || authorized || !published_.permissionState) co_return;
  // What the fresh probe found, said as it is.
  const bool nowAuthorized = stateOf(*published_.permissionState) == PermissionState::authorized;
  const std::string notice = pane == PermissionPane::screenRecording
                                 ? "화면 녹화 권한을 다시 확인했지만 아직 허용되지 않았어요. Quavel이 자체 가상 "
                                   "디스플레이(Xvfb)를 시작해 캡처할 수 있어야 합니다. Xvfb 설치를 확인해 주세요."
                                 : "손쉬운 사용 권한을 다시 확인했지만 아직 허용되지 않았어요. Quavel의 가상 "
                                   "디스플레이가 XTEST 확장에 응답해야 합니다. Xvfb 설치를 확인해 주세요.";
  if (!nowAuthorized) {
    published_.error = notice;
    permissionNotices_.insert(notice);
  } else if (published_.error && permissionNotices_.count(*published_.error)) {
    published_.error.reset();
  }
  changed();
}
}  // namespace quavel
