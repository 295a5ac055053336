#pragma once
// The identity of the one browser peer of a slot. Every browser message, permit and
// lease is checked against the gate's current PeerContext; the host's messages carry
// it in their envelope. Equal only when all three fields are equal.

#include <cstdint>
#include <string>

namespace quavel {

struct PeerContext {
  std::string sessionId;        // the pairing's session id
  std::string peerId;           // drawn at reservation: UUID text, upper-case hex
  std::uint64_t generation = 0; // the gate's generation at reservation or latest negotiation
  friend bool operator==(const PeerContext&, const PeerContext&) = default;
};

}  // namespace quavel
