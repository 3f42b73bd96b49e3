// tracelog.h - the client's trace routine.
//
// TraceLog(msg, level) may be called from any thread. Lines of level 0 or
// below are dropped; others go to the current sink, one call per line. Lines
// carry text from outside (cloud and device replies, alarm messages, names),
// so each goes through EscapeTraceText first: whoever wrote that text cannot
// start a line of their own or hide bytes in the log. The main window installs its log-viewer sink with SetTraceSink();
// until then lines go to standard error. TraceCapture collects lines for tests.
//
// No trace line may carry a password, a digest made from one, an access token
// or storage credentials: MaskSecrets() blanks the values of such fields in a
// URL, a form or a JSON text before it is traced.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

using TraceSink = std::function<void(const std::string& msg, int level)>;

void TraceLog(const std::string& msg, int level);

// The text made fit for one trace line: control characters (C0, DEL, C1) and
// the line and paragraph separators U+2028 and U+2029 are written as \n, \r,
// \t, \xNN or \uNNNN; bytes that are not well-formed UTF-8 as \xNN; all else
// stays as it is (a backslash too, so JSON text keeps its look).
std::string EscapeTraceText(std::string_view text);

// Installs a sink (an empty function drops every line); returns the previous one.
TraceSink SetTraceSink(TraceSink sink);

// Collects the lines traced while it lives (and restores the previous sink).
class TraceCapture {
 public:
  struct Line {
    std::string msg;
    int level;
  };
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<Line> Lines();
  // True when some captured line contains text.
  bool Contains(std::string_view text);
  // All captured lines joined by newlines (for assertions and messages).
  std::string Text();
  void Clear();

 private:
  struct State {
    std::mutex m;
    std::vector<Line> lines;
  };
  std::shared_ptr<State> state_;
  TraceSink previous_;
};

// The text that stands for a masked value.
inline constexpr std::string_view kMasked = "***";

// Replaces the values of secret fields with kMasked: "name=value" pairs in
// queries and forms, and "name":"value" members of JSON, for the field names
// of access tokens, passwords, password digests, signatures and storage
// credentials (compared without regard to case). extraNames adds more names.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& extraNames = {});

}  // namespace tessel
