// The signaling server's start and its listener: binding, the accept loop, the
// connection slots each accepted connection must hold, and the listener's close.

#include "signaling/local_signaling_server_internal.h"

namespace quavel {

namespace {

// Longest time, in seconds, that runServer lets open connections end by themselves after the
// listener closes. The wait adds up naps of 0.02, so this allows about 100 of them; time the
// strand spends on other work between naps is not counted.
constexpr double shutdownGraceSeconds = 2.0;
constexpr int listenBacklog = 256;

// Taking the timer's error as a value means a cancelled wait ends early instead of throwing it
// from here, so a caller must check for cancellation itself, as the accept loop does.
asio::awaitable<void> sleepFor(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(toTimerDuration(seconds));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Spawns runServer, then suspends until listenerRunning or a bind failure answers through
// readyContinuation. The checks up to the resources throw with the phase still idle, so start may
// be tried again; any later failure leaves the phase stopped, and a further start throws
// alreadyRunning.
asio::awaitable<Endpoint> ServerSteps::start(ServerPtr self, SignalingBinding binding) {
  auto& s = st(self);
  if (s.phase != Phase::idle) throw SignalingError::alreadyRunning();
  if (!isExplicitUnicastIPv4(binding.address)) throw SignalingError::invalidBinding();
  for (auto route : {"/", "/app.js", "/style.css"}) {
    if (!s.resources.count(route)) throw SignalingError::missingResource(route);
  }
  // Set before the first suspension, so a second start arriving during the wait is refused.
  s.phase = Phase::running;
  OneShot<ReadyResult> ready;
  s.readyContinuation = ready;
  // The task gets only a weak reference, so a listener waiting for connections does not keep the
  // server alive.
  WeakServer weak = self;
  s.runTask = spawnTask(self->strand(), [weak, binding]() { return runServer(weak, binding); });
  auto result = co_await ready.wait();
  if (s.options.beforeEndpointForTesting) {
    auto hook = s.options.beforeEndpointForTesting();
    co_await std::move(hook);
  }
  std::optional<SignalingError> failure;
  if (!result) {
    failure = SignalingError::bindFailed("start cancelled");
  } else if (auto* ep = std::get_if<Endpoint>(&*result)) {
    // The phase can change while this coroutine is suspended. The endpoint is published only if
    // the server is still running, and shouldUpgrade refuses every upgrade until it is set.
    if (s.phase == Phase::running) {
      s.endpoint = *ep;
      co_return *ep;
    }
    failure = SignalingError::alreadyRunning();
  } else {
    failure = std::get<SignalingError>(*result);
  }
  s.phase = Phase::stopped;
  if (s.runTask) {
    // The task is awaited after the cancel, so runServer has finished before the caller sees the
    // exception.
    auto task = *s.runTask;
    task.cancel();
    co_await task.completion();
  }
  s.runTask.reset();
  s.endpoint.reset();
  throw *failure;
}

void ServerSteps::resumeReady(Server::State& s, ReadyResult r) {
  // The continuation is taken out before it is set, so start is answered at most once and a later
  // call does nothing.
  if (!s.readyContinuation) return;
  auto c = std::move(*s.readyContinuation);
  s.readyContinuation.reset();
  c.set(std::move(r));
}

void ServerSteps::listenerRunning(const ServerPtr& self, const tcp::acceptor& acceptor,
                                  const SignalingBinding& requested) {
  auto& s = st(self);
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  // The address is compared as text, so the requested one must be in the usual dotted form. With a
  // requested port of 0 the system picks one, and the endpoint carries that real port.
  if (!ec && local.port() > 0 && local.address().is_v4() && local.address().to_string() == requested.address) {
    resumeReady(s, Endpoint{local.address().to_string(), local.port()});
  } else {
    resumeReady(s, SignalingError::bindFailed("listener reported no explicit local IPv4"));
  }
}

asio::awaitable<void> ServerSteps::runServer(WeakServer weak, SignalingBinding binding) {
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    auto self = weak.lock();
    if (!self) co_return;
    acceptor = std::make_shared<tcp::acceptor>(self->strand());
    // Carries the message out of the handler, because co_await is not allowed inside a catch
    // block.
    std::optional<std::string> bindFailure;
    try {
      boost::system::error_code aec;
      auto address = asio::ip::make_address_v4(binding.address, aec);
      if (aec) throw boost::system::system_error(aec);
      tcp::endpoint ep(address, binding.port);
      acceptor->open(ep.protocol());
      // Without this, on Linux, a restart on the same port can fail while old connections are
      // still in TIME_WAIT.
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind(ep);
      acceptor->listen(listenBacklog);
    } catch (const boost::system::system_error& e) {
      bindFailure = e.code().message();
    }
    if (bindFailure) {
      resumeReady(st(self), SignalingError::bindFailed(*bindFailure));
      auto op = listenerFinished(self);
      co_await std::move(op);
      co_return;
    }
    st(self).acceptor = acceptor;
    listenerRunning(self, *acceptor, binding);
  }
  while (true) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // The server is locked anew after each accept; the reference from the setup block is gone by
    // now, so the server can be destroyed while the loop waits.
    auto self = weak.lock();
    if (!self || (co_await isCurrentTaskCancelled())) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // A connection that failed while being accepted, or no descriptors left:
      // pause briefly rather than spin on an error that repeats at once.
      self.reset();
      co_await sleepFor(0.05);
      if (co_await isCurrentTaskCancelled()) break;
      continue;
    }
    auto& s = st(self);
    auto sock = std::make_shared<tcp::socket>(std::move(socket));
    boost::system::error_code rec;
    auto remote = sock->remote_endpoint(rec);
    // A peer that has already gone may have no remote address; it is still put to admit, under an
    // empty one.
    std::string address = rec ? std::string() : remote.address().to_string();
    auto id = admit(s, std::move(address), sock);
    // No slot means the connection is closed without any HTTP answer.
    if (!id) {
      closeTcpNow(sock);
      continue;
    }
    asio::co_spawn(self->strand(), serveConnection(self, sock, *id), asio::detached);
  }
  boost::system::error_code cec;
  acceptor->close(cec);
  if (auto self = weak.lock()) {
    auto& s = st(self);
    s.acceptor.reset();
    // HTTP connections end now; signaling sockets get to send their close frame.
    s.slots.forEach([](Server::State::Slot& slot) {
      if (auto ws = slot.webSocket.lock()) ws->shutdownSoon();
      else closeTcpNow(slot.socket);
    });
    // Each sleep gives up the strand, which lets the connection coroutines run and finish.
    double waited = 0;
    while (s.openConnections > 0 && waited < shutdownGraceSeconds) {
      co_await sleepFor(0.02);
      waited += 0.02;
    }
    // Whatever has not ended within the grace (a peer that does not read its
    // close frame) is cut off, so no descriptor outlives the listener.
    for (auto& [id, slot] : s.slots.takeAll()) {
      if (auto ws = slot.webSocket.lock()) ws->forceClose();
      closeTcpNow(slot.socket);
    }
    auto op = listenerFinished(self);
    co_await std::move(op);
  }
}

// Makes room for a new connection from `address` (displacing at most one that
// has shown less of itself), or says it cannot have one.
std::optional<std::uint64_t> ServerSteps::admit(Server::State& s, std::string address,
                                                std::shared_ptr<tcp::socket> sock) {
  const auto& limits = s.options.limits;
  // The new slot starts without a web socket; serveUpgrade fills that in after the handshake. The
  // callback closes the displaced connection at both levels, since it may or may not have been
  // upgraded.
  return s.slots.admit(SlotLimits{limits.maxConnections, limits.maxConnectionsPerAddress}, std::move(address),
                       Server::State::Slot{std::move(sock), {}}, [](Server::State::Slot& displaced) {
                         if (auto ws = displaced.webSocket.lock()) ws->forceClose();
                         closeTcpNow(displaced.socket);
                       });
}

void ServerSteps::raiseStanding(Server::State& s, std::uint64_t id, Standing standing) { s.slots.raise(id, standing); }

bool ServerSteps::hasStanding(Server::State& s, std::uint64_t id, Standing standing) {
  return s.slots.holds(id, standing);
}

}  // namespace quavel
