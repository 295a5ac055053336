// Against real Xvfb servers: displays made, tagged, captured, found and ended.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  EXPECT_FALSE(handle->currentBounds());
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
