// Nanoseconds per target pixel of ScaleNearest for each path the
// processor runs, and the ratio to a memcpy of the target's bytes
// into the same place. Rounds interleave the ways; the figures are medians
// of the rounds.
//
//   scale_bench [rounds]
//
// Reductions write into an image of the target's size, as a tile's display
// thread does (warm: the same few images over and over). Enlargements write
// into a 1920x1080 image, as the paint writes into the window's backing
// store: "warm" writes the same image each time, "cold" a different one of
// 16 in turn (128 MiB, more than the caches hold), as a backing store
// written once a frame among the other work of the machine is.
#include "nearestscale.h"

#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct TCase {
  const char* what;
  QSize source, target;
  bool intoScreen;          // into a 1920x1080 image, else into one of the target's size
  bool cold;                // a different image each time
  bool coldSource = false;  // a different picture each time
};

struct TWay {
  std::string name;
  std::function<void(const QImage&, QImage&, const QRect&)> run;
};

QImage Pattern(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x)
      reinterpret_cast<std::uint32_t*>(image.scanLine(y))[x] = 0xff000000u | static_cast<std::uint32_t>(y << 12 | x);
  return image;
}

const char* PathName(TNearestPath path) {
  switch (path) {
    case TNearestPath::Plain: return "plain";
    case TNearestPath::Ssse3: return "ssse3";
    case TNearestPath::Avx2: return "avx2";
    case TNearestPath::Fastest: break;
  }
  return "fastest";
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Measure(const TCase& c, int rounds) {
  std::vector<QImage> pictures(c.coldSource ? 48 : 1);
  for (QImage& picture : pictures) picture = Pattern(c.source);
  const QSize imageSize = c.intoScreen ? QSize(1920, 1080) : c.target;
  std::vector<QImage> images(c.cold ? 16 : 1);
  for (QImage& image : images) {
    image = QImage(imageSize, QImage::Format_RGB32);
    image.fill(0xff202020u);
  }
  // Centred, as a tile's picture is in its tile.
  const QRect target(QPoint((imageSize.width() - c.target.width()) / 2, (imageSize.height() - c.target.height()) / 2),
                     c.target);
  const QImage copied = Pattern(c.target);

  std::vector<TWay> ways;
  ways.push_back({"memcpy", [&copied](const QImage&, QImage& to, const QRect& at) {
                    const std::size_t bytes = static_cast<std::size_t>(at.width()) * 4;
                    for (int y = 0; y < at.height(); ++y)
                      std::memcpy(to.scanLine(at.top() + y) + at.left() * 4, copied.constScanLine(y), bytes);
                  }});
  for (const TNearestPath path : {TNearestPath::Plain, TNearestPath::Ssse3, TNearestPath::Avx2}) {
    if (!NearestPathRuns(path)) continue;
    ways.push_back({PathName(path), [path](const QImage& in, QImage& to, const QRect& at) {
                      ScaleNearest(in, to, at, to.rect(), path);
                    }});
  }

  // Enough calls a round for about 20 ms of the memcpy.
  const double pixels = static_cast<double>(c.target.width()) * c.target.height();
  const int calls = std::max(4, static_cast<int>(20e6 / (pixels * 0.3)));
  std::vector<std::vector<double>> perPixel(ways.size());
  std::size_t next = 0;
  for (int r = 0; r < rounds + 1; ++r) {
    for (std::size_t w = 0; w < ways.size(); ++w) {
      const auto start = Clock::now();
      for (int i = 0; i < calls; ++i, ++next)
        ways[w].run(pictures[next % pictures.size()], images[next % images.size()], target);
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      if (r > 0) perPixel[w].push_back(ns / (calls * pixels));  // round 0 warms up
    }
  }
  const double memcpyNs = Median(perPixel[0]);
  std::printf("%s: %dx%d -> %dx%d%s\n", c.what, c.source.width(), c.source.height(), c.target.width(),
              c.target.height(),
              c.intoScreen ? (c.cold ? " in 1920x1080, cold" : " in 1920x1080, warm") : (c.coldSource ? ", cold" : ""));
  for (std::size_t w = 0; w < ways.size(); ++w) {
    const double ns = Median(perPixel[w]);
    std::printf("  %-16s %7.3f ns/pixel  %5.2f x memcpy\n", ways[w].name.c_str(), ns, ns / memcpyNs);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const QSize video(640, 360);
  const TCase cases[] = {
      {"tile of 8 x 8", video, {206, 118}, false, false},
      {"tile of 8 x 8, cold", video, {206, 118}, false, false, true},
      {"tile of 4 x 4", video, {413, 238}, false, false},
      {"tile of 8 x 8, 720p", {1280, 720}, {206, 118}, false, false},
      {"tile of 4 x 4, 720p", {1280, 720}, {413, 238}, false, false},
      {"tile of 2 x 2, warm", video, {957, 537}, true, false},
      {"tile of 2 x 2, cold", video, {957, 537}, true, true},
      {"one tile, warm", video, {1657, 955}, true, false},
      {"one tile, cold", video, {1657, 955}, true, true},
  };
  for (const TCase& c : cases) Measure(c, rounds);
  return 0;
}
