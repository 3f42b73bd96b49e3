// Ring-buffer throughput as the readers get it: one writer and 1 or 16
// readers on a 2 MiB ring (the size the client gives each tile), frames of
// 1 KiB to 256 KiB. Each reader copies every frame out before it calls
// unlockRead, as the client does. The writer never laps the slowest reader
// here (it waits while the ring holds one frame less than fit), so
// every reader gets every frame; the figure is the frames delivered to every
// reader per second, in MiB/s of frame bytes. Peers in the same run: a plain
// memcpy of the same bytes on one thread, and the same threads making the
// same copies through a bare hand-off (a published frame count and nothing
// else). With R readers every frame is copied R + 1 times, so on C free cores
// the figure cannot pass C / (R + 1) of memcpy; the bare hand-off shows what
// the copies and the cores allow on the machine as it is, and ring/bare what
// the ring's own exclusion costs. Frames a reader did not get are counted.
// The last columns are the writer's time per frame in its write call, and a
// reader's in its read calls with its copy: for the ring, its own waits
// are in them; for the bare hand-off, only the copies.
//
//   zr_util_bench [MiB per case, default 1024]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "zr_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRingSize = 2 * 1024 * 1024;
constexpr int kReadCapacity = 1024 * 1024;
constexpr int kRuns = 3;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

struct RingFigures {
  double deliveredMiBs;  // frame bytes that reached every reader, per second
  double framesPerSecond;
  int64_t lost;    // frames some reader did not get (summed over readers)
  double writeUs;  // the writer's time per frame in the write call (copy and waits)
  double readUs;   // a reader's time per frame in the read calls and its copy
};

// The ring: each reader copies its frame out between ReadBuffer and unlockRead.
class RingHandoff {
 public:
  RingHandoff(int readers, int /*frameSize*/) : mb_(InitMediaBuffer(kRingSize)) {
    for (int r = 0; r < readers; ++r) indices_.push_back(GetReadIndex(mb_));
  }
  ~RingHandoff() { ReleaseBuffer(mb_); }
  RingHandoff(const RingHandoff&) = delete;
  RingHandoff& operator=(const RingHandoff&) = delete;
  // Every frame is a key frame, so a reader that was lapped after all
  // would resume at the newest frame and its loss would show.
  void Write(const unsigned char* frame, int frameSize, int64_t n) {
    WrtieBuffer(mb_, frame, frameSize, 1, static_cast<uint64_t>(n + 1), 0, "H264", 1920, 1080, 0);
  }
  bool Read(int reader, unsigned char* out) {
    const int index = indices_[static_cast<size_t>(reader)];
    unsigned char* data = nullptr;
    int length = kReadCapacity;
    if (ReadBuffer(mb_, &data, &length, nullptr, nullptr, nullptr, index, nullptr, nullptr, nullptr, nullptr) != MB_OK)
      return false;
    std::memcpy(out, data, static_cast<size_t>(length));
    unlockRead(mb_, index);
    return true;
  }

 private:
  MediaBuffer* mb_;
  std::vector<int> indices_;
};

// The peer: the same copies through as many slots of the same area, with
// nothing between writer and readers but a count of published frames (the
// window below keeps the writer off unread slots, so it needs no more). What
// the ring costs beyond this is its own; what this costs is the copies and
// the threads' turns on the cores.
class BareHandoff {
 public:
  BareHandoff(int readers, int frameSize)
      : slots_(std::max(1, kRingSize / (MB_FRAME_HEADER_SIZE + frameSize))),
        frameSize_(frameSize),
        area_(static_cast<size_t>(slots_) * static_cast<size_t>(frameSize)),
        next_(static_cast<size_t>(readers)) {
    for (auto& n : next_) n = 0;
  }
  void Write(const unsigned char* frame, int frameSize, int64_t n) {
    std::memcpy(Slot(n), frame, static_cast<size_t>(frameSize));
    published_.store(n + 1, std::memory_order_release);
  }
  bool Read(int reader, unsigned char* out) {
    const int64_t n = next_[static_cast<size_t>(reader)];
    if (n >= published_.load(std::memory_order_acquire)) return false;
    std::memcpy(out, Slot(n), static_cast<size_t>(frameSize_));
    next_[static_cast<size_t>(reader)] = n + 1;
    return true;
  }

 private:
  unsigned char* Slot(int64_t n) { return area_.data() + (n % slots_) * frameSize_; }
  int slots_;
  int frameSize_;
  std::vector<unsigned char> area_;
  std::vector<int64_t> next_;  // each only touched by its reader
  std::atomic<int64_t> published_{0};
};

// A count that threads wait on: a short spin, then a sleep (at most 10 ms,
// so that nothing hangs); the side that advances it makes a
// wake-up call only when asked to and someone sleeps. Yield loops would keep
// 17 threads runnable and measure the scheduler of a busy machine, and a
// wake-up per frame and reader would measure the system calls.
class Progress {
 public:
  int32_t Load() const { return value_.load(); }
  void Advance(bool wake) {
    value_.fetch_add(1);
    if (wake) Wake();
  }
  void Wake() {
    if (sleepers_.load() == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    changed_.notify_all();
  }
  // Returns once the count is no longer `seen`, or after 10 ms at most.
  void WaitPast(int32_t seen) {
    for (int spin = 0; spin < 200; ++spin) {
      if (value_.load(std::memory_order_acquire) != seen) return;
      __builtin_ia32_pause();
    }
    std::unique_lock<std::mutex> guard(lock_);
    sleepers_.fetch_add(1);
    changed_.wait_for(guard, std::chrono::milliseconds(10), [&] { return value_.load() != seen; });
    sleepers_.fetch_sub(1);
  }

 private:
  std::atomic<int32_t> value_{0};
  std::atomic<int32_t> sleepers_{0};
  std::mutex lock_;
  std::condition_variable changed_;
};

// Per reader, on a cache line of its own.
struct alignas(64) ReaderState {
  std::atomic<int64_t> got{0};  // frames read
  int64_t readNs = 0;           // time in the hand-off's read calls that gave a frame
};

template <class Handoff>
RingFigures MeasureHandoff(int readers, int frameSize, int64_t totalBytes) {
  Handoff handoff(readers, frameSize);
  const int64_t frames = totalBytes / frameSize;
  // Frames the writer may be ahead of the slowest reader: one less than
  // the ring holds, so that a wrap's abandoned tail still leaves the
  // reader's next frame (and the frame it may hold) unwritten. The readers
  // can then take several frames per turn on a core.
  const int64_t window = std::max<int64_t>(1, kRingSize / (MB_FRAME_HEADER_SIZE + frameSize) - 1);
  // Sleeping readers are woken every half window, and whenever the writer waits.
  const int64_t wakeEvery = std::max<int64_t>(1, window / 2);
  std::vector<ReaderState> state(static_cast<size_t>(readers));
  std::atomic<int64_t> need{0};  // what the writer waits for the slowest reader to reach
  std::atomic<bool> done{false};
  Progress written, read;
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      ReaderState& me = state[static_cast<size_t>(r)];
      std::vector<unsigned char> out(kReadCapacity);
      while (!done.load(std::memory_order_relaxed)) {
        const int32_t seen = written.Load();
        const auto t0 = Clock::now();
        if (!handoff.Read(r, out.data())) {
          written.WaitPast(seen);
          continue;
        }
        me.readNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        const int64_t got = me.got.fetch_add(1) + 1;
        if (got == need.load()) read.Advance(true);  // the writer may wait for this one
      }
    });
  }

  std::vector<unsigned char> frame(static_cast<size_t>(frameSize), 0x5A);
  auto slowest = [&] {
    int64_t least = frames + 1;
    for (auto& st : state) least = std::min(least, st.got.load());
    return least;
  };
  // A new reader starts at the newest key frame: one frame first, read by
  // every reader, so that all of them read in order from then on.
  auto start = Clock::now();
  auto waitForReaders = [&](int64_t least) {
    need = least;
    written.Wake();
    for (;;) {
      const int32_t seen = read.Load();
      if (slowest() >= least) return true;
      if (Seconds(start) > 120) return false;
      read.WaitPast(seen);
    }
  };
  int64_t writeNs = 0;
  auto write = [&](int64_t n) {
    const auto t0 = Clock::now();
    handoff.Write(frame.data(), frameSize, n);
    writeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    written.Advance(n % wakeEvery == 0);
  };
  write(0);
  waitForReaders(1);
  writeNs = 0;
  start = Clock::now();
  for (int64_t n = 1; n <= frames; ++n) {
    // (A reader that lost frames would hold the writer back for good: the
    // time limit ends the case, and the loss is reported.)
    if (n - slowest() >= window && !waitForReaders(n - window + 1)) break;
    write(n);
  }
  waitForReaders(frames + 1);
  const double elapsed = Seconds(start);
  done = true;
  written.Advance(true);
  for (auto& t : threads) t.join();
  int64_t lost = 0, readNs = 0;
  for (auto& st : state) {
    lost += frames + 1 - st.got.load();
    readNs += st.readNs;
  }
  const double delivered = static_cast<double>(slowest() - 1);
  return {delivered * frameSize / (1024.0 * 1024.0) / elapsed, delivered / elapsed, lost,
          static_cast<double>(writeNs) / 1000.0 / static_cast<double>(frames),
          static_cast<double>(readNs) / 1000.0 / static_cast<double>((frames + 1) * readers)};
}

// The same bytes copied frame by frame into a 2 MiB area, wrapping like the ring.
double MeasureMemcpy(int frameSize, int64_t totalBytes) {
  std::vector<unsigned char> frame(static_cast<size_t>(frameSize), 0x5A);
  std::vector<unsigned char> area(kRingSize);
  const int64_t frames = totalBytes / frameSize;
  size_t at = 0;
  const auto start = Clock::now();
  for (int64_t n = 0; n < frames; ++n) {
    if (at + static_cast<size_t>(frameSize) > area.size()) at = 0;
    std::memcpy(area.data() + at, frame.data(), static_cast<size_t>(frameSize));
    at += static_cast<size_t>(frameSize);
    // Keep the copy from being optimised away.
    __asm__ __volatile__("" : : "r"(area.data()) : "memory");
  }
  const double elapsed = Seconds(start);
  return static_cast<double>(frames) * frameSize / (1024.0 * 1024.0) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mibPerCase = argc > 1 ? std::atoll(argv[1]) : 1024;
  if (mibPerCase <= 0) {
    std::fprintf(stderr, "usage: %s [MiB per case]\n", argv[0]);
    return 2;
  }
  const int64_t totalBytes = mibPerCase * 1024 * 1024;
  std::printf("ring of %d KiB, %lld MiB written per case, %u hardware threads\n", kRingSize / 1024,
              static_cast<long long>(mibPerCase), std::thread::hardware_concurrency());
  std::printf("%7s %9s %10s %6s %10s %8s %10s %9s | %6s %6s | %6s %6s\n", "", "", "delivered", "", "memcpy", "", "bare",
              "", "write", "us/f", "read", "us/f");
  std::printf("%7s %9s %10s %6s %10s %8s %10s %9s | %6s %6s | %6s %6s\n", "readers", "frame", "MiB/s", "lost", "MiB/s",
              "ring/cpy", "MiB/s", "ring/bare", "ring", "bare", "ring", "bare");
  for (int readers : {1, 16}) {
    for (int kib : {1, 4, 16, 64, 256}) {
      const int frameSize = kib * 1024;
      // Ring, bare hand-off and memcpy interleaved, three rounds each;
      // the medians, the ratios taken within each round (the machine
      // may be busy).
      std::vector<double> ring, bare, copy, toCopy, toBare, ringWrite, bareWrite, ringRead, bareRead;
      int64_t lost = 0;
      for (int run = 0; run < kRuns; ++run) {
        const RingFigures r = MeasureHandoff<RingHandoff>(readers, frameSize, totalBytes);
        const RingFigures b = MeasureHandoff<BareHandoff>(readers, frameSize, totalBytes);
        const double c = MeasureMemcpy(frameSize, totalBytes);
        ring.push_back(r.deliveredMiBs);
        bare.push_back(b.deliveredMiBs);
        copy.push_back(c);
        toCopy.push_back(r.deliveredMiBs / c);
        toBare.push_back(r.deliveredMiBs / b.deliveredMiBs);
        ringWrite.push_back(r.writeUs);
        bareWrite.push_back(b.writeUs);
        ringRead.push_back(r.readUs);
        bareRead.push_back(b.readUs);
        lost += r.lost;
      }
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      std::printf("%7d %5d KiB %10.0f %6lld %10.0f %8.2f %10.0f %9.2f | %6.1f %6.1f | %6.1f %6.1f\n", readers, kib,
                  median(ring), static_cast<long long>(lost), median(copy), median(toCopy), median(bare),
                  median(toBare), median(ringWrite), median(bareWrite), median(ringRead), median(bareRead));
      std::fflush(stdout);
    }
  }
  return 0;
}
