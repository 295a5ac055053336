// The settings window over a fake model: one window for the process, its tabs,
// the conditions on its buttons and toggles, save and copy, and the update rules
// while the application terminates. (The test program's QApplication is made in
// app_surface_test.cc.)

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include "ui/settings_window.h"
#include "ui/testing/fake_window_model.h"
#include "ui/testing/window_states.h"
#include "ui/testing/window_test_support.h"

namespace quavel::testing {
namespace {

using ui::SettingsSection;
using ui::SettingsSurface;
using ui::SettingsWindowController;

// Each test gets a fresh model and, through open(), its own window. The model is declared before
// the controller, so it is destroyed after it; the surface inside the controller holds a reference
// and a subscription to the model and must not outlive it.
class SettingsWindowTest : public ::testing::Test {
 protected:
  // The state is stored before the controller exists, so the first rendering already sees it and
  // no publish is needed. The path chooser stands in for a file dialog: it records the suggested
  // name and returns whatever `chosenPath` holds at the time of the click, so a test can change
  // the answer between clicks. The tab is selected after show(), because surface() is null until
  // then.
  void open(WindowState state, SettingsSection section = SettingsSection::network) {
    model.s = std::move(state);
    controller = std::make_unique<SettingsWindowController>(model, [this](QWidget*, const std::string& suggested) {
      suggestions.push_back(suggested);
      return chosenPath;
    });
    controller->show();
    controller->surface()->setSection(section);
    settle();
  }
  // Goes through update(), which publishes, unlike the direct assignment in open(); a window that
  // is already built learns of the new state only that way.
  void change(const std::function<void(WindowState&)>& f) {
    model.update(f);
    settle();
  }
  // The lookup is by object name among visible widgets. The tests use a null result to show that a
  // control is hidden or absent, so a control they go on to use has to be on the selected tab and
  // outside a collapsed group.
  QWidget* id(const char* name) { return visibleNamed(controller->window(), name); }
  QPushButton* button(const char* name) { return visibleNamed<QPushButton>(controller->window(), name); }

  FakeWindowModel model;
  std::unique_ptr<SettingsWindowController> controller;
  // An empty value plays the user cancelling the dialog.
  std::optional<std::string> chosenPath;
  std::vector<std::string> suggestions;
};

// Builds its own controller instead of calling open(), because it has to look at the state before
// the first show().
TEST_F(SettingsWindowTest, OneWindowThatKeepsItsTab) {
  model.s = readyState();
  SettingsWindowController c(model);
  EXPECT_EQ(c.window(), nullptr);  // nothing before the first show()
  c.show();
  settle();
  auto* window = c.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Quavel 설정"));
  EXPECT_EQ(window->size(), QSize(560, 620));
  EXPECT_EQ(window->minimumSize(), QSize(480, 420));
  // The first opening shows "연결 방법".
  EXPECT_EQ(c.surface()->section(), SettingsSection::network);
  EXPECT_EQ(c.surface()->tabs()->tabText(c.surface()->tabs()->currentIndex()), QString::fromUtf8("연결 방법"));
  ASSERT_NE(visibleNamed(window, "settings-section"), nullptr);
  ASSERT_NE(visibleNamed(window, "product-settings"), nullptr);

  // A tab other than the initial one is chosen, so that a window rebuilt by a later show() would
  // be noticed: it would be back on the network tab. The pointer comparisons after both show()
  // calls check the same thing for the window itself, once while it is open and once after it was
  // closed.
  c.surface()->setSection(SettingsSection::update);
  c.show();
  EXPECT_EQ(c.window(), window);
  window->close();
  settle();
  EXPECT_FALSE(window->isVisible());
  c.show();
  settle();
  EXPECT_EQ(c.window(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(c.surface()->section(), SettingsSection::update);

  // A request below the minimum must be clamped: 100 by 100 may not bring the window under 480 by
  // 420.
  window->resize(100, 100);
  EXPECT_GE(window->width(), 480);
  EXPECT_GE(window->height(), 420);
}

TEST_F(SettingsWindowTest, TabsInOrderAndTitlesMapBack) {
  open(readyState());
  auto* tabs = controller->surface()->tabs();
  ASSERT_EQ(tabs->count(), 4);
  const char* titles[] = {"연결 방법", "진단 보고", "업데이트", "일반"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tabs->tabText(i), QString::fromUtf8(titles[i]));
    // The cast ties the tab order to the order of the enumerators: index 2 is "업데이트" and must map
    // to SettingsSection::update. Reordering either one alone breaks this.
    EXPECT_EQ(SettingsSurface::sectionFromTitle(titles[i]), static_cast<SettingsSection>(i));
  }
  // The enumerator's own name is not a title, and neither is empty text; both must give no section
  // instead of falling back to the first tab.
  EXPECT_EQ(SettingsSurface::sectionFromTitle("network"), std::nullopt);
  EXPECT_EQ(SettingsSurface::sectionFromTitle(""), std::nullopt);
}

TEST_F(SettingsWindowTest, NetworkTabRowsGuidanceAndApplyGate) {
  open(readyState());
  ASSERT_NE(id("connection-check-usb"), nullptr);
  ASSERT_NE(id("connection-check-sharing"), nullptr);
  ASSERT_NE(id("connection-check-address"), nullptr);
  // Returns the first symbol inside the named row, or null if it has none. The expectations below
  // dereference the result directly, so a row without a symbol would crash the test, not just fail
  // it.
  auto iconOf = [&](const char* row) {
    for (auto* v : allOf<ui::SymbolView>(id(row))) return v;
    return static_cast<ui::SymbolView*>(nullptr);
  };
  EXPECT_EQ(iconOf("connection-check-usb")->symbol(), ui::Symbol::checkmarkCircleFill);
  EXPECT_EQ(iconOf("connection-check-sharing")->symbol(), ui::Symbol::circle);
  EXPECT_TRUE(containsText(id("connection-check-sharing"), QString::fromUtf8("시스템 설정 ▸ 일반 ▸ 공유 ▸ 인터넷 공유")));

  // Only the increase is compared, so the test does not depend on whether opening the window has
  // already refreshed the network.
  auto before = model.networkRefreshes;
  button("connection-recheck")->click();
  EXPECT_EQ(model.networkRefreshes, before + 1);

  ASSERT_NE(id("network-mode-settings"), nullptr);
  // The advanced group is collapsed when the window is built; the status stays visible.
  EXPECT_EQ(button("network-mode-preflight"), nullptr);
  EXPECT_EQ(visibleNamed<QLabel>(controller->window(), "network-mode-status")->text(),
            QString::fromUtf8("사전 확인을 실행하지 않았습니다."));
  // The group's header is found by its text. The click expands the group, and only then do the
  // lookups for its buttons below return something.
  auto headers = visibleButtons(controller->window(), QString::fromUtf8("고급 · 인터넷 공유 자동 설정"));
  ASSERT_EQ(headers.size(), 1u);
  headers[0]->click();
  settle();

  // Several labels share this one object name, so all of them are collected and those not shown
  // are dropped. The numbering checks then depend on the order in which allNamed() returns them.
  std::vector<QString> guidance;
  for (auto* l : allNamed<QLabel>(controller->window(), QStringLiteral("network-mode-guidance")))
    if (shown(l)) guidance.push_back(l->text());
  ASSERT_EQ(guidance.size(), 3u);
  EXPECT_TRUE(guidance[0].startsWith(QStringLiteral("1. ")));
  EXPECT_TRUE(guidance[1].startsWith(QStringLiteral("2. ")));
  EXPECT_TRUE(guidance[2].startsWith(QStringLiteral("3. ")));

  // The apply button follows `canApplyNetworkMode` alone here. Clicking the preflight button does
  // not open the gate, because the fake only records the call; the button becomes enabled when the
  // test publishes the flag together with the result text.
  EXPECT_FALSE(button("network-mode-apply")->isEnabled());
  button("network-mode-preflight")->click();
  button("network-mode-revert")->click();
  EXPECT_TRUE(model.called("preflightNetworkMode"));
  EXPECT_TRUE(model.called("revertNetworkMode"));
  change([](WindowState& s) {
    s.canApplyNetworkMode = true;
    s.networkModePreflightDetail = "적용할 수 있습니다. 관리자 인증은 적용할 때 요청됩니다.";
  });
  EXPECT_TRUE(button("network-mode-apply")->isEnabled());
  EXPECT_EQ(visibleNamed<QLabel>(controller->window(), "network-mode-preflight-result")->text(),
            QString::fromUtf8("적용할 수 있습니다. 관리자 인증은 적용할 때 요청됩니다."));
  button("network-mode-apply")->click();
  EXPECT_TRUE(model.called("applyNetworkMode"));
}

// The fake records both setters used here without touching its state, so it behaves like a model
// that refuses. A toggle that flipped itself on a click would fail; the value may move only after
// the matching field is published.
TEST_F(SettingsWindowTest, TogglesShowOnlyTheModelsValue) {
  open(readyState());
  for (auto* h : visibleButtons(controller->window(), QString::fromUtf8("고급 · 인터넷 공유 자동 설정"))) h->click();
  settle();
  auto* probe = visibleNamed<ui::SwitchToggle>(controller->window(), "network-probe-toggle");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->accessibleDescription().isEmpty(), false);
  probe->click();
  EXPECT_TRUE(model.called("setProbeResponsesEnabled(true)"));
  // The model refused (published nothing new): the switch stays off.
  EXPECT_FALSE(probe->value());
  change([](WindowState& s) { s.probeResponsesEnabled = true; });
  EXPECT_TRUE(probe->value());

  controller->surface()->setSection(SettingsSection::diagnostics);
  settle();
  auto* consent = visibleNamed<ui::CheckToggle>(controller->window(), "usage-consent");
  ASSERT_NE(consent, nullptr);
  consent->click();
  EXPECT_TRUE(model.called("setUsageConsent(true)"));
  EXPECT_FALSE(consent->value());
  change([](WindowState& s) { s.usageConsent = true; });
  EXPECT_TRUE(consent->value());
  // The consent is now on, so the same click must ask for the opposite value, which shows that the
  // request is derived from the published state.
  consent->click();
  EXPECT_TRUE(model.called("setUsageConsent(false)"));
}

TEST_F(SettingsWindowTest, DiagnosticButtonsFollowEndpointAndPreview) {
  // The first three flags are input and the last three are the expected result. Sending needs an
  // https endpoint to be present at all and a previewed report to be enabled; saving and copying
  // need only the preview text. In the last row https and preview are true and previewed is false:
  // save and copy are enabled, while send is visible but disabled.
  struct Case {
    const char* name;
    bool https, preview, previewed;
    bool sendPresent, sendEnabled, saveEnabled;
  };
  const Case cases[] = {
      {"no usable endpoint", false, false, false, false, false, false},
      {"no usable endpoint, report built", false, true, true, false, false, true},
      {"https, nothing built", true, false, false, true, false, false},
      {"https, built and previewed", true, true, true, true, true, true},
      {"https, preview without its reporter", true, true, false, true, false, true},
  };
  open(readyState(), SettingsSection::diagnostics);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change([&](WindowState& s) {
      s.diagnosticEndpointIsHTTPS = c.https;
      s.diagnosticPreview = c.preview ? std::optional<std::string>("report text") : std::nullopt;
      // One column drives both flags, so the table covers them only when they agree.
      s.hasPreviewedDiagnosticReport = c.previewed;
      s.hasPreviewingDiagnosticReporter = c.previewed;
    });
    ASSERT_NE(button("diagnostic-build"), nullptr);
    EXPECT_TRUE(button("diagnostic-build")->isEnabled());
    EXPECT_EQ(button("diagnostic-save")->isEnabled(), c.saveEnabled);
    EXPECT_EQ(button("diagnostic-copy")->isEnabled(), c.saveEnabled);
    auto* send = button("diagnostic-send");
    EXPECT_EQ(send != nullptr, c.sendPresent);
    if (send) {
      EXPECT_EQ(send->isEnabled(), c.sendEnabled);
    }
    auto* preview = visibleNamed<QPlainTextEdit>(controller->window(), "diagnostic-preview");
    ASSERT_NE(preview, nullptr);
    // Without a report the box shows an explanatory sentence as its real text. The "placeholder"
    // property is what tells that sentence from a report.
    EXPECT_EQ(preview->toPlainText(),
              c.preview ? QStringLiteral("report text") : QString::fromUtf8("보고서를 만들면 여기에 전체 내용이 표시됩니다."));
    EXPECT_EQ(preview->property("placeholder").toBool(), !c.preview);
    EXPECT_TRUE(preview->isReadOnly());
  }
  ASSERT_NE(id("diagnostic-settings"), nullptr);
  // Builds on the state left by the last table row, which already has the https endpoint and the
  // preview; these two flags are all that still keeps the send button disabled.
  change([](WindowState& s) { s.hasPreviewedDiagnosticReport = s.hasPreviewingDiagnosticReporter = true; });
  button("diagnostic-build")->click();
  button("diagnostic-send")->click();
  EXPECT_TRUE(model.called("buildDiagnosticReport"));
  EXPECT_TRUE(model.called("sendDiagnosticReport"));
}

TEST_F(SettingsWindowTest, SaveAsksForAPathAndReportsAFailure) {
  auto s = readyState();
  s.diagnosticPreview = "report";
  open(s, SettingsSection::diagnostics);

  // Cancelled: nothing is saved and nothing is reported.
  chosenPath.reset();
  button("diagnostic-save")->click();
  ASSERT_EQ(suggestions.size(), 1u);
  // The fixed name comes from the fake's diagnosticReportFileName(), so the check shows that the
  // suggestion is taken from the model.
  EXPECT_EQ(suggestions[0], "quavel-report-20261226-2130.txt");
  EXPECT_TRUE(model.savedPaths.empty());
  EXPECT_FALSE(model.called("reportDiagnosticSaveFailure"));

  chosenPath = "/tmp/r.txt";
  button("diagnostic-save")->click();
  ASSERT_EQ(model.savedPaths.size(), 1u);
  EXPECT_EQ(model.savedPaths[0], "/tmp/r.txt");
  EXPECT_FALSE(model.called("reportDiagnosticSaveFailure"));

  // The fake now throws from saveDiagnosticReport(). The exception must end in a call to
  // reportDiagnosticSaveFailure() and not escape from the click handler.
  model.saveFailure = std::make_exception_ptr(std::runtime_error("disk full"));
  button("diagnostic-save")->click();
  EXPECT_TRUE(model.called("reportDiagnosticSaveFailure"));
}

TEST_F(SettingsWindowTest, CopyPutsThePreviewOnTheClipboard) {
  auto s = readyState();
  s.diagnosticPreview = "전체 보고서\nline 2";
  open(s, SettingsSection::diagnostics);
  // Clearing first makes sure that text left over from earlier cannot satisfy the check. The
  // report mixes Korean with a line break, so a wrong conversion to QString would show.
  QGuiApplication::clipboard()->clear();
  button("diagnostic-copy")->click();
  EXPECT_TRUE(model.called("copyDiagnosticReport"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("전체 보고서\nline 2"));
}

TEST_F(SettingsWindowTest, UpdateTabRowsAndTheTerminatingRule) {
  open(readyState(), SettingsSection::update);
  ASSERT_NE(id("update-settings"), nullptr);
  auto* toggle = visibleNamed<ui::SwitchToggle>(controller->window(), "update-check-toggle");
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(toggle->value());
  EXPECT_EQ(visibleNamed<QLabel>(controller->window(), "update-last-checked")->text(),
            QString::fromUtf8("마지막 확인 기록이 없습니다."));
  EXPECT_EQ(visibleNamed<QLabel>(controller->window(), "update-feed-status")->text(),
            QString::fromUtf8("업데이트 피드가 설정되어 있습니다."));

  toggle->click();
  // The whole list is compared, so the order counts: the service is changed first and the state is
  // read again afterwards. It also requires that opening the tab made no recorded call.
  EXPECT_EQ(model.calls, (std::vector<std::string>{"updateServiceSetEnabled(false)", "refreshUpdateState"}));
  model.calls.clear();
  button("update-check-now")->click();
  EXPECT_EQ(model.calls, (std::vector<std::string>{"updateServiceCheckNow", "refreshUpdateState"}));

  // Checks switched off: the switch (off), the row and an enabled "지금 확인" stay.
  change([](WindowState& s) {
    s.updateServiceIsEnabled = false;
    s.updateAvailability = UpdateAvailability::disabledByUser();
    s.updateStatusDetail = "자동 업데이트 확인이 꺼져 있습니다.";
  });
  // `toggle` still points to the widget found before the change, so rendering has to update the
  // existing switch and not replace it.
  EXPECT_FALSE(toggle->value());
  EXPECT_TRUE(button("update-check-now")->isEnabled());
  EXPECT_EQ(visibleNamed<QLabel>(controller->window(), "update-feed-status")->text(),
            QString::fromUtf8("자동 업데이트 확인이 꺼져 있습니다."));

  // While terminating neither control calls anything.
  model.calls.clear();
  // The click handlers must check `terminating` themselves. An empty call list covers the refresh
  // as well as the service calls, and the switch must keep showing the published value.
  change([](WindowState& s) { s.terminating = true; });
  toggle->click();
  button("update-check-now")->click();
  EXPECT_TRUE(model.calls.empty());
  EXPECT_FALSE(toggle->value());
}

TEST_F(SettingsWindowTest, ManualUpdateNoticeTakesThePlaceOfTheRows) {
  auto s = readyState();
  s.updateAvailability = UpdateAvailability::feedURLMissing();
  s.updateStatusDetail = "업데이트 피드 URL이 설정되지 않았습니다.";
  open(s, SettingsSection::update);
  EXPECT_EQ(id("update-check-toggle"), nullptr);
  EXPECT_EQ(button("update-check-now"), nullptr);
  // The notice reuses the object name of the last-checked label, so one lookup finds whichever of
  // the two is shown. Only the beginning and the end of its text are checked, which leaves the
  // download location between them free to change.
  auto* notice = visibleNamed<QLabel>(controller->window(), "update-last-checked");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->text().startsWith(QString::fromUtf8("이 빌드는 수동 업데이트입니다. 새 버전은 ")));
  EXPECT_TRUE(notice->text().endsWith(QString::fromUtf8("에서 받으세요.")));
  EXPECT_EQ(visibleNamed<QLabel>(controller->window(), "update-feed-status")->text(),
            QString::fromUtf8("업데이트 피드 URL이 설정되지 않았습니다."));
}

TEST_F(SettingsWindowTest, AppearancePickerChangesEveryWindowAndStaysSelected) {
  open(readyState(), SettingsSection::general);
  ASSERT_NE(id("general-settings"), nullptr);
  auto* picker = id("appearance-picker");
  ASSERT_NE(picker, nullptr);
  auto dark = visibleButtons(picker, QString::fromUtf8("다크"));
  ASSERT_EQ(dark.size(), 1u);
  EXPECT_TRUE(visibleButtons(picker, QString::fromUtf8("시스템"))[0]->isChecked());
  dark[0]->click();
  settle();
  // The 2 is the numeric value of the dark enumerator as the fake writes it. The fake also stores
  // and publishes the choice, which is what lets the window restyle itself.
  EXPECT_TRUE(model.called("setAppearance(2)"));
  // Palettes are compared by address: of() has to return the shared dark() object itself, not an
  // equal copy.
  EXPECT_EQ(&Palette::of(controller->window()), &Palette::dark());
  controller->window()->close();
  controller->show();
  settle();
  // The picker is looked up again after reopening, and its selection must still match the
  // appearance held by the model.
  EXPECT_TRUE(visibleButtons(id("appearance-picker"), QString::fromUtf8("다크"))[0]->isChecked());
  visibleButtons(id("appearance-picker"), QString::fromUtf8("라이트"))[0]->click();
  settle();
  EXPECT_EQ(&Palette::of(controller->window()), &Palette::light());
}

}  // namespace
}  // namespace quavel::testing
