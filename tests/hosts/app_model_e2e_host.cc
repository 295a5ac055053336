// The application model over the real services, for the browser test: it starts
// the primary slot and two extra slots on --host-address, refreshes every 0.25 s
// like the main window, and reports one JSON object per line on standard output.
// Commands, one JSON object per line on standard input: {"cmd":"state"} reports
// the slots, {"cmd":"shutdown"} stops everything and shuts the model down,
// {"cmd":"requestPermission"} presses "권한 요청" for accessibility and reports
// when the request has ended.
//
// With --slow-permission-request the model sees accessibility as not granted and
// each request's fresh probe takes the probe's whole start budget (10 s); the
// slots keep the real permissions, so a browser streams meanwhile.
//
//   app_model_e2e_host --web SHARE_DIR --host-address ADDRESS --state-dir DIR [--slow-permission-request]
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_model.h"
#include "app/real_slot_components.h"
#include "app/xvfb_permission_probe.h"
#include "async/runtime_clock.h"
#include "media/created_display_registry.h"
#include "media/x11_display_enumerator.h"
#include "media/xvfb_display_provider.h"
#include "media/xvfb_display_recovery.h"

namespace quavel {
namespace {

// Held for the whole write, so two reports cannot mix inside one line. The std::endl flushes each
// object at once, which a test reading from a pipe relies on.
std::mutex outMutex;
void report(const nlohmann::json& line) {
  std::lock_guard l(outMutex);
  std::cout << line.dump() << std::endl;
}

// Runs the detection again on each snapshot, with the address given at construction; nothing is
// cached here.
struct BoundNetwork final : NetworkObserving {
  explicit BoundNetwork(std::string a) : address(std::move(a)) {}
  NetworkSnapshot snapshot() const override { return NetworkSnapshot::detect(address); }
  std::string address;
};

const char* statusName(AppModel::ConnectionStatus s) {
  switch (s) {
    case AppModel::ConnectionStatus::waiting: return "waiting";
    case AppModel::ConnectionStatus::connected: return "connected";
    case AppModel::ConnectionStatus::streaming: return "streaming";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so a
  // compiler can warn when a new status is not handled.
  return "";
}

// Missing pairing codes become "", but the primary phase, peer, origin and the error are left out
// when absent, so a reader must test for those keys. The JSON object keeps its keys sorted, so
// equal states give equal text, and refreshLoop compares on that.
nlohmann::json describe(const AppModel::State& s, const std::string& event) {
  nlohmann::json extras = nlohmann::json::array();
  for (const auto& e : s.extraSlots)
    extras.push_back({{"id", e.id}, {"origin", e.endpoint.origin()}, {"code", e.pairingCode.value_or("")},
                      {"status", statusName(e.status)}});
  nlohmann::json j{{"event", event}, {"extras", extras}, {"title", s.title}, {"listening", s.listening}};
  if (s.snapshot) {
    j["primaryPhase"] = std::string(rawValue(s.snapshot->phase));
    j["primaryPeer"] = s.snapshot->peer.has_value();
    if (s.snapshot->endpoint) j["primaryOrigin"] = s.snapshot->endpoint->origin();
  }
  j["primaryCode"] = s.pairingCode.value_or("");
  if (s.error) j["error"] = *s.error;
  return j;
}

// A request's probe at its whole budget, and the model's view of accessibility
// as not granted (so "권한 요청" has something to ask).
struct SlowRequests final : PermissionProbing {
  bool isScreenRecordingAuthorized() const override { return slow(); }
  bool isAccessibilityTrusted() const override { return slow(); }
  // Blocks the calling thread itself, not a coroutine, for the ten seconds and then answers no.
  static bool slow() {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return false;
  }
};
// Answers at once, so the model's ordinary look at permissions stays quick; only the fresh probe
// beside it, SlowRequests, takes its time.
struct AccessibilityDenied final : PermissionProbing {
  bool isScreenRecordingAuthorized() const override { return true; }
  bool isAccessibilityTrusted() const override { return false; }
};

// The real slot pieces over permissions of their own.
struct SlotsWithOwnPermissions final : SlotComponentFactory {
  SlotsWithOwnPermissions(std::shared_ptr<SlotComponentFactory> inner, std::shared_ptr<PermissionController> p)
      : inner(std::move(inner)), permissions(std::move(p)) {}
  std::shared_ptr<SlotCoordinator> makeCoordinator(Executor executor, const SlotWiring& wiring) override {
    // The wiring arrives const, so a copy gets the other permission controller; its other fields
    // reach the inner factory unchanged.
    SlotWiring own = wiring;
    own.permissions = permissions;
    return inner->makeCoordinator(std::move(executor), own);
  }
  std::shared_ptr<SlotComponentFactory> inner;
  std::shared_ptr<PermissionController> permissions;
};

// Shared by the coroutines and touched only on the thread that runs the io context, so the plain
// bool needs no lock. lastExtras holds the whole last line refreshLoop printed, not just the extra
// slots.
struct Host {
  std::shared_ptr<AppModel> model;
  bool ending = false;
  std::string lastExtras;
};

asio::awaitable<void> refreshLoop(std::shared_ptr<Host> host) {
  auto clock = makeSystemClock();
  while (!host->ending) {
    auto sleeping = clock->sleep(0.25);
    co_await std::move(sleeping);
    // A shutdown may have begun during the sleep; without this second look a refresh would start
    // on a model that is being shut down.
    if (host->ending) break;
    auto refreshing = host->model->refresh();
    co_await std::move(refreshing);
    auto reading = host->model->state();
    auto s = co_await std::move(reading);
    auto line = describe(s, "state");
    // Prints a state only when it differs from the loop's own last line. Replies to the "state"
    // command do not count here, so the same state can appear once from each.
    if (line.dump() != host->lastExtras) {
      host->lastExtras = line.dump();
      report(line);
    }
  }
}

// "ready" comes only after the primary slot has started and both extra slots were added, one after
// the other. It is not stored in lastExtras, so the loop's first full pass prints a "state" line
// even if nothing changed.
asio::awaitable<void> run(std::shared_ptr<Host> host) {
  auto starting = host->model->start();
  co_await std::move(starting);
  for (int i = 0; i < 2; ++i) {
    auto adding = host->model->addExtraSlot();
    co_await std::move(adding);
  }
  auto reading = host->model->state();
  auto s = co_await std::move(reading);
  report(describe(s, "ready"));
  auto loop = refreshLoop(host);
  co_await std::move(loop);
}

// One coroutine runs per command, so a "state" can be answered while a "requestPermission" is
// still waiting. The arguments are taken by value because the coroutine outlives the handler that
// spawned it.
asio::awaitable<void> command(std::shared_ptr<Host> host, nlohmann::json cmd, asio::io_context* io) {
  const std::string name = cmd.value("cmd", "");
  if (name == "state") {
    auto reading = host->model->state();
    auto s = co_await std::move(reading);
    report(describe(s, "state"));
  } else if (name == "shutdown" && !host->ending) {
    // Set before the first wait, so that of a command, the end of input and a signal only the
    // first shuts down; the later ones fall through without a report.
    host->ending = true;
    auto shutting = host->model->shutdown();
    const bool ok = co_await std::move(shutting);
    auto reading = host->model->state();
    auto s = co_await std::move(reading);
    // Asked after the shutdown has been awaited, when the servers have been told to end. This is a
    // plain call on the io thread, so no other coroutine moves until it returns.
    const bool noXvfb = ownXvfbServersEndedBlocking(10.0);
    auto line = describe(s, "shutdown");
    line["ok"] = ok;
    line["noXvfbLeft"] = noXvfb;
    report(line);
    // The work guard in main keeps io.run() going, so this stop is what lets the program end; the
    // report must be out before it.
    io->stop();
  } else if (name == "requestPermission") {
    // The steady clock ignores changes of the system time. "ms" covers the request and also the
    // state read that follows it.
    const auto began = std::chrono::steady_clock::now();
    auto requesting = host->model->openPermissionSettings(AppModel::PermissionPane::accessibility);
    co_await std::move(requesting);
    auto reading = host->model->state();
    auto s = co_await std::move(reading);
    auto line = describe(s, "permissionRequested");
    line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    report(line);
  }
}

}  // namespace
}  // namespace quavel

int main(int argc, char** argv) {
  using namespace quavel;
  std::string web, address = "127.0.0.1", stateDir = "/tmp";
  bool slowPermissionRequest = false;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Steps i past the option's value: with "--web share", i goes from 1 to 2 and the loop
    // continues at 3. An option that comes last gets "".
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--web") web = value();
    else if (k == "--host-address") address = value();
    else if (k == "--state-dir") stateDir = value();
    else if (k == "--slow-permission-request") slowPermissionRequest = true;
  }
  // Xlib opens the display named by DISPLAY when given no name, so removing it keeps such a call
  // off the desktop the test was started from. Done before any thread starts, since changing the
  // environment while others read it is not thread-safe.
  unsetenv("DISPLAY");
  setDisplayRecordDirectoryForTesting(stateDir + "/displays");
  {
    asio::io_context io;
    auto host = std::make_shared<Host>();
    auto probe = CachedPermissionProbe::create();
    AppModel::Options o;
    o.configuration.requestedAddress = address;
    o.configuration.port = 0;
    o.configuration.qaStatePath = stateDir + "/qa.json";
    o.bundle = ResourceBundle(web);
    o.network = std::make_shared<BoundNetwork>(address);
    o.permissions = PermissionController::make(io.get_executor(), probe, std::make_shared<FreshPermissionProbe>(probe));
    o.factory = std::make_shared<RealSlotComponentFactory>(RealSlotComponentFactory::Options{ResourceBundle(web), probe});
    if (slowPermissionRequest) {
      // The slots must take the real controller before the next line replaces it with the denying
      // one; in the other order they would be denied too.
      o.factory = std::make_shared<SlotsWithOwnPermissions>(o.factory, o.permissions);
      o.permissions = PermissionController::make(io.get_executor(), std::make_shared<AccessibilityDenied>(),
                                                 std::make_shared<SlowRequests>());
    }
    o.settings = std::make_shared<AppSettings>(std::filesystem::path(stateDir + "/settings.ini"));
    o.updatePolicy = UpdatePolicy(false);
    o.displayEnumerator = std::make_shared<X11DisplayEnumerator>();
    o.displayRecovery = std::make_shared<XvfbDisplayRecovery>(0.0, makeSystemClock(),
                                                              [] { return CreatedDisplayRegistry::shared().ids(); });
    o.fileLog = FileLog::make(io.get_executor(), stateDir + "/quavel.log");
    o.makeUsageTelemetry = false;
    host->model = AppModel::create(io.get_executor(), std::move(o));
    report({{"event", "log"}, {"path", stateDir + "/quavel.log"}});

    asio::co_spawn(io, run(host), asio::detached);
    // Keeps io.run() from returning at a moment when no work is pending.
    auto work = asio::make_work_guard(io);
    std::thread input([&io, host] {
      std::string line;
      while (std::getline(std::cin, line)) {
        // With exceptions off, a malformed line gives a discarded value; a throw here would leave
        // the thread and end the process. Valid JSON that is no object, such as 5, is skipped too.
        nlohmann::json cmd = nlohmann::json::parse(line, nullptr, false);
        if (cmd.is_discarded() || !cmd.is_object()) continue;
        asio::post(io, [host, cmd, &io] { asio::co_spawn(io, command(host, cmd, &io), asio::detached); });
      }
      asio::post(io, [host, &io] { asio::co_spawn(io, command(host, {{"cmd", "shutdown"}}, &io), asio::detached); });
    });
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](boost::system::error_code, int) {
      asio::co_spawn(io, command(host, {{"cmd", "shutdown"}}, &io), asio::detached);
    });
    io.run();
    // The thread may still be blocked reading standard input, so a join could wait for ever.
    input.detach();
    // Released while io still exists, because the model was created on its executor.
    host->model.reset();
  }
  std::fflush(stdout);
  // Skips static destructors, which could pull std::cin from under the detached reader.
  _exit(0);
}
