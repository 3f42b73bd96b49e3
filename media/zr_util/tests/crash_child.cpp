// A program that crashes on purpose, for the crash-dump tests.
//   zr_crash_child segv|abort|thread
//   zr_crash_chain_child <path of libZR_Util.so>: installs its own SIGSEGV
//   handler (which exits with 42), then loads the library, then crashes.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#if defined(CRASH_CHILD_LOADS_LIBRARY)
#include <dlfcn.h>
#else
#include "zr_util.h"
#endif

namespace {

void Segv()
{
    volatile int* bad = reinterpret_cast<volatile int*>(0x10);
    *bad = 1;
}

#if defined(CRASH_CHILD_LOADS_LIBRARY)
void EarlierHandler(int) { _exit(42); }
#endif

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
#if defined(CRASH_CHILD_LOADS_LIBRARY)
    struct sigaction action {};
    action.sa_handler = EarlierHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    if (dlopen(argv[1], RTLD_NOW) == nullptr) return 3;
    Segv();
#else
    // Uses the library, as a real program does, so that it is loaded at start.
    if (clock_ms() < 0) return 5;
    if (std::strcmp(argv[1], "segv") == 0) Segv();
    if (std::strcmp(argv[1], "abort") == 0) std::abort();
    if (std::strcmp(argv[1], "thread") == 0) {
        std::thread crasher(Segv);
        crasher.join();
    }
#endif
    return 4;
}
