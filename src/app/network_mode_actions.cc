/*
 * Runs the network-mode actions one at a time on the owner's strand. Each action returns at once
 * unless the shared flags are idle, sets operationBusy before its first suspension, awaits the
 * service, turns the outcome into state and status text, and clears the flag. Apply, revert and
 * leftover removal also open a one-shot network task that shutdown can await. A passing stored
 * preflight is the ticket for apply: a change of interface discards it, an apply leaves it in
 * place.
 */
#include "app/network_mode_actions.h"

#include <algorithm>
#include <exception>

namespace quavel {

namespace {

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

NetworkModeActions::NetworkModeActions(std::shared_ptr<AppNetworkModeConfiguring> configurator,
                                       std::shared_ptr<OperationFlags> flags,
                                       std::shared_ptr<ProbeResponseState> probeState,
                                       SharingInterfaceSetter sharingInterfaceSetter, std::string sharingInterface)
    : configurator_(std::move(configurator)),
      flags_(std::move(flags)),
      probeState_(std::move(probeState)),
      sharingInterfaceSetter_(std::move(sharingInterfaceSetter)),
      sharingInterface_(std::move(sharingInterface)) {}

NetworkModeActions::SharingInterfaceSetter NetworkModeActions::setterFor(
    std::shared_ptr<NetworkModeConfigurator> configurator) {
  return [configurator](std::string name) { return configurator->setSharingInterface(std::move(name)); };
}

asio::awaitable<void> NetworkModeActions::selectSharingInterface(std::string interfaceName) {
  // No suspension lies between this test and setting operationBusy, so on one strand two actions
  // cannot both get past it.
  if (!flags_->idle() || interfaceName == sharingInterface_) co_return;
  flags_->operationBusy = true;
  std::exception_ptr failure;
  try {
    // Thrown inside the try so that a missing setter is reported through the same failure text as
    // a refusal.
    if (!sharingInterfaceSetter_) throw std::logic_error("the network-mode service has a fixed interface");
    auto op = sharingInterfaceSetter_(interfaceName);
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    statusMessage_ = "연결 공유 인터페이스를 바꾸지 못했습니다: " + describe(failure);
  } else {
    sharingInterface_ = std::move(interfaceName);
    preflight_.reset();
    // interfaceName has been moved from by now, so the text reads the stored member.
    statusMessage_ = "연결 공유 인터페이스를 " + sharingInterface_ + "(으)로 바꿨습니다. 다시 사전 확인해 주세요.";
  }
  flags_->operationBusy = false;
}

asio::awaitable<void> NetworkModeActions::followSharingInterfaces(std::vector<std::string> sharing) {
  if (!flags_->idle() || !sharingInterfaceSetter_ || sharing.empty()) co_return;
  // Being anywhere in the list is enough: with br0 current, {wlan1, br0} changes nothing.
  if (std::find(sharing.begin(), sharing.end(), sharingInterface_) != sharing.end()) co_return;
  std::string next = sharing.front();
  flags_->operationBusy = true;
  bool ok = true;
  try {
    auto op = sharingInterfaceSetter_(next);
    co_await std::move(op);
  } catch (...) {
    ok = false;
  }
  if (ok) {
    sharingInterface_ = std::move(next);
    // A stored preflight was for the other interface.
    if (preflight_) {
      // Only a dropped preflight changes the status; with none stored, the switch leaves the text
      // alone.
      preflight_.reset();
      statusMessage_ = std::string(notPreflightedText);
    }
  }
  flags_->operationBusy = false;
}

asio::awaitable<void> NetworkModeActions::removeLeftoverAlias() {
  if (!flags_->idle()) co_return;
  beginNetworkTask();
  std::exception_ptr failure;
  try {
    auto op = configurator_->removeLeftoverAlias();
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) statusMessage_ = "이전 실행이 남긴 주소 별칭을 지우지 못했습니다: " + describe(failure);
  endNetworkTask();
}

void NetworkModeActions::probeResponsesClearedByShutdown() {
  // Does not ask idle(), which is already false once terminating is set.
  probeResponsesEnabled_ = false;
  probeState_->setEnabled(false);
}

std::string NetworkModeActions::networkModePreflightDetail() const {
  if (!preflight_) return std::string(notPreflightedText);
  if (preflight_->canApply()) return "적용할 수 있습니다. 관리자 인증은 적용할 때 요청됩니다.";
  std::string text = "적용 전 확인 필요: ";
  // The separator goes before each blocker but the first, so blockers A and B read "A · B".
  for (std::size_t i = 0; i < preflight_->blockers.size(); ++i) text += (i ? " · " : "") + preflight_->blockers[i];
  return text;
}

asio::awaitable<void> NetworkModeActions::preflightNetworkMode() {
  if (!flags_->idle()) co_return;
  flags_->operationBusy = true;
  auto op = configurator_->preflight();
  NetworkModePreflight result;
  try {
    result = co_await std::move(op);
  } catch (...) {
    // The service reports its failures inside the preflight; anything else
    // (its strand went away) is shown the same way.
    result.blockers = {"Network snapshot unavailable"};
  }
  preflight_ = std::move(result);
  // Tested first because it outranks canApply(): a preflight without blockers still gets the
  // switched-off text.
  if (preflight_->sharingSwitchedOff) {
    // The alias this run added is still there, but nothing shares a connection
    // on its interface any more: the car cannot reach it.
    statusMessage_ = std::string(sharingSwitchedOffText);
  } else {
    statusMessage_ = preflight_->canApply() ? "인터넷 공유 자동 설정을 적용할 준비가 되었습니다."
                                            : "인터넷 공유 설정을 확인한 뒤 다시 사전 확인해 주세요.";
  }
  flags_->operationBusy = false;
}

void NetworkModeActions::beginNetworkTask() {
  flags_->operationBusy = true;
  networkTask_.emplace();
}

void NetworkModeActions::endNetworkTask() {
  // Wakes waiters before the member goes away; waitForNetworkTask() waits on its own copy, which
  // outlives the reset.
  if (networkTask_) networkTask_->set(true);
  networkTask_.reset();
  flags_->operationBusy = false;
}

asio::awaitable<void> NetworkModeActions::applyNetworkMode() {
  if (!flags_->idle()) co_return;
  if (!canApplyNetworkMode()) {
    statusMessage_ = "적용 전에 통과한 사전 확인이 필요합니다.";
    co_return;
  }
  beginNetworkTask();
  auto body = applyBody();
  co_await std::move(body);
  endNetworkTask();
}

// Catches what the service throws, so applyNetworkMode() gets to endNetworkTask() and shutdown is
// not left waiting. A failed apply leaves an earlier networkCleanupError_ in place; a successful
// one clears it.
asio::awaitable<void> NetworkModeActions::applyBody() {
  try {
    auto op = configurator_->apply();
    NetworkChangeRecord record = co_await std::move(op);
    networkCleanupError_.reset();
    statusMessage_ = record.addedByThisRun ? "인터넷 공유 주소 별칭을 적용했습니다." : "필요한 주소 별칭이 이미 적용되어 있습니다.";
  } catch (...) {
    statusMessage_ = "주소 별칭을 적용하지 못했습니다. 사전 확인 결과를 다시 확인해 주세요.";
  }
}

asio::awaitable<void> NetworkModeActions::revertNetworkMode() {
  if (!flags_->idle()) co_return;
  beginNetworkTask();
  auto body = restoreNetworkMode();
  co_await std::move(body);
  endNetworkTask();
}

asio::awaitable<void> NetworkModeActions::restoreNetworkMode() {
  std::exception_ptr failure;
  try {
    auto op = configurator_->revert();
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Kept apart from the status text, which the next action may overwrite; this one survives a
    // failed apply.
    networkCleanupError_ = "네트워크 원복 실패: " + describe(failure);
    statusMessage_ = "주소 별칭을 원복하지 못했습니다. 네트워크 상태를 확인해 주세요.";
  } else {
    networkCleanupError_.reset();
    statusMessage_ = "이 실행에서 추가한 주소 별칭을 원복했습니다.";
  }
}

asio::awaitable<void> NetworkModeActions::setProbeResponsesEnabled(bool enabled) {
  if (!flags_->idle()) co_return;
  flags_->operationBusy = true;
  bool ok = true;
  try {
    auto op = configurator_->setProbeResponsesEnabled(enabled);
    co_await std::move(op);
  } catch (...) {
    ok = false;
  }
  // Shutdown may have begun during the await and cleared the probe answers. Storing enabled then
  // could switch them back on, so a late success is dropped without a text.
  if (!ok) {
    statusMessage_ = "probe 응답 설정을 바꾸지 못했습니다.";
  } else if (!flags_->terminating) {
    probeResponsesEnabled_ = enabled;
    probeState_->setEnabled(enabled);
    statusMessage_ = enabled ? "연결성 probe 응답을 켰습니다. 인터넷을 제공하지는 않습니다." : "연결성 probe 응답을 껐습니다.";
  }
  flags_->operationBusy = false;
}

asio::awaitable<void> NetworkModeActions::waitForNetworkTask() {
  if (!networkTask_) co_return;
  // Copied because endNetworkTask() resets the member while this coroutine is suspended.
  auto running = *networkTask_;
  auto wait = running.wait();
  co_await std::move(wait);
}

}  // namespace quavel
