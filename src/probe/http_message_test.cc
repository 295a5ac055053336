/*
 * Checks the parser's verdict on byte strings and the exact bytes of responses, without sockets. A
 * table covers requests handed over in one piece, and further tests show that the way the bytes
 * are split changes neither the result nor, beyond a small factor, the work. The helpers build a
 * new HTTPParser for each input, because a parser keeps its buffer and parsed head between calls.
 */
#include "probe/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quavel {
namespace {

// Status of the parser's refusal, 0 for a complete request, -1 for "needs more".
int outcome(const std::string& bytes) {
  // The three possible endings become one number, so a table row can state its expectation as a
  // plain int.
  HTTPParser parser;
  try {
    return parser.append(bytes) ? 0 : -1;
  } catch (const HTTPFailure& failure) {
    return failure.status;
  }
}

// Each extra header must bring its own CR LF; the last CR LF added here is the blank line that
// closes the block.
std::string get(const std::string& extraHeaders = "") {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + extraHeaders + "\r\n";
}

// A GET whose header block, with its closing blank line, is exactly `size` bytes.
std::string blockOfSize(std::size_t size) {
  const std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
  return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

struct ParserCase {
  const char* name;
  std::string bytes;
  int expected;
};

TEST(HTTPParserTest, OrderedChecksRefuseWithTheirStatus) {
  // The NUL row passes a length of 10, because a string built from the bare literal would end at
  // the NUL. The 20-digit length expects 400 and not 413: it fails as a number before the body
  // limit is compared. The row with length 16385 sends no body, which shows that the header alone
  // decides.
  const ParserCase cases[] = {
      {"plain GET", get(), 0},
      {"header block of exactly 8192 bytes", blockOfSize(8192), 0},
      {"header block of 8193 bytes", blockOfSize(8193), 431},
      {"8193 bytes without a blank line", std::string(8193, 'a'), 431},
      {"8192 bytes without a blank line waits", std::string(8192, 'a'), -1},
      {"incomplete header block waits", "GET / HTTP/1.1\r\nHost: x", -1},
      {"tab in a value", get("X-A:\tb\r\n"), 400},
      {"byte 0x7f", get("X-A: b\x7f\r\n"), 400},
      {"byte 0x80", get("X-A: b\x80\r\n"), 400},
      {"NUL byte", get(std::string("X-A: b\0c\r\n", 10)), 400},
      {"two spaces after the method", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"absolute URL target", "GET http://a/ HTTP/1.1\r\n\r\n", 400},
      {"empty method", " / HTTP/1.1\r\n\r\n", 400},
      {"lone LF inside the target", "GET /a\nb HTTP/1.1\r\n\r\n", 400},
      {"lone CR inside a value", get("X-A: b\rc\r\n"), 400},
      {"header without colon", get("X-A b\r\n"), 400},
      {"space before the colon", get("X-A : b\r\n"), 400},
      {"empty header name", get(": b\r\n"), 400},
      {"repeated header in other case", get("host: other\r\n"), 400},
      {"transfer-encoding", get("Transfer-Encoding: chunked\r\n"), 400},
      {"transfer-encoding with a length", "POST /o HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: x\r\n\r\n", 400},
      {"POST without a length", "POST /o HTTP/1.1\r\n\r\n", 411},
      {"POST with length 0", "POST /o HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
      {"GET with length 0", get("Content-Length: 0\r\n"), 0},
      {"GET with length 5", get("Content-Length: 5\r\n") + "abcde", 400},
      {"length 16384", "POST /o HTTP/1.1\r\nContent-Length: 16384\r\n\r\n" + std::string(16384, 'b'), 0},
      {"length 16385", "POST /o HTTP/1.1\r\nContent-Length: 16385\r\n\r\n", 413},
      {"length beyond 64 bits", "POST /o HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"signed length", "POST /o HTTP/1.1\r\nContent-Length: +5\r\n\r\nabcde", 400},
      {"length with inner space", "POST /o HTTP/1.1\r\nContent-Length: 1 0\r\n\r\n", 400},
      {"hexadecimal length", "POST /o HTTP/1.1\r\nContent-Length: 0x5\r\n\r\n", 400},
      {"empty length", "POST /o HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"leading zeros", "POST /o HTTP/1.1\r\nContent-Length: 0005\r\n\r\nabcde", 0},
      {"body still arriving", "POST /o HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", -1},
      {"one byte beyond the body", "POST /o HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdef", 400},
      {"second request behind the first", get() + get(), 400},
  };
  for (const auto& c : cases) {
    // The row name is printed because the loop continues after a failed expectation.
    EXPECT_EQ(outcome(c.bytes), c.expected) << c.name;
  }
}

TEST(HTTPParserTest, RequestKeepsMethodTargetAndTrimmedLowerCaseHeaders) {
  HTTPParser parser;
  const std::string bytes =
      "post /observations?x=1 HTTP/1.1\r\nHOST:   127.0.0.1:80  \r\nContent-Type: Application/JSON\r\n"
      "Content-Length: 0002\r\n\r\n{}";
  // Fed one byte at a time, the request appears only with the last byte.
  std::optional<HTTPRequest> request;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Looks at the result of the previous byte, so a request that appears too early stops the test
    // at once.
    ASSERT_FALSE(request) << "complete before byte " << i;
    request = parser.append(bytes.substr(i, 1));
  }
  ASSERT_TRUE(request);
  // The method keeps its lower case, unlike the header names. The declared length "0002" counts as
  // 2, which matches the two-byte body.
  EXPECT_EQ(request->method, "post");
  EXPECT_EQ(request->path, "/observations?x=1");
  EXPECT_EQ(request->headers.size(), 3u);
  EXPECT_EQ(*request->header("host"), "127.0.0.1:80");
  EXPECT_EQ(*request->header("content-type"), "Application/JSON");
  EXPECT_EQ(std::string(request->body.begin(), request->body.end()), "{}");
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A separate copy, since the parser source keeps its own constant private. Changing just one of
// the two makes the wire test fail.
const std::string kTail =
    "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\n\r\n";

// What the parser makes of `bytes` fed in chunks of `chunk` bytes: the status of a
// refusal, "needs more", or the request's method, target, headers and body.
std::string fedInChunks(const std::string& bytes, std::size_t chunk) {
  HTTPParser parser;
  try {
    // substr() cuts the last chunk to what is left, so the input length need not be a multiple of
    // the chunk size.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      auto request = parser.append(std::string_view(bytes).substr(at, chunk));
      if (request) {
        std::string out = request->method + " " + request->path;
        // The map iterates in name order, so the text does not depend on the order in which the
        // headers arrived.
        for (const auto& [name, value] : request->headers) out += "|" + name + "=" + value;
        out += "|" + std::string(request->body.begin(), request->body.end());
        // Anything after a complete request is refused, as in one chunk.
        if (at + chunk < bytes.size()) parser.append(std::string_view(bytes).substr(at + chunk));
        // Reached only if nothing followed the request: surplus bytes push the buffer past the
        // expected total, and the append() above throws.
        return out;
      }
    }
    return "needs more";
  } catch (const HTTPFailure& failure) {
    return std::to_string(failure.status);
  }
}

TEST(HTTPParserTest, SmallChunksGiveTheSameResultAsOneChunk) {
  const std::string body(300, 'b');
  const std::string post = "POST /observations HTTP/1.1\r\nHost: h\r\nContent-Length: 300\r\n\r\n";
  // The inputs end in all three ways: complete, waiting and refused. The block one byte over the
  // limit is the delicate one. Fed singly, 8192 bytes still wait, and byte 8193 both completes the
  // blank line and passes the limit, so it must give 431 just as one chunk does.
  const std::vector<std::string> inputs = {
      get(),
      post + body,
      post + body.substr(0, 299),
      post + body + "x",
      blockOfSize(HTTPParser::headerLimit),
      blockOfSize(HTTPParser::headerLimit + 1),
      std::string(HTTPParser::headerLimit + 1, 'a'),
      "GET / HTTP/1.1\r\nHost: h\r\n\r",
      "GET / HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 16385\r\n\r\n" + std::string(5000, 'x'),
      "POST / HTTP/1.1\r\n\r\n",
      get() + get(),
  };
  for (const auto& input : inputs) {
    // The result for a single chunk is the reference for the other sizes. 4096 is also the size of
    // HTTPClient's read buffer.
    const std::string whole = fedInChunks(input, input.size());
    // Every chunk size that splits the blank line at each of its positions.
    for (std::size_t chunk : {1, 2, 3, 5, 4096}) {
      EXPECT_EQ(fedInChunks(input, chunk), whole) << "chunk " << chunk << " of " << input.substr(0, 60);
    }
  }
  // The loop would also pass if each input were refused alike, so this confirms that one of them
  // really was parsed.
  EXPECT_EQ(fedInChunks(post + body, 1).substr(0, 18), "POST /observations");
}

TEST(HTTPParserTest, WorkPerReceivedByteStaysConstantWhenFedOneByteAtATime) {
  // The head comes to 8072 bytes, just under the limit, and the whole request to 24456. Searching
  // byte by byte looks at no more than 4 bytes per step, 32278 in all, and parsing adds 8068,
  // which gives 40346 against an allowed 73368. Reading the head again for each body byte would
  // cost over 130 million.
  const std::string head = "POST /observations HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(8000, 'p') +
                           "\r\nContent-Length: 16384\r\n\r\n";
  const std::string bytes = head + std::string(HTTPParser::bodyLimit, ' ');
  HTTPParser parser;
  std::optional<HTTPRequest> request;
  // Each call overwrites the result, so the check below sees what the last byte produced.
  for (char c : bytes) request = parser.append(std::string_view(&c, 1));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body.size(), static_cast<std::size_t>(HTTPParser::bodyLimit));
  // Searching once and parsing the head once: a small multiple of what arrived,
  // not the head re-read for every body byte.
  EXPECT_LE(parser.examinedForTesting(), 3 * bytes.size());
}

TEST(HTTPResponseTest, WireFormIsExact) {
  // The expected strings are written out by hand, so a change in header order, spacing or reason
  // phrase shows up here.
  EXPECT_EQ(text(HTTPResponse{200, "text/css; charset=utf-8", Bytes{'a', 'b'}}.wire()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\nContent-Length: 2" + kTail + "ab");
  // The 13 is the length of {"error":404}.
  EXPECT_EQ(text(HTTPResponse::error(404).wire()),
            "HTTP/1.1 404 Error\r\nContent-Type: application/json\r\nContent-Length: 13" + kTail + "{\"error\":404}");
  // 200 alone gets "OK", so 201 goes out with "Error". An empty body still declares a length of 0.
  EXPECT_EQ(text(HTTPResponse{201, "x", {}}.wire()),
            "HTTP/1.1 201 Error\r\nContent-Type: x\r\nContent-Length: 0" + kTail);
  EXPECT_EQ(kTail.size(), 266u);
}

}  // namespace
}  // namespace quavel
