/*
 * Builds, shows, copies, saves and sends one diagnostic report, and words a status text for each
 * result. A build takes the injected reporter or one from the factory, awaits the report and then
 * its redacted text, and stores text, report and reporter together only when both calls succeed.
 * Copying and saving read that text, while sending hands the kept report back to the kept
 * reporter. Building and sending start only when the shared flags are idle and hold the busy flag
 * across their suspensions. The unnamed-namespace helpers fill the report's sections, where a
 * network snapshot that fails costs one section and not the report.
 */
#include "app/diagnostics_actions.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <utility>

#include "async/blocking.h"
#include "async/runtime_race.h"
#include "host/diagnostic_report.h"
#include "host/diagnostic_uploader.h"

namespace quavel {

namespace {

constexpr double kSnapshotBudgetSeconds = 5.0;

// Rethrowing is how the type behind the pointer is reached. `failure` must not be null, as
// std::rethrow_exception requires an exception.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The coroutine reads `text` through the lambda object, so the provider has to stay alive until
// its awaitable has finished.
DiagnosticReportBuilder::TextProvider fixedText(std::string text) {
  return [text = std::move(text)]() -> asio::awaitable<std::string> { co_return text; };
}

// Without a controller the default-constructed snapshot is worded, so the section is still filled.
asio::awaitable<std::string> permissionsSection(std::shared_ptr<PermissionController> permissions) {
  PermissionSnapshot snapshot;
  if (permissions) {
    auto op = permissions->snapshot();
    snapshot = co_await std::move(op);
  }
  co_return DiagnosticsActions::permissionsText(snapshot);
}

// The lambda holds its own shared pointer, so the observer lives as long as the blocking call that
// uses it.
asio::awaitable<std::optional<NetworkSnapshot>> blockingSnapshot(std::shared_ptr<const NetworkObserving> network) {
  auto op = runBlocking<NetworkSnapshot>([network] { return network->snapshot(); });
  co_return co_await std::move(op);
}

// A missing observer, an empty result and an exception all end as "Unavailable"; nothing thrown
// while the snapshot is taken reaches the report builder.
asio::awaitable<std::string> networkSection(std::shared_ptr<const NetworkObserving> network) {
  if (!network) co_return "Unavailable";
  try {
    auto op = withBudget<std::optional<NetworkSnapshot>>(makeSystemClock(), kSnapshotBudgetSeconds,
                                                         [network] { return blockingSnapshot(network); });
    auto outcome = co_await std::move(op);
    // Two layers can be empty: the outer one comes from withBudget(), the inner one from
    // blockingSnapshot().
    if (!outcome || !*outcome) co_return "Unavailable";
    co_return DiagnosticsActions::networkInterfacesText(**outcome);
  } catch (...) {
    co_return "Unavailable";
  }
}

}  // namespace

std::string DiagnosticsActions::permissionsText(const PermissionSnapshot& snapshot) {
  return "screen recording: " + std::string(rawValue(snapshot.screenRecording)) +
         "; accessibility: " + std::string(rawValue(snapshot.accessibility));
}

std::string DiagnosticsActions::networkInterfacesText(const NetworkSnapshot& snapshot) {
  // localAddresses is ordered by address text already.
  std::string text;
  for (const auto& [address, interfaceName] : snapshot.localAddresses) {
    if (!text.empty()) text += "\n";
    text += interfaceName + ": " + address;
  }
  return text;
}

// The returned factory can be called again for the next report, so it copies out of `sources` and
// never moves from them. The providers capture those copies and do not depend on the factory
// staying alive.
DiagnosticsActions::ReporterFactory DiagnosticsActions::applicationReporterFactory(ReporterSources sources) {
  return [sources = std::move(sources)]() -> std::shared_ptr<AppDiagnosticReporting> {
    DiagnosticReportBuilder::Providers p;
    auto secrets = sources.secrets;
    // Wrapped so that an unset provider yields an empty list; calling an empty std::function would
    // throw.
    p.secrets = [secrets]() -> asio::awaitable<std::vector<std::string>> {
      if (!secrets) co_return std::vector<std::string>{};
      auto op = secrets();
      co_return co_await std::move(op);
    };
    p.logPath = sources.logPath;
    p.appVersion = fixedText(sources.appVersion.value_or("Unknown"));
    auto permissions = sources.permissions;
    p.permissions = [permissions] { return permissionsSection(permissions); };
    auto network = sources.network;
    p.networkInterfaces = [network] { return networkSection(network); };
    p.maxLogLines = 100;
    auto uploader = sources.uploader ? sources.uploader : std::make_shared<CurlDiagnosticUploader>();
    return std::make_shared<DiagnosticReportBuilderAdapter>(
        DiagnosticReportBuilder::create(sources.executor, std::move(uploader), std::move(p)));
  };
}

std::string DiagnosticsActions::diagnosticReportFileName(std::chrono::system_clock::time_point at,
                                                         std::chrono::seconds utcOffset) {
  // The offset is added first and the sum is then read as UTC, which keeps the process's own time
  // zone out of the result.
  std::time_t shifted = std::chrono::system_clock::to_time_t(at + utcOffset);
  std::tm civil{};
  gmtime_r(&shifted, &civil);
  // The qualifier is needed: inside the class the unqualified name finds the static members, which
  // hide the free function.
  return quavel::diagnosticReportFileName(civil);
}

std::string DiagnosticsActions::diagnosticReportFileName(std::chrono::system_clock::time_point at) {
  return quavel::diagnosticReportFileName(at);
}

bool DiagnosticsActions::isHTTPSURL(const std::optional<std::string>& url) {
  if (!url) return false;
  const std::string& u = *url;
  // `unsigned char` matters here: as signed values, bytes from 0x80 up would be negative and count
  // as control characters.
  if (std::any_of(u.begin(), u.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
  std::size_t colon = u.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = u.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return false;
  // For "https:" the position equals the length, which compare() allows; it sees an empty text and
  // the URL is refused.
  if (u.compare(colon + 1, 2, "//") != 0) return false;
  std::size_t start = colon + 3;
  std::size_t end = u.find_first_of("/?#", start);
  std::string authority = u.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Drops the user part up to the last '@', so "user@" leaves no host and fails at the end.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after ']':
  // "[::1]:9" gives host "::1" and rest ":9".
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return !host.empty();
}

DiagnosticsActions::DiagnosticsActions(std::shared_ptr<AppDiagnosticReporting> injected, ReporterFactory factory,
                                       std::optional<std::string> endpoint, std::shared_ptr<OperationFlags> flags)
    : injected_(std::move(injected)),
      factory_(std::move(factory)),
      endpoint_(std::move(endpoint)),
      flags_(std::move(flags)) {
  // Reads the member, since the parameter was moved from above.
  if (isHTTPSURL(endpoint_))
    statusMessage_ = "보고서를 만든 뒤 내용을 확인하면 전송할 수 있습니다.";
  else if (!endpoint_)
    statusMessage_ = "진단 전송 엔드포인트가 설정되지 않았습니다. 미리보기만 만들 수 있습니다.";
  else
    statusMessage_ = "진단 전송 엔드포인트는 올바른 HTTPS URL이어야 합니다.";
}

std::shared_ptr<AppDiagnosticReporting> DiagnosticsActions::makeDiagnosticReporter() {
  if (injected_) return injected_;
  return factory_ ? factory_() : nullptr;
}

asio::awaitable<void> DiagnosticsActions::buildDiagnosticReport() {
  if (!flags_->idle()) co_return;
  // Set before the first suspension, so another action started meanwhile finds the flags not idle.
  flags_->operationBusy = true;
  auto reporter = makeDiagnosticReporter();
  std::exception_ptr failure;
  std::optional<DiagnosticReport> report;
  std::string text;
  try {
    if (!reporter) throw std::logic_error("no diagnostic reporter");
    auto building = reporter->build();
    report = co_await std::move(building);
    auto previewing = reporter->redactedText(*report);
    text = co_await std::move(previewing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Building never fails by contract; if the reporter's strand went away the
    // earlier preview (if any) stays as it was.
    statusMessage_ = "보고서를 만들지 못했습니다: " + describe(failure);
  } else {
    // No suspension lies between these assignments, so the shown text, its report and its reporter
    // cannot get out of step.
    preview_ = std::move(text);
    previewedReport_ = std::move(report);
    previewingReporter_ = std::move(reporter);
    statusMessage_ = isHTTPSURL(endpoint_) ? "내용을 확인했습니다. 명시적으로 전송할 수 있습니다."
                                           : "내용을 확인했습니다. 엔드포인트가 없어 전송은 비활성입니다.";
  }
  flags_->operationBusy = false;
}

bool DiagnosticsActions::copyDiagnosticReport(const std::function<bool(const std::string&)>& put) {
  if (!preview_) return false;
  bool ok = false;
  try {
    // An empty `put` or one that throws counts as a refusal.
    ok = put && put(*preview_);
  } catch (...) {
    ok = false;
  }
  statusMessage_ = ok ? "보고서를 클립보드에 복사했습니다." : "보고서를 복사하지 못했습니다.";
  return ok;
}

void DiagnosticsActions::saveDiagnosticReport(const std::string& path) {
  // The status changes only after the write succeeded; on a throw it is left to the caller.
  if (!preview_) throw DiagnosticExportError::noPreview();
  saveDiagnosticReportFile(path, *preview_);
  diagnosticReportSaved(path);
}

void DiagnosticsActions::diagnosticReportSaved(const std::string& path) {
  statusMessage_ = "보고서를 저장했습니다: " + std::filesystem::path(path).filename().string();
}

void DiagnosticsActions::reportDiagnosticSaveFailure(std::exception_ptr failure) {
  statusMessage_ = "보고서를 저장하지 못했습니다: " + describe(failure);
}

asio::awaitable<void> DiagnosticsActions::sendDiagnosticReport() {
  if (!flags_->idle()) co_return;
  if (!previewedReport_ || !previewingReporter_ || !isHTTPSURL(endpoint_)) {
    // With a preview present only the endpoint can be at fault, whether absent or invalid.
    statusMessage_ = preview_ ? "진단 전송 엔드포인트가 설정되지 않았습니다." : "먼저 보고서를 만들고 내용을 확인해 주세요.";
    co_return;
  }
  flags_->operationBusy = true;
  auto reporter = previewingReporter_;
  bool sent = true;
  try {
    auto op = reporter->send(*previewedReport_, *endpoint_);
    co_await std::move(op);
  } catch (...) {
    // The preview, report and reporter stay, so sending can be tried again.
    sent = false;
  }
  statusMessage_ = sent ? "진단 보고서를 전송했습니다." : "진단 보고서를 전송하지 못했습니다.";
  flags_->operationBusy = false;
}

}  // namespace quavel
