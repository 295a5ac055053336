#pragma once
// The content of the main window: the wallpaper, dimmed, under a glass panel with
// the header (logo, product name, status headline, settings button), the notices
// (restart needed for screen capture; an error with its recovery buttons), the
// permission checklist, the setup view before the primary slot listens or the
// connection view with the extra displays while it does, and the primary
// actions. Every control's objectName is its accessibility identifier.
//
// It is also what keeps the model current: while it is on screen it refreshes the
// model every 0.25 s, one refresh at a time (the pause lies between the end of
// one refresh and the start of the next). Minimised it goes on; once the program
// closes or hides it, it refreshes nothing.
// Main thread only.

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "ui/window_model.h"

class QTimer;

namespace quavel::ui {

class AddressPickerPopover;

class AppSurface : public QWidget {
 public:
  static constexpr int panelWidth = 440;
  static constexpr int panelHeight = 560;
  static constexpr int refreshIntervalMs = 250;

  AppSurface(WindowModel& model, std::function<void()> openSettings, QWidget* parent = nullptr);
  ~AppSurface() override;

  bool choosingNetwork() const { return choosingNetwork_; }
  // The open address popover, or none.
  AddressPickerPopover* addressPicker() const { return picker_; }
  bool refreshLoopRunning() const { return refreshRunning_; }
  QWidget* panel() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Parts;

  void render();
  void layoutPanel();
  void updateBackdrop();
  void chooseNetwork();
  void closePicker();

  void startRefreshLoop();
  void stopRefreshLoop();
  void refreshOnce(std::uint64_t generation);

  WindowModel& model_;
  std::function<void()> openSettings_;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<WindowModelSubscription> subscription_;
  bool choosingNetwork_ = false;
  AddressPickerPopover* picker_ = nullptr;

  QImage wallpaper_;
  QString wallpaperPath_;
  QImage background_;  // wallpaper and dimming at the widget's size

  QTimer* refreshTimer_;
  std::uint64_t refreshGeneration_ = 0;
  bool refreshRunning_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace quavel::ui
