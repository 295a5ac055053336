#pragma once
// One HTTPS POST over libcurl, as every upload of ours needs it: https only,
// certificate and host-name checks on, redirects never followed, no cookie
// engine, only the headers we set, no signals, a time limit. The transfer runs on
// a thread of its own; cancelling the awaiting task aborts it.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "async/asio.h"

namespace quavel {

struct HttpsPost {
  std::string url;
  std::string contentType;
  std::string body;
  double timeoutSeconds = 60;
  // A CA bundle to trust instead of the system's (tests use their own CA).
  std::string caFile;
};

// A transfer that produced no HTTP answer (no connection, TLS failure, time-out,
// a URL that is not https).
class HttpsTransportError : public std::runtime_error {
 public:
  HttpsTransportError(int curlCode, const std::string& message) : std::runtime_error(message), code_(curlCode) {}
  int curlCode() const { return code_; }

 private:
  int code_;
};

// Returns the HTTP status code of the answer (a redirect's own status included).
asio::awaitable<int> postHttps(HttpsPost request);

// One HTTPS GET under the same rules. The body is collected in memory; a body
// longer than maxBodyBytes ends the transfer with an HttpsTransportError.
struct HttpsGet {
  std::string url;
  double timeoutSeconds = 60;
  std::size_t maxBodyBytes = 1 << 20;
  std::string caFile;
};

struct HttpsResponse {
  int status = 0;  // a redirect's own status, never the target's
  std::string body;
};

asio::awaitable<HttpsResponse> getHttps(HttpsGet request);

// The parts of an absolute URL, split without resolving against a base. Nothing
// when the text does not parse.
struct UrlParts {
  std::string scheme;  // lower case
  std::optional<std::string> host, user, password, query, fragment;
};
std::optional<UrlParts> splitUrl(const std::string& url);

}  // namespace quavel
