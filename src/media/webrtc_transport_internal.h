#pragma once
// libwebrtc side of the transport, shared by its source files and its tests only.
#ifndef DCHECK_ALWAYS_ON
#error "libwebrtc headers need DCHECK_ALWAYS_ON (link quavel_webrtc_flags)"
#endif

#include <api/peer_connection_interface.h>
#include <rtc_base/thread.h>

#include <memory>

#include "media/selected_path.h"
#include "media/webrtc_transport.h"

namespace quavel {

class WebRTCFactory {
 public:
  explicit WebRTCFactory(WebRTCFactoryOptions options);
  // Releases the factory first, then stops the threads it runs on.
  ~WebRTCFactory();
  WebRTCFactory(const WebRTCFactory&) = delete;
  WebRTCFactory& operator=(const WebRTCFactory&) = delete;

  webrtc::PeerConnectionFactoryInterface* get() const { return factory_.get(); }
  rtc::Thread* signalingThread() const { return signaling_.get(); }

 private:
  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<rtc::Thread> signaling_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

// Flattens one library report: every statistics object becomes an entry of its
// scalar members (booleans as 0 or 1, all numbers as doubles), plus "type" and
// "id". Sequence and map members are left out: no reader uses them.
StatsReport flattenStatistics(const webrtc::RTCStatsReport& report);

// Reads the statistics of one connection each time it is asked.
class LivePeerConnectionStatistics final : public TransportStatisticsSource {
 public:
  explicit LivePeerConnectionStatistics(rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection)
      : connection_(std::move(connection)) {}
  asio::awaitable<StatsReport> statistics() override;

 private:
  const rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
};

}  // namespace quavel
