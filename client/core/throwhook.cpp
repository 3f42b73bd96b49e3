// Kept apart from the C++ run-time's own headers, which declare the throw
// entry with another parameter type.
#include "throwhook.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

namespace tessel {

namespace {

constexpr int kMaxFrames = 64;

// Raw addresses only, so that a throw (of std::bad_alloc, say) costs no
// allocation here.
struct TThrowStack {
  void* frames[kMaxFrames];
  int first = 0;  // the thrower's frame
  int count = 0;
};
thread_local TThrowStack tThrowStack;

}  // namespace

void* const* ThrowFrames(int& count) {
  count = tThrowStack.count - tThrowStack.first;
  return tThrowStack.frames + tThrowStack.first;
}

}  // namespace tessel

// The run-time's throw entry, taken over to record the thrower's stack; the
// run-time's own entry (or a sanitizer's in front of it) does the throw.
extern "C" [[noreturn]] void __cxa_throw(void* thrown, void* type, void (*destroy)(void*)) {
  using TThrow = void (*)(void*, void*, void (*)(void*));
  static const TThrow next = reinterpret_cast<TThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
  tessel::TThrowStack& stack = tessel::tThrowStack;
  stack.count = backtrace(stack.frames, tessel::kMaxFrames);
  // The stack starts where this entry was called from. Frames above it are
  // this entry's own and, in a sanitizer build, the sanitizer's wrapper of
  // backtrace as well.
  void* const thrower = __builtin_return_address(0);
  stack.first = 0;
  while (stack.first < stack.count && stack.frames[stack.first] != thrower) ++stack.first;
  if (stack.first == stack.count) stack.first = stack.count > 0 ? 1 : 0;
  next(thrown, type, destroy);
  std::abort();  // the run-time's throw never returns
}
