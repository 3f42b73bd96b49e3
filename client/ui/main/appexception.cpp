/*
 * Writes exceptions that nobody caught to the trace log, by two routes. TApplication::notify
 * catches what escapes from event handling and lets the program go on; the terminate hook logs
 * what reaches std::terminate before the process ends. Both send their message and a stack text
 * through AppException.
 */
#include "appexception.h"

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
  // The earlier handler still gets its turn; abort follows if there is none or if it returns.
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

}  // namespace

void InstallTerminateHook() {
  static std::once_flag once;
  // Installing twice would store TerminateHook as its own predecessor, and it would then call
  // itself without end.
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
  // After an exception the event is reported as not handled.
  return false;
}

}  // namespace tessel
