#include "ui/quavel_app.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "async/asio.h"
#include "host/host_check.h"
#include "host/host_configuration.h"
#include "host/network_snapshot.h"
#include "host/permissions.h"
#include "app/xvfb_permission_probe.h"
#include "media/dual_capture_probe.h"
#include "media/xvfb_display_provider.h"
#include "ui/single_instance.h"
#include "ui/window_application.h"

namespace quavel {
namespace {

void writeAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

asio::awaitable<void> runCheck(HostConfiguration configuration) {
  auto executor = co_await asio::this_coro::executor;
  // Judged on what Quavel streams: a display of its own, captured and driven.
  auto probe = CachedPermissionProbe::create();
  probe->reprobe();
  auto permissions = PermissionController::make(executor, probe);
  const PermissionSnapshot snapshot = co_await permissions->snapshot();
  const SystemNetworkObserver network;
  const HostCheckReport report = HostCheck::report(configuration, network, snapshot, true);
  std::string text;
  try {
    text = report.json();
  } catch (...) {
    QuavelApp::fail(std::current_exception());
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // The probe's display was ended; its server is reaped and its record removed
  // before the process ends.
  ownXvfbServersEndedBlocking(ownXvfbServersExitWaitSeconds);
  std::exit(0);
}

[[noreturn]] void checkMode(const HostConfiguration& configuration) {
  asio::io_context io;
  asio::co_spawn(io, runCheck(configuration), [](std::exception_ptr error) {
    if (error) QuavelApp::fail(error);
  });
  io.run();
  // runCheck always ends the process; reaching this means it never ran.
  QuavelApp::fail(std::make_exception_ptr(std::runtime_error("host check did not run")));
}

}  // namespace

void QuavelApp::fail(const std::exception_ptr& error) {
  std::fflush(stdout);
  writeAll(STDERR_FILENO, "Quavel: " + printableDescription(error) + "\n");
  std::_Exit(1);
}

void QuavelApp::main(const std::vector<std::string>& arguments) {
  HostConfiguration configuration;
  try {
    configuration = HostConfiguration::parse(arguments);
  } catch (...) {
    fail(std::current_exception());
  }
  switch (configuration.mode) {
    case HostMode::help:
      std::cout << HostConfiguration::usage << '\n' << std::flush;
      return;
    case HostMode::check:
      checkMode(configuration);
    case HostMode::qaDualCapture: {
      // Prints and flushes its one line itself; the process then ends at once,
      // without exit handlers, as the probe's verdict says.
      const int status = runDualCaptureQA(std::cout);
      std::fflush(stdout);
      std::_Exit(status);
    }
    case HostMode::run:
      break;
  }
  int status = 0;
  try {
    // Before anything of the window mode is set up: a second instance touches nothing.
    holdSingleInstanceLock();
    status = runWindowApplication(configuration);
  } catch (...) {
    fail(std::current_exception());
  }
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace quavel
