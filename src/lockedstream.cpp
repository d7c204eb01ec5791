// Whole-file-locked stream operations and the length of an open stream.
//
// Each operation measures the file, locks all of it for the one standard stream call it makes, and
// unlocks. They work on any stream with a descriptor behind it: the library's own (unbuffered) and
// a caller's plain stdio stream alike. A caller's stream may buffer output, so the output
// operations flush it before the unlock; otherwise another node could take its lock and read the
// file before our bytes were in it.
#include <cstdarg>

#include "failure.h"
#include "holds.h"
#include "platform/platform.h"
#include "streams.h"
#include "vxapi.h"
#include "waits.h"

LONG VxFileLength(FILE* stream) {
  // The seeks also write out buffered output and drop buffered input, so what the locked call
  // reads next comes from the file.
  long position = std::ftell(stream);
  std::fseek(stream, 0, SEEK_END);
  long length = std::ftell(stream);
  std::fseek(stream, position, SEEK_SET);
  return static_cast<LONG>(length);
}

namespace vx::detail {
namespace {

// What a whole-file operation locks: for reading, the bytes [0, L) of the stream's file as it
// measures at the start; for writing, every byte a file can hold below the sharing markers, so
// that the lock covers what the call writes past the old end (an empty file included) and nodes
// adding lines to one file at once keep every line. Held from Take() until destruction.
class WholeFileLock {
 public:
  WholeFileLock(FILE* stream, bool output)
      : stream_(stream), length_(VxFileLength(stream)), output_(output) {}

  // False when the lock could not be had within the retries. An empty file is never locked for
  // reading; nor is a stream that cannot be measured (a pipe, say), which no other node can share.
  bool Take() {
    if (!IsShare || length_ < 0 || (length_ == 0 && !output_)) return true;
    if (!StreamDescriptor(stream_, &file_)) {
      RecordFailure(FailureKind::kFailed, "lock", nullptr, EBADF);
      return false;
    }
    locked_ = output_ ? kAllBytes : length_;
    held_ = LockRange(file_, 0, locked_, StreamPath(stream_));
    if (!held_) RecordPathFailure(FailureKind::kBusy, "lock", StreamPath(stream_), 0, 0, locked_);
    return held_;
  }

  // Output the call left in a caller's stdio buffer goes to the file while the lock still stands.
  void FlushOutput() { std::fflush(stream_); }

  ~WholeFileLock() {
    if (held_) ReleaseRange(stream_, file_, 0, locked_);
  }

  WholeFileLock(const WholeFileLock&) = delete;
  WholeFileLock& operator=(const WholeFileLock&) = delete;

 private:
  // Every offset a record file can reach lies below the sharing markers at 2^62.
  static constexpr int64_t kAllBytes = int64_t{1} << 62;

  FILE* stream_;
  LONG length_;
  bool output_;
  int64_t locked_ = 0;
  platform::OpenFile file_;
  bool held_ = false;
};

}  // namespace
}  // namespace vx::detail

using vx::detail::WholeFileLock;

SHORT fsgetc(FILE* stream) {
  WholeFileLock lock(stream, false);
  if (!lock.Take()) return -1;
  return static_cast<SHORT>(std::fgetc(stream));
}

SHORT fsputc(SHORT ch, FILE* stream) {
  WholeFileLock lock(stream, true);
  if (!lock.Take()) return -1;
  int result = std::fputc(ch, stream);
  lock.FlushOutput();
  return static_cast<SHORT>(result);
}

char* fsgets(char* buffer, SHORT size, FILE* stream) {
  WholeFileLock lock(stream, false);
  if (!lock.Take()) return nullptr;
  return std::fgets(buffer, size, stream);
}

SHORT fsputs(const char* text, FILE* stream) {
  WholeFileLock lock(stream, true);
  if (!lock.Take()) return -1;
  int result = std::fputs(text, stream);
  lock.FlushOutput();
  return static_cast<SHORT>(result);
}

SHORT fsprintf(FILE* stream, const char* format, ...) {
  WholeFileLock lock(stream, true);
  if (!lock.Take()) return -1;
  va_list arguments;
  va_start(arguments, format);
  int result = std::vfprintf(stream, format, arguments);
  va_end(arguments);
  lock.FlushOutput();
  return static_cast<SHORT>(result);
}

char* fsgetstring(char* buffer, SHORT max, FILE* stream) {
  buffer[0] = '\0';
  WholeFileLock lock(stream, false);
  if (!lock.Take()) return buffer;
  const USHORT limit = static_cast<USHORT>(max);
  USHORT stored = 0;
  while (stored < limit) {
    int ch = std::fgetc(stream);
    // The end of the file ends the string as a NUL would; nothing of the end-of-file value is
    // stored.
    if (ch == EOF) break;
    buffer[stored] = static_cast<char>(ch);
    if (ch == '\0') break;
    buffer[++stored] = '\0';
  }
  return buffer + stored;
}
