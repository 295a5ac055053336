// The coordinator's values and errors, its construction, records and public
// operations, and the lifecycle: start, snapshot, code reissue and the stop's entry.
#include "runtime/runtime_coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/runtime_coordinator_internal.h"
#include "session/errors.h"

namespace quavel {

namespace {

// The value lastBlockers_ starts with, so a snapshot taken before it is first replaced reports
// these four rather than an open gate.
const std::set<GateBlocker> initialBlockers{GateBlocker::authentication, GateBlocker::peer, GateBlocker::permissions,
                                            GateBlocker::viewport};

}  // namespace

// ---------------------------------------------------------------------------
// Values

std::string_view rawValue(RuntimePhase phase) {
  switch (phase) {
    case RuntimePhase::idle: return "idle";
    case RuntimePhase::starting: return "starting";
    case RuntimePhase::listening: return "listening";
    case RuntimePhase::streaming: return "streaming";
    case RuntimePhase::resizing: return "resizing";
    case RuntimePhase::stopped: return "stopped";
  }
  return "idle";
}

std::optional<RuntimePhase> runtimePhaseFromRaw(std::string_view raw) {
  // Compares against rawValue() so that the names exist in one place; a new phase must also be
  // added to this list, or its name will not be recognised.
  for (auto p : {RuntimePhase::idle, RuntimePhase::starting, RuntimePhase::listening, RuntimePhase::streaming,
                 RuntimePhase::resizing, RuntimePhase::stopped})
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

bool isCleanupFailureRecord(std::string_view record) {
  // The wording of a record decides its kind: "cleanup exceeded reissue budget; ..." counts,
  // "session revocation failed: ..." does not. Rewording a record can therefore take it out of
  // cleanupFailures_.
  return record.starts_with("cleanup exceeded ") || record.starts_with("capture stop failed") ||
         record.starts_with("button release failed:");
}

const char* RuntimeError::what() const noexcept {
  switch (case_) {
    case Case::cleanupIncomplete: return "cleanupIncomplete";
    case Case::notRunning: return "notRunning";
    case Case::alreadyStarted: return "alreadyStarted";
    case Case::superseded: return "superseded";
  }
  return "superseded";
}

std::string describe(const RuntimeError& e) {
  std::string text = e.what();
  // Two failures a and b give "cleanupIncomplete(a, b)", and an empty list still gives the
  // parentheses; the other cases are the bare name.
  if (e.value() == RuntimeError::Case::cleanupIncomplete) {
    text += "(";
    for (std::size_t i = 0; i < e.failures().size(); ++i) text += (i ? ", " : "") + e.failures()[i];
    text += ")";
  }
  return text;
}

std::string describeFailure(const std::exception_ptr& error) {
  if (!error) return "unknown";
  // Rethrowing is how the type behind the pointer is found. The std::exception handler has to stay
  // below the specific ones, since it would otherwise take RuntimeError and lose the failure list.
  try {
    std::rethrow_exception(error);
  } catch (const RuntimeError& e) {
    return describe(e);
  } catch (const GateError& e) {
    return describe(e);
  } catch (const ContractError& e) {
    return describe(e);
  } catch (const PairingError& e) {
    return describe(e);
  } catch (const SignalingError& e) {
    return describe(e);
  } catch (const TransportError& e) {
    return e.describe();
  } catch (const NativeError& e) {
    return describe(e);
  } catch (const CaptureFailure& e) {
    return describe(e);
  } catch (const PointerPostingError& e) {
    return e.describe();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
}

std::string blockerList(const std::set<GateBlocker>& blockers) {
  std::vector<std::string> names;
  for (auto b : blockers) names.emplace_back(rawValue(b));
  // The set's own order need not be that of the names, so the names are sorted here; an empty set
  // gives "[]".
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

bool RuntimeCoordinator::traceEnabled() {
  static std::once_flag once;
  static bool enabled = false;
  // The environment is read once per process, so a later change has no effect. Only the exact
  // value "1" turns tracing on.
  std::call_once(once, [] {
    const char* v = std::getenv("QUAVEL_TRACE");
    enabled = v && std::strcmp(v, "1") == 0;
  });
  return enabled;
}

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<RuntimeCoordinator> RuntimeCoordinator::create(Executor executor, Collaborators collaborators) {
  return std::make_shared<RuntimeCoordinator>(std::move(executor), std::move(collaborators));
}

RuntimeCoordinator::RuntimeCoordinator(Executor executor, Collaborators c)
    : Actor(std::move(executor)),
      gate_(std::move(c.gate)),
      signaling_(std::move(c.signaling)),
      transport_(std::move(c.transport)),
      displays_(std::move(c.displays)),
      capture_(std::move(c.capture)),
      pointer_(std::move(c.pointer)),
      permissions_(std::move(c.permissions)),
      clock_(std::move(c.clock)),
      hostAddresses_(std::move(c.hostAddresses)),
      diagnostics_(std::move(c.diagnostics)),
      usage_(std::move(c.usage)),
      usageSlot_(std::move(c.usageSlot)),
      usageRecordedForTesting_(std::move(c.usageRecordedForTesting)),
      lastBlockers_(initialBlockers) {}

RuntimeCoordinator::~RuntimeCoordinator() {
  // Releasing the coordinator closes nothing; only the lane waiters, which hold
  // timers of this strand, are let go so that their frames end.
  for (auto& w : gateLaneWaiters_) w->cancel();
  for (auto& w : inputWaiters_) w->cancel();
}

// ---------------------------------------------------------------------------
// Records

void RuntimeCoordinator::record(const std::string& text) {
  // Yields no line for a held-back repeat, otherwise the line, with a summary before it when a run
  // ends. What is held back reaches neither the stored records nor the diagnostics. A summary
  // begins with "(previous", so it is never filed as a cleanup failure.
  for (const auto& line : repeatCollapser_.admit(text)) emitRecord(line);
}

void RuntimeCoordinator::emitRecord(const std::string& line) {
  errors_.push_back(line);
  // Drops from the front, so the newest 64 stay in order: the 65th line pushes out the first.
  if (errors_.size() > recordLimit) errors_.erase(errors_.begin(), errors_.end() - recordLimit);
  if (isCleanupFailureRecord(line)) {
    cleanupFailures_.push_back(line);
    // Bounded too, but only by its own kind: the newest failures are kept.
    if (cleanupFailures_.size() > recordLimit) cleanupFailures_.erase(cleanupFailures_.begin());
  }
  if (diagnostics_) diagnostics_(line);
  if (traceEnabled()) {
    std::string out = "[quavel] " + line + "\n";
    // The whole line goes out in one unbuffered write. The result is ignored because a failed
    // write should cost only trace output.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
  }
}

asio::awaitable<void> RuntimeCoordinator::recordUsage(UsageTelemetry::Event event) {
  if (!usage_ && !usageRecordedForTesting_) co_return;
  const double at = clock_->now();
  // Called before the event is moved into the reporter below, and with the same time. It also runs
  // when there is no reporter.
  if (usageRecordedForTesting_) usageRecordedForTesting_(usageSlot_, event, at);
  if (!usage_) co_return;
  auto aw4 = usage_->record(usageSlot_, std::move(event), at);
  co_await std::move(aw4);
}

HostMessage RuntimeCoordinator::hostMessage(HostMessageType type, const PeerContext& to) const {
  HostMessage m;
  m.v = 1;
  m.type = type;
  m.sessionId = to.sessionId;
  m.peerId = to.peerId;
  m.generation = to.generation;
  m.seq = 1;
  return m;
}

// ---------------------------------------------------------------------------
// Public operations: each runs on the strand and finishes even when its caller
// stops waiting.

asio::awaitable<Endpoint> RuntimeCoordinator::start(SignalingBinding binding) {
  // Keeps the coordinator alive while this frame waits, as in the operations below. It needs an
  // object owned by a shared_ptr, as create() makes; otherwise shared_from_this() throws.
  auto self = shared_from_this();
  // Creating the coroutine runs none of it yet; its body begins only when it is awaited or
  // spawned.
  auto body = self->startOnStrand(std::move(binding));
  auto aw5 = shielded<Endpoint>(std::move(body));
  co_return co_await std::move(aw5);
}

asio::awaitable<RuntimeSnapshot> RuntimeCoordinator::snapshot() {
  auto self = shared_from_this();
  auto body = self->snapshotOnStrand();
  auto aw6 = shielded<RuntimeSnapshot>(std::move(body));
  co_return co_await std::move(aw6);
}

asio::awaitable<std::optional<std::string>> RuntimeCoordinator::reissueCode() {
  auto self = shared_from_this();
  auto body = self->reissueOnStrand();
  auto aw7 = shielded<std::optional<std::string>>(std::move(body));
  co_return co_await std::move(aw7);
}

asio::awaitable<void> RuntimeCoordinator::stop() {
  auto self = shared_from_this();
  auto body = self->stopOnStrand();
  auto aw8 = shielded<void>(std::move(body));
  co_await std::move(aw8);
}

asio::awaitable<void> RuntimeCoordinator::receive(TransportEvent event) {
  auto self = shared_from_this();
  auto body = self->receiveOnStrand(std::move(event));
  auto aw9 = shielded<void>(std::move(body));
  co_await std::move(aw9);
}

asio::awaitable<void> RuntimeCoordinator::receiveInput(std::vector<std::uint8_t> data, PeerContext from) {
  auto self = shared_from_this();
  auto body = self->receiveInputOnStrand(std::move(data), std::move(from));
  auto aw10 = shielded<void>(std::move(body));
  co_await std::move(aw10);
}

// Named coroutines that own what they use: the shield runs them as threads of
// their own, which may outlive the caller's frame.
asio::awaitable<void> RuntimeCoordinator::awaitDisplayRetirements() {
  auto body = retirementsOnStrand(shared_from_this());
  auto aw11 = shielded<void>(std::move(body));
  co_await std::move(aw11);
}

asio::awaitable<void> RuntimeCoordinator::retirementsOnStrand(std::shared_ptr<RuntimeCoordinator> self) {
  // The list is taken out before the first await, because a retirement added while the strand is
  // free would disturb a loop over the member. The clear() gives the moved-from vector a definite
  // state.
  auto tasks = std::move(self->displayRetirements_);
  self->displayRetirements_.clear();
  for (auto& t : tasks) co_await t.completion();
}

// ---------------------------------------------------------------------------
// Lifecycle

asio::awaitable<Endpoint> RuntimeCoordinator::startOnStrand(SignalingBinding binding) {
  if (phase_ != RuntimePhase::idle) throw RuntimeError::alreadyStarted();
  // Set before the first await, so a second start() arriving while this one waits is refused with
  // alreadyStarted.
  phase_ = RuntimePhase::starting;
  auto probing = probePermissions();
  const std::optional<bool> allowed = co_await std::move(probing);
  // No answer and a refusal differ: only an explicit false is recorded. Startup goes on in both
  // cases.
  if (allowed && !*allowed) record("permissions not granted; media and input stay closed");

  SignalingEventStream stream = co_await signaling_->events();
  // The event loop is spawned before the server is started, so it is already in place for events
  // that arrive during the start.
  eventTask_ = spawnEventLoop(std::move(stream));

  // The error is carried out of the handler because C++ allows no co_await inside a catch block,
  // and the clean-up below needs one.
  std::exception_ptr failure;
  std::optional<Endpoint> endpoint;
  try {
    auto aw14 = signaling_->start(binding);
    endpoint = co_await std::move(aw14);
  } catch (...) {
    failure = std::current_exception();
  }
  // The phase is tested again because a stop may have run during the awaits. Only a start that is
  // still current may publish the endpoint and spawn the watchdog.
  if (!failure && phase_ == RuntimePhase::starting) {
    endpoint_ = endpoint;
    phase_ = RuntimePhase::listening;
    watchdogTask_ = spawnWatchdog();
    co_return *endpoint;
  }
  // The server came up but the start was overtaken. It is stopped again here, and the caller gets
  // superseded instead of an endpoint.
  if (!failure) {
    co_await signaling_->stop();
    failure = std::make_exception_ptr(RuntimeError::superseded());
  }
  record("listener failed: " + describeFailure(failure));
  if (eventTask_) eventTask_->cancel();
  eventTask_.reset();
  // Goes back to idle only from starting. If a stop has already set stopped, that phase must
  // survive, as it is final.
  if (phase_ == RuntimePhase::starting) phase_ = RuntimePhase::idle;
  std::rethrow_exception(failure);
}

asio::awaitable<RuntimeSnapshot> RuntimeCoordinator::snapshotOnStrand() {
  RuntimeSnapshot s;
  if (!gateStalled_) {
    // A read that overran runs on; a gate that stops answering must not collect
    // one more of them at every refresh, so beyond a few the gate is not asked.
    if (*gateReadsInFlight_ < gateReadLimit) {
      auto gate = gate_;
      // The read gets its own references to the gate and the counter instead of the coordinator,
      // since it may still be running after this snapshot has returned.
      auto inFlight = gateReadsInFlight_;
      // Counts reads, not waiting snapshots: the number drops when the gate answers, not when the
      // budget ends. With eight reads stuck, the next snapshot skips the gate and is filled from
      // local state alone.
      ++*inFlight;
      auto read = [gate, inFlight]() -> asio::awaitable<std::optional<GateRead>> {
        auto reading = readGate(gate);
        auto answer = co_await std::move(reading);
        // Also reached after a gate error, because readGate() turns exceptions into an empty
        // answer; otherwise each error would use up one of the eight places for good.
        --*inFlight;
        co_return answer;
      };
      auto budgeted = withBudget<std::optional<GateRead>>(evaluationBudget, std::move(read));
      auto answer = co_await std::move(budgeted);
      // The outer optional is empty when the budget ran out, the inner one when the gate threw.
      if (answer && *answer) {
        s.pairingCode = (*answer)->first;
        s.session = (*answer)->second;
      }
    }
  }
  // The phase may have changed during the read, so a code fetched just before a stop is removed
  // here. From this point there is no await, so the coordinator's own fields are copied as one
  // consistent state.
  if (phase_ == RuntimePhase::stopped) s.pairingCode.reset();
  s.phase = phase_;
  s.endpoint = endpoint_;
  s.peer = peer_;
  s.geometryGeneration = geometryGeneration_;
  if (display_) s.displayID = display_->displayID();
  s.mediaAllowed = mediaAllowed_;
  s.gateBlockers = lastBlockers_;
  s.errors = errors_;
  s.cleanupFailures = cleanupFailures_;
  co_return s;
}

// Every wait on the gate or the server has a budget: the revocation, the close of
// media, the end of a bring-up and the old browser's disconnect share the cleanup
// budget, the new code and its read the evaluation budget. Signaling events are
// dropped while a reissue runs, so it must end.
// Nothing when the gate could not answer: it then leaves its data out of the
// snapshot, as one that answers late does.
asio::awaitable<std::optional<RuntimeCoordinator::GateRead>> RuntimeCoordinator::readGate(
    std::shared_ptr<SessionGateInterface> gate) {
  // Both answers are needed: if the session read throws, the code already obtained is dropped as
  // well.
  try {
    auto coding = gate->pairingCode();
    auto code = co_await std::move(coding);
    auto reading = gate->sessionSnapshot();
    auto session = co_await std::move(reading);
    co_return GateRead{std::move(code), std::move(session)};
  } catch (...) {
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> RuntimeCoordinator::reissueOnStrand() {
  if (phase_ == RuntimePhase::stopped || reissuing_ || gateStalled_) co_return std::nullopt;
  // Bars a second reissue until this one ends. Each exit below has to clear it, or no later
  // reissue would be accepted.
  reissuing_ = true;
  std::optional<PeerContext> oldPeer = peer_;
  // The peer and the media permission are withdrawn before the first await, so other work on the
  // strand already finds them gone. The copy above is kept for the disconnect further down.
  peer_.reset();
  mediaAllowed_ = false;
  resizeInFlight_ = true;
  cancelChallenges();
  pendingViewport_.reset();

  // The cleanup may run on past its budget, so it holds the coordinator weakly and locks it only
  // for the part that needs it.
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto gate = gate_;
  auto cleanup = [weak, gate]() -> asio::awaitable<std::optional<std::string>> {
    std::optional<std::string> revokeFailure;
    try {
      auto revoking = gate->revokeSession();
      co_await std::move(revoking);
    } catch (...) {
      // A failed revocation becomes text instead of ending the cleanup, since media must be closed
      // regardless.
      revokeFailure = describeFailure(std::current_exception());
    }
    std::optional<TaskHandle> bringUp;
    if (auto self = weak.lock()) {
      // The handle is copied before closing begins, because the member may change while the strand
      // is released.
      bringUp = self->bringUpTask_;
      auto closing = self->closeEffects("code reissued", false, false);
      co_await std::move(closing);
    }
    // Waited for outside the block above, so that a hanging bring-up does not make this coroutine
    // hold a strong reference to the coordinator.
    if (bringUp) {
      auto ending = bringUp->completion();
      co_await std::move(ending);
    }
    co_return revokeFailure;
  };
  auto budgeted = withBudget<std::optional<std::string>>(cleanupBudget, std::move(cleanup));
  auto cleaned = co_await std::move(budgeted);
  // There are two levels here: an empty outer value means the budget ran out, while an empty inner
  // one means the revocation succeeded and a string says why it failed. Only the overrun ends the
  // reissue.
  if (!cleaned) {
    record("cleanup exceeded reissue budget; stop and start required");
    co_await authorizationTimedOut();
    reissuing_ = false;
    co_return std::nullopt;
  }
  // The code about to be replaced still dies with the reissue below.
  if (*cleaned) record("session revocation failed: " + **cleaned);
  if (oldPeer) {
    auto signaling = signaling_;
    PeerContext departing = *oldPeer;
    // Captures the signaling server and a copy of the peer, nothing of the coordinator, so an
    // overrunning disconnect cannot touch newer state.
    auto disconnecting = [signaling, departing]() -> asio::awaitable<Done> {
      try {
        auto closing = signaling->disconnect(departing);
        co_await std::move(closing);
      } catch (...) {
        // The gate forgets the peer with the new code either way.
      }
      // Gives the budget a value to return, so that finishing can be told from an empty, timed-out
      // result.
      co_return Done{};
    };
    // This budget starts afresh: the three bounded waits allow 2 s for the cleanup, 2 s for the
    // disconnect and 1 s for the new code, about 5 s together.
    auto bounded = withBudget<Done>(cleanupBudget, std::move(disconnecting));
    auto disconnected = co_await std::move(bounded);
    if (!disconnected) {
      record("cleanup exceeded reissue budget; stop and start required");
      co_await authorizationTimedOut();
      reissuing_ = false;
      co_return std::nullopt;
    }
  }
  // A stop may have come in during the waits above; a stopped slot must not be given a new code.
  if (phase_ == RuntimePhase::stopped) {
    reissuing_ = false;
    co_return std::nullopt;
  }
  auto issue = [gate]() -> asio::awaitable<std::optional<std::string>> {
    auto reissuing = gate->reissueCode();
    co_await std::move(reissuing);
    // Read only after the reissue has finished, so the answer is not the code being replaced.
    auto reading = gate->pairingCode();
    auto code = co_await std::move(reading);
    co_return code;
  };
  std::optional<std::optional<std::string>> issued;
  std::exception_ptr failure;
  try {
    auto issuing = withBudget<std::optional<std::string>>(evaluationBudget, std::move(issue));
    issued = co_await std::move(issuing);
  } catch (...) {
    failure = std::current_exception();
  }
  // A gate that answers with an error is only recorded here, whereas one that does not answer in
  // time goes through authorizationTimedOut() below.
  if (failure) {
    record("code reissue failed: " + describeFailure(failure));
    reissuing_ = false;
    co_return std::nullopt;
  }
  if (!issued) {
    co_await authorizationTimedOut();
    reissuing_ = false;
    co_return std::nullopt;
  }
  // Cleared a second time, since a viewport could have been parked while the strand was released;
  // it would belong to the old code.
  pendingViewport_.reset();
  // A close that was already running when the reissue began may have kept the
  // display; the new code starts a new count, so no display may stay behind
  // under the old one.
  if (display_) {
    retireDisplay();
    displaySpec_.reset();
  }
  lastGeometry_.reset();
  geometryGeneration_ = 0;
  reissuing_ = false;
  // The inner optional is passed on as it is, so the caller also gets nothing when the gate
  // reports no code after a successful reissue.
  co_return *issued;
}

asio::awaitable<void> RuntimeCoordinator::stopOnStrand() {
  // Later callers join the first caller's stop. The handle is copied so that the wait does not
  // depend on the member.
  if (stopTask_) {
    auto running = *stopTask_;
    co_await running.completion();
    co_return;
  }
  if (phase_ == RuntimePhase::stopped) co_return;
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  // The task is stored in the coordinator, so a strong reference captured here would form a cycle;
  // it takes one only while performStop() runs.
  auto body = [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->performStop();
  };
  // Stored before the first await, so a second stop() cannot slip in and spawn another task.
  stopTask_ = spawnTask(strand(), std::move(body));
  auto running = *stopTask_;
  co_await running.completion();
}

}  // namespace quavel
