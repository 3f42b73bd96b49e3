// Two library instances on loopback: connections over KCP, version-1 TCP and
// version-2 TCP against a polling-mode and a thread-per-connection server,
// messages of the sizes that sit on the framing and fragment boundaries,
// events in order, idle time-outs and release with open connections.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e_util.hpp"

using namespace ferry_e2e;

namespace
{

enum Transport { KCP = 0, TCP1 = 1, TCP2 = 2 };

const char *transport_name(int t) { return t == KCP ? "kcp" : t == TCP1 ? "tcp_v1" : "tcp_v2"; }

std::vector<size_t> sizes_for(int transport)
{
    // Over KCP the message one byte too long is refused whole; the one after
    // it must still arrive unchanged.
    std::vector<size_t> s = {0, 16, 20, 125, 126, 65535, 65536, kLargestKcp + 1, kLargestKcp};
    if (transport != KCP)
        s.push_back(1048576);
    return s;
}

class Exchange : public ::testing::TestWithParam<std::tuple<int, int>>
{
};

TEST_P(Exchange, OrderedMessagesBothWaysAndEvents)
{
    const int transport = std::get<0>(GetParam());
    const uint8_t server_flags = static_cast<uint8_t>(std::get<1>(GetParam()));
    const uint32_t key = 4242;

    Endpoint server(server_flags);
    server.echo = true;
    Endpoint client(0);
    ASSERT_NE(server.h, nullptr);
    ASSERT_NE(client.h, nullptr);

    ASSERT_EQ(client.connect(key, server, transport), 0);
    // The caller's own thread saw the local endpoint and then the success.
    EXPECT_EQ(client.events_of(key), (std::vector<int>{ArqLocalAddr, ArqConnSuccss}));
    ASSERT_TRUE(server.wait_event(ArqConnSuccss, key));

    std::vector<std::string> expected;
    uint32_t seed = 1;
    for (size_t n : sizes_for(transport)) {
        std::string m = pattern(n, seed++);
        int rc = arq_send(client.h, key, m.data(), static_cast<uint32_t>(m.size()));
        if (transport == KCP && n > kLargestKcp) {
            ASSERT_LT(rc, 0) << "size " << n;
            continue;
        }
        ASSERT_EQ(rc, static_cast<int>(n)) << "size " << n;
        // An empty KCP message is consumed without delivery.
        if (transport == KCP && n == 0)
            continue;
        expected.push_back(m);
    }

    ASSERT_TRUE(client.wait_messages(expected.size()))
        << "echoed " << client.take_messages().size() << " of " << expected.size() << ", server got "
        << server.take_messages().size();
    auto back = client.take_messages();
    auto got = server.take_messages();
    ASSERT_EQ(back.size(), expected.size());
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].data, expected[i]) << "server message " << i;
        EXPECT_EQ(back[i].data, expected[i]) << "echo " << i;
        EXPECT_EQ(back[i].info.key, key);
        EXPECT_EQ(back[i].info.kind, transport == KCP ? 1 : 2);
        EXPECT_EQ(back[i].info.addr.family, 4);
        EXPECT_EQ(got[i].info.port, transport == KCP ? client.udp_port : got[0].info.port);
    }

    ASSERT_EQ(arq_del_conn(client.h, key), 0);
    if (transport != KCP) {
        // Its reader reports the end on the client; the server's reader sees
        // the stream close.
        EXPECT_TRUE(client.wait_event(ArqConnClose, key));
        EXPECT_TRUE(server.wait_event(ArqConnClose, key));
        EXPECT_EQ(server.events_of(key), (std::vector<int>{ArqConnSuccss, ArqConnClose}));
    }
    EXPECT_EQ(arq_send(client.h, key, "x", 1), -2);
}

INSTANTIATE_TEST_SUITE_P(AllTransportsAndModes, Exchange,
                         ::testing::Combine(::testing::Values(KCP, TCP1, TCP2), ::testing::Values(1, 3)),
                         [](const auto &info) {
                             return std::string(transport_name(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == 1 ? "_polling" : "_thread_per_conn");
                         });

TEST(Startup, LocalEndpointsAreAnnouncedPerFlags)
{
    struct Case {
        uint8_t flags;
        std::vector<uint32_t> keys;
    } cases[] = {
        {0, {}},
        {1, {ARQ_KEY_UDP_PORT, ARQ_KEY_LISTENER}},
        {3, {ARQ_KEY_UDP_PORT, ARQ_KEY_LISTENER}},
        {4, {ARQ_KEY_UDP_PORT}},
    };
    for (const auto &c : cases) {
        Endpoint e(c.flags);
        ASSERT_NE(e.h, nullptr);
        std::vector<uint32_t> seen;
        {
            std::lock_guard<std::mutex> lk(e.mu);
            for (auto &ev : e.events) {
                EXPECT_EQ(ev.event, ArqLocalAddr);
                seen.push_back(ev.info.key);
                EXPECT_EQ(ev.info.kind, ev.info.key == ARQ_KEY_LISTENER ? 2 : 1);
                EXPECT_EQ(ev.info.port, ev.info.key == ARQ_KEY_LISTENER ? e.tcp_port : e.udp_port);
                EXPECT_NE(ev.info.port, 0);
            }
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, c.keys) << "flags " << int(c.flags);
        EXPECT_EQ(arq_get_sockfd(e.h, ARQ_KEY_LISTENER) >= 0, (c.flags & 1) != 0);
        EXPECT_EQ(arq_del_conn(e.h, ARQ_KEY_LISTENER), -1);
    }
}

// A host may refresh the local address from several threads at once, each
// refresh storing what it found; every caller gets the same answer. (The
// thread-sanitizer build checks that the stored address and ports are shared
// soundly.)
TEST(Startup, LocalAddressRefreshedFromSeveralThreadsAtOnce)
{
    Endpoint server(1);
    ASSERT_NE(server.h, nullptr);
    ASSERT_NE(server.tcp_port, 0);
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t)
        askers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                arq_addr local;
                uint16_t tcp_port = 0, udp_port = 0;
                arq_get_localaddr(server.h, &local, &tcp_port, &udp_port);
                if (tcp_port != server.tcp_port || udp_port != server.udp_port || local.family != ARQ_AF_INET ||
                    arq_addr_ipv4(&local) != 0x7F000001u)
                    wrong++;
            }
        });
    for (auto &t : askers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// An incoming KCP connection and a worker-served TCP connection that stay
// silent are removed with ArqConnTimeOut; a TCP connection with its own
// reader ends with ArqConnClose; an outgoing KCP connection with nothing
// outstanding stays.
TEST(IdleTimeout, SilentConnectionsEnd)
{
    struct Case {
        int transport;
        uint8_t flags;
        int server_event;
    } cases[] = {
        {KCP, 1, ArqConnTimeOut}, {TCP1, 1, ArqConnTimeOut}, {TCP2, 1, ArqConnTimeOut},
        {TCP1, 3, ArqConnClose},  {KCP, 3, ArqConnTimeOut},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(transport_name(c.transport)) + " flags " + std::to_string(c.flags));
        Endpoint server(c.flags, 200);
        Endpoint client(0, 200);
        const uint32_t key = 77;
        ASSERT_EQ(client.connect(key, server, c.transport), 0);
        ASSERT_TRUE(server.wait_event(c.server_event, key));
        EXPECT_EQ(server.events_of(key), (std::vector<int>{ArqConnSuccss, c.server_event}));
        if (c.transport == KCP)
            EXPECT_EQ(client.count_event(ArqConnTimeOut, key), 0);
        else
            EXPECT_TRUE(client.wait_event(ArqConnClose, key));
    }
}

// The host may shorten the idle time-out while connections are served; the
// service threads then go by the new value.
TEST(IdleTimeout, ShortenedWhileConnectionsRunTakesEffect)
{
    for (int transport : {KCP, TCP1}) {
        SCOPED_TRACE(transport_name(transport));
        Endpoint server(1);
        Endpoint client(0);
        const uint32_t key = 78;
        ASSERT_EQ(client.connect(key, server, transport), 0);
        ASSERT_TRUE(server.wait_event(ArqConnSuccss, key));
        arq_set_conn_timeout(server.h, 200);
        EXPECT_TRUE(server.wait_event(ArqConnTimeOut, key));
    }
}

TEST(Release, WithOpenConnectionsReturnsAndOwnReadersReportClose)
{
    for (uint8_t flags : {1, 3}) {
        Endpoint server(flags);
        Endpoint client(0);
        ASSERT_EQ(client.connect(1, server, KCP), 0);
        ASSERT_EQ(client.connect(2, server, TCP1), 0);
        ASSERT_EQ(client.connect(3, server, TCP2), 0);
        ASSERT_TRUE(server.wait_event(ArqConnSuccss, 3));
        server.release();
        // The client's own-thread readers see their streams end.
        EXPECT_TRUE(client.wait_event(ArqConnClose, 2));
        EXPECT_TRUE(client.wait_event(ArqConnClose, 3));
        Endpoint server2(flags);
        ASSERT_EQ(client.connect(5, server2, TCP1), 0);
        client.release();
        EXPECT_EQ(client.count_event(ArqConnClose, 5), 1);
    }
}

TEST(Exports, NamesVersionAndFixedResults)
{
    const std::pair<int, const char *> names[] = {
        {0, "ArqEventNone"}, {1, "ArqConnSuccss"},   {2, "ArqConnClose"},    {3, "ArqConnRemoteClose"},
        {4, "ArqConnFail"},  {5, "ArqConnNotFound"}, {6, "ArqEventNone"},    {7, "ArqSendFail"},
        {8, "ArqEventNone"}, {9, "ArqConnTimeOut"},  {10, "ArqUdpSendFail"}, {11, "ArqEventNone"},
    };
    for (auto &n : names)
        EXPECT_STREQ(arq_get_event_name(n.first), n.second) << n.first;
    EXPECT_STREQ(arq_getversion(), "1.3.2.0");
    EXPECT_STREQ(arq_version(), "1.3.2.0");
    EXPECT_EQ(arq_get_stats(nullptr), 0);
    EXPECT_EQ(arq_get_conn_stats(nullptr, nullptr, 1), 0);
    EXPECT_EQ(arq_get_net_flow(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(arq_set_max_queue_size(nullptr, 1, 5), 100);
    EXPECT_EQ(arq_get_cur_queue_size(nullptr, 1), 0);

    arq_addr a = loopback();
    EXPECT_EQ(arq_add_conn(nullptr, 1, &a, 1, 0), -1);
    EXPECT_EQ(arq_add_conn_v3(nullptr, 1, &a, 1, 1, 0, nullptr), -1);
    EXPECT_EQ(arq_send(nullptr, 1, "x", 1), -1);
    EXPECT_EQ(arq_send_priority(nullptr, 1, "x", 1), -1);
    EXPECT_EQ(arq_udp_send(nullptr, "x", 1, &a, 1), -1);
    EXPECT_EQ(arq_del_conn(nullptr, 1), -1);
    EXPECT_EQ(arq_get_sockfd(nullptr, 1), -1);
    arq_release(nullptr);
    arq_set_conn_timeout(nullptr, 5);

    Endpoint e(0);
    EXPECT_EQ(arq_send(e.h, 9, "x", 1), -2);
    EXPECT_EQ(arq_del_conn(e.h, 9), -1);
    // Version 2 exists only over TCP.
    EXPECT_EQ(arq_add_conn_v3(e.h, 9, &a, e.udp_port, 0, 0, nullptr), -1);
}

// The local endpoints an instance announces at start, sorted by key.
std::vector<std::pair<uint32_t, int>> startup_endpoints(Endpoint &e)
{
    std::vector<std::pair<uint32_t, int>> out;
    std::lock_guard<std::mutex> lk(e.mu);
    for (auto &ev : e.events)
        if (ev.event == ArqLocalAddr)
            out.emplace_back(ev.info.key, ev.info.kind);
    std::sort(out.begin(), out.end());
    return out;
}

// An instance made by arq_create_v2, with an extra buffer of any size, serves
// as one made by arq_create does: the same local endpoints at start, and
// every transport's messages and events through the callbacks given to it.
TEST(CreateV2, ServesLikeCreate)
{
    for (int64_t extra : {0, 1, 1 << 20}) {
        for (uint8_t flags : {0, 1, 3}) {
            SCOPED_TRACE("extra " + std::to_string(extra) + " flags " + std::to_string(flags));
            Endpoint reference(flags);
            Endpoint server(flags, 0, 0, extra);
            ASSERT_NE(server.h, nullptr);
            EXPECT_EQ(startup_endpoints(server), startup_endpoints(reference));
            if (flags == 0)
                continue;
            server.echo = true;
            Endpoint client(0, 0, 0, extra);
            ASSERT_NE(client.h, nullptr);
            for (int t : {KCP, TCP1, TCP2}) {
                const uint32_t key = 300 + static_cast<uint32_t>(t);
                ASSERT_EQ(client.connect(key, server, t), 0) << transport_name(t);
                EXPECT_EQ(client.events_of(key), (std::vector<int>{ArqLocalAddr, ArqConnSuccss}));
                ASSERT_TRUE(server.wait_event(ArqConnSuccss, key));
                std::string text = std::string("through ") + transport_name(t);
                ASSERT_EQ(arq_send(client.h, key, text.data(), static_cast<uint32_t>(text.size())),
                          static_cast<int>(text.size()));
                EXPECT_TRUE(client.wait([&] {
                    for (auto &m : client.messages)
                        if (m.data == text && m.info.key == key)
                            return true;
                    return false;
                })) << text;
            }
            ASSERT_EQ(arq_del_conn(client.h, 300 + TCP1), 0);
            EXPECT_TRUE(server.wait_event(ArqConnClose, 300 + TCP1));
        }
    }
}

// The logger given to arq_set_zlog is kept and never used: a pointer to
// memory that no access may touch goes through connections of every kind,
// a refused connect, an oversized message, removal and release unharmed. A
// null handle is ignored.
TEST(Zlog, PointerIsNeverUsed)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *untouchable = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(untouchable, MAP_FAILED);
    arq_set_zlog(nullptr, untouchable);
    for (uint8_t flags : {1, 3}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        arq_set_recvbuf_size(4096);
        Endpoint server(flags);
        arq_set_recvbuf_size(1048576);
        server.echo = true;
        Endpoint client(0);
        arq_set_zlog(server.h, untouchable);
        arq_set_zlog(client.h, untouchable);
        for (int t : {KCP, TCP1, TCP2}) {
            const uint32_t key = 400 + static_cast<uint32_t>(t);
            ASSERT_EQ(client.connect(key, server, t), 0) << transport_name(t);
            ASSERT_EQ(arq_send(client.h, key, "logged?", 7), 7);
            // A reader of its own takes messages of up to 1 MiB whatever the
            // size set.
            if (t != KCP && flags == 3)
                continue;
            // The server ends the connection on the oversized message's
            // header, which may come before the client has written the rest.
            std::string big(5000, 'z');
            const int sent = arq_send(client.h, key, big.data(), 5000);
            EXPECT_TRUE(sent == 5000 || sent < 0) << sent;
            EXPECT_TRUE(server.wait_event(ArqConnClose, key)) << transport_name(t);
        }
        int closed = tcp_connect(server.tcp_port);
        ASSERT_GE(closed, 0);
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(spare, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa));
        getsockname(spare, reinterpret_cast<sockaddr *>(&sa), &len);
        arq_addr a = loopback();
        EXPECT_LT(arq_add_conn(client.h, 410, &a, ntohs(sa.sin_port), 1), 0) << "nobody listens there";
        close(spare);
        close(closed);
    }
    munmap(untouchable, page);
}

} // namespace

namespace
{

std::string masked_frame(const std::string &payload)
{
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string f(1, '\x82');
    f += static_cast<char>(0x80 | payload.size());
    f.append(reinterpret_cast<const char *>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

std::string recv_n(int fd, size_t n)
{
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(fd, &out[got], n - got, 0);
        if (k <= 0)
            break;
        got += static_cast<size_t>(k);
    }
    out.resize(got);
    return out;
}

std::string v1_header(uint32_t len) { return le32(kMagic) + le32(len); }

// The server side of each way a peer can open a TCP connection, played by
// hand: a bare greeting, an upgrade naming version 2 in its query, an
// upgrade without a version (a greeting follows, masked as a browser's would
// be), and a version no framing exists for.
TEST(ServerHandshake, EachOpeningIsServedOrRefused)
{
    struct Case {
        const char *what;
        std::string request; // empty: bare greeting
        uint32_t key;        // the key the connection ends up with; 0: refused
        int version;
    } cases[] = {
        {"bare greeting", "", 21, 1},
        {"query with version 2", "/?key=7&version=2&timeout=60&TEST=true", 7, 2},
        {"query without a version", "/?key=7&timeout=60", 22, 1},
        {"unknown version", "/?key=9&version=3", 0, 0},
    };
    for (uint8_t flags : {1, 3}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " flags " + std::to_string(flags));
            Endpoint server(flags);
            int fd = tcp_connect(server.tcp_port);
            ASSERT_GE(fd, 0);
            const std::string body = "hello";
            if (c.request.empty()) {
                send_all(fd, greeting(c.key));
                EXPECT_EQ(recv_n(fd, 16), kAccept);
                send_all(fd, v1_header(5) + body);
            } else {
                send_all(fd, upgrade_request(c.request));
                std::string answer = read_header(fd);
                if (c.key == 0) {
                    EXPECT_EQ(answer, "");
                    close(fd);
                    EXPECT_EQ(server.count_event(ArqConnSuccss, 9), 0);
                    continue;
                }
                EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
                // The answer's key is the one RFC 6455 derives from the request's.
                EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << answer;
                if (c.version == 1) {
                    send_all(fd, masked_frame(greeting(c.key)));
                    EXPECT_EQ(recv_n(fd, 18), std::string("\x82\x10", 2) + kAccept);
                    send_all(fd, masked_frame(v1_header(5)));
                }
                send_all(fd, masked_frame(body));
            }
            ASSERT_TRUE(server.wait_messages(1));
            auto got = server.take_messages();
            EXPECT_EQ(got[0].data, body);
            EXPECT_EQ(got[0].info.key, c.key);
            EXPECT_EQ(server.events_of(c.key), std::vector<int>{ArqConnSuccss});
            close(fd);
            EXPECT_TRUE(server.wait_event(ArqConnClose, c.key));
        }
    }
}

} // namespace

namespace
{

// Datagrams outside any connection: short ones and those of conversation
// 0xFFFFFFFF reach the data callback with key 0 and the sender's address.
TEST(RawDatagrams, ReachTheDataCallback)
{
    Endpoint a(0), b(0);
    const std::string short_one = pattern(23, 5);
    const std::string marked = le32(0xFFFFFFFFu) + pattern(20, 6);
    arq_addr lo = loopback();
    ASSERT_EQ(arq_udp_send(a.h, short_one.data(), 23, &lo, b.udp_port), 23);
    ASSERT_EQ(arq_udp_send(a.h, marked.data(), 24, &lo, b.udp_port), 24);
    ASSERT_TRUE(b.wait_messages(2));
    auto got = b.take_messages();
    EXPECT_EQ(got[0].data, short_one);
    EXPECT_EQ(got[1].data, marked);
    for (auto &m : got) {
        EXPECT_EQ(m.info.key, 0u);
        EXPECT_EQ(m.info.kind, 1);
        EXPECT_EQ(m.info.addr.family, 4);
        EXPECT_EQ(m.info.port, a.udp_port);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.info.addr.addr), 4), le32(INADDR_LOOPBACK));
    }
}

// A KCP peer that never answers: -2 after the greeting wait, and the key is
// free again.
TEST(OutgoingKcp, SilentPeerTimesOutAndFreesTheKey)
{
    Endpoint client(0);
    int silent = udp_socket();
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(silent, reinterpret_cast<sockaddr *>(&sa), &len);
    arq_addr lo = loopback();
    EXPECT_EQ(arq_add_conn(client.h, 3, &lo, ntohs(sa.sin_port), 0), -2);
    EXPECT_EQ(arq_send(client.h, 3, "x", 1), -2);
    EXPECT_EQ(client.events_of(3), std::vector<int>{ArqLocalAddr});
    close(silent);
}

// The library's diagnostic lines reach the host's function when it installs
// one (and nothing is printed then), nowhere when that function ignores
// them, and standard output or, for socket errors, standard error by default.
struct Diagnostics {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> lines;
    static void take(int kind, const char *text, void *arg)
    {
        auto *self = static_cast<Diagnostics *>(arg);
        std::lock_guard<std::mutex> lk(self->mu);
        self->lines.emplace_back(kind, text);
    }
    static void ignore(int, const char *, void *) {}
    bool has(int kind, const std::string &text)
    {
        std::lock_guard<std::mutex> lk(mu);
        return std::find(lines.begin(), lines.end(), std::make_pair(kind, text)) != lines.end();
    }
};

// Runs f with standard output and standard error going to two files; gives
// what was written to each.
std::pair<std::string, std::string> printed_during(const std::function<void()> &f)
{
    char out_path[] = "/tmp/ferry_diag_outXXXXXX", err_path[] = "/tmp/ferry_diag_errXXXXXX";
    int out = mkstemp(out_path), err = mkstemp(err_path);
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    auto slurp = [](int fd) {
        std::string text;
        char buf[4096];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
            text.append(buf, static_cast<size_t>(n));
        close(fd);
        return text;
    };
    std::pair<std::string, std::string> got{slurp(out), slurp(err)};
    unlink(out_path);
    unlink(err_path);
    return got;
}

TEST(Diagnostics, HostTakesThemOverOrSilencesThem)
{
    const std::string enter = "tcp_thread enter.\n", bind_error = "bind: Address already in use\n";
    struct Case {
        const char *name;
        arq_diag_fn fn;
        bool to_host, to_std;
    } cases[] = {
        {"taken over", &Diagnostics::take, true, false},
        {"silenced", &Diagnostics::ignore, false, false},
        {"default", nullptr, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Diagnostics diag;
        arq_set_diag(c.fn, &diag);
        auto [out, err] = printed_during([] {
            Endpoint server(1);
            // The TCP port is taken: the second listener's bind fails.
            Endpoint clash(1, 0, server.tcp_port);
        });
        arq_set_diag(nullptr, nullptr);
        EXPECT_EQ(diag.has(ARQ_DIAG_INFO, enter), c.to_host);
        EXPECT_EQ(diag.has(ARQ_DIAG_ERROR, bind_error), c.to_host);
        EXPECT_EQ(out.find(enter) != std::string::npos, c.to_std) << out;
        EXPECT_EQ(err.find(bind_error) != std::string::npos, c.to_std) << err;
        if (!c.to_std) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "");
        }
    }
}

TEST(Create, BusyUdpPortGivesNull)
{
    int fd = udp_socket();
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    // Bound to the loopback address only; the instance binds every address.
    EXPECT_EQ(arq_create(1, ntohs(sa.sin_port), nullptr, nullptr, nullptr), nullptr);
    close(fd);
}

} // namespace

namespace
{

// The version-2 upgrade request names the key, version 2, the time-out (60
// when none is given) and the caller's query ("TEST=true" when none).
TEST(Version2, RequestCarriesKeyTimeoutAndQuery)
{
    struct Case {
        uint32_t timeout_s;
        const char *query;
        std::vector<std::string> expected;
    } cases[] = {
        {0, nullptr, {"key=31", "version=2", "timeout=60", "TEST=true"}},
        {15, "camera=9&mode=live", {"key=31", "version=2", "timeout=15", "camera=9&mode=live"}},
    };
    for (const auto &c : cases) {
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback_sa(0);
        bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        listen(lfd, 1);
        socklen_t len = sizeof(sa);
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
        std::string request;
        std::thread server([&] {
            int fd = accept(lfd, nullptr, nullptr);
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            request = read_header(fd);
            send_all(fd, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
            read_until_close(fd);
            close(fd);
        });
        Endpoint client(0);
        arq_addr lo = loopback();
        EXPECT_EQ(arq_add_conn_v3(client.h, 31, &lo, ntohs(sa.sin_port), 1, c.timeout_s, c.query), 0);
        EXPECT_EQ(client.events_of(31), (std::vector<int>{ArqLocalAddr, ArqConnSuccss}));
        EXPECT_EQ(arq_del_conn(client.h, 31), 0);
        EXPECT_TRUE(client.wait_event(ArqConnClose, 31));
        server.join();
        close(lfd);
        std::string line = request.substr(0, request.find("\r\n"));
        for (const auto &part : c.expected)
            EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
}

} // namespace
