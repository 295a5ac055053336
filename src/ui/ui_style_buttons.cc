// The buttons: the white button with its focus ring outside the slab, the plain
// button its owner paints, and the borderless text button.
#include "ui/ui_style.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsEffect>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>

#include "ui/ui_style_internal.h"

namespace quavel::ui {

namespace {

// Draws the focus ring outside the button's own rectangle, which a widget's paint
// event cannot reach.
class FocusRingEffect : public QGraphicsEffect {
 public:
  explicit FocusRingEffect(QWidget* button) : button_(button) {}
  // The ring's line is centred 4 px outside the source and is 2 px wide, so it reaches 5 px out.
  // The 7 px margin leaves 2 px for antialiasing; a smaller rectangle would let the ring be
  // clipped.
  QRectF boundingRectFor(const QRectF& rect) const override { return rect.adjusted(-7, -7, 7, 7); }

 protected:
  void draw(QPainter* painter) override {
    drawSource(painter);
    if (!showsFocusRing(button_)) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The same 0.45 that paintEvent() uses for a disabled button, since the effect's painter does
    // not inherit that opacity.
    painter->setOpacity(button_->isEnabled() ? 1.0 : 0.45);
    QPen pen(Palette::of(button_).accent, 2);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // The slab's corner radius is 10, so a ring 4 px further out takes radius 14 to keep an even
    // gap round the corners.
    auto r = sourceBoundingRect(Qt::LogicalCoordinates).adjusted(-4, -4, 4, 4);
    painter->drawRoundedRect(r, 14, 14);
    painter->restore();
  }

 private:
  QWidget* button_;
};

}  // namespace

WhiteButton::WhiteButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFont(systemFont(15, QFont::Medium));
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The widget owns its effect and deletes it, so the back pointer in the effect needs no separate
  // cleanup.
  setGraphicsEffect(new FocusRingEffect(this));
  animation_ = new QVariantAnimation(this);
  animation_->setDuration(120);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  // hoverFill_ follows the running animation, which lets setHovered() start a reversal from the
  // opacity now on screen.
  QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    hoverFill_ = v.toReal();
    update();
  });
}

// Replaces the whole size policy, as setWrap() does, so the later of the two calls decides how
// layouts treat the button.
void WhiteButton::setStretch(bool stretch) {
  setSizePolicy(stretch ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

bool WhiteButton::reduceMotion() { return !QApplication::isEffectEnabled(Qt::UI_General); }

// A press takes effect at once and overrides the hover value, even in mid-animation; on release
// the fill returns to hoverFill_.
qreal WhiteButton::fillOpacity() const { return isDown() ? 0.8 : hoverFill_; }

void WhiteButton::setWrap(int maxWidth) {
  wrapWidth_ = maxWidth;
  auto policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag a layout would not ask heightForWidth(), and wrapped lines would not make
  // the button taller.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setMaximumWidth(maxWidth);
  updateGeometry();
}

int WhiteButton::heightForWidth(int width) const {
  QFontMetrics fm(font());
  // The 40 px are the two 20 px text margins of paintEvent(). A height of 10000 leaves room for
  // the lines to wrap, and the width stays at least 1. Two lines measuring 36 px give 52; one of
  // 18 px gives 34, raised to 44.
  auto textRect = fm.boundingRect(QRect(0, 0, std::max(1, width - 40), 10000), Qt::TextWordWrap | Qt::AlignCenter, text());
  return std::max(44, textRect.height() + 16);
}

QSize WhiteButton::sizeHint() const {
  QFontMetrics fm(font());
  // Text 100 px wide gives 142: 40 for the margins and 2 spare. With a wrap width of 120 that is
  // too wide, so the hint becomes 120 and the text wraps within 80 px.
  auto w = fm.horizontalAdvance(text()) + 40 + 2;
  if (wrapWidth_ > 0 && w > wrapWidth_) return {wrapWidth_, heightForWidth(wrapWidth_)};
  return {w, std::max(44, fm.height())};
}

QSize WhiteButton::minimumSizeHint() const {
  // A wrapping button may shrink to 120 px, or to its hint if that is narrower; without wrapping
  // it may not go below its hint.
  if (wrapWidth_ > 0) return {std::min(sizeHint().width(), 120), 44};
  return sizeHint();
}

void WhiteButton::setHovered(bool hovered) {
  // Enter and HoverEnter can both report one arrival; the second must not restart the animation.
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  qreal target = hovered ? 0.9 : 1.0;
  // Stopped before either branch, or a running animation would overwrite the value set directly
  // under reduced motion.
  animation_->stop();
  if (reduceMotion()) {
    hoverFill_ = target;
    update();
    return;
  }
  animation_->setStartValue(hoverFill_);
  animation_->setEndValue(target);
  animation_->start();
}

bool WhiteButton::event(QEvent* event) {
  // Comes first, so that the focus property is already current when the effect below redraws the
  // ring.
  trackFocusReason(this, event);
  switch (event->type()) {
    case QEvent::Enter:
    case QEvent::HoverEnter: setHovered(true); break;
    case QEvent::Leave:
    case QEvent::HoverLeave: setHovered(false); break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::EnabledChange:
      // The ring lies outside the widget's rectangle, so the effect itself is told to redraw.
      if (graphicsEffect()) graphicsEffect()->update();
      break;
    default: break;
  }
  return QPushButton::event(event);
}

void WhiteButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setOpacity(isEnabled() ? 1.0 : 0.45);
  const auto& palette = Palette::of(this);
  QPainterPath slab;
  slab.addRoundedRect(QRectF(rect()), 10, 10);
  p.fillPath(slab, withOpacity(palette.buttonFill, fillOpacity()));
  p.setPen(palette.buttonText);
  p.setFont(font());
  p.drawText(rect().adjusted(20, 0, -20, 0), Qt::AlignCenter | (wrapWidth_ > 0 ? Qt::TextWordWrap : 0), text());
}

// `paint` is kept and called on each repaint, so it must hold a callable and whatever it refers to
// must outlive the button.
PlainButton::PlainButton(std::function<void(QPainter&, const QRect&, const PlainButton&)> paint, QSize size,
                         QWidget* parent)
    : QAbstractButton(parent), paint_(std::move(paint)), size_(size) {
  installFocusTracker(this);
  setFixedSize(size);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void PlainButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isDown()) p.setOpacity(0.6);
  // The callback shares this painter with the ring below, so it should leave the brush and
  // transform as it found them.
  paint_(p, rect(), *this);
  if (showsFocusRing(this)) {
    p.setOpacity(1);
    p.setPen(QPen(Palette::of(this).accent, 2));
    // Inset by half the 2 px pen, which keeps the whole ring inside the widget, where it is not
    // clipped.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
  }
}

BorderlessButton::BorderlessButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  installFocusTracker(this);
  setFont(systemFont(13));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize BorderlessButton::sizeHint() const {
  QFontMetrics fm(font());
  // Leaves 2 px beside the text and 3 px above and below, room for the 1 px focus ring.
  return {fm.horizontalAdvance(text()) + 4, fm.height() + 6};
}

void BorderlessButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Disabled takes precedence over pressed, and the opacity also applies to the ring drawn below.
  p.setOpacity(isEnabled() ? (isDown() ? 0.6 : 1.0) : 0.45);
  p.setFont(font());
  p.setPen(Palette::of(this).link);
  p.drawText(rect(), Qt::AlignCenter, text());
  if (showsFocusRing(this)) {
    p.setPen(QPen(Palette::of(this).accent, 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  }
}

}  // namespace quavel::ui
