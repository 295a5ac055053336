// A coordinator with the real session gate and the real signaling server on
// 127.0.0.1: listening with a code, the listener's failures, a reissued code that
// retires the old one at the pairing route, a stop that frees the port at once,
// and the published state read from other threads while the watchdog runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "runtime/runtime_coordinator.h"
#include "runtime/runtime_test_fakes.h"
#include "signaling/signaling_test_support.h"

namespace quavel {
namespace {

using namespace quavel::testing;

// True when a new listener can take 127.0.0.1:port right now.
bool portIsFree(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Connections closed a moment ago can linger in TIME_WAIT and would fail the bind without
  // SO_REUSEADDR, while a socket still listening on the port fails it either way.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Puts the gate, server and coordinator on one io_context driven by the slot's own threads. Tests
// call in from outside through run(), so a test thread blocks while the io threads work.
struct Slot {
  asio::io_context io;
  // Keeps io.run() from returning whenever nothing is queued between two calls; the destructor
  // lets it go.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<RuntimeClock> clock = makeSystemClock();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<Hang> hang = std::make_shared<Hang>();
  // Counts the codes drawn: 0 gives "111111", 1 gives "222222", 8 gives "999999" and 9 starts over
  // at "111111". Two draws in a row therefore differ, which the reissue test relies on. It is
  // atomic because draws may come from different threads.
  std::atomic<int> codes{0};
  std::shared_ptr<SessionGate> gate;
  std::shared_ptr<LocalSignalingServer> server;
  std::shared_ptr<RuntimeCoordinator> coordinator;

  explicit Slot(int threadCount = 1) {
    // This local hides the member, so the clock lambda below holds its own shared_ptr and does not
    // depend on the slot.
    auto clock = clock_();
    Pairing pairing(clock->now(), [this] { return std::string(6, char('1' + codes++ % 9)); },
                    [] { return ServerRig::randomToken(); });
    // The server and the coordinator get this same gate, so a code reissued through the
    // coordinator is the one the pairing route checks.
    gate = SessionGate::create(io.get_executor(), std::move(pairing), [clock] { return clock->now(); });
    LocalSignalingServer::Options options;
    options.gate = gate;
    options.bundle = ResourceBundle(std::string(QUAVEL_STAGE_DIR) + "/share/quavel");
    server = LocalSignalingServer::create(io.get_executor(), std::move(options));
    auto probe = std::make_shared<SwitchablePermissions>();
    RuntimeCoordinator::Collaborators c;
    c.gate = gate;
    c.signaling = server;
    c.transport = std::make_shared<FakeTransport>(journal, hang);
    c.displays = std::make_shared<FakeDisplays>(journal, hang);
    c.capture = std::make_shared<FakeCapture>(journal, hang);
    c.pointer = PointerInjector::create(io.get_executor(), std::make_shared<RecordingPoster>(), probe);
    c.permissions = PermissionController::make(io.get_executor(), probe);
    c.clock = clock;
    c.hostAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
    c.usageSlot = "slot";
    coordinator = RuntimeCoordinator::create(io.get_executor(), std::move(c));
    // The threads start last, so no handler runs while the members are still being assigned.
    for (int i = 0; i < threadCount; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The constructor's local hides the member's name, and initialising it from that name would read
  // the local itself.
  std::shared_ptr<RuntimeClock> clock_() const { return clock; }
  // The stop needs the io threads, because run() blocks until they finish it. Tests that stopped
  // the slot already stop it here again, so a second stop must not throw. Releasing the hang frees
  // whatever waits in the fakes, and dropping the work guard lets run() return so that the joins
  // end before io is destroyed.
  ~Slot() {
    run(coordinator->stop());
    hang->release.set(true);
    coordinator.reset();
    server.reset();
    gate.reset();
    work.reset();
    for (auto& t : threads) t.join();
  }
  // Blocks until the coroutine ends and rethrows its exception in the caller, which the tests for
  // failed starts need. Calling it on the only io thread would wait forever.
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }
  void run(asio::awaitable<void> op) { asio::co_spawn(io, std::move(op), asio::use_future).get(); }

  // The code is pasted into the JSON unescaped, so it must hold no quotes or backslashes. For
  // "222222" the body is 17 bytes, and that is the Content-Length sent.
  int pairStatus(std::uint16_t port, const std::string& code) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string body = "{\"code\":\"" + code + "\"}";
    return rawExchange(port, "POST /pair HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body)
        .status;
  }
};

TEST(RuntimeServerTest, ListensWithACodeAndRefusesASecondStart) {
  Slot slot;
  // Port 0 lets the system choose, so the returned endpoint is the only place to learn the real
  // port.
  Endpoint endpoint = slot.run(slot.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
  EXPECT_NE(endpoint.port, 0);
  auto s = slot.run(slot.coordinator->snapshot());
  EXPECT_EQ(s.phase, RuntimePhase::listening);
  ASSERT_TRUE(s.pairingCode);
  EXPECT_EQ(s.pairingCode->size(), 6u);
  EXPECT_EQ(s.endpoint, endpoint);
  try {
    slot.run(slot.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
    ADD_FAILURE() << "a second start was accepted";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.value(), RuntimeError::Case::alreadyStarted);
  }
}

TEST(RuntimeServerTest, AnOccupiedPortReturnsTheSlotToIdle) {
  // The port is left at zero in the address, so the kernel picks one, and getsockname reads it
  // back once the holder is listening.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  Slot slot;
  EXPECT_THROW(slot.run(slot.coordinator->start(SignalingBinding{"127.0.0.1", port})), SignalingError);
  auto s = slot.run(slot.coordinator->snapshot());
  EXPECT_EQ(s.phase, RuntimePhase::idle);
  EXPECT_FALSE(s.endpoint);
  ASSERT_FALSE(s.errors.empty());
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the error text open.
  EXPECT_EQ(s.errors.back().rfind("listener failed: bindFailed", 0), 0u) << s.errors.back();
  ::close(holder);
}

TEST(RuntimeServerTest, ReissueRetiresTheOldCodeAndStopFreesThePort) {
  Slot slot;
  Endpoint endpoint = slot.run(slot.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
  auto before = slot.run(slot.coordinator->snapshot());
  ASSERT_TRUE(before.pairingCode);
  auto fresh = slot.run(slot.coordinator->reissueCode());
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *before.pairingCode);
  EXPECT_EQ(slot.run(slot.coordinator->snapshot()).pairingCode, fresh);
  // The old code goes first, before any pairing has succeeded, so a refusal cannot be put down to
  // an earlier pairing.
  EXPECT_NE(slot.pairStatus(endpoint.port, *before.pairingCode), 200);
  EXPECT_EQ(slot.pairStatus(endpoint.port, *fresh), 200);

  // Seeing the port busy first shows that the probe notices the listener, which gives the check
  // after the stop its meaning.
  EXPECT_FALSE(portIsFree(endpoint.port));
  slot.run(slot.coordinator->stop());
  EXPECT_TRUE(portIsFree(endpoint.port));
  auto after = slot.run(slot.coordinator->snapshot());
  EXPECT_EQ(after.phase, RuntimePhase::stopped);
  EXPECT_FALSE(after.pairingCode);
  ASSERT_TRUE(after.session);
  EXPECT_EQ(after.session->phase, SessionPhase::closed);
}

// Snapshots, reissues and a stop from other threads while the watchdog runs.
TEST(RuntimeServerTest, ConcurrentCallersWhileTheWatchdogRuns) {
  // Three io threads let handlers run truly in parallel, which a single thread would hide.
  Slot slot(3);
  slot.run(slot.coordinator->start(SignalingBinding{"127.0.0.1", 0}));
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&slot, &go, i] {
      while (!go) std::this_thread::yield();
      // Caller 2 stops the slot in round 15, after at least 150 ms, so the other two usually go on
      // calling a stopped coordinator. Those calls must not throw, since an exception leaving a
      // thread ends the program.
      for (int k = 0; k < 20; ++k) {
        if (i == 0) slot.run(slot.coordinator->snapshot());
        if (i == 1) slot.run(slot.coordinator->reissueCode());
        if (i == 2 && k == 15) slot.run(slot.coordinator->stop());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  auto s = slot.run(slot.coordinator->snapshot());
  EXPECT_EQ(s.phase, RuntimePhase::stopped);
  EXPECT_TRUE(s.cleanupFailures.empty());
}

}  // namespace
}  // namespace quavel
