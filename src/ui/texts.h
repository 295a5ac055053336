/*
 * Holds the interface strings as compile-time constants, so wording can change without touching
 * widget code. They are inline variables, which lets several source files include the header and
 * still share one definition of each. Most stand alone as they are, while a few are fragments that
 * need a runtime value placed before, after or between them, and there the spaces at the ends
 * matter. The Korean text needs the source to be read and the strings to be converted as UTF-8.
 */
#pragma once
// The windows' fixed texts, in one place. Texts that on the original platform
// named the Mac or its settings are written for this computer here.

namespace quavel::ui::texts {

// Header.
inline constexpr const char* product = "Quavel";
inline constexpr const char* subtitleListening = "같은 네트워크에서 아래 주소를 열어 주세요";
inline constexpr const char* subtitleIdle = "같은 네트워크에서 안전하게 연결하세요";
inline constexpr const char* openSettings = "설정 열기";

// Restart notice.
inline constexpr const char* restartHeadline = "화면 캡처를 사용하려면 앱을 다시 열어야 해요";
// The two bodies under the headline exclude each other: this one fits a run that can reopen
// itself, the next one a run the user has to restart by hand.
inline constexpr const char* restartCanRelaunch = "화면 녹화 권한은 앱을 다시 연 뒤 적용됩니다.";
inline constexpr const char* restartManual =
    "현재 실행 방식에서는 자동으로 다시 열 수 없습니다. 이 실행을 종료한 뒤 다시 시작해 주세요.";
inline constexpr const char* relaunch = "종료 및 다시 열기";

// Error block.
inline constexpr const char* acknowledge = "확인하고 다시 시도";
inline constexpr const char* recoverDisplays = "화면 상태 다시 확인";
inline constexpr const char* recoverDisplaysHint = "사용 중인 다른 실행을 확인한 뒤 디스플레이 상태를 다시 검사합니다";

// Permission checklist.
inline constexpr const char* permissionsHeading = "필요한 권한";
inline constexpr const char* screenName = "화면 녹화";
inline constexpr const char* screenPurpose = "차량에 보낼 확장 화면을 캡처합니다.";
inline constexpr const char* accessibilityName = "손쉬운 사용";
inline constexpr const char* accessibilityPurpose = "차량 터치를 이 컴퓨터의 포인터로 되돌립니다.";
// The trailing space belongs to the text; a value appended directly stays separated from the
// colon.
inline constexpr const char* settingsPrefix = "Linux 설정: ";
inline constexpr const char* stateChecking = "확인 중";
// The tick is an ordinary character of the string, so the font has to contain it. The glyph check
// of the window tests reports any visible character the font lacks.
inline constexpr const char* stateComplete = "완료 ✓";
inline constexpr const char* stateActionRequired = "사용자 액션 필요";
inline constexpr const char* stateInSystemSettings = "시스템 설정에서 진행 중";
inline constexpr const char* checkingLabel = "권한 확인 중";
inline constexpr const char* completeLabel = "완료";
inline constexpr const char* requestPermission = "권한 요청";
// Same words as openSettings in the header, kept apart so that either button can be reworded
// alone.
inline constexpr const char* openPermissionSettings = "설정 열기";

// Setup view.
inline constexpr const char* networkTitle = "네트워크";
inline constexpr const char* chooseAddress = "주소 선택";
inline constexpr const char* drivingWarning = "주행 중에는 차량 브라우저가 사용을 막습니다. 운전자는 주행 중 사용하지 마세요.";

// Actions.
inline constexpr const char* reissue = "코드 재발급";
inline constexpr const char* stop = "연결 중지";
inline constexpr const char* startBusy = "연결 준비 중…";
inline constexpr const char* start = "연결 준비하기";

// Connection view.
inline constexpr const char* codeCaption = "연결 코드";
inline constexpr const char* codeExpired = "코드를 사용했거나 만료됐어요. 새 코드를 발급해 주세요.";
// A number goes straight after the space: with 7 the line reads "확장 디스플레이 7".
inline constexpr const char* displayPrefix = "확장 디스플레이 ";
inline constexpr const char* diagnostics = "연결 진단";
// This and the next six texts correspond by name to the seven blockers of the gallery's
// listening-all-blockers state; a new blocker needs a text here too.
inline constexpr const char* blockerAuthentication = "차량에서 연결 코드를 입력해 주세요";
inline constexpr const char* blockerHealth = "차량 화면의 응답을 기다려요";
inline constexpr const char* blockerPeer = "차량 브라우저 연결 대기";
inline constexpr const char* blockerPermissions = "화면 녹화와 손쉬운 사용 권한이 필요해요";
inline constexpr const char* blockerResizing = "확장 화면 크기를 변경하고 있어요";
inline constexpr const char* blockerStale = "연결 상태가 바뀌어 다시 확인하고 있어요";
inline constexpr const char* blockerViewport = "차량 화면 크기를 기다려요";
// Built like displayPrefix: slot 1 gives "추가 디스플레이 1".
inline constexpr const char* extraSlotPrefix = "추가 디스플레이 ";
inline constexpr const char* extraCodeExpired = "코드를 사용했거나 만료됐어요";
inline constexpr const char* remove = "제거";
inline constexpr const char* addDisplay = "디스플레이 추가";
inline constexpr const char* addDisplayHint = "차량을 하나 더 연결합니다. 차량마다 주소와 코드가 따로 있어요";

// Address picker.
inline constexpr const char* pickerTitle = "차량 연결용 주소 후보";
inline constexpr const char* pickerEmpty = "차량용 주소가 없어요. 차량과 연결된 이 컴퓨터의 인터넷 공유 상태를 확인해 주세요.";
// Promises no more than that the addresses are assigned; being listed does not prove that the
// vehicle can reach them.
inline constexpr const char* pickerListed = "할당된 LAN 주소 목록입니다. 차량 접속 성공을 뜻하지는 않아요.";
inline constexpr const char* pickerRecheck = "다시 확인";

// Settings window.
inline constexpr const char* settingsTitle = "Quavel 설정";
inline constexpr const char* tabNetwork = "연결 방법";
inline constexpr const char* tabDiagnostics = "진단 보고";
inline constexpr const char* tabUpdate = "업데이트";
inline constexpr const char* tabGeneral = "일반";
inline constexpr const char* autoDetect = "자동 감지";
inline constexpr const char* autoDetectFooter = "세 항목이 모두 완료여도 차량 접속은 차량 브라우저에서 주소를 열어 확인합니다.";
inline constexpr const char* recheck = "다시 확인";
inline constexpr const char* advanced = "고급 · 인터넷 공유 자동 설정";
inline constexpr const char* preflight = "사전 확인";
inline constexpr const char* apply = "적용";
inline constexpr const char* revert = "원복";
inline constexpr const char* probeToggle = "연결성 probe 응답";
inline constexpr const char* probeHint = "기본은 꺼짐이며 인터넷을 제공하지 않습니다";
inline constexpr const char* usageHeader = "선택적 베타 사용 통계";
inline constexpr const char* usageToggle = "베타 사용 통계 보내기";
// The pieces are joined with nothing between them, so each piece but the last ends in its own
// space. The text also states what is collected, the 30-day retention and what switching off does,
// so it has to change whenever that behaviour does.
inline constexpr const char* usageNotice =
    "기본은 꺼져 있습니다. 동의하면 연결 시도와 성공, 첫 화면까지 걸린 시간, 수신이 확인된 사용 시간과 사용 날짜, "
    "중단된 이유, 앱과 운영체제 버전을 보냅니다. 기기 식별자로 인증하며 배정된 테스터와 연결될 수 있으므로 익명 "
    "통계가 아닙니다. 원본 기록은 30일 동안 보관합니다. 화면 내용, 입력과 위치는 수집하지 않습니다. 끄면 수집과 "
    "대기 중이거나 진행 중인 모든 전송이 멈추며, 이미 받은 기록은 보관 기간 동안 남습니다. 동의하지 않았거나 전송되지 "
    "않았다고 해서 앱을 사용하지 않았다는 뜻은 아닙니다.";
// Tells the user that codes and tokens are left out, so whatever fills the report has to keep to
// that.
inline constexpr const char* reportFooter =
    "보고서에는 연결 코드나 토큰이 들어가지 않습니다. 저장하거나 복사하기 전에 내용을 직접 읽어 확인해 주세요.";
inline constexpr const char* build = "보고서 만들기";
inline constexpr const char* save = "파일로 저장";
inline constexpr const char* copy = "복사";
inline constexpr const char* send = "전송";
inline constexpr const char* previewHeader = "내용 미리보기";
inline constexpr const char* previewPlaceholder = "보고서를 만들면 여기에 전체 내용이 표시됩니다.";
inline constexpr const char* updateToggle = "자동으로 업데이트 확인";
inline constexpr const char* lastChecked = "마지막 확인";
inline constexpr const char* checkNow = "지금 확인";
// First half of a sentence around a download place. The place follows the space here, and the
// particle that opens manualUpdateAfter attaches to it without one: "새 버전은 X에서 받으세요."
inline constexpr const char* manualUpdateBefore = "이 빌드는 수동 업데이트입니다. 새 버전은 ";
inline constexpr const char* manualUpdateAfter = "에서 받으세요.";
inline constexpr const char* appearanceHeader = "화면 모양";
inline constexpr const char* appearanceSystem = "시스템";
inline constexpr const char* appearanceLight = "라이트";
inline constexpr const char* appearanceDark = "다크";
inline constexpr const char* appearanceFooter = "메인 창, 설정, 팝오버 모두에 적용됩니다. 기본은 시스템 설정을 따릅니다.";
inline constexpr const char* saveDialogTitle = "진단 보고서 저장";

// Permission coach panel.
inline constexpr const char* coachInstruction = "이 아이콘을 위 목록으로 끌어다 놓으면 권한이 추가돼요.";
inline constexpr const char* coachIconLabel = "Quavel 앱 아이콘. 위 목록으로 끌어다 놓으세요.";
inline constexpr const char* coachClose = "안내 닫기";
inline constexpr const char* coachScreenTitle = "화면 녹화 권한 추가";
inline constexpr const char* coachAccessibilityTitle = "손쉬운 사용 권한 추가";

}  // namespace quavel::ui::texts
