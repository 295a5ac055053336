// The runtime wrapper of a slot over a real coordinator whose gate can be made
// never to answer: the wrapper's event stream still stops the slot when it
// overflows, and nothing of the coordinator outlives the wrapper.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_runtime.h"
#include "async/manual_clock.h"
#include "runtime/runtime_coordinator.h"
#include "runtime/runtime_test_fakes.h"

namespace quavel {
namespace {

using namespace quavel::testing;

// Builds the slot's coordinator over the stand-ins, as the real factory does over
// the real pieces.
class StandInFactory final : public SlotComponentFactory {
 public:
  explicit StandInFactory(StandIns& n) : n_(n) {}
  std::shared_ptr<SlotCoordinator> makeCoordinator(Executor executor, const SlotWiring& wiring) override {
    RuntimeCoordinator::Collaborators c;
    c.gate = wiring.gate;
    c.signaling = n_.signaling;
    c.transport = n_.transport;
    c.displays = n_.displays;
    c.capture = n_.capture;
    c.pointer = PointerInjector::create(executor, n_.poster, n_.probe);
    c.permissions = PermissionController::make(executor, n_.probe);
    c.clock = n_.clock;
    c.hostAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
    c.diagnostics = wiring.writeLog;
    c.usageSlot = wiring.usageSlot;
    coordinator = RuntimeCoordinator::create(executor, std::move(c));
    this->wiring = wiring;
    return std::make_shared<RuntimeCoordinatorSlot>(coordinator);
  }
  std::shared_ptr<RuntimeCoordinator> coordinator;
  SlotWiring wiring;

 private:
  StandIns& n_;
};

struct Folder {
  Folder() {
    char pattern[] = "/tmp/quavel-slot-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

void settle(asio::io_context& io) {
  for (int i = 0; i < 4; ++i) {
    runUntilIdle(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  runUntilIdle(io);
}

TransportEvent inputEvent(const PeerContext& peer, std::uint64_t seq) {
  ClientMessage m;
  m.type = ClientMessageType::input;
  m.sessionId = peer.sessionId;
  m.peerId = peer.peerId;
  m.generation = peer.generation;
  m.seq = seq;
  m.action = PointerAction::move;
  m.x = 0.5;
  m.y = 0.5;
  m.geometryGeneration = 1;
  m.nonce = "n";
  nlohmann::json j;
  m.encode(j);
  const std::string text = j.dump();
  TransportEvent e;
  e.kind = TransportEvent::Kind::inputMessage;
  e.peer = peer;
  e.payload.assign(text.begin(), text.end());
  return e;
}

TEST(SlotRuntimeTest, AnOverflowStopsTheSlotWhileAnEventWaitsOnAGateThatNeverAnswers) {
  asio::io_context io;
  Folder folder;
  StandIns n(io);
  auto factory = std::make_shared<StandInFactory>(n);
  AppRuntime::Options o;
  o.factory = factory;
  o.fileLog = FileLog::make(io.get_executor(), folder.path + "/q.log");
  o.gate = n.gate;
  o.usageSlot = "slot-1";
  o.pairingNow = [] { return 1000.0; };
  auto runtime = AppRuntime::create(io.get_executor(), std::move(o));
  std::weak_ptr<RuntimeCoordinator> coordinator = factory->coordinator;

  // Streaming to a browser.
  const PeerContext peer{"S", "P1", 1};
  bool started = false;
  asio::co_spawn(io, runtime->coordinator->start(SignalingBinding{"127.0.0.1", 0}),
                 [&](std::exception_ptr e, Endpoint) { started = !e; });
  settle(io);
  ASSERT_TRUE(started);
  n.gate->blockers = {};
  n.signaling->push(SignalingEvent::peerConnected(peer));
  ClientMessage viewport;
  viewport.type = ClientMessageType::viewport;
  viewport.sessionId = peer.sessionId;
  viewport.peerId = peer.peerId;
  viewport.generation = peer.generation;
  viewport.seq = 3;
  viewport.widthCSS = 640;
  viewport.heightCSS = 360;
  viewport.dpr = 1;
  n.signaling->push(SignalingEvent::control(peer, viewport));
  settle(io);
  ASSERT_EQ(n.displays->created.size(), 1u);

  // The gate stops answering the permission flag: the first input waits on it
  // while the transport keeps reporting.
  n.gate->hanging = {"setPermissions"};
  factory->wiring.onTransportEvent(inputEvent(peer, 10));
  settle(io);
  for (std::uint64_t i = 0; i < AppRuntime::eventCapacity + 1; ++i)
    factory->wiring.onTransportEvent(inputEvent(peer, 11 + i));
  settle(io);
  // The slot stopped on its own without the clock moving: the waiting event did
  // not hold the overflow back.
  ASSERT_TRUE(runtime->failure);
  EXPECT_EQ(*runtime->failure, AppRuntime::Failure::eventStream(AppRuntime::overflowText));
  RuntimeSnapshot snapshot;
  asio::co_spawn(io, runtime->coordinator->snapshot(), [&](std::exception_ptr, RuntimeSnapshot s) { snapshot = s; });
  settle(io);
  EXPECT_EQ(snapshot.phase, RuntimePhase::stopped);
  EXPECT_TRUE(n.journal->has("signaling.stop"));

  // The waiting event ends within its budget; the buffered ones then pass a
  // stopped coordinator, and the wrapper's stop ends its task.
  n.clock->advance(1.1);
  settle(io);
  bool stopped = false;
  asio::co_spawn(io, runtime->stop(), [&](std::exception_ptr) { stopped = true; });
  settle(io);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(runtime->eventsTaskRunning());
  runtime.reset();
  factory->coordinator.reset();
  settle(io);
  EXPECT_TRUE(coordinator.expired());
  n.hang->release.set(true);
  settle(io);
  n.clock->advance(60);
  settle(io);
}

}  // namespace
}  // namespace quavel
