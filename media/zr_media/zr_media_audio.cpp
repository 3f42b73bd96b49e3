// The audio decoder (any channel layout in, mono signed 16-bit PCM out) and
// the G.711 A-law conversions.
#define ZR_MEDIA_BUILDING
#include "zr_media.h"
#include "zr_media_internal.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <iterator>

using namespace zr_media;

namespace {

// The handle's resampler for frames like this one, to mono S16 at the rate
// the caller takes (or at the frame's own rate when none was given); made
// again when the frames change channels, format or rate. Null when it cannot
// be made.
SwrContext* Resampler(ZR_MediaCodec* h, const AVCodecContext* ctx, const AVFrame* frame) {
  AVChannelLayout in_layout{};
  if (frame->ch_layout.nb_channels > 0) {
    av_channel_layout_copy(&in_layout, &frame->ch_layout);
  } else {
    av_channel_layout_default(&in_layout, ctx->ch_layout.nb_channels);
  }
  const int in_rate = frame->sample_rate > 0 ? frame->sample_rate : ctx->sample_rate;
  const int out_rate = h->audio_rate > 0 ? h->audio_rate : in_rate;
  const int key[4] = {in_layout.nb_channels, frame->format, in_rate, out_rate};
  if (h->resampler && !std::equal(std::begin(key), std::end(key), h->resample_key)) FreeResampler(h);
  if (!h->resampler) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&h->resampler, &mono, AV_SAMPLE_FMT_S16, out_rate, &in_layout,
                            static_cast<AVSampleFormat>(frame->format), in_rate, 0, nullptr) != 0 ||
        swr_init(h->resampler) != 0) {
      FreeResampler(h);
    } else {
      std::copy(std::begin(key), std::end(key), h->resample_key);
    }
  }
  av_channel_layout_uninit(&in_layout);
  return h->resampler;
}

// Converts one decoded frame to mono S16, writing at most `room` bytes to
// out; returns the bytes written. At the frame's own rate, what does not fit
// is dropped and nothing carries over to the next packet. A rate conversion
// holds a few samples (its filter's length) over to the next packet, so that
// the sound runs on across packets without a seam; should it hold more than
// a whole output (the caller cannot take what the packets give), they are
// dropped with it.
int ToMonoPcm(ZR_MediaCodec* h, const AVFrame* frame, uint8_t* out, int room) {
  if (frame->nb_samples <= 0 || room < 2) return 0;
  SwrContext* swr = Resampler(h, h->ctx, frame);
  if (!swr) return 0;
  uint8_t* dst = out;
  const int n = swr_convert(swr, &dst, room / 2, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  const bool sameRate = h->resample_key[2] == h->resample_key[3];
  if (swr_get_out_samples(swr, 0) > (sameRate ? 0 : ZR_MEDIA_AUDIO_OUT_MAX / 2)) FreeResampler(h);
  return n > 0 ? n * 2 : 0;
}

}  // namespace

namespace zr_media {

void FreeResampler(ZR_MediaCodec* h) {
  swr_free(&h->resampler);
  std::fill(std::begin(h->resample_key), std::end(h->resample_key), 0);
}

}  // namespace zr_media

extern "C" {

int32_t ZR_Media_AudioDecoderInit(MediaCodecHandle h, int32_t codec_id, int32_t sample_rate, int32_t channels,
                                  int32_t bits, int32_t frame_size) {
  if (!h) return -3;
  ClearHandle(h);
  const AVCodecID id = MapCodecId(codec_id);
  const AVCodec* codec = id == AV_CODEC_ID_AAC ? avcodec_find_decoder(id) : nullptr;
  if (!codec) return -1;
  if (!AllocateDecoder(h, codec)) return -2;
  // The decoder takes the rate a frame's header gives; the samples come out
  // at the rate asked for here.
  h->audio_rate = sample_rate;
  AVCodecContext* c = h->ctx;
  c->codec_type = AVMEDIA_TYPE_AUDIO;
  c->sample_rate = sample_rate;
  av_channel_layout_uninit(&c->ch_layout);
  c->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = 16;
  c->frame_size = frame_size;
  if (avcodec_open2(c, codec, nullptr) < 0) {
    ClearHandle(h);
    return -2;
  }
  h->codec = codec;
  Diag("open decodec!\n");
  return 0;
}

int32_t ZR_Media_AudioDecoderDecode(MediaCodecHandle h, const uint8_t* data, int32_t length, uint8_t* pcm,
                                    int32_t* pcm_bytes) {
  if (!h) return -3;
  int written = 0;
  if (h->ctx && data && length > 0 && pcm) {
    if (!FillPaddedPacket(h, data, length)) {
      if (pcm_bytes) *pcm_bytes = 0;
      return -1;
    }
    const int r = avcodec_send_packet(h->ctx, h->packet);
    av_packet_unref(h->packet);
    if (r < 0) {
      Diag("error decode audio........\n");
      return -2;
    }
    // One packet may carry several frames; all of them go out, as far as
    // the output's room goes.
    while (avcodec_receive_frame(h->ctx, h->frame) == 0) {
      written += ToMonoPcm(h, h->frame, pcm + written, ZR_MEDIA_AUDIO_OUT_MAX - written);
      av_frame_unref(h->frame);
    }
  }
  if (pcm_bytes) *pcm_bytes = written;
  return written > 0 ? 0 : -1;
}

void ALaw2PCM(int16_t* pcm, const uint8_t* alaw, int32_t count) {
  if (!pcm || !alaw) return;
  for (int32_t i = 0; i < count; ++i) {
    const int a = alaw[i];
    const int b = a ^ 0x55;
    int t = (b & 0x0F) << 4;
    const int seg = (b & 0x70) >> 4;
    if (seg == 0) {
      t += 8;
    } else if (seg == 1) {
      t += 0x108;
    } else {
      t = (t + 0x108) << (seg - 1);
    }
    pcm[i] = static_cast<int16_t>((a & 0x80) ? t : -t);
  }
}

void PCM2ALaw(uint8_t* alaw, const int16_t* pcm, int32_t count) {
  static const int kSegmentEnd[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
  if (!alaw || !pcm) return;
  for (int32_t i = 0; i < count; ++i) {
    int x = pcm[i];
    int mask;
    if (x >= 0) {
      mask = 0xD5;
    } else {
      mask = 0x55;
      x = -x - 8;
    }
    int seg = 0;
    while (seg < 8 && x > kSegmentEnd[seg]) ++seg;
    int byte;
    if (seg >= 8) {
      byte = 0x7F ^ mask;
    } else {
      const int q = seg < 2 ? (x >> 4) & 0x0F : (x >> (seg + 3)) & 0x0F;
      byte = ((seg << 4) | q) ^ mask;
    }
    alaw[i] = static_cast<uint8_t>(byte);
  }
}

}  // extern "C"
