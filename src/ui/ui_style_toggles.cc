// The toggles: the switch and the check box, which show only the value they are
// given, and the disclosure group whose chevron header shows or hides its content.
#include "ui/ui_style.h"

#include <QFontMetrics>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/ui_style_internal.h"

namespace quavel::ui {

// A click does not change a toggle: it passes the opposite value to the toggled callback, and the
// picture changes once setValue is called with the new one. The switch and the check box add their
// own size and painting to that shared state. The disclosure group instead flips its own flag on a
// click, and its header paints the chevron from that same flag through a pointer.
ValueToggle::ValueToggle(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  installFocusTracker(this);
  setText(text);
  setFont(systemFont(13));
  // Kept uncheckable so that Qt holds no checked state of its own beside on_, which a click would
  // flip without waiting for setValue.
  setCheckable(false);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    // With on_ false this calls toggled(true) and on_ stays false until setValue(true). Without a
    // callback a click does nothing.
    if (toggled) toggled(!on_);
  });
}

void ValueToggle::setValue(bool on) {
  on_ = on;
  // The value is otherwise only painted, so this description carries it to screen readers.
  setAccessibleDescription(on ? QStringLiteral("켬") : QStringLiteral("끔"));
  update();
}

SwitchToggle::SwitchToggle(const QString& text, QWidget* parent) : ValueToggle(text, parent) {}

QSize SwitchToggle::sizeHint() const {
  QFontMetrics fm(font());
  // 38 is the track and 12 the gap before it, the 50 that paintEvent keeps clear of text: a 100 px
  // label asks for 150.
  return {fm.horizontalAdvance(text()) + 12 + 38, std::max(24, fm.height() + 4)};
}

void SwitchToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const auto& palette = Palette::of(this);
  p.setOpacity(isEnabled() ? 1 : 0.45);
  p.setFont(font());
  p.setPen(palette.text);
  p.drawText(rect().adjusted(0, 0, -50, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
  QRectF track(width() - 38, (height() - 22) / 2.0, 38, 22);
  p.setPen(Qt::NoPen);
  p.setBrush(on_ ? palette.accent : withOpacity(palette.text, 0.18));
  p.drawRoundedRect(track, 11, 11);
  p.setBrush(Qt::white);
  // The 18 px knob keeps 2 px from the track's ends. At width 200 the track spans 162 to 200, so
  // the knob starts at 180 when on and at 164 when off.
  auto knobX = on_ ? track.right() - 20 : track.left() + 2;
  p.drawEllipse(QRectF(knobX, track.top() + 2, 18, 18));
  if (showsFocusRing(this)) {
    p.setPen(QPen(palette.accent, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), 13, 13);
  }
}

CheckToggle::CheckToggle(const QString& text, QWidget* parent) : ValueToggle(text, parent) {}

QSize CheckToggle::sizeHint() const {
  QFontMetrics fm(font());
  // The 16 px box and the 8 px gap add up to the 24 at which paintEvent starts the text.
  return {fm.horizontalAdvance(text()) + 16 + 8, std::max(20, fm.height() + 4)};
}

void CheckToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const auto& palette = Palette::of(this);
  p.setOpacity(isEnabled() ? 1 : 0.45);
  QRectF box(0.5, (height() - 16) / 2.0, 16, 16);
  p.setPen(QPen(on_ ? palette.accent : withOpacity(palette.text, 0.35), 1));
  p.setBrush(on_ ? palette.accent : palette.textBackground);
  p.drawRoundedRect(box, 4, 4);
  if (on_) paintSymbol(p, box.adjusted(2, 2, -2, -2), Symbol::checkmark, Qt::white, 1.4);
  if (showsFocusRing(this)) {
    p.setPen(QPen(palette.accent, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(-2, -2, 2, 2), 5, 5);
  }
  p.setFont(font());
  // Set again here because the box and the focus ring leave their own pens in the painter.
  p.setPen(palette.text);
  p.drawText(rect().adjusted(24, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- disclosure group ----

namespace {
class DisclosureHeader : public QAbstractButton {
 public:
  DisclosureHeader(const QString& title, const QFont& font, Tone tint, const bool* expanded, QWidget* parent)
      : QAbstractButton(parent), tint_(tint), expanded_(expanded) {
    installFocusTracker(this);
    setText(title);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 22, fm.height() + 6};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    auto h = height();
    paintSymbol(p, QRectF(0, (h - 12) / 2.0, 12, 12), *expanded_ ? Symbol::chevronDown : Symbol::chevronRight,
                toneColour(this, tint_), 1.3);
    p.setFont(font());
    p.setPen(toneColour(this, Tone::text));
    p.drawText(rect().adjusted(20, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (showsFocusRing(this)) {
      p.setPen(QPen(Palette::of(this).accent, 1));
      p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
  }

 private:
  Tone tint_;
  // Not owned: it points at the group's expanded_, so whoever changes that flag must also repaint
  // this header.
  const bool* expanded_;
};
}  // namespace

DisclosureGroup::DisclosureGroup(const QString& title, const QFont& font, Tone tint, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  header_ = new DisclosureHeader(title, font, tint, &expanded_, this);
  content_ = new QWidget(this);
  contentLayout_ = new QVBoxLayout(content_);
  // 20 matches the text offset in the header's paintEvent, so the content lines up under the
  // title.
  contentLayout_->setContentsMargins(20, 0, 0, 0);
  contentLayout_->setSpacing(8);
  layout->addWidget(header_);
  layout->addWidget(content_);
  // Hidden explicitly, since Qt would otherwise show this child together with the group.
  content_->setVisible(false);
  QObject::connect(header_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
}

// Clicks and direct callers both come through here, which keeps flag, content, description and
// chevron in step. The header reads the flag when it paints, so it needs the update even though
// nothing is passed to it.
void DisclosureGroup::setExpanded(bool expanded) {
  expanded_ = expanded;
  content_->setVisible(expanded);
  header_->setAccessibleDescription(expanded ? QStringLiteral("펼침") : QStringLiteral("접힘"));
  header_->update();
}

}  // namespace quavel::ui
