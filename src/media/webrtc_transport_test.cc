// The transport's state rules on a real loopback peer connection: the far side is
// a second libwebrtc peer connection in this process, playing the browser. Runs
// inside a private network namespace (only loopback up).
#include "media/webrtc_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <api/jsep.h>
#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "async/testing/integration.h"
#include "media/webrtc_transport_internal.h"
#include "async/runtime_clock.h"
#include "session/errors.h"
#include "session/session_gate.h"

// Drives a WebRTCTransport through prepare, offer, answer, candidates, frames and close, and
// checks the events it emits against the settings and statistics read back from the library. The
// fixture's io_context runs only while a test pumps it, so strand work, event delivery and
// assertions take turns on the test thread and the event list needs no lock. The far peer is
// called from the library's own threads and therefore guards its state. Some tests inject states,
// candidates or statistics instead of waiting for the network, and the last one shapes a real link
// between two network namespaces. A test must prepare the transport before it offers, and connect
// before it pushes frames.
extern char** environ;

namespace quavel {
namespace {

using namespace std::chrono_literals;

// Generation 7 leaves room on both sides: tests use 6 as an older peer and 8 as a newer one, with
// the same ids.
const PeerContext kPeer{"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "6FA459EA-EE8A-3CA4-894E-DB77E160355E", 7};

// The whole result must equal one loopback entry, so an empty answer or an additional address also
// counts as unusable. Tests that need a far peer pass the result to the skip macro before they
// build one.
bool loopbackUsable() {
  // The namespace wrapper brings lo up; a developer running the binary bare may
  // not have 127.0.0.1 for the library to gather on.
  return SystemMDNSResolver::lookup("127.0.0.1") == std::vector<std::string>{"127.0.0.1"};
}

// Both rates are in bit/s, so they compare directly with the tuning's floor. A rate stays empty
// when the report lacks the entry or the number, which is different from a rate of zero.
struct SendingRates {
  std::optional<double> estimate;  // the congestion controller's, on the selected pair
  std::optional<double> target;    // the video encoder's
};

// The encoder's target sits directly on the outgoing video entry, but the estimate needs a join:
// the transport entry names the selected pair, and the pair's entry holds the available bit rate.
// If several entries match, the last one read wins.
SendingRates sendingRates(const StatsReport& report) {
  auto text = [](const StatsEntry& e, const char* key) -> std::string {
    auto it = e.find(key);
    return it != e.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second) : "";
  };
  // Flattened reports hold numbers as doubles, so one type test is enough; a string under the same
  // key gives nothing instead of throwing.
  auto number = [](const StatsEntry& e, const char* key) -> std::optional<double> {
    auto it = e.find(key);
    if (it == e.end() || !std::holds_alternative<double>(it->second)) return std::nullopt;
    return std::get<double>(it->second);
  };
  SendingRates out;
  for (const auto& [id, entry] : report) {
    if (text(entry, "type") == "outbound-rtp" && text(entry, "kind") == "video") out.target = number(entry, "targetBitrate");
    if (text(entry, "type") == "transport") {
      // The pair id can be missing or can name an entry that is not in the report, so it is looked
      // up again and the estimate is left empty when nothing is found.
      auto pair = report.find(text(entry, "selectedCandidatePairId"));
      if (pair != report.end()) out.estimate = number(pair->second, "availableOutgoingBitrate");
    }
  }
  return out;
}

// The browser's side: answers the offer, trickles its candidates, renders video.
class FarPeer : public webrtc::PeerConnectionObserver, public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Makes a factory of its own, so the two ends share no library threads. Loopback is included by
  // default because the policy in most tests admits only loopback; the shaped-link test passes
  // plain options since its traffic crosses a tap device.
  explicit FarPeer(std::string codec = "", WebRTCFactoryOptions options = {.includeLoopback = true})
      : codec_(std::move(codec)) {
    factory_ = WebRTCTransport::makeFactory(options);
    webrtc::PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    webrtc::PeerConnectionDependencies deps(this);
    pc_ = factory_->get()->CreatePeerConnectionOrError(config, std::move(deps)).MoveValue();
  }
  // The connection holds this object as a plain observer pointer, so Close must come while the
  // members are still alive; after it the library no longer calls the observer. The connection is
  // then released before the factory whose threads it uses.
  ~FarPeer() override {
    if (channel_) channel_->UnregisterObserver();
    pc_->Close();
    pc_ = nullptr;
  }

  // Sets the offer, restricts the receive codecs when asked, returns the answer.
  std::string answer(const std::string& offer) {
    auto desc = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer);
    EXPECT_TRUE(desc);
    // Each library step below blocks the test thread on a future that the observer fulfils from a
    // library thread. Blocking until the result arrives also keeps the promise on this stack frame
    // alive for as long as the observer needs it.
    std::promise<webrtc::RTCError> setRemote;
    pc_->SetRemoteDescription(std::move(desc), rtc::make_ref_counted<RemoteDone>(&setRemote));
    auto err = setRemote.get_future().get();
    EXPECT_TRUE(err.ok()) << err.message();
    // Codec preferences must be set between the two descriptions: the transceivers exist once the
    // offer is applied, and the answer is generated from the preferences in force at that time.
    if (!codec_.empty()) {
      for (auto& t : pc_->GetTransceivers()) {
        if (t->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
        std::vector<webrtc::RtpCodecCapability> codecs;
        // As a browser's answer pinned to one codec: the retransmission and
        // protection formats stay (without rtx, a resend is refused by SRTP's
        // replay window once the stream has moved on).
        for (auto& c : factory_->get()->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO).codecs)
          if (c.name == codec_ || c.name == "rtx" || c.name == "red" || c.name == "ulpfec") codecs.push_back(c);
        // Without this check a codec the library cannot receive would leave a list of repair
        // formats alone, and the failure would surface much later as missing video.
        EXPECT_TRUE(std::any_of(codecs.begin(), codecs.end(), [&](const auto& c) { return c.name == codec_; }));
        EXPECT_TRUE(t->SetCodecPreferences(codecs).ok());
      }
    }
    std::promise<std::string> made;
    pc_->CreateAnswer(rtc::make_ref_counted<AnswerMade>(&made).get(), {});
    std::string sdp = made.get_future().get();
    std::promise<webrtc::RTCError> setLocal;
    pc_->SetLocalDescription(webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp),
                             rtc::make_ref_counted<LocalDone>(&setLocal));
    EXPECT_TRUE(setLocal.get_future().get().ok());
    return sdp;
  }

  // The assertion leaves only this helper, and the result of adding the candidate is ignored. A
  // candidate the library refuses therefore shows up as a connection that does not come up, not as
  // an error here.
  void addHostCandidate(const std::string& sdp, const std::string& mid, int index) {
    std::unique_ptr<webrtc::IceCandidateInterface> c(webrtc::CreateIceCandidate(mid, index, sdp, nullptr));
    ASSERT_TRUE(c);
    pc_->AddIceCandidate(std::move(c), [](webrtc::RTCError) {});
  }

  struct Candidate {
    std::string sdp, mid;
    int index;
  };
  // Copies and clears under one lock, so a candidate that arrives during the call is either in
  // this batch or in the next one, and none is handed out twice.
  std::vector<Candidate> takeCandidates() {
    std::lock_guard l(mutex_);
    std::vector<Candidate> out(candidates_.begin(), candidates_.end());
    candidates_.clear();
    return out;
  }
  // Returns false until the channel has been announced and has opened, which may be some time
  // after the connection is up, so tests poll it. It stops being polled at the first true, so the
  // message is sent once.
  bool sendInput(const std::string& text) {
    std::lock_guard l(mutex_);
    if (!channel_ || channel_->state() != webrtc::DataChannelInterface::kOpen) return false;
    return channel_->Send(webrtc::DataBuffer(text));
  }
  // False as long as no channel has been seen at all. A test that waits for the end must first see
  // the channel open, or it could not tell a closed channel from one that had not arrived.
  bool channelClosed() {
    std::lock_guard l(mutex_);
    return channel_ && channel_->state() == webrtc::DataChannelInterface::kClosed;
  }
  int framesReceived() const { return frames_.load(); }
  std::pair<int, int> lastSize() {
    std::lock_guard l(mutex_);
    return size_;
  }

  // PeerConnectionObserver
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  // The transport's side creates the channel, so it arrives here through negotiation. Label and
  // order are copied out, which lets tests check them without going back to the channel.
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    std::lock_guard l(mutex_);
    channel_ = channel;
    label_ = channel->label();
    ordered_ = channel->ordered();
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  // Runs on a library thread, so the candidate is only stored. The test thread collects it later
  // and passes it to the transport while it pumps the io_context.
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    std::string sdp;
    c->ToString(&sdp);
    std::lock_guard l(mutex_);
    candidates_.push_back({sdp, c->sdp_mid(), c->sdp_mline_index()});
  }
  // Subscribes to the incoming video as soon as the track exists; without a sink the frame counter
  // would stay at zero. Its id is kept so that a test can compare it with the name the sender gave
  // it.
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto track = transceiver->receiver()->track();
    if (track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
      std::lock_guard l(mutex_);
      trackId_ = track->id();
      static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(this, rtc::VideoSinkWants());
    }
  }
  // Video sink
  void OnFrame(const webrtc::VideoFrame& frame) override {
    // The conversion runs before the lock is taken, so getters on the test thread do not wait for
    // it.
    auto pixels = frame.video_frame_buffer()->ToI420();
    {
      std::lock_guard l(mutex_);
      size_ = {frame.width(), frame.height()};
      // Takes the centre sample of the luma plane: at 640x360 that is row 180, column 320. Rows
      // are stepped by the stride, which can be larger than the visible width.
      if (pixels)
        centreLuma_ = pixels->DataY()[(pixels->height() / 2) * pixels->StrideY() + pixels->width() / 2];
    }
    // Counted after the size and luma are stored. A test that sees the count reach its goal
    // therefore reads values of that frame or a later one, not of an earlier one.
    ++frames_;
  }
  int centreLuma() {
    std::lock_guard l(mutex_);
    return centreLuma_;
  }

  std::string label() {
    std::lock_guard l(mutex_);
    return label_;
  }
  bool ordered() {
    std::lock_guard l(mutex_);
    return ordered_;
  }
  std::string trackId() {
    std::lock_guard l(mutex_);
    return trackId_;
  }

 private:
  // The observers below hold a pointer to a promise on the stack of answer(), which waits for the
  // result before it returns. A promise takes one value only, so each observer object serves one
  // request.
  struct RemoteDone : webrtc::SetRemoteDescriptionObserverInterface {
    explicit RemoteDone(std::promise<webrtc::RTCError>* p) : p(p) {}
    void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { p->set_value(e); }
    std::promise<webrtc::RTCError>* p;
  };
  struct LocalDone : webrtc::SetLocalDescriptionObserverInterface {
    explicit LocalDone(std::promise<webrtc::RTCError>* p) : p(p) {}
    void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { p->set_value(e); }
    std::promise<webrtc::RTCError>* p;
  };
  struct AnswerMade : webrtc::CreateSessionDescriptionObserver {
    explicit AnswerMade(std::promise<std::string>* p) : p(p) {}
    // The library hands over ownership of the description, so it is deleted here once its text has
    // been taken.
    void OnSuccess(webrtc::SessionDescriptionInterface* d) override {
      std::string s;
      d->ToString(&s);
      delete d;
      p->set_value(s);
    }
    // Passes the failure on in place of the SDP, so the waiting thread is released instead of
    // hanging. The text does not parse as a description, and the following local-description step
    // then fails its check.
    void OnFailure(webrtc::RTCError e) override { p->set_value("failed: " + std::string(e.message())); }
    std::promise<std::string>* p;
  };

  std::string codec_;
  // Declared before the connection so that it is destroyed after it: the factory owns the threads
  // on which the connection works.
  std::shared_ptr<WebRTCFactory> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  // Guards what the library's callbacks write and the getters read: candidates, channel, label,
  // order, track id, size and luma. The frame counter is atomic and is read without it.
  std::mutex mutex_;
  std::deque<Candidate> candidates_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  std::string label_;
  bool ordered_ = false;
  std::string trackId_;
  std::pair<int, int> size_{0, 0};
  // Outside the luma range of 0 to 255, so it shows that no frame has been sampled yet.
  int centreLuma_ = -1;
  std::atomic<int> frames_{0};
};

// A frame whose producer converted it already: its BGRA pixels are black, its I420
// planes a flat grey of luma 200, so the far side tells which of the two was sent.
struct ConvertedStorage {
  // Chroma planes have half the width and height, rounded up so that odd sizes keep their last
  // column and row: 641 wide needs 321 samples. At 640x360 the BGRA block has 921,600 bytes and
  // each chroma plane 57,600. The value 128 is neutral chroma, and v copies u, which is declared
  // and so built before it.
  ConvertedStorage(int w, int h)
      : bgra(static_cast<std::size_t>(w) * h * 4, 0),
        y(static_cast<std::size_t>(w) * h, 200),
        u(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2), 128),
        v(u) {}
  std::vector<std::uint8_t> bgra, y, u, v;
};
// The storage is the first base on purpose. Bases are built in order, so the vectors exist when
// PixelBuffer receives a pointer to the pixels, and they are destroyed after it. Swapping the two
// would pass a pointer from a vector that is not built yet.
class ConvertedPixelBuffer final : private ConvertedStorage, public PixelBuffer {
 public:
  ConvertedPixelBuffer(int w, int h)
      : ConvertedStorage(w, h), PixelBuffer(w, h, w * 4, pixelFormatBGRA, bgra.data()) {
    // The planes are tightly packed, with strides of 640, 320 and 320 at 640 wide. The pointers
    // stay valid because the vectors are not resized after construction.
    setPlanar({y.data(), u.data(), v.data(), w, (w + 1) / 2, (w + 1) / 2});
  }
};

using LeaseAnswer = std::optional<WebRTCTransport::MediaLeaseCommit>;

// A lease step the test controls: counts requests, grants or refuses.
struct TestLease {
  // Counts refused requests as well as granted ones, so an unchanged number proves that the frame
  // was turned away before the gate was asked.
  std::atomic<int> requests{0};
  std::atomic<bool> grant{true};
  WebRTCTransport::MediaLeaseRequest request();
};

// Named coroutines, not lambda coroutines with parameters (g++ 12 destroys those twice).
asio::awaitable<LeaseAnswer> answerLease(TestLease* lease) {
  // The increment comes before the refusal, which is why a denied frame still moves the count.
  ++lease->requests;
  if (!lease->grant) co_return std::nullopt;
  // This lease can always be committed: it runs the body at once and reports success, so the frame
  // is handed over inside the call.
  co_return WebRTCTransport::MediaLeaseCommit([](const std::function<void()>& body) {
    body();
    return true;
  });
}

// The returned function keeps a pointer to this object, so the lease must outlive each push that
// uses it. Peer and epoch are ignored: the tests check how the transport treats the answer, not
// how a gate decides.
WebRTCTransport::MediaLeaseRequest TestLease::request() {
  return [this](PeerContext, std::uint64_t) { return answerLease(this); };
}

// Stands for a lease that was granted but has lapsed by the time it is committed: the body is not
// run and false comes back. It differs from a refusal, where there is no commit function at all.
asio::awaitable<LeaseAnswer> spentLease() {
  co_return WebRTCTransport::MediaLeaseCommit([](const std::function<void()>&) { return false; });
}

// While the lease is asked for, the connection goes through another state and back.
asio::awaitable<LeaseAnswer> flappingLease(std::shared_ptr<WebRTCTransport> transport) {
  // The frame path awaits this on the strand, so the handlers can be called directly. State 3 is
  // disconnected and 2 is connected; the sequence numbers 1000 and 1001 lie far above the
  // library's own, so both count as newer. The connection ends up as it began, which means a look
  // at the final state alone would miss the change.
  auto ask = transport->epochForTesting();
  const auto epoch = co_await std::move(ask);
  transport->handleConnectionState(3, 1000, epoch);
  transport->handleConnectionState(2, 1001, epoch);
  co_return WebRTCTransport::MediaLeaseCommit([](const std::function<void()>& body) {
    body();
    return true;
  });
}

// Shared base of the tests: one io_context, one transport and the list of its events. Nothing
// moves on the strand unless await, pumpUntil or drain is running, so a test decides when queued
// work happens and can inspect the state in between.
class TransportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = WebRTCTransport::makeFactory({.includeLoopback = true});
    // The fixed clock makes the verification time an exact value to compare, and the null
    // statistics source leaves the live statistics of the connection in use. The event sink
    // appends to the fixture's list, which is touched only while the io_context is being pumped.
    transport_ = WebRTCTransport::create(io_.get_executor(), factory_, TransportTuning::application(),
                                         std::make_shared<SystemMDNSResolver>(), [] { return 42.5; }, nullptr,
                                         [this](const TransportEvent& e) { events_.push_back(e); });
  }
  // Drops the transport and then runs what is already queued, so that handlers which refer to the
  // fixture finish while the event list still exists.
  void TearDown() override {
    transport_.reset();
    drain();
  }

  // Runs `op` on the io_context until it finishes; rethrows its error.
  template <class T>
  T await(asio::awaitable<T> op) {
    // Held as an optional because nothing may arrive. On an error asio passes an empty T beside
    // the exception, so the value is stored only when there is no exception.
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value = std::move(v);
      done = true;
    });
    pumpUntil([&] { return done; });
    // An operation that outlasts the 30 s guard ends in an exception, so the test fails instead of
    // going on with a missing value.
    if (!done) throw std::runtime_error("operation did not finish");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  void await(asio::awaitable<void> op) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    pumpUntil([&] { return done; });
    if (!done) throw std::runtime_error("operation did not finish");
    if (error) std::rethrow_exception(error);
  }
  // Runs the io_context until `ready` holds; a generous guard stops a hung test.
  template <class Pred>
  bool pumpUntil(Pred ready, std::chrono::seconds guard = 30s) {
    // The condition is tested before the clock, so one that already holds returns at once even
    // with a short guard. With a condition that is always false the function serves as a fixed
    // wait, as the checks that nothing more arrives use it.
    const auto end = std::chrono::steady_clock::now() + guard;
    // The condition is evaluated between runs of the io_context and not inside a handler. That is
    // what allows conditions to call await, which pumps the same context again.
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // An io_context that runs out of work stays stopped, and a later run would return
      // immediately. Restarting before each slice keeps it usable, and slices of 5 ms bound how
      // late a change on a library thread is noticed.
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }
  // Runs only handlers that are ready and does not wait, so pending timers and answers still due
  // from library threads are not covered. Enough after a post to the strand, which is how the
  // injected states use it.
  void drain() {
    io_.restart();
    io_.poll();
  }

  template <class E, class T>
  E errorOf(asio::awaitable<T> op) {
    // Catches the expected type only. Another exception type passes through and fails the test
    // with its own message.
    try {
      if constexpr (std::is_void_v<T>) {
        await(std::move(op));
      } else {
        (void)await(std::move(op));
      }
    } catch (const E& e) {
      return e;
    }
    // The operation succeeded, so there is no error object to return. The failure is recorded
    // first and the throw then ends the test.
    ADD_FAILURE() << "expected an error";
    throw std::runtime_error("no error");
  }

  // Returns copies in the order of arrival, so a result stays as it was when later pumping adds
  // events.
  std::vector<TransportEvent> eventsOf(TransportEvent::Kind kind) const {
    std::vector<TransportEvent> out;
    for (const auto& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  bool hasDiagnostic(const std::string& line) const {
    for (const auto& e : eventsOf(TransportEvent::Kind::diagnostic))
      if (e.line == line) return true;
    return false;
  }

  // Relays candidates both ways until the connection is up.
  void connect(FarPeer& far, const PeerContext& peer = kPeer) {
    // Needs a prepared transport. The offer is applied to the far peer before the answer comes
    // back, and candidates travel only after that. Local candidates that were reported in the
    // meantime wait in the event list and are not lost.
    auto offer = await(transport_->offer(peer));
    auto answer = far.answer(offer);
    await(transport_->applyAnswer(answer, peer));
    // Kept outside the condition, which runs many times: each local candidate in the growing event
    // list is passed on once, starting where the previous round ended.
    std::size_t relayed = 0;
    // The assertion leaves this helper but not the calling test. It also looks at all events so
    // far, so after an earlier connection in the same test it would be satisfied in the first
    // round.
    ASSERT_TRUE(pumpUntil([&] {
      auto locals = eventsOf(TransportEvent::Kind::localCandidate);
      for (; relayed < locals.size(); ++relayed)
        far.addHostCandidate(locals[relayed].candidate, locals[relayed].sdpMid, locals[relayed].sdpMLineIndex);
      for (auto& c : far.takeCandidates()) {
        // The browser of the tests speaks IPv4 only, as the host advertises only IPv4.
        auto parsed = ParsedCandidate::parse(c.sdp);
        // A colon in the address marks IPv6. Such candidates are skipped here; anything else goes
        // to the transport, which decides by its own policy.
        if (!parsed || parsed->address.find(':') != std::string::npos) continue;
        try {
          await(transport_->addICE(c.sdp, c.mid, c.index, peer));
        } catch (const TransportError&) {
          // IPv6 or other candidates outside the test's policy are refused; fine.
        }
      }
      return !eventsOf(TransportEvent::Kind::connected).empty();
    })) << "never connected";
  }

  CapturedFrame frame(std::int64_t ts, std::uint64_t generation = kPeer.generation, int w = 320, int h = 240) {
    auto buffer = std::make_shared<HeapPixelBuffer>(w, h);
    // Fills the picture with the low byte of the timestamp, so consecutive frames differ. A step
    // of 16,666,667 adds 43 modulo 256: starting from 1,000,000,000, whose low byte is 0, the
    // first frames have levels 43, 86 and 129.
    std::fill(buffer->pixels(), buffer->pixels() + buffer->byteSize(), std::uint8_t(ts & 0xff));
    return CapturedFrame{buffer, ts, generation};
  }

  // The host's own addresses come first and the peer's second, both loopback here. The second list
  // is what makes log lines end in "= signaling peer" or its opposite.
  const LocalCandidatePolicy policy_{{"127.0.0.1"}, {"127.0.0.1"}};
  // Declared before the transport, so it outlives it: the transport's strand runs on this context.
  asio::io_context io_;
  std::shared_ptr<WebRTCFactory> factory_;
  std::shared_ptr<WebRTCTransport> transport_;
  std::vector<TransportEvent> events_;
};

TEST_F(TransportFixture, SecondPrepareIsRefusedAndCloseMovesTheEpochOn) {
  await(transport_->prepare(kPeer, policy_));
  EXPECT_EQ(await(transport_->epochForTesting()), 1u);
  EXPECT_EQ(errorOf<TransportError>(transport_->prepare(kPeer, policy_)), TransportError::alreadyPrepared());
  // A refused prepare must leave the open session as it is, so the epoch stays at 1.
  EXPECT_EQ(await(transport_->epochForTesting()), 1u);
  EXPECT_TRUE(events_.empty()) << "prepare emits nothing";

  await(transport_->close());
  ASSERT_EQ(eventsOf(TransportEvent::Kind::closed).size(), 1u);
  EXPECT_EQ(eventsOf(TransportEvent::Kind::closed)[0].peer, kPeer);
  await(transport_->close());  // no session: nothing
  EXPECT_EQ(eventsOf(TransportEvent::Kind::closed).size(), 1u);

  await(transport_->prepare(kPeer, policy_));
  // Traces the count: the first prepare gave 1, the first close moved it to 2, the close without a
  // session changed nothing, and this prepare gives 3. Callbacks that still carry epoch 1 can
  // therefore not match the new session.
  EXPECT_EQ(await(transport_->epochForTesting()), 3u);
  EXPECT_FALSE(await(transport_->mediaReady()));
}

TEST_F(TransportFixture, CallsForAnotherPeerAreStale) {
  await(transport_->prepare(kPeer, policy_));
  PeerContext older = kPeer;
  older.generation = 6;
  PeerContext otherId = kPeer;
  otherId.peerId = "other";
  // Both contexts keep the session id and differ in one field, so a mismatch in either the
  // generation or the peer id is enough. The broken SDP shows that the peer is checked before the
  // text is read: a parsing error would be a different one.
  for (const auto& p : {older, otherId}) {
    EXPECT_EQ(errorOf<TransportError>(transport_->offer(p)), TransportError::stalePeer());
    EXPECT_EQ(errorOf<TransportError>(transport_->applyAnswer("v=0\n", p)), TransportError::stalePeer());
    EXPECT_EQ(errorOf<TransportError>(
                  transport_->addICE("candidate:1 1 udp 1 127.0.0.1 5000 typ host", std::string("0"), 0, p)),
              TransportError::stalePeer());
  }
}

TEST_F(TransportFixture, QueuesAtMostTheLimitOfEarlyCandidatesAndBoundsTheirSize) {
  await(transport_->prepare(kPeer, policy_));
  for (int i = 0; i < 64; ++i) {
    await(transport_->addICE("candidate:" + std::to_string(i) + " 1 udp 100 192.168.2.20 " + std::to_string(50000 + i) +
                                 " typ host",
                             std::string("0"), 0, kPeer));
  }
  // The queue is now exactly full: 64 candidates with ports 50000 to 50063, kept because no answer
  // has been applied yet. Each has left one log line.
  EXPECT_EQ(await(transport_->pendingCandidatesForTesting()), 64u);
  const auto logged = eventsOf(TransportEvent::Kind::diagnostic).size();
  EXPECT_EQ(logged, 64u);
  // The address is accepted although it is not in the peer's list. The remark in brackets only
  // records the difference and does not refuse the candidate.
  EXPECT_EQ(eventsOf(TransportEvent::Kind::diagnostic)[0].line,
            "candidate remote accepted (queued): udp host 192.168.2.20:50000 [\u2260 signaling peer]");
  EXPECT_EQ(errorOf<TransportError>(
                transport_->addICE("candidate:65 1 udp 100 192.168.2.20 1 typ host", std::string("0"), 0, kPeer)),
            TransportError::tooManyCandidates());
  EXPECT_EQ(await(transport_->pendingCandidatesForTesting()), 64u);
  EXPECT_EQ(eventsOf(TransportEvent::Kind::diagnostic).size(), logged) << "a full queue logs nothing";

  // The size test comes before parsing: 4,097 bytes is refused without a log line,
  // 4,096 passes it (and is then judged as a line).
  std::string base = "candidate:1 1 udp 100 8.8.8.8 1 typ host ";
  // The prefix has 41 characters, so 4,055 more bring the line to exactly 4,096.
  std::string exact = base + std::string(4096 - base.size(), 'x');
  std::string over = exact + "x";
  EXPECT_EQ(errorOf<TransportError>(transport_->addICE(over, std::nullopt, 0, kPeer)),
            TransportError::tooManyCandidates());
  EXPECT_EQ(eventsOf(TransportEvent::Kind::diagnostic).size(), logged);
  // The queue still holds 64 here, yet the refusal names the public address. The path is thus
  // judged before the free space in the queue, and the order is size, then path, then queue limit.
  EXPECT_EQ(errorOf<TransportError>(transport_->addICE(exact, std::nullopt, 0, kPeer)),
            TransportError::pathRejected("public address"));
  EXPECT_EQ(eventsOf(TransportEvent::Kind::diagnostic).back().line,
            "candidate remote refused public address: udp host 8.8.8.8:1 [\u2260 signaling peer]");
}

TEST_F(TransportFixture, RefusedRemoteCandidatesAreLoggedAndRejected) {
  await(transport_->prepare(kPeer, policy_));
  struct Case {
    std::string line;
    TransportError error;
    std::string log;
  };
  const Case cases[] = {
      {"not a candidate", TransportError::pathRejected("unparsable"), "candidate remote refused unparsable: (unparsable)"},
      {"candidate:1 1 udp 1 203.0.113.5 9 typ srflx raddr 0.0.0.0 rport 0", TransportError::pathRejected("non-host"),
       "candidate remote refused non-host: udp srflx 203.0.113.5:9 [\u2260 signaling peer]"},
      {"candidate:1 1 udp 1 8.8.8.8 9 typ host", TransportError::pathRejected("public address"),
       "candidate remote refused public address: udp host 8.8.8.8:9 [\u2260 signaling peer]"},
  };
  // The event list starts empty and each refusal appends one diagnostic, so the last event belongs
  // to the case just tried. The reason in the error and the one in the log must agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(errorOf<TransportError>(transport_->addICE(c.line, std::string("0"), 0, kPeer)), c.error);
    EXPECT_EQ(events_.back().line, c.log);
  }
  // Refused candidates must not take up places in the limited queue.
  EXPECT_EQ(await(transport_->pendingCandidatesForTesting()), 0u);
}

TEST_F(TransportFixture, OfferLeavesOnlyAdmittedCandidatesAndIsBuiltAsConfigured) {
  await(transport_->prepare(kPeer, policy_));
  auto offer = await(transport_->offer(kPeer));
  EXPECT_NE(offer.find("a=group:BUNDLE"), std::string::npos);
  EXPECT_NE(offer.find("a=rtcp-mux"), std::string::npos);
  EXPECT_NE(offer.find("a=msid:quavel quavel-display"), std::string::npos);
  EXPECT_NE(offer.find("m=application"), std::string::npos) << "the input channel is negotiated";
  // H264 is the first payload type offered on the video line.
  auto mline = offer.find("m=video ");
  ASSERT_NE(mline, std::string::npos);
  auto firstPt = offer.substr(mline).substr(0, offer.substr(mline).find('\r'));
  // Splits the video line at its blanks: the marker, the port, the protocol and then the payload
  // types in order of preference. The fourth field is the first choice, and the rtpmap line for
  // that number has to name H264.
  std::istringstream fields(firstPt);
  std::string m, port, proto, pt;
  fields >> m >> port >> proto >> pt;
  EXPECT_NE(offer.find("a=rtpmap:" + pt + " H264/90000"), std::string::npos) << firstPt;
  // An offer can be created before a candidate has been gathered. The loop then finds nothing and
  // passes, because the rule is only that no other address may appear.
  for (std::size_t p = offer.find("a=candidate:"); p != std::string::npos; p = offer.find("a=candidate:", p + 1)) {
    auto line = offer.substr(p, offer.find('\r', p) - p);
    auto parsed = ParsedCandidate::parse(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->address, "127.0.0.1");
    EXPECT_EQ(parsed->transport, "udp");
  }
}

TEST_F(TransportFixture, CloseDuringAnOfferMakesItStale) {
  await(transport_->prepare(kPeer, policy_));
  std::exception_ptr offerError;
  bool offerDone = false;
  // Both operations are queued before the context runs: the offer starts first, and the close
  // arrives while the offer is waiting for the library. On resuming, the offer has to notice that
  // its session is gone and must not return an SDP for it.
  asio::co_spawn(io_, transport_->offer(kPeer), [&](std::exception_ptr e, std::string) {
    offerError = e;
    offerDone = true;
  });
  bool closed = false;
  asio::co_spawn(io_, transport_->close(), [&](std::exception_ptr) { closed = true; });
  ASSERT_TRUE(pumpUntil([&] { return offerDone && closed; }));
  // Must stop the test when there is no error, since rethrowing a null exception pointer is
  // undefined.
  ASSERT_TRUE(offerError);
  try {
    std::rethrow_exception(offerError);
  } catch (const TransportError& e) {
    EXPECT_EQ(e, TransportError::stalePeer());
  }
  EXPECT_EQ(eventsOf(TransportEvent::Kind::closed).size(), 1u);
}

TEST_F(TransportFixture, AnswerWithAPublicHostLineIsRejectedWhole) {
  QUAVEL_REQUIRE_OR_SKIP(loopbackUsable(), "loopback network");
  FarPeer far;
  await(transport_->prepare(kPeer, policy_));
  auto offer = await(transport_->offer(kPeer));
  auto answer = far.answer(offer);
  // Put candidate lines into the answer's media section, with CRLF line ends.
  auto at = answer.find("a=mid:0\r\n");
  ASSERT_NE(at, std::string::npos);
  // Moves past the mid line, so inserted candidates become part of the first media section. The
  // position stays valid for every variant because each one starts from a fresh copy of the
  // untouched answer.
  at += std::string("a=mid:0\r\n").size();
  const std::string good = "a=candidate:1 1 udp 2122260223 127.0.0.1 9 typ host generation 0\r\n";
  const std::string bad = "a=candidate:2 1 udp 2122260223 8.8.8.8 9 typ host generation 0\r\n";
  std::string withBad = answer;
  withBad.insert(at, good + bad);
  // The acceptable line stands before the bad one and is logged as accepted, yet the answer fails
  // as a whole. An implementation that handed over lines as it went would leave half an answer in
  // force.
  EXPECT_EQ(errorOf<TransportError>(transport_->applyAnswer(withBad, kPeer)),
            TransportError::pathRejected("public address"));
  EXPECT_TRUE(hasDiagnostic("candidate remote-sdp accepted: udp host 127.0.0.1:9 [= signaling peer]"));
  EXPECT_TRUE(hasDiagnostic("candidate remote-sdp refused public address: udp host 8.8.8.8:9 [\u2260 signaling peer]"));

  for (const char* other : {"a=candidate:3 1 udp 1 203.0.113.9 9 typ relay raddr 0.0.0.0 rport 0\r\n",
                            "a=candidate:4 1 udp 1 garbage\r\n"}) {
    std::string withOther = answer;
    withOther.insert(at, other);
    EXPECT_EQ(errorOf<TransportError>(transport_->applyAnswer(withOther, kPeer)).kind(),
              TransportError::Case::pathRejected);
  }

  // Still unanswered: early candidates queue, and the answer without the bad line is taken.
  await(transport_->addICE("candidate:9 1 udp 1 127.0.0.1 7 typ host", std::string("0"), 0, kPeer));
  // A candidate that is still queued proves that none of the rejected answers was taken as
  // applied.
  EXPECT_EQ(await(transport_->pendingCandidatesForTesting()), 1u);
  std::string withGood = answer;
  // A host candidate given as a .local name in capitals is also accepted, so the comparison of the
  // suffix cannot depend on case.
  withGood.insert(at, good + "a=candidate:5 1 udp 1 ABCDEF.LOCAL 9 typ host\r\n");
  await(transport_->applyAnswer(withGood, kPeer));
  EXPECT_EQ(await(transport_->pendingCandidatesForTesting()), 0u) << "the queue was handed to the library";
  // An answer is taken once per session. A repeat is reported with the same error as a call for
  // another peer.
  EXPECT_EQ(errorOf<TransportError>(transport_->applyAnswer(withGood, kPeer)), TransportError::stalePeer());
  // After the answer a candidate goes straight to the library and is logged as accepted.
  await(transport_->addICE("candidate:10 1 udp 1 127.0.0.1 8 typ host", std::string("0"), 0, kPeer));
  EXPECT_EQ(events_.back().line, "candidate remote accepted: udp host 127.0.0.1:8 [= signaling peer]");
}

TEST_F(TransportFixture, FramePathChecksInOrder) {
  QUAVEL_REQUIRE_OR_SKIP(loopbackUsable(), "loopback network");
  FarPeer far;
  TestLease lease;
  await(transport_->prepare(kPeer, policy_));

  // Not connected yet: refused before the gate is asked.
  EXPECT_EQ(errorOf<TransportError>(transport_->pushFrameWithLease(frame(10), lease.request(), 1)),
            TransportError::pathUnverified());
  // The lease count is the witness for the order of the checks in this test: it moves only when a
  // frame has passed all the tests that come before the gate.
  EXPECT_EQ(lease.requests, 0);

  connect(far);
  EXPECT_TRUE(await(transport_->mediaReady()));

  // Another generation: stale without asking the gate.
  EXPECT_EQ(errorOf<TransportError>(transport_->pushFrameWithLease(frame(10, kPeer.generation + 1), lease.request(), 1)),
            TransportError::stalePeer());
  EXPECT_EQ(lease.requests, 0);

  // Refused by the gate: the timestamp does not move.
  lease.grant = false;
  // A refusal must not record the timestamp. The next push repeats 100 and succeeds, which would
  // be stale if the refused attempt had counted.
  EXPECT_THROW(await(transport_->pushFrameWithLease(frame(100), lease.request(), 1)), GateError);
  EXPECT_EQ(lease.requests, 1);
  lease.grant = true;
  await(transport_->pushFrameWithLease(frame(100), lease.request(), 1));
  EXPECT_EQ(lease.requests, 2);

  // The same or an older timestamp is stale, before the gate.
  for (std::int64_t ts : {std::int64_t{100}, std::int64_t{99}, INT64_MIN + 1}) {
    EXPECT_EQ(errorOf<TransportError>(transport_->pushFrameWithLease(frame(ts), lease.request(), 1)),
              TransportError::stalePeer());
  }
  // Equal, older and extremely negative timestamps were all refused without a request, so the
  // count is still 2 from the refused and the granted push of 100.
  EXPECT_EQ(lease.requests, 2);

  // A lease that is no longer committable.
  WebRTCTransport::MediaLeaseRequest spent = [](PeerContext, std::uint64_t) { return spentLease(); };
  // Here the gate grants the lease but the commit reports false. The frame has not been handed
  // over, so timestamp 200 must remain free for the following push.
  EXPECT_THROW(await(transport_->pushFrameWithLease(frame(200), spent, 1)), GateError);
  await(transport_->pushFrameWithLease(frame(200), lease.request(), 1));  // 200 was never handed over

  // Frames reach the far side and are decoded at their size.
  std::int64_t ts = 1'000'000'000;
  // Pushing goes on until enough frames are decoded, since frames may be lost or dropped before
  // the far side has a picture. The step is one period of 60 Hz in nanoseconds, and each timestamp
  // is larger than the last as the stale check demands.
  ASSERT_TRUE(pumpUntil([&] {
    ts += 16'666'667;
    await(transport_->pushFrameWithLease(frame(ts), lease.request(), 1));
    return far.framesReceived() >= 5;
  }));
  EXPECT_EQ(far.lastSize(), (std::pair<int, int>(320, 240)));
  EXPECT_EQ(far.trackId(), "quavel-display");
}

TEST_F(TransportFixture, ConnectionChangeWhileTheGateIsAskedRefusesTheFrame) {
  QUAVEL_REQUIRE_OR_SKIP(loopbackUsable(), "loopback network");
  FarPeer far;
  await(transport_->prepare(kPeer, policy_));
  connect(far);
  auto transport = transport_;
  WebRTCTransport::MediaLeaseRequest flapping = [transport](PeerContext, std::uint64_t) {
    return flappingLease(transport);
  };
  EXPECT_EQ(errorOf<TransportError>(transport_->pushFrameWithLease(frame(5), flapping, 1)),
            TransportError::pathUnverified());
  // The connection is up again, so the refusal came from the change during the wait and not from
  // the state at its end.
  EXPECT_TRUE(await(transport_->mediaReady()));
}

// The parameter is the codec name as the library's capability list spells it. It restricts the far
// peer's answer and is also compared with the MIME type and encoder in the statistics.
class CodecTest : public TransportFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(CodecTest, StreamsVerifiesThePathAndCarriesInput) {
  QUAVEL_REQUIRE_OR_SKIP(loopbackUsable(), "loopback network");
  FarPeer far(GetParam());
  TestLease lease;
  await(transport_->prepare(kPeer, policy_));
  connect(far);

  // The one snapshot after connecting reports the selected pair on loopback.
  ASSERT_TRUE(pumpUntil([&] { return !eventsOf(TransportEvent::Kind::pathVerified).empty(); })) << [&] {
    std::string lines;
    for (const auto& e : eventsOf(TransportEvent::Kind::diagnostic)) lines += e.line + "\n";
    return lines;
  }();
  auto verified = eventsOf(TransportEvent::Kind::pathVerified);
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].peer, kPeer);
  EXPECT_EQ(verified[0].path.localAddress, "127.0.0.1");
  EXPECT_EQ(verified[0].path.remoteAddress, "127.0.0.1");
  EXPECT_GT(verified[0].path.localPort, 0);
  // The value of the fixture's fixed clock, which shows that the transport stamps the path with
  // the clock it was given.
  EXPECT_EQ(verified[0].path.verifiedAt, 42.5);
  bool described = false;
  for (const auto& e : eventsOf(TransportEvent::Kind::diagnostic))
    if (e.line.rfind("selected pair (diagnostic): udp host 127.0.0.1:", 0) == 0) described = true;
  EXPECT_TRUE(described);
  for (const auto& e : eventsOf(TransportEvent::Kind::localCandidate)) {
    auto parsed = ParsedCandidate::parse(e.candidate);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->address, "127.0.0.1");
    EXPECT_FALSE(e.sdpMid.empty());
  }

  std::int64_t ts = 1'000'000'000;
  ASSERT_TRUE(pumpUntil([&] {
    ts += 16'666'667;
    await(transport_->pushFrameWithLease(frame(ts, kPeer.generation, 640, 360), lease.request(), 1));
    return far.framesReceived() >= 10;
  }));
  EXPECT_EQ(far.lastSize(), (std::pair<int, int>(640, 360)));

  // The codec on the wire is the one the far side allowed.
  auto report = await(transport_->statisticsSnapshot());
  ASSERT_TRUE(report);
  bool codecSeen = false;
  // Looks for one codec entry that matches and ignores the others, since a report may also list
  // formats other than the video codec. The type is read as text without a check because
  // flattening gives each entry one.
  for (const auto& [id, entry] : *report) {
    auto type = entry.find("type");
    auto mime = entry.find("mimeType");
    if (type != entry.end() && std::get<std::string>(type->second) == "codec" && mime != entry.end() &&
        std::get<std::string>(mime->second) == "video/" + GetParam())
      codecSeen = true;
  }
  EXPECT_TRUE(codecSeen);
  auto path = await(transport_->selectedPathSnapshot());
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->pairId.empty());
  EXPECT_EQ(path->localAddress, "127.0.0.1");

  // The far side opened the ordered "input" channel; its messages come out as events.
  ASSERT_TRUE(pumpUntil([&] { return far.sendInput("{\"type\":\"input\"}"); }));
  EXPECT_EQ(far.label(), "input");
  EXPECT_TRUE(far.ordered());
  ASSERT_TRUE(pumpUntil([&] { return !eventsOf(TransportEvent::Kind::inputMessage).empty(); }));
  auto input = eventsOf(TransportEvent::Kind::inputMessage)[0];
  EXPECT_EQ(std::string(input.payload.begin(), input.payload.end()), "{\"type\":\"input\"}");
  EXPECT_EQ(input.peer, kPeer);

  await(transport_->close());
  EXPECT_FALSE(await(transport_->mediaReady()));
  EXPECT_EQ(eventsOf(TransportEvent::Kind::closed).size(), 1u);
  EXPECT_EQ(await(transport_->statisticsSnapshot()), std::nullopt);
  // Nothing of the old connection is reported after close.
  const auto count = events_.size();
  // The result is ignored because the channel may be closed on this side already. What matters is
  // that during the following second neither this message nor a state change of the old connection
  // adds an event.
  far.sendInput("late");
  pumpUntil([] { return false; }, 1s);
  EXPECT_EQ(events_.size(), count);
}

// The encoding limits, the degradation preference and the content hint are what the
// library holds after the answer, not merely what was asked for; and the encoder in
// use is the one this transport chose for the codec.
TEST_P(CodecTest, SenderSettingsReadBackFromTheLibraryAfterTheAnswer) {
  QUAVEL_REQUIRE_OR_SKIP(loopbackUsable(), "loopback network");
  FarPeer far(GetParam());
  TestLease lease;
  const auto tuning = TransportTuning::application();
  EXPECT_FALSE(await(transport_->senderSettingsForTesting()).has_value()) << "no session yet";
  await(transport_->prepare(kPeer, policy_));
  // Read between prepare and the answer: the content hint belongs to the track and is there from
  // the start, while the degradation preference comes with the answer.
  auto before = await(transport_->senderSettingsForTesting());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->contentHint, "text");
  EXPECT_NE(before->degradationPreference, "maintain-resolution") << "set with the answer, not before";

  connect(far);
  auto after = await(transport_->senderSettingsForTesting());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->encodings.size(), 1u);
  // The estimate starts at 10 Mbit/s, below the floor: the minimum starts at half of it.
  EXPECT_EQ(after->encodings[0].minBitrateBps, std::optional<int>(5'000'000));
  EXPECT_EQ(after->encodings[0].maxBitrateBps, std::optional<int>(static_cast<int>(tuning.maxBitrateBps)));
  EXPECT_EQ(after->encodings[0].maxFramerate, std::optional<double>(static_cast<double>(tuning.framesPerSecond)));
  EXPECT_EQ(after->degradationPreference, "maintain-resolution");
  EXPECT_EQ(after->contentHint, "text");

  std::int64_t ts = 1'000'000'000;
  ASSERT_TRUE(pumpUntil([&] {
    ts += 16'666'667;
    await(transport_->pushFrameWithLease(frame(ts, kPeer.generation, 640, 360), lease.request(), 1));
    return far.framesReceived() >= 5;
  }));
  std::string implementation;
  // The encoder's name may be absent until it has produced something, so the report is read again
  // until the outgoing entry carries one.
  ASSERT_TRUE(pumpUntil([&] {
    auto report = await(transport_->statisticsSnapshot());
    if (!report) return false;
    for (const auto& [id, entry] : *report) {
      auto type = entry.find("type");
      auto name = entry.find("encoderImplementation");
      if (type != entry.end() && std::get<std::string>(type->second) == "outbound-rtp" && name != entry.end())
        implementation = std::get<std::string>(name->second);
    }
    return !implementation.empty();
  }));
  EXPECT_EQ(implementation, GetParam() == "H264" ? "x264" : "libvpx");

  // On a good link the first probes take the estimate past the floor, and the
  // floor is the encoding's minimum again. A loaded machine can lose those probes;
  // a static picture then never lifts the estimate, and the minimum must stay below
  // the floor with it: the library's own estimate tells which of the two happened.
  const std::optional<int> floor(static_cast<int>(tuning.minBitrateBps));
  // Keeps sending frames while it waits, because the estimate needs traffic to grow. The result is
  // kept and not asserted, as staying below the floor for 15 s is also a valid outcome and is
  // judged separately.
  const bool floorBack = pumpUntil([&] {
    ts += 16'666'667;
    await(transport_->pushFrameWithLease(frame(ts, kPeer.generation, 640, 360), lease.request(), 1));
    after = await(transport_->senderSettingsForTesting());
    return after && after->encodings[0].minBitrateBps == floor;
  }, 15s);
  // The slow case: the minimum may be under the floor only if the library's own estimate is too.
  // An estimate at or above the floor with a lower minimum would mean that the transport stopped
  // following it.
  if (!floorBack) {
    ASSERT_TRUE(after);
    EXPECT_LT(after->encodings[0].minBitrateBps.value_or(-1), *floor);
    auto report = await(transport_->statisticsSnapshot());
    ASSERT_TRUE(report);
    std::optional<double> estimate;
    for (const auto& [id, entry] : *report) {
      auto type = entry.find("type");
      auto pairId = entry.find("selectedCandidatePairId");
      if (type == entry.end() || std::get<std::string>(type->second) != "transport" || pairId == entry.end()) continue;
      auto pair = report->find(std::get<std::string>(pairId->second));
      if (pair == report->end()) continue;
      auto rate = pair->second.find("availableOutgoingBitrate");
      if (rate == pair->second.end()) continue;
      if (const double* bps = std::get_if<double>(&rate->second)) estimate = *bps;
    }
    ASSERT_TRUE(estimate) << "the library reports no estimate";
    EXPECT_LT(*estimate, static_cast<double>(*floor))
        << "the estimate reached the floor but the minimum stayed at " << after->encodings[0].minBitrateBps.value_or(-1);
  }
}

// A frame converted by its producer reaches the far side from its I420 planes, as
// they are; the BGRA pixels are not converted again.
TEST_P(CodecTest, ConvertedFramesAreEncodedFromTheirPlanes) {
  QUAVEL_REQUIRE_OR_SKIP(loopbackUsable(), "loopback network");
  FarPeer far(GetParam());
  TestLease lease;
  await(transport_->prepare(kPeer, policy_));
  connect(far);
  std::int64_t ts = 1'000'000'000;
  ASSERT_TRUE(pumpUntil([&] {
    ts += 16'666'667;
    // A new buffer for each frame, with BGRA and planes that deliberately disagree. A decoded luma
    // near 200 can then come only from the planes.
    CapturedFrame f{std::make_shared<ConvertedPixelBuffer>(640, 360), ts, kPeer.generation};
    await(transport_->pushFrameWithLease(std::move(f), lease.request(), 1));
    return far.framesReceived() >= 10;
  }));
  EXPECT_EQ(far.lastSize(), (std::pair<int, int>(640, 360)));
  // The margin of 6 allows for lossy coding and is far smaller than the distance to black.
  EXPECT_NEAR(far.centreLuma(), 200, 6) << "decoded from the planes (black BGRA would give 16)";
}

// The parameterized tests are combined with these values when the program starts, so the cases
// defined further down run with both codecs as well.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::Values("H264", "VP8"));

TEST_F(TransportFixture, DroppingTheTransportClosesItsConnection) {
  QUAVEL_REQUIRE_OR_SKIP(loopbackUsable(), "loopback network");
  FarPeer far;
  await(transport_->prepare(kPeer, policy_));
  connect(far);
  // Makes sure the far side has an open channel before the drop; otherwise its later report of a
  // closed channel could not be reached.
  ASSERT_TRUE(pumpUntil([&] { return far.sendInput("x"); }));
  std::weak_ptr<WebRTCTransport> weak = transport_;
  transport_.reset();
  // Work already queued on the strand may hold the transport for a moment, so it is run before the
  // weak pointer is checked. A reference kept in a library callback would keep it alive and fail
  // the test.
  drain();
  EXPECT_TRUE(weak.expired()) << "nothing of the library holds the transport";
  EXPECT_TRUE(pumpUntil([&] { return far.channelClosed(); })) << "the far side saw the connection end";
}

// Statistics given to the transport decide what the connected snapshot reports.
class FixedStatistics final : public TransportStatisticsSource {
 public:
  // Returns the same report on each read and counts the reads, so a test can tell whether the
  // transport has asked again.
  explicit FixedStatistics(StatsReport r) : report_(std::move(r)) {}
  asio::awaitable<StatsReport> statistics() override {
    ++reads;
    co_return report_;
  }
  int reads = 0;

 private:
  StatsReport report_;
};

TEST_F(TransportFixture, ConnectionStateRules) {
  // A transport entry that names no selected pair: the snapshot finds nothing to verify and has to
  // keep trying until the connection goes down.
  auto stats = std::make_shared<FixedStatistics>(StatsReport{{"T", {{"type", "transport"}}}});
  transport_ = WebRTCTransport::create(io_.get_executor(), factory_, TransportTuning::application(),
                                       std::make_shared<SystemMDNSResolver>(), nullptr, stats,
                                       [this](const TransportEvent& e) { events_.push_back(e); });
  await(transport_->prepare(kPeer, policy_));
  const auto epoch = await(transport_->epochForTesting());
  // Posts the state to the strand as the library's callbacks would and runs it before returning.
  // An epoch of 0 stands for the current session, so only a test of foreign epochs passes one.
  auto onStrand = [&](int state, std::uint64_t seq, std::uint64_t ep = 0) {
    auto t = transport_;
    asio::post(t->strand(), [t, state, seq, ep, epoch] { t->handleConnectionState(state, seq, ep ? ep : epoch); });
    drain();
  };
  // Sequence numbers far above the library's own keep its real callbacks out of the way.
  onStrand(1, 100);  // connecting before connected: nothing
  EXPECT_TRUE(eventsOf(TransportEvent::Kind::pathBlocked).empty());
  // Sequence 102 is handled before 101, as callbacks posted from different threads might be. The
  // older one says connecting and would take the ready state away if it were applied.
  onStrand(2, 102);
  onStrand(1, 101);  // late: dropped
  EXPECT_TRUE(await(transport_->mediaReady()));
  EXPECT_EQ(eventsOf(TransportEvent::Kind::connected).size(), 1u);
  EXPECT_GE(stats->reads, 1) << "the snapshot starts at the first connected state";
  // Leaving the connected state blocks the path and reports the reason once. It also ends the
  // retries of the snapshot, which then logs why it found no pair.
  onStrand(3, 103);
  EXPECT_FALSE(await(transport_->mediaReady()));
  ASSERT_EQ(eventsOf(TransportEvent::Kind::pathBlocked).size(), 1u);
  EXPECT_EQ(eventsOf(TransportEvent::Kind::pathBlocked)[0].reason, "connection state disconnected");
  // Without a pair the reads stop once the connection is down, and the reason is logged once.
  ASSERT_TRUE(pumpUntil([&] {
    return hasDiagnostic("selected pair (diagnostic): unparsed - transport has no selectedCandidatePairId; media "
                         "continues (libwebrtc owns the path)");
  }));
  const int reads = stats->reads;
  // Coming back announces the connection a second time but starts no new snapshot, so the read
  // count stays where it was.
  onStrand(2, 104);
  EXPECT_EQ(eventsOf(TransportEvent::Kind::connected).size(), 2u);
  EXPECT_EQ(stats->reads, reads) << "one snapshot per session";
  onStrand(0, 105);
  EXPECT_EQ(eventsOf(TransportEvent::Kind::pathBlocked).back().reason, "connection state new");
  onStrand(9, 106);  // not connected any more: an unknown state says nothing
  EXPECT_EQ(eventsOf(TransportEvent::Kind::pathBlocked).size(), 2u);
  // The sequence number is newer than all before, so only the foreign epoch can be the cause of
  // the silence.
  onStrand(4, 107, epoch + 5);  // another epoch: dropped
  EXPECT_EQ(eventsOf(TransportEvent::Kind::pathBlocked).size(), 2u);
  int snapshots = 0;
  for (const auto& e : eventsOf(TransportEvent::Kind::diagnostic))
    if (e.line.rfind("selected pair (diagnostic)", 0) == 0) ++snapshots;
  EXPECT_EQ(snapshots, 1);

  // Input: only "input" and at most 64 KiB.
  auto input = [&](std::size_t size, std::string label) {
    auto t = transport_;
    asio::post(t->strand(), [t, size, label, epoch] { t->handleInput(std::vector<std::uint8_t>(size, 'a'), label, epoch); });
    drain();
  };
  // Exactly 64 KiB passes, one byte more is dropped, and so is a small message on a channel with
  // another label. One event remains from the three.
  input(65536, "input");
  input(65537, "input");
  input(10, "other");
  ASSERT_EQ(eventsOf(TransportEvent::Kind::inputMessage).size(), 1u);
  EXPECT_EQ(eventsOf(TransportEvent::Kind::inputMessage)[0].payload.size(), 65536u);

  auto t = transport_;
  asio::post(t->strand(), [t, epoch] {
    t->handleSelectedPairChanged("candidate:1 1 udp 1 127.0.0.1 5 typ host ufrag abcd network-id 1",
                                 "candidate:2 1 udp 1 127.0.0.1 6 typ host ufrag efgh", "remote candidate generation maybe changed", epoch);
  });
  drain();
  ASSERT_EQ(eventsOf(TransportEvent::Kind::selectedPairChanged).size(), 1u);
  auto changed = eventsOf(TransportEvent::Kind::selectedPairChanged)[0];
  // The credential after "ufrag" is cut out together with its keyword wherever it stands, while
  // what follows it, such as the network id, is kept.
  EXPECT_EQ(changed.local, "candidate:1 1 udp 1 127.0.0.1 5 typ host network-id 1");
  EXPECT_EQ(changed.remote, "candidate:2 1 udp 1 127.0.0.1 6 typ host");
  EXPECT_EQ(changed.reason, "remote candidate generation maybe changed");

  // After close nothing of the old session is reported.
  await(transport_->close());
  const auto count = events_.size();
  onStrand(4, 200);
  input(5, "input");
  EXPECT_EQ(events_.size(), count);
}

TEST_F(TransportFixture, LocalCandidatesAreAdmittedByThePolicy) {
  class Names final : public MDNSResolving {
   public:
    // Answers without the network: one name leads to an address the policy admits, and any other
    // name resolves to nothing. The two named candidates below then differ only in the result of
    // the lookup.
    asio::awaitable<std::vector<std::string>> resolve(std::string name) override {
      if (name == "mac.local") co_return std::vector<std::string>{"127.0.0.1"};
      co_return std::vector<std::string>{};
    }
  };
  transport_ = WebRTCTransport::create(io_.get_executor(), factory_, TransportTuning::application(),
                                       std::make_shared<Names>(), nullptr, nullptr,
                                       [this](const TransportEvent& e) { events_.push_back(e); });
  await(transport_->prepare(kPeer, policy_));
  const auto epoch = await(transport_->epochForTesting());
  struct Case {
    std::string sdp;
    std::string mid;
    bool admitted;
  };
  // The refused lines each break one rule: a name without an address, TCP, the types srflx and
  // prflx, an address outside the policy, an empty mid and unreadable text. The first two lines
  // satisfy them all.
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0", "0", true},
      {"candidate:2 1 udp 2122260223 mac.local 50001 typ host generation 0", "0", true},
      {"candidate:3 1 udp 2122260223 other.local 50002 typ host generation 0", "0", false},
      {"candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype passive", "0", false},
      {"candidate:5 1 udp 1 127.0.0.1 50003 typ srflx raddr 0.0.0.0 rport 0", "0", false},
      {"candidate:6 1 udp 1 127.0.0.1 50004 typ prflx", "0", false},
      {"candidate:7 1 udp 2122260223 10.9.9.9 50005 typ host", "0", false},
      {"candidate:8 1 udp 2122260223 127.0.0.1 50006 typ host", "", false},
      {"unreadable", "0", false},
  };
  auto t = transport_;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    asio::post(t->strand(), [t, c, epoch] { t->handleLocalCandidate(c.sdp, c.mid, 0, epoch); });
    if (c.admitted) want.push_back(c.sdp);
  }
  asio::post(t->strand(), [t, epoch] {
    t->handleLocalCandidate("candidate:9 1 udp 2122260223 127.0.0.1 50007 typ host", "0", 0, epoch + 1);
  });
  // Admission may wait for a name lookup, and a refusal leaves no event to wait for, so the test
  // gives all candidates one second.
  pumpUntil([] { return false; }, 1s);
  std::vector<std::string> got;
  for (const auto& e : eventsOf(TransportEvent::Kind::localCandidate))
    if (e.candidate.find(" 5000") != std::string::npos) got.push_back(e.candidate);  // not the library's own
  // The named candidate can finish after or before the plain one, so the order of arrival is not
  // fixed. The expected list is already in sorted order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quavel

namespace quavel {
namespace {

// The frame path under a real session gate: leases granted while the browser's
// health answer is fresh, refused once the gate has moved on.
TEST_F(TransportFixture, FramesPassOnlyUnderTheGatesMediaLease) {
  QUAVEL_REQUIRE_OR_SKIP(loopbackUsable(), "loopback network");
  // Pairing and gate are given the same clock as a function, so their times can be compared with
  // each other.
  auto uptime = [] { return SystemRuntimeClock().now(); };
  Pairing pairing(uptime(), [] { return std::string("123456"); }, [] { return std::string("token-1"); });
  auto gate = SessionGate::create(io_.get_executor(), std::move(pairing), uptime);
  const std::string token = await(gate->pair("123456"));
  const PeerContext peer = await(gate->reservePeer(token));
  await(gate->peerConnected(peer));
  await(gate->setPermissions(true));
  std::uint64_t seq = 0;
  // Builds a message that belongs to the reserved peer and raises the sequence number each time,
  // so messages reach the gate in rising order.
  auto message = [&](ClientMessageType type) {
    ClientMessage m;
    m.type = type;
    m.sessionId = peer.sessionId;
    m.peerId = peer.peerId;
    m.generation = peer.generation;
    m.seq = ++seq;
    return m;
  };
  ClientMessage viewport = message(ClientMessageType::viewport);
  viewport.widthCSS = 640;
  viewport.heightCSS = 360;
  viewport.dpr = 1;
  await(gate->receiveControl(viewport));
  await(gate->setGeometryGeneration(1));
  // Plays the browser's part of the health check: it fetches a challenge, returns its nonce and
  // reports the page as visible. This is what the media lease depends on.
  auto acknowledge = [&] {
    HealthChallenge c = await(gate->issueChallenge());
    ClientMessage health = message(ClientMessageType::health);
    health.nonce = c.nonce;
    health.visible = true;
    await(gate->receiveControl(health));
  };

  FarPeer far;
  await(transport_->prepare(peer, policy_));
  connect(far, peer);
  // The gate's epoch, which is separate from the transport's own session epoch. It is read once
  // the peer is set up and passed with each push.
  const std::uint64_t epoch = await(gate->currentEpoch());

  acknowledge();
  std::int64_t ts = 1'000'000'000;
  ASSERT_TRUE(pumpUntil([&] {
    // Renewed before each frame, because the loop can last longer than one health answer stays
    // fresh.
    acknowledge();
    ts += 16'666'667;
    await(transport_->pushFrame(frame(ts, peer.generation), gate, epoch));
    return far.framesReceived() >= 3;
  }));

  // An older gate epoch, and a gate whose peer has gone, give no lease.
  EXPECT_THROW(await(transport_->pushFrame(frame(ts + 1, peer.generation), gate, epoch + 1)), GateError);
  // The timestamps still rise with each attempt, so the transport's stale check cannot be the
  // cause and the refusals come from the gate step.
  await(gate->suspend());
  EXPECT_THROW(await(transport_->pushFrame(frame(ts + 2, peer.generation), gate, epoch)), GateError);
  // Without a gate there is no lease, so the frame is refused with the gate's error instead of
  // being sent unchecked.
  EXPECT_THROW(await(transport_->pushFrame(frame(ts + 3, peer.generation), nullptr, epoch)), GateError);
}

}  // namespace
}  // namespace quavel

namespace quavel {
namespace {

// Statistics that show the selected pair mid-check first, as the library does
// while it re-pings the pair, and settled afterwards.
class SettlingStatistics final : public TransportStatisticsSource {
 public:
  // The counter is raised while the report is built: reads one and two see 0 and 1 and show the
  // pair in progress, and the third sees 2 and shows it as succeeded.
  asio::awaitable<StatsReport> statistics() override {
    StatsReport r{
        {"T", {{"type", "transport"}, {"selectedCandidatePairId", "P"}}},
        {"P", {{"type", "candidate-pair"}, {"state", reads++ < 2 ? "in-progress" : "succeeded"}, {"writable", 1.0},
               {"localCandidateId", "L"}, {"remoteCandidateId", "R"}}},
        {"L", {{"type", "local-candidate"}, {"address", "192.168.2.1"}, {"port", 50000.0}, {"protocol", "udp"},
               {"candidateType", "host"}}},
        {"R", {{"type", "remote-candidate"}, {"address", "192.168.2.20"}, {"port", 61000.0}, {"protocol", "udp"},
               {"candidateType", "prflx"}}},
    };
    co_return r;
  }
  int reads = 0;
};

TEST_F(TransportFixture, ConnectedSnapshotWaitsOutAPairMidCheck) {
  auto stats = std::make_shared<SettlingStatistics>();
  transport_ = WebRTCTransport::create(io_.get_executor(), factory_, TransportTuning::application(),
                                       std::make_shared<SystemMDNSResolver>(), [] { return 7.25; }, stats,
                                       [this](const TransportEvent& e) { events_.push_back(e); });
  await(transport_->prepare(kPeer, policy_));
  const auto epoch = await(transport_->epochForTesting());
  auto t = transport_;
  // No far peer is needed here: the state is injected and the statistics are scripted, so only the
  // snapshot's own logic is exercised.
  asio::post(t->strand(), [t, epoch] { t->handleConnectionState(2, 100, epoch); });
  ASSERT_TRUE(pumpUntil([&] { return !eventsOf(TransportEvent::Kind::pathVerified).empty(); }));
  // Two reads met the unfinished check and the third one settled it. More would mean that the
  // snapshot went on after success, fewer that it accepted an unfinished pair.
  EXPECT_EQ(stats->reads, 3);
  // The remote end is of type prflx, which the candidate checks refuse when it is signalled. The
  // snapshot reports it, since it describes the path the library has chosen.
  EXPECT_EQ(eventsOf(TransportEvent::Kind::pathVerified)[0].path,
            (SelectedPath{"P", "192.168.2.1", 50000, "192.168.2.20", 61000, 7.25}));
  EXPECT_TRUE(hasDiagnostic("selected pair (diagnostic): udp host 192.168.2.1:50000 -> prflx 192.168.2.20:61000"));
  for (const auto& e : eventsOf(TransportEvent::Kind::diagnostic))
    EXPECT_EQ(e.line.find("unparsed"), std::string::npos) << "a pair found late is not a failure";
}

}  // namespace
}  // namespace quavel

namespace quavel {
namespace {

// The bandwidth estimate the transport reads, as the test sets it.
class ScriptedEstimate final : public TransportStatisticsSource {
 public:
  asio::awaitable<StatsReport> statistics() override {
    ++reads;
    StatsReport r{
        {"T", {{"type", "transport"}, {"selectedCandidatePairId", "P"}}},
        {"P", {{"type", "candidate-pair"}, {"state", "succeeded"}, {"writable", 1.0}, {"localCandidateId", "L"},
               {"remoteCandidateId", "R"}}},
        {"L", {{"type", "local-candidate"}, {"address", "127.0.0.1"}, {"port", 50000.0}, {"protocol", "udp"},
               {"candidateType", "host"}}},
        {"R", {{"type", "remote-candidate"}, {"address", "127.0.0.1"}, {"port", 50001.0}, {"protocol", "udp"},
               {"candidateType", "host"}}},
    };
    // With no estimate set, the key is missing from the report altogether. That is the "not known
    // yet" case, which the transport has to tell apart from a low rate.
    if (estimate) r["P"]["availableOutgoingBitrate"] = *estimate;
    co_return r;
  }
  std::optional<double> estimate;
  int reads = 0;
};

// The encodings' minimum as the library holds it follows the estimate the
// transport reads: down below the floor, back once the estimate reaches it, and
// nothing more is read once the session is closed.
TEST_F(TransportFixture, EncodingMinimumFollowsTheEstimateItReads) {
  QUAVEL_REQUIRE_OR_SKIP(loopbackUsable(), "loopback network");
  auto stats = std::make_shared<ScriptedEstimate>();
  transport_ = WebRTCTransport::create(io_.get_executor(), factory_, TransportTuning::application(),
                                       std::make_shared<SystemMDNSResolver>(), nullptr, stats,
                                       [this](const TransportEvent& e) { events_.push_back(e); });
  FarPeer far;
  await(transport_->prepare(kPeer, policy_));
  connect(far);
  // Gives nothing unless there is exactly one encoding, so a missing or additional encoding cannot
  // be mistaken for the expected value.
  auto minimum = [&] {
    auto settings = await(transport_->senderSettingsForTesting());
    return settings && settings->encodings.size() == 1 ? settings->encodings[0].minBitrateBps : std::nullopt;
  };
  // The start rate (10 Mbit/s) is below the floor, and nothing else is known yet.
  EXPECT_EQ(minimum(), std::optional<int>(5'000'000));
  const int before = stats->reads;
  // Two further reads show that reading repeats. The minimum must stay put meanwhile, because a
  // report without an estimate is no reason to change it.
  pumpUntil([&] { return stats->reads >= before + 2; }, 5s);
  EXPECT_GE(stats->reads, before + 2) << "the estimate is read while the session lasts";
  EXPECT_EQ(minimum(), std::optional<int>(5'000'000));

  // An estimate at the floor brings it back.
  stats->estimate = 45e6;
  EXPECT_TRUE(pumpUntil([&] { return minimum() == std::optional<int>(30'000'000); }, 10s)) << minimum().value_or(-1);
  EXPECT_TRUE(hasDiagnostic("encoding minimum 30.0 Mbit/s (bandwidth estimate 45.0 Mbit/s)"));

  // Below the floor of 30 Mbit/s the minimum is half of the estimate: 12 gives 6, and 4 further
  // down gives 2. At or above the floor it is the floor itself, so both 45 and 31 give 30.
  stats->estimate = 12e6;
  EXPECT_TRUE(pumpUntil([&] { return minimum() == std::optional<int>(6'000'000); }, 10s)) << minimum().value_or(-1);
  EXPECT_TRUE(hasDiagnostic("encoding minimum 6.0 Mbit/s (bandwidth estimate 12.0 Mbit/s, below the floor of 30.0 Mbit/s)"));
  stats->estimate = 4e6;
  EXPECT_TRUE(pumpUntil([&] { return minimum() == std::optional<int>(2'000'000); }, 10s)) << minimum().value_or(-1);

  stats->estimate = 31e6;
  EXPECT_TRUE(pumpUntil([&] { return minimum() == std::optional<int>(30'000'000); }, 10s)) << minimum().value_or(-1);
  auto settings = await(transport_->senderSettingsForTesting());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->encodings[0].maxBitrateBps, std::optional<int>(100'000'000)) << "the maximum is left alone";
  EXPECT_EQ(settings->degradationPreference, "maintain-resolution");

  // The count is taken after close and must hold for a full second, longer than a reader that
  // missed the end of the session is likely to stay quiet.
  await(transport_->close());
  const int reads = stats->reads;
  pumpUntil([] { return false; }, 1s);
  EXPECT_EQ(stats->reads, reads);
}

}  // namespace
}  // namespace quavel

namespace quavel {
namespace {

// A child process of the test with a pipe on its standard input (vde_switch and
// wirefilter read commands there and end at its end of file).
struct Child {
  // A value of -1 means there is no process to wait for, and -1 in the field below means the pipe
  // is closed. Both are reset by stop, so calling it twice does no harm.
  pid_t pid = -1;
  int input = -1;

  static Child start(const std::vector<std::string>& argv, const std::string& log) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of children started later. A write end inherited by
    // another child would hold the pipe open, and this one would not see the end of its input.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 0 does not carry the close-on-exec flag, so the read end survives
    // there in the child while the original is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    // Opened for appending, because several children write to the same log file. Standard error is
    // then directed to the same place.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child child;
    // The call returns an error number and leaves the pid unspecified on failure, so the pid is
    // set back to -1 explicitly.
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copy of the read end, which leaves the child as the only reader.
    close(pipeFds[0]);
    child.input = pipeFds[1];
    return child;
  }
  void send(const std::string& line) const {
    if (input >= 0) (void)!write(input, line.data(), line.size());
  }
  // Ends the child in steps: the closed input lets programs that read commands finish, then
  // SIGTERM asks, and after 300 waits of 10 ms, about 3 s, SIGKILL forces it. Each way out
  // collects the exit status, so no zombie stays behind.
  void stop() {
    if (input >= 0) close(input);
    input = -1;
    // This check matters beyond saving work: kill with -1 would signal every process the test may
    // signal, and with 0 its whole process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Waits for the command and returns its exit code; -1 covers both a command that could not be
// started and one ended by a signal. Callers compare with 0 only.
int run(const std::vector<std::string>& argv) {
  Child child = Child::start(argv, "/dev/null");
  if (child.pid <= 0) return -1;
  close(child.input);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool executable(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// A second network namespace joined to the test's own by a VDE link that
// wirefilter shapes (this kernel has no netem): a switch with a tap device on
// each side, the filter between the switches. The far peer's sockets live in the
// far namespace, the transport's in the test's.
class ShapedLink {
 public:
  static constexpr const char* hostAddress = "10.79.0.1";
  static constexpr const char* farAddress = "10.79.0.2";

  // Looks for the tools and rights beforehand, so a machine without them skips the test. Once this
  // holds, a link that cannot be built is a failure.
  static bool available() {
    return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0 && executable("vde_switch") &&
           executable("wirefilter") && executable("nsenter") && executable("unshare") && executable("ip");
  }

  // Nothing when the link could not be built; `why` says where it stopped.
  static std::unique_ptr<ShapedLink> open(std::int64_t bytesPerSecond, std::string& why) {
    // Uses new because the constructor is private and out of reach for make_unique. If building
    // stops halfway, the unique_ptr destroys the object, and its destructor ends the children
    // started so far.
    std::unique_ptr<ShapedLink> link(new ShapedLink);
    if (!link->build(bytesPerSecond, why)) return nullptr;
    return link;
  }
  // Takes things down against the order of building: the filter between the switches first, then
  // the switches, and last the process that keeps the far namespace. The folder with their control
  // sockets goes at the end, and an error there is ignored since a destructor must not throw.
  ~ShapedLink() {
    filter_.stop();
    far_.stop();
    near_.stop();
    holder_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Bytes per second in both directions; 0 lifts the limit.
  void setBandwidth(std::int64_t bytesPerSecond) { filter_.send("bandwidth " + std::to_string(bytesPerSecond) + "\n"); }

  // Runs `make` on a thread inside the far namespace: the threads it starts (the
  // library's) stay there.
  template <class F>
  auto inFarNamespace(F make) -> decltype(make()) {
    // Stays at its default value when the namespace cannot be entered, so callers must check the
    // result; with a unique_ptr that is null.
    decltype(make()) made;
    // Joining a network namespace affects the calling thread alone. A short-lived thread does it
    // here, so the test's own thread and the transport stay where they are, and threads started
    // inside inherit the far side.
    std::thread([&] {
      int ns = ::open(("/proc/" + std::to_string(holder_.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        if (ns >= 0) close(ns);
        return;
      }
      close(ns);
      made = make();
    }).join();
    return made;
  }

 private:
  ShapedLink() = default;

  // Prefixes a command so that it runs in the holder's network namespace but keeps the shared file
  // system. It needs the holder process to be alive.
  std::vector<std::string> inFar(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(holder_.pid), "-n"});
    return argv;
  }

  // Each step waits for evidence that the one before has taken effect, since the helpers start in
  // the background. On failure the comma expression sets the reason and returns false, and the
  // destructor cleans up.
  bool build(std::int64_t bytesPerSecond, std::string& why) {
    char pattern[] = "/tmp/quavel-link-XXXXXX";
    if (!mkdtemp(pattern)) return why = "no folder", false;
    dir_ = pattern;
    const std::string log = dir_ + "/log";
    // Sleeps forever just to keep the new namespace in existence. The tool replaces itself with
    // the sleeping program, so the child's pid remains the one to enter.
    holder_ = Child::start({"unshare", "-n", "sleep", "infinity"}, log);
    auto nsOf = [](const std::string& pid) {
      std::error_code e;
      return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", e).string();
    };
    bool separate = false;
    for (int i = 0; i < 200 && holder_.pid > 0 && !separate; ++i) {
      // The link text identifies the namespace and differs from the test's own once the child has
      // moved. A process that has gone gives an empty text, which differs too, so that case is
      // excluded.
      separate = nsOf(std::to_string(holder_.pid)) != nsOf("self") && !nsOf(std::to_string(holder_.pid)).empty();
      if (!separate) std::this_thread::sleep_for(10ms);
    }
    if (!separate) return why = "no far namespace", false;
    near_ = Child::start({"vde_switch", "-s", dir_ + "/a", "-t", "qvla"}, log);
    // The switch is started in the far namespace, so its tap device appears there. Its control
    // folder is in the common file system, which lets the filter join both switches from one side.
    far_ = Child::start(inFar({"vde_switch", "-s", dir_ + "/b", "-t", "qvlb"}), log);
    bool switches = false;
    for (int i = 0; i < 300 && !switches; ++i) {
      switches = std::filesystem::exists(dir_ + "/a/ctl") && std::filesystem::exists(dir_ + "/b/ctl");
      if (!switches) std::this_thread::sleep_for(10ms);
    }
    if (!switches) return why = "the VDE switches did not start", false;
    // 5 ms each way and a 100 kB queue, as a congested Wi-Fi link might have.
    filter_ = Child::start({"wirefilter", "-v", dir_ + "/a:" + dir_ + "/b", "-b", std::to_string(bytesPerSecond),
                            "-d", "5", "-c", "100000"},
                           log);
    bool taps = false;
    // Tries for about 3 s: the devices appear some time after the switches start, and assigning an
    // address before that would fail.
    for (int i = 0; i < 300 && !taps; ++i) {
      taps = run({"ip", "link", "show", "qvla"}) == 0 && run(inFar({"ip", "link", "show", "qvlb"})) == 0;
      if (!taps) std::this_thread::sleep_for(10ms);
    }
    if (!taps) return why = "the tap devices did not appear", false;
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "addr", "add", std::string(hostAddress) + "/24", "dev", "qvla"},
        {"ip", "link", "set", "qvla", "up"},
        inFar({"ip", "link", "set", "lo", "up"}),
        inFar({"ip", "addr", "add", std::string(farAddress) + "/24", "dev", "qvlb"}),
        inFar({"ip", "link", "set", "qvlb", "up"}),
        inFar({"ip", "route", "add", "default", "dev", "qvlb"}),
    };
    // Run in the order listed, stopping at the first failure. The far device gets its address and
    // is brought up before the default route, because a route through a device that is down is
    // refused.
    for (const auto& command : setup)
      if (run(command) != 0) return why = "command failed: " + command.back(), false;
    return true;
  }

  std::string dir_;
  Child holder_, near_, far_, filter_;
};

// Over a link thinner than the floor, with a picture that asks for more than the
// link carries, the encoder's target as the library reports it follows the
// bandwidth estimate below the floor; once the link opens up and the estimate
// reaches the floor again, the floor is back in the encoding and in the target.
TEST_P(CodecTest, EncoderFollowsTheEstimateBelowTheFloorOverAThinLink) {
  QUAVEL_REQUIRE_OR_SKIP(ShapedLink::available(), "root, /dev/net/tun, vde_switch, wirefilter, nsenter, ip");
  std::string why;
  auto link = ShapedLink::open(1'000'000, why);  // 8 Mbit/s
  ASSERT_TRUE(link) << why;
  // Plain options leave out loopback, so the far peer gathers on its tap device. Creating the
  // factory on that thread puts the library's network thread into the far namespace.
  auto far = link->inFarNamespace([&] { return std::make_unique<FarPeer>(GetParam(), WebRTCFactoryOptions{}); });
  ASSERT_TRUE(far);
  const LocalCandidatePolicy policy{{ShapedLink::hostAddress}, {ShapedLink::farAddress}};
  await(transport_->prepare(kPeer, policy));
  connect(*far);
  const std::int64_t floor = TransportTuning::application().minBitrateBps;

  // Noise: no two frames alike, more bits than the link carries at any quality.
  std::vector<PixelBufferRef> noise;
  // The fixed seed makes the noise the same in each run. Eight pictures are prepared in advance
  // and sent in turn, so generating them does not disturb the pace of sending.
  std::mt19937 random(7);
  for (int i = 0; i < 8; ++i) {
    auto buffer = std::make_shared<HeapPixelBuffer>(640, 360);
    std::generate(buffer->pixels(), buffer->pixels() + buffer->byteSize(), [&] { return std::uint8_t(random()); });
    noise.push_back(buffer);
  }
  TestLease lease;
  std::int64_t ts = 1'000'000'000;
  int sent = 0;
  auto nextFrame = [&] {
    // Thirty frames a second: the timestamp moves on by 33.3 ms, and the pump below runs for 28
    // ms, which leaves about 5 ms for the push and the reads.
    ts += 33'333'333;
    await(transport_->pushFrameWithLease(CapturedFrame{noise[sent++ % noise.size()], ts, kPeer.generation},
                                         lease.request(), 1));
    io_.restart();
    io_.run_for(28ms);
  };
  SendingRates rates;
  std::optional<int> minimum;
  // Takes the library's rates and the sender's minimum close together, since the conditions
  // compare them. A value that is missing becomes empty here and does not keep its earlier
  // reading.
  auto read = [&] {
    auto report = await(transport_->statisticsSnapshot());
    rates = report ? sendingRates(*report) : SendingRates{};
    auto settings = await(transport_->senderSettingsForTesting());
    minimum = settings && !settings->encodings.empty() ? settings->encodings[0].minBitrateBps : std::nullopt;
  };
  auto describe = [&] {
    std::ostringstream out;
    out << "estimate " << rates.estimate.value_or(-1) << ", target " << rates.target.value_or(-1) << ", minimum "
        << minimum.value_or(-1) << ", frames received " << far->framesReceived();
    return out.str();
  };

  const auto until = [&](auto holds, std::chrono::seconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      nextFrame();
      // Reads on every eighth frame, roughly four times a second, so statistics do not slow the
      // sending down. The first read comes after the first frame.
      if (i % 8 == 0) {
        read();
        if (holds()) return true;
      }
    }
    return false;
  };

  // Below the floor, and the picture gets through.
  ASSERT_TRUE(until([&] { return rates.estimate && *rates.estimate < floor && minimum && *minimum < floor &&
                               rates.target && *rates.target < floor && far->framesReceived() >= 30; },
                    60s))
      << describe();
  EXPECT_LE(*rates.target, *rates.estimate) << "the encoder follows the estimate: " << describe();
  // Twice the 8 Mbit/s the link carries: loose enough for an estimate that swings, but well under
  // the floor of 30 Mbit/s.
  EXPECT_LT(*rates.target, 16e6) << "near what the link carries: " << describe();
  const int receivedThin = far->framesReceived();

  // Lifting the limit is the only change, so the recovery that follows has to come from the
  // transport noticing a rising estimate.
  link->setBandwidth(0);
  ASSERT_TRUE(until([&] { return minimum == std::optional<int>(static_cast<int>(floor)) && rates.target &&
                               *rates.target >= floor; },
                    120s))
      << describe();
  EXPECT_GE(*rates.estimate, floor) << describe();
  EXPECT_GT(far->framesReceived(), receivedThin);
  bool lowered = false, restored = false;
  for (const auto& e : eventsOf(TransportEvent::Kind::diagnostic)) {
    // Searching backwards from position 0 is a test for the prefix. Both directions have to be in
    // the log: one line that names the floor as missed and one that gives the floor as the new
    // minimum.
    if (e.line.rfind("encoding minimum ", 0) != 0) continue;
    if (e.line.find("below the floor of 30.0 Mbit/s") != std::string::npos) lowered = true;
    if (e.line.rfind("encoding minimum 30.0 Mbit/s (bandwidth estimate ", 0) == 0) restored = true;
  }
  EXPECT_TRUE(lowered);
  EXPECT_TRUE(restored);
  // The transport is closed and the far peer released while the link still exists, so both ends
  // shut down over working devices.
  await(transport_->close());
  far.reset();
}

}  // namespace
}  // namespace quavel
