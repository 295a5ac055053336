#include "runtime/runtime_coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>

#include "async/blocking.h"
#include "async/runtime_race.h"
#include "session/errors.h"
#include "media/transport_rules.h"

namespace quavel {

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
  for (auto p : {RuntimePhase::idle, RuntimePhase::starting, RuntimePhase::listening, RuntimePhase::streaming,
                 RuntimePhase::resizing, RuntimePhase::stopped})
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

bool isCleanupFailureRecord(std::string_view record) {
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
  if (e.value() == RuntimeError::Case::cleanupIncomplete) {
    text += "(";
    for (std::size_t i = 0; i < e.failures().size(); ++i) text += (i ? ", " : "") + e.failures()[i];
    text += ")";
  }
  return text;
}

std::string describeFailure(const std::exception_ptr& error) {
  if (!error) return "unknown";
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
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

bool samePeer(const std::optional<PeerContext>& a, const PeerContext& b) { return a && *a == b; }

// The display size a viewport or resize message asks for; nothing when a value is
// missing or unusable.
std::optional<DisplaySpec> viewportSpec(const ClientMessage& message) {
  if (!message.widthCSS || !message.heightCSS || !message.dpr) return std::nullopt;
  try {
    return DisplaySpec(*message.widthCSS, *message.heightCSS, *message.dpr);
  } catch (...) {
    return std::nullopt;
  }
}

bool sameBounds(const std::optional<LogicalBounds>& current, const LogicalBounds& recorded) {
  return current && current->minX == recorded.minX && current->minY == recorded.minY &&
         current->width == recorded.width && current->height == recorded.height;
}

// Awaits one argument-free call of a neighbour; what it threw, if anything. The
// caller holds the neighbour and nothing of the coordinator while it waits.
template <class Neighbour>
asio::awaitable<std::exception_ptr> failureOf(std::shared_ptr<Neighbour> neighbour,
                                              asio::awaitable<void> (Neighbour::*call)()) {
  std::exception_ptr failure;
  try {
    auto running = ((*neighbour).*call)();
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

const std::set<GateBlocker> initialBlockers{GateBlocker::authentication, GateBlocker::peer, GateBlocker::permissions,
                                            GateBlocker::viewport};

}  // namespace

bool RuntimeCoordinator::traceEnabled() {
  static std::once_flag once;
  static bool enabled = false;
  std::call_once(once, [] {
    const char* v = std::getenv("QUAVEL_TRACE");
    enabled = v && std::strcmp(v, "1") == 0;
  });
  return enabled;
}

// ---------------------------------------------------------------------------
// Construction and the async plumbing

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

template <class T>
asio::awaitable<T> RuntimeCoordinator::shielded(asio::awaitable<T> op) {
  auto spawned = asio::co_spawn(strand(), std::move(op),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

asio::awaitable<void> RuntimeCoordinator::waitUncancellable(Waiter waiter) {
  auto wait = waiter->async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  std::ignore = co_await std::move(wait);
}

// The operation runs as a task of its own on the strand whose handle nobody
// keeps, so nothing cancels it: an overrunning operation runs on until it returns
// by itself and its late value is dropped. The caller's wait for the settlement
// ignores the caller's cancellation, and the timer stops as soon as the race is
// settled. Two tasks per call, no more: this runs four times per frame.
// An operation that throws settles the race at once (as an expiry with its error
// beside it), and the caller gets the error.
template <class T, class Operation>
asio::awaitable<std::optional<T>> RuntimeCoordinator::withBudget(double seconds, Operation operation) {
  auto race = std::make_shared<RuntimeRace<T>>();
  auto error = std::make_shared<std::exception_ptr>();
  auto opBody = [race, error, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
    try {
      auto running = operation();
      T value = co_await std::move(running);
      race->finish(std::move(value));
    } catch (...) {
      if (!race->isSettled()) *error = std::current_exception();
      race->expire();
    }
  };
  spawnTask(strand(), "budgeted call", std::move(opBody));
  auto clock = clock_;
  auto timerBody = [race, clock, seconds]() -> asio::awaitable<void> {
    auto sleep = clock->sleep(seconds);
    if (co_await std::move(sleep)) race->expire();
  };
  TaskHandle timer = spawnTask(strand(), "budget timer", std::move(timerBody));
  auto settling = race->settlement();
  auto settled = co_await std::move(settling);
  timer.cancel();
  if (!settled && *error) std::rethrow_exception(*error);
  co_return settled;
}

template <class T, class Operation>
asio::awaitable<RuntimeCoordinator::LaneOutcome<T>> RuntimeCoordinator::onGateLane(Operation operation) {
  for (;;) {
    if (gateStalled_) co_return LaneOutcome<T>{LaneOutcome<T>::Kind::stalled, std::nullopt};
    if (!gateLaneBusy_) break;
    auto waiter = std::make_shared<asio::steady_timer>(strand(), asio::steady_timer::time_point::max());
    gateLaneWaiters_.push_back(waiter);
    auto aw2 = waitUncancellable(waiter);
    co_await std::move(aw2);
  }
  gateLaneBusy_ = true;
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    auto budgeted = withBudget<T>(evaluationBudget, std::move(operation));
    result = co_await std::move(budgeted);
  } catch (...) {
    failure = std::current_exception();
  }
  gateLaneBusy_ = false;
  if (!gateLaneWaiters_.empty()) {
    auto oldest = gateLaneWaiters_.front();
    gateLaneWaiters_.pop_front();
    oldest->cancel();
  }
  // A call that failed has answered: the lane is free again and the caller decides.
  if (failure) std::rethrow_exception(failure);
  if (!result) {
    co_await authorizationTimedOut();
    co_return LaneOutcome<T>{LaneOutcome<T>::Kind::timedOut, std::nullopt};
  }
  co_return LaneOutcome<T>{LaneOutcome<T>::Kind::value, std::move(result)};
}

void RuntimeCoordinator::releaseGateLane() {
  auto waiters = std::move(gateLaneWaiters_);
  gateLaneWaiters_.clear();
  for (auto& w : waiters) w->cancel();
}

asio::awaitable<void> RuntimeCoordinator::authorizationTimedOut() {
  if (gateStalled_) co_return;
  gateStalled_ = true;
  mediaAllowed_ = false;
  lastBlockers_ = {GateBlocker::stale};
  releaseGateLane();
  record("gate authorization exceeded budget; stop and start required");
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto gate = gate_;
  auto cleanup = [gate, weak]() -> asio::awaitable<Done> {
    try {
      co_await gate->suspend();
    } catch (...) {
      // The close below runs all the same.
    }
    if (auto self = weak.lock()) { auto aw3 = self->closeEffects("authorization timed out", true, false); co_await std::move(aw3); }
    co_return Done{};
  };
  auto budgeted = withBudget<Done>(evaluationBudget, std::move(cleanup));
  auto done = co_await std::move(budgeted);
  if (!done) record("cleanup exceeded authorization timeout budget");
}

// ---------------------------------------------------------------------------
// Records

void RuntimeCoordinator::record(const std::string& text) {
  for (const auto& line : repeatCollapser_.admit(text)) emitRecord(line);
}

void RuntimeCoordinator::emitRecord(const std::string& line) {
  errors_.push_back(line);
  if (errors_.size() > recordLimit) errors_.erase(errors_.begin(), errors_.end() - recordLimit);
  if (isCleanupFailureRecord(line)) {
    cleanupFailures_.push_back(line);
    // Bounded too, but only by its own kind: the newest failures are kept.
    if (cleanupFailures_.size() > recordLimit) cleanupFailures_.erase(cleanupFailures_.begin());
  }
  if (diagnostics_) diagnostics_(line);
  if (traceEnabled()) {
    std::string out = "[quavel] " + line + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
  }
}

asio::awaitable<void> RuntimeCoordinator::recordUsage(UsageTelemetry::Event event) {
  if (!usage_ && !usageRecordedForTesting_) co_return;
  const double at = clock_->now();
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
  auto self = shared_from_this();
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
  auto tasks = std::move(self->displayRetirements_);
  self->displayRetirements_.clear();
  for (auto& t : tasks) co_await t.completion();
}

asio::awaitable<std::string> RuntimeCoordinator::gateLaneForTesting(std::function<asio::awaitable<std::string>()> op) {
  auto body = laneForTestingOnStrand(shared_from_this(), std::move(op));
  auto aw12 = shielded<std::string>(std::move(body));
  co_return co_await std::move(aw12);
}

asio::awaitable<std::string> RuntimeCoordinator::laneForTestingOnStrand(
    std::shared_ptr<RuntimeCoordinator> self, std::function<asio::awaitable<std::string>()> op) {
  auto lane = self->onGateLane<std::string>(op);
  auto outcome = co_await std::move(lane);
  switch (outcome.kind) {
    case LaneOutcome<std::string>::Kind::value: co_return "value:" + *outcome.result;
    case LaneOutcome<std::string>::Kind::timedOut: co_return std::string("timedOut");
    case LaneOutcome<std::string>::Kind::stalled: co_return std::string("stalled");
  }
  co_return std::string();
}

// ---------------------------------------------------------------------------
// Lifecycle

asio::awaitable<Endpoint> RuntimeCoordinator::startOnStrand(SignalingBinding binding) {
  if (phase_ != RuntimePhase::idle) throw RuntimeError::alreadyStarted();
  phase_ = RuntimePhase::starting;
  auto probing = probePermissions();
  const std::optional<bool> allowed = co_await std::move(probing);
  if (allowed && !*allowed) record("permissions not granted; media and input stay closed");

  SignalingEventStream stream = co_await signaling_->events();
  eventTask_ = spawnEventLoop(std::move(stream));

  std::exception_ptr failure;
  std::optional<Endpoint> endpoint;
  try {
    auto aw14 = signaling_->start(binding);
    endpoint = co_await std::move(aw14);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && phase_ == RuntimePhase::starting) {
    endpoint_ = endpoint;
    phase_ = RuntimePhase::listening;
    watchdogTask_ = spawnWatchdog();
    co_return *endpoint;
  }
  if (!failure) {
    co_await signaling_->stop();
    failure = std::make_exception_ptr(RuntimeError::superseded());
  }
  record("listener failed: " + describeFailure(failure));
  if (eventTask_) eventTask_->cancel();
  eventTask_.reset();
  if (phase_ == RuntimePhase::starting) phase_ = RuntimePhase::idle;
  std::rethrow_exception(failure);
}

// Named coroutines rather than lambdas: g++ 12 destroys by-value parameters of
// lambda coroutines twice.
asio::awaitable<void> RuntimeCoordinator::eventLoopBody(std::weak_ptr<RuntimeCoordinator> weak,
                                                        SignalingEventStream stream) {
  for (;;) {
    if (co_await isCurrentTaskCancelled()) break;
    auto next = stream.next();
    std::optional<SignalingEvent> event = co_await std::move(next);
    if (!event) break;
    if (co_await isCurrentTaskCancelled()) break;
    if (auto self = weak.lock()) {
      // The event's whole handling runs to its end even when the loop is cancelled.
      auto handling = self->handle(std::move(*event));
      auto aw15 = self->shielded<void>(std::move(handling));
      co_await std::move(aw15);
    }
  }
  if (auto self = weak.lock()) {
    auto ending = self->eventStreamEnded();
    auto aw16 = self->shielded<void>(std::move(ending));
    co_await std::move(aw16);
  }
}

TaskHandle RuntimeCoordinator::spawnEventLoop(SignalingEventStream stream) {
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto body = [weak, stream = std::move(stream)]() mutable -> asio::awaitable<void> {
    return eventLoopBody(weak, std::move(stream));
  };
  return spawnTask(strand(), std::move(body));
}

TaskHandle RuntimeCoordinator::spawnWatchdog() {
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto body = [weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto clock = self->clock_;
    self.reset();
    for (;;) {
      if (co_await isCurrentTaskCancelled()) co_return;
      auto sleep = clock->sleep(watchdogInterval);
      if (!co_await std::move(sleep)) co_return;
      auto coordinator = weak.lock();
      if (!coordinator || coordinator->phase_ == RuntimePhase::stopped) co_return;
      auto evaluation = coordinator->reevaluate(false);
      auto aw17 = coordinator->shielded<bool>(std::move(evaluation));
      co_await std::move(aw17);
    }
  };
  return spawnTask(strand(), std::move(body));
}

asio::awaitable<RuntimeSnapshot> RuntimeCoordinator::snapshotOnStrand() {
  RuntimeSnapshot s;
  if (!gateStalled_) {
    // A read that overran runs on; a gate that stops answering must not collect
    // one more of them at every refresh, so beyond a few the gate is not asked.
    if (*gateReadsInFlight_ < gateReadLimit) {
      auto gate = gate_;
      auto inFlight = gateReadsInFlight_;
      ++*inFlight;
      auto read = [gate, inFlight]() -> asio::awaitable<std::optional<GateRead>> {
        auto reading = readGate(gate);
        auto answer = co_await std::move(reading);
        --*inFlight;
        co_return answer;
      };
      auto budgeted = withBudget<std::optional<GateRead>>(evaluationBudget, std::move(read));
      auto answer = co_await std::move(budgeted);
      if (answer && *answer) {
        s.pairingCode = (*answer)->first;
        s.session = (*answer)->second;
      }
    }
  }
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
  reissuing_ = true;
  std::optional<PeerContext> oldPeer = peer_;
  peer_.reset();
  mediaAllowed_ = false;
  resizeInFlight_ = true;
  cancelChallenges();
  pendingViewport_.reset();

  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto gate = gate_;
  auto cleanup = [weak, gate]() -> asio::awaitable<std::optional<std::string>> {
    std::optional<std::string> revokeFailure;
    try {
      auto revoking = gate->revokeSession();
      co_await std::move(revoking);
    } catch (...) {
      revokeFailure = describeFailure(std::current_exception());
    }
    std::optional<TaskHandle> bringUp;
    if (auto self = weak.lock()) {
      bringUp = self->bringUpTask_;
      auto closing = self->closeEffects("code reissued", false, false);
      co_await std::move(closing);
    }
    if (bringUp) {
      auto ending = bringUp->completion();
      co_await std::move(ending);
    }
    co_return revokeFailure;
  };
  auto budgeted = withBudget<std::optional<std::string>>(cleanupBudget, std::move(cleanup));
  auto cleaned = co_await std::move(budgeted);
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
    auto disconnecting = [signaling, departing]() -> asio::awaitable<Done> {
      try {
        auto closing = signaling->disconnect(departing);
        co_await std::move(closing);
      } catch (...) {
        // The gate forgets the peer with the new code either way.
      }
      co_return Done{};
    };
    auto bounded = withBudget<Done>(cleanupBudget, std::move(disconnecting));
    auto disconnected = co_await std::move(bounded);
    if (!disconnected) {
      record("cleanup exceeded reissue budget; stop and start required");
      co_await authorizationTimedOut();
      reissuing_ = false;
      co_return std::nullopt;
    }
  }
  if (phase_ == RuntimePhase::stopped) {
    reissuing_ = false;
    co_return std::nullopt;
  }
  auto issue = [gate]() -> asio::awaitable<std::optional<std::string>> {
    auto reissuing = gate->reissueCode();
    co_await std::move(reissuing);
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
  co_return *issued;
}

asio::awaitable<void> RuntimeCoordinator::stopOnStrand() {
  if (stopTask_) {
    auto running = *stopTask_;
    co_await running.completion();
    co_return;
  }
  if (phase_ == RuntimePhase::stopped) co_return;
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto body = [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->performStop();
  };
  stopTask_ = spawnTask(strand(), std::move(body));
  auto running = *stopTask_;
  co_await running.completion();
}

// ---------------------------------------------------------------------------
// Gate evaluation and watchdog

// The permission snapshot and the gate's permission flag, under the evaluation
// budget: every evaluation takes this step, and one that never ends would hold
// the input path, the watchdog and the event stream behind it. True or false:
// the permissions' verdict; nothing when the step failed or overran (the slot is
// then stalled). A step that overran and still runs is not started again.
asio::awaitable<std::optional<bool>> RuntimeCoordinator::probePermissions() {
  if (hungPermissionStep_ && *hungPermissionStep_) co_return std::nullopt;
  auto running = std::make_shared<bool>(true);
  auto permissions = permissions_;
  auto gate = gate_;
  auto step = [permissions, gate, running]() -> asio::awaitable<bool> {
    try {
      auto probing = permissions->snapshot();
      PermissionSnapshot snapshot = co_await std::move(probing);
      const bool allowed = snapshot.blockers().empty();
      auto telling = gate->setPermissions(allowed);
      co_await std::move(telling);
      *running = false;
      co_return allowed;
    } catch (...) {
      *running = false;
      throw;
    }
  };
  std::optional<bool> allowed;
  std::exception_ptr failure;
  try {
    auto budgeted = withBudget<bool>(evaluationBudget, std::move(step));
    allowed = co_await std::move(budgeted);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    record("permission check failed: " + describeFailure(failure));
    co_return std::nullopt;
  }
  if (!allowed) {
    hungPermissionStep_ = running;
    co_await authorizationTimedOut();
    co_return std::nullopt;
  }
  co_return allowed;
}

asio::awaitable<bool> RuntimeCoordinator::reevaluate(bool forResize) {
  auto probing = probePermissions();
  const std::optional<bool> permitted = co_await std::move(probing);
  if (gateStalled_ || !permitted) co_return false;
  const std::uint64_t id = ++evaluationID_;
  // The lane's operation holds the gate and nothing of the coordinator while the
  // gate evaluates.
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto gate = gate_;
  Strand home = strand();
  auto operation = [weak, gate, home, id]() -> asio::awaitable<GateSnapshot> {
    auto result = std::make_shared<OneShot<GateSnapshot>>();
    auto evaluation = [gate, result]() -> asio::awaitable<void> {
      try {
        auto snapshot = co_await gate->evaluate();
        result->set(std::move(snapshot));
      } catch (...) {
        // Cut short (the stop cancels the evaluation in flight): never an allowance.
        result->set(GateSnapshot{{GateBlocker::stale}});
      }
    };
    TaskHandle task = spawnTask(home, std::move(evaluation));
    if (auto self = weak.lock(); self && self->evaluationID_ == id) self->evaluationInFlight_ = task;
    for (;;) {
      auto wait = result->wait();
      auto value = co_await std::move(wait);
      if (value) co_return *value;
      // Only a cancelled wait ends empty, and this operation is never cancelled;
      // should the task end without an answer, the gate refused.
      if (task.isDone() && !result->isSet()) co_return GateSnapshot{{GateBlocker::stale}};
    }
  };
  auto lane = onGateLane<GateSnapshot>(std::move(operation));
  auto outcome = co_await std::move(lane);
  if (evaluationID_ == id) evaluationInFlight_.reset();
  if (phase_ == RuntimePhase::stopped) co_return false;
  switch (outcome.kind) {
    case LaneOutcome<GateSnapshot>::Kind::value: {
      const bool empty = outcome.result->blockers.empty();
      auto applying = apply(*outcome.result);
      const bool allowed = co_await std::move(applying);
      co_return forResize ? empty : allowed;
    }
    case LaneOutcome<GateSnapshot>::Kind::stalled: co_return false;
    case LaneOutcome<GateSnapshot>::Kind::timedOut:
      lastBlockers_ = {GateBlocker::stale};
      if (mediaAllowed_ || captureRunning_ || transportPrepared_) {
        record("gate evaluation exceeded " + fixed(evaluationBudget, 1) + "s; closing media");
        auto aw21 = closeEffects("evaluation timed out", true, false);
        co_await std::move(aw21);
      }
      mediaAllowed_ = false;
      co_return false;
  }
  co_return false;
}

asio::awaitable<bool> RuntimeCoordinator::apply(GateSnapshot snapshot) {
  const std::set<GateBlocker>& blockers = snapshot.blockers;
  lastBlockers_ = blockers;
  if (display_ && !geometryBlocked_) {
    auto current = display_->currentBounds();
    if (!sameBounds(current, display_->bounds()) && peer_) { auto aw22 = geometryChanged(*peer_, std::nullopt); co_await std::move(aw22); }
  }
  const bool allowed = blockers.empty() && !geometryBlocked_ && !reissuing_ && !gateStalled_ && !effectsCleanupTask_;
  if (blockers.empty()) healthRenewalDeadline_.reset();
  const bool inGrace = blockers == std::set<GateBlocker>{GateBlocker::health} && healthRenewalDeadline_ &&
                       clock_->now() < *healthRenewalDeadline_;
  const bool opened = allowed && !mediaAllowed_;
  if (traceEnabled() && allowed != mediaAllowed_) {
    record("gate transition: allowed=" + boolText(allowed) + " wasAllowed=" + boolText(mediaAllowed_) +
           " opened=" + boolText(opened) + " pendingViewport=" + boolText(pendingViewport_.has_value()) +
           " blockers=" + blockerList(blockers));
  }
  if (allowed) {
    mediaAllowed_ = true;
    if (opened && pendingViewport_) co_await startPendingViewport();
    co_return true;
  }
  if (mediaAllowed_ && blockers.count(GateBlocker::health)) {
    std::string since = lastHealthReplyAt_ ? fixed(clock_->now() - *lastHealthReplyAt_, 2) + "s ago" : "never";
    record("health lost: last reply " + since);
  }
  if (!(resizeInFlight_ || reissuing_ || inGrace)) {
    bool close = false;
    if (captureRunning_) {
      if (peer_ && displaySpec_ && !geometryBlocked_)
        pendingViewport_ = PendingViewport{*peer_, *displaySpec_, lastGeometry_ ? lastGeometry_->requestSeq : 0};
      close = true;
    } else if (mediaAllowed_ || transportPrepared_ || bringUpTask_) {
      close = true;
    }
    if (close) { auto aw23 = closeEffects("gate closed: " + blockerList(blockers), true, false); co_await std::move(aw23); }
  }
  mediaAllowed_ = false;
  auto usage = recordUsage(UsageTelemetry::Event::blocked(
      blockers.count(GateBlocker::permissions) ? UsageOutcome::permissionDenied : UsageOutcome::healthLost));
  co_await std::move(usage);
  co_return false;
}

asio::awaitable<bool> RuntimeCoordinator::authorizedForDisplay(PeerContext peer, std::uint64_t epoch,
                                                               bool renewingHealth) {
  auto probing = probePermissions();
  const std::optional<bool> allowed = co_await std::move(probing);
  if (!allowed) co_return false;
  if (!*allowed) {
    record("display refused: required permissions are not granted");
    co_return false;
  }
  using Verdict = std::pair<std::set<GateBlocker>, bool>;
  auto gate = gate_;
  auto operation = [gate, epoch, renewingHealth]() -> asio::awaitable<Verdict> {
    auto snapshot = co_await gate->evaluate();
    if (renewingHealth) snapshot.blockers.erase(GateBlocker::health);
    auto current = co_await gate->currentEpoch();
    co_return Verdict{snapshot.blockers, current == epoch};
  };
  LaneOutcome<Verdict> outcome;
  std::exception_ptr failure;
  try {
    auto lane = onGateLane<Verdict>(std::move(operation));
    outcome = co_await std::move(lane);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    record("display refused: " + describeFailure(failure));
    co_return false;
  }
  if (outcome.kind != LaneOutcome<Verdict>::Kind::value) co_return false;
  const auto& [blockers, epochMatched] = *outcome.result;
  if (!blockers.empty() || !epochMatched) {
    record("display refused: blockers=" + blockerList(blockers) + " epochMatched=" + boolText(epochMatched));
    co_return false;
  }
  if (phase_ == RuntimePhase::stopped || !peer_) co_return false;
  co_return *peer_ == peer;
}

asio::awaitable<std::optional<std::uint64_t>> RuntimeCoordinator::currentEpoch() {
  auto gate = gate_;
  // The gate's own awaitable, with no coroutine around it: the operation's task
  // keeps this callable, and so the gate, until the read ends.
  auto read = [gate] { return gate->currentEpoch(); };
  std::optional<std::uint64_t> epoch;
  try {
    auto budgeted = withBudget<std::uint64_t>(evaluationBudget, std::move(read));
    epoch = co_await std::move(budgeted);
  } catch (...) {
    // A gate that cannot tell its epoch cannot authorise anything either.
  }
  if (!epoch) {
    co_await authorizationTimedOut();
    co_return std::nullopt;
  }
  co_return epoch;
}

// ---------------------------------------------------------------------------
// Peer session and signaling events

asio::awaitable<void> RuntimeCoordinator::handle(SignalingEvent event) {
  if (phase_ == RuntimePhase::stopped || reissuing_) co_return;
  switch (event.kind) {
    case SignalingEvent::Kind::peerConnected: {
      auto aw25 = peerConnected(event.peer);
      co_await std::move(aw25);
      break;
    }
    case SignalingEvent::Kind::control:
      if (event.message) { auto aw26 = control(event.peer, std::move(*event.message)); co_await std::move(aw26); }
      break;
    case SignalingEvent::Kind::peerDisconnected:
      if (peer_ && peer_->peerId == event.peer.peerId) {
        cancelChallenges();
        pendingViewport_.reset();
        auto aw27 = closeEffects("peer disconnected", true, false);
        co_await std::move(aw27);
      }
      break;
    case SignalingEvent::Kind::overflowed:
      cancelChallenges();
      pendingViewport_.reset();
      record("signaling event stream overflowed; failing closed");
      auto aw28 = closeEffects("event overflow", true, false);
      co_await std::move(aw28);
      break;
  }
}

asio::awaitable<void> RuntimeCoordinator::eventStreamEnded() {
  if (phase_ == RuntimePhase::stopped) co_return;
  cancelChallenges();
  pendingViewport_.reset();
  auto aw29 = closeEffects("signaling stream ended", true, false);
  co_await std::move(aw29);
}

void RuntimeCoordinator::cancelChallenges() {
  if (challengeTask_) challengeTask_->cancel();
  challengeTask_.reset();
}

asio::awaitable<void> RuntimeCoordinator::peerConnected(PeerContext newPeer) {
  cancelChallenges();
  pendingViewport_.reset();
  if (peer_ && peer_->peerId != newPeer.peerId) { auto aw30 = closeEffects("peer replaced", true, false); co_await std::move(aw30); }
  peer_ = newPeer;
  lastReceptionAt_.reset();
  lastReceptionSeq_ = 0;
  auto aw31 = recordUsage(UsageTelemetry::Event::connected(newPeer));
  co_await std::move(aw31);
  helloSentAt_ = clock_->now();
  firstFrameRecorded_ = false;
  HostMessage hello = hostMessage(HostMessageType::hello, newPeer);
  hello.geometry = lastGeometry_;
  std::exception_ptr failure;
  try {
    auto aw32 = signaling_->send(newPeer, hello);
    co_await std::move(aw32);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (samePeer(peer_, newPeer) && phase_ != RuntimePhase::stopped) startChallenges(newPeer);
    co_return;
  }
  cancelChallenges();
  pendingViewport_.reset();
  record("hello failed: " + describeFailure(failure));
  auto aw33 = closeEffects("hello failed", true, false);
  co_await std::move(aw33);
}

asio::awaitable<void> RuntimeCoordinator::challengeLoopBody(std::weak_ptr<RuntimeCoordinator> weak,
                                                            std::shared_ptr<TaskHandle> handle, PeerContext forPeer) {
  auto self = weak.lock();
  if (!self) co_return;
  for (;;) {
    if (handle->isCancelled() || co_await isCurrentTaskCancelled()) co_return;
    auto sleep = self->clock_->sleep(challengeInterval);
    if (!co_await std::move(sleep)) co_return;
    auto issuing = self->issueChallenge(forPeer, handle);
    auto aw34 = self->shielded<bool>(std::move(issuing));
    const bool goOn = co_await std::move(aw34);
    if (!goOn || handle->isCancelled()) co_return;
  }
}

void RuntimeCoordinator::startChallenges(PeerContext forPeer) {
  cancelChallenges();
  auto handle = std::make_shared<TaskHandle>();
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto body = [weak, handle, forPeer]() -> asio::awaitable<void> { return challengeLoopBody(weak, handle, forPeer); };
  *handle = spawnTask(strand(), std::move(body));
  challengeTask_ = handle;
}

asio::awaitable<bool> RuntimeCoordinator::issueChallenge(PeerContext loopPeer, std::shared_ptr<TaskHandle> task) {
  if (task->isCancelled() || phase_ == RuntimePhase::stopped || !peer_ || peer_->peerId != loopPeer.peerId)
    co_return false;
  PeerContext snapshot = *peer_;
  std::optional<HealthChallenge> challenge;
  try {
    challenge = co_await gate_->issueChallenge();
  } catch (...) {
    co_return true;
  }
  if (task->isCancelled() || phase_ == RuntimePhase::stopped) co_return false;
  if (!samePeer(peer_, snapshot)) co_return true;
  HostMessage m = hostMessage(HostMessageType::challenge, snapshot);
  m.nonce = challenge->nonce;
  auto aw35 = sendIgnoringErrors(snapshot, std::move(m));
  co_await std::move(aw35);
  co_return true;
}

asio::awaitable<void> RuntimeCoordinator::control(PeerContext reported, ClientMessage message) {
  if (!peer_ || peer_->peerId != reported.peerId || phase_ == RuntimePhase::stopped) co_return;
  PeerContext current = *peer_;
  switch (message.type) {
    case ClientMessageType::viewport: {
      auto aw36 = beginSession(current, std::move(message));
      co_await std::move(aw36);
      break;
    }
    case ClientMessageType::answer:
      if (message.sdp) {
        std::exception_ptr failure;
        try {
          auto aw37 = transport_->applyAnswer(*message.sdp, current);
          co_await std::move(aw37);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          record("answer rejected: " + describeFailure(failure));
          auto aw38 = closeEffects("answer rejected", true, false);
          co_await std::move(aw38);
        }
      }
      break;
    case ClientMessageType::health: {
      lastHealthReplyAt_ = clock_->now();
      auto evaluation = reevaluate(false);
      co_await std::move(evaluation);
      break;
    }
    case ClientMessageType::resize: {
      auto aw40 = resize(current, std::move(message));
      co_await std::move(aw40);
      break;
    }
    case ClientMessageType::input: record("input on control socket refused"); break;
    case ClientMessageType::reception: {
      auto aw41 = reception(reported, std::move(message));
      co_await std::move(aw41);
      break;
    }
    case ClientMessageType::iceCandidate:
      if (message.candidate && message.sdpMLineIndex) {
        std::exception_ptr failure;
        try {
          auto aw42 = transport_->addICE(*message.candidate, message.sdpMid, *message.sdpMLineIndex, current);
          co_await std::move(aw42);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) record("remote candidate refused: " + describeFailure(failure));
      }
      break;
  }
}

asio::awaitable<void> RuntimeCoordinator::reception(PeerContext reported, ClientMessage message) {
  if (!samePeer(peer_, reported)) co_return;
  if (message.sessionId != peer_->sessionId || message.peerId != peer_->peerId ||
      message.generation != peer_->generation)
    co_return;
  const PeerContext taken = *peer_;
  if (message.seq <= lastReceptionSeq_) co_return;
  lastReceptionSeq_ = message.seq;
  if (!message.visible.value_or(false)) {
    auto aw43 = recordUsage(UsageTelemetry::Event::blocked(UsageOutcome::healthLost));
    co_await std::move(aw43);
    co_return;
  }
  const double now = clock_->now();
  if (lastReceptionAt_ && now - *lastReceptionAt_ < 0.2) co_return;
  lastReceptionAt_ = now;
  auto aw44 = reevaluate(false);
  const bool allowed = co_await std::move(aw44);
  if (allowed && samePeer(peer_, taken) && phase_ == RuntimePhase::streaming && !resizeInFlight_) {
    auto aw45 = recordUsage(UsageTelemetry::Event::connected(taken));
    co_await std::move(aw45);
    auto aw46 = recordUsage(UsageTelemetry::Event::received(taken));
    co_await std::move(aw46);
  } else {
    auto aw47 = recordUsage(UsageTelemetry::Event::blocked(UsageOutcome::healthLost));
    co_await std::move(aw47);
  }
}

asio::awaitable<std::set<std::string>> RuntimeCoordinator::remoteAddresses(std::shared_ptr<RuntimeCoordinator> self,
                                                                           PeerContext peer) {
  const std::weak_ptr<RuntimeCoordinator> weak = self;
  auto signaling = self->signaling_;
  self.reset();
  auto aw48 = signaling->peerRemoteAddress(peer);
  auto address = co_await std::move(aw48);
  if (address && isExplicitUnicastIPv4(*address)) co_return std::set<std::string>{*address};
  if (auto alive = weak.lock()) alive->record("peer remote IPv4 unavailable; remote candidates blocked");
  co_return std::set<std::string>{};
}

asio::awaitable<void> RuntimeCoordinator::receiveOnStrand(TransportEvent event) {
  if (phase_ == RuntimePhase::stopped) co_return;
  if (event.kind == TransportEvent::Kind::inputMessage) {
    auto aw49 = receiveInputOnStrand(std::move(event.payload), event.peer);
    co_await std::move(aw49);
    co_return;
  }
  if (!samePeer(peer_, event.peer)) co_return;
  switch (event.kind) {
    case TransportEvent::Kind::localCandidate: {
      HostMessage m = hostMessage(HostMessageType::iceCandidate, *peer_);
      m.candidate = event.candidate;
      m.sdpMid = event.sdpMid;
      m.sdpMLineIndex = event.sdpMLineIndex;
      // A candidate of no negotiation under way belongs to a peer connection
      // already closed.
      if (!negotiation_ || !(negotiation_->peer == *peer_)) {
        trace("local candidate dropped: no negotiation under way");
        break;
      }
      if (!negotiation_->offerSent || negotiation_->sendingHeld) {
        if (negotiation_->held.size() >= heldCandidateLimit) {
          record("local candidate not signaled: too many candidates before the offer");
          break;
        }
        negotiation_->held.push_back(std::move(m));
        break;
      }
      auto sending = sendCandidate(std::move(m));
      co_await std::move(sending);
      break;
    }
    case TransportEvent::Kind::pathVerified:
      record("selected pair snapshot: " + event.path.localAddress + ":" + std::to_string(event.path.localPort) +
             " -> " + event.path.remoteAddress + ":" + std::to_string(event.path.remotePort));
      break;
    case TransportEvent::Kind::pathBlocked: {
      record("media path blocked: " + event.reason);
      auto usage = recordUsage(UsageTelemetry::Event::blocked(UsageOutcome::transportError));
      co_await std::move(usage);
      mediaAllowed_ = false;
      break;
    }
    case TransportEvent::Kind::selectedPairChanged:
      record("selected pair changed (" + event.reason + "): " + event.local + " -> " + event.remote);
      break;
    case TransportEvent::Kind::diagnostic: record(event.line); break;
    case TransportEvent::Kind::connected: record("peer connection reached connected"); break;
    case TransportEvent::Kind::closed:
      transportPrepared_ = false;
      negotiation_.reset();
      break;
    case TransportEvent::Kind::inputMessage: break;
  }
}

asio::awaitable<void> RuntimeCoordinator::sendCandidate(HostMessage candidate) {
  const PeerContext to{candidate.sessionId, candidate.peerId, candidate.generation};
  std::exception_ptr failure;
  try {
    auto sending = signaling_->send(to, std::move(candidate));
    co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) record("local candidate not signaled: " + describeFailure(failure));
}

// Called once the offer of the negotiation has been sent. Candidates that come
// while the held ones are being sent join the end of the queue, so none
// overtakes another; a negotiation that ended meanwhile sends nothing more.
asio::awaitable<void> RuntimeCoordinator::sendHeldCandidates(std::uint64_t serial) {
  if (!negotiation_ || negotiation_->serial != serial) co_return;
  negotiation_->offerSent = true;
  negotiation_->sendingHeld = true;
  for (;;) {
    if (!negotiation_ || negotiation_->serial != serial) co_return;
    if (negotiation_->held.empty()) {
      negotiation_->sendingHeld = false;
      co_return;
    }
    HostMessage next = std::move(negotiation_->held.front());
    negotiation_->held.pop_front();
    auto sending = sendCandidate(std::move(next));
    co_await std::move(sending);
  }
}

asio::awaitable<void> RuntimeCoordinator::sendIgnoringErrors(PeerContext to, HostMessage message) {
  try {
    auto aw52 = signaling_->send(to, std::move(message));
    co_await std::move(aw52);
  } catch (...) {
  }
}

asio::awaitable<void> RuntimeCoordinator::sendError(std::string code, PeerContext to,
                                                    std::optional<std::uint64_t> requestSeq) {
  HostMessage m = hostMessage(HostMessageType::error, to);
  m.code = std::move(code);
  m.requestSeq = requestSeq;
  auto aw53 = sendIgnoringErrors(std::move(to), std::move(m));
  co_await std::move(aw53);
}

// ---------------------------------------------------------------------------
// Viewport parking and display bring-up

asio::awaitable<void> RuntimeCoordinator::beginSession(PeerContext peer, ClientMessage message) {
  if (resizeInFlight_ || captureRunning_) co_return;
  std::optional<DisplaySpec> spec = viewportSpec(message);
  if (!spec) {
    record("viewport rejected: unusable dimensions");
    co_return;
  }
  pendingViewport_ = PendingViewport{peer, displaySpec_ ? *displaySpec_ : *spec, message.seq};
  auto aw54 = reevaluate(false);
  if (co_await std::move(aw54)) {
    co_await startPendingViewport();
    co_return;
  }
  record("viewport parked: the gate is closed, so no display or capture is started; blockers=" +
         blockerList(lastBlockers_));
}

// The caller waits for the bring-up to end, or for the stop: a bring-up stuck on
// a neighbour must not hold an event's handling or the watchdog for ever.
asio::awaitable<void> RuntimeCoordinator::runBringUpTask(std::function<asio::awaitable<void>()> body) {
  auto task = spawnTask(strand(), std::move(body));
  bringUpTask_ = task;
  auto ended = std::make_shared<OneShot<bool>>();
  bringUpEnded_ = ended;
  if (phase_ == RuntimePhase::stopped) ended->set(false);
  auto watch = [task, ended]() -> asio::awaitable<void> {
    auto finishing = task.completion();
    co_await std::move(finishing);
    ended->set(true);
  };
  spawnTask(strand(), "bring-up watch", std::move(watch));
  auto waiting = ended->wait();
  co_await std::move(waiting);
  if (bringUpTask_ && bringUpTask_->isDone()) bringUpTask_.reset();
}

asio::awaitable<void> RuntimeCoordinator::startPendingViewport() {
  if (bringUpTask_ || effectsCleanupTask_ || reissuing_ || !pendingViewport_ || resizeInFlight_ || captureRunning_ ||
      !mediaAllowed_ || phase_ == RuntimePhase::stopped || !peer_ || !(pendingViewport_->peer == *peer_))
    co_return;
  PendingViewport viewport = std::move(*pendingViewport_);
  pendingViewport_.reset();
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto body = [weak, viewport]() -> asio::awaitable<void> { return startViewportTask(weak, viewport); };
  auto aw56 = runBringUpTask(std::move(body));
  co_await std::move(aw56);
}

asio::awaitable<void> RuntimeCoordinator::startViewportTask(std::weak_ptr<RuntimeCoordinator> weak,
                                                           PendingViewport viewport) {
  auto self = weak.lock();
  if (!self) co_return;
  auto starting = startViewport(std::move(self), std::move(viewport));
  co_await std::move(starting);
}

asio::awaitable<void> RuntimeCoordinator::startViewport(std::shared_ptr<RuntimeCoordinator> self,
                                                       PendingViewport viewport) {
  const std::weak_ptr<RuntimeCoordinator> weak = self;
  if (self->gateStalled_) {
    self->trace("pending viewport dropped: epoch read failed");
    co_return;
  }
  auto reading = self->currentEpoch();
  auto epoch = co_await std::move(reading);
  if (!epoch) {
    self->trace("pending viewport dropped: epoch read failed");
    co_return;
  }
  auto aw57 = self->authorizedForDisplay(viewport.peer, *epoch, false);
  if (!co_await std::move(aw57)) {
    self->trace("pending viewport dropped: not authorized for display");
    co_return;
  }
  std::exception_ptr failure;
  try {
    auto aw58 = bringUp(std::move(self), viewport.peer, viewport.spec, viewport.requestSeq, *epoch, false, std::nullopt);
    co_await std::move(aw58);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  self = weak.lock();
  if (!self) co_return;
  self->record("start failed: " + describeFailure(failure));
  auto aw59 = self->closeEffects("start failed", false, false);
  co_await std::move(aw59);
  auto aw60 = self->sendError("unavailable", viewport.peer, viewport.requestSeq);
  co_await std::move(aw60);
}

asio::awaitable<void> RuntimeCoordinator::authorizeStep(PeerContext peer, std::uint64_t epoch, bool resized) {
  auto check = authorizedForDisplay(std::move(peer), epoch, resized);
  const bool authorized = co_await std::move(check);
  if (!authorized) throw RuntimeError::superseded();
}

void RuntimeCoordinator::frameArrived(CapturedFrame frame) {
  // Called by the mailbox on whichever thread submits or completes; the work
  // itself happens on the strand, one new task per frame.
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  asio::post(strand(), [weak, frame = std::move(frame)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    auto body = [self, frame = std::move(frame)]() -> asio::awaitable<void> {
      auto delivering = self->deliver(frame);
      co_await std::move(delivering);
    };
    spawnTask(self->strand(), std::move(body));
  });
}

std::shared_ptr<RuntimeCoordinator> RuntimeCoordinator::regain(const std::weak_ptr<RuntimeCoordinator>& weak) {
  auto self = weak.lock();
  if (!self) throw RuntimeError::superseded();
  return self;
}

// The bring-up holds the coordinator while it decides, never while a neighbour
// works: a display, gate, capture, transport or server that never answers keeps
// nothing of the coordinator alive. A coordinator gone meanwhile supersedes it.
asio::awaitable<void> RuntimeCoordinator::bringUp(std::shared_ptr<RuntimeCoordinator> self, PeerContext peer,
                                                  DisplaySpec spec, std::uint64_t requestSeq, std::uint64_t epoch,
                                                  bool resized, std::optional<PeerContext> previous) {
  const std::weak_ptr<RuntimeCoordinator> weak = self;
  auto aw62 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw62);

  std::uint64_t generation = self->geometryGeneration_;
  if (!self->display_ || resized) {
    auto displays = self->displays_;
    self.reset();
    auto aw63 = displays->create(spec);
    auto created = co_await std::move(aw63);
    displays.reset();
    self = regain(weak);
    const double createdAt = self->clock_->now();
    auto aw64 = self->authorizedForDisplay(peer, epoch, resized);
    if (!co_await std::move(aw64)) {
      self->retire(created, createdAt);
      throw RuntimeError::superseded();
    }
    // A display still held here belongs to a close that ran late; it goes the
    // ordinary way, never while in use and exactly once.
    if (self->display_) self->retireDisplay();
    self->display_ = created;
    self->displayCreatedAt_ = createdAt;
    self->geometryBlocked_ = false;
    self->displaySpec_ = spec;
    generation = ++self->geometryGeneration_;
  }
  {
    auto gate = self->gate_;
    self.reset();
    auto aw65 = gate->setGeometryGeneration(generation, peer, epoch);
    auto registered = co_await std::move(aw65);
    self = regain(weak);
    if (!registered) throw RuntimeError::superseded();
    epoch = *registered;
  }
  auto aw66 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw66);

  auto mailbox = std::make_shared<FrameMailbox>([weak](const CapturedFrame& frame) {
    if (auto alive = weak.lock()) alive->frameArrived(frame);
  });
  if (self->mailbox_) self->mailbox_->stop();
  self->mailbox_ = mailbox;
  std::weak_ptr<FrameMailbox> weakMailbox = mailbox;
  mailbox.reset();
  auto displayID = self->display_->displayID();
  FrameCallback onFrame = [weakMailbox](const CapturedFrame& frame) {
    if (auto m = weakMailbox.lock()) m->submit(frame);
  };
  {
    auto capture = self->capture_;
    self.reset();
    auto starting = capture->start(displayID, spec, peer.generation, std::move(onFrame));
    co_await std::move(starting);
    self = regain(weak);
  }
  self->captureRunning_ = true;
  auto aw67 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw67);

  auto hostAddresses = self->hostAddresses_;
  auto readHosts = [hostAddresses]() -> std::set<std::string> {
    return hostAddresses ? hostAddresses() : std::set<std::string>{};
  };
  self.reset();
  auto reading = runBlocking<std::set<std::string>>(std::move(readHosts));
  auto hosts = co_await std::move(reading);
  auto aw68 = remoteAddresses(regain(weak), peer);
  auto remotes = co_await std::move(aw68);
  self = regain(weak);
  auto aw69 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw69);

  const std::uint64_t negotiation = ++self->negotiationSerial_;
  self->negotiation_ = Negotiation{negotiation, peer, false, false, {}};
  {
    auto transport = self->transport_;
    self.reset();
    auto aw70 = transport->prepare(peer, LocalCandidatePolicy{hosts.value_or(std::set<std::string>{}), remotes});
    co_await std::move(aw70);
    self = regain(weak);
  }
  self->transportPrepared_ = true;
  auto aw71 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw71);

  if (!self->display_) throw RuntimeError::superseded();
  GeometryPayload payload;
  payload.requestSeq = requestSeq;
  payload.geometryGeneration = generation;
  payload.displayID = self->display_->displayID();
  payload.logicalBounds = self->display_->bounds();
  payload.displayPixels = {static_cast<std::uint64_t>(spec.width()), static_cast<std::uint64_t>(spec.height())};
  payload.encodedPixels = payload.displayPixels;
  self->lastGeometry_ = payload;
  HostMessage geometry;
  if (resized && previous) {
    geometry = self->hostMessage(HostMessageType::resizeResult, *previous);
    geometry.nextGeneration = peer.generation;
  } else {
    geometry = self->hostMessage(HostMessageType::geometry, peer);
  }
  geometry.geometry = payload;
  {
    auto signaling = self->signaling_;
    self.reset();
    auto aw72 = signaling->send(peer, geometry);
    co_await std::move(aw72);
    self = regain(weak);
  }
  auto aw73 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw73);

  std::string sdp;
  {
    auto transport = self->transport_;
    self.reset();
    auto aw74 = transport->offer(peer);
    sdp = co_await std::move(aw74);
    self = regain(weak);
  }
  auto aw75 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw75);

  HostMessage offer = self->hostMessage(HostMessageType::offer, peer);
  offer.sdp = std::move(sdp);
  {
    auto signaling = self->signaling_;
    self.reset();
    auto aw76 = signaling->send(peer, offer);
    co_await std::move(aw76);
    self = regain(weak);
  }
  auto held = self->sendHeldCandidates(negotiation);
  co_await std::move(held);
  auto aw77 = self->authorizeStep(peer, epoch, resized);
  co_await std::move(aw77);

  self->phase_ = RuntimePhase::streaming;
  auto aw78 = self->reevaluate(false);
  co_await std::move(aw78);
}

// ---------------------------------------------------------------------------
// Resize and geometry drift

asio::awaitable<void> RuntimeCoordinator::resize(PeerContext peer, ClientMessage message) {
  const std::uint64_t seq = message.seq;
  std::optional<DisplaySpec> spec = viewportSpec(message);
  if (!spec) {
    auto aw79 = sendError("malformed", peer, seq);
    co_await std::move(aw79);
    co_return;
  }
  if (!display_ || resizeInFlight_ || bringUpTask_ || effectsCleanupTask_ || reissuing_) {
    auto aw80 = sendError("busy", peer, seq);
    co_await std::move(aw80);
    co_return;
  }
  auto aw81 = reevaluate(true);
  if (!co_await std::move(aw81)) {
    auto aw82 = sendError("resize-failed", peer, seq);
    co_await std::move(aw82);
    co_return;
  }
  if (!samePeer(peer_, peer) || phase_ == RuntimePhase::stopped) {
    auto aw83 = sendError("resize-failed", peer, seq);
    co_await std::move(aw83);
    co_return;
  }
  resizeInFlight_ = true;
  phase_ = RuntimePhase::resizing;
  auto aw84 = gate_->setResizing(true);
  co_await std::move(aw84);
  auto aw85 = closeEffects("resize", false, true);
  co_await std::move(aw85);

  std::optional<PeerContext> renegotiated;
  try {
    auto aw86 = gate_->beginNegotiation(peer);
    renegotiated = co_await std::move(aw86);
  } catch (...) {
  }
  if (!renegotiated) {
    resizeInFlight_ = false;
    auto aw87 = gate_->setResizing(false);
    co_await std::move(aw87);
    record("resize rejected: peer is no longer current");
    auto aw88 = sendError("stale", peer, seq);
    co_await std::move(aw88);
    co_return;
  }
  peer_ = renegotiated;
  healthRenewalDeadline_ = clock_->now() + 1.0;
  auto aw89 = gate_->setResizing(false);
  co_await std::move(aw89);

  std::optional<std::uint64_t> epoch;
  if (!gateStalled_) epoch = co_await currentEpoch();
  if (gateStalled_ || !epoch) {
    resizeInFlight_ = false;
    record("resize abandoned: gate is unresponsive");
    auto aw90 = closeEffects("resize abandoned", false, false);
    co_await std::move(aw90);
    co_return;
  }
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  PeerContext next = *renegotiated;
  DisplaySpec wanted = *spec;
  std::uint64_t startEpoch = *epoch;
  auto body = [weak, next, wanted, seq, startEpoch, peer]() -> asio::awaitable<void> {
    return resizeBringUp(weak, next, wanted, seq, startEpoch, peer);
  };
  auto aw95 = runBringUpTask(std::move(body));
  co_await std::move(aw95);
}

asio::awaitable<void> RuntimeCoordinator::resizeBringUp(std::weak_ptr<RuntimeCoordinator> weak, PeerContext next,
                                                        DisplaySpec wanted, std::uint64_t seq, std::uint64_t epoch,
                                                        PeerContext previous) {
  auto self = weak.lock();
  if (!self) co_return;
  std::exception_ptr failure;
  try {
    auto aw91 = bringUp(std::move(self), next, wanted, seq, epoch, true, previous);
    co_await std::move(aw91);
  } catch (...) {
    failure = std::current_exception();
  }
  self = weak.lock();
  if (!self) co_return;
  self->resizeInFlight_ = false;
  if (!failure) {
    auto aw92 = self->reevaluate(false);
    co_await std::move(aw92);
    co_return;
  }
  self->record("resize failed: " + describeFailure(failure));
  auto aw93 = self->closeEffects("resize failed", false, false);
  co_await std::move(aw93);
  auto aw94 = self->sendError("resize-failed", next, seq);
  co_await std::move(aw94);
}

asio::awaitable<void> RuntimeCoordinator::geometryChanged(PeerContext peer, std::optional<std::uint64_t> requestSeq) {
  geometryBlocked_ = true;
  pendingViewport_.reset();
  record("display geometry changed since negotiation; input and media closed until resize");
  auto aw96 = closeEffects("display geometry changed", true, false);
  co_await std::move(aw96);
  auto aw97 = sendError("geometry-changed", peer, requestSeq);
  co_await std::move(aw97);
}

// ---------------------------------------------------------------------------
// Frame path

asio::awaitable<void> RuntimeCoordinator::deliver(CapturedFrame frame) {
  const std::uint64_t id = ++frameTaskSerial_;
  frameTasks_.insert(id);
  auto body = [this, &frame]() -> asio::awaitable<void> {
    if (phase_ != RuntimePhase::streaming || resizeInFlight_ || reissuing_ || !peer_ ||
        frame.generation != peer_->generation || gateStalled_)
      co_return;
    const PeerContext framePeer = *peer_;
    auto first = co_await currentEpoch();
    if (!first) co_return;
    auto aw98 = reevaluate(false);
    if (!co_await std::move(aw98)) co_return;
    if (!co_await transport_->mediaReady() || gateStalled_) co_return;
    auto second = co_await currentEpoch();
    if (!second) co_return;
    if (*second != *first || phase_ != RuntimePhase::streaming || resizeInFlight_ || !mediaAllowed_) co_return;
    if (!peer_ || peer_->sessionId != framePeer.sessionId || peer_->peerId != framePeer.peerId ||
        peer_->generation != frame.generation)
      co_return;
    auto transport = transport_;
    auto gate = gate_;
    const std::uint64_t epoch = *first;
    auto push = [transport, gate, frame, epoch]() -> asio::awaitable<std::optional<std::string>> {
      try {
        auto aw99 = transport->pushFrame(frame, gate, epoch);
        co_await std::move(aw99);
      } catch (...) {
        co_return describeFailure(std::current_exception());
      }
      co_return std::nullopt;
    };
    auto lane = onGateLane<std::optional<std::string>>(std::move(push));
    auto outcome = co_await std::move(lane);
    switch (outcome.kind) {
      case LaneOutcome<std::optional<std::string>>::Kind::value:
        if (*outcome.result)
          record("frame refused: " + **outcome.result);
        else
          noteFirstFrame(framePeer.peerId);
        break;
      case LaneOutcome<std::optional<std::string>>::Kind::stalled: break;
      case LaneOutcome<std::optional<std::string>>::Kind::timedOut:
        record("frame authorization exceeded budget");
        auto aw100 = closeEffects("frame authorization timed out", true, false);
        co_await std::move(aw100);
        break;
    }
  };
  auto running = body();
  co_await std::move(running);
  frameTasks_.erase(id);
  if (mailbox_) mailbox_->complete(frame);
}

void RuntimeCoordinator::noteFirstFrame(const std::string& peerId) {
  if (firstFrameRecorded_ || !helloSentAt_ || !peer_ || peer_->peerId != peerId) return;
  firstFrameRecorded_ = true;
  double elapsed = clock_->now() - *helloSentAt_;
  if (elapsed < 0) elapsed = 0;
  record("first frame submitted " + fixed(elapsed, 2) + "s after hello");
}

// ---------------------------------------------------------------------------
// Input path

asio::awaitable<void> RuntimeCoordinator::receiveInputOnStrand(std::vector<std::uint8_t> data, PeerContext from) {
  // One message at a time, handed over in arrival order, so that two messages of
  // one peer never interleave their checks and evaluations.
  if (inputBusy_) {
    auto waiter = std::make_shared<asio::steady_timer>(strand(), asio::steady_timer::time_point::max());
    inputWaiters_.push_back(waiter);
    auto aw101 = waitUncancellable(waiter);
    co_await std::move(aw101);
  }
  inputBusy_ = true;
  auto aw102 = processInput(std::move(data), std::move(from));
  co_await std::move(aw102);
  if (inputWaiters_.empty()) {
    inputBusy_ = false;
  } else {
    auto next = inputWaiters_.front();
    inputWaiters_.pop_front();
    next->cancel();  // inputBusy_ stays set: the lane passes straight to it
  }
}

asio::awaitable<void> RuntimeCoordinator::processInput(std::vector<std::uint8_t> data, PeerContext sender) {
  if (phase_ != RuntimePhase::streaming || resizeInFlight_ || !samePeer(peer_, sender) || !displaySpec_ || !display_)
    co_return;
  const PeerContext peer = *peer_;
  const DisplaySpec spec = *displaySpec_;
  const std::shared_ptr<VirtualDisplayHandle> display = display_;
  std::optional<ClientMessage> message;
  try {
    message = ClientMessage::decode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } catch (...) {
  }
  if (!message || message->type != ClientMessageType::input) {
    record("input payload rejected");
    co_return;
  }
  if (gateStalled_) co_return;
  auto first = co_await currentEpoch();
  if (!first) co_return;
  auto aw103 = reevaluate(false);
  if (!co_await std::move(aw103)) co_return;
  if (phase_ != RuntimePhase::streaming || resizeInFlight_ || !mediaAllowed_ || !samePeer(peer_, peer) ||
      gateStalled_)
    co_return;
  auto second = co_await currentEpoch();
  if (!second || *second != *first) co_return;
  const LogicalBounds bounds = display->bounds();
  if (!sameBounds(display->currentBounds(), bounds)) {
    auto aw104 = geometryChanged(peer, message->seq);
    co_await std::move(aw104);
    co_return;
  }
  const std::string action = message->action ? std::string(rawValue(*message->action)) : std::string("unknown");
  // The lane body holds the gate it asks and nothing of the coordinator, the
  // injector or the display while it waits.
  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  std::weak_ptr<VirtualDisplayHandle> weakDisplay = display;
  auto gate = gate_;
  ClientMessage input = *message;
  auto body = [weak, gate, input, action, weakDisplay, bounds, spec,
               peer]() -> asio::awaitable<std::optional<PointerInjectionOutcome>> {
    std::optional<InputPermit> permit;
    std::exception_ptr refused;
    try {
      auto aw105 = gate->authorizeInput(input);
      permit = co_await std::move(aw105);
    } catch (...) {
      refused = std::current_exception();
    }
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    if (!permit) {
      self->trace("input not authorized: " + describeFailure(refused) + " action=" + action +
                  " seq=" + std::to_string(input.seq));
      co_return std::nullopt;
    }
    auto display = weakDisplay.lock();
    if (!display || !sameBounds(display->currentBounds(), bounds)) {
      auto aw106 = self->geometryChanged(peer, input.seq);
      co_await std::move(aw106);
      co_return std::nullopt;
    }
    PointerInjector::CurrentBounds current = [weakDisplay]() -> std::optional<LogicalBounds> {
      auto d = weakDisplay.lock();
      return d ? d->currentBounds() : std::nullopt;
    };
    auto pointer = self->pointer_;
    const std::uint32_t displayID = display->displayID();
    self.reset();
    display.reset();
    std::exception_ptr failure;
    std::optional<PointerInjectionOutcome> outcome;
    try {
      auto aw107 = pointer->apply(*permit, gate, spec, bounds, current, displayID);
      outcome = co_await std::move(aw107);
    } catch (...) {
      failure = std::current_exception();
    }
    pointer.reset();
    if (failure) {
      self = weak.lock();
      if (!self) co_return std::nullopt;
      self->record("input posting failed: " + describeFailure(failure));
      auto releasing = releaseOwnedButtons(std::move(self));
      co_await std::move(releasing);
      co_return std::nullopt;
    }
    co_return outcome;
  };
  auto lane = onGateLane<std::optional<PointerInjectionOutcome>>(std::move(body));
  auto outcome = co_await std::move(lane);
  if (outcome.kind != LaneOutcome<std::optional<PointerInjectionOutcome>>::Kind::value || !*outcome.result) co_return;
  const PointerInjectionOutcome result = **outcome.result;
  if (result == PointerInjectionOutcome::posted) {
    trace("input injected: " + action);
    co_return;
  }
  auto releasing = releaseOwnedButtons(shared_from_this());
  co_await std::move(releasing);
  record("input not injected: " + std::string(rawValue(result)) + " action=" + action);
}

// Holds the coordinator only until the injector is asked, so an injector that
// never answers keeps nothing of the coordinator alive.
asio::awaitable<void> RuntimeCoordinator::releaseOwnedButtons(std::shared_ptr<RuntimeCoordinator> self) {
  std::weak_ptr<RuntimeCoordinator> weak = self;
  auto pointer = self->pointer_;
  self.reset();
  std::exception_ptr failure;
  try {
    auto stopping = pointer->stop();
    co_await std::move(stopping);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (auto alive = weak.lock()) alive->record("button release failed: " + describeFailure(failure));
}

// ---------------------------------------------------------------------------
// Effect close, stop and display retirement

asio::awaitable<void> RuntimeCoordinator::closeEffects(std::string reason, bool preserveDisplay, bool keepResizing) {
  mediaAllowed_ = false;
  if (mailbox_) {
    mailbox_->stop();
    mailbox_.reset();
  }
  if (!effectsCleanupTask_) {
    const std::uint64_t id = ++effectsTaskSerial_;
    std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
    auto body = [weak, id, reason, preserveDisplay, keepResizing]() -> asio::awaitable<void> {
      return effectsTaskBody(weak, id, reason, preserveDisplay, keepResizing);
    };
    TaskHandle task = spawnTask(strand(), std::move(body));
    // The body may already have run to its end inside spawnTask.
    if (!task.isDone() && effectsTaskSerial_ == id) effectsCleanupTask_ = task;
  }
  if (effectsCleanupTask_) {
    TaskHandle task = *effectsCleanupTask_;
    auto wait = [task]() -> asio::awaitable<Done> {
      co_await task.completion();
      co_return Done{};
    };
    auto budgeted = withBudget<Done>(evaluationBudget, std::move(wait));
    auto done = co_await std::move(budgeted);
    if (!done) record("cleanup exceeded media effects budget during " + reason);
  }
  UsageOutcome outcome = UsageOutcome::connectionFailed;
  if (lastBlockers_.count(GateBlocker::permissions))
    outcome = UsageOutcome::permissionDenied;
  else if (lastBlockers_.count(GateBlocker::health))
    outcome = UsageOutcome::healthLost;
  auto aw109 = recordUsage(UsageTelemetry::Event::blocked(outcome));
  co_await std::move(aw109);
}

asio::awaitable<void> RuntimeCoordinator::effectsTaskBody(std::weak_ptr<RuntimeCoordinator> weak, std::uint64_t id,
                                                          std::string reason, bool preserveDisplay, bool keepResizing) {
  auto self = weak.lock();
  if (!self) co_return;
  auto closing = performCloseEffects(std::move(self), reason, preserveDisplay, keepResizing);
  co_await std::move(closing);
  self = weak.lock();
  if (self && self->effectsTaskSerial_ == id) self->effectsCleanupTask_.reset();
}

// The teardown holds the coordinator only between its steps, never while a
// neighbour is asked: one that never answers keeps nothing of the coordinator
// alive, and once the coordinator is gone the remaining steps are left to its
// release.
asio::awaitable<void> RuntimeCoordinator::performCloseEffects(std::shared_ptr<RuntimeCoordinator> self,
                                                              std::string reason, bool preserveDisplay,
                                                              bool keepResizing) {
  std::weak_ptr<RuntimeCoordinator> weak = self;
  if (traceEnabled()) {
    std::string line = "[quavel-close] closeEffects reason=" + reason + " preserveDisplay=" +
                       boolText(preserveDisplay) + " transportPrepared=" + boolText(self->transportPrepared_) + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  self->mediaAllowed_ = false;
  self->healthRenewalDeadline_.reset();
  if (self->mailbox_) {
    self->mailbox_->stop();
    self->mailbox_.reset();
  }
  auto releasing = releaseOwnedButtons(std::move(self));
  co_await std::move(releasing);
  self = weak.lock();
  if (!self) co_return;
  if (self->transportPrepared_) {
    self->negotiation_.reset();
    auto closing = failureOf(self->transport_, &MediaTransport::close);
    self.reset();
    auto failure = co_await std::move(closing);
    self = weak.lock();
    if (!self) co_return;
    if (failure) self->record("transport close failed during " + reason + ": " + describeFailure(failure));
    self->transportPrepared_ = false;
  }
  if (self->captureRunning_ || self->bringUpTask_) {
    auto stopping = failureOf(self->capture_, &DisplayCaptureBackend::stop);
    self.reset();
    auto failure = co_await std::move(stopping);
    self = weak.lock();
    if (!self) co_return;
    if (failure) self->record("capture stop failed during " + reason + ": " + describeFailure(failure));
    self->captureRunning_ = false;
  }
  if (!preserveDisplay) {
    self->retireDisplay();
    self->displaySpec_.reset();
  }
  const RuntimePhase phase = self->phase_;
  if (phase == RuntimePhase::listening || phase == RuntimePhase::streaming || phase == RuntimePhase::resizing)
    self->phase_ = keepResizing ? RuntimePhase::resizing : RuntimePhase::listening;
  if (!keepResizing) self->resizeInFlight_ = false;
}

asio::awaitable<void> RuntimeCoordinator::performStop() {
  phase_ = RuntimePhase::stopped;
  mediaAllowed_ = false;
  lastBlockers_ = {GateBlocker::authentication, GateBlocker::peer};
  resizeInFlight_ = true;
  if (bringUpEnded_) bringUpEnded_->set(false);
  cancelChallenges();
  if (watchdogTask_) watchdogTask_->cancel();
  watchdogTask_.reset();
  if (evaluationInFlight_) evaluationInFlight_->cancel();
  evaluationInFlight_.reset();
  if (mailbox_) {
    mailbox_->stop();
    mailbox_.reset();
  }
  frameTasks_.clear();

  std::weak_ptr<RuntimeCoordinator> weak = weak_from_this();
  auto drain = [weak]() -> asio::awaitable<Done> { return drainCleanup(weak); };
  std::optional<Done> done;
  try {
    auto budgeted = withBudget<Done>(cleanupBudget, std::move(drain));
    done = co_await std::move(budgeted);
  } catch (...) {
    // The drain catches what its steps throw; nothing else may stop the stop.
  }
  if (!done) record("cleanup exceeded " + fixed(cleanupBudget, 1) + "s budget; stopped with unfinished cleanup");
  // Whatever the drain still waits for, the listener ends now: its stop asks
  // nothing of the coordinator's other neighbours before the port is free.
  stopListener();
  if (eventTask_) eventTask_->cancel();
  eventTask_.reset();
  retireDisplay();
  displaySpec_.reset();
  peer_.reset();
  endpoint_.reset();
  auto aw110 = recordUsage(UsageTelemetry::Event::stopped());
  co_await std::move(aw110);
  for (const auto& line : repeatCollapser_.flush()) emitRecord(line);
}

// Starts the server's stop once, as a task that holds only the server: the stop
// of a server whose gate hangs may itself not return, but it ends the listener
// before it waits.
void RuntimeCoordinator::stopListener() {
  if (listenerStopRequested_) return;
  listenerStopRequested_ = true;
  spawnTask(strand(), "listener stop", [signaling = signaling_]() -> asio::awaitable<void> {
    return stopSignaling(signaling);
  });
}

asio::awaitable<void> RuntimeCoordinator::stopSignaling(std::shared_ptr<SignalingSurface> signaling) {
  // The server's stop is final whether or not it reports an error.
  auto stopping = failureOf(std::move(signaling), &SignalingSurface::stop);
  co_await std::move(stopping);
}

// The drain holds the coordinator only between its steps, so a neighbour that
// never answers keeps nothing of the coordinator alive; the stop has already
// returned by then, and it ended the listener itself.
asio::awaitable<RuntimeCoordinator::Done> RuntimeCoordinator::drainCleanup(std::weak_ptr<RuntimeCoordinator> weak) {
  auto self = weak.lock();
  if (!self) co_return Done{};
  {
    auto closing = failureOf(self->gate_, &SessionGateInterface::close);
    self.reset();
    auto failure = co_await std::move(closing);
    self = weak.lock();
    if (!self) co_return Done{};
    if (failure) self->record("gate close failed: " + describeFailure(failure));
  }
  {
    auto releasing = releaseOwnedButtons(std::move(self));
    co_await std::move(releasing);
    self = weak.lock();
    if (!self) co_return Done{};
  }
  {
    self->negotiation_.reset();
    auto closing = failureOf(self->transport_, &MediaTransport::close);
    self.reset();
    auto failure = co_await std::move(closing);
    self = weak.lock();
    if (!self) co_return Done{};
    if (failure) self->record("transport close failed: " + describeFailure(failure));
    self->transportPrepared_ = false;
  }
  {
    auto stopping = failureOf(self->capture_, &DisplayCaptureBackend::stop);
    self.reset();
    auto failure = co_await std::move(stopping);
    self = weak.lock();
    if (!self) co_return Done{};
    if (failure) self->record("capture stop failed: " + describeFailure(failure));
    self->captureRunning_ = false;
  }
  // The listener ends before the bring-up and the effects are waited for, so
  // neither can keep the port held.
  if (!self->listenerStopRequested_) {
    self->listenerStopRequested_ = true;
    auto signaling = self->signaling_;
    self.reset();
    auto stopping = stopSignaling(std::move(signaling));
    co_await std::move(stopping);
    self = weak.lock();
    if (!self) co_return Done{};
  }
  for (auto* task : {&self->bringUpTask_, &self->effectsCleanupTask_}) {
    if (!*task) continue;
    TaskHandle running = **task;
    self.reset();
    auto ending = running.completion();
    co_await std::move(ending);
    self = weak.lock();
    if (!self) co_return Done{};
  }
  if (self->eventTask_) self->eventTask_->cancel();
  self->eventTask_.reset();
  self->retireDisplay();
  self->displaySpec_.reset();
  co_return Done{};
}

void RuntimeCoordinator::retireDisplay() {
  if (!display_) return;
  auto display = std::move(display_);
  display_.reset();
  const double createdAt = displayCreatedAt_.value_or(clock_->now());
  displayCreatedAt_.reset();
  retire(std::move(display), createdAt);
}

void RuntimeCoordinator::retire(std::shared_ptr<VirtualDisplayHandle> display, double createdAt) {
  const double remaining = createdAt + minimumDisplayAge - clock_->now();
  if (!(remaining > 0)) {
    display->invalidate();
    return;
  }
  record("display " + std::to_string(display->displayID()) + " is " + fixed(minimumDisplayAge - remaining, 1) +
         "s old; release deferred " + fixed(remaining, 1) + "s");
  auto clock = clock_;
  auto body = [clock, display, remaining]() -> asio::awaitable<void> {
    auto sleep = clock->sleep(remaining);
    co_await std::move(sleep);
    display->invalidate();
  };
  displayRetirements_.push_back(spawnTask(strand(), std::move(body)));
}

}  // namespace quavel
