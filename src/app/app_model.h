#pragma once
// The one model of the windowed application. It owns the primary slot's runtime
// wrapper, the extra-slot manager, the file log, the usage telemetry, the update
// service and the orphan-display detector, runs start, stop, refresh, code
// reissue, cleanup acknowledgement, display recovery, shutdown and relaunch, and
// publishes what the windows show. Window-free: the windows bind to the fields
// and actions below and call refresh() every 0.25 s.
//
// The model is an actor: every field is read and written on its strand, and the
// windows reach it by posting (see state() for a copy of the published fields).
// The update service it holds runs on the same strand (its schedule is a timer
// there). Actions never throw to the caller: a failure sets `error`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_adapters.h"
#include "app/app_runtime.h"
#include "app/app_settings.h"
#include "app/app_update_service.h"
#include "app/diagnostics_actions.h"
#include "app/extra_slot_manager.h"
#include "app/feed_updater.h"
#include "app/host_info.h"
#include "app/network_mode_actions.h"
#include "app/probe_response_state.h"
#include "app/slot_components.h"
#include "app/usage_consent.h"
#include "app/vehicle_addresses.h"
#include "async/actor.h"
#include "async/one_shot.h"
#include "async/task.h"
#include "host/file_log.h"
#include "host/host_configuration.h"
#include "host/network_snapshot.h"
#include "host/permissions.h"
#include "host/usage_telemetry.h"
#include "media/capture_contracts.h"
#include "media/orphan_display_detector.h"
#include "runtime/runtime_coordinator.h"
#include "signaling/native_resources.h"

namespace quavel {

class AppModel final : public Actor, public std::enable_shared_from_this<AppModel> {
 public:
  enum class PermissionPane { screenRecording, accessibility };
  enum class PermissionChecklistState { checking, complete, actionRequired, inSystemSettings };
  enum class ConnectionStatus { waiting, connected, streaming };
  enum class AppearancePreference { system, light, dark };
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
  struct ExtraSlot {
    int id = 0;
    Endpoint endpoint;
    std::optional<std::string> pairingCode;
    ConnectionStatus status = ConnectionStatus::waiting;
    bool operator==(const ExtraSlot&) const = default;
  };

  // "Privacy_ScreenCapture", "Privacy_Accessibility".
  static std::string_view rawValue(PermissionPane pane);
  // "기다리는 중", "연결됨", "화면 전송 중".
  static std::string_view rawValue(ConnectionStatus status);
  static std::string_view rawValue(AppearancePreference preference);
  static std::optional<AppearancePreference> appearanceFromRaw(std::string_view raw);

  // The published fields, as one value (what a window adapter copies).
  struct State {
    std::string wallpaperPath;
    std::string logoPath;
    bool usageConsent = false;
    std::string selectedAddress;
    std::optional<PermissionSnapshot> permissionState;
    std::optional<RuntimeSnapshot> snapshot;
    std::optional<std::string> pairingCode;
    std::optional<std::string> error;
    bool busy = false;
    bool operationBusy = false;
    bool stopping = false;
    CaptureRecovery captureRecovery;
    bool probeResponsesEnabled = false;
    std::string diagnosticStatusMessage;
    UpdateAvailability updateAvailability = UpdateAvailability::feedURLMissing();
    std::optional<double> lastUpdateCheckAt;
    // The latest check's outcome as the updater words it (none before the first).
    std::optional<std::string> updateCheckText;
    std::vector<std::uint32_t> orphanDisplays;
    std::vector<ExtraSlot> extraSlots;
    std::vector<std::string> slotCleanupErrors;
    AppearancePreference appearance = AppearancePreference::system;
    // The host's addresses and the network mode.
    std::map<std::string, std::string> addresses;  // address -> interface
    std::vector<std::string> sharingInterfaces;
    std::string networkModeStatusMessage;
    std::optional<NetworkModePreflight> networkModePreflight;
    // The diagnostic report that was shown, if any.
    std::optional<std::string> diagnosticPreview;
    bool hasPreviewedDiagnosticReport = false;
    bool hasPreviewingDiagnosticReporter = false;
    // Derived.
    std::string title;
    bool listening = false;
    bool streaming = false;
    std::vector<std::string> primaryCleanupErrors;
    std::optional<std::string> networkCleanupError;
    bool terminating = false;
    std::string updateStatusDetail;
    std::string lastUpdateCheckDetail;
    bool updateChecksEnabled = false;
    PermissionChecklistState screenRecordingChecklist = PermissionChecklistState::checking;
    PermissionChecklistState accessibilityChecklist = PermissionChecklistState::checking;
    std::map<std::string, std::string> vehicleCandidates;
    std::map<std::string, std::string> vehicleAddresses;
    std::map<std::string, std::string> addressRowTitles;  // for every vehicle address
    std::string selectedAddressDetail;
    std::vector<ConnectionCheck> connectionChecklist;
    std::vector<std::string> networkModeGuidance;
    bool canApplyNetworkMode = false;
    std::string networkModePreflightDetail;
    bool diagnosticEndpointIsHTTPS = false;
    bool canSendDiagnosticReport = false;
  };

  struct Options {
    HostConfiguration configuration;
    ResourceBundle bundle{"."};                       // the web client and the window images
    HostInfo hostInfo;                                // the Info keys
    std::shared_ptr<const NetworkObserving> network;
    std::shared_ptr<PermissionController> permissions;
    std::shared_ptr<SlotComponentFactory> factory;   // builds every slot's pieces
    std::shared_ptr<AppNetworkModeConfiguring> networkModeConfigurator;  // none: the system's
    // The interface the system's network-mode service starts on; it follows the
    // first sharing interface a network refresh finds. Empty: defaultSharingInterface.
    std::string sharingInterface;
    std::shared_ptr<AppDiagnosticReporting> diagnosticReporter;
    // How the application's own reporter uploads; none: HTTPS through libcurl
    // with the system's trusted certificates.
    std::shared_ptr<DiagnosticUploading> diagnosticUploader;
    std::optional<std::string> diagnosticEndpoint;   // none: the Info key
    std::optional<UpdatePolicy> updatePolicy;
    std::shared_ptr<AppSettings> settings;           // the user's settings store
    std::shared_ptr<AppUpdateService> updateService; // none: made over hostInfo, policy, settings
    // Where the made service's updater keeps archives and which authorities it
    // trusts (defaults: the user's cache folder and the system's).
    FeedUpdaterOptions updaterOptions;
    std::function<void(PermissionPane)> permissionRequester;  // none: asks `permissions`
    // Nothing on Linux holds these permissions for the user to switch: by default
    // there is no opener, nothing is said to be opened, and the request's fresh
    // probe decides what the window shows.
    std::function<bool(PermissionPane)> settingsOpener;
    std::shared_ptr<const DisplayEnumerating> displayEnumerator;
    std::shared_ptr<DisplayRecovering> displayRecovery;
    // The program to open again after a relaunch: none means the running
    // executable (/proc/self/exe) when it can be read; "" means none at all.
    std::optional<std::string> applicationPath;
    // Opens a new instance (by default: the same program with the same arguments)
    // and says whether it started.
    std::function<asio::awaitable<bool>(std::string)> applicationRelauncher;
    std::function<double()> pairingNow;              // none: the system's uptime
    std::shared_ptr<FileLog> fileLog;                // none: the default log file
    std::function<std::optional<std::string>()> usageAccountKey;
    std::function<void(AppearancePreference)> appearanceApplier;
    std::shared_ptr<UsageTelemetry> usageTelemetry;  // none: made from the Info key when possible
    bool makeUsageTelemetry = true;
  };

  // The conventional bridge name, until a refresh finds a sharing interface.
  static constexpr std::string_view defaultSharingInterface = "br0";

  // Throws NativeResources::ResourceError when a window image is missing or unreadable.
  static std::shared_ptr<AppModel> create(Executor executor, Options options);
  AppModel(Executor executor, Options options);

  // ---- actions (any caller; they run on the model's strand) ----
  asio::awaitable<void> start();
  asio::awaitable<void> stop();
  asio::awaitable<void> refresh();
  asio::awaitable<void> refreshUsageConsent();
  asio::awaitable<void> reissueCode();
  asio::awaitable<void> acknowledgeCleanupFailure();
  asio::awaitable<void> recoverDisplays();
  asio::awaitable<void> resumeBackgroundServices();
  asio::awaitable<bool> shutdown();
  asio::awaitable<bool> prepareRelaunch();
  asio::awaitable<void> addExtraSlot();
  asio::awaitable<void> removeExtraSlot(int id);
  asio::awaitable<void> reissueExtraCode(int id);
  asio::awaitable<void> refreshExtraSlots(std::function<asio::awaitable<void>()> afterSnapshot = {});
  asio::awaitable<void> openPermissionSettings(PermissionPane pane);
  asio::awaitable<void> refreshUpdateState();
  // The settings window's update switch and its "check now": the update service
  // is used on the model's strand only.
  asio::awaitable<void> setUpdateChecksEnabled(bool enabled);
  asio::awaitable<void> checkForUpdatesNow();
  asio::awaitable<void> setAppearance(AppearancePreference appearance);
  asio::awaitable<void> setBackgroundServicesStarted(bool started);
  // The host's addresses (bounded, off the strand) and the network mode's
  // interface; a start waits for a refresh that is running.
  asio::awaitable<void> refreshNetwork();
  asio::awaitable<void> setSelectedAddress(std::string address);
  asio::awaitable<void> preflightNetworkMode();
  asio::awaitable<void> applyNetworkMode();
  asio::awaitable<void> revertNetworkMode();
  asio::awaitable<void> setProbeResponsesEnabled(bool enabled);
  // Removes an alias an earlier run left behind; once, at launch.
  asio::awaitable<void> removeLeftoverNetworkAlias();
  asio::awaitable<void> setUsageConsent(bool consent);
  asio::awaitable<void> buildDiagnosticReport();
  asio::awaitable<void> sendDiagnosticReport();
  // The windows put the preview on the pasteboard themselves (on their thread)
  // and say whether it took it.
  asio::awaitable<void> diagnosticReportCopied(bool copied);
  // Writes the preview through a temporary file renamed into place; a failure is
  // reported in the status, never thrown.
  asio::awaitable<void> saveDiagnosticReport(std::string path);
  asio::awaitable<void> reportDiagnosticSaveFailure(std::exception_ptr failure);
  // A copy of the published and derived fields.
  asio::awaitable<State> state();

  // Runs on the strand after every action that may have changed published state.
  // Callable from any thread: the hook is replaced on the strand (where it is
  // called), in order with the actions posted after it. The model must be owned
  // by a shared_ptr (create()).
  void setOnChange(std::function<void()> onChange) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    post([weak, hook = std::move(onChange)]() mutable {
      if (auto model = weak.lock()) model->onChange_ = std::move(hook);
    });
  }
  // Called with the pane when the coach panel should show; set by the windows,
  // on the strand like setOnChange().
  void setPermissionCoachPresenter(std::function<void(PermissionPane)> presenter) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    post([weak, hook = std::move(presenter)]() mutable {
      if (auto model = weak.lock()) model->permissionCoachPresenter_ = std::move(hook);
    });
  }

  // ---- pure helpers ----
  static std::vector<std::string> cleanupErrors(const std::vector<std::string>& messages);
  static std::vector<std::string> unacknowledged(const std::vector<std::string>& errors,
                                                 const std::vector<std::string>& acknowledging);
  static ConnectionStatus connectionStatus(const RuntimeSnapshot& snapshot);
  static bool isCapturePermissionFailure(const std::string& message);
  static bool isHTTPSURL(const std::optional<std::string>& url);
  static std::optional<std::string> configuredURL(const HostInfo& info, std::string_view key);

  // ---- reads for tests and the window adapter; call on the strand ----
  const State& publishedForTesting() const { return published_; }
  State currentState() const;
  const std::shared_ptr<AppRuntime>& runtime() const { return runtime_; }
  // Replaced primary wrappers whose retirement is still running.
  std::size_t retiringPrimaryCount() const { return retiringPrimary_.size(); }
  const std::vector<std::string>& retiredPrimaryCleanupErrors() const { return retiredPrimaryCleanupErrors_; }
  std::shared_ptr<SessionSlots> slots();
  const std::shared_ptr<ProbeResponseState>& probeState() const { return probeState_; }
  const std::shared_ptr<FileLog>& fileLog() const { return fileLog_; }
  const std::shared_ptr<UsageTelemetry>& usageTelemetry() const { return usageTelemetry_; }
  const std::optional<AppRuntime::Failure>& extraCaptureFailure() const { return extraCaptureFailure_; }
  const std::vector<std::string>& injectedSlotCleanupErrors() const { return injectedSlotCleanupErrors_; }
  const std::vector<std::string>& acknowledgedPrimaryCleanupErrors() const { return acknowledgedPrimaryCleanupErrors_; }
  const std::vector<std::string>& acknowledgedSlotCleanupErrors() const { return acknowledgedSlotCleanupErrors_; }
  std::uint64_t lifecycleGeneration() const { return lifecycleGeneration_; }
  std::uint64_t extraRefreshGeneration() const { return extraRefreshGeneration_; }
  const std::set<PermissionPane>& permissionPanesInSystemSettings() const { return panesInSystemSettings_; }
  const std::optional<std::string>& applicationPath() const { return applicationPath_; }
  const std::optional<std::string>& diagnosticEndpoint() const { return diagnosticEndpoint_; }
  const std::shared_ptr<AppUpdateService>& updateService() const { return updateService_; }
  // Test hooks for states other Parts set.
  void setNetworkCleanupErrorForTesting(std::optional<std::string> e) { networkMode_->setNetworkCleanupError(std::move(e)); }
  void setErrorForTesting(std::optional<std::string> e) { published_.error = std::move(e); }
  void setBusyForTesting(bool b) { published_.busy = b; }
  void setTerminatingForTesting(bool t) { flags_->terminating = t; }
  void setCaptureRecoveryForTesting(CaptureRecovery r) { published_.captureRecovery = r; }
  void setSelectedAddressForTesting(std::string a) { addresses_->setSelectedAddress(std::move(a)); }
  void setInjectedSlotCleanupErrorsForTesting(std::vector<std::string> e) { injectedSlotCleanupErrors_ = std::move(e); }

  // Derived members.
  bool listening() const;
  bool streaming() const;
  std::string title() const;
  std::vector<std::string> primaryCleanupErrors() const;
  PermissionChecklistState permissionChecklistState(PermissionPane pane) const;
  std::string updateStatusDetail() const;
  std::string lastUpdateCheckDetail() const;

 private:
  bool startConditionsHold() const;
  std::shared_ptr<AppRuntime> makeRuntime(std::optional<std::string> logTag, AppRuntime::CaptureFailureCallback onFailure);
  void changed();
  static asio::awaitable<std::shared_ptr<SlotRuntime>> buildExtraSlot(std::weak_ptr<AppModel> weak, int id,
                                                                      std::uint16_t port);
  static asio::awaitable<std::shared_ptr<SlotRuntime>> makeExtraSlot(std::weak_ptr<AppModel> weak, Executor main, int id,
                                                                     std::uint16_t port);

  asio::awaitable<void> startBody();
  asio::awaitable<void> performStart(std::uint64_t generation);
  asio::awaitable<void> stopBody();
  asio::awaitable<void> stopTaskBody(std::optional<TaskHandle> startTask);
  // Publishes the extra slots' and the retired wrappers' cleanup errors the user
  // has not acknowledged, then refreshes.
  asio::awaitable<void> publishSlotCleanupErrors(std::shared_ptr<SessionSlots> manager);
  asio::awaitable<void> refreshBody();
  asio::awaitable<void> refreshUsageConsentBody();
  asio::awaitable<void> reissueBody();
  void acknowledgeBody();
  asio::awaitable<void> recoverBody();
  void resumeBody();
  asio::awaitable<bool> shutdownBody();
  asio::awaitable<bool> shutdownTaskBody(std::shared_ptr<std::optional<bool>> result);
  asio::awaitable<void> resumeAfterAbortedShutdown();
  asio::awaitable<bool> finishShutdown();
  static asio::awaitable<void> retirePrimary(std::weak_ptr<AppModel> weak, std::shared_ptr<AppRuntime> runtime,
                                             std::vector<std::string> acknowledged, OneShot<bool> done);
  asio::awaitable<bool> relaunchBody();
  asio::awaitable<void> addExtraBody();
  asio::awaitable<void> removeExtraBody(int id);
  asio::awaitable<void> reissueExtraBody(int id);
  asio::awaitable<void> refreshExtraBody(std::function<asio::awaitable<void>()> afterSnapshot);
  asio::awaitable<void> openPermissionBody(PermissionPane pane);
  asio::awaitable<void> saveReportBody(std::string path);
  void refreshUpdateStateBody();
  void assignAppearance(AppearancePreference value);
  asio::awaitable<void> refreshNetworkBody();
  // Runs one of the pieces' actions on the strand, then tells the windows (the
  // state reads the pieces' values afresh).
  template <class Action>
  asio::awaitable<void> actThenPublish(Action action);
  static asio::awaitable<std::vector<std::string>> primarySecrets(std::weak_ptr<AppModel> weak);

  Executor executor_;
  Options options_;
  State published_;
  HostConfiguration configuration_;
  std::shared_ptr<const NetworkObserving> network_;
  std::shared_ptr<PermissionController> permissions_;
  std::shared_ptr<SlotComponentFactory> factory_;
  std::uint16_t port_ = 0;
  std::shared_ptr<UsageTelemetry> usageTelemetry_;
  std::string primaryUsageSlot_;
  std::shared_ptr<AppNetworkModeConfiguring> networkModeConfigurator_;
  std::optional<std::string> diagnosticEndpoint_;
  std::function<void(PermissionPane)> permissionRequester_;
  std::function<bool(PermissionPane)> settingsOpener_;
  std::optional<std::string> applicationPath_;
  std::function<asio::awaitable<bool>(std::string)> applicationRelauncher_;
  std::shared_ptr<AppSettings> settings_;
  std::function<double()> pairingNow_;
  std::shared_ptr<SessionSlots> slots_;
  std::shared_ptr<AppRuntime> runtime_;
  // operationBusy and terminating, shared with the network-mode and diagnostics actions.
  std::shared_ptr<OperationFlags> flags_ = std::make_shared<OperationFlags>();
  std::unique_ptr<VehicleAddressSelection> addresses_;
  std::unique_ptr<NetworkModeActions> networkMode_;
  std::unique_ptr<DiagnosticsActions> diagnostics_;
  std::unique_ptr<UsageConsent> consent_;
  // Set while a network refresh runs; a start waits for it.
  std::optional<OneShot<bool>> networkRefresh_;
  bool leftoverAliasChecked_ = false;
  // The model itself, for the report's secrets (set by create()).
  std::shared_ptr<std::weak_ptr<AppModel>> secretsSource_ = std::make_shared<std::weak_ptr<AppModel>>();
  std::set<PermissionPane> panesInSystemSettings_;
  // The texts a permission request set in `error` (cleared once granted).
  std::set<std::string> permissionNotices_;
  std::optional<AppRuntime::Failure> extraCaptureFailure_;
  std::optional<std::string> relaunchError_;
  std::vector<std::string> injectedSlotCleanupErrors_;
  std::vector<std::string> acknowledgedPrimaryCleanupErrors_;
  std::vector<std::string> acknowledgedSlotCleanupErrors_;
  std::shared_ptr<FileLog> fileLog_;
  std::optional<OrphanDisplayDetector> orphanDetector_;
  std::shared_ptr<DisplayRecovering> displayRecovery_;
  std::shared_ptr<AppUpdateService> updateService_;
  std::shared_ptr<ProbeResponseState> probeState_ = std::make_shared<ProbeResponseState>();
  std::optional<TaskHandle> primaryStartTask_;
  std::optional<TaskHandle> stopTask_;
  std::optional<TaskHandle> shutdownTask_;
  std::shared_ptr<std::optional<bool>> shutdownResult_;
  std::uint64_t lifecycleGeneration_ = 0;
  std::uint64_t extraRefreshGeneration_ = 0;
  struct PrimaryRetirement {
    std::shared_ptr<AppRuntime> runtime;
    OneShot<bool> done;
  };
  std::vector<PrimaryRetirement> retiringPrimary_;
  // The cleanup errors of retired primary wrappers, shown at shutdown.
  std::vector<std::string> retiredPrimaryCleanupErrors_;
  bool backgroundServicesStarted_ = false;
  std::function<void(AppearancePreference)> appearanceApplier_;
  std::function<void(PermissionPane)> permissionCoachPresenter_;
  std::function<void()> onChange_;
};

// "Quavel를 자동으로 다시 열지 못했어요. …" is shown when this returns false.
// Starts the program at `path` again with this process's own arguments (read from
// /proc/self/cmdline) and relaunchOfVariable set, without waiting for it; true
// when it was started.
bool relaunchSameProgram(const std::string& path);

}  // namespace quavel
