// The permission coach panel: placement, one panel at a time, the close button
// and the drag of the application's file URL.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include "ui/permission_coach_panel.h"
#include "ui/testing/window_test_support.h"

namespace quavel::testing {
namespace {

using ui::PermissionCoachPanel;

// The coach's own placement rule: 32 from the right, 96 above the bottom, kept
// inside the visible frame (bottom-left origin).
ScreenRect coachFrame(const ScreenRect& v) {
  auto x = std::max(v.minX(), v.maxX() - 420 - 32);
  auto y = std::min(v.minY() + 96, std::max(v.maxY() - 148, v.minY()));
  return {x, y, 420, 148};
}

QPixmap icon() { return QPixmap(QString::fromUtf8(QUAVEL_SOURCE_DIR "/resources/web/quavel-mark.svg")); }

int panelsOnScreen() {
  int n = 0;
  for (auto* w : QApplication::topLevelWidgets())
    if (w->isVisible() && dynamic_cast<ui::PermissionCoachView*>(w)) ++n;
  return n;
}

TEST(PermissionCoachPanel, PlacesThePanelAtTheBottomRightOfTheVisibleArea) {
  PermissionCoachPanel coach("/opt/Quavel.app", coachFrame, icon(), QStringLiteral("t"));
  // A screen of 1512 x 944 with 25 points at the bottom taken: the panel lies 96
  // above the visible bottom and 32 from the right edge.
  EXPECT_EQ(coach.placement(QRect(0, 0, 1512, 919)), QRect(1060, 919 - 96 - 148, 420, 148));
  // Narrower than 452: at the left edge.
  EXPECT_EQ(coach.placement(QRect(100, 0, 400, 900)).x(), 100);
  // Lower than 244 but at least 148: its top on the area's top.
  EXPECT_EQ(coach.placement(QRect(0, 50, 800, 200)).y(), 50);
  // Lower than 148: its bottom on the area's bottom.
  auto low = coach.placement(QRect(0, 50, 800, 100));
  EXPECT_EQ(low.bottom() + 1, 150);
}

TEST(PermissionCoachPanel, ShowsOnePanelAtATimeWithoutTakingFocus) {
  auto* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  {
    PermissionCoachPanel coach("/opt/Quavel.app", coachFrame, icon(), QString::fromUtf8("화면 녹화 권한 추가"));
    coach.show(screen);
    settle();
    coach.show(screen);
    settle();
    EXPECT_EQ(panelsOnScreen(), 1);
    auto* panel = coach.panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->size(), QSize(420, 148));
    EXPECT_EQ(panel->geometry(), coach.placement(screen->availableGeometry()));
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(containsText(panel, QString::fromUtf8("화면 녹화 권한 추가")));
    EXPECT_TRUE(containsText(panel, QString::fromUtf8("이 아이콘을 위 목록으로 끌어다 놓으면 권한이 추가돼요.")));
    auto* drag = visibleNamed(panel, "coach-drag-icon");
    ASSERT_NE(drag, nullptr);
    EXPECT_EQ(drag->size(), QSize(62, 62));
    EXPECT_EQ(drag->accessibleName(), QString::fromUtf8("Quavel 앱 아이콘. 위 목록으로 끌어다 놓으세요."));

    // The close button orders the panel out.
    QAbstractButton* close = nullptr;
    for (auto* b : panel->findChildren<QAbstractButton*>())
      if (b->accessibleName() == QString::fromUtf8("안내 닫기")) close = b;
    ASSERT_NE(close, nullptr);
    close->click();
    settle();
    EXPECT_EQ(coach.panel(), nullptr);
    EXPECT_EQ(panelsOnScreen(), 0);
    coach.show(nullptr);
    settle();
    EXPECT_EQ(panelsOnScreen(), 1);
  }
  // Released: its panel goes with it.
  settle();
  EXPECT_EQ(panelsOnScreen(), 0);
}

TEST(PermissionCoachPanel, CloseAfterTheCoachIsGoneDoesNothing) {
  auto coach = std::make_unique<PermissionCoachPanel>("/opt/Quavel.app", coachFrame, icon(), QStringLiteral("t"));
  coach->show(nullptr);
  settle();
  QPointer<QAbstractButton> close;
  for (auto* b : coach->panel()->findChildren<QAbstractButton*>())
    if (b->accessibleName() == QString::fromUtf8("안내 닫기")) close = b;
  ASSERT_TRUE(close);
  // The coach goes first; its panel is discarded at the next turn of the loop, so
  // a click can still arrive in between.
  coach.reset();
  ASSERT_TRUE(close);
  close->click();
  settle();
  EXPECT_EQ(panelsOnScreen(), 0);
}

TEST(PermissionCoachPanel, DraggingTheBackgroundMovesThePanel) {
  PermissionCoachPanel coach("/opt/Quavel.app", coachFrame, icon(), QStringLiteral("t"));
  coach.show(nullptr);
  settle();
  auto* panel = coach.panel();
  ASSERT_NE(panel, nullptr);
  auto before = panel->pos();
  QTest::mousePress(panel, Qt::LeftButton, {}, QPoint(200, 8));
  QMouseEvent move(QEvent::MouseMove, QPointF(240, 18), panel->mapToGlobal(QPointF(240, 18)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(panel, &move);
  QTest::mouseRelease(panel, Qt::LeftButton, {}, QPoint(240, 18));
  EXPECT_EQ(panel->pos(), before + QPoint(40, 10));
}

TEST(PermissionCoachPanel, TheIconDragsACopyOfTheApplicationsFileURL) {
  ui::PermissionCoachView view("/opt/Quavel.app", icon(), QStringLiteral("t"), [] {});
  view.show();
  settle();
  auto* drag = view.icon();
  QList<QUrl> urls;
  Qt::DropActions actions;
  int drags = 0;
  drag->startDragForTesting = [&](QMimeData* data, Qt::DropActions allowed) {
    ++drags;
    urls = data->urls();
    actions = allowed;
    delete data;
  };
  QTest::mousePress(drag, Qt::LeftButton, {}, QPoint(30, 30));
  ASSERT_EQ(drags, 1);
  ASSERT_EQ(urls.size(), 1);
  EXPECT_EQ(urls[0], QUrl::fromLocalFile(QStringLiteral("/opt/Quavel.app")));
  EXPECT_EQ(actions, Qt::CopyAction);

  // Without a path or without an image a press starts nothing.
  drag->setPath(std::nullopt);
  QTest::mousePress(drag, Qt::LeftButton, {}, QPoint(30, 30));
  drag->setPath("/opt/Quavel.app");
  drag->setImage(QPixmap());
  QTest::mousePress(drag, Qt::LeftButton, {}, QPoint(30, 30));
  EXPECT_EQ(drags, 1);
}

}  // namespace
}  // namespace quavel::testing
