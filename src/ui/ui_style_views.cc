// The widgets that only show: the text label in a palette tone, the symbol view and
// the symbol label, the rounded box and the busy indicator.
#include "ui/ui_style.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace quavel::ui {

// Colours are given as tones and resolved for the widget that shows them. The painted widgets
// resolve theirs at each paint, while the text label stores the result in its Qt palette and has
// to apply it again when the tone, the parent or the visibility changes. The symbol label joins a
// symbol and a text under one tone. The busy indicator advances on a timer that showing starts and
// hiding stops.
TextLabel::TextLabel(const QString& text, const QFont& font, Tone tone, bool wrap, QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
  setFont(font);
  setWordWrap(wrap);
  setTextFormat(Qt::PlainText);
  if (wrap) setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  applyTone();
}

void TextLabel::setTone(Tone tone, qreal opacity) {
  tone_ = tone;
  opacity_ = opacity;
  applyTone();
}

void TextLabel::setSelectable(bool selectable) {
  setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard : Qt::NoTextInteraction);
  if (selectable) setCursor(Qt::IBeamCursor);
}

void TextLabel::setTracking(qreal pixels) {
  auto f = font();
  f.setLetterSpacing(QFont::AbsoluteSpacing, pixels);
  setFont(f);
}

void TextLabel::applyTone() {
  auto colour = toneColour(this, tone_, opacity_);
  auto p = palette();
  // Showing a label again usually gives the same colour, and this avoids setting an equal palette.
  // A difference in either role is enough to write both.
  if (p.color(QPalette::WindowText) == colour && p.color(QPalette::Text) == colour) return;
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  setPalette(p);
}

bool TextLabel::event(QEvent* event) {
  // The colour found in the constructor may not suit a later parent, so it is resolved again here.
  // The event still goes on to QLabel, which needs it for its own handling.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) applyTone();
  return QLabel::event(event);
}

SymbolView::SymbolView(Symbol symbol, int width, int height, Tone tone, QWidget* parent)
    : QWidget(parent), symbol_(symbol), tone_(tone) {
  setFixedSize(width, height);
  setAttribute(Qt::WA_TranslucentBackground);
}

void SymbolView::setSymbol(Symbol symbol) {
  symbol_ = symbol;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSymbol(p, QRectF(rect()), symbol_, toneColour(this, tone_));
}

SymbolLabel::SymbolLabel(Symbol symbol, const QString& text, const QFont& font, Tone tone, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  // The symbol is a square as high as the font's ascent: 14 px of ascent gives 14 by 14. It is
  // measured once, from the font passed in.
  auto side = QFontMetrics(font).ascent();
  symbol_ = new SymbolView(symbol, side, side, tone, this);
  label_ = new TextLabel(text, font, tone, false, this);
  layout->addWidget(symbol_, 0, Qt::AlignVCenter);
  layout->addWidget(label_, 1, Qt::AlignVCenter);
}

void SymbolLabel::setTone(Tone tone) {
  symbol_->setTone(tone);
  label_->setTone(tone);
}

RoundedBox::RoundedBox(qreal radius, Tone fillTone, qreal fillOpacity, Tone strokeTone, qreal strokeOpacity,
                       QWidget* parent)
    : QFrame(parent),
      radius_(radius),
      fillTone_(fillTone),
      fillOpacity_(fillOpacity),
      strokeTone_(strokeTone),
      strokeOpacity_(strokeOpacity) {}

void RoundedBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards keeps the 1 px stroke inside the widget: at width 100 the path runs from
  // 0.5 to 99.5 and the stroke covers 0 to 100. On the bare edge its outer half would be cut off.
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(toneColour(this, strokeTone_, strokeOpacity_), 1));
  p.setBrush(toneColour(this, fillTone_, fillOpacity_));
  p.drawRoundedRect(r, radius_, radius_);
}

BusyIndicator::BusyIndicator(int size, QWidget* parent) : QWidget(parent), size_(size), timer_(new QTimer(this)) {
  setFixedSize(size, size);
  timer_->setInterval(80);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    // Wraps from 7 to 0, so a full turn takes 8 steps of 80 ms, or 640 ms.
    phase_ = (phase_ + 1) % 8;
    update();
  });
}

// phase_ is not reset, so the indicator resumes where it stopped.
void BusyIndicator::showEvent(QShowEvent*) { timer_->start(); }
void BusyIndicator::hideEvent(QHideEvent*) { timer_->stop(); }

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  auto c = QRectF(rect()).center();
  auto outer = size_ * 0.46, inner = size_ * 0.24;
  for (int i = 0; i < 8; ++i) {
    auto a = (i * M_PI) / 4;
    // Adding 8 keeps the remainder from going negative: spoke 1 at phase 3 gives 6. The spoke at
    // phase_ has age 0 and opacity 1, and the one before it has age 7 and opacity 0.25.
    auto age = (i - phase_ + 8) % 8;
    // The floor of 1.5 keeps small indicators legible: size 12 would otherwise give 1.32.
    QPen pen(toneColour(this, Tone::text, 0.25 + 0.75 * (7 - age) / 7.0), std::max(1.5, size_ * 0.11), Qt::SolidLine,
             Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(QPointF(c.x() + inner * std::cos(a), c.y() + inner * std::sin(a)),
               QPointF(c.x() + outer * std::cos(a), c.y() + outer * std::sin(a)));
  }
}

}  // namespace quavel::ui
