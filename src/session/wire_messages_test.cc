/*
 * Pins down both directions of the wire contract by feeding it messages and sorting the results
 * into accepted, refused by a contract rule, or unreadable as JSON. Browser-side tests start from
 * a valid JSON object per type, change one aspect and decode its text; where a JSON object can't
 * express the input, raw text is used instead. Host-side tests start from a valid struct per type
 * and check encoding, refusal without side effects, and reading back. The expected exception type
 * matters as much as the refusal, since several cases differ only in which layer refuses first.
 */
#include "session/wire_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quavel {
namespace {

using nlohmann::json;

// The two refusals stay apart because the tests assert the layer as well as the failure: malformed
// stands for ContractError, readError for WireReadError.
enum class Outcome { ok, malformed, readError };

// Drops the decoded message and keeps only how decoding ended. An exception of another type is not
// caught here, so it fails the running test instead of counting as a refusal.
Outcome decodeOutcome(const std::string& text) {
  try {
    ClientMessage::decode(text);
    return Outcome::ok;
  } catch (const ContractError&) {
    return Outcome::malformed;
  } catch (const WireReadError&) {
    return Outcome::readError;
  }
}

const char* name(Outcome o) { return o == Outcome::ok ? "ok" : o == Outcome::malformed ? "malformed" : "readError"; }

// The generation 3 and seq 7 set here are asserted literally by the field test below, so a change
// to them must be made in both places.
json envelope(const char* type) {
  return json{{"v", 1}, {"type", type}, {"sessionId", "S-1"}, {"peerId", "P-1"}, {"generation", 3}, {"seq", 7}};
}

// Builds the smallest accepted message of a type. A type string outside the branches gets the bare
// envelope, without an error. The viewport numbers mix integer and fractional forms on purpose of
// coverage: 1280 and 720.5 must both read as doubles. The input message uses "down", so it carries
// no scrollDelta; scroll cases have to set both the action and the delta.
json validClient(const std::string& type) {
  json j = envelope(type.c_str());
  if (type == "viewport" || type == "resize") {
    j["widthCSS"] = 1280;
    j["heightCSS"] = 720.5;
    j["dpr"] = 2;
  } else if (type == "answer") {
    j["sdp"] = "v=0";
  } else if (type == "health") {
    j["nonce"] = "N-1";
    j["visible"] = true;
  } else if (type == "input") {
    j["action"] = "down";
    j["x"] = 0.25;
    j["y"] = 0.75;
    j["geometryGeneration"] = 2;
    j["nonce"] = "N-1";
  } else if (type == "reception") {
    j["visible"] = false;
  } else if (type == "ice-candidate") {
    j["candidate"] = "candidate:1 1 udp 1 127.0.0.1 5000 typ host";
    j["sdpMid"] = "0";
    j["sdpMLineIndex"] = 0;
  }
  return j;
}

// Kept by hand: a type added to ClientMessageType is covered by the loops below only once it is
// listed here and given a payload in validClient.
const char* kClientTypes[] = {"viewport", "answer", "health", "resize", "input", "reception", "ice-candidate"};

TEST(ClientMessageTest, EveryValidTypeDecodesWithExactlyItsFields) {
  for (const char* type : kClientTypes) {
    SCOPED_TRACE(type);
    const json j = validClient(type);
    ClientMessage m = ClientMessage::decode(j.dump());
    EXPECT_EQ(rawValue(m.type), type);
    EXPECT_EQ(m.sessionId, "S-1");
    EXPECT_EQ(m.peerId, "P-1");
    EXPECT_EQ(m.generation, 3u);
    EXPECT_EQ(m.seq, 7u);
    // Writing it back gives the same object, key for key.
    json back;
    m.encode(back);
    // The JSON library compares numbers by value across its integer and floating types, so
    // widthCSS sent as 1280 equals the 1280.0 written back from a double. A field lost or added on
    // either side still breaks the equality.
    EXPECT_EQ(back, json::parse(j.dump())) << back.dump();
  }
}

// Every payload key of every type: removed, null, an extra key, a wrong JSON type.
TEST(ClientMessageTest, EveryPayloadKeyMissingNullExtraOrMistyped) {
  for (const char* type : kClientTypes) {
    const json base = validClient(type);
    for (const auto& [key, value] : base.items()) {
      // Envelope keys are left out because their failures are classed differently: a missing or
      // null one is a reading error, while a missing or null payload key is malformed. They have
      // their own test below.
      if (key == "v" || key == "type" || key == "sessionId" || key == "peerId" || key == "generation" ||
          key == "seq")
        continue;
      SCOPED_TRACE(std::string(type) + "." + key);
      json missing = base;
      missing.erase(key);
      EXPECT_EQ(decodeOutcome(missing.dump()), Outcome::malformed) << "missing";
      json null = base;
      null[key] = nullptr;
      EXPECT_EQ(decodeOutcome(null.dump()), Outcome::malformed) << "null";
      json wrong = base;
      // The replacement has to differ in JSON type from the original: strings become a number,
      // while numbers and booleans become a string. The key set stays right, so the refusal can
      // only come from reading the value.
      wrong[key] = value.is_string() ? json(5) : json("five");
      EXPECT_EQ(decodeOutcome(wrong.dump()), Outcome::readError) << "wrong type";
    }
    SCOPED_TRACE(type);
    json extra = base;
    extra["extra"] = 1;
    EXPECT_EQ(decodeOutcome(extra.dump()), Outcome::malformed) << "extra key";
    // A key that belongs to another type fails the key set just the same.
    json foreign = base;
    // "sdp" is foreign to each type except "answer", where it is the payload itself; that type
    // gets "nonce" instead.
    foreign[std::string(type) == "answer" ? "nonce" : "sdp"] = "x";
    EXPECT_EQ(decodeOutcome(foreign.dump()), Outcome::malformed) << "foreign key";
  }
}

// The envelope is the same for all types, so one base type is enough. Missing and null are reading
// errors here, unlike for payload keys.
TEST(ClientMessageTest, EveryEnvelopeKeyMissingNullOrMistyped) {
  const json base = validClient("answer");
  for (const char* key : {"v", "type", "sessionId", "peerId", "generation", "seq"}) {
    SCOPED_TRACE(key);
    json missing = base;
    missing.erase(key);
    EXPECT_EQ(decodeOutcome(missing.dump()), Outcome::readError);
    json null = base;
    null[key] = nullptr;
    EXPECT_EQ(decodeOutcome(null.dump()), Outcome::readError);
    json wrong = base;
    // An array is the wrong type for all six keys, the strings as well as the integers, so no
    // choice per key is needed.
    wrong[key] = json::array();
    EXPECT_EQ(decodeOutcome(wrong.dump()), Outcome::readError);
  }
}

// One edit to a valid message and the outcome it must lead to. The label appears only in failure
// text.
struct TextCase {
  const char* label;
  std::function<void(json&)> change;
  Outcome expect;
};

// Each case edits a fresh valid message, so edits do not add up. EXPECT_EQ lets the remaining
// cases run after a failure; the second decode is evaluated only then, to name the actual outcome.
void runCases(const std::string& type, const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    json j = validClient(type);
    c.change(j);
    EXPECT_EQ(decodeOutcome(j.dump()), c.expect) << type << ": " << c.label << " -> " << name(decodeOutcome(j.dump()));
  }
}

// The range cases separate the integer type from the contract's bound. 2^64-1 fits an unsigned
// 64-bit field, is read, and is then refused as over 2^53-1; seq -1 does not fit an unsigned field
// and fails in reading. v is signed, so its -1 is read and refused by the version rule. "hello" is
// a host type and so unknown in this direction.
TEST(ClientMessageTest, EnvelopeRules) {
  runCases("answer", {
                         {"v 2", [](json& j) { j["v"] = 2; }, Outcome::malformed},
                         {"v 0", [](json& j) { j["v"] = 0; }, Outcome::malformed},
                         {"v -1", [](json& j) { j["v"] = -1; }, Outcome::malformed},
                         {"generation 0", [](json& j) { j["generation"] = 0; }, Outcome::malformed},
                         {"seq 0", [](json& j) { j["seq"] = 0; }, Outcome::malformed},
                         {"seq 2^53", [](json& j) { j["seq"] = 9007199254740992ULL; }, Outcome::malformed},
                         {"seq 2^53-1", [](json& j) { j["seq"] = 9007199254740991ULL; }, Outcome::ok},
                         {"generation 2^53-1", [](json& j) { j["generation"] = 9007199254740991ULL; }, Outcome::ok},
                         {"generation 2^64-1", [](json& j) { j["generation"] = UINT64_MAX; }, Outcome::malformed},
                         {"seq -1", [](json& j) { j["seq"] = -1; }, Outcome::readError},
                         {"empty sessionId", [](json& j) { j["sessionId"] = ""; }, Outcome::malformed},
                         {"empty peerId", [](json& j) { j["peerId"] = ""; }, Outcome::malformed},
                         {"type Viewport", [](json& j) { j["type"] = "Answer"; }, Outcome::readError},
                         {"type unknown", [](json& j) { j["type"] = "hello"; }, Outcome::readError},
                     });
}

// Written as raw text because the spelling of the number is what is tested. A plain conversion in
// the JSON library would turn 7.0 into 7 without complaint, so these cases fail if the strict
// integer check is dropped. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer
// can hold.
TEST(ClientMessageTest, IntegersMustBeWrittenAsIntegers) {
  const std::string base = R"({"v":1,"type":"answer","sessionId":"S","peerId":"P","generation":3,"seq":SEQ,"sdp":"x"})";
  struct Case {
    const char* seq;
    Outcome expect;
  };
  const Case cases[] = {{"7", Outcome::ok},           {"7.0", Outcome::readError}, {"7e0", Outcome::readError},
                        {"0.7e1", Outcome::readError}, {"18446744073709551616", Outcome::readError}};
  for (const auto& c : cases) {
    std::string text = base;
    // The search is case-sensitive, so it finds the placeholder and not the "seq" key before it.
    text.replace(text.find("SEQ"), 3, c.seq);
    EXPECT_EQ(decodeOutcome(text), c.expect) << c.seq;
  }
  EXPECT_EQ(decodeOutcome(R"({"v":1.0,"type":"answer","sessionId":"S","peerId":"P","generation":3,"seq":1,"sdp":"x"})"),
            Outcome::readError);
}

// Needs raw text, since a json object holds each key once and would drop the repeat before
// dumping. One case repeats a payload key, the other an envelope key.
TEST(ClientMessageTest, RepeatedKeyIsMalformedEvenWithEqualValues) {
  EXPECT_EQ(decodeOutcome(R"({"v":1,"type":"answer","sessionId":"S","peerId":"P","generation":3,"seq":1,"sdp":"x","sdp":"x"})"),
            Outcome::malformed);
  EXPECT_EQ(decodeOutcome(R"({"v":1,"v":1,"type":"answer","sessionId":"S","peerId":"P","generation":3,"seq":1,"sdp":"x"})"),
            Outcome::malformed);
}

// Two groups share one outcome: complete JSON values that are not objects, such as [] or null, and
// text that does not parse, such as a trailing comma, single quotes or trailing characters.
TEST(ClientMessageTest, TextThatIsNotAnObjectIsAReadingError) {
  for (const char* text : {"", "[]", "1", "\"answer\"", "null", "{", "{\"v\":1,}", "{\"v\":1} x", "{'v':1}",
                           "{\"v\":NaN}", "\xff\xfe"}) {
    EXPECT_EQ(decodeOutcome(text), Outcome::readError) << text;
  }
  // Invalid UTF-8 inside a string is not JSON text either.
  json j = validClient("answer");
  std::string text = j.dump();
  // The bad bytes go in after dump(), because dump() itself throws on invalid UTF-8. 0xC3 opens a
  // two-byte sequence, but 0x28 is not a continuation byte.
  text.replace(text.find("v=0"), 3, "\xc3\x28x");
  EXPECT_EQ(decodeOutcome(text), Outcome::readError);
}

TEST(ClientMessageTest, ViewportRules) {
  for (const char* type : {"viewport", "resize"}) {
    runCases(type, {
                       {"width 16384", [](json& j) { j["widthCSS"] = 16384; }, Outcome::ok},
                       {"dpr 0.25", [](json& j) { j["dpr"] = 0.25; }, Outcome::ok},
                       {"width 16384.5", [](json& j) { j["widthCSS"] = 16384.5; }, Outcome::malformed},
                       {"height 0.5", [](json& j) { j["heightCSS"] = 0.5; }, Outcome::malformed},
                       {"dpr 0.24", [](json& j) { j["dpr"] = 0.24; }, Outcome::malformed},
                       {"dpr 8.01", [](json& j) { j["dpr"] = 8.01; }, Outcome::malformed},
                       {"key too many", [](json& j) { j["scrollDelta"] = 1; }, Outcome::malformed},
                       {"no dpr", [](json& j) { j.erase("dpr"); }, Outcome::malformed},
                       {"null dpr", [](json& j) { j["dpr"] = nullptr; }, Outcome::malformed},
                       {"dpr string", [](json& j) { j["dpr"] = "2"; }, Outcome::readError},
                   });
  }
  // Raw text again: a json value holding infinity is dumped as null, which would test the null
  // rule and come out as malformed.
  EXPECT_EQ(decodeOutcome(R"({"v":1,"type":"viewport","sessionId":"S","peerId":"P","generation":3,"seq":1,)"
                          R"("widthCSS":1e400,"heightCSS":720,"dpr":2})"),
            Outcome::readError);  // beyond the range of a double: the JSON layer cannot read it
}

// The action cases fix the order of the checks. "swipe" alone has the right key set and fails when
// the action is read; "swipe" with a scrollDelta is malformed, because the key set, in which only
// "scroll" allows a delta, is judged before the action string is.
TEST(ClientMessageTest, InputRulesAndScrollDelta) {
  runCases("input", {
                        {"x 1 y 0", [](json& j) { j["x"] = 1; j["y"] = 0; }, Outcome::ok},
                        {"x 1.0000001", [](json& j) { j["x"] = 1.0000001; }, Outcome::malformed},
                        {"y -0.1", [](json& j) { j["y"] = -0.1; }, Outcome::malformed},
                        {"geometryGeneration 0", [](json& j) { j["geometryGeneration"] = 0; }, Outcome::malformed},
                        {"geometryGeneration 2^53",
                         [](json& j) { j["geometryGeneration"] = 9007199254740992ULL; }, Outcome::malformed},
                        {"empty nonce", [](json& j) { j["nonce"] = ""; }, Outcome::malformed},
                        {"scroll without delta", [](json& j) { j["action"] = "scroll"; }, Outcome::malformed},
                        {"down with delta", [](json& j) { j["scrollDelta"] = 3; }, Outcome::malformed},
                        {"scroll with null delta",
                         [](json& j) { j["action"] = "scroll"; j["scrollDelta"] = nullptr; }, Outcome::malformed},
                        {"unknown action", [](json& j) { j["action"] = "Down"; }, Outcome::readError},
                        {"unknown action with delta",
                         [](json& j) { j["action"] = "swipe"; j["scrollDelta"] = 1; }, Outcome::malformed},
                        {"null action", [](json& j) { j["action"] = nullptr; }, Outcome::malformed},
                    });
  struct Case {
    double in, stored;
  };
  // Out-of-range deltas are clamped to the nearer end rather than refused: 500 is stored as 120
  // and -500 as -120. Values inside the range, and 120 itself, come through unchanged.
  for (const Case c : {Case{500, 120}, Case{-500, -120}, Case{-3.5, -3.5}, Case{120, 120}}) {
    json j = validClient("input");
    j["action"] = "scroll";
    j["scrollDelta"] = c.in;
    ClientMessage m = ClientMessage::decode(j.dump());
    EXPECT_EQ(m.action, PointerAction::scroll);
    // An empty optional never equals a number, so this also proves that the delta was stored.
    EXPECT_EQ(m.scrollDelta, c.stored) << c.in;
  }
  // Clamping applies only to numbers that can be read: -1e999 overflows a double and is refused,
  // not turned into -120.
  EXPECT_EQ(decodeOutcome(R"({"v":1,"type":"input","sessionId":"S","peerId":"P","generation":3,"seq":1,)"
                          R"("action":"scroll","x":0,"y":0,"geometryGeneration":1,"nonce":"n","scrollDelta":-1e999})"),
            Outcome::readError);
  // Every action other than scroll reads without a delta.
  for (const char* action : {"down", "move", "up", "tap", "dblclick", "rightclick"}) {
    json j = validClient("input");
    j["action"] = action;
    EXPECT_EQ(rawValue(*ClientMessage::decode(j.dump()).action), action);
  }
}

// A browser may send an empty sdpMid, while the host direction refuses one (see the host cases
// below). Index -1 fits a 32-bit signed integer and is refused by the range rule; 2^32 does not
// fit and is already a reading error.
TEST(ClientMessageTest, IceCandidateRules) {
  runCases("ice-candidate", {
                                {"empty sdpMid", [](json& j) { j["sdpMid"] = ""; }, Outcome::ok},
                                {"index -1", [](json& j) { j["sdpMLineIndex"] = -1; }, Outcome::malformed},
                                {"index 2^31-1", [](json& j) { j["sdpMLineIndex"] = 2147483647; }, Outcome::ok},
                                {"index 2^32", [](json& j) { j["sdpMLineIndex"] = 4294967296LL; }, Outcome::readError},
                                {"index 1.5", [](json& j) { j["sdpMLineIndex"] = 1.5; }, Outcome::readError},
                                {"empty candidate", [](json& j) { j["candidate"] = ""; }, Outcome::malformed},
                            });
  runCases("answer", {{"empty sdp", [](json& j) { j["sdp"] = ""; }, Outcome::malformed}});
  // The number 1 is not accepted in place of true: a boolean field needs a JSON boolean.
  runCases("health", {{"empty nonce", [](json& j) { j["nonce"] = ""; }, Outcome::malformed},
                      {"visible 1", [](json& j) { j["visible"] = 1; }, Outcome::readError}});
}

// Pads sessionId so the compact text is exactly `bytes` long.
std::string padded(json j, std::size_t bytes) {
  // `bytes` must not be smaller than the unpadded text: the subtraction below is unsigned and
  // would wrap to a huge length.
  const std::size_t base = j.dump().size();
  // Each 'a' needs no escaping and adds exactly one byte to the text, so the difference in size is
  // the number of characters to append.
  j["sessionId"] = j["sessionId"].get<std::string>() + std::string(bytes - base, 'a');
  std::string text = j.dump();
  EXPECT_EQ(text.size(), bytes);
  return text;
}

TEST(ClientMessageTest, ByteLimitsOnRawBytes) {
  EXPECT_EQ(decodeOutcome(padded(validClient("answer"), 65536)), Outcome::ok);
  EXPECT_EQ(decodeOutcome(padded(validClient("answer"), 65537)), Outcome::malformed);
  // Over the limit is refused before parsing: even text that is not JSON is malformed.
  EXPECT_EQ(decodeOutcome(std::string(65537, '{')), Outcome::malformed);
  // At exactly the limit the text reaches the parser. It is a syntax error and not a nesting
  // error, because the second brace stands where a key is expected, so the depth never grows.
  EXPECT_EQ(decodeOutcome(std::string(65536, '{')), Outcome::readError);
  // The candidate alone is short; the whole message is what counts.
  EXPECT_EQ(decodeOutcome(padded(validClient("ice-candidate"), 4096)), Outcome::ok);
  EXPECT_EQ(decodeOutcome(padded(validClient("ice-candidate"), 4097)), Outcome::malformed);
  // Other types may be larger than 4,096 bytes.
  EXPECT_EQ(decodeOutcome(padded(validClient("answer"), 4097)), Outcome::ok);
  // Whitespace counts as bytes too.
  std::string spaced = validClient("ice-candidate").dump();
  // Trailing spaces are valid JSON whitespace, so the message itself stays acceptable and only the
  // count of 4,097 bytes can refuse it.
  spaced.append(4097 - spaced.size(), ' ');
  EXPECT_EQ(decodeOutcome(spaced), Outcome::malformed);
}

// The text is a little over 40,000 bytes, below the 65,536 limit, and its brackets balance, so
// neither size nor syntax refuses it. Without the depth check the array under "sdp" would be a
// wrong type and give a reading error; malformed shows that the depth check came first.
TEST(ClientMessageTest, DeepNestingIsRefusedWithoutBuildingIt) {
  std::string text = R"({"v":1,"type":"answer","sessionId":"S","peerId":"P","generation":3,"seq":1,"sdp":)";
  text += std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_EQ(decodeOutcome(text), Outcome::malformed);
}

// ---- host messages ----

HostMessage hostBase(HostMessageType type) {
  // v keeps its default of 1 and all optional fields stay empty, which on its own is a valid
  // hello.
  HostMessage m;
  m.type = type;
  m.sessionId = "S-1";
  m.peerId = "P-1";
  m.generation = 2;
  m.seq = 1;
  return m;
}

// The first three numbers are requestSeq, geometryGeneration and displayID, as the flat-writing
// test below shows. The negative minX makes sure that a display origin left of zero is accepted.
GeometryPayload geometry() {
  return GeometryPayload{4, 2, 77, LogicalBounds{-1280, 0, 1280, 720}, PixelDimensions{2560, 1440},
                         PixelDimensions{1280, 720}};
}

// Fills exactly the fields a type requires. hello needs none; its geometry is optional and is
// tested separately. The switch has no default, so compilers that warn about unhandled enumerators
// point here when a type is added.
HostMessage validHost(HostMessageType type) {
  HostMessage m = hostBase(type);
  switch (type) {
    case HostMessageType::hello: break;
    case HostMessageType::offer: m.sdp = "v=0"; break;
    case HostMessageType::iceCandidate:
      m.candidate = "candidate:1";
      m.sdpMid = "0";
      m.sdpMLineIndex = 0;
      break;
    case HostMessageType::challenge: m.nonce = "N"; break;
    case HostMessageType::geometry: m.geometry = geometry(); break;
    case HostMessageType::resizeResult:
      m.geometry = geometry();
      m.nextGeneration = 3;
      break;
    case HostMessageType::state: m.blockers = std::vector<std::string>{"health", "viewport"}; break;
    case HostMessageType::error: m.code = "stale"; break;
  }
  return m;
}

// Checks two promises at once: encode throws ContractError, and the target still holds its earlier
// content. The marker key would be gone if encode had reset the object before validating.
bool encodeRefused(const HostMessage& m) {
  json out = json{{"untouched", true}};
  try {
    m.encode(out);
  } catch (const ContractError&) {
    EXPECT_EQ(out, (json{{"untouched", true}})) << "a refused encode wrote something";
    return true;
  }
  return false;
}

TEST(HostMessageTest, ValidMessagesRoundTrip) {
  // Walks the enumerators by value, 0 for hello to 7 for error. The bound must grow with the enum,
  // or a new type is silently left out.
  for (int t = 0; t < 8; ++t) {
    const auto type = static_cast<HostMessageType>(t);
    SCOPED_TRACE(std::string(rawValue(type)));
    HostMessage m = validHost(type);
    const std::string text = m.encodeText();
    // The defaulted operator== compares all the fields, so a value that is dropped, or that turns
    // up in an unrelated field after reading, is caught here.
    EXPECT_EQ(HostMessage::decode(text), m);
    json j = json::parse(text);
    EXPECT_FALSE(j.contains("geometry"));
  }
  // hello is the type whose geometry may be present or absent. The loop covered it without, so
  // this covers it with.
  HostMessage hello = hostBase(HostMessageType::hello);
  hello.geometry = geometry();
  EXPECT_EQ(HostMessage::decode(hello.encodeText()), hello);
}

// The requestSeq of 4 comes from the geometry payload, since the message's own requestSeq is
// empty. generation and geometryGeneration are both 2 here but come from different fields.
TEST(HostMessageTest, GeometryIsWrittenFlat) {
  json j;
  validHost(HostMessageType::resizeResult).encode(j);
  EXPECT_EQ(j, json::parse(R"({"v":1,"type":"resize-result","sessionId":"S-1","peerId":"P-1","generation":2,"seq":1,
    "requestSeq":4,"geometryGeneration":2,"displayID":77,"nextGeneration":3,
    "logicalBounds":{"minX":-1280.0,"minY":0.0,"width":1280.0,"height":720.0},
    "displayPixels":{"width":2560,"height":1440},"encodedPixels":{"width":1280,"height":720}})"));
}

TEST(HostMessageTest, ErrorAndStateWriting) {
  HostMessage err = validHost(HostMessageType::error);
  err.requestSeq = 9;
  json j;
  err.encode(j);
  EXPECT_EQ(j["code"], "stale");
  EXPECT_EQ(j["requestSeq"], 9);
  HostMessage state = validHost(HostMessageType::state);
  // An empty list is a valid state and must appear as [] in the text; a missing list is refused in
  // the cases below.
  state.blockers = std::vector<std::string>{};
  json s;
  state.encode(s);
  EXPECT_TRUE(s["blockers"].is_array());
  EXPECT_TRUE(s["blockers"].empty());
}

// Each case edits a message that is valid for its type, so the edit is the cause of the refusal.
// Invalid UTF-8 must be caught by encode itself: left to the text step, the JSON library would
// throw its own exception type there instead of ContractError. The 4,097-byte candidate breaks a
// limit on the field, apart from the limit on the whole text.
TEST(HostMessageTest, RefusedMessagesWriteNothing) {
  struct Case {
    const char* label;
    HostMessageType type;
    std::function<void(HostMessage&)> change;
  };
  const std::vector<Case> cases = {
      {"v 2", HostMessageType::offer, [](HostMessage& m) { m.v = 2; }},
      {"seq 0", HostMessageType::offer, [](HostMessage& m) { m.seq = 0; }},
      {"seq 2^53", HostMessageType::offer, [](HostMessage& m) { m.seq = maxWireInteger + 1; }},
      {"generation 0", HostMessageType::offer, [](HostMessage& m) { m.generation = 0; }},
      {"empty peerId", HostMessageType::offer, [](HostMessage& m) { m.peerId = ""; }},
      {"error empty code", HostMessageType::error, [](HostMessage& m) { m.code = ""; }},
      {"error no code", HostMessageType::error, [](HostMessage& m) { m.code.reset(); }},
      {"error requestSeq 0", HostMessageType::error, [](HostMessage& m) { m.requestSeq = 0; }},
      {"hello geometry and requestSeq", HostMessageType::hello,
       [](HostMessage& m) { m.geometry = geometry(); m.requestSeq = 3; }},
      {"hello requestSeq only", HostMessageType::hello, [](HostMessage& m) { m.requestSeq = 3; }},
      {"geometry requestSeq", HostMessageType::geometry, [](HostMessage& m) { m.requestSeq = 3; }},
      {"geometry missing", HostMessageType::geometry, [](HostMessage& m) { m.geometry.reset(); }},
      {"bounds width 0", HostMessageType::geometry, [](HostMessage& m) { m.geometry->logicalBounds.width = 0; }},
      {"bounds minX inf", HostMessageType::geometry,
       [](HostMessage& m) { m.geometry->logicalBounds.minX = std::numeric_limits<double>::infinity(); }},
      {"pixel width 0", HostMessageType::geometry, [](HostMessage& m) { m.geometry->displayPixels.width = 0; }},
      {"encoded height 2^53", HostMessageType::geometry,
       [](HostMessage& m) { m.geometry->encodedPixels.height = maxWireInteger + 1; }},
      {"displayID 0", HostMessageType::geometry, [](HostMessage& m) { m.geometry->displayID = 0; }},
      {"resize-result no next", HostMessageType::resizeResult, [](HostMessage& m) { m.nextGeneration.reset(); }},
      {"resize-result next 0", HostMessageType::resizeResult, [](HostMessage& m) { m.nextGeneration = 0; }},
      {"state no list", HostMessageType::state, [](HostMessage& m) { m.blockers.reset(); }},
      {"state empty element", HostMessageType::state,
       [](HostMessage& m) { m.blockers = std::vector<std::string>{"health", ""}; }},
      {"ice empty sdpMid", HostMessageType::iceCandidate, [](HostMessage& m) { m.sdpMid = ""; }},
      {"ice no sdpMid", HostMessageType::iceCandidate, [](HostMessage& m) { m.sdpMid.reset(); }},
      {"ice index -1", HostMessageType::iceCandidate, [](HostMessage& m) { m.sdpMLineIndex = -1; }},
      {"ice empty candidate", HostMessageType::iceCandidate, [](HostMessage& m) { m.candidate = ""; }},
      {"ice candidate 4097", HostMessageType::iceCandidate,
       [](HostMessage& m) { m.candidate = std::string(4097, 'c'); }},
      {"offer empty sdp", HostMessageType::offer, [](HostMessage& m) { m.sdp = ""; }},
      {"offer with nonce", HostMessageType::offer, [](HostMessage& m) { m.nonce = "n"; }},
      {"challenge empty nonce", HostMessageType::challenge, [](HostMessage& m) { m.nonce = ""; }},
      {"challenge with geometry", HostMessageType::challenge, [](HostMessage& m) { m.geometry = geometry(); }},
      {"sdp not UTF-8", HostMessageType::offer, [](HostMessage& m) { m.sdp = "v=0\xff"; }},
  };
  for (const auto& c : cases) {
    HostMessage m = validHost(c.type);
    c.change(m);
    EXPECT_TRUE(encodeRefused(m)) << c.label;
    EXPECT_THROW(m.encodeText(), ContractError) << c.label;
  }
  // A hello with nothing but the envelope is fine.
  EXPECT_FALSE(encodeRefused(hostBase(HostMessageType::hello)));
}

TEST(HostMessageTest, TextLimitsOfTheWriter) {
  HostMessage ice = validHost(HostMessageType::iceCandidate);
  ice.candidate = std::string(4096, 'c');  // a valid candidate, but the whole text is over 4,096 bytes
  EXPECT_THROW(ice.encodeText(), ContractError);
  HostMessage offer = validHost(HostMessageType::offer);
  // The sdp alone fills the limit, so the envelope and the quotes push the text over it. At 60,000
  // characters the same additions still fit.
  offer.sdp = std::string(65536, 's');
  EXPECT_THROW(offer.encodeText(), ContractError);
  offer.sdp = std::string(60000, 's');
  EXPECT_NO_THROW(offer.encodeText());
}

// Null is not handled alike for all optional fields in this direction: an error accepts a null
// requestSeq as absent, while an offer refuses a null nonce or code, keys that do not belong to
// it.
TEST(HostMessageTest, DecodeRules) {
  auto outcome = [](const std::string& text) {
    try {
      HostMessage::decode(text);
      return Outcome::ok;
    } catch (const ContractError&) {
      return Outcome::malformed;
    } catch (const WireReadError&) {
      return Outcome::readError;
    }
  };
  // Holds the envelope without its type and without braces; each case adds both. The type
  // therefore comes last, which also shows that key order does not matter.
  const std::string env = R"("v":1,"sessionId":"S","peerId":"P","generation":1,"seq":1)";
  EXPECT_EQ(outcome("{" + env + R"(,"type":"hello"})"), Outcome::ok);
  EXPECT_EQ(outcome("{" + env + R"(,"type":"offer","sdp":"x","nonce":null})"), Outcome::malformed);
  EXPECT_EQ(outcome("{" + env + R"(,"type":"offer","sdp":"x","code":null})"), Outcome::malformed);
  EXPECT_EQ(outcome("{" + env + R"(,"type":"error","code":"x","requestSeq":null})"), Outcome::ok);
  EXPECT_EQ(outcome("{" + env + R"(,"type":"geometry","requestSeq":1})"), Outcome::malformed);
  EXPECT_EQ(outcome("{" + env + R"(,"type":"ice-candidate","candidate":"c","sdpMid":"","sdpMLineIndex":0})"),
            Outcome::malformed);
  EXPECT_EQ(outcome("{" + env + R"(,"type":"state","blockers":"health"})"), Outcome::readError);
  EXPECT_EQ(outcome("{" + env + R"(,"type":"Hello"})"), Outcome::readError);
  // Blank text would normally be a reading error. Malformed proves that the size is checked before
  // any parsing, as it is for browser messages.
  EXPECT_EQ(outcome(std::string(65537, ' ')), Outcome::malformed);
}

// The conversions go through the to_json and from_json overloads that the library finds by
// argument type. One key too many, one missing, and 1.0 in place of an integer must each be
// refused, although the JSON library's own number conversion would accept the last.
TEST(PeerContextTest, ObjectFormHasExactlyItsKeys) {
  PeerContext p{"S", "P", 4};
  json j = p;
  EXPECT_EQ(j, json::parse(R"({"sessionId":"S","peerId":"P","generation":4})"));
  EXPECT_EQ(j.get<PeerContext>(), p);
  j["extra"] = 1;
  EXPECT_THROW(j.get<PeerContext>(), WireReadError);
  EXPECT_THROW(json::parse(R"({"sessionId":"S","peerId":"P"})").get<PeerContext>(), WireReadError);
  EXPECT_THROW(json::parse(R"({"sessionId":"S","peerId":"P","generation":1.0})").get<PeerContext>(), WireReadError);
}

}  // namespace
}  // namespace quavel
