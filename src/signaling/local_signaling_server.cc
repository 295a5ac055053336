// The signaling server's public face: construction, the calls hopping onto the
// strand, the event stream and its subscribers, the sleepers and the logger.

#include "signaling/local_signaling_server.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "signaling/local_signaling_server_internal.h"

namespace quavel {

// ---- events ------------------------------------------------------------------

void ServerSteps::failClosed(const ServerPtr& self) {
  // Does nothing when no socket is live, so a second overflow after the first neither closes nor
  // suspends again.
  auto& s = st(self);
  if (!s.connection) return;
  // Moving the record out empties the live slot before anything else runs, and clearing valid
  // tells steps that still hold the old record that it is dead.
  auto conn = std::move(s.connection);
  conn->valid = false;
  closeSocket(self, conn, 4001, "event overflow");
  auto gate = s.options.gate;
  // This function cannot await, so the gate is suspended in a task of its own; the captured self
  // and gate keep both alive until it has run.
  spawnTask(self->strand(), [self, gate]() { return suspendGate(self, gate); });
}

asio::awaitable<void> ServerSteps::suspendGate(ServerPtr, std::shared_ptr<SessionGateInterface> gate) {
  co_await gate->suspend();
}

// Delivers in two passes: the first pushes to each subscriber and notes those whose buffer dropped
// something, the second removes them. One slow reader therefore ends the live connection for
// everyone, while subscribers that kept up stay registered.
void ServerSteps::emit(const ServerPtr& self, const SignalingEvent& event) {
  auto& s = st(self);
  std::vector<std::uint64_t> full;
  for (auto it = s.subscribers.begin(); it != s.subscribers.end();) {
    if (it->second.alive.expired()) {  // its reader let go of the stream
      it->second.stream.finish();
      // erase returns the next iterator, so this path must skip the increment below.
      it = s.subscribers.erase(it);
      continue;
    }
    if (it->second.stream.push(event) == YieldResult::dropped) full.push_back(it->first);
    ++it;
  }
  if (full.empty()) return;
  for (auto id : full) {
    // Extracting takes the subscriber out of the map, so later events cannot follow the overflow
    // marker, which is the last thing pushed before the stream finishes.
    auto node = s.subscribers.extract(id);
    auto& sub = node.mapped();
    sub.stream.push(SignalingEvent::overflowed());
    sub.stream.finish();
  }
  s.options.logger.logError("signaling event buffer overflowed; failing closed");
  failClosed(self);
}

// Streams are finished before the map is cleared, so readers waiting on their own copies see an
// end.
void ServerSteps::finishSubscribers(Server::State& s) {
  for (auto& [id, sub] : s.subscribers) sub.stream.finish();
  s.subscribers.clear();
}

// ---- public face -------------------------------------------------------------

namespace {
// CLOCK_BOOTTIME keeps counting while the machine sleeps, so a reservation does
// not outlive its budget across a suspend.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    // For example, tv_sec 5 and tv_nsec 250000000 give 5250000000 ns.
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
}  // namespace

asio::awaitable<void> SystemReservationSleeper::sleep(double seconds) {
  // Written as a negated comparison so that NaN returns at once too, along with zero and negative
  // budgets.
  if (!(seconds > 0)) co_return;
  asio::basic_waitable_timer<BootClock> timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<BootClock::duration>(std::chrono::duration<double>(seconds)));
  // as_tuple hands the error back as a value, so a cancelled wait simply ends the sleep instead of
  // throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> ClockReservationSleeper::sleep(double seconds) { co_await clock_->sleep(seconds); }

void SignalingLogger::logError(std::string_view line) const {
  // An installed writer gets the bare line; the label and newline are added only for standard
  // error.
  if (error) {
    error(line);
    return;
  }
  std::string out = "[" + label + "] error: " + std::string(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

bool LocalSignalingServer::traceEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("QUAVEL_TRACE");
    return v && std::strcmp(v, "1") == 0;
  }();
  return enabled;
}

// The sleeper and bundle defaults are settled while options is still intact, since it is moved
// into the state last.
LocalSignalingServer::LocalSignalingServer(Executor executor, Options options)
    : Actor(std::move(executor)), state_(std::make_unique<State>()) {
  if (!options.sleeper) options.sleeper = std::make_shared<SystemReservationSleeper>();
  auto bundle = options.bundle ? *options.bundle : NativeResources::moduleBundle();
  state_->resources = NativeResources::loadWebResources(bundle);
  state_->options = std::move(options);
}

// Finishing the streams releases readers that outlive the server. The run task is started with a
// weak pointer, so it does not by itself keep this destructor from running.
LocalSignalingServer::~LocalSignalingServer() {
  if (state_->runTask) state_->runTask->cancel();
  for (auto& [id, task] : state_->pendingReservations) task.cancel();
  for (auto& [id, sub] : state_->subscribers) sub.stream.finish();
}

std::shared_ptr<LocalSignalingServer> LocalSignalingServer::create(Executor executor, Options options) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<LocalSignalingServer>(new LocalSignalingServer(std::move(executor), std::move(options)));
}

asio::awaitable<Endpoint> LocalSignalingServer::start(SignalingBinding binding) {
  // This wrapper is no coroutine: shared_from_this runs at the call itself and throws unless a
  // shared_ptr owns the server. The lambda is no coroutine either; it passes its captures by value
  // into one, whose frame then owns them. The wrappers below follow the same pattern.
  auto self = shared_from_this();
  return onStrand([self, binding]() { return ServerSteps::start(self, binding); });
}

namespace {
asio::awaitable<SignalingEventStream> subscribe(ServerPtr self) {
  auto& s = ServerSteps::st(self);
  EventStream<SignalingEvent> stream(Server::subscriberBuffer, StreamBuffering::keepNewest);
  // The returned stream holds this token and the map only a weak reference, so once the reader
  // lets go, the next emit sees it expired and erases the entry.
  auto alive = std::make_shared<int>(0);
  // A stream taken after stop would never see an event: it ends at once.
  if (s.phase == Phase::stopped) {
    stream.finish();
  } else {
    s.subscribers.emplace(s.nextSubscriber++, LocalSignalingServer::State::Subscriber{stream, alive});
  }
  co_return SignalingEventStream(stream, alive);
}

asio::awaitable<std::optional<std::string>> remoteAddressOf(ServerPtr self, PeerContext peer) {
  auto& s = ServerSteps::st(self);
  auto conn = s.connection;
  // The peer must match the live record, so a caller holding an earlier session gets nothing
  // rather than the current client's address.
  if (conn && conn->valid && sameSessionAndPeer(conn->peer, peer)) co_return conn->remoteAddress;
  co_return std::nullopt;
}

// Ends the socket only if it still belongs to this peer, so a late call cannot close a successor.
// Unlike failClosed and closeLive, it leaves the gate unsuspended.
asio::awaitable<void> disconnectPeer(ServerPtr self, PeerContext peer) {
  auto& s = ServerSteps::st(self);
  if (s.phase != Phase::running) co_return;
  auto conn = s.connection;
  if (!conn || !conn->valid || !sameSessionAndPeer(conn->peer, peer)) co_return;
  s.connection.reset();
  conn->valid = false;
  ServerSteps::closeSocket(self, conn, 4002, "pairing required");
}

asio::awaitable<std::optional<Endpoint>> endpointOf(ServerPtr self) { co_return ServerSteps::st(self).endpoint; }

asio::awaitable<void> closeLive(ServerPtr self, std::uint16_t code, std::string reason) {
  auto& s = ServerSteps::st(self);
  // The record is taken before the await below, so a connection that appears while the gate is
  // suspending is not touched here.
  auto conn = std::move(s.connection);
  if (!conn) co_return;
  conn->valid = false;
  ServerSteps::closeSocket(self, conn, code, std::move(reason));
  co_await s.options.gate->suspend();
}
}  // namespace

asio::awaitable<SignalingEventStream> LocalSignalingServer::events() {
  auto self = shared_from_this();
  return onStrand([self]() { return subscribe(self); });
}

asio::awaitable<void> LocalSignalingServer::send(PeerContext peer, HostMessage message) {
  auto self = shared_from_this();
  return onStrand([self, peer, message]() { return ServerSteps::send(self, peer, message); });
}

asio::awaitable<std::optional<std::string>> LocalSignalingServer::peerRemoteAddress(PeerContext peer) {
  auto self = shared_from_this();
  return onStrand([self, peer]() { return remoteAddressOf(self, peer); });
}

asio::awaitable<void> LocalSignalingServer::disconnect(PeerContext peer) {
  auto self = shared_from_this();
  return onStrand([self, peer]() { return disconnectPeer(self, peer); });
}

asio::awaitable<void> LocalSignalingServer::stop() {
  auto self = shared_from_this();
  return onStrand([self]() { return ServerSteps::stop(self); });
}

asio::awaitable<std::optional<Endpoint>> LocalSignalingServer::boundEndpoint() {
  auto self = shared_from_this();
  return onStrand([self]() { return endpointOf(self); });
}

asio::awaitable<void> LocalSignalingServer::closeLiveSocketForTesting(std::uint16_t code, std::string reason) {
  auto self = shared_from_this();
  return onStrand([self, code, reason]() { return closeLive(self, code, reason); });
}

}  // namespace quavel
