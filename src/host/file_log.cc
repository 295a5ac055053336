#include "host/file_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace quavel {
namespace fs = std::filesystem;

std::string FileLog::defaultLogPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/quavel/quavel.log";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home + "/.local/state/quavel/quavel.log";
}

FileLog::FileLog(Executor executor, std::string logPath, std::int64_t rotationThreshold, WallClock wall)
    : Actor(std::move(executor)),
      logPath_(std::move(logPath)),
      rotationThreshold_(rotationThreshold),
      wall_(wall ? std::move(wall) : WallClock([] { return std::time(nullptr); })) {
  // The log holds addresses and the client's own lines: its folder is the user's
  // alone. Folders above it are made as usual; the log's own one 0700, and the
  // default one is tightened when an earlier run left it open to others.
  const fs::path folder = fs::path(logPath_).parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno == EEXIST &&
      folder == fs::path(defaultLogPath()).parent_path()) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077))
      ::chmod(folder.c_str(), 0700);
  }
}

std::shared_ptr<FileLog> FileLog::make(Executor executor, std::string logPath, std::int64_t rotationThreshold,
                                       WallClock wall) {
  return std::make_shared<FileLog>(std::move(executor), std::move(logPath), rotationThreshold, std::move(wall));
}

std::string FileLog::formatLine(std::time_t time, std::string_view message) {
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line;
  line.reserve(n + message.size() + 4);
  line += '[';
  line.append(stamp, n);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

asio::awaitable<void> FileLog::append(std::string message) {
  auto self = shared_from_this();
  auto body = [self, message = std::move(message)]() -> asio::awaitable<void> {
    self->appendOnStrand(message);
    co_return;
  };
  auto op = onStrand(std::move(body));
  co_await std::move(op);
}

void FileLog::appendDetached(std::string message) {
  post([self = shared_from_this(), message = std::move(message)] { self->appendOnStrand(message); });
}

void FileLog::appendOnStrand(const std::string& message) {
  appendLine(formatLine(wall_(), message));
  checkAndRotate();
}

void FileLog::appendLine(const std::string& line) {
  // Opened for every line and closed right after: the file may be moved or
  // deleted between two appends and the next one simply creates it again.
  int fd = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A log an earlier version made readable by others becomes private.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) && st.st_uid == ::getuid()) ::fchmod(fd, 0600);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void FileLog::checkAndRotate() {
  struct stat st{};
  std::int64_t size = ::stat(logPath_.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  if (size > rotationThreshold_) performRotation();
}

void FileLog::performRotation() {
  // Each step runs even when the one before failed.
  const std::string first = logPath_ + ".1";
  const std::string second = logPath_ + ".2";
  ::unlink(second.c_str());
  if (::access(first.c_str(), F_OK) == 0) ::rename(first.c_str(), second.c_str());
  ::rename(logPath_.c_str(), first.c_str());
}

std::string redactSecrets(std::string text, std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  static constexpr std::string_view mark = "[redacted]";
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size())) {
      text.replace(at, secret.size(), mark);
    }
  }
  return text;
}

}  // namespace quavel
