/*
 * Shows the candidate addresses as buttons in a bubble whose arrow points at the widget it was
 * opened from. The constructor builds the fixed parts and subscribes to the model, and from then
 * on render() brings rows and explanation in line with the model's state. popUp() chooses the
 * side, the position and the arrow's place, and paintEvent() draws from those stored values. The
 * arrow's height is reserved in the layout margins, so margins and painting must agree on
 * arrowOnTop_.
 */
#include "ui/address_picker_popover.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/texts.h"
#include "ui/ui_style.h"

namespace quavel::ui {

std::vector<std::string> AddressPickerPopover::sortedAddresses(const WindowState& state) {
  std::vector<std::string> out;
  for (const auto& [address, interfaceName] : state.vehicleAddresses) out.push_back(address);
  std::sort(out.begin(), out.end());  // plain string order: 192.168.2.10 before 192.168.2.9
  return out;
}

AddressPickerPopover::AddressPickerPopover(WindowModel& model, std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint),
      model_(model),
      dismiss_(std::move(dismiss)) {
  setObjectName(QStringLiteral("address-picker"));
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedWidth(contentWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20 + arrowHeight, 20, 20);
  layout->setSpacing(12);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* title = new TextLabel(QString::fromUtf8(texts::pickerTitle), systemFont(13, QFont::Bold));
  layout->addWidget(title, 0, Qt::AlignLeft);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(12);
  rows_->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(rows_);
  explanation_ = new TextLabel({}, systemFont(14), Tone::secondary, true);
  // 40 is the left and right margin of 20 each, which leaves 300 for the text.
  explanation_->setFixedWidth(contentWidth - 40);
  layout->addWidget(explanation_);
  auto* recheck = new WhiteButton(QString::fromUtf8(texts::pickerRecheck));
  QObject::connect(recheck, &QPushButton::clicked, this, [this] { model_.refreshNetwork(); });
  layout->addWidget(recheck, 0, Qt::AlignLeft);
  subscription_ = std::make_unique<WindowModelSubscription>(model_, [this] { render(); });
  // Fills the rows at once instead of waiting for the first change in the model.
  render();
}

AddressPickerPopover::~AddressPickerPopover() = default;

void AddressPickerPopover::render() {
  const auto& state = model_.state();
  applyAppearance(this, Palette::isDark(state.appearance));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& address : sortedAddresses(state)) rows.emplace_back(address, model_.addressRowTitle(address));
  // Buttons are rebuilt only when an address or title changed, so unrelated model updates leave
  // them in place. rendered_ forces the first pass, when an empty list would equal the empty
  // shownRows_.
  if (!rendered_ || rows != shownRows_) {
    clearLayout(rows_);
    for (const auto& [address, title] : rows) {
      auto* button = new WhiteButton(qs(title));
      button->setWrap(contentWidth - 40);
      // rows is gone by the time of a click, so the handler keeps its own copy of the address.
      auto chosen = address;
      QObject::connect(button, &QPushButton::clicked, this, [this, chosen] {
        model_.setSelectedAddress(chosen);
        if (dismiss_) dismiss_();
      });
      rows_->addWidget(button, 0, Qt::AlignLeft);
    }
    shownRows_ = rows;
  }
  explanation_->setText(QString::fromUtf8(state.vehicleAddresses.empty() ? texts::pickerEmpty : texts::pickerListed));
  rendered_ = true;
  adjustSize();
}

void AddressPickerPopover::popUp(QWidget* anchor) {
  // The placement below relies on width() and height(), so the size must be settled first.
  adjustSize();
  auto anchorRect = QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
  auto* top = anchor->window();
  auto windowRect = QRect(top->mapToGlobal(QPoint(0, 0)), top->size());
  QPoint at(anchorRect.center().x() - width() / 2, anchorRect.bottom() + 2);
  arrowOnTop_ = true;
  // Flips above only when below overflows the window and above fits. In a window from 0 to 699
  // with an anchor from 600 to 629 and a height of 300, below would end at 931, while above starts
  // at 298.
  if (at.y() + height() > windowRect.bottom() && anchorRect.top() - 2 - height() >= windowRect.top()) {
    at.setY(anchorRect.top() - 2 - height());
    arrowOnTop_ = false;
  }
  // The margins add up to the same height on either side, so flipping does not invalidate the
  // position just computed.
  if (auto* layout = this->layout())
    layout->setContentsMargins(20, 20 + (arrowOnTop_ ? arrowHeight : 0), 20, 20 + (arrowOnTop_ ? 0 : arrowHeight));
  if (auto* screen = anchor->screen()) {
    auto area = screen->availableGeometry();
    // std::clamp needs its low bound not to exceed the high one; the inner max ensures that when
    // the popover is wider than the screen area.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
    at.setY(std::min(at.y(), std::max(area.top(), area.bottom() - height())));
  }
  // Uses the final x, so the arrow still aims at the anchor after the popover was shifted. The 24
  // keeps its half-width of 10 clear of the rounded corners: at width 340, an offset of 321
  // becomes 316.
  arrowX_ = std::clamp(anchorRect.center().x() - at.x(), 24, width() - 24);
  move(at);
  show();
  raise();
}

void AddressPickerPopover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the one-pixel outline on pixels, which keeps straight edges
  // sharp.
  QRectF body(0.5, (arrowOnTop_ ? arrowHeight : 0) + 0.5, width() - 1, height() - arrowHeight - 1);
  QPainterPath shape;
  shape.addRoundedRect(body, 10, 10);
  QPainterPath arrow;
  // The arrow's base lies half a pixel inside the body, so the union leaves no line between them.
  auto base = arrowOnTop_ ? arrowHeight + 1.0 : height() - arrowHeight - 1.0;
  auto tip = arrowOnTop_ ? 0.5 : height() - 0.5;
  arrow.moveTo(arrowX_ - arrowHeight, base);
  arrow.lineTo(arrowX_, tip);
  arrow.lineTo(arrowX_ + arrowHeight, base);
  arrow.closeSubpath();
  shape = shape.united(arrow);
  p.fillPath(shape, Palette::of(this).background);
  p.setPen(QPen(toneColour(this, Tone::text, 0.18), 1));
  p.drawPath(shape);
}

void AddressPickerPopover::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A copy: the handler may replace or clear onClosed while it runs.
  auto closed = onClosed;
  if (closed) closed();
}

}  // namespace quavel::ui
