/*
 * Scrambles text into hexadecimal pairs and back with a chained byte cipher: each pair depends on
 * the pair before it and on one key byte, the key repeating as needed. CrypStr picks the direction
 * and, for scrambling, draws the start value from a generator shared by the whole program under a
 * mutex. The start value travels as the first pair, so unscrambling needs only the text and the
 * key.
 */
#include "unitcrypstr.h"

#include <mutex>
#include <random>

#include "crypstr_keys.h"

namespace tessel {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

struct Generator {
  std::mutex mutex;
  std::mt19937 engine{std::random_device{}()};
};

Generator& TheGenerator() {
  static Generator g;
  return g;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One pair (or a lone last digit) as a number.
unsigned PairValue(std::string_view text, size_t pos) {
  unsigned value = 0;
  for (size_t i = pos; i < pos + 2 && i < text.size(); ++i) {
    const int v = HexValue(text[i]);
    if (v < 0) throw CrypStrError("scrambled text holds a character that is not a hexadecimal digit");
    value = value * 16 + static_cast<unsigned>(v);
  }
  return value;
}

void CheckKey(std::string_view key) {
  if (key.empty()) throw CrypStrError("the cipher key is empty");
}

}  // namespace

std::string CrypStrScramble(std::string_view text, std::string_view key, unsigned start) {
  // Empty text returns before the key check, so an empty key raises no error here.
  if (text.empty()) return {};
  CheckKey(key);
  unsigned d = start & 0xFFu;
  std::string out;
  out.reserve(2 * (text.size() + 1));
  auto append = [&out](unsigned v) {
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
  };
  append(d);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned e = static_cast<unsigned char>(text[i]);
    // 0 and 255 are both 0 modulo 255 and would not come back.
    if (e == 0 || e == 0xFF) throw CrypStrError("text holds a byte the cipher cannot store");
    const unsigned k = static_cast<unsigned char>(key[i % key.size()]);
    // With "Hi", key "abc" and start 0x10: (16 + 72) mod 255 = 0x58, xor 0x61 gives 0x39; then (57
    // + 105) = 0xA2, xor 0x62 gives 0xC0, so "1039C0".
    d = ((d + e) % 255) ^ k;
    append(d);
  }
  return out;
}

std::string CrypStrUnscramble(std::string_view text, std::string_view key) {
  if (text.empty()) return {};
  if (text.size() <= 2) throw CrypStrError("scrambled text holds no characters");
  CheckKey(key);
  unsigned d = PairValue(text, 0);
  std::string out;
  out.reserve(text.size() / 2);
  size_t k = 0;
  for (size_t pos = 2; pos < text.size(); pos += 2, ++k) {
    const unsigned f = PairValue(text, pos);
    const unsigned g = f ^ static_cast<unsigned char>(key[k % key.size()]);
    // Undoes the mod 255 sum: with d = 255 and g = 65 the sum had wrapped, and 65 + 255 - 255
    // gives back 65.
    const unsigned plain = g > d ? g - d : g + 255 - d;
    out += static_cast<char>(plain & 0xFF);
    d = f;
  }
  return out;
}

std::string CrypStr(std::string_view mode, std::string_view text, std::string_view key, int seed) {
  if (mode == "D") return CrypStrUnscramble(text, key);
  if (mode != "E") return {};
  unsigned start = 0;
  {
    Generator& g = TheGenerator();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (seed != 1) g.engine.seed(static_cast<std::mt19937::result_type>(seed));
    // The top 8 of the engine's 32 bits give 0 to 255.
    start = static_cast<unsigned>(g.engine() >> 24);
  }
  return CrypStrScramble(text, key, start);
}

std::string_view UsersCrypKey() { return crypstr_config::kUsersKey; }
std::string_view ServiceCrypKey() { return crypstr_config::kServiceKey; }

}  // namespace tessel
