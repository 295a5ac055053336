#pragma once
// The settings window's diagnostics section: build a report and show it in
// full, copy it, save it, and send it, but only the very text that was shown and
// only to an HTTPS endpoint. The reporter that built and previewed a report is
// kept with it and is the one that sends it, so it checks the preview again.
//
// Not thread-safe: every member is called on its owner's strand (the model's).
// Building runs in the report builder (an actor) and its providers run off that
// strand; the network snapshot of the report runs on a thread of its own.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_adapters.h"
#include "app/network_mode_actions.h"
#include "async/asio.h"
#include "host/network_snapshot.h"
#include "host/permissions.h"

namespace quavel {

// Saving was asked for before a report was built. Its text is its case name.
class DiagnosticExportError : public std::exception {
 public:
  enum class Kind { noPreview };
  static DiagnosticExportError noPreview() { return DiagnosticExportError(); }
  Kind kind() const { return Kind::noPreview; }
  const char* what() const noexcept override { return "noPreview"; }
  bool operator==(const DiagnosticExportError&) const = default;
};

class DiagnosticsActions {
 public:
  using SecretsProvider = std::function<asio::awaitable<std::vector<std::string>>()>;
  using ReporterFactory = std::function<std::shared_ptr<AppDiagnosticReporting>()>;

  // What the application's own reporter is made of (one builder per report).
  struct ReporterSources {
    Executor executor;  // the builder's strand runs here
    // The texts to scrub: the pairing codes and tokens of the primary slot's gate
    // current when a report is built.
    SecretsProvider secrets;
    std::string logPath;                    // the application log
    std::optional<std::string> appVersion;  // none: "Unknown"
    std::shared_ptr<PermissionController> permissions;
    std::shared_ptr<const NetworkObserving> network;
    std::shared_ptr<DiagnosticUploading> uploader;  // none: HTTPS through libcurl
  };
  static ReporterFactory applicationReporterFactory(ReporterSources sources);

  // The report's sections, as the application's reporter fills them.
  static std::string permissionsText(const PermissionSnapshot& snapshot);
  // One "interface: address" line per address, in address text order.
  static std::string networkInterfacesText(const NetworkSnapshot& snapshot);

  // "quavel-report-YYYYMMDD-HHMM.txt" for `at` in the zone `utcOffset` ahead of UTC.
  static std::string diagnosticReportFileName(std::chrono::system_clock::time_point at, std::chrono::seconds utcOffset);
  // The same in the process's local time zone (what the save dialog proposes).
  static std::string diagnosticReportFileName(std::chrono::system_clock::time_point at);

  // Present, a scheme of "https" in any case and a non-empty host.
  static bool isHTTPSURL(const std::optional<std::string>& url);

  // `injected`, when given, serves every build; otherwise `factory` makes a new
  // reporter for each. `endpoint`: the configured upload URL.
  DiagnosticsActions(std::shared_ptr<AppDiagnosticReporting> injected, ReporterFactory factory,
                     std::optional<std::string> endpoint, std::shared_ptr<OperationFlags> flags);

  // ---- published state ----
  const std::optional<std::string>& diagnosticPreview() const { return preview_; }
  const std::string& diagnosticStatusMessage() const { return statusMessage_; }
  const std::optional<std::string>& diagnosticEndpoint() const { return endpoint_; }
  bool canSendDiagnosticReport() const { return preview_.has_value() && isHTTPSURL(endpoint_); }
  bool hasPreviewedReport() const { return previewedReport_.has_value(); }
  bool hasPreviewingReporter() const { return previewingReporter_ != nullptr; }

  // ---- actions ----
  // Builds, previews and keeps a report; silent while another operation runs.
  asio::awaitable<void> buildDiagnosticReport();
  // Puts the preview on the pasteboard (`put` says whether it took it); false
  // without a preview.
  bool copyDiagnosticReport(const std::function<bool(const std::string&)>& put);
  // Writes the preview to `path` through a temporary file renamed into place.
  // Throws DiagnosticExportError without a preview and std::system_error when the
  // write fails; the caller hands either to reportDiagnosticSaveFailure().
  void saveDiagnosticReport(const std::string& path);
  // The status after the preview was written to `path` elsewhere (off the model's strand).
  void diagnosticReportSaved(const std::string& path);
  void reportDiagnosticSaveFailure(std::exception_ptr failure);
  // Uploads the previewed report, byte for byte, with the reporter that showed it.
  asio::awaitable<void> sendDiagnosticReport();

 private:
  std::shared_ptr<AppDiagnosticReporting> makeDiagnosticReporter();

  std::shared_ptr<AppDiagnosticReporting> injected_;
  ReporterFactory factory_;
  std::optional<std::string> endpoint_;
  std::shared_ptr<OperationFlags> flags_;
  std::optional<std::string> preview_;
  std::optional<DiagnosticReport> previewedReport_;
  std::shared_ptr<AppDiagnosticReporting> previewingReporter_;
  std::string statusMessage_;
};

}  // namespace quavel
