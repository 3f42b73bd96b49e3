#include "appexception.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "languagefile.h"
#include "tracelog.h"

namespace tessel {

void AppException(const std::string& message, const std::string& stack) {
  TraceLog("-----------------------------Exception-----------------------------start", 1);
  TraceLog("Msg:" + message, 1);
  TraceLog("Stack:" + stack, 1);
  TraceLog("-----------------------------Exception-----------------------------end", 1);
}

namespace {

// "binary(mangled+0x1f) [0x...]" with the mangled name made readable.
std::string Demangled(const char* symbol) {
  std::string s = symbol;
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string StackTraceText(int skip) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string text;
  for (int i = 1 + skip; i < n; ++i) {
    text += '\n';
    text += symbols ? Demangled(symbols.get()[i]) : std::string("?");
  }
  return text;
}

std::string CurrentExceptionMessage() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "no exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

std::terminate_handler gPreviousTerminate = nullptr;

[[noreturn]] void TerminateHook() {
  const std::string message =
      std::current_exception() ? CurrentExceptionMessage() : "terminate called without an exception";
  AppException(message, StackTraceText());
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

}  // namespace

void InstallTerminateHook() {
  static std::once_flag once;
  std::call_once(once, [] { gPreviousTerminate = std::set_terminate(TerminateHook); });
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // The interface is Chinese: so are Qt's own texts.
  if (!InstallQtTranslations(*this)) TraceLog("Qt's Chinese translations (qtbase_zh_CN.qm) not found", 1);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    AppException(CurrentExceptionMessage(), StackTraceText());
  }
  return false;
}

}  // namespace tessel
