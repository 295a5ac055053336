/*
 * Tests the sanitizer, the log tail reader, the file saver and the report builder. The sanitizer
 * is checked with tables of lines and then against ReferenceScrubber, a second implementation with
 * simpler expressions, on long and random input. The file tests work in fresh folders under /tmp
 * and remove them again. The builder tests run its coroutines through await on the fixture's
 * io_context, with fixed providers, a list of the log paths asked for and a FakeUploader that
 * records what would have been sent.
 */
#include "host/diagnostic_report.h"

#include "async/testing/await.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// ReferenceScrubber calls PCRE2 directly, so this file needs the same 8-bit setting ahead of the
// include.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

namespace quavel {
namespace {

using quavel::testing::await;

// No secrets are passed, so a change in the output comes from the line rules alone.
TEST(DiagnosticSanitizer, Lines) {
  const std::string omitted = "[Sensitive detail omitted]";
  struct Case {
    std::string in;
    std::string out;
  };
  // The unchanged rows are near misses: in "tokens: 3" the s prevents the word boundary after
  // token, in "max: 3" the x isn't at the start of a word, and "(abc, def)" has no number after
  // the parenthesis. In the cookie row the ";" disappears because the value runs to the next
  // blank.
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
    // Adds the input to a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeDiagnosticText(c.in, {}), c.out);
  }
}

TEST(DiagnosticSanitizer, SecretsAndLineBreaks) {
  // A token that contains the code is replaced whole, longest first.
  EXPECT_EQ(sanitizeDiagnosticText("t=ab482913cd and 482913", {"482913", "ab482913cd"}), "t=[redacted] and [redacted]");
  // Secrets are replaced inside words too. The six-digit rule alone would leave this text as it
  // is, because the digits touch letters.
  EXPECT_EQ(sanitizeDiagnosticText("x482913y", {"", "482913"}), "x[redacted]y");
  // An empty secret must be skipped; searched for, it would be found at every position.
  EXPECT_EQ(sanitizeDiagnosticText("nothing", {""}), "nothing");
  // Every newline character splits; CR LF leaves an empty line between.
  EXPECT_EQ(sanitizeDiagnosticText("a\r\nb\vc\fd\re\xC2\x85" "f\xE2\x80\xA8g\xE2\x80\xA9h", {}), "a\n\nb\nc\nd\ne\nf\ng\nh");
  // A hit costs its own line only; the neighbours stay.
  EXPECT_EQ(sanitizeDiagnosticText("ok\nx=1\nfine", {}), "ok\n[Sensitive detail omitted]\nfine");
  // Invalid UTF-8 is repaired rather than passed through or dropped.
  EXPECT_EQ(sanitizeDiagnosticText("bad \xFF byte", {}), "bad \xEF\xBF\xBD byte");
}

// The scrubbing rules written the plain way (one search per pattern, the number
// list and the cookie as single expressions), slow on long lines but obviously
// right; the product's linear-time form must give the same lines.
class ReferenceScrubber {
 public:
  // The number list is one expression here: after an opening it runs to the end of the line and
  // backs up to look for a comma. Without one it starts over at the next opening, so the time
  // grows with the square of the length.
  ReferenceScrubber()
      : dropped_(compile("(?i)"
                         "\\b(?:pair(?:ing)?[ _-]?code|session[ _-]?token|token|authorization|cookie|set-cookie|bearer)"
                         "\\b\\s*[:=]"
                         "|\\b(?:ufrag|ice-pwd)\\b"
                         "|\\b(?:coordinates?|client[xy]|screen[xy]|page[xy]|scrollDelta)\\b"
                         "|\\b[xy][\"']?\\s*[:=]"
                         "|\\(\\s*[+-]?(?:\\d|\\.)[^\\n]*,")),
        six_(compile("\\b\\d{6}\\b")),
        cookie_(compile("quavel_session[^\\s;=]*=\\S+")) {}
  ~ReferenceScrubber() {
    for (auto* c : {dropped_, six_, cookie_}) pcre2_code_free(c);
  }
  // Applies the rules to one line, which must not contain a line break. It follows the order of
  // the product: dropping, then six-digit words, then cookies. A cookie value can contain six
  // digits, so swapping the last two could change the result.
  std::string line(const std::string& in) const {
    auto* md = pcre2_match_data_create(1, nullptr);
    int rc = pcre2_match(dropped_, reinterpret_cast<PCRE2_SPTR>(in.data()), in.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    if (rc >= 0) return "[Sensitive detail omitted]";
    return replace(cookie_, replace(six_, in, "[6-digit omitted]"), "quavel_session=[omitted]");
  }

 private:
  // Static, so the constructor can call it while the members are still being initialised.
  static pcre2_code* compile(const char* pattern) {
    int error;
    PCRE2_SIZE offset;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                               &error, &offset, nullptr);
    if (!code) throw std::logic_error(pattern);
    return code;
  }
  // One attempt is enough with this buffer: six digits grow to 17 bytes and the shortest cookie,
  // 16 bytes, to 24, both below four times the input.
  static std::string replace(pcre2_code* code, const std::string& in, const std::string& with) {
    std::string out(in.size() * 4 + 256, '\0');
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(in.data()), in.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc < 0) throw std::runtime_error("reference substitution failed");
    out.resize(length);
    return out;
  }
  // Raw pointers released in the destructor; the class is used through a single object that isn't
  // copied.
  pcre2_code* dropped_;
  pcre2_code* six_;
  pcre2_code* cookie_;
};

// Repeats `unit` and cuts the result to exactly `length` bytes: "(1" at length 5 gives "(1(1(".
// The unit must not be empty, or the loop wouldn't end, and should be ASCII, as the cut could
// split a longer character.
std::string repeated(const std::string& unit, std::size_t length) {
  std::string s;
  while (s.size() < length) s += unit;
  s.resize(length);
  return s;
}

TEST(DiagnosticSanitizer, LongLinesAreScrubbedLikeTheReferenceRules) {
  const ReferenceScrubber reference;
  // The shapes that make a backtracking search rescan the line from every start,
  // at 32 KB, with and without the character that completes a match at the end.
  const std::size_t big = 32 * 1024;
  const std::string omitted = "[Sensitive detail omitted]";
  struct Case {
    std::string in, out;
  };
  // The first rows differ in a final comma, which alone decides whether the line is dropped. In
  // the next ones the name run swallows the full 32 KB: a blank before "=" leaves the line
  // untouched, a direct "=" masks it whole. The digits row holds 4681 words that grow by 11 bytes
  // each, far beyond the first output buffer, so it also covers the repeated attempt in
  // replaceAll.
  const std::vector<Case> cases = {
      {repeated("(1", big), repeated("(1", big)},
      {repeated("(1", big) + ",", omitted},
      {repeated("( +.", big) + " ,", omitted},
      {repeated("quavel_session", big) + " =x", repeated("quavel_session", big) + " =x"},
      {repeated("quavel_session", big) + "=v;w x", "quavel_session=[omitted] x"},
      {repeated("quavel_session;", big) + " quavel_session=abc",
       repeated("quavel_session;", big) + " quavel_session=[omitted]"},
      {repeated("x ", big) + "=", omitted},
      {repeated("token ", big), repeated("token ", big)},
      {repeated("123456 ", big - 1), ""},  // filled in below from the reference
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto got = sanitizeDiagnosticText(c.in, {});
    // An empty `out` means that no literal expectation is given; that row is checked against the
    // reference below.
    if (!c.out.empty()) {
      EXPECT_EQ(got, c.out);
    }
    // Leaves the "x ", "token " and digit rows for the reference; the others have the shapes on
    // which it rescans the line.
    if (c.in.size() < 40000 && c.in.find("(1") == std::string::npos && c.in.find("( +") == std::string::npos &&
        c.in.find("quavel_session") == std::string::npos) {
      EXPECT_EQ(got, reference.line(c.in));  // the reference is fast enough on these
    }
  }

  // Lines made of the pieces the patterns care about, in random order.
  const std::vector<std::string> pieces = {"(", "1", ",", " ", "\t", "quavel_session", "_v2", "=", ";", "x", "y",
                                           "\"", ":", "token", "s", "123456", "7", "+", ".", "clientX", "é", "a"};
  // The seed is fixed and the generator's sequence is defined by the standard, so a failing line
  // comes back on the next run.
  std::mt19937 random(20261226);
  for (int n = 0; n < 3000; ++n) {
    std::string line;
    // Between 0 and 59 pieces, so empty lines occur as well. No piece is a line break, which keeps
    // the result a single line for both sides.
    std::size_t count = random() % 60;
    for (std::size_t i = 0; i < count; ++i) line += pieces[random() % pieces.size()];
    // Stops at the first difference and prints the line that caused it.
    ASSERT_EQ(sanitizeDiagnosticText(line, {}), reference.line(line)) << line;
  }
}

// First shows that the text passes unchanged with the default limits, so the later omissions can
// only come from the lowered ones.
TEST(DiagnosticSanitizer, ALineThePatternsGiveUpOnIsDropped) {
  const std::string omitted = "[Sensitive detail omitted]";
  const std::string text = "plain words here\nnothing secret";
  EXPECT_EQ(sanitizeDiagnosticText(text, {}), text);
  DiagnosticPatternLimits noMatching;
  // One step isn't enough to search these lines, so the search ends with an error, not with "no
  // match".
  noMatching.matchLimit = 1;
  EXPECT_EQ(sanitizeDiagnosticText(text, {}, noMatching), omitted + "\n" + omitted);
  DiagnosticPatternLimits noDepth;
  noDepth.depthLimit = 1;
  EXPECT_EQ(sanitizeDiagnosticText(text, {}, noDepth), omitted + "\n" + omitted);
  // An empty line needs no search and stays empty.
  EXPECT_EQ(sanitizeDiagnosticText("\n", {}, noMatching), "\n");
}

class LogTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quavel-logtail-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    auto path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(LogTailTest, ReadsOnlyTheEndInPiecesAndLeavesACutLineOut) {
  // A small log comes back whole.
  EXPECT_EQ(readLogTail(write("small.log", "a\nb\n"), 100), "a\nb\n");
  // A size of 0 ends the read loop in its first round.
  EXPECT_EQ(readLogTail(write("empty.log", ""), 100), "");

  // A large log: just enough whole lines from the end, starting after a break.
  std::string big;
  // The last entries are 24 bytes long, so one 64 KiB piece holds about 2730 of them and a request
  // for 100 lines is met by the first read.
  for (int i = 0; i < 200000; ++i) big += "entry " + std::to_string(i) + " of the log\n";
  auto tail = readLogTail(write("big.log", big), 100);
  EXPECT_LT(tail.size(), 200 * 1024u);
  // Together with the next check: the tail is an unbroken end of the file and starts at the
  // beginning of an entry.
  EXPECT_TRUE(big.ends_with(tail));
  EXPECT_TRUE(tail.starts_with("entry ")) << tail.substr(0, 40);
  EXPECT_GE(std::count(tail.begin(), tail.end(), '\n'), 100);

  // A line longer than the byte limit is never shown without its start (which
  // is where its credential keyword would be).
  std::string cut = "first\ntoken=" + std::string(3 << 20, 'a') + "\nlast line\n";
  // The long line has 3 MiB, the default limit is 1 MiB. The read stops inside it, and the text up
  // to its line break is removed.
  EXPECT_EQ(readLogTail(write("cut.log", cut), 100), "last line\n");
  // Here the last 2 MiB have no break at all, so nothing can be shown.
  EXPECT_EQ(readLogTail(write("cut2.log", cut + std::string(2 << 20, 'b')), 100), "");

  // Bytes that are not UTF-8 count only where they are read.
  EXPECT_THROW(readLogTail(write("bad.log", "ok\n\xFF\n"), 100), std::runtime_error);
  // The bad byte is in the first line, while three lines are found in the last piece. The
  // comparison uses big.log, written earlier in this test.
  EXPECT_EQ(readLogTail(write("early.log", "\xFF\n" + big), 3), readLogTail(dir_ + "/big.log", 3));
}

TEST_F(LogTailTest, PathsThatAreNotRegularFilesFailAtOnce) {
  auto fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The time limit
  // turns such a wait into a failure once the call returns.
  auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(readLogTail(fifo, 10), std::exception);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // A folder can be opened for reading, so it is the file type check that refuses it; the missing
  // path fails in open.
  EXPECT_THROW(readLogTail(dir_, 10), std::exception);
  EXPECT_THROW(readLogTail(dir_ + "/missing", 10), std::exception);
}

TEST(DiagnosticReportFile, NameAndAtomicSave) {
  std::tm civil{};
  civil.tm_year = 2026 - 1900;
  // Months count from 0, so 8 is September and appears as 09.
  civil.tm_mon = 8;
  civil.tm_mday = 14;
  civil.tm_hour = 9;
  civil.tm_min = 5;
  // Seconds aren't part of the name, so 59 must neither show nor round the minute up.
  civil.tm_sec = 59;
  EXPECT_EQ(diagnosticReportFileName(civil), "quavel-report-20260914-0905.txt");
  EXPECT_TRUE(diagnosticReportFileName(std::chrono::system_clock::now()).starts_with("quavel-report-20"));

  char tmpl[] = "/tmp/quavel-save-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // Reads raw bytes, so the Korean text is compared exactly as written.
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Hidden names are listed too, so a leftover temporary file, whose name starts with a dot, would
  // show up. Sorting is needed because the directory order is unspecified.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string path = dir + "/" + diagnosticReportFileName(civil);
  saveDiagnosticReportFile(path, "첫 보고서\n");
  EXPECT_EQ(read(path), "첫 보고서\n");
  // The second text is shorter than the first; remains of the old content would show that the file
  // had been overwritten in place.
  saveDiagnosticReportFile(path, "second");
  EXPECT_EQ(read(path), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"quavel-report-20260914-0905.txt"});

  // A target that cannot be replaced (a folder) or a missing folder fails and
  // leaves nothing behind.
  std::filesystem::create_directory(dir + "/taken");
  // The temporary file is written completely and the rename onto a folder then fails, which
  // exercises the late clean-up. The next call fails earlier, when the temporary file is created.
  EXPECT_THROW(saveDiagnosticReportFile(dir + "/taken", "x"), std::system_error);
  EXPECT_THROW(saveDiagnosticReportFile(dir + "/missing/report.txt", "x"), std::system_error);
  EXPECT_EQ(entries(), (std::vector<std::string>{"quavel-report-20260914-0905.txt", "taken"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/taken"));
  std::filesystem::remove_all(dir);
}

// Stands in for the network: it stores the arguments in call order and succeeds at once.
class FakeUploader final : public DiagnosticUploading {
 public:
  asio::awaitable<void> upload(std::string bytes, std::string url) override {
    uploads.emplace_back(std::move(bytes), std::move(url));
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> uploads;
};

// Wraps a fixed text as a provider. The coroutine reads `v` from the lambda, so the std::function
// holding it must live until the call has finished.
DiagnosticReportBuilder::TextProvider text(std::string v) {
  return [v]() -> asio::awaitable<std::string> { co_return v; };
}

// A named coroutine: g++ 12 destroys by-value parameters of lambda coroutines twice.
asio::awaitable<std::string> logText(bool readable, std::string log) {
  // Thrown inside the coroutine, so the error appears when the builder awaits the result, not when
  // it calls readLog.
  if (!readable) throw std::runtime_error("missing");
  co_return log;
}

class BuilderTest : public ::testing::Test {
 protected:
  // Builds a builder with fixed texts. The two secrets overlap on purpose: one contains the other.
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
    // Captures the fixture to note the path, before the outcome is known, so failed reads are
    // counted as well.
    p.readLog = [this, log, logReadable](std::string path) {
      readPaths.push_back(std::move(path));
      return logText(logReadable, log);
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
  // The second newline puts an empty line after each entry; those must not use up the limit.
  for (int i = 1; i <= 150; ++i) log += "line " + std::to_string(i) + "\n\n";
  log += "code tok654321en\r\n";
  // The builder is a temporary, but it lives to the end of the full expression and so through the
  // whole await.
  auto report = await(io, make(log, 100)->build());
  std::string expectedLogs;
  // There are 150 numbered lines and the code line, 151 non-empty ones. A limit of 100 drops the
  // first 51, leaving 52 to 150 and the code line.
  for (int i = 52; i <= 150; ++i) expectedLogs += "line " + std::to_string(i) + "\n";
  expectedLogs += "code [redacted]";
  EXPECT_EQ(report.text,
            "App version:\n1.2.3\n\nmacOS version:\nDebian GNU/Linux 12 (bookworm)\n\nPermissions:\n"
            "screen recording: granted; accessibility: granted\n\nNetwork interfaces:\nbr0 192.168.77.1\n\n"
            "Recent logs:\n" + expectedLogs);
  EXPECT_EQ(readPaths, std::vector<std::string>{"/quavel/test.log"});
}

// Sets only the path and the count, so the constructor supplies the remaining providers, including
// the real file reader.
TEST_F(BuilderTest, TheDefaultReaderTakesTheTailOfARealLog) {
  char tmpl[] = "/tmp/quavel-report-log-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string log;
  for (int i = 1; i <= 100000; ++i) log += "line " + std::to_string(i) + "\n";
  std::ofstream(dir + "/quavel.log") << log;
  DiagnosticReportBuilder::Providers p;
  p.logPath = dir + "/quavel.log";
  p.maxLogLines = 3;
  auto report = await(io, DiagnosticReportBuilder::create(io.get_executor(), uploader, p)->build());
  // The last number, 100000, has six digits and is masked; the five-digit ones before it stay.
  EXPECT_TRUE(report.text.ends_with("Recent logs:\nline 99998\nline 99999\nline [6-digit omitted]")) << report.text;
  std::filesystem::remove_all(dir);
}

TEST_F(BuilderTest, UnreadableOrNoLog) {
  auto missing = await(io, make("", 100, false)->build());
  EXPECT_TRUE(missing.text.ends_with("\n\nRecent logs:\n[Recent logs unavailable]")) << missing.text;
  // A negative count acts as 0: the title remains with nothing below it.
  auto none = await(io, make("x", -5)->build());
  EXPECT_TRUE(none.text.ends_with("\n\nRecent logs:\n")) << none.text;
  // The single entry comes from the first builder, whose reader was called and failed.
  EXPECT_EQ(readPaths.size(), 1u) << "a zero line count must not read the log";
}

TEST_F(BuilderTest, SendsOnlyThePreviewedReportToAnHttpsEndpoint) {
  auto b = make("l", 10);
  DiagnosticReport a{"report A"}, other{"report B"};
  const std::string good = "https://diag.example/upload?x=1";
  // Runs one operation and expects this error with the given kind. An exception of another type
  // isn't caught and fails the test itself.
  auto expectError = [&](asio::awaitable<void> op, DiagnosticReportError::Kind kind) {
    try {
      await(io, std::move(op));
      ADD_FAILURE() << "no error";
    } catch (const DiagnosticReportError& e) {
      EXPECT_EQ(e.kind(), kind) << e.describe();
    }
  };
  using K = DiagnosticReportError::Kind;
  // Nothing has been previewed yet, so a good URL doesn't help.
  expectError(b->send(a, good), K::previewRequired);
  expectError(b->send(a, std::optional<std::string>()), K::endpointNotConfigured);
  expectError(b->send(a, std::optional<std::string>(" \n ")), K::endpointNotConfigured);
  // The rows fail for different reasons: scheme, user, password, fragment, empty host, missing
  // scheme or no URL at all. Since there is still no preview, they also show that the URL is
  // checked before it.
  for (const char* bad : {"http://diag.example/", "https://user@diag.example/", "https://u:p@diag.example/",
                          "https://diag.example/#frag", "https:///nohost", "diag.example/upload", "ftp://diag.example/",
                          "not a url"}) {
    SCOPED_TRACE(bad);
    // The explicit std::string picks the overload for a plain URL.
    expectError(b->send(a, std::string(bad)), K::invalidEndpoint);
  }
  // From here on the previewed report is "report A"; the next check shows that another text is
  // still refused.
  EXPECT_EQ(await(io, b->redactedText(a)), "report A");
  expectError(b->send(other, good), K::previewRequired);
  await(io, b->send(a, good));
  // Sending the same report twice works, because a preview isn't used up by an upload.
  await(io, b->send(a, std::optional<std::string>("HTTPS://diag.example/upload")));
  // Exactly the two good calls reached the uploader; the rejected ones left no entry.
  ASSERT_EQ(uploader->uploads.size(), 2u);
  EXPECT_EQ(uploader->uploads[0], (std::pair<std::string, std::string>{"report A", good}));
  // The URL is delivered as given, with its upper-case scheme.
  EXPECT_EQ(uploader->uploads[1].second, "HTTPS://diag.example/upload");
}

}  // namespace
}  // namespace quavel
