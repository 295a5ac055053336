#include "host/diagnostic_report.h"

#include "async/testing/await.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quavel {
namespace {

using quavel::testing::await;

TEST(DiagnosticSanitizer, Lines) {
  const std::string omitted = "[Sensitive detail omitted]";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"peer clientX=120", omitted},
      {"point (12, 34)", omitted},
      {"point ( -.5,3)", omitted},
      {"Cookie: anything at all", omitted},
      {"set-cookie = a", omitted},
      {"pairing code: 1", omitted},
      {"PAIR_CODE=1", omitted},
      {"paircode =1", omitted},
      {"Pairing-Code:1", omitted},
      {"session_token: abc", omitted},
      {"Authorization: Bearer x", omitted},
      {"token=abc", omitted},
      {"a=candidate ufrag 1", omitted},
      {"ice-pwd secret", omitted},
      {"coordinate 3", omitted},
      {"screenY 4", omitted},
      {"ScrollDelta 4", omitted},
      {"x: 10", omitted},
      {"y=3", omitted},
      {"at y = 4", omitted},
      {"\"x\": 1", omitted},
      {"x' : 1", omitted},
      {"tokens: 3", "tokens: 3"},
      {"max: 3", "max: 3"},
      {"(abc, def)", "(abc, def)"},
      {"code 123456 issued", "code [6-digit omitted] issued"},
      {"123456", "[6-digit omitted]"},
      {"seven 1234567 digits", "seven 1234567 digits"},
      {"glued a123456 and 123456b", "glued a123456 and 123456b"},
      {"two 111111 222222", "two [6-digit omitted] [6-digit omitted]"},
      {"header quavel_session=abc; Path=/ next", "header quavel_session=[omitted] Path=/ next"},
      {"quavel_session_v2=zz end", "quavel_session=[omitted] end"},
      // Unicode digits and word boundaries count too.
      {"코드 123456 발급", "코드 [6-digit omitted] 발급"},
      {"١٢٣٤٥٦", "[6-digit omitted]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeDiagnosticText(c.in, {}), c.out);
  }
}

TEST(DiagnosticSanitizer, SecretsAndLineBreaks) {
  // A token that contains the code is replaced whole, longest first.
  EXPECT_EQ(sanitizeDiagnosticText("t=ab482913cd and 482913", {"482913", "ab482913cd"}), "t=[redacted] and [redacted]");
  EXPECT_EQ(sanitizeDiagnosticText("x482913y", {"", "482913"}), "x[redacted]y");
  EXPECT_EQ(sanitizeDiagnosticText("nothing", {""}), "nothing");
  // Every newline character splits; CR LF leaves an empty line between.
  EXPECT_EQ(sanitizeDiagnosticText("a\r\nb\vc\fd\re\xC2\x85" "f\xE2\x80\xA8g\xE2\x80\xA9h", {}), "a\n\nb\nc\nd\ne\nf\ng\nh");
  EXPECT_EQ(sanitizeDiagnosticText("ok\nx=1\nfine", {}), "ok\n[Sensitive detail omitted]\nfine");
  // Invalid UTF-8 is repaired rather than passed through or dropped.
  EXPECT_EQ(sanitizeDiagnosticText("bad \xFF byte", {}), "bad \xEF\xBF\xBD byte");
}

class FakeUploader final : public DiagnosticUploading {
 public:
  asio::awaitable<void> upload(std::string bytes, std::string url) override {
    uploads.emplace_back(std::move(bytes), std::move(url));
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> uploads;
};

DiagnosticReportBuilder::TextProvider text(std::string v) {
  return [v]() -> asio::awaitable<std::string> { co_return v; };
}

class BuilderTest : public ::testing::Test {
 protected:
  std::shared_ptr<DiagnosticReportBuilder> make(std::string log, long lines, bool logReadable = true) {
    DiagnosticReportBuilder::Providers p;
    p.secrets = []() -> asio::awaitable<std::vector<std::string>> {
      co_return std::vector<std::string>{"654321", "tok654321en"};
    };
    p.logPath = "/quavel/test.log";
    p.appVersion = text("1.2.3");
    p.osVersion = text("Debian GNU/Linux 12 (bookworm)");
    p.permissions = text("screen recording: granted; accessibility: granted");
    p.networkInterfaces = text("br0 192.168.77.1");
    p.readLog = [this, log, logReadable](std::string path) -> asio::awaitable<std::string> {
      readPaths.push_back(path);
      if (!logReadable) throw std::runtime_error("missing");
      co_return log;
    };
    p.maxLogLines = lines;
    return DiagnosticReportBuilder::create(io.get_executor(), uploader, p);
  }
  asio::io_context io;
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  std::vector<std::string> readPaths;
};

TEST_F(BuilderTest, FiveScrubbedSectionsAndTheLogTail) {
  std::string log;
  for (int i = 1; i <= 150; ++i) log += "line " + std::to_string(i) + "\n\n";
  log += "code tok654321en\r\n";
  auto report = await(io, make(log, 100)->build());
  std::string expectedLogs;
  for (int i = 52; i <= 150; ++i) expectedLogs += "line " + std::to_string(i) + "\n";
  expectedLogs += "code [redacted]";
  EXPECT_EQ(report.text,
            "App version:\n1.2.3\n\nmacOS version:\nDebian GNU/Linux 12 (bookworm)\n\nPermissions:\n"
            "screen recording: granted; accessibility: granted\n\nNetwork interfaces:\nbr0 192.168.77.1\n\n"
            "Recent logs:\n" + expectedLogs);
  EXPECT_EQ(readPaths, std::vector<std::string>{"/quavel/test.log"});
}

TEST_F(BuilderTest, UnreadableOrNoLog) {
  auto missing = await(io, make("", 100, false)->build());
  EXPECT_TRUE(missing.text.ends_with("\n\nRecent logs:\n[Recent logs unavailable]")) << missing.text;
  auto none = await(io, make("x", -5)->build());
  EXPECT_TRUE(none.text.ends_with("\n\nRecent logs:\n")) << none.text;
  EXPECT_EQ(readPaths.size(), 1u) << "a zero line count must not read the log";
}

TEST_F(BuilderTest, SendsOnlyThePreviewedReportToAnHttpsEndpoint) {
  auto b = make("l", 10);
  DiagnosticReport a{"report A"}, other{"report B"};
  const std::string good = "https://diag.example/upload?x=1";
  auto expectError = [&](asio::awaitable<void> op, DiagnosticReportError::Kind kind) {
    try {
      await(io, std::move(op));
      ADD_FAILURE() << "no error";
    } catch (const DiagnosticReportError& e) {
      EXPECT_EQ(e.kind(), kind) << e.describe();
    }
  };
  using K = DiagnosticReportError::Kind;
  expectError(b->send(a, good), K::previewRequired);
  expectError(b->send(a, std::optional<std::string>()), K::endpointNotConfigured);
  expectError(b->send(a, std::optional<std::string>(" \n ")), K::endpointNotConfigured);
  for (const char* bad : {"http://diag.example/", "https://user@diag.example/", "https://u:p@diag.example/",
                          "https://diag.example/#frag", "https:///nohost", "diag.example/upload", "ftp://diag.example/",
                          "not a url"}) {
    SCOPED_TRACE(bad);
    expectError(b->send(a, std::string(bad)), K::invalidEndpoint);
  }
  EXPECT_EQ(await(io, b->redactedText(a)), "report A");
  expectError(b->send(other, good), K::previewRequired);
  await(io, b->send(a, good));
  await(io, b->send(a, std::optional<std::string>("HTTPS://diag.example/upload")));
  ASSERT_EQ(uploader->uploads.size(), 2u);
  EXPECT_EQ(uploader->uploads[0], (std::pair<std::string, std::string>{"report A", good}));
  EXPECT_EQ(uploader->uploads[1].second, "HTTPS://diag.example/upload");
}

}  // namespace
}  // namespace quavel
