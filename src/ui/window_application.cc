#include "ui/window_application.h"

#include <QApplication>
#include <QTimer>

#include <filesystem>
#include <thread>
#include <vector>

#include "app/app_model.h"
#include "app/real_slot_components.h"
#include "app/xvfb_permission_probe.h"
#include "async/runtime_clock.h"
#include "host/file_log.h"
#include "host/network_snapshot.h"
#include "media/created_display_registry.h"
#include "media/x11_display_enumerator.h"
#include "media/xvfb_display_provider.h"
#include "media/xvfb_display_recovery.h"
#include "signaling/native_resources.h"
#include "ui/app_delegate.h"
#include "ui/model_bridge.h"
#include "ui/ui_style.h"

namespace quavel {

int runWindowApplication(const HostConfiguration& configuration) {
  AppDelegate::catchProcessSignalsEarly();
  // The installation's files first: nothing is shown when they are missing.
  ResourceBundle bundle = NativeResources::bundle();
  HostInfo hostInfo = HostInfo::load(HostInfo::defaultPath());

  static int argc = 1;
  static char name[] = "quavel";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QCoreApplication::setOrganizationName("Quavel");
  QCoreApplication::setApplicationName("Quavel");
  if (auto version = hostInfo.string("CFBundleShortVersionString"))
    QCoreApplication::setApplicationVersion(QString::fromStdString(*version));
  ui::loadFonts();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  int status = 0;
  {
    // Permissions are judged on a display of our own, remembered for a few seconds.
    auto probe = CachedPermissionProbe::create();
    AppModel::Options o;
    o.configuration = configuration;
    o.bundle = bundle;
    o.hostInfo = hostInfo;
    o.network = std::make_shared<SystemNetworkObserver>();
    o.permissions = PermissionController::make(io.get_executor(), probe, std::make_shared<FreshPermissionProbe>(probe));
    o.factory = std::make_shared<RealSlotComponentFactory>(RealSlotComponentFactory::Options{bundle, probe});
    o.settings = std::make_shared<AppSettings>();
    o.displayEnumerator = std::make_shared<X11DisplayEnumerator>();
    o.displayRecovery = std::make_shared<XvfbDisplayRecovery>(
        6.0, makeSystemClock(), [] { return CreatedDisplayRegistry::shared().ids(); });
    auto model = AppModel::create(io.get_executor(), std::move(o));

    ModelBridge bridge(model, io.get_executor(), configuration.autostart);
    AppDelegate delegate(bridge, bridge);
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    status = application.exec();
  }
  // In order: the model's work ends with its io_context, then Qt.
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  // The displays were ended by the model's shutdown; their servers are reaped (and
  // their records removed) beside this thread, which must not end the process first.
  ownXvfbServersEndedBlocking(ownXvfbServersExitWaitSeconds);
  return status;
}

}  // namespace quavel
