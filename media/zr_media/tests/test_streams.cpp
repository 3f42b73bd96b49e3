/*
 * Makes small H.264, H.265 and AAC streams in memory and cuts Annex B data into its units, so that
 * tests need no media files. For video, each picture is painted in 4:4:4, converted to the
 * encoder's format, sent to the encoder, and the finished packets are drained at once into a list
 * of byte vectors. Audio follows the same send-and-drain path, with an ADTS header put before each
 * packet. Both end by sending a null frame, without which packets still held by the encoder would
 * be lost. Failing to find or open an encoder gives an empty list.
 */
#include "test_streams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>

// libx265 keeps some of its encoder's memory after the encoder is closed;
// that is the encoder library's own, not a leak of the code under test.
// Weak, so that a test program with suppressions of its own keeps them.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace zr_media_test {

namespace {

// Drains the encoder until it wants another frame, has ended or fails; these cases are not told
// apart. The bytes are copied because the packet's own buffer is released before the next receive.
void Collect(AVCodecContext* ctx, AVPacket* pkt, std::vector<Bytes>& out) {
  while (avcodec_receive_packet(ctx, pkt) == 0) {
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
}

// Paints the test picture as 8-bit 4:4:4 and converts it to the encoder's
// format.
bool Paint(AVFrame* dst, int index) {
  const int w = dst->width, h = dst->height;
  AVFrame* src = av_frame_alloc();
  src->width = w;
  src->height = h;
  src->format = AV_PIX_FMT_YUV444P;
  if (av_frame_get_buffer(src, 0) < 0) {
    av_frame_free(&src);
    return false;
  }
  // Even, because a 4:2:0 chroma row covers two luma rows and would otherwise mix both colours: h
  // = 34 gives 17, then 16.
  const int split = (h / 2) & ~1;
  for (int y = 0; y < h; ++y) {
    const Colour& c = y < split ? kRed : kBlue;
    // Rows are addressed through linesize, which may be larger than w.
    std::memset(src->data[0] + y * src->linesize[0], c.y, w);
    std::memset(src->data[1] + y * src->linesize[1], c.u, w);
    std::memset(src->data[2] + y * src->linesize[2], c.v, w);
  }
  // For 64x48 the square is 6 pixels wide. It moves 2 pixels per picture, so picture 3 has it at x
  // = 6, and it wraps at 58. The lower bound of 1 keeps the modulo from dividing by zero.
  const int side = std::max(2, std::min(w, h) / 8);
  const int x0 = (index * 2) % std::max(1, w - side);
  for (int y = 0; y < side && y < h; ++y) {
    std::memset(src->data[0] + y * src->linesize[0] + x0, 128, side);
    std::memset(src->data[1] + y * src->linesize[1] + x0, 128, side);
    std::memset(src->data[2] + y * src->linesize[2] + x0, 128, side);
  }
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV444P, w, h, static_cast<AVPixelFormat>(dst->format), SWS_POINT,
                                   nullptr, nullptr, nullptr);
  bool ok = sws != nullptr;
  if (ok) sws_scale(sws, src->data, src->linesize, 0, h, dst->data, dst->linesize);
  sws_freeContext(sws);
  av_frame_free(&src);
  return ok;
}

}  // namespace

bool EncoderSupports(const std::string& encoder, AVPixelFormat format) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
  if (!codec || !codec->pix_fmts) return false;
  for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == format) return true;
  }
  return false;
}

std::vector<Bytes> EncodeVideo(const StreamSettings& settings) {
  std::vector<Bytes> out;
  // This level is process-wide and stays set after the return.
  av_log_set_level(AV_LOG_ERROR);
  if (!EncoderSupports(settings.encoder, settings.format)) return out;
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.encoder.c_str());
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = settings.width;
  ctx->height = settings.height;
  ctx->pix_fmt = settings.format;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  ctx->gop_size = 250;
  // Without B-frames, packets come out in display order.
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  // Private options take effect only if set before avcodec_open2.
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "crf", "12", 0);
  if (settings.encoder == "libx265") av_opt_set(ctx->priv_data, "x265-params", "log-level=none", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVFrame* frame = av_frame_alloc();
  frame->width = settings.width;
  frame->height = settings.height;
  frame->format = settings.format;
  AVPacket* pkt = av_packet_alloc();
  bool ok = av_frame_get_buffer(frame, 0) >= 0;
  for (int i = 0; ok && i < settings.frames; ++i) {
    // The encoder may still hold a reference to the last picture's buffer; painting into it
    // directly could change a picture not yet encoded.
    ok = av_frame_make_writable(frame) >= 0 && Paint(frame, i);
    frame->pts = i;
    if (ok) ok = avcodec_send_frame(ctx, frame) >= 0;
    Collect(ctx, pkt, out);
  }
  avcodec_send_frame(ctx, nullptr);
  Collect(ctx, pkt, out);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  // A failure midway drops the packets already collected, so callers never get a shortened stream.
  if (!ok) out.clear();
  return out;
}

std::vector<Bytes> EncodeAacAdts(int sample_rate, int channels, int frames) {
  std::vector<Bytes> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = sample_rate;
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->bit_rate = 32000 * channels;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  int rate_index = 11;
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == sample_rate) rate_index = i;
  }
  AVFrame* frame = av_frame_alloc();
  // The encoder sets frame_size when it is opened, so this must come after avcodec_open2.
  frame->nb_samples = ctx->frame_size;
  frame->format = ctx->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(frame, 0);
  AVPacket* pkt = av_packet_alloc();
  auto emit = [&]() {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      // The ADTS length counts its own 7 header bytes. A 200-byte packet gives 207, spread over
      // three bytes: 0 in the low bits of the fourth, 25 in the fifth, 7 in the top bits of the
      // sixth.
      const int len = pkt->size + 7;
      Bytes adts = {0xFF,
                    0xF1,
                    static_cast<uint8_t>((1 << 6) | (rate_index << 2) | (channels >> 2)),
                    static_cast<uint8_t>(((channels & 3) << 6) | (len >> 11)),
                    static_cast<uint8_t>((len >> 3) & 0xFF),
                    static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
                    0xFC};
      adts.insert(adts.end(), pkt->data, pkt->data + pkt->size);
      out.push_back(std::move(adts));
      av_packet_unref(pkt);
    }
  };
  for (int f = 0; f < frames; ++f) {
    av_frame_make_writable(frame);
    for (int c = 0; c < channels; ++c) {
      auto* s = reinterpret_cast<float*>(frame->data[c]);
      const double hz = c == 0 ? 440.0 : 1000.0;
      for (int i = 0; i < frame->nb_samples; ++i) {
        // Time runs on from the stream's start, so the tone has no jump between frames.
        const double t = static_cast<double>(f * frame->nb_samples + i) / sample_rate;
        s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * t));
      }
    }
    frame->pts = static_cast<int64_t>(f) * frame->nb_samples;
    avcodec_send_frame(ctx, frame);
    emit();
  }
  avcodec_send_frame(ctx, nullptr);
  emit();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return out;
}

std::vector<Bytes> SplitNalUnits(const Bytes& au) {
  std::vector<Bytes> nals;
  // npos means no start code seen yet; bytes before the first one are dropped.
  size_t i = 0, start = std::string::npos;
  // Adding to i, not subtracting from size(), avoids unsigned wrap-around on inputs under 3 bytes.
  while (i + 3 <= au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start != std::string::npos) {
        // Zeros before a start code belong to its longer form, not to the unit. In 0 0 0 1 67 AA 0
        // 0 0 1 the second match is at 7, and end steps back to 6, leaving 67 AA.
        size_t end = i;
        while (end > start && au[end - 1] == 0) --end;
        nals.emplace_back(au.begin() + start, au.begin() + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit runs to the end of the input, with trailing zeros kept.
  if (start != std::string::npos) nals.emplace_back(au.begin() + start, au.end());
  return nals;
}

}  // namespace zr_media_test
