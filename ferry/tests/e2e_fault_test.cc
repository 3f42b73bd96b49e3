// Faults that the library guards against, each shown with the peer or the
// timing that provokes it: repeated greetings, close tokens, vanished peers,
// reserved keys, replaced connections, release during a handshake, slow
// peers, oversized messages and a flood of conversations.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.hpp"
#include "thread_probe.hpp"

using namespace ferry_e2e;

namespace
{

constexpr uint8_t PUSH = 81;
constexpr uint8_t ACK = 82;

// The peer's close is reported before the connection is taken out of the
// table; this waits for the removal that follows.
bool gone(Endpoint &e, uint32_t key)
{
    for (int i = 0; i < kWaitMs; ++i) {
        if (arq_send(e.h, key, "", 0) == -2)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Polls pred for up to kWaitMs.
bool eventually(const std::function<bool()> &pred)
{
    for (int i = 0; i < kWaitMs; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// The bytes that wait unread at the other end of the loopback TCP connection
// fd, when that end is a socket of this process (a server under test); -1
// when no socket of the process is that end.
int unread_at_other_end(int fd)
{
    sockaddr_in mine{}, theirs{};
    socklen_t len = sizeof(mine);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len) != 0)
        return -1;
    len = sizeof(theirs);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&theirs), &len) != 0)
        return -1;
    auto same = [](const sockaddr_in &a, const sockaddr_in &b) {
        return a.sin_family == AF_INET && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    int unread = -1;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (dirent *entry = readdir(dir)) {
        const int other = atoi(entry->d_name);
        if (other <= 0 || other == fd || other == dirfd(dir))
            continue;
        sockaddr_in a{}, b{};
        socklen_t alen = sizeof(a), blen = sizeof(b);
        if (getsockname(other, reinterpret_cast<sockaddr *>(&a), &alen) == 0 && same(a, theirs) &&
            getpeername(other, reinterpret_cast<sockaddr *>(&b), &blen) == 0 && same(b, mine)) {
            if (ioctl(other, FIONREAD, &unread) != 0)
                unread = -1;
            break;
        }
    }
    closedir(dir);
    return unread;
}

bool has_message(Endpoint &e, const std::string &text)
{
    return e.wait([&] {
        for (auto &m : e.messages)
            if (m.data == text)
                return true;
        return false;
    });
}

// A greeting sent again because its acknowledgement was lost is no restart;
// a fresh conversation under the same number after the answer was
// acknowledged is.
TEST(Greeting, RetransmissionIsNotARestart)
{
    Endpoint server(1);
    int fd = udp_socket();
    const uint32_t k = 501;
    auto send = [&](const std::string &d) { udp_send_to(fd, d, server.udp_port); };

    send(kcp_segment(k, PUSH, 0, 0, greeting(k)));
    ASSERT_TRUE(server.wait_event(ArqConnSuccss, k));

    struct Step {
        const char *what;
        std::string datagram;
        std::string marker;
        int successes;
        int remote_closes;
    } steps[] = {
        {"greeting again, answer not yet acknowledged", kcp_segment(k, PUSH, 0, 0, greeting(k)),
         kcp_segment(k, PUSH, 1, 0, "first marker"), 1, 0},
        {"answer acknowledged", kcp_segment(k, ACK, 0, 1, ""), kcp_segment(k, PUSH, 2, 1, "second marker"), 1, 0},
        {"greeting again from the acknowledged block", kcp_segment(k, PUSH, 0, 1, greeting(k)),
         kcp_segment(k, PUSH, 3, 1, "third marker"), 1, 0},
        {"a new block starts over", kcp_segment(k, PUSH, 0, 0, greeting(k)),
         kcp_segment(k, PUSH, 1, 0, "fourth marker"), 2, 1},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        send(s.datagram);
        send(s.marker);
        ASSERT_TRUE(has_message(server, s.marker.substr(24)));
        EXPECT_EQ(server.count_event(ArqConnSuccss, k), s.successes);
        EXPECT_EQ(server.count_event(ArqConnRemoteClose, k), s.remote_closes);
    }
    // A 16-byte message that is no token reaches the application.
    send(kcp_segment(k, PUSH, 2, 0, "sixteen bytes ok"));
    EXPECT_TRUE(has_message(server, "sixteen bytes ok"));
    close(fd);
}

// An instance without the server flag tells the peer when it ends an
// incoming KCP connection, by arq_del_conn or by release.
TEST(CloseToken, ReachesThePeer)
{
    for (bool by_release : {false, true}) {
        SCOPED_TRACE(by_release ? "release" : "arq_del_conn");
        Endpoint a(0), b(0);
        const uint32_t k = 61;
        ASSERT_EQ(b.connect(k, a, 0), 0);
        ASSERT_TRUE(a.wait_event(ArqConnSuccss, k));
        if (by_release)
            a.release();
        else
            ASSERT_EQ(arq_del_conn(a.h, k), 0);
        EXPECT_TRUE(b.wait_event(ArqConnRemoteClose, k));
        EXPECT_TRUE(gone(b, k));
    }
}

// An outgoing KCP connection whose peer vanished stops taking sends.
TEST(OutgoingKcp, VanishedPeerIsReported)
{
    Endpoint server(1);
    Endpoint client(0, 200);
    const uint32_t k = 71;
    ASSERT_EQ(client.connect(k, server, 0), 0);
    server.release();
    ASSERT_EQ(arq_send(client.h, k, "hello", 5), 5);
    ASSERT_TRUE(client.wait_event(ArqConnTimeOut, k));
    EXPECT_EQ(arq_send(client.h, k, "hello", 5), -2);
}

std::string refused_tcp_exchange(uint16_t port, const std::string &first, const std::string &then)
{
    int fd = tcp_connect(port);
    send_all(fd, first);
    if (first.rfind("GET", 0) == 0)
        read_header(fd);
    if (!then.empty())
        send_all(fd, then);
    std::string rest = read_until_close(fd);
    close(fd);
    return rest;
}

// No peer can take a reserved key: not by TCP greeting, not by query, not by
// a KCP greeting on the UDP port's conversation.
TEST(ReservedKeys, PeersCannotUseThem)
{
    for (uint8_t flags : {1, 3}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        Endpoint server(flags);
        int listener = arq_get_sockfd(server.h, ARQ_KEY_LISTENER);
        ASSERT_GE(listener, 0);
        for (uint32_t key : {ARQ_KEY_LISTENER, ARQ_KEY_UDP_PORT}) {
            // The connection is closed without an answer to the greeting.
            EXPECT_EQ(refused_tcp_exchange(server.tcp_port, upgrade_request("/"), small_frame(greeting(key))), "");
            EXPECT_EQ(refused_tcp_exchange(server.tcp_port, greeting(key), ""), "");
            refused_tcp_exchange(server.tcp_port,
                                 upgrade_request("/?key=" + std::to_string(key) + "&version=2&TEST=true"), "");
        }
        int fd = udp_socket();
        udp_send_to(fd, kcp_segment(ARQ_KEY_UDP_PORT, PUSH, 0, 0, greeting(ARQ_KEY_UDP_PORT)), server.udp_port);
        udp_send_to(fd, "raw marker", server.udp_port);
        ASSERT_TRUE(has_message(server, "raw marker"));
        close(fd);

        for (uint32_t key : {ARQ_KEY_LISTENER, ARQ_KEY_UDP_PORT})
            EXPECT_EQ(server.count_event(ArqConnSuccss, key), 0);
        EXPECT_EQ(arq_get_sockfd(server.h, ARQ_KEY_LISTENER), listener);
        // Both endpoints still serve.
        Endpoint client(0);
        EXPECT_EQ(client.connect(5, server, 1), 0);
        EXPECT_EQ(client.connect(6, server, 0), 0);
    }
}

// A second connection under a key replaces the first: the first ends, the
// server reports no close for it, and the second carries the messages.
TEST(Replacement, NewerConnectionTakesTheKey)
{
    for (uint8_t flags : {1, 3}) {
        for (int transport : {1, 2}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + " transport " + std::to_string(transport));
            Endpoint server(flags);
            Endpoint first(0), second(0);
            const uint32_t k = 90;
            ASSERT_EQ(first.connect(k, server, transport), 0);
            ASSERT_TRUE(server.wait_event(ArqConnSuccss, k));
            ASSERT_EQ(second.connect(k, server, transport), 0);
            ASSERT_TRUE(server.wait_event(ArqConnSuccss, k, 2));
            EXPECT_TRUE(first.wait_event(ArqConnClose, k));
            ASSERT_EQ(arq_send(second.h, k, "from the second", 15), 15);
            ASSERT_TRUE(has_message(server, "from the second"));
            EXPECT_EQ(server.events_of(k), (std::vector<int>{ArqConnSuccss, ArqConnSuccss}));
        }
    }
}

// Release waits for connections still in their handshake and closes them.
TEST(Release, WaitsForHandshakes)
{
    for (uint8_t flags : {1, 3}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        auto server = std::make_unique<Endpoint>(flags);
        int raw = tcp_connect(server->tcp_port);
        send_all(raw, "GET /?key=3");
        // Accepts are served in order: once a later client is through, the
        // raw connection sits in its handshake.
        Endpoint client(0);
        ASSERT_EQ(client.connect(8, *server, 1), 0);
        server.reset();
        char c;
        errno = 0;
        EXPECT_LE(recv(raw, &c, 1, MSG_DONTWAIT), 0);
        EXPECT_NE(errno, EAGAIN);
        close(raw);
    }
}

// Peers that connect and then say nothing hold up no one else's handshake,
// and the server goes on accepting.
TEST(SilentPeers, NeverHoldUpOthersHandshakes)
{
    for (uint8_t flags : {1, 3}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        Endpoint server(flags);
        std::vector<int> silent;
        for (int i = 0; i < 40; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval tv{2, 0}; // bounds a connect that finds the backlog full
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            sockaddr_in sa = loopback_sa(server.tcp_port);
            ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
            silent.push_back(fd);
            if (i % 5 == 4) // lets the listener's short backlog drain
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        for (uint32_t k : {41u, 42u}) {
            Endpoint client(0);
            ASSERT_EQ(client.connect(k, server, k == 41 ? 1 : 2), 0);
            ASSERT_EQ(arq_send(client.h, k, "through", 7), 7);
            EXPECT_TRUE(has_message(server, "through"));
            server.take_messages();
            std::lock_guard<std::mutex> lk(server.mu);
            server.messages.clear();
        }
        for (int fd : silent)
            close(fd);
    }
}

// A version-2 client by hand: upgrade with its key in the query; true when
// the 101 answer came.
bool raw_version2(int fd, uint32_t key)
{
    return send_all(fd, upgrade_request("/?key=" + std::to_string(key) + "&version=2&TEST=true")) &&
           read_header(fd).rfind("HTTP/1.1 101 ", 0) == 0;
}

// A polling-mode server watches at most 64 sockets, its listener among them.
// A connection it cannot watch is closed at once rather than left unread
// until it idles out, and the server goes on serving the others and takes
// new connections once a place is free.
TEST(PollSet, ConnectionItCannotWatchIsClosed)
{
    Endpoint server(1);
    std::vector<int> fds;
    for (uint32_t i = 0; i < 63; ++i) {
        int fd = tcp_connect(server.tcp_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(raw_version2(fd, 1000 + i));
        fds.push_back(fd);
    }
    ASSERT_TRUE(server.wait([&] {
        int n = 0;
        for (auto &e : server.events)
            n += e.event == ArqConnSuccss;
        return n == 63;
    }));
    int extra = tcp_connect(server.tcp_port);
    ASSERT_GE(extra, 0);
    raw_version2(extra, 2000);
    char c;
    EXPECT_EQ(recv(extra, &c, 1, 0), 0) << "the connection that does not fit is closed";
    close(extra);
    EXPECT_EQ(server.count_event(ArqConnSuccss, 2000), 0);

    ASSERT_TRUE(send_all(fds[62], small_frame("last one served")));
    EXPECT_TRUE(has_message(server, "last one served"));
    close(fds[0]);
    ASSERT_TRUE(server.wait_event(ArqConnClose, 1000));
    int again = tcp_connect(server.tcp_port);
    ASSERT_TRUE(raw_version2(again, 2001));
    ASSERT_TRUE(send_all(again, small_frame("in the free place")));
    EXPECT_TRUE(has_message(server, "in the free place"));
    close(again);
    for (size_t i = 1; i < fds.size(); ++i)
        close(fds[i]);
}

// Peers that send half a message and then stall hold up no one: the server
// goes on reading a client that was connected before them and accepts,
// greets and reads a newcomer; each stalled message arrives whole once its
// rest comes.
TEST(HalfFramePeers, NeverHoldUpOthers)
{
    for (uint8_t flags : {1, 3}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        Endpoint server(flags);
        Endpoint early(0);
        ASSERT_EQ(early.connect(50, server, 1), 0);
        std::vector<int> peers;
        std::vector<std::string> texts, rests;
        for (uint32_t i = 0; i < 10; ++i) {
            int fd = tcp_connect(server.tcp_port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(raw_version2(fd, 60 + i));
            texts.push_back("stalled message " + std::to_string(i));
            std::string frame = small_frame(texts.back());
            size_t half = frame.size() / 2;
            ASSERT_TRUE(send_all(fd, frame.substr(0, half)));
            rests.push_back(frame.substr(half));
            peers.push_back(fd);
        }
        for (uint32_t i = 0; i < 10; ++i)
            ASSERT_TRUE(server.wait_event(ArqConnSuccss, 60 + i));
        // The server has taken up every half message.
        for (int fd : peers)
            ASSERT_TRUE(eventually([&] { return unread_at_other_end(fd) == 0; }));

        ASSERT_EQ(arq_send(early.h, 50, "from the early one", 18), 18);
        EXPECT_TRUE(has_message(server, "from the early one"));
        Endpoint late(0);
        ASSERT_EQ(late.connect(51, server, 2), 0);
        ASSERT_EQ(arq_send(late.h, 51, "from the late one", 17), 17);
        EXPECT_TRUE(has_message(server, "from the late one"));

        for (size_t i = 0; i < peers.size(); ++i)
            ASSERT_TRUE(send_all(peers[i], rests[i]));
        for (const std::string &t : texts)
            EXPECT_TRUE(has_message(server, t)) << t;
        for (int fd : peers)
            close(fd);
    }
}

// Accepts one connection and plays a ferry version-1 server up to its accept
// token.
int accept_version1(int lfd)
{
    int fd = accept(lfd, nullptr, nullptr);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    read_header(fd);
    send_all(fd, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
    char g[22];
    recv(fd, g, sizeof(g), MSG_WAITALL);
    send_all(fd, small_frame(kAccept));
    return fd;
}

// A ferry version-1 server played by hand up to the accept token, after
// which it reads nothing more.
struct SilentServer {
    int lfd = -1;
    int fd = -1;
    uint16_t port = 0;
    std::thread t;
    SilentServer()
    {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback_sa(0);
        bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        listen(lfd, 4);
        socklen_t len = sizeof(sa);
        getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        t = std::thread([this] { fd = accept_version1(lfd); });
    }
    void reset_connection()
    {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(fd);
    }
    ~SilentServer()
    {
        if (t.joinable())
            t.join();
        close(lfd);
    }
};

// A peer that stops reading holds up only its own connection's sends: the
// instance stays usable meanwhile, and the failed send ends the connection.
TEST(SlowPeer, DoesNotHoldTheInstance)
{
    SilentServer peer;
    Endpoint server(1);
    Endpoint client(0);
    arq_addr a = loopback();
    const uint32_t k = 33;
    ASSERT_EQ(arq_add_conn(client.h, k, &a, peer.port, 1), 0);
    peer.t.join();
    ASSERT_EQ(client.connect(34, server, 0), 0);

    std::atomic<bool> done{false};
    std::atomic<int> result{0};
    std::atomic<pid_t> sender_thread{0};
    std::thread sender([&] {
        sender_thread = gettid();
        std::string big(1 << 20, 'b');
        for (int i = 0; i < 256; ++i) {
            int rc = arq_send(client.h, k, big.data(), static_cast<uint32_t>(big.size()));
            if (rc < 0) {
                result = rc;
                break;
            }
        }
        done = true;
    });
    // 256 MiB never fit in the socket buffers: the sender is stuck on the
    // silent peer (it sleeps until the socket takes more), and the instance
    // still answers every other call.
    const bool stuck = eventually([&] {
        return done || ferry_test::sleeps_in_poll(sender_thread) || ferry_test::sleeps_in(sender_thread, {SYS_sendto});
    });
    if (!stuck || done) {
        peer.reset_connection();
        sender.join();
        FAIL() << "the sender was not held up by the silent peer";
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_GE(arq_get_sockfd(client.h, k), 0);
        EXPECT_EQ(arq_send(client.h, 34, "kcp still flows", 15), 15);
        ASSERT_FALSE(done.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(has_message(server, "kcp still flows"));
    peer.reset_connection();
    sender.join();
    EXPECT_LT(result.load(), 0);
    EXPECT_TRUE(client.wait_event(ArqConnClose, k));
    EXPECT_EQ(arq_send(client.h, k, "x", 1), -2);
}

// A message longer than the receiving buffer ends the connection with an
// event; what came before it is delivered.
TEST(Oversized, MessageEndsTheConnection)
{
    struct Case {
        int transport;
        uint8_t flags;
    } cases[] = {{0, 1}, {0, 3}, {1, 1}, {2, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE("transport " + std::to_string(c.transport) + " flags " + std::to_string(c.flags));
        arq_set_recvbuf_size(4096);
        Endpoint server(c.flags);
        arq_set_recvbuf_size(1048576);
        Endpoint client(0);
        const uint32_t k = 12;
        ASSERT_EQ(client.connect(k, server, c.transport), 0);
        std::string small = pattern(100, 1), big = pattern(5000, 2);
        ASSERT_EQ(arq_send(client.h, k, small.data(), 100), 100);
        // The receiver may end the connection on the frame's header while
        // the rest is still being written: the sender then sees it closed.
        int sent = arq_send(client.h, k, big.data(), 5000);
        ASSERT_TRUE(sent == 5000 || sent < 0) << sent;
        ASSERT_TRUE(server.wait_event(ArqConnClose, k));
        auto got = server.take_messages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, small);
    }
}

// Greetings for ever new conversations stop making connections at the bound.
TEST(IncomingKcp, NumberIsBounded)
{
    Endpoint server(1);
    int fd = udp_socket();
    const int total = 1100, bound = 1024, batch = 20;
    for (int sent = 0; sent < total;) {
        for (int i = 0; i < batch && sent < total; ++i, ++sent) {
            uint32_t k = 10000 + static_cast<uint32_t>(sent);
            udp_send_to(fd, kcp_segment(k, PUSH, 0, 0, greeting(k)), server.udp_port);
        }
        // Greetings are read before the marker; the connections they make
        // answer in the service pass that follows.
        std::string marker = "marker " + std::to_string(sent);
        udp_send_to(fd, marker, server.udp_port);
        ASSERT_TRUE(has_message(server, marker));
        ASSERT_TRUE(server.wait([&] {
            int n = 0;
            for (auto &e : server.events)
                n += e.event == ArqConnSuccss;
            return n >= std::min(sent, bound);
        }));
    }
    int successes = 0;
    {
        std::lock_guard<std::mutex> lk(server.mu);
        for (auto &e : server.events)
            successes += e.event == ArqConnSuccss;
    }
    EXPECT_EQ(successes, bound);
    close(fd);
}

} // namespace

namespace
{

// An outgoing connection to an IPv6 peer: its own reader's records carry the
// connection's family byte, 6, with the first four bytes of the address.
TEST(Ipv6Peer, ReaderRecordsCarryFamilySix)
{
    int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(lfd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    listen(lfd, 1);
    socklen_t len = sizeof(sa);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
    std::thread peer([lfd] {
        int fd = accept_version1(lfd);
        send_all(fd, small_frame(le32(kMagic) + le32(2)) + small_frame("v6"));
        close(fd);
    });
    Endpoint client(0);
    arq_addr a;
    std::memset(&a, 0, sizeof(a));
    a.family = 6;
    std::memcpy(a.addr, &in6addr_loopback, 16);
    ASSERT_EQ(arq_add_conn(client.h, 66, &a, ntohs(sa.sin6_port), 1), 0);
    ASSERT_TRUE(client.wait_event(ArqConnClose, 66));
    peer.join();
    close(lfd);
    auto got = client.take_messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "v6");
    EXPECT_EQ(got[0].info.addr.family, 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].info.addr.addr), 4), std::string(4, '\0'));
    std::lock_guard<std::mutex> lk(client.mu);
    for (auto &e : client.events) {
        if (e.event == ArqConnClose) {
            EXPECT_EQ(e.info.addr.family, 6);
        }
    }
}

} // namespace
