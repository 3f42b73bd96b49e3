/*
 * Turns raw return addresses into text, one frame a line. The current stack comes from backtrace
 * and a thrown exception's stack from ThrowFrames; both go through FramesText, which demangles
 * names where it can.
 */
#include "stacktrace.h"

#include "throwhook.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace tessel {

namespace {

// In a deeper stack the outermost frames are cut off.
constexpr int kMaxFrames = 64;

// "binary(mangled+0x1f) [0x...]" with the mangled name made readable.
std::string Demangled(const char* symbol) {
  std::string s = symbol;
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // Without a name between "(" and "+", as in "binary(+0x1f)", the symbol is returned unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

std::string FramesText(void* const* frames, int from, int count) {
  std::string text;
  if (from >= count) return text;
  // backtrace_symbols allocates the array and its strings as one block, so a single free releases
  // everything.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames + from, count - from), std::free);
  for (int i = 0; i < count - from; ++i) {
    text += '\n';
    text += symbols ? Demangled(symbols.get()[i]) : std::string("?");
  }
  return text;
}

}  // namespace

std::string StackTraceText(int skip) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  // The 1 drops this function's own frame.
  return FramesText(frames, 1 + skip, n);
}

std::string ThrowStackText() {
  int count = 0;
  void* const* frames = ThrowFrames(count);
  return FramesText(frames, 0, count);
}

}  // namespace tessel
