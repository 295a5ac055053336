// The screenshot gallery: every main-window state, the address popover, each
// settings tab and the coach panel, light and dark, kept under the build tree
// (artifacts/ui). Each picture is also checked: every character on screen is in
// the font that draws it, every text fits the space it has and is not cut off by
// the panel or the window, every enabled text stands out from what is drawn behind
// it by at least 4.5:1, and in the main window the address, the pairing code and
// the driving warning lie wholly in view without scrolling.

#include <gtest/gtest.h>

#include <QPushButton>

#include "ui/address_picker_popover.h"
#include "ui/app_surface.h"
#include "ui/permission_coach_panel.h"
#include "ui/settings_window.h"
#include "ui/texts.h"
#include "ui/testing/fake_window_model.h"
#include "ui/testing/window_states.h"
#include "ui/testing/window_test_support.h"

QUAVEL_QT_WIDGETS_APP();

namespace quavel::testing {
namespace {

using ui::AppSurface;

struct Appearance {
  const char* name;
  AppearancePreference preference;
};
constexpr Appearance kAppearances[] = {{"light", AppearancePreference::light}, {"dark", AppearancePreference::dark}};

void expectDrawnWell(QWidget* root, const std::string& shot) {
  auto glyphs = missingGlyphs(root);
  EXPECT_TRUE(glyphs.empty()) << shot << ":\n" << describe(glyphs);
  auto clipped = clippedTexts(root);
  EXPECT_TRUE(clipped.empty()) << shot << ":\n" << describe(clipped);
  auto cut = cutOffTexts(root);
  EXPECT_TRUE(cut.empty()) << shot << ":\n" << describe(cut);
  auto faint = lowContrastTexts(root);
  EXPECT_TRUE(faint.empty()) << shot << ":\n" << describe(faint);
}

QWidget* visibleLabel(QWidget* root, const QString& text) {
  for (auto* l : root->findChildren<QLabel*>())
    if (shown(l) && l->text() == text) return l;
  return nullptr;
}

// What the user must see without scrolling: while listening the address and the
// code (when there is one); otherwise the address row with its button and the
// driving warning.
std::vector<std::pair<std::string, QWidget*>> essentials(QWidget* surface, const WindowState& s) {
  std::vector<std::pair<std::string, QWidget*>> out;
  if (s.listening) {
    if (s.snapshot && s.snapshot->endpoint) out.emplace_back("address", visibleNamed(surface, "endpoint"));
    if (s.pairingCode) out.emplace_back("pairing code", visibleNamed(surface, "pairing-code"));
  } else {
    out.emplace_back("address", visibleLabel(surface, QString::fromStdString(s.selectedAddressDetail)));
    out.emplace_back("address button", visibleNamed(surface, "network"));
    out.emplace_back("driving warning", visibleLabel(surface, QString::fromUtf8(ui::texts::drivingWarning)));
  }
  return out;
}

void expectEssentialsInView(QWidget* surface, const WindowState& s, const std::string& shot) {
  auto hidden = outOfView(essentials(surface, s));
  EXPECT_TRUE(hidden.empty()) << shot << ":\n" << describe(hidden);
}

// A notice's edge stands out from the panel around it by 3:1 (what a control's
// boundary needs): the pixel on its left edge, half-way down, against the one just
// outside it.
void expectBorderVisible(QWidget* box, const std::string& shot) {
  ASSERT_NE(box, nullptr) << shot;
  auto image = box->window()->grab().toImage();
  const auto at = box->mapTo(box->window(), QPoint(0, box->height() / 2));
  const auto ratio = contrastRatio(image.pixelColor(at), image.pixelColor(at - QPoint(3, 0)));
  EXPECT_GE(ratio, 3.0) << shot << ": the edge of " << nameOf(box);
}

TEST(WindowGallery, MainWindowStates) {
  for (const auto& appearance : kAppearances) {
    for (const auto& [name, state] : galleryStates()) {
      FakeWindowModel model;
      model.s = state;
      model.s.appearance = appearance.preference;
      AppSurface surface(model, [] {});
      surface.resize(1120, 700);
      surface.show();
      settle();
      auto shot = "main-" + name + "-" + appearance.name;
      saveShot(&surface, QString::fromStdString(shot));
      expectDrawnWell(&surface, shot);
      expectEssentialsInView(&surface, model.s, shot);
      if (!state.captureRecovery.isNone()) expectBorderVisible(visibleNamed(&surface, "screen-capture-restart-required"), shot);
      // With diagnostics, also the group opened.
      if (state.snapshot && !state.snapshot->errors.empty()) {
        auto headers = visibleButtons(&surface, QString::fromUtf8("연결 진단"));
        ASSERT_EQ(headers.size(), 1u);
        headers[0]->click();
        auto open = "main-" + name + "-diagnostics-open-" + appearance.name;
        saveShot(&surface, QString::fromStdString(open));
        expectDrawnWell(&surface, open);
        expectEssentialsInView(&surface, model.s, open);
      }
    }
  }
}

TEST(WindowGallery, AddressPicker) {
  for (const auto& appearance : kAppearances) {
    for (bool empty : {false, true}) {
      FakeWindowModel model;
      model.s = checkingState();
      model.s.appearance = appearance.preference;
      if (empty) model.s.vehicleAddresses.clear();
      else
        model.s.vehicleAddresses = {{"192.0.0.2", "enp0s20u1"}, {"10.0.0.5", "wlp2s0"}, {"192.168.2.10", "br0"}};
      AppSurface surface(model, [] {});
      surface.resize(1120, 700);
      surface.show();
      settle();
      auto* button = visibleNamed<QPushButton>(&surface, "network");
      ASSERT_NE(button, nullptr);
      button->click();
      settle();
      ASSERT_NE(surface.addressPicker(), nullptr);
      auto shot = std::string("main-address-picker-") + (empty ? "empty-" : "") + appearance.name;
      saveShot(&surface, QString::fromStdString(shot), {surface.addressPicker()});
      expectDrawnWell(surface.addressPicker(), shot);
      surface.addressPicker()->close();
      settle();
    }
  }
}

WindowState preflightPassed(WindowState s) {
  s.canApplyNetworkMode = true;
  s.networkModePreflightDetail = "적용할 수 있습니다. 관리자 인증은 적용할 때 요청됩니다.";
  s.networkModeStatusMessage = "인터넷 공유 자동 설정을 적용할 준비가 되었습니다.";
  s.probeResponsesEnabled = true;
  return s;
}

WindowState reportBuilt(WindowState s) {
  s.diagnosticPreview =
      "Quavel 진단 보고서\n버전: 0.1.0\n운영체제: Debian 12\n주소: enp0s20u1 · 192.0.0.2\n"
      "phase: listening\nerrors:\n  capture: frame late by 120 ms\n  transport: ICE restart\n"
      "a-long-line-without-any-spaces-that-must-wrap-somewhere-inside-the-preview-box-0123456789abcdef";
  s.hasPreviewedDiagnosticReport = true;
  s.hasPreviewingDiagnosticReporter = true;
  s.diagnosticStatusMessage = "보고서를 만들었습니다. 내용을 확인한 뒤 전송할 수 있습니다.";
  s.usageConsent = true;
  return s;
}

TEST(WindowGallery, SettingsTabs) {
  struct Shot {
    const char* name;
    ui::SettingsSection section;
    WindowState state;
    bool expandAdvanced;
  };
  std::vector<Shot> shots = {
      {"network", ui::SettingsSection::network, readyState(), false},
      {"network-advanced", ui::SettingsSection::network, preflightPassed(readyState()), true},
      {"diagnostics", ui::SettingsSection::diagnostics, readyState(), false},
      {"diagnostics-built", ui::SettingsSection::diagnostics, reportBuilt(readyState()), false},
      {"update", ui::SettingsSection::update, readyState(), false},
      {"general", ui::SettingsSection::general, readyState(), false},
  };
  {
    auto s = readyState();
    s.updateAvailability = UpdateAvailability::feedURLMissing();
    s.updateStatusDetail = "업데이트 피드 URL이 설정되지 않았습니다.";
    shots.push_back({"update-manual", ui::SettingsSection::update, s, false});
  }
  for (const auto& appearance : kAppearances) {
    for (auto& shot : shots) {
      FakeWindowModel model;
      model.s = shot.state;
      model.s.appearance = appearance.preference;
      ui::SettingsWindowController controller(model);
      controller.show();
      controller.surface()->setSection(shot.section);
      if (shot.expandAdvanced)
        for (auto* w : controller.window()->findChildren<QWidget*>())
          if (auto* group = dynamic_cast<ui::DisclosureGroup*>(w)) group->setExpanded(true);
      settle();
      auto name = std::string("settings-") + shot.name + "-" + appearance.name;
      saveShot(controller.window(), QString::fromStdString(name));
      expectDrawnWell(controller.window(), name);
    }
  }
}

TEST(WindowGallery, CoachPanel) {
  QPixmap icon(QString::fromUtf8(QUAVEL_SOURCE_DIR "/resources/web/quavel-mark.svg"));
  for (const char* title : {"화면 녹화 권한 추가", "손쉬운 사용 권한 추가"}) {
    ui::PermissionCoachPanel coach(QCoreApplication::applicationFilePath().toStdString(),
                                   [](const ScreenRect& r) { return ScreenRect{r.x + 10, r.y + 10, 420, 148}; },
                                   icon, QString::fromUtf8(title));
    coach.show(nullptr);
    settle();
    ASSERT_NE(coach.panel(), nullptr);
    auto name = std::string("coach-") + (std::string(title).find("화면") == 0 ? "screen" : "accessibility");
    // The panel is translucent at its corners: shown over a mid-grey desktop.
    QImage image(coach.panel()->size() + QSize(40, 40), QImage::Format_ARGB32);
    image.fill(QColor(0x8A, 0x9B, 0xB0));
    {
      QPainter p(&image);
      p.drawImage(QPoint(20, 20), coach.panel()->grab().toImage());
    }
    EXPECT_TRUE(image.save(artifactsDir() + QLatin1Char('/') + QString::fromStdString(name) + QStringLiteral(".png")));
    expectDrawnWell(coach.panel(), name);
  }
}

}  // namespace
}  // namespace quavel::testing
