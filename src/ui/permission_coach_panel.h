#pragma once
// The permission coach panel: a small dark panel near the bottom right of the
// screen, above other windows and never taking focus, with the program's icon to
// drag (the drag carries the file URL of the program, or of its installed
// launcher, as a copy), an upward arrow, a title naming the permission, a one-line
// instruction and a close button. Main thread only.

// First: Qt's "emit" keyword would otherwise break the asio code this reaches.
#include "host/permissions.h"

#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMimeData;
class QMouseEvent;
class QScreen;

namespace quavel::ui {

// The draggable icon. Without a path or an image a press starts no drag.
class DraggingImageView : public QLabel {
 public:
  explicit DraggingImageView(QWidget* parent = nullptr);
  void setPath(std::optional<std::string> path) { path_ = std::move(path); }
  const std::optional<std::string>& path() const { return path_; }
  void setImage(const QPixmap& image);
  const QPixmap& image() const { return image_; }
  // Builds the drag's payload: the file URL of the path, offered for copying only.
  QMimeData* makeDragData() const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::optional<std::string> path_;
  QPixmap image_;
};

class PermissionCoachView : public QWidget {
 public:
  PermissionCoachView(const std::string& path, const QPixmap& icon, const QString& title, std::function<void()> dismiss,
                      QWidget* parent = nullptr);
  DraggingImageView* icon() const { return icon_; }
  static constexpr int width = 420;
  static constexpr int height = 148;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The panel moves when its background is dragged.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  DraggingImageView* icon_;
  QPoint dragOffset_;
  bool moving_ = false;
};

class PermissionCoachPanel {
 public:
  // `panelFrame` is the coach's placement: the panel's frame for a screen's
  // visible frame (bottom-left origin, y upwards).
  using PanelFrame = std::function<ScreenRect(const ScreenRect& visibleFrame)>;

  PermissionCoachPanel(std::string draggedPath, PanelFrame panelFrame, QPixmap icon, QString title);
  // From the coach itself.
  PermissionCoachPanel(const PermissionCoach& coach, QPixmap icon, QString title)
      : PermissionCoachPanel(
            coach.draggedPath(), [coach](const ScreenRect& frame) { return coach.panelFrame(frame); }, std::move(icon),
            std::move(title)) {}
  ~PermissionCoachPanel();
  PermissionCoachPanel(const PermissionCoachPanel&) = delete;
  PermissionCoachPanel& operator=(const PermissionCoachPanel&) = delete;

  // Shows a new panel on that screen (or the primary one, or a 1440 x 900 area at
  // the origin when there is none), replacing the one shown before.
  void show(QScreen* screen);
  // Hides and forgets the shown panel.
  void orderOut();
  // The panel on screen, or none.
  QWidget* panel() const { return panel_; }
  // Where show() places the panel for a visible area in screen coordinates.
  QRect placement(const QRect& visibleArea) const;

 private:
  std::string draggedPath_;
  PanelFrame panelFrame_;
  QPixmap icon_;
  QString title_;
  QPointer<QWidget> panel_;
  std::shared_ptr<PermissionCoachPanel*> self_;
};

}  // namespace quavel::ui
