#pragma once
// How a usage report travels: one HTTPS POST whose status code is all the
// reporter reads. The default goes over libcurl with only the Content-Type
// header, an 8 s limit, no cookies, no cache and no redirects.

#include <functional>
#include <string>

#include "async/asio.h"

namespace quavel {

struct UsageRequest {
  std::string url;
  std::string contentType;
  std::string body;
  double timeoutSeconds = 8;
};

// Returns the answer's HTTP status code; throws when no answer came.
using UsageTransport = std::function<asio::awaitable<int>(UsageRequest)>;

// `caFile` replaces the system's trusted certificates when not empty.
UsageTransport makeCurlUsageTransport(std::string caFile = {});

}  // namespace quavel
