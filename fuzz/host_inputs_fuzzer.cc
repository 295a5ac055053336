// Outside input the host services read: the command line, NetworkManager
// connection files and the machine-id file. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/device_identity.h"
#include "host/host_configuration.h"
#include "host/network_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      // Arguments separated by zero bytes, as the kernel hands them over.
      std::vector<std::string> arguments;
      size_t start = 0;
      for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
          arguments.emplace_back(text.substr(start, i - start));
          start = i + 1;
        }
      }
      try {
        auto configuration = quavel::HostConfiguration::parse(arguments);
        if (configuration.ephemeralPortRequested && configuration.port != 0) __builtin_trap();
      } catch (const quavel::HostConfigurationError& e) {
        if (e.describe().empty()) __builtin_trap();
      }
      break;
    }
    case 1:
      if (auto name = quavel::sharedConnectionInterface(text); name && name->empty()) __builtin_trap();
      break;
    case 2:
      if (auto uuid = quavel::DeviceIdentity::uuidFromMachineId(text); uuid && uuid->size() != 36) __builtin_trap();
      break;
  }
  return 0;
}
