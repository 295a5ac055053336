#pragma once
// The per-slot session gate: the one authority that decides whether a browser may
// pair, hold the slot's single peer, receive video and inject pointer input. An
// actor on its own strand; it never reads the system clock but the clock function it
// is built with. Every change of its inputs that matters raises its epoch, which
// kills all outstanding leases and permits at once (see effect_lease.h).

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/actor.h"
#include "session/effect_lease.h"
#include "session/errors.h"
#include "session/gate_types.h"
#include "session/pairing.h"
#include "session/wire_messages.h"

namespace quavel {

// Everything callers do with a gate, as an interface: the coordinator, the
// signaling server and the media side hold this, so a test can put a gate in place
// that never answers. Every operation is awaited; none of them blocks a thread.
class SessionGateInterface {
 public:
  virtual ~SessionGateInterface() = default;

  // Pairing and the code to show.
  virtual asio::awaitable<std::optional<std::string>> pairingCode() = 0;        // even when expired
  virtual asio::awaitable<std::optional<std::string>> activePairingCode() = 0;  // only while unexpired
  virtual asio::awaitable<std::string> pair(std::string code) = 0;              // throws PairingError
  virtual asio::awaitable<bool> holdsSession(std::string token) = 0;
  // Texts to redact: current code, redeemed code, current token, session token
  // (those present, in this order; duplicates kept).
  virtual asio::awaitable<std::vector<std::string>> secretsToScrub() = 0;
  // secretsToScrub() plus `token`, or nothing when closed or the token is not accepted.
  virtual asio::awaitable<std::optional<std::vector<std::string>>> clientLogSecrets(std::string token) = 0;

  // The peer (throws GateError).
  virtual asio::awaitable<PeerContext> reservePeer(std::string token) = 0;
  virtual asio::awaitable<void> peerConnected(PeerContext peer) = 0;
  virtual asio::awaitable<void> peerDisconnected(PeerContext peer) = 0;  // never fails
  virtual asio::awaitable<PeerContext> beginNegotiation(PeerContext peer) = 0;
  virtual asio::awaitable<std::optional<PeerContext>> currentPeer() = 0;
  virtual asio::awaitable<std::uint64_t> currentEpoch() = 0;
  virtual asio::awaitable<SessionSnapshot> sessionSnapshot() = 0;
  virtual asio::awaitable<void> receiveControl(ClientMessage message) = 0;  // throws GateError
  virtual asio::awaitable<HealthChallenge> issueChallenge() = 0;            // throws GateError

  // Conditions the runtime reports.
  virtual asio::awaitable<void> setPermissions(bool allowed) = 0;
  virtual asio::awaitable<void> setGeometryGeneration(std::uint64_t generation) = 0;
  // Stores the generation only for the current epoch and connected peer; returns
  // the epoch after that (for frame leases) or nothing.
  virtual asio::awaitable<std::optional<std::uint64_t>> setGeometryGeneration(std::uint64_t generation,
                                                                              PeerContext peer,
                                                                              std::uint64_t epoch) = 0;
  virtual asio::awaitable<void> setResizing(bool resizing) = 0;

  virtual asio::awaitable<GateSnapshot> evaluate() = 0;

  // Media and input authorisation. Lease operations never throw: null means the
  // effect must not happen.
  virtual asio::awaitable<bool> consumeMedia(PeerContext peer, std::uint64_t epoch) = 0;
  virtual asio::awaitable<std::shared_ptr<EffectLease>> mediaLease(PeerContext peer, std::uint64_t epoch) = 0;
  virtual asio::awaitable<InputPermit> authorizeInput(ClientMessage message) = 0;  // throws GateError
  virtual asio::awaitable<bool> consumeInput(InputPermit permit) = 0;
  virtual asio::awaitable<std::shared_ptr<EffectLease>> inputLease(InputPermit permit) = 0;

  // Ending the peer or the session.
  virtual asio::awaitable<void> suspend() = 0;        // token stays valid
  virtual asio::awaitable<void> revokeSession() = 0;  // token and code withdrawn
  virtual asio::awaitable<void> reissueCode() = 0;    // new pairing session, new code
  virtual asio::awaitable<void> close() = 0;          // for good
};

class SessionGate final : public Actor,
                          public SessionGateInterface,
                          public std::enable_shared_from_this<SessionGate> {
 public:
  using Clock = std::function<double()>;
  // Awaited inside every evaluation, on the gate's strand; other operations may run
  // while it is suspended. The default yields the strand once.
  using Barrier = std::function<asio::awaitable<void>()>;

  static constexpr double reservationWindow = 5.0;
  static constexpr double healthAnswerWindow = 1.0;
  static constexpr double inputNonceWindow = 0.5;
  static constexpr std::size_t maxOutstandingChallenges = 4;

  static std::shared_ptr<SessionGate> create(Executor executor, Pairing pairing, Clock now, Barrier barrier = {});
  SessionGate(Executor executor, Pairing pairing, Clock now, Barrier barrier);

  asio::awaitable<std::optional<std::string>> pairingCode() override;
  asio::awaitable<std::optional<std::string>> activePairingCode() override;
  asio::awaitable<std::string> pair(std::string code) override;
  asio::awaitable<bool> holdsSession(std::string token) override;
  asio::awaitable<std::vector<std::string>> secretsToScrub() override;
  asio::awaitable<std::optional<std::vector<std::string>>> clientLogSecrets(std::string token) override;
  asio::awaitable<PeerContext> reservePeer(std::string token) override;
  asio::awaitable<void> peerConnected(PeerContext peer) override;
  asio::awaitable<void> peerDisconnected(PeerContext peer) override;
  asio::awaitable<PeerContext> beginNegotiation(PeerContext peer) override;
  asio::awaitable<std::optional<PeerContext>> currentPeer() override;
  asio::awaitable<std::uint64_t> currentEpoch() override;
  asio::awaitable<SessionSnapshot> sessionSnapshot() override;
  asio::awaitable<void> receiveControl(ClientMessage message) override;
  asio::awaitable<HealthChallenge> issueChallenge() override;
  asio::awaitable<void> setPermissions(bool allowed) override;
  asio::awaitable<void> setGeometryGeneration(std::uint64_t generation) override;
  asio::awaitable<std::optional<std::uint64_t>> setGeometryGeneration(std::uint64_t generation, PeerContext peer,
                                                                      std::uint64_t epoch) override;
  asio::awaitable<void> setResizing(bool resizing) override;
  asio::awaitable<GateSnapshot> evaluate() override;
  asio::awaitable<bool> consumeMedia(PeerContext peer, std::uint64_t epoch) override;
  asio::awaitable<std::shared_ptr<EffectLease>> mediaLease(PeerContext peer, std::uint64_t epoch) override;
  asio::awaitable<InputPermit> authorizeInput(ClientMessage message) override;
  asio::awaitable<bool> consumeInput(InputPermit permit) override;
  asio::awaitable<std::shared_ptr<EffectLease>> inputLease(InputPermit permit) override;
  asio::awaitable<void> suspend() override;
  asio::awaitable<void> revokeSession() override;
  asio::awaitable<void> reissueCode() override;
  asio::awaitable<void> close() override;

  // Starts the generation counter elsewhere, so tests can reach its bound.
  asio::awaitable<void> setGenerationForTesting(std::uint64_t generation);
  // The effect authority, for tests that commit leases from other threads.
  std::shared_ptr<EffectAuthority> effectAuthorityForTesting() const { return authority_; }

 private:
  // Runs `f(*this)` (synchronous) on the strand and returns its result.
  template <class F>
  auto sync(F f) -> asio::awaitable<std::invoke_result_t<F&, SessionGate&>>;

  // The bodies; all run on the strand.
  bool accepted(const std::optional<std::string>& token) const;
  bool isCurrentConnected(const PeerContext& peer) const;
  void invalidateOperations();
  void resetPeer();
  void verifyEnvelope(const ClientMessage& message, std::uint64_t lastSeen) const;
  void receiveHealth(const ClientMessage& message);
  std::optional<HealthChallenge> matchingAcknowledgment(const std::string& nonce) const;
  // When the health proven by the acknowledged challenge runs out (nothing without
  // one): 1 s after its issue, or, once a later challenge went out, 1 s after the
  // first one issued since, so that a browser answering each challenge within its
  // window stays healthy whatever the delay of its answers under that window.
  std::optional<double> healthDeadline() const;
  void storeGeometryGeneration(std::uint64_t generation);
  std::vector<std::string> secrets() const;
  asio::awaitable<GateSnapshot> evaluateOnStrand();
  asio::awaitable<std::shared_ptr<EffectLease>> mediaLeaseOnStrand(PeerContext peer, std::uint64_t epoch);
  asio::awaitable<InputPermit> authorizeInputOnStrand(ClientMessage message);
  asio::awaitable<std::shared_ptr<EffectLease>> inputLeaseOnStrand(InputPermit permit);

  Pairing pairing_;
  const Clock now_;
  const std::shared_ptr<EffectAuthority> authority_;
  std::optional<PeerContext> current_;
  std::optional<std::string> currentToken_;
  std::optional<std::string> sessionToken_;
  bool closed_ = false;
  bool connected_ = false;
  double reservedUntil_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t epoch_ = 0;
  std::uint64_t lastSequence_ = 0;
  std::uint64_t lastInputSequence_ = 0;
  std::uint64_t lastInjectedSequence_ = 0;
  bool permissions_ = false;
  bool viewport_ = false;
  bool resizing_ = false;
  std::uint64_t geometryGeneration_ = 0;
  std::deque<HealthChallenge> challenges_;
  std::optional<HealthChallenge> acknowledged_;
  std::optional<HealthChallenge> previousAcknowledged_;
  // The issue time of the oldest challenge issued after the acknowledged one (kept
  // when the list drops it): its window is what the browser must answer in next.
  std::optional<double> firstUnansweredAt_;
  double lastHealthResponseAt_ = -std::numeric_limits<double>::infinity();
  // Identity of the newest evaluation; any later evaluation or invalidation
  // replaces it, so an evaluation that overlapped one reports "stale".
  std::uint64_t evaluationQuery_ = 0;
  const Barrier barrier_;
};

}  // namespace quavel
