#include "app/update_policy.h"

#include <chrono>
#include <cstdio>

#include "host/curl_https_client.h"

namespace quavel {

std::string describe(const UpdateAvailability& a) {
  switch (a.kind()) {
    case UpdateAvailability::Kind::ready: {
      if (!a.lastCheckedAt()) return "ready(lastCheckedAt: nil)";
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.3f", *a.lastCheckedAt());
      return std::string("ready(lastCheckedAt: ") + buf + ")";
    }
    case UpdateAvailability::Kind::unavailable: return "unavailable(reason: " + a.reason() + ")";
    case UpdateAvailability::Kind::disabledByUser: return "disabledByUser";
    case UpdateAvailability::Kind::feedURLMissing: return "feedURLMissing";
  }
  return "";
}

double wallClockSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

UpdatePolicy::UpdatePolicy(bool enabled, std::optional<std::string> feed, std::optional<double> lastCheckedAt,
                           std::set<std::string> skippedVersions, std::function<double()> now)
    : isEnabled(enabled),
      feedURL(std::move(feed)),
      lastCheckedAt_(lastCheckedAt),
      skippedVersions_(std::move(skippedVersions)),
      now_(now ? std::move(now) : std::function<double()>(wallClockSeconds)) {}

UpdateAvailability UpdatePolicy::status() const {
  if (!isEnabled) return UpdateAvailability::disabledByUser();
  if (!feedURL) return UpdateAvailability::feedURLMissing();
  return UpdateAvailability::ready(lastCheckedAt_);
}

UpdateCheckDecision UpdatePolicy::takeScheduledCheck() {
  auto current = status();
  if (!current.isReady()) return UpdateCheckDecision::disabled(current);
  double t = now_();
  if (lastCheckedAt_ && !(t >= *lastCheckedAt_ + checkInterval)) {
    return UpdateCheckDecision::wait(*lastCheckedAt_ + checkInterval);
  }
  lastCheckedAt_ = t;
  return UpdateCheckDecision::check(*feedURL);
}

std::optional<std::string> parseURLText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  return text;
}

bool isCredentialFreeHttpsURL(const std::string& url) {
  auto parts = splitUrl(url);
  if (!parts) return false;
  if (parts->scheme != "https") return false;
  if (!parts->host || parts->host->empty()) return false;
  // A user or password part that is present, even empty, is a credential.
  if (parts->user || parts->password) return false;
  return true;
}

}  // namespace quavel
