#pragma once
// Incremental HTTP/1.1 request reading on llhttp (strict mode), with the limits
// llhttp itself does not set: the size of the request line and header block, the
// number of header fields and the body size. One parser per connection; requests
// come out one at a time, so pipelined requests wait for the previous answer.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quavel {

struct HttpLimits {
  // Request line plus header block, every byte of it (line ends, colons and white
  // space included); more is answered 431 and the connection closed.
  std::size_t maxHeadBytes = 16 * 1024;
  // Header fields per request; more is answered 431.
  std::size_t maxHeaderFields = 64;
  // The largest body any route reads (the client-log limit). A longer body is not
  // buffered: the request goes to its route marked bodyTooLarge, which answers,
  // and the connection is closed.
  std::size_t maxBodyBytes = 4096;
  // A started request that is not complete within this time is answered 408; an
  // idle keep-alive connection is closed silently after it.
  double requestTimeoutSeconds = 10.0;
  // An answer (or a refusal) that the peer has not taken within this time ends
  // the connection: a client that stops reading is dropped, never waited for.
  double writeTimeoutSeconds = 5.0;
  // The same for one WebSocket frame; longer, as a paired browser on a weak
  // Wi-Fi link may stall for a moment.
  double socketWriteTimeoutSeconds = 10.0;
  // Open connections (HTTP and WebSocket together). At the cap a new connection
  // takes the slot of the oldest one that has not sent a complete request yet, or
  // failing that of the oldest one without a session; connections with a session
  // are never displaced, and when every slot has one the new connection is closed.
  std::size_t maxConnections = 64;
  // Open connections from one remote address. A browser opens about seven (six
  // HTTP connections and the socket); at this cap the address's own oldest
  // connection without a session makes room, so one host cannot take the slots
  // of the others.
  std::size_t maxConnectionsPerAddress = 16;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target without its query
  std::vector<std::pair<std::string, std::string>> fields;  // every header field, in order
  std::string body;
  bool bodyTooLarge = false;
  bool upgrade = false;    // Connection: upgrade with an Upgrade field
  bool keepAlive = true;

  // Values of every field with this name (compared without regard to letter case).
  std::vector<std::string_view> values(std::string_view name) const;
  std::size_t count(std::string_view name) const { return values(name).size(); }
};

class HttpRequestParser {
 public:
  enum class Status {
    needMore,  // everything consumed, no complete request yet
    complete,  // take() the request; `consumed` bytes of the input were used
    failed,    // answer `errorStatus` and close the connection (400 also for a folded header line)
  };
  struct Result {
    Status status = Status::needMore;
    std::size_t consumed = 0;
    int errorStatus = 0;  // 400, 413 or 431
  };

  explicit HttpRequestParser(HttpLimits limits = {});
  ~HttpRequestParser();
  HttpRequestParser(const HttpRequestParser&) = delete;
  HttpRequestParser& operator=(const HttpRequestParser&) = delete;

  // Feeds bytes. Stops after one complete request; the caller feeds the rest
  // (data + consumed) after it has answered. For an upgrade request the bytes
  // after the head belong to the new protocol and are not parsed.
  Result feed(const char* data, std::size_t size);
  // Whether any byte of a request that is not yet complete has arrived.
  bool midRequest() const;
  HttpRequest take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace quavel
