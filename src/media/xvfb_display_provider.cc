#include "media/xvfb_display_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "async/blocking.h"
#include "media/orphan_display_detector.h"
#include "media/x11_connection.h"

namespace quavel {

std::uint32_t displaySerialNumber(const std::string& name) {
  std::uint32_t hash = 0x811C9DC5u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash <= 1 ? 1 : hash;
}

// ---- runtime directory and records ----

namespace {
std::mutex& directoryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::optional<std::string>& directoryOverride() {
  static auto* o = new std::optional<std::string>;
  return *o;
}

// A directory of ours only: owned by this user, mode 0700, not a symbolic link.
bool ensurePrivateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

bool readWholeSmallFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size < 4096;
  if (ok) {
    out->resize(static_cast<std::size_t>(st.st_size));
    ok = read(fd, out->data(), out->size()) == static_cast<ssize_t>(out->size());
  }
  close(fd);
  return ok;
}

// Writes `data` to a new file (mode 0600) and moves it into place, so readers never
// see half a record.
bool writeFileAtomically(const std::string& path, const std::string& data) {
  std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

std::string recordPath(const std::string& dir, std::uint32_t id) {
  return dir + "/display-" + std::to_string(id) + ".json";
}

// An exclusive lock on a file of the records directory, shared by every process of
// this user. Without a deadline it waits as long as it takes (the holders only do
// file work); with one it gives up at the deadline.
class DirectoryLock {
 public:
  DirectoryLock(const std::string& dir, const char* name,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      : fd_(open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ < 0) return;
    for (;;) {
      if (flock(fd_, deadline ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) {
        held_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || !deadline || std::chrono::steady_clock::now() >= *deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~DirectoryLock() { release(); }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    held_ = false;
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// A display number is reused as soon as its server has gone: a record is written,
// or judged and removed, under this lock, so that one process tidying up after its
// ended server never removes the record another process has just written for the
// same number.
constexpr const char* recordsLockName = "records.lock";

// X servers claim a display number with a lock file in /tmp, and one that finds a
// stale lock (its server was killed) removes it and takes the number. Two servers
// doing that at once can both succeed and share one number, each with its own
// cookie. Our starts therefore go one at a time, from the number check until the
// server has reported its display.
constexpr const char* startLockName = "start.lock";

std::optional<XvfbDisplayRecord> parseRecord(const std::string& dir, const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || j.size() != 6) return std::nullopt;
  auto uintField = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v == 0 || v > max) return std::nullopt;
    return v;
  };
  auto display = uintField("display", 0xFFFFFFFFu);
  auto server = uintField("serverPid", 0x7FFFFFFF);
  auto creator = uintField("creatorPid", 0x7FFFFFFF);
  auto creatorStart = uintField("creatorStart", UINT64_MAX);
  auto cookie = j.find("cookie");
  auto auth = j.find("authFile");
  if (!display || !server || !creator || !creatorStart || cookie == j.end() || !cookie->is_string() ||
      auth == j.end() || !auth->is_string()) {
    return std::nullopt;
  }
  XvfbDisplayRecord record;
  record.displayID = static_cast<std::uint32_t>(*display);
  record.serverPid = static_cast<pid_t>(*server);
  record.creatorPid = static_cast<pid_t>(*creator);
  record.creatorStart = *creatorStart;
  record.cookieHex = cookie->get<std::string>();
  x11::Cookie parsed{};
  if (!x11::parseCookieHex(record.cookieHex, &parsed)) return std::nullopt;
  // The auth file must be one of ours in this directory: a record never names a path
  // elsewhere that recovery would then delete.
  std::string name = auth->get<std::string>();
  if (name.rfind("xauth-", 0) != 0 || name.find('/') != std::string::npos || name.size() > 64) return std::nullopt;
  record.authFile = dir + "/" + name;
  return record;
}

std::string serialiseRecord(const XvfbDisplayRecord& r) {
  nlohmann::json j = {{"display", r.displayID},
                      {"serverPid", static_cast<std::uint64_t>(r.serverPid)},
                      {"cookie", r.cookieHex},
                      {"authFile", r.authFile.substr(r.authFile.rfind('/') + 1)},
                      {"creatorPid", static_cast<std::uint64_t>(r.creatorPid)},
                      {"creatorStart", r.creatorStart}};
  return j.dump();
}
}  // namespace

std::optional<std::string> displayRecordDirectory() {
  std::optional<std::string> forced;
  {
    std::lock_guard lock(directoryMutex());
    forced = directoryOverride();
  }
  if (forced) return ensurePrivateDirectory(*forced) ? forced : std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    std::string dir = std::string(runtime) + "/quavel";
    if (ensurePrivateDirectory(dir)) return dir;
  }
  std::string fallback = "/tmp/quavel-" + std::to_string(geteuid());
  if (ensurePrivateDirectory(fallback)) return fallback;
  return std::nullopt;
}

void setDisplayRecordDirectoryForTesting(std::optional<std::string> directory) {
  std::lock_guard lock(directoryMutex());
  directoryOverride() = std::move(directory);
}

std::vector<XvfbDisplayRecord> readDisplayRecords() {
  std::vector<XvfbDisplayRecord> records;
  auto dir = displayRecordDirectory();
  if (!dir) return records;
  DIR* d = opendir(dir->c_str());
  if (!d) return records;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name.rfind("display-", 0) != 0 || name.size() < 14 || name.substr(name.size() - 5) != ".json") continue;
    std::string text;
    if (!readWholeSmallFile(*dir + "/" + name, &text)) continue;
    auto record = parseRecord(*dir, text);
    if (record && name == "display-" + std::to_string(record->displayID) + ".json") records.push_back(*record);
  }
  closedir(d);
  std::sort(records.begin(), records.end(),
            [](const XvfbDisplayRecord& a, const XvfbDisplayRecord& b) { return a.displayID < b.displayID; });
  return records;
}

std::optional<XvfbDisplayRecord> findDisplayRecord(std::uint32_t displayID) {
  auto dir = displayRecordDirectory();
  if (!dir) return std::nullopt;
  std::string text;
  if (!readWholeSmallFile(recordPath(*dir, displayID), &text)) return std::nullopt;
  auto record = parseRecord(*dir, text);
  if (!record || record->displayID != displayID) return std::nullopt;
  return record;
}

void removeDisplayRecord(const XvfbDisplayRecord& record) {
  auto dir = displayRecordDirectory();
  if (!dir) return;
  {
    // Only the record that was meant: the number may be another server's by now.
    DirectoryLock lock(*dir, recordsLockName);
    const std::string path = recordPath(*dir, record.displayID);
    std::string text;
    if (readWholeSmallFile(path, &text)) {
      auto current = parseRecord(*dir, text);
      if (!current || (current->serverPid == record.serverPid && current->cookieHex == record.cookieHex)) {
        unlink(path.c_str());
      }
    }
  }
  if (!record.authFile.empty()) unlink(record.authFile.c_str());
}

std::optional<std::uint64_t> processStartTicks(pid_t pid) {
  const std::string stat = readProcessFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && field == "Z") return std::nullopt;  // ended, not yet reaped
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

bool processStartedAt(pid_t pid, std::uint64_t startTicks) {
  auto ticks = processStartTicks(pid);
  return ticks && *ticks == startTicks;
}

// ---- live servers of this process ----
//
// Every server we start is watched through a pidfd by one reaper thread: it alone
// reaps them, and every signal goes through the pidfd, so a signal can never reach
// another process that took a reaped server's pid. Ending a server only asks the
// reaper (SIGTERM now, SIGKILL when it lingers); nothing waits for it.

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto terminateGrace = std::chrono::milliseconds(3000);

constexpr int pidfdIdType = 3;  // P_PIDFD

int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int signal) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

struct Server {
  XvfbDisplayRecord record;  // displayID is 0 until the server reported its number
  LogicalBounds bounds{};    // the root's size, measured once: Xvfb cannot change it
  std::mutex mutex;          // guards pidfd and the fields below
  int pidfd = -1;            // closed by the reaper once the server is reaped
  bool ending = false;       // an end was asked for, or the server went away
  bool reaped = false;
  bool recorded = false;     // its record file is written (removed again at the reap)
  std::optional<Clock::time_point> killAt;
};

std::mutex& serversMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::uint32_t, std::shared_ptr<Server>>& servers() {
  static auto* s = new std::map<std::uint32_t, std::shared_ptr<Server>>;
  return *s;
}

std::shared_ptr<Server> liveServer(std::uint32_t id) {
  std::lock_guard lock(serversMutex());
  auto it = servers().find(id);
  return it == servers().end() ? nullptr : it->second;
}

void forgetServer(const std::shared_ptr<Server>& server) {
  std::lock_guard lock(serversMutex());
  auto it = servers().find(server->record.displayID);
  if (it != servers().end() && it->second == server) servers().erase(it);
}

class Reaper {
 public:
  static Reaper& instance() {
    static auto* r = new Reaper;
    return *r;
  }

  void watch(std::shared_ptr<Server> server) {
    {
      std::lock_guard lock(mutex_);
      watched_.push_back(std::move(server));
    }
    wake();
  }

  // Asks the server to end: SIGTERM now, SIGKILL after `grace` (at once for 0).
  void end(const std::shared_ptr<Server>& server, std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(server->mutex);
      server->ending = true;
      if (server->reaped) return;
      if (grace.count() == 0) {
        signalPidfd(server->pidfd, SIGKILL);
        return;
      }
      signalPidfd(server->pidfd, SIGTERM);
      auto at = Clock::now() + grace;
      if (!server->killAt || *server->killAt > at) server->killAt = at;
    }
    wake();
  }

  // Ends the server with SIGKILL at `at` unless cancelled: the limit on the round
  // trips made while a display is being set up.
  void killAt(const std::shared_ptr<Server>& server, std::optional<Clock::time_point> at) {
    {
      std::lock_guard lock(server->mutex);
      server->killAt = at;
    }
    wake();
  }

 private:
  Reaper() {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([this] { run(); }).detach();
  }
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof(one));
  }

  void run() {
    pthread_setname_np(pthread_self(), "quavel.reaper");
    for (;;) {
      std::vector<std::shared_ptr<Server>> watched;
      {
        std::lock_guard lock(mutex_);
        watched = watched_;
      }
      std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
      std::vector<std::shared_ptr<Server>> polled;
      auto next = Clock::time_point::max();
      const auto now = Clock::now();
      for (auto& server : watched) {
        std::lock_guard lock(server->mutex);
        if (server->reaped) continue;
        if (server->killAt && *server->killAt <= now) {
          signalPidfd(server->pidfd, SIGKILL);
          server->killAt.reset();
        }
        if (server->killAt) next = std::min(next, *server->killAt);
        fds.push_back({server->pidfd, POLLIN, 0});
        polled.push_back(server);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(left + 1, 0));
      }
      int r = poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (fds[0].revents) {
        std::uint64_t count;
        [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof(count));
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents) reap(polled[i - 1]);
      }
    }
  }

  void reap(const std::shared_ptr<Server>& server) {
    {
      std::lock_guard lock(server->mutex);
      siginfo_t info{};
      int r = waitid(static_cast<idtype_t>(pidfdIdType), static_cast<id_t>(server->pidfd), &info, WEXITED | WNOHANG);
      if (r == 0 && info.si_pid == 0) return;  // not ended after all
      if (r != 0 && errno != ECHILD) return;
      server->reaped = true;
      server->ending = true;
      server->killAt.reset();
      close(server->pidfd);
      server->pidfd = -1;
      if (server->recorded) removeDisplayRecord(server->record);
      else if (!server->record.authFile.empty()) unlink(server->record.authFile.c_str());
    }
    forgetServer(server);
    std::lock_guard lock(mutex_);
    std::erase(watched_, server);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Server>> watched_;
  int wakeFd_ = -1;
};

// Whether the server is still there; noticed at once even before the reaper ran.
bool serverAlive(Server& server) {
  std::lock_guard lock(server.mutex);
  if (server.ending || server.reaped) return false;
  pollfd p{server.pidfd, POLLIN, 0};
  if (poll(&p, 1, 0) == 1) {
    server.ending = true;  // exited; the reaper tidies up
    return false;
  }
  return true;
}

void endServer(const std::shared_ptr<Server>& server) { Reaper::instance().end(server, terminateGrace); }

// Children are started from one thread that lives as long as the process: the
// parent-death signal follows the thread that forked, not the process.
class Spawner {
 public:
  static Spawner& instance() {
    static auto* s = new Spawner;
    return *s;
  }
  pid_t run(std::function<pid_t()> job) {
    std::packaged_task<pid_t()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "quavel.spawner");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !queue_.empty(); });
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

std::optional<std::string> findExecutable(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;  // relative PATH entries are not trusted
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string randomHex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw NativeError::unavailable();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (auto b : buf) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// An Xauthority file with one entry for any host and display: the cookie alone.
std::string authorityEntry(const x11::Cookie& cookie) {
  std::string out;
  auto u16 = [&out](std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  };
  const std::string protocol = "MIT-MAGIC-COOKIE-1";
  u16(0xFFFF);  // FamilyWild
  u16(0);       // address
  u16(0);       // display number: any
  u16(protocol.size());
  out += protocol;
  u16(cookie.size());
  for (auto b : cookie) out.push_back(static_cast<char>(b));
  return out;
}

// A number whose lock names a running process is taken; a stale lock (its server was
// killed) is left for Xvfb, which removes it itself.
bool displayNumberLooksTaken(std::uint32_t n) {
  std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
  if (!lock) return false;
  long pid = 0;
  if (!(lock >> pid) || pid <= 0) return true;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

pid_t forkXvfb(const std::string& executable, const std::vector<std::string>& args, int readyFd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
  }
  if (readyFd == 3) {
    fcntl(3, F_SETFD, 0);
  } else {
    dup2(readyFd, 3);
  }
  close_range(4, ~0U, 0);
  execv(executable.c_str(), argv.data());
  _exit(127);
}

// What became of one start: the number Xvfb wrote to -displayfd once it accepts
// clients, its end before that, or nothing by the deadline.
struct Readiness {
  enum class Kind { ready, ended, timedOut } kind = Kind::timedOut;
  std::optional<std::uint32_t> number;  // ready only; absent when the text was malformed
};

Readiness awaitReadiness(int fd, int pidfd, Clock::time_point end) {
  std::string text;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return {};
    pollfd p[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int r = poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    if (!(p[0].revents & (POLLIN | POLLHUP))) return {Readiness::Kind::ended, std::nullopt};
    char buf[32];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {Readiness::Kind::ended, std::nullopt};  // the server ended before it was ready
    text.append(buf, static_cast<std::size_t>(n));
    auto nl = text.find('\n');
    if (nl != std::string::npos) {
      std::string digits = text.substr(0, nl);
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return {Readiness::Kind::ready, std::nullopt};
      }
      return {Readiness::Kind::ready, static_cast<std::uint32_t>(std::stoul(digits))};
    }
    if (text.size() > 16) return {Readiness::Kind::ready, std::nullopt};
  }
}

// ---- registration announcements ----

struct Hub {
  struct Entry {
    RegistrationHandler handler;
  };
  std::mutex mutex;
  std::vector<std::weak_ptr<Entry>> entries;

  static Hub& instance() {
    static auto* h = new Hub;
    return *h;
  }
  ObservationToken add(RegistrationHandler handler) {
    auto entry = std::make_shared<Entry>(Entry{std::move(handler)});
    std::lock_guard lock(mutex);
    std::erase_if(entries, [](const std::weak_ptr<Entry>& w) { return w.expired(); });
    entries.push_back(entry);
    return entry;
  }
  void announce(std::uint32_t id) {
    std::vector<std::shared_ptr<Entry>> live;
    {
      std::lock_guard lock(mutex);
      for (auto& w : entries)
        if (auto e = w.lock()) live.push_back(std::move(e));
    }
    for (auto& e : live) e->handler(id);
  }
};

class XvfbRawDisplay final : public RawVirtualDisplay {
 public:
  explicit XvfbRawDisplay(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  ~XvfbRawDisplay() override { endServer(server_); }
  std::uint32_t displayID() const override { return server_->record.displayID; }
  void invalidate() override { endServer(server_); }

 private:
  std::shared_ptr<Server> server_;
};




// The server's start, up to the point where it accepts clients, carries our
// identity and is recorded. Runs on the caller's thread; every wait ends by `end`.
std::shared_ptr<Server> startServer(const std::string& dir, const std::string& executable, const std::string& name,
                                    DisplaySpec spec, Clock::time_point end) {
  x11::Cookie cookie{};
  x11::parseCookieHex(randomHex(cookie.size()), &cookie);
  const std::string authFile = dir + "/xauth-" + randomHex(8);
  if (!writeFileAtomically(authFile, authorityEntry(cookie))) throw NativeError::unavailable();

  const std::string screen = std::to_string(spec.width()) + "x" + std::to_string(spec.height()) + "x24";
  for (std::uint32_t number = XvfbDisplayProvider::firstDisplayNumber;
       number < XvfbDisplayProvider::firstDisplayNumber + 1000 && Clock::now() < end; ++number) {
    DirectoryLock starting(dir, startLockName, end);
    if (!starting.held()) break;
    if (displayNumberLooksTaken(number)) continue;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) break;
    std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-auth", authFile,
                                     "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    pid_t pid = Spawner::instance().run([&] { return forkXvfb(executable, args, fds[1]); });
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      break;
    }
    auto server = std::make_shared<Server>();
    server->record = XvfbDisplayRecord{0, pid, x11::cookieHex(cookie), authFile, getpid(),
                                       processStartTicks(getpid()).value_or(1)};
    server->pidfd = openPidfd(pid);
    if (server->pidfd < 0) {
      // Not yet reaped by anyone, so the pid is still this child's.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(fds[0]);
      break;
    }
    auto ready = awaitReadiness(fds[0], server->pidfd, end);
    close(fds[0]);
    starting.release();
    if (ready.kind != Readiness::Kind::ready || ready.number != number) {
      // The cookie file is this start's, shared by every number it tries: a failed
      // attempt's reap must not remove it under the next server, which would then
      // start without any authorisation.
      server->record.authFile.clear();
    }
    if (ready.kind == Readiness::Kind::ended) {
      // Another server took this number between our check and its start: next one.
      Reaper::instance().watch(server);
      continue;
    }
    if (ready.kind == Readiness::Kind::timedOut || ready.number != number) {
      // Never reported its display (or another one): it was never usable, so it
      // is ended at once rather than given time to tidy up.
      Reaper::instance().watch(server);
      Reaper::instance().end(server, std::chrono::milliseconds(0));
      break;
    }

    server->record.displayID = number;
    Reaper::instance().watch(server);
    // A server that accepts clients and then does not answer is killed at the limit,
    // which also ends whatever round trip of ours is waiting on it.
    Reaper::instance().killAt(server, std::max(end, Clock::now() + x11::roundTripLimit));
    bool ok = false;
    {
      auto control = x11::openWithCookie(number, cookie);
      if (control) {
        Display* display = control.get();
        ok = x11::writeIdentity(display, {OrphanDisplayDetector::vendorID, OrphanDisplayDetector::productID,
                                          displaySerialNumber(name)});
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (ok) {
          x11::RoundTripLimit limit(display);
          XStoreName(display, DefaultRootWindow(display), name.c_str());
          ok = XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border, &depth) &&
               !x11::isBroken(display) && width > 0 && height > 0;
        }
        server->bounds = LogicalBounds{0, 0, static_cast<double>(width), static_cast<double>(height)};
      }
    }
    Reaper::instance().killAt(server, std::nullopt);
    if (ok) {
      std::lock_guard lock(server->mutex);
      if (!server->ending && !server->reaped) {
        DirectoryLock recordsLock(dir, recordsLockName);
        ok = writeFileAtomically(recordPath(dir, number), serialiseRecord(server->record));
      } else {
        ok = false;
      }
      server->recorded = ok;
    }
    if (!ok) {
      {
        std::lock_guard lock(server->mutex);
        if (!server->recorded) server->record.authFile.clear();
      }
      Reaper::instance().end(server, std::chrono::milliseconds(0));
      unlink(authFile.c_str());
      throw NativeError::unavailable();
    }
    {
      std::lock_guard lock(serversMutex());
      servers()[number] = server;
    }
    return server;
  }
  unlink(authFile.c_str());
  throw NativeError::unavailable();
}

}  // namespace

bool XvfbDisplayProvider::available() { return findExecutable("Xvfb").has_value(); }

std::shared_ptr<RawVirtualDisplay> XvfbDisplayProvider::makeDisplay(const std::string& name, DisplaySpec spec) {
  return makeDisplayWithin(name, spec, startBudgetSeconds_);
}

std::shared_ptr<RawVirtualDisplay> XvfbDisplayProvider::makeDisplayWithin(const std::string& name, DisplaySpec spec,
                                                                          double budgetSeconds) {
  auto dir = displayRecordDirectory();
  auto executable = findExecutable("Xvfb");
  if (!dir || !executable || spec.width() <= 0 || spec.height() <= 0) throw NativeError::unavailable();
  if (!(budgetSeconds > 0)) budgetSeconds = 0;
  budgetSeconds = std::min(budgetSeconds, 600.0);
  const auto end = Clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(budgetSeconds * 1e6));

  // Records of servers that are gone (this process or an earlier one ended without
  // tidying up) are only clutter; their cookies open nothing any more.
  for (const auto& stale : readDisplayRecords()) {
    if (kill(stale.serverPid, 0) != 0 || !processStartTicks(stale.serverPid)) {
      if (!liveServer(stale.displayID)) removeDisplayRecord(stale);
    }
  }

  auto server = startServer(*dir, *executable, name, spec, end);
  Hub::instance().announce(server->record.displayID);
  return std::make_shared<XvfbRawDisplay>(server);
}

asio::awaitable<std::shared_ptr<RawVirtualDisplay>> XvfbDisplayProvider::makeDisplayOffThread(std::string name,
                                                                                               DisplaySpec spec,
                                                                                               double budgetSeconds) {
  auto work = [name, spec, budgetSeconds] { return makeDisplayWithin(name, spec, budgetSeconds); };
  auto op = runBlocking<std::shared_ptr<RawVirtualDisplay>>(std::move(work));
  auto made = co_await std::move(op);
  if (!made) throw CancellationError();
  co_return std::move(*made);
}

ObservationToken XvfbRegistrationObserver::observeRegistrations(RegistrationHandler handler) {
  return Hub::instance().add(std::move(handler));
}

std::optional<LogicalBounds> XvfbMirrorControl::bounds(std::uint32_t displayID) {
  auto server = liveServer(displayID);
  if (!server || !serverAlive(*server)) return std::nullopt;
  return server->bounds;
}

_XDisplay* openQuavelDisplay(std::uint32_t displayID) {
  auto record = findDisplayRecord(displayID);
  if (!record) return nullptr;
  x11::Cookie cookie{};
  if (!x11::parseCookieHex(record->cookieHex, &cookie)) return nullptr;
  return x11::openWithCookie(displayID, cookie).release();
}

void closeQuavelDisplay(_XDisplay* display) { x11::DisplayCloser()(display); }

bool quavelDisplayLost(_XDisplay* display) { return x11::isBroken(display); }

bool endOwnXvfbServer(std::uint32_t displayID) {
  auto server = liveServer(displayID);
  if (!server) return false;
  endServer(server);
  return true;
}

asio::awaitable<bool> ownXvfbServersEnded(double timeoutSeconds) {
  auto op = runBlocking<bool>([timeoutSeconds] { return ownXvfbServersEndedBlocking(timeoutSeconds); });
  auto ended = co_await std::move(op);
  co_return ended.value_or(false);
}

bool ownXvfbServersEndedBlocking(double timeoutSeconds) {
  auto end = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSeconds * 1000));
  for (;;) {
    {
      std::lock_guard lock(serversMutex());
      if (servers().empty()) return true;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quavel
