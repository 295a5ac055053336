/*
 * Turns received bytes into one request and a response into its wire bytes. HTTPParser::append()
 * collects chunks until the blank line, lets parseHead() check the header block once, and then
 * waits for the declared body length. A failed check goes through refuse(), whose exception leaves
 * append() and carries the status to the caller. The parser is not reset after a request, so bytes
 * that follow a complete one are refused.
 */
#include "probe/http_message.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quavel {
namespace {

constexpr std::string_view kHeaderTail =
    "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; connect-src 'self'; script-src 'self'; "
    "style-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'\r\n\r\n";
// Stops the build if an edit changes the length of the tail.
static_assert(kHeaderTail.size() == 266);

// The characters accepted in a header name. Space is not among them, so "X-A : b" is refused.
constexpr std::string_view kTokenCharacters =
    "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

[[noreturn]] void refuse(int status) { throw HTTPFailure{status}; }

// Returns one piece more than there are separators, so the result is never empty and lines.front()
// is valid even for an empty block. Two spaces in a row show up as an empty piece: "GET  /
// HTTP/1.1" gives four pieces and fails the check for three.
std::vector<std::string> splitKeepingEmpty(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// Tabs need no handling, as parseHead() has refused them before. Text made of spaces alone becomes
// empty.
std::string trimSpaces(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

bool hasLineBreak(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

// One or more ASCII digits whose value fits a signed 64-bit integer.
std::optional<std::int64_t> parseLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests for overflow before multiplying. The maximum is 9223372036854775807, so after
    // 922337203685477580 a final 7 still fits, while for 8 the bound drops to 922337203685477579
    // and the length is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void appendText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::string HTTPFailure::describe() const { return "HTTP status " + std::to_string(status); }

const std::string* HTTPRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

Bytes HTTPResponse::wire() const {
  Bytes out;
  // The fixed words and a three-digit status take 52 bytes, so 64 leaves room for 12 digits of
  // length.
  out.reserve(64 + type.size() + kHeaderTail.size() + body.size());
  appendText(out, "HTTP/1.1 ");
  appendText(out, std::to_string(status));
  appendText(out, status == 200 ? " OK" : " Error");
  appendText(out, "\r\nContent-Type: ");
  appendText(out, type);
  appendText(out, "\r\nContent-Length: ");
  appendText(out, std::to_string(body.size()));
  appendText(out, kHeaderTail);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

HTTPResponse HTTPResponse::error(int status) {
  return json(status, "{\"error\":" + std::to_string(status) + "}");
}

HTTPResponse HTTPResponse::json(int status, std::string_view text) {
  return HTTPResponse{status, "application/json", Bytes(text.begin(), text.end())};
}

namespace {

// Checks and parses the header block (the bytes before CR LF CR LF). Returns the
// request without its body and the declared body length.
std::pair<HTTPRequest, std::int64_t> parseHead(std::string_view block) {
  // Done before any splitting, so the later steps meet printable ASCII, CR and LF and nothing
  // else.
  for (char ch : block) {
    auto b = static_cast<std::uint8_t>(ch);
    if (b != '\r' && b != '\n' && (b < 0x20 || b > 0x7e)) refuse(400);
  }
  const std::vector<std::string> lines = splitKeepingEmpty(block, "\r\n");

  const std::vector<std::string> requestLine = splitKeepingEmpty(lines.front(), " ");
  if (requestLine.size() != 3 || requestLine[2] != "HTTP/1.1" || requestLine[0].empty() ||
      requestLine[1].empty() || requestLine[1].front() != '/' || hasLineBreak(requestLine[1])) {
    refuse(400);
  }

  HTTPRequest request;
  request.method = requestLine[0];
  request.path = requestLine[1];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) refuse(400);
    std::string name = line.substr(0, colon);
    if (name.empty() || name.find_first_not_of(kTokenCharacters) != std::string::npos) refuse(400);
    // Lower-casing comes before the insertion, so "Host" and "host" count as the same header and
    // the second is refused.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    std::string value = trimSpaces(std::string_view(line).substr(colon + 1));
    if (hasLineBreak(value)) refuse(400);
    if (!request.headers.emplace(std::move(name), std::move(value)).second) refuse(400);
  }

  // The body's end is found from Content-Length alone, so a request that announces another framing
  // is refused whatever the value.
  if (request.header("transfer-encoding")) refuse(400);

  std::int64_t length = 0;
  if (const std::string* declared = request.header("content-length")) {
    auto parsed = parseLength(*declared);
    if (!parsed) refuse(400);
    // The limit is tested before the GET rule: a GET declaring 20000 bytes gets 413, one declaring
    // 5 gets 400.
    if (*parsed > HTTPParser::bodyLimit) refuse(413);
    if (request.method == "GET" && *parsed != 0) refuse(400);
    length = *parsed;
  } else if (request.method == "POST") {
    refuse(411);
  }
  return {std::move(request), length};
}

}  // namespace

std::optional<HTTPRequest> HTTPParser::append(const std::uint8_t* data, std::size_t size) {
  buffer_.insert(buffer_.end(), data, data + size);

  if (!head_) {
    static constexpr std::uint8_t kBlankLine[] = {'\r', '\n', '\r', '\n'};
    // Resume where the last search stopped; the blank line may straddle two chunks.
    const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    // Going back three bytes is enough, since at most three of the four can lie in earlier chunks.
    // After 10 searched bytes the search starts at index 7.
    auto found = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end(),
                             std::begin(kBlankLine), std::end(kBlankLine));
    examined_ += static_cast<std::size_t>(found - buffer_.begin()) - from;
    if (found == buffer_.end()) {
      scanned_ = buffer_.size();
      if (buffer_.size() > headerLimit) refuse(431);
      return std::nullopt;
    }
    const std::size_t blockSize = static_cast<std::size_t>(found - buffer_.begin());
    const std::size_t blockEnd = blockSize + 4;
    // One chunk can bring the blank line and pass the limit together, so the check above does not
    // cover this case. The four bytes of the blank line count: a block ending at 8193 is refused.
    if (blockEnd > headerLimit) refuse(431);
    examined_ += blockSize;
    auto [request, length] =
        parseHead(std::string_view(reinterpret_cast<const char*>(buffer_.data()), blockSize));
    head_ = std::move(request);
    blockEnd_ = blockEnd;
    // For "POST /o HTTP/1.1" with "Content-Length: 5" the block is 35 bytes, the body begins at 39
    // and the total is 44. Three body bytes make 42 and wait; six make 45 and are refused.
    total_ = blockEnd + static_cast<std::size_t>(length);
  }

  if (buffer_.size() > total_) refuse(400);
  if (buffer_.size() < total_) return std::nullopt;
  // A copy, so head_ keeps its content and a later append() goes straight to the surplus check.
  HTTPRequest request = *head_;
  request.body.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(blockEnd_), buffer_.end());
  return request;
}

}  // namespace quavel
