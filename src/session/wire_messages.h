#pragma once
// The browser-host wire contract: one JSON object per message, both directions.
// Reading is strict: exactly the keys of the message's type, no nulls in a browser
// message, integers in 1 ... maxWireInteger, a repeated key or a fractional/exponent
// form where an integer belongs is refused. A host message is validated before any
// key of it is written, so the host never sends one that breaks the contract.
// All types are plain values, safe to pass between threads.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/display_sizing.h"
#include "session/errors.h"
#include "session/peer_context.h"

namespace quavel {

// The bound of every unsigned integer on the wire and of the gate's generation
// counter: 2^53 - 1, the largest integer a browser's numbers hold exactly.
inline constexpr std::uint64_t maxWireInteger = 9007199254740991ULL;

// A message that could not be read at the JSON layer: not JSON, not an object, a
// missing or null envelope value, a value of the wrong JSON type or out of its
// integer type, a type or action string outside its list. Like ContractError it
// means "malformed" to every caller; it is kept apart so tests and logs can tell
// which layer refused.
class WireReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ClientMessageType { viewport, answer, health, resize, input, reception, iceCandidate };
enum class HostMessageType { hello, offer, iceCandidate, challenge, geometry, resizeResult, state, error };

std::string_view rawValue(ClientMessageType type);
std::string_view rawValue(HostMessageType type);
std::optional<ClientMessageType> clientMessageTypeFromRaw(std::string_view raw);
std::optional<HostMessageType> hostMessageTypeFromRaw(std::string_view raw);

// A browser message. Outside tests it only comes from decode(), so every value
// holds exactly the payload fields of its type, in range, with scrollDelta clamped.
struct ClientMessage {
  std::int64_t v = 1;
  ClientMessageType type = ClientMessageType::viewport;
  std::string sessionId;
  std::string peerId;
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  std::optional<double> widthCSS;
  std::optional<double> heightCSS;
  std::optional<double> dpr;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::int32_t> sdpMLineIndex;
  std::optional<std::string> nonce;
  std::optional<bool> visible;
  std::optional<PointerAction> action;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::uint64_t> geometryGeneration;
  std::optional<double> scrollDelta;

  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;

  // Reads one message from its UTF-8 bytes. Throws ContractError for the byte
  // limits and the contract's rules, WireReadError for what the JSON layer cannot
  // read. A failed decode yields nothing and changes nothing.
  static ClientMessage decode(std::string_view bytes);

  // Writes the envelope and every present field into `to` (made an object).
  // Applies no rule: it completes the contract for tests and tools.
  void encode(nlohmann::json& to) const;
};

// A host message. Build it with all sixteen fields in order (aggregate
// initialisation); absent ones as nullopt. The top-level requestSeq belongs to
// "error" messages only; a geometry carries its own.
struct HostMessage {
  std::int64_t v = 1;
  HostMessageType type = HostMessageType::hello;
  std::string sessionId;
  std::string peerId;
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::int32_t> sdpMLineIndex;
  std::optional<std::string> nonce;
  std::optional<GeometryPayload> geometry;
  std::optional<std::uint64_t> nextGeneration;
  std::optional<std::vector<std::string>> blockers;
  std::optional<std::string> code;
  std::optional<std::uint64_t> requestSeq;

  friend bool operator==(const HostMessage&, const HostMessage&) = default;

  static constexpr std::size_t maxFrameBytes = 65536;
  static constexpr std::size_t maxICEFrameBytes = 4096;
  static const std::vector<std::string>& envelopeKeys();
  static const std::vector<std::string>& geometryKeys();

  // Validates, then writes the message into `to` (made an object) with the
  // geometry's fields flat in the top level. On a contract violation it throws
  // ContractError and `to` is left exactly as it was.
  void encode(nlohmann::json& to) const;

  // encode() turned into compact text, with the byte limits of the wire applied to
  // that text (65,536 bytes; 4,096 for "ice-candidate"). Throws ContractError and
  // returns nothing when the message or its text breaks the contract.
  std::string encodeText() const;

  // Reads and validates a host message (the browser's side of the contract).
  static HostMessage decode(std::string_view bytes);

 private:
  void validate() const;
};

// Object forms with exactly the field names as keys. The readers throw
// WireReadError for a missing key, a key too many or a value of the wrong type.
void to_json(nlohmann::json& j, const LogicalBounds& b);
void from_json(const nlohmann::json& j, LogicalBounds& b);
void to_json(nlohmann::json& j, const PixelDimensions& p);
void from_json(const nlohmann::json& j, PixelDimensions& p);
void to_json(nlohmann::json& j, const GeometryPayload& g);
void from_json(const nlohmann::json& j, GeometryPayload& g);
void to_json(nlohmann::json& j, const PeerContext& p);
void from_json(const nlohmann::json& j, PeerContext& p);

// Parses `bytes` as one JSON value after a strict pre-pass: a key repeated within
// an object, or nesting deeper than the contract ever uses, throws ContractError;
// text that is not JSON (or not UTF-8) throws WireReadError. Shared by the readers
// of this library and of other outside input that needs the same strictness.
nlohmann::json parseStrictJson(std::string_view bytes);

}  // namespace quavel
