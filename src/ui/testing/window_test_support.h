#pragma once
// Helpers of the window tests: one QApplication on the offscreen platform, lookups
// of controls by accessibility identifier among the visible ones, screenshots
// kept under the build tree, and the glyph, clipping, in-view and contrast checks.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QAbstractScrollArea>
#include <QScrollArea>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/ui_style.h"
#include "ui/window_model.h"

namespace quavel::testing {

class QtWidgetsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "quavel-ui-test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    ui::loadFonts();
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

inline void processEventsFor(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  do {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < end);
}

inline void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Shown on screen: the widget and every ancestor visible (hidden ones do not count).
inline bool shown(const QWidget* w) { return w && w->isVisible(); }

// The windows' own widget classes carry no meta-object, so lookups go through
// QWidget and dynamic_cast.
template <class T = QWidget>
std::vector<T*> allNamed(QWidget* root, const QString& id) {
  std::vector<T*> out;
  for (auto* w : root->findChildren<QWidget*>(id))
    if (auto* t = dynamic_cast<T*>(w)) out.push_back(t);
  if (root->objectName() == id)
    if (auto* t = dynamic_cast<T*>(root)) out.push_back(t);
  return out;
}

template <class T>
std::vector<T*> allOf(QWidget* root) {
  std::vector<T*> out;
  for (auto* w : root->findChildren<QWidget*>())
    if (auto* t = dynamic_cast<T*>(w)) out.push_back(t);
  return out;
}

// The one visible control with the identifier; null when none is visible. Fails
// the test when more than one is.
template <class T = QWidget>
T* visibleNamed(QWidget* root, const char* id) {
  T* found = nullptr;
  int count = 0;
  for (auto* w : allNamed<T>(root, QString::fromUtf8(id)))
    if (shown(w)) found = w, ++count;
  EXPECT_LE(count, 1) << "several visible controls named " << id;
  return found;
}

inline QString textOf(const QWidget* w) {
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  return {};
}

// The visible buttons with that text.
template <class T = QAbstractButton>
std::vector<T*> visibleButtons(QWidget* root, const QString& text) {
  std::vector<T*> out;
  for (auto* b : root->findChildren<T*>())
    if (shown(b) && b->text() == text) out.push_back(b);
  return out;
}

// Every visible label's text, in tree order.
inline std::vector<QString> visibleTexts(QWidget* root) {
  std::vector<QString> out;
  for (auto* l : root->findChildren<QLabel*>())
    if (shown(l) && !l->text().isEmpty()) out.push_back(l->text());
  return out;
}

inline bool containsText(QWidget* root, const QString& text) {
  for (const auto& t : visibleTexts(root))
    if (t == text) return true;
  for (auto* b : root->findChildren<QAbstractButton*>())
    if (shown(b) && b->text() == text) return true;
  return false;
}

inline QString artifactsDir() {
  QString dir = QString::fromUtf8(QUAVEL_UI_ARTIFACTS_DIR);
  QDir().mkpath(dir);
  return dir;
}

// Grabs a window, and any popups above it, and keeps the picture as NAME.png.
inline QString saveShot(QWidget* window, const QString& name, const std::vector<QWidget*>& popups = {}) {
  settle();
  QImage image = window->grab().toImage();
  {
    QPainter p(&image);
    for (auto* popup : popups) {
      if (!shown(popup)) continue;
      auto at = window->mapFromGlobal(popup->mapToGlobal(QPoint(0, 0)));
      p.drawImage(at, popup->grab().toImage());
    }
  }
  auto path = artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  EXPECT_TRUE(image.save(path)) << path.toStdString();
  return path;
}

struct TextProblem {
  std::string where;
  std::string text;
  std::string what;
};

inline std::string describe(const std::vector<TextProblem>& problems) {
  std::string out;
  for (const auto& p : problems) out += p.where + " \"" + p.text + "\": " + p.what + "\n";
  return out;
}

inline std::string nameOf(const QWidget* w) {
  auto n = w->objectName();
  return (n.isEmpty() ? QString::fromUtf8(w->metaObject()->className()) : n).toStdString();
}

// Texts on screen with the font that draws them: labels, buttons and tab titles.
inline std::vector<std::pair<QString, QFont>> drawnTexts(QWidget* root) {
  std::vector<std::pair<QString, QFont>> out;
  std::vector<QWidget*> all{root};
  for (auto* w : root->findChildren<QWidget*>()) all.push_back(w);
  for (auto* w : all) {
    if (!shown(w)) continue;
    if (auto* tabs = qobject_cast<QTabBar*>(w)) {
      for (int i = 0; i < tabs->count(); ++i) out.emplace_back(tabs->tabText(i), tabs->font());
      continue;
    }
    auto text = textOf(w);
    if (!text.isEmpty()) out.emplace_back(text, w->font());
  }
  return out;
}

// Every character of every text on screen is in the font that draws it, and that
// font is Noto Sans CJK.
inline std::vector<TextProblem> missingGlyphs(QWidget* root) {
  std::vector<TextProblem> problems;
  for (const auto& [text, font] : drawnTexts(root)) {
    QFontInfo info(font);
    if (!info.family().startsWith(QLatin1String("Noto Sans")) || !info.family().contains(QLatin1String("CJK")))
      problems.push_back({"font", text.toStdString(), "drawn with " + info.family().toStdString()});
    QFontMetrics fm(font);
    for (auto ucs : text.toUcs4()) {
      if (ucs == '\n' || ucs == ' ' || ucs == '\t') continue;
      if (!fm.inFontUcs4(ucs)) {
        problems.push_back({"glyph", text.toStdString(), "U+" + QString::number(ucs, 16).toUpper().toStdString() +
                                                             " not in " + info.family().toStdString()});
      }
    }
  }
  return problems;
}

// Each visible label's and button's text fits the space it was given.
inline std::vector<TextProblem> clippedTexts(QWidget* root) {
  std::vector<TextProblem> problems;
  for (auto* l : root->findChildren<QLabel*>()) {
    if (!shown(l) || l->text().isEmpty()) continue;
    QFontMetrics fm(l->font());
    auto box = l->contentsRect();
    if (l->wordWrap()) {
      auto need = l->heightForWidth(l->width());
      if (need > l->height() + 1)
        problems.push_back({nameOf(l), l->text().toStdString(),
                            "needs " + std::to_string(need) + " high, has " + std::to_string(l->height())});
      for (const auto& word : l->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        if (fm.horizontalAdvance(word) > box.width() + 1)
          problems.push_back({nameOf(l), l->text().toStdString(), "word wider than " + std::to_string(box.width())});
    } else {
      auto lines = l->text().split(QLatin1Char('\n'));
      int widest = 0;
      for (const auto& line : lines) widest = std::max(widest, fm.horizontalAdvance(line));
      if (widest > box.width() + 1)
        problems.push_back({nameOf(l), l->text().toStdString(),
                            "needs " + std::to_string(widest) + " wide, has " + std::to_string(box.width())});
      if (fm.height() * lines.size() > box.height() + 2)
        problems.push_back({nameOf(l), l->text().toStdString(),
                            "needs " + std::to_string(fm.height() * lines.size()) + " high, has " + std::to_string(box.height())});
    }
  }
  for (auto* b : root->findChildren<QAbstractButton*>()) {
    if (!shown(b) || b->text().isEmpty()) continue;
    if (b->hasHeightForWidth()) {
      if (b->heightForWidth(b->width()) > b->height() + 1)
        problems.push_back({nameOf(b), b->text().toStdString(), "wrapped title taller than the button"});
      continue;
    }
    auto hint = b->sizeHint();
    if (hint.width() > b->width() + 1 || hint.height() > b->height() + 1)
      problems.push_back({nameOf(b), b->text().toStdString(),
                          "needs " + std::to_string(hint.width()) + "x" + std::to_string(hint.height()) + ", has " +
                              std::to_string(b->width()) + "x" + std::to_string(b->height())});
  }
  return problems;
}

// The part of `w` that is on screen, in its window's coordinates: its rectangle cut
// by every ancestor's, so a scroll area's viewport (and the panel, and the window)
// cuts off what lies beyond it.
inline QRect visiblePart(const QWidget* w) {
  const QWidget* window = w->window();
  QRect part(w->mapTo(window, QPoint(0, 0)), w->size());
  for (const QWidget* a = w->parentWidget(); a && a != window; a = a->parentWidget())
    part &= QRect(a->mapTo(window, QPoint(0, 0)), a->size());
  return part & window->rect();
}

inline bool insideScrollArea(const QWidget* w) {
  for (const QWidget* a = w->parentWidget(); a; a = a->parentWidget())
    if (qobject_cast<const QAbstractScrollArea*>(a)) return true;
  return false;
}

// Each of `views` is shown and lies wholly in view without scrolling: nothing of it
// cut off by a scroll area's viewport, the panel or the window.
inline std::vector<TextProblem> outOfView(const std::vector<std::pair<std::string, QWidget*>>& views) {
  std::vector<TextProblem> problems;
  for (const auto& [what, w] : views) {
    if (!w || !shown(w)) {
      problems.push_back({what, {}, "not shown"});
      continue;
    }
    const QRect whole(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    const QRect seen = visiblePart(w);
    if (seen != whole) {
      const int hidden = whole.height() - seen.height();
      problems.push_back({what, textOf(w).toStdString(),
                          seen.isEmpty() ? "entirely outside the viewport"
                                         : std::to_string(hidden) + " of " + std::to_string(whole.height()) +
                                               " px high outside the viewport"});
    }
  }
  return problems;
}

// Texts outside any scroll area are wholly in view: a label or button that the
// panel or the window cuts off is clipped even when its own widget is large enough.
inline std::vector<TextProblem> cutOffTexts(QWidget* root) {
  std::vector<TextProblem> problems;
  for (auto* w : root->findChildren<QWidget*>()) {
    if (!shown(w) || textOf(w).isEmpty() || insideScrollArea(w)) continue;
    const QRect whole(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    if (visiblePart(w) != whole) problems.push_back({nameOf(w), textOf(w).toStdString(), "cut off by an ancestor"});
  }
  return problems;
}

// WCAG 2 relative luminance and contrast ratio.
inline double relativeLuminance(const QColor& c) {
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
inline double contrastRatio(const QColor& a, const QColor& b) {
  auto la = relativeLuminance(a), lb = relativeLuminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}
// `top` (with its alpha) laid over `under`, in sRGB as the painter blends.
inline QColor over(const QColor& top, const QColor& under) {
  const auto a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + under.redF() * (1 - a), top.greenF() * a + under.greenF() * (1 - a),
                          top.blueF() * a + under.blueF() * (1 - a));
}

namespace detail {
inline void setTextOf(QWidget* w, const QString& text) {
  if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
  else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(text);
}
// The window drawn as it is on screen; where it is translucent (a floating panel)
// laid over `desktop`.
inline QImage drawn(QWidget* window, const QRect& area, const QColor& desktop) {
  QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(desktop);
  QPainter p(&image);
  p.drawImage(0, 0, window->grab(area).toImage());
  p.end();
  return image.convertToFormat(QImage::Format_RGB32);
}
}  // namespace detail

struct ContrastReading {
  QWidget* widget = nullptr;
  double ratio = 0;  // the lowest over the text's glyphs
};

// The contrast of every enabled text on screen (labels and buttons) against what is
// actually drawn behind it. The window is drawn twice, with the text and without
// it; the pixels that differ are the text's glyphs. A label's colour is its palette's
// (with its alpha laid over each background pixel); a button's is read from its most
// opaque glyph pixel. Disabled controls are not held to it.
inline std::vector<ContrastReading> textContrasts(QWidget* root, const QColor& desktop = QColor(0x8A, 0x9B, 0xB0)) {
  settle();
  std::vector<ContrastReading> out;
  QWidget* window = root->window();
  std::vector<QWidget*> all{root};
  for (auto* w : root->findChildren<QWidget*>()) all.push_back(w);
  for (auto* w : all) {
    if (!shown(w) || !w->isEnabled()) continue;
    auto* label = qobject_cast<QLabel*>(w);
    if (!label && !qobject_cast<QAbstractButton*>(w)) continue;
    const QString text = textOf(w);
    if (text.trimmed().isEmpty()) continue;
    const QRect area = visiblePart(w);
    if (area.isEmpty()) continue;
    const QImage with = detail::drawn(window, area, desktop);
    detail::setTextOf(w, QString());
    const QImage without = detail::drawn(window, area, desktop);
    detail::setTextOf(w, text);
    double lowest = 1e9;
    double best = -1;  // a button's most opaque glyph pixel: the largest difference
    double bestRatio = 0;
    for (int y = 0; y < area.height(); ++y) {
      const auto* withLine = reinterpret_cast<const QRgb*>(with.constScanLine(y));
      const auto* withoutLine = reinterpret_cast<const QRgb*>(without.constScanLine(y));
      for (int x = 0; x < area.width(); ++x) {
        if (withLine[x] == withoutLine[x]) continue;
        const QColor a = QColor::fromRgb(withLine[x]), b = QColor::fromRgb(withoutLine[x]);
        if (label) {
          lowest = std::min(lowest, contrastRatio(over(label->palette().color(label->foregroundRole()), b), b));
        } else {
          auto diff = std::abs(relativeLuminance(a) - relativeLuminance(b));
          if (diff > best) best = diff, bestRatio = contrastRatio(a, b);
        }
      }
    }
    if (label && lowest < 1e9) out.push_back({w, lowest});
    if (!label && best >= 0) out.push_back({w, bestRatio});
  }
  settle();
  return out;
}

// The texts under `minimum` (WCAG AA for body text: 4.5:1).
inline std::vector<TextProblem> lowContrastTexts(QWidget* root, double minimum = 4.5,
                                                 const QColor& desktop = QColor(0x8A, 0x9B, 0xB0)) {
  std::vector<TextProblem> problems;
  for (const auto& r : textContrasts(root, desktop)) {
    if (r.ratio >= minimum) continue;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f:1", r.ratio);
    problems.push_back({nameOf(r.widget), textOf(r.widget).toStdString(), std::string("contrast ") + ratio});
  }
  return problems;
}

}  // namespace quavel::testing

#define QUAVEL_QT_WIDGETS_APP() \
  static ::testing::Environment* const quavelQtWidgetsEnvironment = \
      ::testing::AddGlobalTestEnvironment(new ::quavel::testing::QtWidgetsEnvironment)
