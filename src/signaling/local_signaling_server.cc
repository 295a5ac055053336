#include "signaling/local_signaling_server.h"

#include <openssl/rand.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>

#include "async/connection_slots.h"
#include "async/one_shot.h"
#include "session/errors.h"
#include "signaling/http_routes.h"
#include "signaling/upgrade_ticket.h"
#include "signaling/websocket_frame.h"

namespace quavel {

namespace {

using tcp = asio::ip::tcp;
namespace http = signaling_http;

constexpr std::size_t maxSocketFrameBytes = HostMessage::maxFrameBytes;
constexpr double closeHandshakeSeconds = 15.0;
constexpr double shutdownGraceSeconds = 2.0;
constexpr int listenBacklog = 256;

enum class Phase { idle, running, stopped };

std::string randomUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

bool sameSessionAndPeer(const PeerContext& a, const PeerContext& b) {
  return a.sessionId == b.sessionId && a.peerId == b.peerId;
}

std::string_view caseName(HostMessageType t) {
  switch (t) {
    case HostMessageType::hello: return "hello";
    case HostMessageType::offer: return "offer";
    case HostMessageType::iceCandidate: return "iceCandidate";
    case HostMessageType::challenge: return "challenge";
    case HostMessageType::geometry: return "geometry";
    case HostMessageType::resizeResult: return "resizeResult";
    case HostMessageType::state: return "state";
    case HostMessageType::error: return "error";
  }
  return "unknown";
}

bool isValidUtf8(std::string_view s) { return http::toValidUtf8(s).size() == s.size() && http::toValidUtf8(s) == s; }

asio::steady_timer::duration toTimerDuration(double seconds) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds));
}

asio::awaitable<void> sleepFor(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(toTimerDuration(seconds));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void closeTcpNow(const std::shared_ptr<tcp::socket>& sock) {
  boost::system::error_code ec;
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
}

// Writes all of `bytes`, or gives up and closes the connection when the peer has
// not taken them within `seconds`: a peer that stops reading is dropped, never
// waited for. The deadline's handler holds only the socket, so it may outlive
// this coroutine.
asio::awaitable<bool> writeWithin(std::shared_ptr<tcp::socket> sock, std::string bytes, double seconds) {
  auto timer = std::make_shared<asio::steady_timer>(sock->get_executor());
  timer->expires_after(toTimerDuration(seconds));
  timer->async_wait([sock](boost::system::error_code ec) {
    if (!ec) closeTcpNow(sock);
  });
  auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  timer->cancel();
  co_return !ec;
}

// One TCP connection after the upgrade: reads client frames, writes server frames
// one at a time in the order they were asked for, and sends at most one close.
class WsSocket : public std::enable_shared_from_this<WsSocket> {
 public:
  struct Inbound {
    enum class Kind { text, nonText, tooLarge, end } kind = Kind::end;
    std::string payload;
  };

  WsSocket(std::shared_ptr<tcp::socket> socket, std::string leftover, double writeTimeoutSeconds)
      : socket_(std::move(socket)), reader_(maxSocketFrameBytes), writeTimeout_(writeTimeoutSeconds) {
    reader_.append(leftover);
  }

  // Writes one text frame; throws when the socket is closing or the write fails.
  asio::awaitable<void> writeText(std::string text) {
    if (closeSent_ || broken_) throw std::runtime_error("socket closed");
    auto op = enqueue(wsEncodeFrame(WsOpcode::text, text));
    co_await std::move(op);
  }

  // Sends the close frame (once) and closes the connection when the peer has
  // answered it, or after the close timeout.
  asio::awaitable<void> close(std::uint16_t code, std::string reason) {
    if (closeSent_ || broken_) co_return;
    closeSent_ = true;
    armCloseTimer();
    auto op = enqueue(wsEncodeClose(code, reason));
    try {
      co_await std::move(op);
    } catch (...) {
      // A close that cannot be written ends the connection all the same.
    }
  }

  // The next data frame, or end when the connection is over (the peer's close,
  // a broken connection or a framing fault).
  asio::awaitable<Inbound> read() {
    using Kind = WsFrameReader::Item::Kind;
    while (true) {
      auto item = reader_.next();
      switch (item.kind) {
        case Kind::text: co_return Inbound{Inbound::Kind::text, std::move(item.payload)};
        case Kind::nonText: co_return Inbound{Inbound::Kind::nonText, {}};
        case Kind::tooLarge: co_return Inbound{Inbound::Kind::tooLarge, {}};
        case Kind::ping:
          if (!closeSent_) {
            auto pong = enqueue(wsEncodeFrame(WsOpcode::pong, item.payload));
            try {
              co_await std::move(pong);
            } catch (...) {
            }
          }
          continue;
        case Kind::pong: continue;
        case Kind::close: {
          peerClosed_ = true;
          if (!closeSent_) {
            // Echo the peer's code as the protocol asks (never a reserved one), then end.
            auto op = close(wsCloseReply(item.closeCode), "");
            co_await std::move(op);
          }
          shutdownSoon();
          co_return Inbound{};
        }
        case Kind::protocolError: {
          auto op = close(wsCloseProtocolError, "");
          co_await std::move(op);
          shutdownSoon();
          co_return Inbound{};
        }
        case Kind::needMore: break;
      }
      if (broken_) co_return Inbound{};
      auto [ec, n] = co_await socket_->async_read_some(asio::buffer(chunk_), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) {
        broken_ = true;
        co_return Inbound{};
      }
      reader_.append(chunk_, n);
    }
  }

  // Reads and drops frames until the connection is over, then closes it.
  asio::awaitable<void> drain() {
    while (true) {
      auto in = co_await read();
      if (in.kind == Inbound::Kind::end) break;
    }
    shutdownSoon();
  }

  std::optional<std::string> remoteAddress() const {
    boost::system::error_code ec;
    auto ep = socket_->remote_endpoint(ec);
    if (ec) return std::nullopt;
    return ep.address().to_string();
  }

  // Closes the TCP connection once what is queued has been written.
  void shutdownSoon() {
    shutdownRequested_ = true;
    if (!writing_) closeTcp();
  }

  bool closed() const { return tcpClosed_; }
  // Ends the connection at once, whatever is still queued.
  void forceClose() { closeTcp(); }

 private:
  struct Pending {
    std::string bytes;
    OneShot<boost::system::error_code> done;
  };

  asio::awaitable<void> enqueue(std::string bytes) {
    Pending p{std::move(bytes), {}};
    auto done = p.done;
    queue_.push_back(std::move(p));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(socket_->get_executor(), pump(shared_from_this()), asio::detached);
    }
    auto result = co_await done.wait();
    if (!result || *result) throw std::runtime_error("socket write failed");
  }

  static asio::awaitable<void> pump(std::shared_ptr<WsSocket> self) {
    while (!self->queue_.empty()) {
      auto p = std::move(self->queue_.front());
      self->queue_.pop_front();
      boost::system::error_code ec;
      if (self->broken_ || self->tcpClosed_) {
        ec = asio::error::broken_pipe;
      } else {
        auto write = writeWithin(self->socket_, std::move(p.bytes), self->writeTimeout_);
        if (!co_await std::move(write)) {
          ec = asio::error::timed_out;
          self->broken_ = true;
          self->closeTcp();
        }
      }
      p.done.set(ec);
    }
    self->writing_ = false;
    if (self->shutdownRequested_) self->closeTcp();
  }

  void armCloseTimer() {
    auto timer = std::make_shared<asio::steady_timer>(socket_->get_executor());
    timer->expires_after(toTimerDuration(closeHandshakeSeconds));
    std::weak_ptr<WsSocket> weak = weak_from_this();
    timer->async_wait([weak, timer](boost::system::error_code) {
      if (auto self = weak.lock()) self->closeTcp();
    });
    closeTimer_ = timer;
  }

  void closeTcp() {
    if (tcpClosed_) return;
    tcpClosed_ = true;
    boost::system::error_code ec;
    socket_->shutdown(tcp::socket::shutdown_both, ec);
    socket_->close(ec);
    if (closeTimer_) closeTimer_->cancel();
  }

  std::shared_ptr<tcp::socket> socket_;
  WsFrameReader reader_;
  std::uint8_t chunk_[16384];
  double writeTimeout_;
  std::deque<Pending> queue_;
  bool writing_ = false;
  bool closeSent_ = false;
  bool peerClosed_ = false;
  bool broken_ = false;
  bool shutdownRequested_ = false;
  bool tcpClosed_ = false;
  std::shared_ptr<asio::steady_timer> closeTimer_;
};

// First-in-first-out lock for asynchronous writers of one socket.
class WriteLock {
 public:
  asio::awaitable<void> acquire() {
    auto waiter = std::make_shared<OneShot<bool>>();
    {
      std::lock_guard lock(mutex_);
      if (!busy_) {
        busy_ = true;
        co_return;
      }
      waiters_.push_back(waiter);
    }
    auto granted = co_await waiter->wait();
    if (granted) co_return;
    // Cancelled while waiting: either leave the queue, or pass on what was handed over.
    bool owned = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it != waiters_.end()) waiters_.erase(it);
      else owned = true;
    }
    if (owned) release();
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  void release() {
    std::shared_ptr<OneShot<bool>> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        busy_ = false;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();
    }
    next->set(true);
  }

 private:
  std::mutex mutex_;
  bool busy_ = false;
  std::deque<std::shared_ptr<OneShot<bool>>> waiters_;
};

enum class UpgradeRejection { unauthorized = 401, forbidden = 403, conflict = 409 };

// How much a connection has shown of itself: fresh until a request is complete,
// answered after complete requests without a session, and kept once it carried a
// session the gate holds, a pairing, or the signaling socket.
using Standing = SlotStanding;

}  // namespace

// The record of the one live signaling socket.
struct LiveConnection {
  PeerContext peer;
  std::optional<std::string> remoteAddress;
  std::string carrier;
  std::shared_ptr<WsSocket> outbound;
  std::uint64_t hostSeq = 0;
  std::uint64_t negotiated = 0;
  bool helloSent = false;
  bool valid = true;
  std::mutex closedMutex;
  bool closed = false;
  WriteLock writeLock;
};

using ReadyResult = std::variant<Endpoint, SignalingError>;

struct LocalSignalingServer::State {
  Options options;
  std::map<std::string, WebResource> resources;
  Phase phase = Phase::idle;
  std::optional<Endpoint> endpoint;
  std::optional<TaskHandle> runTask;
  std::optional<TaskHandle> stopTask;
  std::optional<OneShot<ReadyResult>> readyContinuation;
  std::shared_ptr<LiveConnection> connection;
  std::map<std::string, TaskHandle> pendingReservations;
  struct Subscriber {
    EventStream<SignalingEvent> stream;
    std::weak_ptr<void> alive;
  };
  std::map<std::uint64_t, Subscriber> subscribers;
  std::uint64_t nextSubscriber = 0;
  std::map<std::string, std::int64_t> clientLogCount;
  // The running lock-out of the pairing code has been written to the log.
  bool pairingLockLogged = false;
  std::shared_ptr<tcp::acceptor> acceptor;
  // Every open connection that holds one of the connection slots, by remote IP
  // text ("" when unknown).
  struct Slot {
    std::shared_ptr<tcp::socket> socket;
    std::weak_ptr<WsSocket> webSocket;  // set once upgraded
  };
  ConnectionSlots<Slot> slots;
  std::size_t openConnections = 0;  // connection coroutines still running
};

namespace {

using Server = LocalSignalingServer;
using ServerPtr = std::shared_ptr<LocalSignalingServer>;
using WeakServer = std::weak_ptr<LocalSignalingServer>;

}  // namespace

// The implementation's steps, as free functions with by-value parameters so that
// no coroutine lambda is needed.
struct ServerSteps {
  static Server::State& st(const ServerPtr& s) { return *s->state_; }

  // The gate's current peer, reserved or connected.
  static asio::awaitable<std::optional<PeerContext>> snapshotPeer(std::shared_ptr<SessionGateInterface> gate) {
    auto snapshot = co_await gate->sessionSnapshot();
    co_return snapshot.peer;
  }

  // ---- events -------------------------------------------------------------

  static void failClosed(const ServerPtr& self) {
    auto& s = st(self);
    if (!s.connection) return;
    auto conn = std::move(s.connection);
    conn->valid = false;
    closeSocket(self, conn, 4001, "event overflow");
    auto gate = s.options.gate;
    spawnTask(self->strand(), [self, gate]() { return suspendGate(self, gate); });
  }

  static asio::awaitable<void> suspendGate(ServerPtr, std::shared_ptr<SessionGateInterface> gate) {
    co_await gate->suspend();
  }

  static void emit(const ServerPtr& self, const SignalingEvent& event) {
    auto& s = st(self);
    std::vector<std::uint64_t> full;
    for (auto it = s.subscribers.begin(); it != s.subscribers.end();) {
      if (it->second.alive.expired()) {  // its reader let go of the stream
        it->second.stream.finish();
        it = s.subscribers.erase(it);
        continue;
      }
      if (it->second.stream.push(event) == YieldResult::dropped) full.push_back(it->first);
      ++it;
    }
    if (full.empty()) return;
    for (auto id : full) {
      auto node = s.subscribers.extract(id);
      auto& sub = node.mapped();
      sub.stream.push(SignalingEvent::overflowed());
      sub.stream.finish();
    }
    s.options.logger.logError("signaling event buffer overflowed; failing closed");
    failClosed(self);
  }

  static void finishSubscribers(Server::State& s) {
    for (auto& [id, sub] : s.subscribers) sub.stream.finish();
    s.subscribers.clear();
  }

  // ---- closing ------------------------------------------------------------

  static void closeSocket(const ServerPtr& self, const std::shared_ptr<LiveConnection>& conn, std::uint16_t code,
                          std::string reason) {
    {
      std::lock_guard lock(conn->closedMutex);
      if (conn->closed) return;
      conn->closed = true;
    }
    auto ws = conn->outbound;
    spawnTask(self->strand(), [ws, code, reason]() { return closeQuietly(ws, code, reason); });
  }

  static asio::awaitable<void> closeQuietly(std::shared_ptr<WsSocket> ws, std::uint16_t code, std::string reason) {
    try {
      auto op = ws->close(code, std::move(reason));
      co_await std::move(op);
    } catch (...) {
    }
  }

  static void cancelReservations(Server::State& s) {
    for (auto& [id, task] : s.pendingReservations) task.cancel();
    s.pendingReservations.clear();
  }

  // ---- start, listener, stop ---------------------------------------------

  static asio::awaitable<Endpoint> start(ServerPtr self, SignalingBinding binding) {
    auto& s = st(self);
    if (s.phase != Phase::idle) throw SignalingError::alreadyRunning();
    if (!isExplicitUnicastIPv4(binding.address)) throw SignalingError::invalidBinding();
    for (auto route : {"/", "/app.js", "/style.css"}) {
      if (!s.resources.count(route)) throw SignalingError::missingResource(route);
    }
    s.phase = Phase::running;
    OneShot<ReadyResult> ready;
    s.readyContinuation = ready;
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
      auto task = *s.runTask;
      task.cancel();
      co_await task.completion();
    }
    s.runTask.reset();
    s.endpoint.reset();
    throw *failure;
  }

  static void resumeReady(Server::State& s, ReadyResult r) {
    if (!s.readyContinuation) return;
    auto c = std::move(*s.readyContinuation);
    s.readyContinuation.reset();
    c.set(std::move(r));
  }

  static void listenerRunning(const ServerPtr& self, const tcp::acceptor& acceptor, const SignalingBinding& requested) {
    auto& s = st(self);
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (!ec && local.port() > 0 && local.address().is_v4() && local.address().to_string() == requested.address) {
      resumeReady(s, Endpoint{local.address().to_string(), local.port()});
    } else {
      resumeReady(s, SignalingError::bindFailed("listener reported no explicit local IPv4"));
    }
  }

  static asio::awaitable<void> listenerFinished(ServerPtr self) {
    auto& s = st(self);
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
    finishSubscribers(s);
  }

  static asio::awaitable<void> runServer(WeakServer weak, SignalingBinding binding) {
    std::shared_ptr<tcp::acceptor> acceptor;
    {
      auto self = weak.lock();
      if (!self) co_return;
      acceptor = std::make_shared<tcp::acceptor>(self->strand());
      std::optional<std::string> bindFailure;
      try {
        boost::system::error_code aec;
        auto address = asio::ip::make_address_v4(binding.address, aec);
        if (aec) throw boost::system::system_error(aec);
        tcp::endpoint ep(address, binding.port);
        acceptor->open(ep.protocol());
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
      std::string address = rec ? std::string() : remote.address().to_string();
      auto id = admit(s, std::move(address), sock);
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

  // ---- connection slots ---------------------------------------------------

  // Makes room for a new connection from `address` (displacing at most one that
  // has shown less of itself), or says it cannot have one.
  static std::optional<std::uint64_t> admit(Server::State& s, std::string address, std::shared_ptr<tcp::socket> sock) {
    const auto& limits = s.options.limits;
    return s.slots.admit(SlotLimits{limits.maxConnections, limits.maxConnectionsPerAddress}, std::move(address),
                         Server::State::Slot{std::move(sock), {}}, [](Server::State::Slot& displaced) {
                           if (auto ws = displaced.webSocket.lock()) ws->forceClose();
                           closeTcpNow(displaced.socket);
                         });
  }

  static void raiseStanding(Server::State& s, std::uint64_t id, Standing standing) { s.slots.raise(id, standing); }

  static bool hasStanding(Server::State& s, std::uint64_t id, Standing standing) { return s.slots.holds(id, standing); }

  static asio::awaitable<void> stop(ServerPtr self) {
    auto& s = st(self);
    if (s.stopTask) {
      auto task = *s.stopTask;
      co_await task.completion();
      co_return;
    }
    if (s.phase == Phase::stopped) co_return;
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
    WeakServer weak = self;
    s.stopTask = spawnTask(self->strand(), [weak]() { return finishStop(weak); });
    auto task = *s.stopTask;
    co_await task.completion();
  }

  static asio::awaitable<void> finishStop(WeakServer weak) {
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

  // ---- HTTP ---------------------------------------------------------------

  static std::optional<HttpResponse> guard(Server::State& s, const HttpRequest& req, bool originRequired) {
    if (s.phase != Phase::running || !s.endpoint) return http::emptyResponse(503);
    if (!http::passesGuard(req, *s.endpoint, originRequired)) return http::emptyResponse(403);
    return std::nullopt;
  }

  static HttpResponse staticResponse(Server::State& s, const std::string& route, const HttpRequest& req) {
    if (auto refused = guard(s, req, false)) return *refused;
    auto it = s.resources.find(route);
    if (it == s.resources.end()) return http::emptyResponse(404);
    HttpResponse r{200, {{"Content-Type", it->second.contentType}, {"Cache-Control", "no-store"}}, {}, false};
    r.body.assign(it->second.data.begin(), it->second.data.end());
    return r;
  }

  static HttpResponse probeResponse(Server::State& s, const HttpRequest& req, bool noContent) {
    if (auto refused = guard(s, req, false)) return *refused;
    bool on = s.options.probeResponsesEnabled && s.options.probeResponsesEnabled();
    if (!on) return http::emptyResponse(404);
    HttpResponse r{noContent ? 204 : 200,
                   {{"Cache-Control", "no-store"}, {"Content-Type", "text/html; charset=utf-8"}},
                   noContent ? std::string() : std::string(http::successPage),
                   false};
    return r;
  }

  static asio::awaitable<HttpResponse> pairResponse(ServerPtr self, HttpRequest req) {
    auto& s = st(self);
    if (auto refused = guard(s, req, true)) co_return *refused;
    auto port = s.endpoint->port;
    if (req.bodyTooLarge || req.body.size() > http::maxPairBodyBytes) co_return http::errorResponse(413, "malformed");
    auto code = http::decodePairCode(req.body);
    if (!code) co_return http::errorResponse(400, "malformed");
    std::string token;
    try {
      auto op = s.options.gate->pair(*code);
      token = co_await std::move(op);
    } catch (const PairingError& e) {
      const bool locked = e.value() == PairingError::Case::locked;
      // Once per lock-out: every browser of the slot is refused for a minute, and
      // the user should find why (the code itself is never written).
      if (locked && !s.pairingLockLogged && s.options.clientLog) {
        s.options.clientLog("pairing locked: three wrong codes in a row; every code is refused for 60 s");
      }
      s.pairingLockLogged = locked;
      co_return http::errorResponse(locked ? 429 : 401, "unauthorized");
    } catch (...) {
      co_return http::errorResponse(401, "unauthorized");
    }
    s.pairingLockLogged = false;
    HttpResponse r{200,
                   {{"Content-Type", "application/json"},
                    {"Set-Cookie", std::string(http::cookiePrefix) + std::to_string(port) + "=" + token +
                                       std::string(http::cookieAttributes)}},
                   "{\"paired\":true}",
                   false};
    co_return r;
  }

  static asio::awaitable<HttpResponse> clientLogResponse(ServerPtr self, HttpRequest req) {
    auto& s = st(self);
    if (auto refused = guard(s, req, true)) co_return *refused;
    auto port = s.endpoint->port;
    auto token = http::sessionCookie(req, port);
    if (!token) co_return http::errorResponse(401, "unauthorized");
    auto firstOp = s.options.gate->clientLogSecrets(*token);
    auto first = co_await std::move(firstOp);
    if (!first) co_return http::errorResponse(401, "unauthorized");
    // Check and count with no suspension in between.
    auto& count = s.clientLogCount[*token];
    if (count >= http::maxClientLogsPerToken) co_return http::errorResponse(429, "rate-limited");
    count += 1;
    if (req.bodyTooLarge || req.body.size() > http::maxClientLogBodyBytes) co_return http::errorResponse(413, "malformed");
    auto decoded = http::decodeClientLog(req.body);
    if (!decoded) co_return http::errorResponse(400, "malformed");
    auto secondOp = s.options.gate->clientLogSecrets(*token);
    auto second = co_await std::move(secondOp);
    if (!second || s.phase != Phase::running) co_return http::errorResponse(401, "unauthorized");
    std::vector<std::string> secrets = *first;
    secrets.insert(secrets.end(), second->begin(), second->end());
    secrets.push_back(*token);
    auto line = http::redact("[client] " + decoded->first + ": " + decoded->second, secrets);
    if (s.options.clientLog) s.options.clientLog(line);
    co_return HttpResponse{204, {}, {}, false};
  }

  static asio::awaitable<HttpResponse> route(ServerPtr self, HttpRequest req) {
    auto& s = st(self);
    if (req.method == "GET") {
      for (const auto& row : NativeResources::resourceTable) {
        if (req.path == row.route) co_return staticResponse(s, req.path, req);
      }
      if (req.path == "/generate_204" || req.path == "/gen_204") co_return probeResponse(s, req, true);
      if (req.path == "/hotspot-detect.html" || req.path == "/library/test/success.html") {
        co_return probeResponse(s, req, false);
      }
    } else if (req.method == "POST") {
      if (req.path == "/pair") {
        auto op = pairResponse(self, std::move(req));
        co_return co_await std::move(op);
      }
      if (req.path == "/clientlog") {
        auto op = clientLogResponse(self, std::move(req));
        co_return co_await std::move(op);
      }
    }
    co_return http::emptyResponse(404);
  }

  static asio::awaitable<bool> writeAll(ServerPtr self, std::shared_ptr<tcp::socket> sock, std::string bytes) {
    auto seconds = st(self).options.limits.writeTimeoutSeconds;
    auto op = writeWithin(std::move(sock), std::move(bytes), seconds);
    co_return co_await std::move(op);
  }

  // Answers with a bare status and ends the connection.
  static asio::awaitable<void> refuseAndClose(ServerPtr self, std::shared_ptr<tcp::socket> sock, int status) {
    auto r = http::emptyResponse(status);
    r.closeAfter = true;
    auto op = writeAll(self, sock, r.serialize());
    co_await std::move(op);
    closeTcpNow(sock);
  }

  // Holds a connection's place among the running connections and gives its slot
  // back when the connection ends (unless it was displaced already).
  struct ConnectionCount {
    ServerPtr self;
    std::uint64_t id;
    ConnectionCount(ServerPtr s, std::uint64_t i) : self(std::move(s)), id(i) { ++st(self).openConnections; }
    ~ConnectionCount() {
      auto& s = st(self);
      s.slots.release(id);
      --s.openConnections;
    }
  };

  // The request deadline's state, shared with the timer's handler, which may run
  // after the connection's coroutine has ended.
  struct RequestDeadline {
    std::uint64_t armed = 0;  // which arming the handler belongs to
    bool fired = false;
  };

  // Whether the request carries a session that the gate holds.
  static asio::awaitable<bool> carriesSession(ServerPtr self, HttpRequest req) {
    auto& s = st(self);
    if (!s.endpoint) co_return false;
    auto token = http::sessionCookie(req, s.endpoint->port);
    if (!token) co_return false;
    auto op = s.options.gate->holdsSession(*token);
    co_return co_await std::move(op);
  }

  // Serves one TCP connection: HTTP requests one at a time, or one upgrade. The
  // connection holds the server for its life; stop() closes it. Every read runs
  // under the request deadline and every write under the write deadline, so a
  // client that stalls either way costs its slot, never the strand.
  static asio::awaitable<void> serveConnection(ServerPtr self, std::shared_ptr<tcp::socket> sock, std::uint64_t id) {
    auto& s = st(self);
    ConnectionCount counted(self, id);
    HttpRequestParser parser(s.options.limits);
    std::string pending;  // bytes received and not yet parsed
    std::vector<char> chunk(16384);
    asio::steady_timer timer(sock->get_executor());
    auto deadline = std::make_shared<RequestDeadline>();
    auto seconds = toTimerDuration(s.options.limits.requestTimeoutSeconds);

    while (true) {
      // Read until one request is complete, under the request deadline.
      timer.expires_after(seconds);
      auto armed = ++deadline->armed;
      deadline->fired = false;
      timer.async_wait([sock, deadline, armed](boost::system::error_code ec) {
        if (ec || deadline->armed != armed) return;
        deadline->fired = true;
        boost::system::error_code cec;
        sock->cancel(cec);
      });
      std::optional<HttpRequest> request;
      std::string leftover;
      int failure = 0;
      while (!request && !failure) {
        if (!pending.empty()) {
          auto result = parser.feed(pending.data(), pending.size());
          if (result.status == HttpRequestParser::Status::complete) {
            request = parser.take();
            leftover = pending.substr(result.consumed);
            pending.clear();
            break;
          }
          if (result.status == HttpRequestParser::Status::failed) {
            failure = result.errorStatus;
            break;
          }
          pending.clear();
        }
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) {
          ++deadline->armed;
          timer.cancel();
          if (deadline->fired && sock->is_open() && (parser.midRequest() || !pending.empty())) {
            auto op = refuseAndClose(self, sock, 408);
            co_await std::move(op);
          }
          closeTcpNow(sock);
          co_return;
        }
        pending.assign(chunk.data(), n);
      }
      ++deadline->armed;
      timer.cancel();
      if (failure) {
        auto op = refuseAndClose(self, sock, failure);
        co_await std::move(op);
        co_return;
      }
      raiseStanding(s, id, Standing::answered);

      if (request->upgrade) {
        bool websocket = false;
        for (auto v : request->values("Upgrade")) websocket = websocket || equalsIgnoringCase(v, "websocket");
        if (request->method == "GET" && request->path == "/signal" && websocket) {
          auto op = serveUpgrade(self, sock, id, std::move(*request), std::move(leftover));
          co_await std::move(op);
          co_return;
        }
        // The bytes after an upgrade head are not HTTP: answer and end.
        auto op = refuseAndClose(self, sock, 404);
        co_await std::move(op);
        co_return;
      }

      bool keepAlive = request->keepAlive && !request->bodyTooLarge;
      bool pairing = request->method == "POST" && request->path == "/pair";
      std::optional<bool> session;
      if (!hasStanding(s, id, Standing::kept) && !pairing) {
        auto check = carriesSession(self, *request);
        session = co_await std::move(check);
      }
      auto op = route(self, std::move(*request));
      auto response = co_await std::move(op);
      if ((session && *session) || (pairing && response.status == 200)) raiseStanding(s, id, Standing::kept);
      if (!keepAlive) response.closeAfter = true;
      auto written = writeAll(self, sock, response.serialize());
      bool ok = co_await std::move(written);
      if (!ok || response.closeAfter || !sock->is_open()) {
        closeTcpNow(sock);
        co_return;
      }
      pending = std::move(leftover);
    }
  }

  // ---- WebSocket ------------------------------------------------------------

  static asio::awaitable<std::variant<UpgradeRejection, bool>> shouldUpgrade(ServerPtr self, HttpRequest req,
                                                                            std::shared_ptr<UpgradeTicket> ticket,
                                                                            std::optional<std::string> remote) {
    auto& s = st(self);
    if (!s.endpoint || s.phase != Phase::running) co_return UpgradeRejection::forbidden;
    if (!http::passesGuard(req, *s.endpoint, true)) co_return UpgradeRejection::forbidden;
    auto token = http::sessionCookie(req, s.endpoint->port);
    if (!token) co_return UpgradeRejection::unauthorized;
    PeerContext peer;
    try {
      auto op = s.options.gate->reservePeer(*token);
      peer = co_await std::move(op);
    } catch (const GateError& e) {
      co_return e.value() == GateError::Case::busy ? UpgradeRejection::conflict : UpgradeRejection::unauthorized;
    } catch (...) {
      co_return UpgradeRejection::unauthorized;
    }
    if (s.phase != Phase::running) {
      {
      auto release = s.options.gate->peerDisconnected(peer);
      co_await std::move(release);
    }
      co_return UpgradeRejection::forbidden;
    }
    ticket->fill(peer, remote);
    if (auto old = std::move(s.connection)) {
      old->valid = false;
      closeSocket(self, old, 4001, "superseded");
    }
    if (auto it = s.pendingReservations.find(peer.peerId); it != s.pendingReservations.end()) {
      it->second.cancel();
      s.pendingReservations.erase(it);
    }
    WeakServer weak = self;
    auto sleeper = s.options.sleeper;
    double budget = s.options.reservationBudget;
    s.pendingReservations[peer.peerId] =
        spawnTask(self->strand(), [weak, sleeper, budget, peer]() { return reservationTimer(weak, sleeper, budget, peer); });
    co_return true;
  }

  static asio::awaitable<void> reservationTimer(WeakServer weak, std::shared_ptr<ReservationSleeper> sleeper,
                                                double budget, PeerContext peer) {
    co_await sleeper->sleep(budget);
    if (co_await isCurrentTaskCancelled()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    auto& s = st(self);
    auto it = s.pendingReservations.find(peer.peerId);
    if (it == s.pendingReservations.end()) co_return;
    s.pendingReservations.erase(it);
    if (s.connection && s.connection->peer.peerId == peer.peerId) co_return;
    {
      auto release = s.options.gate->peerDisconnected(peer);
      co_await std::move(release);
    }
  }

  static asio::awaitable<void> rejectUpgrade(ServerPtr self, std::shared_ptr<tcp::socket> sock, UpgradeRejection why) {
    int status = static_cast<int>(why);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(status == 409 ? "Conflict" : reasonPhrase(status)) +
                       "\r\nconnection: close\r\ncontent-length: 0\r\n\r\n";
    auto op = writeAll(self, sock, head);
    co_await std::move(op);
    closeTcpNow(sock);
  }

  static asio::awaitable<void> serveUpgrade(ServerPtr self, std::shared_ptr<tcp::socket> sock, std::uint64_t id,
                                            HttpRequest req, std::string leftover) {
    auto& s = st(self);
    auto keys = req.values("Sec-WebSocket-Key");
    auto versions = req.values("Sec-WebSocket-Version");
    if (keys.size() != 1 || !wsValidClientKey(keys.front()) || versions.size() != 1 || versions.front() != "13") {
      auto op = refuseAndClose(self, sock, 400);
      co_await std::move(op);
      co_return;
    }
    std::optional<std::string> remote;
    boost::system::error_code ec;
    auto rep = sock->remote_endpoint(ec);
    if (!ec) remote = rep.address().to_string();
    auto ticket = std::make_shared<UpgradeTicket>();
    auto check = shouldUpgrade(self, req, ticket, remote);
    auto outcome = co_await std::move(check);
    if (auto* why = std::get_if<UpgradeRejection>(&outcome)) {
      auto op = rejectUpgrade(self, sock, *why);
      co_await std::move(op);
      co_return;
    }
    // The gate reserved a peer for this request's session.
    raiseStanding(s, id, Standing::kept);
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + wsAcceptKey(keys.front()) + "\r\n\r\n";
    auto written = writeAll(self, sock, head);
    if (!co_await std::move(written)) {
      closeTcpNow(sock);
      // The reservation was granted; its timer releases it.
      co_return;
    }
    auto ws = std::make_shared<WsSocket>(sock, std::move(leftover), s.options.limits.socketWriteTimeoutSeconds);
    if (auto* slot = s.slots.find(id)) {
      slot->webSocket = ws;
    } else {
      ws->forceClose();  // displaced or stopped while the answer was on its way
    }
    if (s.options.beforeClaimForTesting) {
      auto hook = s.options.beforeClaimForTesting();
      co_await std::move(hook);
    }
    try {
      auto run = runSocket(self, ws, ticket);
      co_await std::move(run);
    } catch (...) {
    }
    auto drain = ws->drain();
    co_await std::move(drain);
    ws->forceClose();
  }

  static asio::awaitable<std::optional<PeerContext>> claimReservation(ServerPtr self, std::shared_ptr<UpgradeTicket> ticket,
                                                                     std::string carrier, std::shared_ptr<WsSocket> ws) {
    auto& s = st(self);
    if (s.phase != Phase::running) co_return std::nullopt;
    auto claimed = ticket->claim();
    if (!claimed) co_return std::nullopt;
    auto peer = claimed->first;
    auto it = s.pendingReservations.find(peer.peerId);
    if (it == s.pendingReservations.end()) co_return std::nullopt;
    it->second.cancel();
    s.pendingReservations.erase(it);
    bool accepted = true;
    try {
      auto op = s.options.gate->peerConnected(peer);
      co_await std::move(op);
    } catch (...) {
      accepted = false;
    }
    if (!accepted) {
      {
      auto release = s.options.gate->peerDisconnected(peer);
      co_await std::move(release);
    }
      co_return std::nullopt;
    }
    if (s.phase != Phase::running) {
      {
      auto release = s.options.gate->peerDisconnected(peer);
      co_await std::move(release);
    }
      co_return std::nullopt;
    }
    auto snapOp = snapshotPeer(s.options.gate);
    auto current = co_await std::move(snapOp);
    if (!current || current->peerId != peer.peerId) co_return std::nullopt;
    if (auto old = std::move(s.connection)) {
      old->valid = false;
      closeSocket(self, old, 4001, "superseded");
    }
    auto conn = std::make_shared<LiveConnection>();
    conn->peer = peer;
    conn->remoteAddress = claimed->second;
    conn->carrier = carrier;
    conn->outbound = ws;
    conn->negotiated = peer.generation;
    s.connection = conn;
    co_return peer;
  }

  static bool isLive(Server::State& s, const std::shared_ptr<LiveConnection>& conn, const PeerContext& peer,
                     const std::string& carrier) {
    return conn && conn == s.connection && conn->valid && conn->peer.peerId == peer.peerId && conn->carrier == carrier;
  }

  struct Outcome {
    bool keepReading = true;
    std::uint16_t closeCode = 1008;
  };

  static asio::awaitable<Outcome> handleText(ServerPtr self, std::string bytes, PeerContext peer, std::string carrier) {
    auto& s = st(self);
    auto conn = s.connection;
    if (!isLive(s, conn, peer, carrier)) co_return Outcome{false, 1008};
    if (bytes.size() > maxSocketFrameBytes) co_return Outcome{false, 1009};
    std::optional<ClientMessage> decoded;
    try {
      decoded = ClientMessage::decode(bytes);
    } catch (...) {
    }
    if (!decoded) {
      auto op = sendError(self, "malformed", peer, carrier, std::nullopt);
      co_await std::move(op);
      co_return Outcome{};
    }
    auto message = std::move(*decoded);
    if (message.type == ClientMessageType::input) {
      auto op = sendError(self, "unauthorized", peer, carrier, std::nullopt);
      co_await std::move(op);
      co_return Outcome{};
    }
    if (message.type == ClientMessageType::iceCandidate && bytes.size() > HostMessage::maxICEFrameBytes) {
      auto op = sendError(self, "malformed", peer, carrier, std::nullopt);
      co_await std::move(op);
      co_return Outcome{};
    }
    bool admitted = true;
    try {
      auto op = s.options.gate->receiveControl(message);
      co_await std::move(op);
    } catch (...) {
      admitted = false;
    }
    if (!admitted) {
      auto op = sendError(self, "stale", peer, carrier, message.seq);
      co_await std::move(op);
      co_return Outcome{};
    }
    auto snapOp = snapshotPeer(s.options.gate);
    auto current = co_await std::move(snapOp);
    if (!current || current->sessionId != message.sessionId || current->peerId != message.peerId ||
        current->generation != message.generation) {
      co_return Outcome{false, 1008};
    }
    if (s.connection != conn || !conn->valid) co_return Outcome{false, 1008};
    emit(self, SignalingEvent::control(*current, std::move(message)));
    co_return Outcome{};
  }

  static asio::awaitable<void> sendError(ServerPtr self, std::string code, PeerContext peer, std::string carrier,
                                         std::optional<std::uint64_t> requestSeq) {
    auto& s = st(self);
    auto conn = s.connection;
    if (!isLive(s, conn, peer, carrier)) co_return;
    auto snapOp = snapshotPeer(s.options.gate);
    auto current = co_await std::move(snapOp);
    auto g = conn->negotiated;
    if (current && current->peerId == conn->peer.peerId) g = std::max(g, current->generation);
    if (!isLive(s, conn, peer, carrier)) co_return;
    if (!conn->helloSent) {
      closeSocket(self, conn, 1008, "hello required");
      co_return;
    }
    conn->negotiated = g;
    HostMessage m;
    m.type = HostMessageType::error;
    m.sessionId = conn->peer.sessionId;
    m.peerId = conn->peer.peerId;
    m.generation = g;
    m.seq = 1;
    m.code = code;
    m.requestSeq = requestSeq;
    try {
      auto op = writeOrdered(self, std::move(m), conn);
      co_await std::move(op);
    } catch (...) {
    }
  }

  static asio::awaitable<void> send(ServerPtr self, PeerContext peer, HostMessage message) {
    auto& s = st(self);
    if (s.phase != Phase::running) throw SignalingError::notRunning();
    auto conn = s.connection;
    if (!conn || !conn->valid) throw SignalingError::stalePeer();
    if (!sameSessionAndPeer(conn->peer, peer) || message.sessionId != peer.sessionId || message.peerId != peer.peerId) {
      throw SignalingError::stalePeer();
    }
    if (Server::traceEnabled()) {
      std::string line = "[quavel-sig] send type=" + std::string(caseName(message.type)) +
                         " msgGen=" + std::to_string(message.generation) + " peerGen=" + std::to_string(peer.generation) +
                         " negotiated=" + std::to_string(conn->negotiated) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    auto g = peer.generation;
    if (g < conn->negotiated) throw SignalingError::stalePeer();
    if (message.type == HostMessageType::resizeResult) {
      if (!message.nextGeneration || *message.nextGeneration != g ||
          !(message.generation == g || (g >= 1 && message.generation == g - 1))) {
        throw SignalingError::stalePeer();
      }
    } else if (message.generation != g) {
      throw SignalingError::stalePeer();
    }
    if (message.type != HostMessageType::hello && !conn->helloSent) throw SignalingError::helloNotSent();
    conn->negotiated = g;
    auto op = writeOrdered(self, std::move(message), conn);
    co_await std::move(op);
  }

  struct LockRelease {
    WriteLock& lock;
    ~LockRelease() { lock.release(); }
  };

  static asio::awaitable<void> writeOrdered(ServerPtr self, HostMessage message, std::shared_ptr<LiveConnection> conn) {
    auto& s = st(self);
    co_await conn->writeLock.acquire();
    LockRelease release{conn->writeLock};
    if (!conn->valid || conn != s.connection) throw SignalingError::stalePeer();
    if (conn->hostSeq > maxWireInteger - 1) throw ContractError::malformed();
    if (message.type == HostMessageType::hello) conn->helloSent = true;
    else if (!conn->helloSent) throw SignalingError::helloNotSent();
    conn->hostSeq += 1;
    message.seq = conn->hostSeq;
    std::string text;
    try {
      text = message.encodeText();
    } catch (const ContractError&) {
      throw;
    } catch (...) {
      throw ContractError::malformed();
    }
    if (text.size() > HostMessage::maxFrameBytes) throw ContractError::malformed();
    if (message.type == HostMessageType::iceCandidate && text.size() > HostMessage::maxICEFrameBytes) {
      throw ContractError::malformed();
    }
    if (!isValidUtf8(text)) throw ContractError::malformed();
    auto op = conn->outbound->writeText(std::move(text));
    co_await std::move(op);
  }

  static asio::awaitable<void> endOfSocket(ServerPtr self, PeerContext peer, std::string carrier) {
    auto& s = st(self);
    auto conn = s.connection;
    if (!conn || !conn->valid || conn->carrier != carrier || conn->peer.peerId != peer.peerId) co_return;
    s.connection.reset();
    co_await s.options.gate->suspend();
    emit(self, SignalingEvent::peerDisconnected(peer));
  }

  static asio::awaitable<void> runSocket(ServerPtr self, std::shared_ptr<WsSocket> ws,
                                         std::shared_ptr<UpgradeTicket> ticket) {
    auto carrier = randomUuid();
    auto claim = claimReservation(self, ticket, carrier, ws);
    auto peer = co_await std::move(claim);
    if (!peer) {
      auto op = ws->close(4001, "unauthorized");
      co_await std::move(op);
      co_return;
    }
    emit(self, SignalingEvent::peerConnected(*peer));
    struct EndTask {
      ServerPtr self;
      PeerContext peer;
      std::string carrier;
      ~EndTask() {
        auto s = self;
        auto p = peer;
        auto c = carrier;
        spawnTask(s->strand(), [s, p, c]() { return endOfSocket(s, p, c); });
      }
    } endTask{self, *peer, carrier};
    while (true) {
      auto in = co_await ws->read();
      using Kind = WsSocket::Inbound::Kind;
      if (in.kind == Kind::end) break;
      if (in.kind == Kind::nonText) {
        auto op = ws->close(1003, "");
        co_await std::move(op);
        break;
      }
      if (in.kind == Kind::tooLarge) {
        auto op = ws->close(1009, "");
        co_await std::move(op);
        break;
      }
      auto handle = handleText(self, std::move(in.payload), *peer, carrier);
      auto outcome = co_await std::move(handle);
      if (!outcome.keepReading) {
        auto op = ws->close(outcome.closeCode, "");
        co_await std::move(op);
        break;
      }
    }
  }
};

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
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
}  // namespace

asio::awaitable<void> SystemReservationSleeper::sleep(double seconds) {
  if (!(seconds > 0)) co_return;
  asio::basic_waitable_timer<BootClock> timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<BootClock::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> ClockReservationSleeper::sleep(double seconds) { co_await clock_->sleep(seconds); }

void SignalingLogger::logError(std::string_view line) const {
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

LocalSignalingServer::LocalSignalingServer(Executor executor, Options options)
    : Actor(std::move(executor)), state_(std::make_unique<State>()) {
  if (!options.sleeper) options.sleeper = std::make_shared<SystemReservationSleeper>();
  auto bundle = options.bundle ? *options.bundle : NativeResources::moduleBundle();
  state_->resources = NativeResources::loadWebResources(bundle);
  state_->options = std::move(options);
}

LocalSignalingServer::~LocalSignalingServer() {
  if (state_->runTask) state_->runTask->cancel();
  for (auto& [id, task] : state_->pendingReservations) task.cancel();
  for (auto& [id, sub] : state_->subscribers) sub.stream.finish();
}

std::shared_ptr<LocalSignalingServer> LocalSignalingServer::create(Executor executor, Options options) {
  return std::shared_ptr<LocalSignalingServer>(new LocalSignalingServer(std::move(executor), std::move(options)));
}

asio::awaitable<Endpoint> LocalSignalingServer::start(SignalingBinding binding) {
  auto self = shared_from_this();
  return onStrand([self, binding]() { return ServerSteps::start(self, binding); });
}

namespace {
asio::awaitable<SignalingEventStream> subscribe(ServerPtr self) {
  auto& s = ServerSteps::st(self);
  EventStream<SignalingEvent> stream(Server::subscriberBuffer, StreamBuffering::keepNewest);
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
  if (conn && conn->valid && sameSessionAndPeer(conn->peer, peer)) co_return conn->remoteAddress;
  co_return std::nullopt;
}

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
