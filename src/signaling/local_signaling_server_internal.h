#pragma once
// The signaling server's inside, shared by its source files and nobody else: the
// state on the strand, the connection types, and the steps each file defines.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>

#include "async/connection_slots.h"
#include "async/one_shot.h"
#include "session/errors.h"
#include "signaling/http_routes.h"
#include "signaling/local_signaling_server.h"
#include "signaling/upgrade_ticket.h"
#include "signaling/websocket_frame.h"

namespace quavel {

// The server's own helpers and connection types; only its files see them.
namespace signaling_server {

using tcp = asio::ip::tcp;
namespace http = signaling_http;

constexpr std::size_t maxSocketFrameBytes = HostMessage::maxFrameBytes;

enum class Phase { idle, running, stopped };

inline bool sameSessionAndPeer(const PeerContext& a, const PeerContext& b) {
  return a.sessionId == b.sessionId && a.peerId == b.peerId;
}

inline asio::steady_timer::duration toTimerDuration(double seconds) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds));
}

inline void closeTcpNow(const std::shared_ptr<tcp::socket>& sock) {
  boost::system::error_code ec;
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
}

// Writes all of `bytes`, or gives up and closes the connection when the peer has
// not taken them within `seconds`: a peer that stops reading is dropped, never
// waited for. The deadline's handler holds only the socket, so it may outlive
// this coroutine.
asio::awaitable<bool> writeWithin(std::shared_ptr<tcp::socket> sock, std::string bytes, double seconds);

// One TCP connection after the upgrade: reads client frames, writes server frames
// one at a time in the order they were asked for, and sends at most one close.
class WsSocket : public std::enable_shared_from_this<WsSocket> {
 public:
  struct Inbound {
    enum class Kind { text, nonText, tooLarge, end } kind = Kind::end;
    std::string payload;
  };

  WsSocket(std::shared_ptr<tcp::socket> socket, std::string leftover, double writeTimeoutSeconds);

  // Writes one text frame; throws when the socket is closing or the write fails.
  asio::awaitable<void> writeText(std::string text);

  // Sends the close frame (once) and closes the connection when the peer has
  // answered it, or after the close timeout.
  asio::awaitable<void> close(std::uint16_t code, std::string reason);

  // The next data frame, or end when the connection is over (the peer's close,
  // a broken connection or a framing fault).
  asio::awaitable<Inbound> read();

  // Reads and drops frames until the connection is over, then closes it.
  asio::awaitable<void> drain();

  std::optional<std::string> remoteAddress() const;

  // Closes the TCP connection once what is queued has been written.
  void shutdownSoon();

  bool closed() const { return tcpClosed_; }
  // Ends the connection at once, whatever is still queued.
  void forceClose() { closeTcp(); }

 private:
  struct Pending {
    std::string bytes;
    OneShot<boost::system::error_code> done;
  };

  asio::awaitable<void> enqueue(std::string bytes);
  static asio::awaitable<void> pump(std::shared_ptr<WsSocket> self);
  void armCloseTimer();
  void closeTcp();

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
  asio::awaitable<void> acquire();
  void release();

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

}  // namespace signaling_server

using namespace signaling_server;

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

namespace signaling_server {

using Server = LocalSignalingServer;
using ServerPtr = std::shared_ptr<LocalSignalingServer>;
using WeakServer = std::weak_ptr<LocalSignalingServer>;

}  // namespace signaling_server

// The implementation's steps, as free functions with by-value parameters so that
// no coroutine lambda is needed. Each group is defined in the file named above it.
struct ServerSteps {
  static Server::State& st(const ServerPtr& s) { return *s->state_; }

  // events (local_signaling_server.cc)
  static void failClosed(const ServerPtr& self);
  static asio::awaitable<void> suspendGate(ServerPtr, std::shared_ptr<SessionGateInterface> gate);
  static void emit(const ServerPtr& self, const SignalingEvent& event);
  static void finishSubscribers(Server::State& s);

  // closing and stop (local_signaling_server_stop.cc)
  static void closeSocket(const ServerPtr& self, const std::shared_ptr<LiveConnection>& conn, std::uint16_t code,
                          std::string reason);
  static asio::awaitable<void> closeQuietly(std::shared_ptr<WsSocket> ws, std::uint16_t code, std::string reason);
  static void cancelReservations(Server::State& s);
  static asio::awaitable<void> listenerFinished(ServerPtr self);
  static asio::awaitable<void> stop(ServerPtr self);
  static asio::awaitable<void> finishStop(WeakServer weak);

  // start, the listener and the connection slots (local_signaling_server_listener.cc)
  static asio::awaitable<Endpoint> start(ServerPtr self, SignalingBinding binding);
  static void resumeReady(Server::State& s, ReadyResult r);
  static void listenerRunning(const ServerPtr& self, const tcp::acceptor& acceptor, const SignalingBinding& requested);
  static asio::awaitable<void> runServer(WeakServer weak, SignalingBinding binding);
  static std::optional<std::uint64_t> admit(Server::State& s, std::string address, std::shared_ptr<tcp::socket> sock);
  static void raiseStanding(Server::State& s, std::uint64_t id, Standing standing);
  static bool hasStanding(Server::State& s, std::uint64_t id, Standing standing);

  // HTTP answers and the connection loop (local_signaling_server_http.cc)
  static std::optional<HttpResponse> guard(Server::State& s, const HttpRequest& req, bool originRequired);
  static HttpResponse staticResponse(Server::State& s, const std::string& route, const HttpRequest& req);
  static HttpResponse probeResponse(Server::State& s, const HttpRequest& req, bool noContent);
  static asio::awaitable<HttpResponse> pairResponse(ServerPtr self, HttpRequest req);
  static asio::awaitable<HttpResponse> clientLogResponse(ServerPtr self, HttpRequest req);
  static asio::awaitable<HttpResponse> route(ServerPtr self, HttpRequest req);
  static asio::awaitable<bool> writeAll(ServerPtr self, std::shared_ptr<tcp::socket> sock, std::string bytes);
  static asio::awaitable<void> refuseAndClose(ServerPtr self, std::shared_ptr<tcp::socket> sock, int status);
  struct ConnectionCount;
  struct RequestDeadline;
  static asio::awaitable<bool> carriesSession(ServerPtr self, HttpRequest req);
  static asio::awaitable<void> serveConnection(ServerPtr self, std::shared_ptr<tcp::socket> sock, std::uint64_t id);

  // the upgrade and the signaling socket (local_signaling_server_socket.cc)
  static asio::awaitable<std::optional<PeerContext>> snapshotPeer(std::shared_ptr<SessionGateInterface> gate);
  static asio::awaitable<std::variant<UpgradeRejection, bool>> shouldUpgrade(ServerPtr self, HttpRequest req,
                                                                            std::shared_ptr<UpgradeTicket> ticket,
                                                                            std::optional<std::string> remote);
  static asio::awaitable<void> reservationTimer(WeakServer weak, std::shared_ptr<ReservationSleeper> sleeper,
                                                double budget, PeerContext peer);
  static asio::awaitable<void> rejectUpgrade(ServerPtr self, std::shared_ptr<tcp::socket> sock, UpgradeRejection why);
  static asio::awaitable<void> serveUpgrade(ServerPtr self, std::shared_ptr<tcp::socket> sock, std::uint64_t id,
                                            HttpRequest req, std::string leftover);
  static asio::awaitable<std::optional<PeerContext>> claimReservation(ServerPtr self,
                                                                     std::shared_ptr<UpgradeTicket> ticket,
                                                                     std::string carrier, std::shared_ptr<WsSocket> ws);
  static bool isLive(Server::State& s, const std::shared_ptr<LiveConnection>& conn, const PeerContext& peer,
                     const std::string& carrier);
  struct Outcome {
    bool keepReading = true;
    std::uint16_t closeCode = 1008;
  };
  static asio::awaitable<Outcome> handleText(ServerPtr self, std::string bytes, PeerContext peer, std::string carrier);
  static asio::awaitable<void> sendError(ServerPtr self, std::string code, PeerContext peer, std::string carrier,
                                         std::optional<std::uint64_t> requestSeq);
  static asio::awaitable<void> send(ServerPtr self, PeerContext peer, HostMessage message);
  struct LockRelease;
  static asio::awaitable<void> writeOrdered(ServerPtr self, HostMessage message, std::shared_ptr<LiveConnection> conn);
  static asio::awaitable<void> endOfSocket(ServerPtr self, PeerContext peer, std::string carrier);
  static asio::awaitable<void> runSocket(ServerPtr self, std::shared_ptr<WsSocket> ws,
                                         std::shared_ptr<UpgradeTicket> ticket);
};

}  // namespace quavel
