#pragma once
// The coordinator's view of a signaling server, and the events the server
// reports. The coordinator takes events() once before start(), then sends, asks
// and disconnects while the server runs, and calls stop() last.

#include <memory>
#include <optional>
#include <string>

#include "async/event_stream.h"
#include "signaling/signaling_types.h"
#include "session/peer_context.h"
#include "session/wire_messages.h"

namespace quavel {

struct SignalingEvent {
  enum class Kind {
    peerConnected,     // a WebSocket was claimed for `peer`
    control,           // one validated browser message, with the gate's current peer
    peerDisconnected,  // the live socket of `peer` ended
    overflowed,        // this subscriber fell 256 events behind; its last event
  };
  Kind kind = Kind::overflowed;
  PeerContext peer;
  std::optional<ClientMessage> message;

  static SignalingEvent peerConnected(PeerContext p) { return {Kind::peerConnected, std::move(p), std::nullopt}; }
  static SignalingEvent control(PeerContext p, ClientMessage m) { return {Kind::control, std::move(p), std::move(m)}; }
  static SignalingEvent peerDisconnected(PeerContext p) { return {Kind::peerDisconnected, std::move(p), std::nullopt}; }
  static SignalingEvent overflowed() { return {Kind::overflowed, {}, std::nullopt}; }
};

// One subscriber's events. The subscription lasts as long as this object (or a
// copy of it) exists; the stream ends at stop, at the listener's end and after
// `overflowed`.
class SignalingEventStream {
 public:
  // An ended stream.
  SignalingEventStream() : stream_(1, StreamBuffering::keepNewest) { stream_.finish(); }
  SignalingEventStream(EventStream<SignalingEvent> stream, std::shared_ptr<void> alive)
      : stream_(std::move(stream)), alive_(std::move(alive)) {}
  // The next event, or nothing once the stream has ended (or the reader is cancelled).
  asio::awaitable<std::optional<SignalingEvent>> next() const { return stream_.next(); }
  bool isFinished() const { return stream_.isFinished(); }

 private:
  EventStream<SignalingEvent> stream_;
  std::shared_ptr<void> alive_;
};

class SignalingSurface {
 public:
  virtual ~SignalingSurface() = default;
  // Binds and listens; returns once the listener reports its address. Throws SignalingError.
  virtual asio::awaitable<Endpoint> start(SignalingBinding binding) = 0;
  virtual asio::awaitable<SignalingEventStream> events() = 0;
  // Writes one host message on the peer's live socket, restamping "seq". Throws
  // SignalingError or ContractError.
  virtual asio::awaitable<void> send(PeerContext peer, HostMessage message) = 0;
  // The live socket's remote IPv4 text when it belongs to the peer.
  virtual asio::awaitable<std::optional<std::string>> peerRemoteAddress(PeerContext peer) = 0;
  // Closes the peer's live socket with 4002 "pairing required".
  virtual asio::awaitable<void> disconnect(PeerContext peer) = 0;
  // Final: closes the socket, suspends the gate, ends the listener and every stream.
  virtual asio::awaitable<void> stop() = 0;
};

}  // namespace quavel
