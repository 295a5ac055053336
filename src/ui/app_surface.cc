/*
 * Shows the application's state as a fixed-size glass panel centred over a dimmed wallpaper, and
 * turns clicks into model calls. The constructor builds the lasting widgets and keeps pointers to
 * them in Parts; render() then copies the model's state into them and rebuilds just the pieces
 * whose content changed. A click changes no widget state directly: the model changes, and the
 * subscription runs render() again. While the surface is shown, a single-shot timer keeps asking
 * the model to refresh, each round armed by the end of the one before. Resizes, palette changes
 * and new wallpapers recompose one background image, which painting merely copies.
 */
#include "ui/app_surface.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "ui/address_picker_popover.h"
#include "ui/glass_material.h"
#include "ui/texts.h"
#include "ui/ui_style.h"

namespace quavel::ui {

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

// Object name given to a permission's widget, both in the checklist and in the summary. Like the
// three functions after it, this treats every pane other than screenRecording as accessibility, so
// adding a pane means changing all four.
const char* paneIdentifier(PermissionPane pane) {
  return pane == PermissionPane::screenRecording ? "screen-permission" : "accessibility-permission";
}
Symbol paneSymbol(PermissionPane pane) {
  return pane == PermissionPane::screenRecording ? Symbol::display : Symbol::accessibility;
}
const char* paneName(PermissionPane pane) {
  return pane == PermissionPane::screenRecording ? texts::screenName : texts::accessibilityName;
}
const char* panePurpose(PermissionPane pane) {
  return pane == PermissionPane::screenRecording ? texts::screenPurpose : texts::accessibilityPurpose;
}
// The switch has no default, which lets the compiler point out a state added without a text. The
// empty string after it covers a value outside the enumeration.
const char* stateText(PermissionChecklistState state) {
  switch (state) {
    case PermissionChecklistState::checking: return texts::stateChecking;
    case PermissionChecklistState::complete: return texts::stateComplete;
    case PermissionChecklistState::actionRequired: return texts::stateActionRequired;
    case PermissionChecklistState::inSystemSettings: return texts::stateInSystemSettings;
  }
  return "";
}

struct BlockerRow {
  GateBlocker blocker;
  Symbol symbol;
  const char* text;
  Tone tone;
};

// Maps a blocker to its row. A stale gate stands out with a lock and the warning tone, while the
// others share the plain circle and the secondary tone.
BlockerRow blockerRow(GateBlocker blocker) {
  switch (blocker) {
    case GateBlocker::authentication: return {blocker, Symbol::circle, texts::blockerAuthentication, Tone::secondary};
    case GateBlocker::health: return {blocker, Symbol::circle, texts::blockerHealth, Tone::secondary};
    case GateBlocker::peer: return {blocker, Symbol::circle, texts::blockerPeer, Tone::secondary};
    case GateBlocker::permissions: return {blocker, Symbol::circle, texts::blockerPermissions, Tone::secondary};
    case GateBlocker::resizing: return {blocker, Symbol::circle, texts::blockerResizing, Tone::secondary};
    case GateBlocker::stale: return {blocker, Symbol::lockFill, texts::blockerStale, Tone::warning};
    case GateBlocker::viewport: return {blocker, Symbol::circle, texts::blockerViewport, Tone::secondary};
  }
  return {blocker, Symbol::circle, "", Tone::secondary};
}

// The blockers sorted by their case names as strings, each once.
std::vector<GateBlocker> sortedBlockers(const std::set<GateBlocker>& blockers) {
  std::vector<GateBlocker> out(blockers.begin(), blockers.end());
  // The set iterates in its own order, so the names are compared here to make the row order
  // independent of how the enumeration is laid out: {stale, health} gives health, then stale.
  std::sort(out.begin(), out.end(), [](GateBlocker a, GateBlocker b) { return rawValue(a) < rawValue(b); });
  return out;
}

// Installs the layout on the widget, which then owns it. Margins and spacing are set explicitly
// because Qt would otherwise take them from the platform style.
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

// An icon, a title over a detail, and a trailing view; on a faint rounded card.
class RowCard : public RoundedBox {
 public:
  // The texts get the stretch factor and so take the spare width, which keeps the trailing view at
  // the right edge. Widgets created here without a parent are adopted when the layout takes them
  // in.
  RowCard(Symbol icon, const QString& title, const QString& detail, QWidget* parent = nullptr)
      : RoundedBox(10, Tone::text, 0.035, Tone::text, 0.12, parent) {
    setMinimumHeight(64);
    auto* row = hbox(this, 12, 12);
    auto* symbol = new SymbolView(icon, 24, 24);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* texts = new QWidget;
    auto* column = vbox(texts, 4);
    title_ = new TextLabel(title, systemFont(15, QFont::Medium));
    detail_ = new TextLabel(detail, systemFont(14), Tone::secondary, true);
    column->addWidget(title_);
    column->addWidget(detail_);
    row->addWidget(texts, 1, Qt::AlignVCenter);
    // Starts empty, so a card without a trailing view is valid. It is a layout of its own so that
    // it can be cleared without touching the icon and texts.
    trailing_ = new QHBoxLayout;
    trailing_->setContentsMargins(0, 0, 0, 0);
    row->addLayout(trailing_);
  }
  TextLabel* detail() const { return detail_; }
  // Clears the previous view before adding the new one, so a card carries at most one. Pointers to
  // the earlier view must not be used afterwards.
  void setTrailing(QWidget* view) {
    clearLayout(trailing_);
    trailing_->addWidget(view, 0, Qt::AlignVCenter);
  }

 private:
  TextLabel* title_;
  TextLabel* detail_;
  QHBoxLayout* trailing_;
};

// A scroll area that draws nothing of its own.
QScrollArea* bareScrollArea(QWidget* content, bool showIndicator) {
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Hiding the bar does not stop scrolling: the wheel still moves the content when showIndicator
  // is false.
  area->setVerticalScrollBarPolicy(showIndicator ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  area->setAttribute(Qt::WA_TranslucentBackground);
  area->viewport()->setAutoFillBackground(false);
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + thinScrollBarStyle());
  area->setWidget(content);
  // setWidget() turns the content's background on; the panel shows through instead.
  content->setAutoFillBackground(false);
  return area;
}

// A scroll area as tall as its content while the panel has room for it, and
// shorter (its content scrolling) when it has not: what must stay in view sits
// beside it, outside, and never scrolls away. It keeps at least `minimumVisible`
// of its content in view. Its scroll indicator lies over the content's right edge
// (the content keeps the full width, like the rows outside it).
class FoldArea : public QScrollArea {
 public:
  FoldArea(QWidget* content, int minimumVisible) : minimumVisible_(minimumVisible) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The built-in bar stays hidden but still holds the real range and position. Showing it would
    // take width from the viewport and re-wrap the content, so indicator_ mirrors it instead.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Maximum makes the size hint an upper limit: the layout may shrink the area down to
    // minimumSizeHint() but does not stretch it beyond its content.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + thinScrollBarStyle());
    setWidget(content);
    content->setAutoFillBackground(false);
    // Layout requests are sent to the content widget, not to this area, so the area has to watch
    // for them there.
    content->installEventFilter(this);
    // A plain child that the scroll area does not lay out, so resizeEvent() has to place it.
    indicator_ = new QScrollBar(Qt::Vertical, this);
    indicator_->hide();
    auto* bar = verticalScrollBar();
    // Content 400 high in an area 250 high gives the range 0 to 150 and shows the indicator;
    // content that fits gives 0 to 0 and hides it. Raising it keeps it above the viewport.
    QObject::connect(bar, &QScrollBar::rangeChanged, indicator_, [this](int min, int max) {
      indicator_->setRange(min, max);
      indicator_->setPageStep(verticalScrollBar()->pageStep());
      indicator_->setVisible(max > min);
      indicator_->raise();
    });
    // The two bars drive each other. This does not loop, because a scroll bar emits valueChanged
    // only when its value really changes.
    QObject::connect(bar, &QScrollBar::valueChanged, indicator_, &QScrollBar::setValue);
    QObject::connect(indicator_, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
  }
  QSize sizeHint() const override { return {widget()->sizeHint().width(), contentHeight()}; }
  // Content shorter than the minimum asks for no more than itself: with minimumVisible_ at 150,
  // content 90 high gives 90 and content 400 high gives 150. The zero width leaves the width to
  // the parent.
  QSize minimumSizeHint() const override { return {0, std::min(minimumVisible_, contentHeight())}; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The content's layout changed (a row shown, hidden or re-worded): so does the
    // height this area asks for.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    // The filter just observes; the content still receives its event.
    return QScrollArea::eventFilter(watched, event);
  }
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    // An 8 pixel strip along the right edge, over the content. It has to follow every resize
    // because no layout manages it.
    indicator_->setGeometry(width() - 8, 0, 8, height());
    indicator_->setPageStep(verticalScrollBar()->pageStep());
    // A new width re-wraps the content and changes the height asked for. The
    // resize comes from the parent layout's own pass, which would ignore a
    // request made now: asked again once that pass is over.
    if (event->oldSize().width() != event->size().width())
      QMetaObject::invokeMethod(this, [this] { updateGeometry(); }, Qt::QueuedConnection);
  }

 private:
  // The content's height at this area's full width (wrapped texts grow taller as
  // the width shrinks), and never less than its minimum: the area gives it at
  // least that, and a smaller answer here would cut its last row off.
  int contentHeight() const {
    auto* content = widget();
    if (!content) return 0;
    // Falls back to the content's preferred width while the area has no width of its own, since
    // wrapped text needs some width to compute a height.
    auto w = width() > 0 ? width() : content->sizeHint().width();
    auto h = content->hasHeightForWidth() ? content->heightForWidth(w) : content->sizeHint().height();
    return std::max(h, content->minimumSizeHint().height());
  }
  int minimumVisible_;
  QScrollBar* indicator_;
};

}  // namespace

// The widget pointers do not own anything: Qt's parent tree under the surface does. The shown
// fields and logoPath remember what render() last built, so that it can skip work when nothing
// changed.
struct AppSurface::Parts {
  GlassPanel* panel = nullptr;

  // Header.
  QLabel* logo = nullptr;
  QString logoPath;
  TextLabel* title = nullptr;
  TextLabel* subtitle = nullptr;
  PlainButton* settings = nullptr;

  // Content area: the notices and the checklist fold (scroll) when the panel is
  // short of room; the address, the code and the driving warning never do.
  FoldArea* leadingFold = nullptr;
  RoundedBox* restartNotice = nullptr;
  TextLabel* restartExplanation = nullptr;
  WhiteButton* relaunch = nullptr;
  QWidget* errorBlock = nullptr;
  TextLabel* errorText = nullptr;
  BorderlessButton* acknowledge = nullptr;
  BorderlessButton* recover = nullptr;
  QWidget* checklist = nullptr;
  // Indexed by the pane's enumeration value, as is shownStates, so those values must stay 0 and 1.
  RowCard* permissionRows[2] = {nullptr, nullptr};
  // Empty before the first render, so any state counts as a change and each row gets its trailing
  // view.
  std::optional<PermissionChecklistState> shownStates[2];

  // Setup view.
  QWidget* setup = nullptr;
  RowCard* networkRow = nullptr;
  WhiteButton* networkButton = nullptr;
  QWidget* summary = nullptr;

  // Connection view: the address and the code stay in view, the rows after them
  // fold.
  QWidget* connection = nullptr;
  FoldArea* trailingFold = nullptr;
  TextLabel* endpoint = nullptr;
  QWidget* codeBox = nullptr;
  TextLabel* code = nullptr;
  TextLabel* codeExpired = nullptr;
  TextLabel* display = nullptr;
  QWidget* blockersBox = nullptr;
  QVBoxLayout* blockers = nullptr;
  // The optional separates "not rendered yet" from "rendered with no blockers".
  std::optional<std::vector<GateBlocker>> shownBlockers;
  DisclosureGroup* diagnostics = nullptr;
  TextLabel* diagnosticsText = nullptr;
  QScrollArea* extrasScroll = nullptr;
  QWidget* extras = nullptr;
  QVBoxLayout* extraRows = nullptr;
  std::optional<std::vector<ExtraSlot>> shownSlots;
  // The reissue and remove buttons of the slot rows, kept so that their enabled state can change
  // without a rebuild. The list must be cleared together with the rows, or it would hold pointers
  // to removed buttons.
  std::vector<QPushButton*> slotButtons;
  WhiteButton* addDisplay = nullptr;

  // Actions.
  QWidget* listeningActions = nullptr;
  WhiteButton* reissue = nullptr;
  WhiteButton* stop = nullptr;
  WhiteButton* start = nullptr;
};

// The order matters at the end: the widgets must all exist before the subscription and the first
// render() touch them, and layoutPanel() then places the panel and composes the backdrop for that
// place.
AppSurface::AppSurface(WindowModel& model, std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent),
      model_(model),
      openSettings_(std::move(openSettings)),
      parts_(std::make_unique<Parts>()),
      refreshTimer_(new QTimer(this)),
      alive_(std::make_shared<bool>(true)) {
  // Done before the first systemFont() call, since the widgets below are created with those fonts.
  loadFonts();
  setFont(systemFont(16));
  resize(1120, 700);
  // Fires once per start, so the next refresh is scheduled by the completion of the last one and
  // not by a fixed beat.
  refreshTimer_->setSingleShot(true);
  auto& p = *parts_;

  p.panel = new GlassPanel(this);
  // The panel does not grow with the window or its content. This is why the parts inside must be
  // able to fold.
  p.panel->setFixedSize(panelWidth, panelHeight);
  auto* panelLayout = vbox(p.panel, 12, 24);

  // Header.
  auto* header = new QWidget;
  auto* headerRow = hbox(header, 12);
  headerRow->setAlignment(Qt::AlignTop);
  p.logo = new QLabel;
  p.logo->setFixedSize(44, 44);
  p.logo->setAccessibleName({});
  headerRow->addWidget(p.logo, 0, Qt::AlignTop);
  auto* names = new QWidget;
  auto* namesColumn = vbox(names, 2);
  namesColumn->addWidget(new TextLabel(u(texts::product), systemFont(20, QFont::Medium)));
  p.title = new TextLabel({}, systemFont(20, QFont::DemiBold));
  namesColumn->addWidget(p.title);
  p.subtitle = new TextLabel({}, systemFont(13), Tone::secondary);
  namesColumn->addWidget(p.subtitle);
  headerRow->addWidget(names, 1, Qt::AlignTop);
  p.settings = new PlainButton(
      [](QPainter& painter, const QRect& r, const PlainButton& b) {
        // The 7 pixel inset leaves an 18 by 18 symbol in the 32 by 32 button. The colour is looked
        // up on each paint and so follows a changed appearance.
        paintSymbol(painter, QRectF(r).adjusted(7, 7, -7, -7), Symbol::gearshape, toneColour(&b, Tone::text));
      },
      QSize(32, 32));
  p.settings->setObjectName(QStringLiteral("open-settings"));
  p.settings->setAccessibleName(u(texts::openSettings));
  p.settings->setToolTip(u(texts::openSettings));
  QObject::connect(p.settings, &QAbstractButton::clicked, this, [this] {
    // The callback may be empty, and calling an empty std::function would throw.
    if (openSettings_) openSettings_();
  });
  headerRow->addWidget(p.settings, 0, Qt::AlignTop);
  panelLayout->addWidget(header);

  // Content area: pinned to the top. When the states shown at once are taller than
  // the panel, the notices and the checklist scroll in their own area, so that the
  // address, the code, the driving warning and the actions below stay in view.
  auto* content = new QWidget;
  auto* contentColumn = vbox(content, 8);
  auto* leading = new QWidget;
  auto* leadingColumn = vbox(leading, 8);

  p.restartNotice = new RoundedBox(10, Tone::warning, 0.12, Tone::noticeEdge, 1.0);
  p.restartNotice->setObjectName(QStringLiteral("screen-capture-restart-required"));
  {
    auto* column = vbox(p.restartNotice, 8, 12);
    column->addWidget(new SymbolLabel(Symbol::arrowClockwiseCircleFill, u(texts::restartHeadline),
                                      systemFont(15, QFont::DemiBold)));
    p.restartExplanation = new TextLabel({}, systemFont(14), Tone::secondary, true);
    column->addWidget(p.restartExplanation);
    p.relaunch = new WhiteButton(u(texts::relaunch));
    p.relaunch->setObjectName(QStringLiteral("relaunch-after-screen-permission"));
    QObject::connect(p.relaunch, &QPushButton::clicked, this, [this] { model_.relaunch(); });
    column->addWidget(p.relaunch, 0, Qt::AlignLeft);
  }
  leadingColumn->addWidget(p.restartNotice);

  p.errorBlock = new QWidget;
  {
    auto* column = vbox(p.errorBlock, 8);
    p.errorText = new TextLabel({}, systemFont(13), Tone::error, true);
    p.errorText->setSelectable(true);
    column->addWidget(p.errorText);
    auto* buttons = new QWidget;
    auto* row = hbox(buttons, 8);
    p.acknowledge = new BorderlessButton(u(texts::acknowledge));
    p.acknowledge->setObjectName(QStringLiteral("acknowledge-cleanup-failure"));
    QObject::connect(p.acknowledge, &QPushButton::clicked, this, [this] { model_.acknowledgeCleanupFailure(); });
    p.recover = new BorderlessButton(u(texts::recoverDisplays));
    p.recover->setAccessibleDescription(u(texts::recoverDisplaysHint));
    p.recover->setToolTip(u(texts::recoverDisplaysHint));
    QObject::connect(p.recover, &QPushButton::clicked, this, [this] { model_.recoverDisplays(); });
    row->addWidget(p.acknowledge);
    row->addWidget(p.recover);
    row->addStretch(1);
    column->addWidget(buttons);
  }
  leadingColumn->addWidget(p.errorBlock);

  p.checklist = new QWidget;
  p.checklist->setObjectName(QStringLiteral("permission-checklist"));
  {
    auto* column = vbox(p.checklist, 8);
    column->addWidget(new TextLabel(u(texts::permissionsHeading), systemFont(15, QFont::DemiBold)));
    for (auto pane : allPermissionPanes) {
      auto* row = new RowCard(paneSymbol(pane), u(paneName(pane)), {});
      // Stored by pane, not by position in the list, because render() looks the row up the same
      // way.
      p.permissionRows[static_cast<int>(pane)] = row;
      column->addWidget(row);
    }
  }
  leadingColumn->addWidget(p.checklist);
  // Room for the checklist's heading and a whole permission row with its button.
  p.leadingFold = new FoldArea(leading, 150);
  contentColumn->addWidget(p.leadingFold);

  // Setup view.
  p.setup = new QWidget;
  {
    auto* column = vbox(p.setup, 12);
    p.networkRow = new RowCard(Symbol::wifi, u(texts::networkTitle), {});
    p.networkButton = new WhiteButton(u(texts::chooseAddress));
    p.networkButton->setObjectName(QStringLiteral("network"));
    QObject::connect(p.networkButton, &QPushButton::clicked, this, [this] { chooseNetwork(); });
    p.networkRow->setTrailing(p.networkButton);
    column->addWidget(p.networkRow);
    p.summary = new QWidget;
    // The same object name as the checklist above. The checklist is shown while a permission is
    // missing and this summary once all are complete, so a lookup by name has to consider
    // visibility. The labels below likewise share their names with the checklist's trailing views.
    p.summary->setObjectName(QStringLiteral("permission-checklist"));
    auto* row = hbox(p.summary, 16);
    for (auto pane : allPermissionPanes) {
      auto* label = new SymbolLabel(Symbol::checkmarkCircleFill, u(paneName(pane)), systemFont(13, QFont::Medium),
                                    Tone::secondary);
      label->setObjectName(QString::fromUtf8(paneIdentifier(pane)));
      row->addWidget(label);
    }
    column->addWidget(p.summary, 0, Qt::AlignHCenter);
    auto* warning = new TextLabel(u(texts::drivingWarning), systemFont(14), Tone::warning, true);
    column->addWidget(warning);
  }
  contentColumn->addWidget(p.setup);

  // Connection view.
  p.connection = new QWidget;
  {
    auto* column = vbox(p.connection, 12);
    p.endpoint = new TextLabel({}, systemFont(16, QFont::Normal, true));
    p.endpoint->setObjectName(QStringLiteral("endpoint"));
    p.endpoint->setSelectable(true);
    column->addWidget(p.endpoint);
    p.codeBox = new QWidget;
    auto* codeColumn = vbox(p.codeBox, 4);
    codeColumn->addWidget(new TextLabel(u(texts::codeCaption), systemFont(14), Tone::secondary));
    p.code = new TextLabel({}, systemFont(38, QFont::Medium, true));
    p.code->setTracking(6);
    p.code->setSelectable(true);
    p.code->setObjectName(QStringLiteral("pairing-code"));
    codeColumn->addWidget(p.code);
    column->addWidget(p.codeBox);
    p.codeExpired = new TextLabel(u(texts::codeExpired), systemFont(16), Tone::text, true);
    column->addWidget(p.codeExpired);
    // Everything added to this widget can fold. The address, the code and the expiry text were
    // added to the outer column, so they keep their place when room is short.
    auto* more = new QWidget;
    auto* moreColumn = vbox(more, 12);
    p.display = new TextLabel({}, systemFont(16), Tone::secondary);
    moreColumn->addWidget(p.display);
    p.blockersBox = new QWidget;
    p.blockers = vbox(p.blockersBox, 12);
    moreColumn->addWidget(p.blockersBox);
    p.diagnostics = new DisclosureGroup(u(texts::diagnostics), systemFont(16), Tone::tint);
    p.diagnosticsText = new TextLabel({}, systemFont(14), Tone::text, true);
    p.diagnosticsText->setSelectable(true);
    p.diagnostics->contentLayout()->addWidget(p.diagnosticsText);
    moreColumn->addWidget(p.diagnostics);
    p.extras = new QWidget;
    auto* extrasColumn = vbox(p.extras, 8);
    // The slot rows have their own layout, so clearing it leaves the add button after them in
    // place.
    p.extraRows = new QVBoxLayout;
    p.extraRows->setContentsMargins(0, 0, 0, 0);
    p.extraRows->setSpacing(8);
    extrasColumn->addLayout(p.extraRows);
    p.addDisplay = new WhiteButton(u(texts::addDisplay));
    p.addDisplay->setAccessibleDescription(u(texts::addDisplayHint));
    p.addDisplay->setToolTip(u(texts::addDisplayHint));
    QObject::connect(p.addDisplay, &QPushButton::clicked, this, [this] { model_.addExtraSlot(); });
    extrasColumn->addWidget(p.addDisplay, 0, Qt::AlignLeft);
    extrasColumn->addStretch(1);
    p.extrasScroll = bareScrollArea(p.extras, false);
    moreColumn->addWidget(p.extrasScroll);
    // Room for at least two blocker rows.
    p.trailingFold = new FoldArea(more, 64);
    column->addWidget(p.trailingFold);
  }
  contentColumn->addWidget(p.connection);
  // Takes the height left over, which pins the views to the top of the content area.
  contentColumn->addStretch(1);
  panelLayout->addWidget(content, 1);

  // Actions.
  auto* actions = new QWidget;
  auto* actionsColumn = vbox(actions, 0);
  // Shares its place with the start button; render() shows one or the other depending on whether
  // the model is listening.
  p.listeningActions = new QWidget;
  auto* pair = hbox(p.listeningActions, 12);
  p.reissue = new WhiteButton(u(texts::reissue));
  p.reissue->setObjectName(QStringLiteral("reissue"));
  p.reissue->setStretch(true);
  QObject::connect(p.reissue, &QPushButton::clicked, this, [this] { model_.reissueCode(); });
  p.stop = new WhiteButton(u(texts::stop));
  p.stop->setObjectName(QStringLiteral("stop"));
  p.stop->setStretch(true);
  QObject::connect(p.stop, &QPushButton::clicked, this, [this] { model_.stop(); });
  pair->addWidget(p.reissue, 1);
  pair->addWidget(p.stop, 1);
  actionsColumn->addWidget(p.listeningActions);
  p.start = new WhiteButton({});
  p.start->setObjectName(QStringLiteral("start"));
  p.start->setStretch(true);
  QObject::connect(p.start, &QPushButton::clicked, this, [this] { model_.start(); });
  actionsColumn->addWidget(p.start);
  panelLayout->addWidget(actions);

  // Reads the generation when the timer fires, so a tick belongs to the loop that is current at
  // that moment.
  QObject::connect(refreshTimer_, &QTimer::timeout, this, [this] { refreshOnce(refreshGeneration_); });

  subscription_ = std::make_unique<WindowModelSubscription>(model_, [this] { render(); });
  render();
  layoutPanel();
}

AppSurface::~AppSurface() {
  *alive_ = false;
  // Dropped before the widgets go, so a model change during teardown can no longer call render().
  subscription_.reset();
  if (picker_) {
    // Cleared first, so that deleting the popover cannot run the closing callback on a surface
    // that is being destroyed.
    picker_->onClosed = nullptr;
    delete picker_;
  }
}

QWidget* AppSurface::panel() const { return parts_->panel; }

// Brings the widgets in line with the model's whole state, whatever they showed before, so callers
// need not say what changed. Plain texts and flags are set each time; pictures, permission views,
// blocker rows and slot rows are rebuilt only when their remembered value differs.
void AppSurface::render() {
  const auto& s = model_.state();
  auto& p = *parts_;
  // Applies to the top-level window, not just this widget. A resulting palette change comes back
  // through changeEvent(), which recomposes the backdrop.
  applyAppearance(window(), Palette::isDark(s.appearance));

  // The path is remembered even if the image fails to load. A bad file is therefore not read again
  // on each render; the image stays null and the backdrop shows the plain background colour.
  if (wallpaperPath_ != qs(s.wallpaperPath)) {
    wallpaperPath_ = qs(s.wallpaperPath);
    wallpaper_ = QImage(wallpaperPath_);
    updateBackdrop();
  }
  if (p.logoPath != qs(s.logoPath)) {
    p.logoPath = qs(s.logoPath);
    // 88 pixels at a device pixel ratio of 2 fill the 44 by 44 label, so the logo stays sharp on
    // dense screens. Starting transparent means an unreadable file leaves an empty space.
    QPixmap pixmap(88, 88);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (p.logoPath.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
      QSvgRenderer svg(p.logoPath);
      if (svg.isValid()) {
        // Scaled to fit: the picture's own aspect inside the square.
        auto size = svg.defaultSize().scaled(88, 88, Qt::KeepAspectRatio);
        // Centred in the square: a picture of 200 by 100 is scaled to 88 by 44 and drawn at (0,
        // 22).
        svg.render(&painter, QRectF((88 - size.width()) / 2.0, (88 - size.height()) / 2.0, size.width(), size.height()));
      }
    } else {
      QImage image(p.logoPath);
      if (!image.isNull()) {
        auto scaled = image.scaled(88, 88, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawImage(QPointF((88 - scaled.width()) / 2.0, (88 - scaled.height()) / 2.0), scaled);
      }
    }
    // The painter must let go of the pixmap before it is changed and handed to the label. The
    // ratio is set after painting because the drawing above counts in real pixels.
    painter.end();
    pixmap.setDevicePixelRatio(2);
    p.logo->setPixmap(pixmap);
  }

  // Header.
  p.title->setText(qs(s.title));
  p.subtitle->setText(u(s.listening ? texts::subtitleListening : texts::subtitleIdle));

  // Restart notice.
  p.restartNotice->setVisible(!s.captureRecovery.isNone());
  p.restartExplanation->setText(u(s.captureRecovery.canRelaunch ? texts::restartCanRelaunch : texts::restartManual));
  // Stricter than the notice itself: without both conditions the notice still appears, but without
  // this button.
  p.relaunch->setVisible(s.captureRecovery.restartRequired && s.captureRecovery.canRelaunch);

  // Error block.
  auto cleanupPending = !s.primaryCleanupErrors.empty() || !s.slotCleanupErrors.empty() || s.networkCleanupError;
  // The block follows the error text alone. The two buttons sit inside it, so their own visibility
  // takes effect only while there is an error to show.
  p.errorBlock->setVisible(s.error.has_value());
  p.errorText->setText(s.error ? qs(*s.error) : QString());
  p.acknowledge->setVisible(cleanupPending);
  p.recover->setVisible(!s.orphanDisplays.empty());
  p.recover->setEnabled(!s.busy);

  // Permission checklist.
  p.checklist->setVisible(!s.allPermissionsComplete());
  for (auto pane : allPermissionPanes) {
    auto i = static_cast<int>(pane);
    auto state = s.permissionChecklistState(pane);
    // Rewritten on every render, unlike the trailing view, because a new text does not disturb the
    // user. The purpose stands on the first line; the settings prefix, pane name and state follow
    // on the second.
    p.permissionRows[i]->detail()->setText(u(panePurpose(pane)) + QLatin1Char('\n') + u(texts::settingsPrefix) +
                                           u(paneName(pane)) + QStringLiteral(" · ") + u(stateText(state)));
    // An unchanged view is kept. Replacing it on each refresh would restart the busy indicator and
    // could remove a button in the middle of a press.
    if (p.shownStates[i] == state) continue;
    p.shownStates[i] = state;
    // Each case must set this, because the code after the switch uses it without a check. A new
    // state therefore needs its own case.
    QWidget* view = nullptr;
    switch (state) {
      case PermissionChecklistState::checking: {
        view = new BusyIndicator(16);
        view->setAccessibleName(u(texts::checkingLabel));
        break;
      }
      case PermissionChecklistState::complete: {
        view = new SymbolLabel(Symbol::checkmark, u(texts::completeLabel), systemFont(16));
        break;
      }
      // Both states lead to the same model call and differ only in the caption.
      case PermissionChecklistState::actionRequired:
      case PermissionChecklistState::inSystemSettings: {
        auto* button = new WhiteButton(
            u(state == PermissionChecklistState::actionRequired ? texts::requestPermission : texts::openPermissionSettings));
        QObject::connect(button, &QPushButton::clicked, this, [this, pane] { model_.openPermissionSettings(pane); });
        view = button;
        break;
      }
    }
    view->setObjectName(QString::fromUtf8(paneIdentifier(pane)));
    p.permissionRows[i]->setTrailing(view);
  }

  // Setup or connection view.
  p.setup->setVisible(!s.listening);
  p.connection->setVisible(s.listening);
  p.networkRow->detail()->setText(qs(s.selectedAddressDetail));
  p.summary->setVisible(s.allPermissionsComplete());

  // Null while the model has no snapshot, so each use below tests it first.
  const auto* snap = s.snapshot ? &*s.snapshot : nullptr;
  p.endpoint->setVisible(snap && snap->endpoint);
  p.endpoint->setText(snap && snap->endpoint ? qs(snap->endpoint->origin()) : QString());
  p.codeBox->setVisible(s.pairingCode.has_value());
  p.code->setText(s.pairingCode ? qs(*s.pairingCode) : QString());
  // Needs both a missing code and a missing peer: once a peer is connected, the absence of a code
  // is not reported as an expiry.
  p.codeExpired->setVisible(!s.pairingCode && !(snap && snap->peer));
  p.display->setVisible(s.streaming && snap && snap->displayID);
  p.display->setText(s.streaming && snap && snap->displayID
                         ? u(texts::displayPrefix) + QString::number(static_cast<qulonglong>(*snap->displayID))
                         : QString());

  auto blockers = snap ? sortedBlockers(snap->gateBlockers) : std::vector<GateBlocker>{};
  // Both lists are sorted the same way, so they differ only when the set of blockers does. Before
  // the first render the optional is empty, which counts as different.
  if (p.shownBlockers != blockers) {
    clearLayout(p.blockers);
    for (auto blocker : blockers) {
      auto row = blockerRow(blocker);
      auto* label = new SymbolLabel(row.symbol, u(row.text), systemFont(14), row.tone);
      // The length is passed explicitly, so the raw name needs no terminator. The property lets a
      // row be identified without relying on its wording.
      label->setProperty("gateBlocker", QString::fromUtf8(rawValue(blocker).data(), static_cast<int>(rawValue(blocker).size())));
      p.blockers->addWidget(label);
    }
    p.shownBlockers = blockers;
  }
  // Hidden when empty, because an empty box would still cost the column's 12 pixel spacing.
  p.blockersBox->setVisible(!blockers.empty());

  auto hasErrors = snap && !snap->errors.empty();
  p.diagnostics->setVisible(hasErrors);
  QStringList lines;
  if (hasErrors)
    for (const auto& line : snap->errors) lines << qs(line);
  p.diagnosticsText->setText(lines.join(QLatin1Char('\n')));

  // Any difference in the list rebuilds all rows, which is simpler than matching old rows to new
  // slots. The button list is emptied at once, since its pointers refer to the rows just cleared.
  if (p.shownSlots != s.extraSlots) {
    clearLayout(p.extraRows);
    p.slotButtons.clear();
    for (const auto& slot : s.extraSlots) {
      auto* row = new QWidget;
      auto* line = hbox(row, 12);
      auto* column = new QWidget;
      auto* c = vbox(column, 2);
      auto id = QString::number(slot.id);
      c->addWidget(new TextLabel(u(texts::extraSlotPrefix) + id, systemFont(13), Tone::secondary));
      auto* status = new TextLabel(u(rawValue(slot.status)), systemFont(13, QFont::Medium));
      status->setObjectName(QStringLiteral("slot-status-") + id);
      c->addWidget(status);
      auto* origin = new TextLabel(qs(slot.endpoint.origin()), systemFont(14, QFont::Normal, true));
      origin->setSelectable(true);
      c->addWidget(origin);
      // The code's place is never left blank: a slot without a code gets the expiry text there.
      if (slot.pairingCode) {
        auto* code = new TextLabel(qs(*slot.pairingCode), systemFont(22, QFont::Medium, true));
        code->setTracking(4);
        code->setSelectable(true);
        c->addWidget(code);
      } else {
        c->addWidget(new TextLabel(u(texts::extraCodeExpired), systemFont(13), Tone::secondary));
      }
      line->addWidget(column, 0, Qt::AlignTop);
      line->addStretch(1);
      auto* reissue = new WhiteButton(u(texts::reissue));
      reissue->setObjectName(QStringLiteral("reissue-slot-") + id);
      // Copied, because the loop variable refers into the model's state, which may have changed by
      // the time a button is clicked.
      auto slotId = slot.id;
      QObject::connect(reissue, &QPushButton::clicked, this, [this, slotId] { model_.reissueExtraCode(slotId); });
      auto* remove = new WhiteButton(u(texts::remove));
      QObject::connect(remove, &QPushButton::clicked, this, [this, slotId] { model_.removeExtraSlot(slotId); });
      line->addWidget(reissue, 0, Qt::AlignTop);
      line->addWidget(remove, 0, Qt::AlignTop);
      p.slotButtons.push_back(reissue);
      p.slotButtons.push_back(remove);
      p.extraRows->addWidget(row);
    }
    p.shownSlots = s.extraSlots;
  }
  // Outside the rebuild above, since busy can change while the slots stay the same.
  for (auto* button : p.slotButtons) button->setEnabled(!s.busy);
  // Offered with no or one extra slot, so the surface lets the user reach two and then hides the
  // button.
  p.addDisplay->setVisible(s.listening && s.extraSlots.size() <= 1);
  p.addDisplay->setEnabled(!s.busy);
  // Rows may just have been added and the button shown or hidden, so the size is brought up to
  // date before the height is read.
  p.extras->adjustSize();
  auto extrasHeight = p.extras->sizeHint().height();
  if (s.extraSlots.empty()) {
    p.extrasScroll->setFixedHeight(std::max(0, extrasHeight));
  } else {
    p.extrasScroll->setMinimumHeight(0);
    p.extrasScroll->setMaximumHeight(200);
    // Up to 200 pixels the area is as tall as its rows, and beyond that it scrolls: rows of 150
    // give 150, rows of 320 give 200. This sets the minimum and the maximum together.
    p.extrasScroll->setFixedHeight(std::min(200, extrasHeight));
  }
  // isVisibleTo() asks whether the button would show if its container did. isVisible() would be
  // false whenever the area itself is hidden, and could then keep it hidden.
  p.extrasScroll->setVisible(s.listening && (!s.extraSlots.empty() || p.addDisplay->isVisibleTo(p.extras)));
  // An area with nothing to show takes no room (nor the spacing around it).
  auto* leading = p.leadingFold->widget();
  // Measured against the fold's content for the same reason: the answer must not depend on whether
  // the fold or the window is currently on screen.
  p.leadingFold->setVisible(p.restartNotice->isVisibleTo(leading) || p.errorBlock->isVisibleTo(leading) ||
                            p.checklist->isVisibleTo(leading));
  auto* more = p.trailingFold->widget();
  p.trailingFold->setVisible(p.display->isVisibleTo(more) || p.blockersBox->isVisibleTo(more) ||
                             p.diagnostics->isVisibleTo(more) || p.extrasScroll->isVisibleTo(more));

  // Actions.
  p.listeningActions->setVisible(s.listening);
  p.start->setVisible(!s.listening);
  p.reissue->setEnabled(!s.busy && !s.stopping);
  // Unlike reissuing, stopping stays possible while the model is busy; just a stop already under
  // way disables it.
  p.stop->setEnabled(!s.stopping);
  p.start->setText(u(s.busy ? texts::startBusy : texts::start));
  // Starting needs an address, an idle model, no cleanup failure left over and no pending capture
  // recovery. Missing permissions are not among the reasons, so the checklist alone does not
  // disable the button.
  auto startBlocked = s.busy || s.stopping || s.selectedAddress.empty() || !s.primaryCleanupErrors.empty() ||
                      !s.slotCleanupErrors.empty() || s.networkCleanupError || !s.captureRecovery.isNone();
  p.start->setEnabled(!startBlocked);
}

// The panel is moved first because the backdrop is cut out at its position. In a window smaller
// than the panel the offsets turn negative, and the panel is cut off evenly on both sides.
void AppSurface::layoutPanel() {
  auto& p = *parts_;
  p.panel->move((width() - panelWidth) / 2, (height() - panelHeight) / 2);
  updateBackdrop();
}

void AppSurface::updateBackdrop() {
  // An image of no size cannot be painted on; the resize that gives the surface a size composes
  // the backdrop.
  if (size().isEmpty()) return;
  QImage bg(size(), QImage::Format_ARGB32_Premultiplied);
  bg.fill(Palette::of(this).background);
  {
    // The braces end this painter before the second one opens below, as an image accepts one
    // active painter at a time.
    QPainter painter(&bg);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!wallpaper_.isNull()) {
      // Scaled to fill, leading-aligned across and centred down, clipped to the window.
      auto scale = std::max(qreal(width()) / wallpaper_.width(), qreal(height()) / wallpaper_.height());
      // The larger scale wins, so the picture covers the window in both directions. A 1600 by 1200
      // picture in a 1120 by 700 window is scaled by 0.7 to 1120 by 840 and drawn at y = -70,
      // losing 70 pixels at the top and bottom.
      QSizeF drawn(wallpaper_.width() * scale, wallpaper_.height() * scale);
      painter.drawImage(QRectF(QPointF(0, (height() - drawn.height()) / 2), drawn), wallpaper_);
    }
    // Black at 28 percent; 0.28 * 255 + 0.5 is 71.9 and is cut to an alpha of 71. It dims the
    // plain background as well when there is no wallpaper.
    painter.fillRect(bg.rect(), QColor(0, 0, 0, static_cast<int>(0.28 * 255 + 0.5)));
  }
  // The glass shows the backdrop without the panel's own shadow.
  parts_->panel->setBackdrop(bg.copy(parts_->panel->geometry()));
  {
    // The shadow is blurred once here, not on every repaint.
    QPainter painter(&bg);
    paintShadow(painter, QRectF(parts_->panel->geometry()), GlassPanel::cornerRadius, QColor(0, 0, 0, 89), 30,
                QPointF(0, 20));
  }
  // Kept until the next recomposition, so ordinary repaints cost one image copy.
  background_ = bg;
  update();
}

void AppSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!background_.isNull()) painter.drawImage(0, 0, background_);
}

void AppSurface::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutPanel();
}

void AppSurface::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The backdrop holds the palette's background colour as painted pixels, so a new palette does
  // not show until the image is composed again.
  if (event->type() == QEvent::PaletteChange) updateBackdrop();
}

void AppSurface::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The surface may have been placed in another window since it was built, and the appearance has
  // to be applied to that one.
  render();
  // The loop survives a minimised window, so the show event on restoring finds it running and must
  // not start a second one.
  if (!refreshRunning_) startRefreshLoop();
}

void AppSurface::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A minimised window (or one on another desktop) is hidden by the window system:
  // that hide is spontaneous, and the model must stay current (the QA state, the
  // usage ticks and the slots' status). Only closing or hiding by the program stops
  // the loop.
  if (event->spontaneous()) return;
  stopRefreshLoop();
}

// Asks the model for fresh addresses on each click, even when the popover is already open. In that
// case the open one is kept and no second is created.
void AppSurface::chooseNetwork() {
  model_.refreshNetwork();
  choosingNetwork_ = true;
  if (picker_) return;
  // closePicker() is handed over as the callback; it asks the popover to close and leaves the
  // cleanup to onClosed.
  picker_ = new AddressPickerPopover(model_, [this] { closePicker(); }, this);
  picker_->onClosed = [this] {
    // Any way of closing ends the choice: a selection or a click outside.
    choosingNetwork_ = false;
    if (picker_) {
      picker_->onClosed = nullptr;
      discardWidget(picker_);
      picker_ = nullptr;
    }
  };
  picker_->popUp(parts_->networkButton);
}

void AppSurface::closePicker() {
  choosingNetwork_ = false;
  // The popover may already be gone, so the pointer is checked first.
  if (picker_) picker_->close();
}

// ---- refresh loop ----

void AppSurface::startRefreshLoop() {
  // Each start and stop takes a new number, which makes completions from an earlier loop
  // recognisable.
  auto generation = ++refreshGeneration_;
  refreshRunning_ = true;
  model_.refreshNetwork();
  // The first refresh runs at once, without waiting for the interval.
  refreshOnce(generation);
}

void AppSurface::stopRefreshLoop() {
  // A refresh already running finishes; the loop ends at its next pause.
  ++refreshGeneration_;
  refreshRunning_ = false;
  // Cancels the pause between two refreshes. A refresh under way is not cancelled here; its
  // completion fails the generation check.
  refreshTimer_->stop();
}

// One round of the loop. The number guards against two chains: if the surface is hidden and shown
// again during a refresh of loop 1, the stop makes it 2 and the start 3, so the late completion of
// 1 finds 3 and does not arm the timer.
void AppSurface::refreshOnce(std::uint64_t generation) {
  if (!refreshRunning_ || generation != refreshGeneration_) return;
  // The completion may arrive after the surface is gone, so it holds only a weak reference and
  // checks it before touching a member. The flag is also set to false at the start of the
  // destructor, which covers a call during teardown.
  std::weak_ptr<bool> alive = alive_;
  model_.refresh([this, alive, generation] {
    auto still = alive.lock();
    if (!still || !*still) return;
    if (!refreshRunning_ || generation != refreshGeneration_) return;
    // The interval counts from the end of the refresh, so a slow one delays the next and rounds of
    // the same loop do not overlap.
    refreshTimer_->start(refreshIntervalMs);
  });
}

}  // namespace quavel::ui
