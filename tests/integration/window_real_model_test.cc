// The main window over the real application model and services, without a
// desktop display: started, the slot listens and the window shows the address
// and the pairing code that the QA state file holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_model.h"
#include "app/app_model_test_fakes.h"
#include "app/real_slot_components.h"
#include "app/update_test_support.h"
#include "app/xvfb_permission_probe.h"
#include "async/runtime_clock.h"
#include "async/testing/integration.h"
#include "host/curl_test_https_server.h"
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

// Passes a fixed loopback address to the detection, so the tests do not depend on the addresses of
// the host.
struct BoundNetwork final : NetworkObserving {
  NetworkSnapshot snapshot() const override { return NetworkSnapshot::detect(std::string("127.0.0.1")); }
};


// Waits on the Qt thread while still handling its events, because the window would not update if
// the test merely slept. Each round may spend about 10 ms on events and then sleeps 10 ms, so a
// limit of 5000 means 500 rounds and between 5 and roughly 10 seconds.
template <class F>
bool until(F done, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Catches a condition that came true during the last sleep, and is the only check when the limit
  // is under 10 ms.
  return done();
}

// An offscreen Qt application, a folder of its own and the model's io thread,
// ended in that order's reverse.
struct WindowRig {
  // Both environment changes must come before the QApplication, which picks its platform plugin
  // while it is constructed.
  explicit WindowRig(const char* prefix) {
    unsetenv("DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. On failure the
    // folder name stays empty, which each test asserts against before going on.
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data())) dir = pattern;
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals of this constructor.
    static int argc = 1;
    static char name[] = "window-real-model-test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    ui::loadFonts();
    thread = std::thread([this] { io.run(); });
  }
  // The tests close an inner block first, so the model and its widgets are gone by now. io.stop()
  // drops handlers that have not run yet, the join ends the last use of io, and the folder goes
  // last because the log and settings files live in it.
  ~WindowRig() {
    work.reset();
    io.stop();
    thread.join();
    app.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<QApplication> app;
  asio::io_context io;
  // Without this guard the thread could find no work and return before the model posts anything.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

// The window's quit: the model's answer, or nothing when none came in 30 s.
std::optional<bool> shutDown(ModelBridge& bridge) {
  // Two flags tell an answer of false from no answer at all, and the caller sees the latter as an
  // empty optional.
  bool done = false, ok = false;
  bridge.shutdown([&](bool result) {
    done = true;
    ok = result;
  });
  if (!until([&] { return done; }, 30000)) return std::nullopt;
  return ok;
}

// The model over the real services on loopback, its files in `dir`.
AppModel::Options realOptions(asio::io_context& io, const std::string& dir, std::uint16_t port) {
  // One probe serves the permission controller, its fresh wrapper and the slot factory, so they
  // all read the same source.
  auto probe = CachedPermissionProbe::create();
  AppModel::Options o;
  o.configuration.requestedAddress = "127.0.0.1";
  // The test that starts a slot passes 0 to get a free port; the others pass 8080 and never start
  // one.
  o.configuration.port = port;
  o.bundle = ResourceBundle(QUAVEL_TEST_SHARE);
  o.network = std::make_shared<BoundNetwork>();
  o.permissions = PermissionController::make(io.get_executor(), probe, std::make_shared<FreshPermissionProbe>(probe));
  o.factory = std::make_shared<RealSlotComponentFactory>(
      RealSlotComponentFactory::Options{ResourceBundle(QUAVEL_TEST_SHARE), probe});
  // The path is known to the tests, so they can open the same file again and check what reached
  // the disk.
  o.settings = std::make_shared<AppSettings>(std::filesystem::path(dir + "/settings.ini"));
  // The update test clears this policy again before it creates its model.
  o.updatePolicy = UpdatePolicy(false);
  o.displayEnumerator = std::make_shared<X11DisplayEnumerator>();
  o.fileLog = FileLog::make(io.get_executor(), dir + "/quavel.log");
  o.makeUsageTelemetry = false;
  return o;
}

TEST(WindowOverRealModel, StartedItShowsTheAddressAndCodeOfTheQAState) {
  QUAVEL_REQUIRE_OR_SKIP(XvfbDisplayProvider::available(), "Xvfb");
  WindowRig rig("quavel-window-model");
  ASSERT_FALSE(rig.dir.empty());
  const std::string dir = rig.dir;
  asio::io_context& io = rig.io;
  // Set before the model and its display recovery exist, so that both find the test's own folder.
  setDisplayRecordDirectoryForTesting(dir + "/displays");
  std::filesystem::create_directories(dir + "/displays");
  {
    // The inner block destroys the surface, the bridge and the model before the rig stops io and
    // deletes the QApplication, which widgets must not outlive.
    AppModel::Options o = realOptions(io, dir, 0);
    o.configuration.qaStatePath = dir + "/qa.json";
    // The lambda asks the registry when it is called, so displays created after this point are
    // included.
    o.displayRecovery = std::make_shared<XvfbDisplayRecovery>(0.0, makeSystemClock(),
                                                              [] { return CreatedDisplayRegistry::shared().ids(); });
    auto model = AppModel::create(io.get_executor(), std::move(o));
    ModelBridge bridge(model, io.get_executor(), false);
    ui::AppSurface surface(bridge, [] {});
    surface.resize(1120, 700);
    surface.show();

    bridge.start();
    // Listening alone is not enough, because the comparison below needs the code as well. On a
    // timeout the message carries the model's own error.
    ASSERT_TRUE(until([&] { return bridge.state().listening && bridge.state().pairingCode; }, 30000))
        << bridge.state().error.value_or("no error");
    // The file is read once without polling, so it must already be complete when the bridge
    // reports a code.
    auto qa = nlohmann::json::parse(testing::readFile(dir + "/qa.json"));
    ASSERT_EQ(qa["phase"], "listening");
    auto* endpoint = surface.findChild<QLabel*>("endpoint");
    auto* code = surface.findChild<QLabel*>("pairing-code");
    // Each poll looks both labels up afresh, since the surface may create or replace them as the
    // state changes. The comma expression assigns both pointers and then tests them together.
    ASSERT_TRUE(until([&] { return endpoint = surface.findChild<QLabel*>("endpoint"), code = surface.findChild<QLabel*>("pairing-code"), endpoint && code; }, 5000));
    // The state can be ahead of the widgets, so the label text gets a wait of its own.
    ASSERT_TRUE(until([&] { return code->text().toStdString() == qa["pairingCode"].get<std::string>(); }, 5000))
        << code->text().toStdString();
    EXPECT_EQ(endpoint->text().toStdString(), qa["endpoint"].get<std::string>());
    EXPECT_TRUE(code->isVisible());

    // The model has to shut down while the io thread still runs. The optional is asserted before
    // it is read, as reading an empty one is undefined.
    auto ended = shutDown(bridge);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
  }
}
// The settings window's buttons act on the real model: the checklist, preflight,
// apply, revert, the probe switch, the consent, and a report built, shown and
// saved as shown.
TEST(WindowOverRealModel, SettingsButtonsActOnTheModel) {
  WindowRig rig("quavel-window-settings");
  ASSERT_FALSE(rig.dir.empty());
  const std::string dir = rig.dir;
  asio::io_context& io = rig.io;
  {
    // The fake counts the calls and keeps the apply and revert clicks from changing the host's
    // network.
    auto networkMode = std::make_shared<testing::FakeNetworkMode>();
    networkMode->steps = NetworkModeConfigurator::guidance();
    AppModel::Options o = realOptions(io, dir, 8080);
    o.networkModeConfigurator = networkMode;
    // Keeps a handle on the settings, since the options are moved into the model next and the test
    // flushes them later.
    auto settings = o.settings;
    auto model = AppModel::create(io.get_executor(), std::move(o));
    ModelBridge bridge(model, io.get_executor(), false);
    std::string suggested;
    // Stands in for the save dialog: it records the proposed file name and answers with a path in
    // the test's folder. The recorded string is declared before the surface, so it outlives the
    // callback.
    ui::SettingsSurface surface(bridge, [&](QWidget*, const std::string& name) -> std::optional<std::string> {
      suggested = name;
      return dir + "/" + name;
    });
    surface.resize(760, 620);
    surface.show();
    // Searching for QAbstractButton finds push buttons and check boxes alike.
    auto button = [&](const char* id) {
      auto* b = surface.findChild<QAbstractButton*>(QString::fromUtf8(id));
      EXPECT_NE(b, nullptr) << id;
      return b;
    };
    // A missing label gives a placeholder instead of a null pointer, so polling goes on and the
    // failure message names the label.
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
    // A disabled Qt button ignores click(), so the test waits until the state allows the apply.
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
    // Comparing the whole list shows both that the probe was switched on and that one click caused
    // a single call.
    EXPECT_EQ(networkMode->probeSwitches, std::vector<bool>{true});

    button("usage-consent")->click();
    ASSERT_TRUE(until([&] { return bridge.state().usageConsent; }, 5000));
    // After the flush, a second AppSettings reads the same file, so the check covers what is on
    // disk and not the value in memory.
    EXPECT_TRUE(settings->flush());
    EXPECT_TRUE(AppSettings(std::filesystem::path(dir + "/settings.ini")).optionalBetaUsageConsent());

    // The update switch reaches the update service on the model's strand.
    const bool updatesBefore = bridge.state().updateServiceIsEnabled;
    // The test waits for a change from the earlier value, so it holds whichever way the switch
    // starts.
    button("update-check-toggle")->click();
    ASSERT_TRUE(until([&] { return bridge.state().updateServiceIsEnabled != updatesBefore; }, 5000));
    EXPECT_TRUE(settings->flush());
    // The optional must hold a value: if the service was off before, the file has to say true, and
    // an absent setting fails.
    EXPECT_EQ(AppSettings(std::filesystem::path(dir + "/settings.ini")).automaticUpdateChecks(), std::optional<bool>(!updatesBefore));

    button("diagnostic-build")->click();
    ASSERT_TRUE(until([&] { return bridge.state().diagnosticPreview.has_value(); }, 10000))
        << bridge.state().diagnosticStatusMessage;
    // This copy is the reference for both the text shown on screen and the bytes saved, so the
    // user saves what was previewed.
    const std::string preview = *bridge.state().diagnosticPreview;
    auto* shown = surface.findChild<QPlainTextEdit*>("diagnostic-preview");
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(until([&] { return shown->toPlainText().toStdString() == preview; }, 5000));
    button("diagnostic-save")->click();
    // The status names only the proposed file name, while the file itself lands at the path the
    // callback returned.
    ASSERT_TRUE(until([&] { return bridge.state().diagnosticStatusMessage == "보고서를 저장했습니다: " + suggested; }, 5000))
        << bridge.state().diagnosticStatusMessage;
    EXPECT_TRUE(suggested.starts_with("quavel-report-")) << suggested;
    EXPECT_EQ(testing::readFile(dir + "/" + suggested), preview);

    auto ended = shutDown(bridge);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
  }
}

// The update service and its updater run where the program runs them, on the
// model's strand of its io thread (never the Qt thread), against a feed on
// loopback HTTPS with a certificate authority of the test's own: the scheduled
// check at start and "check now" complete and the settings window shows the
// verified update; an older signed release offered as newer is refused with its
// reason and nothing is kept.
TEST(WindowOverRealModel, UpdatesCompleteOffTheQtThreadAndTheSettingsWindowShowsThem) {
  WindowRig rig("quavel-window-updates");
  ASSERT_FALSE(rig.dir.empty());
  const std::string dir = rig.dir;
  testing::TestHttpsServer server(dir);
  ASSERT_TRUE(server.started());
  // The test signs its packages with this key and gives the model the public half, so the
  // signature check runs for real.
  testing::SigningKey signer;
  // Guards the answers, which the test changes between checks while the server's handler reads
  // them.
  std::mutex m;
  std::map<std::string, std::string> answers;
  // A later body replaces an earlier one for the same target, so each offer takes over the feed
  // while older packages stay available.
  auto serve = [&](const std::string& target, std::string body) {
    std::lock_guard lock(m);
    answers[target] = std::move(body);
  };
  // The length and signature come from the package bytes, but the version is taken as given. Feed
  // and package can therefore disagree while the signature stays valid, which the last case uses.
  auto offer = [&](const std::string& version, const std::string& package) {
    serve("/feed.json", "{\"version\": \"" + version + "\", \"url\": \"" + server.url("/dist/" + version + ".deb") +
                            "\", \"length\": " + std::to_string(package.size()) + ", \"signature\": \"" +
                            testing::base64(signer.sign(package)) + "\"}");
    serve("/dist/" + version + ".deb", package);
  };
  server.answerWith([&](const testing::ReceivedRequest& request, std::size_t) {
    std::lock_guard lock(m);
    testing::TestAnswer answer;
    auto it = answers.find(request.target);
    if (it == answers.end()) answer.status = 404;
    else answer.body = it->second;
    return answer;
  });
  // The offer must be in place before the services start, because the first check is due
  // immediately.
  offer("0.2.0", testing::debianPackage("quavel", "0.2.0", "release two"));
  {
    AppModel::Options o = realOptions(rig.io, dir, 8080);
    o.networkModeConfigurator = std::make_shared<testing::FakeNetworkMode>();
    // The installed version is 0.1.0, so 0.2.0 counts as newer.
    o.hostInfo = HostInfo::fromText("{\"CFBundleShortVersionString\": \"0.1.0\", \"QuavelUpdateFeedURL\": \"" +
                                    server.url("/feed.json") + "\", \"QuavelUpdatePublicEdKey\": \"" +
                                    testing::base64(signer.publicKey()) + "\"}");
    o.updatePolicy.reset();
    o.updaterOptions.updatesDirectory = dir + "/updates";
    // The server's certificate comes from the test's own authority, which the system does not
    // know, so the updater is told to trust it.
    o.updaterOptions.caFile = server.caFile();
    // The two limits add up to 20 seconds, less than the 30 the test waits, so a stalled transfer
    // should show up as an update error and not as a bare timeout.
    o.updaterOptions.feedTimeoutSeconds = 10;
    o.updaterOptions.archiveTimeoutSeconds = 10;
    auto model = AppModel::create(rig.io.get_executor(), std::move(o));
    ModelBridge bridge(model, rig.io.get_executor(), false);
    ui::SettingsSurface surface(bridge, [](QWidget*, const std::string&) -> std::optional<std::string> { return {}; });
    surface.resize(760, 620);
    surface.show();
    auto status = [&]() -> std::string {
      auto* l = surface.findChild<QLabel*>(QStringLiteral("update-feed-status"));
      return l ? l->text().toStdString() : std::string("<no status>");
    };
    // With the error_code a missing folder gives an empty list instead of an exception. Directory
    // order is unspecified, so the names are sorted before they are compared.
    auto kept = [&] {
      std::vector<std::string> names;
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(dir + "/updates", ec); !ec && it != std::filesystem::directory_iterator(); ++it)
        names.push_back(it->path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };

    // The launch starts the service; the first scheduled check is due at once.
    bridge.startBackgroundServices();
    ASSERT_TRUE(until([&] { return status().find("검증된 업데이트 0.2.0이(가) 준비되었습니다") != std::string::npos; }, 30000))
        << status();
    // The status must also tell the user where the verified package was kept.
    EXPECT_NE(status().find(dir + "/updates/quavel_0.2.0_amd64.deb"), std::string::npos) << status();
    ASSERT_TRUE(until([&] { return bridge.state().lastUpdateCheckDetail.starts_with("마지막 확인: "); }, 5000))
        << bridge.state().lastUpdateCheckDetail;

    // "Check now" for a newer release.
    offer("0.3.0", testing::debianPackage("quavel", "0.3.0", "release three"));
    auto* checkNow = surface.findChild<QAbstractButton*>(QStringLiteral("update-check-now"));
    ASSERT_NE(checkNow, nullptr);
    checkNow->click();
    // Waiting for text that names 0.3.0 keeps the status left by the first check from ending the
    // wait early.
    ASSERT_TRUE(until([&] { return status().find("검증된 업데이트 0.3.0이(가) 준비되었습니다") != std::string::npos; }, 30000))
        << status();

    // Release 0.1.5, genuinely signed, offered as 0.4.0.
    offer("0.4.0", testing::debianPackage("quavel", "0.1.5", "an old release"));
    // The package inside says 0.1.5, still newer than the installed 0.1.0 and correctly signed, so
    // only its mismatch with the offered 0.4.0 can explain the refusal checked below.
    checkNow->click();
    ASSERT_TRUE(until([&] { return status().find("업데이트를 확인하지 못했습니다: ") != std::string::npos; }, 30000))
        << status();
    EXPECT_NE(status().find("the signed package is version 0.1.5 but the feed offers it as 0.4.0"), std::string::npos)
        << status();
    EXPECT_NE(status().find("nothing was kept"), std::string::npos) << status();
    // The two accepted packages remain and the refused one left no file under either version.
    EXPECT_EQ(kept(), (std::vector<std::string>{"quavel_0.2.0_amd64.deb", "quavel_0.3.0_amd64.deb"}));

    auto ended = shutDown(bridge);
    ASSERT_TRUE(ended);
  }
}

}  // namespace
}  // namespace quavel
