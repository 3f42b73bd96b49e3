// nexa_bench [seconds]: N camera workers (N = 1, 16, 64) connect through the
// NexaClient SDK to the in-process device simulator (loopback, system-picked
// ports), open their sub streams (640x360, 25 frames/s) and write the frames
// into their tiles' ring buffers. Prints, per N: the time until every worker
// was connected and until every ring had its first frame, the frames written
// per second per worker, and the process CPU per frame (simulator included).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2pconnect.h"
#include "simulator.hpp"
#include "tracelog.h"
#include "unitnexa.h"
#include "unitzrmedia.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string Config(int n) {
    std::string devices;
    for (int i = 0; i < n; ++i) {
        if (i) devices += ",";
        devices += "{\"id\":\"BENCH" + std::to_string(i) +
                   "\",\"password\":\"pw\",\"audio\":\"none\",\"main\":{\"width\":640,\"height\":360,\"fps\":25},"
                   "\"sub\":{\"width\":640,\"height\":360,\"fps\":25}}";
    }
    return "{\"relay_port\":0,\"control_port\":-1,\"loop_seconds\":2,\"devices\":[" + devices + "]}";
}

bool WaitUntil(const std::function<bool()>& pred, int seconds) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    tessel::SetTraceSink({});
    std::printf("%6s %12s %14s %16s %14s %14s\n", "tiles", "connect ms", "first frame ms", "frames/s/tile",
                "frames total", "CPU us/frame");
    for (int n : {1, 16, 64}) {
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

        std::vector<std::unique_ptr<TZRDecoderDisplay>> dds;
        std::vector<std::unique_ptr<TNexaCamera>> workers;
        for (int i = 0; i < n; ++i) {
            dds.push_back(std::make_unique<TZRDecoderDisplay>(true));
            auto w = std::make_unique<TNexaCamera>();
            w->SetID("BENCH" + std::to_string(i));
            w->SetPassword("pw");
            w->SetOSDString("bench " + std::to_string(i));
            w->SetDD(dds.back().get());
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
            for (auto& d : dds)
                if (GetWriteCount(d->MediaBuf()) == 0) return false;
            return true;
        };
        const bool connected = WaitUntil(allConnected, 60);
        const double connectMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const bool framed = WaitUntil(allFramed, 60);
        const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!connected || !framed) {
            std::fprintf(stderr, "%d tiles: workers did not all connect and receive frames\n", n);
            return 1;
        }
        long before = 0;
        for (auto& d : dds) before += GetWriteCount(d->MediaBuf());
        const double cpu0 = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        long after = 0;
        for (auto& d : dds) after += GetWriteCount(d->MediaBuf());
        const double cpu = CpuSeconds() - cpu0;
        const long frames = after - before;
        std::printf("%6d %12.0f %14.0f %16.1f %14ld %14.1f\n", n, connectMs, firstMs,
                    static_cast<double>(frames) / seconds / n, frames, frames ? cpu * 1e6 / frames : 0.0);
        for (auto& w : workers) w->Disconnect();
        WaitUntil([&] {
            for (auto& w : workers)
                if (w->IsConnected()) return false;
            return true;
        }, 30);
        for (auto& w : workers) w->SetDD(nullptr);
        workers.clear();
        dds.clear();
        sim.stop();
    }
    return 0;
}
