#pragma once
// Private to the x11_*/xvfb_* sources: connections to our Xvfb displays and the
// Xlib error plumbing. Xlib's default handlers end the process on the first error;
// ours record it instead, per thread for protocol errors and per connection for a
// lost server, so a vanished display becomes an error the caller can report.

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quavel::x11 {

using Cookie = std::array<std::uint8_t, 16>;

struct DisplayCloser {
  void operator()(Display* display) const;
};
using Connection = std::unique_ptr<Display, DisplayCloser>;

// How long one X round trip may take before its server counts as hung.
inline constexpr std::chrono::milliseconds roundTripLimit{2000};

// Opens ":number" with the given MIT-MAGIC-COOKIE-1, with our error handlers in
// place. Null when the server cannot be reached, refuses the cookie, or does not
// answer a connection setup within `limit`: a hung server is first asked on a
// socket of our own, so Xlib never starts a setup that could wait forever.
Connection openWithCookie(std::uint32_t number, const Cookie& cookie,
                          std::chrono::milliseconds limit = roundTripLimit);

// Whether the server at ":number" answers a connection setup with this cookie
// within `limit` (accepted or refused alike: it is not hung).
bool answersSetup(std::uint32_t number, const Cookie& cookie, std::chrono::milliseconds limit);

// Bounds the round trips made while it lives: when they have not finished by the
// limit, the connection's socket is shut down from a watchdog thread, so the
// blocked call returns with the connection lost (as if the server had died) and
// every later request fails at once. Only for connections of ours (our handlers).
class RoundTripLimit {
 public:
  RoundTripLimit(Display* display, std::chrono::milliseconds limit = roundTripLimit);
  ~RoundTripLimit();
  RoundTripLimit(const RoundTripLimit&) = delete;
  RoundTripLimit& operator=(const RoundTripLimit&) = delete;

 private:
  std::uint64_t ticket_ = 0;
};

// True once the connection's server has gone away; no request on it succeeds then.
bool isBroken(Display* display);
// For a connection whose server is known to have ended: closing it then sends nothing.
void markServerGone(Display* display);

// The protocol error code last reported on this thread (0 when none), and clears it.
int takeLastError();

// Root-window property naming a display as ours: CARDINAL[3] = vendor, product, serial.
inline constexpr const char* identityProperty = "_QUAVEL_DISPLAY_IDENTITY";

struct Identity {
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  std::uint32_t serial = 0;
};
bool writeIdentity(Display* display, const Identity& identity);
bool readIdentity(Display* display, Identity* identity);

std::string cookieHex(const Cookie& cookie);
bool parseCookieHex(const std::string& hex, Cookie* cookie);

}  // namespace quavel::x11
