#pragma once
// Plain values the session gate hands out: its verdict (blockers), its session state
// as seen from outside, health challenges and input permits. Immutable values,
// safe to pass between threads.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "session/display_sizing.h"
#include "session/peer_context.h"

namespace quavel {

enum class SessionPhase { pairing, active, suspended, closed };
std::string_view rawValue(SessionPhase phase);

// The gate's session state: `peer` is also set while it is only reserved.
struct SessionSnapshot {
  std::string sessionId;
  SessionPhase phase = SessionPhase::pairing;
  std::optional<PeerContext> peer;
  std::uint64_t epoch = 0;
  std::uint64_t geometryGeneration = 0;
  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

// Why the gate keeps media and input closed. Raw values equal the case names and
// are what the host's "state" message lists.
enum class GateBlocker { authentication, peer, permissions, health, stale, viewport, resizing };
std::string_view rawValue(GateBlocker blocker);
std::optional<GateBlocker> gateBlockerFromRaw(std::string_view raw);

// An evaluation's verdict: media and input are allowed exactly when nothing blocks.
struct GateSnapshot {
  std::set<GateBlocker> blockers;
  bool mediaAllowed() const { return blockers.empty(); }
  friend bool operator==(const GateSnapshot&, const GateSnapshot&) = default;
};

// One health challenge; the browser's answer counts only within 1 s of `issuedAt`.
struct HealthChallenge {
  std::string nonce;  // random UUID text
  double issuedAt = 0;  // gate clock
  friend bool operator==(const HealthChallenge&, const HealthChallenge&) = default;
};

// One pointer event the gate authorised; handed back whole to inputLease() just
// before the events are posted. `nonce` and `issuedAt` serve that second check.
struct InputPermit {
  std::uint64_t epoch = 0;
  PeerContext peer;
  std::uint64_t seq = 0;
  std::uint64_t geometryGeneration = 0;
  PointerAction action = PointerAction::move;
  double x = 0;
  double y = 0;
  std::optional<double> scrollDelta;
  std::string nonce;
  double issuedAt = 0;
  friend bool operator==(const InputPermit&, const InputPermit&) = default;
};

}  // namespace quavel
