/*
 * Streams a captured screen to one remote peer at a time over libwebrtc and brings the peer's
 * input messages back. A session goes through prepare, offer, applyAnswer and then pushFrame, with
 * remote candidates queued until the answer is in. Session state belongs to the transport's
 * strand: public operations hop onto it, and library callbacks, which arrive on library threads,
 * copy their data and post it there. Each prepare and each effective close advances an epoch, and
 * posted callbacks carry the epoch they were born with, so late ones are dropped. Since a close
 * can run during any co_await, the coroutines check again afterwards that their session is still
 * the current one. Results that no caller waits for leave through the event sink.
 */
#ifndef DCHECK_ALWAYS_ON
#error "libwebrtc headers need DCHECK_ALWAYS_ON (link quavel_webrtc_flags)"
#endif

#include "media/webrtc_transport.h"

#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/create_peerconnection_factory.h>
#include <api/jsep.h>
#include <api/rtp_parameters.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video/video_frame_buffer.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <common_video/include/video_frame_buffer.h>
#include <libyuv/convert.h>
#include <media/base/adapted_video_track_source.h>
#include <system_wrappers/include/field_trial.h>
#include <p2p/base/port.h>
#include <pc/webrtc_sdp.h>
#include <rtc_base/logging.h>
#include <rtc_base/time_utils.h>
#include <rtc_base/timestamp_aligner.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include <boost/asio/as_tuple.hpp>

#include "async/runtime_clock.h"
#include "async/waiter.h"
#include "media/webrtc_transport_internal.h"
#include "media/x264_encoder.h"
#include "session/errors.h"
#include "session/session_gate.h"

namespace quavel {

namespace {

// ---- library plumbing ------------------------------------------------------

template <class T>
using WaiterPtr = std::shared_ptr<detail::Waiter<T>>;

// Starts one asynchronous library call; `start` hands the waiter to a completion
// handler that the library runs on its own thread, exactly once.
template <class T, class Start>
asio::awaitable<std::optional<T>> awaitLibrary(Start start) {
  // The result is an empty optional when the wait ends without the handler having completed the
  // waiter. Negotiation code turns that into stalePeer, statistics code into an empty report.
  return detail::suspend<T>([start = std::move(start)](WaiterPtr<T> w, auto) mutable { start(std::move(w)); });
}

// Common outcome of the offer, description and candidate calls, so that one waiter type serves
// them all. The text may be empty on failure, so whoever reports it has to cope with that.
struct LibraryResult {
  bool ok = false;
  std::string text;  // the description's SDP, or the library's error text
};

// Bridges the offer callback to the coroutine waiting in offerNow. The description is turned into
// text here, which lets the waiter carry a plain value between threads instead of a library
// object.
class OfferObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit OfferObserver(WaiterPtr<LibraryResult> w) : waiter_(std::move(w)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The library hands over ownership of the raw pointer, so it is wrapped first and freed on
    // both branches.
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    std::string sdp;
    if (owned && owned->ToString(&sdp)) {
      waiter_->complete(LibraryResult{true, std::move(sdp)});
    } else {
      // A description that cannot be written out counts as a failure without text; offerNow then
      // reports "offer failed".
      waiter_->complete(LibraryResult{false, ""});
    }
  }
  void OnFailure(webrtc::RTCError error) override { waiter_->complete(LibraryResult{false, error.message()}); }

 private:
  WaiterPtr<LibraryResult> waiter_;
};

class LocalDescriptionObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit LocalDescriptionObserver(WaiterPtr<LibraryResult> w) : waiter_(std::move(w)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    // Success and failure both arrive through this one callback, so the flag comes from the error
    // object.
    waiter_->complete(LibraryResult{error.ok(), error.message()});
  }

 private:
  WaiterPtr<LibraryResult> waiter_;
};

class RemoteDescriptionObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteDescriptionObserver(WaiterPtr<LibraryResult> w) : waiter_(std::move(w)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    waiter_->complete(LibraryResult{error.ok(), error.message()});
  }

 private:
  WaiterPtr<LibraryResult> waiter_;
};

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsCallback(WaiterPtr<StatsReport> w) : waiter_(std::move(w)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // A missing report becomes an empty one. Readers then find no selected pair and need no
    // separate null case.
    waiter_->complete(report ? flattenStatistics(*report) : StatsReport{});
  }

 private:
  WaiterPtr<StatsReport> waiter_;
};

// A captured BGRA image handed to the encoder by reference, for producers that
// did not convert it themselves; it becomes I420 only when an encoder asks for it.
class BgraFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  explicit BgraFrameBuffer(PixelBufferRef pixels) : pixels_(std::move(pixels)) {}
  // kNative tells the library that the pixels are not in one of its own planar layouts, so it has
  // to go through ToI420 to read them.
  Type type() const override { return Type::kNative; }
  int width() const override { return pixels_->width(); }
  int height() const override { return pixels_->height(); }
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override {
    // Each call allocates and converts anew; nothing is cached. A frame that is asked for I420
    // twice pays for two conversions.
    auto out = webrtc::I420Buffer::Create(width(), height());
    // libyuv's "ARGB" is B, G, R, A in memory: our layout.
    libyuv::ARGBToI420(pixels_->data(), pixels_->stride(), out->MutableDataY(), out->StrideY(), out->MutableDataU(),
                       out->StrideU(), out->MutableDataV(), out->StrideV(), width(), height());
    return out;
  }

 private:
  // The reference keeps the captured pixels alive for as long as the library holds the frame,
  // which can be well after deliver has returned.
  PixelBufferRef pixels_;
};

// The screen-cast source of the track. Frames come from the transport's frame
// path one at a time, under a gate lease.
class ScreencastSource : public rtc::AdaptedVideoTrackSource {
 public:
  // Marks the content as a screen rather than a camera, which changes how the library adapts and
  // encodes it. Denoising is declined below for the same content: there is no sensor noise to
  // remove from rendered pixels.
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }

  void deliver(const PixelBufferRef& pixels, std::int64_t timestampNs) {
    // The capture clock and the library's clock may have different origins. The capture time is
    // cut to microseconds (16,666,667 ns becomes 16,666 us) and the aligner maps it onto the
    // rtc::TimeMicros timeline, which the adapter and the encoder work with.
    const std::int64_t translatedUs =
        aligner_.TranslateTimestamp(timestampNs / rtc::kNumNanosecsPerMicrosec, rtc::TimeMicros());
    const int w = pixels->width(), h = pixels->height();
    // AdaptFrame fills in the output size and the crop rectangle. When it returns false the frame
    // is dropped here without an error, and pushFrameNow still counts it as delivered.
    int outW = 0, outH = 0, cropW = 0, cropH = 0, cropX = 0, cropY = 0;
    // The sink may ask for fewer frames or a smaller picture under load.
    if (!AdaptFrame(w, h, translatedUs, &outW, &outH, &cropW, &cropH, &cropX, &cropY)) return;
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
    // A null result means the producer left the image in BGRA. That image is then wrapped, and its
    // conversion waits until something asks for I420.
    if (const PixelBuffer::PlanarImage* planes = pixels->planar()) {
      // Converted on the capture thread already: the planes go to the encoder as
      // they are, and the frame holds the capture's buffer until it is done.
      buffer = webrtc::WrapI420Buffer(w, h, planes->y, planes->strideY, planes->u, planes->strideU, planes->v,
                                      planes->strideV, [keep = pixels] {});
    } else {
      buffer = rtc::make_ref_counted<BgraFrameBuffer>(pixels);
    }
    // Scaling happens only when the adapter changed something: a 2560x1440 capture passed at full
    // size keeps its buffer, while one adapted to 1280x720 is copied into a new, smaller buffer.
    // For a BGRA frame the scaling goes through ToI420, so the conversion then happens right here.
    if (outW != w || outH != h || cropX != 0 || cropY != 0)
      buffer = buffer->CropAndScale(cropX, cropY, cropW, cropH, outW, outH);
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_rotation(webrtc::kVideoRotation_0)
                .set_timestamp_us(translatedUs)
                .build());
  }

 private:
  // Carries the estimated clock offset from frame to frame, so deliver must not run concurrently
  // with itself.
  rtc::TimestampAligner aligner_;
};

// Default clock of the transport, used when create is given an empty one.
double uptimeSeconds() { return SystemRuntimeClock().now(); }

}  // namespace

// ---- factory and statistics ------------------------------------------------

namespace {
// Asks the browser to play each frame as soon as it is decoded (playout delay 0 to
// 0 in the header extension): a remote screen wants its latest picture, not a
// smoothed one. And keeps the bandwidth estimate free of the encodings' minimum:
// by default the congestion controller never estimates below it, so over a link
// thinner than the minimum it would go on sending more than the link carries and
// nobody could tell (the transport lowers the minimum on the estimate's word).
// Process-wide, set once before the first factory; the library keeps the pointer,
// so the text lives for the whole process.
void setFieldTrialsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const char trials[] =
        "WebRTC-ForceSendPlayoutDelay/min_ms:0,max_ms:0/"
        "WebRTC-Bwe-MinAllocAsLowerBound/Disabled/";
    webrtc::field_trial::InitFieldTrialsFromString(trials);
  });
}
}  // namespace

// Starts the three library threads and builds the factory on them. Any failure throws, so an
// object that exists has running threads and a usable factory.
WebRTCFactory::WebRTCFactory(WebRTCFactoryOptions options) {
  // Must come before the factory is created, because library components read the trials while they
  // are being constructed.
  setFieldTrialsOnce();
  // The library logs every negotiation step at info level; keep warnings, and the
  // rest only when tracing.
  rtc::LogMessage::LogToDebug(transportTraceEnabled() ? rtc::LS_INFO : rtc::LS_WARNING);
  // The network thread needs a socket server because it waits on sockets as well as on queued
  // tasks. The worker and signaling threads only run tasks.
  network_ = rtc::Thread::CreateWithSocketServer();
  network_->SetName("quavel-rtc-net", nullptr);
  worker_ = rtc::Thread::Create();
  worker_->SetName("quavel-rtc-work", nullptr);
  signaling_ = rtc::Thread::Create();
  signaling_->SetName("quavel-rtc-sig", nullptr);
  if (!network_->Start() || !worker_->Start() || !signaling_->Start())
    throw TransportError::negotiationFailed("peer-connection threads did not start");
  // The null arguments are the audio device module, the audio mixer and the audio processing, for
  // which the library supplies its own defaults. Video encoders come from makeVideoEncoderFactory;
  // the other codec factories are the built-in ones.
  factory_ = webrtc::CreatePeerConnectionFactory(
      network_.get(), worker_.get(), signaling_.get(), nullptr, webrtc::CreateBuiltinAudioEncoderFactory(),
      webrtc::CreateBuiltinAudioDecoderFactory(), makeVideoEncoderFactory(),
      webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr);
  if (!factory_) throw TransportError::negotiationFailed("peer-connection factory was not created");
  if (options.includeLoopback) {
    webrtc::PeerConnectionFactoryInterface::Options o;
    // The library's default mask leaves out loopback interfaces. Zero ignores no adapter type, so
    // two ends on the same machine can connect over loopback.
    o.network_ignore_mask = 0;
    factory_->SetOptions(o);
  }
}

WebRTCFactory::~WebRTCFactory() {
  // The factory goes first, while its threads still run, because tearing it down needs work done
  // on them. Stopping a thread earlier could leave that work waiting for good.
  factory_ = nullptr;
  signaling_->Stop();
  worker_->Stop();
  network_->Stop();
}

// Turns the library's typed statistics into plain maps, keyed by statistics id and then by member
// name. Values end up as a double or a string, so later readers such as availableOutgoingBitrate
// need no libwebrtc types.
StatsReport flattenStatistics(const webrtc::RTCStatsReport& report) {
  StatsReport out;
  for (const webrtc::RTCStats& stats : report) {
    StatsEntry entry;
    for (const webrtc::RTCStatsMemberInterface* m : stats.Members()) {
      // An undefined member has no value to dereference. It is left out, so a reader sees a
      // missing key and not a zero.
      if (!m->is_defined()) continue;
      using T = webrtc::RTCStatsMemberInterface;
      switch (m->type()) {
        // Booleans become 1.0 or 0.0 to fit the numeric kind of value.
        case T::kBool: entry[m->name()] = *m->cast_to<webrtc::RTCStatsMember<bool>>() ? 1.0 : 0.0; break;
        case T::kInt32: entry[m->name()] = double(*m->cast_to<webrtc::RTCStatsMember<int32_t>>()); break;
        case T::kUint32: entry[m->name()] = double(*m->cast_to<webrtc::RTCStatsMember<uint32_t>>()); break;
        case T::kInt64: entry[m->name()] = double(*m->cast_to<webrtc::RTCStatsMember<int64_t>>()); break;
        // A double holds integers exactly up to 2^53, about 9 * 10^15. Larger counters would be
        // rounded.
        case T::kUint64: entry[m->name()] = double(*m->cast_to<webrtc::RTCStatsMember<uint64_t>>()); break;
        case T::kDouble: entry[m->name()] = *m->cast_to<webrtc::RTCStatsMember<double>>(); break;
        case T::kString: entry[m->name()] = *m->cast_to<webrtc::RTCStatsMember<std::string>>(); break;
        // Sequence and map members have no place in a flat entry and are skipped.
        default: break;
      }
    }
    // Type and id are not among the members, so they are added by hand. Lookups depend on them:
    // the bandwidth reader finds the transport entry by its "type".
    entry["type"] = std::string(stats.type());
    entry["id"] = stats.id();
    out[stats.id()] = std::move(entry);
  }
  return out;
}

asio::awaitable<StatsReport> LivePeerConnectionStatistics::statistics() {
  // The local reference keeps the connection alive across the wait, even if this object is
  // destroyed meanwhile.
  auto connection = connection_;
  // GetStats answers later on a library thread. The callback object is reference counted, and the
  // library keeps its own reference until the report has been delivered.
  auto op = awaitLibrary<StatsReport>([connection](WaiterPtr<StatsReport> w) {
    connection->GetStats(rtc::make_ref_counted<StatsCallback>(std::move(w)).get());
  });
  auto report = co_await std::move(op);
  co_return report ? std::move(*report) : StatsReport{};
}

// ---- session and delegates -------------------------------------------------

class WebRTCTransport::ConnectionDelegate final : public webrtc::PeerConnectionObserver {
 public:
  // The epoch is the one prepareNow has just assigned. Every callback posts it along, which lets
  // the handlers tell this connection's events from those of a later one.
  ConnectionDelegate(std::weak_ptr<WebRTCTransport> owner, Strand strand, std::uint64_t epoch)
      : owner_(std::move(owner)), strand_(std::move(strand)), epoch_(epoch) {}

  // The interface requires these three, but nothing here depends on them. Candidates are forwarded
  // one by one, so the end of gathering does not matter, and channels opened by the remote side
  // are not used.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}

  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    std::uint64_t sequence;
    {
      // Numbers the states in the order in which the library reports them. The handler refuses a
      // number that is not above the last one it took, so if 4 is handled before 3, state 3 is
      // dropped and cannot overwrite the newer one.
      std::lock_guard lock(stateLock_);
      sequence = ++stateSequence_;
    }
    asio::post(strand_, [owner = owner_, epoch = epoch_, s = static_cast<int>(state), sequence] {
      if (auto t = owner.lock()) t->handleConnectionState(s, sequence, epoch);
    });
  }

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string sdp;
    // The candidate belongs to the library and is valid only during this call. Its text, mid and
    // index are therefore copied on this thread, before the post.
    if (!candidate || !candidate->ToString(&sdp)) return;
    asio::post(strand_, [owner = owner_, epoch = epoch_, sdp = std::move(sdp), mid = candidate->sdp_mid(),
                         index = candidate->sdp_mline_index()]() mutable {
      if (auto t = owner.lock()) t->handleLocalCandidate(std::move(sdp), std::move(mid), index, epoch);
    });
  }

  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override {
    // The event is only a reference for the duration of the call, so both candidates are
    // serialized here and the strand receives plain strings.
    std::string local = webrtc::SdpSerializeCandidate(event.selected_candidate_pair.local_candidate());
    std::string remote = webrtc::SdpSerializeCandidate(event.selected_candidate_pair.remote_candidate());
    asio::post(strand_, [owner = owner_, epoch = epoch_, local = std::move(local), remote = std::move(remote),
                         reason = event.reason]() mutable {
      if (auto t = owner.lock()) t->handleSelectedPairChanged(std::move(local), std::move(remote), std::move(reason), epoch);
    });
  }

 private:
  // Weak: a transport that nobody holds any more must be able to go (and close
  // its connection) even while the library still calls in.
  const std::weak_ptr<WebRTCTransport> owner_;
  // Everything from the library thread crosses over by a post to this strand and never by a
  // blocking call. That matters because offerNow blocks the strand on the signaling thread, and
  // waiting in the other direction would deadlock.
  const Strand strand_;
  const std::uint64_t epoch_;
  std::mutex stateLock_;
  // Incremented before use, so the first state gets 1 and passes the handler's check against a
  // last sequence of 0.
  std::uint64_t stateSequence_ = 0;
};

class WebRTCTransport::DataChannelDelegate final : public webrtc::DataChannelObserver {
 public:
  // The label is copied into each posted message so that handleInput can tell which channel it
  // came from.
  DataChannelDelegate(std::weak_ptr<WebRTCTransport> owner, Strand strand, std::uint64_t epoch, std::string label)
      : owner_(std::move(owner)), strand_(std::move(strand)), epoch_(epoch), label_(std::move(label)) {}

  void OnStateChange() override {}
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    // The library's buffer ends with the callback, so the bytes are copied. The binary flag is not
    // passed on: text and binary messages look the same to the receiver.
    std::vector<std::uint8_t> data(buffer.data.cdata(), buffer.data.cdata() + buffer.data.size());
    asio::post(strand_, [owner = owner_, epoch = epoch_, label = label_, data = std::move(data)]() mutable {
      if (auto t = owner.lock()) t->handleInput(std::move(data), std::move(label), epoch);
    });
  }

 private:
  const std::weak_ptr<WebRTCTransport> owner_;
  const Strand strand_;
  const std::uint64_t epoch_;
  const std::string label_;
};

// A remote candidate that arrived before the answer. It has already passed the checks in addICENow
// and waits in Session::pending for applyAnswerNow to give it to the library.
struct PendingCandidate {
  std::string sdp;
  std::optional<std::string> mid;
  int index = 0;
};

// Declared so that the connection goes before the delegates it points to, and
// the factory's threads outlive everything.
struct WebRTCTransport::Session {
  // Shared with the transport. Being the first member it is destroyed last, after the connection
  // that runs on its threads.
  std::shared_ptr<WebRTCFactory> factory;
  std::unique_ptr<ConnectionDelegate> connectionDelegate;
  std::unique_ptr<DataChannelDelegate> inputDelegate;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection;
  rtc::scoped_refptr<ScreencastSource> source;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver;
  // May be null: prepareNow carries on without an input channel when the library does not create
  // one.
  rtc::scoped_refptr<webrtc::DataChannelInterface> input;

  PeerContext peer;
  LocalCandidatePolicy policy;
  // Filled until the answer is applied, then emptied in one step. Its length is bounded by the
  // tuning's pendingCandidateLimit.
  std::vector<PendingCandidate> pending;
  // Set once the library has accepted the answer. From then on a second answer is refused, and
  // remote candidates go straight to the connection.
  bool answered = false;
  bool connected = false;
  // Advances on every accepted state change and on close. pushFrameNow compares it across the wait
  // for a lease, so a connection that dropped and came back in between is noticed although
  // connected is true both times.
  std::uint64_t connectionRevision = 0;
  // Stays true after the first connect, so a reconnect in the same session does not start another
  // snapshot.
  bool connectedSnapshotTaken = false;
  std::uint64_t lastStateSequence = 0;
  // The lowest possible value, so that the first frame passes the strictly-increasing check
  // whatever its clock's origin, zero and negative times included.
  std::int64_t lastFrameTimestampNs = INT64_MIN;
  // Tells coroutines that still hold this session that it is over, and tells the destructor that
  // the connection has been closed already.
  bool closed = false;
  // The transport epoch this session was prepared under. It is unrelated to peer.generation, which
  // frames are checked against.
  std::uint64_t generation = 0;
  // The encodings' minimum bitrate once the answer is applied.
  EncodingMinimum minimum{0};

  ~Session() {
    // The channel holds a plain pointer to inputDelegate and the library may keep the channel
    // longer than this object, so the observer is taken off before the delegate goes. Closing here
    // covers a session that is dropped without closeNow, for instance when prepareNow throws
    // halfway.
    if (input) input->UnregisterObserver();
    if (connection && !closed) connection->Close();
  }
};

// ---- construction ----------------------------------------------------------

std::shared_ptr<WebRTCFactory> WebRTCTransport::makeFactory(WebRTCFactoryOptions options) {
  return std::make_shared<WebRTCFactory>(options);
}

std::shared_ptr<WebRTCTransport> WebRTCTransport::create(Executor executor, std::shared_ptr<WebRTCFactory> factory,
                                                         TransportTuning tuning,
                                                         std::shared_ptr<MDNSResolving> resolver, Clock clock,
                                                         std::shared_ptr<TransportStatisticsSource> statistics,
                                                         EventSink events) {
  // The object has to be owned by a shared_ptr from the start: operations call shared_from_this
  // and the delegates are given weak_from_this.
  return std::shared_ptr<WebRTCTransport>(new WebRTCTransport(std::move(executor), std::move(factory), tuning,
                                                              std::move(resolver), std::move(clock),
                                                              std::move(statistics), std::move(events)));
}

WebRTCTransport::WebRTCTransport(Executor executor, std::shared_ptr<WebRTCFactory> factory, TransportTuning tuning,
                                 std::shared_ptr<MDNSResolving> resolver, Clock clock,
                                 std::shared_ptr<TransportStatisticsSource> statistics, EventSink events)
    : Actor(std::move(executor)),
      factory_(std::move(factory)),
      tuning_(tuning),
      resolver_(std::move(resolver)),
      now_(clock ? std::move(clock) : Clock(uptimeSeconds)),
      statisticsOverride_(std::move(statistics)),
      emit_(std::move(events)) {}

// A transport that is released without close still shuts its connection down, but emits no closed
// event.
WebRTCTransport::~WebRTCTransport() { closeNow(false); }

// ---- checks ----------------------------------------------------------------

std::shared_ptr<WebRTCTransport::Session> WebRTCTransport::owned(const PeerContext& peer) const {
  // Entry check for operations that name a peer. The whole PeerContext must match, so a request
  // meant for an earlier generation of the same peer is refused too.
  if (!session_ || session_->closed || !(session_->peer == peer)) throw TransportError::stalePeer();
  return session_;
}

bool WebRTCTransport::isCurrent(const std::shared_ptr<Session>& s) const {
  // Pointer, flag and epoch must all agree. A session that was closed and replaced by another
  // prepare fails the test even if the new one serves the same peer.
  return s && session_ == s && !s->closed && s->generation == epoch_;
}

// To be called after each co_await that is followed by more work on the session, because the
// strand may have run a close in the meantime.
void WebRTCTransport::requireCurrent(const std::shared_ptr<Session>& s) const {
  if (!isCurrent(s)) throw TransportError::stalePeer();
}

// Records the decision on a candidate, whether accepted or refused, as a diagnostic event and,
// when tracing is on, as a trace line. An empty candidate stands for text that could not be
// parsed.
void WebRTCTransport::logCandidate(const Session& s, const std::optional<ParsedCandidate>& c,
                                   const std::string& direction, const std::string& decision) {
  std::string line = candidateLogLine(c, direction, decision, s.policy);
  if (transportTraceEnabled()) writeTraceLine("[quavel-cand] " + line);
  if (emit_) emit_(TransportEvent::diagnosticEvent(s.peer, std::move(line)));
}

std::shared_ptr<TransportStatisticsSource> WebRTCTransport::statisticsFor(const Session& s) const {
  // An injected source takes precedence. Otherwise a new reader is made that holds its own
  // reference to the connection, so a read can outlast the transport.
  if (statisticsOverride_) return statisticsOverride_;
  return std::make_shared<LivePeerConnectionStatistics>(s.connection);
}

// ---- operations ------------------------------------------------------------

asio::awaitable<void> WebRTCTransport::prepare(PeerContext peer, LocalCandidatePolicy policy) {
  // The operations all follow this pattern: self keeps the transport alive until the work on the
  // strand has finished, and the arguments move into the task so that it does not depend on the
  // caller's variables.
  auto self = shared_from_this();
  auto op = onStrand([self, peer = std::move(peer), policy = std::move(policy)]() -> asio::awaitable<void> {
    self->prepareNow(peer, policy);
    co_return;
  });
  co_await std::move(op);
}

// Builds the complete session in a local variable and stores it in session_ as the last step. A
// throw on the way therefore leaves the transport unprepared, and prepare can be called again.
void WebRTCTransport::prepareNow(const PeerContext& peer, const LocalCandidatePolicy& policy) {
  // One session at a time: even the same peer needs a close before the next prepare.
  if (session_) throw TransportError::alreadyPrepared();
  // Advanced before anything is created, because the delegates are given the new value. A failed
  // prepare uses up its number, which is harmless since epochs are compared for equality only.
  const std::uint64_t E = ++epoch_;
  auto* factory = factory_->get();

  webrtc::PeerConnectionInterface::RTCConfiguration config;
  // Without STUN or TURN servers the connection gathers host candidates only, so the two ends must
  // be able to reach each other directly.
  config.servers.clear();
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // Video and the data channel share one transport, and RTCP shares its port with RTP. There is
  // thus a single candidate pair to select and to report.
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  // Gathering goes on after the first round, so a network that appears later still yields
  // candidates. OnIceCandidate can therefore fire at any time until the session is closed.
  config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  config.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;

  auto session = std::make_shared<Session>();
  session->factory = factory_;
  // The connection receives a plain pointer to this delegate, so the session must own it before
  // the connection exists and keep it until the connection is gone.
  session->connectionDelegate = std::make_unique<ConnectionDelegate>(weak_from_this(), strand(), E);
  webrtc::PeerConnectionDependencies deps(session->connectionDelegate.get());
  auto created = factory->CreatePeerConnectionOrError(config, std::move(deps));
  if (!created.ok() || !created.value()) throw TransportError::negotiationFailed("peerConnection returned nil");
  session->connection = created.MoveValue();
  // Closes the half-built connection and marks the session closed, which stops its destructor from
  // closing it again, then returns the error for the caller to throw.
  auto fail = [&](std::string what) {
    session->connection->Close();
    session->closed = true;
    return TransportError::negotiationFailed(std::move(what));
  };

  session->source = rtc::make_ref_counted<ScreencastSource>();
  session->track = factory->CreateVideoTrack("quavel-display", session->source.get());
  if (!session->track) throw fail("video sender was not created");
  // A remote screen is mostly text and lines: the encoder is told so, and keeps
  // detail over motion.
  session->track->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kText);
  auto added = session->connection->AddTrack(session->track, {"quavel"});
  if (!added.ok() || !added.value()) throw fail("video sender was not created");
  session->sender = added.MoveValue();
  // AddTrack returns the sender, but codec preferences belong to the transceiver, which is found
  // by comparing sender ids.
  const std::string senderId = session->sender->id();
  for (const auto& t : session->connection->GetTransceivers()) {
    if (t->sender() && t->sender()->id() == senderId) {
      session->transceiver = t;
      break;
    }
  }
  if (!session->transceiver) throw fail("video sender was not created");

  // The order has to be set before the offer is created, since the offer lists the codecs in the
  // transceiver's order of preference.
  auto codecs = CodecPreference::sorted(factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs);
  if (auto error = session->transceiver->SetCodecPreferences(codecs); !error.ok())
    throw fail(std::string("codec preferences: ") + error.message());

  session->peer = peer;
  session->policy = policy;
  session->generation = E;
  // Starts from the configured floor; applyAnswerNow later restarts it at the rate the estimate
  // begins with.
  session->minimum = EncodingMinimum(tuning_.minBitrateBps);

  // Ordered and, with no retransmission limit set, reliable: input messages arrive complete and in
  // the order they were sent. The channel is created before the offer so that the offer already
  // contains its section.
  webrtc::DataChannelInit init;
  init.ordered = true;
  auto channel = session->connection->CreateDataChannelOrError("input", &init);
  // A missing channel is tolerated and the session then carries video only, which is why other
  // code tests input for null.
  if (channel.ok() && channel.value()) {
    session->input = channel.MoveValue();
    session->inputDelegate = std::make_unique<DataChannelDelegate>(weak_from_this(), strand(), E, "input");
    session->input->RegisterObserver(session->inputDelegate.get());
  }

  session_ = std::move(session);
}

asio::awaitable<std::string> WebRTCTransport::offer(PeerContext peer) {
  auto self = shared_from_this();
  auto op = onStrand([self, peer = std::move(peer)]() { return self->offerNow(peer); });
  co_return co_await std::move(op);
}

// Creates the offer, installs it as the local description, reads it back with the candidates
// gathered so far and filters it. Each wait is followed by a check that the session still stands.
asio::awaitable<std::string> WebRTCTransport::offerNow(PeerContext peer) {
  auto s = owned(peer);
  auto connection = s->connection;
  auto create = awaitLibrary<LibraryResult>([connection](WaiterPtr<LibraryResult> w) {
    connection->CreateOffer(rtc::make_ref_counted<OfferObserver>(std::move(w)).get(),
                            webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  });
  auto made = co_await std::move(create);
  if (!made) throw TransportError::stalePeer();
  // The text can be empty when the description could not be serialized, hence the fallback
  // wording.
  if (!made->ok) throw TransportError::negotiationFailed(made->text.empty() ? "offer failed" : made->text);
  requireCurrent(s);

  webrtc::SdpParseError parseError;
  // The observer delivered text only, so it is parsed back into the object that
  // SetLocalDescription takes ownership of.
  auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, made->text, &parseError);
  if (!description) throw TransportError::negotiationFailed("offer failed: " + parseError.description);
  auto set = awaitLibrary<LibraryResult>(
      [connection, d = std::move(description)](WaiterPtr<LibraryResult> w) mutable {
        // Installing the local description starts candidate gathering. From here on candidates may
        // reach the event sink before this offer has been returned.
        connection->SetLocalDescription(std::move(d), rtc::make_ref_counted<LocalDescriptionObserver>(std::move(w)));
      });
  auto applied = co_await std::move(set);
  if (!applied) throw TransportError::stalePeer();
  if (!applied->ok) throw TransportError::negotiationFailed(applied->text);
  requireCurrent(s);

  // The description is read on the signaling thread, which keeps adding
  // gathered candidates to it.
  std::string sdp;
  // Blocks the strand's thread until the signaling thread has run the lambda, which is why the
  // lambda can capture by reference.
  factory_->signalingThread()->BlockingCall([&] {
    if (const auto* local = connection->local_description()) local->ToString(&sdp);
  });
  // Falls back to the text from creation, which has no gathered candidates in it.
  if (sdp.empty()) sdp = made->text;

  // The policy is applied to the candidates inside the SDP as well, since those do not pass
  // through admitLocalCandidate. The filter receives the resolver and may take time, so the
  // session is checked once more before the result is returned.
  auto filter = filteredSDP(std::move(sdp), s->policy, resolver_);
  std::string filtered = co_await std::move(filter);
  requireCurrent(s);
  co_return filtered;
}

asio::awaitable<void> WebRTCTransport::applyAnswer(std::string sdp, PeerContext peer) {
  auto self = shared_from_this();
  auto op = onStrand([self, sdp = std::move(sdp), peer = std::move(peer)]() { return self->applyAnswerNow(sdp, peer); });
  co_await std::move(op);
}

asio::awaitable<void> WebRTCTransport::applyAnswerNow(std::string sdp, PeerContext peer) {
  // Traced before the checks so that refused answers show up too. A line with peer=a/gen3 and
  // session=a/gen2, for example, explains the stalePeer that follows.
  if (transportTraceEnabled()) {
    std::string line = "[quavel-ans] applyAnswer peer=" + peer.peerId + "/gen" + std::to_string(peer.generation) +
                       " session=";
    if (!session_) {
      line += "nil";
    } else {
      line += session_->peer.peerId + "/gen" + std::to_string(session_->peer.generation) +
              " closed=" + (session_->closed ? "true" : "false") + " answered=" + (session_->answered ? "true" : "false");
    }
    writeTraceLine(line);
  }
  auto s = owned(peer);
  // The library is given at most one accepted answer per session; a repeated one is treated like a
  // request for a stale peer.
  if (s->answered) throw TransportError::stalePeer();

  // Checks every candidate line before the library sees any of the answer, and a single refused
  // candidate rejects it whole. The lines are put back together unchanged: "a\r\nb\r\n" splits
  // into "a\r", "b\r" and an empty piece, and joining them with newlines gives the same text
  // again.
  std::string kept;
  {
    std::size_t start = 0;
    bool first = true;
    while (true) {
      auto p = sdp.find('\n', start);
      std::string line = sdp.substr(start, p == std::string::npos ? std::string::npos : p - start);
      if (line.find("a=candidate:") != std::string::npos) {
        auto parsed = ParsedCandidate::parse(line);
        if (!parsed) {
          logCandidate(*s, std::nullopt, "remote-sdp", "refused unparsable");
          throw TransportError::pathRejected("unparsable");
        }
        auto decision = CandidateDecision::evaluateRemote(*parsed);
        if (!decision.accepted()) {
          logCandidate(*s, parsed, "remote-sdp", "refused " + decision.value);
          throw TransportError::pathRejected(decision.value);
        }
        logCandidate(*s, parsed, "remote-sdp", "accepted");
      }
      if (!first) kept += '\n';
      kept += line;
      first = false;
      // The piece after the last newline has been appended by now, so the loop ends without losing
      // an unterminated last line.
      if (p == std::string::npos) break;
      start = p + 1;
    }
  }

  webrtc::SdpParseError parseError;
  auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, kept, &parseError);
  if (!description) throw TransportError::negotiationFailed(parseError.description.empty() ? "answer unreadable" : parseError.description);
  auto connection = s->connection;
  auto set = awaitLibrary<LibraryResult>(
      [connection, d = std::move(description)](WaiterPtr<LibraryResult> w) mutable {
        connection->SetRemoteDescription(std::move(d), rtc::make_ref_counted<RemoteDescriptionObserver>(std::move(w)));
      });
  auto applied = co_await std::move(set);
  if (!applied) throw TransportError::stalePeer();
  if (!applied->ok) throw TransportError::negotiationFailed(applied->text);
  requireCurrent(s);

  // Set before the queue is worked off. A candidate that arrives during the waits below goes
  // straight to the connection and is not put into a queue that nobody empties any more.
  s->answered = true;
  // The queue is swapped out because the loop suspends, and other strand work may touch the
  // session's vector meanwhile.
  std::vector<PendingCandidate> taken;
  taken.swap(s->pending);
  for (auto& c : taken) {
    webrtc::SdpParseError candidateError;
    // With an empty mid the library goes by the index instead. A null result means the text did
    // not parse, and candidateError then holds the reason.
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(c.mid.value_or(""), c.index, c.sdp, &candidateError));
    // Starts out as a failure with the parse error, and is replaced only if the candidate could be
    // handed to the library.
    LibraryResult added{false, candidateError.description};
    if (candidate) {
      auto add = awaitLibrary<LibraryResult>(
          [connection, cand = std::move(candidate)](WaiterPtr<LibraryResult> w) mutable {
            connection->AddIceCandidate(std::move(cand), [w](webrtc::RTCError e) { w->complete(LibraryResult{e.ok(), e.message()}); });
          });
      auto r = co_await std::move(add);
      if (!r) throw TransportError::stalePeer();
      added = *r;
    }
    requireCurrent(s);
    // One rejected candidate fails the whole applyAnswer call. The session remains answered, so a
    // new attempt needs a close and another prepare.
    if (!added.ok) {
      s->pending.clear();
      if (emit_) emit_(TransportEvent::diagnosticEvent(s->peer, "queued candidate rejected by libwebrtc"));
      throw TransportError::negotiationFailed("queued candidate: " + added.text);
    }
  }

  // The bandwidth estimate starts at the floor, or at 10 Mbit/s when the floor is
  // higher: enough for sharp text in the first frame, little enough that a thin
  // link is not flooded while the estimate comes down (starting at 30 Mbit/s
  // over 8, the resends of the first second kept the picture away for several
  // seconds). On a good link the first probes take the estimate past the floor
  // within about a second, and the floor is back. Given only now: before the
  // answer the call still has its default 2 Mbit/s ceiling, which clamps the
  // start rate.
  constexpr std::int64_t highestStartBps = 10'000'000;
  // A floor of 30 Mbit/s starts at 10 Mbit/s, while a floor of 8 Mbit/s starts at 8.
  const std::int64_t startBps = std::min(tuning_.minBitrateBps, highestStartBps);
  webrtc::BitrateSettings bitrate;
  // A value of zero or less leaves the field unset, so the library keeps its own setting. Both
  // numbers are held to the int range because the tuning uses 64 bits and the library does not.
  if (startBps > 0) bitrate.start_bitrate_bps = static_cast<int>(startBps);
  if (tuning_.maxBitrateBps > 0) bitrate.max_bitrate_bps = static_cast<int>(std::min<std::int64_t>(tuning_.maxBitrateBps, INT32_MAX));
  // A refusal is reported but does not fail the answer: the call can run with the library's own
  // rates.
  if (auto error = connection->SetBitrate(bitrate); !error.ok() && emit_)
    emit_(TransportEvent::diagnosticEvent(s->peer, std::string("start bitrate refused: ") + error.message()));
  // Tells the minimum where the estimate starts, so that the encodings set below do not demand
  // more than the start rate.
  s->minimum.beginAt(startBps);

  // SetParameters accepts only what the latest GetParameters returned, with changes. The object is
  // therefore read, edited and written back, not built from scratch.
  auto parameters = s->sender->GetParameters();
  for (auto& encoding : parameters.encodings) {
    // Uses the current minimum rather than the configured floor; with a floor of 30 Mbit/s the
    // encoder is first held to the lower starting value.
    encoding.min_bitrate_bps = static_cast<int>(std::min<std::int64_t>(s->minimum.current(), INT32_MAX));
    encoding.max_bitrate_bps = static_cast<int>(std::min<std::int64_t>(tuning_.maxBitrateBps, INT32_MAX));
    encoding.max_framerate = static_cast<double>(tuning_.framesPerSecond);
  }
  // Under load the picture keeps its size and sharpness of text; quality and then
  // frame rate give way first.
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  // Refused parameters are reported and the answer still counts as applied, but the bandwidth
  // follower is not started, since its limits were not taken.
  if (auto error = s->sender->SetParameters(parameters); !error.ok()) {
    if (emit_)
      emit_(TransportEvent::diagnosticEvent(s->peer, std::string("encoding parameters refused: ") + error.message()));
    co_return;
  }
  // Without a floor there is no minimum to lower or raise, so no polling is needed.
  if (s->minimum.floor() > 0)
    asio::co_spawn(strand(), followBandwidthEstimate(weak_from_this(), s), asio::detached);
}

namespace {
// The congestion controller's estimate, as the selected candidate pair reports it.
std::optional<double> availableOutgoingBitrate(const StatsReport& report) {
  // Returns null both for a missing key and for a value that is not a string, so each caller needs
  // one test only.
  auto text = [](const StatsEntry& entry, const char* key) -> const std::string* {
    auto it = entry.find(key);
    return it == entry.end() ? nullptr : std::get_if<std::string>(&it->second);
  };
  // Goes from the transport entry through its selectedCandidatePairId to the pair's entry, and
  // reads the rate there. If a link in that chain is missing the search moves on, and the result
  // is empty when no transport leads to a rate, as before a pair is selected.
  for (const auto& [id, entry] : report) {
    const std::string* type = text(entry, "type");
    const std::string* pairId = text(entry, "selectedCandidatePairId");
    if (!type || *type != "transport" || !pairId) continue;
    auto pair = report.find(*pairId);
    if (pair == report.end()) continue;
    auto rate = pair->second.find("availableOutgoingBitrate");
    if (rate == pair->second.end()) continue;
    if (const double* bps = std::get_if<double>(&rate->second)) return *bps;
  }
  return std::nullopt;
}

std::string megabits(double bps) {
  char text[32];
  // One decimal is enough for a log line: 12,340,000 becomes "12.3 Mbit/s".
  std::snprintf(text, sizeof text, "%.1f Mbit/s", bps / 1e6);
  return text;
}

// Often enough that the encoder leaves a floor the link cannot carry within a few
// of the congestion controller's own reaction times; one statistics read each.
constexpr auto estimatePollInterval = std::chrono::milliseconds(250);
}  // namespace

// Reads the bandwidth estimate while the session lasts and moves the encodings'
// minimum as EncodingMinimum says. Holds the transport and the session weakly:
// a closed or dropped session ends it at the next reading.
asio::awaitable<void> followBandwidthEstimate(std::weak_ptr<WebRTCTransport> weak,
                                              std::weak_ptr<WebRTCTransport::Session> weakSession) {
  for (;;) {
    std::shared_ptr<TransportStatisticsSource> source;
    {
      // Strong references are taken only for the work between two waits. Holding them longer would
      // keep a transport alive that nobody else uses, and its destructor could not close the
      // connection.
      auto t = weak.lock();
      auto session = weakSession.lock();
      if (!t || !session || !t->isCurrent(session)) co_return;
      asio::steady_timer timer(t->strand(), estimatePollInterval);
      // Let go before the wait; the timer needs only the strand, which it has already been given.
      t.reset();
      session.reset();
      // as_tuple returns a timer error as a value instead of throwing. It is not looked at,
      // because the check after the wait decides whether to go on.
      auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      t = weak.lock();
      session = weakSession.lock();
      if (!t || !session || !t->isCurrent(session)) co_return;
      // While disconnected the loop keeps polling without reading statistics, so it picks up again
      // by itself after a reconnect.
      if (!session->connected) continue;
      // The source is taken out of the scope on its own, so that the read below runs without
      // holding the transport or the session.
      source = t->statisticsFor(*session);
    }
    auto read = source->statistics();
    StatsReport report = co_await std::move(read);
    auto t = weak.lock();
    auto session = weakSession.lock();
    if (!t || !session || !t->isCurrent(session)) co_return;
    const auto estimate = availableOutgoingBitrate(report);
    // An empty result means that the minimum stays as it is, which spares a SetParameters call on
    // most quiet readings. The log lines below dereference the estimate, so observe has to return
    // a value only when it was given one.
    const auto minimum = session->minimum.observe(estimate);
    if (!minimum) continue;
    // Read afresh on each change, because SetParameters has to follow its own GetParameters. Only
    // the minimum is touched; maximum and frame rate stay as applyAnswerNow set them.
    auto parameters = session->sender->GetParameters();
    for (auto& encoding : parameters.encodings)
      encoding.min_bitrate_bps = static_cast<int>(std::min<std::int64_t>(*minimum, INT32_MAX));
    auto error = session->sender->SetParameters(parameters);
    if (!t->emit_) continue;
    std::string line = "encoding minimum " + megabits(static_cast<double>(*minimum));
    // Three wordings: the library refused the value, the minimum is following an estimate below
    // the floor, or it is not following one.
    if (!error.ok()) {
      line += " refused: " + std::string(error.message());
    } else if (session->minimum.following()) {
      line += " (bandwidth estimate " + megabits(*estimate) + ", below the floor of " +
              megabits(static_cast<double>(session->minimum.floor())) + ")";
    } else {
      line += " (bandwidth estimate " + megabits(*estimate) + ")";
    }
    t->emit_(TransportEvent::diagnosticEvent(session->peer, std::move(line)));
  }
}

asio::awaitable<void> WebRTCTransport::addICE(std::string candidate, std::optional<std::string> sdpMid,
                                              std::int32_t sdpMLineIndex, PeerContext peer) {
  auto self = shared_from_this();
  auto op = onStrand([self, candidate = std::move(candidate), sdpMid = std::move(sdpMid), sdpMLineIndex,
                      peer = std::move(peer)]() { return self->addICENow(candidate, sdpMid, sdpMLineIndex, peer); });
  co_await std::move(op);
}

asio::awaitable<void> WebRTCTransport::addICENow(std::string text, std::optional<std::string> sdpMid,
                                                 std::int32_t index, PeerContext peer) {
  auto s = owned(peer);
  // The size is checked before parsing, so an oversized text costs no parsing work. It is reported
  // with the same error as a full queue.
  if (static_cast<std::int64_t>(text.size()) > tuning_.maxCandidateBytes) throw TransportError::tooManyCandidates();
  auto parsed = ParsedCandidate::parse(text);
  if (!parsed) {
    logCandidate(*s, std::nullopt, "remote", "refused unparsable");
    throw TransportError::pathRejected("unparsable");
  }
  // The same judgement as for candidates inside the answer, so sending one separately does not get
  // it round the rules.
  auto decision = CandidateDecision::evaluateRemote(*parsed);
  if (!decision.accepted()) {
    logCandidate(*s, parsed, "remote", "refused " + decision.value);
    throw TransportError::pathRejected(decision.value);
  }
  // The library takes remote candidates only once it has a remote description. Until then they are
  // queued, and applyAnswerNow adds them.
  if (s->answered) {
    webrtc::SdpParseError candidateError;
    std::unique_ptr<webrtc::IceCandidateInterface> candidate(
        webrtc::CreateIceCandidate(sdpMid.value_or(""), index, text, &candidateError));
    // Library failures surface here as MediaLibraryError, whereas refusals by the checks above are
    // TransportErrors, so a caller can tell the two apart.
    if (!candidate) throw MediaLibraryError(candidateError.description);
    auto connection = s->connection;
    auto add = awaitLibrary<LibraryResult>(
        [connection, cand = std::move(candidate)](WaiterPtr<LibraryResult> w) mutable {
          connection->AddIceCandidate(std::move(cand), [w](webrtc::RTCError e) { w->complete(LibraryResult{e.ok(), e.message()}); });
        });
    auto r = co_await std::move(add);
    if (!r) throw TransportError::stalePeer();
    if (!r->ok) throw MediaLibraryError(r->text);
    requireCurrent(s);
    logCandidate(*s, parsed, "remote", "accepted");
    co_return;
  }
  // With a limit of 32, for example, the 33rd early candidate is refused and those already queued
  // stay.
  if (static_cast<std::int64_t>(s->pending.size()) >= tuning_.pendingCandidateLimit)
    throw TransportError::tooManyCandidates();
  s->pending.push_back(PendingCandidate{std::move(text), std::move(sdpMid), index});
  logCandidate(*s, parsed, "remote", "accepted (queued)");
}

namespace {
// The gate's one-frame lease as the frame path needs it.
asio::awaitable<std::optional<WebRTCTransport::MediaLeaseCommit>> askGate(std::shared_ptr<SessionGateInterface> gate,
                                                                          PeerContext peer, std::uint64_t epoch) {
  // Asks the gate for permission for one frame and wraps the lease in a function. That function
  // owns the lease, so the lease lives until pushFrameNow lets go of the commit.
  auto op = gate->mediaLease(std::move(peer), epoch);
  std::shared_ptr<EffectLease> lease = co_await std::move(op);
  if (!lease) co_return std::nullopt;
  co_return WebRTCTransport::MediaLeaseCommit(
      [lease](const std::function<void()>& body) { return lease->commit([&body] { body(); }); });
}
}  // namespace

asio::awaitable<void> WebRTCTransport::pushFrame(CapturedFrame frame, std::shared_ptr<SessionGateInterface> gate,
                                                 std::uint64_t epoch) {
  // Without a gate nobody can grant the frame, which counts as a refusal and not as permission.
  if (!gate) throw GateError::unauthorized();
  // The request holds the gate by shared pointer, since it is called later, on the strand.
  MediaLeaseRequest request = [gate](PeerContext peer, std::uint64_t e) { return askGate(gate, std::move(peer), e); };
  auto op = pushFrameWithLease(std::move(frame), std::move(request), epoch);
  co_await std::move(op);
}

asio::awaitable<void> WebRTCTransport::pushFrameWithLease(CapturedFrame frame, MediaLeaseRequest lease,
                                                          std::uint64_t epoch) {
  auto self = shared_from_this();
  auto op = onStrand([self, frame = std::move(frame), lease = std::move(lease), epoch]() {
    return self->pushFrameNow(frame, lease, epoch);
  });
  co_await std::move(op);
}

asio::awaitable<void> WebRTCTransport::pushFrameNow(CapturedFrame frame, MediaLeaseRequest lease,
                                                    std::uint64_t epoch) {
  // Checks the frame, waits for a lease, checks again and delivers inside the lease's commit. The
  // epoch argument belongs to the gate and is only passed on to the lease request; it is not
  // compared with the transport's own epoch_.
  auto s = session_;
  // The frame must come from the peer's current generation and be strictly newer than the last one
  // delivered; an equal timestamp is refused as well.
  if (!s || s->closed || frame.generation != s->peer.generation || frame.timestampNs <= s->lastFrameTimestampNs)
    throw TransportError::stalePeer();
  if (!s->connected) throw TransportError::pathUnverified();
  if (!frame.buffer) throw TransportError::stalePeer();
  const std::uint64_t revision = s->connectionRevision;

  PeerContext leasePeer{s->peer.sessionId, s->peer.peerId, frame.generation};
  auto ask = lease(std::move(leasePeer), epoch);
  std::optional<MediaLeaseCommit> commit = co_await std::move(ask);
  // No lease and an empty commit function are both refusals.
  if (!commit || !*commit) throw GateError::unauthorized();

  // All conditions are tested again because the strand ran other work during the wait. If frames
  // with times 100 and 200 both waited and 200 went through first, 100 is now refused, so time
  // never runs backwards for the encoder.
  requireCurrent(s);
  if (!s->connected || s->connectionRevision != revision) throw TransportError::pathUnverified();
  if (frame.timestampNs <= s->lastFrameTimestampNs) throw TransportError::stalePeer();

  auto source = s->source;
  const PixelBufferRef& pixels = frame.buffer;
  const std::int64_t timestamp = frame.timestampNs;
  // The body captures locals by reference, so commit must run it before returning. The timestamp
  // is recorded inside the body: if the lease refuses, the last time stays put and the same frame
  // may be offered again.
  const bool ran = (*commit)([&] {
    s->lastFrameTimestampNs = timestamp;
    source->deliver(pixels, timestamp);
  });
  if (!ran) throw GateError::unauthorized();
}

asio::awaitable<bool> WebRTCTransport::mediaReady() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<bool> {
    // Reflects the connection state alone; a verified path or a finished snapshot is not required.
    co_return self->session_ && !self->session_->closed && self->session_->connected;
  });
  co_return co_await std::move(op);
}

asio::awaitable<void> WebRTCTransport::close() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<void> {
    self->closeNow(true);
    co_return;
  });
  co_await std::move(op);
}

// Ends the current session; without one it does nothing, so closing twice emits a single event. It
// has no waits, which lets the destructor use it as well.
void WebRTCTransport::closeNow(bool emitClosed) {
  if (!session_) return;
  // The session is detached and the epoch advanced before the library is called. Callbacks that
  // the closing itself triggers then carry an old epoch and are dropped by the handlers.
  auto s = std::move(session_);
  session_.reset();
  ++epoch_;
  // Coroutines that still hold this session see the flag, the cleared connection and the new
  // revision at their next check.
  s->closed = true;
  s->pending.clear();
  s->connected = false;
  ++s->connectionRevision;
  if (s->input) s->input->Close();
  if (s->track) s->track->set_enabled(false);
  s->connection->Close();
  // Emitted last, when the connection is already shut down. The peer is read from the local
  // session because session_ is empty by now.
  if (emitClosed && emit_) emit_(TransportEvent::closedEvent(s->peer));
}

asio::awaitable<std::optional<StatsReport>> WebRTCTransport::statisticsSnapshot() {
  auto self = shared_from_this();
  auto op = onStrand([self]() { return self->statisticsNow(); });
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<StatsReport>> WebRTCTransport::statisticsNow() {
  auto s = session_;
  // An empty optional means there is no open session, while a failed read on an open one gives an
  // empty report.
  if (!s || s->closed) co_return std::nullopt;
  auto source = statisticsFor(*s);
  auto read = source->statistics();
  StatsReport report = co_await std::move(read);
  co_return report;
}

// Reads the statistics once, with no retry; it can be empty for a connected session while no pair
// can be determined. The time in the result is taken after the read.
asio::awaitable<std::optional<SelectedPath>> WebRTCTransport::selectedPathSnapshot() {
  auto read = statisticsSnapshot();
  auto report = co_await std::move(read);
  if (!report) co_return std::nullopt;
  auto pair = selectedPair(*report);
  if (!pair) co_return std::nullopt;
  co_return SelectedPath{pair->pairId, pair->local.address, pair->local.port, pair->remote.address, pair->remote.port, now_()};
}

asio::awaitable<std::uint64_t> WebRTCTransport::epochForTesting() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<std::uint64_t> { co_return self->epoch_; });
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<SenderSettings>> WebRTCTransport::senderSettingsForTesting() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<std::optional<SenderSettings>> {
    // Reads the settings back from the library and not from the tuning, so a test sees what was
    // really accepted.
    auto s = self->session_;
    if (!s || s->closed || !s->sender) co_return std::nullopt;
    SenderSettings out;
    const auto parameters = s->sender->GetParameters();
    for (const auto& e : parameters.encodings)
    {
      SenderSettings::Encoding read;
      // Limits the library does not report leave the defaults of the result untouched.
      if (e.min_bitrate_bps) read.minBitrateBps = *e.min_bitrate_bps;
      if (e.max_bitrate_bps) read.maxBitrateBps = *e.max_bitrate_bps;
      if (e.max_framerate) read.maxFramerate = *e.max_framerate;
      out.encodings.push_back(read);
    }
    if (parameters.degradation_preference) {
      switch (*parameters.degradation_preference) {
        case webrtc::DegradationPreference::DISABLED: out.degradationPreference = "disabled"; break;
        case webrtc::DegradationPreference::MAINTAIN_FRAMERATE: out.degradationPreference = "maintain-framerate"; break;
        case webrtc::DegradationPreference::MAINTAIN_RESOLUTION: out.degradationPreference = "maintain-resolution"; break;
        case webrtc::DegradationPreference::BALANCED: out.degradationPreference = "balanced"; break;
      }
    }
    // The strings are the content hint values of the web API, where an empty string means no hint.
    switch (s->track->content_hint()) {
      case webrtc::VideoTrackInterface::ContentHint::kNone: out.contentHint = ""; break;
      case webrtc::VideoTrackInterface::ContentHint::kFluid: out.contentHint = "motion"; break;
      case webrtc::VideoTrackInterface::ContentHint::kDetailed: out.contentHint = "detail"; break;
      case webrtc::VideoTrackInterface::ContentHint::kText: out.contentHint = "text"; break;
    }
    co_return out;
  });
  co_return co_await std::move(op);
}

asio::awaitable<std::size_t> WebRTCTransport::pendingCandidatesForTesting() {
  auto self = shared_from_this();
  auto op = onStrand([self]() -> asio::awaitable<std::size_t> {
    // Zero stands both for an empty queue and for no session.
    co_return self->session_ ? self->session_->pending.size() : 0;
  });
  co_return co_await std::move(op);
}

// ---- callbacks -------------------------------------------------------------

void WebRTCTransport::handleConnectionState(int state, std::uint64_t sequence, std::uint64_t epoch) {
  // Runs on the strand. The state is PeerConnectionState as an integer: 2 is connected, 3
  // disconnected, 4 failed and 5 closed.
  if (epoch != epoch_ || !session_ || session_->closed) return;
  auto s = session_;
  // States are numbered where the library reports them, so one that is overtaken on its way to the
  // strand is ignored here.
  if (sequence <= s->lastStateSequence) return;
  s->lastStateSequence = sequence;
  const bool wasConnected = s->connected;
  s->connected = state == 2;
  // Counts every accepted state, even one that leaves connected as it was, so a frame waiting for
  // its lease is refused after any change.
  ++s->connectionRevision;
  switch (state) {
    case 2:
      if (emit_) emit_(TransportEvent::connectedEvent(s->peer));
      // The event above is sent on every connect, but the snapshot is started once per session.
      if (!s->connectedSnapshotTaken) {
        s->connectedSnapshotTaken = true;
        asio::co_spawn(strand(), recordConnectedSnapshot(weak_from_this(), s, epoch), asio::detached);
      }
      break;
    case 3:
    case 4:
    case 5:
      if (emit_) emit_(TransportEvent::pathBlockedEvent(s->peer, "connection state " + connectionStateName(state)));
      break;
    default:
      // New and connecting are reported only as the loss of a working connection: going from
      // connected back to connecting gives an event, the ordinary start from new to connecting
      // gives none.
      if (wasConnected && emit_)
        emit_(TransportEvent::pathBlockedEvent(s->peer, "connection state " + connectionStateName(state)));
      break;
  }
}

// The library re-pings the selected pair continually and reports it "in-progress"
// during each check, and it may still know the browser's address only as a
// peer-reflexive candidate; a single read right at "connected" therefore often
// misses a pair that is in use. The read is repeated a few times while the
// session stays current and connected; only the last failure is reported.
constexpr int snapshotAttempts = 12;
// Twelve reads have eleven pauses between them, so a pair gets about 2.75 seconds to show up, plus
// the time the reads take.
constexpr auto snapshotRetryDelay = std::chrono::milliseconds(250);

asio::awaitable<void> recordConnectedSnapshot(std::weak_ptr<WebRTCTransport> weak,
                                              std::shared_ptr<WebRTCTransport::Session> session, std::uint64_t epoch) {
  for (int attempt = 1;; ++attempt) {
    std::shared_ptr<TransportStatisticsSource> source;
    // The transport is held just long enough to obtain the source. The session is held throughout,
    // which does not keep its connection open, because closeNow closes it explicitly.
    if (auto t = weak.lock()) {
      source = t->statisticsFor(*session);
    } else {
      co_return;
    }
    auto read = source->statistics();
    StatsReport report = co_await std::move(read);
    auto t = weak.lock();
    // The session may have been closed or replaced during the read; its result must not be
    // reported for the next one.
    if (!t || epoch != t->epoch_ || t->session_ != session || session->closed || session->generation != epoch)
      co_return;
    auto pair = selectedPair(report);
    if (!pair) {
      // Retries stop early when the connection drops, and the failure of this last read is then
      // reported.
      if (attempt < snapshotAttempts && session->connected) {
        asio::steady_timer timer(t->strand(), snapshotRetryDelay);
        // Released before the pause, so the transport can be destroyed while the timer runs.
        t.reset();
        auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(wait);
        continue;
      }
      // Finding no pair is a diagnostic and not an error: the session stays open and frames go on.
      auto reason = selectionFailure(report);
      if (t->emit_)
        t->emit_(TransportEvent::diagnosticEvent(session->peer, "selected pair (diagnostic): unparsed - " +
                                                                    reason.value_or("unexplained") +
                                                                    "; media continues (libwebrtc owns the path)"));
      co_return;
    }
    if (!t->emit_) co_return;
    // The path event comes separately from the connected event and may follow it by some seconds,
    // or not come at all if no pair was found.
    t->emit_(TransportEvent::pathVerifiedEvent(
        session->peer, SelectedPath{pair->pairId, pair->local.address, pair->local.port, pair->remote.address,
                                    pair->remote.port, t->now_()}));
    t->emit_(TransportEvent::diagnosticEvent(
        session->peer, "selected pair (diagnostic): " + pair->local.transport + " " + pair->local.type + " " +
                           pair->local.address + ":" + std::to_string(pair->local.port) + " -> " +
                           pair->remote.type + " " + pair->remote.address + ":" + std::to_string(pair->remote.port)));
    co_return;
  }
}

void WebRTCTransport::handleLocalCandidate(std::string sdp, std::string mid, int index, std::uint64_t epoch) {
  if (epoch != epoch_ || !session_ || session_->closed) return;
  auto parsed = ParsedCandidate::parse(sdp);
  if (!parsed) return;
  // Admission may have to wait for an address to be resolved, so each candidate gets its own
  // coroutine. Candidates can therefore reach the event sink in another order than they were
  // gathered.
  asio::co_spawn(strand(), admitLocalCandidate(weak_from_this(), session_, *parsed, std::move(sdp), std::move(mid), index),
                 asio::detached);
}

asio::awaitable<void> admitLocalCandidate(std::weak_ptr<WebRTCTransport> weak,
                                          std::shared_ptr<WebRTCTransport::Session> session, ParsedCandidate parsed,
                                          std::string sdp, std::string mid, int index) {
  // The resolver is copied out so that the transport is not held during a lookup.
  std::shared_ptr<MDNSResolving> resolver;
  if (auto t = weak.lock()) {
    resolver = t->resolver_;
  } else {
    co_return;
  }
  auto resolve = resolveCandidateAddress(parsed, session->policy, resolver);
  std::optional<std::string> address = co_await std::move(resolve);
  auto t = weak.lock();
  if (!t || !t->isCurrent(session)) co_return;
  // The policy is asked again with the resolved address, which is empty if none was found. A
  // candidate without a mid is dropped too.
  if (!admitsLocalCandidate(parsed, address, session->policy) || mid.empty()) co_return;
  if (transportTraceEnabled()) writeTraceLine("[quavel-cand] local " + sdp);
  // The event carries the candidate's original text; the resolved address served the decision
  // only.
  if (t->emit_) t->emit_(TransportEvent::localCandidateEvent(session->peer, std::move(sdp), std::move(mid), index));
}

void WebRTCTransport::handleSelectedPairChanged(std::string local, std::string remote, std::string reason,
                                                std::uint64_t epoch) {
  if (epoch != epoch_ || !session_ || session_->closed) return;
  if (emit_)
    emit_(TransportEvent::selectedPairChangedEvent(session_->peer, withoutUfrag(local), withoutUfrag(remote),
                                                   std::move(reason)));
}

void WebRTCTransport::handleInput(std::vector<std::uint8_t> data, std::string label, std::uint64_t epoch) {
  if (epoch != epoch_ || !session_ || session_->closed) return;
  // A message of exactly 65,536 bytes passes and one byte more is dropped without an event. The
  // payload itself is not interpreted here.
  if (label != "input" || data.size() > 65536) return;
  if (emit_) emit_(TransportEvent::inputMessageEvent(session_->peer, std::move(data)));
}

// ---- adapter ---------------------------------------------------------------

asio::awaitable<void> WebRTCTransportAdapter::prepare(PeerContext peer, LocalCandidatePolicy policy) {
  // The adapter's methods forward to the transport without adding checks or state, so the rules
  // and errors are those of the transport's own operations.
  auto op = transport_->prepare(std::move(peer), std::move(policy));
  co_await std::move(op);
}
asio::awaitable<std::string> WebRTCTransportAdapter::offer(PeerContext peer) {
  auto op = transport_->offer(std::move(peer));
  co_return co_await std::move(op);
}
asio::awaitable<void> WebRTCTransportAdapter::applyAnswer(std::string sdp, PeerContext peer) {
  auto op = transport_->applyAnswer(std::move(sdp), std::move(peer));
  co_await std::move(op);
}
asio::awaitable<void> WebRTCTransportAdapter::addICE(std::string candidate, std::optional<std::string> sdpMid,
                                                     std::int32_t sdpMLineIndex, PeerContext peer) {
  auto op = transport_->addICE(std::move(candidate), std::move(sdpMid), sdpMLineIndex, std::move(peer));
  co_await std::move(op);
}
asio::awaitable<bool> WebRTCTransportAdapter::mediaReady() {
  auto op = transport_->mediaReady();
  co_return co_await std::move(op);
}
asio::awaitable<void> WebRTCTransportAdapter::pushFrame(CapturedFrame frame, std::shared_ptr<SessionGateInterface> gate,
                                                        std::uint64_t epoch) {
  auto op = transport_->pushFrame(std::move(frame), std::move(gate), epoch);
  co_await std::move(op);
}
asio::awaitable<void> WebRTCTransportAdapter::close() {
  auto op = transport_->close();
  co_await std::move(op);
}

// ---- events ----------------------------------------------------------------

TransportEvent TransportEvent::localCandidateEvent(PeerContext p, std::string candidate, std::string mid,
                                                   std::int32_t index) {
  // Each of these builders sets the kind, the peer and the fields that belong to that kind. The
  // other fields keep their defaults, so a reader has to look at kind first.
  TransportEvent e;
  e.kind = Kind::localCandidate;
  e.peer = std::move(p);
  e.candidate = std::move(candidate);
  e.sdpMid = std::move(mid);
  e.sdpMLineIndex = index;
  return e;
}
TransportEvent TransportEvent::pathVerifiedEvent(PeerContext p, SelectedPath path) {
  TransportEvent e;
  e.kind = Kind::pathVerified;
  e.peer = std::move(p);
  e.path = std::move(path);
  return e;
}
TransportEvent TransportEvent::pathBlockedEvent(PeerContext p, std::string reason) {
  TransportEvent e;
  e.kind = Kind::pathBlocked;
  e.peer = std::move(p);
  e.reason = std::move(reason);
  return e;
}
TransportEvent TransportEvent::selectedPairChangedEvent(PeerContext p, std::string local, std::string remote,
                                                        std::string reason) {
  TransportEvent e;
  e.kind = Kind::selectedPairChanged;
  e.peer = std::move(p);
  e.local = std::move(local);
  e.remote = std::move(remote);
  e.reason = std::move(reason);
  return e;
}
TransportEvent TransportEvent::diagnosticEvent(PeerContext p, std::string line) {
  TransportEvent e;
  e.kind = Kind::diagnostic;
  e.peer = std::move(p);
  e.line = std::move(line);
  return e;
}
TransportEvent TransportEvent::inputMessageEvent(PeerContext p, std::vector<std::uint8_t> payload) {
  TransportEvent e;
  e.kind = Kind::inputMessage;
  e.peer = std::move(p);
  e.payload = std::move(payload);
  return e;
}
TransportEvent TransportEvent::connectedEvent(PeerContext p) {
  TransportEvent e;
  e.kind = Kind::connected;
  e.peer = std::move(p);
  return e;
}
TransportEvent TransportEvent::closedEvent(PeerContext p) {
  TransportEvent e;
  e.kind = Kind::closed;
  e.peer = std::move(p);
  return e;
}

const char* caseName(TransportEvent::Kind kind) {
  // There is no default case, so a compiler that checks enum switches can point out a newly added
  // kind. The return after the switch covers values outside the enumeration.
  switch (kind) {
    case TransportEvent::Kind::localCandidate: return "localCandidate";
    case TransportEvent::Kind::pathVerified: return "pathVerified";
    case TransportEvent::Kind::pathBlocked: return "pathBlocked";
    case TransportEvent::Kind::selectedPairChanged: return "selectedPairChanged";
    case TransportEvent::Kind::diagnostic: return "diagnostic";
    case TransportEvent::Kind::inputMessage: return "inputMessage";
    case TransportEvent::Kind::connected: return "connected";
    case TransportEvent::Kind::closed: return "closed";
  }
  return "unknown";
}

}  // namespace quavel
