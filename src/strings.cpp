// String tidying helpers.
//
// Case changes touch the ASCII letters only, whatever locale the program has set, so a name is
// tidied the same way on every node; bytes from 128 up (code-page letters) stay as they are.
#include <cstring>

#include "ascii.h"
#include "vxapi.h"

char* VxStripNewline(char* text) {
  const size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
  return text;
}

char* VxStripSpaces(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
  size_t leading = 0;
  while (text[leading] == ' ') ++leading;
  if (leading > 0) std::memmove(text, text + leading, length - leading + 1);
  return text;
}

char* VxInitialCaps(char* text) {
  bool inWord = false;
  for (char* at = text; *at != '\0'; ++at) {
    if (*at == ' ') {
      inWord = false;
    } else if (!inWord) {
      *at = vx::ascii::ToUpper(*at);
      inWord = true;
    } else {
      *at = vx::ascii::ToLower(*at);
    }
  }
  return text;
}
