/*
 * Builds the floating panel whose icon the user drags out as a file URL, and manages its lifetime.
 * PermissionCoachPanel creates a fresh PermissionCoachView on each show(), works out its place on
 * the screen and tears it down through orderOut(), which show(), the close button and the
 * destructor share. The view lays out icon, texts and close button as child widgets but paints its
 * background and the arrow itself. A press on the icon starts a copy drag, while a left press on
 * the background moves the window.
 */
#include "ui/permission_coach_panel.h"

#include <QDrag>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/texts.h"
#include "ui/ui_style.h"

namespace quavel::ui {

namespace {
QString u(const char* text) { return QString::fromUtf8(text); }

class WhiteLabel : public QLabel {
 public:
  WhiteLabel(const QString& text, const QFont& font, qreal opacity, bool wrap) : QLabel(text) {
    setFont(font);
    setWordWrap(wrap);
    setTextFormat(Qt::PlainText);
    auto p = palette();
    QColor c(Qt::white);
    c.setAlphaF(opacity);
    p.setColor(QPalette::WindowText, c);
    setPalette(p);
    if (wrap) setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  }
};
}  // namespace

DraggingImageView::DraggingImageView(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setCursor(Qt::OpenHandCursor);
}

void DraggingImageView::setImage(const QPixmap& image) {
  image_ = image;
  if (image.isNull()) {
    clear();
    return;
  }
  // Scaled proportionally to fit the view, up or down.
  auto dpr = devicePixelRatioF();
  // Scaled in device pixels and then tagged with the ratio: a 62-wide view at ratio 2 gets 124
  // pixels drawn 62 wide. The result fits the size at this call; a later resize does not rescale
  // it.
  auto scaled = image.scaled(size() * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(dpr);
  setPixmap(scaled);
}

// Needs a path, which mousePressEvent checks first. The caller owns the result until
// QDrag::setMimeData takes it over.
QMimeData* DraggingImageView::makeDragData() const {
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QString::fromStdString(*path_))});
  return data;
}

void DraggingImageView::mousePressEvent(QMouseEvent* event) {
  // Without a path or an image the press starts nothing and goes no further.
  if (!path_ || image_.isNull() || event->button() != Qt::LeftButton) {
    // An ignored press would travel on to PermissionCoachView and start moving the panel.
    event->accept();
    return;
  }
  // Deleted by Qt once the drag has ended.
  auto* drag = new QDrag(this);
  drag->setMimeData(makeDragData());
  drag->setPixmap(pixmap().isNull() ? image_ : pixmap());
  drag->setHotSpot(QPoint(0, 0));
  drag->exec(Qt::CopyAction, Qt::CopyAction);
}

PermissionCoachView::PermissionCoachView(const std::string& path, const QPixmap& icon, const QString& title,
                                         std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent) {
  loadFonts();
  setFixedSize(width, height);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(20, 16, 20, 16);
  row->setSpacing(18);
  icon_ = new DraggingImageView;
  // Fixed before setImage below, which scales to the view's current size.
  icon_->setFixedSize(62, 62);
  icon_->setObjectName(QStringLiteral("coach-drag-icon"));
  icon_->setAccessibleName(u(texts::coachIconLabel));
  icon_->setPath(path);
  icon_->setImage(icon);
  // Which file the icon stands for.
  icon_->setToolTip(QString::fromStdString(path));
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  // An empty widget that reserves the arrow's slot in the row; paintEvent finds it by its object
  // name and draws there.
  auto* arrow = new QWidget;
  arrow->setFixedSize(30, 30);
  row->addWidget(arrow, 0, Qt::AlignVCenter);
  arrow->installEventFilter(this);
  arrow->setObjectName(QStringLiteral("coach-arrow"));
  auto* texts = new QWidget;
  auto* column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(5);
  column->addWidget(new WhiteLabel(title, systemFont(15, QFont::DemiBold), 1.0, false));
  column->addWidget(new WhiteLabel(u(texts::coachInstruction), systemFont(13), 0.75, true));
  // The stretch gives the texts what the rest leaves: 420 - 40 (margins) - 62 - 30 - 20 - 3 * 18
  // (gaps) = 214.
  row->addWidget(texts, 1, Qt::AlignVCenter);
  auto* close = new PlainButton(
      [](QPainter& p, const QRect& r, const PlainButton&) {
        QColor c(Qt::white);
        c.setAlphaF(0.7);
        paintSymbol(p, QRectF(r).adjusted(4, 4, -4, -4), Symbol::xmark, c, 1.4);
      },
      QSize(20, 20));
  close->setAccessibleName(u(texts::coachClose));
  close->setToolTip(u(texts::coachClose));
  close->setFocusPolicy(Qt::NoFocus);
  QObject::connect(close, &QAbstractButton::clicked, this, [dismiss] {
    if (dismiss) dismiss();
  });
  row->addWidget(close, 0, Qt::AlignVCenter);
}

void PermissionCoachView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 18, 18);
  // Adding 0.5 before the cast rounds to nearest: 219.3 becomes 219 here, and the edge's 40.8
  // becomes 41.
  p.fillPath(shape, QColor(0, 0, 0, static_cast<int>(0.86 * 255 + 0.5)));
  // The edge lies inside the shape.
  p.setPen(QPen(QColor(255, 255, 255, static_cast<int>(0.16 * 255 + 0.5)), 1));
  // A 1-wide pen straddles its path, so half a unit of inset keeps the whole stroke within the
  // widget; the radius shrinks by the same half to follow the corner.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 17.5, 17.5);
  // The upward arrow, in its slot beside the icon.
  if (auto* arrow = findChild<QWidget*>(QStringLiteral("coach-arrow"))) {
    QColor c(Qt::white);
    c.setAlphaF(0.9);
    paintSymbol(p, QRectF(arrow->geometry()), Symbol::arrowUp, c, 1.3);
  }
}

void PermissionCoachView::mousePressEvent(QMouseEvent* event) {
  // Embedded in another widget, the view stays put; a press of another button also ends a move.
  moving_ = event->button() == Qt::LeftButton && isWindow();
  if (moving_) dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
  event->accept();
}

void PermissionCoachView::mouseMoveEvent(QMouseEvent* event) {
  // moving_ stays set after the release, so the button must still be held as well.
  if (moving_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - dragOffset_);
  event->accept();
}

PermissionCoachPanel::PermissionCoachPanel(std::string draggedPath, PanelFrame panelFrame, QPixmap icon, QString title)
    : draggedPath_(std::move(draggedPath)),
      panelFrame_(std::move(panelFrame)),
      icon_(std::move(icon)),
      title_(std::move(title)),
      self_(std::make_shared<PermissionCoachPanel*>(this)) {}

// The shared pointer is cleared first because the panel outlives this object until deleteLater
// runs; a click arriving in between then finds no coach to call.
PermissionCoachPanel::~PermissionCoachPanel() {
  *self_ = nullptr;
  orderOut();
}

void PermissionCoachPanel::orderOut() {
  if (!panel_) return;
  auto* panel = panel_.data();
  panel_ = nullptr;
  panel->hide();
  // Not deleted at once, since this may run inside the click signal of the panel's own close
  // button.
  panel->deleteLater();
}

QRect PermissionCoachPanel::placement(const QRect& visibleArea) const {
  // The coach measures from the bottom left with y upwards; a screen's area here
  // runs from the top left downwards, so the frame is flipped inside the area.
  ScreenRect visible{double(visibleArea.x()), 0, double(visibleArea.width()), double(visibleArea.height())};
  auto frame = panelFrame_(visible);
  // For an area of 1512 x 919 at the origin and a frame 96 above the bottom and 148 high, the top
  // is 919 - 244 = 675. The area's y is added only here, as the coach was given 0 for it.
  auto top = visibleArea.y() + visibleArea.height() - (frame.y + frame.height);
  return QRect(qRound(frame.x), qRound(top), qRound(frame.width), qRound(frame.height));
}

void PermissionCoachPanel::show(QScreen* screen) {
  orderOut();
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect visible = screen ? screen->availableGeometry() : QRect(0, 0, 1440, 900);
  // The close callback holds a weak handle, so it neither keeps the coach's pointer alive nor
  // reaches a destroyed coach.
  std::weak_ptr<PermissionCoachPanel*> weak = self_;
  auto* panel = new PermissionCoachView(draggedPath_, icon_, title_, [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->orderOut();
  });
  panel->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                        Qt::NoDropShadowWindowHint);
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  panel->setAttribute(Qt::WA_TranslucentBackground);
  panel->setFocusPolicy(Qt::NoFocus);
  panel->setGeometry(placement(visible));
  panel->show();
  panel->raise();
  // The panel has no parent widget, so orderOut() relies on this pointer to delete it.
  panel_ = panel;
}

}  // namespace quavel::ui
