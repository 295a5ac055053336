#pragma once
// Binds the application model (an actor on the program's asio threads) to the
// windows and the delegate (the Qt main thread). Actions are posted to the model;
// every change the model publishes comes back as a fresh copy of its state,
// delivered on the main thread and published to the windows.

#include <QObject>

#include <functional>
#include <memory>

#include "app/app_model.h"
#include "ui/app_delegate.h"
#include "ui/main_thread_hop.h"
#include "ui/window_model.h"

namespace quavel {

class ModelBridge final : public QObject, public WindowModel, public AppLifecycle {
 public:
  ModelBridge(std::shared_ptr<AppModel> model, Executor executor, bool autostart);
  ~ModelBridge() override;

  // Maps the model's published fields to what the windows read.
  static WindowState windowState(const AppModel::State& s, const WindowState& previous);

  // WindowModel
  const WindowState& state() const override { return state_; }
  void refresh(std::function<void()> done) override;
  void start() override;
  void stop() override;
  void reissueCode() override;
  void recoverDisplays() override;
  void acknowledgeCleanupFailure() override;
  void openPermissionSettings(PermissionPane pane) override;
  void refreshNetwork() override;
  void relaunch() override;
  void reissueExtraCode(int id) override;
  void removeExtraSlot(int id) override;
  void addExtraSlot() override;
  void setSelectedAddress(const std::string& address) override;
  std::string addressRowTitle(const std::string& address) const override;
  void preflightNetworkMode() override;
  void applyNetworkMode() override;
  void revertNetworkMode() override;
  void setProbeResponsesEnabled(bool enabled) override;
  void setUsageConsent(bool consent) override;
  void buildDiagnosticReport() override;
  void sendDiagnosticReport() override;
  bool copyDiagnosticReport(const std::function<bool(const std::string&)>& pasteboard) override;
  std::string diagnosticReportFileName(std::chrono::system_clock::time_point now) const override;
  void saveDiagnosticReport(const std::string& path) override;
  void reportDiagnosticSaveFailure(const std::exception_ptr& error) override;
  void updateServiceSetEnabled(bool enabled) override;
  void updateServiceCheckNow() override;
  void refreshUpdateState() override;
  void setAppearance(AppearancePreference appearance) override;

  // AppLifecycle
  void applyAppearance() override;
  bool terminating() const override { return state_.terminating; }
  void startBackgroundServices() override;
  bool autostart() const override { return autostart_; }
  std::string logoPath() const override { return state_.logoPath; }
  void shutdown(std::function<void(bool)> done) override;
  void prepareRelaunch(std::function<void(bool)> done) override;
  void setPermissionCoachPresenter(std::function<void(PermissionPane)> presenter) override;
  void setRelaunchPresenter(std::function<void()> presenter) override { relaunchPresenter_ = std::move(presenter); }

 private:
  // Runs `op` on the model and then `then` (if any) on the main thread.
  void post(asio::awaitable<void> op, std::function<void()> then = {});
  void fetchState(std::function<void()> then = {});

  std::shared_ptr<AppModel> model_;
  Executor executor_;
  bool autostart_;
  WindowState state_;
  std::map<std::string, std::string> addressRowTitles_;
  std::function<void()> relaunchPresenter_;
  std::shared_ptr<MainThreadHop> hop_;
};

}  // namespace quavel
