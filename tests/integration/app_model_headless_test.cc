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

TEST(AppModelHeadless, PrimaryAndTwoExtraSlotsListenStopAndShutDownClean) {
  QUAVEL_REQUIRE_OR_SKIP(XvfbDisplayProvider::available(), "Xvfb");
  unsetenv("DISPLAY");
  testing::TempDir dir;
  setDisplayRecordDirectoryForTesting(dir.file("displays"));
  ::mkdir(dir.file("displays").c_str(), 0700);

  asio::io_context io;
  // The program's own parts, with the test's files and the network form that
  // needs no default route.
  auto parts = programModelParts(io.get_executor(), HostConfiguration{}, ResourceBundle(QUAVEL_TEST_SHARE), HostInfo());
  auto probe = parts.permissionProbe;
  // Without a desktop display the permissions are judged on a display of our own.
  const ProbeAnswer answer = probe->reprobe();
  EXPECT_TRUE(answer.screenRecording);
  EXPECT_TRUE(answer.accessibility);

  AppModel::Options o = parts.options;
  o.configuration.requestedAddress = "127.0.0.1";
  o.configuration.port = 0;
  o.configuration.qaStatePath = dir.file("qa.json");
  o.network = std::make_shared<BoundNetwork>();
  o.settings = std::make_shared<AppSettings>(std::filesystem::path(dir.file("settings.ini")));
  o.updatePolicy = UpdatePolicy(false);
  o.fileLog = FileLog::make(io.get_executor(), dir.file("quavel.log"));
  o.makeUsageTelemetry = false;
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
  auto parts = programModelParts(io.get_executor(), HostConfiguration{}, ResourceBundle(QUAVEL_TEST_SHARE), HostInfo());
  AppModel::Options o = parts.options;
  o.configuration.requestedAddress = "127.0.0.1";
  o.configuration.port = 0;
  o.network = std::make_shared<BoundNetwork>();
  o.settings = std::make_shared<AppSettings>(std::filesystem::path(dir.file("settings.ini")));
  o.updatePolicy = UpdatePolicy(false);
  o.fileLog = FileLog::make(io.get_executor(), dir.file("quavel.log"));
  o.makeUsageTelemetry = false;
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

}  // namespace
}  // namespace quavel
