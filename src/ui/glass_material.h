#pragma once
// The translucent panel material of the main window. Linux window systems offer
// no common one, so it is drawn here: the window's own content behind the panel
// (the wallpaper) softly blurred, the panel tint laid over it, a rounded edge and
// a soft drop shadow.

#include <QImage>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace quavel::ui {

// A box blur of three passes (close to a Gaussian of about `radius`).
QImage blurred(const QImage& image, int radius);

// Paints a soft shadow of a rounded rectangle: `colour` (with its alpha), blurred by
// `radius`, moved by `offset`.
void paintShadow(QPainter& painter, const QRectF& rect, qreal cornerRadius, const QColor& colour, qreal radius,
                 QPointF offset);

// The panel: the blurred backdrop the owner hands it, a tint of Palette.panel at
// the given opacity, clipped to a rounded rectangle and stroked with the
// foreground colour at 0.12.
class GlassPanel : public QWidget {
 public:
  explicit GlassPanel(QWidget* parent = nullptr);
  // The part of the window behind the panel, at the panel's size.
  void setBackdrop(const QImage& behind);
  static constexpr qreal cornerRadius = 14;
  static constexpr qreal tintOpacity = 0.88;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage backdrop_;
};

}  // namespace quavel::ui
