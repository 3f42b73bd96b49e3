// Sends the same stream of messages (0..2000 bytes each) through two KCP
// engines with the transport's settings, on a virtual clock, at 0, 1, 5 and
// 10 % loss, over two simulated links: a path without a bottleneck (20 ms one
// way, up to 10 ms jitter that reorders, 1 % duplicates) and a 10 Mbit/s
// bottleneck (20 ms one way, FIFO). The sender keeps fewer than 65 segments
// waiting, as the transport's writable test advises. Prints goodput and
// retransmission overhead (data segments sent beyond those the messages
// needed) for each.
#include <cstdio>
#include <cstdlib>

#include "kcp_sim.hpp"

int main(int argc, char** argv) {
  size_t messages = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 4000;
  const size_t max_len = 2000;
  const uint32_t backlog = ARQ_KCP_WRITABLE_BELOW;
  struct Profile {
    const char* name;
    double dup;
    uint32_t jitter_ms;
    double bytes_per_ms;
  } profiles[] = {
      {"path without bottleneck, 20 ms + 0-10 ms jitter, 1 % duplicates", 0.01, 10, 0},
      {"10 Mbit/s bottleneck, 20 ms, FIFO", 0.0, 0, 1250.0},
  };
  const double losses[] = {0.0, 0.01, 0.05, 0.10};
  for (const Profile& p : profiles) {
    std::printf("%s\n", p.name);
    std::printf("%-6s %10s %11s %14s %13s %13s %9s\n", "loss", "payload B", "virtual ms", "goodput KiB/s",
                "retransmit %", "wire/payload", "in order");
    for (double loss : losses) {
      kcp_sim::Link link{loss, p.dup, 20, p.jitter_ms, p.bytes_per_ms};
      kcp_sim::Sim sim(link, kcp_sim::adapter_engine(), 42);
      kcp_sim::Result r = sim.transfer(messages, max_len, 42, backlog, 0, 3600000);
      double seconds = r.elapsed_ms / 1000.0;
      double goodput = seconds > 0 ? r.payload_bytes / 1024.0 / seconds : 0;
      double retransmit =
          r.unique_segments ? 100.0 * (double)(r.data_segments - r.unique_segments) / (double)r.unique_segments : 0;
      double ratio = r.payload_bytes ? (double)r.wire_bytes / (double)r.payload_bytes : 0;
      std::printf("%5.0f%% %10llu %11u %14.1f %13.2f %13.3f %9s\n", loss * 100,
                  static_cast<unsigned long long>(r.payload_bytes), r.elapsed_ms, goodput, retransmit, ratio,
                  r.complete && r.in_order ? "yes" : "NO");
    }
    std::printf("\n");
  }
  return 0;
}
