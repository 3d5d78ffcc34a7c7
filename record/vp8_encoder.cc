#include "record/vp8_encoder.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <vector>

#include "record/frame_planes.h"
#include "record/vp8_patch_coder.h"

struct Vp8Encoder::State {
  vpx_codec_ctx_t codec{};
  bool open = false;
  int width = 0;
  int height = 0;
  int fps = 10;
  std::vector<uint8_t> activeMap;
  // Frames in which few blocks changed are coded without libvpx, which goes over the whole
  // picture at every frame; libvpx codes key frames and frames in which much changed.
  std::unique_ptr<Vp8PatchCoder> patch;
  // Whether the last frame was the patch coder's: then libvpx's reference is not the decoder's
  // last frame any more, and its next frame is a key frame.
  bool patchAhead = false;
  uint64_t patchFrames = 0;
  std::vector<uint8_t> patchFrame;

  ~State() {
    if (open) vpx_codec_destroy(&codec);
  }
};

namespace {

// The quantizer index of the patch coder's frames: a small changed area looks as sharp as text
// needs, and costs few bytes.
constexpr int kPatchQuantizer = 40;
// The patch coder takes a frame in which at most this share of the blocks changed.
constexpr int kPatchShare = 16;

std::string CodecError(vpx_codec_ctx_t* codec, const char* what) {
  std::string text = std::string(what) + ": " + vpx_codec_error(codec);
  const char* detail = vpx_codec_error_detail(codec);
  if (detail != nullptr) text += std::string(" (") + detail + ")";
  return text;
}

}  // namespace

Vp8Encoder::Vp8Encoder() : state_(std::make_unique<State>()) {}
Vp8Encoder::~Vp8Encoder() = default;

bool Vp8Encoder::open(int width, int height, int fps, std::string* error) {
  vpx_codec_enc_cfg_t config;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) {
    *error = "no VP8 encoder configuration";
    return false;
  }
  config.g_w = static_cast<unsigned int>(width);
  config.g_h = static_cast<unsigned int>(height);
  config.g_timebase.num = 1;
  config.g_timebase.den = 1000;
  // One thread: the recording must stay a small share of a core next to the browser.
  config.g_threads = 1;
  config.g_lag_in_frames = 0;
  config.g_error_resilient = 0;
  // Profile 2: no loop filter, bilinear motion filters. The loop filter and the search for its
  // level go over the block edges of the whole picture at every frame, also where every block
  // is skipped; on screen content (text, flat colours, whole-pixel scrolls) they buy no
  // quality, and they cost a frame in which a small area changed about a fourteenth of its
  // work, and a scrolled frame more.
  config.g_profile = 2;
  config.rc_end_usage = VPX_CQ;
  config.rc_target_bitrate = 2000;
  config.rc_min_quantizer = 4;
  config.rc_max_quantizer = 48;
  config.rc_dropframe_thresh = 0;
  config.rc_undershoot_pct = 100;
  config.rc_overshoot_pct = 100;
  config.rc_buf_sz = 6000;
  config.rc_buf_initial_sz = 4000;
  config.rc_buf_optimal_sz = 5000;
  // Key frames are asked for by the caller, by time rather than by frame count.
  config.kf_mode = VPX_KF_DISABLED;
  State& s = *state_;
  if (vpx_codec_enc_init(&s.codec, vpx_codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) {
    *error = CodecError(&s.codec, "VP8 encoder set-up failed");
    return false;
  }
  s.open = true;
  s.width = width;
  s.height = height;
  s.fps = std::max(1, fps);
  // The fastest real-time setting: most of a screen is skipped, and the rest is small.
  vpx_codec_control(&s.codec, VP8E_SET_CPUUSED, 16);
  vpx_codec_control(&s.codec, VP8E_SET_CQ_LEVEL, 10);
  vpx_codec_control(&s.codec, VP8E_SET_STATIC_THRESHOLD, 1);
  vpx_codec_control(&s.codec, VP8E_SET_SCREEN_CONTENT_MODE, 1);
  vpx_codec_control(&s.codec, VP8E_SET_NOISE_SENSITIVITY, 0);
  vpx_codec_control(&s.codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, 0);
  s.patch = std::make_unique<Vp8PatchCoder>(width, height, kPatchQuantizer);
  s.patchAhead = false;
  s.patchFrames = 0;
  return true;
}

bool Vp8Encoder::encode(const FramePlanes& planes, int64_t ptsMs, bool key, const Sink& sink,
                        std::string* error) {
  State& s = *state_;
  if (!s.open) {
    *error = "VP8 encoder not set up";
    return false;
  }
  bool accepted = true;
  if (!key && codePatch(planes, sink, &accepted)) return accepted;
  // After the patch coder's frames libvpx's reference is not the decoder's last frame.
  if (s.patchAhead) key = true;
  s.patchAhead = false;
  vpx_image_t image;
  // libvpx reads the planes only.
  if (vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned int>(s.width),
                   static_cast<unsigned int>(s.height), 1,
                   const_cast<uint8_t*>(planes.yuv())) == nullptr) {  // NOLINT
    *error = "VP8 encoder: the picture does not fit";
    return false;
  }
  // Blocks that did not change are coded as skipped (libvpx still goes over each of them).
  vpx_active_map_t map;
  if (key) {
    map.active_map = nullptr;
  } else {
    s.activeMap = planes.changedBlocks();
    map.active_map = s.activeMap.data();
  }
  map.rows = static_cast<unsigned int>(planes.blockRows());
  map.cols = static_cast<unsigned int>(planes.blockColumns());
  vpx_codec_control(&s.codec, VP8E_SET_ACTIVEMAP, &map);

  const vpx_enc_frame_flags_t flags = key ? VPX_EFLAG_FORCE_KF : 0;
  const unsigned long duration = static_cast<unsigned long>(1000 / s.fps);
  if (vpx_codec_encode(&s.codec, &image, ptsMs, duration, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    *error = CodecError(&s.codec, "VP8 encoding failed");
    return false;
  }
  vpx_codec_iter_t iterator = nullptr;
  const vpx_codec_cx_pkt_t* packet = nullptr;
  while ((packet = vpx_codec_get_cx_data(&s.codec, &iterator)) != nullptr) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const bool isKey = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    if (!sink(static_cast<const uint8_t*>(packet->data.frame.buf), packet->data.frame.sz, isKey)) {
      return false;
    }
  }
  return true;
}

bool Vp8Encoder::codePatch(const FramePlanes& planes, const Sink& sink, bool* accepted) {
  State& s = *state_;
  const std::vector<uint8_t>& changed = planes.changedBlocks();
  const auto count = static_cast<size_t>(std::count(changed.begin(), changed.end(), 1));
  if (count * kPatchShare > changed.size()) return false;
  if (!s.patchAhead) {
    // libvpx's reconstruction of its last frame, which is the decoder's: its buffers hold the
    // picture rounded up to whole macroblocks, as the decoder's do.
    const vpx_image_t* last = vpx_codec_get_preview_frame(&s.codec);
    if (last == nullptr || static_cast<int>(last->d_w) != s.width ||
        static_cast<int>(last->d_h) != s.height || last->stride[1] != last->stride[2]) {
      return false;
    }
    s.patch->setReference(last->planes[VPX_PLANE_Y], last->stride[VPX_PLANE_Y],
                          last->planes[VPX_PLANE_U], last->planes[VPX_PLANE_V],
                          last->stride[VPX_PLANE_U]);
    s.patchAhead = true;
  }
  s.patch->code(planes, changed, &s.patchFrame);
  ++s.patchFrames;
  *accepted = sink(s.patchFrame.data(), s.patchFrame.size(), false);
  return true;
}

uint64_t Vp8Encoder::patchFrames() const { return state_->patchFrames; }
