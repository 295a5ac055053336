// The screenshot gallery: every main-window state, the address popover, each
// settings tab and the coach panel, light and dark, kept under the build tree
// (artifacts/ui). Each picture is also checked: every character on screen is in
// the font that draws it, and every text fits the space it has.

#include <gtest/gtest.h>

#include <QPushButton>

#include "ui/address_picker_popover.h"
#include "ui/app_surface.h"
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

}  // namespace
}  // namespace quavel::testing
