// Against real Xvfb servers: displays made, tagged, captured, found and ended.
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "async/runtime_clock.h"
#include "async/task.h"
#include "async/testing/integration.h"
#include "media/created_display_registry.h"
#include "media/displays_test_fakes.h"
#include "media/orphan_display_detector.h"
#include "media/screen_display_capture.h"
#include "media/virtual_display_factory.h"
#include "media/x11_capture_stream.h"
#include "media/x11_display_enumerator.h"
#include "media/xvfb_display_provider.h"
#include "media/xvfb_display_recovery.h"

// Last: Xlib's macros (None, Bool, Status) break the headers above.
#include <X11/Xlib.h>

namespace quavel {
namespace {

using testing::runUntil;

// Each test gets a private record directory, so tests (and real runs) beside it are
// never seen as left-overs and never ended.
struct XvfbFixture : ::testing::Test {
  std::string dir;
  asio::io_context io;

  void SetUp() override {
    char pattern[] = "/tmp/quavel-displays-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    setDisplayRecordDirectoryForTesting(dir);
  }
  void TearDown() override {
    EXPECT_TRUE(ownXvfbServersEndedBlocking(5)) << "every server ends once its display is dropped";
    setDisplayRecordDirectoryForTesting(std::nullopt);
    std::filesystem::remove_all(dir);
  }
  bool xvfbHere() const { return XvfbDisplayProvider::available(); }

  std::shared_ptr<VirtualDisplayFactory> factory(double minimumAge = 0.0) {
    return std::make_shared<VirtualDisplayFactory>(
        std::make_shared<XvfbDisplayProvider>(), std::make_shared<XvfbRegistrationObserver>(),
        std::make_shared<XvfbMirrorControl>(), 5.0, "Quavel Display", makeSystemClock(), minimumAge);
  }

  std::shared_ptr<VirtualDisplayHandle> create(const std::shared_ptr<VirtualDisplayFactory>& f, DisplaySpec spec) {
    std::shared_ptr<VirtualDisplayHandle> handle;
    std::exception_ptr error;
    auto t = spawnTask(io.get_executor(), [f, spec, &handle, &error]() -> asio::awaitable<void> {
      try {
        auto op = f->create(spec);
        handle = co_await std::move(op);
      } catch (...) {
        error = std::current_exception();
      }
    });
    EXPECT_TRUE(runUntil(io, [&] { return t.isDone(); }, std::chrono::milliseconds(20000)));
    EXPECT_FALSE(error) << describeError(error);
    return handle;
  }
};

bool processGone(pid_t pid) { return kill(pid, 0) != 0 || !processStartTicks(pid); }

// Threads of this process with the given name (capture threads name themselves).
int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++count;
  }
  return count;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Paints the root window of one of our displays a single colour.
void paintRoot(std::uint32_t displayID, unsigned long pixel) {
  Display* display = openQuavelDisplay(displayID);
  ASSERT_NE(display, nullptr);
  XSetWindowBackground(display, DefaultRootWindow(display), pixel);
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  closeQuavelDisplay(display);
}

TEST_F(XvfbFixture, DisplayIsMadeAtItsSizeCapturedAndEndedWithItsServer) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  DisplaySpec spec(1248, 628, 1);
  auto handle = create(factory(), spec);
  ASSERT_TRUE(handle);
  const auto id = handle->displayID();
  EXPECT_GE(id, XvfbDisplayProvider::firstDisplayNumber);
  EXPECT_EQ(handle->bounds(), (LogicalBounds{0, 0, 1248, 628}));
  ASSERT_TRUE(handle->currentBounds());
  EXPECT_EQ(*handle->currentBounds(), (LogicalBounds{0, 0, 1248, 628}));

  auto record = findDisplayRecord(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->creatorPid, getpid());
  struct stat st {};
  ASSERT_EQ(stat(record->authFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without the cookie the server refuses clients.
  EXPECT_EQ(XOpenDisplay((":" + std::to_string(id)).c_str()), nullptr);

  auto identities = X11DisplayEnumerator().onlineDisplays();
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0], (DisplayIdentity{id, 0xF0F0, 0x1234}));

  paintRoot(id, 0x3366CC);
  std::vector<CapturedFrame> frames;
  std::vector<std::string> failures;
  auto capture = ScreenDisplayCapture::make(io.get_executor(), std::make_shared<X11CaptureStreamProvider>(60),
                                            [&](const CaptureFailure& f) { failures.push_back(f.what()); });
  std::exception_ptr startError;
  spawnTask(io.get_executor(), [&, capture]() -> asio::awaitable<void> {
    try {
      auto op = capture->start(id, spec, 9, [&, capture](const CapturedFrame& f) {
        frames.push_back(f);
        spawnTask(io.get_executor(), [capture, f]() -> asio::awaitable<void> {
          auto ack = capture->frameDelivered(f);
          co_await std::move(ack);
        });
      });
      co_await std::move(op);
    } catch (...) {
      startError = std::current_exception();
    }
  });
  ASSERT_TRUE(runUntil(io, [&] { return frames.size() >= 3 || startError; }));
  ASSERT_FALSE(startError) << describeError(startError);
  auto stopper = spawnTask(io.get_executor(), [capture]() -> asio::awaitable<void> { co_await capture->stop(); });
  ASSERT_TRUE(runUntil(io, [&] { return stopper.isDone(); }));
  const auto seen = frames.size();
  for (const auto& f : frames) {
    EXPECT_EQ(f.buffer->width(), 1248);
    EXPECT_EQ(f.buffer->height(), 628);
    EXPECT_EQ(f.buffer->pixelFormat(), pixelFormatBGRA);
    EXPECT_EQ(f.generation, 9u);
  }
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].timestampNs, frames[i - 1].timestampNs);
  const auto* px = frames.back().buffer->data() + frames.back().buffer->stride() * 300 + 4 * 600;
  EXPECT_EQ(px[0], 0xCC);  // B
  EXPECT_EQ(px[1], 0x66);  // G
  EXPECT_EQ(px[2], 0x33);  // R
  EXPECT_TRUE(failures.empty());
  runUntil(io, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(frames.size(), seen) << "no frame after stop";
  frames.clear();

  handle->invalidate();
  EXPECT_FALSE(handle->currentBounds()) << "gone as soon as its end is asked for";
  EXPECT_TRUE(ownXvfbServersEndedBlocking(5));
  EXPECT_TRUE(processGone(record->serverPid));
  EXPECT_FALSE(findDisplayRecord(id));
  EXPECT_FALSE(std::filesystem::exists(record->authFile));
  EXPECT_FALSE(handle->currentBounds());
  EXPECT_TRUE(X11DisplayEnumerator().onlineDisplays().empty());
}

TEST_F(XvfbFixture, AServerThatDiesWhileCapturedIsReportedAsAFailure) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  DisplaySpec spec(320, 200, 1);
  auto handle = create(factory(), spec);
  ASSERT_TRUE(handle);
  auto record = findDisplayRecord(handle->displayID());
  ASSERT_TRUE(record);
  std::vector<CaptureFailure> failures;
  int frames = 0;
  auto capture = ScreenDisplayCapture::make(io.get_executor(), std::make_shared<X11CaptureStreamProvider>(60),
                                            [&](const CaptureFailure& f) { failures.push_back(f); });
  spawnTask(io.get_executor(), [&, capture]() -> asio::awaitable<void> {
    auto op = capture->start(handle->displayID(), spec, 1, [&, capture](const CapturedFrame& f) {
      ++frames;
      spawnTask(io.get_executor(), [capture, f]() -> asio::awaitable<void> {
        auto ack = capture->frameDelivered(f);
        co_await std::move(ack);
      });
    });
    co_await std::move(op);
  });
  ASSERT_TRUE(runUntil(io, [&] { return frames >= 2; }));
  kill(record->serverPid, SIGKILL);
  ASSERT_TRUE(runUntil(io, [&] { return !failures.empty(); }));
  EXPECT_NE(failures[0].original().find("connection lost"), std::string::npos) << failures[0].what();
  // A dying process's sockets are closed before the kernel reports its exit through
  // its pidfd, so the capture may see the connection go a moment before the handle
  // can know the server ended; it knows once the exit is reported.
  EXPECT_TRUE(runUntil(io, [&] { return !handle->currentBounds(); })) << "the handle still reports the dead server";
  handle->invalidate();
}

TEST_F(XvfbFixture, CapturingADisplayThatIsNotOursIsMissingDisplay) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  auto capture = ScreenDisplayCapture::make(io.get_executor(), std::make_shared<X11CaptureStreamProvider>(30), nullptr);
  std::exception_ptr error;
  auto t = spawnTask(io.get_executor(), [&, capture]() -> asio::awaitable<void> {
    try {
      auto op = capture->start(4000, DisplaySpec(64, 64, 1), 1, nullptr);
      co_await std::move(op);
    } catch (...) {
      error = std::current_exception();
    }
  });
  ASSERT_TRUE(runUntil(io, [&] { return t.isDone(); }));
  ASSERT_TRUE(error);
  EXPECT_EQ(describeError(error), "missingDisplay");
}

TEST_F(XvfbFixture, LeftOverDisplayIsAnOrphanAndRecoveryEndsIt) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  // One display made through the factory (ours) and one straight from the provider,
  // as an earlier run would have left it: recorded and tagged, not in our registry.
  auto ours = create(factory(), DisplaySpec(640, 360, 1));
  ASSERT_TRUE(ours);
  auto leftOver = XvfbDisplayProvider().makeDisplay("Quavel Display", DisplaySpec(800, 600, 1));
  auto leftRecord = findDisplayRecord(leftOver->displayID());
  ASSERT_TRUE(leftRecord);

  auto owned = [] { return CreatedDisplayRegistry::shared().ids(); };
  OrphanDisplayDetector detector(std::make_shared<X11DisplayEnumerator>(), owned);
  EXPECT_EQ(detector.unownedDisplays(), (std::vector<std::uint32_t>{leftOver->displayID()}));

  auto clock = makeSystemClock();
  XvfbDisplayRecovery recovery(0.05, clock, owned);
  std::exception_ptr error;
  auto t = spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await recovery.reprobeDisplays();
    } catch (...) {
      error = std::current_exception();
    }
  });
  ASSERT_TRUE(runUntil(io, [&] { return t.isDone(); }));
  EXPECT_FALSE(error) << describeError(error);
  EXPECT_TRUE(detector.unownedDisplays().empty());
  EXPECT_TRUE(processGone(leftRecord->serverPid));
  EXPECT_FALSE(findDisplayRecord(leftRecord->displayID));
  // Our own display is untouched.
  ASSERT_TRUE(ours->currentBounds());
  EXPECT_EQ(ours->currentBounds()->width, 640);
  leftOver->invalidate();  // already ended: nothing happens
  ours->invalidate();
}

TEST_F(XvfbFixture, ServerOfAnotherRunningCreatorIsNotEnded) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  auto display = XvfbDisplayProvider().makeDisplay("Quavel Display", DisplaySpec(200, 100, 1));
  auto record = findDisplayRecord(display->displayID());
  ASSERT_TRUE(record);
  // Rewrite the record as if a live other process (our parent) had made it.
  const pid_t other = getppid();
  auto start = processStartTicks(other);
  ASSERT_TRUE(start);
  std::string path = dir + "/display-" + std::to_string(record->displayID) + ".json";
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  auto replace = [&](const std::string& key, const std::string& value) {
    auto at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos);
    auto end = text.find_first_of(",}", at);
    text = text.substr(0, at) + "\"" + key + "\":" + value + text.substr(end);
  };
  replace("creatorPid", std::to_string(other));
  replace("creatorStart", std::to_string(*start));
  std::ofstream(path) << text;

  OrphanDisplayDetector detector(std::make_shared<X11DisplayEnumerator>(), [] { return std::vector<std::uint32_t>{}; });
  EXPECT_EQ(detector.unownedDisplays(), (std::vector<std::uint32_t>{record->displayID}));
  XvfbDisplayRecovery recovery(0.0, makeSystemClock(), [] { return std::vector<std::uint32_t>{}; });
  auto t = spawnTask(io.get_executor(), [&]() -> asio::awaitable<void> { co_await recovery.reprobeDisplays(); });
  ASSERT_TRUE(runUntil(io, [&] { return t.isDone(); }));
  EXPECT_FALSE(processGone(record->serverPid)) << "a display of a running Quavel is not a left-over";
  display->invalidate();
  EXPECT_TRUE(ownXvfbServersEndedBlocking(5));
  EXPECT_TRUE(processGone(record->serverPid));
}

TEST_F(XvfbFixture, MalformedOrForeignRecordsAreIgnored) {
  const std::string cookie(32, 'a');
  struct Case {
    const char* what;
    std::string file;
    std::string body;
  };
  std::vector<Case> cases = {
      {"not JSON", "display-101.json", "{{"},
      {"missing key", "display-102.json", R"({"display":102,"serverPid":5,"cookie":")" + cookie + R"("})"},
      {"auth file outside", "display-103.json",
       R"({"display":103,"serverPid":5,"cookie":")" + cookie +
           R"(","authFile":"../../etc/passwd","creatorPid":1,"creatorStart":1})"},
      {"bad cookie", "display-104.json",
       R"({"display":104,"serverPid":5,"cookie":"zz","authFile":"xauth-1","creatorPid":1,"creatorStart":1})"},
      {"number differs from file name", "display-105.json",
       R"({"display":999,"serverPid":5,"cookie":")" + cookie +
           R"(","authFile":"xauth-1","creatorPid":1,"creatorStart":1})"},
      {"negative pid", "display-106.json",
       R"({"display":106,"serverPid":-5,"cookie":")" + cookie +
           R"(","authFile":"xauth-1","creatorPid":1,"creatorStart":1})"},
  };
  for (const auto& c : cases) std::ofstream(dir + "/" + c.file) << c.body;
  std::ofstream(dir + "/display-107.json")
      << R"({"display":107,"serverPid":5,"cookie":")" + cookie +
             R"(","authFile":"xauth-1","creatorPid":1,"creatorStart":1})";
  auto records = readDisplayRecords();
  ASSERT_EQ(records.size(), 1u) << "only the well-formed one";
  EXPECT_EQ(records[0].displayID, 107u);
  EXPECT_EQ(records[0].authFile, dir + "/xauth-1");
  EXPECT_TRUE(X11DisplayEnumerator().onlineDisplays().empty()) << "pid 5 is no server of ours";
}

TEST_F(XvfbFixture, RecordsOfEndedServersArePrunedWhenADisplayIsMade) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  // A pid that surely ran and ended: a child of ours, already reaped.
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  std::ofstream(dir + "/xauth-stale") << "x";
  std::ofstream(dir + "/display-150.json")
      << R"({"display":150,"serverPid":)" << child << R"(,"cookie":")" << std::string(32, 'b')
      << R"(","authFile":"xauth-stale","creatorPid":1,"creatorStart":1})";
  ASSERT_EQ(readDisplayRecords().size(), 1u);
  auto display = XvfbDisplayProvider().makeDisplay("Quavel Display", DisplaySpec(64, 64, 1));
  auto records = readDisplayRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].displayID, display->displayID());
  EXPECT_FALSE(std::filesystem::exists(dir + "/xauth-stale"));
  display->invalidate();
}

// A network namespace of its own for this process (as root, or inside a user
// namespace of its own otherwise).
bool enterOwnNetworkNamespace() { return unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0; }

bool ownNetworkNamespacesWork() {
  pid_t child = fork();
  if (child == 0) _exit(enterOwnNetworkNamespace() ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Many processes of one user making and ending displays at once, each in a network
// namespace of its own (the check run in a private namespace beside running slots;
// a busy machine): there an X server's abstract socket no longer keeps a second
// server off its number, only the lock file in /tmp does. Each display answers to
// the cookie in its own record, so no two servers ever share a number and no
// process's tidying removes another's record.
TEST_F(XvfbFixture, DisplaysMadeByManyProcessesAtOnceEachAnswerTheirOwnRecord) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  QUAVEL_REQUIRE_OR_SKIP(ownNetworkNamespacesWork(), "network namespaces");
  constexpr int rounds = 4, processes = 16;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
      pid_t child = fork();
      if (child == 0) {
        if (!enterOwnNetworkNamespace()) _exit(4);
        int code = 1;
        try {
          auto display = XvfbDisplayProvider::makeDisplayWithin("Quavel Display", DisplaySpec(64, 64, 1), 30);
          if (Display* connection = openQuavelDisplay(display->displayID())) {
            code = 0;
            closeQuavelDisplay(connection);
          } else {
            code = 2;
          }
          display->invalidate();
        } catch (...) {
          code = 3;
        }
        _exit(code);
      }
      ASSERT_GT(child, 0);
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
        ADD_FAILURE() << "round " << round << ": a process could not open its own display (status " << status << ")";
      }
    }
  }
  EXPECT_EQ(failed, 0);
}

// Reads follow the display's changes: an unchanged display is read about once a
// second, a change is read at once rather than at the next keep-alive.
TEST_F(XvfbFixture, CaptureFollowsTheDisplaysChangesAndKeepsASecondlyFrame) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  DisplaySpec spec(320, 200, 1);
  auto handle = create(factory(), spec);
  ASSERT_TRUE(handle);
  paintRoot(handle->displayID(), 0x102030);
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint8_t>> frames;  // arrival, blue
  auto capture = ScreenDisplayCapture::make(io.get_executor(), std::make_shared<X11CaptureStreamProvider>(60), nullptr);
  std::weak_ptr<ScreenDisplayCapture> weak = capture;
  spawnTask(io.get_executor(), [&, weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    auto op = self->start(handle->displayID(), spec, 1, [&, weak](const CapturedFrame& f) {
      frames.emplace_back(std::chrono::steady_clock::now(), f.buffer->data()[f.buffer->stride() * 100 + 4 * 100]);
      spawnTask(io.get_executor(), [weak, f]() -> asio::awaitable<void> {
        if (auto c = weak.lock()) co_await c->frameDelivered(f);
      });
    });
    self.reset();
    co_await std::move(op);
  });
  ASSERT_TRUE(runUntil(io, [&] { return !frames.empty(); }));
  runUntil(io, [] { return false; }, std::chrono::milliseconds(2500));
  EXPECT_GE(frames.size(), 3u) << "at least one frame a second";
  EXPECT_LE(frames.size(), 5u) << "an unchanged display is not read 60 times a second";

  const auto painted = std::chrono::steady_clock::now();
  paintRoot(handle->displayID(), 0x4050F0);
  ASSERT_TRUE(runUntil(io, [&] { return frames.back().second == 0xF0; }));
  EXPECT_LT(frames.back().first - painted, std::chrono::milliseconds(500)) << "the change waited for the keep-alive";
  auto stopper = spawnTask(io.get_executor(), [capture]() -> asio::awaitable<void> { co_await capture->stop(); });
  ASSERT_TRUE(runUntil(io, [&] { return stopper.isDone(); }));
}

// A server that never reports its display (here a stand-in that ignores SIGTERM
// and never writes its number) costs the factory its registration budget and no
// more, is killed, and never blocks the executor: a 50 ms tick on the same
// io_context, standing for another slot's health answers, keeps running.
TEST_F(XvfbFixture, AServerThatNeverReportsItsDisplayIsEndedWithinTheBudget) {
  const std::string bin = dir + "/bin";
  std::filesystem::create_directory(bin);
  const std::string pidFile = dir + "/fake.pid";
  {
    std::ofstream script(bin + "/Xvfb");
    script << "#!/bin/sh\necho $$ > '" << pidFile << "'\ntrap '' TERM\nexec sleep 600\n";
  }
  std::filesystem::permissions(bin + "/Xvfb", std::filesystem::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

  auto slow = std::make_shared<VirtualDisplayFactory>(
      std::make_shared<XvfbDisplayProvider>(), std::make_shared<XvfbRegistrationObserver>(),
      std::make_shared<XvfbMirrorControl>(), 1.0, "Quavel Display", makeSystemClock(), 0.0);
  std::exception_ptr error;
  bool made = false;
  const auto began = std::chrono::steady_clock::now();
  auto t = spawnTask(io.get_executor(), [slow, &error, &made]() -> asio::awaitable<void> {
    try {
      auto op = slow->create(DisplaySpec(320, 200, 1));
      made = co_await std::move(op) != nullptr;
    } catch (...) {
      error = std::current_exception();
    }
  });
  auto longestGap = std::chrono::steady_clock::duration::zero();
  auto lastTick = std::chrono::steady_clock::now();
  asio::steady_timer tick(io);
  std::function<void()> arm = [&] {
    tick.expires_after(std::chrono::milliseconds(50));
    tick.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      auto now = std::chrono::steady_clock::now();
      longestGap = std::max(longestGap, now - lastTick);
      lastTick = now;
      arm();
    });
  };
  arm();
  const bool finished = runUntil(io, [&] { return t.isDone(); }, std::chrono::milliseconds(10000));
  const auto took = std::chrono::steady_clock::now() - began;
  tick.cancel();
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(made);
  ASSERT_TRUE(error);
  EXPECT_EQ(describeError(error), "unavailable");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the budget is 1 s";
  EXPECT_LT(longestGap, std::chrono::milliseconds(500)) << "the executor was blocked";

  std::ifstream in(pidFile);
  pid_t fake = 0;
  ASSERT_TRUE(in >> fake);
  EXPECT_TRUE(eventually([&] { return processGone(fake); })) << "ignoring SIGTERM does not keep it alive";
}

// A start whose first display number fails moves on to the next one with the same
// cookie file: the failed attempt's end must not take that file away, or the next
// server would start accepting every local client.
TEST_F(XvfbFixture, AFailedAttemptLeavesTheNextServerItsCookie) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  auto real = [] {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string d;
    while (std::getline(path, d, ':'))
      if (!d.empty() && access((d + "/Xvfb").c_str(), X_OK) == 0) return d + "/Xvfb";
    return std::string();
  }();
  ASSERT_FALSE(real.empty());
  const std::string bin = dir + "/bin";
  std::filesystem::create_directory(bin);
  const std::string mark = dir + "/first-attempt";
  {
    std::ofstream script(bin + "/Xvfb");
    script << "#!/bin/sh\nif [ ! -e '" << mark << "' ]; then : > '" << mark << "'; exit 1; fi\nexec '" << real
           << "' \"$@\"\n";
  }
  std::filesystem::permissions(bin + "/Xvfb", std::filesystem::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  std::shared_ptr<RawVirtualDisplay> display;
  EXPECT_NO_THROW(display = XvfbDisplayProvider().makeDisplay("Quavel Display", DisplaySpec(64, 64, 1)));
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(display);
  EXPECT_TRUE(std::filesystem::exists(mark)) << "the first attempt ran and failed";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the failed attempt is reaped meanwhile
  auto record = findDisplayRecord(display->displayID());
  ASSERT_TRUE(record);
  EXPECT_TRUE(std::filesystem::exists(record->authFile));
  EXPECT_EQ(XOpenDisplay((":" + std::to_string(display->displayID())).c_str()), nullptr)
      << "a client without the cookie is refused";
  display->invalidate();
}

// A capture released while it runs (no stop()) is stopped and its thread joined by
// the release; one released from inside its own sample callback ends its thread
// without touching freed memory (the sanitizer builds run this).
TEST_F(XvfbFixture, ACaptureReleasedWhileRunningEndsItsThread) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  DisplaySpec spec(320, 200, 1);
  auto handle = create(factory(), spec);
  ASSERT_TRUE(handle);
  const int before = threadsNamed("quavel.capture");

  auto capture = ScreenDisplayCapture::make(io.get_executor(), std::make_shared<X11CaptureStreamProvider>(60), nullptr);
  std::weak_ptr<ScreenDisplayCapture> weak = capture;
  int frames = 0;
  spawnTask(io.get_executor(), [&, weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    auto op = self->start(handle->displayID(), spec, 1, [&, weak](const CapturedFrame& f) {
      ++frames;
      spawnTask(io.get_executor(), [weak, f]() -> asio::awaitable<void> {
        if (auto c = weak.lock()) co_await c->frameDelivered(f);
      });
    });
    self.reset();
    co_await std::move(op);
  });
  ASSERT_TRUE(runUntil(io, [&] { return frames >= 3; }));
  EXPECT_EQ(threadsNamed("quavel.capture"), before + 1);
  capture.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(threadsNamed("quavel.capture"), before) << "joined by the release";
  runUntil(io, [] { return false; }, std::chrono::milliseconds(100));  // samples still posted find nothing

  // Released from its own thread: the stream's last reference goes in a callback.
  auto provider = std::make_shared<X11CaptureStreamProvider>(60);
  auto holder = std::make_shared<std::shared_ptr<CaptureStream>>();
  auto samples = std::make_shared<std::atomic<int>>(0);
  std::mutex holderMutex;
  SampleCallback onSample = [holder, samples, &holderMutex](RawCaptureSample) {
    if (++*samples == 3) {
      std::shared_ptr<CaptureStream> last;
      {
        std::lock_guard lock(holderMutex);
        last = std::move(*holder);
      }
      last.reset();  // the stream's destructor runs here, on the capture thread
    }
  };
  std::exception_ptr error;
  auto t = spawnTask(io.get_executor(), [&, provider, holder]() -> asio::awaitable<void> {
    try {
      auto making = provider->makeStream(handle->displayID(), spec, onSample, nullptr);
      auto stream = co_await std::move(making);
      {
        std::lock_guard lock(holderMutex);
        *holder = stream;
      }
      co_await stream->start();
    } catch (...) {
      error = std::current_exception();
    }
  });
  ASSERT_TRUE(runUntil(io, [&] { return t.isDone(); }));
  ASSERT_FALSE(error) << describeError(error);
  // An unchanged display is read once a second: the third sample comes after about
  // 2 s, and only then is the stream released; before that the thread may not even
  // have started, so its count alone proves nothing.
  EXPECT_TRUE(eventually([&] { return samples->load() >= 3; }, std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([&] { return threadsNamed("quavel.capture") == before; }, std::chrono::seconds(20)));
  EXPECT_EQ(samples->load(), 3) << "nothing after the release";
  handle->invalidate();
}

// Every round trip to a display has a time limit: a server that stops answering
// (SIGSTOP) makes a running capture fail instead of hanging, and stop() and the
// display's end still return; the stopped server is then killed.
TEST_F(XvfbFixture, AHungServerFailsTheCaptureAndCanStillBeEnded) {
  QUAVEL_REQUIRE_OR_SKIP(xvfbHere(), "Xvfb");
  DisplaySpec spec(320, 200, 1);
  auto handle = create(factory(), spec);
  ASSERT_TRUE(handle);
  auto record = findDisplayRecord(handle->displayID());
  ASSERT_TRUE(record);
  std::vector<CaptureFailure> failures;
  int frames = 0;
  auto capture = ScreenDisplayCapture::make(io.get_executor(), std::make_shared<X11CaptureStreamProvider>(60),
                                            [&](const CaptureFailure& f) { failures.push_back(f); });
  std::weak_ptr<ScreenDisplayCapture> weak = capture;
  spawnTask(io.get_executor(), [&, weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    auto op = self->start(handle->displayID(), spec, 1, [&, weak](const CapturedFrame& f) {
      ++frames;
      spawnTask(io.get_executor(), [weak, f]() -> asio::awaitable<void> {
        if (auto c = weak.lock()) co_await c->frameDelivered(f);
      });
    });
    self.reset();
    co_await std::move(op);
  });
  ASSERT_TRUE(runUntil(io, [&] { return frames >= 2; }));
  ASSERT_EQ(kill(record->serverPid, SIGSTOP), 0);
  ASSERT_TRUE(runUntil(io, [&] { return !failures.empty(); }, std::chrono::milliseconds(6000)));
  EXPECT_NE(failures[0].original().find("connection lost"), std::string::npos) << failures[0].what();
  auto stopper = spawnTask(io.get_executor(), [capture]() -> asio::awaitable<void> { co_await capture->stop(); });
  EXPECT_TRUE(runUntil(io, [&] { return stopper.isDone(); }, std::chrono::milliseconds(3000)));
  // A new connection to the stopped server is refused in time, not waited on.
  const auto began = std::chrono::steady_clock::now();
  Display* late = openQuavelDisplay(handle->displayID());
  EXPECT_EQ(late, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4000));
  handle->invalidate();
  EXPECT_FALSE(handle->currentBounds());
  // SIGTERM waits in a stopped process; the follow-up SIGKILL does not.
  EXPECT_TRUE(eventually([&] { return processGone(record->serverPid); }, std::chrono::seconds(8)));
}

TEST(XvfbDisplayRecords, DirectoryMustBePrivate) {
  char pattern[] = "/tmp/quavel-displays-dir-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  chmod(dir.c_str(), 0755);
  setDisplayRecordDirectoryForTesting(dir);
  EXPECT_FALSE(displayRecordDirectory()) << "readable by others: refused";
  EXPECT_THROW(XvfbDisplayProvider().makeDisplay("x", DisplaySpec(64, 64, 1)), NativeError);
  chmod(dir.c_str(), 0700);
  EXPECT_EQ(displayRecordDirectory(), dir);
  setDisplayRecordDirectoryForTesting(std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(CaptureRate, ClampedToOneToSixty) {
  struct Case {
    int given, used;
  };
  for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{30, 30}, Case{60, 60}, Case{61, 60},
                        Case{100000, 60}}) {
    EXPECT_EQ(X11CaptureStreamProvider(c.given).framesPerSecond(), c.used) << c.given;
  }
}

TEST(DisplaySerialNumber, FnvOfTheNameWithZeroAndOneAsOne) {
  EXPECT_EQ(displaySerialNumber(""), 0x811C9DC5u);
  EXPECT_EQ(displaySerialNumber("a"), 0xE40C292Cu);
  EXPECT_EQ(displaySerialNumber("Quavel Display"), displaySerialNumber("Quavel Display"));
  EXPECT_NE(displaySerialNumber("Quavel Display"), displaySerialNumber("Quavel QA"));
}

}  // namespace
}  // namespace quavel
