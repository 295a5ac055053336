#include "host/permissions.h"

#include <sys/stat.h>

#include <algorithm>

namespace quavel {

std::string_view rawValue(PermissionState state) {
  switch (state) {
    case PermissionState::authorized: return "authorized";
    case PermissionState::denied: return "denied";
    case PermissionState::notProbed: return "notProbed";
  }
  return "notProbed";
}

std::optional<PermissionState> permissionStateFromRaw(std::string_view raw) {
  for (auto s : {PermissionState::authorized, PermissionState::denied, PermissionState::notProbed}) {
    if (rawValue(s) == raw) return s;
  }
  return std::nullopt;
}

std::optional<std::string_view> reason(PermissionState state) {
  switch (state) {
    case PermissionState::authorized: return std::nullopt;
    case PermissionState::denied: return "not granted on the X display";
    case PermissionState::notProbed: return "no OS query; determined by the actual bind result";
  }
  return std::nullopt;
}

std::string_view rawValue(PermissionBlocker blocker) {
  switch (blocker) {
    case PermissionBlocker::screenRecording: return "screenRecording";
    case PermissionBlocker::accessibility: return "accessibility";
    case PermissionBlocker::localNetwork: return "localNetwork";
  }
  return "localNetwork";
}

std::set<PermissionBlocker> PermissionSnapshot::blockers() const {
  std::set<PermissionBlocker> result;
  if (screenRecording != PermissionState::authorized) result.insert(PermissionBlocker::screenRecording);
  if (accessibility != PermissionState::authorized) result.insert(PermissionBlocker::accessibility);
  return result;
}

PermissionController::PermissionController(Executor executor, std::shared_ptr<const PermissionProbing> probe,
                                           std::shared_ptr<const PermissionProbing> requests)
    : Actor(std::move(executor)),
      probe_(std::move(probe)),
      requests_(requests ? std::move(requests) : std::make_shared<SystemPermissionProbe>()) {}

std::shared_ptr<PermissionController> PermissionController::make(Executor executor,
                                                                 std::shared_ptr<const PermissionProbing> probe,
                                                                 std::shared_ptr<const PermissionProbing> requests) {
  return std::make_shared<PermissionController>(std::move(executor), std::move(probe), std::move(requests));
}

PermissionSnapshot PermissionController::snapshotNow() const {
  const bool screen = probe_->isScreenRecordingAuthorized();
  const bool trusted = probe_->isAccessibilityTrusted();
  PermissionSnapshot snapshot;
  snapshot.screenRecording = screen ? PermissionState::authorized : PermissionState::denied;
  snapshot.accessibility = trusted ? PermissionState::authorized : PermissionState::denied;
  snapshot.localNetwork = PermissionState::notProbed;
  return snapshot;
}

asio::awaitable<PermissionSnapshot> PermissionController::snapshot() {
  auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<PermissionSnapshot> { co_return self->snapshotNow(); };
  auto op = onStrand(std::move(body));
  co_return co_await std::move(op);
}

bool PermissionController::requestScreenRecordingFromExplicitUserAction() const {
  return requests_->isScreenRecordingAuthorized();
}

bool PermissionController::requestAccessibilityFromExplicitUserAction() const {
  return requests_->isAccessibilityTrusted();
}

namespace {
// The extension of the last path component, as a file URL names it: a trailing
// slash is ignored and a leading dot does not start an extension.
std::string pathExtension(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}
}  // namespace

PermissionCoach::PermissionCoach(std::string appPath) {
  struct stat st{};
  if (pathExtension(appPath) != "app" || ::stat(appPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw CoachError(std::move(appPath));
  }
  draggedPath_ = std::move(appPath);
}

ScreenRect PermissionCoach::panelFrame(const ScreenRect& visible) const {
  double x = visible.maxX() - panelWidth - sideInset;
  if (visible.minX() > x) x = visible.minX();
  double above = visible.minY() + bottomInset;
  if (!(above > visible.minY())) above = visible.minY();
  double topAligned = visible.maxY() - panelHeight;
  if (!(topAligned > visible.minY())) topAligned = visible.minY();
  return {x, std::min(topAligned, above), panelWidth, panelHeight};
}

}  // namespace quavel
