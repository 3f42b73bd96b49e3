// nexa_bench [seconds [tiles...]]: the video wall's path end to end.
// (NEXA_BENCH_SIZE=WxH changes the streams' size.) N camera workers
// (N = 1, 16, 64 unless given) connect through the NexaClient SDK to the in-process device
// simulator (loopback, system-picked ports) and open their sub streams
// (640x360, 25 frames/s, H.264); each writes into its tile's ring buffer, and
// each tile's decoder and display thread (the program's own) reads, decodes
// into its surface and flips to its window.
//
// Per N it prints:
//  - the time until every worker was connected and every ring had a frame;
//  - receive only (tiles not reading): frames written per second per tile and
//    process CPU per frame (simulator, SDK and worker);
//  - the wall: frames shown per second per tile, frames lost (overwritten in
//    a ring before its tile read them, from the ring's own count), frames
//    still in flight when the measurement ends (written, neither read nor
//    lost yet), process CPU per shown frame and the part of it
//    left after the receive path's share, how busy the decoder lock was
//    (sampled), and the latency from the simulator's time stamp to the flip;
//  - the process's thread count while the wall runs.
// After each wall the ffmpeg tool decodes as many of the same streams' bytes
// to BGRA (the work that must be done at least once per frame), with its CPU
// per frame and the wall's ratios to it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media.hpp"
#include "p2pconnect.h"
#include "simulator.hpp"
#include "tracelog.h"
#include "unitnexa.h"
#include "unitzrmedia.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 25, kLoopSeconds = 2;
// The streams' picture size: 640x360 (a sub stream) unless NEXA_BENCH_SIZE
// says otherwise, e.g. NEXA_BENCH_SIZE=1280x720.
int kWidth = 640, kHeight = 360;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// CPU seconds of the calling thread.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

std::string Config(int n) {
  std::string devices;
  const std::string size = "{\"width\":" + std::to_string(kWidth) + ",\"height\":" + std::to_string(kHeight) +
                           ",\"fps\":" + std::to_string(kFps) + "}";
  for (int i = 0; i < n; ++i) {
    if (i) devices += ",";
    devices += "{\"id\":\"BENCH" + std::to_string(i) + "\",\"password\":\"pw\",\"audio\":\"none\",\"main\":" + size +
               ",\"sub\":" + size + "}";
  }
  return "{\"relay_port\":0,\"control_port\":-1,\"loop_seconds\":" + std::to_string(kLoopSeconds) + ",\"devices\":[" +
         devices + "]}";
}

bool WaitUntil(const std::function<bool()>& pred, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One tile: its decoder and display thread runs as in the program (started
// when the tile is made); the frames it shows are counted at its window.
struct Tile {
  TWindowHandle window = std::make_shared<TVideoWindow>();
  std::unique_ptr<TZRDecoderDisplay> dd;
  uint64_t lastStamp = 0;
  Tile() {
    dd = std::make_unique<TZRDecoderDisplay>(true);
    dd->SetHandle(window);
    dd->Start();
  }
};

// Latency of the flips: every 2 ms the time stamp of each tile's newest
// shown frame is looked at; a new one is a frame shown since (so a sample
// is at most 2 ms late).
class LatencySampler {
 public:
  void Start(std::vector<std::unique_ptr<Tile>>& tiles) {
    for (auto& t : tiles) t->lastStamp = t->dd->ShownTimeStamp();
    thread_ = std::thread([this, &tiles] {
      while (!stop_.load()) {
        for (auto& t : tiles) {
          const uint64_t ts = t->dd->ShownTimeStamp();
          if (ts == t->lastStamp || ts == 0) continue;
          t->lastStamp = ts;
          ms_.push_back(static_cast<int>(WallMs() - static_cast<int64_t>(ts)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      cpu_ = ThreadCpuSeconds();
    });
  }
  std::vector<int> Stop() {
    stop_.store(true);
    thread_.join();
    return ms_;
  }
  // The sampler's own CPU, which is not the wall's (after Stop).
  double Cpu() const { return cpu_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int> ms_;
  double cpu_ = 0;
};

// How often DecoderLock is found held, sampled every millisecond.
class LockSampler {
 public:
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (DecoderLock.try_lock()) {
          DecoderLock.unlock();
        } else {
          held_.fetch_add(1);
        }
        samples_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      cpu_ = ThreadCpuSeconds();
    });
  }
  // The sampler's own CPU, which is not the wall's (after Stop).
  double Cpu() const { return cpu_; }
  double Stop() {
    stop_.store(true);
    thread_.join();
    return samples_.load() ? 100.0 * static_cast<double>(held_.load()) / static_cast<double>(samples_.load()) : 0.0;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> samples_{0}, held_{0};
  double cpu_ = 0;
};

double Percentile(std::vector<int>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

int RunWall(int n, int seconds, double* cpuPerShownOut, double* decodePartOut) {
  devsim::SimConfig cfg;
  std::string error;
  if (!devsim::parseConfig(Config(n), static_cast<int64_t>(std::time(nullptr)), cfg, error)) {
    std::fprintf(stderr, "config: %s\n", error.c_str());
    return 1;
  }
  devsim::Simulator sim(cfg);
  if (!sim.start(error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  setenv("NEXA_RELAY", ("127.0.0.1:" + std::to_string(sim.relayPort())).c_str(), 1);
  P2PConnectStartup();
  ConnectDelay.store(0);

  std::vector<std::unique_ptr<Tile>> tiles;
  std::vector<std::unique_ptr<TNexaCamera>> workers;
  for (int i = 0; i < n; ++i) {
    tiles.push_back(std::make_unique<Tile>());
    auto w = std::make_unique<TNexaCamera>();
    w->SetID("BENCH" + std::to_string(i));
    w->SetPassword("pw");
    w->SetOSDString("bench " + std::to_string(i));
    w->SetDD(tiles.back()->dd.get());
    workers.push_back(std::move(w));
  }
  const auto t0 = Clock::now();
  for (auto& w : workers) {
    w->Connect();
    w->OpenStream(1);
  }
  auto allConnected = [&] {
    for (auto& w : workers)
      if (!w->IsConnected()) return false;
    return true;
  };
  auto allFramed = [&] {
    for (auto& t : tiles)
      if (GetWriteCount(t->dd->MediaBuf()) == 0) return false;
    return true;
  };
  auto written = [&] {
    int64_t sum = 0;
    for (auto& t : tiles) sum += GetWriteCount(t->dd->MediaBuf());
    return sum;
  };
  // Frames the tiles' readers lost to overwrites, and frames written after
  // their last read that they have neither read nor lost yet: still in the
  // rings. Both are the rings' own counts.
  auto perTile = [&](int (*count)(MediaBuffer*, int)) {
    int64_t sum = 0;
    for (auto& t : tiles) sum += count(t->dd->MediaBuf(), t->dd->ReadIndex());
    return sum;
  };
  auto lost = [&] { return perTile(GetLostCount); };
  auto inFlight = [&] { return perTile(GetUnreadCount); };
  const bool connected = WaitUntil(allConnected, 60);
  const double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const bool framed = WaitUntil(allFramed, 60);
  const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!connected || !framed) {
    std::fprintf(stderr, "%d tiles: workers did not all connect and receive frames\n", n);
    return 1;
  }

  // The wall: every tile reads, decodes and flips as frames arrive. First
  // the decoders open and settle, then the measurement.
  auto presented = [&] {
    int64_t sum = 0;
    for (auto& t : tiles) sum += static_cast<int64_t>(t->window->PresentCount());
    return sum;
  };
  std::this_thread::sleep_for(std::chrono::seconds(2));
  LockSampler sampler;
  LatencySampler latencies;
  int64_t w0 = written();
  const int64_t p0 = presented();
  const int64_t l0 = lost();
  const auto m0 = Clock::now();
  double c0 = CpuSeconds();
  sampler.Start();
  latencies.Start(tiles);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int threads = ThreadCount();
  double cpu = CpuSeconds() - c0;
  const double span = std::chrono::duration<double>(Clock::now() - m0).count();
  const int64_t wallWritten = written() - w0;
  const int64_t shown = presented() - p0;
  const int64_t wallLost = lost() - l0;
  const int64_t pending = inFlight();
  const double lockBusy = sampler.Stop();
  std::vector<int> latency = latencies.Stop();
  cpu -= sampler.Cpu() + latencies.Cpu();  // the bench's own sampling
  for (auto& t : tiles) t->dd->Terminate();

  // Receive only: the rings fill and overwrite, nobody reads.
  const int recvSeconds = std::max(2, seconds / 2);
  w0 = written();
  c0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(recvSeconds));
  const int64_t recvFrames = written() - w0;
  const double recvCpuPerFrame = recvFrames ? (CpuSeconds() - c0) / static_cast<double>(recvFrames) : 0.0;

  const double cpuPerShown = shown ? cpu * 1e6 / static_cast<double>(shown) : 0.0;
  const double decodePart =
      shown ? (cpu - recvCpuPerFrame * static_cast<double>(wallWritten)) * 1e6 / static_cast<double>(shown) : 0.0;
  double mean = 0;
  for (int v : latency) mean += v;
  if (!latency.empty()) mean /= static_cast<double>(latency.size());
  const double p50 = Percentile(latency, 0.5), p99 = Percentile(latency, 0.99);
  const double worst = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());

  std::printf(
      "%5d %8.0f %8.0f | %7.1f %8.1f | %7.1f %6lld %6lld %6lld %9.1f %9.1f %6.0f%% | %6.1f %5.0f %5.0f %5.0f | %5d\n",
      n, connectMs, firstMs, static_cast<double>(recvFrames) / recvSeconds / n, recvCpuPerFrame * 1e6,
      static_cast<double>(shown) / span / n, static_cast<long long>(wallWritten), static_cast<long long>(wallLost),
      static_cast<long long>(pending), cpuPerShown, decodePart, lockBusy, mean, p50, p99, worst, threads);
  std::fflush(stdout);
  *cpuPerShownOut = cpuPerShown;
  *decodePartOut = decodePart;

  for (auto& w : workers) w->Disconnect();
  WaitUntil(
      [&] {
        for (auto& w : workers)
          if (w->IsConnected()) return false;
        return true;
      },
      30);
  for (auto& w : workers) w->SetDD(nullptr);
  workers.clear();
  tiles.clear();
  sim.stop();
  return 0;
}

double RunToolOnce(const std::vector<std::string>& files, int64_t perStream, const std::string& threads);

// The ffmpeg tool decodes the streams' bytes (one file per stream, the
// simulator's loop repeated for the given seconds) to BGRA, one process per
// stream, run together ("-threads 1 ... -vf format=bgra -f null -", one
// decoding thread per stream as the tiles' sub-stream decoders have): many
// streams in one process get slower per frame as streams are added, which
// would flatter the wall. Its CPU per frame, 0 on failure.
double RunTool(int streams, int seconds) {
  std::string error;
  // The simulator's streams: the same loop, made by the same encoder with
  // the same settings and label, for every device of the wall.
  auto loop = devsim::encodeLoop("H264", kWidth, kHeight, kFps, "CH1", kLoopSeconds, error);
  if (!loop) {
    std::fprintf(stderr, "encode: %s\n", error.c_str());
    return 0;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nexa-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int64_t perStream = static_cast<int64_t>(seconds) * kFps;
  std::vector<std::string> files;
  for (int i = 0; i < streams; ++i) {
    files.push_back((dir / ("stream" + std::to_string(i) + ".h264")).string());
    std::ofstream out(files.back(), std::ios::binary);
    for (int64_t f = 0; f < perStream; ++f) {
      const auto& p = loop->packets[static_cast<size_t>(f) % loop->packets.size()];
      out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    }
  }
  const double result = RunToolOnce(files, perStream, "1");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

double RunToolOnce(const std::vector<std::string>& files, int64_t perStream, const std::string& threads) {
  const int streams = static_cast<int>(files.size());
  std::vector<pid_t> pids;
  const auto t0 = Clock::now();
  for (const auto& file : files) {
    // -benchmark reports the CPU of the decoding loop, without the tool's
    // start-up and probing, on standard error.
    std::vector<std::string> args{"ffmpeg",
                                  "-hide_banner",
                                  "-nostats",
                                  "-benchmark",
                                  "-nostdin",
                                  "-threads",
                                  threads,
                                  "-f",
                                  "h264",
                                  "-framerate",
                                  std::to_string(kFps),
                                  "-i",
                                  file,
                                  "-vf",
                                  "format=bgra",
                                  "-f",
                                  "null",
                                  "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string errFile = file + ".log";
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0 || pid <= 0) {
      std::fprintf(stderr, "ffmpeg: cannot start\n");
      break;
    }
    pids.push_back(pid);
  }
  // Every process started is waited for, by its own pid only.
  bool ok = static_cast<int>(pids.size()) == streams;
  double cpu = 0, whole = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    rusage ru{};
    if (wait4(pids[i], &status, 0, &ru) != pids[i] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
      continue;
    }
    const double all = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::ifstream log(files[i] + ".log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const auto u = text.find("utime="), st = text.find("stime=");
    cpu += (u != std::string::npos && st != std::string::npos)
               ? std::atof(text.c_str() + u + 6) + std::atof(text.c_str() + st + 6)
               : all;
    whole += all;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 0;
  }
  const double frames = static_cast<double>(perStream) * streams;
  std::printf(
      "      ffmpeg tool, %d processes of one stream x %lld frames to BGRA, decoding threads %s: CPU %.1f us/frame "
      "(decoding loop; %.1f with start-up), %.0f frames/s (%.1f s wall)\n",
      streams, static_cast<long long>(perStream), threads.c_str(), cpu * 1e6 / frames, whole * 1e6 / frames,
      frames / wall, wall);
  return cpu * 1e6 / frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (const char* size = std::getenv("NEXA_BENCH_SIZE")) {
    int w = 0, h = 0;
    if (std::sscanf(size, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
      kWidth = w;
      kHeight = h;
    }
  }
  std::printf("streams %dx%d H.264 at %d frames/s\n", kWidth, kHeight, kFps);
  tessel::SetTraceSink({});
  std::printf("%5s %8s %8s | %7s %8s | %7s %6s %6s %6s %9s %9s %7s | %6s %5s %5s %5s | %5s\n", "", "connect", "first",
              "receive", "", "wall", "", "", "in", "", "", "lock", "latency", "", "", "", "");
  std::printf("%5s %8s %8s | %7s %8s | %7s %6s %6s %6s %9s %9s %7s | %6s %5s %5s %5s | %5s\n", "tiles", "ms",
              "frame ms", "fps/tile", "CPU us/f", "fps/tile", "wrote", "lost", "flight", "CPU us/f", "decode us",
              "busy", "mean", "p50", "p99", "max", "thr");
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 16, 64};
  // Per tile count: the wall, then the ffmpeg tool on as many streams in as
  // many processes in the same run, and the ratios of the wall's CPU per
  // shown frame (all of it, the simulator included, and the part left after
  // the receive path) to the tool's CPU per frame, and to the tool's figure
  // for one stream alone (measured once, first).
  const double single = RunTool(1, std::max(seconds, 2000 / kFps));
  for (int n : counts) {
    double perShown = 0, decodePart = 0;
    if (RunWall(n, seconds, &perShown, &decodePart) != 0) return 1;
    const double tool = RunTool(n, seconds);
    if (tool > 0)
      std::printf("      %d tiles: CPU per shown frame / ffmpeg tool's CPU per frame: %.2f (decode part %.2f)\n", n,
                  perShown / tool, decodePart / tool);
    if (single > 0)
      std::printf("      %d tiles: CPU per shown frame / the tool's one stream alone: %.2f (decode part %.2f)\n", n,
                  perShown / single, decodePart / single);
    std::fflush(stdout);
  }
  return 0;
}
