/*
 * Supplies the look of the windows: colours, fonts, vector symbols and hand-painted controls. The
 * appearance is a property on the top-level window, written by applyAppearance and looked up
 * through Palette::of, so custom controls pick their colours while painting and need just a
 * repaint after a switch. Text labels are different: they keep their colour in their own QPalette
 * and have to be toned again. Keyboard focus travels the same way, since focus events set a
 * property on the widget and the paint code asks showsFocusRing. Fonts are registered once, on
 * first use, which needs an existing application object.
 */
#include "ui/ui_style.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGraphicsEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPalette>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace quavel {

namespace {

// Read from the top-level window. A window that never got the property reads as false, which means
// light.
constexpr const char* kDarkProperty = "quavelDark";

Palette makeLight() {
  Palette p;
  p.background = QColor(0xEC, 0xEC, 0xEC);
  p.panel = p.background;
  // Alpha 217 of 255 is about 85 % opacity.
  p.text = QColor(0, 0, 0, 217);
  // Half-transparent black and the bright system orange read well on white only;
  // the light glass is darker (the wallpaper shows through), so both are deeper
  // here: the secondary text at 62 % and a deep shade of the same orange.
  p.secondary = QColor(0, 0, 0, 158);
  p.warning = QColor(0x84, 0x42, 0x00);
  p.noticeEdge = QColor(0x84, 0x42, 0x00, 217);
  p.link = QColor(0x00, 0x50, 0xC0);
  // Buttons invert the page: the slab takes the text colour and its title takes the background
  // colour, so in the light appearance the slab is dark.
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

// Scales the alpha the colour already has instead of replacing it: text at 217/255 with opacity
// 0.05 ends at about 0.043.
QColor withOpacity(QColor c, qreal opacity) {
  c.setAlphaF(c.alphaF() * opacity);
  return c;
}

// Colours with transparency laid over the window background, for Qt's own widgets.
QColor flatten(const QColor& c, const QColor& under) {
  // Weighted mix by the top colour's alpha; the result is opaque. Black at 217/255 over 0xEC gives
  // 236 * 38/255, about 35 per channel.
  auto a = c.alphaF();
  return QColor::fromRgbF(c.redF() * a + under.redF() * (1 - a), c.greenF() * a + under.greenF() * (1 - a),
                          c.blueF() * a + under.blueF() * (1 - a));
}

}  // namespace

const Palette& Palette::light() {
  // One instance for the whole run, so its address identifies the appearance. toneColour relies on
  // the same property of dark() when it compares addresses, so a copied Palette would not be
  // recognised there.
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
  // Reached for the system preference: the application palette counts as dark when its window
  // colour has a lightness below 128 on the 0 to 255 scale.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

const Palette& Palette::of(const QWidget* widget) {
  // Climbs to the enclosing window and reads the property there; a value set on an inner widget
  // has no effect. A widget that has not been put into its window yet is its own top and usually
  // answers light.
  for (auto* w = widget; w; w = w->parentWidget())
    if (w->isWindow() || !w->parentWidget()) return forDark(w->property(kDarkProperty).toBool());
  // Reached for a null widget alone, since the climb from any other ends at a widget without a
  // parent.
  return light();
}

void applyAppearance(QWidget* window, bool dark) {
  const auto& p = Palette::forDark(dark);
  // An unset property also reads as false, so without the validity test the first switch to light
  // would look like no change and the window would never get its palette.
  auto changed = window->property(kDarkProperty).toBool() != dark || !window->property(kDarkProperty).isValid();
  // Stored before the labels are toned below, because applyTone finds its colours through this
  // property.
  window->setProperty(kDarkProperty, dark);
  if (!changed) return;
  QPalette qp;
  // Qt's stock widgets get opaque colours, mixed in advance with the window background, while the
  // custom controls paint with the translucent originals.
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
  // Has to follow the calls above: setColor without a group writes the disabled group as well and
  // would overwrite these entries.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    qp.setColor(QPalette::Disabled, role, flatten(p.secondary, p.background));
  // Child widgets inherit this palette, except for roles they set themselves. TextLabel sets its
  // two text roles, which is why the labels are visited one by one afterwards.
  window->setPalette(qp);
  // The widgets of this file have no meta-objects of their own: found as QLabels.
  for (auto* label : window->findChildren<QLabel*>())
    if (auto* text = dynamic_cast<ui::TextLabel*>(label)) text->applyTone();
  // Custom controls look up their colours in paintEvent, so scheduling a repaint is enough to
  // switch them.
  for (auto* w : window->findChildren<QWidget*>()) w->update();
  window->update();
}

namespace ui {

namespace {
// Family names used even when loading fails; Qt then substitutes a font of its own choice.
QString gSans = QStringLiteral("Noto Sans CJK KR");
QString gMono = QStringLiteral("Noto Sans Mono CJK KR");
}  // namespace

bool loadFonts() {
  // The static initialiser runs once per process and its result is kept, even a failure. The first
  // call has to come after the application object exists, because QFontDatabase depends on it.
  static const bool loaded = [] {
    bool any = false;
    QStringList families;
    for (const char* file : {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                             "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"}) {
      auto id = QFontDatabase::addApplicationFont(QString::fromUtf8(file));
      // A negative id means the file could not be loaded. The other file may still work, and one
      // success is enough to skip the lookup by name below.
      if (id < 0) continue;
      any = true;
      families += QFontDatabase::applicationFontFamilies(id);
    }
    // Without the files, fontconfig may still know the families by name.
    if (!any) families = QFontDatabase::families();
    for (const auto& f : families) {
      if (f == QLatin1String("Noto Sans CJK KR")) gSans = f;
      if (f == QLatin1String("Noto Sans Mono CJK KR")) gMono = f;
    }
    // Answers for the sans family alone; a missing monospace family does not turn the result
    // false.
    return families.contains(QStringLiteral("Noto Sans CJK KR"));
  }();
  return loaded;
}

QString sansFamily() {
  loadFonts();
  return gSans;
}

QString monoFamily() {
  loadFonts();
  return gMono;
}

QFont systemFont(int size, QFont::Weight weight, bool mono) {
  QFont f(mono ? monoFamily() : sansFamily());
  // Pixels, not points: the layout numbers in this file are pixels too, so text and boxes keep
  // their proportions whatever the font DPI.
  f.setPixelSize(size);
  f.setWeight(weight);
  f.setStyleStrategy(QFont::PreferAntialias);
  if (mono) f.setStyleHint(QFont::Monospace);
  return f;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Declared ahead because constructors below call it, while its definition stands with the focus
// code near the end.
void installFocusTracker(QWidget* widget);

// Resolves the tone against the appearance of the widget's window at the moment of the call, so a
// stored result goes stale when the appearance changes or the widget moves to another window.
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
  // The caller's opacity multiplies the tone's own alpha: light secondary text is at 62 %, so 0.5
  // gives about 31 %.
  return withOpacity(c, opacity);
}

// ---- symbols ----

namespace {

// Turns a line into the closed outline of its stroke, so that it can be subtracted from a filled
// shape.
QPainterPath strokeOf(const QPainterPath& path, qreal width) {
  QPainterPathStroker s;
  s.setWidth(width);
  s.setCapStyle(Qt::RoundCap);
  s.setJoinStyle(Qt::RoundJoin);
  return s.createStroke(path);
}

QPainterPath checkPath(const QRectF& r) {
  QPainterPath p;
  p.moveTo(r.left() + r.width() * 0.18, r.top() + r.height() * 0.52);
  p.lineTo(r.left() + r.width() * 0.42, r.top() + r.height() * 0.76);
  p.lineTo(r.left() + r.width() * 0.84, r.top() + r.height() * 0.26);
  return p;
}

// Angles follow Qt: degrees from three o'clock, counter-clockwise when positive, so a negative
// span runs clockwise. Moving to the start first keeps the path from drawing a line from the
// origin.
QPainterPath arcPath(const QPointF& c, qreal radius, qreal startDeg, qreal spanDeg) {
  QPainterPath p;
  QRectF box(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  p.arcMoveTo(box, startDeg);
  p.arcTo(box, startDeg, spanDeg);
  return p;
}

QPainterPath arrowHead(const QPointF& tip, qreal angleDeg, qreal size) {
  // A chevron whose tip points along angleDeg (0 = right, 90 = up, screen y down).
  auto rad = angleDeg * M_PI / 180.0;
  // The sine is negated because screen y grows downwards: 90 degrees gives (0, -1), which is up.
  QPointF dir(std::cos(rad), -std::sin(rad));
  QPointF normal(-dir.y(), dir.x());
  QPainterPath p;
  // Both wings start size behind the tip and 0.8 * size to the side, about 39 degrees off the
  // axis.
  p.moveTo(tip - dir * size + normal * size * 0.8);
  p.lineTo(tip);
  p.lineTo(tip - dir * size - normal * size * 0.8);
  return p;
}

}  // namespace

// Draws inside the largest centred square of the box, with coordinates as fractions of its side,
// so a symbol scales without distortion. A 20 by 12 box gives side 12, starting 4 from the left.
// The painter's state is saved and restored around the drawing, and an opacity the caller has set
// still applies.
void paintSymbol(QPainter& painter, const QRectF& box, Symbol symbol, const QColor& colour, qreal weight) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  auto side = std::min(box.width(), box.height());
  QRectF r(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
  // The minimum keeps small symbols legible: side 12 would give 1.02 and is raised to 1.2, while
  // side 20 gives 1.7. The weight multiplies afterwards, so it thickens small symbols too.
  auto lw = std::max(1.2, side * 0.085) * weight;
  QPen pen(colour, lw, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  auto c = r.center();
  auto inset = [&](qreal f) { return r.adjusted(side * f, side * f, -side * f, -side * f); };
  switch (symbol) {
    case Symbol::display: {
      QRectF screen(r.left() + side * 0.06, r.top() + side * 0.14, side * 0.88, side * 0.58);
      painter.drawRoundedRect(screen, side * 0.07, side * 0.07);
      painter.drawLine(QPointF(c.x(), screen.bottom()), QPointF(c.x(), r.top() + side * 0.84));
      painter.drawLine(QPointF(c.x() - side * 0.2, r.top() + side * 0.86), QPointF(c.x() + side * 0.2, r.top() + side * 0.86));
      break;
    }
    case Symbol::accessibility: {
      painter.drawEllipse(inset(0.06));
      painter.setBrush(colour);
      // The head is filled without an outline, which would enlarge the dot by half the pen width;
      // the pen comes back for the limbs.
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(QPointF(c.x(), r.top() + side * 0.27), side * 0.075, side * 0.075);
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      painter.drawLine(QPointF(r.left() + side * 0.27, r.top() + side * 0.41), QPointF(r.right() - side * 0.27, r.top() + side * 0.41));
      painter.drawLine(QPointF(c.x(), r.top() + side * 0.41), QPointF(c.x(), r.top() + side * 0.58));
      painter.drawLine(QPointF(c.x(), r.top() + side * 0.58), QPointF(c.x() - side * 0.13, r.top() + side * 0.76));
      painter.drawLine(QPointF(c.x(), r.top() + side * 0.58), QPointF(c.x() + side * 0.13, r.top() + side * 0.76));
      break;
    }
    case Symbol::checkmark: painter.drawPath(checkPath(inset(0.05))); break;
    case Symbol::checkmarkCircleFill: {
      QPainterPath disc;
      disc.addEllipse(inset(0.04));
      // The tick is cut out of the disc rather than painted on it, so whatever lies behind shows
      // through and no second colour is needed.
      painter.fillPath(disc.subtracted(strokeOf(checkPath(inset(0.22)), lw * 1.1)), colour);
      break;
    }
    case Symbol::circle: painter.drawEllipse(inset(0.08)); break;
    case Symbol::lockFill: {
      QRectF body(r.left() + side * 0.18, r.top() + side * 0.44, side * 0.64, side * 0.48);
      QPainterPath p;
      p.addRoundedRect(body, side * 0.08, side * 0.08);
      painter.fillPath(p, colour);
      QPainterPath shackle;
      shackle.moveTo(r.left() + side * 0.31, body.top());
      shackle.lineTo(r.left() + side * 0.31, r.top() + side * 0.3);
      // Runs clockwise over the top from the left side to the right. The arc's box is centred at
      // 0.1 + 0.2 = 0.3 of the side, exactly where the straight leg ends, so the two join without
      // a step.
      shackle.arcTo(QRectF(r.left() + side * 0.31, r.top() + side * 0.1, side * 0.38, side * 0.4), 180, -180);
      shackle.lineTo(r.left() + side * 0.69, body.top());
      painter.drawPath(shackle);
      break;
    }
    case Symbol::wifi: {
      QPointF base(c.x(), r.top() + side * 0.82);
      // Quarter arcs from 45 to 135 degrees, opening upwards around the dot. The largest radius is
      // 0.66 * 0.95 = 0.627 of the side, so from the base at 0.82 it peaks at about 0.19, inside
      // the square.
      for (qreal radius : {side * 0.22, side * 0.44, side * 0.66}) painter.drawPath(arcPath(base, radius * 0.95, 45, 90));
      painter.setBrush(colour);
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(base, side * 0.07, side * 0.07);
      break;
    }
    case Symbol::gearshape: {
      QPainterPath gear;
      const int teeth = 8;
      auto outer = side * 0.46, inner = side * 0.36;
      // Sixteen steps of 22.5 degrees alternate between the outer and the inner radius. Taking
      // 0.08 radians off both ends of a step leaves room for the sloped flanks between tooth and
      // gap.
      for (int i = 0; i < teeth * 2; ++i) {
        auto a0 = (i * M_PI) / teeth;
        auto a1 = ((i + 1) * M_PI) / teeth;
        auto rad = (i % 2 == 0) ? outer : inner;
        QPointF p0(c.x() + rad * std::cos(a0 + 0.08), c.y() + rad * std::sin(a0 + 0.08));
        QPointF p1(c.x() + rad * std::cos(a1 - 0.08), c.y() + rad * std::sin(a1 - 0.08));
        if (i == 0) gear.moveTo(p0); else gear.lineTo(p0);
        gear.lineTo(p1);
      }
      gear.closeSubpath();
      QPainterPath hole;
      hole.addEllipse(c, side * 0.15, side * 0.15);
      painter.fillPath(gear.subtracted(hole), colour);
      break;
    }
    case Symbol::arrowClockwiseCircleFill: {
      QPainterPath disc;
      disc.addEllipse(inset(0.04));
      // Covers 300 of the 360 degrees, starting just left of the top, so a 60-degree gap keeps the
      // ring open.
      auto arc = arcPath(c, side * 0.24, 100, -300);
      auto end = arc.currentPosition();
      QPainterPath cut = strokeOf(arc, lw * 1.1);
      cut = cut.united(strokeOf(arrowHead(QPointF(c.x() - side * 0.04, c.y() - side * 0.24), 180, side * 0.1), lw * 1.1));
      Q_UNUSED(end);
      painter.fillPath(disc.subtracted(cut), colour);
      break;
    }
    case Symbol::arrowUp: {
      painter.drawLine(QPointF(c.x(), r.top() + side * 0.1), QPointF(c.x(), r.bottom() - side * 0.08));
      painter.drawPath(arrowHead(QPointF(c.x(), r.top() + side * 0.1), 90, side * 0.32));
      break;
    }
    case Symbol::xmark: {
      auto q = inset(0.2);
      painter.drawLine(q.topLeft(), q.bottomRight());
      painter.drawLine(q.topRight(), q.bottomLeft());
      break;
    }
    case Symbol::network: {
      auto g = inset(0.06);
      painter.drawEllipse(g);
      painter.drawEllipse(QRectF(c.x() - side * 0.2, g.top(), side * 0.4, g.height()));
      painter.drawLine(QPointF(g.left(), c.y()), QPointF(g.right(), c.y()));
      break;
    }
    case Symbol::docTextMagnifyingglass: {
      QRectF doc(r.left() + side * 0.12, r.top() + side * 0.06, side * 0.6, side * 0.82);
      painter.drawRoundedRect(doc, side * 0.06, side * 0.06);
      for (int i = 0; i < 3; ++i) {
        auto y = doc.top() + side * (0.2 + 0.14 * i);
        painter.drawLine(QPointF(doc.left() + side * 0.12, y), QPointF(doc.right() - side * 0.14, y));
      }
      QPointF lens(r.left() + side * 0.66, r.top() + side * 0.66);
      painter.setBrush(Palette::light().background);
      painter.drawEllipse(lens, side * 0.16, side * 0.16);
      painter.drawLine(lens + QPointF(side * 0.12, side * 0.12), QPointF(r.right() - side * 0.04, r.bottom() - side * 0.04));
      break;
    }
    case Symbol::arrowTriangle2Circlepath: {
      auto rad = side * 0.34;
      // Two clockwise arcs of 140 degrees, from 160 to 20 and from -20 to -160, which leave a
      // 40-degree gap on either side for the heads.
      auto upper = arcPath(c, rad, 160, -140);
      auto lower = arcPath(c, rad, -20, -140);
      painter.drawPath(upper);
      painter.drawPath(lower);
      // The head follows the tangent at the arc's end: moving clockwise that is the end angle
      // minus 90, so 20 gives -70 here, and -160 gives -250, the same as 110, for the lower arc.
      painter.drawPath(arrowHead(upper.currentPosition(), -70, side * 0.14));
      painter.drawPath(arrowHead(lower.currentPosition(), 110, side * 0.14));
      break;
    }
    case Symbol::paintbrush: {
      painter.drawLine(QPointF(r.right() - side * 0.12, r.top() + side * 0.1), QPointF(c.x() - side * 0.04, c.y() + side * 0.08));
      QPainterPath tip;
      tip.moveTo(c.x() - side * 0.02, c.y() + side * 0.04);
      tip.quadTo(QPointF(c.x() - side * 0.32, c.y() + side * 0.02), QPointF(r.left() + side * 0.1, r.bottom() - side * 0.08));
      tip.quadTo(QPointF(c.x() + side * 0.02, c.y() + side * 0.38), QPointF(c.x() + side * 0.06, c.y() + side * 0.12));
      tip.closeSubpath();
      painter.fillPath(tip, colour);
      break;
    }
    case Symbol::chevronRight: {
      // The tip lies 0.14 right of the centre and the wings start 0.26 behind it, at -0.12, so the
      // chevron looks centred.
      painter.drawPath(arrowHead(QPointF(c.x() + side * 0.14, c.y()), 0, side * 0.26));
      break;
    }
    case Symbol::chevronDown: {
      painter.drawPath(arrowHead(QPointF(c.x(), c.y() + side * 0.14), -90, side * 0.26));
      break;
    }
  }
  painter.restore();
}

QIcon symbolIcon(Symbol symbol, const QColor& colour, int size) {
  QIcon icon;
  // One pixmap for normal and one for double-density screens: size 16 gives 16 and 32 pixels.
  for (int scale : {1, 2}) {
    QPixmap pm(size * scale, size * scale);
    // Set before the painter opens, so both passes draw in the same logical coordinates and just
    // the sharpness differs.
    pm.setDevicePixelRatio(scale);
    // A new pixmap has undefined content, so it is cleared before the symbol is drawn.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintSymbol(p, QRectF(0, 0, size, size), symbol, colour);
    // Painting has to end before the icon takes the pixmap.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

// ---- labels ----

TextLabel::TextLabel(const QString& text, const QFont& font, Tone tone, bool wrap, QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
  setFont(font);
  setWordWrap(wrap);
  // Without this QLabel guesses the format, and a message that happens to look like markup would
  // be rendered instead of shown literally.
  setTextFormat(Qt::PlainText);
  // Makes the hinted height a lower bound, so a tight layout does not squeeze wrapped lines.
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
  // Absolute spacing adds this many pixels between characters, whatever the font size.
  f.setLetterSpacing(QFont::AbsoluteSpacing, pixels);
  setFont(f);
}

void TextLabel::applyTone() {
  auto colour = toneColour(this, tone_, opacity_);
  auto p = palette();
  // This runs on show, on reparenting and on appearance changes. Leaving early when both roles
  // already match avoids a needless palette change and its repaint.
  if (p.color(QPalette::WindowText) == colour && p.color(QPalette::Text) == colour) return;
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  setPalette(p);
}

bool TextLabel::event(QEvent* event) {
  // At construction the label may not be in its window yet and may have taken the wrong
  // appearance. Joining a parent or being shown corrects it before the first paint.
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
  // The tone is resolved at each paint, so unlike TextLabel this widget stores no colour that
  // could go stale.
  paintSymbol(p, QRectF(rect()), symbol_, toneColour(this, tone_));
}

SymbolLabel::SymbolLabel(Symbol symbol, const QString& text, const QFont& font, Tone tone, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  // The symbol's square takes the font's ascent, so it grows with the text beside it.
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

// ---- white button ----

namespace {

// Draws the focus ring outside the button's own rectangle, which a widget's paint
// event cannot reach.
class FocusRingEffect : public QGraphicsEffect {
 public:
  explicit FocusRingEffect(QWidget* button) : button_(button) {}
  // The ring's centre line lies 4 pixels out and its 2-pixel pen reaches 5; a margin of 7 keeps it
  // and its smoothing from being cut off.
  QRectF boundingRectFor(const QRectF& rect) const override { return rect.adjusted(-7, -7, 7, 7); }

 protected:
  void draw(QPainter* painter) override {
    drawSource(painter);
    if (!showsFocusRing(button_)) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Same value as in the button's paintEvent, so ring and button dim together.
    painter->setOpacity(button_->isEnabled() ? 1.0 : 0.45);
    QPen pen(Palette::of(button_).accent, 2);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    auto r = sourceBoundingRect(Qt::LogicalCoordinates).adjusted(-4, -4, 4, 4);
    // The slab's corner radius of 10 plus the 4-pixel offset, which keeps both curves concentric.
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
  // The button takes ownership of the effect, so the effect's pointer back to the button does not
  // outlive it.
  setGraphicsEffect(new FocusRingEffect(this));
  animation_ = new QVariantAnimation(this);
  animation_->setDuration(120);
  animation_->setEasingCurve(QEasingCurve::OutCubic);
  // The animation changes nothing but hoverFill_; the repaint then picks it up through
  // fillOpacity.
  QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    hoverFill_ = v.toReal();
    update();
  });
}

void WhiteButton::setStretch(bool stretch) {
  // Replaces the whole size policy, so calling it after setWrap would drop the height-for-width
  // flag that wrapping depends on.
  setSizePolicy(stretch ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

bool WhiteButton::reduceMotion() { return !QApplication::isEffectEnabled(Qt::UI_General); }

// Pressing overrides the hover fade; otherwise the value moves between 1.0 at rest and 0.9 under
// the pointer.
qreal WhiteButton::fillOpacity() const { return isDown() ? 0.8 : hoverFill_; }

// Switches from a fixed size to one whose height depends on the width. A maxWidth of zero or less
// would not count as wrapping in the painting and size code.
void WhiteButton::setWrap(int maxWidth) {
  wrapWidth_ = maxWidth;
  auto policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setMaximumWidth(maxWidth);
  updateGeometry();
}

int WhiteButton::heightForWidth(int width) const {
  QFontMetrics fm(font());
  // The 40 pixels are the two 20-pixel side margins of paintEvent and have to change with them.
  // The lower bound of 1 keeps the rectangle valid for very narrow widths, and 10000 leaves room
  // for any number of lines.
  auto textRect = fm.boundingRect(QRect(0, 0, std::max(1, width - 40), 10000), Qt::TextWordWrap | Qt::AlignCenter, text());
  // Text 20 high would need 36 and gets the minimum of 44; text 44 high gets 60.
  return std::max(44, textRect.height() + 16);
}

QSize WhiteButton::sizeHint() const {
  QFontMetrics fm(font());
  // Margins of 40 plus 2 spare pixels: text 100 wide asks for 142.
  auto w = fm.horizontalAdvance(text()) + 40 + 2;
  if (wrapWidth_ > 0 && w > wrapWidth_) return {wrapWidth_, heightForWidth(wrapWidth_)};
  return {w, std::max(44, fm.height())};
}

QSize WhiteButton::minimumSizeHint() const {
  // A wrapping button may shrink to 120 pixels or less, since its title can break; one that does
  // not wrap keeps its full hint.
  if (wrapWidth_ > 0) return {std::min(sizeHint().width(), 120), 44};
  return sizeHint();
}

void WhiteButton::setHovered(bool hovered) {
  // Enter and HoverEnter can both arrive for one pointer move; without this test the second would
  // restart the fade.
  if (hovered_ == hovered) return;
  hovered_ = hovered;
  qreal target = hovered ? 0.9 : 1.0;
  animation_->stop();
  if (reduceMotion()) {
    hoverFill_ = target;
    update();
    return;
  }
  // Starts from the current value, so turning back halfway does not jump: leaving at 0.94 fades
  // from 0.94 to 1.0.
  animation_->setStartValue(hoverFill_);
  animation_->setEndValue(target);
  animation_->start();
}

bool WhiteButton::event(QEvent* event) {
  // Comes before the switch, so the reason for the focus is already recorded when the effect is
  // asked to redraw. This class overrides event and therefore needs no separate event filter.
  trackFocusReason(this, event);
  switch (event->type()) {
    case QEvent::Enter:
    case QEvent::HoverEnter: setHovered(true); break;
    case QEvent::Leave:
    case QEvent::HoverLeave: setHovered(false); break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::EnabledChange:
      // The ring lies outside the button's rectangle, so the effect itself has to be refreshed to
      // cover that area.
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
  // The side margins match the 40 pixels in heightForWidth and sizeHint; if they differed, lines
  // would break elsewhere than measured.
  p.drawText(rect().adjusted(20, 0, -20, 0), Qt::AlignCenter | (wrapWidth_ > 0 ? Qt::TextWordWrap : 0), text());
}

// The appearance comes entirely from the callback, which is called unchecked on every paint, so it
// must not be empty.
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
  paint_(p, rect(), *this);
  if (showsFocusRing(this)) {
    // Undoes the dimming of a pressed button, so the ring stays at full strength.
    p.setOpacity(1);
    p.setPen(QPen(Palette::of(this).accent, 2));
    // An inset of 1 with a 2-pixel pen keeps the ring inside the widget, where painting is not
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
  return {fm.horizontalAdvance(text()) + 4, fm.height() + 6};
}

void BorderlessButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setOpacity(isEnabled() ? (isDown() ? 0.6 : 1.0) : 0.45);
  p.setFont(font());
  p.setPen(Palette::of(this).link);
  p.drawText(rect(), Qt::AlignCenter, text());
  if (showsFocusRing(this)) {
    p.setPen(QPen(Palette::of(this).accent, 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  }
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
  // The half-pixel inset centres the 1-pixel outline on whole pixels; on the bare edge half of it
  // would be clipped.
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(toneColour(this, strokeTone_, strokeOpacity_), 1));
  p.setBrush(toneColour(this, fillTone_, fillOpacity_));
  p.drawRoundedRect(r, radius_, radius_);
}

BusyIndicator::BusyIndicator(int size, QWidget* parent) : QWidget(parent), size_(size), timer_(new QTimer(this)) {
  setFixedSize(size, size);
  timer_->setInterval(80);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    // Eight steps of 80 ms make one turn in 640 ms.
    phase_ = (phase_ + 1) % 8;
    update();
  });
}

// The timer runs while the widget is shown, so a hidden indicator causes no wake-ups.
void BusyIndicator::showEvent(QShowEvent*) { timer_->start(); }
void BusyIndicator::hideEvent(QHideEvent*) { timer_->stop(); }

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  auto c = QRectF(rect()).center();
  auto outer = size_ * 0.46, inner = size_ * 0.24;
  for (int i = 0; i < 8; ++i) {
    auto a = (i * M_PI) / 4;
    // Adding 8 keeps the remainder from going negative. With phase_ 3, spoke 3 has age 0 and full
    // opacity, while spoke 2 has age 7 and opacity 0.25.
    auto age = (i - phase_ + 8) % 8;
    QPen pen(toneColour(this, Tone::text, 0.25 + 0.75 * (7 - age) / 7.0), std::max(1.5, size_ * 0.11), Qt::SolidLine,
             Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(QPointF(c.x() + inner * std::cos(a), c.y() + inner * std::sin(a)),
               QPointF(c.x() + outer * std::cos(a), c.y() + outer * std::sin(a)));
  }
}

// ---- toggles ----

SwitchToggle::SwitchToggle(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  installFocusTracker(this);
  setText(text);
  setFont(systemFont(13));
  // Keeps Qt from flipping a checked state on its own. A click just reports the wanted value
  // through toggled, and the picture changes when setValue is called, so a refused change leaves
  // the switch as it was.
  setCheckable(false);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    if (toggled) toggled(!on_);
  });
}

void SwitchToggle::setValue(bool on) {
  on_ = on;
  // The button is not checkable, so assistive tools get its state from this description instead.
  setAccessibleDescription(on ? QStringLiteral("켬") : QStringLiteral("끔"));
  update();
}

QSize SwitchToggle::sizeHint() const {
  QFontMetrics fm(font());
  // The 12-pixel gap and the 38-pixel track make the 50 pixels that paintEvent keeps free of text.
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
  // The knob is 18 wide and stays 2 pixels from either end. In a widget 200 wide the track runs
  // from 162 to 200, so the knob starts at 164 when off and at 180 when on.
  auto knobX = on_ ? track.right() - 20 : track.left() + 2;
  p.drawEllipse(QRectF(knobX, track.top() + 2, 18, 18));
  if (showsFocusRing(this)) {
    p.setPen(QPen(palette.accent, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), 13, 13);
  }
}

CheckToggle::CheckToggle(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  installFocusTracker(this);
  setText(text);
  setFont(systemFont(13));
  setCheckable(false);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Same contract as SwitchToggle: the click asks for the opposite value, and on_ moves in
  // setValue alone.
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    if (toggled) toggled(!on_);
  });
}

void CheckToggle::setValue(bool on) {
  on_ = on;
  setAccessibleDescription(on ? QStringLiteral("켬") : QStringLiteral("끔"));
  update();
}

QSize CheckToggle::sizeHint() const {
  QFontMetrics fm(font());
  // Box and gap add up to 24, the offset at which paintEvent starts the text.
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
  // The tick gets a 12-pixel square, where the minimum stroke of 1.2 applies; the weight raises it
  // to 1.68.
  if (on_) paintSymbol(p, box.adjusted(2, 2, -2, -2), Symbol::checkmark, Qt::white, 1.4);
  if (showsFocusRing(this)) {
    p.setPen(QPen(palette.accent, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(-2, -2, 2, 2), 5, 5);
  }
  p.setFont(font());
  p.setPen(palette.text);
  p.drawText(rect().adjusted(24, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---- disclosure group ----

namespace {
class DisclosureHeader : public QAbstractButton {
 public:
  // Takes a pointer to the group's flag instead of a copy, so there is no second state to keep in
  // step. The flag has to outlive the header, and whoever changes it has to repaint the header.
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
  // Equals the offset of the header's title, so the content lines up under the text and not under
  // the chevron.
  contentLayout_->setContentsMargins(20, 0, 0, 0);
  contentLayout_->setSpacing(8);
  layout->addWidget(header_);
  layout->addWidget(content_);
  content_->setVisible(false);
  QObject::connect(header_, &QAbstractButton::clicked, this, [this] { setExpanded(!expanded_); });
}

void DisclosureGroup::setExpanded(bool expanded) {
  expanded_ = expanded;
  // A hidden widget takes no space in the layout, so the group closes up when it is collapsed.
  content_->setVisible(expanded);
  header_->setAccessibleDescription(expanded ? QStringLiteral("펼침") : QStringLiteral("접힘"));
  header_->update();
}

// ---- focus ----

bool showsFocusRing(const QWidget* widget) {
  // Both conditions count: the widget has focus now, and the keyboard brought it there. A mouse
  // click gives focus without a ring.
  return widget->hasFocus() && widget->property("quavelKeyboardFocus").toBool();
}

void trackFocusReason(QWidget* widget, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    auto reason = static_cast<QFocusEvent*>(event)->reason();
    // Focus that comes back when the window is activated has another reason, so it stores false
    // and shows no ring until the next keyboard move.
    widget->setProperty("quavelKeyboardFocus", reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                                                    reason == Qt::ShortcutFocusReason);
  } else if (event->type() == QEvent::FocusOut) {
    widget->setProperty("quavelKeyboardFocus", false);
  }
}

namespace {
class FocusTracker : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (auto* w = qobject_cast<QWidget*>(watched)) trackFocusReason(w, event);
    // Returning false lets the event go on to the widget; the filter just observes.
    return false;
  }
};
}  // namespace

void installFocusTracker(QWidget* widget) {
  // One tracker serves every widget, since what it learns is stored as a property on the widget
  // itself. It has no parent and lives until the process ends.
  static FocusTracker* tracker = new FocusTracker;
  widget->installEventFilter(tracker);
}

QString thinScrollBarStyle() {
  // Side margins of 1 pixel leave a handle 6 wide, so a radius of 3 rounds its ends fully.
  // Zero-height line controls remove the arrow buttons.
  return QStringLiteral(
      "QScrollBar:vertical { width: 8px; background: transparent; margin: 2px 1px 2px 1px; }"
      "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 140); border-radius: 3px; min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
}

// ---- layouts ----

void discardWidget(QWidget* widget) {
  if (!widget) return;
  // Hidden before it loses its parent, because a widget without one is a top-level window and must
  // not appear as such.
  widget->hide();
  widget->setParent(nullptr);
  // Deletion waits for the event loop, so a widget may be discarded from within its own signal
  // handler. Detaching it above already takes it out of searches through the old parent.
  widget->deleteLater();
}

void clearLayout(QLayout* layout) {
  // Taking index 0 moves the rest up and hands the item to this loop, which ends when the layout
  // returns null.
  while (auto* item = layout->takeAt(0)) {
    if (auto* w = item->widget()) discardWidget(w);
    // A nested layout is its own item.
    if (auto* child = item->layout()) clearLayout(child);
    // Frees the wrapper of a widget, a spacer, or the nested layout itself, which has been emptied
    // by then.
    delete item;
  }
}

}  // namespace ui
}  // namespace quavel
