// quavel-probe: plans the probe network set-up, or serves the probe page to an
// in-car browser and stores what it reports.
//   plan  prints the plan as one JSON line and exits 0.
//   serve prints the run as one JSON line once listening, serves until SIGINT or
//         SIGTERM, stops and exits 0.
// Every failure prints its text on standard error and exits 1.

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "async/asio.h"
#include "host/network_snapshot.h"
#include "probe/diagnostic_server.h"
#include "probe/spike_plan.h"
#include "probe/strict_json.h"

namespace quavel {
namespace {

int fail(const std::string& text) {
  std::cerr << text << '\n';
  return 1;
}

int serve(const SpikeConfiguration& configuration, const SpikePlan& plan, const NetworkSnapshot& network) {
  asio::io_context io(1);
  auto server = DiagnosticServer::create(io.get_executor(), configuration, plan, network);

  int status = 0;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto stopServer = [&]() {
    boost::system::error_code ignored;
    signals.cancel(ignored);
    server->stop([&io] { io.stop(); });
  };
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) stopServer();
  });
  server->start([&](const DiagnosticServer::ReadyResult& result) {
    if (const auto* run = std::get_if<RunInfo>(&result)) {
      std::cout << encodeJSON(run->encode(), false) << std::endl;
      return;
    }
    std::cerr << "Listener failed: " << std::get<boost::system::error_code>(result).message() << std::endl;
    status = 1;
    stopServer();
  });
  io.run();
  return status;
}

int runTool(const std::vector<std::string>& words) {
  std::optional<SpikeArguments> arguments;
  try {
    arguments.emplace(words);
  } catch (const SpikeError& error) {
    std::string text = error.describe();
    if (text != SpikeArguments::usage) text += "\n" + std::string(SpikeArguments::usage);
    return fail(text);
  }
  try {
    const SpikeConfiguration configuration = SpikeConfiguration::load(arguments->configURL);
    // An explicit address only needs confirming; the route and sharing probes
    // are skipped, so a host without a default route can still serve on it.
    const NetworkSnapshot network = NetworkSnapshot::detect(arguments->bindAddress);
    const SpikePlan plan =
        SpikePlan::make(configuration, network, arguments->mode, arguments->bindAddress, arguments->port);
    if (arguments->command == "plan") {
      std::cout << encodeJSON(plan.encode(), false) << std::endl;
      return 0;
    }
    return serve(configuration, plan, network);
  } catch (const SpikeError& error) {
    return fail(error.describe());
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace
}  // namespace quavel

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  return quavel::runTool(words);
}
