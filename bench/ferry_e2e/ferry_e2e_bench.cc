// End-to-end figures of the ferry library.
//
// 1. Loopback: throughput (MB/s, messages/s) and round-trip latency (p50,
//    p99, p99.9) for KCP, version-1 TCP and version-2 TCP between two
//    instances in this process.
// 2. A server's two modes: a polling-mode server (ten workers) and a
//    thread-per-connection server, each in a child process of its own,
//    echo 100-byte messages from 20 TCP connections (versions 1 and 2
//    alternating) for 5 s: the server's CPU time per echoed message (from
//    getrusage in the child), round trips, and, with 10 peers stalled on half
//    a frame, the longest round trip and a newcomer's connect and first echo.
// 3. Lossy path: KCP through the library and a plain kernel TCP connection
//    side by side, through the same seeded relay that drops, delays and
//    reorders IP packets, at 0, 1, 5 and 10 % loss. The relay sits on a TUN
//    device inside a private network namespace of this process (nothing
//    leaves it): every packet one end sends to 10.77.0.2 is read by the
//    relay, has its source and destination swapped (which leaves every
//    checksum valid) and is written back after its scheduled delay, so both
//    ends live on 10.77.0.1 and every datagram and segment crosses the
//    relay. Messages go out at a fixed rate and are echoed; each carries a
//    sequence number and a checksum, and the receiver counts what arrives
//    lost, duplicated, reordered or damaged. Bytes on the wire are the IP
//    packets the relay reads (both directions, dropped ones included).
//
// The machine may be shared: every comparison runs several rounds in which
// KCP and kernel TCP alternate (which one goes first alternates too), and the
// tables give the median of the rounds and the median of the per-round
// ratios KCP / TCP, which stay meaningful when other work slows both alike.
//
// Usage: ferry_e2e_bench [messages per steady lossy run] [rounds]
// Environment: FERRY_BENCH_ONLY=part,... runs only those parts (loopback,
// idle, server, steady, sparse); FERRY_BENCH_TRACE=file writes every packet of the
// lossy runs there, with the messages at or above p99 of each run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arq.h"

namespace {

// Figures go here.
FILE* g_out = stdout;
#define say(...) std::fprintf(g_out, __VA_ARGS__)

using Clock = std::chrono::steady_clock;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

arq_addr ipv4(uint32_t host_order) {
  arq_addr a;
  std::memset(&a, 0, sizeof(a));
  a.family = 4;
  std::memcpy(a.addr, &host_order, 4);
  return a;
}

// ---- messages: sequence, send time, checksum, filler ----

constexpr size_t kHead = 16;

uint32_t checksum(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 16777619u;
  return h;
}

std::string make_message(uint32_t seq, size_t size) {
  std::string m(std::max(size, kHead), '\0');
  uint64_t t = now_ns();
  std::memcpy(&m[0], &seq, 4);
  std::memcpy(&m[4], &t, 8);
  for (size_t i = kHead; i < m.size(); ++i) m[i] = static_cast<char>(seq * 31 + i);
  uint32_t sum = checksum(m.data() + kHead, m.size() - kHead) ^ seq;
  std::memcpy(&m[12], &sum, 4);
  return m;
}

// The p-th percentile (0 to 100) of some figures; 0 when there are none.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Checks arriving messages and keeps their round-trip times.
struct Checker {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t next = 0;
  uint64_t received = 0, lost = 0, duplicated = 0, reordered = 0, damaged = 0, bytes = 0;
  std::vector<double> rtt_ms;
  std::vector<uint32_t> seqs;  // of rtt_ms, in the same order

  void take(const char* p, size_t n) {
    uint64_t now = now_ns();
    std::lock_guard<std::mutex> lk(mu);
    bytes += n;
    if (n < kHead) {
      ++damaged;
      cv.notify_all();
      return;
    }
    uint32_t seq, sum;
    uint64_t t;
    std::memcpy(&seq, p, 4);
    std::memcpy(&t, p + 4, 8);
    std::memcpy(&sum, p + 12, 4);
    if ((checksum(p + kHead, n - kHead) ^ seq) != sum) ++damaged;
    if (seq == next) {
      ++next;
    } else if (seq > next) {
      lost += seq - next;
      ++reordered;
      next = seq + 1;
    } else {
      ++duplicated;
    }
    ++received;
    rtt_ms.push_back(static_cast<double>(now - t) / 1e6);
    seqs.push_back(seq);
    cv.notify_all();
  }
  bool wait_for(uint64_t count, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return received >= count; });
  }
  double pct(double p) {
    std::lock_guard<std::mutex> lk(mu);
    return percentile(rtt_ms, p);
  }
  // The messages at or above the given round-trip time, "seq:ms" each.
  std::string slowest(double from_ms) {
    std::lock_guard<std::mutex> lk(mu);
    std::string out;
    char item[48];
    for (size_t i = 0; i < rtt_ms.size(); ++i)
      if (rtt_ms[i] >= from_ms) {
        std::snprintf(item, sizeof(item), " %u:%.1f", seqs[i], rtt_ms[i]);
        out += item;
      }
    return out;
  }
};

// ---- library endpoints ----

struct Lib {
  arq_handle* h = nullptr;
  bool echo = false;
  Checker check;
  std::atomic<uint64_t> bytes{0}, messages{0};
  std::atomic<int> connected{0};
  uint16_t tcp_port = 0, udp_port = 0;

  static void on_data(const char* d, int n, const arq_conn_info* info, void* arg) {
    Lib* self = static_cast<Lib*>(arg);
    if (info->key == 0) return;
    if (self->echo) {
      while (arq_send(self->h, info->key, d, static_cast<uint32_t>(n)) == -3) sleep_ms(1);
      self->bytes += static_cast<uint64_t>(n);
      self->messages += 1;
    } else {
      self->check.take(d, static_cast<size_t>(n));
    }
  }
  static void on_event(int ev, const arq_conn_info*, void* arg) {
    if (ev == ArqConnSuccss) static_cast<Lib*>(arg)->connected += 1;
  }
  explicit Lib(uint8_t flags) {
    h = arq_create(flags, 0, on_data, on_event, this);
    arq_addr local;
    arq_get_localaddr(h, &local, &tcp_port, &udp_port);
  }
  ~Lib() { arq_release(h); }
};

int send_blocking(arq_handle* h, uint32_t key, const std::string& m) {
  for (;;) {
    int rc = arq_send(h, key, m.data(), static_cast<uint32_t>(m.size()));
    if (rc != -3) return rc;
    sleep_ms(1);
  }
}

int lib_connect(Lib& client, uint32_t key, uint32_t ip, const Lib& server, int transport) {
  arq_addr a = ipv4(ip);
  if (transport == 0) return arq_add_conn(client.h, key, &a, server.udp_port, 0);
  if (transport == 1) return arq_add_conn(client.h, key, &a, server.tcp_port, 1);
  return arq_add_conn_v3(client.h, key, &a, server.tcp_port, 1, 0, nullptr);
}

const char* transport_name(int t) { return t == 0 ? "KCP" : t == 1 ? "TCP v1" : "TCP v2"; }

void loopback_figures() {
  say("== loopback, library to library ==\n");
  say("%-7s %8s %9s %10s %12s %9s %9s %9s %6s\n", "path", "msg B", "messages", "MB/s", "messages/s", "p50 ms", "p99 ms",
      "p99.9 ms", "errors");
  for (int t = 0; t < 3; ++t) {
    struct Size {
      size_t bytes;
      uint32_t count;
    } sizes[] = {{100, 20000}, {16384, t == 0 ? 2000u : 8000u}};
    for (const Size& s : sizes) {
      // Throughput: one way, as fast as the sender is allowed.
      Lib server(1), client(0);
      server.echo = false;
      if (lib_connect(client, 1, INADDR_LOOPBACK, server, t) != 0) {
        say("%-7s connect failed\n", transport_name(t));
        continue;
      }
      uint64_t start = now_ns();
      for (uint32_t i = 0; i < s.count; ++i) send_blocking(client.h, 1, make_message(i, s.bytes));
      bool all = server.check.wait_for(s.count, 60000);
      double secs = static_cast<double>(now_ns() - start) / 1e9;
      double mb = static_cast<double>(server.check.bytes) / 1e6;
      uint64_t errors = server.check.lost + server.check.duplicated + server.check.damaged + (all ? 0 : 1);

      // Latency: one message in flight at a time, echoed.
      Lib echo_server(1), pinger(0);
      echo_server.echo = true;
      lib_connect(pinger, 2, INADDR_LOOPBACK, echo_server, t);
      const uint32_t pings = 2000;
      for (uint32_t i = 0; i < pings; ++i) {
        send_blocking(pinger.h, 2, make_message(i, 64));
        if (!pinger.check.wait_for(i + 1, 5000)) break;
      }
      errors += pinger.check.lost + pinger.check.duplicated + pinger.check.damaged;
      say("%-7s %8zu %9u %10.1f %12.0f %9.3f %9.3f %9.3f %6llu\n", transport_name(t), s.bytes, s.count, mb / secs,
          static_cast<double>(server.check.received) / secs, pinger.check.pct(50), pinger.check.pct(99),
          pinger.check.pct(99.9), static_cast<unsigned long long>(errors));
    }
  }
}

// Whether a part of the figures is wanted: FERRY_BENCH_ONLY, when set, lists
// the parts (loopback, idle, server, steady, sparse) separated by commas.
bool wanted(const char* part) {
  const char* only = std::getenv("FERRY_BENCH_ONLY");
  if (!only) return true;
  std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + part + ",") != std::string::npos;
}

// Median of a few figures.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool read_exact(int fd, char* p, size_t n);
bool write_all(int fd, const char* p, size_t n);

// Idle round trip of one small message at a time on loopback, through a
// KCP connection of the library, and through a plain kernel TCP connection.
double kcp_idle_rtt(uint32_t pings) {
  Lib echo_server(1), pinger(0);
  echo_server.echo = true;
  if (lib_connect(pinger, 3, INADDR_LOOPBACK, echo_server, 0) != 0) return 0;
  for (uint32_t i = 0; i < pings; ++i) {
    send_blocking(pinger.h, 3, make_message(i, 64));
    if (!pinger.check.wait_for(i + 1, 5000)) break;
    sleep_ms(1);  // idle between pings, as a sparse exchange is
  }
  return pinger.check.pct(50);
}

// A listening TCP socket on a system-chosen port of the address; sa gets
// the bound address.
int tcp_listener(uint32_t ip, sockaddr_in& sa) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  listen(lfd, 1);
  socklen_t len = sizeof(sa);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  return lfd;
}

double tcp_idle_rtt(uint32_t pings) {
  sockaddr_in sa;
  int lfd = tcp_listener(INADDR_LOOPBACK, sa);
  std::thread echo([lfd] {
    int fd = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char buf[64];
    while (read_exact(fd, buf, sizeof(buf)) && write_all(fd, buf, sizeof(buf))) {}
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Checker check;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    char buf[64];
    for (uint32_t i = 0; i < pings; ++i) {
      std::string m = make_message(i, sizeof(buf));
      if (!write_all(fd, m.data(), m.size()) || !read_exact(fd, buf, sizeof(buf))) break;
      check.take(buf, sizeof(buf));
      sleep_ms(1);
    }
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  echo.join();
  return check.pct(50);
}

void idle_rtt_figures(int rounds) {
  say("\n== idle round trip on loopback, 64-byte message, 1 ms pause between pings: p50 per round ==\n");
  std::vector<double> kcp, tcp;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2) {
      tcp.push_back(tcp_idle_rtt(300));
      kcp.push_back(kcp_idle_rtt(300));
    } else {
      kcp.push_back(kcp_idle_rtt(300));
      tcp.push_back(tcp_idle_rtt(300));
    }
    say("round %d: KCP %.3f ms, kernel TCP %.3f ms\n", r + 1, kcp.back(), tcp.back());
  }
  say("median of %d rounds: KCP %.3f ms (target <= 2), kernel TCP %.3f ms\n", rounds, median(kcp), median(tcp));
}

// ---- a server's two modes: polling (ten workers) against a thread per connection ----

// The server runs in a child process of its own (this program started again
// with --echo-server FLAGS), so that its CPU time is its own: it echoes every
// message, prints "PORT n" once listening, and answers "cpu" on its standard
// input with "CPU microseconds" (user and system time so far).
arq_handle* g_echo_server = nullptr;

int echo_server_main(uint8_t flags) {
  arq_set_diag([](int, const char*, void*) {}, nullptr);
  auto echo = [](const char* d, int n, const arq_conn_info* info, void*) {
    if (info->key != 0) arq_send(g_echo_server, info->key, d, static_cast<uint32_t>(n));
  };
  // Messages can arrive only after the port is printed.
  g_echo_server = arq_create(flags, 0, echo, nullptr, nullptr);
  if (!g_echo_server) return 1;
  arq_addr local;
  uint16_t tcp_port = 0, udp_port = 0;
  arq_get_localaddr(g_echo_server, &local, &tcp_port, &udp_port);
  std::printf("PORT %u\n", tcp_port);
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof(line), stdin)) {
    if (std::strncmp(line, "cpu", 3) == 0) {
      rusage ru;
      getrusage(RUSAGE_SELF, &ru);
      long long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
      std::printf("CPU %lld\n", us);
      std::fflush(stdout);
    } else {
      break;
    }
  }
  arq_release(g_echo_server);
  return 0;
}

// The parent's side of an echo server child.
class ServerChild {
 public:
  explicit ServerChild(uint8_t flags) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    std::string f = std::to_string(flags);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      char arg0[] = "ferry_e2e_bench", arg1[] = "--echo-server";
      char* argv[] = {arg0, arg1, f.data(), nullptr};
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = fdopen(to[1], "w");
    out_ = fdopen(from[0], "r");
    unsigned port = 0;
    if (out_ && std::fscanf(out_, "PORT %u", &port) == 1) port_ = static_cast<uint16_t>(port);
  }
  ~ServerChild() {
    if (in_) {
      std::fputs("quit\n", in_);
      std::fclose(in_);
    }
    if (out_) std::fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  // Microseconds of CPU the server has used so far.
  long long cpu_us() {
    long long us = -1;
    std::fputs("cpu\n", in_);
    std::fflush(in_);
    if (std::fscanf(out_, " CPU %lld", &us) != 1) return -1;
    return us;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  uint16_t port_ = 0;
};

// Clients of one echo server: connections alternating between the two
// protocol versions, each sending a 100-byte message at a fixed interval;
// every echo's round trip is kept.
struct EchoClients {
  arq_handle* h = nullptr;
  std::mutex mu;
  std::vector<double> rtt_ms;
  uint64_t sent = 0;

  static void on_data(const char* d, int n, const arq_conn_info* info, void* arg) {
    if (info->key == 0 || n < static_cast<int>(kHead)) return;
    uint64_t t;
    std::memcpy(&t, d + 4, 8);
    auto* self = static_cast<EchoClients*>(arg);
    std::lock_guard<std::mutex> lk(self->mu);
    self->rtt_ms.push_back(static_cast<double>(now_ns() - t) / 1e6);
  }
  EchoClients() { h = arq_create(0, 0, on_data, nullptr, this); }
  ~EchoClients() { arq_release(h); }

  int connect(uint32_t key, uint16_t port) {
    arq_addr a = ipv4(INADDR_LOOPBACK);
    return key % 2 ? arq_add_conn(h, key, &a, port, 1) : arq_add_conn_v3(h, key, &a, port, 1, 0, nullptr);
  }
  size_t echoed() {
    std::lock_guard<std::mutex> lk(mu);
    return rtt_ms.size();
  }
  // Sends on keys [first, first + n) every interval_ms for ms.
  void run(uint32_t first, uint32_t n, int interval_ms, int ms) {
    uint64_t end = now_ns() + static_cast<uint64_t>(ms) * 1000000u;
    uint32_t seq = 0;
    while (now_ns() < end) {
      for (uint32_t k = first; k < first + n; ++k) {
        std::string m = make_message(seq++, 100);
        if (arq_send(h, k, m.data(), static_cast<uint32_t>(m.size())) > 0) ++sent;
      }
      sleep_ms(interval_ms);
    }
  }
  // Waits up to ms for every message sent to come back.
  bool drain(int ms) {
    for (int i = 0; i < ms && echoed() < sent; ++i) sleep_ms(1);
    return echoed() >= sent;
  }
  double pct(double p) {
    std::lock_guard<std::mutex> lk(mu);
    return percentile(rtt_ms, p);
  }
};

// A peer that upgrades (version 2) and sends half a frame, then nothing.
int half_frame_peer(uint16_t port, uint32_t key) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  std::string req = "GET /?key=" + std::to_string(key) +
                    "&version=2&timeout=60&TEST=true HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n";
  write_all(fd, req.data(), req.size());
  std::string answer;
  char c;
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    if (recv(fd, &c, 1, 0) != 1) break;
    answer += c;
  }
  // A 100-byte binary frame of which 50 bytes come.
  std::string half = std::string("\x82\x64", 2) + std::string(48, 'h');
  write_all(fd, half.data(), half.size());
  return fd;
}

struct ServerRun {
  double cpu_us_per_msg = 0, p50 = 0, p99 = 0, max = 0, connect_ms = 0;
  uint64_t echoed = 0, sent = 0;
};

// One server in one mode: the traffic for ms, with the half-frame peers
// connected first when stalled is set (and then also a newcomer's connect
// and first echo timed).
ServerRun server_run(uint8_t flags, uint32_t conns, int interval_ms, int ms, bool stalled) {
  ServerRun r;
  ServerChild server(flags);
  if (!server.port()) return r;
  EchoClients clients;
  for (uint32_t k = 1; k <= conns; ++k)
    if (clients.connect(k, server.port()) != 0) return r;
  std::vector<int> peers;
  if (stalled)
    for (uint32_t i = 0; i < 10; ++i) peers.push_back(half_frame_peer(server.port(), 1000 + i));
  sleep_ms(200);
  long long cpu0 = server.cpu_us();
  std::thread newcomer;
  if (stalled) {
    newcomer = std::thread([&] {
      sleep_ms(ms / 2);
      uint64_t t0 = now_ns();
      r.connect_ms = -1;  // failed, unless the echo comes
      if (clients.connect(conns + 1, server.port()) != 0) return;
      size_t before = clients.echoed();
      std::string m = make_message(0, 100);
      arq_send(clients.h, conns + 1, m.data(), static_cast<uint32_t>(m.size()));
      while (clients.echoed() == before && now_ns() - t0 < 30000000000ull) sleep_ms(1);
      if (clients.echoed() > before) r.connect_ms = static_cast<double>(now_ns() - t0) / 1e6;
    });
  }
  clients.run(1, conns, interval_ms, ms);
  if (newcomer.joinable()) newcomer.join();
  // Echoes of a stalled server may come late; every one is waited for.
  clients.drain(30000);
  long long cpu1 = server.cpu_us();
  for (int fd : peers)
    if (fd >= 0) close(fd);
  r.echoed = clients.echoed();
  r.sent = clients.sent + (stalled ? 1 : 0);
  r.cpu_us_per_msg = r.echoed ? static_cast<double>(cpu1 - cpu0) / static_cast<double>(r.echoed) : 0;
  r.p50 = clients.pct(50);
  r.p99 = clients.pct(99);
  r.max = clients.pct(100);
  return r;
}

void server_mode_figures(int rounds) {
  struct Load {
    const char* name;
    uint32_t conns;
    int interval_ms;
    bool stalled;
  } loads[] = {
      {"20 connections, a message each every 100 ms", 20, 100, false},
      {"20 connections, a message each every 5 ms", 20, 5, false},
      {"as the first, with 10 peers stalled on half a frame", 20, 100, true},
  };
  const int ms = 5000;
  say("\n== a server's two modes: polling (flags 1) against a thread per connection (flags 3); 100-byte messages "
      "echoed for %d ms, TCP versions 1 and 2 alternating; the server in a process of its own ==\n",
      ms);
  for (const Load& load : loads) {
    say("\n-- %s; median of %d interleaved rounds --\n", load.name, rounds);
    say("%-8s %8s %8s %13s %9s %9s %9s %s\n", "mode", "sent", "echoed", "CPU us/msg", "p50 ms", "p99 ms", "max ms",
        load.stalled ? "newcomer's connect + echo ms" : "");
    std::vector<ServerRun> runs[2];
    std::vector<double> cpu_ratio, max_ratio;
    for (int round = 0; round < rounds; ++round) {
      ServerRun pair[2];
      for (int leg = 0; leg < 2; ++leg) {
        int mode = (leg == 0) == (round % 2 == 0) ? 0 : 1;
        pair[mode] = server_run(mode == 0 ? 1 : 3, load.conns, load.interval_ms, ms, load.stalled);
        runs[mode].push_back(pair[mode]);
      }
      if (pair[1].cpu_us_per_msg > 0) cpu_ratio.push_back(pair[0].cpu_us_per_msg / pair[1].cpu_us_per_msg);
      if (pair[1].max > 0) max_ratio.push_back(pair[0].max / pair[1].max);
    }
    for (int mode = 0; mode < 2; ++mode) {
      auto med = [&](double ServerRun::*f) {
        std::vector<double> x;
        for (auto& r : runs[mode]) x.push_back(r.*f);
        return median(x);
      };
      unsigned long long sent = 0, echoed = 0;
      for (auto& r : runs[mode]) {
        sent += r.sent;
        echoed += r.echoed;
      }
      char extra[32] = "";
      if (load.stalled) {
        double c = med(&ServerRun::connect_ms);
        if (c < 0)
          std::snprintf(extra, sizeof(extra), "failed");
        else
          std::snprintf(extra, sizeof(extra), "%.1f", c);
      }
      say("%-8s %8llu %8llu %13.1f %9.3f %9.3f %9.1f %s\n", mode == 0 ? "polling" : "thread", sent, echoed,
          med(&ServerRun::cpu_us_per_msg), med(&ServerRun::p50), med(&ServerRun::p99), med(&ServerRun::max), extra);
    }
    say("         polling / thread, median of per-round ratios: CPU per message %.2f (target <= 1.5), longest "
        "round trip %.2f\n",
        median(cpu_ratio), median(max_ratio));
  }
}

// ---- the lossy relay ----

struct Schedule {
  double loss;
  int delay_ms;    // one way
  double reorder;  // share of packets held back a little longer
  int reorder_ms;  // how much longer at most
  uint32_t seed;
};

class Relay {
 public:
  bool start(const Schedule& s) {
    sched = s;
    rng.seed(s.seed);
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "ferry0", IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) return false;
    if (std::system("ip addr add 10.77.0.1/24 dev ferry0 && ip link set ferry0 mtu 1500 up") != 0) return false;
    running = true;
    worker = std::thread([this] { loop(); });
    return true;
  }
  void set(const Schedule& s) {
    std::lock_guard<std::mutex> lk(mu);
    sched = s;
    rng.seed(s.seed);
    wire_bytes = 0;
    packets = 0;
    dropped = 0;
  }
  void stop() {
    running = false;
    if (worker.joinable()) worker.join();
    if (fd >= 0) close(fd);
  }
  uint64_t bytes() {
    std::lock_guard<std::mutex> lk(mu);
    return wire_bytes;
  }
  uint64_t drops() {
    std::lock_guard<std::mutex> lk(mu);
    return dropped;
  }
  // With FERRY_BENCH_TRACE naming a file, every packet the relay reads is
  // kept (time, ports, what it carries, dropped or how late) and written
  // out after each run under the run's title.
  void trace_to(FILE* f) { trace_file = f; }
  void dump_trace(const char* title) {
    std::lock_guard<std::mutex> lk(mu);
    if (trace_file) {
      std::fprintf(trace_file, "# %s\n", title);
      trace_start = 0;
      for (const std::string& line : trace) std::fputs(line.c_str(), trace_file);
      std::fflush(trace_file);
    }
    trace.clear();
  }

 private:
  struct Pending {
    uint64_t due;
    uint64_t order;
    std::string packet;
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  void loop() {
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue;
    uint64_t order = 0;
    char buf[65536];
    while (running) {
      uint64_t now = now_ns();
      while (!queue.empty() && queue.top().due <= now) {
        (void)!write(fd, queue.top().packet.data(), queue.top().packet.size());
        queue.pop();
      }
      int wait = 1;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, wait) <= 0) continue;
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 20 || (buf[0] >> 4) != 4) continue;
      std::lock_guard<std::mutex> lk(mu);
      wire_bytes += static_cast<uint64_t>(n);
      ++packets;
      std::uniform_real_distribution<double> u(0, 1);
      bool drop = u(rng) < sched.loss;
      uint64_t delay = static_cast<uint64_t>(sched.delay_ms) * 1000000;
      if (!drop && u(rng) < sched.reorder) delay += static_cast<uint64_t>(u(rng) * sched.reorder_ms * 1e6);
      if (trace_file) note(now, buf, static_cast<size_t>(n), drop, delay);
      if (drop) {
        ++dropped;
        continue;
      }
      // Swap source and destination: the packet comes back to the
      // sending host as if from the peer; checksums stay valid.
      char tmp[4];
      std::memcpy(tmp, buf + 12, 4);
      std::memcpy(buf + 12, buf + 16, 4);
      std::memcpy(buf + 16, tmp, 4);
      queue.push({now_ns() + delay, order++, std::string(buf, static_cast<size_t>(n))});
    }
  }

  // One line per packet: ms since the first, source and destination port,
  // then the KCP segments (command, sn, una, ts, length) of a datagram or
  // the sequence, acknowledgement, flags and length of a TCP segment.
  void note(uint64_t now, const char* p, size_t n, bool drop, uint64_t delay) {
    if (trace_start == 0) trace_start = now;
    size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (n < ihl + 20) return;
    auto be16 = [&](size_t o) {
      return static_cast<unsigned>(static_cast<uint8_t>(p[o]) << 8 | static_cast<uint8_t>(p[o + 1]));
    };
    auto be32 = [&](size_t o) { return static_cast<uint32_t>(be16(o)) << 16 | be16(o + 2); };
    auto le32 = [&](size_t o) {
      uint32_t v;
      std::memcpy(&v, p + o, 4);
      return v;
    };
    char line[512];
    int k = std::snprintf(line, sizeof(line), "%10.3f %5u>%-5u %s", static_cast<double>(now - trace_start) / 1e6,
                          be16(ihl), be16(ihl + 2), drop ? "DROP " : "");
    if (!drop && delay > static_cast<uint64_t>(sched.delay_ms) * 1000000)
      k += std::snprintf(line + k, sizeof(line) - static_cast<size_t>(k), "late+%.1f ",
                         static_cast<double>(delay) / 1e6 - sched.delay_ms);
    if (p[9] == IPPROTO_UDP) {
      for (size_t o = ihl + 8; o + 24 <= n && k < 400; o += 24 + le32(o + 20)) {
        static const char* names[] = {"push", "ack", "wask", "wins"};
        int cmd = static_cast<uint8_t>(p[o + 4]);
        k += std::snprintf(line + k, sizeof(line) - static_cast<size_t>(k), "[%s sn=%u una=%u ts=%u len=%u",
                           cmd >= 81 && cmd <= 84 ? names[cmd - 81] : "?", le32(o + 12), le32(o + 16), le32(o + 8),
                           le32(o + 20));
        // A message's own sequence number leads its payload.
        if (cmd == 81 && le32(o + 20) >= 4 && o + 28 <= n)
          k += std::snprintf(line + k, sizeof(line) - static_cast<size_t>(k), " m=%u", le32(o + 24));
        k += std::snprintf(line + k, sizeof(line) - static_cast<size_t>(k), "] ");
      }
    } else if (p[9] == IPPROTO_TCP) {
      size_t doff = static_cast<size_t>(static_cast<uint8_t>(p[ihl + 12]) >> 4) * 4;
      k += std::snprintf(line + k, sizeof(line) - static_cast<size_t>(k), "tcp seq=%u ack=%u flags=%02x len=%zu",
                         be32(ihl + 4), be32(ihl + 8), static_cast<uint8_t>(p[ihl + 13]), n - ihl - doff);
    }
    std::snprintf(line + k, sizeof(line) - static_cast<size_t>(k), "\n");
    trace.push_back(line);
  }

  int fd = -1;
  FILE* trace_file = nullptr;
  std::vector<std::string> trace;
  uint64_t trace_start = 0;
  std::atomic<bool> running{false};
  std::thread worker;
  std::mutex mu;
  Schedule sched{};
  std::mt19937 rng;
  uint64_t wire_bytes = 0, packets = 0, dropped = 0;
};

constexpr uint32_t kHostIp = 0x0A4D0001;  // 10.77.0.1, both ends
constexpr uint32_t kPeerIp = 0x0A4D0002;  // 10.77.0.2, reached through the relay

struct LossResult {
  double p50 = 0, p99 = 0, p999 = 0, wire_ratio = 0;
  uint64_t received = 0, lost = 0, dup = 0, reordered = 0, damaged = 0;
  std::string slow;  // the messages at or above p99, for the trace
};

// KCP through the library: the echo server and the client both on 10.77.0.1,
// the client sending to 10.77.0.2.
LossResult kcp_lossy(Relay& relay, uint32_t count, size_t size, int interval_ms) {
  LossResult r;
  Lib server(0), client(0);
  server.echo = true;
  arq_addr peer = ipv4(kPeerIp);
  if (arq_add_conn(client.h, 9, &peer, server.udp_port, 0) != 0) return r;
  uint64_t start_bytes = relay.bytes();
  for (uint32_t i = 0; i < count; ++i) {
    send_blocking(client.h, 9, make_message(i, size));
    sleep_ms(interval_ms);
  }
  client.check.wait_for(count, 30000);
  Checker& c = client.check;
  r = {
      c.pct(50),
      c.pct(99),
      c.pct(99.9),
      static_cast<double>(relay.bytes() - start_bytes) / (2.0 * static_cast<double>(count) * static_cast<double>(size)),
      c.received,
      count - std::min<uint64_t>(count, c.received - c.duplicated),
      c.duplicated,
      c.reordered,
      c.damaged,
      c.slowest(c.pct(99))};
  return r;
}

bool read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A plain kernel TCP connection through the same relay: length-prefixed
// messages, echoed by a server thread.
LossResult tcp_lossy(Relay& relay, uint32_t count, size_t size, int interval_ms) {
  LossResult r;
  sockaddr_in sa;
  int lfd = tcp_listener(INADDR_ANY, sa);
  uint16_t port = ntohs(sa.sin_port);
  std::thread echo([lfd] {
    int fd = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buf;
    uint32_t n;
    while (read_exact(fd, reinterpret_cast<char*>(&n), 4)) {
      buf.resize(4 + n);
      std::memcpy(buf.data(), &n, 4);
      if (!read_exact(fd, buf.data() + 4, n) || !write_all(fd, buf.data(), buf.size())) break;
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(kPeerIp);
  to.sin_port = htons(port);
  Checker check;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    uint64_t start_bytes = relay.bytes();
    std::thread reader([&] {
      std::vector<char> buf;
      uint32_t n;
      for (uint32_t i = 0; i < count && read_exact(fd, reinterpret_cast<char*>(&n), 4); ++i) {
        buf.resize(n);
        if (!read_exact(fd, buf.data(), n)) break;
        check.take(buf.data(), n);
      }
    });
    for (uint32_t i = 0; i < count; ++i) {
      std::string m = make_message(i, size);
      uint32_t n = static_cast<uint32_t>(m.size());
      std::string framed(reinterpret_cast<char*>(&n), 4);
      framed += m;
      write_all(fd, framed.data(), framed.size());
      sleep_ms(interval_ms);
    }
    reader.join();
    r = {check.pct(50),
         check.pct(99),
         check.pct(99.9),
         static_cast<double>(relay.bytes() - start_bytes) /
             (2.0 * static_cast<double>(count) * static_cast<double>(size)),
         check.received,
         count - std::min<uint64_t>(count, check.received - check.duplicated),
         check.duplicated,
         check.reordered,
         check.damaged,
         check.slowest(check.pct(99))};
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  echo.join();
  return r;
}

void lossy_table(Relay& relay, const Schedule& base, uint32_t count, size_t size, int interval_ms, int rounds,
                 std::initializer_list<double> losses) {
  say("\n-- %u messages of %zu bytes every %d ms, echoed; median of %d interleaved rounds --\n", count, size,
      interval_ms, rounds);
  say("%-5s %-4s %9s %9s %9s %11s %8s %5s %4s %9s %7s\n", "loss", "path", "p50 ms", "p99 ms", "p99.9 ms", "wire/payld",
      "received", "lost", "dup", "reordered", "damaged");
  for (double loss : losses) {
    std::vector<LossResult> ks, ts;
    std::vector<double> r50, r99, rwire;
    for (int round = 0; round < rounds; ++round) {
      Schedule s = base;
      s.loss = loss;
      s.seed = base.seed + static_cast<uint32_t>(round);
      LossResult k, t;
      // The same seeded schedule for both, and the order alternates.
      for (int leg = 0; leg < 2; ++leg) {
        relay.set(s);
        bool kcp = (leg == 0) == (round % 2 == 0);
        if (kcp)
          k = kcp_lossy(relay, count, size, interval_ms);
        else
          t = tcp_lossy(relay, count, size, interval_ms);
        char title[160];
        std::snprintf(title, sizeof(title),
                      "%s every %d ms, %.0f %% loss, round %d; at or above p99 (seq:ms):", kcp ? "KCP" : "TCP",
                      interval_ms, loss * 100, round + 1);
        relay.dump_trace((std::string(title) + (kcp ? k.slow : t.slow)).c_str());
      }
      ks.push_back(k);
      ts.push_back(t);
      if (t.p50 > 0) r50.push_back(k.p50 / t.p50);
      if (t.p99 > 0) r99.push_back(k.p99 / t.p99);
      if (t.wire_ratio > 0) rwire.push_back(k.wire_ratio / t.wire_ratio);
    }
    for (auto [name, v] : {std::pair<const char*, std::vector<LossResult>&>{"KCP", ks}, {"TCP", ts}}) {
      auto med = [&](double LossResult::*f) {
        std::vector<double> x;
        for (auto& r : v) x.push_back(r.*f);
        return median(x);
      };
      auto sum = [&](uint64_t LossResult::*f) {
        unsigned long long n = 0;
        for (auto& r : v) n += r.*f;
        return n;
      };
      say("%4.0f%% %-4s %9.2f %9.2f %9.2f %11.2f %8llu %5llu %4llu %9llu %7llu\n", loss * 100, name,
          med(&LossResult::p50), med(&LossResult::p99), med(&LossResult::p999), med(&LossResult::wire_ratio),
          sum(&LossResult::received), sum(&LossResult::lost), sum(&LossResult::dup), sum(&LossResult::reordered),
          sum(&LossResult::damaged));
    }
    say("      KCP / TCP, median of per-round ratios: p50 %.2f, p99 %.2f (target <= 1), wire %.2f\n", median(r50),
        median(r99), median(rwire));
  }
}

void lossy_figures(uint32_t count, int rounds) {
  // 400 bytes: one KCP segment per message.
  const size_t size = 400;
  Schedule base{0.0, 5, 0.05, 4, 20261217};
  say("\n== lossy path: %d ms each way, %.0f %% of packets up to %d ms later (reordered), seed %u ==\n", base.delay_ms,
      base.reorder * 100, base.reorder_ms, base.seed);
  if (unshare(CLONE_NEWNET) != 0) {
    say("no private network namespace here (%s): lossy comparison skipped\n", std::strerror(errno));
    return;
  }
  if (std::system("ip link set lo up") != 0) {
    say("cannot raise the namespace's loopback: lossy comparison skipped\n");
    return;
  }
  Relay relay;
  if (!relay.start(base)) {
    say("no TUN device here: lossy comparison skipped\n");
    relay.stop();
    return;
  }
  FILE* trace = nullptr;
  if (const char* path = std::getenv("FERRY_BENCH_TRACE")) relay.trace_to(trace = std::fopen(path, "w"));
  // A steady stream, where TCP recovers by fast retransmit, and sparse
  // ones, where a lost segment has nothing behind it that would show the
  // gap, so a retransmission time-out (or a tail-loss probe) ends the wait.
  if (wanted("steady")) lossy_table(relay, base, count, size, 2, rounds, {0.0, 0.01, 0.05, 0.10});
  if (wanted("sparse")) {
    lossy_table(relay, base, std::max(count / 5, 100u), size, 20, rounds, {0.0, 0.05});
    lossy_table(relay, base, std::max(count / 8, 60u), size, 50, rounds, {0.0, 0.05});
    lossy_table(relay, base, std::max(count / 15, 60u), size, 200, rounds, {0.0, 0.05});
  }
  relay.stop();
  if (trace) std::fclose(trace);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo-server") == 0)
    return echo_server_main(static_cast<uint8_t>(std::atoi(argv[2])));
  uint32_t count = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 1500;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // The local-address refresh routes towards this address; it is reachable
  // inside the private namespace too, so the bound ports are read back.
  setenv("ARQ_PROBE_ADDR", "127.0.0.1", 1);
  // The library's diagnostics would mix with the figures: they are
  // silenced, and the figures go to standard output.
  arq_set_diag([](int, const char*, void*) {}, nullptr);
  g_out = stdout;
  std::setvbuf(g_out, nullptr, _IOLBF, 0);
  if (wanted("loopback")) loopback_figures();
  if (wanted("idle")) idle_rtt_figures(rounds);
  if (wanted("server")) server_mode_figures(rounds);
  if (wanted("steady") || wanted("sparse")) lossy_figures(count, rounds);
  return 0;
}
