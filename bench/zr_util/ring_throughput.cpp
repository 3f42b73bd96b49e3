// Ring-buffer throughput as the readers get it: one writer and 1 or 16
// readers on a 2 MiB ring (the size the client gives each tile), frames of
// 1 KiB to 256 KiB. Each reader copies every frame out before releasing the
// lock, as the client does. The writer never laps the slowest reader here
// (it waits while the ring holds as many unread frames as fit), so every
// reader gets every frame; the figure is the frames delivered to all readers
// per second, in MiB/s of frame bytes, beside a plain memcpy of the same
// bytes in the same run. Frames a reader did not get are counted and shown.
//
//   zr_util_bench [MiB per case, default 1024]

#include <algorithm>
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
    double deliveredMiBs;  // frame bytes that reached every reader, per second
    double framesPerSecond;
    int64_t lost;  // frames some reader did not get (summed over readers)
};

RingFigures MeasureRing(int readers, int frameSize, int64_t totalBytes)
{
    MediaBuffer* mb = InitMediaBuffer(kRingSize);
    std::vector<int> indices;
    for (int r = 0; r < readers; ++r) indices.push_back(GetReadIndex(mb));
    const int64_t frames = totalBytes / frameSize;
    // Unread frames the writer lets the slowest reader have: half the frames
    // the ring holds, well clear of the overwrite (a wrap abandons a tail).
    const int64_t window = std::max<int64_t>(1, kRingSize / (MB_FRAME_HEADER_SIZE + frameSize) / 2);
    std::vector<std::atomic<int64_t>> got(static_cast<size_t>(readers));
    for (auto& g : got) g = 0;
    std::atomic<bool> done{false};
    // Readers and writer wait by yielding: a thread that blocks and is woken
    // per frame would measure the scheduler, not the ring.
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            const int index = indices[static_cast<size_t>(r)];
            std::vector<unsigned char> out(kReadCapacity);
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
                got[static_cast<size_t>(r)].fetch_add(1, std::memory_order_release);
            }
        });
    }

    std::vector<unsigned char> frame(static_cast<size_t>(frameSize), 0x5A);
    auto slowest = [&] {
        int64_t least = frames;
        for (auto& g : got) least = std::min(least, g.load(std::memory_order_acquire));
        return least;
    };
    // A new reader starts at the newest key frame: one frame first, read by
    // every reader, so that all of them read in order from then on.
    auto start = Clock::now();
    auto waitForReaders = [&](int64_t least) {
        while (slowest() < least) {
            if (Seconds(start) > 120) return false;
            std::this_thread::yield();
        }
        return true;
    };
    WrtieBuffer(mb, frame.data(), frameSize, 1, 1, 0, "H264", 1920, 1080, 0);
    waitForReaders(1);
    for (auto& g : got) g = 0;
    start = Clock::now();
    // Every frame is a key frame, so a reader that was lapped after all
    // would resume at the newest frame and its loss would show below.
    for (int64_t n = 0; n < frames; ++n) {
        // (A reader that lost frames would hold the writer back for good: the
        // time limit ends the case, and the loss is reported.)
        if (n - slowest() >= window && !waitForReaders(n - window + 1)) break;
        WrtieBuffer(mb, frame.data(), frameSize, 1, static_cast<uint64_t>(n + 2), 0, "H264", 1920, 1080, 0);
    }
    waitForReaders(frames);
    const double elapsed = Seconds(start);
    done = true;
    for (auto& t : threads) t.join();
    ReleaseBuffer(mb);
    int64_t lost = 0;
    for (auto& g : got) lost += frames - g.load();
    const double delivered = static_cast<double>(slowest());
    return {delivered * frameSize / (1024.0 * 1024.0) / elapsed, delivered / elapsed, lost};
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
    std::printf("%7s %9s %14s %12s %6s %12s %9s\n", "readers", "frame", "delivered MiB/s", "frames/s", "lost",
                "memcpy MiB/s", "ring/cpy");
    for (int readers : {1, 16}) {
        for (int kib : {1, 4, 16, 64, 256}) {
            const int frameSize = kib * 1024;
            // Ring and memcpy interleaved, three rounds each; the median ratio
            // (the machine may be busy).
            std::vector<double> ratios;
            std::vector<RingFigures> rings;
            std::vector<double> copies;
            for (int run = 0; run < kRuns; ++run) {
                const RingFigures r = MeasureRing(readers, frameSize, totalBytes);
                const double c = MeasureMemcpy(frameSize, totalBytes);
                rings.push_back(r);
                copies.push_back(c);
                ratios.push_back(r.deliveredMiBs / c);
            }
            std::vector<size_t> order{0, 1, 2};
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratios[a] < ratios[b]; });
            const size_t m = order[1];
            int64_t lost = 0;
            for (const auto& r : rings) lost += r.lost;
            std::printf("%7d %6d KiB %14.0f %12.0f %6lld %12.0f %9.2f\n", readers, kib, rings[m].deliveredMiBs,
                        rings[m].framesPerSecond, static_cast<long long>(lost), copies[m], ratios[m]);
            std::fflush(stdout);
        }
    }
    return 0;
}
