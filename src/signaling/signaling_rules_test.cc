// The signaling server's pure rules: the address rule, cookie lookup, the two
// request bodies, redaction, request reading limits, frame reading and the
// packaged resource layout.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "signaling/http_request.h"
#include "signaling/http_routes.h"
#include "signaling/native_resources.h"
#include "signaling/signaling_types.h"
#include "signaling/websocket_frame.h"
#include "signaling/signaling_test_support.h"

namespace quavel {
namespace {

namespace http = signaling_http;
namespace fs = std::filesystem;

// The first number must lie between 1 and 223, which lets loopback and link-local addresses
// through but refuses 0.x and everything from 224 up. Each part must be plain ASCII digits without
// a leading zero, sign or space, so one address has only one accepted spelling.
TEST(SignalingAddressRule, AcceptsExactlyCanonicalUnicastQuads) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3.4", true},          {"10.0.0.1", true},      {"223.255.255.255", true}, {"127.0.0.1", true},
      {"169.254.1.1", true},      {"0.1.2.3", false},      {"224.0.0.1", false},      {"255.255.255.255", false},
      {"01.2.3.4", false},        {"1.2.3", false},        {"1.2.3.4.", false},       {"1..3.4", false},
      {"256.1.1.1", false},       {"1.2.3.0004", false},   {"1.2.3. 4", false},       {"1.2.3.\xd9\xa4", false},
      {"", false},                {"1.2.3.+4", false},     {"1.2.3.4.5", false},      {"1.00.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExplicitUnicastIPv4(c.text), c.ok) << c.text;
}

// An error that carries a payload is described as its name with the quoted payload in brackets,
// and one without a payload as the bare name.
TEST(SignalingTypes, EndpointTextsAndErrorForms) {
  Endpoint e{"192.168.2.1", 8766};
  EXPECT_EQ(e.authority(), "192.168.2.1:8766");
  EXPECT_EQ(e.origin(), "http://192.168.2.1:8766");
  EXPECT_EQ(describe(SignalingError::bindFailed("Address already in use")), "bindFailed(\"Address already in use\")");
  EXPECT_EQ(describe(SignalingError::missingResource("/")), "missingResource(\"/\")");
  EXPECT_EQ(describe(SignalingError::helloNotSent()), "helloNotSent");
}

// Fills in the header fields only, so the cookie rules are tested without going through the
// request parser.
HttpRequest withFields(std::vector<std::pair<std::string, std::string>> fields) {
  HttpRequest r;
  r.fields = std::move(fields);
  return r;
}

// The port is part of the cookie name, so a cookie for 8767 is not found when 8766 is asked for. A
// name that occurs twice gives no token, even when both values agree and whether the two sit in
// one header or in two. An empty value is still a found token, which differs from no token at all.
TEST(SignalingCookie, LookupRules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> token;
  } cases[] = {
      {{{"Cookie", "quavel_session_8766=abc"}}, "abc"},
      {{{"cookie", "a=1; quavel_session_8766=abc; b=2"}}, "abc"},
      {{{"Cookie", "  quavel_session_8766=abc  "}}, "abc"},
      {{{"Cookie", "\xe3\x80\x80quavel_session_8766=abc\xc2\xa0"}}, "abc"},  // Unicode space separators
      {{{"Cookie", "quavel_session_8766 =abc"}}, std::nullopt},              // space before "="
      {{{"Cookie", "quavel_session_8766=a=b"}}, "a=b"},
      {{{"Cookie", "quavel_session_8766="}}, ""},
      {{{"Cookie", "quavel_session_8767=abc"}}, std::nullopt},
      {{{"Cookie", "QUAVEL_SESSION_8766=abc"}}, std::nullopt},
      {{{"Cookie", "quavel_session_8766=abc; quavel_session_8766=abc"}}, std::nullopt},
      {{{"Cookie", "quavel_session_8766=abc"}, {"Cookie", "quavel_session_8766=def"}}, std::nullopt},
      {{{"Cookie", "x=1"}, {"Cookie", "quavel_session_8766=def"}}, "def"},
      {{{"Cookie", ";;quavel_session_8766=abc;;"}}, "abc"},
  };
  // On failure the message shows only the first Cookie header of the case.
  for (const auto& c : cases) {
    EXPECT_EQ(http::sessionCookie(withFields(c.fields), 8766), c.token) << c.fields.front().second;
  }
}

// The body must be an object with "code" as its only key, holding a string of 1 to 64 characters.
// Spaces inside the string are kept as sent.
TEST(SignalingBodies, PairCodeShape) {
  // One length on each side of the limit: 64 characters are accepted and 65 are refused.
  std::string sixtyFour(64, '7'), sixtyFive(65, '7');
  struct Case {
    std::string body;
    std::optional<std::string> code;
  } cases[] = {
      {R"({"code":"123456"})", "123456"},
      {R"({"code":" 12 "})", " 12 "},  // the gate decides, not the route
      {R"({"code":")" + sixtyFour + "\"}", sixtyFour},
      {R"({"code":")" + sixtyFive + "\"}", std::nullopt},
      {R"({"code":""})", std::nullopt},
      {R"({"code":123456})", std::nullopt},
      {R"({"code":"1","x":1})", std::nullopt},
      {R"(["123456"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::decodePairCode(c.body), c.code) << c.body;
}

TEST(SignalingBodies, ClientLogShapeAndFiltering) {
  // The raw string leaves the escapes for the JSON decoder, so the tab, line feed and delete
  // characters exist only after decoding and are removed then.
  auto ok = http::decodeClientLog(R"({"level":"warn","message":"a\tb\nc\u007fd\u0085e"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "warn");
  // The literal is split because a hex escape takes in every hex digit that follows, and the "e"
  // would become part of it.
  EXPECT_EQ(ok->second, "abcd\xc2\x85" "e");  // C1 controls stay
  const char* refused[] = {
      R"({"level":"WARN","message":"x"})", R"({"level":"trace","message":"x"})", R"({"level":"info"})",
      R"({"level":"info","message":1})",   R"({"level":"info","message":"x","extra":1})", R"("x")",
  };
  for (auto body : refused) EXPECT_FALSE(http::decodeClientLog(body)) << body;
  // The text around the message takes 29 bytes, so the body is 4,109 bytes long, 13 over the
  // limit.
  std::string longMessage = R"({"level":"info","message":")" + std::string(4080, 'm') + "\"}";
  EXPECT_FALSE(http::decodeClientLog(longMessage));  // over 4,096 bytes in all
}

// An empty secret in the list must be skipped, since it would otherwise match at every position.
TEST(SignalingBodies, RedactionReplacesEverySecretInOrder) {
  EXPECT_EQ(http::redact("code 123456 token abc 123456", {"123456", "", "abc"}),
            "code [redacted] token [redacted] [redacted]");
  // Matches do not overlap: "aa" is found at positions 0 and 2, which gives two replacements and
  // not three.
  EXPECT_EQ(http::redact("aaaa", {"aa"}), "[redacted][redacted]");
}

// Malformed syntax gives 400 and an oversized head gives 431. A head that is still missing its
// blank line is not an error; the parser simply asks for more.
TEST(SignalingRequestReading, LimitsAndStrictness) {
  struct Case {
    std::string bytes;
    HttpRequestParser::Status status;
    int error;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HttpRequestParser::Status::complete, 0},
      {"GET / HTTP/1.1\nHost: a\n\n", HttpRequestParser::Status::failed, 400},  // bare line feeds
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", HttpRequestParser::Status::failed, 400},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", HttpRequestParser::Status::failed, 431},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(17000, 'b') + "\r\n\r\n", HttpRequestParser::Status::failed, 431},
      {"GET / HTTP/1.1\r\nHost: a\r\n", HttpRequestParser::Status::needMore, 0},
  };
  // Each case gets a new parser and arrives in a single feed; splitting the input is tested
  // separately below.
  for (const auto& c : cases) {
    HttpRequestParser p;
    auto r = p.feed(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.status, c.status) << c.bytes.substr(0, 40);
    EXPECT_EQ(r.errorStatus, c.error) << c.bytes.substr(0, 40);
  }
  std::string many = "GET / HTTP/1.1\r\n";
  // The 65 short fields make a head of only 593 bytes, so it is the number of fields that is
  // refused here, not the size.
  for (int i = 0; i < 65; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  HttpRequestParser p;
  auto r = p.feed(many.data(), many.size());
  EXPECT_EQ(r.status, HttpRequestParser::Status::failed);
  EXPECT_EQ(r.errorStatus, 431);
}

TEST(SignalingRequestReading, HeadLimitCountsEveryByteAndRefusesFolding) {
  HttpLimits limits;
  // Raised far out of the way so that the case with very many fields fails on its size and not on
  // its field count.
  limits.maxHeaderFields = 100000;
  struct Case {
    std::string bytes;
    HttpRequestParser::Status status;
    int error;
  } cases[] = {
      // Exactly at the limit (request line, fields, blank line: 32 bytes besides the
      // value) and one byte over.
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(16384 - 32, 'v') + "\r\n\r\n",
       HttpRequestParser::Status::complete, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(16384 - 31, 'v') + "\r\n\r\n",
       HttpRequestParser::Status::failed, 431},
      // Mostly structure: under a thousand bytes of names and values, yet over the limit.
      {[] {
         // Each line adds 9 bytes although its value is only spaces. The loop stops at 17,008
         // bytes, over the limit of 16,384, so a count of names and values alone would let this
         // head pass.
         std::string h = "GET / HTTP/1.1\r\n";
         while (h.size() < 17000) h += "A:     \r\n";
         return h + "\r\n";
       }(),
       HttpRequestParser::Status::failed, 431},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n two\r\n\r\n", HttpRequestParser::Status::failed, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n\ttwo\r\n\r\n", HttpRequestParser::Status::failed, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: one two\r\n\r\n", HttpRequestParser::Status::complete, 0},
  };
  for (const auto& c : cases) {
    // The verdict must not depend on how the bytes arrive. Pieces of 1 and 7 bytes split line ends
    // and the final blank line across feeds, where a parser that looks at one piece at a time
    // would miss them.
    for (std::size_t piece : {c.bytes.size(), std::size_t(1), std::size_t(7)}) {
      HttpRequestParser p(limits);
      HttpRequestParser::Result r;
      for (std::size_t off = 0; off < c.bytes.size(); off += piece) {
        // The last piece may be shorter than the others, so its length is cut to what is left.
        r = p.feed(c.bytes.data() + off, std::min(piece, c.bytes.size() - off));
        // Stops at the first verdict, so that r holds it and nothing is fed to a parser that has
        // already finished or failed.
        if (r.status != HttpRequestParser::Status::needMore) break;
      }
      EXPECT_EQ(r.status, c.status) << c.bytes.size() << " in pieces of " << piece;
      EXPECT_EQ(r.errorStatus, c.error) << c.bytes.size() << " in pieces of " << piece;
    }
  }
}

// Each head is 12,032 bytes, within the limit alone, but the two together make 24,064. The second
// can pass only if the count starts again from zero.
TEST(SignalingRequestReading, HeadLimitStartsAgainForEachRequest) {
  std::string one = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(12000, 'v') + "\r\n\r\n";
  std::string two = one + one;
  HttpRequestParser p;
  auto r = p.feed(two.data(), two.size());
  ASSERT_EQ(r.status, HttpRequestParser::Status::complete);
  // The parser stops at the end of the first request and reports how far it got. The caller has to
  // feed the rest again, as is done below.
  EXPECT_EQ(r.consumed, one.size());
  // The finished request is taken out before the parser is fed the next one.
  p.take();
  r = p.feed(two.data() + r.consumed, two.size() - r.consumed);
  EXPECT_EQ(r.status, HttpRequestParser::Status::complete);
}

TEST(SignalingRequestReading, PipelinedRequestsComeOutOneByOne) {
  // Nothing separates the body from the next request: Content-Length 3 ends the first one after
  // "abc", and "GET" begins the second.
  std::string two = "POST /pair HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcGET /x?y=1 HTTP/1.1\r\nHost: a\r\n\r\n";
  HttpRequestParser p;
  auto r = p.feed(two.data(), two.size());
  ASSERT_EQ(r.status, HttpRequestParser::Status::complete);
  auto first = p.take();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.body, "abc");
  auto rest = two.substr(r.consumed);
  r = p.feed(rest.data(), rest.size());
  ASSERT_EQ(r.status, HttpRequestParser::Status::complete);
  auto second = p.take();
  // The path leaves out the query, while the target keeps the text exactly as requested.
  EXPECT_EQ(second.path, "/x");
  EXPECT_EQ(second.target, "/x?y=1");
  // The field was sent as "Host" and is found as "host", so lookup ignores case.
  EXPECT_EQ(second.values("host").size(), 1u);
}

// The request counts as complete although none of its 100,000 body bytes has been fed, so a route
// can refuse it without waiting for them. The connection cannot be kept, because the unread body
// would be taken for the next request.
TEST(SignalingRequestReading, DeclaredOversizedBodyIsRefusedUnread) {
  std::string head = "POST /clientlog HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n";
  HttpRequestParser p;
  auto r = p.feed(head.data(), head.size());
  ASSERT_EQ(r.status, HttpRequestParser::Status::complete);
  auto req = p.take();
  EXPECT_TRUE(req.bodyTooLarge);
  EXPECT_FALSE(req.keepAlive);
}

// The size limit is inclusive: 65,536 bytes of text pass and one more is too large. A binary frame
// and a continuation with no message before it are both reported as nonText rather than as errors.
// Control frames may carry at most 125 bytes, so a ping of 126 is a protocol error.
TEST(SignalingFrames, ReaderReportsEachFrameByItsRules) {
  using Kind = WsFrameReader::Item::Kind;
  struct Case {
    std::string bytes;
    Kind kind;
  } cases[] = {
      {testing::clientFrame(0x1, "hi"), Kind::text},
      {testing::clientFrame(0x1, std::string(65536, 'x')), Kind::text},
      {testing::clientFrame(0x1, std::string(65537, 'x')), Kind::tooLarge},
      {testing::clientFrame(0x2, "b"), Kind::nonText},
      {testing::clientFrame(0x0, "c"), Kind::nonText},
      {testing::clientFrame(0x9, "p"), Kind::ping},
      {testing::clientFrame(0x8, std::string("\x03\xe8", 2)), Kind::close},
      {testing::clientFrame(0x8, ""), Kind::close},                              // no code: 1005 inside
      {testing::clientFrame(0x8, std::string("\x03\xed", 2)), Kind::protocolError},  // 1005 on the wire
      {testing::clientFrame(0x3, "r"), Kind::protocolError},                       // reserved opcode
      {testing::clientFrame(0x9, std::string(126, 'p')), Kind::protocolError},   // long control frame
      {std::string("\x81\x02hi", 4), Kind::protocolError},                         // unmasked
      {testing::clientFrame(0x1, "hi").substr(0, 3), Kind::needMore},
  };
  for (const auto& c : cases) {
    // A new reader for each case keeps bytes or skip state left by one frame from affecting the
    // next.
    WsFrameReader reader(65536);
    reader.append(c.bytes);
    EXPECT_EQ(reader.next().kind, c.kind) << c.bytes.size();
  }
}

// An oversized frame is reported as soon as its header shows the length, here after 100 bytes of
// it. The rest is dropped as it arrives, and the next item is the close, not a second report of
// the same frame.
TEST(SignalingFrames, SkippedPayloadStillFindsTheFollowingClose) {
  WsFrameReader reader(65536);
  auto big = testing::clientFrame(0x1, std::string(70000, 'x'));
  reader.append(big.substr(0, 100));
  EXPECT_EQ(reader.next().kind, WsFrameReader::Item::Kind::tooLarge);
  reader.append(big.substr(100));
  // The two bytes are the close code with the high byte first: 0x0f times 256 plus 0xa1 is 3840
  // plus 161, or 4001.
  reader.append(testing::clientFrame(0x8, std::string("\x0f\xa1", 2)));
  auto item = reader.next();
  EXPECT_EQ(item.kind, WsFrameReader::Item::Kind::close);
  EXPECT_EQ(item.closeCode, 4001);
  EXPECT_LT(reader.buffered(), 100u);  // the big payload was never kept
}

// Codes that may be sent come back unchanged, including the whole range 3000 to 4999. 1005 means
// that the peer gave no code and is answered with a normal 1000. Every other value tested here is
// answered with 1002, protocol error.
TEST(SignalingFrames, CloseReplyNeverSendsAReservedCode) {
  struct Case {
    std::uint16_t received, reply;
  } cases[] = {
      {1000, 1000}, {1001, 1001}, {1003, 1003}, {1008, 1008}, {1011, 1011}, {3000, 3000}, {4001, 4001},
      {4999, 4999}, {1005, 1000},  // none sent
      {0, 1002}, {999, 1002}, {1004, 1002}, {1006, 1002}, {1015, 1002}, {1016, 1002}, {2999, 1002}, {5000, 1002},
      {65535, 1002},
  };
  for (const auto& c : cases) EXPECT_EQ(wsCloseReply(c.received), c.reply) << c.received;
}

TEST(SignalingFrames, AcceptKeyOfTheProtocolExample) {
  // The key and its answer are the sample pair from the WebSocket standard, so this checks the
  // hash and the encoding against an outside source.
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(wsValidClientKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(wsValidClientKey("short"));
  // 300 bytes do not fit the 7-bit length, so the second byte is 126 and two more bytes hold the
  // length: 2 + 2 + 300 = 304. There is no mask key, since a server sends its frames unmasked.
  auto frame = wsEncodeFrame(WsOpcode::text, std::string(300, 'a'));
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 126);
  EXPECT_EQ(frame.size(), 304u);
}

// Builds a complete install tree in a temporary folder for each test, which then damages the one
// part it is about. The random folder name keeps tests that run at the same time apart.
class ResourceLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quavel-res-" + testing::ServerRig::randomToken());
    fs::create_directories(root_ / "usr/bin");
    fs::create_directories(root_ / "usr/share/quavel/web");
    // One byte is enough to pass, because the checks refuse only files that are missing,
    // unreadable or empty.
    for (auto name : NativeResources::webAssets) write(std::string(name), "x");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a test reads it. An existing file is replaced.
    std::ofstream(root_ / "usr/share/quavel/web" / name, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(ResourceLayout, InstalledLayoutResolvesFromTheExecutable) {
  auto bundle = NativeResources::bundleForExecutable(root_ / "usr/bin/quavel");
  EXPECT_EQ(bundle.root(), root_ / "usr/share/quavel");
  EXPECT_EQ(NativeResources::asset("app.js", bundle), root_ / "usr/share/quavel/web/app.js");
  // Also through "." and ".." components.
  auto again = NativeResources::bundleForExecutable(root_ / "usr/bin/../bin/./quavel");
  EXPECT_EQ(again.root(), root_ / "usr/share/quavel");
}

TEST_F(ResourceLayout, RefusalsNameWhatIsWrong) {
  // Fails when nothing is thrown as well as when the text differs. Other exception types are not
  // caught here, so they fail the test too.
  auto expectError = [](auto fn, const std::string& text) {
    try {
      fn();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const NativeResources::ResourceError& e) {
      EXPECT_EQ(e.description(), text);
    }
  };
  // The folder is never created, and none is needed: the name is refused before the disk is looked
  // at.
  expectError([&] { NativeResources::bundleForExecutable(root_ / "usr/BIN/quavel"); },
              "Release GUI must run from an installed Quavel (PREFIX/bin/quavel)");
  expectError([&] { NativeResources::packagedBundle(root_ / "nowhere"); },
              "Missing app resource bundle: " + (root_ / "nowhere/share/quavel").string());
  // Two files are bad at once. style.css comes before wallpaper.png in webAssets, so the error has
  // to name the empty file and not the missing one.
  write("style.css", "");
  fs::remove(root_ / "usr/share/quavel/web/wallpaper.png");
  expectError([&] { NativeResources::bundleForExecutable(root_ / "usr/bin/quavel"); },
              "Missing or unreadable app asset: style.css");
  // The file exists and can be read, so the refusal can only come from its absence from the list.
  write("notes.txt", "x");
  expectError([&] { NativeResources::asset("notes.txt", ResourceBundle(root_ / "usr/share/quavel")); },
              "Missing or unreadable app asset: notes.txt");
}

// The same damage that makes packagedBundle() throw is tolerated here: the missing file has no
// route and the empty one is served with an empty body.
TEST_F(ResourceLayout, LoadingSkipsMissingFilesAndKeepsEmptyOnes) {
  fs::remove(root_ / "usr/share/quavel/web/wallpaper.png");
  write("style.css", "");
  auto table = NativeResources::loadWebResources(ResourceBundle(root_ / "usr/share/quavel"));
  EXPECT_FALSE(table.count("/wallpaper.png"));
  // Asserted before the lookup below, because operator[] would add an empty entry for a missing
  // route and the check for an empty body would then pass wrongly.
  ASSERT_TRUE(table.count("/style.css"));
  EXPECT_TRUE(table["/style.css"].data.empty());
  EXPECT_EQ(table["/"].contentType, "text/html; charset=utf-8");
  EXPECT_EQ(table["/quavel-mark.svg"].contentType, "image/svg+xml");
}

}  // namespace
}  // namespace quavel
