/*
 * Checks which bodies Observation::validate accepts, which kind of failure each bad body causes,
 * and how an accepted one is written. Most cases start from one valid body and change a single
 * thing, so the outcome can be pinned on that change. The helper check folds the return or the
 * exception into one enum value that a table row can state. The last test covers the way back,
 * from an observation to text and through validate again.
 */
#include "probe/observation.h"

#include <gtest/gtest.h>

#include <functional>

#include "probe/http_message.h"
#include "probe/strict_json.h"

namespace quavel {
namespace {

using Json = nlohmann::json;

const std::string kRun = "6F1D3F8A-2B4C-4D5E-8F90-A1B2C3D4E5F6";

// Returns a new value on each call, so a case can edit its body without affecting the next one. It
// has to stay valid as it stands, since every rejection is attributed to the edit made afterwards.
Json validBody() {
  return Json::parse(R"({"runId":")" + kRun + R"(",
    "viewport":{"innerWidth":1280,"innerHeight":720,"devicePixelRatio":2},
    "fullscreen":{"supported":true,"active":false,"result":"not_requested"},
    "pointer":{"supported":true,"count":3,"last":{"type":"pointerdown:touch","x":10.5,"y":20}},
    "visibility":"visible",
    "timer":{"elapsedMs":1500.25,"frames":90}})");
}

// Keeps the three kinds of failure apart, so a case fails when a body is refused for the wrong
// reason.
enum class Outcome { accepted, rejected422, decodingError, syntaxError };

// Passes kRun as the expected run id, so a body with another id is foreign. An exception of a type
// not caught here leaves the function and fails the test.
Outcome check(const std::string& body) {
  try {
    Observation::validate(body, kRun);
    return Outcome::accepted;
  } catch (const HTTPFailure& failure) {
    return failure.status == 422 ? Outcome::rejected422 : Outcome::accepted;
  } catch (const JSONDecodingError&) {
    return Outcome::decodingError;
  } catch (const JSONSyntaxError&) {
    return Outcome::syntaxError;
  }
}

// One table row: change edits a valid body in place, and expected is what check must then return.
struct Case {
  const char* name;
  std::function<void(Json&)> change;
  Outcome expected;
};

// Limits are tested from both sides where it matters: 128 bytes of visibility pass and 129 fail,
// 64 bytes of type pass and 65 fail, and a count of 0 passes while -1 fails.
TEST(ObservationTest, ValidationTable) {
  const std::string bytes66(66, 'x');
  // Well under 64 when counted in characters but over it in bytes, so this row fails if the limit
  // ever starts counting characters.
  std::string threeByteChars;
  for (int i = 0; i < 22; ++i) threeByteChars += "\xea\xb0\x80";  // 22 characters, 66 bytes
  const Case cases[] = {
      {"valid body", [](Json&) {}, Outcome::accepted},
      {"null last", [](Json& b) { b["pointer"]["last"] = nullptr; }, Outcome::accepted},
      {"last key missing", [](Json& b) { b["pointer"].erase("last"); }, Outcome::rejected422},
      {"extra top-level key", [](Json& b) { b["extra"] = 1; }, Outcome::rejected422},
      {"fourth viewport key", [](Json& b) { b["viewport"]["screenWidth"] = 1; }, Outcome::rejected422},
      {"extra key in last", [](Json& b) { b["pointer"]["last"]["pressure"] = 0; }, Outcome::rejected422},
      {"missing timer key", [](Json& b) { b["timer"].erase("frames"); }, Outcome::rejected422},
      {"viewport null", [](Json& b) { b["viewport"] = nullptr; }, Outcome::rejected422},
      {"timer array", [](Json& b) { b["timer"] = Json::array({1, 2}); }, Outcome::rejected422},
      {"foreign runId", [](Json& b) { b["runId"] = "00000000-0000-4000-8000-000000000000"; }, Outcome::rejected422},
      {"count -1", [](Json& b) { b["pointer"]["count"] = -1; }, Outcome::rejected422},
      {"frames -1", [](Json& b) { b["timer"]["frames"] = -1; }, Outcome::rejected422},
      {"count 0", [](Json& b) { b["pointer"]["count"] = 0; }, Outcome::accepted},
      {"innerWidth 0", [](Json& b) { b["viewport"]["innerWidth"] = 0; }, Outcome::accepted},
      {"innerWidth -0", [](Json& b) { b["viewport"]["innerWidth"] = -0.0; }, Outcome::accepted},
      {"innerWidth -0.5", [](Json& b) { b["viewport"]["innerWidth"] = -0.5; }, Outcome::rejected422},
      {"elapsedMs negative", [](Json& b) { b["timer"]["elapsedMs"] = -1; }, Outcome::rejected422},
      {"x negative", [](Json& b) { b["pointer"]["last"]["x"] = -3; }, Outcome::rejected422},
      {"visibility 128 bytes", [](Json& b) { b["visibility"] = std::string(128, 'v'); }, Outcome::accepted},
      {"visibility 129 bytes", [](Json& b) { b["visibility"] = std::string(129, 'v'); }, Outcome::rejected422},
      {"visibility empty", [](Json& b) { b["visibility"] = ""; }, Outcome::rejected422},
      {"type 64 bytes", [](Json& b) { b["pointer"]["last"]["type"] = std::string(64, 't'); }, Outcome::accepted},
      {"type 65 bytes", [](Json& b) { b["pointer"]["last"]["type"] = std::string(65, 't'); }, Outcome::rejected422},
      {"type empty", [](Json& b) { b["pointer"]["last"]["type"] = ""; }, Outcome::rejected422},
      {"type 22 three-byte characters",
       [&](Json& b) { b["pointer"]["last"]["type"] = threeByteChars; }, Outcome::rejected422},
      {"result entered", [](Json& b) { b["fullscreen"]["result"] = "entered"; }, Outcome::accepted},
      {"result in other case", [](Json& b) { b["fullscreen"]["result"] = "Entered"; }, Outcome::decodingError},
      {"count 2.5", [](Json& b) { b["pointer"]["count"] = 2.5; }, Outcome::decodingError},
      {"count beyond 64 bits", [](Json& b) { b["pointer"]["count"] = 9223372036854775808ull; },
       Outcome::decodingError},
      {"width as string", [](Json& b) { b["viewport"]["innerWidth"] = "1280"; }, Outcome::decodingError},
      {"supported as number", [](Json& b) { b["fullscreen"]["supported"] = 1; }, Outcome::decodingError},
      {"runId as number", [](Json& b) { b["runId"] = 7; }, Outcome::decodingError},
      // Types are decided before bounds: a foreign run with a bad type is a decoding error.
      {"decoding precedes run check",
       [](Json& b) {
         // On its own this edit would give a 422. The bad frames value is decoded before the ids
         // are compared, so it wins.
         b["runId"] = "other";
         b["timer"]["frames"] = "x";
       },
       Outcome::decodingError},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name in the
  // message tells which row failed.
  for (const auto& c : cases) {
    Json body = validBody();
    c.change(body);
    EXPECT_EQ(check(body.dump()), c.expected) << c.name;
  }
}

TEST(ObservationTest, MalformedAndNonObjectTexts) {
  // Well-formed JSON that is not an object gets past the parser and is refused by the key check,
  // hence 422 and not a syntax error.
  EXPECT_EQ(check("[]"), Outcome::rejected422);
  EXPECT_EQ(check("[" + validBody().dump() + "]"), Outcome::rejected422);
  EXPECT_EQ(check("{"), Outcome::syntaxError);
  EXPECT_EQ(check(""), Outcome::syntaxError);
  // A complete object followed by more text is refused too, so the parser has to consume the whole
  // body.
  EXPECT_EQ(check(validBody().dump() + "x"), Outcome::syntaxError);
  // A repeated key could hide a second value from whoever reads the record.
  std::string repeated = validBody().dump();
  // Position 1 is just after the opening brace, so the text now holds "visibility" twice, first
  // "hidden" and later "visible".
  repeated.insert(1, "\"visibility\":\"hidden\",");
  EXPECT_EQ(check(repeated), Outcome::syntaxError);
  // Numbers too large for a double are refused by the reader.
  std::string huge = validBody().dump();
  // The 7 characters of 1500.25 give way to 1e400, beyond the largest double of about 1.8e308. The
  // search relies on the elapsedMs value in validBody being written exactly so.
  huge.replace(huge.find("1500.25"), 7, "1e400");
  EXPECT_EQ(check(huge), Outcome::syntaxError);
}

TEST(ObservationTest, RecordIsWrittenInFieldOrderWithNullLast) {
  Json body = validBody();
  body["pointer"]["last"] = nullptr;
  // The scope is a static member and takes no part in the braces, which fill receivedAt and then
  // observation.
  ObservationRecord record{"2025-03-01T12:34:56Z", Observation::validate(body.dump(), kRun)};
  // Comparing the whole text pins the key order as well as the values. Sizes sent as integers come
  // back as 1280.0 because they are held as doubles, while count and frames stay integers.
  EXPECT_EQ(encodeJSON(record.toJSON(), true),
            R"({"scope":"M1a-diagnostic","receivedAt":"2025-03-01T12:34:56Z","observation":{"runId":")" + kRun +
                R"(","viewport":{"innerWidth":1280.0,"innerHeight":720.0,"devicePixelRatio":2.0},)"
                R"("fullscreen":{"supported":true,"active":false,"result":"not_requested"},)"
                R"("pointer":{"supported":true,"count":3,"last":null},"visibility":"visible",)"
                R"("timer":{"elapsedMs":1500.25,"frames":90}}})");

  Observation withLast = Observation::validate(validBody().dump(), kRun);
  // Set after validation to put a slash into the output, which this encoding writes as \/.
  withLast.pointer.last->type = "a/b";
  const std::string encoded = encodeJSON(withLast.toJSON(), true);
  EXPECT_NE(encoded.find(R"("last":{"type":"a\/b","x":10.5,"y":20.0})"), std::string::npos) << encoded;
  // What is written reads back as the same observation.
  Observation again = Observation::validate(encoded, kRun);
  // The escaped slash must be read back as a plain one.
  EXPECT_EQ(again.pointer.last->type, "a/b");
  EXPECT_EQ(again.timer.frames, 90);
}

}  // namespace
}  // namespace quavel
