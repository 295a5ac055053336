#pragma once
// The program's command line: parsed left to right, the first error wins, and
// no partial configuration is ever returned.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quavel {

enum class HostMode { run, help, check, qaDualCapture };

std::string_view rawValue(HostMode mode);

// Each case carries the complete message shown to the user; the error's text
// is that message alone.
class HostConfigurationError : public std::exception {
 public:
  enum class Case { usage, port, address };

  HostConfigurationError(Case c, std::string message) : case_(c), message_(std::move(message)) {}
  static HostConfigurationError usage(std::string m) { return {Case::usage, std::move(m)}; }
  static HostConfigurationError port(std::string m) { return {Case::port, std::move(m)}; }
  static HostConfigurationError address(std::string m) { return {Case::address, std::move(m)}; }

  Case value() const { return case_; }
  const std::string& message() const { return message_; }
  std::string describe() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  bool operator==(const HostConfigurationError& o) const { return case_ == o.case_ && message_ == o.message_; }

 private:
  Case case_;
  std::string message_;
};

struct HostConfiguration {
  static constexpr std::uint16_t defaultPort = 8766;
  // Eight lines joined by "\n", no line break after the last.
  static const std::string usage;

  HostMode mode = HostMode::run;
  std::optional<std::string> requestedAddress;
  std::uint16_t port = defaultPort;
  bool ephemeralPortRequested = false;
  bool autostart = false;
  std::optional<std::string> qaStatePath;

  bool operator==(const HostConfiguration&) const = default;

  // The arguments without the program path. Throws HostConfigurationError.
  static HostConfiguration parse(const std::vector<std::string>& arguments);
};

}  // namespace quavel
