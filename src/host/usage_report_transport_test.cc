/*
 * Drives the usage reporter over real HTTPS against a loopback server, while its retry delays run
 * on a manual clock. Transfers take real time, so the fixture pumps io_ until a condition holds;
 * retry sleeps end when a test advances the clock. A test calls build, then configure with a key,
 * and only then records events, since nothing is reported without a key.
 */
#include "host/usage_report_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "async/manual_clock.h"
#include "async/testing/integration.h"
#include "host/curl_test_https_server.h"
#include "host/usage_telemetry.h"

namespace quavel {
namespace {

const PeerContext kPeer{"S", "P1", 1};

// A loopback port with nothing listening: connections are refused at once.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed port lets the kernel choose a free one, which getsockname then reads back; closing
  // the socket leaves that port without a listener.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class UsageOverHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxy settings from these variables, which could divert the loopback requests.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    char tmpl[] = "/tmp/quavel-usage-XXXXXX";
    dir_ = mkdtemp(tmpl);
    server_ = std::make_unique<testing::TestHttpsServer>(dir_);
    QUAVEL_REQUIRE_OR_SKIP(server_->started(), "a loopback HTTPS server");
    clock_ = std::make_shared<ManualClock>(1000.0, &io_);
  }
  void TearDown() override {
    // The reporter goes before the server it talks to, and the directory last, since the server
    // was set up on it.
    telemetry_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void build(const std::string& base) {
    UsageTelemetry::Settings s;
    s.baseUrl = base;
    // Device and versions must match the patterns create checks, or it returns null. flushClock
    // stays unset, so the budget of finish runs in real time even though clock_ is manual.
    s.device = std::string(64, 'c');
    s.appVersion = "0.1.0";
    s.osVersion = "12";
    s.clock = clock_;
    s.transport = makeCurlUsageTransport(server_->caFile());
    telemetry_ = UsageTelemetry::create(io_.get_executor(), s);
    ASSERT_TRUE(telemetry_);
  }

  template <class T>
  T await(asio::awaitable<T> op) {
    // Waiting on the future directly would block the thread that has to run io_, so the loop is
    // pumped until the result is ready; get then rethrows any exception.
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    pump([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return f.get();
  }

  // Runs the loop until `done` (real transfers finish on their own threads).
  template <class F>
  void pump(F done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An io_context that has run out of work stays stopped until restarted, and would then return
    // at once from every run call.
    io_.restart();
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "gave up waiting";
      io_.run_one_for(std::chrono::milliseconds(5));
      io_.restart();
    }
  }

  // One session: connect then stop, which publishes an ended report at once.
  void reportOnce(double at) {
    await(telemetry_->record("slot", UsageTelemetry::Event::connected(kPeer), at));
    // Stopping the only slot ends the session, so the report need not wait for the publication
    // interval.
    await(telemetry_->record("slot", UsageTelemetry::Event::stopped(), at + 1));
  }

  // Waits until the worker either sleeps for a retry or has nothing left to do.
  void settle(std::size_t requests) {
    // The request count alone is too early a signal: the worker may still be handling the answer.
    // A pending sleep or a finished worker shows that it has acted on it.
    pump([&] { return server_->count() >= requests && (clock_->pendingSleeps() > 0 || workerIdle()); });
  }
  bool workerIdle() {
    // Called from inside the condition of pump, so it runs the loop itself until the strand has
    // answered.
    auto f = asio::co_spawn(io_, telemetry_->workerRunningForTesting(), asio::use_future);
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one_for(std::chrono::milliseconds(1));
    return !f.get();
  }

  std::string dir_;
  std::unique_ptr<testing::TestHttpsServer> server_;
  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<UsageTelemetry> telemetry_;
};

TEST_F(UsageOverHttpsTest, StatusTableOnTheWire) {
  struct Case {
    int status;
    std::size_t attempts;
    bool refused;
  };
  for (Case c : {Case{200, 1, false}, Case{302, 3, false}, Case{400, 1, false}, Case{401, 1, true},
                 Case{403, 1, true}, Case{404, 1, true}, Case{429, 3, false}, Case{500, 3, false}}) {
    SCOPED_TRACE(c.status);
    // A new server for each row starts the request count at zero.
    server_ = std::make_unique<testing::TestHttpsServer>(dir_);
    std::vector<double> times;
    std::mutex m;
    server_->answerWith([&, c](const testing::ReceivedRequest&, std::size_t) {
      std::lock_guard l(m);
      times.push_back(clock_->now());
      return testing::TestAnswer{c.status, {"Location: https://127.0.0.1:1/moved"}, {}, false};
    });
    build(server_->url("/base/"));
    await(telemetry_->configure(true, "key"));
    reportOnce(clock_->now());
    for (std::size_t i = 1; i <= c.attempts; ++i) {
      settle(i);
      // The worker sleeps 1 s after the first attempt and 2 s after the second, so three attempts
      // arrive at offsets 0, 1 and 3.
      if (i < c.attempts) clock_->advance(static_cast<double>(i));
    }
    // Time enough to release any further retry, so the count below is final.
    clock_->advance(10);
    settle(c.attempts);
    EXPECT_EQ(server_->count(), c.attempts) << "redirects are never followed";
    {
      std::lock_guard l(m);
      if (c.attempts == 3 && times.size() == 3) {
        EXPECT_DOUBLE_EQ(times[1] - times[0], 1.0);
        EXPECT_DOUBLE_EQ(times[2] - times[0], 3.0);
      }
    }
    auto got = server_->received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/base/v1/usage");
    EXPECT_EQ(got[0].header("content-type"), "application/json");
    // Retries must repeat the first body byte for byte.
    for (const auto& r : got) EXPECT_EQ(r.body, got[0].body);

    // A refused key reports nothing more; otherwise the next session goes out.
    std::size_t before = server_->count();
    server_->answerWith([](const testing::ReceivedRequest&, std::size_t) { return testing::TestAnswer{}; });
    reportOnce(clock_->now() + 100);
    settle(c.refused ? before : before + 1);
    EXPECT_EQ(server_->count(), c.refused ? before : before + 1);
    // Released here because the next row replaces the server.
    telemetry_.reset();
  }
}

TEST_F(UsageOverHttpsTest, NoAnswerIsRetriedThenDropped) {
  build("https://127.0.0.1:" + std::to_string(closedPort()));
  await(telemetry_->configure(true, "key"));
  reportOnce(clock_->now());
  // No answer counts as status 0, which is retried after 1 s and then 2 s; after the third failure
  // the report is dropped without another sleep.
  pump([&] { return clock_->pendingSleeps() == 1; });
  clock_->advance(1);
  pump([&] { return clock_->pendingSleeps() == 1; });
  clock_->advance(2);
  pump([&] { return workerIdle(); });
  EXPECT_EQ(clock_->pendingSleeps(), 0u);
}

TEST_F(UsageOverHttpsTest, OnlyContentTypeAndNoCookies) {
  server_->answerWith([](const testing::ReceivedRequest&, std::size_t) {
    return testing::TestAnswer{200, {"Set-Cookie: tracker=abc; Path=/; Max-Age=3600"}, {}, false};
  });
  build(server_->url(""));
  await(telemetry_->configure(true, "key"));
  reportOnce(1000);
  // The first answer must be handled before the next report, or its cookie could not show up in
  // the second request.
  settle(1);
  reportOnce(1100);
  settle(2);
  auto got = server_->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/v1/usage");
  for (const auto& r : got) {
    EXPECT_FALSE(r.hasHeader("cookie"));
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    // Sorted because header order does not matter; comparing the whole list catches any additional
    // header.
    std::sort(names.begin(), names.end());
    // Host and Content-Length are HTTP's own; nothing else is sent.
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
  }
}

TEST_F(UsageOverHttpsTest, FinishGivesUpOnAServerThatNeverAnswers) {
  server_->answerWith([](const testing::ReceivedRequest&, std::size_t) { return testing::TestAnswer{200, {}, {}, true}; });
  build(server_->url("/"));
  await(telemetry_->configure(true, "key"));
  await(telemetry_->record("slot", UsageTelemetry::Event::connected(kPeer), 1000));
  await(telemetry_->record("slot", UsageTelemetry::Event::received(kPeer), 1030));  // report 1, in flight
  // Once the request has arrived, report 1 has left the queue, so the next count covers report 2
  // alone.
  pump([&] { return server_->count() == 1; });
  await(telemetry_->record("slot", UsageTelemetry::Event::received(kPeer), 1060));  // report 2, queued
  EXPECT_EQ(await(telemetry_->pendingCountForTesting()), 1u);
  // The final snapshot replaces report 2, as both belong to one session. The worker is still
  // waiting for its answer, so the flush budget runs out and the queue is cleared unsent.
  await(telemetry_->finish());
  EXPECT_EQ(await(telemetry_->pendingCountForTesting()), 0u);
  EXPECT_FALSE(await(telemetry_->hasSessionForTesting()));
  EXPECT_EQ(server_->count(), 1u);
}

}  // namespace
}  // namespace quavel
