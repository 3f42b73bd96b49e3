// appexception.h - the client's exception logging.
//
// An exception that escapes a UI event handler is caught where the
// application hands the event over (TApplication::notify), traced as four
// lines at level 1 - a start line, "Msg:" with its message, "Stack:" with
// the stack, an end line - and otherwise ignored: nothing is shown to the
// user and the program goes on. An exception that escapes anything else
// (a thread function, a destructor) reaches std::terminate, whose hook traces
// the same four lines before the program ends as terminate does.
#pragma once

#include <QApplication>

#include <string>

#include "stacktrace.h"  // StackTraceText

namespace tessel {

// The four trace lines of an exception.
void AppException(const std::string& message, const std::string& stack);

// The message of the exception being handled ("unknown exception" when it is
// not a std::exception); call only inside a catch block or a terminate hook.
std::string CurrentExceptionMessage();

// Installs the terminate hook (once per process; later calls do nothing).
void InstallTerminateHook();

// The application object of the client: exceptions thrown by event handlers
// are traced by AppException instead of ending the program.
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace tessel
