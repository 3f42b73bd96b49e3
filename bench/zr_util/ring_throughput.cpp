// Ring-buffer throughput: one writer and 1 or 16 readers on a 2 MiB ring (the
// size the client gives each tile), frames of 1 KiB to 256 KiB. Each reader
// copies every frame out before releasing the lock, as the client does. The
// figures are printed beside a plain memcpy of the same bytes.
//
//   zr_util_bench [MiB per case, default 1024]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    double writeMiBs;
    double framesPerSecond;
    double readMiBs;  // all readers together
};

RingFigures MeasureRing(int readers, int frameSize, int64_t totalBytes)
{
    MediaBuffer* mb = InitMediaBuffer(kRingSize);
    std::vector<int> indices;
    for (int r = 0; r < readers; ++r) indices.push_back(GetReadIndex(mb));
    std::atomic<bool> done{false};
    std::atomic<int64_t> bytesRead{0};
    std::vector<std::thread> threads;
    for (int index : indices) {
        threads.emplace_back([&, index] {
            std::vector<unsigned char> out(kReadCapacity);
            int64_t mine = 0;
            while (!done.load(std::memory_order_relaxed)) {
                unsigned char* data = nullptr;
                int length = kReadCapacity;
                if (ReadBuffer(mb, &data, &length, nullptr, nullptr, nullptr, index, nullptr, nullptr, nullptr,
                               nullptr) != MB_OK) {
                    std::this_thread::yield();
                    continue;
                }
                std::memcpy(out.data(), data, static_cast<size_t>(length));
                unlockRead(mb, index);
                mine += length;
            }
            bytesRead += mine;
        });
    }

    std::vector<unsigned char> frame(static_cast<size_t>(frameSize), 0x5A);
    const int64_t frames = totalBytes / frameSize;
    const auto start = Clock::now();
    for (int64_t n = 0; n < frames; ++n)
        WrtieBuffer(mb, frame.data(), frameSize, n % 25 == 0 ? 1 : 2, static_cast<uint64_t>(n + 1), 0, "H264", 1920,
                    1080, 0);
    const double elapsed = Seconds(start);
    done = true;
    for (auto& t : threads) t.join();
    ReleaseBuffer(mb);
    const double mib = 1024.0 * 1024.0;
    return {static_cast<double>(frames) * frameSize / mib / elapsed, static_cast<double>(frames) / elapsed,
            static_cast<double>(bytesRead.load()) / mib / elapsed};
}

// The same bytes copied frame by frame into a 2 MiB area, wrapping like the ring.
double MeasureMemcpy(int frameSize, int64_t totalBytes)
{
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

int main(int argc, char** argv)
{
    const int64_t mibPerCase = argc > 1 ? std::atoll(argv[1]) : 1024;
    if (mibPerCase <= 0) {
        std::fprintf(stderr, "usage: %s [MiB per case]\n", argv[0]);
        return 2;
    }
    const int64_t totalBytes = mibPerCase * 1024 * 1024;
    std::printf("ring of %d KiB, %lld MiB written per case, %u hardware threads\n", kRingSize / 1024,
                static_cast<long long>(mibPerCase), std::thread::hardware_concurrency());
    std::printf("%7s %9s %12s %12s %14s %12s %9s\n", "readers", "frame", "write MiB/s", "frames/s",
                "read MiB/s", "memcpy MiB/s", "ring/cpy");
    for (int readers : {1, 16}) {
        for (int kib : {1, 4, 16, 64, 256}) {
            const int frameSize = kib * 1024;
            // Best of three runs each, since the machine may be busy.
            RingFigures ring{0, 0, 0};
            double copy = 0;
            for (int run = 0; run < kRuns; ++run) {
                const RingFigures r = MeasureRing(readers, frameSize, totalBytes);
                if (r.writeMiBs > ring.writeMiBs) ring = r;
                const double c = MeasureMemcpy(frameSize, totalBytes);
                if (c > copy) copy = c;
            }
            std::printf("%7d %6d KiB %12.0f %12.0f %14.0f %12.0f %8.2f\n", readers, kib, ring.writeMiBs,
                        ring.framesPerSecond, ring.readMiBs, copy, ring.writeMiBs / copy);
            std::fflush(stdout);
        }
    }
    return 0;
}
