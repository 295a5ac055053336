#pragma once
// The H.264 encoder of the media path: x264 with zero-latency tuning (no
// look-ahead, no B-frames, one frame in flight) and sliced threads, so a frame is
// encoded by several cores at once and leaves as soon as it is done. Behind the
// library's encoder factory: the formats offered (profiles, packetization modes)
// stay those of the library's own factory; only the H.264 encoder differs.
// libwebrtc side only; included by the transport's sources and tests.
#ifndef DCHECK_ALWAYS_ON
#error "libwebrtc headers need DCHECK_ALWAYS_ON (link quavel_webrtc_flags)"
#endif

#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder.h>
#include <api/video_codecs/video_encoder_factory.h>

#include <memory>

namespace quavel {

// x264's settings that the encoder is built with; the defaults are the product's.
struct X264Settings {
  const char* preset = "superfast";
  // At most this many slice threads (also bounded by the library's core count).
  int maxThreads = 4;
  // Constant quality (x264's rate factor), capped by the library's target rate;
  // 0 spends the target rate itself (average bit rate).
  float rateFactor = 23;
};

// One encoder for one negotiated H.264 format (its profile and packetization mode).
std::unique_ptr<webrtc::VideoEncoder> makeX264Encoder(const webrtc::SdpVideoFormat& format, X264Settings settings = {});

// The library's built-in factory with H.264 encoded by x264.
std::unique_ptr<webrtc::VideoEncoderFactory> makeVideoEncoderFactory();

}  // namespace quavel
