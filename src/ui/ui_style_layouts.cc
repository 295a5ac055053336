// The windows' scroll areas and layouts: the thin scroll bar style sheet, and the
// safe way to discard a widget or empty a layout while a signal is being handled.
#include "ui/ui_style.h"

#include <QLayout>
#include <QWidget>

namespace quavel::ui {

QString thinScrollBarStyle() {
  return QStringLiteral(
      "QScrollBar:vertical { width: 8px; background: transparent; margin: 2px 1px 2px 1px; }"
      "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 140); border-radius: 3px; min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
}

void discardWidget(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

void clearLayout(QLayout* layout) {
  while (auto* item = layout->takeAt(0)) {
    if (auto* w = item->widget()) discardWidget(w);
    // A nested layout is its own item.
    if (auto* child = item->layout()) clearLayout(child);
    delete item;
  }
}

}  // namespace quavel::ui
