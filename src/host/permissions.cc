/*
 * Turns yes-or-no answers from a permission probe into snapshots, and decides what the permission
 * panel shows and where it sits. PermissionController asks its probe afresh for each snapshot,
 * either directly or on its strand, and sends explicit user requests to a second probe.
 * PermissionCoach is independent of it: programToShow picks a path, the constructor validates one,
 * and panelFrame computes the panel's rectangle. The raw names convert states to text, and for
 * PermissionState back again.
 */
#include "host/permissions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace quavel {

std::string_view rawValue(PermissionState state) {
  switch (state) {
    case PermissionState::authorized: return "authorized";
    case PermissionState::denied: return "denied";
    case PermissionState::notProbed: return "notProbed";
  }
  // Reached only for a value outside the enumeration, which then reads as unknown and never as
  // granted.
  return "notProbed";
}

std::optional<PermissionState> permissionStateFromRaw(std::string_view raw) {
  // Searches through rawValue, so each spelling exists in one place. The match is exact: "Denied"
  // gives nothing. A new state must be added to this list too.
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
  // Anything but authorized blocks, so a default snapshot that was never filled in reports both
  // blockers. localNetwork is left out on purpose, since it is always notProbed and would block
  // forever.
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
  // Both answers are taken before either is used, so a refusal of the first never skips the second
  // question.
  const bool screen = probe_->isScreenRecordingAuthorized();
  const bool trusted = probe_->isAccessibilityTrusted();
  PermissionSnapshot snapshot;
  snapshot.screenRecording = screen ? PermissionState::authorized : PermissionState::denied;
  snapshot.accessibility = trusted ? PermissionState::authorized : PermissionState::denied;
  snapshot.localNetwork = PermissionState::notProbed;
  return snapshot;
}

asio::awaitable<PermissionSnapshot> PermissionController::snapshot() {
  // Held by this coroutine and by the lambda, so the controller stays alive until the answer is
  // back even if the caller drops its own pointer.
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
bool isLauncherName(const std::string& path) {
  const std::string suffix = ".desktop";
  auto slash = path.rfind('/');
  auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The name must be longer than the suffix: "quavel.desktop" has 14 characters against 8 and
  // passes, while a file called just ".desktop" does not.
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isRegularFile(const std::string& path, struct stat& st) {
  // stat follows symbolic links, so a link to a regular file counts as one. It also fails for a
  // missing path.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

PermissionCoach::PermissionCoach(std::string programPath) {
  struct stat st{};
  // The file type is tested first because folders usually carry the execute bit and would pass
  // access(). A launcher needs no execute permission.
  const bool program = isRegularFile(programPath, st) &&
                       (isLauncherName(programPath) || ::access(programPath.c_str(), X_OK) == 0);
  if (!program) throw CoachError(std::move(programPath));
  draggedPath_ = std::move(programPath);
}

// Works on the text of the path: "/usr/bin/quavel" gives "/usr/share/applications/quavel.desktop"
// when that file exists. A path without a slash, or whose folder is not called "bin", comes back
// unchanged.
std::string PermissionCoach::programToShow(const std::string& executable) {
  auto slash = executable.rfind('/');
  if (slash == std::string::npos) return executable;
  const std::string bin = executable.substr(0, slash);
  auto up = bin.rfind('/');
  if (up == std::string::npos || bin.substr(up + 1) != "bin") return executable;
  const std::string launcher = bin.substr(0, up) + "/share/applications/quavel.desktop";
  struct stat st{};
  return isRegularFile(launcher, st) ? launcher : executable;
}

// On a 1920 by 1080 area at the origin, x is 1920 - 420 - 32 = 1468 and y is 96, the smaller of 96
// and 932. At height 200 the top limit is 52, so y becomes 52; at height 100 it would be -48 and
// is raised to 0.
ScreenRect PermissionCoach::panelFrame(const ScreenRect& visible) const {
  double x = visible.maxX() - panelWidth - sideInset;
  // On an area narrower than panel and inset together, the left edge wins: at width 400, x would
  // be -52 and becomes 0, and the panel runs past the right edge.
  if (visible.minX() > x) x = visible.minX();
  double above = visible.minY() + bottomInset;
  if (!(above > visible.minY())) above = visible.minY();
  double topAligned = visible.maxY() - panelHeight;
  if (!(topAligned > visible.minY())) topAligned = visible.minY();
  return {x, std::min(topAligned, above), panelWidth, panelHeight};
}

}  // namespace quavel
