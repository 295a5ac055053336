/*
 * Converts client and host messages between JSON text and structs and refuses what breaks the
 * contract. Decoding checks the frame size, parses strictly, reads the envelope, compares key
 * names with the list for the message type, then fills the optional members and checks their
 * values. Client checks sit in ClientMessage::decode, while HostMessage::validate serves both
 * directions of host messages. Failures come in two kinds: malformed() for a broken contract rule
 * and readError() for content that cannot be read as expected.
 */
#include "session/wire_messages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

namespace quavel {

using nlohmann::json;

namespace {

// An entry's index is cast to and from ClientMessageType, so the order here must match the
// enumerator values.
constexpr std::array<std::string_view, 7> kClientTypes = {"viewport", "answer",    "health",       "resize",
                                                          "input",    "reception", "ice-candidate"};
// Tied to HostMessageType by index in the same way. A name may occur in both tables, as
// "ice-candidate" does, because each direction looks only in its own.
constexpr std::array<std::string_view, 8> kHostTypes = {"hello",         "offer", "ice-candidate", "challenge",
                                                        "geometry",      "resize-result", "state", "error"};

// The contract nests at most two objects deep; anything deeper is refused before a
// document is built for it.
constexpr std::size_t kMaxDepth = 8;

// Both helpers are marked noreturn, which lets the readers below end in an error call without a
// return statement.
[[noreturn]] void malformed() { throw ContractError::malformed(); }
[[noreturn]] void readError(const std::string& what) { throw WireReadError(what); }

// Strict pre-pass over the raw text: duplicate keys and excessive depth are refused;
// syntax errors are reported as reading errors.
class StrictSax final : public json::json_sax_t {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    stack_.emplace_back(true);
    // The top-level value is level 1, so the ninth nested container is refused. Returning false
    // makes the parser stop at once.
    return stack_.size() <= kMaxDepth || fail(Failure::tooDeep);
  }
  bool key(string_t& k) override {
    auto& keys = stack_.back().keys;
    if (!keys.insert(k).second) return fail(Failure::duplicateKey);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays take a level too, so they count towards the depth and end_array has a matching entry
    // to remove. Their key set stays empty.
    stack_.emplace_back(false);
    return stack_.size() <= kMaxDepth || fail(Failure::tooDeep);
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The message is kept because parseStrictJson reports it after the parser has returned.
    syntaxMessage_ = ex.what();
    return fail(Failure::syntax);
  }

  enum class Failure { none, syntax, duplicateKey, tooDeep };
  Failure failure() const { return failure_; }
  const std::string& syntaxMessage() const { return syntaxMessage_; }

 private:
  struct Level {
    explicit Level(bool) {}
    std::set<std::string> keys;
  };
  bool fail(Failure f) {
    // Keeps the first failure. The false result is what the handlers pass on to stop the parser.
    if (failure_ == Failure::none) failure_ = f;
    return false;
  }
  std::vector<Level> stack_;
  Failure failure_ = Failure::none;
  std::string syntaxMessage_;
};

// Exact, case-sensitive search. The index found doubles as the enumerator value, and an unknown
// name gives nullopt.
template <std::size_t N>
std::optional<std::size_t> indexOf(const std::array<std::string_view, N>& names, std::string_view raw) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == raw) return i;
  return std::nullopt;
}

// Zero is refused, so a counter on the wire starts at 1.
bool inWireRange(std::uint64_t v) { return v >= 1 && v <= maxWireInteger; }
// Both bounds are included; NaN and infinities are refused.
bool finiteIn(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

// Value readers of the JSON layer. nlohmann keeps 1.0 and 1e0 as floats, so an
// integer field accepts only an integer literal.
std::uint64_t readUnsigned(const json& v, const char* key) {
  // The parser stores non-negative integer literals as unsigned, so -1 and 1.0 both end in the
  // error below. A literal too large for 64 bits becomes a float and is refused as well.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  readError(std::string("\"") + key + "\" is not an unsigned integer");
}

std::int64_t readSigned(const json& v, const char* key) {
  // Tested first because is_number_integer() is also true for unsigned values. The limit is
  // compared before the cast, so 9223372036854775808 is refused instead of turning negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      readError(std::string("\"") + key + "\" does not fit a signed integer");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  readError(std::string("\"") + key + "\" is not an integer");
}

std::int32_t readInt32(const json& v, const char* key) {
  // Goes through the signed reader, so a fraction is refused there and only the narrower range is
  // left to check.
  std::int64_t s = readSigned(v, key);
  if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max())
    readError(std::string("\"") + key + "\" does not fit a 32-bit integer");
  return static_cast<std::int32_t>(s);
}

double readDouble(const json& v, const char* key) {
  // Integer literals are accepted too, so a coordinate may be written as 1 or 1.0.
  if (v.is_number()) return v.get<double>();
  readError(std::string("\"") + key + "\" is not a number");
}

std::string readString(const json& v, const char* key) {
  if (v.is_string()) return v.get<std::string>();
  readError(std::string("\"") + key + "\" is not a string");
}

bool readBool(const json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>();
  readError(std::string("\"") + key + "\" is not a boolean");
}

// Treats a missing key and a null alike, as reading errors. The result refers into obj, which must
// outlive its use.
const json& requiredValue(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) readError(std::string("missing \"") + key + "\"");
  if (it->is_null()) readError(std::string("null \"") + key + "\"");
  return *it;
}

// True for well-formed UTF-8; the JSON writer cannot put anything else on the wire.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte gives the length and the first bits of the code point.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a lead byte of 0xF8 or more.
      return false;
    }
    // The sequence is cut off by the end of the text; checking here keeps the loop below within
    // the buffer.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes 0xE9.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. C0 80 decodes to 0, which
    // needs one byte, and ED A0 80 decodes to U+D800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The members have no initial values; readEnvelope assigns each one before returning.
template <class Type>
struct Envelope {
  std::int64_t v;
  Type type;
  std::string sessionId;
  std::string peerId;
  std::uint64_t generation;
  std::uint64_t seq;
};

// Reads types only and leaves ranges to envelopeValid. The order of the reads decides which error
// is reported when several members are wrong.
template <class Type, std::size_t N>
Envelope<Type> readEnvelope(const json& obj, const std::array<std::string_view, N>& typeNames) {
  Envelope<Type> e;
  e.v = readSigned(requiredValue(obj, "v"), "v");
  const std::string typeText = readString(requiredValue(obj, "type"), "type");
  auto index = indexOf(typeNames, typeText);
  if (!index) readError("unknown \"type\"");
  // Valid only because the name tables follow the enumerator order.
  e.type = static_cast<Type>(*index);
  e.sessionId = readString(requiredValue(obj, "sessionId"), "sessionId");
  e.peerId = readString(requiredValue(obj, "peerId"), "peerId");
  e.generation = readUnsigned(requiredValue(obj, "generation"), "generation");
  e.seq = readUnsigned(requiredValue(obj, "seq"), "seq");
  return e;
}

bool envelopeValid(std::int64_t v, const std::string& sessionId, const std::string& peerId, std::uint64_t generation,
                   std::uint64_t seq) {
  // Version 1 is the one accepted value, and neither identifier may be empty.
  return v == 1 && !sessionId.empty() && !peerId.empty() && inWireRange(generation) && inWireRange(seq);
}

// The keys a client message must carry beside the envelope, no more and no fewer. The scroll flag
// matters for input alone.
const std::vector<std::string>& clientPayloadKeys(ClientMessageType type, bool scroll) {
  static const std::vector<std::string> viewport = {"widthCSS", "heightCSS", "dpr"};
  static const std::vector<std::string> answer = {"sdp"};
  static const std::vector<std::string> health = {"nonce", "visible"};
  static const std::vector<std::string> input = {"action", "x", "y", "geometryGeneration", "nonce"};
  static const std::vector<std::string> inputScroll = {"action", "x", "y", "geometryGeneration", "nonce",
                                                       "scrollDelta"};
  static const std::vector<std::string> reception = {"visible"};
  static const std::vector<std::string> ice = {"candidate", "sdpMid", "sdpMLineIndex"};
  switch (type) {
    case ClientMessageType::viewport:
    case ClientMessageType::resize: return viewport;
    case ClientMessageType::answer: return answer;
    case ClientMessageType::health: return health;
    case ClientMessageType::input: return scroll ? inputScroll : input;
    case ClientMessageType::reception: return reception;
    case ClientMessageType::iceCandidate: return ice;
  }
  return reception;
}

// Unlike the client lists, these are the keys a host message may carry; validate() decides which
// of them are required.
const std::vector<std::string>& hostPayloadKeys(HostMessageType type) {
  // Built once, on first use, from the shared geometry keys, so a change to those reaches
  // resize-result too.
  static const std::vector<std::string> geometryAndNext = [] {
    auto keys = HostMessage::geometryKeys();
    keys.push_back("nextGeneration");
    return keys;
  }();
  static const std::vector<std::string> offer = {"sdp"};
  static const std::vector<std::string> ice = {"candidate", "sdpMid", "sdpMLineIndex"};
  static const std::vector<std::string> challenge = {"nonce"};
  static const std::vector<std::string> state = {"blockers"};
  static const std::vector<std::string> error = {"code", "requestSeq"};
  switch (type) {
    case HostMessageType::hello:
    case HostMessageType::geometry: return HostMessage::geometryKeys();
    case HostMessageType::offer: return offer;
    case HostMessageType::iceCandidate: return ice;
    case HostMessageType::challenge: return challenge;
    case HostMessageType::resizeResult: return geometryAndNext;
    case HostMessageType::state: return state;
    case HostMessageType::error: return error;
  }
  return error;
}

bool contains(const std::vector<std::string>& keys, const std::string& k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

bool geometryValid(const GeometryPayload& g) {
  const auto& b = g.logicalBounds;
  // The origin needs only to be finite, so negative minX and minY pass, while width and height
  // must be greater than zero.
  return inWireRange(g.requestSeq) && inWireRange(g.geometryGeneration) && inWireRange(g.displayID) &&
         inWireRange(g.displayPixels.width) && inWireRange(g.displayPixels.height) &&
         inWireRange(g.encodedPixels.width) && inWireRange(g.encodedPixels.height) && std::isfinite(b.minX) &&
         std::isfinite(b.minY) && std::isfinite(b.width) && std::isfinite(b.height) && b.width > 0 && b.height > 0;
}

// Counts bytes, not characters. The complete frame is held to the same limit separately.
bool candidateBytesValid(const std::string& c) { return !c.empty() && c.size() <= HostMessage::maxICEFrameBytes; }

void requireExactKeys(const json& j, std::initializer_list<const char*> keys, const char* what) {
  if (!j.is_object()) readError(std::string(what) + " is not an object");
  // The listed names are distinct, so an equal count with each name present means the sets are
  // identical. A misfit here is a reading error, not a contract error.
  if (j.size() != keys.size()) readError(std::string(what) + " has other keys than its fields");
  for (const char* k : keys)
    if (!j.contains(k)) readError(std::string(what) + " lacks \"" + k + "\"");
}

}  // namespace

// Indexes without a bounds check, so the argument must be a real enumerator.
std::string_view rawValue(ClientMessageType type) { return kClientTypes[static_cast<std::size_t>(type)]; }
std::string_view rawValue(HostMessageType type) { return kHostTypes[static_cast<std::size_t>(type)]; }

std::optional<ClientMessageType> clientMessageTypeFromRaw(std::string_view raw) {
  if (auto i = indexOf(kClientTypes, raw)) return static_cast<ClientMessageType>(*i);
  return std::nullopt;
}

std::optional<HostMessageType> hostMessageTypeFromRaw(std::string_view raw) {
  if (auto i = indexOf(kHostTypes, raw)) return static_cast<HostMessageType>(*i);
  return std::nullopt;
}

json parseStrictJson(std::string_view bytes) {
  StrictSax sax;
  // The return value can be ignored because the handler records why it stopped. The last argument
  // demands that nothing but whitespace follows the document.
  json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::detail::input_format_t::json, true);
  // The failing cases need no break, since both error helpers throw.
  switch (sax.failure()) {
    case StrictSax::Failure::none: break;
    case StrictSax::Failure::syntax: readError(sax.syntaxMessage());
    case StrictSax::Failure::duplicateKey:
    case StrictSax::Failure::tooDeep: malformed();
  }
  // A second pass builds the document. The first is needed because json::parse accepts repeated
  // keys without complaint.
  return json::parse(bytes.begin(), bytes.end());
}

// ---- object forms ----

void to_json(json& j, const LogicalBounds& b) {
  j = json{{"minX", b.minX}, {"minY", b.minY}, {"width", b.width}, {"height", b.height}};
}

void from_json(const json& j, LogicalBounds& b) {
  // After this check the at() calls below cannot miss a key.
  requireExactKeys(j, {"minX", "minY", "width", "height"}, "logicalBounds");
  b.minX = readDouble(j.at("minX"), "minX");
  b.minY = readDouble(j.at("minY"), "minY");
  b.width = readDouble(j.at("width"), "width");
  b.height = readDouble(j.at("height"), "height");
}

void to_json(json& j, const PixelDimensions& p) { j = json{{"width", p.width}, {"height", p.height}}; }

void from_json(const json& j, PixelDimensions& p) {
  requireExactKeys(j, {"width", "height"}, "pixel size");
  p.width = readUnsigned(j.at("width"), "width");
  p.height = readUnsigned(j.at("height"), "height");
}

void to_json(json& j, const GeometryPayload& g) {
  // The nested bounds and pixel sizes are converted by their own to_json overloads above.
  j = json{{"requestSeq", g.requestSeq},     {"geometryGeneration", g.geometryGeneration},
           {"displayID", g.displayID},       {"logicalBounds", g.logicalBounds},
           {"displayPixels", g.displayPixels}, {"encodedPixels", g.encodedPixels}};
}

// Checks shape and types only; a zero id or negative width passes here and is caught by
// geometryValid.
void from_json(const json& j, GeometryPayload& g) {
  requireExactKeys(j, {"requestSeq", "geometryGeneration", "displayID", "logicalBounds", "displayPixels",
                       "encodedPixels"},
                   "geometry");
  g.requestSeq = readUnsigned(j.at("requestSeq"), "requestSeq");
  g.geometryGeneration = readUnsigned(j.at("geometryGeneration"), "geometryGeneration");
  g.displayID = readUnsigned(j.at("displayID"), "displayID");
  from_json(j.at("logicalBounds"), g.logicalBounds);
  from_json(j.at("displayPixels"), g.displayPixels);
  from_json(j.at("encodedPixels"), g.encodedPixels);
}

void to_json(json& j, const PeerContext& p) {
  j = json{{"sessionId", p.sessionId}, {"peerId", p.peerId}, {"generation", p.generation}};
}

void from_json(const json& j, PeerContext& p) {
  requireExactKeys(j, {"sessionId", "peerId", "generation"}, "peer");
  p.sessionId = readString(j.at("sessionId"), "sessionId");
  p.peerId = readString(j.at("peerId"), "peerId");
  p.generation = readUnsigned(j.at("generation"), "generation");
}

// ---- ClientMessage ----

ClientMessage ClientMessage::decode(std::string_view bytes) {
  // Checked before parsing, so an oversized frame costs no parse.
  if (bytes.size() > HostMessage::maxFrameBytes) malformed();
  const json obj = parseStrictJson(bytes);
  if (!obj.is_object()) readError("top level is not an object");

  auto env = readEnvelope<ClientMessageType>(obj, kClientTypes);
  // The envelope is judged before the payload, so a wrong version is reported ahead of any payload
  // problem.
  if (!envelopeValid(env.v, env.sessionId, env.peerId, env.generation, env.seq)) malformed();

  // Only a readable "scroll" action brings "scrollDelta" into the key set; this
  // look-ahead never refuses the message by itself.
  bool scroll = false;
  if (env.type == ClientMessageType::input) {
    auto it = obj.find("action");
    scroll = it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == "scroll";
  }
  const auto& payload = clientPayloadKeys(env.type, scroll);
  // Same count, allowed names and no duplicates together prove an exact key set. Plain input has 6
  // + 5 = 11 members and a scroll input 12.
  if (obj.size() != HostMessage::envelopeKeys().size() + payload.size()) malformed();
  for (const auto& [key, value] : obj.items()) {
    if (!contains(HostMessage::envelopeKeys(), key) && !contains(payload, key)) malformed();
  }
  for (const auto& key : payload) {
    // at() cannot throw, as the key set is already known to be exact. Null is refused here,
    // whereas HostMessage::decode takes it as absent.
    if (obj.at(key).is_null()) malformed();
  }

  ClientMessage m;
  m.v = env.v;
  m.type = env.type;
  m.sessionId = std::move(env.sessionId);
  m.peerId = std::move(env.peerId);
  m.generation = env.generation;
  m.seq = env.seq;

  // Returns nullptr for a key that the type does not carry, so one list of reads serves every
  // message type.
  auto find = [&obj](const char* key) -> const json* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  if (auto* v = find("widthCSS")) m.widthCSS = readDouble(*v, "widthCSS");
  if (auto* v = find("heightCSS")) m.heightCSS = readDouble(*v, "heightCSS");
  if (auto* v = find("dpr")) m.dpr = readDouble(*v, "dpr");
  if (auto* v = find("sdp")) m.sdp = readString(*v, "sdp");
  if (auto* v = find("candidate")) m.candidate = readString(*v, "candidate");
  if (auto* v = find("sdpMid")) m.sdpMid = readString(*v, "sdpMid");
  if (auto* v = find("sdpMLineIndex")) m.sdpMLineIndex = readInt32(*v, "sdpMLineIndex");
  if (auto* v = find("nonce")) m.nonce = readString(*v, "nonce");
  if (auto* v = find("visible")) m.visible = readBool(*v, "visible");
  if (auto* v = find("action")) {
    // An action outside the known set is a reading error, in contrast to the range checks further
    // down.
    auto action = pointerActionFromRaw(readString(*v, "action"));
    if (!action) readError("unknown \"action\"");
    m.action = *action;
  }
  if (auto* v = find("x")) m.x = readDouble(*v, "x");
  if (auto* v = find("y")) m.y = readDouble(*v, "y");
  if (auto* v = find("scrollDelta")) m.scrollDelta = readDouble(*v, "scrollDelta");
  // The switch below has no range check for the scroll delta; it is passed through the clamp
  // instead.
  m.scrollDelta = InputPolicy::clampScrollDelta(m.scrollDelta);
  if (auto* v = find("geometryGeneration")) m.geometryGeneration = readUnsigned(*v, "geometryGeneration");

  // The optionals can be dereferenced without a test because the exact key set and the reads above
  // filled those the type needs.
  switch (m.type) {
    case ClientMessageType::viewport:
    case ClientMessageType::resize:
      if (!finiteIn(*m.widthCSS, 1, DisplaySpec::maxCSSSide) || !finiteIn(*m.heightCSS, 1, DisplaySpec::maxCSSSide) ||
          !finiteIn(*m.dpr, DisplaySpec::minDPR, DisplaySpec::maxDPR))
        malformed();
      break;
    case ClientMessageType::answer:
      if (m.sdp->empty()) malformed();
      break;
    case ClientMessageType::health:
      if (m.nonce->empty()) malformed();
      break;
    case ClientMessageType::input:
      // Coordinates are fractions, with 0 and 1 themselves allowed.
      if (!finiteIn(*m.x, 0, 1) || !finiteIn(*m.y, 0, 1) || !inWireRange(*m.geometryGeneration) || m.nonce->empty())
        malformed();
      break;
    case ClientMessageType::reception: break;
    case ClientMessageType::iceCandidate:
      // An empty sdpMid passes in this direction, while HostMessage::validate refuses one.
      if (!candidateBytesValid(*m.candidate) || *m.sdpMLineIndex < 0) malformed();
      break;
  }
  // The smaller limit applies to the raw frame, whitespace included, and can be tested only once
  // the type is known.
  if (m.type == ClientMessageType::iceCandidate && bytes.size() > HostMessage::maxICEFrameBytes) malformed();
  return m;
}

// Writes whatever is set without checking it, unlike HostMessage::encode, so a message filled in
// by hand may be refused by decode.
void ClientMessage::encode(json& to) const {
  json out = json::object();
  out["v"] = v;
  out["type"] = std::string(rawValue(type));
  out["sessionId"] = sessionId;
  out["peerId"] = peerId;
  out["generation"] = generation;
  out["seq"] = seq;
  if (widthCSS) out["widthCSS"] = *widthCSS;
  if (heightCSS) out["heightCSS"] = *heightCSS;
  if (dpr) out["dpr"] = *dpr;
  if (sdp) out["sdp"] = *sdp;
  if (candidate) out["candidate"] = *candidate;
  if (sdpMid) out["sdpMid"] = *sdpMid;
  if (sdpMLineIndex) out["sdpMLineIndex"] = *sdpMLineIndex;
  if (nonce) out["nonce"] = *nonce;
  if (visible) out["visible"] = *visible;
  if (action) out["action"] = std::string(rawValue(*action));
  if (x) out["x"] = *x;
  if (y) out["y"] = *y;
  if (geometryGeneration) out["geometryGeneration"] = *geometryGeneration;
  if (scrollDelta) out["scrollDelta"] = *scrollDelta;
  // Anything but an object is replaced. An existing object keeps its other members, and members of
  // the same name are overwritten.
  if (!to.is_object()) to = json::object();
  for (auto& [key, value] : out.items()) to[key] = std::move(value);
}

// ---- HostMessage ----

const std::vector<std::string>& HostMessage::envelopeKeys() {
  static const std::vector<std::string> keys = {"v", "type", "sessionId", "peerId", "generation", "seq"};
  return keys;
}

// Used for the allowed keys, for validate() and for the count in decode(), so it must stay in step
// with GeometryPayload and its JSON form.
const std::vector<std::string>& HostMessage::geometryKeys() {
  static const std::vector<std::string> keys = {"requestSeq",    "geometryGeneration", "displayID",
                                                "logicalBounds", "displayPixels",      "encodedPixels"};
  return keys;
}

void HostMessage::validate() const {
  if (!envelopeValid(v, sessionId, peerId, generation, seq)) malformed();

  // Gathers the names of the members that are set, so one comparison refuses any that do not
  // belong to the type. Geometry counts as its six separate keys.
  std::vector<std::string> present;
  if (sdp) present.push_back("sdp");
  if (candidate) present.push_back("candidate");
  if (sdpMid) present.push_back("sdpMid");
  if (sdpMLineIndex) present.push_back("sdpMLineIndex");
  if (nonce) present.push_back("nonce");
  if (nextGeneration) present.push_back("nextGeneration");
  if (blockers) present.push_back("blockers");
  if (code) present.push_back("code");
  if (requestSeq) present.push_back("requestSeq");
  if (geometry)
    for (const auto& k : geometryKeys()) present.push_back(k);
  const auto& allowed = hostPayloadKeys(type);
  for (const auto& k : present)
    if (!contains(allowed, k)) malformed();

  // Text that is not UTF-8 cannot be written as JSON; refuse it here, before any
  // byte is written, rather than fail in the middle of writing.
  for (const auto* s : {&sessionId, &peerId})
    if (!validUtf8(*s)) malformed();
  for (const auto* s : {&sdp, &candidate, &sdpMid, &nonce, &code})
    if (*s && !validUtf8(**s)) malformed();
  if (blockers)
    for (const auto& b : *blockers)
      if (!validUtf8(b)) malformed();

  switch (type) {
    case HostMessageType::hello:
      // requestSeq is also a geometry key and so passes the name check above; the separate member
      // must be refused here explicitly. Geometry itself is optional in hello.
      if (requestSeq || (geometry && !geometryValid(*geometry))) malformed();
      break;
    case HostMessageType::offer:
      if (!sdp || sdp->empty()) malformed();
      break;
    case HostMessageType::iceCandidate:
      // The name check refuses extra members but not missing ones, so presence is tested before
      // each dereference.
      if (!candidate || !sdpMid || !sdpMLineIndex || !candidateBytesValid(*candidate) || sdpMid->empty() ||
          *sdpMLineIndex < 0)
        malformed();
      break;
    case HostMessageType::challenge:
      if (!nonce || nonce->empty()) malformed();
      break;
    case HostMessageType::geometry:
      if (requestSeq || !geometry || !geometryValid(*geometry)) malformed();
      break;
    case HostMessageType::resizeResult:
      // Needs both the geometry and a nextGeneration in wire range.
      if (requestSeq || !geometry || !geometryValid(*geometry) || !nextGeneration || !inWireRange(*nextGeneration))
        malformed();
      break;
    case HostMessageType::state:
      // The list must be present but may be empty; an empty string inside it is refused.
      if (!blockers) malformed();
      for (const auto& b : *blockers)
        if (b.empty()) malformed();
      break;
    case HostMessageType::error:
      // requestSeq is optional for an error, but when given it must be in wire range.
      if (!code || code->empty() || (requestSeq && !inWireRange(*requestSeq))) malformed();
      break;
  }
}

void HostMessage::encode(json& to) const {
  // Runs before anything is written, so a refused message leaves the target untouched.
  validate();
  json out = json::object();
  out["v"] = v;
  out["type"] = std::string(rawValue(type));
  out["sessionId"] = sessionId;
  out["peerId"] = peerId;
  out["generation"] = generation;
  out["seq"] = seq;
  if (sdp) out["sdp"] = *sdp;
  if (candidate) out["candidate"] = *candidate;
  if (sdpMid) out["sdpMid"] = *sdpMid;
  if (sdpMLineIndex) out["sdpMLineIndex"] = *sdpMLineIndex;
  if (nonce) out["nonce"] = *nonce;
  if (nextGeneration) out["nextGeneration"] = *nextGeneration;
  if (blockers) out["blockers"] = *blockers;
  if (code) out["code"] = *code;
  if (geometry) {
    // Geometry has no key of its own on the wire: its six members are laid out beside the
    // envelope, and requestSeq comes from them.
    json g = *geometry;
    for (auto& [key, value] : g.items()) out[key] = std::move(value);
  } else if (requestSeq) {
    // After validate(), only an error message can reach this with the separate member set.
    out["requestSeq"] = *requestSeq;
  }
  if (!to.is_object()) to = json::object();
  for (auto& [key, value] : out.items()) to[key] = std::move(value);
}

std::string HostMessage::encodeText() const {
  json out;
  encode(out);
  std::string text = out.dump();
  // Measured on the finished text, since escaping can make it longer than the strings it was built
  // from.
  if (text.size() > maxFrameBytes) malformed();
  if (type == HostMessageType::iceCandidate && text.size() > maxICEFrameBytes) malformed();
  return text;
}

HostMessage HostMessage::decode(std::string_view bytes) {
  if (bytes.size() > maxFrameBytes) malformed();
  const json obj = parseStrictJson(bytes);
  if (!obj.is_object()) readError("top level is not an object");
  auto env = readEnvelope<HostMessageType>(obj, kHostTypes);

  const auto& allowed = hostPayloadKeys(env.type);
  // Refuses foreign keys by name even when their value is null. Missing keys are left to
  // validate() at the end.
  for (const auto& [key, value] : obj.items()) {
    if (!contains(envelopeKeys(), key) && !contains(allowed, key)) malformed();
  }

  HostMessage m;
  m.v = env.v;
  m.type = env.type;
  m.sessionId = std::move(env.sessionId);
  m.peerId = std::move(env.peerId);
  m.generation = env.generation;
  m.seq = env.seq;

  // A null payload value counts as absent in this direction.
  auto find = [&obj](const std::string& key) -> const json* {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* v = find("sdp")) m.sdp = readString(*v, "sdp");
  if (auto* v = find("candidate")) m.candidate = readString(*v, "candidate");
  if (auto* v = find("sdpMid")) m.sdpMid = readString(*v, "sdpMid");
  if (auto* v = find("sdpMLineIndex")) m.sdpMLineIndex = readInt32(*v, "sdpMLineIndex");
  if (auto* v = find("nonce")) m.nonce = readString(*v, "nonce");
  if (auto* v = find("nextGeneration")) m.nextGeneration = readUnsigned(*v, "nextGeneration");
  if (auto* v = find("blockers")) {
    if (!v->is_array()) readError("\"blockers\" is not an array");
    std::vector<std::string> list;
    // A null or non-string element is a reading error; empty strings are left to validate().
    for (const auto& e : *v) list.push_back(readString(e, "blockers"));
    m.blockers = std::move(list);
  }
  if (auto* v = find("code")) m.code = readString(*v, "code");

  // For these three types requestSeq belongs to the geometry, and reading it into the separate
  // member would make validate() refuse the message.
  const bool geometryType = env.type == HostMessageType::hello || env.type == HostMessageType::geometry ||
                            env.type == HostMessageType::resizeResult;
  if (!geometryType) {
    if (auto* v = find("requestSeq")) m.requestSeq = readUnsigned(*v, "requestSeq");
  } else {
    std::size_t present = 0;
    for (const auto& k : geometryKeys())
      if (find(k)) ++present;
    if (present != 0) {
      // All or none: five of the six keys are malformed. With none, geometry stays unset, which
      // validate() accepts for hello and refuses for the other two.
      if (present != geometryKeys().size()) malformed();
      GeometryPayload g;
      g.requestSeq = readUnsigned(*find("requestSeq"), "requestSeq");
      g.geometryGeneration = readUnsigned(*find("geometryGeneration"), "geometryGeneration");
      g.displayID = readUnsigned(*find("displayID"), "displayID");
      from_json(*find("logicalBounds"), g.logicalBounds);
      from_json(*find("displayPixels"), g.displayPixels);
      from_json(*find("encodedPixels"), g.encodedPixels);
      m.geometry = g;
    }
  }
  // Also checks the envelope ranges, which this direction has not done until now, so a payload
  // reading error is reported ahead of a bad version.
  m.validate();
  // Tests the received bytes, because validate() sees only the candidate's length and not the size
  // of the frame around it.
  if (m.type == HostMessageType::iceCandidate && bytes.size() > maxICEFrameBytes) malformed();
  return m;
}

}  // namespace quavel
