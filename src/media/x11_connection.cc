#include "media/x11_connection.h"

#include <X11/Xatom.h>
#include <signal.h>

#include <unistd.h>

#include <mutex>
#include <vector>
#include <set>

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
  XCloseDisplay(display);
  std::lock_guard lock(registryMutex());
  ours().erase(display);
}

Connection openWithCookie(std::uint32_t number, const Cookie& cookie) {
  installErrorHandler();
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
