/*
 * Checks and decodes what a parsed request carries and turns answers into wire text. The JSON
 * decoders share one path: the size limit first, then parseObject, then an exact match of the keys
 * and their types, with nullopt for whatever does not fit. The cookie reader repairs the header to
 * valid UTF-8 before it splits and trims it, so the byte-wise space matching works on whole
 * characters. No state is carried from one call to the next.
 */
#include "signaling/http_routes.h"

#include <nlohmann/json.hpp>

namespace quavel {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Header names and values are written exactly as given, so they must not contain line breaks.
std::string HttpResponse::serialize() const {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
  // A Content-Length set by the caller wins and suppresses the computed one, so it has to match
  // the body.
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, "Content-Length")) hasLength = true;
    out += k + ": " + v + "\r\n";
  }
  // 1xx and 204 answers carry no length.
  if (!hasLength && status != 204 && status >= 200) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (closeAfter) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

namespace signaling_http {

HttpResponse emptyResponse(int status) { return HttpResponse{status, {{"Content-Length", "0"}}, {}, false}; }

// The code is placed between the JSON quotes without escaping, so pass plain identifiers with no
// quotes, backslashes or control characters.
HttpResponse errorResponse(int status, std::string_view code) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, "{\"error\":\"" + std::string(code) + "\"}", false};
}

// False for a request with no Host at all; passesGuard turns that one down, since it wants exactly
// one.
bool duplicatedHost(const HttpRequest& request) { return request.count("Host") > 1; }

// Host must equal the endpoint's authority byte for byte, letter case included. originRequired
// only decides about a missing Origin: one that is present must match either way.
bool passesGuard(const HttpRequest& request, const Endpoint& endpoint, bool originRequired) {
  auto hosts = request.values("Host");
  if (hosts.size() != 1 || hosts.front() != endpoint.authority()) return false;
  auto origins = request.values("Origin");
  if (origins.size() > 1) return false;
  if (origins.empty()) return !originRequired;
  return origins.front() == endpoint.origin();
}

namespace {

std::optional<nlohmann::json> parseObject(std::string_view body) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Length in bytes of a UTF-8 space separator (or tab) at `s[i]`, 0 when none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // Needs i < s.size(), as s[i] is read unchecked; the later bytes are bounds-checked first.
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (s[i] == ' ' || s[i] == '\t') return 1;
  if (i + 1 < s.size() && u(i) == 0xC2 && u(i + 1) == 0xA0) return 2;  // U+00A0
  if (i + 2 < s.size()) {
    unsigned a = u(i), b = u(i + 1), c = u(i + 2);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                 // U+1680
    if (a == 0xE2 && b == 0x80 && c >= 0x80 && c <= 0x8A) return 3;    // U+2000..U+200A
    if (a == 0xE2 && b == 0x80 && c == 0xAF) return 3;                 // U+202F
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                 // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                 // U+3000
  }
  return 0;
}

// The result points into the caller's text and is valid only as long as that is.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty()) {
    auto n = spaceAt(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Every separator is 1 to 3 bytes long; try the longest ending first.
    std::size_t cut = 0;
    for (std::size_t n = 3; n >= 1 && !cut; --n) {
      // The match must span exactly the last n bytes. For "a" plus U+00A0 (61 C2 A0), n = 3 finds
      // no space at 61, then n = 2 matches C2 A0 and cuts both bytes.
      if (s.size() >= n && spaceAt(s, s.size() - n) == n) cut = n;
    }
    if (!cut) break;
    s.remove_suffix(cut);
  }
  return s;
}

}  // namespace

std::optional<std::string> decodePairCode(std::string_view body) {
  if (body.size() > maxPairBodyBytes) return std::nullopt;
  auto j = parseObject(body);
  // The key has to be known to exist before the lookup below, because operator[] on a non-const
  // object would insert a null.
  if (!j || j->size() != 1 || !j->contains("code")) return std::nullopt;
  const auto& code = (*j)["code"];
  if (!code.is_string()) return std::nullopt;
  auto text = code.get<std::string>();
  // The limit of 64 counts UTF-8 bytes, not characters.
  if (text.empty() || text.size() > 64) return std::nullopt;
  return text;
}

// Valid sequences are copied and each byte that starts none becomes U+FFFD, so the result can be
// up to three times as long as the input.
std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned c = u(i);
    std::size_t n = 0;
    unsigned min = 0;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
    bool ok = n > 0 && i + n <= s.size();
    unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < n; ++k) {
      if ((u(i + k) & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (u(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF. E0 80 80 decodes to 0, below
    // the minimum 0x800, and ends up as three replacement characters.
    if (ok && n > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

std::optional<std::string> sessionCookie(const HttpRequest& request, std::uint16_t port) {
  // Browsers do not separate cookies by port, so the port in the name keeps servers on one host
  // apart.
  const std::string name = std::string(cookiePrefix) + std::to_string(port);
  std::optional<std::string> found;
  // A repeat is detected across separate Cookie fields as well as within one.
  for (auto raw : request.values("Cookie")) {
    auto value = toValidUtf8(raw);
    std::string_view rest = value;
    while (true) {
      auto semi = rest.find(';');
      auto piece = trimSpaces(rest.substr(0, semi));
      if (!piece.empty()) {
        auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
          if (found) return std::nullopt;  // a repeated session cookie counts as none
          // Cut at the first '=', so the value may itself contain more of them. An empty value is
          // returned as an empty string, not as nullopt.
          found = std::string(piece.substr(eq + 1));
        }
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return found;
}

std::optional<std::pair<std::string, std::string>> decodeClientLog(std::string_view body) {
  if (body.size() > maxClientLogBodyBytes) return std::nullopt;
  auto j = parseObject(body);
  if (!j || j->size() != 2 || !j->contains("level") || !j->contains("message")) return std::nullopt;
  const auto& level = (*j)["level"];
  const auto& message = (*j)["message"];
  if (!level.is_string() || !message.is_string()) return std::nullopt;
  auto l = level.get<std::string>();
  if (l != "debug" && l != "info" && l != "warn" && l != "error") return std::nullopt;
  auto m = message.get<std::string>();
  if (m.size() > maxClientLogBodyBytes) return std::nullopt;
  std::string filtered;
  filtered.reserve(m.size());
  for (char c : m) {
    auto b = static_cast<unsigned char>(c);
    // Line breaks go too, so a message stays on one line: "a\nb" becomes "ab".
    if (b < 0x20 || b == 0x7F) continue;  // never part of a multi-byte sequence
    filtered.push_back(c);
  }
  return std::make_pair(std::move(l), std::move(filtered));
}

std::string redact(std::string line, const std::vector<std::string>& secrets) {
  static const std::string mark = "[redacted]";
  for (const auto& secret : secrets) {
    // An empty secret would match at pos without moving it, and the loop would never end.
    if (secret.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    while (true) {
      auto hit = line.find(secret, pos);
      if (hit == std::string::npos) break;
      out.append(line, pos, hit - pos);
      out += mark;
      // Searching resumes behind the hit, so with secret "xyz" the line "a=xyz;b=xyz" becomes
      // "a=[redacted];b=[redacted]".
      pos = hit + secret.size();
    }
    out.append(line, pos, std::string::npos);
    // The next secret is searched in the already redacted line, so the order of the list matters
    // when secrets overlap.
    line = std::move(out);
  }
  return line;
}

}  // namespace signaling_http
}  // namespace quavel
