// What one tile keeps when its stream announces one picture size after
// another, as a faulty device's may: the process's resident memory (VmRSS)
// after a tile's decoder and display was fed key frames of `sizes` small
// picture sizes (320x180 upwards) and then of five large ones (about
// 4096x4096), with the entries its table holds; beside the peer, measured
// first in the same process: the growth from decoding the largest of those
// pictures once with ZR_Media into memory of its own (what showing one
// picture of that size takes at the least).
//
//   tile_sizes_bench [sizes]
#include "unitzrmedia.h"

#include "test_streams.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using zr_media_test::Bytes;

constexpr int KeyFrame = 1;

// Resident memory in MiB.
double RssMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    std::getline(status, key);
  }
  return 0;
}

Bytes KeyFrameOf(int w, int h) {
  const std::vector<Bytes> stream = zr_media_test::EncodeVideo({"libx264", w, h, AV_PIX_FMT_YUV420P, 1});
  if (stream.empty()) {
    std::fprintf(stderr, "no H.264 encoder for %dx%d\n", w, h);
    std::exit(1);
  }
  return stream[0];
}

void Show(TZRDecoderDisplay& dd, const Bytes& frame, int w, int h) {
  dd.AddBuffer(frame.data(), static_cast<int>(frame.size()), "H264", KeyFrame, w, h, 0, 1000);
  while (dd.ReadAndShow() == MB_OK) {}
}

}  // namespace

int main(int argc, char** argv) {
  const int sizes = argc > 1 ? std::atoi(argv[1]) : 60;
  InitZRMedia();
  std::vector<std::pair<int, int>> large;
  for (int i = 0; i < 5; ++i) large.push_back({4096 - 16 * i, 4096});
  // Encoded first, so that the encoders' memory is in every figure alike.
  std::vector<Bytes> largeFrames;
  for (const auto& [w, h] : large) largeFrames.push_back(KeyFrameOf(w, h));
  std::vector<std::pair<int, int>> small;
  std::vector<Bytes> smallFrames;
  for (int i = 0; i < sizes; ++i) {
    small.push_back({320 + 16 * i, 180 + 8 * (i % 5)});
    smallFrames.push_back(KeyFrameOf(small.back().first, small.back().second));
  }
  malloc_trim(0);

  // The peer: one picture of the largest size, decoded once.
  const double before = RssMiB();
  {
    const auto [w, h] = large[0];
    MediaCodecHandle decoder = ZR_Media_CreateVideoDecoder();
    ZR_Media_VideoDecoderInit(decoder, ZR_MEDIA_CODEC_H264, w, h);
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(w) * h * 4);
    std::int32_t result = 0;
    // With its decoding threads the picture may come a few packets later.
    for (int i = 0; i < 8; ++i)
      if (ZR_Media_VideoDecoderDecode(decoder, largeFrames[0].data(), static_cast<int>(largeFrames[0].size()),
                                      picture.data(), &result, w * 4, ZR_MEDIA_OUT_BGRA) == 0)
        break;
    const double one = RssMiB() - before;
    ZR_Media_VideoDeocderRelease(decoder);
    std::printf("peer: one %dx%d picture decoded: +%.0f MiB\n", w, h, one);
    picture.clear();
    picture.shrink_to_fit();
    malloc_trim(0);
    const double start = RssMiB();

    auto window = std::make_shared<TVideoWindow>();
    TZRDecoderDisplay dd(true);
    dd.SetHandle(window);
    for (std::size_t i = 0; i < small.size(); ++i) Show(dd, smallFrames[i], small[i].first, small[i].second);
    std::printf("tile: %d sizes up to %dx%d: +%.0f MiB, %zu entries kept\n", sizes, small.back().first,
                small.back().second, RssMiB() - start, dd.DD().size());
    for (std::size_t i = 0; i < large.size(); ++i) Show(dd, largeFrames[i], large[i].first, large[i].second);
    const double grown = RssMiB() - start;
    std::printf("tile: then %zu sizes of about %dx%d: +%.0f MiB, %zu entries kept; %.1f x the peer\n", large.size(), w,
                h, grown, dd.DD().size(), one > 0 ? grown / one : 0.0);
  }
  return 0;
}
