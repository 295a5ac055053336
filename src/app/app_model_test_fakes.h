/*
 * Tests steer these objects through public fields and read the counters and records afterwards.
 * FakeSlotFactory builds each FakeCoordinator, gives it the gate from its wiring and keeps both
 * under the same index, so made[0] belongs to wirings[0]. Setting a OneShot gate holds a start,
 * receive or apply partway, and runUntil drives the io_context until the state a test wants is
 * reached.
 */
#pragma once
// Stand-ins for a slot's pieces and the model's neighbours: a coordinator whose
// phases, records and failures a test sets, and a factory that hands them out
// and keeps each slot's wiring so a test can emit transport events and capture
// failures as the real pieces would.

#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_adapters.h"
#include "app/slot_components.h"
#include "async/one_shot.h"
#include "async/testing/await.h"
#include "host/network_snapshot.h"
#include "host/permissions.h"

namespace quavel::testing {

class FakeCoordinator final : public SlotCoordinator {
 public:
  asio::awaitable<Endpoint> start(SignalingBinding binding) override {
    // Counted before the gate, so a test can see starts == 1 while the call is still held.
    ++starts;
    if (startGate) {
      auto waiting = startGate->wait();
      co_await std::move(waiting);
    }
    // Checked after the wait, so a stop() that arrives during a held start makes it fail and
    // leaves the phase at stopped. The flag is not reset here, so later starts fail too, and this
    // error wins over startError.
    if (stopped) throw RuntimeError::superseded();
    if (startError) std::rethrow_exception(startError);
    // A requested port such as 8080 is kept; port 0 takes the next number from nextPort(). No
    // socket is opened.
    endpoint = Endpoint{binding.address, binding.port ? binding.port : nextPort()};
    phase = RuntimePhase::listening;
    co_return *endpoint;
  }
  asio::awaitable<RuntimeSnapshot> snapshot() override {
    RuntimeSnapshot s;
    s.phase = phase;
    s.endpoint = endpoint;
    s.errors = errors;
    s.peer = peer;
    s.mediaAllowed = mediaAllowed;
    co_return s;
  }
  asio::awaitable<std::optional<std::string>> reissueCode() override {
    ++reissues;
    co_return std::nullopt;
  }
  // Like the real coordinator, a stop closes the slot's gate (its code is revoked).
  asio::awaitable<void> stop() override {
    ++stops;
    // Set before the gate's close is awaited, so a start resuming in the meantime already sees the
    // stop.
    stopped = true;
    phase = RuntimePhase::stopped;
    if (gate) {
      auto closing = gate->close();
      co_await std::move(closing);
    }
  }
  asio::awaitable<void> receive(TransportEvent event) override {
    if (receiveGate) {
      auto waiting = receiveGate->wait();
      co_await std::move(waiting);
    }
    // Recorded only once the gate opens, so a held event is absent from received until then.
    received.push_back(event.line);
    co_return;
  }
  asio::awaitable<void> awaitDisplayRetirements() override {
    ++retirementWaits;
    co_return;
  }

  static std::uint16_t nextPort() {
    // Shared by all coordinators in the process, so slots get different ports. The increment comes
    // first, making 40001 the first result.
    static std::atomic<std::uint16_t> port{40000};
    return ++port;
  }

  RuntimePhase phase = RuntimePhase::idle;
  std::optional<Endpoint> endpoint;
  std::vector<std::string> errors;
  std::optional<PeerContext> peer;
  bool mediaAllowed = false;
  std::shared_ptr<SessionGateInterface> gate;
  std::exception_ptr startError;
  std::shared_ptr<OneShot<bool>> startGate;
  std::shared_ptr<OneShot<bool>> receiveGate;
  std::vector<std::string> received;
  bool stopped = false;
  int starts = 0, stops = 0, reissues = 0, retirementWaits = 0;
};

class FakeSlotFactory final : public SlotComponentFactory {
 public:
  std::shared_ptr<SlotCoordinator> makeCoordinator(Executor, const SlotWiring& wiring) override {
    auto c = std::make_shared<FakeCoordinator>();
    c->gate = wiring.gate;
    // Runs after the gate is set and before the caller gets the coordinator, so a test can replace
    // the gate or set startError ahead of the first start.
    if (prepare) prepare(*c, wiring);
    made.push_back(c);
    // Stored as a copy, so it stays usable after the caller's reference ends.
    wirings.push_back(wiring);
    return c;
  }
  std::function<void(FakeCoordinator&, const SlotWiring&)> prepare;
  std::vector<std::shared_ptr<FakeCoordinator>> made;
  std::vector<SlotWiring> wirings;
};

struct FixedNetwork final : NetworkObserving {
  NetworkSnapshot snapshot() const override {
    NetworkSnapshot s;
    s.localAddresses = {{"127.0.0.1", "lo"}};
    return s;
  }
};

struct SwitchedPermissions final : PermissionProbing {
  bool isScreenRecordingAuthorized() const override { return screen.load(); }
  bool isAccessibilityTrusted() const override { return accessibility.load(); }
  // Atomic, so a test may flip the answer while another thread reads it.
  std::atomic<bool> screen{true};
  std::atomic<bool> accessibility{true};
};

// A folder of the test's own, removed at the end.
struct TempDir {
  TempDir() {
    // mkdtemp rewrites the trailing X characters in place, so this must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/quavel-app-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }
  std::string path;
};

// A network-mode service without administrator rights: every call is counted, an
// apply can be held, and the shutdown can be made to fail.
struct FakeNetworkMode final : AppNetworkModeConfiguring {
  std::exception_ptr shutdownError;
  int preflights = 0, applies = 0, reverts = 0, shutdowns = 0, resumes = 0, leftoverRemovals = 0;
  std::vector<bool> probeSwitches;
  NetworkModePreflight preflightResult;
  std::vector<std::string> steps{"step one"};
  std::shared_ptr<OneShot<bool>> applyGate;  // an apply waits for it when set
  const std::vector<std::string>& guidance() const override { return steps; }
  asio::awaitable<NetworkModePreflight> preflight() override {
    ++preflights;
    co_return preflightResult;
  }
  asio::awaitable<NetworkChangeRecord> apply() override {
    // Counted before the gate, so applies is already 1 while the first apply is held.
    ++applies;
    if (applyGate) {
      auto waiting = applyGate->wait();
      co_await std::move(waiting);
    }
    NetworkChangeRecord record;
    record.addedByThisRun = true;
    co_return record;
  }
  asio::awaitable<void> removeLeftoverAlias() override {
    ++leftoverRemovals;
    co_return;
  }
  asio::awaitable<void> revert() override {
    ++reverts;
    co_return;
  }
  asio::awaitable<void> setProbeResponsesEnabled(bool enabled) override {
    probeSwitches.push_back(enabled);
    co_return;
  }
  asio::awaitable<void> shutdown() override {
    ++shutdowns;
    // The error stays set, so every shutdown fails, though still counted, until a test clears it.
    if (shutdownError) std::rethrow_exception(shutdownError);
    co_return;
  }
  asio::awaitable<void> resumeAfterAbortedShutdown() override {
    ++resumes;
    co_return;
  }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  // A file that cannot be opened adds no characters, so the result is an empty string.
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  // A final newline adds no extra entry: "a\nb\n" gives two lines, while blank lines in between
  // are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the context until `done` holds or the real-time limit passes.
template <class Pred>
bool runUntil(asio::io_context& io, Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A context that ran out of work earlier stays stopped, and run_one_for would return without
  // running handlers.
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // The short slice lets the predicate and the deadline be checked again even when no handler is
    // ready.
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quavel::testing
