// The quit handshake and the launch sequence, over a fake model: every way of
// quitting leads to exactly one shutdown; a failed one keeps the window open and
// the next request tries again; --autostart starts the slot once the window shows.
#include "ui/app_delegate.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <QAction>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QApplication>
#include <QMenuBar>
#include <QTest>
#include <QTimer>

#include "ui/permission_coach_panel.h"
#include "ui/testing/fake_window_model.h"
#include "ui/testing/window_states.h"
#include "ui/testing/window_test_support.h"

QUAVEL_QT_WIDGETS_APP();

namespace quavel {
namespace {

using namespace quavel::testing;

// Records calls by name in order and keeps the completion callbacks of shutdown() and
// prepareRelaunch() unanswered in pending, so a test decides when and how a request ends. The two
// hook setters store their function without recording a call.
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
  std::string logo;
  std::string logoPath() const override { return logo; }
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

// Looks the action up by object name, so the test does not depend on the caption. Returns null
// when there is none, which callers must check before triggering it.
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
  // The comparison is exact: the hook setters leave no trace in calls, and "start" is absent
  // because isAutostart is false here.
  EXPECT_EQ(model.calls, (std::vector<std::string>{"applyAppearance", "startBackgroundServices"}));
  EXPECT_EQ(delegate.window()->minimumSize(), QSize(640, 620));

  delegate.window()->close();  // the close button
  delegate.window()->close();
  ASSERT_TRUE(menuAction(*delegate.window(), "menu-quit"));
  menuAction(*delegate.window(), "menu-quit")->trigger();  // Ctrl+Q
  ::raise(SIGTERM);
  ::raise(SIGINT);
  // The signals are only bytes in a pipe until the event loop reads them, so events must run
  // before the count below includes them.
  settle();
  // Five requests came in (two closes, the menu item, two signals) while the first had no answer
  // yet, so four of them were absorbed by the quitting flag.
  EXPECT_EQ(model.count("shutdown"), 1);
  EXPECT_TRUE(delegate.window()->isVisible());
  EXPECT_TRUE(delegate.quitting());

  // It fails: the window stays and the next quit tries again.
  model.pending.back()(false);
  // The flag is cleared inside the callback itself, so no event processing is needed before this
  // check.
  EXPECT_FALSE(delegate.quitting());
  EXPECT_TRUE(delegate.window()->isVisible());
  ::raise(SIGTERM);
  settle();
  EXPECT_EQ(model.count("shutdown"), 2);

  // This one succeeds: the event loop is asked to end.
  bool quitAsked = false;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { quitAsked = true; });
  // The answer has to arrive while exec() runs, because a quit asked for before the loop starts
  // would have no effect on it.
  QTimer::singleShot(0, [&] { model.pending.back()(true); });
  // Exit status 3 tells this timeout apart from a proper quit, which gives 0.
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
  // The absorbed close added nothing to pending, so back() is still the relaunch's callback.
  // Failing it must release the shared flag, and the next close must then start a plain shutdown,
  // not another relaunch.
  model.pending.back()(false);
  delegate.window()->close();
  EXPECT_EQ(model.count("shutdown"), 1);
}

TEST(AppDelegateTest, AutostartStartsTheSlotOnlyOnceTheWindowIsShown) {
  // Each round builds its own fakes and delegate, so the counts start from zero both times.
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

// A window model that, like the application model, presents the coach when a
// permission that is still missing is requested (after the request returns).
struct RequestingWindowModel final : FakeWindowModel {
  // Empty until the test copies in the hook that the delegate installed on the lifecycle fake.
  std::function<void(PermissionPane)> presenter;
  void openPermissionSettings(PermissionPane pane) override {
    // The base class records the request, which the test later looks up with called().
    FakeWindowModel::openPermissionSettings(pane);
    // The zero timer fires after the click handler has returned. Having this object as its context
    // cancels the call if the model is destroyed first.
    QTimer::singleShot(0, [this, pane] {
      if (presenter) presenter(pane);
    });
  }
};

// Returns null when no coach is visible, and the last one found when several are. It therefore
// cannot prove that there is just one, and the test counts them separately.
ui::PermissionCoachView* shownCoachView() {
  ui::PermissionCoachView* found = nullptr;
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* view = dynamic_cast<ui::PermissionCoachView*>(w); view && view->isVisible()) found = view;
  return found;
}

// The main window with the coach panel where it stands on the screen, over a plain
// desktop, kept as NAME.png beside the gallery's pictures.
void saveDesktopShot(QWidget* window, QWidget* panel, const QString& name) {
  settle();
  const QRect windowArea(window->mapToGlobal(QPoint(0, 0)), window->size());
  const QRect panelArea(panel->mapToGlobal(QPoint(0, 0)), panel->size());
  // The smallest rectangle holding both widgets, plus a 20 pixel border. With the window at (100,
  // 100) and the panel further right and down, it starts at (80, 80) and the window is drawn at
  // (20, 20).
  const QRect all = windowArea.united(panelArea).adjusted(-20, -20, 20, 20);
  QImage image(all.size(), QImage::Format_ARGB32);
  image.fill(QColor(0x8A, 0x9B, 0xB0));
  {
    QPainter p(&image);
    p.drawImage(windowArea.topLeft() - all.topLeft(), window->grab().toImage());
    // Drawn second, so the panel covers the window where the two overlap.
    p.drawImage(panelArea.topLeft() - all.topLeft(), panel->grab().toImage());
  }
  const auto path = artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  EXPECT_TRUE(image.save(path)) << path.toStdString();
}

TEST(AppDelegateTest, RequestingAMissingPermissionShowsTheProgramToDragAndTheCoachCloses) {
  const struct {
    const char* name;
    AppearancePreference appearance;
  } appearances[] = {{"light", AppearancePreference::light}, {"dark", AppearancePreference::dark}};
  for (const auto& look : appearances) {
    RequestingWindowModel windows;
    windows.s = readyState();
    windows.s.appearance = look.appearance;
    // One pane needs action and the other is complete, so exactly one request button is expected
    // below.
    windows.s.permissionChecklistStates = {PermissionChecklistState::actionRequired, PermissionChecklistState::complete};
    FakeLifecycle model;
    model.logo = windows.s.logoPath;
    AppDelegate delegate(windows, model);
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(model.coach);
    // Joins the two fakes: a request made in the window now reaches the delegate's own coach hook,
    // as it would through one real model.
    windows.presenter = model.coach;
    settle();
    ASSERT_EQ(shownCoachView(), nullptr);

    auto requests = visibleButtons(delegate.window(), QString::fromUtf8("권한 요청"));
    ASSERT_EQ(requests.size(), 1u);
    requests[0]->click();
    // Runs the zero timer that presents the coach.
    settle();
    EXPECT_TRUE(windows.called("openPermissionSettings(screenRecording)"));
    auto* panel = shownCoachView();
    ASSERT_NE(panel, nullptr) << "no coach panel after the request";
    EXPECT_TRUE(containsText(panel, QString::fromUtf8("화면 녹화 권한 추가")));
    EXPECT_TRUE(containsText(panel, QString::fromUtf8("이 아이콘을 위 목록으로 끌어다 놓으면 권한이 추가돼요.")));

    // It shows this very program, which is what a drag carries.
    const auto program = QCoreApplication::applicationFilePath();
    auto* icon = panel->icon();
    ASSERT_TRUE(icon->path());
    EXPECT_EQ(QString::fromStdString(*icon->path()), program);
    EXPECT_EQ(icon->toolTip(), program);
    EXPECT_FALSE(icon->image().isNull());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(30, 30), icon->mapToGlobal(QPointF(30, 30)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(icon, &press);
    // The press starts the drag synchronously and the drag is a child of the icon. It is inspected
    // before settle() runs events again, since Qt deletes a drag object once it is no longer
    // needed.
    auto drags = icon->findChildren<QDrag*>();
    ASSERT_EQ(drags.size(), 1);
    ASSERT_NE(drags[0]->mimeData(), nullptr);
    EXPECT_EQ(drags[0]->mimeData()->urls(), QList<QUrl>{QUrl::fromLocalFile(program)});
    // With copying as the sole action offered, a drop target is not invited to move the program
    // file away.
    EXPECT_EQ(drags[0]->supportedActions(), Qt::CopyAction);
    settle();

    const auto shot = std::string("coach-on-request-") + look.name;
    saveDesktopShot(delegate.window(), panel, QString::fromStdString(shot));
    auto glyphs = missingGlyphs(panel);
    EXPECT_TRUE(glyphs.empty()) << shot << ":\n" << describe(glyphs);
    auto clipped = clippedTexts(panel);
    EXPECT_TRUE(clipped.empty()) << shot << ":\n" << describe(clipped);
    auto faint = lowContrastTexts(panel);
    EXPECT_TRUE(faint.empty()) << shot << ":\n" << describe(faint);

    // Asking again replaces it: one panel at a time.
    model.coach(PermissionPane::accessibility);
    // Lets the replaced panel go before looking again; the older panel pointer is not used after
    // this point.
    settle();
    auto* second = shownCoachView();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(containsText(second, QString::fromUtf8("손쉬운 사용 권한 추가")));
    // Counted over all top-level widgets, because shownCoachView() would hide a leftover second
    // panel.
    int shownPanels = 0;
    for (auto* w : QApplication::topLevelWidgets()) shownPanels += dynamic_cast<ui::PermissionCoachView*>(w) && w->isVisible();
    EXPECT_EQ(shownPanels, 1);

    // The close button takes it away.
    QAbstractButton* close = nullptr;
    // The button is identified by its accessible name, and a missing name fails the assertion
    // below.
    for (auto* b : second->findChildren<QAbstractButton*>())
      if (b->accessibleName() == QString::fromUtf8("안내 닫기")) close = b;
    ASSERT_NE(close, nullptr);
    close->click();
    settle();
    EXPECT_EQ(shownCoachView(), nullptr);
  }
}

}  // namespace
}  // namespace quavel
