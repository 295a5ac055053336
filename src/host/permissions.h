#pragma once
// The two permissions streaming needs, as a small value model: screen recording
// (the display can be captured) and accessibility (pointer events can be posted).
// Nothing is cached: every snapshot asks the system again, so a change is seen
// at the next call.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "async/actor.h"

namespace quavel {

enum class PermissionState { authorized, denied, notProbed };

std::string_view rawValue(PermissionState state);
std::optional<PermissionState> permissionStateFromRaw(std::string_view raw);
// Why a state blocks, shown as the host check's note; nothing for `authorized`.
std::optional<std::string_view> reason(PermissionState state);

enum class PermissionBlocker { screenRecording, accessibility, localNetwork };

std::string_view rawValue(PermissionBlocker blocker);

struct PermissionSnapshot {
  PermissionState screenRecording = PermissionState::notProbed;
  PermissionState accessibility = PermissionState::notProbed;
  // There is no system question for it: always notProbed, and it never blocks.
  PermissionState localNetwork = PermissionState::notProbed;

  // screenRecording and accessibility when they are anything but authorized.
  std::set<PermissionBlocker> blockers() const;
  bool satisfiesOperationalRequirements() const { return blockers().empty(); }
  bool operator==(const PermissionSnapshot&) const = default;
};

// Two synchronous questions; implementations are safe to call from any thread.
class PermissionProbing {
 public:
  virtual ~PermissionProbing() = default;
  virtual bool isScreenRecordingAuthorized() const = 0;
  virtual bool isAccessibilityTrusted() const = 0;
};

// Asks the X server: screen recording is granted when the display can be opened
// and its root captured through the shared-memory extension; accessibility when
// the display answers for the XTEST extension. Without a display name it asks
// the display of $DISPLAY. Stateless: each question opens its own connection.
class SystemPermissionProbe final : public PermissionProbing {
 public:
  SystemPermissionProbe() = default;
  explicit SystemPermissionProbe(std::string displayName) : displayName_(std::move(displayName)) {}

  bool isScreenRecordingAuthorized() const override;
  bool isAccessibilityTrusted() const override;

 private:
  std::optional<std::string> displayName_;
};

// Shared by the application model and every coordinator.
class PermissionController : public Actor, public std::enable_shared_from_this<PermissionController> {
 public:
  // `requests` answers the two explicit requests (by default the system probe);
  // snapshots use `probe` only.
  static std::shared_ptr<PermissionController> make(Executor executor, std::shared_ptr<const PermissionProbing> probe,
                                                    std::shared_ptr<const PermissionProbing> requests = nullptr);

  // Asks screen recording first, then accessibility (always both).
  asio::awaitable<PermissionSnapshot> snapshot();
  // The same question outside a coroutine (the host check mode, the UI thread).
  PermissionSnapshot snapshotNow() const;

  // For a direct user action only. Nothing here can prompt: the answer is the
  // system's state at this moment; a later grant shows in the next snapshot.
  bool requestScreenRecordingFromExplicitUserAction() const;
  bool requestAccessibilityFromExplicitUserAction() const;

  PermissionController(Executor executor, std::shared_ptr<const PermissionProbing> probe,
                       std::shared_ptr<const PermissionProbing> requests);

 private:
  std::shared_ptr<const PermissionProbing> probe_;
  std::shared_ptr<const PermissionProbing> requests_;
};

// A rectangle in screen points, origin at the bottom left, y growing upwards.
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const ScreenRect&) const = default;
};

// The floating panel that shows the user what to drag where to grant access. On
// Linux there is no application folder: what the panel shows and lets the user
// drag is the program itself, its executable, or the launcher (a .desktop file)
// installed with it.
class PermissionCoach {
 public:
  enum class ArrowDirection { up };

  // The path is not the program: neither an executable file nor a launcher.
  class CoachError : public std::exception {
   public:
    enum class Case { notAnAppBundle };
    explicit CoachError(std::string path) : path_(std::move(path)), text_("notAnAppBundle(\"" + path_ + "\")") {}
    Case value() const { return Case::notAnAppBundle; }
    const std::string& path() const { return path_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const CoachError& o) const { return path_ == o.path_; }

   private:
    std::string path_;
    std::string text_;
  };

  static constexpr double panelWidth = 420;
  static constexpr double panelHeight = 148;
  static constexpr double bottomInset = 96;
  static constexpr double sideInset = 32;

  // Accepts an existing regular file that is either executable (the program) or a
  // launcher whose name ends in ".desktop"; throws CoachError with the path
  // otherwise (a folder, a missing file, a plain file that is neither).
  explicit PermissionCoach(std::string programPath);
  // What to show for the program at `executable`: the launcher installed beside it
  // (PREFIX/share/applications/quavel.desktop for PREFIX/bin/quavel) when there is
  // one, else the executable itself.
  static std::string programToShow(const std::string& executable);

  const std::string& draggedPath() const { return draggedPath_; }
  ArrowDirection arrowDirection() const { return ArrowDirection::up; }
  // Right-aligned 32 points from the right edge, 96 points above the bottom,
  // pushed down on low screens so its top stays inside, never below the bottom.
  ScreenRect panelFrame(const ScreenRect& visibleFrame) const;

 private:
  std::string draggedPath_;
};

}  // namespace quavel
