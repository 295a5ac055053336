/*
 * Builds the settings surface, four tabs of form sections, and the window that hosts it. Clicks
 * and toggles call the WindowModel; the model's subscription runs render(), which copies the
 * model's state back into the widgets. Parts keeps the widget pointers beside the values last
 * shown, so that icons and lists are rebuilt only when they change. Tab order, kSections and the
 * numeric values of SettingsSection must agree, because indices are converted between them without
 * a lookup. SettingsWindowController creates the window on the first show() and reuses it
 * afterwards.
 */
#include "ui/settings_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <chrono>
#include <vector>

#include "ui/texts.h"
#include "ui/ui_style.h"

#ifndef QUAVEL_DOWNLOAD_SITE_HOST
// Used when the build doesn't define a host. A replacement must also be a string literal, because
// it is pasted into QStringLiteral below.
#define QUAVEL_DOWNLOAD_SITE_HOST "quavel.app"
#endif

namespace quavel::ui {

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

// Font sizes: callout for footers, notices and status lines, body for labels and controls.
constexpr int kCallout = 12;
constexpr int kBody = 13;

// Constructing the layout with w installs it there, so w must not have a layout yet, and w then
// owns it. The margins are always set, since otherwise the style's defaults would apply.
QVBoxLayout* vbox(QWidget* w, int spacing, int margin = 0) {
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(margin, margin, margin, margin);
  l->setSpacing(spacing);
  return l;
}

QHBoxLayout* hbox(QWidget* w, int spacing, int margin = 0) {
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(margin, margin, margin, margin);
  l->setSpacing(spacing);
  return l;
}

// A section of a grouped form: a header above a rounded box of rows, a footer below.
struct FormSection {
  // Has no parent when formSection() returns it; the caller must add it to a layout, which gives
  // it an owner. rows lies inside the box and lives as long as this widget does.
  QWidget* widget;
  QVBoxLayout* rows;
};

// A null header or footer is left out entirely, so it takes no space in the column. The rows
// layout starts empty and belongs to the box, not to the outer column, so what callers add appears
// inside the frame.
FormSection formSection(const char* header, const char* footer) {
  auto* widget = new QWidget;
  auto* column = vbox(widget, 6);
  if (header) {
    auto* label = new TextLabel(u(header), systemFont(kBody, QFont::DemiBold), Tone::secondary);
    label->setContentsMargins(4, 0, 0, 0);
    column->addWidget(label);
  }
  auto* box = new RoundedBox(8, Tone::text, 0.04, Tone::text, 0.1);
  auto* rows = vbox(box, 10, 12);
  column->addWidget(box);
  if (footer) {
    auto* label = new TextLabel(u(footer), systemFont(kCallout), Tone::secondary, true);
    label->setContentsMargins(4, 0, 4, 0);
    column->addWidget(label);
  }
  return {widget, rows};
}

// The form's push button, drawn with the window's palette.
class FormButton : public QPushButton {
 public:
  explicit FormButton(const QString& title) : QPushButton(title) {}
  // Leaves 14 pixels on either side of the title and 5 above and below. formButton() sets a fixed
  // size policy, so this hint is the exact size, and a longer translation widens the button.
  QSize sizeHint() const override {
    QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 28, fm.height() + 10};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // Draws the whole button without the platform style, so each visible state (disabled, pressed,
  // keyboard focus) has to be handled here.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const auto& palette = Palette::of(this);
    // Compares addresses, not colours, so it relies on Palette::of() returning a reference to the
    // shared dark palette and not to a copy.
    auto dark = &palette == &Palette::dark();
    // Set before anything is drawn, so a disabled button fades as a whole: fill, border and title.
    p.setOpacity(isEnabled() ? 1.0 : 0.45);
    // The half-pixel inset centres the 1-pixel pen on a pixel row. Without it the border would
    // straddle two rows and look blurred.
    QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = dark ? QColor(0x5A, 0x5A, 0x5A) : QColor(0xFF, 0xFF, 0xFF);
    // A factor below 100 makes darker() lighten. The dark fill 0x5A (90) becomes about 112 while
    // pressed, and the white one drops from 255 to about 231, so both move visibly away from their
    // resting colour.
    if (isDown()) fill = fill.darker(dark ? 80 : 110);
    p.setPen(QPen(toneColour(this, Tone::text, dark ? 0.2 : 0.22), 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, 6, 6);
    p.setPen(palette.text);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
    // The ring needs both the focus and the property, so focus alone doesn't draw it.
    if (hasFocus() && property("quavelKeyboardFocus").toBool()) {
      p.setPen(QPen(palette.accent, 2));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 5, 5);
    }
  }
  bool event(QEvent* e) override {
    // Only observes the event. The base class still handles it and decides the result, so none is
    // swallowed here.
    trackFocusReason(this, e);
    return QPushButton::event(e);
  }
};

// The button is returned without a parent and gets one when it is added to a layout. id becomes
// the object name, by which the widget can be found from outside; a null id leaves it unnamed.
QPushButton* formButton(const char* title, const char* id) {
  auto* button = new FormButton(u(title));
  button->setFont(systemFont(kBody));
  if (id) button->setObjectName(QString::fromUtf8(id));
  button->setCursor(Qt::PointingHandCursor);
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

// Starts out empty. Labels that show model state are filled by render(), fixed notices by the
// caller right after creation.
TextLabel* calloutText(const char* id) {
  auto* label = new TextLabel({}, systemFont(kCallout), Tone::secondary, true);
  if (id) label->setObjectName(QString::fromUtf8(id));
  return label;
}

// One tab's content: a column of sections that scrolls when the window is small.
QWidget* tabPage(QWidget*& column, QVBoxLayout*& layout) {
  // Both reference parameters are outputs, so callers may pass uninitialised pointers. The
  // returned area owns the column, and through it the sections.
  column = new QWidget;
  layout = vbox(column, 18, 20);
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  // The column follows the width of the viewport. As the horizontal bar is off, content wider than
  // that would be cut, so long texts must wrap.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + thinScrollBarStyle());
  // The layout has to be installed on the column before this call, which Qt requires for the
  // widget to be shown properly.
  area->setWidget(column);
  // Must follow setWidget(), which switches the widget's background filling on. Done earlier, it
  // would be undone and hide the window's background.
  column->setAutoFillBackground(false);
  area->viewport()->setAutoFillBackground(false);
  return area;
}

// A segmented picker: one checkable segment per choice.
class SegmentedPicker : public QWidget {
 public:
  explicit SegmentedPicker(const std::vector<QString>& titles, QWidget* parent = nullptr) : QWidget(parent) {
    auto* row = hbox(this, 0, 2);
    // The group doesn't own the segments; the row layout parents them to the picker. The group
    // only keeps one of them checked and reports clicks.
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    for (std::size_t i = 0; i < titles.size(); ++i) {
      auto* segment = new Segment(titles[i]);
      // The id is the position in titles. Both setSelected() and the receiver of idClicked depend
      // on that.
      group_->addButton(segment, static_cast<int>(i));
      row->addWidget(segment, 1);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QButtonGroup* group() const { return group_; }
  // An index without a segment is ignored and the selection stays. setChecked() doesn't emit
  // idClicked, so render() can call this without sending the value back to the model.
  void setSelected(int index) {
    if (auto* b = group_->button(index)) b->setChecked(true);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The track behind the segments. The 2-pixel margin of the row keeps its rim visible around
    // the selected one.
    p.setBrush(toneColour(this, Tone::text, 0.08));
    p.drawRoundedRect(QRectF(rect()), 7, 7);
  }

 private:
  // QAbstractButton supplies the clicking and checking but neither appearance nor size, so both
  // are defined here.
  class Segment : public QAbstractButton {
   public:
    explicit Segment(const QString& title) {
      setText(title);
      setCheckable(true);
      setFont(systemFont(kBody));
      setCursor(Qt::PointingHandCursor);
      setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
      QFontMetrics fm(font());
      return {fm.horizontalAdvance(text()) + 24, fm.height() + 8};
    }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setRenderHint(QPainter::TextAntialiasing);
      const auto& palette = Palette::of(this);
      // Only the checked segment gets a raised background; the others let the picker's track show
      // through.
      if (isChecked()) {
        p.setPen(Qt::NoPen);
        p.setBrush(palette.textBackground);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
      }
      p.setFont(font());
      p.setPen(palette.text);
      p.drawText(rect(), Qt::AlignCenter, text());
    }
  };
  QButtonGroup* group_;
};

// A plain text view of the report on the text background, with rounded corners.
class PreviewBox : public QWidget {
 public:
  PreviewBox() {
    // The margin of 1 keeps the text view off the border that paintEvent() draws around it.
    auto* layout = vbox(this, 0, 1);
    text_ = new QPlainTextEdit;
    text_->setObjectName(QStringLiteral("diagnostic-preview"));
    text_->setReadOnly(true);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setFont(systemFont(12, QFont::Normal, true));
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks inside a word when it has to, so that long paths or identifiers stay readable without
    // a horizontal scroll bar.
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->document()->setDocumentMargin(8);
    // The viewport must not fill itself, or its square corners would cover the rounded background
    // painted below.
    text_->viewport()->setAutoFillBackground(false);
    text_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }") + thinScrollBarStyle());
    layout->addWidget(text_);
    // A long report scrolls inside the box and doesn't stretch the page.
    setFixedHeight(200);
  }
  QPlainTextEdit* text() const { return text_; }
  // No value shows the placeholder in the secondary tone. A present but empty preview counts as a
  // report and shows an empty box.
  void setPreview(const std::optional<std::string>& preview) {
    auto wanted = preview ? qs(*preview) : u(texts::previewPlaceholder);
    auto colour = toneColour(this, preview ? Tone::text : Tone::secondary);
    auto p = text_->palette();
    // setPlainText() resets the cursor, the selection and the scroll position. render() runs for
    // unrelated state changes as well, so unchanged text must be left alone.
    if (text_->toPlainText() != wanted) text_->setPlainText(wanted);
    // The colour can change without the text, for example when the appearance switches between
    // light and dark, so it is compared separately.
    if (p.color(QPalette::Text) != colour) {
      p.setColor(QPalette::Text, colour);
      text_->setPalette(p);
    }
    // Lets code outside tell the placeholder from a real report without comparing texts.
    text_->setProperty("placeholder", !preview.has_value());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(toneColour(this, Tone::text, 0.12), 1));
    p.setBrush(Palette::of(this).textBackground);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }

 private:
  QPlainTextEdit* text_;
};

// The order of the tabs. Position i here has to be tab i and also the numeric value of the
// section, since section() indexes this array while setSection() casts the value. A new section
// needs its tab inserted at the same position.
constexpr SettingsSection kSections[] = {SettingsSection::network, SettingsSection::diagnostics,
                                         SettingsSection::update, SettingsSection::general};

// There is no default case, so compilers that check enum switches can point out a new section. The
// return after the switch covers a value outside the enum.
Symbol sectionSymbol(SettingsSection section) {
  switch (section) {
    case SettingsSection::network: return Symbol::network;
    case SettingsSection::diagnostics: return Symbol::docTextMagnifyingglass;
    case SettingsSection::update: return Symbol::arrowTriangle2Circlepath;
    case SettingsSection::general: return Symbol::paintbrush;
  }
  return Symbol::network;
}

}  // namespace

// These texts are also the keys that sectionFromTitle() compares with, so they must differ from
// one another.
const char* SettingsSurface::title(SettingsSection section) {
  switch (section) {
    case SettingsSection::network: return texts::tabNetwork;
    case SettingsSection::diagnostics: return texts::tabDiagnostics;
    case SettingsSection::update: return texts::tabUpdate;
    case SettingsSection::general: return texts::tabGeneral;
  }
  return "";
}

// Needs the exact title, including case. Other text gives no value rather than a default section.
std::optional<SettingsSection> SettingsSurface::sectionFromTitle(const std::string& text) {
  for (auto section : kSections)
    if (text == title(section)) return section;
  return std::nullopt;
}

// The widgets belong to the Qt parent tree; these pointers don't own them. They are null until the
// constructor has built all tabs, and render() uses them without checking.
struct SettingsSurface::Parts {
  QTabWidget* tabs = nullptr;
  // The shown values remember what render() last drew. They start without a value, which differs
  // from any real one, so the first render always builds, even for an empty list.
  std::optional<bool> shownDark;

  // Network.
  QVBoxLayout* checklist = nullptr;
  // Reset whenever the appearance changes, although the checks may be the same, because the rows
  // have to be made again in the new colours.
  std::optional<std::vector<ConnectionCheck>> shownChecks;
  DisclosureGroup* advanced = nullptr;
  QVBoxLayout* guidance = nullptr;
  std::optional<std::vector<std::string>> shownGuidance;
  QPushButton* apply = nullptr;
  TextLabel* preflightResult = nullptr;
  SwitchToggle* probe = nullptr;
  TextLabel* networkStatus = nullptr;

  // Diagnostics.
  CheckToggle* consent = nullptr;
  QPushButton* save = nullptr;
  QPushButton* copy = nullptr;
  QPushButton* send = nullptr;
  TextLabel* diagnosticStatus = nullptr;
  PreviewBox* preview = nullptr;

  // Update.
  QWidget* updateRows = nullptr;
  SwitchToggle* updateToggle = nullptr;
  TextLabel* lastChecked = nullptr;
  TextLabel* manualNotice = nullptr;
  TextLabel* updateStatus = nullptr;

  // General.
  SegmentedPicker* appearance = nullptr;
};

SettingsSurface::SettingsSurface(WindowModel& model, SavePathChooser chooseSavePath, QWidget* parent)
    : QWidget(parent), model_(model), chooseSavePath_(std::move(chooseSavePath)), parts_(std::make_unique<Parts>()) {
  // Comes before the first systemFont() call, so that the fonts are loaded when the widgets
  // measure their text.
  loadFonts();
  setFont(systemFont(kBody));
  setObjectName(QStringLiteral("product-settings"));
  setMinimumSize(480, 420);
  auto& p = *parts_;
  auto* layout = vbox(this, 0, 8);
  p.tabs = new QTabWidget;
  p.tabs->setObjectName(QStringLiteral("settings-section"));
  p.tabs->setDocumentMode(true);
  p.tabs->tabBar()->setFont(systemFont(kBody));
  p.tabs->tabBar()->setExpanding(false);
  layout->addWidget(p.tabs);

  // Connection method.
  {
    QWidget* column;
    QVBoxLayout* sections;
    auto* page = tabPage(column, sections);
    auto first = formSection(texts::autoDetect, texts::autoDetectFooter);
    // The checks have a layout of their own, so render() can clear and refill it without touching
    // the button that follows.
    p.checklist = new QVBoxLayout;
    p.checklist->setSpacing(10);
    first.rows->addLayout(p.checklist);
    auto* recheck = formButton(texts::recheck, "connection-recheck");
    // Passing this as the context ends the connection together with the surface, so the lambda
    // can't run on a destroyed object.
    QObject::connect(recheck, &QPushButton::clicked, this, [this] { model_.refreshNetwork(); });
    first.rows->addWidget(recheck, 0, Qt::AlignLeft);
    sections->addWidget(first.widget);

    auto second = formSection(nullptr, nullptr);
    second.widget->setObjectName(QStringLiteral("network-mode-settings"));
    p.advanced = new DisclosureGroup(u(texts::advanced), systemFont(kBody), Tone::secondary);
    // Nested for the same reason as the checklist: render() empties it while the buttons and the
    // switch below stay.
    p.guidance = new QVBoxLayout;
    p.guidance->setSpacing(6);
    p.advanced->contentLayout()->addLayout(p.guidance);
    auto* buttons = new QWidget;
    auto* row = hbox(buttons, 10);
    auto* preflight = formButton(texts::preflight, "network-mode-preflight");
    QObject::connect(preflight, &QPushButton::clicked, this, [this] { model_.preflightNetworkMode(); });
    // Kept in Parts because render() enables it. The preflight and revert buttons stay enabled and
    // need no pointer.
    p.apply = formButton(texts::apply, "network-mode-apply");
    QObject::connect(p.apply, &QPushButton::clicked, this, [this] { model_.applyNetworkMode(); });
    auto* revert = formButton(texts::revert, "network-mode-revert");
    QObject::connect(revert, &QPushButton::clicked, this, [this] { model_.revertNetworkMode(); });
    row->addWidget(preflight);
    row->addWidget(p.apply);
    row->addWidget(revert);
    row->addStretch(1);
    p.advanced->contentLayout()->addWidget(buttons);
    p.preflightResult = calloutText("network-mode-preflight-result");
    p.advanced->contentLayout()->addWidget(p.preflightResult);
    p.probe = new SwitchToggle(u(texts::probeToggle));
    p.probe->setObjectName(QStringLiteral("network-probe-toggle"));
    p.probe->setAccessibleDescription(u(texts::probeHint));
    p.probe->setToolTip(u(texts::probeHint));
    // Passes on only what the user asked for. The switch is later set from the model's state in
    // render(), so the model has the last word.
    p.probe->toggled = [this](bool wanted) { model_.setProbeResponsesEnabled(wanted); };
    p.advanced->contentLayout()->addWidget(p.probe);
    second.rows->addWidget(p.advanced);
    p.networkStatus = calloutText("network-mode-status");
    second.rows->addWidget(p.networkStatus);
    sections->addWidget(second.widget);
    sections->addStretch(1);
    p.tabs->addTab(page, u(texts::tabNetwork));
  }

  // Diagnostic report.
  {
    QWidget* column;
    QVBoxLayout* sections;
    auto* page = tabPage(column, sections);
    auto first = formSection(texts::usageHeader, nullptr);
    p.consent = new CheckToggle(u(texts::usageToggle));
    p.consent->setObjectName(QStringLiteral("usage-consent"));
    p.consent->toggled = [this](bool wanted) { model_.setUsageConsent(wanted); };
    first.rows->addWidget(p.consent);
    auto* notice = calloutText(nullptr);
    notice->setText(u(texts::usageNotice));
    first.rows->addWidget(notice);
    sections->addWidget(first.widget);

    auto second = formSection(nullptr, texts::reportFooter);
    auto* buttons = new QWidget;
    auto* row = hbox(buttons, 10);
    auto* build = formButton(texts::build, "diagnostic-build");
    QObject::connect(build, &QPushButton::clicked, this, [this] { model_.buildDiagnosticReport(); });
    p.save = formButton(texts::save, "diagnostic-save");
    QObject::connect(p.save, &QPushButton::clicked, this, [this] { saveDiagnosticReport(); });
    p.copy = formButton(texts::copy, "diagnostic-copy");
    QObject::connect(p.copy, &QPushButton::clicked, this, [this] {
      // The model supplies the text and this function does the writing, which keeps the clipboard
      // out of the model. The returned flag tells it whether there was a clipboard to write to.
      model_.copyDiagnosticReport([](const std::string& text) {
        auto* clipboard = QGuiApplication::clipboard();
        if (!clipboard) return false;
        clipboard->setText(qs(text));
        return true;
      });
    });
    p.send = formButton(texts::send, "diagnostic-send");
    QObject::connect(p.send, &QPushButton::clicked, this, [this] { model_.sendDiagnosticReport(); });
    for (auto* b : {build, p.save, p.copy, p.send}) row->addWidget(b);
    row->addStretch(1);
    second.rows->addWidget(buttons);
    p.diagnosticStatus = calloutText("diagnostic-endpoint-status");
    second.rows->addWidget(p.diagnosticStatus);
    sections->addWidget(second.widget);

    auto third = formSection(texts::previewHeader, nullptr);
    third.widget->setObjectName(QStringLiteral("diagnostic-settings"));
    p.preview = new PreviewBox;
    third.rows->addWidget(p.preview);
    sections->addWidget(third.widget);
    sections->addStretch(1);
    p.tabs->addTab(page, u(texts::tabDiagnostics));
  }

  // Updates.
  {
    QWidget* column;
    QVBoxLayout* sections;
    auto* page = tabPage(column, sections);
    auto section = formSection(nullptr, nullptr);
    section.widget->setObjectName(QStringLiteral("update-settings"));
    // Holds the switch, the date and the button in one widget, so render() can swap them all for
    // the manual notice with a single call.
    p.updateRows = new QWidget;
    auto* rows = vbox(p.updateRows, 10);
    p.updateToggle = new SwitchToggle(u(texts::updateToggle));
    p.updateToggle->setObjectName(QStringLiteral("update-check-toggle"));
    p.updateToggle->toggled = [this](bool wanted) {
      // Once the application is terminating, the update service is no longer called.
      if (model_.state().terminating) return;
      model_.updateServiceSetEnabled(wanted);
      model_.refreshUpdateState();
      // The switch shows the service's setting, which the model publishes again.
      parts_->updateToggle->setValue(model_.state().updateServiceIsEnabled);
    };
    rows->addWidget(p.updateToggle);
    auto* lastRow = new QWidget;
    auto* last = hbox(lastRow, 10);
    last->addWidget(new TextLabel(u(texts::lastChecked), systemFont(kBody)));
    last->addStretch(1);
    p.lastChecked = new TextLabel({}, systemFont(kBody), Tone::secondary);
    p.lastChecked->setObjectName(QStringLiteral("update-last-checked"));
    last->addWidget(p.lastChecked);
    rows->addWidget(lastRow);
    auto* checkNow = formButton(texts::checkNow, "update-check-now");
    QObject::connect(checkNow, &QPushButton::clicked, this, [this] {
      // The same guard as for the switch. Refreshing after the check was started brings the
      // service's new state into the model, and from there into the labels.
      if (model_.state().terminating) return;
      model_.updateServiceCheckNow();
      model_.refreshUpdateState();
    });
    rows->addWidget(checkNow, 0, Qt::AlignLeft);
    section.rows->addWidget(p.updateRows);
    // The sentence is put together from two texts around the host name, so each of them must bring
    // its own spaces.
    p.manualNotice = new TextLabel(u(texts::manualUpdateBefore) + QStringLiteral(QUAVEL_DOWNLOAD_SITE_HOST) +
                                       u(texts::manualUpdateAfter),
                                   systemFont(kBody), Tone::text, true);
    p.manualNotice->setObjectName(QStringLiteral("update-last-checked"));
    section.rows->addWidget(p.manualNotice);
    p.updateStatus = calloutText("update-feed-status");
    section.rows->addWidget(p.updateStatus);
    sections->addWidget(section.widget);
    sections->addStretch(1);
    p.tabs->addTab(page, u(texts::tabUpdate));
  }

  // General.
  {
    QWidget* column;
    QVBoxLayout* sections;
    auto* page = tabPage(column, sections);
    auto section = formSection(texts::appearanceHeader, nullptr);
    section.widget->setObjectName(QStringLiteral("general-settings"));
    // The order of the titles must match allAppearancePreferences as well as the enum's values: a
    // click uses the first, render() the second.
    p.appearance = new SegmentedPicker({u(texts::appearanceSystem), u(texts::appearanceLight), u(texts::appearanceDark)});
    p.appearance->setObjectName(QStringLiteral("appearance-picker"));
    p.appearance->setAccessibleName(u(texts::appearanceHeader));
    // The id is the segment's index. A click on the third segment gives 2 and selects
    // allAppearancePreferences[2], which therefore has to be the dark preference.
    QObject::connect(p.appearance->group(), &QButtonGroup::idClicked, this, [this](int id) {
      model_.setAppearance(allAppearancePreferences[static_cast<std::size_t>(id)]);
    });
    section.rows->addWidget(p.appearance);
    auto* footer = calloutText(nullptr);
    footer->setText(u(texts::appearanceFooter));
    section.rows->addWidget(footer);
    sections->addWidget(section.widget);
    sections->addStretch(1);
    p.tabs->addTab(page, u(texts::tabGeneral));
  }

  // Only now are all pointers in Parts set. Subscribing earlier could run render() on null
  // widgets.
  subscription_ = std::make_unique<WindowModelSubscription>(model_, [this] { render(); });
  render();
  p.tabs->setCurrentIndex(0);
}

// Ends the subscription before the members and child widgets go, so a change in the model can't
// reach render() during destruction.
SettingsSurface::~SettingsSurface() { subscription_.reset(); }

// Events can arrive while the constructor is still building and again after the destructor has
// dropped the subscription. The test of subscription_ keeps render() out of both periods.
bool SettingsSurface::event(QEvent* event) {
  // The appearance belongs to the window, which may be set after construction.
  if (subscription_ && (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)) render();
  return QWidget::event(event);
}

QTabWidget* SettingsSurface::tabs() const { return parts_->tabs; }

SettingsSection SettingsSurface::section() const {
  // currentIndex() is -1 when no tab is current; clamping keeps the array access in range and
  // gives the first section.
  auto index = std::clamp(parts_->tabs->currentIndex(), 0, 3);
  return kSections[index];
}

void SettingsSurface::setSection(SettingsSection section) { parts_->tabs->setCurrentIndex(static_cast<int>(section)); }

// Runs on each notification from the model and may be repeated at will: simple values are set
// every time, while icons and lists are compared first. Rebuilding the lists each time would
// discard a text selection in them.
void SettingsSurface::render() {
  const auto& s = model_.state();
  auto& p = *parts_;
  auto dark = Palette::isDark(s.appearance);
  // Applied to the top-level window before any colour is read below, so that icons and rows pick
  // up the new palette. Without a parent, window() is the surface itself.
  applyAppearance(window(), dark);
  if (p.shownDark != dark) {
    for (int i = 0; i < p.tabs->count(); ++i)
      p.tabs->setTabIcon(i, symbolIcon(sectionSymbol(kSections[i]), toneColour(this, Tone::text)));
    p.shownDark = dark;
    p.shownChecks.reset();  // the check icons take the new colours
  }

  // Compares the full contents, so a changed detail rebuilds the rows as well as a changed count.
  if (p.shownChecks != s.connectionChecklist) {
    clearLayout(p.checklist);
    for (const auto& check : s.connectionChecklist) {
      auto* row = new QWidget;
      // The id makes each row's name distinct, for example connection-check- followed by the id of
      // the check.
      row->setObjectName(QStringLiteral("connection-check-") + qs(check.id));
      // Title and detail are separate labels; joining them lets a screen reader announce the row
      // as one item.
      row->setAccessibleName(qs(check.title) + QStringLiteral(", ") + qs(check.detail));
      auto* line = hbox(row, 10);
      auto* icon = new SymbolView(check.done ? Symbol::checkmarkCircleFill : Symbol::circle, 16, 16,
                                  check.done ? Tone::green : Tone::secondary);
      // Exposes the result as a property, since the symbol and its tone can only be judged by eye.
      icon->setProperty("done", check.done);
      line->addWidget(icon, 0, Qt::AlignTop);
      auto* texts = new QWidget;
      auto* column = vbox(texts, 2);
      column->addWidget(new TextLabel(qs(check.title), systemFont(kBody)));
      auto* detail = new TextLabel(qs(check.detail), systemFont(kCallout), Tone::secondary, true);
      detail->setSelectable(true);
      column->addWidget(detail);
      line->addWidget(texts, 1);
      p.checklist->addWidget(row);
    }
    // Stored after the rebuild, so the next render() with equal checks leaves the rows alone.
    p.shownChecks = s.connectionChecklist;
  }

  if (p.shownGuidance != s.networkModeGuidance) {
    clearLayout(p.guidance);
    for (std::size_t i = 0; i < s.networkModeGuidance.size(); ++i) {
      auto* line = calloutText("network-mode-guidance");
      // The numbers come from the position, so the first entry reads "1. " and the model's texts
      // must not carry numbers of their own.
      line->setText(QString::number(i + 1) + QStringLiteral(". ") + qs(s.networkModeGuidance[i]));
      p.guidance->addWidget(line);
    }
    p.shownGuidance = s.networkModeGuidance;
  }
  p.apply->setEnabled(s.canApplyNetworkMode);
  p.preflightResult->setText(qs(s.networkModePreflightDetail));
  p.probe->setValue(s.probeResponsesEnabled);
  p.networkStatus->setText(qs(s.networkModeStatusMessage));

  p.consent->setValue(s.usageConsent);
  // Saving and copying need a report that has been built, which is the case exactly when there is
  // a preview.
  p.save->setEnabled(s.diagnosticPreview.has_value());
  p.copy->setEnabled(s.diagnosticPreview.has_value());
  // Without an HTTPS endpoint the button disappears altogether, rather than staying there
  // disabled.
  p.send->setVisible(s.diagnosticEndpointIsHTTPS);
  // Sending needs a report the user has previewed, a reporter and an HTTPS endpoint. The endpoint
  // is tested again here, so the hidden button is also disabled.
  p.send->setEnabled(s.hasPreviewedDiagnosticReport && s.hasPreviewingDiagnosticReporter && s.diagnosticEndpointIsHTTPS);
  p.diagnosticStatus->setText(qs(s.diagnosticStatusMessage));
  p.preview->setPreview(s.diagnosticPreview);

  // Without a feed address there is nothing to check automatically. The notice then takes the
  // place of the rows, and exactly one of the two is visible.
  auto manual = s.updateAvailability.kind() == UpdateAvailability::Kind::feedURLMissing;
  p.updateRows->setVisible(!manual);
  p.manualNotice->setVisible(manual);
  p.updateToggle->setValue(s.updateServiceIsEnabled);
  p.lastChecked->setText(qs(s.lastUpdateCheckDetail));
  p.updateStatus->setText(qs(s.updateStatusDetail));

  p.appearance->setSelected(static_cast<int>(s.appearance));
}

// Asks for a path and hands it to the model, which does the writing. The suggested name is made
// from the current time at the click.
void SettingsSurface::saveDiagnosticReport() {
  auto suggested = model_.diagnosticReportFileName(std::chrono::system_clock::now());
  std::optional<std::string> path;
  // An injected chooser replaces the file dialog completely, so saving can run without user
  // interaction.
  if (chooseSavePath_) {
    path = chooseSavePath_(this, suggested);
  } else {
    auto chosen = QFileDialog::getSaveFileName(this, u(texts::saveDialogTitle),
                                               QDir::home().filePath(qs(suggested)), QStringLiteral("Text (*.txt)"));
    // The dialog returns an empty string on cancel, which leaves path without a value. An empty
    // path from the chooser is treated the same below: nothing is saved and no message appears.
    if (!chosen.isEmpty()) path = chosen.toStdString();
  }
  if (!path || path->empty()) return;
  // Called from a click handler, and exceptions must not pass through Qt's event loop. Whatever is
  // thrown goes to the model, whose status message render() shows.
  try {
    model_.saveDiagnosticReport(*path);
  } catch (...) {
    model_.reportDiagnosticSaveFailure(std::current_exception());
  }
}

SettingsWindowController::SettingsWindowController(WindowModel& model, SettingsSurface::SavePathChooser chooseSavePath)
    : model_(model), chooseSavePath_(std::move(chooseSavePath)) {}

// window_ owns the window, and the window owns the surface as its child, so both go together. The
// model is only referenced and has to outlive them.
SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::show() {
  // Built on the first call only. Closing merely hides the window, so the chosen tab, the size and
  // the position are still there the next time.
  if (!window_) {
    window_ = std::make_unique<QWidget>(nullptr, Qt::Window);
    window_->setWindowTitle(u(texts::settingsTitle));
    window_->setMinimumSize(480, 420);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Created without a parent and adopted by the layout in the next line. That change of parent
    // triggers render() again, which now applies the appearance to the real window.
    surface_ = new SettingsSurface(model_, chooseSavePath_);
    layout->addWidget(surface_);
    window_->resize(560, 620);
    if (auto* screen = QGuiApplication::primaryScreen()) {
      auto area = screen->availableGeometry();
      // Half of the 560 by 620 size set above, so these numbers have to change with it. On a free
      // area of 1920 by 1080 at the origin the centre is (959, 539) and the window goes to (679,
      // 229).
      window_->move(area.center() - QPoint(280, 310));
    }
  }
  // show() alone does nothing for a window that is already visible, so raising and activating
  // bring it to the front when it is covered by others.
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace quavel::ui
