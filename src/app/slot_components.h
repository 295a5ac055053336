#pragma once
// How one session slot is put together. A slot's runtime wrapper builds its gate
// and event stream itself and asks one factory for everything else (signaling
// server, transport, displays, capture, injector and the coordinator over them),
// so the model's tests run the whole model over fakes while the program builds
// the real pieces (RealSlotComponentFactory).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/asio.h"
#include "host/network_snapshot.h"
#include "host/permissions.h"
#include "host/usage_telemetry.h"
#include "media/media_transport.h"
#include "runtime/runtime_coordinator.h"
#include "session/session_gate.h"
#include "signaling/signaling_types.h"

namespace quavel {

// The coordinator operations the application uses (RuntimeCoordinator's).
class SlotCoordinator {
 public:
  virtual ~SlotCoordinator() = default;
  virtual asio::awaitable<Endpoint> start(SignalingBinding binding) = 0;
  virtual asio::awaitable<RuntimeSnapshot> snapshot() = 0;
  virtual asio::awaitable<std::optional<std::string>> reissueCode() = 0;
  virtual asio::awaitable<void> stop() = 0;
  virtual asio::awaitable<void> receive(TransportEvent event) = 0;
  virtual asio::awaitable<void> awaitDisplayRetirements() = 0;
};

// What a slot's pieces are built with. The callbacks may be called from any
// thread and never block.
struct SlotWiring {
  std::optional<std::string> logTag;
  std::string displayName;  // "Quavel Display" or "Quavel Display " + tag
  std::string selectedAddress;
  std::shared_ptr<SessionGateInterface> gate;
  std::shared_ptr<PermissionController> permissions;
  std::shared_ptr<const NetworkObserving> network;
  std::shared_ptr<UsageTelemetry> usage;
  std::string usageSlot;
  std::function<bool()> probeResponsesEnabled;
  std::function<void(const std::string&)> writeLog;
  std::function<void(TransportEvent)> onTransportEvent;
  std::function<void(std::string original, std::optional<std::string> cleanup)> onCaptureFailure;
};

class SlotComponentFactory {
 public:
  virtual ~SlotComponentFactory() = default;
  // Builds the slot's pieces idle: nothing listens, nothing runs until start().
  virtual std::shared_ptr<SlotCoordinator> makeCoordinator(Executor executor, const SlotWiring& wiring) = 0;
};

// A RuntimeCoordinator seen as a SlotCoordinator; `keepAlive` holds pieces whose
// lifetime must match the coordinator's.
class RuntimeCoordinatorSlot final : public SlotCoordinator {
 public:
  RuntimeCoordinatorSlot(std::shared_ptr<RuntimeCoordinator> coordinator, std::shared_ptr<void> keepAlive = nullptr)
      : keepAlive_(std::move(keepAlive)), coordinator_(std::move(coordinator)) {}
  asio::awaitable<Endpoint> start(SignalingBinding binding) override;
  asio::awaitable<RuntimeSnapshot> snapshot() override;
  asio::awaitable<std::optional<std::string>> reissueCode() override;
  asio::awaitable<void> stop() override;
  asio::awaitable<void> receive(TransportEvent event) override;
  asio::awaitable<void> awaitDisplayRetirements() override;
  const std::shared_ptr<RuntimeCoordinator>& coordinator() const { return coordinator_; }

 private:
  // Declared first so that it is released after the coordinator.
  std::shared_ptr<void> keepAlive_;
  std::shared_ptr<RuntimeCoordinator> coordinator_;
};

}  // namespace quavel
