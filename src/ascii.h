// Letter case as the board's files know it: only the 26 ASCII letters have a case. Bytes from 128
// up (code-page letters) stay as they are, whatever locale the program has set, so that every
// node folds a name the same way and the board's other programs find it where this one put it.
#ifndef VX_ASCII_H_
#define VX_ASCII_H_

#include <string_view>

namespace vx::ascii {

constexpr char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr unsigned char ToUpper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}
constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Same length, and the same bytes once a to z are folded to capitals.
constexpr bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToUpper(a[i]) != ToUpper(b[i])) return false;
  }
  return true;
}

}  // namespace vx::ascii

#endif  // VX_ASCII_H_
