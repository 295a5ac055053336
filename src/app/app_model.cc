// The application model's construction, its texts and pure helpers, and the
// published state the windows read; the actions live in the app_model_*.cc files.
#include "app/app_model.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

#include "app/app_model_internal.h"
#include "app/framework_updater.h"
#include "app/relaunch.h"
#include "async/runtime_clock.h"
#include "host/device_identity.h"
#include "host/privileged_command_runner.h"
#include "media/created_display_registry.h"

namespace quavel {

namespace app_model_internal {

// Blocking work (X round trips, netlink reads) runs here, never on the model's strand.
asio::thread_pool& blockingPool() {
  // Built at first use and shared by all callers. Two jobs can block at once; a third waits for a
  // free thread.
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace app_model_internal

namespace {

// Builds a version 4 UUID: 32 hex digits with dashes before digits 8, 12, 16 and 20, 36 characters
// in all.
std::string randomUUID() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    int v = hex(rd);
    if (i == 12) v = 4;
    // Keeps two random bits and sets the variant bits, so this digit is 8, 9, a or b: a drawn 13
    // becomes 8 | 1 = 9.
    if (i == 16) v = 8 | (v & 3);
    out += digits[v];
  }
  return out;
}

// Gives three numbers joined by dots, padding missing ones with 0: "6.1-rc2" becomes "6.1.0". A
// failed uname gives "0".
std::string osVersionText() {
  utsname u{};
  if (uname(&u) != 0) return "0";
  // The kernel's release, e.g. "6.1.0-18-amd64": its leading numbers.
  std::vector<std::string> parts;
  std::string current;
  // Has no end condition because the closing zero byte is handled in the body as a non-digit: it
  // stores the last number and then breaks.
  for (const char* p = u.release;; ++p) {
    if (*p && std::isdigit(static_cast<unsigned char>(*p))) {
      current += *p;
      continue;
    }
    if (!current.empty()) parts.push_back(current);
    current.clear();
    // Only a dot continues the list, and only until three numbers are stored, so the "-18" in
    // "6.1.0-18-amd64" is not read.
    if (*p != '.' || parts.size() == 3) break;
  }
  while (parts.size() < 3) parts.push_back("0");
  return parts[0] + "." + parts[1] + "." + parts[2];
}

// A missing file, or one shorter than magic, makes read() fail and so gives false.
bool fileStartsWith(const std::filesystem::path& path, std::string_view magic) {
  std::ifstream in(path, std::ios::binary);
  std::string head(magic.size(), '\0');
  return in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == magic;
}

// Searches only the first 4096 bytes, so "<svg" may follow an XML prolog or a comment but not a
// very long one.
bool looksLikeSVG(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A shorter file is normal here, so the read's result is not checked; the text is cut to the
  // bytes that arrived. A missing file leaves it empty.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find("<svg") != std::string::npos;
}

// Wraps the synchronous relaunch in a coroutine to fit the relauncher's type; nothing happens
// until it is awaited.
asio::awaitable<bool> defaultRelauncher(std::string path) { co_return relaunchSameProgram(path); }

}  // namespace

// ---- texts ----

std::string_view AppModel::rawValue(PermissionPane pane) {
  return pane == PermissionPane::screenRecording ? "Privacy_ScreenCapture" : "Privacy_Accessibility";
}
// title() shows these texts while the runtime is listening. The empty text is reached only by a
// value outside the enum.
std::string_view AppModel::rawValue(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::waiting: return "기다리는 중";
    case ConnectionStatus::connected: return "연결됨";
    case ConnectionStatus::streaming: return "화면 전송 중";
  }
  return "";
}
// assignAppearance stores these words and appearanceFromRaw reads them back, so the two functions
// must change together; otherwise a saved choice falls back to system at the next start.
std::string_view AppModel::rawValue(AppearancePreference p) {
  switch (p) {
    case AppearancePreference::system: return "system";
    case AppearancePreference::light: return "light";
    case AppearancePreference::dark: return "dark";
  }
  return "system";
}
std::optional<AppModel::AppearancePreference> AppModel::appearanceFromRaw(std::string_view raw) {
  if (raw == "system") return AppearancePreference::system;
  if (raw == "light") return AppearancePreference::light;
  if (raw == "dark") return AppearancePreference::dark;
  return std::nullopt;
}

// ---- pure helpers ----

std::vector<std::string> AppModel::cleanupErrors(const std::vector<std::string>& messages) {
  // Selects by wording, with case respected, and keeps order and repeats. A failure text phrased
  // without one of these three pieces is not shown as a cleanup error.
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.find("cleanup") != std::string::npos || m.find("stop failed") != std::string::npos ||
        m.find("button release failed") != std::string::npos)
      out.push_back(m);
  }
  return out;
}

// Removes one error for each acknowledged text, counting repeats: errors A, A, B with A
// acknowledged leave A, B. A failure that happens again with the same words therefore shows up
// again.
std::vector<std::string> AppModel::unacknowledged(const std::vector<std::string>& errors,
                                                  const std::vector<std::string>& acknowledging) {
  std::vector<std::string> left = acknowledging;
  std::vector<std::string> out;
  for (const auto& e : errors) {
    auto it = std::find(left.begin(), left.end(), e);
    // Using up the match is what lets the next equal error through.
    if (it != left.end()) left.erase(it);
    else out.push_back(e);
  }
  return out;
}

// The order decides: a streaming phase whose media is not allowed falls through to the peer test
// and counts as connected or waiting.
AppModel::ConnectionStatus AppModel::connectionStatus(const RuntimeSnapshot& s) {
  if (s.phase == RuntimePhase::streaming && s.mediaAllowed) return ConnectionStatus::streaming;
  if (s.peer) return ConnectionStatus::connected;
  return ConnectionStatus::waiting;
}

// Judges by words in the message, after lowering its case, so it depends on the wording of the
// capture's errors.
bool AppModel::isCapturePermissionFailure(const std::string& message) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("permission") != std::string::npos || lower.find("not authorized") != std::string::npos ||
         lower.find("user declined") != std::string::npos;
}

// Accepts https in any letter case, but only with "//" and a host that is not empty: an authority
// of just ":443" leaves no host and fails.
bool AppModel::isHTTPSURL(const std::optional<std::string>& url) {
  if (!url) return false;
  const auto colon = url->find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url->substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return false;
  std::string rest = url->substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  // The authority ends at the first slash, question mark or hash after the two slashes. In
  // "//host/x" that is position 6, so 6 - 2 = 4 characters are kept.
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string::npos
                                             ? std::string::npos
                                             : rest.find_first_of("/?#", 2) - 2);
  // Drops user details up to the last '@', so that a name before it is not taken for the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  // An IPv6 host holds colons of its own, so it is cut after ']' before the port rule below could
  // split it.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string::npos ? host.size() : host.find(']') + 1);
  } else if (auto c = host.find(':'); c != std::string::npos) {
    host = host.substr(0, c);
  }
  return !host.empty();
}

// Treats a missing, blank, unparsable or non-https value alike, as not configured; a good one is
// returned as written.
std::optional<std::string> AppModel::configuredURL(const HostInfo& info, std::string_view key) {
  auto value = info.string(key);
  if (!value) return std::nullopt;
  // all_of is true for an empty text, so that counts as blank too.
  const bool blank = std::all_of(value->begin(), value->end(), [](unsigned char c) { return std::isspace(c); });
  if (blank) return std::nullopt;
  if (!parseURLText(*value)) return std::nullopt;
  if (!isHTTPSURL(*value)) return std::nullopt;
  return value;
}

// ---- construction ----

std::shared_ptr<AppModel> AppModel::create(Executor executor, Options options) {
  // The wiring below needs a shared pointer to the model, which does not exist while the
  // constructor runs. A model made without create() would lack its secrets source and its update
  // notices.
  auto model = std::make_shared<AppModel>(std::move(executor), std::move(options));
  *model->secretsSource_ = model;
  // The update service tells of changes on the model's strand; the model re-reads
  // in a handler of its own, after the service's call has returned.
  std::weak_ptr<AppModel> weak = model;
  // The model holds the service, so a strong pointer in this callback would keep both alive. The
  // second lock is needed because the model may go away between posting and running.
  model->updateService_->onChange = [weak] {
    if (auto m = weak.lock()) m->post([weak] {
        if (auto m2 = weak.lock()) m2->refreshUpdateStateBody();
      });
  };
  // The stored appearance; "system" changes nothing.
  auto stored = model->settings_ ? model->settings_->appearance() : std::nullopt;
  // A stored word that is not recognised counts as system. A recognised light or dark goes through
  // the usual path, which also runs the applier.
  model->assignAppearance(stored ? appearanceFromRaw(*stored).value_or(AppearancePreference::system)
                                 : AppearancePreference::system);
  return model;
}

// The order of the steps matters, as later ones read members set by earlier ones: the addresses
// need the network and port, the diagnostics need the log, and the runtime needs nearly all of
// them. Bad window images throw before any service or runtime is built. No shared pointer to the
// model can be taken in here.
AppModel::AppModel(Executor executor, Options options)
    : Actor(executor), executor_(executor), options_(std::move(options)) {
  // 1.
  primaryUsageSlot_ = randomUUID();
  // 2.
  configuration_ = options_.configuration;
  // The registry is asked at each call, so displays created later are known to the detector as
  // well.
  orphanDetector_.emplace(options_.displayEnumerator, [] { return CreatedDisplayRegistry::shared().ids(); });
  displayRecovery_ = options_.displayRecovery;
  // 3.-5. The window images: present, then loadable.
  std::optional<std::filesystem::path> wallpaper, logo;
  for (const char* name : {"wallpaper.png", "quavel-mark.svg"}) {
    auto found = options_.bundle.resource(std::string("web/") + name);
    if (!found) throw NativeResources::ResourceError::missingAsset(name);
    (std::string(name) == "wallpaper.png" ? wallpaper : logo) = *found;
  }
  // Catches files that exist but hold something else. The error names both because the test does
  // not tell which one failed.
  if (!fileStartsWith(*wallpaper, "\x89PNG\r\n\x1a\n") || !looksLikeSVG(*logo))
    throw NativeResources::ResourceError::missingAsset("wallpaper.png / quavel-mark.svg");
  // 6.
  published_.wallpaperPath = wallpaper->string();
  published_.logoPath = logo->string();
  network_ = options_.network;
  permissions_ = options_.permissions;
  factory_ = options_.factory;
  // 7.
  networkModeConfigurator_ = options_.networkModeConfigurator;
  diagnosticEndpoint_ = options_.diagnosticEndpoint
                            ? options_.diagnosticEndpoint
                            : configuredURL(options_.hostInfo, InfoKeys::diagnosticEndpoint);
  // 8.
  settings_ = options_.settings;
  // The updater factory captures the strand and options by value rather than the model, so it
  // holds no pointer back to it.
  updateService_ = options_.updateService
                       ? options_.updateService
                       : std::make_shared<AppUpdateService>(
                             strand(), options_.hostInfo, options_.updatePolicy, settings_,
                             [home = Executor(strand()), o = options_.updaterOptions](const std::string& feedURL,
                                                                                      const HostInfo& bundle) {
                               return std::make_shared<FrameworkUpdater>(home, feedURL, bundle, o);
                             });
  // Needs updateService_, so it cannot move above the assignment.
  refreshUpdateStateBody();
  // 9. The diagnostics status comes with the diagnostics actions (below).
  // 10.
  pairingNow_ = options_.pairingNow;
  if (!pairingNow_) pairingNow_ = [] { return SystemRuntimeClock().now(); };
  settingsOpener_ = options_.settingsOpener;
  // Three cases: a given path is used, a given but empty one leaves the path unset on purpose, and
  // no option at all means asking the system for the running program.
  if (options_.applicationPath) {
    if (!options_.applicationPath->empty()) applicationPath_ = options_.applicationPath;
  } else {
    std::error_code ec;
    // The error_code form leaves the path unset when the link cannot be read, instead of throwing
    // out of the constructor.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) applicationPath_ = exe.string();
  }
  applicationRelauncher_ = options_.applicationRelauncher;
  if (!applicationRelauncher_) applicationRelauncher_ = [](std::string path) { return defaultRelauncher(path); };
  permissionRequester_ = options_.permissionRequester;
  if (!permissionRequester_) {
    // The requester captures this copy and not the model, so it stays usable by itself; without a
    // permissions object it does nothing.
    auto permissions = permissions_;
    permissionRequester_ = [permissions](PermissionPane pane) {
      if (!permissions) return;
      if (pane == PermissionPane::screenRecording) permissions->requestScreenRecordingFromExplicitUserAction();
      else permissions->requestAccessibilityFromExplicitUserAction();
    };
  }
  port_ = configuration_.port;
  // 12.-13.
  if (options_.usageTelemetry) {
    usageTelemetry_ = options_.usageTelemetry;
  } else if (options_.makeUsageTelemetry) {
    // Telemetry is created only when both an https server and a device hash exist; otherwise it
    // stays unset, and the consent and runtimes are built with that.
    auto server = configuredURL(options_.hostInfo, InfoKeys::usageServer);
    auto device = DeviceIdentity::hash(DeviceIdentity::salt);
    if (server && device) {
      UsageTelemetry::Settings s;
      s.baseUrl = *server;
      s.device = *device;
      s.appVersion = options_.hostInfo.string(InfoKeys::shortVersion).value_or("0");
      s.osVersion = osVersionText();
      s.clock = makeSystemClock();
      usageTelemetry_ = UsageTelemetry::create(executor_, std::move(s));
    }
  }
  // 11. The stored consent.
  consent_ = std::make_unique<UsageConsent>(settings_, usageTelemetry_, options_.usageAccountKey);
  // 14. The requested address, else (at the first refresh) the remembered one.
  addresses_ = std::make_unique<VehicleAddressSelection>(
      network_, VehicleAddressSelection::storeIn(settings_), configuration_.requestedAddress.value_or(""), port_);
  // 15.
  fileLog_ = options_.fileLog ? options_.fileLog
                              : FileLog::make(executor_, FileLog::defaultLogPath(), FileLog::defaultRotationThreshold);
  appearanceApplier_ = options_.appearanceApplier;
  // The network-mode service: the system's unless one is given.
  NetworkModeActions::SharingInterfaceSetter setter;
  std::string sharingInterface;
  if (!networkModeConfigurator_) {
    NetworkModeConfigurator::Options o;
    // A name that fails the check is replaced by the default without an error, so it does not
    // reach the network service.
    o.sharingInterface = isSafeInterfaceName(options_.sharingInterface) ? options_.sharingInterface
                                                                        : std::string(defaultSharingInterface);
    auto system = NetworkModeConfigurator::create(executor_, AuthorizedNetworkCommandRunner::createForSystem(),
                                                  std::move(o));
    networkModeConfigurator_ = std::make_shared<NetworkModeConfiguratorAdapter>(system);
  }
  // Covers the adapter made just above as well as one passed in through the options.
  if (auto adapter = std::dynamic_pointer_cast<NetworkModeConfiguratorAdapter>(networkModeConfigurator_)) {
    setter = NetworkModeActions::setterFor(adapter->configurator());
    sharingInterface = adapter->configurator()->sharingInterface();
  }
  networkMode_ = std::make_unique<NetworkModeActions>(networkModeConfigurator_, flags_, probeState_, std::move(setter),
                                                      std::move(sharingInterface));
  // The diagnostics: the application's own reporter for each report unless one
  // is given. Its secrets are those of the primary slot's gate at build time; a
  // model that is gone gives none, and then no report is built.
  DiagnosticsActions::ReporterSources sources;
  sources.executor = executor_;
  // The shared holder is still empty at this point and is filled by create(). Capturing it lets
  // the secrets be looked up when a report is built, without tying the model's lifetime to its own
  // reporter.
  auto self = secretsSource_;
  sources.secrets = [self]() { return primarySecrets(*self); };
  sources.logPath = fileLog_->logPath();
  sources.appVersion = options_.hostInfo.string(InfoKeys::shortVersion);
  sources.permissions = permissions_;
  sources.network = network_;
  sources.uploader = options_.diagnosticUploader;
  diagnostics_ = std::make_unique<DiagnosticsActions>(
      options_.diagnosticReporter, DiagnosticsActions::applicationReporterFactory(std::move(sources)),
      diagnosticEndpoint_, flags_);
  changed();
  // 16.
  runtime_ = makeRuntime(std::nullopt, {});
}

// No log tag means the primary slot. The selected address is copied here, so a later choice does
// not alter these options.
std::shared_ptr<AppRuntime> AppModel::makeRuntime(std::optional<std::string> logTag,
                                                  AppRuntime::CaptureFailureCallback onFailure) {
  AppRuntime::Options o;
  o.factory = factory_;
  o.permissions = permissions_;
  o.network = network_;
  o.selectedAddress = addresses_->selectedAddress();
  o.fileLog = fileLog_;
  o.logTag = std::move(logTag);
  o.usage = usageTelemetry_;
  // Tests o.logTag because logTag has been moved from. The primary slot keeps one usage id across
  // new runtimes, while each tagged runtime gets a fresh one.
  o.usageSlot = o.logTag ? randomUUID() : primaryUsageSlot_;
  o.probeResponsesEnabled = ProbeResponseState::reader(probeState_);
  o.pairingNow = pairingNow_;
  o.onCaptureFailure = std::move(onFailure);
  return AppRuntime::create(strand(), std::move(o));
}

// Tells only that something changed, without passing the new state.
void AppModel::changed() {
  if (onChange_) onChange_();
}

void AppModel::assignAppearance(AppearancePreference value) {
  // An equal value ends here, so nothing is stored, applied or announced twice.
  if (value == published_.appearance) return;
  // Set before the calls below, so that an applier or listener reading the state finds the new
  // value.
  published_.appearance = value;
  if (settings_) settings_->setAppearance(rawValue(value));
  if (appearanceApplier_) appearanceApplier_(value);
  changed();
}

// ---- derived ----

bool AppModel::listening() const {
  // Before the first snapshot nothing counts as listening; afterwards streaming and resizing do
  // too, so a resize does not change the answer.
  if (!published_.snapshot) return false;
  auto p = published_.snapshot->phase;
  return p == RuntimePhase::listening || p == RuntimePhase::streaming || p == RuntimePhase::resizing;
}

bool AppModel::streaming() const {
  return published_.snapshot && published_.snapshot->phase == RuntimePhase::streaming &&
         published_.snapshot->mediaAllowed;
}

// The first matching case wins: a needed reopening hides an error, and an error hides the
// connection status even while streaming.
std::string AppModel::title() const {
  if (!published_.captureRecovery.isNone()) return "앱을 다시 열어 주세요";
  if (published_.error) return "연결을 확인해 주세요";
  if (listening() && published_.snapshot) return std::string(rawValue(connectionStatus(*published_.snapshot)));
  return "연결을 준비해요";
}

std::vector<std::string> AppModel::primaryCleanupErrors() const {
  std::vector<std::string> list;
  if (published_.snapshot) list = cleanupErrors(recordsWithKeptCleanups(*published_.snapshot));
  // The runtime's capture failure is kept apart from the snapshot's records, so its cleanup text
  // is added by hand.
  if (runtime_->failure && runtime_->failure->kind() == AppRuntime::Failure::Kind::capture &&
      runtime_->failure->cleanup())
    list.push_back("capture cleanup failed: " + *runtime_->failure->cleanup());
  // Runs after the addition so that the capture text can be acknowledged too. Acknowledged texts
  // have to match in full, prefix included.
  return unacknowledged(list, acknowledgedPrimaryCleanupErrors_);
}

// Starts from the published fields and overwrites the derived ones, so a derived field not filled
// in here would show whatever published_ holds. It reads members without a lock and therefore
// belongs on the strand.
AppModel::State AppModel::currentState() const {
  State s = published_;
  s.title = title();
  s.listening = listening();
  s.streaming = streaming();
  s.primaryCleanupErrors = primaryCleanupErrors();
  s.networkCleanupError = networkMode_->networkCleanupError();
  s.terminating = flags_->terminating;
  s.updateStatusDetail = updateStatusDetail();
  s.updateChecksEnabled = updateService_->isEnabled();
  s.lastUpdateCheckDetail = lastUpdateCheckDetail();
  s.screenRecordingChecklist = permissionChecklistState(PermissionPane::screenRecording);
  s.accessibilityChecklist = permissionChecklistState(PermissionPane::accessibility);
  s.operationBusy = flags_->operationBusy;
  s.usageConsent = consent_->usageConsent();
  s.selectedAddress = addresses_->selectedAddress();
  s.addresses = addresses_->addresses();
  s.sharingInterfaces = addresses_->sharingInterfaces();
  s.vehicleCandidates = addresses_->vehicleCandidates();
  s.vehicleAddresses = addresses_->vehicleAddresses();
  for (const auto& [address, name] : s.vehicleAddresses) s.addressRowTitles[address] = addresses_->addressRowTitle(address);
  s.selectedAddressDetail = addresses_->selectedAddressDetail();
  s.connectionChecklist = addresses_->connectionChecklist();
  s.networkModePreflight = networkMode_->networkModePreflight();
  s.networkModeStatusMessage = networkMode_->networkModeStatusMessage();
  s.networkModeGuidance = networkMode_->guidance();
  s.canApplyNetworkMode = networkMode_->canApplyNetworkMode();
  s.networkModePreflightDetail = networkMode_->networkModePreflightDetail();
  s.probeResponsesEnabled = networkMode_->probeResponsesEnabled();
  s.diagnosticStatusMessage = diagnostics_->diagnosticStatusMessage();
  s.diagnosticPreview = diagnostics_->diagnosticPreview();
  s.hasPreviewedDiagnosticReport = diagnostics_->hasPreviewedReport();
  s.hasPreviewingDiagnosticReporter = diagnostics_->hasPreviewingReporter();
  // An endpoint given through the options skips configuredURL's checks, so the scheme is tested
  // here again.
  s.diagnosticEndpointIsHTTPS = isHTTPSURL(diagnosticEndpoint_);
  s.canSendDiagnosticReport = diagnostics_->canSendDiagnosticReport();
  return s;
}

asio::awaitable<AppModel::State> AppModel::state() {
  // Taken when state() is called, and held by the lambda so that the model lives while its state
  // is copied on the strand.
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<State> { co_return self->currentState(); });
}

}  // namespace quavel
