#include "media/x264_encoder.h"

#include <api/video/encoded_image.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <api/video_codecs/h264_profile_level_id.h>
#include <media/base/media_constants.h>
#include <modules/video_coding/codecs/h264/include/h264_globals.h>
#include <modules/video_coding/codecs/interface/common_constants.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/logging.h>

#include <absl/strings/match.h>

#include <algorithm>
#include <cstdint>

extern "C" {
#include <x264.h>
}

namespace quavel {

namespace {

const char* x264ProfileFor(const webrtc::SdpVideoFormat& format) {
  auto id = webrtc::ParseSdpForH264ProfileLevelId(format.parameters);
  if (!id) return "baseline";
  switch (id->profile) {
    case webrtc::H264Profile::kProfileMain: return "main";
    case webrtc::H264Profile::kProfileHigh:
    case webrtc::H264Profile::kProfileConstrainedHigh: return "high";
    default: return "baseline";  // constrained baseline is a subset of what x264 calls baseline
  }
}

webrtc::H264PacketizationMode packetizationFor(const webrtc::SdpVideoFormat& format) {
  auto it = format.parameters.find(cricket::kH264FmtpPacketizationMode);
  return it != format.parameters.end() && it->second == "1" ? webrtc::H264PacketizationMode::NonInterleaved
                                                              : webrtc::H264PacketizationMode::SingleNalUnit;
}

// The rate-control buffer: a quarter second of the target, so a key frame or a
// sudden change may be larger than the average without the rate drifting.
int vbvBufferKbit(int kbps) { return std::max(1, kbps / 4); }

class X264Encoder final : public webrtc::VideoEncoder {
 public:
  X264Encoder(const webrtc::SdpVideoFormat& format, X264Settings settings)
      : profile_(x264ProfileFor(format)), packetization_(packetizationFor(format)), settings_(settings) {}
  ~X264Encoder() override { Release(); }

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    if (!codec || codec->codecType != webrtc::kVideoCodecH264 || codec->width < 2 || codec->height < 2 ||
        codec->width % 2 || codec->height % 2 || codec->maxFramerate == 0)
      return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    if (codec->numberOfSimulcastStreams > 1) return WEBRTC_VIDEO_CODEC_ERR_SIMULCAST_PARAMETERS_NOT_SUPPORTED;
    Release();

    x264_param_t p;
    if (x264_param_default_preset(&p, settings_.preset, "zerolatency") < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    p.i_log_level = X264_LOG_ERROR;
    p.i_width = codec->width;
    p.i_height = codec->height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = codec->maxFramerate;
    p.i_fps_den = 1;
    p.b_vfr_input = 0;
    // Whole-block, whole-pixel search only: on screen content (text, flat areas, moves
    // by whole pixels) the 4x4 intra search in predicted frames and the sub-pixel
    // refinement cost about an eighth of x264's CPU and save only about 3 % of the bits.
    p.analyse.inter = 0;
    p.analyse.i_subpel_refine = 0;
    p.i_threads = std::clamp(settings.number_of_cores, 1, std::max(1, settings_.maxThreads));
    p.b_sliced_threads = 1;
    // Key frames only when the receiver asks (or at the configured interval): a
    // remote screen changes wholesale often, and a key frame at every change would
    // cost far more than the references it saves.
    p.i_keyint_max = codec->H264().keyFrameInterval > 0 ? codec->H264().keyFrameInterval : X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    p.b_repeat_headers = 1;  // parameter sets before every key frame, for a receiver that joins late
    p.b_annexb = 1;          // start codes: the library's packetizer finds the NAL units by them
    p.b_aud = 0;
    // The capture's pixels are BT.601 limited range (libyuv's conversion).
    p.vui.b_fullrange = 0;
    p.vui.i_colorprim = 6;
    p.vui.i_transfer = 6;
    p.vui.i_colmatrix = 6;
    if (packetization_ == webrtc::H264PacketizationMode::SingleNalUnit)
      p.i_slice_max_size = settings.max_payload_size > 0 ? static_cast<int>(settings.max_payload_size) : 1200;

    const int startKbps = static_cast<int>(codec->startBitrate > 0 ? codec->startBitrate : codec->maxBitrate);
    if (settings_.rateFactor > 0) {
      // A screen that barely changes then costs few bits, and a busy one no more
      // than the target allows.
      p.rc.i_rc_method = X264_RC_CRF;
      p.rc.f_rf_constant = settings_.rateFactor;
    } else {
      p.rc.i_rc_method = X264_RC_ABR;
    }
    p.rc.i_bitrate = std::max(1, startKbps);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = vbvBufferKbit(p.rc.i_bitrate);
    if (codec->qpMax > 0) p.rc.i_qp_max = std::min<int>(codec->qpMax, 51);
    if (x264_param_apply_profile(&p, profile_) < 0) return WEBRTC_VIDEO_CODEC_ERROR;

    encoder_ = x264_encoder_open(&p);
    if (!encoder_) {
      RTC_LOG(LS_ERROR) << "x264 encoder was not opened for " << codec->width << "x" << codec->height;
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    param_ = p;
    width_ = codec->width;
    height_ = codec->height;
    screencast_ = codec->mode == webrtc::VideoCodecMode::kScreensharing;
    maxKbps_ = codec->maxBitrate > 0 ? static_cast<int>(codec->maxBitrate) : 0;
    paused_ = false;
    keyFramePending_ = true;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* frameTypes) override {
    if (!encoder_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    bool key = keyFramePending_;
    if (frameTypes)
      key = key || std::any_of(frameTypes->begin(), frameTypes->end(),
                               [](webrtc::VideoFrameType t) { return t == webrtc::VideoFrameType::kVideoFrameKey; });
    if (paused_) {
      // Nothing may be sent; whatever was asked for is owed to the first frame after.
      keyFramePending_ = keyFramePending_ || key;
      return WEBRTC_VIDEO_CODEC_OK;
    }
    rtc::scoped_refptr<webrtc::I420BufferInterface> pixels = frame.video_frame_buffer()->ToI420();
    if (!pixels) return WEBRTC_VIDEO_CODEC_ENCODER_FAILURE;
    // x264 reads exactly the configured size; a frame of another size would be
    // read past its end.
    if (pixels->width() != width_ || pixels->height() != height_) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<std::uint8_t*>(pixels->DataY());
    in.img.plane[1] = const_cast<std::uint8_t*>(pixels->DataU());
    in.img.plane[2] = const_cast<std::uint8_t*>(pixels->DataV());
    in.img.i_stride[0] = pixels->StrideY();
    in.img.i_stride[1] = pixels->StrideU();
    in.img.i_stride[2] = pixels->StrideV();
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = pts_++;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    keyFramePending_ = false;
    if (size == 0 || count == 0) return WEBRTC_VIDEO_CODEC_OK;  // nothing to send for this one

    // With zero-latency tuning the picture that comes out is the one that went in,
    // and its NAL units lie back to back in x264's buffer.
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(nals[0].p_payload, static_cast<size_t>(size)));
    image._encodedWidth = static_cast<uint32_t>(width_);
    image._encodedHeight = static_cast<uint32_t>(height_);
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image.rotation_ = frame.rotation();
    image.SetColorSpace(frame.color_space());
    image.content_type_ = screencast_ ? webrtc::VideoContentType::SCREENSHARE : webrtc::VideoContentType::UNSPECIFIED;
    image.timing_.flags = webrtc::VideoSendTiming::kInvalid;
    image._frameType = out.b_keyframe ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    image.qp_ = out.i_qpplus1 - 1;

    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecH264;
    info.codecSpecific.H264.packetization_mode = packetization_;
    info.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    info.codecSpecific.H264.base_layer_sync = false;
    info.codecSpecific.H264.idr_frame = out.b_keyframe != 0;
    const auto result = callback_->OnEncodedImage(image, &info);
    if (result.error != webrtc::EncodedImageCallback::Result::OK) return WEBRTC_VIDEO_CODEC_ERROR;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& parameters) override {
    if (!encoder_) return;
    int kbps = static_cast<int>(parameters.bitrate.get_sum_bps() / 1000);
    if (kbps <= 0) {
      paused_ = true;
      return;
    }
    if (paused_) keyFramePending_ = true;
    paused_ = false;
    if (maxKbps_ > 0) kbps = std::min(kbps, maxKbps_);
    if (kbps == param_.rc.i_bitrate) return;
    x264_param_t next = param_;
    next.rc.i_bitrate = kbps;
    next.rc.i_vbv_max_bitrate = kbps;
    next.rc.i_vbv_buffer_size = vbvBufferKbit(kbps);
    if (x264_encoder_reconfig(encoder_, &next) < 0) {
      RTC_LOG(LS_WARNING) << "x264 kept its rate: " << param_.rc.i_bitrate << " kbit/s asked " << kbps;
      return;
    }
    param_ = next;
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.supports_native_handle = false;
    info.implementation_name = "x264";
    // The thresholds the library uses for its own H.264 encoder.
    info.scaling_settings = ScalingSettings(24, 37);
    info.requested_resolution_alignment = 2;
    info.is_hardware_accelerated = false;
    info.has_trusted_rate_controller = false;
    info.supports_simulcast = false;
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
    return info;
  }

 private:
  const char* const profile_;
  const webrtc::H264PacketizationMode packetization_;
  const X264Settings settings_;
  x264_t* encoder_ = nullptr;
  x264_param_t param_{};
  webrtc::EncodedImageCallback* callback_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int maxKbps_ = 0;
  bool screencast_ = false;
  bool paused_ = false;
  bool keyFramePending_ = true;
  std::int64_t pts_ = 0;
};

class EncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  EncoderFactory() : builtin_(webrtc::CreateBuiltinVideoEncoderFactory()) {}

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return builtin_->GetSupportedFormats(); }

  CodecSupport QueryCodecSupport(const webrtc::SdpVideoFormat& format,
                                 absl::optional<std::string> scalabilityMode) const override {
    if (absl::EqualsIgnoreCase(format.name, cricket::kH264CodecName))
      return {.is_supported = !scalabilityMode || *scalabilityMode == "L1T1", .is_power_efficient = false};
    return builtin_->QueryCodecSupport(format, std::move(scalabilityMode));
  }

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    if (absl::EqualsIgnoreCase(format.name, cricket::kH264CodecName)) return makeX264Encoder(format);
    return builtin_->CreateVideoEncoder(format);
  }

 private:
  std::unique_ptr<webrtc::VideoEncoderFactory> builtin_;
};

}  // namespace

std::unique_ptr<webrtc::VideoEncoder> makeX264Encoder(const webrtc::SdpVideoFormat& format, X264Settings settings) {
  return std::make_unique<X264Encoder>(format, settings);
}

std::unique_ptr<webrtc::VideoEncoderFactory> makeVideoEncoderFactory() { return std::make_unique<EncoderFactory>(); }

}  // namespace quavel
