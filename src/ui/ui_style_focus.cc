// Keyboard focus: how focus arrived at a widget, recorded from its events or by a
// shared event filter, decides whether its focus ring is drawn.
#include "ui/ui_style.h"

#include <QEvent>
#include <QFocusEvent>

#include "ui/ui_style_internal.h"

namespace quavel::ui {

bool showsFocusRing(const QWidget* widget) {
  return widget->hasFocus() && widget->property("quavelKeyboardFocus").toBool();
}

void trackFocusReason(QWidget* widget, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    auto reason = static_cast<QFocusEvent*>(event)->reason();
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
    return false;
  }
};
}  // namespace

void installFocusTracker(QWidget* widget) {
  static FocusTracker* tracker = new FocusTracker;
  widget->installEventFilter(tracker);
}

}  // namespace quavel::ui
