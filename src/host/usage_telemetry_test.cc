/*
 * Drives the usage reporter through consent, session events, ticks and shutdown, and checks the
 * requests it hands to a scripted server. The fixture joins a reporter, a manual clock, a settable
 * wall time and that server on one io_context, so no network or real waiting is needed for sends
 * and retries. A test records events with explicit times, settles the context so the reporter's
 * worker can send, and then reads the captured bodies. Events carry their own times, so the manual
 * clock is advanced only where retry waits have to pass.
 */
#include "host/usage_telemetry.h"

#include "async/testing/await.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "async/manual_clock.h"
#include "async/one_shot.h"

namespace quavel {
namespace {

const std::string kDevice(64, 'a');
const std::string kBase = "https://usage.example/api";
// One slot more than UsageTelemetry::maxSlots, so the last can show what happens beyond the limit.
const std::string kSlot1 = "slot-1", kSlot2 = "slot-2", kSlot3 = "slot-3", kSlot4 = "slot-4";
const PeerContext kPeer{"S", "P1", 1};

using quavel::testing::await;

// Answers from a script (200 once the script is used up); while `hold` is set, each
// send waits until released.
struct FakeServer {
  // The request at index i arrived at times[i] and is answered by script[i] unless sends overlap.
  // Releases get an entry only for sends that began while hold was set, so their indexes need not
  // match.
  std::vector<UsageRequest> requests;
  std::vector<double> times;
  std::vector<int> script;
  bool hold = false;
  std::vector<OneShot<bool>> releases;
  std::shared_ptr<ManualClock> clock;
};

// Records the request before any wait, so a test can see a report that is still in flight. The
// answer is chosen after the wait from the number of requests so far: with a script of {500, 200},
// the first gets 500, the second 200 and a third falls back to 200.
asio::awaitable<int> fakeSend(std::shared_ptr<FakeServer> s, UsageRequest r) {
  s->requests.push_back(r);
  s->times.push_back(s->clock->now());
  if (s->hold) {
    OneShot<bool> release;
    s->releases.push_back(release);
    auto w = release.wait();
    co_await std::move(w);
  }
  std::size_t i = s->requests.size() - 1;
  co_return i < s->script.size() ? s->script[i] : 200;
}

class TelemetryTest : public ::testing::Test {
 protected:
  // Also called by hand in the middle of a test to start over with a new clock, server and
  // reporter. The server needs the clock before its first request, because fakeSend() reads the
  // time from it.
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(1000.0, &io_);
    server_ = std::make_shared<FakeServer>();
    server_->clock = clock_;
    telemetry_ = make(kBase);
    ASSERT_TRUE(telemetry_);
  }
  // Returns null when create() turns the settings down, which the configuration test relies on. No
  // flushClock is set, so the budget of finish() runs on the system clock, not on clock_.
  std::shared_ptr<UsageTelemetry> make(const std::string& base, std::string device = kDevice,
                                       std::string app = "1.2.3", std::string os = "12.5") {
    UsageTelemetry::Settings s;
    s.baseUrl = base;
    s.device = std::move(device);
    s.appVersion = std::move(app);
    s.osVersion = std::move(os);
    s.clock = clock_;
    // Reads wall_ at each call, so a test can move the date after the reporter has been built.
    s.wall = [this] { return wall_; };
    // The transport holds its own reference to the server, so a reporter keeps talking to the
    // server it was built with even after SetUp() has replaced server_.
    auto server = server_;
    s.transport = [server](UsageRequest r) { return fakeSend(server, std::move(r)); };
    return UsageTelemetry::create(io_.get_executor(), s);
  }
  // Returns once the reporter has handled the event, but a report it caused may not have been sent
  // yet. Call settle() before looking at the requests.
  void record(const std::string& slot, UsageTelemetry::Event e, double at) { await(io_, telemetry_->record(slot, e, at)); }
  void settle() { runUntilIdle(io_); }
  nlohmann::ordered_json body(std::size_t i) { return nlohmann::ordered_json::parse(server_->requests.at(i).body); }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<FakeServer> server_;
  std::shared_ptr<UsageTelemetry> telemetry_;
  double wall_ = 1'700'000'000.0;  // 22:13:20 UTC
};

// Each row departs from a valid configuration to show which values create() accepts. The rows with
// 63 device characters and with 32 version characters sit right at the limits.
TEST_F(TelemetryTest, ConfigurationRules) {
  struct Case {
    const char* name;
    std::string base, device, app, os;
    bool built;
  };
  const std::string d = kDevice;
  const std::vector<Case> cases = {
      {"plain", "https://u.example", d, "1", "12", true},
      {"with path", "https://u.example/a/", d, "0", "12.5.1", true},
      {"http", "http://u.example", d, "1", "12", false},
      {"upper-case scheme", "HTTPS://u.example", d, "1", "12", false},
      {"user", "https://me@u.example", d, "1", "12", false},
      {"query", "https://u.example/?a=1", d, "1", "12", false},
      {"fragment", "https://u.example/#x", d, "1", "12", false},
      {"no host", "https:///x", d, "1", "12", false},
      {"upper-case device", "https://u.example", std::string(64, 'A'), "1", "12", false},
      {"63-character device", "https://u.example", std::string(63, 'a'), "1", "12", false},
      {"version with a letter", "https://u.example", d, "1.2a", "12", false},
      {"33-character version", "https://u.example", d, "1", "1" + std::string(16, '.') + std::string(16, '1'), false},
      {"32-character version", "https://u.example", d, "1", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.11", true},
      {"empty version", "https://u.example", d, "", "12", false},
      {"double dot", "https://u.example", d, "1..2", "12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(make(c.base, c.device, c.app, c.os)), c.built);
  }
  // The path is appended to the base with exactly one slash between them, whether or not the base
  // ends in one.
  EXPECT_EQ(make("https://u.example")->endpoint(), "https://u.example/v1/usage");
  EXPECT_EQ(make("https://u.example/a/")->endpoint(), "https://u.example/a/v1/usage");
  EXPECT_EQ(telemetry_->endpoint(), "https://usage.example/api/v1/usage");

  // Leading quotes are skipped, as os-release may quote its values, and a trailing dot is dropped,
  // since "12." would not be a usable version. Text that holds no digits gives nothing.
  EXPECT_EQ(numericVersionPart("12.5"), std::optional<std::string>("12.5"));
  EXPECT_EQ(numericVersionPart("\"12\""), std::optional<std::string>("12"));
  EXPECT_EQ(numericVersionPart("12.5 (bookworm)"), std::optional<std::string>("12.5"));
  EXPECT_EQ(numericVersionPart("12."), std::optional<std::string>("12"));
  EXPECT_EQ(numericVersionPart("bookworm/sid"), std::nullopt);
  // Whatever this machine reports must also be accepted by create(). A machine without a numeric
  // version passes, as nothing is a legal result.
  if (auto os = usageOperatingSystemVersion()) {
    EXPECT_TRUE(make(kBase, kDevice, "1", *os)) << *os;
  }
}

TEST_F(TelemetryTest, NothingWithoutConsentAndKey) {
  // Each half of the condition is missing once. The events span 40 s, and a late tick and finish()
  // follow, so every occasion for publishing comes up without a request.
  for (auto [consent, key] : {std::pair<bool, std::optional<std::string>>{false, "k"}, {true, std::nullopt}}) {
    await(io_, telemetry_->configure(consent, key));
    record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1000);
    record(kSlot1, UsageTelemetry::Event::stopped(), 1040);
    await(io_, telemetry_->tick(2000.0));
    await(io_, telemetry_->finish());
    settle();
  }
  EXPECT_TRUE(server_->requests.empty());
}

TEST_F(TelemetryTest, PublishesEveryThirtySecondsAndWhenTheLastSlotStops) {
  await(io_, telemetry_->configure(true, "key-1"));
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1000);
  record(kSlot2, UsageTelemetry::Event::connected({"S", "P2", 1}), 1000);
  // The session starts at 1000, so 1029.9 is still 0.1 s short of the interval and 1030 is the
  // first event that may publish.
  for (double t = 1001; t <= 1029; ++t) record(kSlot1, UsageTelemetry::Event::received(kPeer), t);
  record(kSlot1, UsageTelemetry::Event::received(kPeer), 1029.9);
  settle();
  EXPECT_TRUE(server_->requests.empty());
  record(kSlot1, UsageTelemetry::Event::received(kPeer), 1030);
  settle();
  ASSERT_EQ(server_->requests.size(), 1u);
  const auto& r = server_->requests[0];
  EXPECT_EQ(r.url, "https://usage.example/api/v1/usage");
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.timeoutSeconds, 8.0);
  auto j = body(0);
  EXPECT_EQ(j.size(), 3u);
  // Parsing into ordered_json keeps the order of the fields in the body, which makes it possible
  // to check that the key comes first.
  EXPECT_EQ(j.begin().key(), "key");
  EXPECT_EQ(j["key"], "key-1");
  EXPECT_EQ(j["device"], kDevice);
  EXPECT_EQ(j["session"]["seq"], 1);
  EXPECT_EQ(j["session"]["elapsed_ms"], 30000);
  // Two slots connected, yet they share one session: the count is 2 while there is a single
  // report.
  EXPECT_EQ(j["session"]["attempts"], 2);
  EXPECT_EQ(j["session"]["app_version"], "1.2.3");
  EXPECT_EQ(j["session"]["os_version"], "12.5");
  EXPECT_EQ(j["session"]["ended"], false);

  // A tick 30 s after the last publication publishes too.
  await(io_, telemetry_->tick(1059.9));
  settle();
  EXPECT_EQ(server_->requests.size(), 1u);
  await(io_, telemetry_->tick(1060));
  settle();
  ASSERT_EQ(server_->requests.size(), 2u);

  // The first of two slots stopping publishes nothing; the last ends the session.
  record(kSlot1, UsageTelemetry::Event::stopped(), 1061);
  settle();
  EXPECT_EQ(server_->requests.size(), 2u);
  // Only 2 s have passed since the report at 1060. The end of a session does not wait for the 30 s
  // interval.
  record(kSlot2, UsageTelemetry::Event::stopped(), 1062);
  settle();
  ASSERT_EQ(server_->requests.size(), 3u);
  EXPECT_EQ(body(2)["session"]["ended"], true);
  EXPECT_EQ(body(2)["session"]["outcome"], "normal");
  EXPECT_FALSE(await(io_, telemetry_->hasSessionForTesting()));
}

TEST_F(TelemetryTest, AFourthSlotIsIgnored) {
  await(io_, telemetry_->configure(true, "k"));
  // The fourth connection must neither count as an attempt nor take a place, so its stop cannot
  // end the session of the other three. finish() then closes it and sends the single report with 3
  // attempts.
  for (const auto& s : {kSlot1, kSlot2, kSlot3, kSlot4})
    record(s, UsageTelemetry::Event::connected({"S", s, 1}), 1000);
  record(kSlot4, UsageTelemetry::Event::stopped(), 1001);  // not registered: the session stays open
  settle();
  EXPECT_TRUE(server_->requests.empty());
  await(io_, telemetry_->finish());
  settle();
  ASSERT_EQ(server_->requests.size(), 1u);
  EXPECT_EQ(body(0)["session"]["attempts"], 3);
}

TEST_F(TelemetryTest, QueueKeepsTheNewestReportOfEachSessionAndAtMostTwo) {
  await(io_, telemetry_->configure(true, "k"));
  // Keeps the first send open, so that later reports pile up in the queue. The report in flight
  // has left the queue and is not part of the pending count.
  server_->hold = true;
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1000);
  record(kSlot1, UsageTelemetry::Event::received(kPeer), 1030);  // report A1, taken by the worker
  settle();
  ASSERT_EQ(server_->requests.size(), 1u);
  record(kSlot1, UsageTelemetry::Event::received(kPeer), 1060);  // A2
  record(kSlot1, UsageTelemetry::Event::received(kPeer), 1090);  // A3 replaces A2
  EXPECT_EQ(await(io_, telemetry_->pendingCountForTesting()), 1u);
  record(kSlot1, UsageTelemetry::Event::stopped(), 1091);  // A4 (ended) replaces A3
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1100);
  record(kSlot1, UsageTelemetry::Event::stopped(), 1101);  // B1
  // Two sessions wait now, A4 and B1. A newer report replaces only one of its own session, so B1
  // does not push out A4 while there is room for two.
  EXPECT_EQ(await(io_, telemetry_->pendingCountForTesting()), 2u);
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1110);
  record(kSlot1, UsageTelemetry::Event::received(kPeer), 1140);  // C1 drops A4
  record(kSlot1, UsageTelemetry::Event::stopped(), 1141);         // C2 replaces C1
  EXPECT_EQ(await(io_, telemetry_->pendingCountForTesting()), 2u);
  // Hold is cleared before the release, otherwise the following sends would stop and wait as well.
  server_->hold = false;
  server_->releases[0].set(true);
  settle();
  // Sent are A1, B1 and C2. The queue went from A4, B1 to B1, C1 and then B1, C2, so the last
  // report of session A never leaves.
  ASSERT_EQ(server_->requests.size(), 3u);
  auto a1 = body(0)["session"], b1 = body(1)["session"], c2 = body(2)["session"];
  EXPECT_EQ(a1["seq"], 1);
  EXPECT_NE(b1["id"], a1["id"]);
  EXPECT_EQ(b1["seq"], 1);
  EXPECT_EQ(b1["ended"], true);
  EXPECT_NE(c2["id"], b1["id"]);
  // The number is given at publication, not at sending: C1 used up 1 although it was replaced
  // before it went out.
  EXPECT_EQ(c2["seq"], 2);
  EXPECT_EQ(c2["ended"], true);
}

// Retried statuses get at most three attempts, with waits of 1 s and then 2 s, hence the times 0,
// 1 and 3. Among the 4xx rows only 429 is retried; 401, 403 and 404 also refuse the key, whereas
// 400 and 418 just give up on that report.
TEST_F(TelemetryTest, StatusHandlingAndRetryTimes) {
  struct Case {
    std::vector<int> script;
    std::vector<double> sendTimes;  // relative to the first attempt
    bool refused;
  };
  const std::vector<Case> cases = {
      {{200}, {0}, false},
      {{204}, {0}, false},
      {{500, 500, 500}, {0, 1, 3}, false},
      {{429, 200}, {0, 1}, false},
      {{302, 302, 302}, {0, 1, 3}, false},
      {{101, 0, 503}, {0, 1, 3}, false},
      {{400}, {0}, false},
      {{418}, {0}, false},
      {{401}, {0}, true},
      {{403}, {0}, true},
      {{404}, {0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.script));
    // Every row needs a reporter without a refused key and a server without earlier requests.
    SetUp();
    server_->script = c.script;
    await(io_, telemetry_->configure(true, "k"));
    record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1000);
    record(kSlot1, UsageTelemetry::Event::stopped(), 1001);
    settle();
    // The two waits take 3 s together. The remaining 7 s would expose a fourth attempt.
    clock_->advance(10);
    ASSERT_EQ(server_->times.size(), c.sendTimes.size());
    for (std::size_t i = 0; i < c.sendTimes.size(); ++i) EXPECT_DOUBLE_EQ(server_->times[i] - server_->times[0], c.sendTimes[i]);
    for (std::size_t i = 1; i < server_->requests.size(); ++i)
      EXPECT_EQ(server_->requests[i].body, server_->requests[0].body);  // the same request again
    // After a refusal events are ignored; otherwise the next session reports.
    record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1100);
    record(kSlot1, UsageTelemetry::Event::stopped(), 1101);
    settle();
    clock_->advance(10);
    // By now the script is used up and the server answers 200. After {500, 500, 500} the next
    // session makes a fourth request, while after {403} the count stays at 1.
    EXPECT_EQ(server_->requests.size() > c.sendTimes.size(), !c.refused);
  }
}

TEST_F(TelemetryTest, RefusedKeyStaysRefusedUntilItChanges) {
  server_->script = {403};
  await(io_, telemetry_->configure(true, "bad"));
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1000);
  record(kSlot1, UsageTelemetry::Event::stopped(), 1001);
  settle();
  ASSERT_EQ(server_->requests.size(), 1u);
  // Configuring the same key again must not lift the refusal. The script holds a single 403, so a
  // request sent here by mistake would be answered with 200 and show up in the count.
  await(io_, telemetry_->configure(true, "bad"));
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1010);
  record(kSlot1, UsageTelemetry::Event::stopped(), 1011);
  settle();
  EXPECT_EQ(server_->requests.size(), 1u);
  await(io_, telemetry_->configure(true, "good"));
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1020);
  record(kSlot1, UsageTelemetry::Event::stopped(), 1021);
  settle();
  ASSERT_EQ(server_->requests.size(), 2u);
  EXPECT_EQ(body(1)["key"], "good");
}

TEST_F(TelemetryTest, WithdrawingConsentDropsQueuedReports) {
  await(io_, telemetry_->configure(true, "k"));
  server_->hold = true;
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1000);
  record(kSlot1, UsageTelemetry::Event::received(kPeer), 1030);
  record(kSlot1, UsageTelemetry::Event::received(kPeer), 1060);
  // The report of 1030 is held at the server and the one of 1060 waits behind it. Only the waiting
  // one can still be withdrawn.
  EXPECT_EQ(await(io_, telemetry_->pendingCountForTesting()), 1u);
  await(io_, telemetry_->configure(false, "k"));
  EXPECT_EQ(await(io_, telemetry_->pendingCountForTesting()), 0u);
  EXPECT_FALSE(await(io_, telemetry_->hasSessionForTesting()));
  server_->hold = false;
  server_->releases[0].set(true);
  settle();
  // The held send completes after consent is gone, and the worker must not go on to another
  // report.
  EXPECT_EQ(server_->requests.size(), 1u);
  // Consent again with the same key: a fresh session at the next connection.
  await(io_, telemetry_->configure(true, "k"));
  EXPECT_FALSE(await(io_, telemetry_->hasSessionForTesting()));
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1100);
  record(kSlot1, UsageTelemetry::Event::stopped(), 1101);
  settle();
  ASSERT_EQ(server_->requests.size(), 2u);
  // A new id and a number starting again at 1 show that nothing of the dropped session was carried
  // over.
  EXPECT_NE(body(1)["session"]["id"], body(0)["session"]["id"]);
  EXPECT_EQ(body(1)["session"]["seq"], 1);
}

TEST_F(TelemetryTest, TheSessionEndsAtUtcMidnight) {
  await(io_, telemetry_->configure(true, "k"));
  // 1'699'920'000 is a UTC midnight (19675 days of 86'400 s), so this is 30 s before the next one.
  wall_ = 1'699'920'000.0 + 86'400 - 30;  // 23:59:30 UTC
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1000);
  record(kSlot1, UsageTelemetry::Event::received(kPeer), 1010);
  wall_ += 40;  // 00:00:10 the next day
  await(io_, telemetry_->tick(1040.0));
  settle();
  ASSERT_EQ(server_->requests.size(), 1u);
  auto s = body(0)["session"];
  EXPECT_EQ(s["ended"], true);
  // The tick comes 40 s after the connection, but the session is counted only up to midnight:
  // 23:59:30 to 00:00:00 is 30000 ms.
  EXPECT_EQ(s["elapsed_ms"], 30000);
  // The slot has not stopped, yet no new session follows by itself. It takes the next connection
  // to open one.
  EXPECT_FALSE(await(io_, telemetry_->hasSessionForTesting()));
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1041);
  EXPECT_TRUE(await(io_, telemetry_->hasSessionForTesting()));
}

// A session needs a usable wall time and a finite event time. The wall time is restored before the
// infinite event time is tried, so that the last check fails for that reason alone.
TEST_F(TelemetryTest, EventsThatCannotOpenASession) {
  await(io_, telemetry_->configure(true, "k"));
  wall_ = -1;
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1000);
  EXPECT_FALSE(await(io_, telemetry_->hasSessionForTesting()));
  wall_ = std::numeric_limits<double>::quiet_NaN();
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), 1000);
  EXPECT_FALSE(await(io_, telemetry_->hasSessionForTesting()));
  wall_ = 1'700'000'000.0;
  record(kSlot1, UsageTelemetry::Event::connected(kPeer), std::numeric_limits<double>::infinity());
  EXPECT_FALSE(await(io_, telemetry_->hasSessionForTesting()));
}

// The first call comes before any configure(), the second with consent but without events. Neither
// has a session to end or a report to wait for.
TEST_F(TelemetryTest, FinishWithAnIdleReporterReturnsAtOnce) {
  await(io_, telemetry_->finish());
  await(io_, telemetry_->configure(true, "k"));
  await(io_, telemetry_->finish());
  EXPECT_TRUE(server_->requests.empty());
}

}  // namespace
}  // namespace quavel
