// Everything that runs inside the signal handler uses only async-signal-safe
// calls (open, read, write, close, sigaction, raise, syscall, nanosleep) and
// fixed buffers: no allocation, no stdio. backtrace() is warmed up at install
// time so that its first use does not load anything from inside the handler.

#include "crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// A signal's position here is also the index of its saved handler in g_previous: InstallCrashDump
// fills that table in this order and IndexOf looks it up again. A signal added here also needs a
// case in SignalName, or the dump calls it just "signal".
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Must hold every frame of the handler at once, among them CopyFile's 4096-byte buffer and the 64
// backtrace pointers. The mapped thread stacks use the same size for mmap and munmap.
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kMaxFrames = 64;

// Filled before the handlers are installed, so the handler only reads it. While it is empty,
// WriteDump does nothing.
char g_dumpPath[PATH_MAX];
char g_exePath[PATH_MAX];
struct sigaction g_previous[kSignalCount];
alignas(16) char g_altStack[kAltStackSize];
// Leaves 0 at the first crash and is never set back to 0, which limits the process to one dump.
// The value 2 tells waiting threads that the dump attempt is over.
std::atomic<int> g_dumping{0};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

// A fixed-size line builder that formats numbers without the C library.
class Line {
 public:
  Line& Text(const char* s) {
    while (*s != '\0' && m_len < sizeof m_buf) m_buf[m_len++] = *s++;
    return *this;
  }
  Line& Dec(long long v) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive
    // counterpart does not fit the signed type. For -42, u is 42, the loop stores '2' then '4',
    // and they are emitted backwards after the sign.
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) Text("-");
    while (n > 0 && m_len < sizeof m_buf) m_buf[m_len++] = digits[--n];
    return *this;
  }
  Line& Hex(uint64_t v) {
    static const char kDigits[] = "0123456789abcdef";
    Text("0x");
    // Starting at bit 60 always gives 16 digits, so 0x2a is written as 0x000000000000002a.
    for (int shift = 60; shift >= 0; shift -= 4)
      if (m_len < sizeof m_buf) m_buf[m_len++] = kDigits[(v >> shift) & 0xF];
    return *this;
  }
  // Writes the line out, going on after partial writes, and empties the buffer even on failure, so
  // that one Line can serve for the whole dump.
  void WriteTo(int fd) {
    Text("\n");
    size_t done = 0;
    while (done < m_len) {
      ssize_t n = ::write(fd, m_buf + done, m_len - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    m_len = 0;
  }

 private:
  char m_buf[256];
  size_t m_len = 0;
};

void WriteRegisters(int fd, const ucontext_t* uc) {
  Line line;
  line.Text("registers:");
  line.WriteTo(fd);
  if (uc == nullptr) return;
#if defined(__x86_64__)
  static const struct {
    const char* name;
    int index;
  } kRegs[] = {
      {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX},
      {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
      {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL},
  };
  for (const auto& reg : kRegs) {
    line.Text("  ").Text(reg.name).Text(" ").Hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[reg.index]));
    line.WriteTo(fd);
  }
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    line.Text("  x").Dec(i).Text(" ").Hex(uc->uc_mcontext.regs[i]);
    line.WriteTo(fd);
  }
  line.Text("  sp ").Hex(uc->uc_mcontext.sp);
  line.WriteTo(fd);
  line.Text("  pc ").Hex(uc->uc_mcontext.pc);
  line.WriteTo(fd);
#else
  line.Text("  (not available on this architecture)");
  line.WriteTo(fd);
#endif
}

void CopyFile(int fd, const char* path) {
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
  }
  ::close(in);
}

// Each line goes to the file as soon as it is built, and the simple facts come before the
// unwinding, so they remain if a later step crashes again.
void WriteDump(int sig, const siginfo_t* info, const ucontext_t* uc) {
  if (g_dumpPath[0] == '\0') return;
  int fd = ::open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  Line line;
  line.Text("crash dump");
  line.WriteTo(fd);
  line.Text("program: ").Text(g_exePath);
  line.WriteTo(fd);
  line.Text("signal: ").Dec(sig).Text(" (").Text(SignalName(sig)).Text(")");
  line.WriteTo(fd);
  line.Text("code: ").Dec(info != nullptr ? info->si_code : 0);
  line.WriteTo(fd);
  // For a signal sent by a process, si_addr shares its storage with the sender's ids, so the
  // number is an address only for a real fault.
  line.Text("address: ").Hex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  line.WriteTo(fd);
  line.Text("process: ").Dec(::getpid());
  line.WriteTo(fd);
  line.Text("thread: ").Dec(static_cast<long long>(::syscall(SYS_gettid)));
  line.WriteTo(fd);
  WriteRegisters(fd, uc);
  line.Text("backtrace:");
  line.WriteTo(fd);
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, count, fd);
  line.Text("memory map:");
  line.WriteTo(fd);
  // The load addresses in the map are needed to turn backtrace addresses of position-independent
  // code into offsets within their modules.
  CopyFile(fd, "/proc/self/maps");
  ::close(fd);
}

int IndexOf(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void CrashHandler(int sig, siginfo_t* info, void* context) {
  // One dump per process: a second thread crashing meanwhile waits for the
  // first dump to be finished, then goes on to the same end.
  if (g_dumping.exchange(1) == 0) {
    WriteDump(sig, info, static_cast<const ucontext_t*>(context));
    g_dumping = 2;
  } else {
    timespec pause{0, 10 * 1000 * 1000};
    // Waits at most about 5 s (500 times 10 ms). The bound matters when the dumping thread itself
    // crashes with a different signal: it lands here, and nobody would ever set the flag to 2.
    for (int i = 0; i < 500 && g_dumping.load() != 2; ++i) ::nanosleep(&pause, nullptr);
  }

  // Hand the signal on: restore the handler that was there before ours.
  const int index = IndexOf(sig);
  // The index is valid because this handler is registered only for signals listed in kSignals.
  const struct sigaction& previous = g_previous[index];
  // sa_handler and sa_sigaction may share storage, so the flag decides which one may be read. The
  // old action is restored before the call, so if the handler returns and the fault repeats, the
  // signal goes straight to it.
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    ::sigaction(sig, &previous, nullptr);
    previous.sa_sigaction(sig, info, context);
    return;
  }
  // A signal that was ignored before is not handed on: it falls through to the default action, as
  // SIG_DFL does.
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    ::sigaction(sig, &previous, nullptr);
    previous.sa_handler(sig);
    return;
  }
  // Die by the same signal. A fault re-executes the faulting instruction on
  // return; a sent signal (abort, kill) is raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Codes of 0 or below mark signals sent by a process, such as SI_TKILL (-6) from abort, while a
  // fault like SEGV_MAPERR has 1. The signal is blocked while its handler runs, so the raised one
  // is delivered on return.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void FindPaths() {
  // readlink does not terminate its result, so one byte is kept free for the terminator.
  ssize_t n = ::readlink("/proc/self/exe", g_exePath, sizeof g_exePath - 1);
  if (n <= 0) {
    g_exePath[0] = '\0';
    return;
  }
  g_exePath[n] = '\0';
  // The dump goes beside the program, named after it without its extension.
  const char* slash = std::strrchr(g_exePath, '/');
  const char* base = slash != nullptr ? slash + 1 : g_exePath;
  const char* dot = std::strrchr(base, '.');
  // Searching only the base name keeps a dot in a directory from counting. "/opt/app/viewer.bin"
  // gives stem 15 and "/opt/app/viewer.dmp"; a name like ".tool" keeps its leading dot and becomes
  // ".tool.dmp".
  size_t stem = dot != nullptr && dot != base ? static_cast<size_t>(dot - g_exePath) : static_cast<size_t>(n);
  static const char kExtension[] = ".dmp";
  if (stem + sizeof kExtension > sizeof g_dumpPath) return;
  std::memcpy(g_dumpPath, g_exePath, stem);
  std::memcpy(g_dumpPath + stem, kExtension, sizeof kExtension);
}

}  // namespace

// The handlers go in last, because a signal may arrive as soon as the first is registered and
// needs the paths and the stack. Later calls return at once, from whichever thread.
void zr::InstallCrashDump() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  FindPaths();

  void* warm[1];
  ::backtrace(warm, 1);

  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = kAltStackSize;
  stack.ss_flags = 0;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = CrashHandler;
  // Without SA_ONSTACK the alternate stacks would go unused. The empty mask blocks only the signal
  // being handled, so a different one can still interrupt the handler.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

const char* zr::CrashDumpPath() { return g_dumpPath; }

namespace {

// A thread's own alternate signal stack, mapped on first use and given back
// when the thread ends.
struct ThreadCrashStack {
  // Set only after sigaltstack has accepted the mapping, so the destructor never handles a stack
  // that was not registered.
  void* base = nullptr;

  ~ThreadCrashStack() {
    if (base == nullptr) return;
    // Only taken down while it is the thread's current signal stack.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == base && (current.ss_flags & SS_ONSTACK) == 0) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      // Unmapped only once the kernel has let go of it; otherwise a late signal would be delivered
      // onto unmapped memory.
      if (::sigaltstack(&off, nullptr) == 0) ::munmap(base, kAltStackSize);
    }
  }
};

thread_local ThreadCrashStack t_crashStack;

}  // namespace

// On the thread that ran InstallCrashDump this replaces the static stack. After a failure base
// stays null, so a later call tries again.
int zr::InstallThreadCrashStack() {
  if (t_crashStack.base != nullptr) return 0;
  void* base = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return -1;
  stack_t stack{};
  stack.ss_sp = base;
  stack.ss_size = kAltStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(base, kAltStackSize);
    return -1;
  }
  t_crashStack.base = base;
  return 0;
}
