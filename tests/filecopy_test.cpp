// The locked file copy: blocks, contents, the last-write time, and files it must leave alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/board.h"

namespace {

// Runs VxCopyFile on real files in a test board directory and checks what it leaves behind. The
// first test swaps the pread and pwrite entries of the system-call table for counting wrappers, so
// the transfer sizes can be compared with the expected split into blocks. The others set up a
// missing source, a destination that is the source itself, a locked byte range and a destination
// opened deny-write. The sleep counter shows whether the copy decided at once or used up its
// waits.
constexpr size_t kBlock = 61440;

// Sizes of the transfers the copy makes, through the platform's system-call table.
std::vector<unsigned long long> gReads;
std::vector<unsigned long long> gWrites;
vx::platform::Syscalls gSaved;

long long CountingPread(int fd, void* buffer, unsigned long long count, long long offset) {
  gReads.push_back(count);
  return gSaved.pread(fd, buffer, count, offset);
}
long long CountingPwrite(int fd, const void* buffer, unsigned long long count, long long offset) {
  gWrites.push_back(count);
  return gSaved.pwrite(fd, buffer, count, offset);
}

struct timespec ModifiedTime(const std::string& path) {
  struct stat status = {};
  stat(path.c_str(), &status);
  return status.st_mtim;
}

// Nanoseconds count too, so a copy that kept only whole seconds would fail.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class CopyTest : public vxtest::BoardTest {
 protected:
  // A source of `size` bytes, every block different, last written at a time with nanoseconds.
  void WriteSource(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
      // The byte comes from the top of the state because the low eight bits of this generator
      // repeat every 256 steps. 61440 is a multiple of 256, so low bytes would make all blocks
      // equal and hide a block copied to the wrong place.
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 24);
    }
    WriteFile("SOURCE.BIN", bytes);
    // Set after the write, which would itself move the last-write time.
    SetTime("SOURCE.BIN", 1234567890, 123456789);
  }

  void SetTime(const std::string& relative, time_t seconds, long nanoseconds) {
    // UTIME_OMIT leaves the access time as it is; only the second entry, the last-write time,
    // changes.
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, HostPath(relative).c_str(), times, 0), 0);
  }

  std::string Source() const { return BoardPath("SOURCE.BIN"); }
  std::string Copy() const { return BoardPath("COPY.BIN"); }
};

TEST_F(CopyTest, CopiesInWholeBlocksAndKeepsTheTime) {
  const size_t sizes[] = {0, 1, kBlock, kBlock + 1, 2 * kBlock + 1000};
  for (size_t size : sizes) {
    SCOPED_TRACE("source of " + std::to_string(size) + " bytes");
    WriteSource(size);
    // Longer than the largest source (three blocks against two and 1000 bytes), so old bytes left
    // past the new end would show up in the comparison.
    WriteFile("COPY.BIN", std::string(3 * kBlock, 'o'));  // emptied by the copy
    gReads.clear();
    gWrites.clear();
    // Saved before the wrappers go in, since they forward through gSaved; saved afterwards, they
    // would call themselves.
    gSaved = vx::platform::Os();
    vx::platform::Os().pread = CountingPread;
    vx::platform::Os().pwrite = CountingPwrite;
    VxCopyFile(Source().c_str(), Copy().c_str());
    vx::platform::Os() = gSaved;

    // For 2 * kBlock + 1000 this gives 61440, 61440, 1000. Size 0 gives an empty list and kBlock a
    // single entry, so an extra read to find the end would fail the test.
    std::vector<unsigned long long> blocks(size / kBlock, kBlock);
    if (size % kBlock) blocks.push_back(size % kBlock);
    EXPECT_EQ(gReads, blocks);
    EXPECT_EQ(gWrites, blocks);
    EXPECT_EQ(ReadFile("COPY.BIN"), ReadFile("SOURCE.BIN"));
    EXPECT_TRUE(SameTime(ModifiedTime(HostPath("COPY.BIN")), {1234567890, 123456789}));
    EXPECT_TRUE(SameTime(ModifiedTime(HostPath("SOURCE.BIN")), {1234567890, 123456789}));
  }
  EXPECT_EQ(vxtest::gSleeps, 0);
}

TEST_F(CopyTest, AMissingSourceTouchesNothing) {
  VxCopyFile(Source().c_str(), Copy().c_str());
  EXPECT_FALSE(FileExists("COPY.BIN"));
  WriteFile("COPY.BIN", "keep");
  VxCopyFile(Source().c_str(), Copy().c_str());
  EXPECT_EQ(ReadFile("COPY.BIN"), "keep");
  EXPECT_EQ(vxtest::gSleeps, 0);
}

TEST_F(CopyTest, TheSourceUnderAnotherNameIsLeftAlone) {
  WriteSource(kBlock + 7);
  const std::string contents = ReadFile("SOURCE.BIN");
  // Both names now lead to the same data, so emptying the destination would destroy the source.
  ASSERT_EQ(link(HostPath("SOURCE.BIN").c_str(), HostPath("LINK.BIN").c_str()), 0);
  setenv("VX_DRIVE_X", root_.c_str(), 1);
  const std::string others[] = {
      BoardPath("source.bin"),    // another letter case
      BoardPath("\\SOURCE.BIN"),  // a doubled separator
      BoardPath("LINK.BIN"),      // a hard link
      "X:\\Source.Bin",           // through a drive mapping
  };
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    VxCopyFile(Source().c_str(), other.c_str());
    EXPECT_EQ(ReadFile("SOURCE.BIN"), contents);
    EXPECT_TRUE(SameTime(ModifiedTime(HostPath("SOURCE.BIN")), {1234567890, 123456789}));
    // At once: not after waiting out its own deny-write open.
    EXPECT_EQ(vxtest::gSleeps, 0);
  }
  unsetenv("VX_DRIVE_X");
}

TEST_F(CopyTest, ABlockThatCannotBeLockedEndsTheCopyWithWhatWasWritten) {
  WriteSource(2 * kBlock + 10);
  const std::string contents = ReadFile("SOURCE.BIN");
  vx::platform::OpenFile other;
  ASSERT_EQ(vx::platform::Open(Source().c_str(), {}, &other), vx::platform::Status::kOk);
  // Byte 61445 alone is locked, which leaves the first block, bytes 0 to 61439, free to copy.
  ASSERT_TRUE(vx::platform::TryLock(other, kBlock + 5, 1));  // inside the second block
  VxCopyFile(Source().c_str(), Copy().c_str());
  vx::platform::Close(other.fd);

  EXPECT_EQ(vxtest::gSleeps, 60);
  EXPECT_EQ(ReadFile("COPY.BIN"), contents.substr(0, kBlock));
  // A copy cut short does not get the source's time.
  EXPECT_FALSE(SameTime(ModifiedTime(HostPath("COPY.BIN")), {1234567890, 123456789}));
  EXPECT_EQ(ReadFile("SOURCE.BIN"), contents);
}

TEST_F(CopyTest, ADestinationHeldDenyWriteIsNotWritten) {
  WriteSource(100);
  WriteFile("COPY.BIN", "held");
  FILE* holder = fsopen(Copy().c_str(), "rb", SH_DENYWR);
  ASSERT_NE(holder, nullptr);
  VxCopyFile(Source().c_str(), Copy().c_str());
  EXPECT_EQ(vxtest::gSleeps, 60);
  EXPECT_EQ(ReadFile("COPY.BIN"), "held");
  // The source was closed again: it can be opened for writing.
  FILE* writer = fsopen(Source().c_str(), "r+b", SH_DENYWR);
  EXPECT_NE(writer, nullptr);
}

}  // namespace
