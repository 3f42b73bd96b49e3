/*
 * Scans raw JSON text for excessive nesting in one loop with constant memory, and words the
 * refusals that the header's parsing templates report or trace, so that none of them quotes the
 * text.
 */
#include "jsonguard.h"

#include "tracelog.h"

namespace tessel {

bool JsonNestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so \" does not end the string and the
      // second backslash of a pair escapes nothing.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers at depth 0 are ignored; a negative depth would let later openers exceed the limit
      // unnoticed.
      --depth;
    }
  }
  return true;
}

namespace jsonguard_detail {

std::string NestingRefusal() {
  return "refused, arrays and objects nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
}

std::string ParseRefusal(const nlohmann::json::exception& e) {
  // The library's own message quotes the text it last read; only where the
  // fault lies is told.
  if (const auto* p = dynamic_cast<const nlohmann::json::parse_error*>(&e))
    return "not JSON (syntax error at byte " + std::to_string(p->byte) + ")";
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "not JSON (a number out of range)";
  return "not JSON (error " + std::to_string(e.id) + ")";
}

void Trace(const std::string& line, int level) { TraceLog(line, level); }

}  // namespace jsonguard_detail

}  // namespace tessel
