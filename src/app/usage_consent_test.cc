#include "app/usage_consent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/app_settings.h"
#include "async/manual_clock.h"
#include "app/selection_test_await.h"
#include "host/usage_telemetry.h"

namespace quavel {
namespace {

using quavel::testing::awaitKeepingWork;

template <class T>
T await(asio::io_context& io, asio::awaitable<T> op) {
  return awaitKeepingWork(io, std::move(op));
}
namespace fs = std::filesystem;

const PeerContext kPeer{"S", "P1", 1};

asio::awaitable<int> recordRequest(std::shared_ptr<std::vector<UsageRequest>> sent, UsageRequest r) {
  sent->push_back(std::move(r));
  co_return 200;
}

class UsageConsentTest : public ::testing::Test {
 protected:
  UsageConsentTest() {
    std::string pattern = (fs::temp_directory_path() / "quavel-consent-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    settings_ = std::make_shared<AppSettings>(dir_ / "Quavel.conf");
    UsageTelemetry::Settings s;
    s.baseUrl = "https://usage.example/api";
    s.device = std::string(64, 'b');
    s.appVersion = "1.0";
    s.osVersion = "12.5";
    s.clock = clock_;
    s.wall = [] { return 1'700'000'000.0; };
    auto sent = sent_;
    s.transport = [sent](UsageRequest r) { return recordRequest(sent, std::move(r)); };
    telemetry_ = UsageTelemetry::create(io_.get_executor(), s);
  }
  ~UsageConsentTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // One slot connects and stops: a finished usage session that is published at once.
  void aSession(double at) {
    await(io_, telemetry_->record("slot-1", UsageTelemetry::Event::connected(kPeer), at));
    await(io_, telemetry_->record("slot-1", UsageTelemetry::Event::stopped(), at + 1));
    runUntilIdle(io_);
  }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.0, &io_);
  fs::path dir_;
  std::shared_ptr<AppSettings> settings_;
  std::shared_ptr<std::vector<UsageRequest>> sent_ = std::make_shared<std::vector<UsageRequest>>();
  std::shared_ptr<UsageTelemetry> telemetry_;
};

TEST_F(UsageConsentTest, ConsentOffSendsNothingEvenWithAnAccountKey) {
  ASSERT_TRUE(telemetry_);
  UsageConsent consent(settings_, telemetry_, [] { return std::optional<std::string>("account-key"); });
  EXPECT_FALSE(consent.usageConsent()) << "absent means off";
  await(io_, consent.refreshUsageConsent());
  aSession(1000);
  await(io_, consent.setUsageConsent(false));
  aSession(1100);
  await(io_, telemetry_->finish());
  runUntilIdle(io_);
  EXPECT_TRUE(sent_->empty());
  EXPECT_FALSE((settings_->flush(), AppSettings(dir_ / "Quavel.conf").optionalBetaUsageConsent()));
}

TEST_F(UsageConsentTest, ConsentOnIsStoredAndReportsWithTheKeyUntilWithdrawn) {
  ASSERT_TRUE(telemetry_);
  UsageConsent consent(settings_, telemetry_, [] { return std::optional<std::string>("account-key"); });
  await(io_, consent.setUsageConsent(true));
  await(io_, consent.setUsageConsent(true));
  EXPECT_TRUE(consent.usageConsent());
  EXPECT_TRUE((settings_->flush(), AppSettings(dir_ / "Quavel.conf").optionalBetaUsageConsent()));
  EXPECT_TRUE((settings_->flush(), UsageConsent(std::make_shared<AppSettings>(dir_ / "Quavel.conf"), nullptr, nullptr).usageConsent()))
      << "read back at the next launch";
  aSession(1000);
  ASSERT_EQ(sent_->size(), 1u);
  EXPECT_NE((*sent_)[0].body.find("account-key"), std::string::npos) << (*sent_)[0].body;

  await(io_, consent.setUsageConsent(false));
  aSession(1100);
  await(io_, telemetry_->finish());
  runUntilIdle(io_);
  EXPECT_EQ(sent_->size(), 1u);
  EXPECT_FALSE((settings_->flush(), AppSettings(dir_ / "Quavel.conf").optionalBetaUsageConsent()));
}

TEST_F(UsageConsentTest, WithoutTelemetryTheSwitchIsStillStored) {
  UsageConsent consent(settings_, nullptr, nullptr);
  await(io_, consent.setUsageConsent(true));
  EXPECT_TRUE((settings_->flush(), AppSettings(dir_ / "Quavel.conf").optionalBetaUsageConsent()));
}

}  // namespace
}  // namespace quavel
