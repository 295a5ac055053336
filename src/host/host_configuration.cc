/*
 * Turns the argument list into a HostConfiguration in one pass, consuming one argument for a flag
 * and two for an option with a value. Repeats are detected from what the result already holds, and
 * a failed check throws at once, so the order of the checks decides which message the user sees.
 * The port stays in a local optional until the end, which keeps "not given" apart from the
 * default.
 */
#include "host/host_configuration.h"

#include "signaling/signaling_types.h"

namespace quavel {

std::string_view rawValue(HostMode mode) {
  switch (mode) {
    case HostMode::run: return "run";
    case HostMode::help: return "help";
    case HostMode::check: return "check";
    case HostMode::qaDualCapture: return "qaDualCapture";
  }
  return "run";
}

const std::string HostConfiguration::usage =
    "Usage: Quavel [--help] [--check] [--autostart] [--bind-address <assigned IPv4>] [--port <0...65535>]\n"
    "  --help           print this usage and exit 0\n"
    "  --check          print configuration and blockers as JSON and exit 0; changes nothing\n"
    "  --autostart      begin the runtime on launch instead of waiting for the Start button\n"
    "  --qa-state       write the live endpoint and pairing code as JSON to this path (QA only)\n"
    "  --qa-dual-capture  create 2 virtual displays, capture both for 5s, print frame counts as JSON, exit (QA only)\n"
    "  --bind-address   IPv4 literal currently assigned to a local interface (no wildcard, no hostname)\n"
    "  --port           0...65535; default 8766, 0 asks the kernel for a local QA port";

HostConfiguration HostConfiguration::parse(const std::vector<std::string>& arguments) {
  HostConfiguration result;
  std::optional<std::uint16_t> port;
  for (size_t i = 0; i < arguments.size();) {
    const std::string& a = arguments[i];
    // Null when the option is the last argument; valuePresent tests this before looking at the
    // text.
    const std::string* v = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
    // Another option is not taken as a value, so "--port --check" counts as missing. A single dash
    // passes: "-1" gets through here and fails at the digit check.
    const bool valuePresent = v && !v->empty() && v->rfind("--", 0) != 0;

    if (a == "--help" || a == "--check" || a == "--qa-dual-capture") {
      // The run mode doubles as "no mode chosen yet", so two different mode options clash just
      // like the same one twice.
      if (result.mode != HostMode::run) throw HostConfigurationError::usage("Repeated mode option: " + a);
      result.mode = a == "--help" ? HostMode::help : a == "--check" ? HostMode::check : HostMode::qaDualCapture;
      i += 1;
    } else if (a == "--autostart") {
      if (result.autostart) throw HostConfigurationError::usage("Repeated option: " + a);
      result.autostart = true;
      i += 1;
    } else if (a == "--qa-state") {
      if (!valuePresent) throw HostConfigurationError::usage("Missing value for " + a);
      if (result.qaStatePath) throw HostConfigurationError::usage("Repeated option: " + a);
      result.qaStatePath = *v;
      i += 2;
    } else if (a == "--bind-address" || a == "--port") {
      if (!valuePresent) throw HostConfigurationError::usage("Missing value for " + a);
      if (a == "--bind-address") {
        if (result.requestedAddress) throw HostConfigurationError::usage("Repeated option: " + a);
        if (!isExplicitUnicastIPv4(*v)) {
          throw HostConfigurationError::address("--bind-address requires an explicit unicast IPv4 literal, not " + *v);
        }
        result.requestedAddress = *v;
      } else {
        if (port) throw HostConfigurationError::usage("Repeated option: " + a);
        std::uint32_t value = 0;
        for (char c : *v) {
          if (c < '0' || c > '9') throw HostConfigurationError::port("--port must be an integer in 0...65535");
          value = value * 10 + static_cast<std::uint32_t>(c - '0');
          // Tested after each digit, so value never exceeds 65535 * 10 + 9 = 655359 and cannot
          // overflow however long the text is. Leading zeros are harmless: "00080" gives 80.
          if (value > 65535) throw HostConfigurationError::port("--port must be an integer in 0...65535");
        }
        port = static_cast<std::uint16_t>(value);
      }
      i += 2;
    } else {
      throw HostConfigurationError::usage("Unknown option: " + a);
    }
  }
  result.port = port.value_or(defaultPort);
  // True just for an explicit zero, in any spelling such as "000".
  result.ephemeralPortRequested = port && *port == 0;
  return result;
}

}  // namespace quavel
