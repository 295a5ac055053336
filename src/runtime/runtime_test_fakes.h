/*
 * Lets tests run a coordinator without real networking, displays or capture. A scripted call
 * typically notes itself in the journal, then waits if the test asked it to hang, and only then
 * throws, changes state or returns. A stuck call is therefore already visible in the journal while
 * its effect is still pending. Tests steer the fakes by writing their public fields, before a call
 * or while it hangs, and read the results back from the same objects. StandIns builds the whole
 * set around one journal and one hang, so a single release applies to whichever calls are waiting.
 */
#pragma once
// Stand-ins for the coordinator's neighbours, for tests on a manual clock: a
// scripted gate whose calls can be made to hang, a signaling surface driven by the
// test, a transport, displays and a capture that record what they are asked.
// Every call is appended to one shared journal so tests can check the order.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/manual_clock.h"
#include "async/one_shot.h"
#include "host/permissions.h"
#include "host/pointer_injector.h"
#include "media/capture_contracts.h"
#include "media/media_transport.h"
#include "session/effect_lease.h"
#include "session/session_gate.h"
#include "signaling/signaling_surface.h"

namespace quavel::testing {

// Lookups compare whole strings, so an entry with a suffix must be given in full, such as
// "gate.setResizing:true".
struct Journal {
  std::vector<std::string> calls;
  void add(std::string c) { calls.push_back(std::move(c)); }
  bool has(const std::string& c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
  long count(const std::string& c) const { return std::count(calls.begin(), calls.end(), c); }
  // Gives the position of the first match, or -1 if there is none. Because -1 sorts before any
  // real position, a check that one call came before another should also check that the earlier
  // one is present.
  long indexOf(const std::string& c) const {
    auto it = std::find(calls.begin(), calls.end(), c);
    return it == calls.end() ? -1 : it - calls.begin();
  }
};

// Hanging calls wait for `release`; tests set it at the end so no frame is left.
struct Hang {
  OneShot<bool> release;
  // Only a true result ends the wait. On false the loop takes a new wait from the same `release`
  // and carries on.
  asio::awaitable<void> wait() const {
    for (;;) {
      auto w = release.wait();
      if (co_await std::move(w)) co_return;
    }
  }
};

// Acts out the session gate from plain fields instead of real session rules. The epoch is the main
// shared state: several calls advance it, and the fenced setGeometryGeneration refuses a caller
// holding an old value.
class ScriptedGate final : public SessionGateInterface {
 public:
  ScriptedGate(std::shared_ptr<Journal> j, std::shared_ptr<Hang> h) : journal(std::move(j)), hang(std::move(h)) {}

  std::shared_ptr<Journal> journal;
  std::shared_ptr<Hang> hang;
  // Starts with one blocker, so authorizeInput throws until the test empties this set.
  std::set<GateBlocker> blockers{GateBlocker::peer};
  std::uint64_t epoch = 7;
  std::optional<std::string> code = std::string("123456");
  // Holds the bare name passed to `enter`, such as "evaluate", not the journal form
  // "gate.evaluate". Calls that don't go through `enter` ignore this set.
  std::set<std::string> hanging;  // names of calls that never answer
  // Only records what setPermissions was given. `evaluate` does not read it, so a test that wants
  // a permission change to show in the snapshot must edit `blockers` too.
  bool permissionsAllowed = false;
  bool resizing = false;
  bool refuseNegotiation = false;
  int evaluations = 0;
  std::uint64_t lastGeneration = 0;

  // Common first step of the scriptable calls. An asio awaitable starts when it is awaited, so the
  // journal entry appears when the call begins to run, not when its awaitable is created. The
  // entry comes before the wait so that a hanging call can still be seen.
  asio::awaitable<void> enter(const char* name) {
    journal->add(std::string("gate.") + name);
    if (hanging.count(name)) co_await hang->wait();
  }

  asio::awaitable<std::optional<std::string>> pairingCode() override {
    auto entering = enter("pairingCode");
    co_await std::move(entering);
    co_return code;
  }
  // Returns the same code as pairingCode but leaves no journal entry and cannot be made to hang.
  asio::awaitable<std::optional<std::string>> activePairingCode() override { co_return code; }
  asio::awaitable<std::string> pair(std::string) override { co_return std::string("token"); }
  asio::awaitable<bool> holdsSession(std::string) override { co_return true; }
  asio::awaitable<std::vector<std::string>> secretsToScrub() override { co_return std::vector<std::string>{}; }
  asio::awaitable<std::optional<std::vector<std::string>>> clientLogSecrets(std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<PeerContext> reservePeer(std::string) override { co_return PeerContext{}; }
  asio::awaitable<void> peerConnected(PeerContext) override { co_return; }
  asio::awaitable<void> peerDisconnected(PeerContext) override { co_return; }
  asio::awaitable<PeerContext> beginNegotiation(PeerContext peer) override {
    auto entering = enter("beginNegotiation");
    co_await std::move(entering);
    // Throws before anything changes, so a refused negotiation leaves the epoch as it was.
    if (refuseNegotiation) throw GateError::stale();
    // A successful negotiation moves both counters: from epoch 7 and a peer at generation 0, the
    // gate is at epoch 8 and the returned peer at generation 1. `peer` is a by-value parameter, so
    // the caller learns the new generation from the result.
    ++epoch;
    peer.generation += 1;
    co_return peer;
  }
  asio::awaitable<std::optional<PeerContext>> currentPeer() override { co_return std::nullopt; }
  asio::awaitable<std::uint64_t> currentEpoch() override {
    auto entering = enter("currentEpoch");
    co_await std::move(entering);
    co_return epoch;
  }
  asio::awaitable<SessionSnapshot> sessionSnapshot() override {
    auto entering = enter("sessionSnapshot");
    co_await std::move(entering);
    SessionSnapshot s;
    s.sessionId = "S";
    // Read after the possible wait, so a snapshot that hung reports the epoch at the time of
    // release.
    s.epoch = epoch;
    co_return s;
  }
  asio::awaitable<void> receiveControl(ClientMessage) override { co_return; }
  asio::awaitable<HealthChallenge> issueChallenge() override {
    auto entering = enter("issueChallenge");
    co_await std::move(entering);
    // Numbers the nonces from 1, giving "nonce-1", then "nonce-2". The counter moves after the
    // wait, so a hanging call has not used up a number yet.
    co_return HealthChallenge{"nonce-" + std::to_string(++challenges), 0};
  }
  asio::awaitable<void> setPermissions(bool allowed) override {
    auto entering = enter("setPermissions");
    co_await std::move(entering);
    permissionsAllowed = allowed;
  }
  // Unconditional overload: it stores the generation with no epoch check, no journal entry and no
  // epoch change.
  asio::awaitable<void> setGeometryGeneration(std::uint64_t g) override {
    lastGeneration = g;
    co_return;
  }
  asio::awaitable<std::optional<std::uint64_t>> setGeometryGeneration(std::uint64_t g, PeerContext,
                                                                      std::uint64_t e) override {
    auto entering = enter("setGeometryGeneration");
    co_await std::move(entering);
    // The caller's epoch is compared after the wait, so an epoch that moved during a hang causes a
    // refusal. At epoch 7, a call with 7 stores the generation and returns 8; a second call with 7
    // returns nullopt and leaves `lastGeneration` alone.
    if (e != epoch) co_return std::nullopt;
    lastGeneration = g;
    ++epoch;
    co_return epoch;
  }
  asio::awaitable<void> setResizing(bool r) override {
    journal->add(std::string("gate.setResizing:") + (r ? "true" : "false"));
    // Only the change from false to true advances the epoch. Starting at 7, the calls true, true,
    // false, true leave it at 8, 8, 8 and 9.
    if (r && !resizing) ++epoch;
    resizing = r;
    co_return;
  }
  asio::awaitable<GateSnapshot> evaluate() override {
    // Counted before the wait, so evaluations that are still hanging are included.
    ++evaluations;
    auto entering = enter("evaluate");
    co_await std::move(entering);
    GateSnapshot s{blockers};
    // Added to the snapshot from its own flag, so setResizing(false) removes it again without
    // touching the blockers the test configured.
    if (resizing) s.blockers.insert(GateBlocker::resizing);
    co_return s;
  }
  asio::awaitable<bool> consumeMedia(PeerContext, std::uint64_t) override { co_return true; }
  asio::awaitable<std::shared_ptr<EffectLease>> mediaLease(PeerContext, std::uint64_t) override { co_return nullptr; }
  asio::awaitable<InputPermit> authorizeInput(ClientMessage m) override {
    auto entering = enter("authorizeInput");
    co_await std::move(entering);
    // Looks at `blockers` alone; the `resizing` flag does not cause a refusal here.
    if (!blockers.empty()) throw GateError::unauthorized();
    InputPermit p;
    p.epoch = epoch;
    p.seq = m.seq;
    // Fields missing from the message get defaults: the action becomes a move and the coordinates
    // become 0.
    p.action = m.action.value_or(PointerAction::move);
    p.x = m.x.value_or(0);
    p.y = m.y.value_or(0);
    co_return p;
  }
  asio::awaitable<bool> consumeInput(InputPermit) override { co_return true; }
  asio::awaitable<std::shared_ptr<EffectLease>> inputLease(InputPermit p) override {
    co_return authority->issue(0, 1e12, p.seq);
  }
  // Its clock function returns 0.0 on every call, so advancing the manual clock does not change
  // the time this authority sees.
  std::shared_ptr<EffectAuthority> authority = EffectAuthority::create([] { return 0.0; });
  asio::awaitable<void> suspend() override {
    auto entering = enter("suspend");
    co_await std::move(entering);
    // Advances after the wait, so the old epoch stays in force for as long as suspend hangs.
    ++epoch;
  }
  asio::awaitable<void> revokeSession() override {
    auto entering = enter("revokeSession");
    co_await std::move(entering);
  }
  asio::awaitable<void> reissueCode() override {
    auto entering = enter("reissueCode");
    co_await std::move(entering);
    // Differs from the initial code so a test can tell that a reissue took place. Further reissues
    // set this same value again.
    code = "654321";
  }
  asio::awaitable<void> close() override {
    auto entering = enter("close");
    co_await std::move(entering);
  }

 private:
  int challenges = 0;
};

// Events flow from `push` through `stream` to whoever holds the result of `events`, while outgoing
// messages are collected in `sent`.
class FakeSignaling final : public SignalingSurface {
 public:
  FakeSignaling(std::shared_ptr<Journal> j, std::shared_ptr<Hang> h)
      : journal(std::move(j)), hang(std::move(h)), stream(256, StreamBuffering::keepNewest) {}
  std::shared_ptr<Journal> journal;
  std::shared_ptr<Hang> hang;
  EventStream<SignalingEvent> stream;
  std::optional<SignalingError> startFailure;
  bool hangStart = false;
  std::optional<std::string> remoteAddress = std::string("127.0.0.1");
  std::vector<std::pair<PeerContext, HostMessage>> sent;
  bool failSends = false;
  bool hangDisconnect = false;
  bool hangStop = false;

  void push(SignalingEvent e) { stream.push(std::move(e)); }
  // Returns copies in sending order. Sends refused through `failSends` are not among them.
  std::vector<HostMessage> sentOfType(HostMessageType t) const {
    std::vector<HostMessage> out;
    for (const auto& [p, m] : sent)
      if (m.type == t) out.push_back(m);
    return out;
  }

  asio::awaitable<Endpoint> start(SignalingBinding binding) override {
    journal->add("signaling.start");
    if (hangStart) co_await hang->wait();
    if (startFailure) throw *startFailure;
    // Echoes the requested address and port, except that port 0 becomes 40000, so the caller
    // always gets a nonzero port back.
    co_return Endpoint{binding.address, binding.port ? binding.port : std::uint16_t(40000)};
  }
  asio::awaitable<SignalingEventStream> events() override {
    journal->add("signaling.events");
    co_return SignalingEventStream(stream, nullptr);
  }
  asio::awaitable<void> send(PeerContext peer, HostMessage message) override {
    // Recorded before the failure check, so the journal counts attempts while `sent` holds only
    // messages that went through.
    journal->add(std::string("signaling.send:") + std::string(rawValue(message.type)));
    if (failSends) throw SignalingError(SignalingError::Case::stalePeer);
    sent.emplace_back(std::move(peer), std::move(message));
    co_return;
  }
  asio::awaitable<std::optional<std::string>> peerRemoteAddress(PeerContext) override { co_return remoteAddress; }
  asio::awaitable<void> disconnect(PeerContext) override {
    journal->add("signaling.disconnect");
    if (hangDisconnect) co_await hang->wait();
  }
  asio::awaitable<void> stop() override {
    journal->add("signaling.stop");
    if (hangStop) co_await hang->wait();
    // Finished only after the wait, so the event stream stays open while stop hangs.
    stream.finish();
  }
};

class FakeTransport final : public MediaTransport {
 public:
  FakeTransport(std::shared_ptr<Journal> j, std::shared_ptr<Hang> h) : journal(std::move(j)), hang(std::move(h)) {}
  std::shared_ptr<Journal> journal;
  std::shared_ptr<Hang> hang;
  bool ready = true;
  bool hangPush = false;
  bool hangClose = false;
  int pushed = 0;
  std::optional<LocalCandidatePolicy> policy;
  std::optional<TransportError> pushFailure;
  // Runs inside offer(), as a real transport starts gathering there.
  std::function<void(const PeerContext&)> duringOffer;

  asio::awaitable<void> prepare(PeerContext, LocalCandidatePolicy p) override {
    journal->add("transport.prepare");
    policy = std::move(p);
    co_return;
  }
  asio::awaitable<std::string> offer(PeerContext peer) override {
    journal->add("transport.offer");
    // Runs before the offer text is returned, so anything the hook triggers happens while the
    // caller is still waiting for its offer.
    if (duringOffer) duringOffer(peer);
    co_return std::string("v=0 offer");
  }
  asio::awaitable<void> applyAnswer(std::string, PeerContext) override {
    journal->add("transport.applyAnswer");
    co_return;
  }
  asio::awaitable<void> addICE(std::string, std::optional<std::string>, std::int32_t, PeerContext) override {
    journal->add("transport.addICE");
    co_return;
  }
  asio::awaitable<bool> mediaReady() override { co_return ready; }
  asio::awaitable<void> pushFrame(CapturedFrame, std::shared_ptr<SessionGateInterface>, std::uint64_t) override {
    if (hangPush) co_await hang->wait();
    // Checked after the wait, so a test can choose the failure while the push hangs. `pushed`
    // therefore counts only frames that succeeded, and this call leaves no journal entry.
    if (pushFailure) throw *pushFailure;
    ++pushed;
  }
  asio::awaitable<void> close() override {
    journal->add("transport.close");
    if (hangClose) co_await hang->wait();
  }
};

class FakeDisplay final : public VirtualDisplayHandle {
 public:
  FakeDisplay(std::uint32_t id, DisplaySpec spec) : id_(id), spec_(spec) {}
  std::uint32_t displayID() const override { return id_; }
  LogicalBounds bounds() const override {
    return {0, 0, double(spec_.width()), double(spec_.height())};
  }
  // Reports the display as it is now, unlike `bounds`, which keeps answering from the spec. With a
  // spec width of 1280 and a drift of 10, `bounds` gives 1280 and this gives 1290. After
  // invalidation or with `vanished` set there is no value.
  std::optional<LogicalBounds> currentBounds() const override {
    if (invalidated || vanished) return std::nullopt;
    auto b = bounds();
    b.width += widthDrift;
    return b;
  }
  DisplaySpec spec() const override { return spec_; }
  void invalidate() override { invalidated = true; }
  bool invalidated = false;
  // Lets a test make the display disappear without `invalidate` having been called, so the two
  // causes can be told apart.
  bool vanished = false;
  double widthDrift = 0;

 private:
  std::uint32_t id_;
  DisplaySpec spec_;
};

class FakeDisplays final : public VirtualDisplayBackend {
 public:
  FakeDisplays(std::shared_ptr<Journal> j, std::shared_ptr<Hang> h) : journal(std::move(j)), hang(std::move(h)) {}
  std::shared_ptr<Journal> journal;
  std::shared_ptr<Hang> hang;
  bool hangCreate = false;
  std::vector<std::shared_ptr<FakeDisplay>> created;
  asio::awaitable<std::shared_ptr<VirtualDisplayHandle>> create(DisplaySpec spec) override {
    journal->add("displays.create");
    if (hangCreate) co_await hang->wait();
    // Ids follow creation order: 100, then 101. The id is taken after the wait, so a hanging
    // create claims its number only once released.
    auto d = std::make_shared<FakeDisplay>(static_cast<std::uint32_t>(100 + created.size()), spec);
    // Keeps shared ownership, so a test can still inspect a display after the caller has dropped
    // it.
    created.push_back(d);
    co_return d;
  }
};

class FakeCapture final : public DisplayCaptureBackend {
 public:
  FakeCapture(std::shared_ptr<Journal> j, std::shared_ptr<Hang> h) : journal(std::move(j)), hang(std::move(h)) {}
  std::shared_ptr<Journal> journal;
  std::shared_ptr<Hang> hang;
  FrameCallback onFrame;
  std::uint64_t generation = 0;
  bool failStop = false;
  bool hangStop = false;
  asio::awaitable<void> start(std::uint32_t, DisplaySpec, std::uint64_t g, FrameCallback f) override {
    journal->add("capture.start");
    generation = g;
    onFrame = std::move(f);
    co_return;
  }
  asio::awaitable<void> stop() override {
    journal->add("capture.stop");
    // Cleared before the wait and the failure, so `emit` delivers nothing once stop has begun,
    // even if stop hangs or throws.
    onFrame = nullptr;
    if (hangStop) co_await hang->wait();
    if (failStop) throw NativeError(NativeError::Case::unavailable);
  }
  // Calls the stored callback directly, and does nothing before start or after stop. Passing `gen`
  // stamps the frame with another generation: with capture started at 3, a `gen` of 2 imitates a
  // late frame from an earlier run. The buffer is 4 by 4 whatever the display spec says.
  void emit(std::int64_t timestampNs, std::optional<std::uint64_t> gen = std::nullopt) {
    if (!onFrame) return;
    CapturedFrame f{std::make_shared<HeapPixelBuffer>(4, 4), timestampNs, gen.value_or(generation)};
    onFrame(f);
  }
};

// Keeps only the kind of each posted event, in order; positions and the second argument are
// dropped.
struct RecordingPoster final : PointerEventPosting {
  std::vector<PointerEventPlan::Kind> kinds;
  void post(const PointerEventPlan& plan, std::uint32_t) override { kinds.push_back(plan.kind); }
};

// Both permissions start out granted, and a test can withdraw either one while the code under test
// is running.
struct SwitchablePermissions final : PermissionProbing {
  std::atomic<bool> screen{true};
  std::atomic<bool> accessibility{true};
  bool isScreenRecordingAuthorized() const override { return screen; }
  bool isAccessibilityTrusted() const override { return accessibility; }
};

// The coordinator's neighbours, all stand-ins, sharing one journal and one hang,
// on a manual clock that drives `io`.
struct StandIns {
  explicit StandIns(asio::io_context& io) : clock(std::make_shared<ManualClock>(1000.0, &io)) {}
  std::shared_ptr<ManualClock> clock;
  // `journal` and `hang` must stay declared above the fakes: members are initialised in
  // declaration order, and the initialisers below copy these two pointers.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<Hang> hang = std::make_shared<Hang>();
  std::shared_ptr<ScriptedGate> gate = std::make_shared<ScriptedGate>(journal, hang);
  std::shared_ptr<FakeSignaling> signaling = std::make_shared<FakeSignaling>(journal, hang);
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(journal, hang);
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>(journal, hang);
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>(journal, hang);
  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  std::shared_ptr<SwitchablePermissions> probe = std::make_shared<SwitchablePermissions>();
};

}  // namespace quavel::testing
