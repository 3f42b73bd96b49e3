// The socket helpers and the "ws" transport on loopback TCP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "arq_frame.h"
#include "arq_sock.h"
#include "newferry/websocket/websocket.h"
#include "test_util.hpp"

namespace
{

using ferry_test::read_exact;
using ferry_test::write_all;

std::string frame(const std::string &payload, const uint8_t *mask = nullptr, uint8_t opcode = 2)
{
    uint8_t head[10];
    size_t len = sizeof(head);
    ws_frame_head_make(head, &len, payload.size(), opcode);
    std::string out(reinterpret_cast<char *>(head), len);
    std::string body = payload;
    if (mask) {
        out[1] = static_cast<char>(out[1] | 0x80);
        out.append(reinterpret_cast<const char *>(mask), 4);
        ws_unmask(reinterpret_cast<uint8_t *>(&body[0]), body.size(), mask); // XOR masks too
    }
    return out + body;
}

// Blocks until the socket has no unread bytes left.
void wait_drained(int fd)
{
    int n = 1;
    while (ioctl(fd, FIONREAD, &n) == 0 && n > 0)
        std::this_thread::yield();
}

TEST(ArqClock, MonotonicMillisecondsNearWallClock)
{
    int64_t a = arq_time_ms();
    int64_t wall = static_cast<int64_t>(time(nullptr)) * 1000;
    EXPECT_LT(std::llabs(a - wall), 5000);
    uint32_t n1 = arq_now_ms();
    uint32_t n2 = arq_now_ms();
    EXPECT_GE(static_cast<int32_t>(n2 - n1), 0);
    EXPECT_EQ(static_cast<uint32_t>(arq_time_ms()) - n2 < 1000, true);
    long sec = 0, usec = -1;
    arq_time_of_day(&sec, &usec);
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);
    arq_time_of_day(nullptr, nullptr);
}

TEST(ArqSock, SendAllAndReceiveExactly)
{
    auto [a, b] = ferry_test::tcp_pair();
    EXPECT_EQ(_ws_safesend(a, "", 0), 0);
    std::string big(3 << 20, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    auto reader = std::async(std::launch::async, [b = b, &big] {
        std::string got(big.size(), '\0');
        int rc = arq_recv_all(nullptr, b, &got[0], got.size(), 0);
        return rc == 0 && got == big;
    });
    EXPECT_EQ(_ws_safesend(a, big.data(), big.size()), 0);
    EXPECT_TRUE(reader.get());
    close(a);
    char c;
    EXPECT_EQ(arq_recv_all(nullptr, b, &c, 1, 0), ARQ_ERR_CLOSED);
    // Sending to a closed peer reports an error and raises no SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i)
        rc = _ws_safesend(b, big.data(), 65536);
    EXPECT_LT(rc, 0);
    close(b);
}

TEST(ArqSock, NonBlockingReadKeepsAPartialHeader)
{
    auto [a, b] = ferry_test::tcp_pair();
    ASSERT_EQ(arq_set_nonblocking(b), 0);
    char buf[2];
    // Nothing waiting: left at once, stream untouched.
    EXPECT_EQ(arq_recv_all(nullptr, b, buf, 2, 1), ARQ_ERR_WOULDBLOCK);
    // One byte of a two-byte header is waiting; the second comes only once the
    // reader has taken the first.
    write_all(a, "\x82", 1);
    pollfd p{b, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    auto reader = std::async(std::launch::async, [b = b, &buf] { return arq_recv_all(nullptr, b, buf, 2, 1); });
    wait_drained(b);
    write_all(a, "\x05", 1);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(std::string(buf, 2), "\x82\x05");
    close(a);
    close(b);
}

TEST(ArqSock, HeaderReaderStopsAtTheBlankLine)
{
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
        size_t buf_size;
        int result;
        std::string header;
        std::string rest; // what stays in the socket
    } cases[] = {
        {"frame in the same segment",
         {answer + "\x82\x03"
                   "abc"},
         1024,
         0,
         answer,
         "\x82\x03"
         "abc"},
        {"blank line split",
         {answer.substr(0, answer.size() - 3), answer.substr(answer.size() - 3) + "zz"},
         1024,
         0,
         answer,
         "zz"},
        {"byte by byte", {}, 1024, 0, answer, ""},
        {"buffer fills first", {std::string(200, 'a')}, 100, ARQ_ERR_CLOSED, std::string(99, 'a'), ""},
    };
    for (char ch : answer)
        cases[2].chunks.emplace_back(1, ch);
    for (const Case &c : cases) {
        auto [a, b] = ferry_test::tcp_pair();
        arq_set_recv_timeout(b, 5); // a reader that took too much fails instead of hanging
        auto writer = std::async(std::launch::async, [a = a, &c] {
            for (const std::string &s : c.chunks) {
                write_all(a, s);
                std::this_thread::yield();
            }
        });
        std::vector<char> buf(c.buf_size);
        size_t got = 0;
        EXPECT_EQ(arq_recv_header_n(b, buf.data(), buf.size(), &got), c.result) << c.name;
        writer.get();
        EXPECT_EQ(std::string(buf.data(), got), c.header) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(read_exact(b, c.rest.size()), c.rest) << c.name;
        }
        close(a);
        close(b);
    }
    // The peer closing before the blank line.
    auto [a, b] = ferry_test::tcp_pair();
    write_all(a, "HTTP/1.1 101\r\n");
    close(a);
    char buf[64];
    EXPECT_EQ(arq_recv_header(b, buf, sizeof(buf)), ARQ_ERR_CLOSED);
    close(b);
}

TEST(ArqSock, SocketTimeOutOfABlockingSocket)
{
    auto [a, b] = ferry_test::tcp_pair();
    timeval tv{0, 20000}; // 20 ms: the kernel's own time-out, not a timer of ours
    ASSERT_EQ(setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
    char buf[64];
    EXPECT_EQ(arq_recv_header(b, buf, sizeof(buf)), ARQ_ERR_RECV); // a silent server
    EXPECT_EQ(arq_recv_all(nullptr, b, buf, 4, 0), -ETIMEDOUT);
    EXPECT_EQ(arq_recv_all(nullptr, b, buf, 4, 1), -ETIMEDOUT); // the flag only matters when non-blocking
    close(a);
    close(b);
}

// ---- the "ws" transport ----

struct WsConn : ferry_test::Conn {
    WsConn(uint32_t key = 9) : Conn(key, 1) {}
    ~WsConn() { conn.ops->close(&conn); }
    // Adopts one end of a connected pair, as the listener does.
    void adopt(int fd, uint32_t wsframe)
    {
        conn.sockfd = fd;
        conn.wsframe = wsframe;
    }
    int32_t recv_frame(std::string &out, int capacity, uint32_t nonblock = 0)
    {
        out.assign(static_cast<size_t>(capacity), '\0');
        int cap = capacity;
        int32_t n = conn.ops->recv(&conn, &out[0], 0, nullptr, &cap, nonblock);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }
};

TEST(WsTransport, SendWritesUnmaskedFramesWithTheRightHeader)
{
    auto [a, b] = ferry_test::tcp_pair();
    WsConn w;
    w.adopt(a, 1);
    struct Case {
        uint32_t len;
        size_t head;
    } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
    for (const Case &c : cases) {
        std::string payload(c.len, 'p');
        auto reader = std::async(std::launch::async, [b = b, &c] { return read_exact(b, c.head + c.len); });
        EXPECT_EQ(w.conn.ops->send(&w.conn, payload.data(), c.len, 1), static_cast<int32_t>(c.len));
        std::string wire = reader.get();
        ASSERT_EQ(wire.size(), c.head + c.len);
        EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x82);
        EXPECT_EQ(static_cast<uint8_t>(wire[1]) & 0x80, 0) << "unmasked";
        EXPECT_EQ(wire.substr(c.head), payload);
    }
    // Raw mode: bytes only.
    w.conn.wsframe = 0;
    EXPECT_EQ(w.conn.ops->send(&w.conn, "raw", 3, 0), 3);
    EXPECT_EQ(read_exact(b, 3), "raw");
    close(b);
}

TEST(WsTransport, ReceivesWholeFramesMaskedOrNot)
{
    auto [a, b] = ferry_test::tcp_pair();
    WsConn w;
    w.adopt(b, 1);
    const uint8_t mask[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i);
    struct Case {
        std::string payload;
        bool masked;
        uint8_t opcode;
    } cases[] = {
        {"hello", false, 2}, {"hello", true, 2}, {std::string(300, 'm'), true, 2}, {big, true, 2},
        {big, false, 2},     {"", true, 2},      {"text frame", false, 1},
    };
    for (const Case &c : cases) {
        auto writer = std::async(std::launch::async, [a = a, &c, &mask] {
            write_all(a, frame(c.payload, c.masked ? mask : nullptr, c.opcode));
        });
        std::string got;
        EXPECT_EQ(w.recv_frame(got, 1 << 20), static_cast<int32_t>(c.payload.size()));
        writer.get();
        EXPECT_EQ(got, c.payload);
    }
    close(a);
}

// A frame with the final bit cleared: the first part of a fragmented message.
std::string fragment(const std::string &payload, uint8_t opcode, const uint8_t *mask = nullptr)
{
    std::string f = frame(payload, mask, opcode);
    f[0] = static_cast<char>(f[0] & 0x7F);
    return f;
}

// Reads one frame the transport wrote (always unmasked, up to 125 bytes):
// opcode and payload.
std::pair<int, std::string> read_small_frame(int fd)
{
    std::string head = read_exact(fd, 2);
    if (head.size() != 2)
        return {-1, ""};
    return {head[0] & 0x0F, read_exact(fd, static_cast<size_t>(head[1] & 0x7F))};
}

// Ping, pong and close are served by the transport and never reach the
// caller as data; a fragmented message arrives whole.
TEST(WsTransport, ControlFramesAreServedNeverDelivered)
{
    auto [a, b] = ferry_test::tcp_pair();
    WsConn w;
    w.adopt(b, 1);
    timeval tv{5, 0}; // an answer that never comes fails the test, not hangs it
    setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    write_all(a, frame("p1", mask, 9) + fragment("hel", 2, mask) + frame("p2", mask, 9) + frame("lo", mask, 0) +
                     frame("unasked", mask, 10) + frame("next", mask, 2));
    std::string got;
    EXPECT_EQ(w.recv_frame(got, 64), 5);
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(read_small_frame(a), std::make_pair(10, std::string("p1")));
    EXPECT_EQ(read_small_frame(a), std::make_pair(10, std::string("p2")));
    EXPECT_EQ(w.recv_frame(got, 64), 4);
    EXPECT_EQ(got, "next");

    // A lone ping on a blocking socket: answered, and a non-blocking read then
    // reports that nothing is waiting instead of blocking for the next frame.
    write_all(a, frame("p3", mask, 9));
    while (w.conn.ops->readable(&w.conn) != 0) {
    }
    EXPECT_EQ(w.recv_frame(got, 64, 1), ARQ_ERR_WOULDBLOCK);
    EXPECT_EQ(read_small_frame(a), std::make_pair(10, std::string("p3")));
    // Known-length reads serve them too.
    write_all(a, frame("p4", mask, 9) + frame("12345678", mask, 2));
    char buf[8];
    EXPECT_EQ(w.conn.ops->recv(&w.conn, buf, 8, nullptr, nullptr, 0), 8);
    EXPECT_EQ(std::string(buf, 8), "12345678");
    EXPECT_EQ(read_small_frame(a), std::make_pair(10, std::string("p4")));

    // A close is answered with a close carrying its status code and ends the
    // stream.
    write_all(a, frame(std::string("\x03\xe8", 2) + "bye", mask, 8));
    EXPECT_EQ(w.recv_frame(got, 64), ARQ_ERR_CLOSED);
    EXPECT_EQ(read_small_frame(a), std::make_pair(8, std::string("\x03\xe8", 2)));
    close(a);
}

TEST(WsTransport, FramesThatBreakTheRulesEndTheRead)
{
    const uint8_t mask[4] = {5, 6, 7, 8};
    struct Case {
        const char *name;
        std::string stream;
        int32_t result;
    } cases[] = {
        {"continuation without a first frame", frame("x", mask, 0), ARQ_ERR_PROTOCOL},
        {"new message inside a fragmented one", fragment("ab", 2) + frame("cd", nullptr, 2), ARQ_ERR_PROTOCOL},
        {"fragmented ping", fragment("p", 9), ARQ_ERR_PROTOCOL},
        {"ping longer than 125 bytes", frame(std::string(126, 'p'), nullptr, 9), ARQ_ERR_PROTOCOL},
        {"reserved data opcode", frame("r", nullptr, 3), ARQ_ERR_PROTOCOL},
        {"reserved control opcode", frame("r", nullptr, 11), ARQ_ERR_PROTOCOL},
        {"fragments longer than the buffer",
         fragment(std::string(40, 'a'), 2) + frame(std::string(40, 'b'), nullptr, 0), ARQ_ERR_TOOLONG},
    };
    for (const Case &c : cases) {
        auto [a, b] = ferry_test::tcp_pair();
        WsConn w;
        w.adopt(b, 1);
        write_all(a, c.stream);
        std::string got;
        EXPECT_EQ(w.recv_frame(got, 64), c.result) << c.name;
        close(a);
    }
}

TEST(WsTransport, KnownLengthReadsTakeTheHeaderByTheLength)
{
    auto [a, b] = ferry_test::tcp_pair();
    WsConn w;
    w.adopt(b, 1);
    const uint8_t mask[4] = {1, 2, 3, 4};
    std::string hdr("\xCE\xFA\xEF\xFE\x05\x00\x00\x00", 8);
    write_all(a, frame(hdr, mask) + frame("hello"));
    char buf[16];
    ASSERT_EQ(w.conn.ops->recv(&w.conn, buf, 8, nullptr, nullptr, 0), 8);
    EXPECT_EQ(std::string(buf, 8), hdr);
    ASSERT_EQ(w.conn.ops->recv(&w.conn, buf, 5, nullptr, nullptr, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    std::string payload(300, 'k');
    write_all(a, frame(payload, mask));
    std::string got(300, '\0');
    ASSERT_EQ(w.conn.ops->recv(&w.conn, &got[0], 300, nullptr, nullptr, 0), 300);
    EXPECT_EQ(got, payload);
    // Raw mode reads exactly the length asked.
    w.conn.wsframe = 0;
    write_all(a, "abcdef");
    ASSERT_EQ(w.conn.ops->recv(&w.conn, buf, 4, nullptr, nullptr, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    close(a);
}

TEST(WsTransport, NonBlockingFirstReadAndOversizeFrames)
{
    auto [a, b] = ferry_test::tcp_pair();
    WsConn w;
    w.adopt(b, 1);
    ASSERT_EQ(arq_set_nonblocking(b), 0);
    std::string got;
    EXPECT_EQ(w.recv_frame(got, 64, 1), ARQ_ERR_WOULDBLOCK);
    // The stream was left untouched: the next frame reads whole.
    write_all(a, frame("after"));
    while (w.conn.ops->readable(&w.conn) != 0) {
    }
    EXPECT_EQ(w.recv_frame(got, 64, 1), 5);
    EXPECT_EQ(got, "after");

    // A frame longer than the buffer offered is refused before its payload is
    // read; 64-bit lengths are compared whole, never narrowed first.
    struct Case {
        std::string head;
    } cases[] = {
        {std::string("\x82\x7E\x01\x00", 4)},                          // 256 > 64
        {std::string("\x82\x7F\x00\x00\x00\x01\x00\x00\x00\x10", 10)}, // 2^32 + 16: low half 16 would fit
        {std::string("\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)},
    };
    for (const Case &c : cases) {
        write_all(a, c.head);
        while (w.conn.ops->readable(&w.conn) != 0) {
        }
        EXPECT_EQ(w.recv_frame(got, 64, 0), ARQ_ERR_TOOLONG);
    }
    close(a);
}

TEST(WsTransport, ReadableCloseAndNoSocket)
{
    auto [a, b] = ferry_test::tcp_pair();
    WsConn w;
    w.adopt(b, 1);
    write_all(a, "x");
    EXPECT_EQ(w.conn.ops->readable(&w.conn), 0);
    EXPECT_EQ(w.conn.ops->update(&w.conn), 0);
    EXPECT_EQ(w.conn.ops->input(&w.conn, "dgram", 5), 0);
    EXPECT_EQ(w.conn.ops->writable(&w.conn), 0);
    EXPECT_EQ(w.conn.ops->close(&w.conn), 0);
    EXPECT_EQ(w.conn.sockfd, -1);
    EXPECT_EQ(w.conn.ops->readable(&w.conn), -1);
    EXPECT_EQ(w.conn.ops->close(&w.conn), 0);
    // A record whose socket is 0 has none.
    WsConn none;
    none.conn.sockfd = 0;
    char buf[4];
    EXPECT_EQ(none.conn.ops->send(&none.conn, "a", 1, 0), ARQ_ERR_NOSOCKET);
    EXPECT_EQ(none.conn.ops->recv(&none.conn, buf, 4, nullptr, nullptr, 0), ARQ_ERR_NOSOCKET);
    EXPECT_EQ(none.conn.ops->connect(&none.conn, none.conn.peer_addr, 1), -1);
    EXPECT_EQ(none.conn.ops->connect_ex(&none.conn, none.conn.peer_addr, 1, 0, nullptr), -10);
    none.conn.sockfd = -1;
    close(a);
}

TEST(WsTransport, ShutdownWakesABlockedReader)
{
    auto [a, b] = ferry_test::tcp_pair();
    WsConn w;
    w.adopt(b, 1);
    int fd = b;
    auto reader = std::async(std::launch::async, [fd] {
        char c[2];
        return arq_recv_all(nullptr, fd, c, 2, 0);
    });
    // Wait until the reader is inside recv (its thread sleeps on the socket).
    std::this_thread::yield();
    shutdown(fd, SHUT_RDWR);
    EXPECT_EQ(reader.get(), ARQ_ERR_CLOSED);
    close(a);
}

// A minimal server for the client side: reads the request up to its blank
// line, answers, and can put a first frame in the same write as the answer.
struct FakeServer {
    int lfd = ferry_test::tcp_listener();
    uint16_t port = ferry_test::port_of(lfd);
    std::future<std::string> done;
    void start(std::string answer, std::string then)
    {
        done = std::async(std::launch::async, [this, answer, then] {
            int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            char req[2048];
            size_t got = 0;
            arq_recv_header_n(s, req, sizeof(req), &got);
            write_all(s, answer + then);
            // Keep the socket open until the client has read.
            char c;
            recv(s, &c, 1, 0);
            close(s);
            return std::string(req, got);
        });
    }
    ~FakeServer() { close(lfd); }
};

TEST(WsTransport, ConnectUpgradesAndKeepsTheFirstFrame)
{
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    struct Case {
        bool with_query;
        const char *query;
        uint32_t timeout;
        const char *line;
    } cases[] = {
        {false, nullptr, 0, "GET /index.html HTTP/1.1"},
        {true, nullptr, 0, "GET /index.html?key=77&version=2&timeout=10&TEST=true HTTP/1.1"},
        {true, "user=a", 30, "GET /index.html?key=77&version=2&timeout=30&user=a HTTP/1.1"},
    };
    for (const Case &c : cases) {
        FakeServer srv;
        srv.start(answer, frame("first"));
        WsConn w(77);
        w.conn.wsframe = 1;
        ASSERT_EQ(w.conn.ops->init(&w.conn), 0);
        ASSERT_GT(w.conn.sockfd, 2);
        int32_t rc = c.with_query
                         ? w.conn.ops->connect_ex(&w.conn, ferry_test::loopback(), srv.port, c.timeout, c.query)
                         : w.conn.ops->connect(&w.conn, ferry_test::loopback(), srv.port);
        ASSERT_EQ(rc, 0);
        std::string got;
        EXPECT_EQ(w.recv_frame(got, 64), 5);
        EXPECT_EQ(got, "first");
        w.conn.ops->close(&w.conn);
        std::string req = srv.done.get();
        EXPECT_EQ(req.substr(0, req.find("\r\n")), c.line);
        EXPECT_NE(req.find("\r\nHost: 127-0-0-1." WS_HOST_SUFFIX "\r\n"), std::string::npos);
        EXPECT_NE(req.find("\r\nclientid: 77\r\n"), std::string::npos);
    }
}

TEST(WsTransport, ConnectsToAnIpv6Peer)
{
    int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(lfd, 1) != 0) {
        close(lfd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    socklen_t sl = sizeof(sa);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &sl);
    auto server = std::async(std::launch::async, [lfd] {
        int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        char req[2048];
        size_t got = 0;
        arq_recv_header_n(s, req, sizeof(req), &got);
        write_all(s, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
        close(s);
        return std::string(req, got);
    });
    WsConn w(12);
    w.conn.peer_addr.family = ARQ_AF_INET6;
    ASSERT_EQ(w.conn.ops->init(&w.conn), 0);
    arq_addr peer{};
    peer.family = ARQ_AF_INET6;
    memcpy(peer.addr, &in6addr_loopback, 16);
    EXPECT_EQ(w.conn.ops->connect(&w.conn, peer, ntohs(sa.sin6_port)), 0);
    std::string req = server.get();
    EXPECT_NE(req.find("\r\nHost: \r\nOrigin: \r\n"), std::string::npos) << req;
    close(lfd);
}

TEST(WsTransport, ConnectFailures)
{
    // Nobody listening: the TCP connect fails.
    int lfd = ferry_test::tcp_listener();
    uint16_t dead_port = ferry_test::port_of(lfd);
    close(lfd);
    {
        WsConn w;
        ASSERT_EQ(w.conn.ops->init(&w.conn), 0);
        EXPECT_EQ(w.conn.ops->connect(&w.conn, ferry_test::loopback(), dead_port), -2);
    }
    {
        WsConn w;
        ASSERT_EQ(w.conn.ops->init(&w.conn), 0);
        EXPECT_EQ(w.conn.ops->connect_ex(&w.conn, ferry_test::loopback(), dead_port, 0, nullptr), -11);
    }
    {
        // A query too long for the request is refused before anything is sent.
        FakeServer srv;
        WsConn w;
        ASSERT_EQ(w.conn.ops->init(&w.conn), 0);
        std::string q(2000, 'q');
        EXPECT_EQ(w.conn.ops->connect_ex(&w.conn, ferry_test::loopback(), srv.port, 0, q.c_str()), ARQ_ERR_REQUEST);
    }
    {
        // A server that closes instead of answering.
        int l = ferry_test::tcp_listener();
        auto closer = std::async(std::launch::async, [l] {
            int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            char buf[2048];
            arq_recv_header(s, buf, sizeof(buf));
            close(s);
        });
        WsConn w;
        ASSERT_EQ(w.conn.ops->init(&w.conn), 0);
        EXPECT_EQ(w.conn.ops->connect(&w.conn, ferry_test::loopback(), ferry_test::port_of(l)), ARQ_ERR_CLOSED);
        closer.get();
        close(l);
    }
}

TEST(WsTransport, InitFamiliesAndListen)
{
    WsConn v6;
    v6.conn.peer_addr.family = ARQ_AF_INET6;
    ASSERT_EQ(v6.conn.ops->init(&v6.conn), 0);
    sockaddr_storage ss{};
    socklen_t sl = sizeof(ss);
    getsockname(v6.conn.sockfd, reinterpret_cast<sockaddr *>(&ss), &sl);
    EXPECT_EQ(ss.ss_family, AF_INET6);
    EXPECT_TRUE(fcntl(v6.conn.sockfd, F_GETFD) & FD_CLOEXEC);

    // A family byte that is neither 4 nor 6: IPv4 socket, IPv6 address: the connect fails.
    WsConn odd;
    odd.conn.peer_addr.family = 5;
    ASSERT_EQ(odd.conn.ops->init(&odd.conn), 0);
    arq_addr a = odd.conn.peer_addr;
    EXPECT_EQ(odd.conn.ops->connect(&odd.conn, a, 80), -2);

    // The listener binds the record's address and the instance's TCP port.
    WsConn l(ARQ_KEY_LISTENER);
    ASSERT_EQ(l.conn.ops->init(&l.conn), 0);
    l.handle.tcp_port = 0;
    ASSERT_EQ(l.conn.ops->listen(&l.conn), 0);
    uint16_t port = arq_bound_port(l.conn.sockfd);
    ASSERT_NE(port, 0);
    WsConn c;
    ASSERT_EQ(c.conn.ops->init(&c.conn), 0);
    arq_addr lo = ferry_test::loopback();
    auto accepter =
        std::async(std::launch::async, [fd = l.conn.sockfd] { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); });
    // The upgrade is answered by hand so that connect completes.
    auto answer = std::async(std::launch::async, [&accepter] {
        int s = accepter.get();
        char buf[2048];
        arq_recv_header(s, buf, sizeof(buf));
        write_all(s, "HTTP/1.1 101 OK\r\n\r\n");
        return s;
    });
    EXPECT_EQ(c.conn.ops->connect(&c.conn, lo, port), 0);
    close(answer.get());
    // A second listener on the same port fails.
    WsConn l2(ARQ_KEY_LISTENER);
    ASSERT_EQ(l2.conn.ops->init(&l2.conn), 0);
    l2.handle.tcp_port = port;
    EXPECT_EQ(l2.conn.ops->listen(&l2.conn), -1);
    WsConn none;
    none.conn.sockfd = 0;
    EXPECT_EQ(none.conn.ops->listen(&none.conn), -1);
    none.conn.sockfd = -1;
}

// ---- reading without waiting ----

// One side of a stream that the no-wait reader serves: a local stream pair,
// so that every byte written is there to read at once.
struct NoWaitReader : ferry_test::Conn {
    int peer = -1;
    arq_frame_rx rx{};
    NoWaitReader(uint32_t ver, uint32_t wsframe) : Conn(9, 1)
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        peer = sv[0];
        conn.sockfd = sv[1];
        conn.ver = ver;
        conn.wsframe = wsframe;
    }
    ~NoWaitReader()
    {
        arq_frame_rx_free(&rx);
        close(conn.sockfd);
        if (peer >= 0)
            close(peer);
    }
    // Takes every message that has wholly arrived; the result that ended the
    // round (ARQ_ERR_WOULDBLOCK while the stream goes on).
    int32_t take(std::vector<std::string> &out, uint32_t cap)
    {
        for (;;) {
            const char *msg = nullptr;
            int n = arq_frame_read_nowait(&conn, &rx, cap, &msg);
            if (n < 0)
                return n;
            out.emplace_back(msg, static_cast<size_t>(n));
        }
    }
};

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string length_record(uint32_t len) { return le32(0xFEEFFACEu) + le32(len); }

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + static_cast<size_t>(seed) * 13);
    return s;
}

// A stream fed one byte at a time: each message comes out exactly when its
// last byte arrives, whole and unchanged, whatever the split (inside a
// header, its extended length, its mask or its payload); a ping between
// fragments is answered on the way.
TEST(NoWaitReader, DeliversEachMessageWhenItsLastByteArrives)
{
    const uint8_t mask[4] = {0x9A, 0x3C, 0x55, 0x01};
    struct Piece {
        std::string bytes;
        const std::string *message; // delivered once these bytes are in; null: none
    };
    std::vector<std::string> messages;
    for (size_t n : {0, 5, 125, 126, 300, 70000})
        messages.push_back(pattern(n, static_cast<int>(n % 31)));
    struct Case {
        const char *name;
        uint32_t ver, wsframe;
        std::vector<Piece> pieces;
        std::string pongs; // what the reader writes back
    };
    std::vector<Case> cases;
    for (const uint8_t *m : {static_cast<const uint8_t *>(nullptr), mask}) {
        Case v2{m ? "version 2, masked" : "version 2", 2, 1, {}, ""};
        Case v1{m ? "version 1, masked" : "version 1", 1, 1, {}, ""};
        for (const std::string &msg : messages) {
            v2.pieces.push_back({frame(msg, m), &msg});
            v1.pieces.push_back({frame(length_record(static_cast<uint32_t>(msg.size())), m), nullptr});
            v1.pieces.push_back({frame(msg, m), &msg});
        }
        cases.push_back(v2);
        cases.push_back(v1);
    }
    Case raw{"version 1, raw stream", 1, 0, {}, ""};
    for (const std::string &msg : messages)
        raw.pieces.push_back({length_record(static_cast<uint32_t>(msg.size())) + msg, &msg});
    cases.push_back(raw);
    const std::string joined = "fragmented, with a ping between", whole = "then whole";
    Case frag{"fragments",
              2,
              1,
              {{fragment("fragmented", 2, mask), nullptr},
               {frame("are you there", mask, 9), nullptr},
               {fragment(", with a ping", 0, mask), nullptr},
               {frame(" between", mask, 0), &joined},
               {frame(whole, mask), &whole}},
              frame("are you there", nullptr, 10)};
    cases.push_back(frag);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NoWaitReader r(c.ver, c.wsframe);
        std::vector<std::string> got;
        for (const Piece &p : c.pieces) {
            for (size_t i = 0; i < p.bytes.size(); ++i) {
                size_t before = got.size();
                write_all(r.peer, &p.bytes[i], 1);
                ASSERT_EQ(r.take(got, 1 << 20), ARQ_ERR_WOULDBLOCK);
                bool last = i + 1 == p.bytes.size();
                ASSERT_EQ(got.size(), before + (last && p.message ? 1 : 0)) << "after byte " << i;
            }
            if (p.message) {
                ASSERT_EQ(got.back(), *p.message);
            }
        }
        shutdown(r.peer, SHUT_WR);
        EXPECT_EQ(r.take(got, 1 << 20), ARQ_ERR_CLOSED);
        std::string written;
        char buf[256];
        ssize_t n;
        while ((n = recv(r.peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            written.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(written, c.pongs);
    }
}

// A stream that breaks the framing ends as soon as the fault shows: a
// message longer than the buffer as soon as its length is known, never after
// waiting for its payload; what came whole before it is delivered.
TEST(NoWaitReader, EndsAtTheFirstFault)
{
    const uint32_t cap = 64;
    struct Case {
        const char *name;
        uint32_t ver, wsframe;
        std::string stream;
        int32_t result;
    } cases[] = {
        {"version 2 frame header naming 65 bytes", 2, 1, frame("ok") + std::string("\x82\x41", 2), ARQ_ERR_TOOLONG},
        {"version 2 frame naming 2^63 bytes", 2, 1,
         frame("ok") + std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10), ARQ_ERR_TOOLONG},
        {"fragments longer than the buffer", 2, 1,
         frame("ok") + fragment(std::string(40, 'a'), 2) + std::string("\x00\x28", 2), ARQ_ERR_TOOLONG},
        {"version 1 length record naming 65 bytes", 1, 1,
         frame(length_record(2)) + frame("ok") + frame(length_record(65)), ARQ_ERR_TOOLONG},
        {"version 1 wrong magic", 1, 1, frame(length_record(2)) + frame("ok") + frame(le32(1) + le32(1)), ARQ_ERR_RECV},
        {"version 1 message other than its length", 1, 1,
         frame(length_record(2)) + frame("ok") + frame(length_record(3)) + frame("four"), ARQ_ERR_TOOLONG},
        {"raw length record naming 65 bytes", 1, 0, length_record(2) + "ok" + length_record(65), ARQ_ERR_TOOLONG},
        {"continuation without a first frame", 2, 1, frame("ok") + frame("x", nullptr, 0), ARQ_ERR_PROTOCOL},
        {"close frame", 2, 1, frame("ok") + frame(std::string("\x03\xe8", 2), nullptr, 8), ARQ_ERR_CLOSED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NoWaitReader r(c.ver, c.wsframe);
        write_all(r.peer, c.stream);
        std::vector<std::string> got;
        EXPECT_EQ(r.take(got, cap), c.result);
        EXPECT_EQ(got, std::vector<std::string>{"ok"});
    }
}

} // namespace
