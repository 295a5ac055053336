// The quit handshake and the launch sequence, over a fake model: every way of
// quitting leads to exactly one shutdown; a failed one keeps the window open and
// the next request tries again; --autostart starts the slot once the window shows.
#include "ui/app_delegate.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QTest>
#include <QTimer>

#include "ui/testing/fake_window_model.h"
#include "ui/testing/window_test_support.h"

QUAVEL_QT_WIDGETS_APP();

namespace quavel {
namespace {

using namespace quavel::testing;

struct FakeLifecycle final : AppLifecycle {
  std::vector<std::string> calls;
  bool isAutostart = false;
  std::vector<std::function<void(bool)>> pending;  // shutdowns waiting for an answer
  std::function<void(PermissionPane)> coach;
  std::function<void()> relaunch;
  void applyAppearance() override { calls.push_back("applyAppearance"); }
  bool terminating() const override { return false; }
  void startBackgroundServices() override { calls.push_back("startBackgroundServices"); }
  bool autostart() const override { return isAutostart; }
  std::string logoPath() const override { return {}; }
  void start() override { calls.push_back("start"); }
  void shutdown(std::function<void(bool)> done) override {
    calls.push_back("shutdown");
    pending.push_back(std::move(done));
  }
  void prepareRelaunch(std::function<void(bool)> done) override {
    calls.push_back("prepareRelaunch");
    pending.push_back(std::move(done));
  }
  void setPermissionCoachPresenter(std::function<void(PermissionPane)> p) override { coach = std::move(p); }
  void setRelaunchPresenter(std::function<void()> p) override { relaunch = std::move(p); }
  long count(const std::string& c) const { return std::count(calls.begin(), calls.end(), c); }
};

QAction* menuAction(QMainWindow& w, const char* name) {
  for (QAction* a : w.menuBar()->findChildren<QAction*>())
    if (a->objectName() == name) return a;
  return nullptr;
}

TEST(AppDelegateTest, EveryWayOfQuittingStartsExactlyOneShutdown) {
  FakeWindowModel windows;
  FakeLifecycle model;
  AppDelegate delegate(windows, model);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(delegate.window());
  EXPECT_EQ(model.calls, (std::vector<std::string>{"applyAppearance", "startBackgroundServices"}));
  EXPECT_EQ(delegate.window()->minimumSize(), QSize(640, 620));

  delegate.window()->close();  // the close button
  delegate.window()->close();
  ASSERT_TRUE(menuAction(*delegate.window(), "menu-quit"));
  menuAction(*delegate.window(), "menu-quit")->trigger();  // Ctrl+Q
  ::raise(SIGTERM);
  ::raise(SIGINT);
  settle();
  EXPECT_EQ(model.count("shutdown"), 1);
  EXPECT_TRUE(delegate.window()->isVisible());
  EXPECT_TRUE(delegate.quitting());

  // It fails: the window stays and the next quit tries again.
  model.pending.back()(false);
  EXPECT_FALSE(delegate.quitting());
  EXPECT_TRUE(delegate.window()->isVisible());
  ::raise(SIGTERM);
  settle();
  EXPECT_EQ(model.count("shutdown"), 2);

  // This one succeeds: the event loop is asked to end.
  bool quitAsked = false;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { quitAsked = true; });
  QTimer::singleShot(0, [&] { model.pending.back()(true); });
  QTimer::singleShot(2000, [] { QCoreApplication::exit(3); });  // a guard, not a measurement
  const int status = QCoreApplication::exec();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(quitAsked);
  EXPECT_TRUE(delegate.shutdownComplete());
}

TEST(AppDelegateTest, RelaunchGoesThroughTheSameHandshake) {
  FakeWindowModel windows;
  FakeLifecycle model;
  AppDelegate delegate(windows, model);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(model.relaunch);
  model.relaunch();
  delegate.window()->close();  // absorbed while the relaunch runs
  EXPECT_EQ(model.count("prepareRelaunch"), 1);
  EXPECT_EQ(model.count("shutdown"), 0);
  model.pending.back()(false);
  delegate.window()->close();
  EXPECT_EQ(model.count("shutdown"), 1);
}

TEST(AppDelegateTest, AutostartStartsTheSlotOnlyOnceTheWindowIsShown) {
  for (bool autostart : {false, true}) {
    FakeWindowModel windows;
    FakeLifecycle model;
    model.isAutostart = autostart;
    AppDelegate delegate(windows, model);
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(model.count("start"), 0);  // not before the window is on screen
    settle();
    EXPECT_EQ(model.count("start"), autostart ? 1 : 0);
  }
}

}  // namespace
}  // namespace quavel
