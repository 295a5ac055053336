// The main window over the real application model and services, without a
// desktop display: started, the slot listens and the window shows the address
// and the pairing code that the QA state file holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_model.h"
#include "app/real_slot_components.h"
#include "app/xvfb_permission_probe.h"
#include "async/runtime_clock.h"
#include "async/testing/integration.h"
#include "host/file_log.h"
#include "media/created_display_registry.h"
#include "media/x11_display_enumerator.h"
#include "media/xvfb_display_provider.h"
#include "media/xvfb_display_recovery.h"

#include <QApplication>
#include <QLabel>

#include "ui/app_surface.h"
#include "ui/model_bridge.h"
#include "ui/ui_style.h"

namespace quavel {
namespace {

struct BoundNetwork final : NetworkObserving {
  NetworkSnapshot snapshot() const override { return NetworkSnapshot::detect(std::string("127.0.0.1")); }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
bool until(F done, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(WindowOverRealModel, StartedItShowsTheAddressAndCodeOfTheQAState) {
  QUAVEL_REQUIRE_OR_SKIP(XvfbDisplayProvider::available(), "Xvfb");
  unsetenv("DISPLAY");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  char pattern[] = "/tmp/quavel-window-model-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  setDisplayRecordDirectoryForTesting(dir + "/displays");
  std::filesystem::create_directories(dir + "/displays");
  static int argc = 1;
  static char name[] = "window-real-model-test";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ui::loadFonts();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  {
    auto probe = CachedPermissionProbe::create();
    AppModel::Options o;
    o.configuration.requestedAddress = "127.0.0.1";
    o.configuration.port = 0;
    o.configuration.qaStatePath = dir + "/qa.json";
    o.bundle = ResourceBundle(QUAVEL_TEST_SHARE);
    o.network = std::make_shared<BoundNetwork>();
    o.permissions = PermissionController::make(io.get_executor(), probe, std::make_shared<FreshPermissionProbe>(probe));
    o.factory = std::make_shared<RealSlotComponentFactory>(
        RealSlotComponentFactory::Options{ResourceBundle(QUAVEL_TEST_SHARE), probe});
    o.settings = std::make_shared<AppSettings>(std::filesystem::path(dir + "/settings.ini"));
    o.updatePolicy = UpdatePolicy(false);
    o.displayEnumerator = std::make_shared<X11DisplayEnumerator>();
    o.displayRecovery = std::make_shared<XvfbDisplayRecovery>(0.0, makeSystemClock(),
                                                              [] { return CreatedDisplayRegistry::shared().ids(); });
    o.fileLog = FileLog::make(io.get_executor(), dir + "/quavel.log");
    o.makeUsageTelemetry = false;
    auto model = AppModel::create(io.get_executor(), std::move(o));
    ModelBridge bridge(model, io.get_executor(), false);
    ui::AppSurface surface(bridge, [] {});
    surface.resize(1120, 700);
    surface.show();

    bridge.start();
    ASSERT_TRUE(until([&] { return bridge.state().listening && bridge.state().pairingCode; }, 30000))
        << bridge.state().error.value_or("no error");
    auto qa = nlohmann::json::parse(readFile(dir + "/qa.json"));
    ASSERT_EQ(qa["phase"], "listening");
    auto* endpoint = surface.findChild<QLabel*>("endpoint");
    auto* code = surface.findChild<QLabel*>("pairing-code");
    ASSERT_TRUE(until([&] { return endpoint = surface.findChild<QLabel*>("endpoint"), code = surface.findChild<QLabel*>("pairing-code"), endpoint && code; }, 5000));
    ASSERT_TRUE(until([&] { return code->text().toStdString() == qa["pairingCode"].get<std::string>(); }, 5000))
        << code->text().toStdString();
    EXPECT_EQ(endpoint->text().toStdString(), qa["endpoint"].get<std::string>());
    EXPECT_TRUE(code->isVisible());

    bool shutDown = false, ok = false;
    bridge.shutdown([&](bool result) {
      shutDown = true;
      ok = result;
    });
    ASSERT_TRUE(until([&] { return shutDown; }, 30000));
    EXPECT_TRUE(ok);
  }
  work.reset();
  io.stop();
  thread.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quavel
