// The x264 encoder against the library's own H.264 decoder: what it sends decodes
// to the picture that went in, key frames come when asked, nothing is sent while
// the rate is zero, and a frame of another size is refused rather than read past.
#include "media/x264_encoder.h"

#include <gtest/gtest.h>

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/video_decoder.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <cstring>
#include <vector>

namespace quavel {
namespace {

constexpr int kWidth = 320, kHeight = 240;

// Keeps a copy of each encoded frame, so the tests can inspect or decode them after the encoder
// has moved on. Encode calls OnEncodedImage before it returns, so frames can be checked straight
// after each Encode without waiting.
struct Collected : webrtc::EncodedImageCallback {
  struct Frame {
    std::vector<std::uint8_t> bytes;
    bool key;
    bool idr;
    webrtc::H264PacketizationMode mode;
    int qp;
  };
  std::vector<Frame> frames;
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    EXPECT_EQ(info->codecType, webrtc::kVideoCodecH264);
    frames.push_back({std::vector<std::uint8_t>(image.data(), image.data() + image.size()),
                      image._frameType == webrtc::VideoFrameType::kVideoFrameKey, info->codecSpecific.H264.idr_frame,
                      info->codecSpecific.H264.packetization_mode, image.qp_});
    // Any other result would make Encode return WEBRTC_VIDEO_CODEC_ERROR.
    return Result(Result::OK);
  }
};

// Counts the decoded pictures but keeps the size and centre luma of the latest one alone; -1 means
// that nothing has been decoded yet.
struct DecodedFrames : webrtc::DecodedImageCallback {
  int count = 0;
  int luma = -1, width = 0, height = 0;
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    auto p = frame.video_frame_buffer()->ToI420();
    ++count;
    width = p->width();
    height = p->height();
    // Rows are StrideY bytes apart, which may exceed the width. At 320x240 this reads row 120,
    // column 160.
    luma = p->DataY()[(p->height() / 2) * p->StrideY() + p->width() / 2];
    return 0;
  }
};

// The profile id 42e01f is constrained baseline, which x264ProfileFor maps to "baseline". Mode "1"
// selects NonInterleaved and "0" SingleNalUnit.
webrtc::SdpVideoFormat h264(const char* mode) {
  return webrtc::SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", mode}});
}

// A configuration that InitEncode accepts unless a test passes an odd size or changes a field.
// Bitrates here are in kbit/s, while setRate takes bit/s. A keyFrameInterval of 0 becomes an
// infinite interval, so no periodic key frame can upset the expectations.
webrtc::VideoCodec settings(int w = kWidth, int h = kHeight) {
  webrtc::VideoCodec c;
  c.codecType = webrtc::kVideoCodecH264;
  c.width = w;
  c.height = h;
  c.maxFramerate = 60;
  c.startBitrate = 2000;
  c.maxBitrate = 10000;
  c.qpMax = 51;
  c.numberOfSimulcastStreams = 1;
  c.mode = webrtc::VideoCodecMode::kScreensharing;
  c.H264()->keyFrameInterval = 0;
  return c;
}

// Four cores and a 1200-byte payload limit. In packetization mode 0 that limit becomes x264's
// maximum slice size.
const webrtc::VideoEncoder::Settings kSettings(webrtc::VideoEncoder::Capabilities(false), 4, 1200);

webrtc::VideoFrame grey(int luma, std::uint32_t rtp, int w = kWidth, int h = kHeight) {
  auto b = webrtc::I420Buffer::Create(w, h);
  webrtc::I420Buffer::SetBlack(b.get());
  // Overwrites the luma plane, stride padding included; SetBlack has already made the chroma
  // neutral, so the result is a flat grey.
  std::memset(b->MutableDataY(), luma, static_cast<std::size_t>(b->StrideY()) * h);
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(b).set_timestamp_rtp(rtp).build();
}

// SetRates divides by 1000: 2'000'000 becomes 2000 kbit/s, equal to the start bitrate, so x264 is
// not reconfigured. A rate of 0 pauses the encoder.
void setRate(webrtc::VideoEncoder& e, std::uint32_t bps) {
  webrtc::VideoEncoder::RateControlParameters rc;
  rc.bitrate.SetBitrate(0, 0, bps);
  rc.framerate_fps = 60;
  e.SetRates(rc);
}

TEST(X264Encoder, WhatItSendsDecodesToThePictureThatWentIn) {
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(std::string("packetization-mode ") + mode);
    auto encoder = makeX264Encoder(h264(mode));
    Collected out;
    const auto codec = settings();
    ASSERT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
    encoder->RegisterEncodeCompleteCallback(&out);
    setRate(*encoder, 2'000'000);
    EXPECT_EQ(encoder->GetEncoderInfo().implementation_name, "x264");

    auto decoder = webrtc::CreateBuiltinVideoDecoderFactory()->CreateVideoDecoder(h264(mode));
    ASSERT_TRUE(decoder);
    webrtc::VideoDecoder::Settings ds;
    ds.set_codec_type(webrtc::kVideoCodecH264);
    ds.set_number_of_cores(1);
    ASSERT_TRUE(decoder->Configure(ds));
    DecodedFrames decoded;
    decoder->RegisterDecodeCompleteCallback(&decoded);

    std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
    // Luma climbs from 60 to 195 in steps of 15, and the timestamps advance by 1500, one frame at
    // 60 fps on the 90 kHz clock. Every call asks for a delta frame, yet the first comes out as a
    // key frame because InitEncode leaves keyFramePending_ set.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(encoder->Encode(grey(60 + 15 * i, 1500 * i), &delta), WEBRTC_VIDEO_CODEC_OK);
    ASSERT_EQ(out.frames.size(), 10u) << "one frame out for each in: nothing is held back";
    EXPECT_TRUE(out.frames[0].key && out.frames[0].idr) << "the first frame is a key frame";
    for (std::size_t i = 1; i < out.frames.size(); ++i) EXPECT_FALSE(out.frames[i].key);
    for (const auto& f : out.frames) {
      EXPECT_EQ(f.mode, std::string(mode) == "1" ? webrtc::H264PacketizationMode::NonInterleaved
                                                 : webrtc::H264PacketizationMode::SingleNalUnit);
      EXPECT_GE(f.qp, 0);
      ASSERT_GE(f.bytes.size(), 4u);
      // The OR is zero only if both bytes are, which holds for the three-byte and the four-byte
      // start code alike.
      EXPECT_EQ(f.bytes[0] | f.bytes[1], 0) << "Annex B start code";
    }
    // Frames go in encoding order, since each delta frame builds on pictures decoded before it.
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
      webrtc::EncodedImage image;
      image.SetEncodedData(webrtc::EncodedImageBuffer::Create(out.frames[i].bytes.data(), out.frames[i].bytes.size()));
      image._frameType = out.frames[i].key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
      image.SetTimestamp(static_cast<std::uint32_t>(1500 * i));
      ASSERT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK) << "frame " << i;
    }
    EXPECT_EQ(decoded.count, 10);
    EXPECT_EQ(decoded.width, kWidth);
    EXPECT_EQ(decoded.height, kHeight);
    // The last picture went in with luma 195; the tolerance of 4 allows for lossy coding.
    EXPECT_NEAR(decoded.luma, 60 + 15 * 9, 4);
    // decoded and out are declared after the codecs and so destroyed first; releasing here stops
    // both codecs while their callbacks still exist.
    decoder->Release();
    encoder->Release();
  }
}

TEST(X264Encoder, KeyFramesWhenAskedAndNothingWhilePaused) {
  auto encoder = makeX264Encoder(h264("1"));
  Collected out;
  const auto codec = settings();
  ASSERT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  encoder->RegisterEncodeCompleteCallback(&out);
  setRate(*encoder, 2'000'000);
  std::vector<webrtc::VideoFrameType> delta{webrtc::VideoFrameType::kVideoFrameDelta};
  std::vector<webrtc::VideoFrameType> key{webrtc::VideoFrameType::kVideoFrameKey};
  std::uint32_t rtp = 0;
  for (int i = 0; i < 3; ++i) encoder->Encode(grey(100, rtp += 1500), &delta);
  encoder->Encode(grey(100, rtp += 1500), &key);
  ASSERT_EQ(out.frames.size(), 4u);
  EXPECT_TRUE(out.frames[3].key && out.frames[3].idr) << "a requested key frame";

  // A zero rate pauses the stream; a key frame asked for meanwhile is owed to the
  // first frame after it resumes.
  setRate(*encoder, 0);
  // Encode returns OK while paused without calling the callback, and notes the key request in
  // keyFramePending_. The delta request that follows must not clear it.
  encoder->Encode(grey(100, rtp += 1500), &key);
  encoder->Encode(grey(100, rtp += 1500), &delta);
  EXPECT_EQ(out.frames.size(), 4u) << "nothing sent while paused";
  setRate(*encoder, 2'000'000);
  // Asks for a delta frame but must get a key frame. SetRates also sets keyFramePending_ when it
  // leaves the pause, so this would hold even without the request made during it.
  encoder->Encode(grey(100, rtp += 1500), &delta);
  ASSERT_EQ(out.frames.size(), 5u);
  EXPECT_TRUE(out.frames[4].key);
  // The debt is paid once: a successful encode clears keyFramePending_, so the next frame is a
  // delta again.
  encoder->Encode(grey(100, rtp += 1500), &delta);
  ASSERT_EQ(out.frames.size(), 6u);
  EXPECT_FALSE(out.frames[5].key);
}

// Packetization mode 0 sends every NAL unit in a packet of its own: none may be
// larger than the payload size, even for a busy key frame.
TEST(X264Encoder, SingleNalUnitModeKeepsEveryUnitWithinThePayloadSize) {
  auto encoder = makeX264Encoder(h264("0"));
  Collected out;
  const auto codec = settings(640, 480);
  ASSERT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  encoder->RegisterEncodeCompleteCallback(&out);
  // Unlike 2'000'000, this differs from the start bitrate and reconfigures x264: 8000 kbit/s with
  // a 2000 kbit buffer, about 250,000 bytes, which leaves room for a large key frame.
  setRate(*encoder, 8'000'000);
  auto b = webrtc::I420Buffer::Create(640, 480);
  webrtc::I420Buffer::SetBlack(b.get());
  // A fixed seed gives the same noise on every run. The 32-bit product wraps, and the top byte
  // becomes the luma; the first pixel is 65.
  std::uint32_t seed = 1;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) b->MutableDataY()[y * b->StrideY() + x] = (seed = seed * 1103515245 + 12345) >> 24;
  ASSERT_EQ(encoder->Encode(webrtc::VideoFrame::Builder().set_video_frame_buffer(b).set_timestamp_rtp(0).build(), nullptr),
            WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(out.frames.size(), 1u);
  const auto& bytes = out.frames[0].bytes;
  // More than 20,000 bytes at 1200 per unit needs at least 17 units, so the size check below has
  // plenty to work on.
  EXPECT_GT(bytes.size(), 20'000u) << "a busy picture, many units";
  std::vector<std::size_t> starts;
  // Records the offset just past each 00 00 01. H.264 escapes that pattern inside a unit, so a
  // match is a real start code. Writing i + 3 on the left avoids unsigned wrap-around on a short
  // buffer.
  for (std::size_t i = 0; i + 3 <= bytes.size(); ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) starts.push_back(i + 3);
  ASSERT_GT(starts.size(), 10u);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins, or at the end of the data. If that code has
    // four bytes, its leading zero is counted with this unit, which makes the check stricter by
    // one byte.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : bytes.size();
    EXPECT_LE(end - starts[k], 1200u) << "unit " << k;
  }
}

TEST(X264Encoder, RefusesWhatItCannotEncode) {
  Collected out;
  {
    auto encoder = makeX264Encoder(h264("1"));
    // No InitEncode has run, so there is no x264 encoder to use.
    EXPECT_EQ(encoder->Encode(grey(100, 0), nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);
    // An odd width is refused because 4:2:0 chroma is half the luma size in each direction.
    const auto odd = settings(321, 240);
    EXPECT_EQ(encoder->InitEncode(&odd, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(encoder->InitEncode(nullptr, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    auto vp8 = settings();
    vp8.codecType = webrtc::kVideoCodecVP8;
    EXPECT_EQ(encoder->InitEncode(&vp8, kSettings), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  }
  auto encoder = makeX264Encoder(h264("1"));
  const auto codec = settings();
  ASSERT_EQ(encoder->InitEncode(&codec, kSettings), WEBRTC_VIDEO_CODEC_OK);
  encoder->RegisterEncodeCompleteCallback(&out);
  setRate(*encoder, 2'000'000);
  // x264 would read the configured size from a smaller picture.
  EXPECT_EQ(encoder->Encode(grey(100, 1500, 160, 120), nullptr), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
  // The size check comes before x264 is called, so a refused frame leaves the encoder usable, as
  // the next call shows.
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(encoder->Encode(grey(100, 3000), nullptr), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(out.frames.size(), 1u);
}

}  // namespace
}  // namespace quavel
