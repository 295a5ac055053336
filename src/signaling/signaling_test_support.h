#pragma once
// Test helpers for the signaling server: a real server with a real session gate on
// a background io thread, and blocking raw-socket HTTP and WebSocket clients that
// write exactly the bytes a test gives them (curl would add headers of its own).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include "async/manual_clock.h"
#include "session/pairing.h"
#include "session/session_gate.h"
#include "signaling/local_signaling_server.h"
#include "signaling/websocket_frame.h"

namespace quavel::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header lines, as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalsIgnoringCase(k, name)) return v;
    }
    return std::nullopt;
  }
};

// One blocking TCP connection to 127.0.0.1, from `source` (another loopback
// address stands for another host), with an optional small receive buffer (a
// client that stops reading fills it soon).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, const char* source = nullptr, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a guard against hanging, not a measurement
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  void sendBytes(std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads more bytes into the buffer; false at the end of the stream.
  bool fill() {
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // One HTTP response (head and Content-Length body).
  RawResponse readResponse() {
    RawResponse r;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    auto lineEnd = r.head.find("\r\n");
    auto statusLine = r.head.substr(0, lineEnd);
    if (statusLine.size() >= 12) r.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? r.head.size() : lineEnd + 2;
    while (pos < r.head.size()) {
      auto e = r.head.find("\r\n", pos);
      if (e == std::string::npos) e = r.head.size();
      auto line = r.head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = e + 2;
    }
    std::size_t length = 0;
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    while (buffer_.size() < length) {
      if (!fill()) break;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, std::min(length, buffer_.size()));
    return r;
  }

  // True when the server closes the connection with nothing more to read.
  bool closedByServer() {
    if (!buffer_.empty()) return false;
    return !fill() && eof_;
  }

  // True when the server has ended the connection within `seconds`; whatever
  // arrives before the end is read and kept. A bounded wait, not a measurement.
  bool endsWithin(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) eof_ = true;
      else buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string& buffer() { return buffer_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

inline RawResponse rawExchange(std::uint16_t port, std::string_view request) {
  RawConnection c(port);
  c.sendBytes(request);
  return c.readResponse();
}

// A masked client frame.
inline std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  auto n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((std::uint64_t(n) >> (8 * i)) & 0xFF));
  }
  std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(reinterpret_cast<char*>(mask), 4);
  std::string body(payload);
  wsUnmask(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), mask);
  out += body;
  return out;
}

struct ServerFrame {
  std::uint8_t opcode = 0;
  std::string payload;
  std::uint16_t closeCode() const {
    return payload.size() >= 2 ? static_cast<std::uint16_t>((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1])) : 0;
  }
  std::string closeReason() const { return payload.size() > 2 ? payload.substr(2) : std::string(); }
};

// A WebSocket client on a raw connection.
class RawWebSocket {
 public:
  explicit RawWebSocket(std::uint16_t port) : conn_(port) {}

  RawResponse upgrade(const std::string& host, std::optional<std::string> origin, std::optional<std::string> cookie) {
    std::string req = "GET /signal HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (origin) req += "Origin: " + *origin + "\r\n";
    if (cookie) req += "Cookie: " + *cookie + "\r\n";
    req += "\r\n";
    conn_.sendBytes(req);
    return conn_.readResponse();
  }

  void sendText(std::string_view text) { conn_.sendBytes(clientFrame(0x1, text)); }
  void sendRaw(std::string_view bytes) { conn_.sendBytes(bytes); }

  // The next server frame, or nothing at the end of the stream.
  std::optional<ServerFrame> read() {
    auto& b = conn_.buffer();
    while (true) {
      if (b.size() >= 2) {
        std::size_t len = std::uint8_t(b[1]) & 0x7F;
        std::size_t pos = 2;
        if (len == 126 && b.size() >= 4) {
          len = (std::size_t(std::uint8_t(b[2])) << 8) | std::uint8_t(b[3]);
          pos = 4;
        } else if (len == 127 && b.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | std::uint8_t(b[2 + i]);
          pos = 10;
        } else if (len >= 126) {
          pos = 0;
        }
        if (pos && b.size() >= pos + len) {
          ServerFrame f{static_cast<std::uint8_t>(std::uint8_t(b[0]) & 0x0F), b.substr(pos, len)};
          b.erase(0, pos + len);
          return f;
        }
      }
      if (!conn_.fill()) return std::nullopt;
    }
  }

  // The next text frame, skipping nothing: a close frame yields nothing.
  std::optional<std::string> readText() {
    auto f = read();
    if (!f || f->opcode != 0x1) {
      last_ = f;
      return std::nullopt;
    }
    return f->payload;
  }

  // Reads until a close frame arrives; its frame, or nothing.
  std::optional<ServerFrame> readClose() {
    if (last_ && last_->opcode == 0x8) return last_;
    while (auto f = read()) {
      if (f->opcode == 0x8) return f;
    }
    return std::nullopt;
  }

  RawConnection& connection() { return conn_; }

 private:
  RawConnection conn_;
  std::optional<ServerFrame> last_;
};

// A real server and a real gate on a background io thread, both on a manual clock.
class ServerRig {
 public:
  explicit ServerRig(std::function<void(LocalSignalingServer::Options&)> adjust = {})
      : work_(asio::make_work_guard(io_)), clock_(std::make_shared<ManualClock>(1000.0)) {
    thread_ = std::thread([this] { io_.run(); });
    code_ = "123456";
    Pairing pairing(clock_->now(), [this] { return code_; }, [] { return randomToken(); });
    auto clock = clock_;
    gate_ = SessionGate::create(io_.get_executor(), std::move(pairing), [clock] { return clock->now(); });
    LocalSignalingServer::Options options;
    options.gate = gate_;
    options.sleeper = std::make_shared<ClockReservationSleeper>(clock_);
    options.bundle = ResourceBundle(std::string(QUAVEL_STAGE_DIR) + "/share/quavel");
    options.clientLog = [this](std::string line) {
      std::lock_guard l(logMutex_);
      logLines_.push_back(std::move(line));
    };
    options.probeResponsesEnabled = [this] { return probes_.load(); };
    if (adjust) adjust(options);
    server_ = LocalSignalingServer::create(io_.get_executor(), std::move(options));
  }

  ~ServerRig() {
    if (server_) run(server_->stop());
    server_.reset();
    gate_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  static std::string randomToken() {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    static const char* hex = "0123456789abcdef";
    std::string out = "tok";
    for (auto c : b) {
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
    return out;
  }

  // Runs an awaitable on the io thread and waits for its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    return f.get();
  }
  void run(asio::awaitable<void> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    f.get();
  }

  Endpoint start() {
    endpoint_ = run(server_->start(SignalingBinding{"127.0.0.1", 0}));
    return *endpoint_;
  }

  std::string host() const { return endpoint_->authority(); }
  std::string origin() const { return endpoint_->origin(); }
  std::uint16_t port() const { return endpoint_->port; }
  std::string cookieName() const { return "quavel_session_" + std::to_string(port()); }

  // Pairs through the real route and returns the session token.
  std::string pair() {
    std::string body = "{\"code\":\"" + code_ + "\"}";
    auto r = rawExchange(port(), "POST /pair HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + origin() +
                                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    auto cookie = r.header("Set-Cookie").value_or("");
    auto eq = cookie.find('=');
    auto semi = cookie.find(';');
    return cookie.substr(eq + 1, semi - eq - 1);
  }

  // Waits until `cond` holds, polling; false when it never did.
  template <class F>
  static bool eventually(F cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  std::vector<std::string> logLines() {
    std::lock_guard l(logMutex_);
    return logLines_;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<ManualClock> clock_;
  std::string code_;
  std::shared_ptr<SessionGate> gate_;
  std::shared_ptr<LocalSignalingServer> server_;
  std::optional<Endpoint> endpoint_;
  std::atomic<bool> probes_{false};
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

}  // namespace quavel::testing
