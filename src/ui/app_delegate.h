#pragma once
// The window application's delegate: when launching has finished it routes
// SIGTERM and SIGINT into the quit request, applies the appearance, starts the
// model's background services, installs the menus, opens the one main window,
// installs the model's coach-panel and relaunch hooks and honours --autostart. It
// owns the quit handshake: every way of quitting (the window's close button, the
// quit item, a session-manager request, SIGTERM, SIGINT) and a relaunch go
// through one flag, and the application ends only after the model reports a
// clean shutdown. Everything here runs on the Qt main thread.

#include <QMainWindow>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "ui/window_model.h"

class QSocketNotifier;
class QSessionManager;

namespace quavel {

namespace ui {
class PermissionCoachPanel;
class SettingsWindowController;
}  // namespace ui

// What the delegate needs of the application model beyond what the windows read.
class AppLifecycle {
 public:
  virtual ~AppLifecycle() = default;
  virtual void applyAppearance() = 0;
  virtual bool terminating() const = 0;
  // Marks the background services started and starts them (the update service).
  virtual void startBackgroundServices() = 0;
  virtual bool autostart() const = 0;
  virtual std::string logoPath() const = 0;
  // Starts the primary slot; returns at once.
  virtual void start() = 0;
  // Both report on the main thread, true when the application may end.
  virtual void shutdown(std::function<void(bool)> done) = 0;
  virtual void prepareRelaunch(std::function<void(bool)> done) = 0;
  // Hooks the delegate installs.
  virtual void setPermissionCoachPresenter(std::function<void(PermissionPane)> presenter) = 0;
  virtual void setRelaunchPresenter(std::function<void()> presenter) = 0;
};

class MainWindow final : public QMainWindow {
 public:
  explicit MainWindow(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

 protected:
  // The close button never closes the window: it asks to quit.
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<void()> onClose_;
};

class AppDelegate final : public QObject {
 public:
  AppDelegate(WindowModel& windows, AppLifecycle& model);
  ~AppDelegate() override;

  void applicationDidFinishLaunching();
  void requestTermination();
  void requestRelaunch();
  void openSettings();

  bool quitting() const { return quitting_; }
  bool shutdownComplete() const { return shutdownComplete_; }
  MainWindow* window() const { return window_.get(); }
  // How many shutdowns or relaunches have been asked of the model.
  int requestsStarted() const { return requestsStarted_; }

  static void installMainMenu(QMainWindow& window, AppDelegate& target);
  // Process signals arrive through a pipe into the event loop: the handler only
  // writes one byte, the loop then starts the quit request.
  void routeProcessSignalsToShutdown();
  // Installs the handler and its pipe at once, before anything else is set up, so
  // that a SIGTERM or SIGINT arriving while the program starts waits in the pipe
  // for the event loop instead of ending the process.
  static void catchProcessSignalsEarly();

 private:
  void startRequest(bool relaunch);
  void installPermissionCoach();
  void presentCoach(PermissionPane pane);
  void sessionCommit(QSessionManager& manager);

  WindowModel& windows_;
  AppLifecycle& model_;
  std::unique_ptr<MainWindow> window_;
  bool quitting_ = false;
  bool shutdownComplete_ = false;
  int requestsStarted_ = 0;
  std::unique_ptr<ui::PermissionCoachPanel> coachPanel_;
  std::unique_ptr<ui::SettingsWindowController> settings_;
  std::unique_ptr<QSocketNotifier> signalNotifier_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quavel
