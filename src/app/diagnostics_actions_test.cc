/*
 * Drives DiagnosticsActions through whole build, copy, save and send rounds and checks the status
 * texts, the preview and the bytes a local HTTPS server receives. The fixture writes a log
 * containing a code and two tokens and offers the same three as secrets, so a report built from it
 * has to come out without them. Its io_context runs both the actions and the report builder, and
 * await() drives each action to its end before the state is checked. NamedReporter stands in for
 * the builder where only the choice of reporter matters, and two plain tests cover the file name
 * and the URL check.
 */
#include "app/diagnostics_actions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/selection_test_await.h"
#include "host/curl_test_https_server.h"
#include "host/diagnostic_uploader.h"
#include "host/spike_error.h"

namespace quavel {
namespace {

using quavel::testing::awaitKeepingWork;

// Returning a void expression is allowed, so the same template serves the actions, whose T is
// void.
template <class T>
T await(asio::io_context& io, asio::awaitable<T> op) {
  return awaitKeepingWork(io, std::move(op));
}
namespace fs = std::filesystem;

// These three go both into the log and into the secrets provider, so one that is not scrubbed
// shows up in the preview.
constexpr const char* kCode = "483920";
constexpr const char* kToken = "tk-7Qz9LmWvB2xYp4RsN8aD";
constexpr const char* kSessionToken = "sess-Hq3nV8cK1uJ6oT0e";

// Binary mode keeps the comparison byte for byte. A file that cannot be opened reads as an empty
// text.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FixedNetwork final : public NetworkObserving {
 public:
  NetworkSnapshot snapshot() const override {
    // Throwing here exercises the path on which the section turns into "Unavailable".
    if (fails) throw SpikeError::invalid("No IPv4 address found");
    NetworkSnapshot s;
    s.localAddresses = {{"9.1.1.1", "eth2"}, {"192.0.0.2", "en1"}, {"10.0.0.5", "en0"}};
    return s;
  }
  bool fails = false;
};

// A reporter whose reports the test names.
class NamedReporter final : public AppDiagnosticReporting {
 public:
  explicit NamedReporter(std::string name) : name_(std::move(name)) {}
  asio::awaitable<DiagnosticReport> build() override { co_return DiagnosticReport{"report " + name_}; }
  asio::awaitable<std::string> redactedText(DiagnosticReport r) override { co_return r.text; }
  asio::awaitable<void> send(DiagnosticReport r, std::string url) override {
    // Records what was sent and where, so a test can tell which of several reporters was used.
    sent.emplace_back(r.text, url);
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> sent;

 private:
  std::string name_;
};

// Each test gets its own directory, log, network and flags. Actions made here share `flags_`, so a
// test can block them from outside by setting a flag.
class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() {
    // mkdtemp() writes the final name over the X characters, hence a modifiable string.
    std::string pattern = (fs::temp_directory_path() / "quavel-diagnostics-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    // What a live session leaves in the log.
    std::ofstream(dir_ / "quavel.log") << "session started on 10.0.0.5:8443\n"
                                       << "pairing code issued code=" << kCode << "\n"
                                       << "peer admitted with " << kToken << "\n"
                                       << "session " << kSessionToken << " streaming\n"
                                       << "Cookie: quavel_session=" << kSessionToken << "\n";
  }
  ~DiagnosticsTest() override {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // No permission controller is set, so the permissions section shows a default snapshot.
  DiagnosticsActions::ReporterSources sources() {
    DiagnosticsActions::ReporterSources s;
    s.executor = io_.get_executor();
    // Captures the fixture, so a reporter made from these sources must not be built with after the
    // test ends. The counter shows how often the secrets were asked for.
    s.secrets = [this]() -> asio::awaitable<std::vector<std::string>> {
      ++secretCalls_;
      co_return std::vector<std::string>{kCode, kToken, kSessionToken};
    };
    s.logPath = (dir_ / "quavel.log").string();
    s.appVersion = "0.9.1";
    s.network = network_;
    return s;
  }
  // No reporter is injected, so each build goes through the application's factory. A null
  // `uploader` leaves the choice to that factory.
  std::unique_ptr<DiagnosticsActions> make(std::optional<std::string> endpoint,
                                           std::shared_ptr<DiagnosticUploading> uploader = nullptr) {
    auto s = sources();
    s.uploader = std::move(uploader);
    return std::make_unique<DiagnosticsActions>(nullptr, DiagnosticsActions::applicationReporterFactory(s),
                                                std::move(endpoint), flags_);
  }

  asio::io_context io_;
  fs::path dir_;
  std::shared_ptr<FixedNetwork> network_ = std::make_shared<FixedNetwork>();
  std::shared_ptr<OperationFlags> flags_ = std::make_shared<OperationFlags>();
  int secretCalls_ = 0;
};

TEST(DiagnosticReportName, FixedPatternInTheGivenZone) {
  using namespace std::chrono;
  // 2026-09-14 00:05 UTC.
  const system_clock::time_point at = sys_days(year(2026) / 9 / 14) + hours(0) + minutes(5);
  // 00:05 plus nine hours is 09:05 on the same day; one hour less, in the last case, crosses
  // midnight to 23:05 on the 13th.
  EXPECT_EQ(DiagnosticsActions::diagnosticReportFileName(at, hours(9)), "quavel-report-20260914-0905.txt");
  EXPECT_EQ(DiagnosticsActions::diagnosticReportFileName(at, seconds(0)), "quavel-report-20260914-0005.txt");
  EXPECT_EQ(DiagnosticsActions::diagnosticReportFileName(at, -hours(1)), "quavel-report-20260913-2305.txt");
}

TEST(DiagnosticEndpoint, TheModelsHttpsTest) {
  // Covers a scheme in capitals, a user part, a port and a bracketed IPv6 host.
  for (const char* good : {"https://diag.example/upload", "HTTPS://diag.example", "https://user@diag.example/x",
                           "https://127.0.0.1:8443/r", "https://[::1]:9/"})
    EXPECT_TRUE(DiagnosticsActions::isHTTPSURL(std::string(good))) << good;
  for (const char* bad : {"http://diag.example/", "https:///x", "https://", "diag.example", "https://:80/",
                          "https://user@/x", "https://diag example/", "ftp://diag.example", ""})
    EXPECT_FALSE(DiagnosticsActions::isHTTPSURL(std::string(bad))) << bad;
  EXPECT_FALSE(DiagnosticsActions::isHTTPSURL(std::nullopt));
}

TEST_F(DiagnosticsTest, BeforeAnyBuildNothingCanBeCopiedSavedOrSent) {
  auto d = make("https://127.0.0.1:9/never");
  EXPECT_EQ(d->diagnosticStatusMessage(), "보고서를 만든 뒤 내용을 확인하면 전송할 수 있습니다.");
  bool touched = false;
  // The callback would return true, so false together with an untouched flag proves it was not
  // called.
  EXPECT_FALSE(d->copyDiagnosticReport([&](const std::string&) { return touched = true; }));
  EXPECT_FALSE(touched);
  EXPECT_THROW(d->saveDiagnosticReport((dir_ / "x.txt").string()), DiagnosticExportError);
  EXPECT_FALSE(fs::exists(dir_ / "x.txt"));
  // Hands the exception on as a caller does; the status then ends with its what() text,
  // "noPreview".
  try {
    d->saveDiagnosticReport((dir_ / "x.txt").string());
  } catch (...) {
    d->reportDiagnosticSaveFailure(std::current_exception());
  }
  EXPECT_EQ(d->diagnosticStatusMessage(), "보고서를 저장하지 못했습니다: noPreview");
  await(io_, d->sendDiagnosticReport());
  EXPECT_EQ(d->diagnosticStatusMessage(), "먼저 보고서를 만들고 내용을 확인해 주세요.");
  // None of the refused actions started a build behind the scenes.
  EXPECT_EQ(secretCalls_, 0);
}

TEST_F(DiagnosticsTest, WithoutAnEndpointTheReportIsShownButNeverSent) {
  auto d = make(std::nullopt);
  EXPECT_EQ(d->diagnosticStatusMessage(), "진단 전송 엔드포인트가 설정되지 않았습니다. 미리보기만 만들 수 있습니다.");
  await(io_, d->buildDiagnosticReport());
  EXPECT_EQ(d->diagnosticStatusMessage(), "내용을 확인했습니다. 엔드포인트가 없어 전송은 비활성입니다.");
  ASSERT_TRUE(d->diagnosticPreview().has_value());
  EXPECT_FALSE(d->canSendDiagnosticReport());
  await(io_, d->sendDiagnosticReport());
  // A preview exists by now, so the message names the endpoint and no longer asks for a build.
  EXPECT_EQ(d->diagnosticStatusMessage(), "진단 전송 엔드포인트가 설정되지 않았습니다.");
  // An endpoint that is present but not HTTPS gets a different opening text from a missing one.
  auto invalid = make("http://diag.example/");
  EXPECT_EQ(invalid->diagnosticStatusMessage(), "진단 전송 엔드포인트는 올바른 HTTPS URL이어야 합니다.");
}

TEST_F(DiagnosticsTest, TheSavedAndTheSentReportAreThePreviewByteForByteWithoutCodesOrTokens) {
  quavel::testing::TestHttpsServer server(dir_.string());
  ASSERT_TRUE(server.started());
  // The uploader gets the test server's CA file so that it can verify the certificate the server
  // presents.
  auto d = make(server.url("/reports"), std::make_shared<CurlDiagnosticUploader>(server.caFile()));
  await(io_, d->buildDiagnosticReport());
  EXPECT_EQ(d->diagnosticStatusMessage(), "내용을 확인했습니다. 명시적으로 전송할 수 있습니다.");
  ASSERT_TRUE(d->diagnosticPreview().has_value());
  const std::string preview = *d->diagnosticPreview();
  for (const char* secret : {kCode, kToken, kSessionToken}) EXPECT_EQ(preview.find(secret), std::string::npos) << secret;
  EXPECT_NE(preview.find("App version:\n0.9.1\n"), std::string::npos) << preview;
  EXPECT_NE(preview.find("Permissions:\nscreen recording: notProbed; accessibility: notProbed\n"), std::string::npos);
  // The lines follow the text order of the addresses, not that of the interface names or the
  // numbers.
  EXPECT_NE(preview.find("Network interfaces:\nen0: 10.0.0.5\nen1: 192.0.0.2\neth2: 9.1.1.1\n"), std::string::npos)
      << preview;
  // An ordinary log line survives, so scrubbing takes out the secrets and not the whole log.
  EXPECT_NE(preview.find("session started on 10.0.0.5:8443"), std::string::npos) << preview;
  EXPECT_EQ(server.count(), 0u) << "building sends nothing";

  std::string copied;
  EXPECT_TRUE(d->copyDiagnosticReport([&](const std::string& t) {
    copied = t;
    return true;
  }));
  EXPECT_EQ(copied, preview);
  EXPECT_EQ(d->diagnosticStatusMessage(), "보고서를 클립보드에 복사했습니다.");
  // A refused copy changes the status only; the preview is used again below.
  EXPECT_FALSE(d->copyDiagnosticReport([](const std::string&) { return false; }));
  EXPECT_EQ(d->diagnosticStatusMessage(), "보고서를 복사하지 못했습니다.");

  using namespace std::chrono;
  const auto name = DiagnosticsActions::diagnosticReportFileName(sys_days(year(2026) / 9 / 14) + hours(9) + minutes(5),
                                                                 seconds(0));
  const fs::path target = dir_ / "out" / name;
  fs::create_directories(target.parent_path());
  // An existing file at the target shows that saving replaces the content and does not append to
  // it.
  std::ofstream(target) << "an older report that is longer than nothing";
  d->saveDiagnosticReport(target.string());
  EXPECT_EQ(d->diagnosticStatusMessage(), "보고서를 저장했습니다: quavel-report-20260914-0905.txt");
  EXPECT_EQ(readAll(target), preview);
  // Listing the whole folder would reveal a temporary file left beside the report.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(target.parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{name}) << "no temporary file stays behind";

  // A write that cannot happen leaves nothing in place and is reported by the caller.
  const fs::path missing = dir_ / "no-such-folder" / name;
  // The parent folder does not exist, so the write fails and the status is set by the caller's
  // report, not by the save itself.
  try {
    d->saveDiagnosticReport(missing.string());
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const std::system_error&) {
    d->reportDiagnosticSaveFailure(std::current_exception());
  }
  // Only the fixed beginning is compared, as the rest is the wording of the system error.
  EXPECT_TRUE(d->diagnosticStatusMessage().starts_with("보고서를 저장하지 못했습니다: ")) << d->diagnosticStatusMessage();
  EXPECT_FALSE(fs::exists(missing));

  await(io_, d->sendDiagnosticReport());
  EXPECT_EQ(d->diagnosticStatusMessage(), "진단 보고서를 전송했습니다.");
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/reports");
  EXPECT_EQ(received[0].body, preview);
  // Shown, saved and sent text are compared with each other, which closes the circle for this one
  // build.
  EXPECT_EQ(received[0].body, readAll(target));

  // A refused upload keeps the preview; the same text can go again.
  server.answerWith([](const quavel::testing::ReceivedRequest&, std::size_t n) {
    quavel::testing::TestAnswer answer;
    // The next upload is answered with 500 and the one after it with 204.
    answer.status = n == 1 ? 500 : 204;
    return answer;
  });
  await(io_, d->sendDiagnosticReport());
  EXPECT_EQ(d->diagnosticStatusMessage(), "진단 보고서를 전송하지 못했습니다.");
  EXPECT_EQ(d->diagnosticPreview(), preview);
  await(io_, d->sendDiagnosticReport());
  EXPECT_EQ(d->diagnosticStatusMessage(), "진단 보고서를 전송했습니다.");
  received = server.received();
  // Three requests in all: the first success, the refused one and the repeat.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].body, preview);
  // Three uploads, two copies and the saves all used a single build; none of them asked for the
  // secrets again.
  EXPECT_EQ(secretCalls_, 1);
}

TEST_F(DiagnosticsTest, AnEndpointWithAUserPassesTheModelButTheBuilderRefusesIt) {
  quavel::testing::TestHttpsServer server(dir_.string());
  ASSERT_TRUE(server.started());
  auto d = make("https://someone@127.0.0.1:" + std::to_string(server.port()) + "/reports",
                std::make_shared<CurlDiagnosticUploader>(server.caFile()));
  await(io_, d->buildDiagnosticReport());
  // isHTTPSURL() cuts off the user part and finds a host, so the model allows sending. The refusal
  // comes from the reporter's send(), and the server's count of 0 shows that no request went out.
  EXPECT_TRUE(d->canSendDiagnosticReport());
  await(io_, d->sendDiagnosticReport());
  EXPECT_EQ(d->diagnosticStatusMessage(), "진단 보고서를 전송하지 못했습니다.");
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(DiagnosticsTest, UnknownVersionAndUnavailableInterfaces) {
  auto s = sources();
  s.appVersion.reset();
  // The sources share this object, so the flag still takes effect on the factory made from them.
  // The build has to succeed despite the throwing snapshot.
  network_->fails = true;
  DiagnosticsActions d(nullptr, DiagnosticsActions::applicationReporterFactory(s), std::nullopt, flags_);
  await(io_, d.buildDiagnosticReport());
  ASSERT_TRUE(d.diagnosticPreview().has_value());
  EXPECT_TRUE(d.diagnosticPreview()->starts_with("App version:\nUnknown\n\n")) << *d.diagnosticPreview();
  // The blank line right after the word shows that the section holds nothing else.
  EXPECT_NE(d.diagnosticPreview()->find("Network interfaces:\nUnavailable\n\n"), std::string::npos);
}

TEST_F(DiagnosticsTest, EachBuildKeepsItsOwnReporterAndBusyOperationsAreSilent) {
  std::vector<std::shared_ptr<NamedReporter>> made;
  DiagnosticsActions d(
      nullptr,
      [&made]() -> std::shared_ptr<AppDiagnosticReporting> {
        // The size is read before the push, so the reporters are named "1", "2" and so on in the
        // order of the builds.
        made.push_back(std::make_shared<NamedReporter>(std::to_string(made.size() + 1)));
        return made.back();
      },
      "https://diag.example/r", flags_);
  await(io_, d.buildDiagnosticReport());
  await(io_, d.buildDiagnosticReport());
  ASSERT_EQ(made.size(), 2u);
  await(io_, d.sendDiagnosticReport());
  // The second build replaced the kept reporter, so only the second one sends, and it sends its
  // own "report 2".
  EXPECT_TRUE(made[0]->sent.empty());
  ASSERT_EQ(made[1]->sent.size(), 1u);
  EXPECT_EQ(made[1]->sent[0], (std::pair<std::string, std::string>{"report 2", "https://diag.example/r"}));

  const auto status = d.diagnosticStatusMessage();
  // Busy and terminating are tried one after the other; each alone has to stop both actions.
  flags_->operationBusy = true;
  await(io_, d.buildDiagnosticReport());
  await(io_, d.sendDiagnosticReport());
  flags_->operationBusy = false;
  flags_->terminating = true;
  await(io_, d.buildDiagnosticReport());
  await(io_, d.sendDiagnosticReport());
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]->sent.size(), 1u);
  // An unchanged status shows that the blocked calls were silent, not merely without effect.
  EXPECT_EQ(d.diagnosticStatusMessage(), status);
  // Copying and saving ignore the flag.
  EXPECT_TRUE(d.copyDiagnosticReport([](const std::string&) { return true; }));

  auto injected = std::make_shared<NamedReporter>("injected");
  *flags_ = {};
  // The flags were reset just above because `terminating` would block these builds too. The
  // factory returns null, so using it by mistake would also leave no preview.
  int factoryCalls = 0;
  DiagnosticsActions withInjected(injected, [&]() -> std::shared_ptr<AppDiagnosticReporting> {
    ++factoryCalls;
    return nullptr;
  }, "https://diag.example/r", flags_);
  await(io_, withInjected.buildDiagnosticReport());
  await(io_, withInjected.buildDiagnosticReport());
  EXPECT_EQ(factoryCalls, 0);
  EXPECT_EQ(withInjected.diagnosticPreview(), "report injected");
}

}  // namespace
}  // namespace quavel
