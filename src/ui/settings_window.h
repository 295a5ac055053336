#pragma once
// The settings window: a tabbed form over the model. "연결 방법" checks the car
// connection's prerequisites and runs the optional Internet Sharing address
// set-up; "진단 보고" builds, previews, saves, copies or sends a diagnostic report
// and holds the usage-report consent; "업데이트" switches automatic checks and
// starts one; "일반" picks the appearance. It keeps no state beyond the window
// and the selected tab: every value is the model's, every action a call into it.
// Main thread only.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/window_model.h"

class QTabWidget;

namespace quavel::ui {

enum class SettingsSection { network, diagnostics, update, general };

class SettingsSurface : public QWidget {
 public:
  // Asks where to save the report, suggesting a file name; none when the user cancels.
  using SavePathChooser = std::function<std::optional<std::string>(QWidget* parent, const std::string& suggested)>;

  SettingsSurface(WindowModel& model, SavePathChooser chooseSavePath = {}, QWidget* parent = nullptr);
  ~SettingsSurface() override;

  SettingsSection section() const;
  void setSection(SettingsSection section);
  QTabWidget* tabs() const;
  // The save button's action: asks for a path, then saves through the model.
  void saveDiagnosticReport();

  // The title of a tab; a title maps back to its section, any other text to none.
  static const char* title(SettingsSection section);
  static std::optional<SettingsSection> sectionFromTitle(const std::string& title);

 protected:
  bool event(QEvent* event) override;

 private:
  struct Parts;
  void render();

  WindowModel& model_;
  SavePathChooser chooseSavePath_;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<WindowModelSubscription> subscription_;
};

// Owns the one settings window, made on the first show() and kept for the life of
// the process: closing only hides it, and the next show() raises the same window
// with its tab unchanged.
class SettingsWindowController {
 public:
  explicit SettingsWindowController(WindowModel& model, SettingsSurface::SavePathChooser chooseSavePath = {});
  ~SettingsWindowController();

  void show();
  // None until the first show().
  QWidget* window() const { return window_.get(); }
  SettingsSurface* surface() const { return surface_; }

 private:
  WindowModel& model_;
  SettingsSurface::SavePathChooser chooseSavePath_;
  std::unique_ptr<QWidget> window_;
  SettingsSurface* surface_ = nullptr;
};

}  // namespace quavel::ui
