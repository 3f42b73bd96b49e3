// Two KCP engines joined by a simulated link on a virtual millisecond clock.
// The link loses, duplicates, delays and reorders datagrams from a seeded
// random source, so every run with the same seed is the same run.
#pragma once

#include <cstdint>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "newferry/ikcp/ikcp.h"
#include "newferry/ikcp/ikcp_transport.h"

namespace kcp_sim {

struct Link {
    double loss = 0.0;       // chance a datagram is dropped
    double dup = 0.0;        // chance a datagram arrives twice
    uint32_t delay_ms = 20;  // one-way delay
    uint32_t jitter_ms = 0;  // extra delay, uniform in [0, jitter): reorders datagrams
    double bytes_per_ms = 0; // link rate; 0 = unlimited
};

struct Engine {
    int nodelay = 0, interval = 100, resend = 0, nc = 0;
    int snd_wnd = 32, rcv_wnd = 32;
    int mtu = 1400;
    int minrto = -1;      // -1: what nodelay sets
    uint32_t cwnd_min = 0;
};

// The settings the "ikcp" transport gives every connection.
inline Engine adapter_engine()
{
    Engine e;
    e.nodelay = ARQ_KCP_NODELAY;
    e.interval = ARQ_KCP_INTERVAL;
    e.resend = ARQ_KCP_FASTRESEND;
    e.nc = ARQ_KCP_NOCWND;
    e.snd_wnd = e.rcv_wnd = ARQ_KCP_WND;
    e.mtu = ARQ_KCP_MTU;
    e.minrto = ARQ_KCP_MINRTO;
    e.cwnd_min = ARQ_KCP_CWND_MIN;
    return e;
}

struct Result {
    bool complete = false;
    bool in_order = true;          // every message arrived whole, once, in order
    bool check_within_interval = true;
    uint32_t elapsed_ms = 0;
    uint64_t payload_bytes = 0;    // delivered to the receiving application
    uint64_t wire_bytes = 0;       // every datagram both ways, before loss
    uint64_t data_segments = 0;    // data segments put on the wire
    uint64_t unique_segments = 0;  // data segments the messages needed
    uint32_t max_datagram = 0;
    size_t delivered = 0;
};

// The content of message i: its length and bytes follow from i and the seed.
inline std::string message(uint32_t seed, size_t i, size_t max_len)
{
    std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(i));
    size_t len = max_len ? rng() % (max_len + 1) : 0;
    std::string s(len, '\0');
    for (size_t j = 0; j < len; ++j)
        s[j] = static_cast<char>(rng());
    return s;
}

class Sim {
public:
    Sim(const Link& link, const Engine& engine, uint32_t seed, uint32_t conv = 0x0BADCAFE)
        : link_(link), rng_(seed)
    {
        for (int side = 0; side < 2; ++side) {
            ends_[side].sim = this;
            ends_[side].side = side;
            ikcpcb* k = ikcp_create(conv, &ends_[side]);
            ikcp_setoutput(k, &Sim::output);
            ikcp_wndsize(k, engine.snd_wnd, engine.rcv_wnd);
            ikcp_nodelay(k, engine.nodelay, engine.interval, engine.resend, engine.nc);
            ikcp_setmtu(k, engine.mtu);
            if (engine.minrto >= 0)
                k->rx_minrto = engine.minrto;
            ikcp_setcwndmin(k, engine.cwnd_min);
            kcp_[side] = k;
        }
    }
    ~Sim()
    {
        ikcp_release(kcp_[0]);
        ikcp_release(kcp_[1]);
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    ikcpcb* sender() { return kcp_[0]; }
    ikcpcb* receiver() { return kcp_[1]; }

    // Starts both sequence spaces at sn (to cross the 32-bit wrap).
    void start_sequence_at(uint32_t sn)
    {
        kcp_[0]->snd_una = kcp_[0]->snd_nxt = sn;
        kcp_[1]->rcv_nxt = sn;
    }

    // Sends `count` messages of up to max_len bytes from side 0 to side 1,
    // keeping at most `backlog` segments waiting at the sender, and runs the
    // clock from `start` until all arrived or `limit_ms` passed.
    Result transfer(size_t count, size_t max_len, uint32_t data_seed, uint32_t backlog, uint32_t start,
                    uint32_t limit_ms)
    {
        Result r;
        std::vector<char> buf(300000);
        size_t next = 0;
        now_ = start;
        for (uint32_t elapsed = 0; elapsed <= limit_ms; ++elapsed, ++now_) {
            deliver_due();
            while (next < count && static_cast<uint32_t>(ikcp_waitsnd(kcp_[0])) < backlog) {
                std::string m = message(data_seed, next, max_len);
                if (ikcp_send(kcp_[0], m.data(), static_cast<int32_t>(m.size()), 0) != 0)
                    break;
                uint32_t mss = kcp_[0]->mss;
                r.unique_segments += m.empty() ? 1 : (m.size() + mss - 1) / mss;
                ++next;
            }
            for (ikcpcb* k : kcp_) {
                ikcp_update(k, now_);
                if (static_cast<uint32_t>(ikcp_check(k, now_) - now_) > k->interval)
                    r.check_within_interval = false;
            }
            for (;;) {
                int n = ikcp_recv(kcp_[1], buf.data(), static_cast<int32_t>(buf.size()));
                if (n < 0)
                    break;
                std::string expect = message(data_seed, r.delivered, max_len);
                if (r.delivered >= count || expect.size() != static_cast<size_t>(n) ||
                    std::memcmp(expect.data(), buf.data(), expect.size()) != 0)
                    r.in_order = false;
                r.payload_bytes += static_cast<uint64_t>(n);
                ++r.delivered;
            }
            if (r.delivered >= count && next >= count) {
                r.complete = true;
                r.elapsed_ms = elapsed;
                break;
            }
            r.elapsed_ms = elapsed;
        }
        r.wire_bytes = wire_bytes_;
        r.data_segments = data_segments_;
        r.max_datagram = max_datagram_;
        return r;
    }

private:
    struct End {
        Sim* sim;
        int side;
    };
    struct Packet {
        uint32_t at;  // virtual time of arrival
        uint64_t order;
        int to;
        std::string bytes;
        bool operator>(const Packet& o) const
        {
            int32_t d = static_cast<int32_t>(at - o.at);
            return d != 0 ? d > 0 : order > o.order;
        }
    };

    static int output(const char* buf, int len, ikcpcb*, void* user)
    {
        End* end = static_cast<End*>(user);
        end->sim->sent(end->side, buf, len);
        return len;
    }

    void sent(int side, const char* buf, int len)
    {
        wire_bytes_ += static_cast<uint64_t>(len);
        if (static_cast<uint32_t>(len) > max_datagram_)
            max_datagram_ = static_cast<uint32_t>(len);
        for (int off = 0; off + IKCP_OVERHEAD <= len;) {
            ikcp_header h;
            ikcp_header_decode(reinterpret_cast<const unsigned char*>(buf + off), &h);
            if (h.cmd == IKCP_CMD_PUSH)
                ++data_segments_;
            off += IKCP_OVERHEAD + static_cast<int>(h.len);
        }
        // Serialise on the link at its rate, then add delay and jitter.
        uint32_t depart = now_;
        if (link_.bytes_per_ms > 0) {
            if (static_cast<int32_t>(link_free_[side] - now_) > 0)
                depart = link_free_[side];
            link_free_[side] = depart + static_cast<uint32_t>(len / link_.bytes_per_ms + 0.999);
            depart = link_free_[side];
        }
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        int copies = coin(rng_) < link_.dup ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            if (coin(rng_) < link_.loss)
                continue;
            uint32_t jitter = link_.jitter_ms ? static_cast<uint32_t>(rng_() % link_.jitter_ms) : 0;
            queue_.push(Packet{depart + link_.delay_ms + jitter, order_++, 1 - side, std::string(buf, len)});
        }
    }

    void deliver_due()
    {
        while (!queue_.empty() && static_cast<int32_t>(queue_.top().at - now_) <= 0) {
            Packet p = queue_.top();
            queue_.pop();
            ikcp_input(kcp_[p.to], p.bytes.data(), static_cast<long>(p.bytes.size()));
        }
    }

    Link link_;
    std::mt19937 rng_;
    End ends_[2];
    ikcpcb* kcp_[2];
    uint32_t now_ = 0;
    uint32_t link_free_[2] = {0, 0};
    uint64_t order_ = 0;
    uint64_t wire_bytes_ = 0;
    uint64_t data_segments_ = 0;
    uint32_t max_datagram_ = 0;
    std::priority_queue<Packet, std::vector<Packet>, std::greater<Packet>> queue_;
};

}  // namespace kcp_sim
