#pragma once
// The small visual building blocks the windows share: the colour palette in its
// light and dark appearance, the fonts (Noto Sans CJK, loaded explicitly so that
// every Korean text has its glyphs on every platform plugin), the symbol images
// drawn by us, the white button style and a few plain widgets. Main thread only.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "ui/window_model.h"

class QPainter;
class QVariantAnimation;
class QTimer;
class QVBoxLayout;

namespace quavel {

// The seven colours of the main window, with a few more for the settings window
// and the text buttons. Windows resolve them for their own appearance; a widget
// finds its window's with Palette::of(). Every text colour stands out from the
// panel or window behind it by at least 4.5:1, in both appearances.
struct Palette {
  QColor background;  // the window's backdrop and the address picker's background
  QColor panel;       // the tint laid over the glass panel
  QColor text;        // the default foreground
  QColor secondary;   // subtitles, explanations, detail lines
  QColor warning;     // the driving warning and the relaunch notice
  QColor noticeEdge;  // the relaunch notice's border
  QColor link;        // the titles of borderless (text) buttons
  QColor buttonFill;  // the white button's fill: the inverse of the window
  QColor buttonText;
  QColor accent;      // focus rings and switches
  QColor textBackground;  // behind text that can be read at length (the report preview)
  QColor green;           // a completed check

  static const Palette& light();
  static const Palette& dark();
  static const Palette& forDark(bool dark) { return dark ? Palette::dark() : Palette::light(); }
  // The appearance a preference gives; `system` follows the desktop's colours.
  static bool isDark(AppearancePreference appearance);
  // The palette of the window that holds `widget` (see applyAppearance()).
  static const Palette& of(const QWidget* widget);
};

// Marks a top-level widget dark or light and gives its standard widgets a
// matching Qt palette; every custom widget inside then draws with Palette::of().
void applyAppearance(QWidget* window, bool dark);

namespace ui {

// Loads Noto Sans CJK into the application's font database once (idempotent).
// Returns false when the fonts are not installed; the platform's fonts are used then.
bool loadFonts();
QString sansFamily();
QString monoFamily();
// The system font of the given size (pixels, which the window's points are on a
// standard-density screen) and weight; `mono` is the monospaced design.
QFont systemFont(int size, QFont::Weight weight = QFont::Normal, bool mono = false);

// The symbol images the windows use, drawn as vector paths.
enum class Symbol {
  display,
  accessibility,
  checkmark,
  checkmarkCircleFill,
  circle,
  lockFill,
  wifi,
  gearshape,
  arrowClockwiseCircleFill,
  arrowUp,
  xmark,
  network,
  docTextMagnifyingglass,
  arrowTriangle2Circlepath,
  paintbrush,
  chevronRight,
  chevronDown,
};
void paintSymbol(QPainter& painter, const QRectF& box, Symbol symbol, const QColor& colour, qreal weight = 1.0);
QIcon symbolIcon(Symbol symbol, const QColor& colour, int size = 18);

// Which palette colour a widget draws with; resolved at paint time so an
// appearance change needs no rebuild.
// `tint`: white on the dark panel, the text colour on the light one (a white
// chevron would vanish there).
enum class Tone { text, secondary, warning, noticeEdge, buttonText, green, white, error, textBackground, tint };
QColor toneColour(const QWidget* widget, Tone tone, qreal opacity = 1.0);

// A text label whose colour follows the window's palette.
class TextLabel : public QLabel {
 public:
  TextLabel(const QString& text, const QFont& font, Tone tone = Tone::text, bool wrap = false, QWidget* parent = nullptr);
  void setTone(Tone tone, qreal opacity = 1.0);
  Tone tone() const { return tone_; }
  void setSelectable(bool selectable);
  // Letter tracking in pixels.
  void setTracking(qreal pixels);
  // Takes the colour of the tone in the window's current palette.
  void applyTone();

 protected:
  bool event(QEvent* event) override;

 private:

  Tone tone_;
  qreal opacity_ = 1.0;
};

// One symbol image, fixed size.
class SymbolView : public QWidget {
 public:
  SymbolView(Symbol symbol, int width, int height, Tone tone = Tone::text, QWidget* parent = nullptr);
  void setSymbol(Symbol symbol);
  void setTone(Tone tone) { tone_ = tone; update(); }
  Symbol symbol() const { return symbol_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Symbol symbol_;
  Tone tone_;
};

// A label with a symbol image before its text.
class SymbolLabel : public QWidget {
 public:
  SymbolLabel(Symbol symbol, const QString& text, const QFont& font, Tone tone = Tone::text, QWidget* parent = nullptr);
  TextLabel* label() const { return label_; }
  SymbolView* symbolView() const { return symbol_; }
  void setTone(Tone tone);

 private:
  SymbolView* symbol_;
  TextLabel* label_;
};

// The white button style: a slab of the button fill with the button text, 44
// high, 20 of padding at the sides, corner radius 10; 0.8 of the fill while
// pressed, 0.9 while hovered; the whole button at 0.45 when disabled; a 2-point
// accent ring 4 outside the slab while it has keyboard focus.
class WhiteButton : public QPushButton {
 public:
  explicit WhiteButton(const QString& text, QWidget* parent = nullptr);
  // The label spans the whole width the layout gives.
  void setStretch(bool stretch);
  // A long title wraps onto more lines within `maxWidth`; the slab grows in height.
  void setWrap(int maxWidth);
  bool hasHeightForWidth() const override { return wrapWidth_ > 0; }
  int heightForWidth(int width) const override;
  bool hovered() const { return hovered_; }
  qreal fillOpacity() const;
  static bool reduceMotion();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void setHovered(bool hovered);
  bool hovered_ = false;
  int wrapWidth_ = 0;
  qreal hoverFill_ = 1.0;
  QVariantAnimation* animation_ = nullptr;
};

// A plain button (no slab): its content is drawn by the owner's paint function.
class PlainButton : public QAbstractButton {
 public:
  PlainButton(std::function<void(QPainter&, const QRect&, const PlainButton&)> paint, QSize size, QWidget* parent = nullptr);
  QSize sizeHint() const override { return size_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void(QPainter&, const QRect&, const PlainButton&)> paint_;
  QSize size_;
};

// A text button without a slab (the borderless style).
class BorderlessButton : public QPushButton {
 public:
  explicit BorderlessButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A rounded box: fill and stroke in a tone at given opacities.
class RoundedBox : public QFrame {
 public:
  RoundedBox(qreal radius, Tone fillTone, qreal fillOpacity, Tone strokeTone, qreal strokeOpacity,
             QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal radius_;
  Tone fillTone_;
  qreal fillOpacity_;
  Tone strokeTone_;
  qreal strokeOpacity_;
};

// A small spinning progress indicator.
class BusyIndicator : public QWidget {
 public:
  explicit BusyIndicator(int size = 16, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int size_;
  int phase_ = 0;
  QTimer* timer_;
};

// A toggle that shows the value it is given and never changes it by itself: a
// click reports the wanted value through `toggled`, and the owner sets the value
// when the model publishes it.
class ValueToggle : public QAbstractButton {
 public:
  void setValue(bool on);
  bool value() const { return on_; }
  std::function<void(bool wanted)> toggled;

 protected:
  ValueToggle(const QString& text, QWidget* parent);

  bool on_ = false;
};

// A switch-style toggle.
class SwitchToggle : public ValueToggle {
 public:
  explicit SwitchToggle(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override {}
};

// A check box with the same rule as SwitchToggle: it shows the given value only.
class CheckToggle : public ValueToggle {
 public:
  explicit CheckToggle(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A disclosure group: a title with a chevron that shows or hides its content.
class DisclosureGroup : public QWidget {
 public:
  DisclosureGroup(const QString& title, const QFont& font, Tone tint, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }
  QVBoxLayout* contentLayout() const { return contentLayout_; }
  QAbstractButton* header() const { return header_; }
  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);

 private:
  QAbstractButton* header_;
  QWidget* content_;
  QVBoxLayout* contentLayout_;
  bool expanded_ = false;
};

// The thin scroll bar of the windows' scroll areas, as a style sheet.
QString thinScrollBarStyle();

// Removes every item of a layout and discards its widgets safely, even when one of
// them is the sender of the signal being handled.
void clearLayout(QLayout* layout);
// Discards one widget safely in the same way.
void discardWidget(QWidget* widget);

QString qs(const std::string& text);

// True while the widget has focus that came from the keyboard (Tab, a shortcut):
// only then is a focus ring drawn, as on other desktops.
bool showsFocusRing(const QWidget* widget);
// Call from a widget's event(): records how focus arrived.
void trackFocusReason(QWidget* widget, QEvent* event);

}  // namespace ui
}  // namespace quavel
