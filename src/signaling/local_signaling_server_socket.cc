// The signaling socket: the upgrade and its peer reservation, the claim, the
// client's messages in, the host's messages out in order, and the socket's end.

#include <openssl/rand.h>

#include <cstdio>

#include "signaling/local_signaling_server_internal.h"

namespace quavel {

namespace {

// Builds a version 4 UUID in upper-case hex: dashes before bytes 4, 6, 8 and 10 give groups of
// 8-4-4-4-12 digits. Throws if no random bytes can be had, so a predictable id is never returned.
std::string randomUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  // Forces the version and variant bits: a byte 0xFF becomes 0x4F here, and 0xBF on the next line.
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

// Text counts as valid when http::toValidUtf8 hands it back unchanged.
bool isValidUtf8(std::string_view s) { return http::toValidUtf8(s).size() == s.size() && http::toValidUtf8(s) == s; }

}  // namespace

// The gate's current peer, reserved or connected.
asio::awaitable<std::optional<PeerContext>> ServerSteps::snapshotPeer(std::shared_ptr<SessionGateInterface> gate) {
  auto snapshot = co_await gate->sessionSnapshot();
  co_return snapshot.peer;
}

// Decides on an upgrade before any answer is written, while an HTTP status can still be sent. On
// success the gate holds a reservation, the ticket carries the peer to claimReservation, and a
// timer stands ready to give the reservation back if no claim comes. The bool is just a success
// marker; serveUpgrade looks only for a rejection.
asio::awaitable<std::variant<UpgradeRejection, bool>> ServerSteps::shouldUpgrade(ServerPtr self, HttpRequest req,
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
    // Only a busy gate is told apart; every other failure looks to the client like a missing
    // session.
    co_return e.value() == GateError::Case::busy ? UpgradeRejection::conflict : UpgradeRejection::unauthorized;
  } catch (...) {
    co_return UpgradeRejection::unauthorized;
  }
  // The server may have stopped while the gate was deciding. No timer exists yet, so the
  // reservation has to be returned here or nothing would release it.
  if (s.phase != Phase::running) {
    {
      auto release = s.options.gate->peerDisconnected(peer);
      co_await std::move(release);
    }
    co_return UpgradeRejection::forbidden;
  }
  ticket->fill(peer, remote);
  // The previous connection ends as soon as the new reservation is granted, not when it is
  // claimed. Moving the pointer out empties s.connection, and clearing valid makes coroutines
  // still holding the old one fail their next liveness check.
  if (auto old = std::move(s.connection)) {
    old->valid = false;
    closeSocket(self, old, 4001, "superseded");
  }
  // A repeated reservation for the same peer replaces the earlier timer, so the budget starts
  // afresh.
  if (auto it = s.pendingReservations.find(peer.peerId); it != s.pendingReservations.end()) {
    it->second.cancel();
    s.pendingReservations.erase(it);
  }
  WeakServer weak = self;
  auto sleeper = s.options.sleeper;
  double budget = s.options.reservationBudget;
  // The map entry is more than a timer handle: claimReservation accepts a ticket only while its
  // peer has an entry here, so whichever of claim and timer erases it first wins.
  s.pendingReservations[peer.peerId] =
      spawnTask(self->strand(), [weak, sleeper, budget, peer]() { return reservationTimer(weak, sleeper, budget, peer); });
  co_return true;
}

// Returns a reservation that nobody claimed within the budget. It erases the map entry before
// calling the gate, so a claim arriving during that call finds nothing and is refused.
asio::awaitable<void> ServerSteps::reservationTimer(WeakServer weak, std::shared_ptr<ReservationSleeper> sleeper,
                                                    double budget, PeerContext peer) {
  co_await sleeper->sleep(budget);
  // A cancelled timer must stop here: the entry found below could belong to a newer reservation of
  // the same peer.
  if (co_await isCurrentTaskCancelled()) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  auto& s = st(self);
  auto it = s.pendingReservations.find(peer.peerId);
  if (it == s.pendingReservations.end()) co_return;
  s.pendingReservations.erase(it);
  // This peer already has the current connection, and releasing it at the gate would disconnect
  // it.
  if (s.connection && s.connection->peer.peerId == peer.peerId) co_return;
  {
    auto release = s.options.gate->peerDisconnected(peer);
    co_await std::move(release);
  }
}

asio::awaitable<void> ServerSteps::rejectUpgrade(ServerPtr self, std::shared_ptr<tcp::socket> sock,
                                                 UpgradeRejection why) {
  int status = static_cast<int>(why);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(status == 409 ? "Conflict" : reasonPhrase(status)) +
                     "\r\nconnection: close\r\ncontent-length: 0\r\n\r\n";
  auto op = writeAll(self, sock, head);
  co_await std::move(op);
  closeTcpNow(sock);
}

// Takes one connection through its whole life as a web socket: header checks, reservation, the 101
// answer, then runSocket until the socket ends. The ticket links the two halves: shouldUpgrade
// fills it and claimReservation, called from runSocket, consumes it.
asio::awaitable<void> ServerSteps::serveUpgrade(ServerPtr self, std::shared_ptr<tcp::socket> sock, std::uint64_t id,
                                                HttpRequest req, std::string leftover) {
  auto& s = st(self);
  auto keys = req.values("Sec-WebSocket-Key");
  auto versions = req.values("Sec-WebSocket-Version");
  // Each header must appear exactly once; a repeated key or version gets a 400 just like a missing
  // one. 13 is the version that the WebSocket standard defines.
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
  // Recording the socket in the slot lets runServer's shutdown send a close frame instead of
  // cutting the TCP connection. The slot is looked up again because it can vanish during the
  // awaits above.
  if (auto* slot = s.slots.find(id)) {
    slot->webSocket = ws;
  } else {
    ws->forceClose();  // displaced or stopped while the answer was on its way
  }
  if (s.options.beforeClaimForTesting) {
    auto hook = s.options.beforeClaimForTesting();
    co_await std::move(hook);
  }
  // Exceptions are swallowed so that the drain and the forced close below run however runSocket
  // ends.
  try {
    auto run = runSocket(self, ws, ticket);
    co_await std::move(run);
  } catch (...) {
  }
  auto drain = ws->drain();
  co_await std::move(drain);
  ws->forceClose();
}

// Turns a reservation into the current connection, or returns nullopt, upon which runSocket closes
// with 4001. The state is checked again after each call to the gate, because a stop or a rival
// upgrade can run during the suspension.
asio::awaitable<std::optional<PeerContext>> ServerSteps::claimReservation(ServerPtr self,
                                                                         std::shared_ptr<UpgradeTicket> ticket,
                                                                         std::string carrier,
                                                                         std::shared_ptr<WsSocket> ws) {
  auto& s = st(self);
  if (s.phase != Phase::running) co_return std::nullopt;
  auto claimed = ticket->claim();
  if (!claimed) co_return std::nullopt;
  auto peer = claimed->first;
  auto it = s.pendingReservations.find(peer.peerId);
  // No entry means the timer has already released the reservation or another claim used it up.
  if (it == s.pendingReservations.end()) co_return std::nullopt;
  // Cancelled and erased before the first suspension, so the timer cannot release the peer while
  // peerConnected is in progress.
  it->second.cancel();
  s.pendingReservations.erase(it);
  // Records the failure for use after the handler, where the release can be awaited.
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
  // The server stopped during peerConnected; the peer is handed back, since no connection will be
  // made that could end it later.
  if (s.phase != Phase::running) {
    {
      auto release = s.options.gate->peerDisconnected(peer);
      co_await std::move(release);
    }
    co_return std::nullopt;
  }
  auto snapOp = snapshotPeer(s.options.gate);
  auto current = co_await std::move(snapOp);
  // The gate has moved to another peer meanwhile. Nothing is released here, because this peer is
  // no longer its current one.
  if (!current || current->peerId != peer.peerId) co_return std::nullopt;
  // shouldUpgrade already emptied this, but another claim may have installed a connection since.
  if (auto old = std::move(s.connection)) {
    old->valid = false;
    closeSocket(self, old, 4001, "superseded");
  }
  auto conn = std::make_shared<LiveConnection>();
  conn->peer = peer;
  conn->remoteAddress = claimed->second;
  conn->carrier = carrier;
  conn->outbound = ws;
  // The lowest generation the host may still send with. It starts at the reserved one, and send
  // and sendError only ever keep or raise it.
  conn->negotiated = peer.generation;
  s.connection = conn;
  co_return peer;
}

// Tells whether a socket's coroutine still speaks for the current connection. The peer id alone is
// not enough, as one peer can come back on a new socket; the carrier, a fresh UUID for each
// runSocket call, tells them apart. A null connection is not live.
bool ServerSteps::isLive(Server::State& s, const std::shared_ptr<LiveConnection>& conn, const PeerContext& peer,
                         const std::string& carrier) {
  return conn && conn == s.connection && conn->valid && conn->peer.peerId == peer.peerId && conn->carrier == carrier;
}

// g++ 12 inlines this frame's allocation but not its release, and then warns
// that the two do not match; they do (both are the frame allocator's).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<ServerSteps::Outcome> ServerSteps::handleText(ServerPtr self, std::string bytes, PeerContext peer,
                                                              std::string carrier) {
  auto& s = st(self);
  // Held across the awaits below, so that comparing it with s.connection afterwards reveals a
  // replacement.
  auto conn = s.connection;
  // The number is the close code runSocket will send: 1008 for a policy violation, 1009 for a
  // message that is too big.
  if (!isLive(s, conn, peer, carrier)) co_return Outcome{false, 1008};
  if (bytes.size() > maxSocketFrameBytes) co_return Outcome{false, 1009};
  std::optional<ClientMessage> decoded;
  try {
    decoded = ClientMessage::decode(bytes);
  } catch (...) {
  }
  // Undecodable text is answered with an error message rather than a close. It carries no request
  // number, as none could be read.
  if (!decoded) {
    auto op = sendError(self, "malformed", peer, carrier, std::nullopt);
    co_await std::move(op);
    co_return Outcome{};
  }
  auto message = std::move(*decoded);
  // Input messages are refused on this socket before they reach the gate.
  if (message.type == ClientMessageType::input) {
    auto op = sendError(self, "unauthorized", peer, carrier, std::nullopt);
    co_await std::move(op);
    co_return Outcome{};
  }
  // Candidates have a size limit of their own, measured on the bytes received and not on the
  // decoded message.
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
    // The refused message's seq goes back with the error, so the client can tell which request
    // failed.
    auto op = sendError(self, "stale", peer, carrier, message.seq);
    co_await std::move(op);
    co_return Outcome{};
  }
  auto snapOp = snapshotPeer(s.options.gate);
  auto current = co_await std::move(snapOp);
  // The gate may have changed session, peer or generation while it took the message. A message
  // that no longer matches all three is not passed on, and the socket is closed.
  if (!current || current->sessionId != message.sessionId || current->peerId != message.peerId ||
      current->generation != message.generation) {
    co_return Outcome{false, 1008};
  }
  // The gate can still agree while this socket has been superseded, so the connection is checked
  // separately before the event goes out.
  if (s.connection != conn || !conn->valid) co_return Outcome{false, 1008};
  emit(self, SignalingEvent::control(*current, std::move(message)));
  co_return Outcome{};
}
#pragma GCC diagnostic pop

// Reports an error to the client if the given peer and carrier are still live; otherwise it does
// nothing. Unlike send, it picks the generation itself and does not pass write failures to its
// caller.
asio::awaitable<void> ServerSteps::sendError(ServerPtr self, std::string code, PeerContext peer, std::string carrier,
                                             std::optional<std::uint64_t> requestSeq) {
  auto& s = st(self);
  auto conn = s.connection;
  if (!isLive(s, conn, peer, carrier)) co_return;
  auto snapOp = snapshotPeer(s.options.gate);
  auto current = co_await std::move(snapOp);
  auto g = conn->negotiated;
  // Uses the newer generation, but only if the gate still has the same peer: with 3 negotiated and
  // the gate at 4, the error carries 4; with another peer at the gate it stays 3.
  if (current && current->peerId == conn->peer.peerId) g = std::max(g, current->generation);
  if (!isLive(s, conn, peer, carrier)) co_return;
  // hello has to be the first message on the socket, so before it no error can be sent and closing
  // is the only answer left.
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
  // A placeholder; writeOrdered overwrites it with the next number.
  m.seq = 1;
  m.code = code;
  m.requestSeq = requestSeq;
  try {
    auto op = writeOrdered(self, std::move(m), conn);
    co_await std::move(op);
  } catch (...) {
  }
}

// Sends a host message to the given peer, throwing if that peer, session or generation is no
// longer current. All checks up to writeOrdered run without suspending, so they see one consistent
// state.
asio::awaitable<void> ServerSteps::send(ServerPtr self, PeerContext peer, HostMessage message) {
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
    // A resize result announces the new generation and may itself be stamped with that one or the
    // one before: for g = 5, nextGeneration must be 5 and generation 4 or 5. The g >= 1 test keeps
    // g - 1 from going below zero.
    if (!message.nextGeneration || *message.nextGeneration != g ||
        !(message.generation == g || (g >= 1 && message.generation == g - 1))) {
      throw SignalingError::stalePeer();
    }
  } else if (message.generation != g) {
    throw SignalingError::stalePeer();
  }
  if (message.type != HostMessageType::hello && !conn->helloSent) throw SignalingError::helloNotSent();
  // Raised before the write is awaited, so a later send with an older generation is refused even
  // while this one waits for the lock.
  conn->negotiated = g;
  auto op = writeOrdered(self, std::move(message), conn);
  co_await std::move(op);
}

// Frees the write lock on every way out of writeOrdered, including the throws; a lock left held
// would block all later messages on the connection.
struct ServerSteps::LockRelease {
  WriteLock& lock;
  ~LockRelease() { lock.release(); }
};

// Numbers, encodes and writes one message under the connection's lock. Holding the lock from
// numbering to the end of the write keeps messages on the wire in the order of their seq.
asio::awaitable<void> ServerSteps::writeOrdered(ServerPtr self, HostMessage message,
                                                std::shared_ptr<LiveConnection> conn) {
  auto& s = st(self);
  co_await conn->writeLock.acquire();
  LockRelease release{conn->writeLock};
  // The connection may have been superseded while waiting for the lock.
  if (!conn->valid || conn != s.connection) throw SignalingError::stalePeer();
  // Stops before the number passes the limit: if the limit were 10, a hostSeq of 9 still yields
  // 10, and the next message is refused.
  if (conn->hostSeq > maxWireInteger - 1) throw ContractError::malformed();
  if (message.type == HostMessageType::hello) conn->helloSent = true;
  else if (!conn->helloSent) throw SignalingError::helloNotSent();
  // The first message gets 1. The number is taken before encoding because it is part of the text.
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
  // WebSocket text frames must be UTF-8, so invalid text is stopped here.
  if (!isValidUtf8(text)) throw ContractError::malformed();
  auto op = conn->outbound->writeText(std::move(text));
  co_await std::move(op);
}

asio::awaitable<void> ServerSteps::endOfSocket(ServerPtr self, PeerContext peer, std::string carrier) {
  auto& s = st(self);
  auto conn = s.connection;
  // A superseded socket also ends up here. It must change nothing, or it would suspend the gate
  // under its successor.
  if (!conn || !conn->valid || conn->carrier != carrier || conn->peer.peerId != peer.peerId) co_return;
  // Cleared before the gate is awaited, so a send during that time throws stalePeer.
  s.connection.reset();
  co_await s.options.gate->suspend();
  emit(self, SignalingEvent::peerDisconnected(peer));
}

// Claims the reservation, then reads until the socket ends or a message demands a close. The next
// read starts only after handleText has finished, so messages reach the gate in the order they
// came.
asio::awaitable<void> ServerSteps::runSocket(ServerPtr self, std::shared_ptr<WsSocket> ws,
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
  // Made only after a successful claim, so it runs endOfSocket once for each claimed connection,
  // whether the loop breaks or throws. A destructor cannot await, hence the spawned task, which
  // works on copies because this object is gone by the time it runs.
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
    // Only text is accepted; 1003 is the close code for unsupported data.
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
    // handleText picks the close code but leaves the closing to this loop.
    if (!outcome.keepReading) {
      auto op = ws->close(outcome.closeCode, "");
      co_await std::move(op);
      break;
    }
  }
}

}  // namespace quavel
