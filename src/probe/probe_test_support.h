#pragma once
// Blocking loopback exchanges for the probe tool's tests: send bytes, optionally
// half-close, and read everything until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quavel::probe_testing {

// A connected loopback socket, or -1. `from`, when given, is the local address
// to connect from (any 127.x address is this host's, so tests can play several hosts).
inline int connectTo(const std::string& address, std::uint16_t port, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A hung server fails the test instead of hanging it.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the peer sends until it closes; "<reset>" is appended when the
// connection ended with an error instead.
inline std::string readToEnd(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return out;
    if (n < 0) return out + "<reset>";
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether the peer ends the connection (a FIN or a reset) within `seconds`,
// without it having sent a byte.
inline bool endsWithin(int fd, double seconds) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  char c = 0;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

inline std::string exchange(const std::string& address, std::uint16_t port, const std::string& bytes,
                            bool halfClose = false, const std::string& from = "") {
  int fd = connectTo(address, port, from);
  if (fd < 0) return "<no connection>";
  sendAll(fd, bytes);
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string out = readToEnd(fd);
  ::close(fd);
  return out;
}

inline std::string statusLine(const std::string& response) {
  auto end = response.find("\r\n");
  return end == std::string::npos ? response : response.substr(0, end);
}

inline std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace quavel::probe_testing
