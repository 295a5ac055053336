// The permission coach panel: placement, one panel at a time, the close button
// and the drag of the program's file URL.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDrag>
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
  PermissionCoachPanel coach("/opt/quavel/bin/quavel", coachFrame, icon(), QStringLiteral("t"));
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
    PermissionCoachPanel coach("/opt/quavel/bin/quavel", coachFrame, icon(), QString::fromUtf8("화면 녹화 권한 추가"));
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
  auto coach = std::make_unique<PermissionCoachPanel>("/opt/quavel/bin/quavel", coachFrame, icon(), QStringLiteral("t"));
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
  PermissionCoachPanel coach("/opt/quavel/bin/quavel", coachFrame, icon(), QStringLiteral("t"));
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

// A press on the icon starts a real drag (the platform's drag returns at once on
// the offscreen platform); the QDrag lives until the event loop next turns.
QDrag* pressAndFindDrag(ui::DraggingImageView* view) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(30, 30), view->mapToGlobal(QPointF(30, 30)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view, &press);
  auto drags = view->findChildren<QDrag*>();
  auto* drag = drags.isEmpty() ? nullptr : drags.back();
  return drag;
}

TEST(PermissionCoachPanel, TheIconDragsACopyOfTheProgramsFileURL) {
  const std::string program = "/opt/quavel/bin/quavel";
  ui::PermissionCoachView view(program, icon(), QStringLiteral("t"), [] {});
  view.show();
  settle();
  auto* icon = view.icon();
  auto* drag = pressAndFindDrag(icon);
  ASSERT_NE(drag, nullptr);
  ASSERT_NE(drag->mimeData(), nullptr);
  EXPECT_EQ(drag->mimeData()->urls(), QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(program))});
  EXPECT_EQ(drag->supportedActions(), Qt::CopyAction);
  EXPECT_EQ(drag->defaultAction(), Qt::CopyAction);
  EXPECT_FALSE(drag->pixmap().isNull());
  settle();  // the drag is discarded

  // Without a path or without an image a press starts nothing.
  icon->setPath(std::nullopt);
  EXPECT_EQ(pressAndFindDrag(icon), nullptr);
  icon->setPath(program);
  icon->setImage(QPixmap());
  EXPECT_EQ(pressAndFindDrag(icon), nullptr);
}

}  // namespace
}  // namespace quavel::testing
