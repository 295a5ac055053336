/*
 * Keeps a main-thread copy of the model's state for the window and turns the window's calls into
 * coroutines on the model's executor. A command goes out through post(); its completion hops to
 * the main thread and calls fetchState(), which asks the model for its state, hops back again,
 * converts, stores and publishes it. The model's change hook enters at that same fetch. state_ and
 * addressRowTitles_ have no lock and rely on being used on the main thread only, and closing the
 * hop cuts off whatever is still under way.
 */
#include "ui/model_bridge.h"

#include "host/diagnostic_report.h"

namespace quavel {
namespace {

// Anything other than screenRecording becomes accessibility, so a third pane would need its own
// case here and in the reverse function below.
AppModel::PermissionPane toModel(PermissionPane pane) {
  return pane == PermissionPane::screenRecording ? AppModel::PermissionPane::screenRecording
                                                 : AppModel::PermissionPane::accessibility;
}

PermissionPane toWindows(AppModel::PermissionPane pane) {
  return pane == AppModel::PermissionPane::screenRecording ? PermissionPane::screenRecording
                                                           : PermissionPane::accessibility;
}

// Converts by name rather than by cast, so the two enums need not list their values in the same
// order.
PermissionChecklistState toWindows(AppModel::PermissionChecklistState s) {
  switch (s) {
    case AppModel::PermissionChecklistState::checking: return PermissionChecklistState::checking;
    case AppModel::PermissionChecklistState::complete: return PermissionChecklistState::complete;
    case AppModel::PermissionChecklistState::actionRequired: return PermissionChecklistState::actionRequired;
    case AppModel::PermissionChecklistState::inSystemSettings: return PermissionChecklistState::inSystemSettings;
  }
  // Reached only by a value outside the cases above; it then reads as still checking, not as
  // complete.
  return PermissionChecklistState::checking;
}

ConnectionStatus toWindows(AppModel::ConnectionStatus s) {
  switch (s) {
    case AppModel::ConnectionStatus::waiting: return ConnectionStatus::waiting;
    case AppModel::ConnectionStatus::connected: return ConnectionStatus::connected;
    case AppModel::ConnectionStatus::streaming: return ConnectionStatus::streaming;
  }
  return ConnectionStatus::waiting;
}

AppearancePreference toWindows(AppModel::AppearancePreference a) {
  switch (a) {
    case AppModel::AppearancePreference::system: return AppearancePreference::system;
    case AppModel::AppearancePreference::light: return AppearancePreference::light;
    case AppModel::AppearancePreference::dark: return AppearancePreference::dark;
  }
  return AppearancePreference::system;
}

AppModel::AppearancePreference toModel(AppearancePreference a) {
  switch (a) {
    case AppearancePreference::system: return AppModel::AppearancePreference::system;
    case AppearancePreference::light: return AppModel::AppearancePreference::light;
    case AppearancePreference::dark: return AppModel::AppearancePreference::dark;
  }
  return AppModel::AppearancePreference::system;
}

}  // namespace

// Closures that run on the model's threads hold the hop and a plain pointer to the
// bridge; the pointer is used only on the main thread, where the hop runs nothing
// once the bridge has closed it.
ModelBridge::ModelBridge(std::shared_ptr<AppModel> model, Executor executor, bool autostart)
    : model_(std::move(model)), executor_(std::move(executor)), autostart_(autostart),
      hop_(MainThreadHop::create()) {
  // The closures take their own reference to the hop. Reading hop_ through the bridge from a model
  // thread could touch a bridge that is already destroyed, while the shared hop stays valid and
  // merely refuses the post.
  std::shared_ptr<MainThreadHop> hop = hop_;
  ModelBridge* self = this;
  // Set on the model's strand, where it is called.
  model_->setOnChange([self, hop] {
    // On the model's strand: hop to the main thread, then read a fresh copy.
    hop->post([self] { self->fetchState(); });
  });
  // Without this first fetch state_ would keep its initial values until the model calls the hook
  // or a command finishes.
  fetchState();
}

ModelBridge::~ModelBridge() {
  // The model may outlive the bridge and its threads may still run: the hooks
  // are cleared on its strand, and until then what they post is dropped.
  hop_->close();
  model_->setOnChange({});
  model_->setPermissionCoachPresenter({});
}

// Builds the next window state without touching the bridge, so the caller decides when it replaces
// the old one. Because the result starts as a copy of the previous state, optional and list fields
// must be reset here or old contents would survive.
WindowState ModelBridge::windowState(const AppModel::State& s, const WindowState& previous) {
  WindowState w = previous;  // the fields the model does not publish keep their values
  w.wallpaperPath = s.wallpaperPath;
  w.logoPath = s.logoPath;
  w.title = s.title;
  w.listening = s.listening;
  w.streaming = s.streaming;
  w.busy = s.busy;
  w.stopping = s.stopping;
  w.error = s.error;
  w.captureRecovery = CaptureRecovery{s.captureRecovery.restartRequired, s.captureRecovery.canRelaunch};
  w.primaryCleanupErrors = s.primaryCleanupErrors;
  // Order matters: screen recording first, accessibility second.
  w.permissionChecklistStates = {toWindows(s.screenRecordingChecklist), toWindows(s.accessibilityChecklist)};
  w.orphanDisplays = s.orphanDisplays;
  w.slotCleanupErrors = s.slotCleanupErrors;
  w.networkCleanupError = s.networkCleanupError;
  w.selectedAddress = s.selectedAddress;
  w.selectedAddressDetail = s.selectedAddressDetail;
  w.vehicleAddresses = s.vehicleAddresses;
  w.connectionChecklist = s.connectionChecklist;
  w.networkModeStatusMessage = s.networkModeStatusMessage;
  w.networkModeGuidance = s.networkModeGuidance;
  w.canApplyNetworkMode = s.canApplyNetworkMode;
  w.networkModePreflightDetail = s.networkModePreflightDetail;
  w.diagnosticPreview = s.diagnosticPreview;
  w.hasPreviewedDiagnosticReport = s.hasPreviewedDiagnosticReport;
  w.hasPreviewingDiagnosticReporter = s.hasPreviewingDiagnosticReporter;
  w.diagnosticEndpointIsHTTPS = s.diagnosticEndpointIsHTTPS;
  if (s.snapshot) {
    PrimarySnapshot p;
    p.endpoint = s.snapshot->endpoint;
    p.peer = s.snapshot->peer;
    p.displayID = s.snapshot->displayID;
    p.gateBlockers = s.snapshot->gateBlockers;
    p.errors = s.snapshot->errors;
    w.snapshot = p;
  } else {
    // Drops the snapshot copied from the previous state once the model no longer has one.
    w.snapshot.reset();
  }
  w.pairingCode = s.pairingCode;
  // The copy already holds the last fetch's slots; without this, two slots would become four on
  // the next fetch.
  w.extraSlots.clear();
  for (const auto& e : s.extraSlots) w.extraSlots.push_back(ExtraSlot{e.id, e.endpoint, e.pairingCode, toWindows(e.status)});
  w.probeResponsesEnabled = s.probeResponsesEnabled;
  w.usageConsent = s.usageConsent;
  w.diagnosticStatusMessage = s.diagnosticStatusMessage;
  w.updateAvailability = s.updateAvailability;
  w.lastUpdateCheckDetail = s.lastUpdateCheckDetail;
  w.updateStatusDetail = s.updateStatusDetail;
  w.updateServiceIsEnabled = s.updateChecksEnabled;
  w.terminating = s.terminating;
  w.appearance = toWindows(s.appearance);
  return w;
}

// Runs in three steps: the model's state is read on the executor, the completion moves it into a
// closure, and the hop runs that closure on the main thread. If the read fails, the old state
// stays and nothing is published, but the callback still runs. If the hop closes first, neither
// happens.
void ModelBridge::fetchState(std::function<void()> then) {
  std::shared_ptr<MainThreadHop> hop = hop_;
  ModelBridge* self = this;
  asio::co_spawn(executor_, model_->state(), [self, hop, then](std::exception_ptr error, AppModel::State s) {
    hop->post([self, then, error, s = std::move(s)] {
      if (!error) {
        // Merged with state_ as it is on delivery, not as it was when the fetch began, so values
        // the window set meanwhile in unpublished fields are kept.
        WindowState next = windowState(s, self->state_);
        // Stored before publish(), so a listener that asks for row titles gets those of the same
        // fetch as the addresses.
        self->addressRowTitles_ = s.addressRowTitles;
        self->state_ = std::move(next);
        self->publish();
      }
      if (then) then();
    });
  });
}

// Runs one model operation and then fetches the state, so the callback comes after two round trips
// and sees the operation's effect. An exception from the operation is dropped here and the fetch
// happens regardless; the window learns of a failure only through what the model puts in its
// state.
void ModelBridge::post(asio::awaitable<void> op, std::function<void()> then) {
  std::shared_ptr<MainThreadHop> hop = hop_;
  ModelBridge* self = this;
  asio::co_spawn(executor_, std::move(op), [self, hop, then](std::exception_ptr) {
    // fetchState() has to wait for the hop as well: it reads hop_ from the bridge, which only the
    // main thread may do.
    hop->post([self, then] { self->fetchState(then); });
  });
}

// The callback runs after the new state is published, even if the refresh itself threw.
void ModelBridge::refresh(std::function<void()> done) { post(model_->refresh(), std::move(done)); }
void ModelBridge::start() { post(model_->start()); }
void ModelBridge::stop() { post(model_->stop()); }
void ModelBridge::reissueCode() { post(model_->reissueCode()); }
void ModelBridge::recoverDisplays() { post(model_->recoverDisplays()); }
void ModelBridge::acknowledgeCleanupFailure() { post(model_->acknowledgeCleanupFailure()); }
void ModelBridge::openPermissionSettings(PermissionPane pane) { post(model_->openPermissionSettings(toModel(pane))); }
void ModelBridge::refreshNetwork() { post(model_->refreshNetwork()); }
// Does not go through the model: it calls the presenter directly, and does nothing when none is
// set.
void ModelBridge::relaunch() {
  if (relaunchPresenter_) relaunchPresenter_();
}
void ModelBridge::reissueExtraCode(int id) { post(model_->reissueExtraCode(id)); }
void ModelBridge::removeExtraSlot(int id) { post(model_->removeExtraSlot(id)); }
void ModelBridge::addExtraSlot() { post(model_->addExtraSlot()); }
void ModelBridge::setSelectedAddress(const std::string& address) {
  // Shown at once; the model's copy follows.
  state_.selectedAddress = address;
  // The fetch that follows overwrites the local value with the model's, whichever address that is,
  // and publishes it.
  post(model_->setSelectedAddress(address));
}
// An address without a title, such as any before the first fetch, is shown as itself.
std::string ModelBridge::addressRowTitle(const std::string& address) const {
  auto found = addressRowTitles_.find(address);
  return found != addressRowTitles_.end() ? found->second : address;
}
void ModelBridge::preflightNetworkMode() { post(model_->preflightNetworkMode()); }
void ModelBridge::applyNetworkMode() { post(model_->applyNetworkMode()); }
void ModelBridge::revertNetworkMode() { post(model_->revertNetworkMode()); }
void ModelBridge::setProbeResponsesEnabled(bool enabled) { post(model_->setProbeResponsesEnabled(enabled)); }
void ModelBridge::setUsageConsent(bool consent) { post(model_->setUsageConsent(consent)); }
void ModelBridge::buildDiagnosticReport() { post(model_->buildDiagnosticReport()); }
void ModelBridge::sendDiagnosticReport() { post(model_->sendDiagnosticReport()); }
// Answers at once, before the model has recorded anything. An empty pasteboard function and one
// that throws both count as not copied, and the model is told so; without a preview it is not told
// at all.
bool ModelBridge::copyDiagnosticReport(const std::function<bool(const std::string&)>& pasteboard) {
  // The pasteboard belongs to this thread; the model only records the outcome.
  if (!state_.diagnosticPreview) return false;
  bool copied = false;
  try {
    copied = pasteboard && pasteboard(*state_.diagnosticPreview);
  } catch (...) {
    copied = false;
  }
  post(model_->diagnosticReportCopied(copied));
  return copied;
}
std::string ModelBridge::diagnosticReportFileName(std::chrono::system_clock::time_point now) const {
  // The qualifier is needed: inside the class the plain name finds this method, which would call
  // itself.
  return quavel::diagnosticReportFileName(now);
}
void ModelBridge::saveDiagnosticReport(const std::string& path) {
  // Without a preview the window hears it at once; otherwise the model writes the
  // file and shows the outcome in the diagnostics status.
  if (!state_.diagnosticPreview) throw DiagnosticExportError::noPreview();
  post(model_->saveDiagnosticReport(path));
}
void ModelBridge::reportDiagnosticSaveFailure(const std::exception_ptr& error) {
  post(model_->reportDiagnosticSaveFailure(error));
}
void ModelBridge::updateServiceSetEnabled(bool enabled) { post(model_->setUpdateChecksEnabled(enabled)); }
void ModelBridge::updateServiceCheckNow() { post(model_->checkForUpdatesNow()); }
void ModelBridge::refreshUpdateState() { post(model_->refreshUpdateState()); }
void ModelBridge::setAppearance(AppearancePreference appearance) { post(model_->setAppearance(toModel(appearance))); }

// Changes nothing in the model; the fetch publishes the state again, with the appearance in it.
void ModelBridge::applyAppearance() { fetchState(); }

namespace {
// A named coroutine: its parameter lives in its own frame, unlike a local lambda's captures.
asio::awaitable<void> startServices(std::shared_ptr<AppModel> model) {
  // The mark is set before the services resume, and if setting it throws they are not resumed. The
  // shared pointer keeps the model alive across both waits.
  auto marking = model->setBackgroundServicesStarted(true);
  co_await std::move(marking);
  auto resuming = model->resumeBackgroundServices();
  co_await std::move(resuming);
}
}  // namespace

void ModelBridge::startBackgroundServices() {
  // The two posts run independently, and each ends with its own fetch.
  post(startServices(model_));
  // Beside the update service: an authorisation prompt may keep it waiting.
  post(model_->removeLeftoverNetworkAlias());
}

// Goes around post() because the caller needs the result and no state is fetched afterwards. An
// exception and a plain false both arrive as false. The callback is called unchecked, so it must
// not be empty, and it is never called if the bridge closes the hop first.
void ModelBridge::shutdown(std::function<void(bool)> done) {
  std::shared_ptr<MainThreadHop> hop = hop_;
  asio::co_spawn(executor_, model_->shutdown(), [hop, done](std::exception_ptr error, bool ok) {
    hop->post([done, ok = !error && ok] { done(ok); });
  });
}

// Follows the same path and the same rules as shutdown().
void ModelBridge::prepareRelaunch(std::function<void(bool)> done) {
  std::shared_ptr<MainThreadHop> hop = hop_;
  asio::co_spawn(executor_, model_->prepareRelaunch(), [hop, done](std::exception_ptr error, bool ok) {
    hop->post([done, ok = !error && ok] { done(ok); });
  });
}

void ModelBridge::setPermissionCoachPresenter(std::function<void(PermissionPane)> presenter) {
  std::shared_ptr<MainThreadHop> hop = hop_;
  // The model calls it on its strand; the panel shows on the main thread.
  model_->setPermissionCoachPresenter([hop, presenter](AppModel::PermissionPane pane) {
    // Captures no bridge pointer, only the presenter and the pane. An empty presenter is accepted
    // and makes the call do nothing.
    hop->post([presenter, pane] {
      if (presenter) presenter(toWindows(pane));
    });
  });
}

}  // namespace quavel
