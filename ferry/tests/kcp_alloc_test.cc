// Memory running out half way: a message is queued whole or not at all, and a
// received segment that cannot be kept is not acknowledged. Built with
// -Wl,--wrap=malloc so that allocations can be made to fail on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "arq_sock.h"
#include "newferry/ikcp/ikcp.h"
#include "test_util.hpp"

extern "C" void *__real_malloc(size_t n);

namespace
{
std::atomic<int> g_allow{-1}; // allocations still allowed; -1 = no limit
}

extern "C" void *__wrap_malloc(size_t n)
{
    int allow = g_allow.load();
    while (allow > 0 && !g_allow.compare_exchange_weak(allow, allow - 1)) {
    }
    if (allow == 0)
        return nullptr;
    return __real_malloc(n);
}

namespace
{

struct FailAfter {
    explicit FailAfter(int n) { g_allow = n; }
    ~FailAfter() { g_allow = -1; }
};

TEST(KcpAlloc, HalfQueuedMessageIsTakenBack)
{
    ferry_test::Conn c(3, 0);
    ASSERT_EQ(c.conn.ops->init(&c.conn), 0);
    ASSERT_EQ(c.conn.ops->send(&c.conn, "first", 5, 0), 5);
    std::string big(446 * 10, 'b'); // ten fragments
    {
        FailAfter fail(4);
        EXPECT_EQ(c.conn.ops->send(&c.conn, big.data(), static_cast<uint32_t>(big.size()), 0), ARQ_ERR_NOMEM);
    }
    EXPECT_EQ(c.conn.kcp->nsnd_que, 1u);
    ASSERT_EQ(c.conn.ops->send(&c.conn, "third", 5, 0), 5);
    EXPECT_EQ(c.conn.kcp->nsnd_que, 2u);
    // What stays queued is two whole one-fragment messages.
    int n = 0;
    for (ikcp_link *l = c.conn.kcp->snd_queue.next; l != &c.conn.kcp->snd_queue; l = l->next, ++n)
        EXPECT_EQ(reinterpret_cast<ikcp_segment *>(l)->frg, 0u);
    EXPECT_EQ(n, 2);
    c.conn.ops->close(&c.conn);
}

TEST(KcpAlloc, SegmentThatCannotBeKeptIsNotAcknowledged)
{
    ikcpcb *b = ikcp_create(4, nullptr);
    // A data segment sn 0 holding "hey".
    const unsigned char seg[] = {4, 0, 0, 0, 81, 0, 32, 0, 0, 0, 0,   0,   0,  0,
                                 0, 0, 0, 0, 0,  0, 3,  0, 0, 0, 'h', 'e', 'y'};
    {
        FailAfter fail(0);
        EXPECT_EQ(ikcp_input(b, reinterpret_cast<const char *>(seg), sizeof(seg)), 0);
    }
    EXPECT_EQ(b->ackcount, 0u);
    EXPECT_EQ(b->rcv_nxt, 0u);
    // The peer's retransmission is then taken and acknowledged.
    EXPECT_EQ(ikcp_input(b, reinterpret_cast<const char *>(seg), sizeof(seg)), 0);
    EXPECT_EQ(b->ackcount, 1u);
    char buf[8];
    EXPECT_EQ(ikcp_recv(b, buf, sizeof(buf)), 3);
    ikcp_release(b);
}

} // namespace
