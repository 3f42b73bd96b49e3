/*
 * Writes trace lines to a replaceable sink and makes their text fit to print. TraceLog drops low
 * levels, takes a reference to the current sink, escapes the message and calls the sink with no
 * lock held. TraceCapture swaps in a sink that stores lines and puts the earlier one back when
 * destroyed. MaskSecrets stands apart from this path: callers must run it on a text before they
 * trace it.
 */
#include "tracelog.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

namespace tessel {

namespace {

std::mutex gSinkMutex;  // guards gSink; lines are written outside it
std::shared_ptr<const TraceSink> gSink =
    std::make_shared<const TraceSink>([](const std::string& msg, int) { std::fprintf(stderr, "%s\n", msg.c_str()); });

std::shared_ptr<const TraceSink> CurrentSink() {
  // Handing out a shared reference keeps the sink alive for a caller still writing while another
  // thread replaces it. As the lock ends here, a sink may itself trace without a deadlock.
  std::lock_guard g(gSinkMutex);
  return gSink;
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at the start of s, 0 when
// there is none (stray continuation bytes, overlong forms, surrogates, code
// points above U+10FFFF, cut-off sequences).
size_t Utf8Length(std::string_view s, uint32_t* codePoint) {
  // The first byte is read at once, so s must not be empty. Bytes are taken as unsigned, or those
  // from 0x80 up could compare as negative.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    // A lower second byte would encode a value below U+0800, which has a shorter form.
    if (c == 0xE0) lo = 0xA0;
    // A higher second byte would land in the surrogates, U+D800 to U+DFFF.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    // Below 0x90 the value would be under U+10000 and so overlong.
    if (c == 0xF0) lo = 0x90;
    // Above 0x8F the value would pass U+10FFFF.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const unsigned char lower = i == 1 ? lo : 0x80;
    const unsigned char upper = i == 1 ? hi : 0xBF;
    if (b(i) < lower || b(i) > upper) return 0;
    // Each further byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  *codePoint = cp;
  return n;
}

bool NeedsEscape(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

}  // namespace

std::string EscapeTraceText(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t cp = 0;
    const size_t n = Utf8Length(text, &cp);
    if (n == 0) {
      const auto c = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      // Only one byte is dropped, so decoding picks up again at the next good sequence. A cut E6
      // 9C comes out as two escapes.
      text.remove_prefix(1);
      continue;
    }
    if (!NeedsEscape(cp)) {
      out.append(text.data(), n);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else {
      out += "\\u";
      // Four digits are enough, as the highest escaped code point is U+2029.
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 15];
    }
    text.remove_prefix(n);
  }
  return out;
}

void TraceLog(const std::string& msg, int level) {
  if (level <= 0) return;
  auto sink = CurrentSink();
  // Calling an empty function would throw, so an empty sink means that lines are dropped.
  if (!sink || !*sink) return;
  // Printable ASCII needs no escape, so such lines skip the decoding. Other lines go through
  // EscapeTraceText, which may still leave them unchanged.
  const bool plain = std::all_of(msg.begin(), msg.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
  (*sink)(plain ? msg : EscapeTraceText(msg), level);
}

TraceSink SetTraceSink(TraceSink sink) {
  auto next = std::make_shared<const TraceSink>(std::move(sink));
  std::lock_guard g(gSinkMutex);
  TraceSink previous = gSink ? *gSink : TraceSink();
  gSink = std::move(next);
  return previous;
}

TraceCapture::TraceCapture() : state_(std::make_shared<State>()) {
  // The sink shares the state and does not point to the capture, so a thread still inside the sink
  // can store its line after the capture is gone.
  previous_ = SetTraceSink([s = state_](const std::string& msg, int level) {
    std::lock_guard g(s->m);
    s->lines.push_back({msg, level});
  });
}

// Nested captures must end in reverse order, or an outer one's sink would be put back after that
// capture has ended.
TraceCapture::~TraceCapture() { SetTraceSink(std::move(previous_)); }

std::vector<TraceCapture::Line> TraceCapture::Lines() {
  std::lock_guard g(state_->m);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // tracing.
  return state_->lines;
}

bool TraceCapture::Contains(std::string_view text) {
  std::lock_guard g(state_->m);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const Line& l) { return l.msg.find(text) != std::string::npos; });
}

std::string TraceCapture::Text() {
  std::lock_guard g(state_->m);
  std::string out;
  for (const auto& l : state_->lines) out += l.msg + "\n";
  return out;
}

void TraceCapture::Clear() {
  std::lock_guard g(state_->m);
  state_->lines.clear();
}

namespace {

const std::vector<std::string>& SecretNames() {
  static const std::vector<std::string> names = {
      "access_token", "accesstoken",     "token",  "mac_token", "password", "device_password", "pwd",
      "passwd",       "verify",          "sign",   "signature", "code",     "securitytoken",   "x-oss-security-token",
      "accesskeyid",  "accesskeysecret", "secret", "salt",
  };
  return names;
}

// The hyphen counts so that x-oss-security-token is read as one name. The cast is needed because
// isalnum is undefined for negative values.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsSecretName(std::string_view name, const std::vector<std::string>& extra) {
  auto match = [&](const std::string& n) { return EqualsNoCase(n, name); };
  return std::any_of(SecretNames().begin(), SecretNames().end(), match) ||
         std::any_of(extra.begin(), extra.end(), match);
}

}  // namespace

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& extraNames) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A name starts at a name character not preceded by one.
    if (!IsNameChar(text[i]) || (i > 0 && IsNameChar(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsNameChar(text[end])) ++end;
    std::string_view name = text.substr(i, end - i);
    // The name is copied whole and passed over, so its tail is never tested by itself: mytoken is
    // not taken for token.
    out.append(name);
    i = end;
    if (!IsSecretName(name, extraNames)) continue;

    if (i < text.size() && text[i] == '=') {
      // name=value in a query or a form: the value runs to '&' or blank.
      out += '=';
      ++i;
      size_t v = i;
      // Quotes end the value too, so a URL inside a JSON text keeps its closing quote.
      while (v < text.size() && text[v] != '&' && text[v] != '"' && text[v] != '\'' &&
             !std::isspace(static_cast<unsigned char>(text[v])))
        ++v;
      // An empty value stays empty, which lets the log show that nothing was sent.
      if (v > i) out.append(kMasked);
      i = v;
    } else if (i + 1 < text.size() && text[i] == '"' && i > name.size() && text[i - name.size() - 1] == '"') {
      // "name": value in JSON.
      size_t p = i + 1;
      while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
      // Without a colon the quoted word is no member name. The position still stands at its
      // closing quote, and the main loop copies on from there.
      if (p >= text.size() || text[p] != ':') continue;
      ++p;
      while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
      // Copies the closing quote, the colon and any blanks as they were, so only the value
      // changes.
      out.append(text.substr(i, p - i));
      i = p;
      if (i < text.size() && text[i] == '"') {
        size_t v = i + 1;
        while (v < text.size() && text[v] != '"') v += (text[v] == '\\') ? 2 : 1;
        out += '"';
        out.append(kMasked);
        out += '"';
        // The two-step skip can carry v past the end, and an unclosed string leaves it at or
        // beyond the end, so the position is held to the text's size.
        i = std::min(v + 1, text.size());
      } else {
        // An unquoted value, such as a number or null, runs to a comma, a closing bracket or a
        // blank: "code": 12} becomes "code": ***}.
        size_t v = i;
        while (v < text.size() && text[v] != ',' && text[v] != '}' && text[v] != ']' &&
               !std::isspace(static_cast<unsigned char>(text[v])))
          ++v;
        if (v > i) out.append(kMasked);
        i = v;
      }
    }
  }
  return out;
}

}  // namespace tessel
