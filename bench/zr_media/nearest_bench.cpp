// The nearest-pixel scale of a decoded 4:2:0 picture straight into BGRA at
// a tile's size (what a tile smaller than its pictures does with every frame)
// on each path the processor runs, against FFmpeg's scaler doing the same
// (point sampling into BGRA at the same size): ns per target pixel, medians
// of interleaved rounds, and the ratios to the one-block-at-a-time path and
// to FFmpeg's scaler. Each write goes to the next of four target pictures in
// turn, as a tile's pictures rotate.
//
//   nearest_bench [rounds]   (default 9)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "zr_media_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using zr_media::NearestPath;

struct Case {
  const char* what;
  int src_w, src_h, out_w, out_h;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const Case cases[] = {
      {"4 x 4 wall tile, sub stream", 640, 360, 413, 238},
      {"8 x 8 wall tile, sub stream", 640, 360, 206, 118},
      {"4 x 4 wall tile, main stream", 1280, 720, 413, 238},
  };
  std::mt19937 random(1);
  const NearestPath best = zr_media::BestNearestPath();
  std::printf("%-30s %10s %10s %10s %10s %12s %12s\n", "ns per target pixel", "plain", "shuffles", "avx2", "ffmpeg",
              "best/shuffle", "best/ffmpeg");
  for (const Case& c : cases) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->color_range = AVCOL_RANGE_MPEG;
    f->width = c.src_w;
    f->height = c.src_h;
    if (av_frame_get_buffer(f, 0) < 0) return 1;
    for (int p = 0; p < 3; ++p) {
      const int h = p ? c.src_h / 2 : c.src_h;
      for (int i = 0; i < f->linesize[p] * h; ++i) f->data[p][i] = static_cast<uint8_t>(random());
    }
    const int stride = c.out_w * 4;
    std::vector<std::vector<uint8_t>> targets(4, std::vector<uint8_t>(static_cast<size_t>(stride) * c.out_h));
    SwsContext* sws = sws_getContext(c.src_w, c.src_h, AV_PIX_FMT_YUV420P, c.out_w, c.out_h, AV_PIX_FMT_BGRA, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    const int writes = std::max(50, 20000000 / (c.out_w * c.out_h));
    size_t turn = 0;
    // -1: FFmpeg's scaler; else a path.
    auto time = [&](int path) {
      const auto start = Clock::now();
      for (int n = 0; n < writes; ++n) {
        uint8_t* out = targets[turn++ % targets.size()].data();
        if (path < 0) {
          uint8_t* planes[4] = {out};
          int strides[4] = {stride};
          sws_scale(sws, f->data, f->linesize, 0, c.src_h, planes, strides);
        } else {
          zr_media::ScaleNearestYuv420ToBgra(f, 0, 0, c.src_w, c.src_h, out, stride, c.out_w, c.out_h,
                                             static_cast<NearestPath>(path));
        }
      }
      return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / writes /
             (static_cast<double>(c.out_w) * c.out_h);
    };
    const int paths = static_cast<int>(best) + 1;
    std::vector<std::vector<double>> ns(4);
    for (int r = 0; r < rounds; ++r) {
      for (int p = 0; p < paths; ++p) ns[static_cast<size_t>(p)].push_back(time(p));
      ns[3].push_back(time(-1));
    }
    auto cell = [&](size_t i) { return ns[i].empty() ? std::string("-") : std::to_string(Median(ns[i])).substr(0, 5); };
    const double top = Median(ns[static_cast<size_t>(best)]);
    std::printf("%-30s %10s %10s %10s %10s %12.2f %12.2f\n", c.what, cell(0).c_str(), cell(1).c_str(), cell(2).c_str(),
                cell(3).c_str(), ns[1].empty() ? 0.0 : top / Median(ns[1]), top / Median(ns[3]));
    sws_freeContext(sws);
    av_frame_free(&f);
  }
  return 0;
}
