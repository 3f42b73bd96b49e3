// The "ikcp" transport: engine settings, send limits, datagrams on the wire.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "arq_sock.h"
#include "newferry/ikcp/ikcp.h"
#include "newferry/ikcp/ikcp_transport.h"
#include "test_util.hpp"

namespace
{

using ferry_test::Conn;

// A KCP connection whose datagrams go from one loopback UDP socket to another.
struct KcpConn : Conn {
    int peer_fd;
    KcpConn(uint32_t key = 77) : Conn(key, 0)
    {
        handle._udp_sockfd = ferry_test::udp_socket();
        peer_fd = ferry_test::udp_socket();
        conn.peer_port = ferry_test::port_of(peer_fd);
        EXPECT_EQ(conn.ops->init(&conn), 0);
    }
    ~KcpConn()
    {
        conn.ops->close(&conn);
        close(handle._udp_sockfd);
        close(peer_fd);
    }
    // Datagrams waiting at the peer, read until none arrives for 200 ms.
    std::vector<std::string> datagrams()
    {
        std::vector<std::string> out;
        char buf[2048];
        pollfd p{peer_fd, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            ssize_t n = recv(peer_fd, buf, sizeof(buf), MSG_TRUNC);
            if (n < 0)
                break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

TEST(KcpTransport, TableShape)
{
    EXPECT_STREQ(arq_ops_ikcp.name, "ikcp");
    EXPECT_EQ(arq_ops_ikcp.connect_ex, nullptr);
    EXPECT_EQ(arq_transport_for(0), &arq_ops_ikcp);
    EXPECT_EQ(arq_transport_for(1), &arq_ops_ws);
}

TEST(KcpTransport, InitTunesTheEngine)
{
    KcpConn k(0xABCD);
    ikcpcb *kcp = k.conn.kcp;
    ASSERT_NE(kcp, nullptr);
    EXPECT_EQ(kcp->conv, 0xABCDu);
    EXPECT_EQ(kcp->user, &k.conn);
    EXPECT_EQ(kcp->snd_wnd, 5120u);
    EXPECT_EQ(kcp->rcv_wnd, 5120u);
    EXPECT_EQ(kcp->nodelay, 1u);
    EXPECT_EQ(kcp->rx_minrto, 20);
    EXPECT_EQ(kcp->interval, 10u);
    EXPECT_EQ(kcp->fastresend, 2);
    EXPECT_EQ(kcp->nocwnd, 0);
    EXPECT_EQ(kcp->cwnd_min, 128u);
    EXPECT_EQ(kcp->mtu, 470u);
    EXPECT_EQ(kcp->mss, 446u);
    EXPECT_EQ(k.conn.ops->accept(&k.conn), 0);
    EXPECT_EQ(k.conn.ops->listen(&k.conn), 0);
    EXPECT_EQ(k.conn.ops->connect(&k.conn, k.conn.peer_addr, 1), 0);
    EXPECT_EQ(k.conn.ops->readable(&k.conn), 1);
    EXPECT_EQ(k.conn.ops->writable(&k.conn), 1);
}

TEST(KcpTransport, SendTakesAtMost255Segments)
{
    std::vector<char> data(113730 + 1, 'd');
    // A message longer than 255 segments is refused whole: nothing of it is
    // queued, so the peer never sees a truncated message.
    struct Case {
        uint32_t len;
        int32_t result;
        uint32_t segments;
    } cases[] = {
        {0, 0, 1},
        {446, 446, 1},
        {447, 447, 2},
        {113730, 113730, 255},
        {113731, ARQ_ERR_TOOLONG, 0},
        {120000, ARQ_ERR_TOOLONG, 0},
        {0xFFFFFFFFu, ARQ_ERR_TOOLONG, 0}, // the count must not wrap around
    };
    for (const Case &c : cases) {
        KcpConn k;
        EXPECT_EQ(k.conn.ops->send(&k.conn, data.data(), c.len, 0), c.result) << c.len;
        EXPECT_EQ(k.conn.kcp->nsnd_que, c.segments) << c.len;
        if (c.segments == 0)
            continue;
        // All of it is one message: the first fragment counts the rest.
        ikcp_segment *first = reinterpret_cast<ikcp_segment *>(k.conn.kcp->snd_queue.next);
        EXPECT_EQ(first->frg, c.segments - 1) << c.len;
    }
}

TEST(KcpTransport, QueueLimitSparesPrioritySends)
{
    KcpConn k;
    for (int i = 0; i < 5121; ++i)
        ASSERT_EQ(k.conn.ops->send(&k.conn, "x", 1, 0), 1);
    EXPECT_EQ(k.conn.ops->send(&k.conn, "y", 1, 0), ARQ_KCP_QUEUE_FULL);
    EXPECT_EQ(k.conn.kcp->nsnd_que, 5121u);
    EXPECT_EQ(k.conn.ops->send(&k.conn, "z", 1, 1), 1);
    EXPECT_EQ(k.conn.kcp->nsnd_que, 5122u);
    EXPECT_EQ(k.conn.ops->writable(&k.conn), 0);
}

TEST(KcpTransport, DatagramsFitTheMtuAndReachThePeer)
{
    for (uint8_t family : {ARQ_AF_INET, ARQ_AF_INET6}) {
        KcpConn k(0x01020304);
        k.conn.peer_addr.family = family; // KCP is IPv4 only: the family is not consulted
        std::string big(3000, 'b');
        ASSERT_EQ(k.conn.ops->send(&k.conn, "small", 5, 0), 5);
        ASSERT_EQ(k.conn.ops->send(&k.conn, big.data(), 3000, 0), 3000);
        ASSERT_EQ(k.conn.ops->update(&k.conn), 0);
        std::vector<std::string> got = k.datagrams();
        ASSERT_FALSE(got.empty());
        size_t payload = 0;
        for (const std::string &d : got) {
            EXPECT_LE(d.size(), 470u);
            ASSERT_GE(d.size(), 24u);
            EXPECT_EQ(ikcp_getconv(d.data()), 0x01020304u);
            for (size_t off = 0; off + 24 <= d.size();) {
                ikcp_header h;
                ikcp_header_decode(reinterpret_cast<const unsigned char *>(d.data() + off), &h);
                payload += h.len;
                off += 24 + h.len;
            }
        }
        EXPECT_EQ(payload, 3005u);
        // The small message travels as one segment at the head of the first datagram.
        ikcp_header h;
        ikcp_header_decode(reinterpret_cast<const unsigned char *>(got[0].data()), &h);
        EXPECT_EQ(h.len, 5u);
        EXPECT_EQ(h.frg, 0u);
    }
}

// What must not wait leaves at the next update even when the flush interval
// is far off: an acknowledgement (its delay would count as round-trip time
// at the peer) and a queued message.
TEST(KcpTransport, UpdateSendsAcknowledgementsAndMessagesAtOnce)
{
    struct Case {
        const char *name;
        bool data_in;
        uint32_t cmd;
    } cases[] = {{"acknowledgement", true, IKCP_CMD_ACK}, {"message", false, IKCP_CMD_PUSH}};
    for (const Case &c : cases) {
        KcpConn k(6);
        ikcp_nodelay(k.conn.kcp, -1, 5000, -1, -1); // the next periodic flush is 5 s away
        ASSERT_EQ(k.conn.ops->update(&k.conn), 0);
        if (c.data_in) {
            ikcpcb *peer = ikcp_create(6, nullptr);
            std::vector<std::string> out;
            ikcp_setoutput(peer, [](const char *buf, int len, ikcpcb *, void *user) {
                static_cast<std::vector<std::string> *>(user)->emplace_back(buf, static_cast<size_t>(len));
                return 0;
            });
            peer->user = &out;
            ikcp_nodelay(peer, 1, 10, 2, 1);
            ikcp_send(peer, "hello", 5, 0);
            ikcp_update(peer, arq_now_ms());
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(k.conn.ops->input(&k.conn, out[0].data(), static_cast<uint32_t>(out[0].size())), 0);
            ikcp_release(peer);
        } else {
            ASSERT_EQ(k.conn.ops->send(&k.conn, "hello", 5, 0), 5);
        }
        ASSERT_EQ(k.conn.ops->update(&k.conn), 0);
        std::vector<std::string> got = k.datagrams();
        ASSERT_EQ(got.size(), 1u) << c.name;
        ikcp_header h;
        ikcp_header_decode(reinterpret_cast<const unsigned char *>(got[0].data()), &h);
        EXPECT_EQ(h.cmd, c.cmd) << c.name;
    }
}

// Acknowledgements that were on their way before a fast retransmission do
// not call the same segment lost again: it is resent on that ground at most
// once a round trip (at least the flush interval), so a burst of losses is
// not resent over and over.
TEST(KcpTransport, FastRetransmissionAtMostOnceARoundTrip)
{
    KcpConn k(8);
    // Loopback datagrams are waiting as soon as they were sent: read without
    // waiting, so that no time-out passes in between.
    auto sent_now = [&] {
        std::vector<ikcp_header> out;
        char buf[2048];
        ssize_t n;
        while ((n = recv(k.peer_fd, buf, sizeof(buf), MSG_DONTWAIT)) >= IKCP_OVERHEAD) {
            ikcp_header h;
            ikcp_header_decode(reinterpret_cast<const unsigned char *>(buf), &h);
            out.push_back(h);
        }
        return out;
    };
    std::string m(446, 'm'); // one segment each
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(k.conn.ops->send(&k.conn, m.data(), 446, 0), 446);
    ASSERT_EQ(k.conn.ops->update(&k.conn), 0);
    ASSERT_EQ(sent_now().size(), 5u);
    auto ack = [&](uint32_t sn) {
        ikcp_header h{8, IKCP_CMD_ACK, 0, 5120, arq_now_ms(), sn, 0, 0};
        unsigned char d[IKCP_OVERHEAD];
        ikcp_header_encode(&h, d);
        EXPECT_EQ(k.conn.ops->input(&k.conn, reinterpret_cast<const char *>(d), IKCP_OVERHEAD), 0);
    };
    ikcp_segment *first = reinterpret_cast<ikcp_segment *>(k.conn.kcp->snd_buf.next);
    first->ts -= 1000; // sent long ago: two later acknowledgements call it lost
    ack(1);
    ack(2);
    ASSERT_EQ(k.conn.ops->update(&k.conn), 0);
    std::vector<ikcp_header> got = sent_now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sn, 0u);
    // Two more, from segments sent before that retransmission: held.
    ack(3);
    ack(4);
    ASSERT_EQ(k.conn.ops->update(&k.conn), 0);
    EXPECT_EQ(sent_now().size(), 0u);
    EXPECT_EQ(first->xmit, 2u);
}

// A bulk sender does not put its whole window on the wire at once: before
// any acknowledgement at most the least congestion window leaves, which a
// receiving socket holds. Sending all 5120 segments in one burst overflowed
// the peer's socket, and the segments lost again and again while being
// resent waited out ever longer time-outs: transfers stalled.
TEST(KcpTransport, BulkSendLeavesInWindowsAReceiverHolds)
{
    KcpConn k(10);
    // The peer announces its whole receive window.
    ikcp_header tell{10, IKCP_CMD_WINS, 0, 5120, 0, 0, 0, 0};
    unsigned char d[IKCP_OVERHEAD];
    ikcp_header_encode(&tell, d);
    ASSERT_EQ(k.conn.ops->input(&k.conn, reinterpret_cast<const char *>(d), IKCP_OVERHEAD), 0);
    std::string m(446, 'b');
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(k.conn.ops->send(&k.conn, m.data(), 446, 0), 446);
    ASSERT_EQ(k.conn.ops->update(&k.conn), 0);
    ASSERT_EQ(k.conn.ops->update(&k.conn), 0);
    size_t pushes = 0;
    for (const std::string &d : k.datagrams()) {
        ikcp_header h;
        ikcp_header_decode(reinterpret_cast<const unsigned char *>(d.data()), &h);
        pushes += h.cmd == IKCP_CMD_PUSH;
    }
    EXPECT_EQ(pushes, static_cast<size_t>(ARQ_KCP_CWND_MIN));
    EXPECT_EQ(ikcp_waitsnd(k.conn.kcp), 600);
}

TEST(KcpTransport, ReceiveLeavesAMessageThatDoesNotFit)
{
    KcpConn k(5);
    // A two-fragment message of 500 bytes arriving from the peer.
    ikcpcb *peer = ikcp_create(5, nullptr);
    std::vector<std::string> wire;
    ikcp_setoutput(peer, [](const char *b, int n, ikcpcb *, void *u) {
        static_cast<std::vector<std::string> *>(u)->emplace_back(b, static_cast<size_t>(n));
        return n;
    });
    peer->user = &wire;
    ikcp_nodelay(peer, 1, 10, 2, 1);
    ikcp_setmtu(peer, 470);
    std::string msg(500, 'm');
    ikcp_send(peer, msg.data(), 500, 0);
    ikcp_update(peer, 100);
    for (const std::string &d : wire)
        ASSERT_EQ(k.conn.ops->input(&k.conn, d.data(), static_cast<uint32_t>(d.size())), 0);
    EXPECT_EQ(k.conn.ops->input(&k.conn, "junk", 4), -1);
    char buf[600];
    EXPECT_EQ(k.conn.ops->recv(&k.conn, buf, 0, nullptr, nullptr, 1), -3);
    EXPECT_EQ(k.conn.ops->recv(&k.conn, buf, 499, nullptr, nullptr, 1), -3);
    EXPECT_EQ(k.conn.ops->recv(&k.conn, buf, sizeof(buf), nullptr, nullptr, 1), 500);
    EXPECT_EQ(std::string(buf, 500), msg);
    EXPECT_EQ(k.conn.ops->recv(&k.conn, buf, sizeof(buf), nullptr, nullptr, 1), -1);
    ikcp_release(peer);
}

TEST(KcpTransport, WithoutAControlBlock)
{
    KcpConn k;
    EXPECT_EQ(k.conn.ops->close(&k.conn), 0);
    EXPECT_EQ(k.conn.kcp, nullptr);
    char buf[4];
    EXPECT_EQ(k.conn.ops->send(&k.conn, "a", 1, 0), 1);
    EXPECT_EQ(k.conn.ops->recv(&k.conn, buf, 4, nullptr, nullptr, 0), 1);
    EXPECT_EQ(k.conn.ops->update(&k.conn), 1);
    EXPECT_EQ(k.conn.ops->input(&k.conn, buf, 4), 1);
    EXPECT_EQ(k.conn.ops->close(&k.conn), 1);
    EXPECT_EQ(k.conn.ops->writable(&k.conn), 0);
}

} // namespace
