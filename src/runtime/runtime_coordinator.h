#pragma once
// The per-slot actor that runs one streaming session end to end: it starts the
// slot's signaling server, greets the browser peer and challenges its health,
// parks the browser's viewport until the session gate allows media, brings up the
// virtual display, capture and peer connection, pushes frames, injects pointer
// input, and closes media whenever the gate, the permissions, the geometry or the
// peer's health say so. Every authorising gate call runs on one lane under a time
// budget; a gate that overruns stalls the slot for good.
//
// All state lives on the coordinator's strand. Every await releases the strand, so
// phase, peer and epoch are re-checked after each one. A coordinator is used once:
// start() only from idle, stop() is final.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/actor.h"
#include "async/runtime_clock.h"
#include "async/one_shot.h"
#include "async/task.h"
#include "host/permissions.h"
#include "host/pointer_injector.h"
#include "host/usage_telemetry.h"
#include "media/capture_contracts.h"
#include "media/frame_mailbox.h"
#include "media/media_transport.h"
#include "runtime/repeat_collapser.h"
#include "session/gate_types.h"
#include "session/session_gate.h"
#include "session/wire_messages.h"
#include "signaling/signaling_surface.h"
#include "signaling/signaling_types.h"

namespace quavel {

enum class RuntimePhase { idle, starting, listening, streaming, resizing, stopped };
std::string_view rawValue(RuntimePhase phase);
// Exactly the six raw values; anything else (other case, empty) is nothing.
std::optional<RuntimePhase> runtimePhaseFromRaw(std::string_view raw);

// What the coordinator publishes; the windows read only this.
struct RuntimeSnapshot {
  RuntimePhase phase = RuntimePhase::idle;
  std::optional<Endpoint> endpoint;
  std::optional<std::string> pairingCode;
  std::optional<SessionSnapshot> session;
  std::optional<PeerContext> peer;
  std::uint64_t geometryGeneration = 0;
  std::optional<std::uint64_t> displayID;
  bool mediaAllowed = false;
  std::set<GateBlocker> gateBlockers;
  std::vector<std::string> errors;  // the last 64 records, oldest first
  // Every record that reports an unfinished cleanup, kept apart from the ring so
  // that it never scrolls out behind later records.
  std::vector<std::string> cleanupFailures;
  friend bool operator==(const RuntimeSnapshot&, const RuntimeSnapshot&) = default;
};

// True for the records that mean a cleanup did not finish.
bool isCleanupFailureRecord(std::string_view record);

class RuntimeError : public std::exception {
 public:
  enum class Case { cleanupIncomplete, notRunning, alreadyStarted, superseded };
  explicit RuntimeError(Case c, std::vector<std::string> failures = {}) : case_(c), failures_(std::move(failures)) {}
  static RuntimeError cleanupIncomplete(std::vector<std::string> f) { return RuntimeError(Case::cleanupIncomplete, std::move(f)); }
  static RuntimeError notRunning() { return RuntimeError(Case::notRunning); }
  static RuntimeError alreadyStarted() { return RuntimeError(Case::alreadyStarted); }
  static RuntimeError superseded() { return RuntimeError(Case::superseded); }
  Case value() const { return case_; }
  const std::vector<std::string>& failures() const { return failures_; }
  const char* what() const noexcept override;
  friend bool operator==(const RuntimeError& a, const RuntimeError& b) {
    return a.case_ == b.case_ && a.failures_ == b.failures_;
  }

 private:
  Case case_;
  std::vector<std::string> failures_;
};
std::string describe(const RuntimeError& e);

// The default textual form of any error the coordinator's neighbours throw: the
// case name, with its associated text in parentheses when it has one.
std::string describeFailure(const std::exception_ptr& error);

// The sorted raw names of a blocker set: ["health", "peer"].
std::string blockerList(const std::set<GateBlocker>& blockers);

class RuntimeCoordinator final : public Actor, public std::enable_shared_from_this<RuntimeCoordinator> {
 public:
  static constexpr double challengeInterval = 0.25;
  static constexpr double watchdogInterval = 0.25;
  static constexpr double cleanupBudget = 2.0;
  static constexpr double minimumDisplayAge = 6.0;
  static constexpr double evaluationBudget = 1.0;
  static constexpr std::size_t recordLimit = 64;

  struct Collaborators {
    std::shared_ptr<SessionGateInterface> gate;
    std::shared_ptr<SignalingSurface> signaling;
    std::shared_ptr<MediaTransport> transport;
    std::shared_ptr<VirtualDisplayBackend> displays;
    std::shared_ptr<DisplayCaptureBackend> capture;
    std::shared_ptr<PointerInjector> pointer;
    std::shared_ptr<PermissionController> permissions;
    std::shared_ptr<RuntimeClock> clock;
    // The host's IPv4 addresses allowed as local candidates; asked once per
    // bring-up, off the coordinator's strand (it may read the network).
    std::function<std::set<std::string>()> hostAddresses;
    // Receives every record as it is made; may be empty.
    std::function<void(const std::string&)> diagnostics;
    std::shared_ptr<UsageTelemetry> usage;  // may be null: no usage events
    std::string usageSlot;
    // Sees every usage event as it is recorded, with its slot and time; lets a
    // test stand in for the reporter, which folds events into a session.
    std::function<void(const std::string& slot, const UsageTelemetry::Event& event, double at)>
        usageRecordedForTesting;
  };

  // Stores the collaborators; starts nothing and calls nothing.
  static std::shared_ptr<RuntimeCoordinator> create(Executor executor, Collaborators collaborators);
  RuntimeCoordinator(Executor executor, Collaborators collaborators);
  ~RuntimeCoordinator() override;

  // Idle -> listening. Throws RuntimeError (alreadyStarted, superseded) or the
  // signaling server's own start error, after which the phase is idle again.
  asio::awaitable<Endpoint> start(SignalingBinding binding);
  // Never throws; the gate's code and session are read under a 1 s budget.
  asio::awaitable<RuntimeSnapshot> snapshot();
  // Throws the current browser out and issues a new code; nothing when no new code was issued.
  asio::awaitable<std::optional<std::string>> reissueCode();
  // Final and idempotent; returns when the one shared stop has finished.
  asio::awaitable<void> stop();
  // One event of the media transport. Callers await each before giving the next.
  asio::awaitable<void> receive(TransportEvent event);
  // The bytes of one input-channel message and the peer they came from.
  asio::awaitable<void> receiveInput(std::vector<std::uint8_t> data, PeerContext from);
  // Returns when every display release scheduled so far has happened.
  asio::awaitable<void> awaitDisplayRetirements();

  static bool traceEnabled();

  // Runs `op` on the gate lane: "value:" and its text, "timedOut" or "stalled".
  asio::awaitable<std::string> gateLaneForTesting(std::function<asio::awaitable<std::string>()> op);

 private:
  struct Done {};
  template <class T>
  struct LaneOutcome {
    enum class Kind { value, timedOut, stalled };
    Kind kind = Kind::stalled;
    std::optional<T> result;
  };
  struct PendingViewport {
    PeerContext peer;
    DisplaySpec spec;
    std::uint64_t requestSeq = 0;
  };
  using Waiter = std::shared_ptr<asio::steady_timer>;

  // Runs `op` on the strand, cut off from the caller's cancellation: the
  // coordinator's own work never stops half-way because a waiter went away.
  template <class T>
  asio::awaitable<T> shielded(asio::awaitable<T> op);
  asio::awaitable<void> waitUncancellable(Waiter waiter);

  template <class T, class Operation>
  asio::awaitable<std::optional<T>> withBudget(double seconds, Operation operation);
  template <class T, class Operation>
  asio::awaitable<LaneOutcome<T>> onGateLane(Operation operation);
  void releaseGateLane();
  asio::awaitable<void> authorizationTimedOut();

  // Records.
  void record(const std::string& text);
  void emitRecord(const std::string& line);
  void trace(const std::string& text) {
    if (traceEnabled()) record(text);
  }

  // Lifecycle.
  asio::awaitable<Endpoint> startOnStrand(SignalingBinding binding);
  asio::awaitable<RuntimeSnapshot> snapshotOnStrand();
  using GateRead = std::pair<std::optional<std::string>, SessionSnapshot>;
  static asio::awaitable<std::optional<GateRead>> readGate(std::shared_ptr<SessionGateInterface> gate);
  asio::awaitable<std::optional<std::string>> reissueOnStrand();
  asio::awaitable<void> stopOnStrand();
  static asio::awaitable<void> retirementsOnStrand(std::shared_ptr<RuntimeCoordinator> self);
  static asio::awaitable<std::string> laneForTestingOnStrand(std::shared_ptr<RuntimeCoordinator> self,
                                                             std::function<asio::awaitable<std::string>()> op);
  TaskHandle spawnEventLoop(SignalingEventStream stream);
  TaskHandle spawnWatchdog();

  // Gate evaluation.
  asio::awaitable<std::optional<bool>> probePermissions();
  asio::awaitable<bool> reevaluate(bool forResize);
  asio::awaitable<bool> apply(GateSnapshot snapshot);
  asio::awaitable<bool> authorizedForDisplay(PeerContext peer, std::uint64_t epoch, bool renewingHealth);
  asio::awaitable<std::optional<std::uint64_t>> currentEpoch();
  static asio::awaitable<void> eventLoopBody(std::weak_ptr<RuntimeCoordinator> weak, SignalingEventStream stream);
  static asio::awaitable<void> challengeLoopBody(std::weak_ptr<RuntimeCoordinator> weak,
                                                 std::shared_ptr<TaskHandle> handle, PeerContext forPeer);

  // Peer session and signaling.
  asio::awaitable<void> handle(SignalingEvent event);
  asio::awaitable<void> eventStreamEnded();
  asio::awaitable<void> peerConnected(PeerContext peer);
  void cancelChallenges();
  void startChallenges(PeerContext peer);
  asio::awaitable<bool> issueChallenge(PeerContext loopPeer, std::shared_ptr<TaskHandle> self);
  asio::awaitable<void> control(PeerContext peer, ClientMessage message);
  asio::awaitable<void> reception(PeerContext peer, ClientMessage message);
  static asio::awaitable<std::set<std::string>> remoteAddresses(std::shared_ptr<RuntimeCoordinator> self,
                                                                PeerContext peer);
  asio::awaitable<void> receiveOnStrand(TransportEvent event);
  asio::awaitable<void> sendError(std::string code, PeerContext to, std::optional<std::uint64_t> requestSeq);
  asio::awaitable<void> sendIgnoringErrors(PeerContext to, HostMessage message);
  asio::awaitable<void> sendCandidate(HostMessage candidate);
  asio::awaitable<void> sendHeldCandidates(std::uint64_t negotiation);

  // Viewport and bring-up.
  asio::awaitable<void> beginSession(PeerContext peer, ClientMessage message);
  asio::awaitable<void> startPendingViewport();
  static asio::awaitable<void> startViewportTask(std::weak_ptr<RuntimeCoordinator> weak, PendingViewport viewport);
  static asio::awaitable<void> startViewport(std::shared_ptr<RuntimeCoordinator> self, PendingViewport viewport);
  static asio::awaitable<void> bringUp(std::shared_ptr<RuntimeCoordinator> self, PeerContext peer, DisplaySpec spec,
                                       std::uint64_t requestSeq, std::uint64_t epoch, bool resized,
                                       std::optional<PeerContext> previous);
  static std::shared_ptr<RuntimeCoordinator> regain(const std::weak_ptr<RuntimeCoordinator>& weak);
  asio::awaitable<void> authorizeStep(PeerContext peer, std::uint64_t epoch, bool resized);
  asio::awaitable<void> runBringUpTask(std::function<asio::awaitable<void>()> body);

  // Resize and drift.
  asio::awaitable<void> resize(PeerContext peer, ClientMessage message);
  static asio::awaitable<void> resizeBringUp(std::weak_ptr<RuntimeCoordinator> weak, PeerContext next,
                                             DisplaySpec wanted, std::uint64_t seq, std::uint64_t epoch,
                                             PeerContext previous);
  asio::awaitable<void> geometryChanged(PeerContext peer, std::optional<std::uint64_t> requestSeq);

  // Frames and input.
  void frameArrived(CapturedFrame frame);
  asio::awaitable<void> deliver(CapturedFrame frame);
  void noteFirstFrame(const std::string& peerId);
  asio::awaitable<void> receiveInputOnStrand(std::vector<std::uint8_t> data, PeerContext from);
  asio::awaitable<void> processInput(std::vector<std::uint8_t> data, PeerContext from);
  static asio::awaitable<void> releaseOwnedButtons(std::shared_ptr<RuntimeCoordinator> self);

  // Close, stop and retirement.
  asio::awaitable<void> closeEffects(std::string reason, bool preserveDisplay, bool keepResizing);
  static asio::awaitable<void> effectsTaskBody(std::weak_ptr<RuntimeCoordinator> weak, std::uint64_t id,
                                               std::string reason, bool preserveDisplay, bool keepResizing);
  static asio::awaitable<void> performCloseEffects(std::shared_ptr<RuntimeCoordinator> self, std::string reason,
                                                   bool preserveDisplay, bool keepResizing);
  asio::awaitable<void> performStop();
  static asio::awaitable<Done> drainCleanup(std::weak_ptr<RuntimeCoordinator> weak);
  void stopListener();
  static asio::awaitable<void> stopSignaling(std::shared_ptr<SignalingSurface> signaling);
  void retireDisplay();
  void retire(std::shared_ptr<VirtualDisplayHandle> display, double createdAt);
  asio::awaitable<void> recordUsage(UsageTelemetry::Event event);

  HostMessage hostMessage(HostMessageType type, const PeerContext& to) const;

  // Collaborators (never change).
  std::shared_ptr<SessionGateInterface> gate_;
  std::shared_ptr<SignalingSurface> signaling_;
  std::shared_ptr<MediaTransport> transport_;
  std::shared_ptr<VirtualDisplayBackend> displays_;
  std::shared_ptr<DisplayCaptureBackend> capture_;
  std::shared_ptr<PointerInjector> pointer_;
  std::shared_ptr<PermissionController> permissions_;
  std::shared_ptr<RuntimeClock> clock_;
  std::function<std::set<std::string>()> hostAddresses_;
  std::function<void(const std::string&)> diagnostics_;
  std::shared_ptr<UsageTelemetry> usage_;
  std::string usageSlot_;
  std::function<void(const std::string&, const UsageTelemetry::Event&, double)> usageRecordedForTesting_;

  // Session state.
  std::optional<double> lastReceptionAt_;
  std::uint64_t lastReceptionSeq_ = 0;
  RuntimePhase phase_ = RuntimePhase::idle;
  std::optional<Endpoint> endpoint_;
  std::optional<PeerContext> peer_;
  std::shared_ptr<VirtualDisplayHandle> display_;
  std::optional<double> displayCreatedAt_;
  std::vector<TaskHandle> displayRetirements_;
  std::optional<DisplaySpec> displaySpec_;
  std::uint64_t geometryGeneration_ = 0;
  std::optional<GeometryPayload> lastGeometry_;
  bool captureRunning_ = false;
  bool transportPrepared_ = false;
  bool mediaAllowed_ = false;
  bool geometryBlocked_ = false;
  std::optional<double> healthRenewalDeadline_;
  std::optional<double> helloSentAt_;
  bool firstFrameRecorded_ = false;
  std::optional<double> lastHealthReplyAt_;
  std::set<GateBlocker> lastBlockers_;
  std::vector<std::string> errors_;
  std::vector<std::string> cleanupFailures_;
  std::optional<TaskHandle> eventTask_;
  std::shared_ptr<TaskHandle> challengeTask_;
  std::optional<TaskHandle> watchdogTask_;
  std::uint64_t frameTaskSerial_ = 0;
  std::set<std::uint64_t> frameTasks_;
  std::optional<TaskHandle> stopTask_;
  std::optional<TaskHandle> bringUpTask_;
  // Set when the running bring-up ends, or by the stop: its waiters stop waiting
  // then, however long the bring-up itself still waits on a neighbour.
  std::shared_ptr<OneShot<bool>> bringUpEnded_;
  std::optional<TaskHandle> effectsCleanupTask_;
  std::uint64_t effectsTaskSerial_ = 0;
  bool reissuing_ = false;
  std::optional<TaskHandle> evaluationInFlight_;
  std::uint64_t evaluationID_ = 0;
  bool resizeInFlight_ = false;
  std::optional<PendingViewport> pendingViewport_;
  bool gateStalled_ = false;
  bool gateLaneBusy_ = false;
  std::deque<Waiter> gateLaneWaiters_;
  std::shared_ptr<FrameMailbox> mailbox_;
  RepeatCollapser repeatCollapser_{2};
  // Input of one peer passes the input path strictly one message at a time, in
  // arrival order (handed over, never overtaken).
  bool inputBusy_ = false;
  std::deque<Waiter> inputWaiters_;
  // The browser drops a candidate that arrives before the offer of its
  // negotiation, so the transport's local candidates wait here until the offer
  // has been sent, and then go out in the order they came.
  struct Negotiation {
    std::uint64_t serial = 0;
    PeerContext peer;
    bool offerSent = false;
    bool sendingHeld = false;
    std::deque<HostMessage> held;
  };
  static constexpr std::size_t heldCandidateLimit = 64;
  std::optional<Negotiation> negotiation_;
  // The server's stop is asked for once, by the drain or, when the drain is
  // stuck before it, by the stop itself.
  bool listenerStopRequested_ = false;
  // Snapshot reads of the gate still running, also those that overran.
  static constexpr int gateReadLimit = 8;
  std::shared_ptr<int> gateReadsInFlight_ = std::make_shared<int>(0);
  // Set while a permission step that overran its budget still runs.
  std::shared_ptr<bool> hungPermissionStep_;
  std::uint64_t negotiationSerial_ = 0;
};

}  // namespace quavel
