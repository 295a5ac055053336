// How the signaling server ends: the live socket's close, the pending
// reservations cancelled, stop() and the listener's own end.

#include "signaling/local_signaling_server_internal.h"

namespace quavel {

// The flag set under closedMutex lets the first caller's code and reason win; later calls return
// without effect. The caller does not wait for the close handshake, which runs as its own task and
// keeps the socket alive through the captured pointer.
void ServerSteps::closeSocket(const ServerPtr& self, const std::shared_ptr<LiveConnection>& conn, std::uint16_t code,
                              std::string reason) {
  {
    std::lock_guard lock(conn->closedMutex);
    if (conn->closed) return;
    conn->closed = true;
  }
  auto ws = conn->outbound;
  spawnTask(self->strand(), [ws, code, reason]() { return closeQuietly(ws, code, reason); });
}

asio::awaitable<void> ServerSteps::closeQuietly(std::shared_ptr<WsSocket> ws, std::uint16_t code, std::string reason) {
  try {
    auto op = ws->close(code, std::move(reason));
    co_await std::move(op);
  } catch (...) {
  }
}

void ServerSteps::cancelReservations(Server::State& s) {
  for (auto& [id, task] : s.pendingReservations) task.cancel();
  s.pendingReservations.clear();
}

asio::awaitable<void> ServerSteps::listenerFinished(ServerPtr self) {
  auto& s = st(self);
  // Comes before the phase check, so whoever waits for readiness is woken even when stop() has
  // already changed the phase.
  resumeReady(s, SignalingError::bindFailed("listener terminated before binding"));
  if (s.phase != Phase::running) co_return;
  s.phase = Phase::stopped;
  s.endpoint.reset();
  cancelReservations(s);
  if (auto conn = std::move(s.connection)) {
    conn->valid = false;
    closeSocket(self, conn, 4001, "listener terminated");
  }
  co_await s.options.gate->suspend();
  // Last on purpose: a subscriber that sees its stream end finds the gate already suspended.
  finishSubscribers(s);
}

asio::awaitable<void> ServerSteps::stop(ServerPtr self) {
  auto& s = st(self);
  // A later stop() waits for the first one's task instead of repeating the work, so both return
  // after finishStop.
  if (s.stopTask) {
    auto task = *s.stopTask;
    co_await task.completion();
    co_return;
  }
  if (s.phase == Phase::stopped) co_return;
  // Kept because the next line overwrites the phase, while the cancel below depends on the old
  // one.
  bool wasRunning = s.phase == Phase::running;
  s.phase = Phase::stopped;
  cancelReservations(s);
  auto conn = std::move(s.connection);
  s.endpoint.reset();
  if (conn) {
    conn->valid = false;
    closeSocket(self, conn, 4001, "server stopped");
  }
  if (wasRunning && s.runTask) s.runTask->cancel();
  // The state stores this task, so capturing an owning pointer would let server and task keep each
  // other alive.
  WeakServer weak = self;
  s.stopTask = spawnTask(self->strand(), [weak]() { return finishStop(weak); });
  auto task = *s.stopTask;
  co_await task.completion();
}

asio::awaitable<void> ServerSteps::finishStop(WeakServer weak) {
  auto self = weak.lock();
  if (!self) co_return;
  auto& s = st(self);
  co_await s.options.gate->suspend();
  if (s.runTask) {
    auto task = *s.runTask;
    co_await task.completion();
  }
  s.runTask.reset();
  finishSubscribers(s);
}

}  // namespace quavel
