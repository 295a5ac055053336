// The application's outside inputs: the update feed and the downloaded package
// (from the network), and the Info file. The first byte picks the reader; whatever they accept must hold the
// promises the updater relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/debian_package.h"
#include "app/host_info.h"
#include "app/update_check.h"

using namespace quavel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      try {
        auto entry = parseUpdateFeed(text, 1 << 20);
        if (!isDottedVersion(entry.version) || entry.signature.size() != 64 || entry.length == 0 ||
            entry.length > (1 << 20))
          std::abort();
        auto name = keptArchiveName(entry);
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") std::abort();
        if (compareVersions(entry.version, entry.version) != 0) std::abort();
      } catch (const UpdateFeedError&) {
      }
      break;
    }
    case 1: {
      try {
        auto info = HostInfo::fromText(text);
        (void)info.string(InfoKeys::updateFeedURL);
      } catch (const HostInfoError&) {
      }
      break;
    }
    case 2: {
      try {
        auto control = readDebianControl(text);
        if (control.version.empty()) std::abort();
      } catch (const DebianPackageError&) {
      }
      break;
    }
    default: {
      auto decoded = decodeStandardBase64(text);
      if (decoded && decoded->size() != text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0))
        std::abort();
      break;
    }
  }
  return 0;
}
