/*
 * Builds fixed WindowState values from literal data, without touching the network, the screen or
 * the clock. The states derive from one another by copy: readyState is the root, listeningState
 * starts from it, streamingState from listeningState, and twoExtraSlotsState from streamingState.
 * A field changed in an earlier builder therefore shows up in the later ones unless they override
 * it. galleryStates runs the builders, adjusts some of the copies in local blocks and returns them
 * as name and state pairs in a fixed order.
 */
#pragma once
// Model states of the window tests and of the screenshot gallery, with the
// texts the application model would supply.

#include <string>
#include <utility>
#include <vector>

#include "ui/window_model.h"

namespace quavel::testing {

inline Endpoint endpointOf(const std::string& address, std::uint16_t port) { return Endpoint{address, port}; }

// Not listening, permissions probed and granted, an address chosen.
inline WindowState readyState() {
  WindowState s;
  // The path is made by joining adjacent string literals, so QUAVEL_SOURCE_DIR has to be a macro
  // that expands to a string literal; a variable would not compile.
  s.wallpaperPath = QUAVEL_SOURCE_DIR "/resources/web/wallpaper.png";
  s.logoPath = QUAVEL_SOURCE_DIR "/resources/web/quavel-mark.svg";
  s.title = "연결을 준비해요";
  s.permissionChecklistStates = {PermissionChecklistState::complete, PermissionChecklistState::complete};
  // The same address stands in the detail text, the candidate list and the checklist below; change
  // them together or the state contradicts itself.
  s.selectedAddress = "192.0.0.2";
  s.selectedAddressDetail = "enp0s20u1 · 192.0.0.2\n차량 접속 확인됨(2026-09-14)";
  s.vehicleAddresses = {{"192.0.0.2", "enp0s20u1"}};
  s.connectionChecklist = {
      {"usb", "iPhone USB 감지", "enp0s20u1 · 192.0.0.2", true},
      {"sharing", "인터넷 공유 켜짐", "시스템 설정 ▸ 일반 ▸ 공유 ▸ 인터넷 공유", false},
      {"address", "접속 주소", "192.0.0.2:8766", true},
  };
  s.networkModeStatusMessage = "사전 확인을 실행하지 않았습니다.";
  s.networkModeGuidance = {"인터넷을 공유할 연결을 켭니다.", "차량과 연결된 인터페이스를 공유 대상으로 고릅니다.",
                           "사전 확인으로 주소 별칭을 붙일 수 있는지 확인합니다."};
  s.networkModePreflightDetail = "사전 확인을 실행하지 않았습니다.";
  s.diagnosticStatusMessage = "보고서를 만든 뒤 내용을 확인하면 전송할 수 있습니다.";
  s.diagnosticEndpointIsHTTPS = true;
  s.updateAvailability = UpdateAvailability::ready(std::nullopt);
  s.lastUpdateCheckDetail = "마지막 확인 기록이 없습니다.";
  s.updateStatusDetail = "업데이트 피드가 설정되어 있습니다.";
  s.updateServiceIsEnabled = true;
  return s;
}

inline WindowState checkingState() {
  auto s = readyState();
  s.permissionChecklistStates = {PermissionChecklistState::checking, PermissionChecklistState::checking};
  // Clears the choice alone: the candidate list inherited from readyState still holds its one
  // entry.
  s.selectedAddress = "";
  s.selectedAddressDetail = "차량과 연결할 주소를 선택하세요";
  return s;
}

inline WindowState listeningState() {
  auto s = readyState();
  s.listening = true;
  s.title = "기다리는 중";
  PrimarySnapshot snap;
  snap.endpoint = endpointOf("192.0.0.2", 8766);
  snap.gateBlockers = {GateBlocker::viewport, GateBlocker::authentication, GateBlocker::peer};
  // streamingState and several gallery blocks write through this snapshot with the arrow operator,
  // so it has to be filled here before they run.
  s.snapshot = snap;
  s.pairingCode = "482913";
  return s;
}

inline WindowState streamingState() {
  auto s = listeningState();
  s.streaming = true;
  s.title = "화면 전송 중";
  s.pairingCode.reset();
  s.snapshot->peer = PeerContext{"S1", "A1B2", 1};
  s.snapshot->displayID = 7;
  // Drops the three blockers inherited from listeningState; without this the streaming state would
  // still claim to wait for a peer.
  s.snapshot->gateBlockers = {};
  s.snapshot->errors = {"capture: frame late by 120 ms", "transport: ICE restart"};
  s.extraSlots = {{1, endpointOf("192.0.0.2", 8767), std::string("730155"), ConnectionStatus::waiting}};
  return s;
}

inline WindowState twoExtraSlotsState() {
  auto s = streamingState();
  // Replaces the inherited list instead of appending, so slot 1 is written out again, now
  // streaming. Slot 2 has no code, which covers a slot whose code is absent.
  s.extraSlots = {{1, endpointOf("192.0.0.2", 8767), std::string("730155"), ConnectionStatus::streaming},
                  {2, endpointOf("192.0.0.2", 8768), std::nullopt, ConnectionStatus::connected}};
  return s;
}

inline WindowState errorState() {
  auto s = readyState();
  s.title = "연결을 확인해 주세요";
  // The part after the first colon repeats the cleanup error below, and display 3 is also the
  // orphan listed, so the three fields tell one story.
  s.error = "연결을 시작하지 못했어요: capture cleanup failed: display 3 did not end";
  s.primaryCleanupErrors = {"capture cleanup failed: display 3 did not end"};
  s.orphanDisplays = {3};
  return s;
}

inline WindowState restartState(bool canRelaunch) {
  auto s = readyState();
  s.title = "앱을 다시 열어 주세요";
  s.captureRecovery = CaptureRecovery::restart(canRelaunch);
  s.permissionChecklistStates = {PermissionChecklistState::inSystemSettings, PermissionChecklistState::complete};
  return s;
}

// Every main-window state the gallery shows, by name.
inline std::vector<std::pair<std::string, WindowState>> galleryStates() {
  // Names are not checked for duplicates here, so a new entry needs a name of its own.
  std::vector<std::pair<std::string, WindowState>> out;
  out.emplace_back("setup-checking", checkingState());
  {
    auto s = readyState();
    s.permissionChecklistStates = {PermissionChecklistState::actionRequired, PermissionChecklistState::inSystemSettings};
    out.emplace_back("setup-permissions-needed", s);
  }
  out.emplace_back("setup-ready", readyState());
  {
    auto s = readyState();
    s.busy = true;
    out.emplace_back("setup-starting", s);
  }
  out.emplace_back("restart-relaunch", restartState(true));
  out.emplace_back("restart-manual", restartState(false));
  out.emplace_back("error-cleanup-orphans", errorState());
  {
    auto s = readyState();
    s.title = "연결을 확인해 주세요";
    s.error = "네트워크를 확인하지 못했어요: netlink: permission denied";
    out.emplace_back("error-plain", s);
  }
  out.emplace_back("listening-waiting", listeningState());
  {
    auto s = listeningState();
    s.title = "연결됨";
    s.pairingCode.reset();
    s.snapshot->peer = PeerContext{"S1", "A1B2", 1};
    s.snapshot->gateBlockers = {GateBlocker::health};
    out.emplace_back("listening-connected", s);
  }
  {
    auto s = listeningState();
    s.pairingCode.reset();
    // The code is gone while the peer is still awaited, unlike the connected state above, where
    // the code is gone because a peer has arrived.
    s.snapshot->gateBlockers = {GateBlocker::peer};
    out.emplace_back("listening-code-expired", s);
  }
  {
    auto s = listeningState();
    s.snapshot->gateBlockers = {GateBlocker::authentication, GateBlocker::health, GateBlocker::peer,
                                GateBlocker::permissions, GateBlocker::resizing, GateBlocker::stale,
                                GateBlocker::viewport};
    // Keeps the checklist in step with the permissions blocker set just above.
    s.permissionChecklistStates = {PermissionChecklistState::actionRequired, PermissionChecklistState::complete};
    out.emplace_back("listening-all-blockers", s);
  }
  out.emplace_back("streaming-one-extra", streamingState());
  {
    auto s = twoExtraSlotsState();
    s.busy = true;
    out.emplace_back("streaming-two-extras-busy", s);
  }
  {
    auto s = listeningState();
    s.stopping = true;
    out.emplace_back("listening-stopping", s);
  }
  return out;
}

}  // namespace quavel::testing
