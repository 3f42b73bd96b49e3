// stacktrace.h - call stacks as text for trace lines.
//
// StackTraceText gives the calling thread's stack where it is asked for.
// The stack of an exception is another matter: by the time a handler runs,
// the frames between the throw and the handler are gone. So every throw in
// the program records the thrower's stack first (this file takes over the
// C++ run-time's throw entry while it is linked in), and a handler reads the
// stack of the last exception thrown on its thread with ThrowStackText.
//
// Frames are one a line, innermost first, each line starting with a line
// break; names are those the dynamic symbol table knows (a program linked
// with its symbols exported names its own functions too).
#pragma once

#include <string>

namespace tessel {

// The calling thread's stack, without the frame of this function; skip
// drops that many more.
std::string StackTraceText(int skip = 0);

// The stack at which the last exception thrown on this thread was thrown
// ("" when none was). Call it first thing in a handler: an exception thrown
// and caught meanwhile (while building a trace line, say) replaces it.
std::string ThrowStackText();

}  // namespace tessel
