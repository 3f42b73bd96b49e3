// A program that crashes on purpose, for the crash-dump tests.
//   zr_crash_child segv|abort|thread|overflow-thread (the last: a thread
//   that set up its crash stack overflows its own stack)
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

void Segv() {
  volatile int* bad = reinterpret_cast<volatile int*>(0x10);
  *bad = 1;
}

#if defined(CRASH_CHILD_LOADS_LIBRARY)
void EarlierHandler(int) { _exit(42); }
#endif

#if !defined(CRASH_CHILD_LOADS_LIBRARY)
volatile int g_depth = 0;

// Each call keeps a frame of its own until the stack runs out.
__attribute__((noinline)) int Overflow(int n) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  g_depth = n;
  if (g_depth < 0) return 0;  // never: keeps the recursion from looking endless
  return Overflow(n + 1) + frame[0];
}
#endif

}  // namespace

int main(int argc, char** argv) {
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
  if (std::strcmp(argv[1], "overflow-thread") == 0) {
    std::thread crasher([] {
      if (InstallThreadCrashStack() != 0) _exit(6);
      Overflow(0);
    });
    crasher.join();
  }
#endif
  return 4;
}
