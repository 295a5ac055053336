// The main window minimised by a real window manager: on a private Xvfb with twm,
// through Qt's X11 platform, the window is iconified (unmapped by the manager) and
// the refresh loop goes on, one refresh at a time; restored, it is still one loop;
// hidden by the program, it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QWindow>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "async/testing/integration.h"
#include "async/testing/test_x_server.h"
#include "ui/app_surface.h"
#include "ui/testing/fake_window_model.h"
#include "ui/testing/window_states.h"
#include "ui/testing/window_test_support.h"

// Last: Xlib's macros (Bool, Status, None) would break the Qt headers.
#include <X11/Xlib.h>

namespace quavel::testing {
namespace {

int otherClientRedirects = 0;
int noteRedirectRefused(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) ++otherClientRedirects;
  return 0;
}

// True once some client (the window manager) holds the root window's substructure
// redirect: selecting it ourselves is then refused.
bool windowManagerRunning(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  auto* previous = XSetErrorHandler(noteRedirectRefused);
  otherClientRedirects = 0;
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureRedirectMask);
  XSync(dpy, False);
  const bool running = otherClientRedirects > 0;
  XSetErrorHandler(previous);
  XCloseDisplay(dpy);
  return running;
}

// Xvfb, twm on it, and the one QApplication of this program on Qt's X11 platform.
class ManagedDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<TestXServer>(1280, 800);
    if (!server_->started()) return;
    const auto display = server_->displayName();
    setenv("DISPLAY", display.c_str(), 1);
    // Xvfb has only its built-in "fixed" font; without a configuration naming it
    // twm looks for fonts it does not find and exits. New windows are placed at
    // once (by default twm waits for the user to place them).
    char config[] = "/tmp/quavel-twmrc-XXXXXX";
    const int fd = mkstemp(config);
    if (fd < 0) return;
    const std::string fonts =
        "RandomPlacement\nTitleFont \"fixed\"\nResizeFont \"fixed\"\nMenuFont \"fixed\"\nIconFont \"fixed\"\nIconManagerFont \"fixed\"\n";
    const bool written = ::write(fd, fonts.data(), fonts.size()) == static_cast<ssize_t>(fonts.size());
    ::close(fd);
    config_ = config;
    if (!written) return;
    char name[] = "twm";
    char flag[] = "-f";
    char* argv[] = {name, flag, config, nullptr};
    // One character set, and its complaints about the fonts it lacks kept out of the log.
    std::string displayVar = "DISPLAY=" + display;
    char locale[] = "LC_ALL=C";
    char* envp[] = {displayVar.data(), locale, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&wm_, "twm", &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      wm_ = -1;
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!windowManagerRunning(display) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    managed_ = windowManagerRunning(display);
    if (!managed_) return;
    qputenv("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char app[] = "quavel-ui-minimise-test";
    static char* appArgv[] = {app, nullptr};
    app_ = std::make_unique<QApplication>(argc, appArgv);
    ui::loadFonts();
  }
  void TearDown() override {
    app_.reset();
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      waitpid(wm_, nullptr, 0);
    }
    server_.reset();
    if (!config_.empty()) ::unlink(config_.c_str());
  }
  static bool ready() { return managed_; }

 private:
  std::unique_ptr<TestXServer> server_;
  pid_t wm_ = -1;
  std::string config_;
  static inline bool managed_ = false;
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new ManagedDesktop);

bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until) processEventsFor(std::chrono::milliseconds(20));
  return done();
}

TEST(MinimisedMainWindow, KeepsRefreshingTheModelUntilTheProgramHidesIt) {
  QUAVEL_REQUIRE_OR_SKIP(ManagedDesktop::ready(), "Xvfb and twm");
  FakeWindowModel model;
  model.s = readyState();
  model.holdRefresh = true;
  QMainWindow window;
  auto* surface = new ui::AppSurface(model, [] {});
  window.setCentralWidget(surface);
  window.resize(1120, 700);
  window.show();
  ASSERT_TRUE(eventually([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
  ASSERT_TRUE(eventually([&] { return model.heldRefreshes.size() == 1; }));

  window.showMinimized();
  // The manager iconifies it: unmapped, no longer exposed, minimised as Qt sees it.
  ASSERT_TRUE(eventually([&] { return window.isMinimized() && !window.windowHandle()->isExposed(); }));
  processEventsFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(surface->refreshLoopRunning());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(model.heldRefreshes.size(), 1u) << "refresh " << i;
    auto done = model.heldRefreshes.back();
    model.heldRefreshes.clear();
    const auto before = model.refreshes;
    done();
    ASSERT_TRUE(eventually([&] { return model.refreshes == before + 1; })) << "refresh " << i << " while minimised";
  }

  window.showNormal();
  ASSERT_TRUE(eventually([&] { return !window.isMinimized() && window.windowHandle()->isExposed(); }));
  processEventsFor(std::chrono::milliseconds(600));
  EXPECT_TRUE(surface->refreshLoopRunning());
  EXPECT_EQ(model.heldRefreshes.size(), 1u);  // never two at once

  window.hide();
  settle();
  EXPECT_FALSE(surface->refreshLoopRunning());
  auto last = model.heldRefreshes.back();
  model.heldRefreshes.clear();
  const auto atHide = model.refreshes;
  last();
  processEventsFor(std::chrono::milliseconds(600));
  EXPECT_EQ(model.refreshes, atHide);
}

}  // namespace
}  // namespace quavel::testing
