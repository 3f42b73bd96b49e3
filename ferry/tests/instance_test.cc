// Instances seen from inside: the library linked in whole, so that a test can
// move its clock through a long outage without waiting it out, and look at
// the work its polling-mode server queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arq_sock.h"
#include "e2e_util.hpp"
#include "instance_probe.h"

using namespace ferry_e2e;

namespace
{

// A UDP relay on loopback between one client and a server's UDP port; while
// cut, every datagram either way is dropped.
class Relay
{
  public:
    explicit Relay(uint16_t server_port) : server_(loopback_sa(server_port))
    {
        front_ = udp_socket();
        back_ = udp_socket();
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        getsockname(front_, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop_ = true;
        thread_.join();
        close(front_);
        close(back_);
    }
    uint16_t port = 0;
    std::atomic<bool> cut{false};

  private:
    void run()
    {
        char buf[2048];
        sockaddr_in client{};
        bool known = false;
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (poll(p, 2, 10) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof(client);
                ssize_t n = recvfrom(front_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&client), &len);
                known = true;
                if (n > 0 && !cut)
                    sendto(back_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&server_),
                           sizeof(server_));
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = recv(back_, buf, sizeof(buf), 0);
                if (n > 0 && !cut && known)
                    sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&client),
                           sizeof(client));
            }
        }
    }
    sockaddr_in server_;
    int front_ = -1, back_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Moves the library's clock forward by ms in steps of 20 ms, each given a
// moment of real time, so that the service threads see time pass as they
// would (every retransmission falls due in turn) at about twenty times the
// pace.
void pass_time(uint32_t ms)
{
    for (uint32_t done = 0; done < ms; done += 20) {
        arq_clock_advance_ms(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool has(Endpoint &e, const std::string &text)
{
    std::lock_guard<std::mutex> lk(e.mu);
    for (auto &m : e.messages)
        if (m.data == text)
            return true;
    return false;
}

// Waits for a message while time passes at the same quickened pace.
bool arrives(Endpoint &e, const std::string &text)
{
    for (int i = 0; i < 4000; ++i) {
        if (has(e, text))
            return true;
        pass_time(20);
    }
    return false;
}

// An outgoing KCP connection has no idle time-out: through a blackout of the
// path of up to 30 s, with messages outstanding both ways, neither end
// removes the connection, and once the path is back everything sent during
// the blackout arrives and the connection goes on.
TEST(KcpBlackout, OutgoingConnectionSurvivesAndDeliversAfterwards)
{
    for (uint32_t blackout_ms : {1000u, 3000u, 8000u, 30000u}) {
        SCOPED_TRACE("blackout of " + std::to_string(blackout_ms) + " ms");
        Endpoint server(1);
        Endpoint client(0);
        Relay relay(server.udp_port);
        arq_addr a = loopback();
        const uint32_t key = 700;
        ASSERT_EQ(arq_add_conn(client.h, key, &a, relay.port, 0), 0);
        ASSERT_TRUE(server.wait_event(ArqConnSuccss, key));
        auto send = [&](Endpoint &from, const std::string &text) {
            return arq_send(from.h, key, text.data(), static_cast<uint32_t>(text.size())) ==
                   static_cast<int>(text.size());
        };
        ASSERT_TRUE(send(client, "before, up"));
        ASSERT_TRUE(send(server, "before, down"));
        ASSERT_TRUE(arrives(server, "before, up"));
        ASSERT_TRUE(arrives(client, "before, down"));

        relay.cut = true;
        ASSERT_TRUE(send(client, "during, up"));
        ASSERT_TRUE(send(server, "during, down"));
        pass_time(blackout_ms);
        relay.cut = false;

        EXPECT_TRUE(arrives(server, "during, up"));
        EXPECT_TRUE(arrives(client, "during, down"));
        ASSERT_TRUE(send(client, "after, up"));
        ASSERT_TRUE(send(server, "after, down"));
        EXPECT_TRUE(arrives(server, "after, up"));
        EXPECT_TRUE(arrives(client, "after, down"));
        EXPECT_EQ(client.events_of(key), (std::vector<int>{ArqLocalAddr, ArqConnSuccss}));
        EXPECT_EQ(server.events_of(key), std::vector<int>{ArqConnSuccss});
        std::vector<std::string> got;
        for (auto &m : server.take_messages())
            got.push_back(m.data);
        EXPECT_EQ(got, (std::vector<std::string>{"before, up", "during, up", "after, up"}));
    }
}

// A polling-mode server whose data callback holds the first message until
// the test lets it go.
struct HeldServer {
    arq_handle *h = nullptr;
    uint16_t tcp_port = 0, udp_port = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, released = false;
    std::vector<std::string> messages;

    HeldServer()
    {
        h = arq_create(ARQ_FLAG_SERVER, 0, &HeldServer::on_data, nullptr, this);
        arq_addr local;
        arq_get_localaddr(h, &local, &tcp_port, &udp_port);
    }
    ~HeldServer()
    {
        release();
        arq_release(h);
    }
    static void on_data(const char *data, int len, const arq_conn_info *, void *arg)
    {
        auto *self = static_cast<HeldServer *>(arg);
        std::unique_lock<std::mutex> lk(self->mu);
        self->messages.emplace_back(data, static_cast<size_t>(len));
        if (self->messages.size() == 1) {
            self->holding = true;
            self->cv.notify_all();
            self->cv.wait(lk, [self] { return self->released; });
        }
        self->cv.notify_all();
    }
    bool wait(const std::function<bool()> &pred)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(kWaitMs), pred);
    }
    void release()
    {
        std::lock_guard<std::mutex> lk(mu);
        released = true;
        cv.notify_all();
    }
    int queued_reads(uint32_t key) { return probe_queued_reads(h, key); }
    unsigned tcp_passes() { return probe_tcp_passes(h); }
    int unread_bytes(uint32_t key) { return probe_unread_bytes(h, key); }
};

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

// While a worker is busy with a connection (here inside the application's
// callback), more data on that connection's socket is not queued again and
// again: the read under way is the only one, and it takes the new message
// once the callback returns.
TEST(PollingServer, ReadableSocketIsQueuedOnceUntilItsWorkerHasReadIt)
{
    for (int transport : {1, 2}) {
        SCOPED_TRACE(transport == 1 ? "version 1" : "version 2");
        HeldServer server;
        Endpoint client(0);
        arq_addr a = loopback();
        const uint32_t key = 800;
        ASSERT_EQ(transport == 1 ? arq_add_conn(client.h, key, &a, server.tcp_port, 1)
                                 : arq_add_conn_v3(client.h, key, &a, server.tcp_port, 1, 0, nullptr),
                  0);
        ASSERT_EQ(arq_send(client.h, key, "first", 5), 5);
        ASSERT_TRUE(server.wait([&] { return server.holding; }));
        ASSERT_EQ(arq_send(client.h, key, "second", 6), 6);
        // The second message waits in the server's socket, and the server's
        // TCP thread has looked at its polling set again and again since.
        ASSERT_TRUE(eventually([&] { return server.unread_bytes(key) > 0; }));
        const unsigned passes = server.tcp_passes();
        ASSERT_TRUE(eventually([&] { return server.tcp_passes() >= passes + 3; }));
        EXPECT_EQ(server.queued_reads(key), 1);
        server.release();
        EXPECT_TRUE(server.wait([&] { return server.messages.size() == 2; }));
        EXPECT_TRUE(eventually([&] { return server.queued_reads(key) == 0; }));
        // The socket is watched again: a later message is read too.
        ASSERT_EQ(arq_send(client.h, key, "third", 5), 5);
        EXPECT_TRUE(server.wait([&] { return server.messages.size() == 3; }));
        EXPECT_EQ(server.messages, (std::vector<std::string>{"first", "second", "third"}));
    }
}

} // namespace
