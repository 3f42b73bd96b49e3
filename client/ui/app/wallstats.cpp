#include "wallstats.h"

#include <QSocketNotifier>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tracelog.h"
#include "unitmain.h"
#include "unitzrmedia.h"
#include "videoctrl.h"
#include "zr_util.h"

namespace tessel {

namespace {

int gTrigger[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(gTrigger[1], &c, 1);
}

// The sampler's own context switches, which the benchmark takes off the
// program's wake-ups as it takes off the sampler's CPU.
long ThreadSwitches() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The whole process's CPU seconds and context switches, threads that have
// ended included: read from outside, per thread, those of a thread that
// ends between two readings are lost.
std::pair<double, long> ProcessTotals() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return {0.0, 0};
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return {cpu, usage.ru_nvcsw + usage.ru_nivcsw};
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A tile's latencies, counted on the tile's own thread as it shows each
// frame (so the sampler need not look every few milliseconds): per
// millisecond up to Buckets, in a map under a lock beyond (rare).
class TileLatency : public TShownFrameObserver {
 public:
  void FrameShown(std::uint64_t timestamp, long long shownAtMs) override {
    if (firstShown_.load(std::memory_order_relaxed) == 0)
      firstShown_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const long long ms = shownAtMs - static_cast<long long>(timestamp);
    if (ms >= 0 && ms < Buckets) {
      counts_[static_cast<std::size_t>(ms)].fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::lock_guard<std::mutex> guard(outsideLock_);
    ++outside_[ms];
  }
  // Adds the counts so far to `histogram`.
  void AddTo(std::map<long long, long long>& histogram) const {
    for (std::size_t ms = 0; ms < counts_.size(); ++ms)
      if (const auto n = counts_[ms].load(std::memory_order_relaxed)) histogram[static_cast<long long>(ms)] += n;
    std::lock_guard<std::mutex> guard(outsideLock_);
    for (const auto& [ms, n] : outside_) histogram[ms] += n;
  }

  // When the tile showed its first picture (steady clock ticks), 0 before.
  long long FirstShown() const { return firstShown_.load(std::memory_order_relaxed); }

 private:
  static constexpr long long Buckets = 1000;
  std::atomic<long long> firstShown_{0};

  std::array<std::atomic<std::uint32_t>, Buckets> counts_{};
  mutable std::mutex outsideLock_;
  std::map<long long, long long> outside_;
};

struct Tile {
  TZRDecoderDisplay* dd = nullptr;
  TWindowHandle window;                  // taken once: Handle() holds the decoder lock
  double dpr = 1;                        // the tile widget's device pixel ratio, read on the UI thread
  std::uint64_t lastPresent = 0;         // pictures presented up to the last write
  std::shared_ptr<TileLatency> latency;  // told by the tile of every frame it shows
};

// The sizes in device pixels of the tiles that presented a picture since the
// last write, as [[width, height, tiles], ...], largest count first. The
// window's client rectangle follows the tile widget's geometry and is safe to
// read off the UI thread.
std::string PlayingTileSizes(std::array<Tile, kTileCount>& tiles) {
  std::map<std::pair<int, int>, int> sizes;
  for (auto& t : tiles) {
    if (!t.window) continue;
    const std::uint64_t presented = t.window->PresentCount();
    if (presented == t.lastPresent) continue;
    t.lastPresent = presented;
    const TRect rc = t.window->ClientRect();
    const int w = static_cast<int>(std::lround(rc.Width() * t.dpr));
    const int h = static_cast<int>(std::lround(rc.Height() * t.dpr));
    ++sizes[{w, h}];
  }
  std::vector<std::pair<std::pair<int, int>, int>> list(sizes.begin(), sizes.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text = "[";
  for (const auto& [size, count] : list) {
    if (text.size() > 1) text += ",";
    text += "[" + std::to_string(size.first) + "," + std::to_string(size.second) + "," + std::to_string(count) + "]";
  }
  return text + "]";
}

// The steady clock's moment of the loop button's press, 0 before.
std::atomic<long long> gClicked{0};

// Seconds from the press to `ticks` (steady clock), as JSON text.
std::string SinceClick(long long ticks) {
  using Ticks = std::chrono::steady_clock::duration;
  return std::to_string(std::chrono::duration<double>(Ticks(ticks - gClicked.load())).count());
}

// Runs for the rest of the process (the program ends itself without
// releasing anything, so the tiles' observers stay valid).
void Sample(std::array<Tile, kTileCount> tiles, std::string file) {
  pthread_setname_np(pthread_self(), "wall-stats");  // the benchmark's own, told apart from the program's
  for (auto& t : tiles)
    if (t.window) t.lastPresent = t.window->PresentCount();
  auto nextWrite = std::chrono::steady_clock::now();
  for (;;) {
    unsigned long long shown = 0, written = 0, untouched = 0;
    long long first = 0, last = 0;
    std::map<long long, long long> latency;
    for (auto& t : tiles) {
      if (t.window) shown += t.window->PresentCount();
      if (t.dd->MediaBuf() && GetWriteCount(t.dd->MediaBuf()) > 0) {
        written += static_cast<unsigned long long>(GetWriteCount(t.dd->MediaBuf()));
        untouched += static_cast<unsigned long long>(MediaRingSize - GetTouchedSize(t.dd->MediaBuf()));
      }
      t.latency->AddTo(latency);
      if (const long long at = t.latency->FirstShown()) {
        first = first ? std::min(first, at) : at;
        last = std::max(last, at);
      }
    }
    const auto [cpu, switches] = ProcessTotals();
    const double time = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::string text = "{\"time\":" + std::to_string(time) + ",\"cpu\":" + std::to_string(cpu) +
                       ",\"switches\":" + std::to_string(switches) + ",\"shown\":" + std::to_string(shown) +
                       ",\"written\":" + std::to_string(written) + ",\"ring_untouched\":" + std::to_string(untouched) +
                       ",\"sampler_cpu\":" + std::to_string(ThreadCpuSeconds()) +
                       ",\"sampler_switches\":" + std::to_string(ThreadSwitches()) +
                       ",\"tile_sizes\":" + PlayingTileSizes(tiles);
    if (first && gClicked.load())
      text += ",\"first_picture\":" + SinceClick(first) + ",\"all_pictures\":" + SinceClick(last);
    text += ",\"latency\":{";
    bool firstEntry = true;
    for (const auto& [ms, count] : latency) {
      text += (firstEntry ? "\"" : ",\"") + std::to_string(ms) + "\":" + std::to_string(count);
      firstEntry = false;
    }
    text += "}}\n";
    // Replaced whole so that a reader never sees half a file.
    const std::string part = file + ".part";
    if (FILE* f = std::fopen(part.c_str(), "w")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      std::rename(part.c_str(), file.c_str());
    }
    nextWrite += std::chrono::seconds(1);
    std::this_thread::sleep_until(nextWrite);
  }
}

}  // namespace

void StartWallStats(TfrmMain& window, const std::string& file) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, gTrigger) != 0) return;
  std::signal(SIGUSR1, OnSignal);
  std::array<Tile, kTileCount> tiles;
  for (int i = 0; i < kTileCount; ++i) {
    tiles[static_cast<size_t>(i)].dd = window.FDD(i);
    tiles[static_cast<size_t>(i)].window = window.FDD(i)->Handle();
    tiles[static_cast<size_t>(i)].dpr = window.Video(i)->devicePixelRatioF();
    tiles[static_cast<size_t>(i)].latency = std::make_shared<TileLatency>();
    window.FDD(i)->SetShownObserver(tiles[static_cast<size_t>(i)].latency.get());
  }
  // From the start, so that the figures at rest come from the process's
  // own totals too (the sampler's share is taken off by the reader).
  std::thread(Sample, tiles, file).detach();
  // A notifier rather than a timer for the trigger.
  auto* notifier = new QSocketNotifier(gTrigger[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier] {
    char c = 0;
    [[maybe_unused]] const auto n = ::read(gTrigger[0], &c, 1);
    notifier->setEnabled(false);
    TraceLog("wall stats: loop button pressed", 1);
    gClicked.store(std::chrono::steady_clock::now().time_since_epoch().count());
    window.SidePanel().ClickLoop();
  });
}

}  // namespace tessel
