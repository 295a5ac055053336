// The input path: input messages of the peer one at a time, authorised by the
// gate and injected as pointer events, and the release of held buttons.
#include "runtime/runtime_coordinator_internal.h"

namespace quavel {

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

// g++ 12 inlines this frame's allocation but not its release, and then warns
// that the two do not match; they do (both are the frame allocator's).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
#pragma GCC diagnostic pop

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

}  // namespace quavel
