// The symbol images the windows use, drawn as vector paths at any size, and the
// icons made from them.
#include "ui/ui_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace quavel::ui {

namespace {

// Turns a line into the filled outline of its stroke, so that it can be subtracted from a disc; a
// line drawn with a pen cannot be cut out of a path.
QPainterPath strokeOf(const QPainterPath& path, qreal width) {
  QPainterPathStroker s;
  s.setWidth(width);
  s.setCapStyle(Qt::RoundCap);
  s.setJoinStyle(Qt::RoundJoin);
  return s.createStroke(path);
}

QPainterPath checkPath(const QRectF& r) {
  QPainterPath p;
  // In a 100 px square at the origin the points are (18, 52), (42, 76) and (84, 26). The path
  // stays open, for a pen or strokeOf() to give it width.
  p.moveTo(r.left() + r.width() * 0.18, r.top() + r.height() * 0.52);
  p.lineTo(r.left() + r.width() * 0.42, r.top() + r.height() * 0.76);
  p.lineTo(r.left() + r.width() * 0.84, r.top() + r.height() * 0.26);
  return p;
}

// Angles are in degrees, counter-clockwise from the right, and a negative span runs clockwise. The
// path's current position afterwards is the arc's end, where arrow heads can be attached.
QPainterPath arcPath(const QPointF& c, qreal radius, qreal startDeg, qreal spanDeg) {
  QPainterPath p;
  QRectF box(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  // Starts the path on the arc itself; without it arcTo() would first draw a line from the origin.
  p.arcMoveTo(box, startDeg);
  p.arcTo(box, startDeg, spanDeg);
  return p;
}

QPainterPath arrowHead(const QPointF& tip, qreal angleDeg, qreal size) {
  // A chevron whose tip points along angleDeg (0 = right, 90 = up, screen y down).
  auto rad = angleDeg * M_PI / 180.0;
  // The sine is negated because y grows downwards: 90 degrees gives (0, -1), which is up on the
  // screen.
  QPointF dir(std::cos(rad), -std::sin(rad));
  QPointF normal(-dir.y(), dir.x());
  QPainterPath p;
  // Each arm ends `size` behind the tip and 0.8 of it to the side. A tip at (50, 10) with angle 90
  // and size 32 has arms ending at (75.6, 42) and (24.4, 42).
  p.moveTo(tip - dir * size + normal * size * 0.8);
  p.lineTo(tip);
  p.lineTo(tip - dir * size - normal * size * 0.8);
  return p;
}

}  // namespace

void paintSymbol(QPainter& painter, const QRectF& box, Symbol symbol, const QColor& colour, qreal weight) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The symbol keeps its proportions in the largest centred square: a 40 x 20 box draws it 20 px
  // wide with 10 px free on either side.
  auto side = std::min(box.width(), box.height());
  QRectF r(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
  // Lines scale with the symbol but stay at least 1.2 px before the weight applies. A side of 20
  // gives 1.7; a side of 10 would give 0.85 and takes 1.2.
  auto lw = std::max(1.2, side * 0.085) * weight;
  QPen pen(colour, lw, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  auto c = r.center();
  // Takes a fraction of the side off each edge, so inset(0.05) leaves 90 % of the square.
  auto inset = [&](qreal f) { return r.adjusted(side * f, side * f, -side * f, -side * f); };
  switch (symbol) {
    case Symbol::display: {
      QRectF screen(r.left() + side * 0.06, r.top() + side * 0.14, side * 0.88, side * 0.58);
      painter.drawRoundedRect(screen, side * 0.07, side * 0.07);
      // The stem stops 2 % of the side above the foot; the round caps and the line width close
      // that gap.
      painter.drawLine(QPointF(c.x(), screen.bottom()), QPointF(c.x(), r.top() + side * 0.84));
      painter.drawLine(QPointF(c.x() - side * 0.2, r.top() + side * 0.86), QPointF(c.x() + side * 0.2, r.top() + side * 0.86));
      break;
    }
    case Symbol::accessibility: {
      painter.drawEllipse(inset(0.06));
      painter.setBrush(colour);
      // With no pen the head keeps its exact radius instead of growing by half a line width. The
      // pen has to come back for the limbs.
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
      // The check mark is a hole rather than a second colour, so whatever lies behind the symbol
      // shows through it.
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
      // The arc's box is centred at 0.3 of the side, where the left leg ends. From 180 degrees, a
      // span of -180 goes clockwise over the top and comes down at 0.69, exactly above the right
      // leg.
      shackle.arcTo(QRectF(r.left() + side * 0.31, r.top() + side * 0.1, side * 0.38, side * 0.4), 180, -180);
      shackle.lineTo(r.left() + side * 0.69, body.top());
      painter.drawPath(shackle);
      break;
    }
    case Symbol::wifi: {
      QPointF base(c.x(), r.top() + side * 0.82);
      // The arcs share the dot's centre and run from 45 to 135 degrees, symmetric about straight
      // up. For a side of 100 the radii are 20.9, 41.8 and 62.7.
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
      // Sixteen steps of 22.5 degrees alternate between the outer and inner radius. Each adds two
      // points, drawn in by 0.08 radians from the step's ends, so the edges between teeth and gaps
      // slope instead of running straight to the centre.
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
      // From 100 degrees, 300 clockwise ends at -200, the same as 160, which leaves a 60 degree
      // opening in the circle.
      auto arc = arcPath(c, side * 0.24, 100, -300);
      auto end = arc.currentPosition();
      QPainterPath cut = strokeOf(arc, lw * 1.1);
      // Arc and head overlap, so they are united into one shape before being cut from the disc.
      cut = cut.united(strokeOf(arrowHead(QPointF(c.x() - side * 0.04, c.y() - side * 0.24), 180, side * 0.1), lw * 1.1));
      Q_UNUSED(end);
      painter.fillPath(disc.subtracted(cut), colour);
      break;
    }
    case Symbol::arrowUp: {
      painter.drawLine(QPointF(c.x(), r.top() + side * 0.1), QPointF(c.x(), r.bottom() - side * 0.08));
      // The tip coincides with the top of the shaft, and the round joins merge the two.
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
      // Full height but only 0.4 of the side wide, this ellipse reads as a meridian; the line
      // below is the equator.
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
      // The lens is filled to cover the page's edge and text line behind it, so it has to be drawn
      // after them.
      painter.setBrush(Palette::light().background);
      painter.drawEllipse(lens, side * 0.16, side * 0.16);
      // Starts about 0.17 of the side from the lens centre, just beyond its 0.16 radius, so the
      // handle meets the rim without entering the glass.
      painter.drawLine(lens + QPointF(side * 0.12, side * 0.12), QPointF(r.right() - side * 0.04, r.bottom() - side * 0.04));
      break;
    }
    case Symbol::arrowTriangle2Circlepath: {
      auto rad = side * 0.34;
      // Both arcs run clockwise, the upper from 160 to 20 degrees and the lower from -20 to -160,
      // which leaves 40 degree gaps at the left and right.
      auto upper = arcPath(c, rad, 160, -140);
      auto lower = arcPath(c, rad, -20, -140);
      painter.drawPath(upper);
      painter.drawPath(lower);
      // A clockwise arc heads 90 degrees below its end angle: 20 - 90 is -70 here, and -160 - 90
      // is -250, or 110, for the lower one.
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
      // The filled tip overlaps the end of the handle, so no gap shows between the two.
      painter.fillPath(tip, colour);
      break;
    }
    case Symbol::chevronRight: {
      // The tip sits 0.14 of the side right of centre and the arms reach back 0.26, to 0.12 left
      // of it, so the chevron looks centred.
      painter.drawPath(arrowHead(QPointF(c.x() + side * 0.14, c.y()), 0, side * 0.26));
      break;
    }
    case Symbol::chevronDown: {
      painter.drawPath(arrowHead(QPointF(c.x(), c.y() + side * 0.14), -90, side * 0.26));
      break;
    }
  }
  // Gives the caller back its own pen, brush and hints; each case leaves by break so that this is
  // reached.
  painter.restore();
}

QIcon symbolIcon(Symbol symbol, const QColor& colour, int size) {
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap pm(size * scale, size * scale);
    // Set before painting, so both passes draw in the same size x size coordinates. For size 16
    // the pixmaps are 16 and 32 pixels wide, and the second is the sharper one for high-density
    // screens.
    pm.setDevicePixelRatio(scale);
    // A new pixmap's contents are undefined; clearing it also keeps the icon's surroundings
    // transparent.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintSymbol(p, QRectF(0, 0, size, size), symbol, colour);
    // The painter must let go of the pixmap before the icon takes its copy.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace quavel::ui
