// The stack recorded by the taken-over throw entry: in the normal build and
// in each sanitizer build (whose run-time puts its own wrappers in front of
// the throw entry and of backtrace), for throws of this program and of the
// libraries it uses, and without an allocation where memory may have run out.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "stacktrace.h"

// Counts the calling thread's allocations: through the sanitizer's allocator
// hooks in a sanitizer build (whose run-time owns malloc), else by standing
// in front of the C library's malloc.
namespace {
thread_local long tAllocations = 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
namespace {
const int kHooked = __sanitizer_install_malloc_and_free_hooks([](const volatile void*, std::size_t) { ++tAllocations; },
                                                              [](const volatile void*) {});
}
#else
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* malloc(std::size_t n) {
  ++tAllocations;
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  ++tAllocations;
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  ++tAllocations;
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}
namespace {
const int kHooked = 1;
}
#endif

// Outside an unnamed namespace, so that the stack names them; noipa keeps
// each a frame of its own that returns normally where it calls.
namespace throwstack_test {

[[gnu::noipa]] int ThrowFromHere(int n) {
  if (n > 0) throw std::runtime_error("here");
  return n;
}

[[gnu::noipa]] int CallsTheThrower(int n) { return ThrowFromHere(n) + 1; }

[[gnu::noipa]] int AsksPastTheEnd(const std::vector<int>& v) { return v.at(v.size()) + 1; }

[[gnu::noipa]] int CallsTheLibrary(int n) { return AsksPastTheEnd(std::vector<int>(n)) + 1; }

}  // namespace throwstack_test

namespace tessel {
namespace {

constexpr const char* kProgram = "core_throw_test";

std::string FirstLine(const std::string& stack) {
  if (stack.empty()) return "";
  return stack.substr(1, stack.find('\n', 1) - 1);
}

TEST(ThrowStack, StartsAtTheThrowerForThrowsOfThisProgramAndOfLibraries) {
  struct Case {
    const char* name;
    int (*run)(int);
    const char* first;   // the stack's first frame is in this file
    const char* caller;  // and a frame below it is this function's
  };
  const Case cases[] = {
      {"thrown here", [](int n) { return throwstack_test::CallsTheThrower(n); }, kProgram,
       "throwstack_test::CallsTheThrower("},
      {"thrown inside the C++ library", [](int n) { return throwstack_test::CallsTheLibrary(n); }, "libstdc++",
       "throwstack_test::CallsTheLibrary("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stack;
    try {
      c.run(1);
    } catch (...) {
      stack = ThrowStackText();
    }
    ASSERT_FALSE(stack.empty());
    EXPECT_NE(FirstLine(stack).find(c.first), std::string::npos) << stack;
    EXPECT_NE(stack.find(c.caller, stack.find('\n', 1)), std::string::npos) << stack;
    // The throw entry's own frame (and a sanitizer's wrapper) is not the
    // thrower's.
    EXPECT_EQ(stack.find("__cxa_throw"), std::string::npos) << stack;
  }
}

// std::bad_alloc is thrown where memory has run out: after a thread's first
// throw, recording the stack must not ask for memory.
TEST(ThrowStack, AThrowOfBadAllocAfterTheFirstThrowOnAThreadAllocatesNothing) {
  ASSERT_EQ(kHooked, 1);
  long allocated = -1;
  std::string stack;
  std::thread([&] {
    try {
      throwstack_test::ThrowFromHere(1);
    } catch (const std::exception&) {}
    // The exception object is the run-time's to allocate (from its emergency
    // pool when the heap is spent): made before counting.
    void* thrown = abi::__cxa_allocate_exception(sizeof(std::bad_alloc));
    new (thrown) std::bad_alloc();
    const long before = tAllocations;
    try {
      abi::__cxa_throw(thrown, const_cast<std::type_info*>(&typeid(std::bad_alloc)),
                       [](void* p) { static_cast<std::bad_alloc*>(p)->~bad_alloc(); });
    } catch (const std::bad_alloc&) {
      allocated = tAllocations - before;
      stack = ThrowStackText();
    }
  }).join();
  EXPECT_EQ(allocated, 0);
  EXPECT_FALSE(stack.empty());
  EXPECT_EQ(stack.find("__cxa_throw"), std::string::npos) << stack;
}

}  // namespace
}  // namespace tessel
