// A process whose readers open for reading only (vx::OpenReadersForReadingOnly), as a status
// server's: its record locks are read locks, which leave other readers be and keep only writers
// out, and it never holds anything another node would see as a write lock.
#include "platform/platform.h"
#include "streams.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

using ReadersOnlyTest = vxtest::BoardTest;

// 0 when all went as expected, else the number of the first step that did not.
int ReadUnderAnotherReader(const std::string& path, bool readersOnly) {
  if (readersOnly) vx::OpenReadersForReadingOnly();
  FILE* reader = fsopen(path.c_str(), "rb", SH_DENYNO);
  FILE* other = fsopen(path.c_str(), "rb", SH_DENYNO);
  FILE* writer = fsopen(path.c_str(), "r+b", SH_DENYNO);
  if (!reader || !other || !writer) return 1;
  vx::platform::OpenFile readerFile, otherFile, writerFile;
  if (!vx::detail::StreamDescriptor(reader, &readerFile) ||
      !vx::detail::StreamDescriptor(other, &otherFile) ||
      !vx::detail::StreamDescriptor(writer, &writerFile)) {
    return 2;
  }
  // A stream that writes keeps its descriptor for writing either way.
  if (readerFile.writable == readersOnly || otherFile.writable == readersOnly ||
      !writerFile.writable) {
    return 3;
  }
  // Another reader of this process holds bytes 0-99 (a read lock only when readers only read).
  if (!vx::platform::TryLock(otherFile, 0, 100)) return 4;
  char buffer[10];
  vxtest::gSleeps = 0;
  const bool read = fsread(buffer, 10, 1, reader) == 1;
  const int sleepsToRead = vxtest::gSleeps;
  vxtest::gSleeps = 0;
  const bool written = fswrite("0123456789", 10, 1, writer) == 1;
  const int sleepsToWrite = vxtest::gSleeps;
  if (readersOnly) {
    // The two readers' locks share the bytes; the writer waits out its attempts.
    if (!read || sleepsToRead != 0) return 5;
    if (written || sleepsToWrite != 60) return 6;
  } else {
    // Every lock is exclusive: the reader is kept out as well.
    if (read || sleepsToRead != 60) return 7;
  }
  return 0;
}

TEST_F(ReadersOnlyTest, ReadersTakeReadLocksThatKeepOnlyWritersOut) {
  WriteFile("REC.DAT", std::string(300, 'a'));
  const std::string path = BoardPath("REC.DAT");
  EXPECT_EQ(vxtest::RunInChild([&] { return ReadUnderAnotherReader(path, true); }), 0);
  // Without the switch, on a file its owner may write: exclusive locks all round.
  EXPECT_EQ(vxtest::RunInChild([&] { return ReadUnderAnotherReader(path, false); }), 0);
}

}  // namespace
