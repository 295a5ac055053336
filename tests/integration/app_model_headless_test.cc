// The model runs the primary slot and two extra slots over the real services on
// loopback, with no desktop X display: what the QA state file shows, the extra
// slots' own codes and ports, the refused third slot, the stop and a shutdown
// that leaves no Xvfb behind and no code in the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app_model.h"
#include "app/app_program.h"
#include "app/app_model_test_fakes.h"
#include "app/real_slot_components.h"
#include "app/xvfb_permission_probe.h"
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

}  // namespace
}  // namespace quavel
