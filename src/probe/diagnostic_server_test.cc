#include "probe/diagnostic_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <future>
#include <thread>

#include "probe/probe_test_support.h"
#include "probe/strict_json.h"

namespace quavel {
namespace {

namespace fs = std::filesystem;
using namespace probe_testing;
using Json = nlohmann::json;

// True when `text` matches `shape`, where 'h' stands for an upper-case hex digit,
// 'd' for a decimal digit, and any other character for itself.
bool hasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (shape[i] == 'h' ? !(digit || (c >= 'A' && c <= 'F')) : shape[i] == 'd' ? !digit : c != shape[i]) {
      return false;
    }
  }
  return true;
}

// A real server on loopback with a web root and an observations directory of its
// own. Runs inside a private network namespace, so port 80 is free to bind.
class DiagnosticServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("probe-server-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "web");
    writeFile(dir_ / "web/index.html", "<!DOCTYPE html><p>probe</p>");
    writeFile(dir_ / "web/app.js", "void 0;");
    writeFile(dir_ / "web/style.css", "p{}");
    configuration_.addressMode = "uplink";
    configuration_.aliasCandidates = {"203.0.113.1"};
    configuration_.webRoot = dir_ / "web";
    configuration_.observationsDirectory = dir_ / "records/nested";
    plan_.addressMode = "uplink";
    plan_.bindAddress = "127.0.0.1";
    plan_.explicitQABinding = true;
    network_.localAddresses = {{"127.0.0.1", "lo"}};
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) {
      std::promise<void> stopped;
      server_->stop([&] { stopped.set_value(); });
      stopped.get_future().wait();
    }
    server_.reset();
    guard_.reset();
    thread_.join();
    fs::remove_all(dir_);
  }

  static void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  std::shared_ptr<DiagnosticServer> build() {
    return DiagnosticServer::create(io_.get_executor(), configuration_, plan_, network_);
  }

  // Builds and starts the server; returns the run it announced.
  RunInfo startServer(std::uint16_t port = 0) {
    plan_.httpPort = port;
    server_ = build();
    server_->start([this](const DiagnosticServer::ReadyResult& result) {
      std::lock_guard lock(mutex_);
      results_.push_back(result);
      cv_.notify_all();
    });
    auto first = waitForResult(1);
    EXPECT_TRUE(std::holds_alternative<RunInfo>(first)) << "listener failed";
    run_ = std::get<RunInfo>(first);
    return run_;
  }

  DiagnosticServer::ReadyResult waitForResult(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return results_.size() >= n; });
    return results_[n - 1];
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(run_.port); }

  std::string request(const std::string& method, const std::string& path, const std::string& headers = "",
                      const std::string& body = "") {
    std::string bytes = method + " " + path + " HTTP/1.1\r\n" + headers;
    if (method == "POST") bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n" + body;
    return exchange("127.0.0.1", run_.port, bytes);
  }

  std::string get(const std::string& path) { return request("GET", path, "Host: " + hostHeader() + "\r\n"); }

  std::string post(const std::string& body, const std::string& type = "application/json") {
    std::string headers = "Host: " + hostHeader() + "\r\n";
    if (!type.empty()) headers += "Content-Type: " + type + "\r\n";
    return request("POST", "/observations", headers, body);
  }

  std::string observation(const std::string& runId) const {
    return R"({"runId":")" + runId + R"(","viewport":{"innerWidth":1280,"innerHeight":720,"devicePixelRatio":2},)"
           R"("fullscreen":{"supported":false,"active":false,"result":"unsupported"},)"
           R"("pointer":{"supported":true,"count":1,"last":{"type":"pointerdown:touch","x":5,"y":6}},)"
           R"("visibility":"visible","timer":{"elapsedMs":10,"frames":1}})";
  }

  std::vector<fs::path> recordFiles() const {
    std::vector<fs::path> files;
    if (!fs::exists(configuration_.observationsDirectory)) return files;
    for (const auto& entry : fs::directory_iterator(configuration_.observationsDirectory)) files.push_back(entry.path());
    return files;
  }

  fs::path dir_;
  SpikeConfiguration configuration_;
  SpikePlan plan_;
  NetworkSnapshot network_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<DiagnosticServer> server_;
  RunInfo run_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DiagnosticServer::ReadyResult> results_;
};

TEST_F(DiagnosticServerTest, RunUsesTheBoundPort) {
  RunInfo run = startServer(0);
  EXPECT_NE(run.port, 0);
  EXPECT_EQ(run.url, "http://127.0.0.1:" + std::to_string(run.port));
  EXPECT_TRUE(hasShape(run.runId, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << run.runId;
  EXPECT_NE(std::string("89AB").find(run.runId[19]), std::string::npos) << run.runId;
  EXPECT_EQ(run.addressMode, "uplink");

  const std::string response = get("/run");
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(bodyOf(response).find(R"("url":"http:\/\/127.0.0.1:)"), std::string::npos) << bodyOf(response);
  Json body = Json::parse(bodyOf(response));
  EXPECT_EQ(body, Json({{"runId", run.runId}, {"url", run.url}, {"addressMode", "uplink"}, {"scope", "M1a-diagnostic"}}));
}

TEST_F(DiagnosticServerTest, HostAndOriginGateThenRoutes) {
  startServer(0);
  const std::string host = "Host: " + hostHeader() + "\r\n";
  const std::string other = std::to_string(run_.port == 65535 ? 65534 : run_.port + 1);
  struct Case {
    std::string method, path, headers, status;
  } cases[] = {
      {"GET", "/", host, "HTTP/1.1 200 OK"},
      {"GET", "/app.js", host, "HTTP/1.1 200 OK"},
      {"GET", "/style.css", host, "HTTP/1.1 200 OK"},
      {"GET", "/", "", "HTTP/1.1 403 Error"},
      {"GET", "/", "Host: 127.0.0.1\r\n", "HTTP/1.1 403 Error"},
      {"GET", "/", "Host: localhost:" + std::to_string(run_.port) + "\r\n", "HTTP/1.1 403 Error"},
      {"GET", "/", "Host: 127.0.0.1:" + other + "\r\n", "HTTP/1.1 403 Error"},
      {"GET", "/", host + "Origin: " + run_.url + "\r\n", "HTTP/1.1 200 OK"},
      {"GET", "/", host + "Origin: null\r\n", "HTTP/1.1 403 Error"},
      {"GET", "/", host + "Origin: http://127.0.0.2:" + std::to_string(run_.port) + "\r\n", "HTTP/1.1 403 Error"},
      {"GET", "/index.html", host, "HTTP/1.1 404 Error"},
      {"GET", "/run?x=1", host, "HTTP/1.1 404 Error"},
      {"GET", "/observations", host, "HTTP/1.1 404 Error"},
      {"PUT", "/", host, "HTTP/1.1 405 Error"},
      {"HEAD", "/", host, "HTTP/1.1 405 Error"},
      {"OPTIONS", "/observations", host, "HTTP/1.1 405 Error"},
      {"get", "/", host, "HTTP/1.1 405 Error"},
      {"PUT", "/", host + "Origin: http://evil.test\r\n", "HTTP/1.1 403 Error"},
      {"POST", "/run", host + "Content-Type: application/json\r\n", "HTTP/1.1 404 Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusLine(request(c.method, c.path, c.headers)), c.status) << c.method << " " << c.path << " " << c.headers;
  }
  const std::string page = get("/");
  EXPECT_EQ(bodyOf(page), "<!DOCTYPE html><p>probe</p>");
  EXPECT_NE(page.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(get("/app.js").find("\r\nContent-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(get("/style.css").find("\r\nContent-Type: text/css; charset=utf-8\r\n"), std::string::npos);
}

TEST_F(DiagnosticServerTest, ReceiveObserverSeesEveryChunkOfEveryConnection) {
  plan_.httpPort = 0;
  server_ = build();
  std::atomic<std::size_t> seen{0};
  server_->setReceiveObserver([&](std::size_t n) { seen += n; });
  std::promise<RunInfo> ready;
  server_->start([&](const DiagnosticServer::ReadyResult& r) { ready.set_value(std::get<RunInfo>(r)); });
  run_ = ready.get_future().get();
  const std::string first = "GET /run HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n";
  const std::string second = "GET /nowhere HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n";
  EXPECT_EQ(statusLine(exchange("127.0.0.1", run_.port, first)), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(exchange("127.0.0.1", run_.port, second)), "HTTP/1.1 404 Error");
  EXPECT_EQ(seen.load(), first.size() + second.size());
}

TEST_F(DiagnosticServerTest, PortEightyAcceptsTheAddressWithAndWithoutPort) {
  startServer(80);
  ASSERT_EQ(run_.port, 80);
  EXPECT_EQ(run_.url, "http://127.0.0.1:80");
  const std::string cases[][2] = {
      {"Host: 127.0.0.1:80\r\n", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.1\r\n", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:80\r\n", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.1:8080\r\n", "HTTP/1.1 403 Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusLine(request("GET", "/run", c[0])), c[1]) << c[0];
}

TEST_F(DiagnosticServerTest, StoresAcceptedObservationsAsRecordFiles) {
  startServer(0);
  const std::string kTypes[][2] = {
      {"text/plain", "HTTP/1.1 415 Error"},
      {"", "HTTP/1.1 415 Error"},
      {";", "HTTP/1.1 415 Error"},
      {"application/json-seq", "HTTP/1.1 415 Error"},
  };
  for (const auto& t : kTypes) EXPECT_EQ(statusLine(post(observation(run_.runId), t[0])), t[1]) << t[0];
  EXPECT_EQ(statusLine(request("POST", "/observations", "Host: " + hostHeader() + "\r\nContent-Type:\r\n",
                               observation(run_.runId))),
            "HTTP/1.1 415 Error");
  EXPECT_EQ(statusLine(post(observation("00000000-0000-4000-8000-000000000000"))), "HTTP/1.1 422 Error");
  EXPECT_EQ(statusLine(post("{not json")), "HTTP/1.1 422 Error");
  EXPECT_TRUE(recordFiles().empty()) << "a refused observation left a file";

  // Two in the same second get two files; the parents are created on the way.
  const std::string first = post(observation(run_.runId), "Application/JSON; charset=utf-8");
  const std::string second = post(observation(run_.runId));
  ASSERT_EQ(statusLine(first), "HTTP/1.1 200 OK") << first;
  ASSERT_EQ(statusLine(second), "HTTP/1.1 200 OK");
  const Json saved = Json::parse(bodyOf(first));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved["saved"], true);
  const std::string recordId = saved["recordId"];
  EXPECT_NE(recordId, Json::parse(bodyOf(second))["recordId"]);
  EXPECT_EQ(bodyOf(first).rfind(R"({"saved":true,"recordId":")", 0), 0u);

  auto files = recordFiles();
  ASSERT_EQ(files.size(), 2u);
  const fs::path recordPath = configuration_.observationsDirectory / (recordId + ".json");
  ASSERT_TRUE(fs::exists(recordPath));
  std::ifstream in(recordPath);
  const std::string recordText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json record = Json::parse(recordText);
  EXPECT_EQ(record["scope"], "M1a-diagnostic");
  EXPECT_TRUE(hasShape(record["receivedAt"].get<std::string>(), "dddd-dd-ddTdd:dd:ddZ")) << record["receivedAt"];
  EXPECT_EQ(record["observation"], Json::parse(observation(run_.runId)));
  EXPECT_EQ(recordText.rfind(R"({"scope":"M1a-diagnostic","receivedAt":")", 0), 0u);
}

TEST_F(DiagnosticServerTest, StorageFailureAnswers500) {
  fs::create_directories(dir_ / "records");
  writeFile(dir_ / "records/nested", "a plain file where the directory should be");
  startServer(0);
  EXPECT_EQ(statusLine(post(observation(run_.runId))), "HTTP/1.1 500 Error");
}

TEST_F(DiagnosticServerTest, RecordCapPerRun) {
  plan_.httpPort = 0;
  server_ = build();
  server_->setRecordLimitForTesting(2);
  std::promise<RunInfo> ready;
  server_->start([&](const DiagnosticServer::ReadyResult& r) { ready.set_value(std::get<RunInfo>(r)); });
  run_ = ready.get_future().get();
  EXPECT_EQ(statusLine(post(observation(run_.runId))), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(post(observation(run_.runId))), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(post(observation(run_.runId))), "HTTP/1.1 507 Error");
  EXPECT_EQ(recordFiles().size(), 2u);
  // Refused bodies are still judged first.
  EXPECT_EQ(statusLine(post(observation("other"))), "HTTP/1.1 422 Error");
}

TEST_F(DiagnosticServerTest, ThirtyThirdConnectionIsClosedUnanswered) {
  startServer(0);
  std::vector<int> open;
  for (int i = 0; i < 32; ++i) {
    int fd = connectTo("127.0.0.1", run_.port);
    ASSERT_GE(fd, 0);
    open.push_back(fd);
  }
  // The server registers the 32 before it accepts the next one, in order; the
  // 33rd is closed without a byte of answer even though it sent a whole request.
  const std::string refused =
      exchange("127.0.0.1", run_.port, "GET /run HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n");
  EXPECT_TRUE(refused == "" || refused == "<reset>") << refused;
  // Once one of the 32 is answered and closed, a new connection is served again.
  sendAll(open.back(), "GET /run HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n");
  EXPECT_EQ(statusLine(readToEnd(open.back())), "HTTP/1.1 200 OK");
  ::close(open.back());
  open.pop_back();
  EXPECT_EQ(statusLine(get("/run")), "HTTP/1.1 200 OK");
  for (int fd : open) ::close(fd);
}

TEST_F(DiagnosticServerTest, ListenerFailureAfterReadinessIsReportedAndEndsTheRun) {
  startServer(0);
  int waiting = connectTo("127.0.0.1", run_.port);
  ASSERT_GE(waiting, 0);
  sendAll(waiting, "GET /run HTTP/1.1\r\n");
  // Make sure the server holds the connection before the failure.
  EXPECT_EQ(statusLine(get("/run")), "HTTP/1.1 200 OK");
  server_->failListenerForTesting(asio::error::network_down);
  auto second = waitForResult(2);
  ASSERT_TRUE(std::holds_alternative<boost::system::error_code>(second));
  EXPECT_EQ(std::get<boost::system::error_code>(second), asio::error::network_down);
  // The open connection was closed: finishing its request gets no answer.
  sendAll(waiting, "Host: " + hostHeader() + "\r\n\r\n");
  const std::string late = readToEnd(waiting);
  EXPECT_TRUE(late == "" || late == "<reset>") << late;
  ::close(waiting);
  EXPECT_EQ(exchange("127.0.0.1", run_.port, "GET /run HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n"),
            "<no connection>");
  // Stopping a server whose listener is already gone completes at once.
  std::promise<void> stopped;
  server_->stop([&] { stopped.set_value(); });
  stopped.get_future().wait();
  server_.reset();
  std::lock_guard lock(mutex_);
  EXPECT_EQ(results_.size(), 2u);
}

TEST_F(DiagnosticServerTest, BindFailureIsReportedThroughOnReady) {
  asio::io_context other;
  asio::ip::tcp::acceptor taken(other, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  plan_.httpPort = taken.local_endpoint().port();
  server_ = build();
  server_->start([this](const DiagnosticServer::ReadyResult& result) {
    std::lock_guard lock(mutex_);
    results_.push_back(result);
    cv_.notify_all();
  });
  auto result = waitForResult(1);
  ASSERT_TRUE(std::holds_alternative<boost::system::error_code>(result));
  EXPECT_EQ(std::get<boost::system::error_code>(result), asio::error::address_in_use);
}

std::string creationError(const std::function<void()>& f) {
  try {
    f();
  } catch (const SpikeError& e) {
    return e.describe();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

TEST_F(DiagnosticServerTest, ConstructionChecksPlanAndPageFiles) {
  // Alias mode, alias not yet assigned: the address is checked before the blockers.
  plan_.bindAddress = "203.0.113.1";
  plan_.explicitQABinding = false;
  plan_.blockers = {"No unique Internet Sharing interface detected; no alias commands proposed"};
  EXPECT_EQ(creationError([&] { build(); }), "Selected address is not assigned locally; plan does not apply aliases");
  network_.localAddresses["203.0.113.1"] = "br0";
  EXPECT_EQ(creationError([&] { build(); }), plan_.blockers[0]);
  plan_.blockers.push_back("second");
  EXPECT_EQ(creationError([&] { build(); }), plan_.blockers[0] + "; second");
  plan_.explicitQABinding = true;
  EXPECT_EQ(creationError([&] { build(); }), "");

  // A link to another file inside the web root is fine; one leading out is not.
  writeFile(dir_ / "web/real.js", "1;");
  fs::remove(dir_ / "web/app.js");
  fs::create_symlink(dir_ / "web/real.js", dir_ / "web/app.js");
  EXPECT_EQ(creationError([&] { build(); }), "");
  writeFile(dir_ / "outside.js", "2;");
  fs::remove(dir_ / "web/app.js");
  fs::create_symlink(dir_ / "outside.js", dir_ / "web/app.js");
  EXPECT_EQ(creationError([&] { build(); }), "Resource escapes webRoot");
  fs::remove(dir_ / "web/app.js");
  fs::create_directories(dir_ / "web/sub");
  writeFile(dir_ / "web/sub/app.js", "3;");
  fs::create_symlink("sub/app.js", dir_ / "web/app.js");
  EXPECT_EQ(creationError([&] { build(); }), "Resource escapes webRoot");

  // A web root that is itself a link is accepted.
  fs::remove(dir_ / "web/app.js");
  writeFile(dir_ / "web/app.js", "void 0;");
  fs::create_directory_symlink(dir_ / "web", dir_ / "webroot-link");
  configuration_.webRoot = dir_ / "webroot-link";
  EXPECT_EQ(creationError([&] { build(); }), "");

  // A missing file is the file system's error; an oversized one is ours.
  fs::remove(dir_ / "web/style.css");
  EXPECT_EQ(creationError([&] { build(); }).rfind("other: ", 0), 0u);
  writeFile(dir_ / "web/style.css", std::string(DiagnosticServer::resourceLimit + 1, 'x'));
  EXPECT_EQ(creationError([&] { build(); }), "Diagnostic resource too large");
  writeFile(dir_ / "web/style.css", std::string(DiagnosticServer::resourceLimit, 'x'));
  EXPECT_EQ(creationError([&] { build(); }), "");
}

TEST(RecordFileTest, WriteNewFileNeverReplacesAndLeavesNoTemporaryFile) {
  const fs::path dir = fs::temp_directory_path() / ("probe-record-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  writeNewFile(dir, "a.json", "{\"first\":1}");
  EXPECT_THROW(writeNewFile(dir, "a.json", "{\"second\":2}"), std::system_error);
  std::ifstream in(dir / "a.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "{\"first\":1}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_THROW(writeNewFile(dir / "missing", "b.json", "{}"), std::system_error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quavel
