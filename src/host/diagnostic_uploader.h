#pragma once
// Posts a previewed diagnostic report as text/plain UTF-8 over HTTPS (60 s,
// certificates checked, redirects not followed). A 2xx answer is delivery; any
// other answer throws AppFeatureAdapterError::uploadFailed; a transfer without an
// answer throws HttpsTransportError.

#include <string>

#include "host/diagnostic_report.h"

namespace quavel {

class CurlDiagnosticUploader final : public DiagnosticUploading {
 public:
  // `caFile` replaces the system's trusted certificates when not empty.
  explicit CurlDiagnosticUploader(std::string caFile = {}) : caFile_(std::move(caFile)) {}
  asio::awaitable<void> upload(std::string bytes, std::string url) override;

  static constexpr double timeoutSeconds = 60.0;

 private:
  std::string caFile_;
};

}  // namespace quavel
