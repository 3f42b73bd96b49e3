// Decodes the same 10-second H.264 and H.265 streams at 640x360, 1280x720
// and 1920x1080 to BGRA three ways, in interleaved rounds, and prints the CPU
// time per frame of each (the median of three rounds) and two ratios:
//  - ZR_Media, decoding every packet into BGRA memory as the client does;
//  - in-process: the same decode and conversion done directly with FFmpeg's
//    libraries in this process (one decoding thread, bicubic conversion to
//    BGRA), the like-for-like peer;
//  - the ffmpeg tool: "-threads 1 -i stream -vf format=bgra -f null -", its
//    CPU from its own -benchmark figures (the decoding loop, start-up not
//    counted).
// ZR_Media chooses its own decoder threads (one below 720p); CPU time, not
// wall time, is compared, so the figures hold on a busy machine.
//
//   zr_media_bench [folder for the streams]   (default /tmp/zr_media_bench)
//
// The streams are made once with the ffmpeg tool and kept in the folder.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "zr_media.h"

namespace {

constexpr int kSeconds = 10;
constexpr int kRate = 25;
constexpr int kRuns = 3;  // rounds; the median is shown

struct Case {
  const char* codec;  // "h264" or "hevc"
  int width, height;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool MakeStream(const Case& c, const std::string& path) {
  if (Exists(path)) return true;
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  std::string encoder = std::string(c.codec) == "h264"
                            ? "-c:v libx264 -preset veryfast -bf 0 -g 50"
                            : "-c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0 -g 50";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                          ":rate=" + std::to_string(kRate) + " -t " + std::to_string(kSeconds) + " -pix_fmt yuv420p " +
                          encoder + " -f " + c.codec + " '" + path + "' 2>&1";
  std::fprintf(stderr, "making %s\n", path.c_str());
  Run(cmd);
  return Exists(path);
}

// The stream's access units, read into memory so that file reading is not
// part of the timing.
std::vector<std::vector<uint8_t>> ReadPackets(const std::string& path) {
  std::vector<std::vector<uint8_t>> packets;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return packets;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    packets.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return packets;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU microseconds per picture of ZR_Media decoding every packet into BGRA
// memory; 0 when nothing came out.
double ZrMediaCpu(const Case& c, const std::vector<std::vector<uint8_t>>& packets) {
  const int id = std::string(c.codec) == "h264" ? ZR_MEDIA_CODEC_H264 : ZR_MEDIA_CODEC_H265;
  std::vector<uint8_t> surface(static_cast<size_t>(c.width) * c.height * 4);
  MediaCodecHandle h = ZR_Media_CreateVideoDecoder();
  if (ZR_Media_VideoDecoderInit(h, id, c.width, c.height) != 0) {
    ZR_Media_VideoDeocderRelease(h);
    return 0;
  }
  int pictures = 0;
  const double start = ProcessCpuSeconds();
  for (const auto& p : packets) {
    int answer = 0;
    if (ZR_Media_VideoDecoderDecode(h, p.data(), static_cast<int32_t>(p.size()), surface.data(), &answer, c.width * 4,
                                    ZR_MEDIA_OUT_BGRA) == 0) {
      ++pictures;
    }
  }
  ZR_Media_VideoDeocderRelease(h);
  const double cpu = ProcessCpuSeconds() - start;
  return pictures > 0 ? cpu * 1e6 / pictures : 0;
}

// The same work straight on FFmpeg's libraries: one decoding thread, every
// picture converted to BGRA with a cached bicubic conversion.
double InProcessCpu(const Case& c, const std::vector<std::vector<uint8_t>>& packets) {
  const AVCodec* codec = avcodec_find_decoder(std::string(c.codec) == "h264" ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return 0;
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  SwsContext* sws = nullptr;
  std::vector<uint8_t> surface(static_cast<size_t>(c.width) * c.height * 4);
  uint8_t* planes[4] = {surface.data(), nullptr, nullptr, nullptr};
  int strides[4] = {c.width * 4, 0, 0, 0};
  int pictures = 0;
  const auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), c.width,
                                 c.height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
      sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
      ++pictures;
    }
  };
  const double start = ProcessCpuSeconds();
  for (const auto& p : packets) {
    av_new_packet(pkt, static_cast<int>(p.size()));
    std::copy(p.begin(), p.end(), pkt->data);
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    take();
  }
  avcodec_send_packet(ctx, nullptr);
  take();
  const double cpu = ProcessCpuSeconds() - start;
  sws_freeContext(sws);
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return pictures > 0 ? cpu * 1e6 / pictures : 0;
}

// CPU microseconds per frame of the ffmpeg tool decoding and converting to
// BGRA, from its -benchmark line (utime + stime of the decoding loop).
double ToolCpu(const std::string& path, int frames) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -nostats -benchmark -threads 1 -i '" + path +
                          "' -filter_threads 1 -vf format=bgra -f null - 2>&1";
  const std::string out = Run(cmd);
  const auto u = out.find("utime=");
  const auto st = out.find("stime=");
  if (u == std::string::npos || st == std::string::npos || frames <= 0) return 0;
  return (std::atof(out.c_str() + u + 6) + std::atof(out.c_str() + st + 6)) * 1e6 / frames;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp/zr_media_bench";
  mkdir(folder.c_str(), 0755);
  ZR_Media_init();
  const Case cases[] = {{"h264", 640, 360}, {"h264", 1280, 720}, {"h264", 1920, 1080},
                        {"hevc", 640, 360}, {"hevc", 1280, 720}, {"hevc", 1920, 1080}};
  std::printf("CPU microseconds per frame, medians of %d interleaved rounds\n", kRuns);
  std::printf("%-6s %-10s %7s %10s %11s %8s | %13s %10s\n", "codec", "size", "frames", "ZR_Media", "in-process", "tool",
              "ZR/in-process", "ZR/tool");
  for (const Case& c : cases) {
    const std::string path =
        folder + "/" + c.codec + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) + "." + c.codec;
    if (!MakeStream(c, path)) {
      std::printf("%-6s %dx%d: could not make the stream\n", c.codec, c.width, c.height);
      continue;
    }
    const auto packets = ReadPackets(path);
    const int frames = static_cast<int>(packets.size());
    std::vector<double> zr, inproc, tool, toInproc, toTool;
    for (int run = 0; run < kRuns; ++run) {
      zr.push_back(ZrMediaCpu(c, packets));
      inproc.push_back(InProcessCpu(c, packets));
      tool.push_back(ToolCpu(path, frames));
      toInproc.push_back(inproc.back() > 0 ? zr.back() / inproc.back() : 0);
      toTool.push_back(tool.back() > 0 ? zr.back() / tool.back() : 0);
    }
    std::printf("%-6s %-10s %7d %10.0f %11.0f %8.0f | %13.2f %10.2f\n", c.codec,
                (std::to_string(c.width) + "x" + std::to_string(c.height)).c_str(), frames, Median(zr), Median(inproc),
                Median(tool), Median(toInproc), Median(toTool));
    std::fflush(stdout);
  }
  return 0;
}
