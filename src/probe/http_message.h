#pragma once
// The probe server's own small HTTP/1.1 subset: one request per connection, parsed
// under fixed limits, answered with a fixed header tail and closed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quavel {

using Bytes = std::vector<std::uint8_t>;

// The status with which a request is refused (431, 413, 411, 400 from the parser;
// the observation check refuses with 422).
struct HTTPFailure {
  int status;
  std::string describe() const;
};

struct HTTPRequest {
  std::string method;  // exactly as received
  std::string path;    // the request target, query included
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  Bytes body;

  const std::string* header(const std::string& lowerName) const;
};

struct HTTPResponse {
  int status = 200;
  std::string type;
  Bytes body;

  // Every byte of the response as it goes on the wire.
  Bytes wire() const;

  // {"error":<status>} as application/json.
  static HTTPResponse error(int status);
  static HTTPResponse json(int status, std::string_view text);
};

// Accumulates the bytes of one connection until they form exactly one request.
// The header block is searched for and parsed once: later chunks only extend the
// body, so the work per received byte stays constant however small the chunks.
class HTTPParser {
 public:
  static constexpr std::size_t headerLimit = 8192;
  static constexpr std::int64_t bodyLimit = 16384;

  // Appends a chunk; returns the request once complete, nothing while more bytes
  // are needed, and throws HTTPFailure when the bytes can never form an acceptable
  // request.
  std::optional<HTTPRequest> append(const std::uint8_t* data, std::size_t size);
  std::optional<HTTPRequest> append(std::string_view chunk) {
    return append(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  }

  std::size_t buffered() const { return buffer_.size(); }
  // Bytes the parser has looked at so far (searching and parsing the head).
  std::size_t examinedForTesting() const { return examined_; }

 private:
  Bytes buffer_;
  std::size_t scanned_ = 0;            // bytes already searched for the blank line
  std::optional<HTTPRequest> head_;    // method, target and headers, once parsed
  std::size_t blockEnd_ = 0;           // where the body begins
  std::size_t total_ = 0;              // header block, blank line and declared body
  std::size_t examined_ = 0;
};

}  // namespace quavel
