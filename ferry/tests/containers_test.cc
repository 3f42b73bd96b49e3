// ds_vector, ds_hashmap and the readiness-polling set.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "newferry/thirdpart/epoll/arq_epoll.h"
#include "newferry/thirdpart/hashmap/ds_hashmap.h"
#include "newferry/thirdpart/vector/ds_vector.h"
#include "test_util.hpp"
#include "thread_probe.hpp"

namespace
{

// Puts v in a heap int, so that a map told to free its values (last argument 1) has something it
// can release.
int *boxed(int v)
{
    int *p = static_cast<int *>(std::malloc(sizeof(int)));
    *p = v;
    return p;
}

// Reads the map's key vector by index, so the result shows the order the map keeps. As int32_t,
// key 0xFFFFFFFF appears as -1 and 0xFFFFFFFE as -2.
std::vector<int32_t> key_list(const ds_hashmap *m)
{
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < m->keys->count; ++i)
        keys.push_back(static_cast<const ds_hashmap_key *>(ds_vector_get(m->keys, i))->key);
    return keys;
}

TEST(DsVector, GrowsByHalfAndKeepsOrderThroughRemoval)
{
    ds_vector *v = ds_vector_create();
    ASSERT_EQ(v->capacity, 10);
    std::vector<int> seen_caps;
    int items[60];
    for (int i = 0; i < 60; ++i) {
        items[i] = i;
        ASSERT_EQ(ds_vector_push(v, &items[i]), 0);
        // Notes a capacity only when it differs from the last one noted, which leaves one entry
        // per growth step.
        if (seen_caps.empty() || seen_caps.back() != v->capacity)
            seen_caps.push_back(v->capacity);
    }
    // Each step adds half the capacity, rounded down: 10+5=15, 15+7=22, 22+11=33, 33+16=49,
    // 49+24=73. The last is enough for 60 items.
    EXPECT_EQ(seen_caps, (std::vector<int>{10, 15, 22, 33, 49, 73}));
    EXPECT_EQ(ds_vector_get(v, 60), nullptr); // index equal to count
    EXPECT_EQ(ds_vector_get(v, -1), nullptr);
    ds_vector_remove(v, 0);
    ds_vector_remove(v, 100); // outside: nothing
    ASSERT_EQ(v->count, 59);
    // With the first item gone, the others have moved down one place: index 0 holds 1 and index 58
    // holds 59.
    for (int i = 0; i < 59; ++i)
        EXPECT_EQ(*static_cast<int *>(ds_vector_get(v, i)), i + 1);
    ds_vector_destroy(v);
}

TEST(DsHashmap, BucketsOfReservedKeys)
{
    // The expected buckets fit a key sign-extended to 64 bits and then taken modulo 20000:
    // 18446744073709551615 leaves 11615. The plain 32-bit value 4294967295 would leave 7295.
    EXPECT_EQ(ds_hashmap_bucket_int(0xFFFFFFFFu), 11615u);
    EXPECT_EQ(ds_hashmap_bucket_int(0xFFFFFFFEu), 11614u);
    EXPECT_EQ(ds_hashmap_bucket_int(0u), 0u);
    EXPECT_EQ(ds_hashmap_bucket_int(20001u), 1u);
}

TEST(DsHashmap, PutGetRemoveKeepInsertionOrder)
{
    ds_hashmap *m = ds_hashmap_create();
    EXPECT_EQ(ds_hashmap_get_int(m, 5), nullptr); // empty map
    ds_hashmap_remove_int(m, 5, 1);               // absent: no change
    // Keys sharing a bucket (1 and 20001), the pseudo keys and key 0.
    const uint32_t keys[] = {1, 2, 3, 20001, 0xFFFFFFFFu, 0xFFFFFFFEu, 0};
    // The low 16 bits give each of these keys a value of its own: 20001 stays 20001, 0xFFFFFFFF
    // becomes 65535 and 0xFFFFFFFE becomes 65534. Key 0 stores the value 0, still behind a
    // non-null pointer.
    for (uint32_t k : keys)
        ASSERT_EQ(ds_hashmap_put_int(m, k, boxed(static_cast<int>(k & 0xFFFF))), 0);
    for (uint32_t k : keys)
        ASSERT_EQ(*static_cast<int *>(ds_hashmap_get_int(m, k)), static_cast<int>(k & 0xFFFF)) << k;

    ds_hashmap_remove_int(m, 2, 1);
    EXPECT_EQ(ds_hashmap_get_int(m, 2), nullptr);
    ds_hashmap_remove_int(m, 1, 1); // head of a shared bucket
    // Taking key 1 out must leave the other key of its bucket reachable.
    EXPECT_EQ(*static_cast<int *>(ds_hashmap_get_int(m, 20001)), 20001 & 0xFFFF);
    EXPECT_EQ(key_list(m), (std::vector<int32_t>{3, 20001, -1, -2, 0}));

    // A second put replaces (and frees) the old value, keeping the key's place.
    ASSERT_EQ(ds_hashmap_put_int(m, 3, boxed(33)), 0);
    EXPECT_EQ(*static_cast<int *>(ds_hashmap_get_int(m, 3)), 33);
    EXPECT_EQ(key_list(m), (std::vector<int32_t>{3, 20001, -1, -2, 0}));
    ds_hashmap_destroy(m, 1);
}

TEST(DsHashmap, RemovalOfTheMiddleKey)
{
    ds_hashmap *m = ds_hashmap_create();
    // These values live on the stack, so both the removal and the destroy below pass 0; freeing
    // them would be invalid.
    int a = 1, b = 2, c = 3;
    ds_hashmap_put_int(m, 1, &a);
    ds_hashmap_put_int(m, 2, &b);
    ds_hashmap_put_int(m, 3, &c);
    ds_hashmap_remove_int(m, 2, 0);
    EXPECT_EQ(key_list(m), (std::vector<int32_t>{1, 3}));
    ds_hashmap_destroy(m, 0); // values are not the map's
}

// ---- polling set ----

struct Sockets {
    // Descriptors in the order they were added, closed together when the test's scope ends. A test
    // must not close one of them itself, or the destructor would close that number a second time.
    std::vector<int> fds;
    ~Sockets()
    {
        for (int fd : fds)
            close(fd);
    }
    // An unconnected UDP socket is enough where a test needs just an open descriptor to register
    // and no traffic on it.
    int add()
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        fds.push_back(fd);
        return fd;
    }
};

arq_epoll_event ev(uint32_t events, uint64_t data) { return arq_epoll_event{events, data}; }

TEST(ArqEpoll, SizeLimitsAndFullSet)
{
    // Cleared first, so that EINVAL can only come from the call below. A failed create returns 0,
    // not -1, which is why a good set is checked as greater than 0.
    errno = 0;
    EXPECT_EQ(arq_epoll_create(65), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(arq_epoll_create(-1), 0);

    int set = arq_epoll_create(64);
    ASSERT_GT(set, 0);
    Sockets s;
    for (int i = 0; i < 64; ++i) {
        arq_epoll_event e = ev(ARQ_EPOLLIN, static_cast<uint64_t>(i));
        ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_ADD, s.add(), &e), 0) << i;
    }
    arq_epoll_event e = ev(ARQ_EPOLLIN, 99);
    // The 65th socket is refused, but add() has already stored it as fds[64]; the add after the
    // deletion uses it again.
    EXPECT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_ADD, s.add(), &e), -1);
    EXPECT_EQ(errno, ENOMEM);
    // A deleted entry is free for the next add.
    ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_DEL, s.fds[3], nullptr), 0);
    EXPECT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_ADD, s.fds[64], &e), 0);
    EXPECT_EQ(arq_epoll_close(set), 0);
}

TEST(ArqEpoll, ControlErrors)
{
    int set = arq_epoll_create(8);
    Sockets s;
    int fd = s.add();
    // The cases run in order on one set, and each relies on what the earlier ones left: the first
    // add makes the second fail with EEXIST, and the first delete makes the last one fail with
    // ENOENT.
    struct Case {
        int op;
        int fd;
        uint32_t events;
        int err; // 0 = success
    } cases[] = {
        {ARQ_EPOLL_CTL_ADD, fd, ARQ_EPOLLIN, 0},
        {ARQ_EPOLL_CTL_ADD, fd, ARQ_EPOLLIN, EEXIST},
        {ARQ_EPOLL_CTL_ADD, 0, ARQ_EPOLLIN, EBADF},
        {ARQ_EPOLL_CTL_ADD, s.add(), ARQ_EPOLLIN | ARQ_EPOLLET, EINVAL},
        {ARQ_EPOLL_CTL_MOD, fd, ARQ_EPOLLIN | ARQ_EPOLLONESHOT, EINVAL},
        {ARQ_EPOLL_CTL_MOD, fd, ARQ_EPOLLRDNORM, 0},
        {ARQ_EPOLL_CTL_MOD, s.add(), ARQ_EPOLLIN, ENOENT},
        {7, fd, ARQ_EPOLLIN, ENOENT},
        {ARQ_EPOLL_CTL_DEL, fd, 0, 0},
        {ARQ_EPOLL_CTL_DEL, fd, 0, ENOENT},
    };
    int i = 0;
    for (const Case &c : cases) {
        arq_epoll_event e = ev(c.events, 1);
        // Keeps an errno left by an earlier case from satisfying this one.
        errno = 0;
        int rc = arq_epoll_ctl(set, c.op, c.fd, &e);
        if (c.err == 0) {
            EXPECT_EQ(rc, 0) << "case " << i;
        } else {
            EXPECT_EQ(rc, -1) << "case " << i;
            EXPECT_EQ(errno, c.err) << "case " << i;
        }
        ++i;
    }
    arq_epoll_close(set);
}

TEST(ArqEpoll, WaitReportsReadySocketsWithTheirData)
{
    int set = arq_epoll_create(8);
    auto [a, b] = ferry_test::tcp_pair();
    auto [c, d] = ferry_test::tcp_pair();
    // The two 32-bit halves differ, so data that lost or swapped a half would be noticed.
    arq_epoll_event e1 = ev(ARQ_EPOLLIN, 0x1111222233334444ull);
    arq_epoll_event e2 = ev(ARQ_EPOLLRDNORM, 7);
    arq_epoll_event e3 = ev(ARQ_EPOLLIN | ARQ_EPOLLRDNORM, 9);
    ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_ADD, b, &e1), 0);
    ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_ADD, d, &e2), 0);

    arq_epoll_event out[4];
    EXPECT_EQ(arq_epoll_wait(set, out, 4, 10), ARQ_EPOLL_TIMEOUT);

    ferry_test::write_all(a, "x");
    ferry_test::write_all(c, "y");
    // Both bytes are written before the wait, so one call reports both sockets, b first as it was
    // added first.
    ASSERT_EQ(arq_epoll_wait(set, out, 4, 1000), 2);
    EXPECT_EQ(out[0].events, ARQ_EPOLLIN);
    EXPECT_EQ(out[0].data, 0x1111222233334444ull);
    EXPECT_EQ(out[1].events, ARQ_EPOLLRDNORM); // only bit 8 asked: reported as 8
    EXPECT_EQ(out[1].data, 7u);
    // Level-triggered: unread data is reported again; maxevents caps the count.
    ASSERT_EQ(arq_epoll_wait(set, out, 1, 1000), 1);
    EXPECT_EQ(out[0].data, 0x1111222233334444ull);

    // The entry changes in place and stays second, hence out[1] below.
    ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_MOD, d, &e3), 0);
    ASSERT_EQ(arq_epoll_wait(set, out, 4, 1000), 2);
    EXPECT_EQ(out[1].events, ARQ_EPOLLIN); // bits 1 and 8 asked: reported as 1

    // A peer that closed makes the socket readable (the read then sees the end).
    ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_DEL, d, nullptr), 0);
    char buf[4];
    // Takes the only byte sent to b. The byte for d is still unread, so the time-out that follows
    // also shows that the deleted entry is no longer watched.
    ASSERT_EQ(recv(b, buf, sizeof(buf), 0), 1);
    EXPECT_EQ(arq_epoll_wait(set, out, 4, 10), ARQ_EPOLL_TIMEOUT);
    close(a);
    ASSERT_EQ(arq_epoll_wait(set, out, 4, 1000), 1);
    EXPECT_EQ(out[0].events, ARQ_EPOLLIN);

    // A registered descriptor that is closed fails the wait until deleted.
    close(b);
    EXPECT_EQ(arq_epoll_wait(set, out, 4, 10), -1);
    EXPECT_EQ(errno, EBADF);
    // Deletion goes by number and works although the descriptor is already closed.
    ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_DEL, b, nullptr), 0);
    EXPECT_EQ(arq_epoll_wait(set, out, 4, 10), ARQ_EPOLL_TIMEOUT);
    close(c);
    close(d);
    arq_epoll_close(set);
}

TEST(ArqEpoll, DescriptorsAboveSelectLimit)
{
    // Raise descriptor numbers past FD_SETSIZE (1024) where the process allows.
    Sockets s;
    int base = s.add();
    // Yields the lowest free number from 1500 up, and fails when the process's descriptor limit
    // does not reach that far.
    int high = fcntl(base, F_DUPFD_CLOEXEC, 1500);
    if (high < 0)
        GTEST_SKIP() << "descriptor limit below 1500";
    s.fds.push_back(high);
    int set = arq_epoll_create(4);
    auto [a, b] = ferry_test::tcp_pair();
    int hb = fcntl(b, F_DUPFD_CLOEXEC, 1600);
    ASSERT_GE(hb, 1600);
    // The duplicate hb keeps this end of the connection open, so only the low number goes away.
    close(b);
    arq_epoll_event e = ev(ARQ_EPOLLIN, 42);
    ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_ADD, hb, &e), 0);
    ferry_test::write_all(a, "z");
    arq_epoll_event out[1];
    ASSERT_EQ(arq_epoll_wait(set, out, 1, 1000), 1);
    EXPECT_EQ(out[0].data, 42u);
    close(a);
    close(hb);
    arq_epoll_close(set);
}

// Polls pred for up to 10 s.
bool eventually(const std::function<bool()> &pred)
{
    for (int i = 0; i < 10000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, for a change that came during the final sleep.
    return pred();
}

// An entry whose events ask for nothing is in no descriptor set: its data is
// not reported. Asking for events again wakes a wait under way, which then
// reports the socket at once instead of at the end of its time-out.
TEST(ArqEpoll, EntryAskingForNothingIsNotWatchedAndAChangeWakesTheWait)
{
    int set = arq_epoll_create(4);
    auto [a, b] = ferry_test::tcp_pair();
    arq_epoll_event none = ev(0, 5), readable = ev(ARQ_EPOLLIN, 5);
    ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_ADD, b, &none), 0);
    ferry_test::write_all(a, "x");
    arq_epoll_event out[4];
    EXPECT_EQ(arq_epoll_wait(set, out, 4, 20), ARQ_EPOLL_TIMEOUT);

    // Zero until the waiter runs; atomic because the two threads share it.
    std::atomic<pid_t> waiting_thread{0};
    // The async policy forces a separate thread; a deferred call would not start before get(). The
    // thread fills out, which is read only after get() has returned.
    auto waiter = std::async(std::launch::async, [&] {
        waiting_thread = gettid();
        // Twice the 10 s allowed below, so a wait that ended only by its time-out would fail the
        // test.
        return arq_epoll_wait(set, out, 4, 20000);
    });
    // The wait has begun on the set as it is: it sleeps in poll().
    ASSERT_TRUE(eventually([&] { return waiting_thread != 0 && ferry_test::sleeps_in_poll(waiting_thread); }));
    // The byte has been waiting since before the wait began, so no new traffic can end the sleep:
    // the change itself must.
    ASSERT_EQ(arq_epoll_ctl(set, ARQ_EPOLL_CTL_MOD, b, &readable), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_EQ(out[0].data, 5u);
    close(a);
    close(b);
    arq_epoll_close(set);
}

} // namespace
