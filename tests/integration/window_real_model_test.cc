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
#include <QPlainTextEdit>
#include <QPushButton>

#include "ui/app_surface.h"
#include "ui/model_bridge.h"
#include "ui/settings_window.h"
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

// The model over the real services on loopback, its files in `dir`.
AppModel::Options realOptions(asio::io_context& io, const std::string& dir, std::uint16_t port) {
  auto probe = CachedPermissionProbe::create();
  AppModel::Options o;
  o.configuration.requestedAddress = "127.0.0.1";
  o.configuration.port = port;
  o.bundle = ResourceBundle(QUAVEL_TEST_SHARE);
  o.network = std::make_shared<BoundNetwork>();
  o.permissions = PermissionController::make(io.get_executor(), probe, std::make_shared<FreshPermissionProbe>(probe));
  o.factory = std::make_shared<RealSlotComponentFactory>(
      RealSlotComponentFactory::Options{ResourceBundle(QUAVEL_TEST_SHARE), probe});
  o.settings = std::make_shared<AppSettings>(std::filesystem::path(dir + "/settings.ini"));
  o.updatePolicy = UpdatePolicy(false);
  o.displayEnumerator = std::make_shared<X11DisplayEnumerator>();
  o.fileLog = FileLog::make(io.get_executor(), dir + "/quavel.log");
  o.makeUsageTelemetry = false;
  return o;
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
    AppModel::Options o = realOptions(io, dir, 0);
    o.configuration.qaStatePath = dir + "/qa.json";
    o.displayRecovery = std::make_shared<XvfbDisplayRecovery>(0.0, makeSystemClock(),
                                                              [] { return CreatedDisplayRegistry::shared().ids(); });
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

// The network-mode service as the settings window's buttons reach it, without
// administrator rights: the preflight passes and every call is counted.
struct CountingNetworkMode final : AppNetworkModeConfiguring {
  int preflights = 0, applies = 0, reverts = 0;
  std::vector<bool> probeSwitches;
  const std::vector<std::string>& guidance() const override { return NetworkModeConfigurator::guidance(); }
  asio::awaitable<NetworkModePreflight> preflight() override {
    ++preflights;
    co_return NetworkModePreflight{};
  }
  asio::awaitable<NetworkChangeRecord> apply() override {
    ++applies;
    NetworkChangeRecord r;
    r.addedByThisRun = true;
    co_return r;
  }
  asio::awaitable<void> revert() override {
    ++reverts;
    co_return;
  }
  asio::awaitable<void> setProbeResponsesEnabled(bool enabled) override {
    probeSwitches.push_back(enabled);
    co_return;
  }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::awaitable<void> resumeAfterAbortedShutdown() override { co_return; }
};

// The settings window's buttons act on the real model: the checklist, preflight,
// apply, revert, the probe switch, the consent, and a report built, shown and
// saved as shown.
TEST(WindowOverRealModel, SettingsButtonsActOnTheModel) {
  unsetenv("DISPLAY");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  char pattern[] = "/tmp/quavel-window-settings-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  static int argc = 1;
  static char name[] = "window-real-model-test";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ui::loadFonts();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  {
    auto networkMode = std::make_shared<CountingNetworkMode>();
    AppModel::Options o = realOptions(io, dir, 8080);
    o.networkModeConfigurator = networkMode;
    auto model = AppModel::create(io.get_executor(), std::move(o));
    ModelBridge bridge(model, io.get_executor(), false);
    std::string suggested;
    ui::SettingsSurface surface(bridge, [&](QWidget*, const std::string& name) -> std::optional<std::string> {
      suggested = name;
      return dir + "/" + name;
    });
    surface.resize(760, 620);
    surface.show();
    auto button = [&](const char* id) {
      auto* b = surface.findChild<QAbstractButton*>(QString::fromUtf8(id));
      EXPECT_NE(b, nullptr) << id;
      return b;
    };
    auto label = [&](const char* id) -> std::string {
      auto* l = surface.findChild<QLabel*>(QString::fromUtf8(id));
      return l ? l->text().toStdString() : std::string("<no ") + id + ">";
    };

    button("connection-recheck")->click();
    ASSERT_TRUE(until([&] { return bridge.state().connectionChecklist.size() == 3 &&
                                   bridge.state().connectionChecklist[2].detail == "127.0.0.1:8080"; }, 10000));
    ASSERT_TRUE(until([&] { return surface.findChild<QWidget*>("connection-check-address") != nullptr; }, 5000));

    button("network-mode-preflight")->click();
    ASSERT_TRUE(until([&] { return label("network-mode-status") == "인터넷 공유 자동 설정을 적용할 준비가 되었습니다."; }, 5000))
        << label("network-mode-status");
    EXPECT_EQ(networkMode->preflights, 1);
    ASSERT_TRUE(until([&] { return bridge.state().canApplyNetworkMode; }, 5000));
    button("network-mode-apply")->click();
    ASSERT_TRUE(until([&] { return label("network-mode-status") == "인터넷 공유 주소 별칭을 적용했습니다."; }, 5000))
        << label("network-mode-status");
    EXPECT_EQ(networkMode->applies, 1);
    button("network-mode-revert")->click();
    ASSERT_TRUE(until([&] { return label("network-mode-status") == "이 실행에서 추가한 주소 별칭을 원복했습니다."; }, 5000))
        << label("network-mode-status");
    button("network-probe-toggle")->click();
    ASSERT_TRUE(until([&] { return bridge.state().probeResponsesEnabled; }, 5000));
    EXPECT_EQ(networkMode->probeSwitches, std::vector<bool>{true});

    button("usage-consent")->click();
    ASSERT_TRUE(until([&] { return bridge.state().usageConsent; }, 5000));
    EXPECT_TRUE(AppSettings(std::filesystem::path(dir + "/settings.ini")).optionalBetaUsageConsent());

    // The update switch reaches the update service on the model's strand.
    const bool updatesBefore = bridge.state().updateServiceIsEnabled;
    button("update-check-toggle")->click();
    ASSERT_TRUE(until([&] { return bridge.state().updateServiceIsEnabled != updatesBefore; }, 5000));
    EXPECT_EQ(AppSettings(std::filesystem::path(dir + "/settings.ini")).automaticUpdateChecks(), std::optional<bool>(!updatesBefore));

    button("diagnostic-build")->click();
    ASSERT_TRUE(until([&] { return bridge.state().diagnosticPreview.has_value(); }, 10000))
        << bridge.state().diagnosticStatusMessage;
    const std::string preview = *bridge.state().diagnosticPreview;
    auto* shown = surface.findChild<QPlainTextEdit*>("diagnostic-preview");
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(until([&] { return shown->toPlainText().toStdString() == preview; }, 5000));
    button("diagnostic-save")->click();
    ASSERT_TRUE(until([&] { return bridge.state().diagnosticStatusMessage == "보고서를 저장했습니다: " + suggested; }, 5000))
        << bridge.state().diagnosticStatusMessage;
    EXPECT_TRUE(suggested.starts_with("quavel-report-")) << suggested;
    EXPECT_EQ(readFile(dir + "/" + suggested), preview);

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
