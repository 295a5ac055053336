// Outside input the host services read: the command line, network mode's
// state file, the machine-id file, and log text the diagnostic report
// scrubs (peers' words end up in the log). The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/device_identity.h"
#include "host/diagnostic_report.h"
#include "host/host_configuration.h"
#include "host/privileged_command_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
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
      // Network mode's state file: a name it would hand to the address tool.
      if (auto name = quavel::parseNetworkModeState(text); name && !quavel::isSafeInterfaceName(*name)) __builtin_trap();
      break;
    case 2:
      if (auto uuid = quavel::DeviceIdentity::uuidFromMachineId(text); uuid && uuid->size() != 36) __builtin_trap();
      break;
    case 3: {
      // Valid UTF-8 out, one line out per line in, and no secret left.
      const std::string secret = "s3cr3t-t0k3n";
      const std::string scrubbed = quavel::sanitizeDiagnosticText(text, {secret, "123456"});
      if (quavel::repairUtf8(scrubbed) != scrubbed) __builtin_trap();
      if (scrubbed.find(secret) != std::string::npos) __builtin_trap();
      const std::string input = quavel::repairUtf8(text);
      size_t breaksIn = 0, breaksOut = 0;
      for (size_t i = 0; i < input.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(input[i]);
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') ++breaksIn;
        if (c == 0xC2 && i + 1 < input.size() && static_cast<unsigned char>(input[i + 1]) == 0x85) ++breaksIn;
        if (c == 0xE2 && i + 2 < input.size() && static_cast<unsigned char>(input[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(input[i + 2]) == 0xA8 || static_cast<unsigned char>(input[i + 2]) == 0xA9))
          ++breaksIn;
      }
      for (char c : scrubbed) breaksOut += c == '\n';
      if (breaksIn != breaksOut) __builtin_trap();
      break;
    }
  }
  return 0;
}
