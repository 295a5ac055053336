/*
 * Runs one narrowly limited command, adding or removing a fixed address on a named interface, with
 * elevation when the process is not root. A request passes the allowlist, is logged, and then goes
 * to a blocking worker, where a mutex lets one child of this runner run at a time. The child's
 * output and exit are collected under a single deadline. The outcome returns to the coroutine,
 * which turns timeouts and nonzero statuses into typed errors and successful output into valid
 * UTF-8.
 */
#include "host/privileged_command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include "async/blocking.h"

namespace quavel {

std::string AppFeatureAdapterError::describe() const {
  switch (kind_) {
    case Kind::commandFailed:
      return "commandFailed(" + std::to_string(status_) + ")";
    case Kind::invalidCommand:
      return "invalidCommand";
    case Kind::uploadFailed:
      return "uploadFailed";
    case Kind::commandTimedOut:
      return "commandTimedOut";
  }
  return "unknown";
}

bool isSafeInterfaceName(std::string_view name) {
  // Linux interface names hold at most 15 characters plus a terminator. A leading dash is refused
  // because the tool could read the name as an option.
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> parseNetworkModeState(std::string_view content) {
  // The newline is mandatory, so a file cut short is rejected. "eth0\n" yields "eth0", while
  // "eth0" and "eth0\n\n" both yield nothing.
  if (content.empty() || content.back() != '\n') return std::nullopt;
  content.remove_suffix(1);
  if (!isSafeInterfaceName(content)) return std::nullopt;
  return std::string(content);
}

namespace {
std::string aliasWithPrefix() {
  return std::string(kNetworkModeAddress) + "/" + std::to_string(kNetworkModePrefixLength);
}
}  // namespace

// isAllowed relies on this shape: five arguments with the interface name last.
std::vector<std::string> aliasAddArguments(const std::string& interfaceName) {
  return {"addr", "add", aliasWithPrefix(), "dev", interfaceName};
}

std::vector<std::string> aliasRemoveArguments(const std::string& interfaceName) {
  return {"addr", "del", aliasWithPrefix(), "dev", interfaceName};
}

void writeSystemLog(std::string_view category, std::string_view message) {
  std::string line(category);
  line += ": ";
  line += message;
  // The text goes through "%s" so that percent signs in a message are not taken as format
  // directives.
  syslog(LOG_USER | LOG_NOTICE, "%s", line.c_str());
}

// Copies valid sequences unchanged and replaces one byte at a time otherwise, so decoding resumes
// at the very next byte. For E2 82 41, the third byte is no continuation, so E2 and then 82 each
// become a replacement character and 41 survives as "A".
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  static const char kReplacement[] = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    // A length of zero marks a byte that cannot start a sequence: a stray continuation byte, C0,
    // C1, or anything above F4.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (valid) {
      // Well-formed bits can still encode a forbidden value: overlong forms (E0 80 80 decodes to
      // 0, below 0x800), surrogates (ED A0 80 decodes to 0xD800), and code points past 0x10FFFF.
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        valid = false;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

ChildOutcome runChildProcess(const std::vector<std::string>& argv, double timeLimitSeconds) {
  // posix_spawn does no PATH search, so only an absolute program path is accepted.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') throw std::system_error(EINVAL, std::generic_category());
  int out[2];
  // Close-on-exec keeps a child spawned concurrently by another thread from inheriting the write
  // end, which would hold back end of file here.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // This must follow the dup2 above, since it closes the pipe's original descriptors in the child
  // when they are 3 or higher.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise be inherited, so the child starts with an empty
  // mask and default actions.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child leader of a new group whose id is its pid, which is what lets
  // kill(-pid) below reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A fixed environment: nothing of the caller's (LD_PRELOAD, locale, PATH) reaches the tool.
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang[] = "LC_ALL=C";
  char* env[] = {path, lang, nullptr};

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or read would never report end of file.
  close(out[1]);
  // posix_spawn returns the error number itself, so rc is used rather than errno.
  if (rc != 0) {
    close(out[0]);
    throw std::system_error(rc, std::generic_category(), "spawn " + argv[0]);
  }

  ChildOutcome outcome;
  constexpr std::size_t kMaxOutput = 1 << 20;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeLimitSeconds);
  char buf[4096];
  for (;;) {
    // The cast truncates, so less than one millisecond left already counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    int pr = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past 1 MiB the pipe is still drained but the bytes are dropped, so the child does not block
    // on a full pipe. With 1,048,000 bytes stored and 4096 read, room is 576 and only those are
    // kept.
    std::size_t room = kMaxOutput - std::min(kMaxOutput, outcome.standardOutput.size());
    outcome.standardOutput.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
  }
  close(out[0]);

  int status = 0;
  if (outcome.timedOut) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Output closed: the child is ending; still bound the wait for its exit.
    for (;;) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      // A child can close its output and keep running, so the same deadline covers this wait as
      // well.
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome.timedOut = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Follows the shell convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
  if (WIFEXITED(status))
    outcome.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    outcome.exitStatus = 128 + WTERMSIG(status);
  return outcome;
}

AuthorizedNetworkCommandRunner::AuthorizedNetworkCommandRunner(Options options)
    : options_(std::move(options)), serial_(std::make_shared<std::mutex>()) {
  if (!options_.log) options_.log = [](const std::string& m) { writeSystemLog("NetworkMode", m); };
}

std::shared_ptr<AuthorizedNetworkCommandRunner> AuthorizedNetworkCommandRunner::create(Options options) {
  return std::shared_ptr<AuthorizedNetworkCommandRunner>(new AuthorizedNetworkCommandRunner(std::move(options)));
}

AuthorizedNetworkCommandRunner::Options AuthorizedNetworkCommandRunner::optionsForUser(unsigned effectiveUser) {
  Options options;
  // Root runs the tool directly; any other effective user goes through the elevation program.
  if (effectiveUser != 0) options.elevationProgram = std::string(kPkexecPath);
  return options;
}

std::shared_ptr<AuthorizedNetworkCommandRunner> AuthorizedNetworkCommandRunner::createForSystem() {
  return create(optionsForUser(geteuid()));
}

bool AuthorizedNetworkCommandRunner::isAllowed(const std::string& path, const std::vector<std::string>& args) const {
  if (path != options_.toolPath || args.size() != 5) return false;
  if (!isSafeInterfaceName(args[4])) return false;
  // Rebuilding both permitted commands from the checked name and comparing whole lists leaves no
  // room for extra or altered arguments.
  return args == aliasAddArguments(args[4]) || args == aliasRemoveArguments(args[4]);
}

asio::awaitable<std::string> AuthorizedNetworkCommandRunner::run(std::string path, std::vector<std::string> arguments) {
  if (!isAllowed(path, arguments)) throw AppFeatureAdapterError::invalidCommand();

  std::vector<std::string> argv;
  if (options_.elevationProgram) argv.push_back(*options_.elevationProgram);
  argv.push_back(path);
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  std::string line = "running:";
  // Starts past the elevation program when there is one, so the log shows the same command either
  // way.
  for (std::size_t i = options_.elevationProgram ? 1 : 0; i < argv.size(); ++i) line += " " + argv[i];
  options_.log(line);

  double limit = options_.timeLimitSeconds;
  // The job captures copies and shares ownership of the mutex, so it does not depend on this
  // runner still existing.
  auto op = runBlocking<ChildOutcome>([argv, limit, serial = serial_] {
    // The lock is taken before the child's deadline is computed, so time spent queued behind
    // another command does not use up the limit.
    std::lock_guard lock(*serial);
    return runChildProcess(argv, limit);
  });
  auto waited = co_await std::move(op);
  // An empty result means no outcome was delivered, and it is reported as cancellation.
  if (!waited) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
  auto& outcome = *waited;
  // Checked before the status, because a child killed at the deadline also carries a nonzero
  // status such as 137.
  if (outcome.timedOut) throw AppFeatureAdapterError::commandTimedOut();
  if (outcome.exitStatus != 0) throw AppFeatureAdapterError::commandFailed(outcome.exitStatus);
  co_return repairUtf8(outcome.standardOutput);
}

}  // namespace quavel
