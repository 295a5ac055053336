#pragma once
// The settings window's network-mode section: preflight, apply and revert of the
// fixed address alias, the probe-answer switch, and their status texts. It also
// holds the single-flight flag that these actions share with the diagnostics
// actions: an action that finds it set returns without a word, nothing queues.
//
// Not thread-safe: every member is called on its owner's strand (the model's).
// The configurator is an actor, so its work never runs on that strand.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_adapters.h"
#include "app/probe_response_state.h"
#include "async/asio.h"
#include "async/one_shot.h"

namespace quavel {

// The flags the model's long actions share.
struct OperationFlags {
  bool operationBusy = false;
  // Set once shutdown begins; from then on no action starts.
  bool terminating = false;
  bool idle() const { return !operationBusy && !terminating; }
};

class NetworkModeActions {
 public:
  static constexpr std::string_view notPreflightedText = "사전 확인을 실행하지 않았습니다.";
  static constexpr std::string_view sharingSwitchedOffText =
      "적용한 주소 별칭의 연결 공유가 꺼졌습니다. 핫스팟이나 연결 공유를 다시 켜거나 원복해 주세요.";

  // Aims the service at another sharing interface (for the system's service:
  // NetworkModeConfigurator::setSharingInterface); throws when it refuses.
  using SharingInterfaceSetter = std::function<asio::awaitable<void>(std::string)>;

  NetworkModeActions(std::shared_ptr<AppNetworkModeConfiguring> configurator, std::shared_ptr<OperationFlags> flags,
                     std::shared_ptr<ProbeResponseState> probeState, SharingInterfaceSetter sharingInterfaceSetter = {},
                     std::string sharingInterface = {});
  // For the system's service.
  static SharingInterfaceSetter setterFor(std::shared_ptr<NetworkModeConfigurator> configurator);

  // ---- published state ----
  const std::optional<NetworkModePreflight>& networkModePreflight() const { return preflight_; }
  const std::string& networkModeStatusMessage() const { return statusMessage_; }
  bool probeResponsesEnabled() const { return probeResponsesEnabled_; }
  // The text of the last failed alias removal; while set, a start is refused.
  const std::optional<std::string>& networkCleanupError() const { return networkCleanupError_; }
  // Shutdown writes its own removal failure here.
  void setNetworkCleanupError(std::optional<std::string> text) { networkCleanupError_ = std::move(text); }
  // Shutdown clears the probe answers; the configurator switches its own off.
  void probeResponsesClearedByShutdown();
  const std::vector<std::string>& guidance() const { return configurator_->guidance(); }

  // ---- derived ----
  bool canApplyNetworkMode() const { return preflight_ && preflight_->canApply(); }
  std::string networkModePreflightDetail() const;

  // ---- actions (never throw; they report through the fields above) ----
  asio::awaitable<void> preflightNetworkMode();
  // Refused, with a status text and without running anything, unless the last
  // preflight passed.
  asio::awaitable<void> applyNetworkMode();
  asio::awaitable<void> revertNetworkMode();
  asio::awaitable<void> setProbeResponsesEnabled(bool enabled);
  // The user's pick among the snapshot's sharing interfaces. The stored preflight
  // was for the previous interface, so apply waits for a new one.
  asio::awaitable<void> selectSharingInterface(std::string interfaceName);
  const std::string& sharingInterface() const { return sharingInterface_; }
  // Aims the service at the first of `sharing` when the interface it is aimed at
  // shares nothing now. Quiet: a refusal (an alias still on the old interface, an
  // operation running) leaves everything as it was.
  asio::awaitable<void> followSharingInterfaces(std::vector<std::string> sharing);
  // Once at launch: removes the alias an earlier run left behind. Runs as a
  // network task (shutdown waits for it); a failure shows in the status.
  asio::awaitable<void> removeLeftoverAlias();

  // True while an apply or a revert runs.
  bool networkTaskRunning() const { return networkTask_.has_value(); }
  // Returns once the running apply or revert (if any) has ended; shutdown awaits it.
  asio::awaitable<void> waitForNetworkTask();

 private:
  asio::awaitable<void> restoreNetworkMode();
  asio::awaitable<void> applyBody();
  void beginNetworkTask();
  void endNetworkTask();

  std::shared_ptr<AppNetworkModeConfiguring> configurator_;
  std::shared_ptr<OperationFlags> flags_;
  std::shared_ptr<ProbeResponseState> probeState_;
  std::optional<NetworkModePreflight> preflight_;
  std::string statusMessage_{notPreflightedText};
  bool probeResponsesEnabled_ = false;
  std::optional<std::string> networkCleanupError_;
  std::optional<OneShot<bool>> networkTask_;
  SharingInterfaceSetter sharingInterfaceSetter_;
  std::string sharingInterface_;
};

}  // namespace quavel
