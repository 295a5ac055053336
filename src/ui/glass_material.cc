/*
 * Draws the panel material with QImage and QPainter alone. Shadow and panel share one blur of
 * three box passes: the shadow blurs a filled shape on each call, while the panel blurs its
 * backdrop once when it is handed over and keeps the result, so a repaint only scales and tints
 * it.
 */
#include "ui/glass_material.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <vector>

#include "ui/ui_style.h"

namespace quavel::ui {

namespace {

// One horizontal and one vertical running-sum pass over premultiplied pixels.
void boxPass(QImage& img, int radius) {
  if (radius <= 0) return;
  const int w = img.width(), h = img.height();
  std::vector<int> sum(4);
  // Holds the row or column as it was, since set() overwrites pixels that later windows still
  // read.
  std::vector<QRgb> line(std::max(w, h));
  auto run = [&](auto get, auto set, int n) {
    for (int i = 0; i < n; ++i) line[i] = get(i);
    int acc[4] = {0, 0, 0, 0};
    auto at = [&](int i) { return line[std::clamp(i, 0, n - 1)]; };
    for (int i = -radius; i <= radius; ++i) {
      auto p = at(i);
      acc[0] += qAlpha(p), acc[1] += qRed(p), acc[2] += qGreen(p), acc[3] += qBlue(p);
    }
    const int span = 2 * radius + 1;
    for (int i = 0; i < n; ++i) {
      set(i, qRgba(acc[1] / span, acc[2] / span, acc[3] / span, acc[0] / span));
      // Slides the window from i to i + 1. With radius 2 the span is 5: at i = 0 it covers -2 to
      // 2, counting the edge pixel three times, and the step drops -2 and adds 3.
      auto out = at(i - radius), in = at(i + radius + 1);
      acc[0] += qAlpha(in) - qAlpha(out), acc[1] += qRed(in) - qRed(out);
      acc[2] += qGreen(in) - qGreen(out), acc[3] += qBlue(in) - qBlue(out);
    }
  };
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    run([&](int i) { return row[i]; }, [&](int i, QRgb v) { row[i] = v; }, w);
  }
  for (int x = 0; x < w; ++x) {
    run([&](int i) { return reinterpret_cast<const QRgb*>(img.constScanLine(i))[x]; },
        [&](int i, QRgb v) { reinterpret_cast<QRgb*>(img.scanLine(i))[x] = v; }, h);
  }
}

}  // namespace

QImage blurred(const QImage& image, int radius) {
  if (image.isNull()) return image;
  // Premultiplied, so transparent pixels add no colour. If the format already matches, the pixels
  // are shared until scanLine() detaches them, which leaves the caller's image unchanged.
  auto img = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Radius 6 gives passes of 2, reaching 6 pixels together; below 6 the pass is 1, so even 0 blurs
  // a little.
  auto pass = std::max(1, radius / 3);
  for (int i = 0; i < 3; ++i) boxPass(img, pass);
  return img;
}

void paintShadow(QPainter& painter, const QRectF& rect, qreal cornerRadius, const QColor& colour, qreal radius,
                 QPointF offset) {
  auto margin = static_cast<int>(radius * 2);
  QImage shape(static_cast<int>(rect.width()) + 2 * margin, static_cast<int>(rect.height()) + 2 * margin,
               QImage::Format_ARGB32_Premultiplied);
  shape.fill(Qt::transparent);
  {
    QPainter p(&shape);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(margin, margin, rect.width(), rect.height()), cornerRadius, cornerRadius);
  }
  // A shadow's radius is about twice the blur's standard deviation.
  auto soft = blurred(shape, static_cast<int>(radius));
  // Takes the margin off again: rect at (100, 50), offset (0, 8) and margin 24 put the image at
  // (76, 34).
  painter.drawImage(rect.topLeft() + offset - QPointF(margin, margin), soft);
}

GlassPanel::GlassPanel(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

void GlassPanel::setBackdrop(const QImage& behind) {
  // Blurred at a quarter of the size: the same softness for a sixteenth of the work.
  auto small = behind.scaled(std::max(1, behind.width() / 4), std::max(1, behind.height() / 4), Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation);
  // 6 pixels here are about 24 at full size. A null image stays null, and paintEvent() then draws
  // the tint alone.
  backdrop_ = blurred(small, 6);
  update();
}

void GlassPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
  p.setClipPath(shape);
  if (!backdrop_.isNull()) p.drawImage(QRectF(rect()), backdrop_);
  const auto& palette = Palette::of(this);
  auto tint = palette.panel;
  tint.setAlphaF(tintOpacity);
  p.fillPath(shape, tint);
  p.setClipping(false);
  p.setPen(QPen(toneColour(this, Tone::text, 0.12), 1));
  p.setBrush(Qt::NoBrush);
  // Inset by half a pixel, the pen of width 1 stays inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
}

}  // namespace quavel::ui
