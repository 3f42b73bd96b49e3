// Coded picture size from the sequence parameter set of an H.264 or H.265
// Annex B access unit. Every read is bounded by the end of the data, so a
// truncated or corrupt parameter set ends the parse without a size.
#define ZR_MEDIA_BUILDING
#include "zr_media.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Sizes outside this range are not pictures a camera sends.
constexpr int64_t kMinSide = 16;
constexpr int64_t kMaxSide = 8192;

// Most significant bit first; a read past the end sets `failed` and gives 0.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}

  bool failed() const { return failed_; }

  uint32_t U(int n) {
    if (failed_ || n > 32 || bits_ - pos_ < static_cast<size_t>(n)) {
      failed_ = true;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
    }
    return v;
  }

  void Skip(size_t n) {
    if (failed_ || bits_ - pos_ < n) {
      failed_ = true;
      return;
    }
    pos_ += n;
  }

  // Exp-Golomb; 32 or more leading zeros end the parse.
  int64_t Ue() {
    int zeros = 0;
    while (!failed_ && U(1) == 0) {
      if (++zeros >= 32) failed_ = true;
    }
    if (failed_) return 0;
    const uint32_t rest = U(zeros);
    return (int64_t{1} << zeros) - 1 + rest;
  }

  int64_t Se() {
    const int64_t k = Ue();
    return (k & 1) ? (k + 1) / 2 : -(k / 2);
  }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t pos_ = 0;
  bool failed_ = false;
};

bool SizeUsable(int64_t w, int64_t h) { return w >= kMinSide && w <= kMaxSide && h >= kMinSide && h <= kMaxSide; }

void SkipH264ScalingList(BitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (next != 0) {
      next = ((last + r.Se()) % 256 + 256) % 256;
    }
    if (next == 0) return;  // the list ends here (or is the default list)
    last = next;
  }
}

// Parses the H.264 NAL unit at data as an SPS, emulation-prevention bytes
// read as they stand. True with the size when it is a usable SPS.
bool ParseH264Sps(const uint8_t* data, size_t size, int* width, int* height) {
  BitReader r(data, size);
  r.U(1);  // forbidden_zero_bit
  r.U(2);  // nal_ref_idc
  if (r.U(5) != 7 || r.failed()) return false;
  const uint32_t profile = r.U(8);
  r.U(6);  // constraint flags
  r.U(2);  // reserved
  r.U(8);  // level_idc
  r.Ue();  // seq_parameter_set_id
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    const int64_t chroma = r.Ue();
    if (chroma > 3) return false;
    if (chroma == 3 && r.U(1) != 0) return false;  // separate colour planes
    const int64_t depth_luma = r.Ue();
    const int64_t depth_chroma = r.Ue();
    if (depth_luma > 6 || depth_chroma > 6 || depth_luma != depth_chroma) return false;
    r.U(1);  // qpprime_y_zero_transform_bypass_flag
    if (r.U(1)) {
      const int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (r.U(1)) SkipH264ScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.Ue();  // log2_max_frame_num_minus4
  const int64_t poc_type = r.Ue();
  if (poc_type == 0) {
    r.Ue();
  } else if (poc_type == 1) {
    r.U(1);
    r.Se();
    r.Se();
    const int64_t cycle = r.Ue();
    for (int64_t i = 0; i < cycle && !r.failed(); ++i) r.Se();
  }
  r.Ue();  // max_num_ref_frames
  r.U(1);  // gaps_in_frame_num_value_allowed_flag
  const int64_t w = (r.Ue() + 1) * 16;
  const int64_t h = (r.Ue() + 1) * 16;
  if (r.failed() || !SizeUsable(w, h)) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// Parses an H.265 SPS payload (after the NAL header, emulation prevention
// removed).
bool ParseH265Sps(const uint8_t* data, size_t size, int* width, int* height) {
  BitReader r(data, size);
  r.U(4);  // sps_video_parameter_set_id
  const uint32_t sub_layers = r.U(3);
  if (sub_layers == 7) return false;
  r.U(1);      // sps_temporal_id_nesting_flag
  r.Skip(96);  // general profile, tier and level
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) {
    profile_present[i] = r.U(1);
    level_present[i] = r.U(1);
  }
  if (sub_layers > 0) {
    for (uint32_t i = sub_layers; i < 8; ++i) r.U(2);
  }
  for (uint32_t i = 0; i < sub_layers; ++i) {
    if (profile_present[i]) r.Skip(88);
    if (level_present[i]) r.Skip(8);
  }
  if (r.Ue() >= 32) return false;  // sps_seq_parameter_set_id
  if (r.Ue() != 1) return false;   // chroma_format_idc: 4:2:0 only
  const int64_t w = r.Ue();
  const int64_t h = r.Ue();
  if (r.failed() || !SizeUsable(w, h)) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

}  // namespace

extern "C" {

int32_t GetWidthHeight(const uint8_t* buf, int32_t length, int32_t* width, int32_t* height) {
  if (!buf || !width || !height) return 0;
  const auto size = static_cast<size_t>(length > 0 ? length : 0);
  for (size_t i = 0; i + 4 < size; ++i) {
    if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 0 && buf[i + 3] == 1) {
      if (!ParseH264Sps(buf + i + 4, size - i - 4, width, height)) return -1;
    }
    if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
      if (!ParseH264Sps(buf + i + 3, size - i - 3, width, height)) return -1;
    }
  }
  return 0;
}

int32_t H265GetWidthHeight(const uint8_t* buf, int32_t length, int32_t* width, int32_t* height) {
  if (!buf || !width || !height || length < 1) return -1;
  // The last byte of the buffer is never looked at.
  const auto end = static_cast<size_t>(length) - 1;
  size_t pos = 0;
  size_t start = 0;  // the SPS's NAL header byte
  for (;;) {
    bool found = false;
    for (size_t i = pos; i + 2 < end; ++i) {
      if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
        start = i + 3;
        found = true;
        break;
      }
    }
    if (!found || start + 3 > end) return -1;
    if ((buf[start] & 0x7E) == 0x42) break;  // nal_unit_type 33
    pos = start;
  }
  // Strip emulation prevention from at most 256 bytes of the SPS, counting
  // from its header byte; the payload starts after the two-byte header.
  const size_t window_end = start + (end - start < 256 ? end - start : 256);
  uint8_t copy[256];
  size_t n = 0;
  int zeros = 0;
  for (size_t i = start + 2; i < window_end; ++i) {
    if (zeros >= 2 && buf[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = buf[i] == 0 ? zeros + 1 : 0;
    copy[n++] = buf[i];
  }
  int w = 0, h = 0;
  if (!ParseH265Sps(copy, n, &w, &h)) return -1;
  *width = w;
  *height = h;
  return 0;
}

}  // extern "C"
