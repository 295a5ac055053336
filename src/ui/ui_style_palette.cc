// The palette: the window colours of the light and the dark appearance, how a
// window takes one on (applyAppearance) and the tones widgets resolve from it.
#include "ui/ui_style.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPalette>

#include "ui/ui_style_internal.h"

namespace quavel {

namespace {

constexpr const char* kDarkProperty = "quavelDark";

Palette makeLight() {
  Palette p;
  p.background = QColor(0xEC, 0xEC, 0xEC);
  p.panel = p.background;
  p.text = QColor(0, 0, 0, 217);
  // Half-transparent black and the bright system orange read well on white only;
  // the light glass is darker (the wallpaper shows through), so both are deeper
  // here: the secondary text at 62 % and a deep shade of the same orange.
  p.secondary = QColor(0, 0, 0, 158);
  p.warning = QColor(0x84, 0x42, 0x00);
  p.noticeEdge = QColor(0x84, 0x42, 0x00, 217);
  p.link = QColor(0x00, 0x50, 0xC0);
  p.buttonFill = p.text;
  p.buttonText = p.background;
  p.accent = QColor(0x00, 0x7A, 0xFF);
  p.textBackground = QColor(0xFF, 0xFF, 0xFF);
  p.green = QColor(0x28, 0xCD, 0x41);
  return p;
}

Palette makeDark() {
  Palette p;
  p.background = QColor(0x32, 0x32, 0x32);
  p.panel = p.background;
  p.text = QColor(255, 255, 255, 217);
  // 60 %: at 55 % it falls under 4.5:1 on the relaunch notice's orange tint.
  p.secondary = QColor(255, 255, 255, 153);
  p.warning = QColor(0xFF, 0x9F, 0x0A);
  p.noticeEdge = QColor(0xFF, 0x9F, 0x0A, 153);
  // The system blue is too dark for text on the dark panel: a lighter tint of it.
  p.link = QColor(0x4D, 0xA3, 0xFF);
  p.buttonFill = p.text;
  p.buttonText = p.background;
  p.accent = QColor(0x0A, 0x84, 0xFF);
  p.textBackground = QColor(0x1E, 0x1E, 0x1E);
  p.green = QColor(0x32, 0xD7, 0x4B);
  return p;
}

// Colours with transparency laid over the window background, for Qt's own widgets.
QColor flatten(const QColor& c, const QColor& under) {
  auto a = c.alphaF();
  return QColor::fromRgbF(c.redF() * a + under.redF() * (1 - a), c.greenF() * a + under.greenF() * (1 - a),
                          c.blueF() * a + under.blueF() * (1 - a));
}

}  // namespace

const Palette& Palette::light() {
  static const Palette p = makeLight();
  return p;
}

const Palette& Palette::dark() {
  static const Palette p = makeDark();
  return p;
}

bool Palette::isDark(AppearancePreference appearance) {
  switch (appearance) {
    case AppearancePreference::light: return false;
    case AppearancePreference::dark: return true;
    case AppearancePreference::system: break;
  }
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

const Palette& Palette::of(const QWidget* widget) {
  for (auto* w = widget; w; w = w->parentWidget())
    if (w->isWindow() || !w->parentWidget()) return forDark(w->property(kDarkProperty).toBool());
  return light();
}

void applyAppearance(QWidget* window, bool dark) {
  const auto& p = Palette::forDark(dark);
  auto changed = window->property(kDarkProperty).toBool() != dark || !window->property(kDarkProperty).isValid();
  window->setProperty(kDarkProperty, dark);
  if (!changed) return;
  QPalette qp;
  auto text = flatten(p.text, p.background);
  qp.setColor(QPalette::Window, p.background);
  qp.setColor(QPalette::WindowText, text);
  qp.setColor(QPalette::Base, p.textBackground);
  qp.setColor(QPalette::AlternateBase, flatten(withOpacity(p.text, 0.05), p.background));
  qp.setColor(QPalette::Text, text);
  qp.setColor(QPalette::Button, dark ? QColor(0x4A, 0x4A, 0x4A) : QColor(0xFA, 0xFA, 0xFA));
  qp.setColor(QPalette::ButtonText, text);
  qp.setColor(QPalette::BrightText, Qt::white);
  qp.setColor(QPalette::Highlight, p.accent);
  qp.setColor(QPalette::HighlightedText, Qt::white);
  qp.setColor(QPalette::PlaceholderText, flatten(p.secondary, p.background));
  qp.setColor(QPalette::ToolTipBase, p.textBackground);
  qp.setColor(QPalette::ToolTipText, text);
  qp.setColor(QPalette::Light, dark ? QColor(0x5A, 0x5A, 0x5A) : Qt::white);
  qp.setColor(QPalette::Midlight, dark ? QColor(0x48, 0x48, 0x48) : QColor(0xE0, 0xE0, 0xE0));
  qp.setColor(QPalette::Mid, dark ? QColor(0x40, 0x40, 0x40) : QColor(0xB8, 0xB8, 0xB8));
  qp.setColor(QPalette::Dark, dark ? QColor(0x20, 0x20, 0x20) : QColor(0x9A, 0x9A, 0x9A));
  qp.setColor(QPalette::Shadow, Qt::black);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    qp.setColor(QPalette::Disabled, role, flatten(p.secondary, p.background));
  window->setPalette(qp);
  // The style's widgets have no meta-objects of their own: found as QLabels.
  for (auto* label : window->findChildren<QLabel*>())
    if (auto* text = dynamic_cast<ui::TextLabel*>(label)) text->applyTone();
  for (auto* w : window->findChildren<QWidget*>()) w->update();
  window->update();
}

namespace ui {

QColor toneColour(const QWidget* widget, Tone tone, qreal opacity) {
  const auto& p = Palette::of(widget);
  QColor c;
  switch (tone) {
    case Tone::text: c = p.text; break;
    case Tone::secondary: c = p.secondary; break;
    case Tone::warning: c = p.warning; break;
    case Tone::noticeEdge: c = p.noticeEdge; break;
    case Tone::buttonText: c = p.buttonText; break;
    case Tone::green: c = p.green; break;
    case Tone::white: c = Qt::white; break;
    case Tone::error:
      // The pale red is made for the dark panel; on the light one it would be
      // unreadable (contrast about 1.6:1), so the light appearance takes a deep
      // shade of the same hue (5:1 on the light glass).
      c = &p == &Palette::dark() ? QColor::fromRgbF(1.0, 171.0 / 255.0, 161.0 / 255.0) : QColor(0xA8, 0x24, 0x18);
      break;
    case Tone::textBackground: c = p.textBackground; break;
    case Tone::tint: c = &p == &Palette::dark() ? QColor(Qt::white) : p.text; break;
  }
  return withOpacity(c, opacity);
}

}  // namespace ui
}  // namespace quavel
