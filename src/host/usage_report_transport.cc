/*
 * Builds a usage transport that passes each request to postHttps and returns its status code.
 */
#include "host/usage_report_transport.h"

#include "host/curl_https_client.h"

namespace quavel {

namespace {
// Parameters are taken by value, so the coroutine frame owns them while suspended.
asio::awaitable<int> sendOverCurl(std::string caFile, UsageRequest request) {
  auto post = postHttps(HttpsPost{std::move(request.url), std::move(request.contentType), std::move(request.body),
                                  request.timeoutSeconds, std::move(caFile)});
  co_return co_await std::move(post);
}
}  // namespace

UsageTransport makeCurlUsageTransport(std::string caFile) {
  return [caFile](UsageRequest request) { return sendOverCurl(caFile, std::move(request)); };
}

}  // namespace quavel
