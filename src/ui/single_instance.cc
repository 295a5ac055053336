/*
 * Picks a per-user lock file, takes an exclusive flock on it and writes the process id into it.
 * The lock decides who may run; the id is read only to name the holder in the error message. On
 * success the descriptor is deliberately left open, since closing it would release the lock.
 */
#include "ui/single_instance.h"

#include "app/relaunch.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace quavel {
namespace fs = std::filesystem;

// Environment values count only if they are absolute paths; an empty or relative one falls through
// to the next choice.
fs::path singleInstanceLockPath() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    return fs::path(runtime) / "quavel" / "instance.lock";
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return fs::path(state) / "quavel" / "instance.lock";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') home = h;
  else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  return fs::path(home) / ".local/state/quavel/instance.lock";
}

namespace {

// Accepts digits only, after trimming trailing newlines and spaces: "1234\n" gives "1234", while
// "12a" or an empty file gives an empty string, and the message then leaves the process out.
std::string holderOf(int fd) {
  char buffer[32] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char c : text)
    if (c < '0' || c > '9') return {};
  return text;
}

}  // namespace

void holdSingleInstanceLock(double relaunchWaitSeconds) {
  const fs::path path = singleInstanceLockPath();
  std::error_code ec;
  // Errors are ignored here because a folder that could not be made shows up as a failed open
  // below.
  fs::create_directories(path.parent_path().parent_path(), ec);
  ::mkdir(path.parent_path().c_str(), 0700);
  // Kept open (and locked) until the process ends; not inherited by children.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open the instance lock " + path.string() + ": " + std::strerror(errno));
  }
  bool relaunched = false;
  if (const char* of = std::getenv(std::string(relaunchOfVariable).c_str())) {
    relaunched = of[0] != '\0';
    ::unsetenv(std::string(relaunchOfVariable).c_str());  // not handed on to anything this run starts
  }
  // Without a relaunch the deadline is now, so the first busy attempt already throws. With the
  // default of 30 seconds it retries about every 100 ms.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(relaunched ? relaunchWaitSeconds * 1000 : 0));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // Saved first, because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(e));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string holder = holderOf(fd);
      ::close(fd);
      throw std::runtime_error("Quavel is already running for this user" +
                               (holder.empty() ? std::string() : " (process " + holder + ")") +
                               "; only one may run at a time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first matters when the new id is shorter: "99\n" over "12345\n" would leave
  // "99\n45\n", which holderOf() rejects.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

}  // namespace quavel
