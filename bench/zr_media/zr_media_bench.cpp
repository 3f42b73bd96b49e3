// Decodes the same 10-second H.264 and H.265 streams at 640x360, 1280x720
// and 1920x1080 to BGRA through ZR_Media and through the ffmpeg tool (to
// rawvideo BGRA into the null muxer, with the same decoder thread count) and
// prints frames per second for both and their ratio. ZR_Media's figure counts
// the pictures that came out (any still held inside the decoder are not
// counted); the tool's converts every frame. For reference it also prints
// the tool's rate for decoding alone.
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

extern "C" {
#include <libavformat/avformat.h>
}

#include "zr_media.h"

namespace {

constexpr int kSeconds = 10;
constexpr int kRate = 25;
constexpr int kThreads = 1;  // ZR_Media's decoder threads
constexpr int kRuns = 3;     // best of

struct Case {
  const char *codec;  // "h264" or "hevc"
  int width, height;
};

bool Exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string Run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool MakeStream(const Case &c, const std::string &path) {
  if (Exists(path)) return true;
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  std::string encoder = std::string(c.codec) == "h264"
                            ? "-c:v libx264 -preset veryfast -bf 0 -g 50"
                            : "-c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0 -g 50";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                          size + ":rate=" + std::to_string(kRate) + " -t " + std::to_string(kSeconds) +
                          " -pix_fmt yuv420p " + encoder + " -f " + c.codec + " '" + path + "' 2>&1";
  std::fprintf(stderr, "making %s\n", path.c_str());
  Run(cmd);
  return Exists(path);
}

// The stream's access units, read into memory so that file reading is not
// part of the timing.
std::vector<std::vector<uint8_t>> ReadPackets(const std::string &path) {
  std::vector<std::vector<uint8_t>> packets;
  AVFormatContext *fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return packets;
  AVPacket *pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    packets.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return packets;
}

// Frames per second of ZR_Media decoding every packet into BGRA memory.
double ZrMediaFps(const Case &c, const std::vector<std::vector<uint8_t>> &packets) {
  const int id = std::string(c.codec) == "h264" ? ZR_MEDIA_CODEC_H264 : ZR_MEDIA_CODEC_H265;
  std::vector<uint8_t> surface(static_cast<size_t>(c.width) * c.height * 4);
  MediaCodecHandle h = ZR_Media_CreateVideoDecoder();
  if (ZR_Media_VideoDecoderInit(h, id, c.width, c.height) != 0) {
    ZR_Media_VideoDeocderRelease(h);
    return 0;
  }
  int pictures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto &p : packets) {
    int answer = 0;
    if (ZR_Media_VideoDecoderDecode(h, p.data(), static_cast<int32_t>(p.size()), surface.data(),
                                    &answer, c.width * 4, ZR_MEDIA_OUT_BGRA) == 0) {
      ++pictures;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ZR_Media_VideoDeocderRelease(h);
  return seconds > 0 ? pictures / seconds : 0;
}

// Frames per second of the ffmpeg tool, from its own real-time figure for
// the decoding loop (start-up and probing not counted): decoding to BGRA
// rawvideo, or with bgra false decoding alone, for reference.
double ToolFps(const std::string &path, int frames, bool bgra = true) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -nostats -benchmark -threads " +
                          std::to_string(kThreads) + " -i '" + path + "' -filter_threads 1 " +
                          (bgra ? "-pix_fmt bgra -c:v rawvideo " : "") + "-f null - 2>&1";
  const std::string out = Run(cmd);
  const auto at = out.find("rtime=");
  if (at == std::string::npos) return 0;
  const double seconds = std::atof(out.c_str() + at + 6);
  return seconds > 0 ? frames / seconds : 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp/zr_media_bench";
  mkdir(folder.c_str(), 0755);
  ZR_Media_init();
  const Case cases[] = {{"h264", 640, 360}, {"h264", 1280, 720}, {"h264", 1920, 1080},
                        {"hevc", 640, 360}, {"hevc", 1280, 720}, {"hevc", 1920, 1080}};
  std::printf("%-6s %-10s %8s %12s %12s %7s %18s\n", "codec", "size", "frames", "ZR_Media fps",
              "ffmpeg fps", "ratio", "ffmpeg decode-only");
  bool all_met = true;
  for (const Case &c : cases) {
    const std::string path = folder + "/" + c.codec + "_" + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + "." + c.codec;
    if (!MakeStream(c, path)) {
      std::printf("%-6s %dx%d: could not make the stream\n", c.codec, c.width, c.height);
      all_met = false;
      continue;
    }
    const auto packets = ReadPackets(path);
    const int frames = static_cast<int>(packets.size());
    double zr = 0, tool = 0, decode_only = 0;
    for (int run = 0; run < kRuns; ++run) {
      zr = std::max(zr, ZrMediaFps(c, packets));
      tool = std::max(tool, ToolFps(path, frames));
      decode_only = std::max(decode_only, ToolFps(path, frames, false));
    }
    const double ratio = tool > 0 ? zr / tool : 0;
    all_met &= ratio >= 0.95;
    std::printf("%-6s %-10s %8d %12.1f %12.1f %7.3f %18.1f\n", c.codec,
                (std::to_string(c.width) + "x" + std::to_string(c.height)).c_str(), frames, zr,
                tool, ratio, decode_only);
    std::fflush(stdout);
  }
  std::printf("target ratio 0.95: %s\n", all_met ? "met in every case" : "NOT met in every case");
  return 0;
}
