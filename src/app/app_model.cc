#include "app/app_model.h"

#include <spawn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "app/framework_updater.h"
#include "app/qa_state_file.h"
#include "app/relaunch.h"
#include "async/runtime_clock.h"
#include "host/device_identity.h"
#include "host/diagnostic_report.h"
#include "host/host_check.h"
#include "host/privileged_command_runner.h"
#include "media/created_display_registry.h"

extern char** environ;

namespace quavel {
namespace {

constexpr const char* cleanupNoticePrefix = "연결 정리가 끝나지 않았어요.";
constexpr const char* relaunchFailedText = "Quavel를 자동으로 다시 열지 못했어요. 앱을 종료한 뒤 다시 실행해 주세요.";

// Blocking work (X round trips, netlink reads) runs here, never on the model's strand.
asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(2);
  return pool;
}

// Named templates, not lambda coroutines: g++ 12 mishandles the latter.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> callBlocking(F f) {
  co_return f();
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> offStrand(F f) {
  auto call = callBlocking<F>(std::move(f));
  auto spawned = asio::co_spawn(blockingPool(), std::move(call), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

// File writes that must land in the order they were asked for (the QA state).
asio::awaitable<bool> writeInOrder(std::string path, std::string contents) {
  static auto writer = asio::make_strand(blockingPool());
  auto write = [path, contents] { return writeQAStateFile(path, contents); };
  auto call = callBlocking<decltype(write)>(std::move(write));
  auto spawned = asio::co_spawn(writer, std::move(call), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

std::string randomUUID() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    int v = hex(rd);
    if (i == 12) v = 4;
    if (i == 16) v = 8 | (v & 3);
    out += digits[v];
  }
  return out;
}

std::string osVersionText() {
  utsname u{};
  if (uname(&u) != 0) return "0";
  // The kernel's release, e.g. "6.1.0-18-amd64": its leading numbers.
  std::vector<std::string> parts;
  std::string current;
  for (const char* p = u.release;; ++p) {
    if (*p && std::isdigit(static_cast<unsigned char>(*p))) {
      current += *p;
      continue;
    }
    if (!current.empty()) parts.push_back(current);
    current.clear();
    if (*p != '.' || parts.size() == 3) break;
  }
  while (parts.size() < 3) parts.push_back("0");
  return parts[0] + "." + parts[1] + "." + parts[2];
}

bool fileStartsWith(const std::filesystem::path& path, std::string_view magic) {
  std::ifstream in(path, std::ios::binary);
  std::string head(magic.size(), '\0');
  return in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == magic;
}

bool looksLikeSVG(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find("<svg") != std::string::npos;
}

std::string joinIDs(const std::vector<std::uint32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

asio::awaitable<bool> defaultRelauncher(std::string path) { co_return relaunchSameProgram(path); }

}  // namespace

bool relaunchSameProgram(const std::string& path) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(current);
  if (args.empty()) args.push_back(path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new instance waits for this one's single-instance lock: it is told whose.
  const std::string marker = std::string(relaunchOfVariable) + "=";
  std::vector<std::string> variables;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(marker)) variables.emplace_back(*e);
  variables.push_back(marker + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
}

// ---- texts ----

std::string_view AppModel::rawValue(PermissionPane pane) {
  return pane == PermissionPane::screenRecording ? "Privacy_ScreenCapture" : "Privacy_Accessibility";
}
std::string_view AppModel::rawValue(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::waiting: return "기다리는 중";
    case ConnectionStatus::connected: return "연결됨";
    case ConnectionStatus::streaming: return "화면 전송 중";
  }
  return "";
}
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
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.find("cleanup") != std::string::npos || m.find("stop failed") != std::string::npos ||
        m.find("button release failed") != std::string::npos)
      out.push_back(m);
  }
  return out;
}

std::vector<std::string> AppModel::unacknowledged(const std::vector<std::string>& errors,
                                                  const std::vector<std::string>& acknowledging) {
  std::vector<std::string> left = acknowledging;
  std::vector<std::string> out;
  for (const auto& e : errors) {
    auto it = std::find(left.begin(), left.end(), e);
    if (it != left.end()) left.erase(it);
    else out.push_back(e);
  }
  return out;
}

AppModel::ConnectionStatus AppModel::connectionStatus(const RuntimeSnapshot& s) {
  if (s.phase == RuntimePhase::streaming && s.mediaAllowed) return ConnectionStatus::streaming;
  if (s.peer) return ConnectionStatus::connected;
  return ConnectionStatus::waiting;
}

bool AppModel::isCapturePermissionFailure(const std::string& message) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("permission") != std::string::npos || lower.find("not authorized") != std::string::npos ||
         lower.find("user declined") != std::string::npos;
}

bool AppModel::isHTTPSURL(const std::optional<std::string>& url) {
  if (!url) return false;
  const auto colon = url->find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url->substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return false;
  std::string rest = url->substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string::npos
                                             ? std::string::npos
                                             : rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string::npos ? host.size() : host.find(']') + 1);
  } else if (auto c = host.find(':'); c != std::string::npos) {
    host = host.substr(0, c);
  }
  return !host.empty();
}

std::optional<std::string> AppModel::configuredURL(const HostInfo& info, std::string_view key) {
  auto value = info.string(key);
  if (!value) return std::nullopt;
  const bool blank = std::all_of(value->begin(), value->end(), [](unsigned char c) { return std::isspace(c); });
  if (blank) return std::nullopt;
  if (!parseURLText(*value)) return std::nullopt;
  if (!isHTTPSURL(*value)) return std::nullopt;
  return value;
}

// ---- construction ----

std::shared_ptr<AppModel> AppModel::create(Executor executor, Options options) {
  auto model = std::make_shared<AppModel>(std::move(executor), std::move(options));
  *model->secretsSource_ = model;
  // The update service tells of changes on the model's strand; the model re-reads
  // in a handler of its own, after the service's call has returned.
  std::weak_ptr<AppModel> weak = model;
  model->updateService_->onChange = [weak] {
    if (auto m = weak.lock()) m->post([weak] {
        if (auto m2 = weak.lock()) m2->refreshUpdateStateBody();
      });
  };
  // The stored appearance; "system" changes nothing.
  auto stored = model->settings_ ? model->settings_->appearance() : std::nullopt;
  model->assignAppearance(stored ? appearanceFromRaw(*stored).value_or(AppearancePreference::system)
                                 : AppearancePreference::system);
  return model;
}

AppModel::AppModel(Executor executor, Options options)
    : Actor(executor), executor_(executor), options_(std::move(options)) {
  // 1.
  primaryUsageSlot_ = randomUUID();
  // 2.
  configuration_ = options_.configuration;
  orphanDetector_.emplace(options_.displayEnumerator, [] { return CreatedDisplayRegistry::shared().ids(); });
  displayRecovery_ = options_.displayRecovery;
  // 3.-5. The window images: present, then loadable.
  std::optional<std::filesystem::path> wallpaper, logo;
  for (const char* name : {"wallpaper.png", "quavel-mark.svg"}) {
    auto found = options_.bundle.resource(std::string("web/") + name);
    if (!found) throw NativeResources::ResourceError::missingAsset(name);
    (std::string(name) == "wallpaper.png" ? wallpaper : logo) = *found;
  }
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
  updateService_ = options_.updateService
                       ? options_.updateService
                       : std::make_shared<AppUpdateService>(
                             strand(), options_.hostInfo, options_.updatePolicy, settings_,
                             [home = Executor(strand()), o = options_.updaterOptions](const std::string& feedURL,
                                                                                      const HostInfo& bundle) {
                               return std::make_shared<FrameworkUpdater>(home, feedURL, bundle, o);
                             });
  refreshUpdateStateBody();
  // 9. The diagnostics status comes with the diagnostics actions (below).
  // 10.
  pairingNow_ = options_.pairingNow;
  if (!pairingNow_) pairingNow_ = [] { return SystemRuntimeClock().now(); };
  settingsOpener_ = options_.settingsOpener;
  if (options_.applicationPath) {
    if (!options_.applicationPath->empty()) applicationPath_ = options_.applicationPath;
  } else {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) applicationPath_ = exe.string();
  }
  applicationRelauncher_ = options_.applicationRelauncher;
  if (!applicationRelauncher_) applicationRelauncher_ = [](std::string path) { return defaultRelauncher(path); };
  permissionRequester_ = options_.permissionRequester;
  if (!permissionRequester_) {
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
    o.sharingInterface = isSafeInterfaceName(options_.sharingInterface) ? options_.sharingInterface
                                                                        : std::string(defaultSharingInterface);
    auto system = NetworkModeConfigurator::create(executor_, AuthorizedNetworkCommandRunner::createForSystem(),
                                                  std::move(o));
    networkModeConfigurator_ = std::make_shared<NetworkModeConfiguratorAdapter>(system);
  }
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
  o.usageSlot = o.logTag ? randomUUID() : primaryUsageSlot_;
  o.probeResponsesEnabled = ProbeResponseState::reader(probeState_);
  o.pairingNow = pairingNow_;
  o.onCaptureFailure = std::move(onFailure);
  return AppRuntime::create(strand(), std::move(o));
}

void AppModel::changed() {
  if (onChange_) onChange_();
}

void AppModel::assignAppearance(AppearancePreference value) {
  if (value == published_.appearance) return;
  published_.appearance = value;
  if (settings_) settings_->setAppearance(rawValue(value));
  if (appearanceApplier_) appearanceApplier_(value);
  changed();
}

// ---- derived ----

bool AppModel::listening() const {
  if (!published_.snapshot) return false;
  auto p = published_.snapshot->phase;
  return p == RuntimePhase::listening || p == RuntimePhase::streaming || p == RuntimePhase::resizing;
}

bool AppModel::streaming() const {
  return published_.snapshot && published_.snapshot->phase == RuntimePhase::streaming &&
         published_.snapshot->mediaAllowed;
}

std::string AppModel::title() const {
  if (!published_.captureRecovery.isNone()) return "앱을 다시 열어 주세요";
  if (published_.error) return "연결을 확인해 주세요";
  if (listening() && published_.snapshot) return std::string(rawValue(connectionStatus(*published_.snapshot)));
  return "연결을 준비해요";
}

std::vector<std::string> AppModel::primaryCleanupErrors() const {
  std::vector<std::string> list;
  if (published_.snapshot) list = cleanupErrors(recordsWithKeptCleanups(*published_.snapshot));
  if (runtime_->failure && runtime_->failure->kind() == AppRuntime::Failure::Kind::capture &&
      runtime_->failure->cleanup())
    list.push_back("capture cleanup failed: " + *runtime_->failure->cleanup());
  return unacknowledged(list, acknowledgedPrimaryCleanupErrors_);
}

AppModel::PermissionChecklistState AppModel::permissionChecklistState(PermissionPane pane) const {
  if (!published_.permissionState) return PermissionChecklistState::checking;
  auto state = pane == PermissionPane::screenRecording ? published_.permissionState->screenRecording
                                                        : published_.permissionState->accessibility;
  if (state == PermissionState::authorized) return PermissionChecklistState::complete;
  if (panesInSystemSettings_.count(pane)) return PermissionChecklistState::inSystemSettings;
  return PermissionChecklistState::actionRequired;
}

std::string AppModel::updateStatusDetail() const {
  switch (published_.updateAvailability.kind()) {
    case UpdateAvailability::Kind::ready:
      // With the latest check's outcome (checking, up to date, the verified
      // update and where it is, or why nothing was kept).
      return published_.updateCheckText ? "업데이트 피드가 설정되어 있습니다.\n" + *published_.updateCheckText
                                        : "업데이트 피드가 설정되어 있습니다.";
    case UpdateAvailability::Kind::unavailable:
      return "업데이트를 시작하지 못했습니다: " + published_.updateAvailability.reason();
    case UpdateAvailability::Kind::disabledByUser: return "자동 업데이트 확인이 꺼져 있습니다.";
    case UpdateAvailability::Kind::feedURLMissing: return "업데이트 피드 URL이 설정되지 않았습니다.";
  }
  return "";
}

std::string AppModel::lastUpdateCheckDetail() const {
  if (!published_.lastUpdateCheckAt) return "마지막 확인 기록이 없습니다.";
  // The user's locale: an abbreviated date and a short time.
  std::time_t t = static_cast<std::time_t>(*published_.lastUpdateCheckAt);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y. %-m. %-d. %H:%M", &local);
  return std::string("마지막 확인: ") + buffer;
}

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
  s.diagnosticEndpointIsHTTPS = isHTTPSURL(diagnosticEndpoint_);
  s.canSendDiagnosticReport = diagnostics_->canSendDiagnosticReport();
  return s;
}

asio::awaitable<AppModel::State> AppModel::state() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<State> { co_return self->currentState(); });
}

void AppModel::refreshUpdateStateBody() {
  published_.updateAvailability = updateService_->availability();
  published_.lastUpdateCheckAt = updateService_->lastCheckedAt();
  auto check = updateService_->checkStatus();
  published_.updateCheckText = check ? std::optional<std::string>(check->text) : std::nullopt;
  changed();
}

asio::awaitable<void> AppModel::refreshUpdateState() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    self->refreshUpdateStateBody();
    co_return;
  });
}

asio::awaitable<void> AppModel::setUpdateChecksEnabled(bool enabled) {
  auto self = shared_from_this();
  return onStrand([self, enabled]() -> asio::awaitable<void> {
    self->updateService_->setEnabled(enabled);
    self->refreshUpdateStateBody();
    co_return;
  });
}

asio::awaitable<void> AppModel::checkForUpdatesNow() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    self->updateService_->checkNow();
    self->refreshUpdateStateBody();
    co_return;
  });
}

asio::awaitable<void> AppModel::setAppearance(AppearancePreference appearance) {
  auto self = shared_from_this();
  return onStrand([self, appearance]() -> asio::awaitable<void> {
    self->assignAppearance(appearance);
    co_return;
  });
}

asio::awaitable<void> AppModel::setBackgroundServicesStarted(bool started) {
  auto self = shared_from_this();
  return onStrand([self, started]() -> asio::awaitable<void> {
    self->backgroundServicesStarted_ = started;
    co_return;
  });
}

// ---- permissions ----

asio::awaitable<void> AppModel::openPermissionSettings(PermissionPane pane) {
  auto self = shared_from_this();
  return onStrand([self, pane] { return self->openPermissionBody(pane); });
}

asio::awaitable<void> AppModel::openPermissionBody(PermissionPane pane) {
  auto asking = permissions_->snapshot();
  PermissionSnapshot snapshot = co_await std::move(asking);
  auto stateOf = [pane](const PermissionSnapshot& s) {
    return pane == PermissionPane::screenRecording ? s.screenRecording : s.accessibility;
  };
  const bool authorized = stateOf(snapshot) == PermissionState::authorized;
  if (!authorized) {
    // The request probes afresh on a display of its own (seconds, up to its
    // start budget): never on this strand, which every slot's gate, server and
    // coordinator share.
    auto requester = permissionRequester_;
    auto request = [requester, pane] {
      requester(pane);
      return true;
    };
    auto requesting = offStrand(std::move(request));
    co_await std::move(requesting);
  }
  // Nothing on Linux holds these permissions in a settings pane: without an
  // opener nothing is opened, so the pane is not marked as being in settings.
  std::optional<bool> opened;
  if (settingsOpener_) opened = settingsOpener_(pane);
  if (opened.value_or(true) && !authorized) {
    if (opened) panesInSystemSettings_.insert(pane);
    if (permissionCoachPresenter_) permissionCoachPresenter_(pane);
  }
  if (opened == false) published_.error = "시스템 설정을 열지 못했어요. 개인정보 보호 및 보안에서 권한을 확인해 주세요.";
  changed();
  auto refreshing = refreshBody();
  co_await std::move(refreshing);
  if (opened || authorized || !published_.permissionState) co_return;
  // What the fresh probe found, said as it is.
  const bool nowAuthorized = stateOf(*published_.permissionState) == PermissionState::authorized;
  const std::string notice = pane == PermissionPane::screenRecording
                                 ? "화면 녹화 권한을 다시 확인했지만 아직 허용되지 않았어요. Quavel이 자체 가상 "
                                   "디스플레이(Xvfb)를 시작해 캡처할 수 있어야 합니다. Xvfb 설치를 확인해 주세요."
                                 : "손쉬운 사용 권한을 다시 확인했지만 아직 허용되지 않았어요. Quavel의 가상 "
                                   "디스플레이가 XTEST 확장에 응답해야 합니다. Xvfb 설치를 확인해 주세요.";
  if (!nowAuthorized) {
    published_.error = notice;
    permissionNotices_.insert(notice);
  } else if (published_.error && permissionNotices_.count(*published_.error)) {
    published_.error.reset();
  }
  changed();
}

// ---- start ----

bool AppModel::startConditionsHold() const {
  return !published_.busy && !listening() && primaryCleanupErrors().empty() && published_.slotCleanupErrors.empty() &&
         !networkMode_->networkCleanupError() && !flags_->terminating && published_.captureRecovery.isNone();
}

asio::awaitable<void> AppModel::start() {
  auto self = shared_from_this();
  return onStrand([self] { return self->startBody(); });
}

asio::awaitable<void> AppModel::startBody() {
  if (networkRefresh_) {
    // The address a start binds to may be the one this refresh restores.
    auto running = *networkRefresh_;
    auto waiting = running.wait();
    co_await std::move(waiting);
  }
  if (published_.stopping || primaryStartTask_ || !startConditionsHold()) co_return;
  const std::uint64_t generation = lifecycleGeneration_;
  auto self = shared_from_this();
  TaskHandle task = spawnTask(strand(), "primary start", [self, generation] { return self->performStart(generation); });
  primaryStartTask_ = task;
  auto waiting = task.completion();
  co_await std::move(waiting);
  primaryStartTask_.reset();
}

asio::awaitable<void> AppModel::performStart(std::uint64_t generation) {
  if (!startConditionsHold()) co_return;
  published_.busy = true;
  published_.error.reset();
  changed();

  auto detector = *orphanDetector_;
  auto scan = [detector] { return detector.unownedDisplays(); };
  auto scanning = offStrand(std::move(scan));
  auto orphans = co_await std::move(scanning);
  published_.orphanDisplays = orphans;
  if (!orphans.empty()) {
    runtime_->writeLog("start refused: " + std::to_string(orphans.size()) +
                       " virtual display(s) with unknown owner online: " + joinIDs(orphans));
    published_.error = "이 앱이 소유하지 않은 가상 디스플레이 " + std::to_string(orphans.size()) +
                       "개가 있어 연결을 시작하지 않았어요. 다른 앱이나 Quavel 실행이 사용 중일 수 있습니다.\n"
                       "다른 실행을 확인한 뒤 [화면 상태 다시 확인]을 눌러 주세요.";
    published_.busy = false;
    changed();
    co_return;
  }

  // The binding: an explicit unicast IPv4 address that a local interface carries now.
  std::optional<SignalingBinding> binding;
  std::optional<std::string> bindingError;
  {
    const std::vector<std::string> arguments{"--bind-address", addresses_->selectedAddress(), "--port",
                                             std::to_string(port_)};
    auto network = network_;
    auto check = [arguments, network]() -> std::pair<std::optional<SignalingBinding>, std::string> {
      try {
        auto configuration = HostConfiguration::parse(arguments);
        return {HostCheck::binding(configuration, *network), {}};
      } catch (...) {
        return {std::nullopt, printableDescription(std::current_exception())};
      }
    };
    auto checking = offStrand(std::move(check));
    auto outcome = co_await std::move(checking);
    binding = outcome.first;
    if (!binding) bindingError = outcome.second;
  }
  if (!binding) {
    published_.error = "연결을 시작하지 못했어요: " + *bindingError;
    runtime_->writeLog("start refused: " + *bindingError);
    auto current = runtime_;
    auto stopping = current->stop();
    co_await std::move(stopping);
    auto refreshing = refreshBody();
    co_await std::move(refreshing);
    published_.busy = false;
    changed();
    co_return;
  }

  // Every start brings a new wrapper: a new gate, code and server.
  auto previous = runtime_;
  {
    // It retires on its own once stopped (its display gone, its cleanup errors
    // kept for the shutdown) and is then let go with everything it holds.
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto acknowledged = acknowledgedPrimaryCleanupErrors_;
    OneShot<bool> retired;
    retiringPrimary_.push_back(PrimaryRetirement{previous, retired});
    auto retire = [weak, previous, acknowledged, retired] { return retirePrimary(weak, previous, acknowledged, retired); };
    spawnTask(strand(), "primary retirement", std::move(retire));
  }
  {
    auto stopping = previous->stop();
    co_await std::move(stopping);
  }
  if (flags_->terminating || lifecycleGeneration_ != generation) {
    published_.busy = false;
    changed();
    co_return;
  }
  extraCaptureFailure_.reset();
  relaunchError_.reset();
  runtime_ = makeRuntime(std::nullopt, {});
  acknowledgedPrimaryCleanupErrors_.clear();
  auto current = runtime_;

  std::optional<std::string> startError;
  try {
    auto starting = current->coordinator->start(*binding);
    co_await std::move(starting);
  } catch (...) {
    startError = describeFailure(std::current_exception());
  }
  if (startError) {
    published_.error = "연결을 시작하지 못했어요: " + *startError;
    current->writeLog("start failed: " + *startError);
    auto stopping = current->stop();
    co_await std::move(stopping);
    auto refreshing = refreshBody();
    co_await std::move(refreshing);
    published_.busy = false;
    changed();
    co_return;
  }
  if (flags_->terminating || lifecycleGeneration_ != generation) {
    auto stopping = current->stop();
    co_await std::move(stopping);
    published_.busy = false;
    changed();
    co_return;
  }
  auto refreshing = refreshBody();
  co_await std::move(refreshing);
  published_.busy = false;
  changed();
}

// ---- stop ----

asio::awaitable<void> AppModel::stop() {
  auto self = shared_from_this();
  return onStrand([self] { return self->stopBody(); });
}

asio::awaitable<void> AppModel::stopBody() {
  if (stopTask_) {
    auto task = *stopTask_;
    auto waiting = task.completion();
    co_await std::move(waiting);
    co_return;
  }
  ++lifecycleGeneration_;
  ++extraRefreshGeneration_;
  published_.stopping = true;
  changed();
  auto startTask = primaryStartTask_;
  auto self = shared_from_this();
  TaskHandle task = spawnTask(strand(), "stop", [self, startTask] { return self->stopTaskBody(startTask); });
  stopTask_ = task;
  auto waiting = task.completion();
  co_await std::move(waiting);
  stopTask_.reset();
  published_.stopping = false;
  changed();
}

asio::awaitable<void> AppModel::stopTaskBody(std::optional<TaskHandle> startTask) {
  auto manager = slots();
  TaskHandle extras = spawnTask(strand(), "stop extra slots", [manager] { return manager->stopAll(); });
  {
    auto current = runtime_;
    auto stopping = current->stop();
    co_await std::move(stopping);
  }
  if (startTask) {
    auto waiting = startTask->completion();
    co_await std::move(waiting);
  }
  {
    auto waiting = extras.completion();
    co_await std::move(waiting);
  }
  published_.extraSlots.clear();
  auto reading = manager->cleanupErrors();
  auto managerErrors = co_await std::move(reading);
  std::vector<std::string> all = injectedSlotCleanupErrors_;
  all.insert(all.end(), managerErrors.begin(), managerErrors.end());
  published_.slotCleanupErrors = unacknowledged(all, acknowledgedSlotCleanupErrors_);
  changed();
  auto refreshing = refreshBody();
  co_await std::move(refreshing);
}

// ---- refresh ----

asio::awaitable<void> AppModel::refresh() {
  auto self = shared_from_this();
  return onStrand([self] { return self->refreshBody(); });
}

asio::awaitable<void> AppModel::refreshBody() {
  auto remembered = runtime_;
  auto reading = remembered->coordinator->snapshot();
  RuntimeSnapshot snapshot = co_await std::move(reading);
  if (runtime_ != remembered) co_return;
  published_.snapshot = snapshot;
  {
    auto asking = remembered->gate->activePairingCode();
    published_.pairingCode = co_await std::move(asking);
  }
  {
    auto asking = permissions_->snapshot();
    published_.permissionState = co_await std::move(asking);
  }
  if (published_.permissionState->screenRecording == PermissionState::authorized)
    panesInSystemSettings_.erase(PermissionPane::screenRecording);
  if (published_.permissionState->accessibility == PermissionState::authorized)
    panesInSystemSettings_.erase(PermissionPane::accessibility);

  std::optional<AppRuntime::Failure> failure = runtime_->failure ? runtime_->failure : extraCaptureFailure_;
  if (failure && failure->kind() == AppRuntime::Failure::Kind::capture &&
      published_.permissionState->screenRecording == PermissionState::authorized &&
      isCapturePermissionFailure(failure->original())) {
    published_.captureRecovery = CaptureRecovery::restart(applicationPath_.has_value());
  } else {
    published_.captureRecovery = CaptureRecovery::none();
  }
  if (failure) published_.error = relaunchError_ ? *relaunchError_ : failure->message();
  std::vector<std::string> cleanup = primaryCleanupErrors();
  cleanup.insert(cleanup.end(), published_.slotCleanupErrors.begin(), published_.slotCleanupErrors.end());
  if (auto network = networkMode_->networkCleanupError()) cleanup.push_back(*network);
  if (!cleanup.empty()) {
    std::string text = std::string(cleanupNoticePrefix) + "\n";
    if (failure) text += failure->message() + "\n";
    for (std::size_t i = 0; i < cleanup.size(); ++i) text += (i ? "\n" : "") + cleanup[i];
    published_.error = text;
  }
  changed();
  {
    auto extras = refreshExtraBody({});
    co_await std::move(extras);
  }
  {
    auto consent = refreshUsageConsentBody();
    co_await std::move(consent);
  }
  if (configuration_.qaStatePath) {
    // Flushed to disk every 0.25 s: off the strand, in order.
    std::optional<std::string> origin;
    if (snapshot.endpoint) origin = snapshot.endpoint->origin();
    auto writing = writeInOrder(*configuration_.qaStatePath,
                                qaStateJSON(origin, published_.pairingCode, std::string(quavel::rawValue(snapshot.phase))));
    co_await std::move(writing);
  }
  changed();
}

asio::awaitable<void> AppModel::refreshUsageConsent() {
  auto self = shared_from_this();
  return onStrand([self] { return self->refreshUsageConsentBody(); });
}

asio::awaitable<void> AppModel::refreshUsageConsentBody() {
  auto refreshing = consent_->refreshUsageConsent();
  co_await std::move(refreshing);
}

// ---- extra slots ----

asio::awaitable<std::shared_ptr<SlotRuntime>> AppModel::buildExtraSlot(std::weak_ptr<AppModel> weak, int id,
                                                                       std::uint16_t port) {
  auto model = weak.lock();
  if (!model) throw SlotError::startFailed("stopping");
  auto runtime = model->makeRuntime("slot " + std::to_string(id),
                                    [weak](const std::string& original, const std::optional<std::string>& cleanup) {
                                      auto m = weak.lock();
                                      if (!m) return;
                                      m->extraCaptureFailure_ = AppRuntime::Failure::capture(original, cleanup);
                                      if (cleanup) m->injectedSlotCleanupErrors_.push_back("capture cleanup failed: " + *cleanup);
                                      m->changed();
                                    });
  co_return std::make_shared<AppRuntimeSlot>(model->strand(), runtime,
                                             SignalingBinding{model->addresses_->selectedAddress(), port});
}

asio::awaitable<std::shared_ptr<SlotRuntime>> AppModel::makeExtraSlot(std::weak_ptr<AppModel> weak, Executor main, int id,
                                                                      std::uint16_t port) {
  // Wrappers are built where they live: on the model's strand.
  auto build = buildExtraSlot(weak, id, port);
  auto spawned = asio::co_spawn(main, std::move(build), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

std::shared_ptr<SessionSlots> AppModel::slots() {
  if (slots_) return slots_;
  std::weak_ptr<AppModel> weak = weak_from_this();
  Executor main = strand();
  SessionSlots::MakeRuntime make = [weak, main](int id, std::uint16_t port) { return makeExtraSlot(weak, main, id, port); };
  slots_ = SessionSlots::create(executor_, 2, std::move(make));
  return slots_;
}

asio::awaitable<void> AppModel::addExtraSlot() {
  auto self = shared_from_this();
  return onStrand([self] { return self->addExtraBody(); });
}

asio::awaitable<void> AppModel::addExtraBody() {
  if (published_.busy || published_.stopping || flags_->terminating || !listening()) co_return;
  published_.busy = true;
  changed();
  auto manager = slots();
  std::optional<SlotInfo> info;
  std::optional<std::string> failure;
  try {
    auto adding = manager->add(0);
    info = co_await std::move(adding);
  } catch (const SlotError& e) {
    failure = e.what();
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  if (info) {
    published_.extraSlots.push_back(ExtraSlot{info->id, info->endpoint, std::nullopt, ConnectionStatus::waiting});
    runtime_->writeLog("extra slot " + std::to_string(info->id) + " listening on " + info->endpoint.origin());
  } else {
    published_.error = "추가 디스플레이를 시작하지 못했어요: " + *failure;
    runtime_->writeLog("extra slot start failed: " + *failure);
  }
  changed();
  auto refreshing = refreshExtraBody({});
  co_await std::move(refreshing);
  published_.busy = false;
  changed();
}

asio::awaitable<void> AppModel::removeExtraSlot(int id) {
  auto self = shared_from_this();
  return onStrand([self, id] { return self->removeExtraBody(id); });
}

asio::awaitable<void> AppModel::removeExtraBody(int id) {
  if (published_.busy || published_.stopping || flags_->terminating) co_return;
  published_.busy = true;
  ++extraRefreshGeneration_;
  changed();
  auto manager = slots();
  auto removing = manager->remove(id);
  co_await std::move(removing);
  std::erase_if(published_.extraSlots, [id](const ExtraSlot& s) { return s.id == id; });
  runtime_->writeLog("extra slot " + std::to_string(id) + " removed");
  published_.busy = false;
  changed();
}

asio::awaitable<void> AppModel::reissueExtraCode(int id) {
  auto self = shared_from_this();
  return onStrand([self, id] { return self->reissueExtraBody(id); });
}

asio::awaitable<void> AppModel::reissueExtraBody(int id) {
  if (published_.busy || published_.stopping || flags_->terminating || !listening()) co_return;
  auto manager = slots();
  auto reading = manager->slotStates();
  auto states = co_await std::move(reading);
  std::shared_ptr<AppRuntimeSlot> slot;
  for (auto& s : states)
    if (s.info.id == id) slot = std::dynamic_pointer_cast<AppRuntimeSlot>(s.runtime);
  if (!slot) co_return;
  published_.busy = true;
  changed();
  {
    auto reissuing = slot->runtime()->coordinator->reissueCode();
    co_await std::move(reissuing);
  }
  runtime_->writeLog("extra slot " + std::to_string(id) + " code reissued");
  auto refreshing = refreshExtraBody({});
  co_await std::move(refreshing);
  published_.busy = false;
  changed();
}

asio::awaitable<void> AppModel::refreshExtraSlots(std::function<asio::awaitable<void>()> afterSnapshot) {
  auto self = shared_from_this();
  return onStrand([self, afterSnapshot] { return self->refreshExtraBody(afterSnapshot); });
}

asio::awaitable<void> AppModel::refreshExtraBody(std::function<asio::awaitable<void>()> afterSnapshot) {
  const std::uint64_t generation = ++extraRefreshGeneration_;
  auto manager = slots();
  auto reading = manager->slotStates();
  auto states = co_await std::move(reading);
  if (afterSnapshot) {
    auto after = afterSnapshot();
    co_await std::move(after);
  }
  if (extraRefreshGeneration_ != generation) co_return;
  std::vector<ExtraSlot> rows;
  for (auto& s : states) {
    auto slot = std::dynamic_pointer_cast<AppRuntimeSlot>(s.runtime);
    if (!slot) continue;
    auto snapshotting = slot->runtime()->coordinator->snapshot();
    RuntimeSnapshot snapshot = co_await std::move(snapshotting);
    auto asking = slot->runtime()->gate->activePairingCode();
    auto code = co_await std::move(asking);
    rows.push_back(ExtraSlot{s.info.id, s.info.endpoint, code, connectionStatus(snapshot)});
  }
  if (extraRefreshGeneration_ != generation) co_return;
  published_.extraSlots = std::move(rows);
  changed();
}

// ---- reissue, acknowledgement, recovery ----

asio::awaitable<void> AppModel::reissueCode() {
  auto self = shared_from_this();
  return onStrand([self] { return self->reissueBody(); });
}

asio::awaitable<void> AppModel::reissueBody() {
  if (published_.busy || published_.stopping || flags_->terminating || !listening()) co_return;
  published_.busy = true;
  changed();
  {
    auto current = runtime_;
    auto reissuing = current->coordinator->reissueCode();
    co_await std::move(reissuing);
  }
  auto refreshing = refreshBody();
  co_await std::move(refreshing);
  published_.busy = false;
  changed();
}

asio::awaitable<void> AppModel::acknowledgeCleanupFailure() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    self->acknowledgeBody();
    co_return;
  });
}

void AppModel::acknowledgeBody() {
  auto primary = primaryCleanupErrors();
  if (primary.empty() && published_.slotCleanupErrors.empty() && !networkMode_->networkCleanupError()) return;
  acknowledgedPrimaryCleanupErrors_.insert(acknowledgedPrimaryCleanupErrors_.end(), primary.begin(), primary.end());
  acknowledgedSlotCleanupErrors_.insert(acknowledgedSlotCleanupErrors_.end(), published_.slotCleanupErrors.begin(),
                                        published_.slotCleanupErrors.end());
  published_.slotCleanupErrors.clear();
  if (published_.error && published_.error->starts_with(cleanupNoticePrefix)) published_.error.reset();
  changed();
}

asio::awaitable<void> AppModel::recoverDisplays() {
  auto self = shared_from_this();
  return onStrand([self] { return self->recoverBody(); });
}

asio::awaitable<void> AppModel::recoverBody() {
  if (published_.busy || published_.stopping || flags_->terminating) co_return;
  published_.busy = true;
  changed();
  const std::size_t before = published_.orphanDisplays.size();
  std::optional<std::string> failure;
  try {
    auto recovering = displayRecovery_->reprobeDisplays();
    co_await std::move(recovering);
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  if (!failure) {
    auto detector = *orphanDetector_;
    auto scan = [detector] { return detector.unownedDisplays(); };
    auto scanning = offStrand(std::move(scan));
    auto orphans = co_await std::move(scanning);
    published_.orphanDisplays = orphans;
    runtime_->writeLog("display recovery: orphans " + std::to_string(before) + " -> " + std::to_string(orphans.size()));
    if (!orphans.empty()) {
      published_.error = "이 앱이 소유하지 않은 가상 디스플레이 " + std::to_string(orphans.size()) +
                         "개가 아직 있어요. 사용 중인 다른 앱이나 Quavel 실행을 확인해 주세요. 문제가 계속되면 작업을 "
                         "저장한 뒤 로그아웃을 고려해 주세요.";
    } else {
      published_.error.reset();
    }
  } else {
    runtime_->writeLog("display recovery failed: " + *failure);
    published_.error = "화면 복구를 실행하지 못했어요: " + *failure + "\n로그아웃 후 다시 로그인하면 정리됩니다.";
  }
  published_.busy = false;
  changed();
}

// ---- background services, shutdown, relaunch ----

asio::awaitable<void> AppModel::resumeBackgroundServices() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    self->resumeBody();
    co_return;
  });
}

void AppModel::resumeBody() {
  if (!backgroundServicesStarted_) return;
  updateService_->start();
  refreshUpdateStateBody();
}

asio::awaitable<bool> AppModel::shutdown() {
  auto self = shared_from_this();
  return onStrand([self] { return self->shutdownBody(); });
}

asio::awaitable<bool> AppModel::shutdownBody() {
  if (shutdownTask_) {
    auto task = *shutdownTask_;
    auto result = shutdownResult_;
    auto waiting = task.completion();
    co_await std::move(waiting);
    co_return result->value_or(false);
  }
  flags_->terminating = true;
  networkMode_->probeResponsesClearedByShutdown();
  updateService_->stop();
  changed();
  auto result = std::make_shared<std::optional<bool>>();
  shutdownResult_ = result;
  auto self = shared_from_this();
  TaskHandle task = spawnTask(strand(), "shutdown", [self, result]() -> asio::awaitable<void> {
    auto body = self->shutdownTaskBody(result);
    co_await std::move(body);
  });
  shutdownTask_ = task;
  auto waiting = task.completion();
  co_await std::move(waiting);
  shutdownTask_.reset();
  co_return result->value_or(false);
}

asio::awaitable<bool> AppModel::shutdownTaskBody(std::shared_ptr<std::optional<bool>> result) {
  auto finishing = finishShutdown();
  const bool ok = co_await std::move(finishing);
  if (!ok) {
    if (networkModeConfigurator_) {
      auto resuming = networkModeConfigurator_->resumeAfterAbortedShutdown();
      co_await std::move(resuming);
    }
    resumeBody();
    flags_->terminating = false;
    changed();
  }
  *result = ok;
  co_return ok;
}

asio::awaitable<void> AppModel::retirePrimary(std::weak_ptr<AppModel> weak, std::shared_ptr<AppRuntime> runtime,
                                             std::vector<std::string> acknowledged, OneShot<bool> done) {
  struct SetWhenDone {
    OneShot<bool> done;
    ~SetWhenDone() { done.set(true); }
  } setWhenDone{done};
  {
    auto stopping = runtime->stop();
    co_await std::move(stopping);
  }
  {
    auto waiting = runtime->coordinator->awaitDisplayRetirements();
    co_await std::move(waiting);
  }
  auto reading = runtime->coordinator->snapshot();
  RuntimeSnapshot snapshot = co_await std::move(reading);
  if (auto model = weak.lock()) {
    // What the user already acknowledged for this runtime stays acknowledged.
    auto errors = unacknowledged(cleanupErrors(recordsWithKeptCleanups(snapshot)), acknowledged);
    model->retiredPrimaryCleanupErrors_.insert(model->retiredPrimaryCleanupErrors_.end(), errors.begin(), errors.end());
    std::erase_if(model->retiringPrimary_, [&](const PrimaryRetirement& r) { return r.runtime == runtime; });
  }
}

asio::awaitable<bool> AppModel::finishShutdown() {
  {
    auto stopping = stopBody();
    co_await std::move(stopping);
  }
  if (usageTelemetry_) {
    auto telemetry = usageTelemetry_;
    auto finishing = telemetry->finish();
    co_await std::move(finishing);
  }
  {
    auto waiting = networkMode_->waitForNetworkTask();
    co_await std::move(waiting);
  }
  if (networkModeConfigurator_) {
    std::optional<std::string> failure;
    try {
      auto shutting = networkModeConfigurator_->shutdown();
      co_await std::move(shutting);
    } catch (...) {
      failure = describeFailure(std::current_exception());
    }
    if (failure) networkMode_->setNetworkCleanupError("네트워크 원복 실패: " + *failure);
    else networkMode_->setNetworkCleanupError(std::nullopt);
  } else {
    networkMode_->setNetworkCleanupError(std::nullopt);
  }
  auto manager = slots();
  TaskHandle retirements = spawnTask(strand(), "extra slot retirements", [manager] { return manager->awaitRetirements(); });
  {
    // The replaced primary wrappers finish their retirements.
    std::vector<OneShot<bool>> pending;
    for (auto& r : retiringPrimary_) pending.push_back(r.done);
    for (auto& done : pending) {
      auto waiting = done.wait();
      co_await std::move(waiting);
    }
    injectedSlotCleanupErrors_.insert(injectedSlotCleanupErrors_.end(), retiredPrimaryCleanupErrors_.begin(),
                                      retiredPrimaryCleanupErrors_.end());
    retiredPrimaryCleanupErrors_.clear();
  }
  {
    auto current = runtime_;
    auto waiting = current->coordinator->awaitDisplayRetirements();
    co_await std::move(waiting);
  }
  {
    auto waiting = retirements.completion();
    co_await std::move(waiting);
  }
  auto reading = manager->cleanupErrors();
  auto managerErrors = co_await std::move(reading);
  std::vector<std::string> all = injectedSlotCleanupErrors_;
  all.insert(all.end(), managerErrors.begin(), managerErrors.end());
  published_.slotCleanupErrors = unacknowledged(all, acknowledgedSlotCleanupErrors_);
  changed();
  auto refreshing = refreshBody();
  co_await std::move(refreshing);
  co_return primaryCleanupErrors().empty() && published_.slotCleanupErrors.empty() && !networkMode_->networkCleanupError();
}

asio::awaitable<bool> AppModel::prepareRelaunch() {
  auto self = shared_from_this();
  return onStrand([self] { return self->relaunchBody(); });
}

asio::awaitable<bool> AppModel::relaunchBody() {
  if (published_.captureRecovery.isNone() || !applicationPath_ || published_.busy || flags_->terminating) co_return false;
  published_.busy = true;
  changed();
  auto shutting = shutdownBody();
  const bool down = co_await std::move(shutting);
  if (!down) {
    published_.busy = false;
    changed();
    co_return false;
  }
  auto relaunching = applicationRelauncher_(*applicationPath_);
  const bool opened = co_await std::move(relaunching);
  if (opened) {
    published_.busy = false;
    changed();
    co_return true;
  }
  if (networkModeConfigurator_) {
    auto resuming = networkModeConfigurator_->resumeAfterAbortedShutdown();
    co_await std::move(resuming);
  }
  resumeBody();
  flags_->terminating = false;
  relaunchError_ = relaunchFailedText;
  published_.error = relaunchFailedText;
  published_.busy = false;
  changed();
  co_return false;
}

}  // namespace quavel

namespace quavel {

// ---- addresses, network mode, diagnostics, consent ----

template <class Action>
asio::awaitable<void> AppModel::actThenPublish(Action action) {
  auto self = shared_from_this();
  return onStrand([self, action = std::move(action)]() -> asio::awaitable<void> {
    auto running = action(*self);
    co_await std::move(running);
    self->changed();
  });
}

asio::awaitable<void> AppModel::refreshNetwork() {
  auto self = shared_from_this();
  return onStrand([self] { return self->refreshNetworkBody(); });
}

asio::awaitable<void> AppModel::refreshNetworkBody() {
  if (networkRefresh_) {
    // One snapshot at a time; a second caller shares the running one.
    auto running = *networkRefresh_;
    auto waiting = running.wait();
    co_await std::move(waiting);
    co_return;
  }
  OneShot<bool> done;
  networkRefresh_ = done;
  std::optional<std::string> failure;
  {
    auto refreshing = addresses_->refreshNetwork();
    failure = co_await std::move(refreshing);
  }
  if (failure) published_.error = *failure;
  networkRefresh_.reset();
  done.set(true);
  changed();
  // Network mode goes to the interface that shares the connection now.
  auto following = networkMode_->followSharingInterfaces(addresses_->sharingInterfaces());
  co_await std::move(following);
  changed();
}

asio::awaitable<void> AppModel::setSelectedAddress(std::string address) {
  auto self = shared_from_this();
  return onStrand([self, address]() -> asio::awaitable<void> {
    self->addresses_->setSelectedAddress(address);
    self->changed();
    co_return;
  });
}

asio::awaitable<void> AppModel::preflightNetworkMode() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    auto running = self->networkMode_->preflightNetworkMode();
    self->changed();
    co_await std::move(running);
    self->changed();
  });
}

asio::awaitable<void> AppModel::applyNetworkMode() {
  return actThenPublish([](AppModel& m) { return m.networkMode_->applyNetworkMode(); });
}

asio::awaitable<void> AppModel::revertNetworkMode() {
  return actThenPublish([](AppModel& m) { return m.networkMode_->revertNetworkMode(); });
}

asio::awaitable<void> AppModel::setProbeResponsesEnabled(bool enabled) {
  return actThenPublish([enabled](AppModel& m) { return m.networkMode_->setProbeResponsesEnabled(enabled); });
}

asio::awaitable<void> AppModel::removeLeftoverNetworkAlias() {
  auto self = shared_from_this();
  return onStrand([self]() -> asio::awaitable<void> {
    if (self->leftoverAliasChecked_ || self->flags_->terminating) co_return;
    self->leftoverAliasChecked_ = true;
    auto running = self->networkMode_->removeLeftoverAlias();
    co_await std::move(running);
    self->changed();
  });
}

asio::awaitable<void> AppModel::setUsageConsent(bool consent) {
  return actThenPublish([consent](AppModel& m) { return m.consent_->setUsageConsent(consent); });
}

asio::awaitable<void> AppModel::buildDiagnosticReport() {
  return actThenPublish([](AppModel& m) { return m.diagnostics_->buildDiagnosticReport(); });
}

asio::awaitable<void> AppModel::sendDiagnosticReport() {
  return actThenPublish([](AppModel& m) { return m.diagnostics_->sendDiagnosticReport(); });
}

asio::awaitable<void> AppModel::diagnosticReportCopied(bool copied) {
  auto self = shared_from_this();
  return onStrand([self, copied]() -> asio::awaitable<void> {
    self->diagnostics_->copyDiagnosticReport([copied](const std::string&) { return copied; });
    self->changed();
    co_return;
  });
}

asio::awaitable<void> AppModel::saveDiagnosticReport(std::string path) {
  auto self = shared_from_this();
  return onStrand([self, path] { return self->saveReportBody(path); });
}

asio::awaitable<void> AppModel::saveReportBody(std::string path) {
  const auto& preview = diagnostics_->diagnosticPreview();
  if (!preview) {
    diagnostics_->reportDiagnosticSaveFailure(std::make_exception_ptr(DiagnosticExportError::noPreview()));
    changed();
    co_return;
  }
  // What was shown when the user asked, written (and flushed) off the strand.
  auto save = [path, text = *preview]() -> std::exception_ptr {
    try {
      saveDiagnosticReportFile(path, text);
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  };
  auto saving = offStrand(std::move(save));
  std::exception_ptr failure = co_await std::move(saving);
  if (failure) diagnostics_->reportDiagnosticSaveFailure(failure);
  else diagnostics_->diagnosticReportSaved(path);
  changed();
}

asio::awaitable<void> AppModel::reportDiagnosticSaveFailure(std::exception_ptr failure) {
  auto self = shared_from_this();
  return onStrand([self, failure]() -> asio::awaitable<void> {
    self->diagnostics_->reportDiagnosticSaveFailure(failure);
    self->changed();
    co_return;
  });
}

asio::awaitable<std::vector<std::string>> AppModel::primarySecrets(std::weak_ptr<AppModel> weak) {
  auto model = weak.lock();
  if (!model) throw std::runtime_error("the application model is gone; the report cannot be scrubbed");
  auto reading = model->onStrand([model]() -> asio::awaitable<std::shared_ptr<SessionGateInterface>> {
    co_return model->runtime_->gate;
  });
  auto gate = co_await std::move(reading);
  auto asking = gate->secretsToScrub();
  co_return co_await std::move(asking);
}

}  // namespace quavel
