// What the fuzz targets over the board's files share: a scratch board of their own, files written
// and read back as bytes, and a library started afresh for every input.
//
// Each target runs in one process for millions of inputs, so nothing may end the process: a
// fatal error of the library (VxErrorRoutine) is turned into an exception that the target catches,
// and no wait may happen, since nothing else holds a lock on the scratch files.
#ifndef VXAPI_FUZZ_FUZZ_SUPPORT_H_
#define VXAPI_FUZZ_FUZZ_SUPPORT_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vxapi.h"

namespace vxfuzz {

// Thrown by the fatal-error handler the targets install, with the message it was given.
struct FatalError {
  std::string message;
};

// Reads the fuzzer's input from the front.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t Long() { return Word() | static_cast<uint32_t>(Word()) << 16; }
  // The next `count` bytes, or as many as are left.
  std::string Bytes(size_t count) {
    if (count > size_ - at_) count = size_ - at_;
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return bytes;
  }
  // Bytes up to the next NUL (which is taken), at most `most`.
  std::string Text(size_t most) {
    std::string text;
    while (at_ < size_ && text.size() < most) {
      const char c = static_cast<char>(data_[at_++]);
      if (c == '\0') break;
      text += c;
    }
    return text;
  }
  std::string Rest() { return Bytes(size_ - at_); }
  size_t Left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void Check(bool holds, const char* what) {
  if (!holds) Fail(what);
}

// A scratch directory on a memory file system when there is one (TMPDIR, else /dev/shm, else
// /tmp), made once per process.
std::string ScratchDirectory();

void WriteFile(const std::string& path, const std::string& bytes);
// The file's bytes; `exists` false (and "") when there is none.
std::string ReadFile(const std::string& path, bool* exists = nullptr);
void RemoveFile(const std::string& path);

// Closes every global object and every stream the library opened, and puts the library's globals
// back as they are at start, with file sharing on, the fatal-error handler throwing FatalError
// and the sleep routine aborting.
void ResetLibrary();

// The board for the targets that open the board's files: node 1's main directory, with MWORK and
// NWORK, mapped as drive F: (VX_DRIVE_F). Returns its host path; made once per process.
const std::string& BoardDirectory();

}  // namespace vxfuzz

#endif  // VXAPI_FUZZ_FUZZ_SUPPORT_H_
