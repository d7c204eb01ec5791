// The name hash of the user indexes. The board's other programs compute the same value to find a
// name's slot, so every step here is part of the index file format.
#include "ascii.h"
#include "userindex.h"
#include "vxapi.h"

LONG VxHashIt(const char* name) {
  LONG hash = 0;
  if (name == nullptr) return hash;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    // Only the 26 ASCII letters are folded; the byte 0xFF counts as -1, every other byte with its
    // unsigned value.
    LONG upper = vx::ascii::ToUpper(*p);
    if (*p == 0xFF) upper = -1;
    // |hash| stays below kSlots, so hash * 256 + upper fits in 32 bits; % truncates toward zero,
    // which keeps a negative running value negative.
    hash = (hash * 256 + upper) % vx::detail::kIndexSlots;
  }
  return hash;
}
