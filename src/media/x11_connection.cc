#include "media/x11_connection.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quavel::x11 {

namespace {
std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Connections of ours, and those whose server went away.
std::set<Display*>& ours() {
  static auto* s = new std::set<Display*>;
  return *s;
}
std::set<Display*>& broken() {
  static auto* s = new std::set<Display*>;
  return *s;
}

thread_local int lastError = 0;
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

bool isOurs(Display* display) {
  std::lock_guard lock(registryMutex());
  return ours().count(display) != 0;
}

int recordError(Display* display, XErrorEvent* event) {
  if (!isOurs(display) && previousErrorHandler) return previousErrorHandler(display, event);
  lastError = event->error_code ? event->error_code : -1;
  return 0;
}

// Called instead of exit() when the server of one of our connections goes away.
void markBroken(Display* display, void*) {
  std::lock_guard lock(registryMutex());
  broken().insert(display);
}

// Xlib's default I/O error handler ends the process; for our connections the
// per-connection exit handler below takes over instead.
int quietIOError(Display* display) {
  if (!isOurs(display) && previousIOErrorHandler) return previousIOErrorHandler(display);
  return 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A server that goes away must surface as EPIPE on our connection, not end the
    // process: ignore SIGPIPE unless the program already chose what it does.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
    previousErrorHandler = XSetErrorHandler(recordError);
    previousIOErrorHandler = XSetIOErrorHandler(quietIOError);
  });
}

// XSetAuthorization is process-wide; hold this across set, open and reset.
std::mutex& authorizationMutex() {
  static auto* m = new std::mutex;
  return *m;
}
}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  if (isBroken(display)) {
    // Xlib still holds this connection's lock after the I/O error, so XCloseDisplay
    // would block forever. Release the socket and keep the rest out of reach.
    static auto* graveyard = new std::vector<Display*>;
    close(ConnectionNumber(display));
    std::lock_guard lock(registryMutex());
    graveyard->push_back(display);
    return;
  }
  {
    RoundTripLimit limit(display);
    XCloseDisplay(display);
  }
  std::lock_guard lock(registryMutex());
  ours().erase(display);
  broken().erase(display);
}

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Connects to the server's local socket (the abstract name first, as Xlib does)
// without blocking; -1 when neither answers by `end`.
int connectLocal(std::uint32_t number, Clock::time_point end) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  for (bool abstract : {true, false}) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    int r = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof(error);
      if (poll(&p, 1, remainingMs(end)) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
          error == 0) {
        r = 0;
      }
    }
    if (r == 0) return fd;
    close(fd);
  }
  return -1;
}

bool writeAll(int fd, const std::string& data, Clock::time_point end) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, remainingMs(end)) != 1) return false;
  }
  return true;
}

// Round-trip deadlines of RoundTripLimit: one watchdog thread for the process.
class Watchdog {
 public:
  static Watchdog& instance() {
    static auto* w = new Watchdog;
    return *w;
  }
  std::uint64_t add(Display* display, std::chrono::milliseconds limit) {
    std::uint64_t ticket;
    {
      std::lock_guard lock(mutex_);
      ticket = ++next_;
      // A descriptor of its own for the socket: the connection may be closed (and its
      // number reused) before this entry goes, and shutting down a socket that is
      // already closed on Xlib's side harms no one.
      const auto deadline = Clock::now() + limit;
      entries_[ticket] = Entry{fcntl(ConnectionNumber(display), F_DUPFD_CLOEXEC, 0), deadline};
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      // The watchdog sleeps until the earliest deadline: wake it only for an earlier one.
      if (deadline >= earliest_) return ticket;
      earliest_ = deadline;
    }
    wake_.notify_all();
    return ticket;
  }
  void remove(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ticket);
    if (it == entries_.end()) return;
    if (it->second.fd >= 0) close(it->second.fd);
    entries_.erase(it);
  }

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
  };
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto next = Clock::time_point::max();
      for (auto& [ticket, entry] : entries_) next = std::min(next, entry.deadline);
      earliest_ = next;
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
      const auto now = Clock::now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.deadline > now) {
          ++it;
          continue;
        }
        // The blocked call then sees the connection end, and our I/O error handler
        // marks it lost, as if the server had died.
        if (it->second.fd >= 0) {
          shutdown(it->second.fd, SHUT_RDWR);
          close(it->second.fd);
        }
        it = entries_.erase(it);
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 0;
  bool started_ = false;
  Clock::time_point earliest_ = Clock::time_point::max();
};

}  // namespace

bool answersSetup(std::uint32_t number, const Cookie& cookie, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int fd = connectLocal(number, end);
  if (fd < 0) return false;
  // The connection setup request: byte order, protocol 11.0, then the
  // authorisation name and data, each padded to four bytes.
  const std::string protocol = "MIT-MAGIC-COOKIE-1";
  std::string request;
  auto u16 = [&request](std::size_t v) {
    request.push_back(static_cast<char>(v & 0xFF));
    request.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  request.push_back('l');
  request.push_back(0);
  u16(11);
  u16(0);
  u16(protocol.size());
  u16(cookie.size());
  u16(0);
  request += protocol;
  request.append((4 - protocol.size() % 4) % 4, '\0');
  for (auto b : cookie) request.push_back(static_cast<char>(b));
  bool answered = false;
  if (writeAll(fd, request, end)) {
    char reply[8];
    std::size_t got = 0;
    while (got < sizeof(reply)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, remainingMs(end)) != 1) break;
      ssize_t n = recv(fd, reply + got, sizeof(reply) - got, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    answered = got == sizeof(reply);
  }
  close(fd);
  return answered;
}

RoundTripLimit::RoundTripLimit(Display* display, std::chrono::milliseconds limit) {
  if (display) ticket_ = Watchdog::instance().add(display, limit);
}

RoundTripLimit::~RoundTripLimit() {
  if (ticket_) Watchdog::instance().remove(ticket_);
}

Connection openWithCookie(std::uint32_t number, const Cookie& cookie, std::chrono::milliseconds limit) {
  installErrorHandler();
  if (!answersSetup(number, cookie, limit)) return nullptr;
  std::string name = ":" + std::to_string(number);
  Display* display = nullptr;
  {
    std::lock_guard lock(authorizationMutex());
    static char protocol[] = "MIT-MAGIC-COOKIE-1";
    char data[16];
    for (std::size_t i = 0; i < cookie.size(); ++i) data[i] = static_cast<char>(cookie[i]);
    XSetAuthorization(protocol, sizeof(protocol) - 1, data, static_cast<int>(sizeof(data)));
    display = XOpenDisplay(name.c_str());
    XSetAuthorization(nullptr, 0, nullptr, 0);
  }
  if (!display) return nullptr;
  {
    std::lock_guard lock(registryMutex());
    ours().insert(display);
  }
  XSetIOErrorExitHandler(display, markBroken, nullptr);
  return Connection(display);
}

void markServerGone(Display* display) {
  if (!display) return;
  std::lock_guard lock(registryMutex());
  broken().insert(display);
}

bool isBroken(Display* display) {
  std::lock_guard lock(registryMutex());
  return broken().count(display) != 0;
}

int takeLastError() {
  int e = lastError;
  lastError = 0;
  return e;
}

bool writeIdentity(Display* display, const Identity& identity) {
  RoundTripLimit limit(display);
  Atom atom = XInternAtom(display, identityProperty, False);
  long values[3] = {static_cast<long>(identity.vendor), static_cast<long>(identity.product),
                    static_cast<long>(identity.serial)};
  takeLastError();
  XChangeProperty(display, DefaultRootWindow(display), atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(values), 3);
  XSync(display, False);
  return takeLastError() == 0 && !isBroken(display);
}

bool readIdentity(Display* display, Identity* identity) {
  RoundTripLimit limit(display);
  Atom atom = XInternAtom(display, identityProperty, True);
  if (atom == 0) return false;  // never interned on this server: not ours
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  takeLastError();
  int status = XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 3, False, XA_CARDINAL, &type,
                                  &format, &count, &after, &data);
  bool ok = status == Success && type == XA_CARDINAL && format == 32 && count == 3 && data;
  if (ok) {
    auto* values = reinterpret_cast<long*>(data);
    identity->vendor = static_cast<std::uint32_t>(values[0]);
    identity->product = static_cast<std::uint32_t>(values[1]);
    identity->serial = static_cast<std::uint32_t>(values[2]);
  }
  if (data) XFree(data);
  return ok && takeLastError() == 0;
}

std::string cookieHex(const Cookie& cookie) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : cookie) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool parseCookieHex(const std::string& hex, Cookie* cookie) {
  if (hex.size() != cookie->size() * 2) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < cookie->size(); ++i) {
    int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*cookie)[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace quavel::x11
