// Instances of the ferry library on loopback, with their callbacks recorded,
// and raw loopback peers that speak the wire formats by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "arq.h"

namespace ferry_e2e {

// Wire constants both ends of a connection share.
inline const std::string kConnect = "ARQ-CONNECT-v1.0";
// Like the other two tokens this is 16 bytes long, so a peer can read it with one fixed count
// before any length field is known.
inline const std::string kAccept = "ARQ-ACCEPT-v1.0!";
inline const std::string kClose = "ARQ-CLOSE--v1.0!";
constexpr uint32_t kMagic = 0xFEEFFACEu;
// This is 113730 bytes; the exchange test expects 113731 to be refused and this size to arrive
// whole.
constexpr uint32_t kLargestKcp = 255 * 446;

// Upper bound for waiting on something that happens within milliseconds; it
// only keeps a broken build from hanging.
constexpr int kWaitMs = 8000;

// The address goes in as the host-order integer, without htonl: on a little-endian host the bytes
// are 01 00 00 7F, the order the raw datagram test expects back. loopback_sa below uses network
// order instead.
inline arq_addr loopback()
{
    arq_addr a;
    std::memset(&a, 0, sizeof(a));
    a.family = 4;
    uint32_t ip = INADDR_LOOPBACK;
    std::memcpy(a.addr, &ip, 4);
    return a;
}

// Shifting fixes the byte order whatever the host's own: kMagic becomes CE FA EF FE.
inline std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

inline std::string greeting(uint32_t key) { return kConnect + le32(key); }

// Distinct bytes per size and index so that a shifted or mixed-up message shows.
inline std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    // Unsigned arithmetic wraps by definition, so a size and seed give the same bytes on every
    // run.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods.
        s[i] = static_cast<char>(x >> 16);
    }
    if (n >= 1 && s[0] == 'A')
        s[0] = 'a'; // never begins like a token
    return s;
}

struct Event {
    int event;
    arq_conn_info info;
};

struct Message {
    std::string data;
    arq_conn_info info;
};

// One library instance whose callbacks are recorded; made by arq_create, or
// by arq_create_v2 with an extra buffer of extra_size bytes when that is not
// negative.
class Endpoint {
public:
    // The library gets this object's address before the constructor ends. The members below are
    // already initialised by then, so events announced during creation can be recorded.
    explicit Endpoint(uint8_t flags, uint32_t timeout_ms = 0, uint16_t port = 0, int64_t extra_size = -1)
    {
        h = extra_size < 0 ? arq_create(flags, port, &Endpoint::on_data, &Endpoint::on_event, this)
                           : arq_create_v2(flags, port, &Endpoint::on_data, &Endpoint::on_event, this,
                                           static_cast<uint32_t>(extra_size));
        if (h && timeout_ms)
            arq_set_conn_timeout(h, timeout_ms);
        // The real ports are read back because port 0 leaves the choice open, and connect() needs
        // them. If creation fails, h stays null and both ports stay 0.
        if (h) {
            arq_addr local;
            arq_get_localaddr(h, &local, &tcp_port, &udp_port);
        }
    }
    ~Endpoint() { release(); }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // Clearing h makes a second call, such as the destructor's after an explicit release, do
    // nothing. The recorded events and messages remain readable.
    void release()
    {
        if (h)
            arq_release(h);
        h = nullptr;
    }

    // Numbers follow the test's Transport enum: 0 goes to the server's UDP port, 1 and anything
    // else to its TCP port. The library's result is returned as is, 0 meaning success.
    int connect(uint32_t key, const Endpoint &server, int transport)
    {
        arq_addr a = loopback();
        if (transport == 0)
            return arq_add_conn(h, key, &a, server.udp_port, 0);
        if (transport == 1)
            return arq_add_conn(h, key, &a, server.tcp_port, 1);
        return arq_add_conn_v3(h, key, &a, server.tcp_port, 1, 0, nullptr);
    }

    // Waits until pred holds over the recorded events and messages.
    bool wait(const std::function<bool()> &pred, int ms = kWaitMs)
    {
        // pred runs with mu held, so it must read the vectors directly or use count_event_locked;
        // calling count_event or events_of from it would lock mu twice.
        std::unique_lock<std::mutex> lk(mu);
        // The predicate is tested before sleeping, so something recorded earlier is not missed; on
        // time-out its final value is returned.
        return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
    }
    // Counts from construction, not from this call: an earlier event with the same key already
    // satisfies it.
    bool wait_event(int event, uint32_t key, int count = 1)
    {
        return wait([&] { return count_event_locked(event, key) >= count; });
    }
    bool wait_messages(size_t n)
    {
        return wait([&] { return messages.size() >= n; });
    }
    int count_event(int event, uint32_t key)
    {
        std::lock_guard<std::mutex> lk(mu);
        return count_event_locked(event, key);
    }
    std::vector<int> events_of(uint32_t key)
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<int> out;
        for (auto &e : events)
            if (e.info.key == key)
                out.push_back(e.event);
        return out;
    }
    // Returns a copy and leaves the list as it was, so wait_messages(n) counts every message since
    // construction.
    std::vector<Message> take_messages()
    {
        std::lock_guard<std::mutex> lk(mu);
        return messages;
    }

    arq_handle *h = nullptr;
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    // Atomic because a test sets it while library threads may be reading it in on_data, outside
    // mu.
    std::atomic<bool> echo{false};
    // Guards events and messages; tests that walk either vector directly must hold it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
    std::vector<Message> messages;

private:
    int count_event_locked(int event, uint32_t key)
    {
        int n = 0;
        // Each comparison adds 1 or 0. The caller must already hold mu.
        for (auto &e : events)
            n += e.event == event && e.info.key == key;
        return n;
    }
    static void on_data(const char *data, int len, const arq_conn_info *info, void *arg)
    {
        auto *self = static_cast<Endpoint *>(arg);
        // The echo is sent before mu is taken, so an event raised inside arq_send can still be
        // recorded without deadlock. Key 0 marks a datagram outside any connection, which has
        // nothing to be answered on.
        if (self->echo && info->key != 0)
            arq_send(self->h, info->key, data, static_cast<uint32_t>(len));
        std::lock_guard<std::mutex> lk(self->mu);
        // Building the string from pointer and length keeps zero bytes and empty messages intact.
        self->messages.push_back({std::string(data, static_cast<size_t>(len)), *info});
        self->cv.notify_all();
    }
    static void on_event(int event, const arq_conn_info *info, void *arg)
    {
        auto *self = static_cast<Endpoint *>(arg);
        std::lock_guard<std::mutex> lk(self->mu);
        self->events.push_back({event, *info});
        self->cv.notify_all();
    }
};

// ---- raw peers ----

inline sockaddr_in loopback_sa(uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// Binding to port 0 lets the system pick a free port; callers learn it through getsockname.
inline int udp_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback_sa(0);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    return fd;
}

inline void udp_send_to(int fd, const std::string &d, uint16_t port)
{
    sockaddr_in to = loopback_sa(port);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
}

// One KCP segment as it travels in a datagram.
inline std::string kcp_segment(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t una, const std::string &payload,
                               uint32_t ts = 1)
{
    std::string s = le32(conv);
    s += static_cast<char>(cmd);
    s += '\0';                             // frg
    // The explicit length is needed because the first byte is zero and would end a plain C string.
    // With this field the header comes to 4+1+1+2+4+4+4+4 = 24 bytes before the payload.
    s += std::string("\x00\x01", 2);       // wnd 256
    s += le32(ts) + le32(sn) + le32(una) + le32(static_cast<uint32_t>(payload.size()));
    return s + payload;
}

inline int tcp_connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback_sa(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    // Limits each later recv to five seconds, so a silent server makes a read fail instead of
    // hanging the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

inline bool send_all(int fd, const std::string &d)
{
    size_t off = 0;
    while (off < d.size()) {
        // A send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes or the socket's time-out passes.
inline std::string read_until_close(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

inline std::string read_header(int fd)
{
    std::string out;
    char ch;
    // Reading one byte at a time leaves whatever follows the blank line in the socket for the next
    // reader. The size test comes first because size() - 4 would wrap on a shorter string.
    while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
        // A close or time-out returns what has arrived so far, so a refused upgrade shows as an
        // empty string.
        if (recv(fd, &ch, 1, 0) != 1)
            return out;
        out += ch;
    }
    return out;
}

// The key is fixed, so the server's derived answer is one known string that the handshake test can
// search for.
inline std::string upgrade_request(const std::string &target)
{
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// An unmasked binary frame of up to 125 bytes.
inline std::string small_frame(const std::string &payload)
{
    // 0x82 marks a final binary frame. Lengths 126 and 127 would announce an extended length
    // field, hence the limit; 16 bytes of payload begin 82 10.
    return std::string(1, '\x82') + static_cast<char>(payload.size()) + payload;
}

} // namespace ferry_e2e
