#pragma once
// Runs the few system commands that network mode needs, some of them with
// administrator rights. The runner is the last line of defence: it refuses every
// command that is not exactly one the network mode issues, never goes through a
// shell, never lets a child block it on a full stderr pipe, and bounds every child
// with a time limit.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.h"

namespace quavel {

// Errors of the application's adapters (command runner and uploaders).
class AppFeatureAdapterError : public std::exception {
 public:
  enum class Kind { commandFailed, invalidCommand, uploadFailed, commandTimedOut };

  static AppFeatureAdapterError commandFailed(std::int32_t status) { return {Kind::commandFailed, status}; }
  static AppFeatureAdapterError invalidCommand() { return {Kind::invalidCommand, 0}; }
  static AppFeatureAdapterError uploadFailed() { return {Kind::uploadFailed, 0}; }
  static AppFeatureAdapterError commandTimedOut() { return {Kind::commandTimedOut, 0}; }

  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }
  // "commandFailed(1)", "invalidCommand", "uploadFailed", "commandTimedOut".
  std::string describe() const;
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const AppFeatureAdapterError& o) const { return kind_ == o.kind_ && status_ == o.status_; }

 private:
  AppFeatureAdapterError(Kind k, std::int32_t s) : kind_(k), status_(s), text_(describe()) {}
  Kind kind_;
  std::int32_t status_;
  std::string text_;
};

// Runs one command given as an executable path and its argument vector; returns
// its standard output. Throws when the command is refused, cannot start, fails or
// overruns its time limit.
class PrivilegedCommandRunning {
 public:
  virtual ~PrivilegedCommandRunning() = default;
  virtual asio::awaitable<std::string> run(std::string path, std::vector<std::string> arguments) = 0;
};

// The address tool and the one address network mode manages.
inline constexpr std::string_view kAddressToolPath = "/usr/sbin/ip";
inline constexpr std::string_view kNetworkModeAddress = "203.0.113.1";
inline constexpr int kNetworkModePrefixLength = 32;
// Debian's pkexec (package pkexec), which asks the desktop's authentication agent.
inline constexpr std::string_view kPkexecPath = "/usr/bin/pkexec";

// A kernel interface name we are willing to hand to a privileged tool: 1 to 15
// characters of [A-Za-z0-9._-], not starting with "-" (never read as an option),
// and not "." or "..".
bool isSafeInterfaceName(std::string_view name);

// Network mode's state file: one safe interface name and a line feed. Anything
// else is malformed (nullopt).
std::optional<std::string> parseNetworkModeState(std::string_view content);

// The argument vectors of the two alias commands.
std::vector<std::string> aliasAddArguments(const std::string& interfaceName);
std::vector<std::string> aliasRemoveArguments(const std::string& interfaceName);

// Writes one line to the system log (syslog, which journald collects), facility
// user, level notice, prefixed with the category. Never fails.
void writeSystemLog(std::string_view category, std::string_view message);

// What a finished child left behind.
struct ChildOutcome {
  int exitStatus = 0;  // exit code, or 128 + signal number
  bool timedOut = false;
  std::string standardOutput;
};

// Starts argv[0] with argv (no shell, no PATH search), standard input from
// /dev/null, standard error discarded, a fixed minimal environment and every other
// descriptor closed; collects standard output (at most 1 MiB is kept); kills the
// child's process group once `timeLimitSeconds` have passed. Blocking. Throws
// std::system_error when the child cannot be started.
ChildOutcome runChildProcess(const std::vector<std::string>& argv, double timeLimitSeconds);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string repairUtf8(std::string_view bytes);

// The network mode's runner. Accepts exactly `toolPath addr add|del
// 203.0.113.1/32 dev IF` with a safe IF. Each accepted command is written to the
// system log before it runs. With an elevation program the command runs as
// `elevation toolPath args...` (pkexec asks the user through the desktop's
// authentication agent); without one it runs directly, which is right only when
// the process already is root.
// Commands run one at a time, each on a thread of its own, so no executor blocks.
class AuthorizedNetworkCommandRunner final : public PrivilegedCommandRunning {
 public:
  struct Options {
    std::string toolPath = std::string(kAddressToolPath);
    std::optional<std::string> elevationProgram;
    // The user may need a while to answer the authentication prompt.
    double timeLimitSeconds = 120.0;
    std::function<void(const std::string&)> log;  // default: writeSystemLog("NetworkMode", ...)
  };

  static std::shared_ptr<AuthorizedNetworkCommandRunner> create(Options options);
  // The options for a process running with `effectiveUser`: through pkexec
  // (kPkexecPath) unless it is root.
  static Options optionsForUser(unsigned effectiveUser);
  // optionsForUser(geteuid()).
  static std::shared_ptr<AuthorizedNetworkCommandRunner> createForSystem();

  asio::awaitable<std::string> run(std::string path, std::vector<std::string> arguments) override;

  // True exactly when `path` and `arguments` form one of the two alias commands.
  bool isAllowed(const std::string& path, const std::vector<std::string>& arguments) const;

 private:
  explicit AuthorizedNetworkCommandRunner(Options options);
  Options options_;
  std::shared_ptr<std::mutex> serial_;
};

}  // namespace quavel
