// The main window over a fake model: controls found by their accessibility
// identifiers, their texts, enabled and visible states across the model states,
// the address popover and the refresh loop.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "ui/address_picker_popover.h"
#include "ui/app_surface.h"
#include "ui/testing/fake_window_model.h"
#include "ui/testing/window_states.h"
#include "ui/testing/window_test_support.h"

// Drives a real AppSurface from a fake model and checks what the user would see. The fixture's
// open() puts a state into the model, builds and shows the surface and lets events settle;
// change() edits that state and settles again. The tests then look controls up by name, click them
// and read back the calls the fake recorded. The state carries over from one change() to the next
// within a test, so the order of steps matters. The timing tests count refreshes or hold their
// completion callbacks to control when one ends.
QUAVEL_QT_WIDGETS_APP();  // one QApplication for every file of this test program

namespace quavel::testing {
namespace {

using ui::AppSurface;

class AppSurfaceTest : public ::testing::Test {
 protected:
  // The state goes into the model before the surface is built, so the first render already shows
  // it. Showing the surface also starts its refresh loop, so counters taken for comparison must be
  // read after this call.
  void open(WindowState state) {
    model.s = std::move(state);
    surface = std::make_unique<AppSurface>(model, [this] { ++settingsOpened; });
    surface->resize(1120, 700);
    surface->show();
    settle();
  }
  // The edit applies to the current state, so fields set earlier in a test stay set unless f
  // replaces the whole state. settle() lets the surface catch up before the caller looks at it.
  void change(const std::function<void(WindowState&)>& f) {
    model.update(f);
    settle();
  }
  // Returns null when no visible widget has the name. The tests use that to assert absence, so a
  // widget that exists but is hidden counts as absent.
  QWidget* id(const char* name) { return visibleNamed(surface.get(), name); }
  QPushButton* button(const char* name) { return visibleNamed<QPushButton>(surface.get(), name); }
  QLabel* label(const char* name) { return visibleNamed<QLabel>(surface.get(), name); }
  // A missing widget yields an empty string, so a comparison with expected text fails with a
  // readable message instead of dereferencing null.
  QString text(const char* name) {
    auto* w = id(name);
    return w ? textOf(w) : QString();
  }
  // Searches the surface's texts. The address popover is searched separately, with containsText on
  // the picker itself.
  bool has(const char* text) { return containsText(surface.get(), QString::fromUtf8(text)); }

  // Declared before the surface, so it is destroyed after it: the surface keeps a reference to the
  // model and a subscription.
  FakeWindowModel model;
  std::unique_ptr<AppSurface> surface;
  int settingsOpened = 0;
};

// Besides the enabled state, this pins the title: of these blockers only busy changes it, the
// others leave the idle wording on a disabled button.
TEST_F(AppSurfaceTest, StartButtonIsDisabledByEachBlockerInTurn) {
  struct Case {
    const char* name;
    std::function<void(WindowState&)> change;
    bool enabled;
    const char* title;
  };
  const Case cases[] = {
      {"nothing blocks", [](WindowState&) {}, true, "연결 준비하기"},
      {"busy", [](WindowState& s) { s.busy = true; }, false, "연결 준비 중…"},
      {"stopping", [](WindowState& s) { s.stopping = true; }, false, "연결 준비하기"},
      {"no address", [](WindowState& s) { s.selectedAddress.clear(); }, false, "연결 준비하기"},
      {"primary cleanup", [](WindowState& s) { s.primaryCleanupErrors = {"stop failed"}; }, false, "연결 준비하기"},
      {"slot cleanup", [](WindowState& s) { s.slotCleanupErrors = {"cleanup: x"}; }, false, "연결 준비하기"},
      {"network cleanup", [](WindowState& s) { s.networkCleanupError = "네트워크 원복 실패: x"; }, false, "연결 준비하기"},
      {"restart required", [](WindowState& s) { s.captureRecovery = CaptureRecovery::restart(true); }, false,
       "연결 준비하기"},
  };
  open(readyState());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh ready state, so exactly one blocker is in force. If the
    // changes piled up, the busy case would keep the button disabled for the rest and hide a
    // blocker that no longer works.
    auto s = readyState();
    c.change(s);
    model.set(s);
    settle();
    auto* start = button("start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->isEnabled(), c.enabled);
    EXPECT_EQ(start->text(), QString::fromUtf8(c.title));
    EXPECT_EQ(button("reissue"), nullptr);
    EXPECT_EQ(button("stop"), nullptr);
  }
  // The last case left the restart requirement in place, and click() on a disabled button does
  // nothing, so the ready state must return before the click can reach the model.
  model.set(readyState());
  settle();
  button("start")->click();
  EXPECT_TRUE(model.called("start"));
}

TEST_F(AppSurfaceTest, ListeningActionsFollowBusyAndStopping) {
  struct Case {
    bool busy, stopping, reissueEnabled, stopEnabled;
  };
  // The four rows are the full truth table: reissue needs neither flag, stop needs only that no
  // stop is under way. With busy true and stopping false, reissue is disabled while stop still
  // works, so busy work can be interrupted.
  const Case cases[] = {{false, false, true, true}, {true, false, false, true}, {false, true, false, false},
                        {true, true, false, false}};
  open(listeningState());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "busy " << c.busy << " stopping " << c.stopping);
    change([&](WindowState& s) {
      s.busy = c.busy;
      s.stopping = c.stopping;
    });
    ASSERT_NE(button("reissue"), nullptr);
    ASSERT_NE(button("stop"), nullptr);
    EXPECT_EQ(button("reissue")->isEnabled(), c.reissueEnabled);
    EXPECT_EQ(button("stop")->isEnabled(), c.stopEnabled);
    EXPECT_EQ(button("start"), nullptr);
  }
  // The last row left both flags set and both buttons disabled; they are cleared so that the
  // clicks take effect.
  change([](WindowState& s) { s.busy = s.stopping = false; });
  button("reissue")->click();
  button("stop")->click();
  EXPECT_TRUE(model.called("reissueCode"));
  EXPECT_TRUE(model.called("stop"));
  // The two actions share the panel's width.
  EXPECT_EQ(button("reissue")->width(), button("stop")->width());
}

TEST_F(AppSurfaceTest, HeaderShowsTitleSubtitleAndOpensSettings) {
  open(readyState());
  EXPECT_TRUE(has("연결을 준비해요"));
  EXPECT_TRUE(has("같은 네트워크에서 안전하게 연결하세요"));
  EXPECT_FALSE(has("같은 네트워크에서 아래 주소를 열어 주세요"));
  change([](WindowState& s) {
    s = listeningState();
  });
  EXPECT_TRUE(has("기다리는 중"));
  EXPECT_TRUE(has("같은 네트워크에서 아래 주소를 열어 주세요"));
  // Looked up through the base button class, so the test does not depend on the settings button
  // being a QPushButton.
  auto* settings = visibleNamed<QAbstractButton>(surface.get(), "open-settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->accessibleName(), QString::fromUtf8("설정 열기"));
  EXPECT_EQ(settings->size(), QSize(32, 32));
  settings->click();
  EXPECT_EQ(settingsOpened, 1);
}

// The restart notice and the blocked start button do not depend on whether the program can
// relaunch itself. The flag passed to restart() decides the explanation and whether the relaunch
// button exists.
TEST_F(AppSurfaceTest, RestartNoticeWithAndWithoutRelaunch) {
  open(restartState(false));
  ASSERT_NE(id("screen-capture-restart-required"), nullptr);
  EXPECT_TRUE(has("화면 캡처를 사용하려면 앱을 다시 열어야 해요"));
  EXPECT_TRUE(has("현재 실행 방식에서는 자동으로 다시 열 수 없습니다. 이 실행을 종료한 뒤 다시 시작해 주세요."));
  EXPECT_EQ(button("relaunch-after-screen-permission"), nullptr);
  EXPECT_FALSE(button("start")->isEnabled());

  change([](WindowState& s) { s.captureRecovery = CaptureRecovery::restart(true); });
  EXPECT_TRUE(has("화면 녹화 권한은 앱을 다시 연 뒤 적용됩니다."));
  auto* relaunch = button("relaunch-after-screen-permission");
  ASSERT_NE(relaunch, nullptr);
  relaunch->click();
  EXPECT_TRUE(model.called("relaunch"));

  change([](WindowState& s) { s.captureRecovery = CaptureRecovery::none(); });
  EXPECT_EQ(id("screen-capture-restart-required"), nullptr);
}

// A plain error shows its text and no recovery button; the state from errorState() brings both
// buttons.
TEST_F(AppSurfaceTest, ErrorBlockButtonsFollowCleanupErrorsAndOrphans) {
  auto plain = readyState();
  plain.error = "네트워크를 확인하지 못했어요: x";
  open(plain);
  EXPECT_TRUE(has("네트워크를 확인하지 못했어요: x"));
  EXPECT_EQ(button("acknowledge-cleanup-failure"), nullptr);
  EXPECT_TRUE(visibleButtons(surface.get(), QString::fromUtf8("화면 상태 다시 확인")).empty());

  change([](WindowState& s) { s = errorState(); });
  auto* acknowledge = button("acknowledge-cleanup-failure");
  ASSERT_NE(acknowledge, nullptr);
  acknowledge->click();
  EXPECT_TRUE(model.called("acknowledgeCleanupFailure"));
  auto recover = visibleButtons(surface.get(), QString::fromUtf8("화면 상태 다시 확인"));
  ASSERT_EQ(recover.size(), 1u);
  EXPECT_TRUE(recover[0]->isEnabled());
  EXPECT_EQ(recover[0]->accessibleDescription(),
            QString::fromUtf8("사용 중인 다른 실행을 확인한 뒤 디스플레이 상태를 다시 검사합니다"));
  recover[0]->click();
  EXPECT_TRUE(model.called("recoverDisplays"));
  // The pointer found before this change is used after it, so rendering has to update the existing
  // button in place. Rebuilding it on a state change would leave this test with a dangling
  // pointer.
  change([](WindowState& s) { s.busy = true; });
  EXPECT_FALSE(recover[0]->isEnabled());

  // Without an error text neither button is shown, whatever else holds.
  change([](WindowState& s) { s.error.reset(); });
  EXPECT_EQ(button("acknowledge-cleanup-failure"), nullptr);
  EXPECT_TRUE(visibleButtons(surface.get(), QString::fromUtf8("화면 상태 다시 확인")).empty());
}

TEST_F(AppSurfaceTest, PermissionRowsAcrossChecklistStates) {
  struct Case {
    PermissionChecklistState state;
    const char* detailEnd;
    const char* buttonTitle;  // none for the state views without a button
  };
  const Case cases[] = {
      {PermissionChecklistState::checking, "확인 중", nullptr},
      {PermissionChecklistState::actionRequired, "사용자 액션 필요", "권한 요청"},
      {PermissionChecklistState::inSystemSettings, "시스템 설정에서 진행 중", "설정 열기"},
  };
  open(checkingState());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detailEnd);
    // The second permission stays complete throughout. One unfinished permission is enough to show
    // the full checklist; with both complete the summary would replace it.
    change([&](WindowState& s) {
      s.permissionChecklistStates = {c.state, PermissionChecklistState::complete};
    });
    ASSERT_NE(id("permission-checklist"), nullptr);
    EXPECT_TRUE(has("필요한 권한"));
    EXPECT_TRUE(has(("차량에 보낼 확장 화면을 캡처합니다.\nLinux 설정: 화면 녹화 · " + std::string(c.detailEnd)).c_str()));
    // The same name belongs to a different kind of widget depending on the state: a button, a busy
    // indicator or a plain label. It is therefore fetched as a QWidget and its type checked by
    // cast.
    auto* view = id("screen-permission");
    ASSERT_NE(view, nullptr);
    if (c.buttonTitle) {
      auto* b = dynamic_cast<QPushButton*>(view);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->text(), QString::fromUtf8(c.buttonTitle));
      b->click();
      EXPECT_TRUE(model.called("openPermissionSettings(screenRecording)"));
      // Two cases expect the same recorded call. Without clearing, the call from the "권한 요청"
      // button would satisfy the check for "설정 열기" even if that button did nothing.
      model.calls.clear();
    } else {
      EXPECT_NE(dynamic_cast<ui::BusyIndicator*>(view), nullptr);
      EXPECT_EQ(view->accessibleName(), QString::fromUtf8("권한 확인 중"));
    }
    // The other pane is complete: a label, no button.
    auto* done = id("accessibility-permission");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(dynamic_cast<QPushButton*>(done), nullptr);
    EXPECT_TRUE(has("차량 터치를 이 컴퓨터의 포인터로 되돌립니다.\nLinux 설정: 손쉬운 사용 · 완료 ✓"));
  }
}

TEST_F(AppSurfaceTest, ChecklistOrSummaryOrNeither) {
  open(checkingState());
  // Before the first probe both rows show the progress indicator.
  ASSERT_NE(id("permission-checklist"), nullptr);
  EXPECT_NE(dynamic_cast<ui::BusyIndicator*>(id("screen-permission")), nullptr);
  EXPECT_NE(dynamic_cast<ui::BusyIndicator*>(id("accessibility-permission")), nullptr);
  EXPECT_TRUE(has("필요한 권한"));
  EXPECT_TRUE(has("차량에 보낼 확장 화면을 캡처합니다.\nLinux 설정: 화면 녹화 · 확인 중"));

  change([](WindowState& s) {
    s.permissionChecklistStates = {PermissionChecklistState::complete, PermissionChecklistState::complete};
  });
  // One visible "permission-checklist": the summary, with its two labels.
  auto* summary = id("permission-checklist");
  ASSERT_NE(summary, nullptr);
  EXPECT_FALSE(has("필요한 권한"));
  EXPECT_TRUE(summary->isAncestorOf(id("screen-permission")));
  EXPECT_TRUE(summary->isAncestorOf(id("accessibility-permission")));

  // The completed permissions are carried over into the listening state, so the summary disappears
  // because the slot listens and not because the permission states changed.
  change([](WindowState& s) {
    auto states = s.permissionChecklistStates;
    s = listeningState();
    s.permissionChecklistStates = states;
  });
  EXPECT_EQ(id("permission-checklist"), nullptr);
  EXPECT_EQ(id("screen-permission"), nullptr);
}

// The steps build on one another. Without a code, the peer decides what is shown: with one
// connected the code row vanishes, without one the hint to issue a new code appears.
TEST_F(AppSurfaceTest, ConnectionViewRowsFollowCodePeerAndStreaming) {
  open(listeningState());
  EXPECT_EQ(text("endpoint"), QStringLiteral("http://192.0.0.2:8766"));
  EXPECT_EQ(text("pairing-code"), QStringLiteral("482913"));
  EXPECT_TRUE(has("연결 코드"));
  EXPECT_FALSE(has("코드를 사용했거나 만료됐어요. 새 코드를 발급해 주세요."));
  EXPECT_TRUE(label("pairing-code")->textInteractionFlags() & Qt::TextSelectableByMouse);

  // Redeemed, browser connected: no code row at all.
  change([](WindowState& s) {
    s.pairingCode.reset();
    s.snapshot->peer = PeerContext{"S", "P", 1};
  });
  EXPECT_EQ(id("pairing-code"), nullptr);
  EXPECT_FALSE(has("연결 코드"));
  EXPECT_FALSE(has("코드를 사용했거나 만료됐어요. 새 코드를 발급해 주세요."));

  // The browser left without a new code.
  change([](WindowState& s) { s.snapshot->peer.reset(); });
  EXPECT_TRUE(has("코드를 사용했거나 만료됐어요. 새 코드를 발급해 주세요."));

  // The display row only while streaming with a display.
  EXPECT_FALSE(has("확장 디스플레이 7"));
  // A display number alone is not enough: the row stays away until streaming is set too.
  change([](WindowState& s) { s.snapshot->displayID = 7; });
  EXPECT_FALSE(has("확장 디스플레이 7"));
  change([](WindowState& s) { s.streaming = true; });
  EXPECT_TRUE(has("확장 디스플레이 7"));
  // This is the largest unsigned 64-bit value, 2^64 - 1. Going through a signed 64-bit type would
  // print it as -1, so the row must format the number as unsigned.
  change([](WindowState& s) { s.snapshot->displayID = 18446744073709551615ull; });
  EXPECT_TRUE(has("확장 디스플레이 18446744073709551615"));

  // No snapshot: the expired-code text and the extra displays only.
  change([](WindowState& s) { s.snapshot.reset(); });
  EXPECT_EQ(id("endpoint"), nullptr);
  EXPECT_TRUE(has("코드를 사용했거나 만료됐어요. 새 코드를 발급해 주세요."));
  EXPECT_FALSE(visibleButtons(surface.get(), QString::fromUtf8("디스플레이 추가")).empty());
}

TEST_F(AppSurfaceTest, BlockersAreSortedByCaseNameWithTheirTexts) {
  auto s = listeningState();
  // Given out of order on purpose: the rows must come out as authentication, stale, viewport, the
  // alphabetical order of the names.
  s.snapshot->gateBlockers = {GateBlocker::viewport, GateBlocker::authentication, GateBlocker::stale};
  open(s);
  std::vector<ui::SymbolLabel*> rows;
  for (auto* w : allOf<ui::SymbolLabel>(surface.get()))
    if (shown(w) && w->property("gateBlocker").isValid()) rows.push_back(w);
  ASSERT_EQ(rows.size(), 3u);
  // The search order need not match the screen order, so rows are sorted by their height on the
  // surface. Mapping to the surface gives them a common origin even if their parents differ.
  std::sort(rows.begin(), rows.end(), [&](auto* a, auto* b) {
    return a->mapTo(surface.get(), QPoint()).y() < b->mapTo(surface.get(), QPoint()).y();
  });
  EXPECT_EQ(rows[0]->label()->text(), QString::fromUtf8("차량에서 연결 코드를 입력해 주세요"));
  EXPECT_EQ(rows[1]->label()->text(), QString::fromUtf8("연결 상태가 바뀌어 다시 확인하고 있어요"));
  EXPECT_EQ(rows[2]->label()->text(), QString::fromUtf8("차량 화면 크기를 기다려요"));
  // The stale blocker stands out with a lock and the warning tone, while the other two get a
  // circle or the secondary tone.
  EXPECT_EQ(rows[1]->symbolView()->symbol(), ui::Symbol::lockFill);
  EXPECT_EQ(rows[1]->label()->tone(), ui::Tone::warning);
  EXPECT_EQ(rows[0]->symbolView()->symbol(), ui::Symbol::circle);
  EXPECT_EQ(rows[2]->label()->tone(), ui::Tone::secondary);
}

TEST_F(AppSurfaceTest, DiagnosticsGroupOnlyWithErrorsAndCollapsedAtFirst) {
  open(listeningState());
  EXPECT_TRUE(visibleButtons(surface.get(), QString::fromUtf8("연결 진단")).empty());
  // The errors are shown as one text joined by a line break, which is why the checks look for
  // "first\nsecond" and not for two labels.
  change([](WindowState& s) { s.snapshot->errors = {"first", "second"}; });
  auto headers = visibleButtons(surface.get(), QString::fromUtf8("연결 진단"));
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_FALSE(has("first\nsecond"));
  headers[0]->click();
  settle();
  EXPECT_TRUE(has("first\nsecond"));
}

TEST_F(AppSurfaceTest, ExtraDisplaysRowsButtonsAndAddButton) {
  open(listeningState());
  // Searches anew at each call because the add button comes and goes: it is there with no or one
  // extra display and gone with two.
  auto add = [&] { return visibleButtons(surface.get(), QString::fromUtf8("디스플레이 추가")); };
  ASSERT_EQ(add().size(), 1u);
  EXPECT_EQ(add()[0]->accessibleDescription(), QString::fromUtf8("차량을 하나 더 연결합니다. 차량마다 주소와 코드가 따로 있어요"));
  add()[0]->click();
  EXPECT_TRUE(model.called("addExtraSlot"));

  change([](WindowState& s) { s.extraSlots = streamingState().extraSlots; });
  EXPECT_EQ(text("slot-status-1"), QString::fromUtf8("기다리는 중"));
  EXPECT_TRUE(has("추가 디스플레이 1"));
  EXPECT_TRUE(has("http://192.0.0.2:8767"));
  EXPECT_TRUE(has("730155"));
  EXPECT_EQ(add().size(), 1u);

  change([](WindowState& s) { s.extraSlots = twoExtraSlotsState().extraSlots; });
  EXPECT_TRUE(add().empty());
  EXPECT_EQ(text("slot-status-1"), QString::fromUtf8("화면 전송 중"));
  EXPECT_EQ(text("slot-status-2"), QString::fromUtf8("연결됨"));
  EXPECT_TRUE(has("코드를 사용했거나 만료됐어요"));
  auto* reissue2 = button("reissue-slot-2");
  ASSERT_NE(reissue2, nullptr);
  reissue2->click();
  EXPECT_TRUE(model.called("reissueExtraCode(2)"));
  auto removes = visibleButtons(surface.get(), QString::fromUtf8("제거"));
  ASSERT_EQ(removes.size(), 2u);
  // Both buttons were collected before the first click, so a click must not destroy the other
  // row's button on the spot.
  for (auto* r : removes) r->click();
  EXPECT_TRUE(model.called("removeExtraSlot(1)"));
  EXPECT_TRUE(model.called("removeExtraSlot(2)"));

  // While busy every slot button is disabled together.
  change([](WindowState& s) {
    s.busy = true;
    // Dropping the second slot leaves one, which brings the add button back. With two slots it
    // would be absent and its disabled state could not be checked.
    s.extraSlots.pop_back();
  });
  EXPECT_FALSE(button("reissue-slot-1")->isEnabled());
  for (auto* r : visibleButtons(surface.get(), QString::fromUtf8("제거"))) EXPECT_FALSE(r->isEnabled());
  ASSERT_EQ(add().size(), 1u);
  EXPECT_FALSE(add()[0]->isEnabled());
}

TEST_F(AppSurfaceTest, AddressPickerChoosesRefreshesAndCloses) {
  auto s = checkingState();
  s.vehicleAddresses = {{"192.168.2.9", "br0"}, {"192.168.2.10", "br0"}, {"10.0.0.2", "wlp2s0"}, {"172.20.10.2", "usb0"}};
  open(s);
  EXPECT_FALSE(button("start")->isEnabled());
  // Taken after open(), because the starting refresh loop re-reads the network as well. The
  // difference of one then belongs to opening the popover.
  auto before = model.networkRefreshes;
  button("network")->click();
  settle();
  EXPECT_EQ(model.networkRefreshes, before + 1);
  EXPECT_TRUE(surface->choosingNetwork());
  auto* picker = surface->addressPicker();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->objectName(), QStringLiteral("address-picker"));
  EXPECT_EQ(picker->width(), 340);
  EXPECT_TRUE(containsText(picker, QString::fromUtf8("차량 연결용 주소 후보")));
  EXPECT_TRUE(containsText(picker, QString::fromUtf8("할당된 LAN 주소 목록입니다. 차량 접속 성공을 뜻하지는 않아요.")));

  // Rows in plain string order.
  std::vector<QString> titles;
  // Pairs of vertical position and title, so that sorting yields the order on screen. The recheck
  // button is left out because it is not an address row.
  std::vector<std::pair<int, QString>> placed;
  for (auto* b : allOf<ui::WhiteButton>(picker))
    if (shown(b) && b->text() != QString::fromUtf8("다시 확인")) placed.emplace_back(b->y(), b->text());
  std::sort(placed.begin(), placed.end());
  for (auto& [y, t] : placed) titles.push_back(t);
  EXPECT_EQ(titles, (std::vector<QString>{QString::fromUtf8("wlp2s0 · 10.0.0.2"), QString::fromUtf8("usb0 · 172.20.10.2"),
                                          QString::fromUtf8("br0 · 192.168.2.10"), QString::fromUtf8("br0 · 192.168.2.9")}));

  // "다시 확인" re-reads the addresses and leaves the popover open with the new rows.
  model.onRefreshNetwork = [&] {
    model.s.vehicleAddresses = {{"192.0.0.2", "enp0s20u1"}};
    model.update([](WindowState&) {});
  };
  auto recheck = visibleButtons(picker, QString::fromUtf8("다시 확인"));
  ASSERT_EQ(recheck.size(), 1u);
  recheck[0]->click();
  settle();
  EXPECT_EQ(surface->addressPicker(), picker);
  EXPECT_TRUE(shown(picker));
  auto rows = visibleButtons(picker, QString::fromUtf8("enp0s20u1 · 192.0.0.2"));
  ASSERT_EQ(rows.size(), 1u);
  model.onRefreshNetwork = nullptr;

  // Choosing sets the address, closes the popover and lets the start button go.
  rows[0]->click();
  settle();
  EXPECT_TRUE(model.called("setSelectedAddress(192.0.0.2)"));
  EXPECT_FALSE(surface->choosingNetwork());
  EXPECT_EQ(surface->addressPicker(), nullptr);
  // The permissions are completed before start is checked, so this shows that address and
  // permissions together are enough, not which of them was missing last.
  change([](WindowState& s) {
    s.permissionChecklistStates = {PermissionChecklistState::complete, PermissionChecklistState::complete};
  });
  EXPECT_TRUE(button("start")->isEnabled());

  // Choosing the address already selected still sets it.
  model.calls.clear();
  button("network")->click();
  settle();
  visibleButtons(surface->addressPicker(), QString::fromUtf8("enp0s20u1 · 192.0.0.2"))[0]->click();
  settle();
  EXPECT_TRUE(model.called("setSelectedAddress(192.0.0.2)"));
  EXPECT_FALSE(surface->choosingNetwork());

  // Closing it any other way also ends the choice.
  button("network")->click();
  settle();
  ASSERT_NE(surface->addressPicker(), nullptr);
  // Closes the popover without going through a row. The surface must notice, or choosingNetwork()
  // would stay true and the picker pointer would refer to a closed popover.
  surface->addressPicker()->close();
  settle();
  EXPECT_FALSE(surface->choosingNetwork());
  EXPECT_EQ(surface->addressPicker(), nullptr);
}

TEST_F(AppSurfaceTest, AddressPickerWithoutCandidates) {
  auto s = checkingState();
  s.vehicleAddresses.clear();
  open(s);
  button("network")->click();
  settle();
  auto* picker = surface->addressPicker();
  ASSERT_NE(picker, nullptr);
  EXPECT_TRUE(containsText(picker, QString::fromUtf8("차량 연결용 주소 후보")));
  EXPECT_TRUE(containsText(
      picker, QString::fromUtf8("차량용 주소가 없어요. 차량과 연결된 이 컴퓨터의 인터넷 공유 상태를 확인해 주세요.")));
  int buttons = 0;
  for (auto* b : allOf<ui::WhiteButton>(picker)) buttons += shown(b);
  EXPECT_EQ(buttons, 1);  // "다시 확인" only
}

TEST_F(AppSurfaceTest, RefreshLoopRunsFourTimesASecondOnlyWhileShown) {
  open(readyState());
  // Drops the refreshes made while opening. In 2000 ms with a 250 ms pause about 8 are expected;
  // the range 6 to 10 allows for late timers and for the time each refresh takes.
  model.refreshes = 0;
  processEventsFor(std::chrono::milliseconds(2000));
  // One refresh, then one every 0.25 s after the previous one finished.
  EXPECT_GE(model.refreshes, 6);
  EXPECT_LE(model.refreshes, 10);

  surface->hide();
  settle();
  EXPECT_FALSE(surface->refreshLoopRunning());
  auto atHide = model.refreshes;
  processEventsFor(std::chrono::milliseconds(1000));
  EXPECT_EQ(model.refreshes, atHide);

  auto networkBefore = model.networkRefreshes;
  surface->show();
  settle();
  EXPECT_EQ(model.networkRefreshes, networkBefore + 1);  // the loop starts with a network re-read
  processEventsFor(std::chrono::milliseconds(1000));
  // One second holds about four pauses of 250 ms, so 3 to 6 shows that a single loop resumed. Two
  // loops side by side would give about 8.
  EXPECT_GE(model.refreshes - atHide, 3);
  EXPECT_LE(model.refreshes - atHide, 6);
}

TEST_F(AppSurfaceTest, RefreshesNeverOverlapAndAHiddenWindowStartsNoNewOne) {
  // Set before open(), since showing the surface starts the first refresh. From then on a refresh
  // ends only when the test calls its held callback.
  model.holdRefresh = true;
  open(readyState());
  // Longer than two pauses of 250 ms, so a timer that ignored the unfinished refresh would have
  // started another by now.
  processEventsFor(std::chrono::milliseconds(700));
  // The first refresh has not finished: nothing else starts.
  EXPECT_EQ(model.refreshes, 1);
  ASSERT_EQ(model.heldRefreshes.size(), 1u);
  auto done = model.heldRefreshes.back();
  // Emptied before the callback runs, so that the next back() is the second refresh and not the
  // finished one.
  model.heldRefreshes.clear();
  done();
  processEventsFor(std::chrono::milliseconds(100));
  EXPECT_EQ(model.refreshes, 1);  // the pause lies between the end of one and the start of the next
  // The two waits make 400 ms since the first refresh ended: the first 100 ms fall inside the
  // pause, the rest go past its end. The second refresh is held too, so the count cannot pass 2.
  processEventsFor(std::chrono::milliseconds(300));
  EXPECT_EQ(model.refreshes, 2);

  // Hidden while a refresh runs: it finishes, and no refresh follows.
  surface->hide();
  auto last = model.heldRefreshes.back();
  model.heldRefreshes.clear();
  last();
  processEventsFor(std::chrono::milliseconds(600));
  EXPECT_EQ(model.refreshes, 2);

  // A refresh that finishes after the window is gone is harmless.
  surface->show();
  settle();
  auto late = model.heldRefreshes.back();
  // The copied callback outlives the surface that handed it over. When it runs, it must find out
  // that the surface is gone before touching it; the test passes by getting to its end without a
  // crash.
  surface.reset();
  late();
  processEventsFor(std::chrono::milliseconds(300));
}

TEST_F(AppSurfaceTest, WhiteButtonIsTheInverseOfTheWindow) {
  for (auto appearance : {AppearancePreference::light, AppearancePreference::dark}) {
    auto s = readyState();
    s.appearance = appearance;
    open(s);
    auto* start = button("start");
    ASSERT_NE(start, nullptr);
    // Samples the slab near its left edge at mid height. A light window needs a dark slab,
    // lightness below 80, and a dark window a light one, above 170.
    auto image = start->grab().toImage();
    auto fill = image.pixelColor(6, image.height() / 2);
    if (appearance == AppearancePreference::light) EXPECT_LT(fill.lightness(), 80);
    else EXPECT_GT(fill.lightness(), 170);
    // Disabled: the whole button at 0.45, so the slab moves towards what lies behind it.
    change([](WindowState& st) { st.selectedAddress.clear(); });
    // At 0.45 opacity a slab of lightness 20 over a background of 200 becomes 0.45 * 20 + 0.55 *
    // 200 = 119, a shift of 99, so the threshold of 40 leaves room for other backgrounds.
    auto disabled = start->grab().toImage().pixelColor(6, image.height() / 2);
    EXPECT_GT(std::abs(disabled.lightness() - fill.lightness()), 40) << fill.name().toStdString() << " "
                                                                     << disabled.name().toStdString();
    // open() builds the new surface before it releases the old one, so the old is dropped here to
    // keep two surfaces from sharing the model.
    surface.reset();
  }
}

}  // namespace
}  // namespace quavel::testing
