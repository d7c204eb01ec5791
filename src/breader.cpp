// The buffered text reader.
//
// A reader fills its buffer with one locked read of at most 30720 bytes at a time and otherwise
// works from memory. Its text ends at the file's length as measured at open, or at the first
// Ctrl-Z. A run of CRs that ends in LF reads as one LF; any other CR reads as itself.
//
// Whether a CR becomes part of a line end depends on the bytes behind it, which may lie beyond the
// buffer: a run of CRs can straddle a refill, and can even be longer than the buffer. So the
// look-ahead takes the CRs of the run out of the buffer as it goes, counts them (CarriedCRs), and
// refills. When the run turns out to end in something other than LF, each counted CR is returned
// as itself by the following calls, before the byte that ended the run; when it ends in LF, the
// whole run and the LF are one LF. The characters therefore depend only on the file's bytes,
// never on where the refills fall.
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "streams.h"
#include "vxapi.h"

namespace vx::detail {
namespace {

constexpr int kReaders = 20;
constexpr size_t kBufferSize = 32000;
constexpr LONG kRefillSize = 30720;

constexpr unsigned char kLf = 10;
constexpr unsigned char kCr = 13;
constexpr unsigned char kCtrlZ = 26;

struct BFileSlot {
  SHORT InUse;
  BFILE* Reader;
};

// The open readers; a slot is taken only once its reader is fully open.
constinit BFileSlot BFileTable[kReaders] = {};

enum class Refill { kFilled, kEnd, kFailed };

Refill RefillBuffer(BFILE* reader) {
  if (reader->FilePosition >= reader->FileLength) return Refill::kEnd;
  LONG size = reader->FileLength - reader->FilePosition;
  if (size > kRefillSize) size = kRefillSize;
  reader->BytesLeft = 0;
  if (!reader->StreamOpen) return Refill::kFailed;
  if (fsread(reader->Buffer, static_cast<USHORT>(size), 1, reader->Stream) != 1) {
    // A short read moved the stream past what it got; the next attempt reads the same chunk.
    fseeko(reader->Stream, reader->FilePosition, SEEK_SET);
    return Refill::kFailed;
  }
  reader->Next = reader->Buffer;
  reader->BytesLeft = static_cast<SHORT>(size);
  reader->FilePosition += size;
  return Refill::kFilled;
}

// Everything but the plain case of bgetc: an empty buffer, carried CRs, a CR, a Ctrl-Z.
SHORT NextCharacter(BFILE* reader) {
  if (reader->CarriedCRs > 0) {
    --reader->CarriedCRs;
    if (reader->CarriedDecided) return kCr;
    // The first CR of a run whose end a failed refill kept us from seeing: look ahead again.
  } else {
    if (reader->BytesLeft == 0 && RefillBuffer(reader) != Refill::kFilled) return -1;
    const unsigned char byte = static_cast<unsigned char>(*reader->Next);
    if (byte == kCtrlZ) {
      // The text ends here for good.
      reader->BytesLeft = 0;
      reader->FilePosition = reader->FileLength;
      return -1;
    }
    ++reader->Next;
    --reader->BytesLeft;
    if (byte != kCr) return byte;
  }

  // A CR: take the rest of its run, refilling as often as it takes, up to what ends it.
  for (;;) {
    const char* end = reader->Next + reader->BytesLeft;
    const char* scan = reader->Next;
    while (scan < end && static_cast<unsigned char>(*scan) == kCr) ++scan;
    const LONG run = static_cast<LONG>(scan - reader->Next);
    reader->CarriedCRs += run;
    reader->Next = const_cast<char*>(scan);
    reader->BytesLeft = static_cast<SHORT>(end - scan);
    if (scan < end) {
      if (static_cast<unsigned char>(*scan) == kLf) {
        ++reader->Next;
        --reader->BytesLeft;
        reader->CarriedCRs = 0;
        return kLf;
      }
      reader->CarriedDecided = 1;
      return kCr;
    }
    switch (RefillBuffer(reader)) {
      case Refill::kFilled:
        break;
      case Refill::kEnd:
        reader->CarriedDecided = 1;
        return kCr;
      case Refill::kFailed:
        // Returned as CR; the next call looks ahead again from the CRs carried so far.
        reader->CarriedDecided = 0;
        return kCr;
    }
  }
}

// The offset of the first LF, CR or Ctrl-Z in [text, text + size), or size. Sixteen bytes at a
// time where the processor has SSE2, then eight at a time: a byte equal to v leaves a zero byte in
// word ^ (v * kOnes), and the lowest byte that the zero-byte test flags is always a true one.
size_t FindSpecial(const char* text, size_t size) {
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8(static_cast<char>(kLf));
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  const __m128i ctrlZ = _mm_set1_epi8(static_cast<char>(kCtrlZ));
  for (; at + 16 <= size; at += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, cr)),
                     _mm_cmpeq_epi8(chunk, ctrlZ));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask) return at + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  auto zeros = [](uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, text + at, 8);
    uint64_t found =
        zeros(word ^ (kOnes * kLf)) | zeros(word ^ (kOnes * kCr)) | zeros(word ^ (kOnes * kCtrlZ));
    if (found) return at + static_cast<size_t>(__builtin_ctzll(found) >> 3);
  }
  for (; at < size; ++at) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte == kLf || byte == kCr || byte == kCtrlZ) return at;
  }
  return size;
}

void Release(BFILE* reader) {
  if (reader->StreamOpen) std::fclose(reader->Stream);  // clears StreamOpen
  delete[] reader->Buffer;
  delete reader;
}

}  // namespace
}  // namespace vx::detail

using vx::detail::BFileTable;

BFILE* bopen(const char* path) {
  int slot = 0;
  while (slot < vx::detail::kReaders && BFileTable[slot].InUse) ++slot;
  if (slot == vx::detail::kReaders) return nullptr;

  BFILE* reader = new (std::nothrow) BFILE{};
  if (reader == nullptr) return nullptr;
  reader->Stream = fsopen(path, "rb", SH_DENYNO);
  if (reader->Stream == nullptr) {
    delete reader;
    return nullptr;
  }
  reader->Buffer = new (std::nothrow) char[vx::detail::kBufferSize];
  if (reader->Buffer == nullptr) {
    std::fclose(reader->Stream);
    delete reader;
    return nullptr;
  }
  // The exit hook closes the library's streams, readers' among them; the flag tells us.
  reader->StreamOpen = 1;
  vx::detail::AdoptStream(reader->Stream, &reader->StreamOpen);
  reader->Next = reader->Buffer;
  reader->BytesLeft = 0;
  reader->FilePosition = 0;
  reader->FileLength = VxFileLength(reader->Stream);
  reader->CarriedCRs = 0;
  reader->CarriedDecided = 0;

  BFileTable[slot] = {1, reader};
  return reader;
}

SHORT bgetc(BFILE* reader) {
  if (reader == nullptr) return -1;
  if (reader->BytesLeft > 0 && reader->CarriedCRs == 0) {
    const unsigned char byte = static_cast<unsigned char>(*reader->Next);
    if (byte != vx::detail::kCr && byte != vx::detail::kCtrlZ) {
      ++reader->Next;
      --reader->BytesLeft;
      return byte;
    }
  }
  return vx::detail::NextCharacter(reader);
}

char* bgets(char* buffer, SHORT n, BFILE* reader) {
  if (n < 1 || reader == nullptr) return nullptr;
  const size_t limit = static_cast<size_t>(n - 1);
  size_t stored = 0;
  bool ended = false;
  while (stored < limit) {
    // Plain bytes are copied straight from the buffer up to the next LF, CR or Ctrl-Z; what
    // needs translating goes through the same steps as bgetc.
    if (reader->CarriedCRs == 0 && reader->BytesLeft > 0) {
      size_t span = static_cast<size_t>(reader->BytesLeft);
      if (span > limit - stored) span = limit - stored;
      const size_t plain = vx::detail::FindSpecial(reader->Next, span);
      std::memcpy(buffer + stored, reader->Next, plain);
      stored += plain;
      reader->Next += plain;
      reader->BytesLeft = static_cast<SHORT>(reader->BytesLeft - plain);
      if (plain == span) continue;
      // A LF, or a CR LF wholly inside the buffer, ends the line here.
      const unsigned char special = static_cast<unsigned char>(*reader->Next);
      int lineEnd = 0;
      if (special == vx::detail::kLf) {
        lineEnd = 1;
      } else if (special == vx::detail::kCr && reader->BytesLeft > 1 &&
                 static_cast<unsigned char>(reader->Next[1]) == vx::detail::kLf) {
        lineEnd = 2;
      }
      if (lineEnd) {
        reader->Next += lineEnd;
        reader->BytesLeft = static_cast<SHORT>(reader->BytesLeft - lineEnd);
        buffer[stored++] = '\n';
        break;
      }
    }
    const SHORT ch = vx::detail::NextCharacter(reader);
    if (ch < 0) {
      ended = true;
      break;
    }
    buffer[stored++] = static_cast<char>(ch);
    if (ch == vx::detail::kLf) break;
  }
  if (ended && stored == 0) return nullptr;
  buffer[stored] = '\0';
  return buffer;
}

void bclose(BFILE* reader) {
  if (reader == nullptr) return;
  for (auto& slot : BFileTable) {
    if (slot.InUse && slot.Reader == reader) {
      slot.InUse = 0;
      break;
    }
  }
  vx::detail::Release(reader);
}

void bcloseall(void) {
  for (auto& slot : BFileTable) {
    if (!slot.InUse) continue;
    slot.InUse = 0;
    vx::detail::Release(slot.Reader);
  }
}
