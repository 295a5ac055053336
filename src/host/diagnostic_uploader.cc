/*
 * Moves the report and URL into one postHttps request and awaits its status; 299 returns normally,
 * while 302 throws just like 500.
 */
#include "host/diagnostic_uploader.h"

#include "host/curl_https_client.h"
#include "host/privileged_command_runner.h"

namespace quavel {

asio::awaitable<void> CurlDiagnosticUploader::upload(std::string bytes, std::string url) {
  auto post = postHttps(HttpsPost{std::move(url), "text/plain; charset=utf-8", std::move(bytes), timeoutSeconds, caFile_});
  int status = co_await std::move(post);
  if (status < 200 || status > 299) throw AppFeatureAdapterError::uploadFailed();
}

}  // namespace quavel
