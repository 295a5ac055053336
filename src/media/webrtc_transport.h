#pragma once
// The media transport over libwebrtc: one peer connection per session with an
// outgoing screen-cast video track "quavel-display" and an ordered data channel
// "input". An actor: every operation runs on its strand; callbacks from the
// library's threads post onto it and are dropped when they belong to an older
// session. The library's objects stay inside webrtc_transport.cc, so this header
// does not pull libwebrtc into its includers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/actor.h"
#include "media/media_transport.h"
#include "media/selected_path.h"
#include "media/transport_rules.h"

namespace quavel {

// The library's peer-connection factory with its own network, worker and
// signaling threads, shared by every session of a transport (and by several
// transports). Opaque outside the media module.
class WebRTCFactory;

struct WebRTCFactoryOptions {
  // The library ignores loopback interfaces by default; test rigs on loopback
  // need them.
  bool includeLoopback = false;
};

// What the library holds for the outgoing video, read back from its sender and
// track: per encoding the bit-rate limits (bit/s) and frame-rate cap, then the
// degradation preference and content hint by their web names ("" when unset).
struct SenderSettings {
  struct Encoding {
    std::optional<int> minBitrateBps;
    std::optional<int> maxBitrateBps;
    std::optional<double> maxFramerate;
  };
  std::vector<Encoding> encodings;
  std::string degradationPreference;
  std::string contentHint;
};

class WebRTCTransport final : public Actor, public std::enable_shared_from_this<WebRTCTransport> {
 public:
  using EventSink = std::function<void(const TransportEvent&)>;
  using Clock = std::function<double()>;

  // Runs `body` under the gate's lease lock; false when the lease was refused.
  using MediaLeaseCommit = std::function<bool(const std::function<void()>& body)>;
  // Asks for a one-frame lease for the peer and gate epoch; nothing when refused.
  using MediaLeaseRequest =
      std::function<asio::awaitable<std::optional<MediaLeaseCommit>>(PeerContext peer, std::uint64_t epoch)>;

  static std::shared_ptr<WebRTCFactory> makeFactory(WebRTCFactoryOptions options = {});

  // `clock` defaults to system uptime; `statistics` (tests only) replaces the
  // live statistics of the connection; `events` is called on the strand.
  static std::shared_ptr<WebRTCTransport> create(Executor executor, std::shared_ptr<WebRTCFactory> factory,
                                                 TransportTuning tuning, std::shared_ptr<MDNSResolving> resolver,
                                                 Clock clock, std::shared_ptr<TransportStatisticsSource> statistics,
                                                 EventSink events);
  // A transport dropped while a session is open closes its connection (without
  // an event: nobody is left to hear it).
  ~WebRTCTransport() override;

  asio::awaitable<void> prepare(PeerContext peer, LocalCandidatePolicy policy);
  asio::awaitable<std::string> offer(PeerContext peer);
  asio::awaitable<void> applyAnswer(std::string sdp, PeerContext peer);
  asio::awaitable<void> addICE(std::string candidate, std::optional<std::string> sdpMid, std::int32_t sdpMLineIndex,
                               PeerContext peer);
  asio::awaitable<void> pushFrame(CapturedFrame frame, std::shared_ptr<SessionGateInterface> gate, std::uint64_t epoch);
  // The frame path with the lease step given by the caller (pushFrame passes the gate's).
  asio::awaitable<void> pushFrameWithLease(CapturedFrame frame, MediaLeaseRequest lease, std::uint64_t epoch);
  asio::awaitable<bool> mediaReady();
  asio::awaitable<void> close();
  asio::awaitable<std::optional<StatsReport>> statisticsSnapshot();
  asio::awaitable<std::optional<SelectedPath>> selectedPathSnapshot();

  asio::awaitable<std::uint64_t> epochForTesting();
  asio::awaitable<std::size_t> pendingCandidatesForTesting();
  // Nothing when no session is open.
  asio::awaitable<std::optional<SenderSettings>> senderSettingsForTesting();

  struct Session;
  class ConnectionDelegate;
  class DataChannelDelegate;

 private:
  WebRTCTransport(Executor executor, std::shared_ptr<WebRTCFactory> factory, TransportTuning tuning,
                  std::shared_ptr<MDNSResolving> resolver, Clock clock,
                  std::shared_ptr<TransportStatisticsSource> statistics, EventSink events);

  // Bodies, run on the strand.
  void prepareNow(const PeerContext& peer, const LocalCandidatePolicy& policy);
  asio::awaitable<std::string> offerNow(PeerContext peer);
  asio::awaitable<void> applyAnswerNow(std::string sdp, PeerContext peer);
  asio::awaitable<void> addICENow(std::string candidate, std::optional<std::string> sdpMid, std::int32_t index,
                                  PeerContext peer);
  asio::awaitable<void> pushFrameNow(CapturedFrame frame, MediaLeaseRequest lease, std::uint64_t epoch);
  asio::awaitable<std::optional<StatsReport>> statisticsNow();
  void closeNow(bool emitClosed);

  std::shared_ptr<Session> owned(const PeerContext& peer) const;
  bool isCurrent(const std::shared_ptr<Session>& s) const;
  void requireCurrent(const std::shared_ptr<Session>& s) const;
  void logCandidate(const Session& s, const std::optional<ParsedCandidate>& c, const std::string& direction,
                    const std::string& decision);
  std::shared_ptr<TransportStatisticsSource> statisticsFor(const Session& s) const;

 public:
  // Callback handlers, on the strand (called by the delegates' posted work).
  void handleConnectionState(int state, std::uint64_t sequence, std::uint64_t epoch);
  void handleLocalCandidate(std::string sdp, std::string mid, int index, std::uint64_t epoch);
  void handleSelectedPairChanged(std::string local, std::string remote, std::string reason, std::uint64_t epoch);
  void handleInput(std::vector<std::uint8_t> data, std::string label, std::uint64_t epoch);

 private:
  friend asio::awaitable<void> recordConnectedSnapshot(std::weak_ptr<WebRTCTransport>, std::shared_ptr<Session>,
                                                       std::uint64_t);
  friend asio::awaitable<void> admitLocalCandidate(std::weak_ptr<WebRTCTransport>, std::shared_ptr<Session>,
                                                   ParsedCandidate, std::string, std::string, int);
  friend asio::awaitable<void> followBandwidthEstimate(std::weak_ptr<WebRTCTransport>, std::weak_ptr<Session>);

  std::shared_ptr<WebRTCFactory> factory_;
  TransportTuning tuning_;
  std::shared_ptr<MDNSResolving> resolver_;
  Clock now_;
  std::shared_ptr<TransportStatisticsSource> statisticsOverride_;
  EventSink emit_;
  std::shared_ptr<Session> session_;
  std::uint64_t epoch_ = 0;
};

// The MediaTransport the coordinator is given: forwards every call unchanged.
class WebRTCTransportAdapter final : public MediaTransport {
 public:
  explicit WebRTCTransportAdapter(std::shared_ptr<WebRTCTransport> transport) : transport_(std::move(transport)) {}
  asio::awaitable<void> prepare(PeerContext peer, LocalCandidatePolicy policy) override;
  asio::awaitable<std::string> offer(PeerContext peer) override;
  asio::awaitable<void> applyAnswer(std::string sdp, PeerContext peer) override;
  asio::awaitable<void> addICE(std::string candidate, std::optional<std::string> sdpMid, std::int32_t sdpMLineIndex,
                               PeerContext peer) override;
  asio::awaitable<bool> mediaReady() override;
  asio::awaitable<void> pushFrame(CapturedFrame frame, std::shared_ptr<SessionGateInterface> gate,
                                  std::uint64_t epoch) override;
  asio::awaitable<void> close() override;
  const std::shared_ptr<WebRTCTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<WebRTCTransport> transport_;
};

}  // namespace quavel
