// Fuzzes the buffered text reader against a plain statement of its rule.
//
// Each input becomes a file that is read back three times, with bgetc alone, with bgets alone and
// with a mix of both; every character and every piece must match what the rule gives for the
// file's bytes:
//  - the text ends at the first Ctrl-Z or at the end of the file;
//  - a run of CRs followed by LF reads as one LF;
//  - every other byte, every other CR among them, reads as itself.
// bgets hands the text out in pieces of at most n - 1 characters, each ending after a LF.
//
// Input layout: inputs of 4 bytes or more start with a header that lets short inputs reach the
// refill boundaries and runs longer than the reader's buffer:
//   byte 0       filler byte: bit 0 set → CR, else bit 1 set → LF, else 'x';
//                bits 2-7 pick the piece size of the bgets pass
//   bytes 1, 2   how many filler bytes come first: a 16-bit little-endian value v; when its top
//                bit is clear, v % 256 (small files, many runs a second), otherwise
//                30464 + (v & 0x7fff) (from just before the first refill boundary up to past
//                the second, and runs of CRs longer than the buffer)
//   byte 3       steers the mixed pass
//   the rest     the file's bytes after the filler
// Shorter inputs are the file's bytes as they are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vxapi.h"

namespace {

std::string gPath;

void NoSleep(unsigned) {
  // Nothing else holds a lock on the fuzzer's file, so no refill may ever have to wait.
  std::fprintf(stderr, "a refill waited for a lock\n");
  std::abort();
}

void Setup() {
  if (!gPath.empty()) return;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vxfuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  gPath = pattern + "/input.txt";
  VxCheckForShareExe();  // every refill takes its lock, as on a board
  VxSleepRoutine = NoSleep;
}

[[noreturn]] void Mismatch(const char* pass, size_t at, const std::string& expected,
                           const std::string& got) {
  std::fprintf(stderr, "%s: mismatch at character %zu: expected %zu bytes, got %zu bytes\n", pass,
               at, expected.size(), got.size());
  auto dump = [](const char* label, const std::string& bytes) {
    std::fprintf(stderr, "  %s:", label);
    for (size_t i = 0; i < bytes.size() && i < 64; ++i) {
      std::fprintf(stderr, " %02x", static_cast<unsigned char>(bytes[i]));
    }
    std::fprintf(stderr, "%s\n", bytes.size() > 64 ? " ..." : "");
  };
  dump("expected", expected);
  dump("got     ", got);
  std::abort();
}

std::string Translate(const std::string& bytes) {
  const std::string text = bytes.substr(0, bytes.find('\x1a'));
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\r') {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') {
      out += '\n';
      i = end + 1;
    } else {
      out.append(end - i, '\r');
      i = end;
    }
  }
  return out;
}

// The piece bgets must return at `cursor` with room for n - 1 characters.
std::string Piece(const std::string& text, size_t cursor, size_t n) {
  std::string piece;
  while (piece.size() + 1 < n && cursor < text.size()) {
    piece += text[cursor++];
    if (piece.back() == '\n') break;
  }
  return piece;
}

BFILE* Open() {
  BFILE* reader = bopen(gPath.c_str());
  if (reader == nullptr) {
    std::fprintf(stderr, "bopen failed\n");
    std::abort();
  }
  return reader;
}

// One bgets call checked against the rule; moves `cursor` past the piece. The buffer has exactly
// n bytes, so the address sanitizer sees any store past them.
void CheckGets(BFILE* reader, const std::string& text, size_t* cursor, SHORT n, const char* pass) {
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(n)]);
  const size_t marked = n < 16 ? static_cast<size_t>(n) : 16;
  std::memset(buffer.get(), '#', marked);
  const std::string expected = Piece(text, *cursor, static_cast<size_t>(n));
  char* got = bgets(buffer.get(), n, reader);
  if (expected.empty() && n > 1) {
    // The text has ended: null, and the buffer as it was.
    if (got != nullptr) Mismatch(pass, *cursor, "(null)", std::string(got, std::strlen(got)));
    if (std::string(buffer.get(), marked) != std::string(marked, '#')) {
      Mismatch(pass, *cursor, "untouched buffer", std::string(buffer.get(), marked));
    }
    return;
  }
  if (got != buffer.get()) Mismatch(pass, *cursor, expected, "(null or another pointer)");
  const std::string stored(buffer.get(), expected.size() + 1);
  if (stored != expected + '\0') Mismatch(pass, *cursor, expected + '\0', stored);
  *cursor += expected.size();
}

void CheckGetc(BFILE* reader, const std::string& text, size_t* cursor, const char* pass) {
  const SHORT got = bgetc(reader);
  const SHORT expected =
      *cursor < text.size() ? static_cast<unsigned char>(text[*cursor]) : SHORT{-1};
  if (got != expected) {
    Mismatch(pass, *cursor, std::string(1, static_cast<char>(expected)),
             got < 0 ? "(end)" : std::string(1, static_cast<char>(got)));
  }
  if (got >= 0) ++*cursor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  std::string bytes;
  SHORT piece = 80;
  uint8_t steer = 0x5a;
  if (size >= 4) {
    const char filler = (data[0] & 1) ? '\r' : (data[0] & 2) ? '\n' : 'x';
    const unsigned value = data[1] | data[2] << 8;
    const size_t filled = (value & 0x8000) ? 30464 + (value & 0x7fff) : value % 256;
    bytes.assign(filled, filler);
    static const SHORT kPieces[] = {1, 2, 3, 4, 5, 8, 80, 4096, 30719, 30720, 30721, 32767};
    piece = kPieces[(data[0] >> 2) % (sizeof kPieces / sizeof kPieces[0])];
    steer = data[3];
    bytes.append(reinterpret_cast<const char*>(data) + 4, size - 4);
  } else {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  }

  FILE* file = std::fopen(gPath.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::perror("writing the input file");
    std::abort();
  }
  const std::string text = Translate(bytes);

  // bgetc alone; the end lasts.
  BFILE* reader = Open();
  size_t cursor = 0;
  while (cursor < text.size()) CheckGetc(reader, text, &cursor, "bgetc");
  CheckGetc(reader, text, &cursor, "bgetc at the end");
  CheckGetc(reader, text, &cursor, "bgetc at the end");
  bclose(reader);

  // bgets alone (pieces of one size); n 1 reads nothing, so it is checked only once.
  reader = Open();
  cursor = 0;
  if (piece == 1) {
    CheckGets(reader, text, &cursor, piece, "bgets n 1");
    piece = 80;
  }
  while (cursor < text.size()) CheckGets(reader, text, &cursor, piece, "bgets");
  CheckGets(reader, text, &cursor, piece, "bgets at the end");
  bclose(reader);

  // Both mixed, steered by the input: each step a bgetc or a bgets of a size of its own.
  reader = Open();
  cursor = 0;
  uint32_t state = steer | 0x100u;
  for (;;) {
    state = state * 1103515245u + 12345u;
    const unsigned choice = state >> 16;
    const bool atEnd = cursor >= text.size();
    if (choice & 1) {
      CheckGetc(reader, text, &cursor, "mixed bgetc");
    } else {
      static const SHORT kSizes[] = {1, 2, 3, 7, 16, 100, 30720};
      CheckGets(reader, text, &cursor, kSizes[(choice >> 1) % 7], "mixed bgets");
    }
    if (atEnd) break;
  }
  bclose(reader);
  return 0;
}
