#pragma once
// The plain HTTP face of the signaling server: responses, the request guard's
// tests, the session cookie lookup and the two small JSON bodies the routes read.
// Pure functions, so each rule is tested on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "signaling/http_request.h"
#include "signaling/signaling_types.h"

namespace quavel {

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closeAfter = false;  // adds "Connection: close" and ends the connection

  // Status line, the headers, Content-Length (added unless present), the body.
  std::string serialize() const;
};

std::string_view reasonPhrase(int status);

namespace signaling_http {

inline constexpr std::size_t maxPairBodyBytes = 1024;
inline constexpr std::size_t maxClientLogBodyBytes = 4096;
inline constexpr std::int64_t maxClientLogsPerToken = 20;
inline constexpr std::string_view cookiePrefix = "quavel_session_";
inline constexpr std::string_view cookieAttributes = "; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200";
inline constexpr std::string_view successPage =
    "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>";

// A bare status: "Content-Length: 0" and nothing else.
HttpResponse emptyResponse(int status);
// {"error":"CODE"} as application/json.
HttpResponse errorResponse(int status, std::string_view code);

// True when a second Host field is present.
bool duplicatedHost(const HttpRequest& request);
// The guard's 403 tests (second Host, Host not the authority, two Origins, an
// Origin other than the origin, and no Origin when one is required). True when
// the request passes.
bool passesGuard(const HttpRequest& request, const Endpoint& endpoint, bool originRequired);

// {"code": "<1..64 bytes>"} and nothing else, else nothing.
std::optional<std::string> decodePairCode(std::string_view body);
// The session token from the Cookie fields for this port; a cookie carried twice
// counts as none.
std::optional<std::string> sessionCookie(const HttpRequest& request, std::uint16_t port);
// {"level": debug|info|warn|error, "message": "<= 4096 bytes"}; the message comes
// back with C0 controls and DEL removed.
std::optional<std::pair<std::string, std::string>> decodeClientLog(std::string_view body);
// Replaces every occurrence of each non-empty secret, in list order.
std::string redact(std::string line, const std::vector<std::string>& secrets);
// Bytes that are not UTF-8 become U+FFFD.
std::string toValidUtf8(std::string_view bytes);

}  // namespace signaling_http
}  // namespace quavel
