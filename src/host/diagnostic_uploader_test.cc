/*
 * Runs the uploader against a real HTTPS server on the loopback address, once through
 * DiagnosticReportBuilder and once directly. The fixture owns a temporary folder, the server that
 * works in it and the io_context on which await drives the coroutines. The first test follows a
 * report from log file through preview to upload and saved copy. The second looks at how answers
 * and failed connections reach the caller, using the server's request count to tell what really
 * arrived.
 */
#include "host/diagnostic_uploader.h"

#include "async/testing/await.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "async/testing/integration.h"
#include "host/curl_https_client.h"
#include "host/curl_test_https_server.h"
#include "host/privileged_command_runner.h"

namespace quavel {
namespace {

using quavel::testing::await;

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl reads its proxy from these variables, so one set on the machine could divert the
    // loopback requests.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    char tmpl[] = "/tmp/quavel-upload-XXXXXX";
    dir_ = mkdtemp(tmpl);
    server_ = std::make_unique<testing::TestHttpsServer>(dir_);
    QUAVEL_REQUIRE_OR_SKIP(server_->started(), "a loopback HTTPS server");
  }
  void TearDown() override {
    // The server was given dir_, so it goes before the folder is removed.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<testing::TestHttpsServer> server_;
  asio::io_context io_;
};

// Sending is tied to the preview: the same send call first throws and later succeeds, with only
// redactedText in between.
TEST_F(UploaderTest, ThePreviewedReportArrivesByteForByte) {
  // A log as a live session leaves it: the code and the session token in it.
  const std::string code = "482913", token = "sess-7f3a9c0e482913d1";
  {
    std::ofstream log(dir_ + "/quavel.log");
    // The token contains the code 482913. Replacing the code first would leave the token's other
    // characters, sess-7f3a9c0e and d1, readable.
    log << "paired with code " << code << "\nsession " << token << " opened\nSet-Cookie: quavel_session=" << token
        << "\nviewer joined " << code << "\n";
  }
  DiagnosticReportBuilder::Providers p;
  // A coroutine lambda reads its captures from the closure object, not from its own frame, so the
  // stored provider has to outlive the awaited call.
  p.secrets = [code, token]() -> asio::awaitable<std::vector<std::string>> {
    co_return std::vector<std::string>{code, token};
  };
  p.appVersion = []() -> asio::awaitable<std::string> { co_return "0.1.0"; };
  // Non-ASCII text makes the byte comparison below cover multi-byte UTF-8 too.
  p.permissions = []() -> asio::awaitable<std::string> { co_return "화면 기록: 허용"; };
  p.logPath = dir_ + "/quavel.log";
  p.maxLogLines = 100;
  auto builder = DiagnosticReportBuilder::create(io_.get_executor(),
                                                 std::make_shared<CurlDiagnosticUploader>(server_->caFile()), p);
  auto report = await(io_, builder->build());
  try {
    await(io_, builder->send(report, server_->url("/diag")));
    ADD_FAILURE();
  } catch (const DiagnosticReportError& e) {
    EXPECT_EQ(e.kind(), DiagnosticReportError::Kind::previewRequired);
  }
  // The refusal came before any request left the builder.
  EXPECT_EQ(server_->count(), 0u);
  auto shown = await(io_, builder->redactedText(report));
  await(io_, builder->send(report, server_->url("/diag")));
  auto got = server_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/diag");
  EXPECT_EQ(got[0].body, shown);
  EXPECT_EQ(got[0].header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(shown.find(code), std::string::npos) << shown;
  EXPECT_EQ(shown.find(token), std::string::npos) << shown;
  // Shows that log lines do reach the report and lose only the secret; the two absence checks
  // above would also pass on an empty text.
  EXPECT_NE(shown.find("viewer joined [redacted]"), std::string::npos) << shown;

  // The saved file holds the same bytes as the preview and the upload.
  const std::string saved = dir_ + "/" + diagnosticReportFileName(std::chrono::system_clock::now());
  saveDiagnosticReportFile(saved, shown);
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), got[0].body);
}

TEST_F(UploaderTest, StatusRedirectAndTrust) {
  CurlDiagnosticUploader uploader(server_->caFile());
  struct Case {
    int status;
    bool ok;
  };
  // 200 and 299 are the two ends of the accepted range. 302 has to fail by its own status instead
  // of leading on to another address.
  for (Case c : {Case{200, true}, Case{204, true}, Case{299, true}, Case{302, false}, Case{400, false},
                 Case{404, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    server_->answerWith([c](const testing::ReceivedRequest&, std::size_t) {
      return testing::TestAnswer{c.status, {"Location: " + std::string("https://127.0.0.1:1/elsewhere")}, {}, false};
    });
    // The count runs on across the cases, so each one compares with its own starting value.
    std::size_t before = server_->count();
    try {
      await(io_, uploader.upload("body", server_->url("/d")));
      EXPECT_TRUE(c.ok);
    } catch (const AppFeatureAdapterError& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(e, AppFeatureAdapterError::uploadFailed());
    }
    EXPECT_EQ(server_->count(), before + 1) << "a redirect must not be followed";
  }

  // A server whose certificate our CA did not sign, and the system's trust store,
  // both refuse the test server.
  std::string other = dir_ + "/other-ca.pem";
  testing::TestHttpsServer::writeUnrelatedCa(other);
  std::size_t before = server_->count();
  // The handshake fails before any HTTP status exists, hence HttpsTransportError and not
  // uploadFailed.
  EXPECT_THROW(await(io_, CurlDiagnosticUploader(other).upload("x", server_->url("/d"))), HttpsTransportError);
  // An empty caFile leaves the system's certificates in force, and they don't include the test CA.
  EXPECT_THROW(await(io_, CurlDiagnosticUploader().upload("x", server_->url("/d"))), HttpsTransportError);
  // Plain HTTP is never spoken.
  EXPECT_THROW(await(io_, uploader.upload("x", "http://127.0.0.1:" + std::to_string(server_->port()) + "/d")),
               HttpsTransportError);
  // None of the three refused transfers got as far as a counted request.
  EXPECT_EQ(server_->count(), before);
}

}  // namespace
}  // namespace quavel
