#pragma once
// What the windows read from the application model and what they ask of it.
// The windows see the model only through this interface: a published state (a
// plain value, replaced as a whole) and the model's actions. The application's
// model is bound to it by a small adapter; tests use a fake.
//
// Everything here runs on the Qt main thread. Asynchronous actions return at
// once: the model runs them as its own work and reports through the published
// state, never to the caller. Every action is safe to call at any time; the
// model decides whether a call while another runs does anything.

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/connection_check.h"
#include "app/update_policy.h"
#include "session/gate_types.h"
#include "session/peer_context.h"
#include "signaling/signaling_types.h"

namespace quavel {

enum class PermissionPane { screenRecording, accessibility };
inline constexpr std::array<PermissionPane, 2> allPermissionPanes{PermissionPane::screenRecording,
                                                                   PermissionPane::accessibility};

enum class PermissionChecklistState { checking, complete, actionRequired, inSystemSettings };

// none, or restartRequired(canRelaunch:).
struct CaptureRecovery {
  bool restartRequired = false;
  bool canRelaunch = false;
  static CaptureRecovery none() { return {}; }
  static CaptureRecovery restart(bool canRelaunch) { return {true, canRelaunch}; }
  bool isNone() const { return !restartRequired; }
  bool operator==(const CaptureRecovery& o) const {
    return restartRequired == o.restartRequired && (!restartRequired || canRelaunch == o.canRelaunch);
  }
};

enum class ConnectionStatus { waiting, connected, streaming };
// "기다리는 중", "연결됨", "화면 전송 중": the text shown for a status.
const char* rawValue(ConnectionStatus status);

struct ExtraSlot {
  int id = 0;
  Endpoint endpoint;
  std::optional<std::string> pairingCode;
  ConnectionStatus status = ConnectionStatus::waiting;
  bool operator==(const ExtraSlot&) const = default;
};

enum class AppearancePreference { system, light, dark };
inline constexpr std::array<AppearancePreference, 3> allAppearancePreferences{
    AppearancePreference::system, AppearancePreference::light, AppearancePreference::dark};

// The members of the primary slot's runtime snapshot that the connection view shows.
struct PrimarySnapshot {
  std::optional<Endpoint> endpoint;
  std::optional<PeerContext> peer;
  std::optional<std::uint64_t> displayID;
  std::set<GateBlocker> gateBlockers;
  std::vector<std::string> errors;
  bool operator==(const PrimarySnapshot&) const = default;
};

struct WindowState {
  // Main window.
  std::string wallpaperPath;  // the model's window images, as files
  std::string logoPath;
  std::string title;
  bool listening = false;
  bool streaming = false;
  bool busy = false;
  bool stopping = false;
  std::optional<std::string> error;
  CaptureRecovery captureRecovery;
  std::vector<std::string> primaryCleanupErrors;
  std::array<PermissionChecklistState, 2> permissionChecklistStates{PermissionChecklistState::checking,
                                                                    PermissionChecklistState::checking};
  std::vector<std::uint32_t> orphanDisplays;
  std::vector<std::string> slotCleanupErrors;
  std::optional<std::string> networkCleanupError;
  std::string selectedAddress;
  std::string selectedAddressDetail;
  std::map<std::string, std::string> vehicleAddresses;  // address -> interface
  std::optional<PrimarySnapshot> snapshot;
  std::optional<std::string> pairingCode;
  std::vector<ExtraSlot> extraSlots;

  // Settings window.
  std::vector<ConnectionCheck> connectionChecklist;
  std::string networkModeStatusMessage;
  std::vector<std::string> networkModeGuidance;  // the configurator's guidance steps
  bool canApplyNetworkMode = false;
  std::string networkModePreflightDetail;
  bool probeResponsesEnabled = false;
  bool usageConsent = false;
  std::string diagnosticStatusMessage;
  std::optional<std::string> diagnosticPreview;
  bool hasPreviewedDiagnosticReport = false;
  bool hasPreviewingDiagnosticReporter = false;
  bool diagnosticEndpointIsHTTPS = false;  // isHTTPSURL(diagnosticEndpoint)
  UpdateAvailability updateAvailability = UpdateAvailability::feedURLMissing();
  std::string lastUpdateCheckDetail;
  std::string updateStatusDetail;
  bool updateServiceIsEnabled = false;
  bool terminating = false;
  AppearancePreference appearance = AppearancePreference::system;

  PermissionChecklistState permissionChecklistState(PermissionPane pane) const {
    return permissionChecklistStates[static_cast<std::size_t>(pane)];
  }
  bool allPermissionsComplete() const {
    for (auto pane : allPermissionPanes)
      if (permissionChecklistState(pane) != PermissionChecklistState::complete) return false;
    return true;
  }
};

class WindowModel {
 public:
  using Observer = std::function<void()>;

  virtual ~WindowModel() = default;

  virtual const WindowState& state() const = 0;

  // Observers run on the main thread after every published change, in the order
  // they were added. The token removes one; removing inside a notification is safe.
  std::uint64_t observe(Observer observer);
  void unobserve(std::uint64_t token);

  // Main window.
  // Asynchronous: `done` runs on the main thread once the refresh has finished
  // (it may run before refresh() returns).
  virtual void refresh(std::function<void()> done) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void reissueCode() = 0;
  virtual void recoverDisplays() = 0;
  virtual void acknowledgeCleanupFailure() = 0;
  virtual void openPermissionSettings(PermissionPane pane) = 0;
  virtual void refreshNetwork() = 0;
  // Calls the model's relaunch presenter when one is set; nothing otherwise.
  virtual void relaunch() = 0;
  virtual void reissueExtraCode(int id) = 0;
  virtual void removeExtraSlot(int id) = 0;
  virtual void addExtraSlot() = 0;
  virtual void setSelectedAddress(const std::string& address) = 0;
  virtual std::string addressRowTitle(const std::string& address) const = 0;

  // Settings window.
  virtual void preflightNetworkMode() = 0;
  virtual void applyNetworkMode() = 0;
  virtual void revertNetworkMode() = 0;
  virtual void setProbeResponsesEnabled(bool enabled) = 0;
  virtual void setUsageConsent(bool consent) = 0;
  virtual void buildDiagnosticReport() = 0;
  virtual void sendDiagnosticReport() = 0;
  // Hands the previewed report to `pasteboard`; false when there is none or the
  // pasteboard refused it.
  virtual bool copyDiagnosticReport(const std::function<bool(const std::string&)>& pasteboard) = 0;
  virtual std::string diagnosticReportFileName(std::chrono::system_clock::time_point now) const = 0;
  // Throws when the report cannot be written.
  virtual void saveDiagnosticReport(const std::string& path) = 0;
  virtual void reportDiagnosticSaveFailure(const std::exception_ptr& error) = 0;
  virtual void updateServiceSetEnabled(bool enabled) = 0;
  virtual void updateServiceCheckNow() = 0;
  virtual void refreshUpdateState() = 0;
  virtual void setAppearance(AppearancePreference appearance) = 0;

 protected:
  // Implementations call this after every change of the published state.
  void publish();

 private:
  std::vector<std::pair<std::uint64_t, Observer>> observers_;
  std::uint64_t nextToken_ = 1;
  int publishing_ = 0;
};

// Follows a model's publications for as long as it lives.
class WindowModelSubscription {
 public:
  WindowModelSubscription(WindowModel& model, WindowModel::Observer observer)
      : model_(model), token_(model.observe(std::move(observer))) {}
  ~WindowModelSubscription() { model_.unobserve(token_); }
  WindowModelSubscription(const WindowModelSubscription&) = delete;
  WindowModelSubscription& operator=(const WindowModelSubscription&) = delete;

 private:
  WindowModel& model_;
  std::uint64_t token_;
};

}  // namespace quavel
