// tessel_bench_streams DIR WIDTH HEIGHT FPS LOOP_SECONDS SECONDS LABEL...
//
// Writes, per label, DIR/LABEL.h264: the device simulator's video loop for a
// stream with that label (the same encoder, settings and picture), repeated
// for SECONDS, as raw H.264 (Annex B).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "media.hpp"

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: tessel_bench_streams DIR WIDTH HEIGHT FPS LOOP_SECONDS SECONDS LABEL...\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]), fps = std::atoi(argv[4]);
  const int loopSeconds = std::atoi(argv[5]), seconds = std::atoi(argv[6]);
  for (int i = 7; i < argc; ++i) {
    std::string error;
    auto loop = devsim::encodeLoop("H264", width, height, fps, argv[i], loopSeconds, error);
    if (!loop || loop->packets.empty()) {
      std::fprintf(stderr, "tessel_bench_streams: %s\n", error.c_str());
      return 1;
    }
    std::ofstream out(dir + "/" + argv[i] + ".h264", std::ios::binary);
    const long frames = static_cast<long>(seconds) * fps;
    for (long f = 0; f < frames; ++f) {
      const auto& p = loop->packets[static_cast<size_t>(f) % loop->packets.size()];
      out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    }
    if (!out) {
      std::fprintf(stderr, "tessel_bench_streams: cannot write %s\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
