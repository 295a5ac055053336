#pragma once
// The coordinator's view of the media transport, and the events the transport
// reports. Nothing here includes libwebrtc, so Qt and X11 code may include it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/asio.h"
#include "media/capture_contracts.h"
#include "media/transport_rules.h"
#include "session/peer_context.h"

namespace quavel {

class SessionGateInterface;

// One event of the transport, always for the browser peer it concerns. Fields a
// kind does not use stay empty, so equality compares kind and every payload.
struct TransportEvent {
  enum class Kind { localCandidate, pathVerified, pathBlocked, selectedPairChanged, diagnostic, inputMessage, connected, closed };

  Kind kind = Kind::closed;
  PeerContext peer;
  std::string candidate;         // localCandidate
  std::string sdpMid;            // localCandidate
  std::int32_t sdpMLineIndex = 0;  // localCandidate
  SelectedPath path;             // pathVerified
  std::string reason;            // pathBlocked, selectedPairChanged
  std::string local;             // selectedPairChanged
  std::string remote;            // selectedPairChanged
  std::string line;              // diagnostic
  std::vector<std::uint8_t> payload;  // inputMessage

  static TransportEvent localCandidateEvent(PeerContext p, std::string candidate, std::string mid, std::int32_t index);
  static TransportEvent pathVerifiedEvent(PeerContext p, SelectedPath path);
  static TransportEvent pathBlockedEvent(PeerContext p, std::string reason);
  static TransportEvent selectedPairChangedEvent(PeerContext p, std::string local, std::string remote, std::string reason);
  static TransportEvent diagnosticEvent(PeerContext p, std::string line);
  static TransportEvent inputMessageEvent(PeerContext p, std::vector<std::uint8_t> payload);
  static TransportEvent connectedEvent(PeerContext p);
  static TransportEvent closedEvent(PeerContext p);

  friend bool operator==(const TransportEvent&, const TransportEvent&) = default;
};

const char* caseName(TransportEvent::Kind kind);

// An error the peer-connection library reported, passed on with its own text
// (a remote candidate it refused after the answer).
class MediaLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the runtime coordinator drives. Every operation runs on the transport's
// own executor; the errors are TransportError, GateError (pushFrame) and
// MediaLibraryError (addICE after the answer).
class MediaTransport {
 public:
  virtual ~MediaTransport() = default;
  virtual asio::awaitable<void> prepare(PeerContext peer, LocalCandidatePolicy policy) = 0;
  virtual asio::awaitable<std::string> offer(PeerContext peer) = 0;
  virtual asio::awaitable<void> applyAnswer(std::string sdp, PeerContext peer) = 0;
  virtual asio::awaitable<void> addICE(std::string candidate, std::optional<std::string> sdpMid,
                                       std::int32_t sdpMLineIndex, PeerContext peer) = 0;
  virtual asio::awaitable<bool> mediaReady() = 0;
  virtual asio::awaitable<void> pushFrame(CapturedFrame frame, std::shared_ptr<SessionGateInterface> gate,
                                          std::uint64_t epoch) = 0;
  virtual asio::awaitable<void> close() = 0;
};

}  // namespace quavel
