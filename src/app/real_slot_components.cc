// Composes the media, signaling and host pieces of one slot; libwebrtc and X11
// headers come in here, so this file stays free of Qt.
#include "app/real_slot_components.h"

#include "app/acknowledged_capture.h"
#include "async/runtime_clock.h"
#include "host/pointer_injector.h"
#include "host/xtest_event_poster.h"
#include "media/screen_display_capture.h"
#include "media/virtual_display_factory.h"
#include "media/webrtc_transport.h"
#include "media/x11_capture_stream.h"
#include "media/xvfb_display_provider.h"
#include "runtime/assigned_host_addresses.h"
#include "signaling/local_signaling_server.h"

namespace quavel {
namespace {

// Keeps the pieces a coordinator does not own; the transport goes last, after
// the coordinator has let go of its adapter.
struct SlotPieces {
  // Members are destroyed in reverse order of declaration, so the poster is released before the
  // transport.
  std::shared_ptr<WebRTCTransport> transport;
  std::shared_ptr<XTestEventPoster> poster;
};

// Keeps the poster's per-display connections in step with the slot's displays.
class PosterDisplays final : public VirtualDisplayBackend {
 public:
  // The connector is kept by value because each display created later registers with its own copy.
  PosterDisplays(std::shared_ptr<VirtualDisplayBackend> inner, std::shared_ptr<XTestEventPoster> poster,
                 XTestEventPoster::Connector connector)
      : inner_(std::move(inner)), poster_(std::move(poster)), connector_(std::move(connector)) {}
  // The display has to exist before its ID can be registered with the poster. If the inner backend
  // throws, nothing is registered and no handle is returned.
  asio::awaitable<std::shared_ptr<VirtualDisplayHandle>> create(DisplaySpec spec) override {
    auto creating = inner_->create(spec);
    auto display = co_await std::move(creating);
    poster_->addDisplay(display->displayID(), connector_);
    co_return std::make_shared<Handle>(std::move(display), poster_);
  }

 private:
  // Wraps the inner handle so that ending a display also ends its registration with the poster.
  // The weak pointer means a handle that outlives the slot does not keep the poster alive;
  // invalidation then skips the poster and still reaches the inner display.
  class Handle final : public VirtualDisplayHandle {
   public:
    Handle(std::shared_ptr<VirtualDisplayHandle> inner, std::weak_ptr<XTestEventPoster> poster)
        : inner_(std::move(inner)), poster_(std::move(poster)) {}
    std::uint32_t displayID() const override { return inner_->displayID(); }
    LogicalBounds bounds() const override { return inner_->bounds(); }
    std::optional<LogicalBounds> currentBounds() const override { return inner_->currentBounds(); }
    DisplaySpec spec() const override { return inner_->spec(); }
    void invalidate() override {
      // The poster forgets the display before it is invalidated, so it holds no registration for a
      // display that is already being torn down.
      if (auto p = poster_.lock()) p->forget(inner_->displayID());
      inner_->invalidate();
    }

   private:
    std::shared_ptr<VirtualDisplayHandle> inner_;
    std::weak_ptr<XTestEventPoster> poster_;
  };
  std::shared_ptr<VirtualDisplayBackend> inner_;
  std::shared_ptr<XTestEventPoster> poster_;
  XTestEventPoster::Connector connector_;
};

}  // namespace

// Builds from the outside in: server, transport, capture, poster and display factory first, then
// the coordinator that receives them as collaborators. They share one executor where they need
// one, and the server and coordinator share the same gate. Callbacks are copied out of the wiring
// before being captured, because the wiring is only a reference and may be gone when they run.
std::shared_ptr<SlotCoordinator> RealSlotComponentFactory::makeCoordinator(Executor executor, const SlotWiring& wiring) {
  auto clock = makeSystemClock();
  auto pieces = std::make_shared<SlotPieces>();

  LocalSignalingServer::Options serverOptions;
  serverOptions.gate = wiring.gate;
  serverOptions.bundle = options_.bundle;
  auto writeLog = wiring.writeLog;
  // The log callback may be empty, and calling an empty std::function throws, so each line checks
  // it first.
  serverOptions.clientLog = [writeLog](std::string line) {
    if (writeLog) writeLog(line);
  };
  serverOptions.probeResponsesEnabled = wiring.probeResponsesEnabled;
  auto server = LocalSignalingServer::create(executor, std::move(serverOptions));

  auto onTransportEvent = wiring.onTransportEvent;
  pieces->transport = WebRTCTransport::create(
      executor, WebRTCTransport::makeFactory({.includeLoopback = wiring.selectedAddress.rfind("127.", 0) == 0}),
      TransportTuning::application(), std::make_shared<SystemMDNSResolver>(), nullptr, nullptr,
      [onTransportEvent](const TransportEvent& e) { onTransportEvent(e); });

  auto onCaptureFailure = wiring.onCaptureFailure;
  // Failures from the stream itself are reported here; the same callback is also given to the
  // acknowledging wrapper below, so both layers report to one place.
  auto capture = ScreenDisplayCapture::make(executor, std::make_shared<X11CaptureStreamProvider>(60),
                                            [onCaptureFailure](const CaptureFailure& f) {
                                              onCaptureFailure(f.original(), f.cleanup());
                                            });

  XTestEventPoster::Connector connector;
  connector.open = [](std::uint32_t id) { return openQuavelDisplay(id); };
  connector.close = [](_XDisplay* d) { closeQuavelDisplay(d); };
  connector.lost = [](_XDisplay* d) { return quavelDisplayLost(d); };
  // Only displays this slot made are posted to: no fallback connection to the desktop.
  pieces->poster = std::make_shared<XTestEventPoster>(std::nullopt);
  auto factory = std::make_shared<VirtualDisplayFactory>(
      std::make_shared<XvfbDisplayProvider>(), std::make_shared<XvfbRegistrationObserver>(),
      std::make_shared<XvfbMirrorControl>(), 5.0, wiring.displayName, clock, RuntimeCoordinator::minimumDisplayAge);

  auto addresses = std::make_shared<AssignedHostAddresses>(wiring.network, wiring.selectedAddress);

  RuntimeCoordinator::Collaborators c;
  c.gate = wiring.gate;
  c.signaling = server;
  c.transport = std::make_shared<WebRTCTransportAdapter>(pieces->transport);
  // The coordinator sees only the wrapped backend, so each display it creates is registered with
  // the same poster that the pointer injector uses.
  c.displays = std::make_shared<PosterDisplays>(factory, pieces->poster, connector);
  c.capture = std::make_shared<AcknowledgedCapture>(executor, capture, onCaptureFailure);
  c.pointer = PointerInjector::create(executor, pieces->poster, options_.injectorProbe);
  c.permissions = wiring.permissions;
  c.clock = clock;
  // The lambda owns the address source and asks it again at each call, rather than fixing the list
  // now.
  c.hostAddresses = [addresses] { return addresses->assignedAddresses(); };
  c.diagnostics = wiring.writeLog;
  c.usage = wiring.usage;
  c.usageSlot = wiring.usageSlot;
  auto coordinator = RuntimeCoordinator::create(executor, std::move(c));
  // The pieces travel as the slot's keep-alive, which outlasts the slot's own reference to the
  // coordinator.
  return std::make_shared<RuntimeCoordinatorSlot>(std::move(coordinator), std::move(pieces));
}

}  // namespace quavel
