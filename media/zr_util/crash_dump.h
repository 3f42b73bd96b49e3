// Crash dump: on a fatal signal the process writes "<program name>.dmp"
// beside its executable (signal, faulting address, thread, registers,
// backtrace, memory map), then dies by the same signal, or hands the signal
// to the handler that was installed before ours.
#pragma once

namespace zr {

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS
// and SIGTRAP, and an alternate signal stack for the calling thread. Called
// once when the library loads. Other threads get theirs from
// InstallThreadCrashStack.
void InstallCrashDump();

// The dump file's full path, fixed at install time; empty when the
// executable's path could not be read.
const char* CrashDumpPath();

// An alternate signal stack for the calling thread (once per thread; freed
// at thread exit). Without one, a stack overflow kills the thread's process
// before any handler can write the dump. 0 on success.
int InstallThreadCrashStack();

}  // namespace zr
