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

#include <cstdio>

using namespace zr_media;

namespace {

// Converts one decoded frame to mono S16 at the decoder's rate, writing at
// most `room` bytes to out; returns the bytes written. The resampler lives
// for this one frame, so nothing carries over between packets.
int ToMonoPcm(const AVCodecContext* ctx, const AVFrame* frame, uint8_t* out, int room) {
  if (frame->nb_samples <= 0 || room < 2) return 0;
  SwrContext* swr = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  AVChannelLayout in_layout{};
  if (frame->ch_layout.nb_channels > 0) {
    av_channel_layout_copy(&in_layout, &frame->ch_layout);
  } else {
    av_channel_layout_default(&in_layout, ctx->ch_layout.nb_channels);
  }
  const int in_rate = frame->sample_rate > 0 ? frame->sample_rate : ctx->sample_rate;
  const int out_rate = ctx->sample_rate > 0 ? ctx->sample_rate : in_rate;
  int written = 0;
  if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, out_rate, &in_layout,
                          static_cast<AVSampleFormat>(frame->format), in_rate, 0, nullptr) == 0 &&
      swr_init(swr) == 0) {
    uint8_t* dst = out;
    int n = swr_convert(swr, &dst, room / 2, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (n > 0) written = n * 2;
    // Whatever the resampler still holds, as far as the room goes.
    if (written + 2 <= room) {
      dst = out + written;
      n = swr_convert(swr, &dst, (room - written) / 2, nullptr, 0);
      if (n > 0) written += n * 2;
    }
  }
  swr_free(&swr);
  av_channel_layout_uninit(&in_layout);
  return written;
}

}  // namespace

extern "C" {

int32_t ZR_Media_AudioDecoderInit(MediaCodecHandle h, int32_t codec_id, int32_t sample_rate, int32_t channels,
                                  int32_t bits, int32_t frame_size) {
  if (!h) return -3;
  ClearHandle(h);
  const AVCodecID id = MapCodecId(codec_id);
  const AVCodec* codec = id == AV_CODEC_ID_AAC ? avcodec_find_decoder(id) : nullptr;
  if (!codec) return -1;
  if (!AllocateDecoder(h, codec)) return -2;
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
      written += ToMonoPcm(h->ctx, h->frame, pcm + written, ZR_MEDIA_AUDIO_OUT_MAX - written);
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
