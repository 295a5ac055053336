/*
 * Forwards each slot operation to the runtime coordinator and passes its result or exception back.
 * Each awaitable is named before it is awaited, which keeps temporaries out of the co_await
 * expression.
 */
#include "app/slot_components.h"

namespace quavel {

// The coroutine holds only a raw this, so the caller must keep the slot alive until the operation
// ends.
asio::awaitable<Endpoint> RuntimeCoordinatorSlot::start(SignalingBinding binding) {
  auto op = coordinator_->start(std::move(binding));
  co_return co_await std::move(op);
}
asio::awaitable<RuntimeSnapshot> RuntimeCoordinatorSlot::snapshot() {
  auto op = coordinator_->snapshot();
  co_return co_await std::move(op);
}
asio::awaitable<std::optional<std::string>> RuntimeCoordinatorSlot::reissueCode() {
  auto op = coordinator_->reissueCode();
  co_return co_await std::move(op);
}
asio::awaitable<void> RuntimeCoordinatorSlot::stop() {
  auto op = coordinator_->stop();
  co_await std::move(op);
}
asio::awaitable<void> RuntimeCoordinatorSlot::receive(TransportEvent event) {
  auto op = coordinator_->receive(std::move(event));
  co_await std::move(op);
}
asio::awaitable<void> RuntimeCoordinatorSlot::awaitDisplayRetirements() {
  auto op = coordinator_->awaitDisplayRetirements();
  co_await std::move(op);
}

}  // namespace quavel
