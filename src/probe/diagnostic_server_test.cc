/*
 * Tests an HTTP server over real loopback sockets, plus the `writeNewFile` function used for
 * record files. The fixture runs one `io_context` on its own thread while the test thread acts as
 * a blocking client, so results cross between them through `results_` under `mutex_`, or through
 * promises and atomics. A typical test adjusts `plan_` or the hooks, starts the server, waits for
 * the run it announces, then sends raw requests built from `run_`. Hooks are installed before the
 * start, and `run_` has to be filled in before `hostHeader()`, `get()` or `post()` make sense.
 * Teardown stops the server before letting the I/O thread finish. The `RecordFileTest` cases need
 * no server and work on temporary directories of their own.
 */
#include "probe/diagnostic_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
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
  // Equal lengths are required first, so the loop can index `shape` with positions of `text`, and
  // a matching prefix is not enough.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // The letters 'h' and 'd' in a shape are always classes, so a shape cannot ask for a literal
    // 'h' or 'd'. Lower-case hex fails: 'a' is neither a digit nor in 'A' to 'F'.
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
    // Process id and test name keep parallel runs and neighbouring tests apart. The directory is
    // removed first in case an earlier process with the same id left one behind.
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
    // Neither `records` nor `nested` is created here, so the first stored observation has to
    // create both levels.
    configuration_.observationsDirectory = dir_ / "records/nested";
    plan_.addressMode = "uplink";
    plan_.bindAddress = "127.0.0.1";
    // With this flag set, blockers in the plan do not prevent construction; the construction test
    // clears it to see them reported.
    plan_.explicitQABinding = true;
    network_.localAddresses = {{"127.0.0.1", "lo"}};
    // `guard_` already exists at this point, so `run()` keeps waiting for work although no server
    // has been built yet.
    thread_ = std::thread([this] { io_.run(); });
  }

  // The order matters. The stop callback needs the I/O thread to be running, so it is awaited
  // first; dropping `guard_` then lets `run()` return once no work remains, and without that
  // `join()` would block forever. The files go last, when that thread has ended.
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

  // Reads the fixture's configuration, plan and network as they are at the moment of the call, so
  // tests change those fields first. Errors found during construction come out of here as
  // exceptions.
  std::shared_ptr<DiagnosticServer> build() {
    return DiagnosticServer::create(io_.get_executor(), configuration_, plan_, network_);
  }

  // Builds the server, lets `configure` adjust it, and starts it; returns the run it announced.
  RunInfo startServer(std::uint16_t port = 0, const std::function<void(DiagnosticServer&)>& configure = {}) {
    // Port 0 asks the system for a free port; the number actually bound comes back in the
    // announced `RunInfo`.
    plan_.httpPort = port;
    server_ = build();
    // Hooks go in between construction and start, before any connection can reach the server.
    if (configure) configure(*server_);
    // The callback can fire more than once: a listener that fails later reports through it again.
    // Results are therefore appended rather than kept in a single slot.
    server_->start([this](const DiagnosticServer::ReadyResult& result) {
      std::lock_guard lock(mutex_);
      results_.push_back(result);
      cv_.notify_all();
    });
    auto first = waitForResult(1);
    EXPECT_TRUE(std::holds_alternative<RunInfo>(first)) << "listener failed";
    // `EXPECT_TRUE` only records a failure. If the result holds an error code, `std::get` throws
    // here and ends the test.
    run_ = std::get<RunInfo>(first);
    return run_;
  }

  // Waits until at least `n` results have arrived and returns a copy of the n-th, counting from 1:
  // `waitForResult(2)` returns `results_[1]`. There is no timeout, so a result that never comes
  // hangs the test.
  DiagnosticServer::ReadyResult waitForResult(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return results_.size() >= n; });
    return results_[n - 1];
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(run_.port); }

  // Sends exactly the headers it is given, each of which must end in CRLF. No Host is added, which
  // lets a test leave it out or forge it. Content-Length is added for POST alone, even when the
  // body is empty.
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
    // An empty `type` leaves the header out altogether; sending the header with an empty value
    // takes a direct call to `request()`.
    if (!type.empty()) headers += "Content-Type: " + type + "\r\n";
    return request("POST", "/observations", headers, body);
  }

  // A complete, valid observation in which just the run id varies, so a test can make it
  // acceptable or refusable by that one field.
  std::string observation(const std::string& runId) const {
    return R"({"runId":")" + runId + R"(","viewport":{"innerWidth":1280,"innerHeight":720,"devicePixelRatio":2},)"
           R"("fullscreen":{"supported":false,"active":false,"result":"unsupported"},)"
           R"("pointer":{"supported":true,"count":1,"last":{"type":"pointerdown:touch","x":5,"y":6}},)"
           R"("visibility":"visible","timer":{"elapsedMs":10,"frames":1}})";
  }

  std::vector<fs::path> recordFiles() const {
    std::vector<fs::path> files;
    // A directory that was never created counts as holding no records; iterating over it would
    // throw.
    if (!fs::exists(configuration_.observationsDirectory)) return files;
    // Lists whatever is in the directory, including names starting with a dot, so an empty result
    // also means that no temporary file was left.
    for (const auto& entry : fs::directory_iterator(configuration_.observationsDirectory)) files.push_back(entry.path());
    return files;
  }

  fs::path dir_;
  SpikeConfiguration configuration_;
  SpikePlan plan_;
  NetworkSnapshot network_;
  asio::io_context io_;
  // Keeps `io_.run()` from returning while there is nothing to do, both before a server starts and
  // after one has stopped.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<DiagnosticServer> server_;
  RunInfo run_;
  // Guards `results_`, which the I/O thread appends to and the test thread reads; `cv_` signals
  // each addition.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DiagnosticServer::ReadyResult> results_;
};

TEST_F(DiagnosticServerTest, RunUsesTheBoundPort) {
  RunInfo run = startServer(0);
  EXPECT_NE(run.port, 0);
  EXPECT_EQ(run.url, "http://127.0.0.1:" + std::to_string(run.port));
  EXPECT_TRUE(hasShape(run.runId, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << run.runId;
  // Index 19 is the first character of the fourth group: 8+1+4+1+4+1 characters come before it. In
  // a random UUID that digit carries the variant, so it must be 8, 9, A or B; the shape above has
  // already pinned the version digit 4.
  EXPECT_NE(std::string("89AB").find(run.runId[19]), std::string::npos) << run.runId;
  EXPECT_EQ(run.addressMode, "uplink");

  const std::string response = get("/run");
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // Checked on the raw text because the parser would turn `\/` back into `/` and hide whether the
  // slashes were escaped on the wire.
  EXPECT_NE(bodyOf(response).find(R"("url":"http:\/\/127.0.0.1:)"), std::string::npos) << bodyOf(response);
  Json body = Json::parse(bodyOf(response));
  // Comparing whole objects also fails if the response gains an extra member.
  EXPECT_EQ(body, Json({{"runId", run.runId}, {"url", run.url}, {"addressMode", "uplink"}, {"scope", "M1a-diagnostic"}}));
}

TEST_F(DiagnosticServerTest, HostAndOriginGateThenRoutes) {
  startServer(0);
  const std::string host = "Host: " + hostHeader() + "\r\n";
  // Picks a valid port that differs from the bound one. Adding 1 to 65535 would leave the port
  // range, so that case steps down to 65534.
  const std::string other = std::to_string(run_.port == 65535 ? 65534 : run_.port + 1);
  // The table fixes the order of the checks. A PUT with the right host gets 405, but the same PUT
  // with a foreign Origin gets 403, so host and origin are judged before the method. An unknown
  // path, or a known path with the wrong one of GET and POST, gets 404. Paths are matched whole,
  // so `/run?x=1` is not `/run`, and methods are case-sensitive, so `get` is refused.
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
  // Atomic because the observer adds to it on the server's side while the test thread reads it.
  std::atomic<std::size_t> seen{0};
  server_->setReceiveObserver([&](std::size_t n) { seen += n; });
  std::promise<RunInfo> ready;
  server_->start([&](const DiagnosticServer::ReadyResult& r) { ready.set_value(std::get<RunInfo>(r)); });
  run_ = ready.get_future().get();
  const std::string first = "GET /run HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n";
  const std::string second = "GET /nowhere HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n";
  EXPECT_EQ(statusLine(exchange("127.0.0.1", run_.port, first)), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(exchange("127.0.0.1", run_.port, second)), "HTTP/1.1 404 Error");
  // Exact equality across two connections shows that no chunk was missed and none was counted
  // twice.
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
  // The media type must match as a whole: `application/json-seq` shares the prefix and is still
  // refused. Further down, `Application/JSON; charset=utf-8` is accepted, so letter case and
  // parameters do not count.
  const std::string kTypes[][2] = {
      {"text/plain", "HTTP/1.1 415 Error"},
      {"", "HTTP/1.1 415 Error"},
      {";", "HTTP/1.1 415 Error"},
      {"application/json-seq", "HTTP/1.1 415 Error"},
  };
  for (const auto& t : kTypes) EXPECT_EQ(statusLine(post(observation(run_.runId), t[0])), t[1]) << t[0];
  // Here the header is present with an empty value, whereas the empty entry in the table sends no
  // such header at all.
  EXPECT_EQ(statusLine(request("POST", "/observations", "Host: " + hostHeader() + "\r\nContent-Type:\r\n",
                               observation(run_.runId))),
            "HTTP/1.1 415 Error");
  // This id is a well-formed UUID but not the one of the current run, so the refusal is about
  // identity and not about syntax.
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
  // `rfind` with position 0 can match only at the start, so this is a prefix test. It looks at the
  // raw text because the parsed object does not keep the order in which members were written.
  EXPECT_EQ(bodyOf(first).rfind(R"({"saved":true,"recordId":")", 0), 0u);

  auto files = recordFiles();
  ASSERT_EQ(files.size(), 2u);
  // The id handed to the client is the file's name without its extension.
  const fs::path recordPath = configuration_.observationsDirectory / (recordId + ".json");
  ASSERT_TRUE(fs::exists(recordPath));
  std::ifstream in(recordPath);
  const std::string recordText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json record = Json::parse(recordText);
  EXPECT_EQ(record["scope"], "M1a-diagnostic");
  // 'T' and 'Z' stand for themselves in the shape, so this demands a UTC time in whole seconds, 20
  // characters long.
  EXPECT_TRUE(hasShape(record["receivedAt"].get<std::string>(), "dddd-dd-ddTdd:dd:ddZ")) << record["receivedAt"];
  EXPECT_EQ(record["observation"], Json::parse(observation(run_.runId)));
  EXPECT_EQ(recordText.rfind(R"({"scope":"M1a-diagnostic","receivedAt":")", 0), 0u);
}

TEST_F(DiagnosticServerTest, StorageFailureAnswers500) {
  fs::create_directories(dir_ / "records");
  // A plain file occupies the path of the observations directory, so the directory cannot be
  // created and the write must fail. The server still starts, because the failure belongs to the
  // request.
  writeFile(dir_ / "records/nested", "a plain file where the directory should be");
  startServer(0);
  EXPECT_EQ(statusLine(post(observation(run_.runId))), "HTTP/1.1 500 Error");
}

TEST_F(DiagnosticServerTest, RecordCapPerRun) {
  plan_.httpPort = 0;
  server_ = build();
  // A limit of 2 makes the third accepted observation the first one over the cap.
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

// Source address of the n-th of `count` strangers spread over `hosts` addresses.
std::string strangerAddress(int n, int hosts, int subnet = 1) {
  return "127.0." + std::to_string(subnet) + "." + std::to_string(1 + n % hosts);
}

TEST_F(DiagnosticServerTest, AtTheCapANewConnectionDisplacesTheOldestSilentOne) {
  startServer(0);
  // 32 silent connections from four hosts fill every slot.
  std::vector<int> silent;
  // Four hosts with eight connections each reach the total limit without one address holding most
  // of the slots.
  for (int i = 0; i < int(DiagnosticServer::clientLimit); ++i) {
    silent.push_back(connectTo("127.0.0.1", run_.port, strangerAddress(i, 4)));
    ASSERT_GE(silent.back(), 0);
  }
  // The server has taken all of them once one more connection is answered.
  const std::string answer = get("/run");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK") << answer;
  // That newcomer took the oldest silent one's slot, and only that one.
  EXPECT_TRUE(endsWithin(silent.front(), 5));
  // A wait of 0 checks the present state. That suffices because the newcomer has already been
  // answered, so its displacement is done.
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(endsWithin(silent[i], 0)) << i;
  // The others still hold theirs: the newest can still be served.
  sendAll(silent.back(), "GET /run HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n");
  EXPECT_EQ(statusLine(readToEnd(silent.back())), "HTTP/1.1 200 OK");
  for (int fd : silent) ::close(fd);
}

TEST_F(DiagnosticServerTest, OneAddressHoldsOnlyItsShareOfTheSlots) {
  startServer(0);
  const std::string from = "127.0.2.1";
  std::vector<int> own;
  for (int i = 0; i < int(DiagnosticServer::clientLimit); ++i) {
    own.push_back(connectTo("127.0.0.1", run_.port, from));
    ASSERT_GE(own.back(), 0);
    // These connections have sent part of a request, so the test shows that the share per address
    // also applies to clients that are not silent.
    sendAll(own.back(), "POST /observations HTTP/1.1\r\n");  // never finished
  }
  int other = connectTo("127.0.0.1", run_.port, "127.0.2.2");
  ASSERT_GE(other, 0);
  EXPECT_EQ(statusLine(get("/run")), "HTTP/1.1 200 OK");
  // Each of the address's connections past its share made room among its own, oldest first.
  const std::size_t share = DiagnosticServer::clientLimitPerAddress;
  // Entries are in order of connection, so the first `clientLimit - share` are the displaced ones.
  // If the share were 8 of 32, indexes 0 to 23 would end and 24 to 31 would stay open.
  for (std::size_t i = 0; i < own.size() - share; ++i) EXPECT_TRUE(endsWithin(own[i], 5)) << i;
  for (std::size_t i = own.size() - share; i < own.size(); ++i) EXPECT_FALSE(endsWithin(own[i], 0)) << i;
  // Another host's connection, younger than all of them, was never touched.
  EXPECT_FALSE(endsWithin(other, 0));
  sendAll(other, "GET / HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n");
  EXPECT_EQ(statusLine(readToEnd(other)), "HTTP/1.1 200 OK");
  ::close(other);
  for (int fd : own) ::close(fd);
}

TEST_F(DiagnosticServerTest, AReportOnItsWayToDiskKeepsItsSlotWhileStrangersChurn) {
  std::promise<void> release;
  // A shared future can be copied into the hook and waited on by several writers; a plain future
  // allows a single owner.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  startServer(0, [&](DiagnosticServer& server) {
    // The hook counts its entry before it blocks, so the test can tell that a writer has reached
    // the disk step and is being held there.
    server.setDiskStallForTesting([&writes, released] {
      writes.fetch_add(1);
      released.wait();
    });
  });
  // Runs on a thread of its own because `post()` blocks until the answer arrives, which cannot
  // happen before `release` is set.
  auto stalled = std::async(std::launch::async, [&] { return post(observation(run_.runId)); });
  while (writes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Far more strangers than slots come and stay silent; each displaces an older one.
  std::vector<int> silent;
  // 3 × 32 = 96 connections from 12 hosts makes 8 from each, enough to turn over all the slots
  // more than once.
  for (int i = 0; i < 3 * int(DiagnosticServer::clientLimit); ++i) {
    silent.push_back(connectTo("127.0.0.1", run_.port, strangerAddress(i, 12)));
  }
  EXPECT_EQ(statusLine(get("/")), "HTTP/1.1 200 OK");
  // A timeout means the post has neither been answered nor cut off. Had it lost its slot, the
  // future would already be ready.
  EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(statusLine(stalled.get()), "HTTP/1.1 200 OK");
  EXPECT_EQ(recordFiles().size(), 1u);
  for (int fd : silent) ::close(fd);
}

TEST_F(DiagnosticServerTest, ListenerFailureAfterReadinessIsReportedAndEndsTheRun) {
  startServer(0);
  int waiting = connectTo("127.0.0.1", run_.port);
  ASSERT_GE(waiting, 0);
  // Just the request line is sent, so the server is still waiting for headers on this connection
  // when the listener fails.
  sendAll(waiting, "GET /run HTTP/1.1\r\n");
  // Make sure the server holds the connection before the failure.
  EXPECT_EQ(statusLine(get("/run")), "HTTP/1.1 200 OK");
  server_->failListenerForTesting(asio::error::network_down);
  // The second result comes through the same callback that announced the run, this time holding an
  // error code.
  auto second = waitForResult(2);
  ASSERT_TRUE(std::holds_alternative<boost::system::error_code>(second));
  EXPECT_EQ(std::get<boost::system::error_code>(second), asio::error::network_down);
  // The open connection was closed: finishing its request gets no answer.
  sendAll(waiting, "Host: " + hostHeader() + "\r\n\r\n");
  // Both outcomes mean the request went unanswered. A plain close reads as an empty string, while
  // sending into a socket the peer has closed can bring back a reset.
  const std::string late = readToEnd(waiting);
  EXPECT_TRUE(late == "" || late == "<reset>") << late;
  ::close(waiting);
  EXPECT_EQ(exchange("127.0.0.1", run_.port, "GET /run HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n"),
            "<no connection>");
  // Stopping a server whose listener is already gone completes at once.
  std::promise<void> stopped;
  server_->stop([&] { stopped.set_value(); });
  stopped.get_future().wait();
  // Clearing the pointer makes `TearDown()` skip its own stop, since the server has been stopped
  // here.
  server_.reset();
  std::lock_guard lock(mutex_);
  // Stopping must not add a third result to the announcement and the failure.
  EXPECT_EQ(results_.size(), 2u);
}

TEST_F(DiagnosticServerTest, BindFailureIsReportedThroughOnReady) {
  asio::io_context other;
  // The acceptor's constructor opens, binds and listens, so the port is taken although `other`
  // never runs.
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

// Turns the outcome of `f` into text that a test can compare. A `SpikeError` gives its own
// description, another standard exception gets the prefix `other: `, and an empty string means
// nothing was thrown.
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
  // Both problems exist at this point, the unassigned address and the blocker, and the address is
  // the one reported.
  EXPECT_EQ(creationError([&] { build(); }), "Selected address is not assigned locally; plan does not apply aliases");
  // With the address now assigned, the first check passes and the blocker comes to light.
  network_.localAddresses["203.0.113.1"] = "br0";
  EXPECT_EQ(creationError([&] { build(); }), plan_.blockers[0]);
  plan_.blockers.push_back("second");
  EXPECT_EQ(creationError([&] { build(); }), plan_.blockers[0] + "; second");
  // The same two blockers are still in the plan, but an explicit binding makes construction ignore
  // them.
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
  // The target lies below the web root but one directory deeper, and it is refused as well, so
  // being somewhere under the root is not enough. The relative target is resolved from the link's
  // own directory.
  fs::create_symlink("sub/app.js", dir_ / "web/app.js");
  EXPECT_EQ(creationError([&] { build(); }), "Resource escapes webRoot");

  // A web root that is itself a link is accepted.
  fs::remove(dir_ / "web/app.js");
  writeFile(dir_ / "web/app.js", "void 0;");
  fs::create_directory_symlink(dir_ / "web", dir_ / "webroot-link");
  // The pages resolve to paths under the real directory, so the root has to be resolved too before
  // the two can be compared.
  configuration_.webRoot = dir_ / "webroot-link";
  EXPECT_EQ(creationError([&] { build(); }), "");

  // A missing file is the file system's error; an oversized one is ours.
  fs::remove(dir_ / "web/style.css");
  EXPECT_EQ(creationError([&] { build(); }).rfind("other: ", 0), 0u);
  // The limit is inclusive: one byte more is refused here, and exactly `resourceLimit` bytes are
  // accepted below.
  writeFile(dir_ / "web/style.css", std::string(DiagnosticServer::resourceLimit + 1, 'x'));
  EXPECT_EQ(creationError([&] { build(); }), "Diagnostic resource too large");
  writeFile(dir_ / "web/style.css", std::string(DiagnosticServer::resourceLimit, 'x'));
  EXPECT_EQ(creationError([&] { build(); }), "");
}

// Sends `bytes` one byte per segment, about `gapMicros` apart.
void trickle(int fd, const std::string& bytes, int gapMicros) {
  // TCP_NODELAY turns off Nagle's algorithm, which would otherwise gather the single bytes into
  // fewer, larger segments and spare the server the many small reads this is meant to cause.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char c : bytes) {
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE,
    // which would kill the test process. The rest of the bytes is then given up.
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
    std::this_thread::sleep_for(std::chrono::microseconds(gapMicros));
  }
}

TEST_F(DiagnosticServerTest, BodiesTrickledOnEveryOtherConnectionDoNotStallAWellBehavedClient) {
  startServer();
  // A header block near the limit makes any re-reading of it per chunk costly.
  const std::string head = "POST /observations HTTP/1.1\r\nHost: " + hostHeader() +
                           "\r\nContent-Type: application/json\r\nX-Pad: " + std::string(7800, 'p') +
                           "\r\nContent-Length: 6000\r\n\r\n";
  // 6000 bytes at 100 microseconds each take at least 0.6 s to send, so the bodies are still
  // arriving when the page is requested below.
  const std::string body(6000, ' ');
  // Every slot but one, from hosts that stay within their share.
  constexpr int kTricklers = DiagnosticServer::clientLimit - 1;
  // Division rounded up, giving the fewest hosts that can hold all tricklers. With 31 tricklers
  // and a share of 8, for instance, (31 + 7) / 8 = 4 hosts, none of which goes over 8.
  constexpr int kHosts = (kTricklers + DiagnosticServer::clientLimitPerAddress - 1) /
                         DiagnosticServer::clientLimitPerAddress;
  std::vector<std::thread> tricklers;
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never reallocates under them.
  std::vector<std::string> answers(kTricklers);
  std::atomic<int> connected{0};
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.emplace_back([&, i] {
      int fd = connectTo("127.0.0.1", run_.port, strangerAddress(i, kHosts, 3));
      if (fd < 0) return;
      sendAll(fd, head);
      ++connected;
      trickle(fd, body, 100);
      answers[i] = readToEnd(fd);
      ::close(fd);
    });
  }
  while (connected.load() < kTricklers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Lets the trickling get well under way. The 300 ms stay below the 0.6 s that the bodies need at
  // the least.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  // This request takes the one slot the tricklers left free, so nobody has to be displaced to
  // serve it.
  const std::string page = get("/");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
  EXPECT_LT(elapsed, 1.0) << "the well-behaved client waited behind the tricklers";
  for (auto& t : tricklers) t.join();
  for (const auto& answer : answers) {
    // Spaces are not an observation: every trickled request reached the router.
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 422 Error");
  }
}

TEST_F(DiagnosticServerTest, RefusalWhileTheBodyIsStillArrivingEndsWithAFinNotAReset) {
  startServer();
  int fd = connectTo("127.0.0.1", run_.port);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /observations HTTP/1.1\r\nHost: " + hostHeader() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 20000\r\n\r\n";
  // More than one read's worth: the server refuses with body bytes still unread.
  ASSERT_TRUE(sendAll(fd, head + std::string(10000, 'x')));
  // Gives the server time to refuse before the rest of the body is sent. The 10000 bytes above and
  // the ten pieces of 1000 below add up to the declared 20000.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The rest of the body still finds the connection open (a reset would fail these).
  bool restSent = true;
  for (int i = 0; i < 10; ++i) {
    // `sendAll` stands on the left so that it runs even after an earlier piece has failed; the
    // other way round, `&&` would skip the remaining sends.
    restSent = sendAll(fd, std::string(1000, 'x')) && restSent;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string answer = readToEnd(fd);
  // Picks up an error still pending on the socket, such as a reset that none of the earlier calls
  // returned.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  ::close(fd);
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 413 Error");
  // The body is checked besides the status because a reset can make the client's system discard
  // data that has arrived but has not been read.
  EXPECT_EQ(bodyOf(answer), "{\"error\":413}") << "the connection ended with a reset, not after the answer";
  EXPECT_TRUE(restSent) << "the server reset the connection while the body was arriving";
  EXPECT_EQ(error, 0) << std::strerror(error);
}

TEST_F(DiagnosticServerTest, LingeringAfterARefusalIsBounded) {
  startServer();
  int fd = connectTo("127.0.0.1", run_.port);
  ASSERT_GE(fd, 0);
  // One byte over the header limit and without a line end, so the refusal must come from the size
  // alone.
  ASSERT_TRUE(sendAll(fd, std::string(HTTPParser::headerLimit + 1, 'a')));
  // Keep sending after the refusal: the server drains for a bounded time only.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string chunk(4096, 'a');
  bool closedByServer = false;
  // The 8 seconds only keep the test from running on if the server never closes. The first send
  // after a close may still succeed, and a later one fails once the reset has come back.
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8)) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
      closedByServer = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  EXPECT_TRUE(closedByServer);
  // The 2 seconds on top of the linger time leave room for scheduling and for the pause between
  // sends.
  EXPECT_LT(elapsed, HTTPClient::lingerSeconds + 2.0);
}

TEST_F(DiagnosticServerTest, StalledRecordWriterDelaysOnlyItsOwnRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  startServer(0, [&](DiagnosticServer& server) {
    server.setDiskStallForTesting([&writes, released] {
      // `fetch_add` returns the value before the addition, so the first writer gets 0 and waits,
      // while later ones get 1 or more and pass straight through.
      if (writes.fetch_add(1) == 0) released.wait();  // the first record's disk stalls
    });
  });

  auto stalled = std::async(std::launch::async, [&] { return post(observation(run_.runId)); });
  while (writes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(statusLine(get("/")), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(post(observation(run_.runId))), "HTTP/1.1 200 OK");
  // One second covers both the page and the second post; either of them waiting behind the stalled
  // writer would exceed it, since `release` is not set until later.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
  EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The one file belongs to the second post. The stalled one has not put anything into the
  // directory yet, not even a temporary file.
  EXPECT_EQ(recordFiles().size(), 1u);
  release.set_value();
  EXPECT_EQ(statusLine(stalled.get()), "HTTP/1.1 200 OK");
  EXPECT_EQ(recordFiles().size(), 2u);
}

TEST_F(DiagnosticServerTest, RecordWriteOverItsBudgetAnswers500AndStoresNothing) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  startServer(0, [&](DiagnosticServer& server) {
    // The request may wait 0.3 s for its record, while the hook holds the writer until `release`,
    // so it is the budget that ends the wait.
    server.setDiskBudgetForTesting(0.3);
    server.setDiskStallForTesting([&writes, released] {
      if (writes.fetch_add(1) == 0) released.wait();
    });
  });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string answer = post(observation(run_.runId));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 500 Error");
  // Slightly under 0.3 s to tolerate clock and timer granularity. Answering much earlier would
  // mean the budget was not waited out.
  EXPECT_GE(elapsed, 0.29);
  EXPECT_LT(elapsed, 3.0);
  release.set_value();
  // The abandoned writer creates the directory, then gives up before its link and
  // removes its temporary file.
  const fs::path dir = configuration_.observationsDirectory;
  // Polls for up to 200 × 10 ms = 2 s. It waits for the directory to exist and be empty, because a
  // missing directory would merely mean that the writer has not got that far.
  for (int i = 0; i < 200 && !(fs::exists(dir) && fs::is_empty(dir)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The directory is also briefly empty before the writer creates its temporary file, so the check
  // is repeated after a pause to catch a file that turns up late.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_TRUE(recordFiles().empty());
  // Nothing of the abandoned write counts against the run: the next post is stored.
  EXPECT_EQ(statusLine(post(observation(run_.runId))), "HTTP/1.1 200 OK");
  EXPECT_EQ(recordFiles().size(), 1u);
}

TEST_F(DiagnosticServerTest, WritersStuckOnAStalledDiskAreBoundedInNumber) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Held by shared pointers that the log hook copies, so the lines and their lock live as long as
  // the hook does, even if a writer outlasts this function's locals.
  auto logged = std::make_shared<std::vector<std::string>>();
  auto logMutex = std::make_shared<std::mutex>();
  startServer(0, [&](DiagnosticServer& server) {
    server.setLogForTesting([logged, logMutex](const std::string& line) {
      std::lock_guard l(*logMutex);
      logged->push_back(line);
    });
    server.setDiskBudgetForTesting(0.1);
    // There is no counter here: every writer blocks until the release, so each post uses up one of
    // the `writerLimit` places.
    server.setDiskStallForTesting([released] { released.wait(); });
  });
  for (std::size_t i = 0; i < DiagnosticServer::writerLimit; ++i) {
    EXPECT_EQ(statusLine(post(observation(run_.runId))), "HTTP/1.1 500 Error");
  }
  // Every writer is stuck: the next post is refused without starting another.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(statusLine(post(observation(run_.runId))), "HTTP/1.1 500 Error");
  // 0.09 s is less than the 0.1 s budget, so the answer cannot have come from starting a writer
  // and waiting for it to time out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.09);
  {
    std::lock_guard l(*logMutex);
    // All `writerLimit + 1` failed posts together have produced a single line, the one saying that
    // a writer is still busy.
    ASSERT_EQ(logged->size(), 1u);
    EXPECT_NE(logged->front().find("record writer is still busy"), std::string::npos) << logged->front();
  }
  EXPECT_EQ(statusLine(get("/")), "HTTP/1.1 200 OK");
  release.set_value();
  // The released writers give up before their links and leave nothing behind.
  const fs::path dir = configuration_.observationsDirectory;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 200 && !(fs::exists(dir) && fs::is_empty(dir)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(recordFiles().empty());
}

TEST_F(DiagnosticServerTest, StaleTemporaryRecordFilesAreRemovedAtStart) {
  const fs::path dir = configuration_.observationsDirectory;
  fs::create_directories(dir);
  const std::string uuid = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  // A name that qualifies for removal: a dot, an upper-case UUID, `.json.` and six more
  // characters. The other four files each miss one condition, through their age, a finished
  // record's name, the lack of a UUID, or lower-case hex.
  const fs::path stale = dir / ("." + uuid + ".json.Ab3dE9");
  const fs::path fresh = dir / ("." + uuid + ".json.Zz9yY8");
  const fs::path record = dir / (uuid + ".json");
  const fs::path unrelated = dir / ".notes.json.abcdef";
  const fs::path lowerCase = dir / ("." + std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d") + ".json.Ab3dE9");
  for (const auto& p : {stale, fresh, record, unrelated, lowerCase}) writeFile(p, "{}");
  const std::time_t old = std::time(nullptr) - 3600;
  // Sets access and modification time one hour back for all but `fresh`, which keeps the current
  // time and so differs from `stale` in age.
  for (const auto& p : {stale, record, unrelated, lowerCase}) {
    timespec times[2] = {{old, 0}, {old, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // Building alone does the cleanup; the server is not started. It stays in a local variable, so
  // `TearDown()` finds `server_` empty and has nothing to stop.
  auto server = build();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh)) << "a write still in progress elsewhere is kept";
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(lowerCase));
}

TEST(RecordFileTest, ModeIsWhatAPlainCreateGivesUnderTheUmask) {
  const fs::path dir = fs::temp_directory_path() / ("probe-mode-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The umask belongs to the whole process, so the value found here is put back at the end for the
  // tests that follow.
  const mode_t saved = ::umask(022);
  // The expected modes are 0666 with the mask's bits cleared: 0666 & ~077 = 0600, 0666 & ~022 =
  // 0644 and 0666 & ~002 = 0664.
  for (auto [mask, expected] : {std::pair<mode_t, mode_t>{077, 0600}, {022, 0644}, {002, 0664}}) {
    ::umask(mask);
    // The mask is printed in decimal, so 077 gives `r63.json`. The names must differ because
    // `writeNewFile` refuses one that already exists.
    const std::string name = "r" + std::to_string(mask) + ".json";
    writeNewFile(dir, name, "{}");
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, expected) << "umask " << std::oct << mask;
  }
  ::umask(saved);
  fs::remove_all(dir);
}

TEST(RecordFileTest, AbandonedWriteLeavesNothingAndUnremovableTemporaryIsLogged) {
  const fs::path dir = fs::temp_directory_path() / ("probe-abandon-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<std::string> logged;
  auto log = [&](const std::string& line) { logged.push_back(line); };
  // The callback is asked during the write whether to go on. Returning false abandons it, which
  // the caller sees as a `system_error`, and cleaning up successfully logs nothing.
  EXPECT_THROW(writeNewFile(dir, "a.json", "{}", [] { return false; }, log), std::system_error);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(logged.empty());
  // The temporary name vanishes before it can be removed: the failure is logged.
  EXPECT_THROW(writeNewFile(dir, "b.json", "{}",
                            [&] {
                              for (const auto& e : fs::directory_iterator(dir)) {
                                fs::rename(e.path(), dir / "moved");
                                fs::create_directory(e.path());  // a directory unlink() refuses
                                // An entry inside makes the directory non-empty, so a removal that
                                // also handles empty directories would fail too.
                                fs::create_directory(e.path() / "x");
                              }
                              return false;
                            },
                            log),
               std::system_error);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Could not remove the temporary file"), std::string::npos) << logged[0];
  fs::remove_all(dir);
}

TEST(RecordFileTest, WriteNewFileNeverReplacesAndLeavesNoTemporaryFile) {
  const fs::path dir = fs::temp_directory_path() / ("probe-record-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  writeNewFile(dir, "a.json", "{\"first\":1}");
  // The name is taken, so the second write must throw, and the content read back below has to be
  // that of the first.
  EXPECT_THROW(writeNewFile(dir, "a.json", "{\"second\":2}"), std::system_error);
  std::ifstream in(dir / "a.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "{\"first\":1}");
  // Directory iteration includes names that start with a dot, so a count of 1 also rules out a
  // temporary file left by the failed write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // `writeNewFile` does not create its directory; whoever calls it has to do that beforehand.
  EXPECT_THROW(writeNewFile(dir / "missing", "b.json", "{}"), std::system_error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quavel
