// The settings string cipher: turns a short text into upper-case hexadecimal
// digit pairs and back, so that user names, passwords and service values in
// the settings file are not stored as readable text. It hides text from a
// casual reader; it is not encryption.
//
// The scrambled form is a random start value followed by one pair per byte of
// the text's UTF-8 form. Working on bytes lets every text round-trip, Chinese
// included, and gives ASCII text the same stored form as before.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel {

// Raised for a value that cannot be unscrambled (a digit that is not
// hexadecimal, a start value without any text) and for a text or key the
// cipher cannot handle (a NUL or 0xFF byte, an empty key).
class CrypStrError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// mode "E" scrambles text, mode "D" unscrambles it; any other mode (lower-case
// letters included) gives an empty string. When seed is not 1 the program's
// random generator is seeded with it before the start value is drawn, which
// makes the result repeatable; 1 leaves the generator as it is.
std::string CrypStr(std::string_view mode, std::string_view text, std::string_view key, int seed);

// Scrambling with a given start value (0 to 255).
std::string CrypStrScramble(std::string_view text, std::string_view key, unsigned start);
std::string CrypStrUnscramble(std::string_view text, std::string_view key);

// The built-in keys: one for saved user names and passwords, one for the
// stored app bundle identifier and API code.
std::string_view UsersCrypKey();
std::string_view ServiceCrypKey();

}  // namespace tessel
