#include "pulse_sink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "process.h"
#include "temp_folder.h"

namespace tessel::testing {

namespace {

constexpr char kSink[] = "tessel_null";

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool Connectable(const std::filesystem::path& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socketPath.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Ends a program this object started; it is reaped in the background.
void End(pid_t& pid, const char* exeName) {
  if (pid > 0) process::KillTask(exeName, pid);
  pid = -1;
}

}  // namespace

PulseNullSink::~PulseNullSink() {
  StopRecording();
  End(daemon_, "pulseaudio");
}

bool PulseNullSink::Start(const std::filesystem::path& folder, std::string& error) {
  folder_ = folder;
  const std::filesystem::path runtime = folder / "runtime";
  std::error_code ec;
  std::filesystem::create_directories(runtime, ec);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
  socket_ = runtime / "native";
  // No default script: only the socket and the null sink.
  WriteText(folder / "server.pa", "load-module module-native-protocol-unix socket=" + socket_.string() +
                                      " auth-anonymous=1\n"
                                      "load-module module-null-sink sink_name=" +
                                      std::string(kSink) + "\nset-default-sink " + kSink + "\n");
  process::ExecOptions options;
  options.outputFile = folder / "pulseaudio.log";
  // With the priority a desktop's sound server has (where the system allows
  // it): on a busy machine the sink then plays on time, and what is heard is
  // what the program gave it.
  const auto r =
      process::StartProgram("/usr/bin/env",
                            {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + folder.string(), "pulseaudio", "-n", "-F",
                             (folder / "server.pa").string(), "--daemonize=no", "--system=no", "--exit-idle-time=-1",
                             "--use-pid-file=no", "--realtime=yes", "--high-priority=yes"},
                            options);
  if (!r.started) {
    error = r.error;
    return false;
  }
  daemon_ = r.pid;
  // Until it takes connections; 20 s only for a broken set-up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Connectable(socket_)) {
    if (!Alive(daemon_) || std::chrono::steady_clock::now() > deadline) {
      error = "pulseaudio did not start (scripts/setup installs it): " + ReadText(folder / "pulseaudio.log");
      End(daemon_, "pulseaudio");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void PulseNullSink::SetClientEnvironment() const {
  ::setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
  ::setenv("PULSE_COOKIE", (folder_ / "client-cookie").c_str(), 1);
}

bool PulseNullSink::StartRecording(std::string& error) {
  StopRecording();
  recording_ = folder_ / ("monitor" + std::to_string(++recordings_) + ".raw");
  process::ExecOptions options;
  options.outputFile = folder_ / "parec.log";
  options.searchPath = true;
  const auto r =
      process::StartProgram("parec",
                            {"--server=unix:" + socket_.string(), "--device=" + std::string(kSink) + ".monitor",
                             "--rate=" + std::to_string(kRecordRate), "--channels=1", "--format=s16le", "--raw",
                             "--latency-msec=20", recording_.string()},
                            options);
  if (!r.started) {
    error = r.error;
    return false;
  }
  recorder_ = r.pid;
  return true;
}

void PulseNullSink::StopRecording() { End(recorder_, "parec"); }

std::vector<int16_t> PulseNullSink::Recorded() const {
  std::ifstream in(recording_, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<int16_t> samples(bytes.size() / 2);
  // Nothing recorded yet: an empty vector's data() may be null.
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

int Peak(const std::vector<int16_t>& samples) {
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

namespace {

constexpr size_t kToneWindow = PulseNullSink::kRecordRate / 25;  // 40 ms

// Whether the 40 ms window at `at` carries a tone of hz (Goertzel: the power
// at hz against the window's whole energy).
bool ToneIn(const std::vector<int16_t>& samples, size_t at, double hz) {
  const double coeff = 2 * std::cos(2 * M_PI * hz / PulseNullSink::kRecordRate);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = 0; i < kToneWindow; ++i) {
    const double x = samples[at + i];
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += x * x;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double rms = std::sqrt(energy / kToneWindow);
  return rms >= 1000 && 2 * power / (static_cast<double>(kToneWindow) * energy) >= 0.8;
}

}  // namespace

double ToneSeconds(const std::vector<int16_t>& samples, double hz) {
  int windows = 0;
  for (size_t at = 0; at + kToneWindow <= samples.size(); at += kToneWindow) windows += ToneIn(samples, at, hz);
  return windows * 0.04;
}

std::optional<size_t> FirstTone(const std::vector<int16_t>& samples, double hz) {
  for (size_t at = 0; at + kToneWindow <= samples.size(); at += kToneWindow)
    if (ToneIn(samples, at, hz)) return at;
  return std::nullopt;
}

namespace {

constexpr size_t kMs = PulseNullSink::kRecordRate / 1000;

// Whether the millisecond at `at` is silent: a millisecond holds a whole
// period of any tone from 1 kHz up, and within it a tone of the simulator's
// level (about 8000) peaks far above 1000.
bool SilentMs(const std::vector<int16_t>& samples, size_t at) {
  int peak = 0;
  for (size_t i = at; i < at + kMs; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  return peak < 1000;
}

}  // namespace

int LongestSilenceMs(const std::vector<int16_t>& samples) {
  int longest = 0, run = 0;
  for (size_t at = 0; at + kMs <= samples.size(); at += kMs) {
    run = SilentMs(samples, at) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::optional<size_t> SilenceFrom(const std::vector<int16_t>& samples, size_t from, int ms) {
  int run = 0;
  for (size_t at = from; at + kMs <= samples.size(); at += kMs) {
    run = SilentMs(samples, at) ? run + 1 : 0;
    if (run >= ms) return at + kMs - static_cast<size_t>(run) * kMs;
  }
  return std::nullopt;
}

}  // namespace tessel::testing
