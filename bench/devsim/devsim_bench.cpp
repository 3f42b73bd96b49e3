// Starts nexa-devsim with 64 cameras (sub stream 640x360 at 25 frames/s),
// receives all 64 sub streams through the SDK over loopback, and prints the
// CPU used by the simulator process and by this (SDK) process, in total and
// per stream.
//
//   devsim_bench [seconds]      (default 10; 2 more seconds of warm-up)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nexaclient.h"

namespace {

// Both the generated configuration and the connect loop run from 0 to kStreams - 1, so the ids
// BENCH0 to BENCH63 match on the two sides.
constexpr int kStreams = 64;
// Totals since the first stream opened, never reset; main subtracts a reading taken after the
// warm-up. Relaxed order is enough because no other data is published through them.
std::atomic<uint64_t> g_frames{0}, g_bytes{0};

void onFrame(nexa_handle_t, void*, int type, const void*, int size, uint32_t, int64_t, int, int, int, int, int,
             const char*) {
  // Audio is left out of the frame count, but its bytes still count towards the data rate.
  if (type != NEXA_FRAME_AUDIO) g_frames.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<uint64_t>(size), std::memory_order_relaxed);
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself hold spaces or ')', so fields are counted from the
  // last ')'. Skipping ") " makes the first token field 3; user and system time are fields 14 and
  // 15.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(s.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // Both fields are in clock ticks: at 100 ticks per second, 250 + 50 ticks give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpuSeconds() {
  rusage ru{};
  // RUSAGE_SELF sums all threads of this process, so work done on threads of the SDK is included;
  // the simulator child is not.
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string programDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink does not terminate the string, so the length comes from n.
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // Text that is not a number reads as 0 and so also falls back to 10.
  if (seconds < 1) seconds = 10;
  // Configuration: 64 cameras, each with its own label (so 64 loops).
  char cfgPath[] = "/tmp/devsim-bench-XXXXXX";
  int cfgFd = mkstemp(cfgPath);
  std::string cfg = R"({"relay_port":0,"loop_seconds":2,"devices":[)";
  for (int i = 0; i < kStreams; ++i)
    cfg += std::string(i ? "," : "") + R"({"id":"BENCH)" + std::to_string(i) + R"(","password":"pw","label":"B)" +
           std::to_string(i) +
           R"(","main":{"width":640,"height":360,"fps":25},"sub":{"width":640,"height":360,"fps":25}})";
  cfg += "]}";
  if (cfgFd < 0 || write(cfgFd, cfg.data(), cfg.size()) != static_cast<ssize_t>(cfg.size())) return 1;
  close(cfgFd);

  int out[2];
  if (pipe(out) != 0) return 1;
  std::string program = programDir() + "/nexa-devsim";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(program.c_str(), program.c_str(), "--config", cfgPath, "--quiet", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
  }
  // Without this close the parent would hold a write end itself, and the loop below would never
  // see end of file if the child died before "ready".
  close(out[1]);
  FILE* simOut = fdopen(out[0], "r");
  int relay = -1;
  char line[512];
  while (fgets(line, sizeof line, simOut)) {
    std::sscanf(line, "relay port %d", &relay);
    if (std::strncmp(line, "ready", 5) == 0) break;
  }
  unlink(cfgPath);
  if (relay <= 0) {
    std::fprintf(stderr, "devsim_bench: %s did not start\n", program.c_str());
    return 1;
  }
  // The configuration asks for relay port 0, so the port in use is known only from the simulator's
  // output.
  std::string relayEnv = "127.0.0.1:" + std::to_string(relay);
  setenv("NEXA_RELAY", relayEnv.c_str(), 1);

  nexa_callbacks_s cb{};
  cb.on_frame = onFrame;
  nexa_init(&cb);
  std::vector<nexa_handle_t> handles;
  for (int i = 0; i < kStreams; ++i) {
    nexa_handle_t h = nexa_create(nullptr);
    std::string id = "BENCH" + std::to_string(i);
    if (nexa_connect(h, id.c_str(), "", 0) != 0 || nexa_login(h, "admin", "pw") != 0 ||
        nexa_open_stream(h, 0, NEXA_STREAM_SUB) != 0) {
      std::fprintf(stderr, "devsim_bench: stream %d did not open\n", i);
      kill(pid, SIGTERM);
      return 1;
    }
    handles.push_back(h);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up

  double sim0 = processCpuSeconds(pid), self0 = selfCpuSeconds();
  // Baselines for the subtraction below, which keeps connection set-up and warm-up out of the
  // figures.
  uint64_t frames0 = g_frames, bytes0 = g_bytes;
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The measured time is the divisor, since a sleep may last longer than asked.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read before the handles are closed, so that tear-down costs no measured CPU time.
  double sim = processCpuSeconds(pid) - sim0, self = selfCpuSeconds() - self0;
  uint64_t frames = g_frames - frames0, bytes = g_bytes - bytes0;

  for (auto h : handles) nexa_close(h);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);

  std::printf("streams                       %d sub streams, 640x360 H.264 at 25 frames/s, G.711 audio\n", kStreams);
  std::printf("measured                      %.1f s\n", wall);
  std::printf("video frames received         %.1f /s per stream (%.0f in total)\n", frames / wall / kStreams,
              frames / wall);
  std::printf("data received                 %.1f kbit/s per stream\n", bytes * 8.0 / 1000 / wall / kStreams);
  // 3 s of CPU over 10 s of wall time prints as 30 % in total and 0.469 % per stream; several busy
  // threads can exceed 100 %.
  std::printf("simulator CPU                 %.2f %% of one core in total, %.3f %% per stream\n", 100 * sim / wall,
              100 * sim / wall / kStreams);
  std::printf("SDK (receiving) CPU           %.2f %% of one core in total, %.3f %% per stream\n", 100 * self / wall,
              100 * self / wall / kStreams);
  return 0;
}
