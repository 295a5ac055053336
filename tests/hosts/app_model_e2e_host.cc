// The application model over the real services, for the browser test: it starts
// the primary slot and two extra slots on --host-address, refreshes every 0.25 s
// like the main window, and reports one JSON object per line on standard output.
// Commands, one JSON object per line on standard input: {"cmd":"state"} reports
// the slots, {"cmd":"shutdown"} stops everything and shuts the model down.
//
//   app_model_e2e_host --web SHARE_DIR --host-address ADDRESS --state-dir DIR
#include <unistd.h>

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

std::mutex outMutex;
void report(const nlohmann::json& line) {
  std::lock_guard l(outMutex);
  std::cout << line.dump() << std::endl;
}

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
  return "";
}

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
    if (host->ending) break;
    auto refreshing = host->model->refresh();
    co_await std::move(refreshing);
    auto reading = host->model->state();
    auto s = co_await std::move(reading);
    auto line = describe(s, "state");
    if (line.dump() != host->lastExtras) {
      host->lastExtras = line.dump();
      report(line);
    }
  }
}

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

asio::awaitable<void> command(std::shared_ptr<Host> host, nlohmann::json cmd, asio::io_context* io) {
  const std::string name = cmd.value("cmd", "");
  if (name == "state") {
    auto reading = host->model->state();
    auto s = co_await std::move(reading);
    report(describe(s, "state"));
  } else if (name == "shutdown" && !host->ending) {
    host->ending = true;
    auto shutting = host->model->shutdown();
    const bool ok = co_await std::move(shutting);
    auto reading = host->model->state();
    auto s = co_await std::move(reading);
    const bool noXvfb = ownXvfbServersEndedBlocking(10.0);
    auto line = describe(s, "shutdown");
    line["ok"] = ok;
    line["noXvfbLeft"] = noXvfb;
    report(line);
    io->stop();
  }
}

}  // namespace
}  // namespace quavel

int main(int argc, char** argv) {
  using namespace quavel;
  std::string web, address = "127.0.0.1", stateDir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--web") web = value();
    else if (k == "--host-address") address = value();
    else if (k == "--state-dir") stateDir = value();
  }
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
    auto work = asio::make_work_guard(io);
    std::thread input([&io, host] {
      std::string line;
      while (std::getline(std::cin, line)) {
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
    input.detach();
    host->model.reset();
  }
  std::fflush(stdout);
  _exit(0);
}
