#include "media/xvfb_display_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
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
  unlink(recordPath(*dir, record.displayID).c_str());
  if (!record.authFile.empty()) unlink(record.authFile.c_str());
}

std::optional<std::uint64_t> processStartTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

namespace {

struct Server {
  XvfbDisplayRecord record;
  std::mutex mutex;
  x11::Connection control;  // used for bounds, under `mutex`
  bool ended = false;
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

// Waits up to `limit` for our child to end; true when it was reaped.
bool reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void terminateChild(pid_t pid) {
  kill(pid, SIGTERM);
  if (!reapWithin(pid, std::chrono::milliseconds(3000))) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

// Closes the control connection first so the server's end is no I/O error of ours.
void endServer(const std::shared_ptr<Server>& server) {
  {
    std::lock_guard lock(server->mutex);
    if (server->ended) return;
    server->ended = true;
    int status = 0;
    if (waitpid(server->record.serverPid, &status, WNOHANG) == server->record.serverPid) {
      x11::markServerGone(server->control.get());  // ended on its own: only reap and tidy
    }
    server->control.reset();
    terminateChild(server->record.serverPid);
    removeDisplayRecord(server->record);
  }
  std::lock_guard lock(serversMutex());
  auto it = servers().find(server->record.displayID);
  if (it != servers().end() && it->second == server) servers().erase(it);
}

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

// Reads the display number Xvfb writes to -displayfd once it accepts clients.
std::optional<std::uint32_t> awaitReadiness(int fd, std::chrono::milliseconds limit) {
  std::string text;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the server ended before it was ready
    text.append(buf, static_cast<std::size_t>(n));
    auto nl = text.find('\n');
    if (nl != std::string::npos) {
      std::string digits = text.substr(0, nl);
      if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      return static_cast<std::uint32_t>(std::stoul(digits));
    }
    if (text.size() > 16) return std::nullopt;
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

}  // namespace

bool XvfbDisplayProvider::available() { return findExecutable("Xvfb").has_value(); }

std::shared_ptr<RawVirtualDisplay> XvfbDisplayProvider::makeDisplay(const std::string& name, DisplaySpec spec) {
  auto dir = displayRecordDirectory();
  auto executable = findExecutable("Xvfb");
  if (!dir || !executable || spec.width() <= 0 || spec.height() <= 0) throw NativeError::unavailable();

  // Records of servers that are gone (this process or an earlier one ended without
  // tidying up) are only clutter; their cookies open nothing any more.
  for (const auto& stale : readDisplayRecords()) {
    if (kill(stale.serverPid, 0) != 0 || !processStartTicks(stale.serverPid)) {
      if (!liveServer(stale.displayID)) removeDisplayRecord(stale);
    }
  }

  x11::Cookie cookie{};
  x11::parseCookieHex(randomHex(cookie.size()), &cookie);
  const std::string authFile = *dir + "/xauth-" + randomHex(8);
  if (!writeFileAtomically(authFile, authorityEntry(cookie))) throw NativeError::unavailable();

  const std::string screen = std::to_string(spec.width()) + "x" + std::to_string(spec.height()) + "x24";
  for (std::uint32_t number = firstDisplayNumber; number < firstDisplayNumber + 1000; ++number) {
    if (displayNumberLooksTaken(number)) continue;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) break;
    std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-auth", authFile,
                                     "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    pid_t pid = Spawner::instance().run([&] { return forkXvfb(*executable, args, fds[1]); });
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      break;
    }
    auto ready = awaitReadiness(fds[0], std::chrono::milliseconds(10000));
    close(fds[0]);
    if (!ready) {
      // Another server took this number between our check and its start: next one.
      bool exited = reapWithin(pid, std::chrono::milliseconds(200));
      if (!exited) {
        terminateChild(pid);
        break;
      }
      continue;
    }
    if (*ready != number) {
      terminateChild(pid);
      break;
    }

    auto server = std::make_shared<Server>();
    server->record = XvfbDisplayRecord{number, pid, x11::cookieHex(cookie), authFile, getpid(),
                                       processStartTicks(getpid()).value_or(1)};
    server->control = x11::openWithCookie(number, cookie);
    bool ok = server->control &&
              x11::writeIdentity(server->control.get(), {OrphanDisplayDetector::vendorID,
                                                         OrphanDisplayDetector::productID, displaySerialNumber(name)});
    if (ok) {
      XStoreName(server->control.get(), DefaultRootWindow(server->control.get()), name.c_str());
      XSync(server->control.get(), False);
      ok = writeFileAtomically(recordPath(*dir, number), serialiseRecord(server->record));
    }
    if (!ok) {
      server->control.reset();
      terminateChild(pid);
      unlink(authFile.c_str());
      throw NativeError::unavailable();
    }
    {
      std::lock_guard lock(serversMutex());
      servers()[number] = server;
    }
    Hub::instance().announce(number);
    return std::make_shared<XvfbRawDisplay>(server);
  }
  unlink(authFile.c_str());
  throw NativeError::unavailable();
}

ObservationToken XvfbRegistrationObserver::observeRegistrations(RegistrationHandler handler) {
  return Hub::instance().add(std::move(handler));
}

std::optional<LogicalBounds> XvfbMirrorControl::bounds(std::uint32_t displayID) {
  auto server = liveServer(displayID);
  if (!server) return std::nullopt;
  std::lock_guard lock(server->mutex);
  if (server->ended || !server->control || x11::isBroken(server->control.get())) return std::nullopt;
  int status = 0;
  if (waitpid(server->record.serverPid, &status, WNOHANG) == server->record.serverPid) {
    // The server ended on its own: nothing to read, nothing left to end.
    server->ended = true;
    x11::markServerGone(server->control.get());
    server->control.reset();
    removeDisplayRecord(server->record);
    return std::nullopt;
  }
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  Display* display = server->control.get();
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border, &depth) ||
      x11::isBroken(display) || width == 0 || height == 0) {
    return std::nullopt;
  }
  return LogicalBounds{0, 0, static_cast<double>(width), static_cast<double>(height)};
}

_XDisplay* openQuavelDisplay(std::uint32_t displayID) {
  auto record = findDisplayRecord(displayID);
  if (!record) return nullptr;
  x11::Cookie cookie{};
  if (!x11::parseCookieHex(record->cookieHex, &cookie)) return nullptr;
  return x11::openWithCookie(displayID, cookie).release();
}

void closeQuavelDisplay(_XDisplay* display) { x11::DisplayCloser()(display); }

bool endOwnXvfbServer(std::uint32_t displayID) {
  auto server = liveServer(displayID);
  if (!server) return false;
  endServer(server);
  return true;
}

}  // namespace quavel
