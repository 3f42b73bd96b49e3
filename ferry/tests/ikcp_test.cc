// KCP engine: wire layout, sending and receiving rules, window probing,
// timing, and whole transfers over a lossy simulated link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kcp_sim.hpp"
#include "newferry/ikcp/ikcp.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Collects every datagram an engine outputs.
struct Capture {
    std::vector<Bytes> datagrams;
    static int out(const char *buf, int len, ikcpcb *, void *user)
    {
        auto *c = static_cast<Capture *>(user);
        c->datagrams.emplace_back(buf, buf + len);
        return len;
    }
};

struct Engine {
    Capture cap;
    ikcpcb *kcp;
    explicit Engine(uint32_t conv) : kcp(ikcp_create(conv, &cap)) { ikcp_setoutput(kcp, &Capture::out); }
    ~Engine() { ikcp_release(kcp); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    int input(const Bytes &b)
    {
        return ikcp_input(kcp, reinterpret_cast<const char *>(b.data()), static_cast<long>(b.size()));
    }
};

// A segment written field by field from the wire table (little-endian).
Bytes segment(uint32_t conv, uint8_t cmd, uint8_t frg, uint16_t wnd, uint32_t ts, uint32_t sn, uint32_t una,
              const std::string &payload = "")
{
    Bytes b;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(conv);
    b.push_back(cmd);
    b.push_back(frg);
    b.push_back(static_cast<uint8_t>(wnd));
    b.push_back(static_cast<uint8_t>(wnd >> 8));
    u32(ts);
    u32(sn);
    u32(una);
    u32(static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(IkcpWire, DataAndAckSegmentsMatchTheLayout)
{
    Engine a(0x11223344), b(0x11223344);
    ikcp_nodelay(a.kcp, -1, -1, -1, 1); // no congestion window: send at the first flush
    ASSERT_EQ(ikcp_send(a.kcp, "hi", 2, 0), 0);
    ikcp_update(a.kcp, 1000);
    ASSERT_EQ(a.cap.datagrams.size(), 1u);
    const Bytes golden_data = {0x44, 0x33, 0x22, 0x11, 0x51, 0x00, 0x20, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'h',  'i'};
    EXPECT_EQ(a.cap.datagrams[0], golden_data);

    ASSERT_EQ(b.input(golden_data), 0);
    ikcp_update(b.kcp, 2000);
    ASSERT_EQ(b.cap.datagrams.size(), 1u);
    // ack of sn 0 echoing ts 1000; window 31 (one message waits); una 1.
    EXPECT_EQ(b.cap.datagrams[0], segment(0x11223344, 82, 0, 31, 1000, 0, 1));
    const Bytes golden_ack = {0x44, 0x33, 0x22, 0x11, 0x52, 0x00, 0x1F, 0x00, 0xE8, 0x03, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(b.cap.datagrams[0], golden_ack);

    char buf[8];
    EXPECT_EQ(ikcp_recv(b.kcp, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    EXPECT_EQ(ikcp_getconv(golden_data.data()), 0x11223344u);
}

TEST(IkcpWire, SegmentsShareDatagramsUpToTheMtu)
{
    Engine a(7);
    ikcp_nodelay(a.kcp, -1, -1, -1, 1);
    ASSERT_EQ(ikcp_setmtu(a.kcp, 100), 0); // mss 76
    ASSERT_EQ(ikcp_send(a.kcp, "abc", 3, 0), 0);
    ASSERT_EQ(ikcp_send(a.kcp, "", 0, 0), 0);
    ASSERT_EQ(ikcp_send(a.kcp, std::string(100, 'x').c_str(), 100, 1), 0); // 2 fragments: 76 + 24
    ikcp_update(a.kcp, 50);
    // 27 + 24 fit in 100; the 100-byte fragment goes alone; the last 48 alone.
    ASSERT_EQ(a.cap.datagrams.size(), 3u);
    EXPECT_EQ(a.cap.datagrams[0], cat({segment(7, 81, 0, 32, 50, 0, 0, "abc"), segment(7, 81, 0, 32, 50, 1, 0)}));
    EXPECT_EQ(a.cap.datagrams[1], segment(7, 81, 1, 32, 50, 2, 0, std::string(76, 'x')));
    EXPECT_EQ(a.cap.datagrams[2], segment(7, 81, 0, 32, 50, 3, 0, std::string(24, 'x')));
}

TEST(IkcpSend, FragmentLimitAndResults)
{
    Engine a(1);
    const int mss = static_cast<int>(a.kcp->mss);
    std::string big(static_cast<size_t>(255 * mss + 1), 'q');
    struct Case {
        int len;
        int result;
        uint32_t queued; // segments added
    } cases[] = {
        {-1, -1, 0}, {0, 0, 1}, {1, 0, 1}, {mss, 0, 1}, {mss + 1, 0, 2}, {255 * mss, 0, 255}, {255 * mss + 1, -2, 0},
    };
    for (const Case &c : cases) {
        uint32_t before = a.kcp->nsnd_que;
        EXPECT_EQ(ikcp_send(a.kcp, big.data(), c.len, 0), c.result) << c.len;
        EXPECT_EQ(a.kcp->nsnd_que - before, c.queued) << c.len;
    }
    EXPECT_EQ(ikcp_waitsnd(a.kcp), 1 + 1 + 1 + 2 + 255);
}

TEST(IkcpInput, MalformedDatagrams)
{
    const Bytes ack_then_foreign = cat({segment(5, 82, 0, 32, 0, 0, 0), segment(6, 81, 0, 32, 0, 0, 0, "x")});
    Bytes truncated = segment(5, 81, 0, 32, 0, 0, 0, "abcd");
    truncated.pop_back();
    struct Case {
        const char *name;
        Bytes dgram;
        int result;
    } cases[] = {
        {"short", Bytes(23, 0), -1},
        {"foreign", segment(6, 81, 0, 32, 0, 0, 0), -1},
        {"truncated payload", truncated, -2},
        {"unknown command", segment(5, 85, 0, 32, 0, 0, 0), -3},
        {"ack then foreign", ack_then_foreign, -1},
        {"trailing bytes ignored", cat({segment(5, 84, 0, 32, 0, 0, 0), Bytes(23, 9)}), 0},
    };
    for (const Case &c : cases) {
        Engine e(5);
        EXPECT_EQ(e.input(c.dgram), c.result) << c.name;
    }
    Engine e(5);
    EXPECT_EQ(ikcp_input(e.kcp, nullptr, 40), -1);
}

TEST(IkcpInput, AckBeforeAForeignSegmentStillApplies)
{
    Engine a(5);
    ikcp_nodelay(a.kcp, -1, -1, -1, 1);
    ikcp_send(a.kcp, "m", 1, 0);
    ikcp_update(a.kcp, 100);
    ASSERT_EQ(a.kcp->nsnd_buf, 1u);
    EXPECT_EQ(a.input(cat({segment(5, 82, 0, 32, 100, 0, 1), segment(6, 81, 0, 32, 0, 0, 0)})), -1);
    EXPECT_EQ(a.kcp->nsnd_buf, 0u);
    EXPECT_EQ(a.kcp->snd_una, 1u);
}

TEST(IkcpInput, DuplicatesAreAckedAgainAndSegmentsBeyondTheWindowAreNot)
{
    Engine b(9);
    Bytes first = segment(9, 81, 0, 32, 10, 0, 0, "a");
    ASSERT_EQ(b.input(first), 0);
    ASSERT_EQ(b.input(first), 0);                                 // duplicate, now old
    ASSERT_EQ(b.input(segment(9, 81, 0, 32, 10, 5, 0, "f")), 0);  // out of order, kept
    ASSERT_EQ(b.input(segment(9, 81, 0, 32, 10, 5, 0, "f")), 0);  // duplicate in rcv_buf
    ASSERT_EQ(b.input(segment(9, 81, 0, 32, 10, 33, 0, "z")), 0); // beyond rcv_nxt + 32
    EXPECT_EQ(b.kcp->ackcount, 4u);
    EXPECT_EQ(b.kcp->nrcv_que, 1u);
    EXPECT_EQ(b.kcp->nrcv_buf, 1u);
    EXPECT_EQ(b.kcp->rcv_nxt, 1u);
}

TEST(IkcpRecv, IncompleteTooSmallAndEmptyMessages)
{
    Engine b(3);
    char buf[16];
    EXPECT_EQ(ikcp_recv(b.kcp, buf, sizeof(buf)), -1);
    // Two fragments of "hello world": only the first arrived.
    ASSERT_EQ(b.input(segment(3, 81, 1, 32, 0, 0, 0, "hello ")), 0);
    EXPECT_EQ(ikcp_recv(b.kcp, buf, sizeof(buf)), -2);
    ASSERT_EQ(b.input(segment(3, 81, 0, 32, 0, 1, 0, "world")), 0);
    EXPECT_EQ(ikcp_recv(b.kcp, buf, 5), -3); // queue untouched
    EXPECT_EQ(b.kcp->nrcv_que, 2u);
    ASSERT_EQ(ikcp_recv(b.kcp, buf, sizeof(buf)), 11);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    ASSERT_EQ(b.input(segment(3, 81, 0, 32, 0, 2, 0)), 0);
    EXPECT_EQ(ikcp_recv(b.kcp, buf, sizeof(buf)), 0);
    EXPECT_EQ(ikcp_recv(b.kcp, buf, sizeof(buf)), -1);
}

TEST(IkcpRecv, FullWindowOpensWithAWindowTell)
{
    Engine b(4);
    ikcp_wndsize(b.kcp, -1, 2);
    for (uint32_t sn = 0; sn < 3; ++sn)
        ASSERT_EQ(b.input(segment(4, 81, 0, 32, 0, sn, 0, "x")), 0);
    EXPECT_EQ(b.kcp->nrcv_que, 2u); // the third waits in rcv_buf
    char buf[4];
    ASSERT_EQ(ikcp_recv(b.kcp, buf, sizeof(buf)), 1);
    EXPECT_EQ(b.kcp->nrcv_que, 2u); // the waiting one moved up: still full
    EXPECT_FALSE(b.kcp->probe & IKCP_ASK_TELL);
    ASSERT_EQ(ikcp_recv(b.kcp, buf, sizeof(buf)), 1);
    EXPECT_EQ(b.kcp->nrcv_que, 1u);
    EXPECT_TRUE(b.kcp->probe & IKCP_ASK_TELL); // the next flush tells the peer
}

TEST(IkcpProbe, WindowProbesBackOffToTheLimit)
{
    Engine a(2);
    ikcp_nodelay(a.kcp, -1, 10, -1, -1);
    ikcp_update(a.kcp, 0);
    ASSERT_EQ(a.input(segment(2, 84, 0, 0, 0, 0, 0)), 0); // peer's window is 0
    ASSERT_EQ(a.kcp->rmt_wnd, 0u);
    std::vector<uint32_t> probe_times;
    uint32_t noticed = 0;
    for (uint32_t t = 1; t <= 800000; ++t) {
        size_t before = a.cap.datagrams.size();
        uint32_t wait_before = a.kcp->probe_wait;
        ikcp_update(a.kcp, t);
        if (wait_before == 0 && a.kcp->probe_wait != 0)
            noticed = t;
        for (size_t i = before; i < a.cap.datagrams.size(); ++i)
            if (a.cap.datagrams[i][4] == IKCP_CMD_WASK)
                probe_times.push_back(t);
    }
    ASSERT_GE(probe_times.size(), 9u);
    // Flushes fall on a 10 ms grid, so each wait ends at the next flush.
    auto grid = [](uint32_t ms) { return (ms + 9) / 10 * 10; };
    std::vector<uint32_t> expect = {7000, 10500, 15750, 23625, 35437, 53155, 79732, 119598, 120000};
    EXPECT_EQ(probe_times[0] - noticed, grid(expect[0]));
    for (size_t i = 1; i < expect.size(); ++i)
        EXPECT_EQ(probe_times[i] - probe_times[i - 1], grid(expect[i])) << i;
}

TEST(IkcpTiming, RetransmissionAndCheck)
{
    Engine a(8);
    ikcp_nodelay(a.kcp, 0, 100, 0, 1);
    ikcp_update(a.kcp, 1000);
    ikcp_send(a.kcp, "r", 1, 0);
    EXPECT_LE(ikcp_check(a.kcp, 1001) - 1001, 100u);
    ikcp_update(a.kcp, 1100);
    ASSERT_EQ(a.cap.datagrams.size(), 1u);
    // Normal mode: first resend after rto (200) + rto/8 (25).
    EXPECT_EQ(a.kcp->snd_buf.next != &a.kcp->snd_buf, true);
    for (uint32_t t = 1101; t < 1325; ++t)
        ikcp_update(a.kcp, t);
    EXPECT_EQ(a.cap.datagrams.size(), 1u);
    for (uint32_t t = 1325; t <= 1400; ++t)
        ikcp_update(a.kcp, t);
    EXPECT_EQ(a.cap.datagrams.size(), 2u);
    EXPECT_EQ(a.kcp->xmit, 1u);
    // Before the first update check answers its argument.
    Engine fresh(8);
    EXPECT_EQ(ikcp_check(fresh.kcp, 12345), 12345u);
}

TEST(IkcpTiming, RoundTripEstimate)
{
    Engine a(6);
    ikcp_nodelay(a.kcp, -1, -1, -1, 1);
    struct Step {
        uint32_t rtt;
        int32_t srtt, rttval, rto;
    } steps[] = {
        {80, 80, 40, 240}, // first sample: srtt = rtt, rttval = rtt/2
        {40, 75, 40, 235}, // rttval (3*40+40)/4 = 40, srtt (7*80+40)/8 = 75
        {0, 65, 48, 257},
    };
    uint32_t t = 10000;
    uint32_t sn = 0;
    for (const Step &s : steps) {
        ikcp_send(a.kcp, "p", 1, 0);
        ikcp_update(a.kcp, t);
        ikcp_update(a.kcp, t + s.rtt);
        ASSERT_EQ(a.input(segment(6, 82, 0, 32, t, sn, 0)), 0);
        EXPECT_EQ(a.kcp->rx_srtt, s.srtt);
        EXPECT_EQ(a.kcp->rx_rttval, s.rttval);
        EXPECT_EQ(a.kcp->rx_rto, s.rto);
        ++sn;
        t += 1000;
    }
}

// An acknowledgement echoes the send time it carries; a forged or stale one
// can claim any time up to 2^31 ms ago. Such a sample counts as the largest
// time-out, both as the first sample and after real ones, and the estimate
// stays within its bounds (an overflow would be undefined behaviour, and
// wrapped sums a negative or tiny estimate).
TEST(IkcpTiming, RoundTripSampleIsClampedToTheLargestTimeOut)
{
    const uint32_t t = 5000000;
    // Feeds acknowledgements whose echoed times lie the given milliseconds
    // before the engine's current time; returns {srtt, rttval, rto}.
    auto estimate = [&](std::initializer_list<uint32_t> ages) {
        Engine a(7);
        ikcp_nodelay(a.kcp, 1, 10, 2, 1);
        ikcp_update(a.kcp, t);
        for (uint32_t age : ages)
            EXPECT_EQ(a.input(segment(7, IKCP_CMD_ACK, 0, 32, t - age, 0, 0)), 0);
        return std::vector<int32_t>{a.kcp->rx_srtt, a.kcp->rx_rttval, a.kcp->rx_rto};
    };
    struct Case {
        const char *what;
        std::initializer_list<uint32_t> ages, same_as;
    } cases[] = {
        {"first sample 2^31 - 1 ms", {0x7FFFFFFFu}, {IKCP_RTO_MAX}},
        {"first sample just above the largest", {IKCP_RTO_MAX + 1}, {IKCP_RTO_MAX}},
        {"after real samples", {20, 30, 0x7FFFFFFFu}, {20, 30, IKCP_RTO_MAX}},
        {"two forged in a row", {20, 0x40000000u, 0x7FFFFFF0u}, {20, IKCP_RTO_MAX, IKCP_RTO_MAX}},
        {"real samples after a forged one", {0x7FFFFFFFu, 15, 15}, {IKCP_RTO_MAX, 15, 15}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> got = estimate(c.ages);
        EXPECT_EQ(got, estimate(c.same_as));
        EXPECT_GE(got[0], 1);
        EXPECT_LE(got[0], IKCP_RTO_MAX);
        EXPECT_GE(got[1], 0);
        EXPECT_LE(got[1], IKCP_RTO_MAX);
        EXPECT_GE(got[2], IKCP_RTO_NDL);
        EXPECT_LE(got[2], IKCP_RTO_MAX);
    }
}

// Data segments in the captured datagrams, from the given one on.
size_t pushes_from(const Capture &cap, size_t first)
{
    size_t n = 0;
    for (size_t i = first; i < cap.datagrams.size(); ++i) {
        const Bytes &d = cap.datagrams[i];
        for (size_t off = 0; off + IKCP_OVERHEAD <= d.size();) {
            ikcp_header h;
            ikcp_header_decode(d.data() + off, &h);
            n += h.cmd == IKCP_CMD_PUSH;
            off += IKCP_OVERHEAD + h.len;
        }
    }
    return n;
}

// With the congestion window on, a flush puts no more segments on the wire
// than the window allows, and the window never drops below the least one
// set: a time-out that the engine answers with a window of one segment
// still leaves that many in flight. Without a least window the engine's own
// rule holds (one segment after a loss).
TEST(IkcpCongestion, WindowHasAFloorThroughLosses)
{
    struct Case {
        uint32_t least;
        size_t first_flush; // new segments the first flushes put out together
        size_t after_loss;  // new segments that go out once everything sent was acknowledged after a loss
    } cases[] = {{16, 16, 16}, {0, 1, 2}}; // without a floor: one, and one more for the acknowledgement
    for (const Case &c : cases) {
        Engine a(9);
        ikcp_wndsize(a.kcp, 5120, 5120);
        ikcp_nodelay(a.kcp, 1, 10, 0, 0);
        ikcp_setcwndmin(a.kcp, c.least);
        a.kcp->rmt_wnd = 5120;
        for (int i = 0; i < 100; ++i)
            ikcp_send(a.kcp, "x", 1, 0);
        uint32_t t = 1000;
        ikcp_update(a.kcp, t);
        ikcp_update(a.kcp, t += 10); // a window of 0 before the first flush: its end opens it to 1
        EXPECT_EQ(pushes_from(a.cap, 0), c.first_flush) << "least " << c.least;
        // Nothing acknowledged: the segments time out and the window
        // shrinks; then the peer acknowledges everything sent so far.
        for (int i = 0; i < 20; ++i)
            ikcp_update(a.kcp, t += 10);
        EXPECT_GT(a.kcp->xmit, 0u) << "least " << c.least;
        EXPECT_GE(a.kcp->cwnd, c.least > 1 ? c.least : 1u) << "least " << c.least;
        uint32_t sent = a.kcp->snd_nxt;
        ASSERT_EQ(a.input(segment(9, IKCP_CMD_WINS, 0, 5120, 0, 0, sent)), 0); // una: all acknowledged
        size_t before = a.cap.datagrams.size();
        ikcp_update(a.kcp, t += 10);
        EXPECT_EQ(pushes_from(a.cap, before), c.after_loss) << "least " << c.least;
    }
}

TEST(IkcpSettings, MtuWindowAndNodelay)
{
    Engine a(1);
    EXPECT_EQ(ikcp_setmtu(a.kcp, 49), -1);
    EXPECT_EQ(a.kcp->mtu, 1400u);
    EXPECT_EQ(ikcp_setmtu(a.kcp, 470), 0);
    EXPECT_EQ(a.kcp->mss, 446u);
    ikcp_wndsize(a.kcp, 0, 5120);
    EXPECT_EQ(a.kcp->snd_wnd, 32u);
    EXPECT_EQ(a.kcp->rcv_wnd, 5120u);
    ikcp_nodelay(a.kcp, 1, 1, 2, 1);
    EXPECT_EQ(a.kcp->rx_minrto, 30);
    EXPECT_EQ(a.kcp->interval, 10u);
    ikcp_nodelay(a.kcp, 0, 9000, -1, -1);
    EXPECT_EQ(a.kcp->rx_minrto, 100);
    EXPECT_EQ(a.kcp->interval, 5000u);
    EXPECT_EQ(a.kcp->fastresend, 2);
}

// ---- whole transfers over a lossy, reordering, duplicating link ----

struct SimCase {
    const char *name;
    kcp_sim::Engine engine;
    kcp_sim::Link link;
    uint32_t seed;
    size_t messages;
    size_t max_len;
    uint32_t backlog;
    uint32_t start_sn;
    uint32_t start_ms;
};

TEST(IkcpSimulation, EveryMessageArrivesWholeOnceAndInOrder)
{
    kcp_sim::Engine plain; // the engine's own defaults, congestion window on
    kcp_sim::Engine tuned = kcp_sim::adapter_engine();
    kcp_sim::Link lossy{0.10, 0.05, 20, 30, 0};
    kcp_sim::Link heavy{0.30, 0.10, 15, 40, 0};
    kcp_sim::Link narrow{0.05, 0.02, 25, 10, 200};
    const SimCase cases[] = {
        {"defaults, 10% loss", plain, lossy, 1, 300, 4000, 64, 0, 0},
        {"transport settings, 10% loss", tuned, lossy, 2, 400, 6000, 512, 0, 0},
        {"transport settings, 30% loss", tuned, heavy, 3, 200, 3000, 256, 0, 0},
        {"rate-limited link", tuned, narrow, 4, 300, 2000, 128, 0, 0},
        {"sequence numbers and clock wrap", tuned, lossy, 5, 300, 2000, 256, 0xFFFFFF80u, 0xFFFFF000u},
    };
    for (const SimCase &c : cases) {
        kcp_sim::Sim sim(c.link, c.engine, c.seed);
        if (c.start_sn)
            sim.start_sequence_at(c.start_sn);
        kcp_sim::Result r = sim.transfer(c.messages, c.max_len, c.seed, c.backlog, c.start_ms, 900000);
        EXPECT_TRUE(r.complete) << c.name << ": " << r.delivered << " of " << c.messages;
        EXPECT_TRUE(r.in_order) << c.name;
        EXPECT_EQ(r.delivered, c.messages) << c.name;
        EXPECT_TRUE(r.check_within_interval) << c.name;
        EXPECT_LE(r.max_datagram, static_cast<uint32_t>(c.engine.mtu)) << c.name;
        if (c.link.loss > 0) {
            EXPECT_GT(r.data_segments, r.unique_segments) << c.name; // losses were made good
        }
    }
}

} // namespace
