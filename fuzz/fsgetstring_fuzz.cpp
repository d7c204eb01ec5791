// Fuzzes fsgetstring against a plain statement of what it reads.
//
// From the stream's position, it stores bytes up to and including the first NUL (which ends the
// string), the end of the file (which ends it too), or `max` characters, whichever comes first;
// it returns a pointer to the NUL ending the string and leaves the stream just behind the last
// byte it took (the NUL read from the file included). The buffer has exactly max + 1 bytes, on the
// heap, so a byte stored past it is caught.
//
// Input: max (16 bits, little-endian; negative values count as large unsigned ones), the starting
// position (16 bits, taken modulo the file's length plus one), how many strings to read in a row
// (byte, 1 to 4), then the file's bytes.
#include <memory>
#include <string>

#include "fuzz_support.h"

namespace {

const std::string& Path() {
  static const std::string path = [] {
    vxfuzz::ResetLibrary();
    return vxfuzz::ScratchDirectory() + "/STRINGS.DAT";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = Path();
  vxfuzz::Input input(data, size);
  const SHORT max = static_cast<SHORT>(input.Word());
  const uint16_t start = input.Word();
  const int reads = 1 + input.Byte() % 4;
  const std::string file = input.Rest();
  vxfuzz::WriteFile(path, file);

  FILE* stream = fsopen(path.c_str(), "rb", SH_DENYNO);
  vxfuzz::Check(stream != nullptr, "fsopen of the input file");
  size_t position = start % (file.size() + 1);
  vxfuzz::Check(std::fseek(stream, static_cast<long>(position), SEEK_SET) == 0, "fseek");

  // A buffer of max + 1 bytes: at most 65536 for the largest unsigned max.
  const size_t limit = static_cast<USHORT>(max);
  for (int read = 0; read < reads; ++read) {
    std::unique_ptr<char[]> buffer(new char[limit + 1]);
    char* end = fsgetstring(buffer.get(), max, stream);

    std::string expected;
    size_t next = position;
    while (expected.size() < limit && next < file.size()) {
      const char c = file[next++];
      if (c == '\0') break;
      expected += c;
    }
    vxfuzz::Check(end == buffer.get() + expected.size(), "the result points at the string's end");
    vxfuzz::Check(*end == '\0', "the string is ended by a NUL");
    vxfuzz::Check(std::string(buffer.get(), expected.size()) == expected, "the bytes stored");
    vxfuzz::Check(std::ftell(stream) == static_cast<long>(next), "where the stream is left");
    position = next;
  }
  std::fclose(stream);
  return 0;
}
