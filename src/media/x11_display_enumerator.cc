/*
 * Probes each recorded server process, then its cookie, then a real connection, and reports the
 * vendor and product read from the server itself.
 */
#include "media/x11_display_enumerator.h"

#include <signal.h>

#include "media/x11_connection.h"
#include "media/xvfb_display_provider.h"

namespace quavel {

std::vector<DisplayIdentity> X11DisplayEnumerator::onlineDisplays() const {
  std::vector<DisplayIdentity> online;
  try {
    for (const auto& record : readDisplayRecords()) {
      // A zombie still accepts signal 0; processStartTicks returns nothing for state Z.
      if (kill(record.serverPid, 0) != 0 || !processStartTicks(record.serverPid)) continue;
      x11::Cookie cookie{};
      if (!x11::parseCookieHex(record.cookieHex, &cookie)) continue;
      auto connection = x11::openWithCookie(record.displayID, cookie);
      if (!connection) continue;
      x11::Identity identity;
      if (!x11::readIdentity(connection.get(), &identity)) continue;
      online.push_back(DisplayIdentity{record.displayID, identity.vendor, identity.product});
    }
  } catch (...) {
    // A throw midway also discards the displays already found.
    return {};
  }
  return online;
}

}  // namespace quavel
