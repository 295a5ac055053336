#pragma once
// What the pieces of the style share and the windows do not see: a colour at a
// fraction of its opacity, and the focus tracker of the controls drawn here.

#include <QColor>

class QWidget;

namespace quavel {

// `c` with its alpha multiplied by `opacity`.
inline QColor withOpacity(QColor c, qreal opacity) {
  c.setAlphaF(c.alphaF() * opacity);
  return c;
}

namespace ui {

// Records how focus arrives at `widget` (see showsFocusRing()) with a shared event
// filter, for controls that do not call trackFocusReason() from their own event().
void installFocusTracker(QWidget* widget);

}  // namespace ui
}  // namespace quavel
