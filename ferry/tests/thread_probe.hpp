// Where a thread of this process sleeps, as /proc shows it: the number of the
// system call it is blocked in.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <initializer_list>
#include <string>

namespace ferry_test
{

// Whether thread tid sleeps in one of the system calls (numbers from
// <sys/syscall.h>); false while it runs, before it started and once it ended.
inline bool sleeps_in(pid_t tid, std::initializer_list<long> calls)
{
    if (tid <= 0)
        return false;
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(f >> nr))
        return false; // "running", or no such thread
    for (long c : calls)
        if (nr == c)
            return true;
    return false;
}

// The calls a wait for readiness sleeps in.
inline bool sleeps_in_poll(pid_t tid)
{
#ifdef SYS_poll
    return sleeps_in(tid, {SYS_poll, SYS_ppoll});
#else
    return sleeps_in(tid, {SYS_ppoll});
#endif
}

} // namespace ferry_test
