// The model runs the primary slot and two extra slots over the real services on
// loopback, with no desktop X display: what the QA state file shows, the extra
// slots' own codes and ports, the refused third slot, the stop and a shutdown
// that leaves no Xvfb behind and no code in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <atomic>

#include <nlohmann/json.hpp>

#include "app/app_model.h"
#include "app/app_program.h"
#include "app/app_model_test_fakes.h"
#include "app/real_slot_components.h"
#include "app/xvfb_permission_probe.h"
#include "host/curl_test_https_server.h"
#include "host/diagnostic_uploader.h"
#include "signaling/signaling_test_support.h"
#include "async/runtime_clock.h"
#include "async/testing/await.h"
#include "async/testing/integration.h"
#include "media/created_display_registry.h"
#include "media/x11_display_enumerator.h"
#include "media/xvfb_display_provider.h"
#include "media/xvfb_display_recovery.h"

namespace quavel {
namespace {

using testing::await;

// The host's real interfaces, in the form that needs no default route (the
// test's namespace has none).
struct BoundNetwork final : NetworkObserving {
  NetworkSnapshot snapshot() const override { return NetworkSnapshot::detect(std::string("127.0.0.1")); }
};

nlohmann::json readQA(const std::string& path) { return nlohmann::json::parse(testing::readFile(path)); }

// The program's own parts, with the test's files and the network form that needs
// no default route (the test's namespace has none).
ProgramModelParts realParts(asio::io_context& io, const testing::TempDir& dir) {
  auto parts = programModelParts(io.get_executor(), HostConfiguration{}, ResourceBundle(QUAVEL_TEST_SHARE), HostInfo());
  AppModel::Options& o = parts.options;
  o.configuration.requestedAddress = "127.0.0.1";
  o.configuration.port = 0;
  o.network = std::make_shared<BoundNetwork>();
  o.settings = std::make_shared<AppSettings>(std::filesystem::path(dir.file("settings.ini")));
  o.updatePolicy = UpdatePolicy(false);
  o.fileLog = FileLog::make(io.get_executor(), dir.file("quavel.log"));
  o.makeUsageTelemetry = false;
  return parts;
}

AppModel::Options realOptions(asio::io_context& io, const testing::TempDir& dir) { return realParts(io, dir).options; }

TEST(AppModelHeadless, PrimaryAndTwoExtraSlotsListenStopAndShutDownClean) {
  QUAVEL_REQUIRE_OR_SKIP(XvfbDisplayProvider::available(), "Xvfb");
  unsetenv("DISPLAY");
  testing::TempDir dir;
  setDisplayRecordDirectoryForTesting(dir.file("displays"));
  ::mkdir(dir.file("displays").c_str(), 0700);

  asio::io_context io;
  auto parts = realParts(io, dir);
  auto probe = parts.permissionProbe;
  // Without a desktop display the permissions are judged on a display of our own.
  const ProbeAnswer answer = probe->reprobe();
  EXPECT_TRUE(answer.screenRecording);
  EXPECT_TRUE(answer.accessibility);

  AppModel::Options o = parts.options;
  o.configuration.qaStatePath = dir.file("qa.json");
  auto model = AppModel::create(io.get_executor(), std::move(o));

  await(io, model->refresh());
  auto qa = readQA(dir.file("qa.json"));
  EXPECT_EQ(qa["phase"], "idle");
  EXPECT_TRUE(qa["endpoint"].is_null());
  std::set<std::string> codes;

  await(io, model->start());
  auto state = await(io, model->state());
  ASSERT_FALSE(state.error) << *state.error;
  ASSERT_TRUE(state.listening);
  qa = readQA(dir.file("qa.json"));
  EXPECT_EQ(qa["phase"], "listening");
  ASSERT_TRUE(qa["endpoint"].is_string());
  EXPECT_TRUE(std::regex_match(qa["endpoint"].get<std::string>(), std::regex(R"(http://127\.0\.0\.1:\d+)")));
  ASSERT_TRUE(qa["pairingCode"].is_string());
  EXPECT_TRUE(std::regex_match(qa["pairingCode"].get<std::string>(), std::regex(R"(\d{6})")));
  codes.insert(qa["pairingCode"].get<std::string>());
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("qa.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  await(io, model->addExtraSlot());
  await(io, model->addExtraSlot());
  state = await(io, model->state());
  ASSERT_FALSE(state.error) << *state.error;
  ASSERT_EQ(state.extraSlots.size(), 2u);
  std::set<std::uint16_t> ports{state.snapshot->endpoint->port};
  for (const auto& slot : state.extraSlots) {
    EXPECT_EQ(slot.status, AppModel::ConnectionStatus::waiting);
    ASSERT_TRUE(slot.pairingCode);
    codes.insert(*slot.pairingCode);
    ports.insert(slot.endpoint.port);
  }
  EXPECT_EQ(codes.size(), 3u) << "every slot has its own code";
  EXPECT_EQ(ports.size(), 3u) << "every slot has its own port";

  await(io, model->addExtraSlot());
  state = await(io, model->state());
  ASSERT_TRUE(state.error);
  EXPECT_EQ(*state.error, "추가 디스플레이를 시작하지 못했어요: limitReached(2)");
  EXPECT_EQ(state.extraSlots.size(), 2u);

  await(io, model->stop());
  state = await(io, model->state());
  EXPECT_TRUE(state.extraSlots.empty());
  qa = readQA(dir.file("qa.json"));
  EXPECT_EQ(qa["phase"], "stopped");
  EXPECT_TRUE(qa["pairingCode"].is_null());

  EXPECT_TRUE(await(io, model->shutdown()));
  EXPECT_TRUE(ownXvfbServersEndedBlocking(10.0)) << "an Xvfb of ours is still running";

  // Lines were written with the codes live; none reached the file.
  testing::runUntil(io, [&] { return model->runtime()->logWriter()->idle(); });
  const std::string log = testing::readFile(dir.file("quavel.log"));
  EXPECT_NE(log.find("extra slot 1 listening on http://127.0.0.1:"), std::string::npos) << log;
  for (const auto& code : codes) EXPECT_EQ(log.find(code), std::string::npos) << code;
  setDisplayRecordDirectoryForTesting(std::nullopt);
}

// A report built through the model after a real slot paired: the code and the
// token are in the log file (as an older build might have written them) and in
// the gate, and appear nowhere in the preview, the saved file or the upload,
// which are the same bytes.
TEST(AppModelHeadless, ReportAfterALiveSessionIsScrubbedSavedAndSentAsShown) {
  QUAVEL_REQUIRE_OR_SKIP(XvfbDisplayProvider::available(), "Xvfb");
  unsetenv("DISPLAY");
  testing::TempDir dir;
  setDisplayRecordDirectoryForTesting(dir.file("displays"));
  ::mkdir(dir.file("displays").c_str(), 0700);
  quavel::testing::TestHttpsServer server(dir.path);
  ASSERT_TRUE(server.started());

  asio::io_context io;
  AppModel::Options o = realOptions(io, dir);
  o.diagnosticEndpoint = server.url("/reports");
  o.diagnosticUploader = std::make_shared<CurlDiagnosticUploader>(server.caFile());
  auto model = AppModel::create(io.get_executor(), std::move(o));

  await(io, model->start());
  auto state = await(io, model->state());
  ASSERT_TRUE(state.listening) << state.error.value_or("");
  ASSERT_TRUE(state.pairingCode);
  const std::string code = *state.pairingCode;
  const std::uint16_t port = state.snapshot->endpoint->port;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string body = "{\"code\":\"" + code + "\"}";
  // The server runs on this thread's loop: the request goes from another thread.
  auto exchange = std::async(std::launch::async, [&] { return testing::rawExchange(port, "POST /pair HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body); });
  ASSERT_TRUE(testing::runUntil(io, [&] {
    return exchange.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }, std::chrono::seconds(20)));
  auto paired = exchange.get();
  ASSERT_EQ(paired.status, 200) << paired.body;
  // The session token comes as a cookie: name=token; attributes.
  const std::string cookie = paired.header("Set-Cookie").value_or("");
  const auto eq = cookie.find('='), semi = cookie.find(';');
  ASSERT_NE(eq, std::string::npos) << cookie;
  const std::string token = cookie.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
  ASSERT_GE(token.size(), 16u) << cookie;
  testing::runUntil(io, [&] { return model->runtime()->logWriter()->idle(); });
  std::ofstream(dir.file("quavel.log"), std::ios::app) << "[older build] paired with code " << code << " token " << token
                                                       << "\n";

  EXPECT_FALSE(await(io, model->state()).canSendDiagnosticReport);
  await(io, model->buildDiagnosticReport());
  state = await(io, model->state());
  ASSERT_TRUE(state.diagnosticPreview) << state.diagnosticStatusMessage;
  const std::string preview = *state.diagnosticPreview;
  EXPECT_TRUE(state.hasPreviewedDiagnosticReport);
  EXPECT_TRUE(state.canSendDiagnosticReport);
  EXPECT_EQ(preview.find(code), std::string::npos) << preview;
  EXPECT_EQ(preview.find(token), std::string::npos) << token << "\n" << preview;
  EXPECT_NE(preview.find("paired with code"), std::string::npos) << "the log tail is in the report: " << preview;
  EXPECT_NE(preview.find("lo: 127.0.0.1"), std::string::npos) << preview;

  const std::string name = diagnosticReportFileName(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(quavel-report-\d{8}-\d{4}\.txt)"))) << name;
  await(io, model->saveDiagnosticReport(dir.file(name)));
  EXPECT_EQ(await(io, model->state()).diagnosticStatusMessage, "보고서를 저장했습니다: " + name);
  EXPECT_EQ(testing::readFile(dir.file(name)), preview);
  struct stat st{};
  ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  await(io, model->saveDiagnosticReport(dir.file("no-such-folder/" + name)));
  EXPECT_TRUE(await(io, model->state()).diagnosticStatusMessage.starts_with("보고서를 저장하지 못했습니다: "));

  EXPECT_EQ(server.count(), 0u) << "nothing is sent before the user asks";
  await(io, model->sendDiagnosticReport());
  EXPECT_EQ(await(io, model->state()).diagnosticStatusMessage, "진단 보고서를 전송했습니다.");
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/reports");
  EXPECT_EQ(received[0].body, preview);

  EXPECT_TRUE(await(io, model->shutdown()));
  EXPECT_TRUE(ownXvfbServersEndedBlocking(10.0));
  setDisplayRecordDirectoryForTesting(std::nullopt);
}

// Threads and open descriptors of this process, from /proc.
std::size_t countEntries(const char* folder) {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}
struct ProcessCounts {
  std::size_t threads = 0, descriptors = 0;
};
ProcessCounts processCounts() { return {countEntries("/proc/self/task"), countEntries("/proc/self/fd")}; }
std::ostream& operator<<(std::ostream& o, const ProcessCounts& c) {
  return o << c.threads << " threads, " << c.descriptors << " descriptors";
}

// Every start builds a new primary wrapper and every add a new extra slot, each
// with a server, a gate and a peer-connection factory with threads of its own:
// once retired they are let go, so 20 of each leave the process as it was.
TEST(AppModelHeadless, TwentyStartsStopsAddsAndRemovesLeaveThreadsAndDescriptorsWhereTheyBegan) {
  QUAVEL_REQUIRE_OR_SKIP(XvfbDisplayProvider::available(), "Xvfb");
  unsetenv("DISPLAY");
  testing::TempDir dir;
  setDisplayRecordDirectoryForTesting(dir.file("displays"));
  ::mkdir(dir.file("displays").c_str(), 0700);
  asio::io_context io;
  auto model = AppModel::create(io.get_executor(), realOptions(io, dir));
  auto settle = [&] {
    testing::runUntil(io, [&] { return model->retiringPrimaryCount() == 0; }, std::chrono::seconds(20));
    await(io, model->slots()->awaitRetirements());
  };
  // Once round, so what lives for the process's life (pools, caches) is there.
  await(io, model->start());
  await(io, model->addExtraSlot());
  await(io, model->stop());
  settle();
  const ProcessCounts before = processCounts();

  for (int i = 0; i < 20; ++i) {
    await(io, model->start());
    ASSERT_TRUE(await(io, model->state()).listening) << i;
    await(io, model->stop());
  }
  // Adds and removes beside a listening primary, and adds ended by a stop.
  await(io, model->start());
  const ProcessCounts primaryOnly = processCounts();
  for (int i = 0; i < 20; ++i) {
    await(io, model->addExtraSlot());
    auto state = await(io, model->state());
    ASSERT_EQ(state.extraSlots.size(), 1u) << i << ": " << state.error.value_or("");
    // A live slot does hold threads and descriptors of its own.
    const ProcessCounts withExtra = processCounts();
    EXPECT_GT(withExtra.threads, primaryOnly.threads) << i;
    EXPECT_GT(withExtra.descriptors, primaryOnly.descriptors) << i;
    await(io, model->removeExtraSlot(state.extraSlots[0].id));
  }
  for (int i = 0; i < 20; ++i) {
    await(io, model->addExtraSlot());
    await(io, model->stop());
    await(io, model->start());
  }
  await(io, model->stop());
  settle();
  // libwebrtc ends a factory's threads as it is released; give them a moment.
  auto grown = [&](const ProcessCounts& c) { return c.threads > before.threads || c.descriptors > before.descriptors; };
  ProcessCounts after = processCounts();
  for (int i = 0; i < 100 && grown(after); ++i) {
    testing::runUntil(io, [] { return false; }, std::chrono::milliseconds(100));
    after = processCounts();
  }
  EXPECT_LE(after.threads, before.threads) << after << " after, " << before << " before";
  EXPECT_LE(after.descriptors, before.descriptors) << after << " after, " << before << " before";
  EXPECT_TRUE(await(io, model->shutdown()));
  setDisplayRecordDirectoryForTesting(std::nullopt);
}

// A probe that takes its whole start budget, standing in for a permission
// request on a slow machine: the request waits for it, the slot does not.
struct SlowRequests final : PermissionProbing {
  bool isScreenRecordingAuthorized() const override { return answer(); }
  bool isAccessibilityTrusted() const override { return answer(); }
  bool answer() const {
    ++calls;
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return false;
  }
  mutable std::atomic<int> calls{0};
};
struct AccessibilityDenied final : PermissionProbing {
  bool isScreenRecordingAuthorized() const override { return true; }
  bool isAccessibilityTrusted() const override { return false; }
};

TEST(AppModelHeadless, APermissionRequestThatProbesForItsWholeBudgetNeverHoldsTheSlot) {
  QUAVEL_REQUIRE_OR_SKIP(XvfbDisplayProvider::available(), "Xvfb");
  unsetenv("DISPLAY");
  testing::TempDir dir;
  setDisplayRecordDirectoryForTesting(dir.file("displays"));
  ::mkdir(dir.file("displays").c_str(), 0700);
  asio::io_context io;
  auto requests = std::make_shared<SlowRequests>();
  AppModel::Options o = realOptions(io, dir);
  o.permissions = PermissionController::make(io.get_executor(), std::make_shared<AccessibilityDenied>(), requests);
  auto model = AppModel::create(io.get_executor(), std::move(o));
  std::optional<AppModel::PermissionPane> coached;
  model->setPermissionCoachPresenter([&](AppModel::PermissionPane pane) { coached = pane; });
  await(io, model->start());
  auto state = await(io, model->state());
  ASSERT_TRUE(state.listening) << state.error.value_or("");
  const std::uint16_t port = state.snapshot->endpoint->port;
  const std::string host = "127.0.0.1:" + std::to_string(port);

  bool requested = false;
  asio::co_spawn(io, model->openPermissionSettings(AppModel::PermissionPane::accessibility),
                 [&](std::exception_ptr) { requested = true; });
  ASSERT_TRUE(testing::runUntil(io, [&] { return requests->calls.load() == 1; }, std::chrono::seconds(5)));
  // While the probe runs: the slot's server answers, and the model answers and refreshes.
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto exchange = std::async(std::launch::async, [&] {
      return testing::rawExchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    });
    ASSERT_TRUE(testing::runUntil(io, [&] {
      return exchange.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(exchange.get().status, 200);
    const auto answeredIn = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(answeredIn, std::chrono::seconds(1)) << "the slot's window";
    await(io, model->refresh());
    EXPECT_FALSE(requested) << "the probe is still running";
  }
  ASSERT_TRUE(testing::runUntil(io, [&] { return requested; }, std::chrono::seconds(20)));
  state = await(io, model->state());
  EXPECT_EQ(coached, AppModel::PermissionPane::accessibility);
  // Nothing was opened, and the window says what the probe found.
  EXPECT_EQ(state.accessibilityChecklist, AppModel::PermissionChecklistState::actionRequired);
  ASSERT_TRUE(state.error);
  EXPECT_TRUE(state.error->starts_with("손쉬운 사용 권한을 다시 확인했지만 아직 허용되지 않았어요.")) << *state.error;
  EXPECT_TRUE(await(io, model->shutdown()));
  setDisplayRecordDirectoryForTesting(std::nullopt);
}

}  // namespace
}  // namespace quavel
