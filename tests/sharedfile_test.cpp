// Shared-mode opens and locked transfers: fsopen, fsread, fswrite, VxMakePathName, VxFileExist.
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "streams.h"
#include "support/board.h"
#include "vxapi.h"
#include "vxapi/mend.h"

namespace {

using SharedFileTest = vxtest::BoardTest;

// A backslash is added unless the directory already ends in one. An empty directory gets one too,
// so the result then starts at the root.
TEST(MakePathName, JoinsWithExactlyOneBackslash) {
  struct Case {
    const char* directory;
    const char* name;
    const char* expected;
  } cases[] = {
      {"C:\\BBS", "SYSDAT1.DAT", "C:\\BBS\\SYSDAT1.DAT"},
      {"C:\\BBS\\", "SYSDAT1.DAT", "C:\\BBS\\SYSDAT1.DAT"},
      {"", "SYSDAT1.DAT", "\\SYSDAT1.DAT"},
      {"C:", "SYSDAT1.DAT", "C:\\SYSDAT1.DAT"},
      {"C:\\100%s%d", "X", "C:\\100%s%d\\X"},  // copied, never read as a format
  };
  for (const Case& c : cases) {
    // Room for 80 characters and the terminating null.
    char dest[81];
    EXPECT_EQ(VxMakePathName(dest, c.directory, c.name), dest);
    EXPECT_STREQ(dest, c.expected);
  }
}

// The longest result is 80 characters. One that would be longer leaves dest an empty string, so a
// caller has to check for that before using the path.
TEST(MakePathName, APathThatDoesNotFitIsNeverCutIntoAnotherName) {
  char dest[81];
  std::string directory(70, 'D');
  // 70 for the directory, 1 for the backslash and 11 for the name make 82.
  VxMakePathName(dest, directory.c_str(), "SYSDAT1.DAT");  // 82 characters
  EXPECT_STREQ(dest, "");
  VxMakePathName(dest, std::string(68, 'D').c_str(), "SYSDAT1.DAT");  // exactly 80
  EXPECT_EQ(std::strlen(dest), 80u);
}

TEST_F(SharedFileTest, FileExistIsTrueForFilesAndDirectories) {
  WriteFile("A.DAT", "");
  EXPECT_EQ(VxFileExist(BoardPath("a.dat").c_str()), 1);
  EXPECT_EQ(VxFileExist(BoardPath("MWORK").c_str()), 1);
  EXPECT_EQ(VxFileExist(BoardPath("B.DAT").c_str()), 0);
}

TEST_F(SharedFileTest, AMissingFileFailsAtOnceAndASharingConflictIsWaitedOut) {
  errno = 0;
  EXPECT_EQ(fsopen(BoardPath("NONE.DAT").c_str(), "r+b", SH_DENYNO), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // "w+b" would create a missing file, but not a missing directory, so this fails with ENOENT as
  // well.
  EXPECT_EQ(fsopen(BoardPath("NODIR\\NONE.DAT").c_str(), "w+b", SH_DENYNO), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(vxtest::gSleeps, 0);

  WriteFile("COPY.DAT", "x");
  FILE* holder = fsopen(BoardPath("COPY.DAT").c_str(), "rb", SH_DENYWR);
  ASSERT_NE(holder, nullptr);
  // The new open denies nothing itself; it is refused because "r+b" asks for the write access that
  // the holder denies.
  EXPECT_EQ(fsopen(BoardPath("COPY.DAT").c_str(), "r+b", SH_DENYNO), nullptr);
  EXPECT_EQ(vxtest::gSleeps, 60);
  // 60 sleeps of 1000 milliseconds each, added up by the counting sleep routine without any real
  // waiting.
  EXPECT_EQ(vxtest::gSleptMilliseconds, 60u * 1000u);
  FILE* reader = fsopen(BoardPath("COPY.DAT").c_str(), "rb", SH_DENYNO);
  EXPECT_NE(reader, nullptr);  // reading is still allowed
  fclose(reader);
  fclose(holder);
  EXPECT_EQ(ReadFile("COPY.DAT"), "x");
}

TEST_F(SharedFileTest, AWriteOpenEmptiesTheFileAndAReadOpenNeverCreatesIt) {
  WriteFile("W.DAT", "old");
  FILE* w = fsopen(BoardPath("W.DAT").c_str(), "w+b", SH_DENYNO);
  ASSERT_NE(w, nullptr);
  // Read while the stream is still open, so the file was emptied by the open and not by the close.
  EXPECT_EQ(ReadFile("W.DAT"), "");
  fclose(w);
  EXPECT_EQ(fsopen(BoardPath("R.DAT").c_str(), "rb", SH_DENYNO), nullptr);
  EXPECT_FALSE(FileExists("R.DAT"));
}

// Two separate opens of one 300-byte file stand for two nodes. The tests lock ranges directly
// through other_, the descriptor behind b_, and then transfer through a_, which meets those locks
// although both opens belong to one process.
class LockedTransferTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    WriteFile("REC.DAT", std::string(300, 'a'));
    a_ = fsopen(BoardPath("REC.DAT").c_str(), "r+b", SH_DENYNO);
    b_ = fsopen(BoardPath("REC.DAT").c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    ASSERT_TRUE(vx::detail::StreamDescriptor(b_, &other_));
  }

  FILE* a_ = nullptr;
  FILE* b_ = nullptr;
  vx::platform::OpenFile other_;
};

TEST_F(LockedTransferTest, AHeldRangeMakesTheTransferGiveUpAfterSixtyAttempts) {
  // Locks the single byte at offset 100, the smallest range that can stop a transfer.
  ASSERT_TRUE(vx::platform::TryLock(other_, 100, 1));
  char buffer[100];
  fseek(a_, 50, SEEK_SET);
  EXPECT_EQ(fsread(buffer, 10, 10, a_), 0);  // [50, 150) meets the held byte
  EXPECT_EQ(vxtest::gSleeps, 60);
  EXPECT_EQ(ftell(a_), 50);  // nothing was transferred

  vxtest::gSleeps = 0;
  std::memset(buffer, 'z', sizeof buffer);
  fseek(a_, 101, SEEK_SET);
  EXPECT_EQ(fswrite(buffer, 100, 1, a_), 1);  // [101, 201) does not meet it
  EXPECT_EQ(vxtest::gSleeps, 0);
  EXPECT_EQ(ftell(a_), 201);
  // ReadFile opens the file anew while a_ is still open, so the bytes have left the stream by the
  // time fswrite returns.
  EXPECT_EQ(ReadFile("REC.DAT").substr(101, 100), std::string(100, 'z'));
}

// A sleep routine that ends the waits on its third sleep, as a program's does on Ctrl-C.
void EndWaitsOnThirdSleep(unsigned) {
  // Runs inside the library's wait, between two attempts, and counts in gSleeps just as the usual
  // routine does.
  if (++vxtest::gSleeps == 3) vx::EndWaits(true);
}

TEST_F(LockedTransferTest, EndedWaitsGiveUpAtOnceAndHoldNothing) {
  ASSERT_TRUE(vx::platform::TryLock(other_, 0, 10));
  VxSleepRoutine = EndWaitsOnThirdSleep;
  char buffer[10];
  fseek(a_, 0, SEEK_SET);
  EXPECT_EQ(fsread(buffer, 10, 1, a_), 0);
  EXPECT_EQ(vxtest::gSleeps, 3);
  EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kBusy);
  // While they stay ended, a new wait makes one attempt and no sleep; a free range is had.
  EXPECT_EQ(fsread(buffer, 10, 1, a_), 0);
  EXPECT_EQ(vxtest::gSleeps, 3);
  fseek(a_, 10, SEEK_SET);
  // Bytes [10, 20) lie right after the held [0, 10), so the single attempt succeeds.
  EXPECT_EQ(fsread(buffer, 10, 1, a_), 1);
  // An open kept out by another open's sharing mode gives up at once too.
  FILE* holder = fsopen(BoardPath("REC2.DAT").c_str(), "w+b", SH_DENYWR);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(fsopen(BoardPath("REC2.DAT").c_str(), "r+b", SH_DENYNO), nullptr);
  EXPECT_EQ(vxtest::gSleeps, 3);
  EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kBusy);
  fclose(holder);
  // The ended state lasts until it is taken back, and SetUp does not reset it, so the test must do
  // so itself.
  vx::EndWaits(false);
  EXPECT_FALSE(vx::WaitsEnded());
  // The ended reads left no lock behind: once the other open lets go, it can have them again.
  vx::platform::Unlock(other_, 0, 10);
  // A lock left by a_ on these bytes would make this attempt fail, since it comes from a different
  // open.
  EXPECT_TRUE(vx::platform::TryLock(other_, 0, 10));
  // Given back so that the last read through a_ can lock the same bytes.
  vx::platform::Unlock(other_, 0, 10);
  fseek(a_, 0, SEEK_SET);
  EXPECT_EQ(fsread(buffer, 10, 1, a_), 1);
}

int gNotices = 0;
void CountNotice(const char*, LONG, LONG) {
  ++gNotices;
}

// A read of a whole file under one shared lock waits for a writer's lock as every lock does:
// 60 attempts, a second after each refusal, the wait told once, and an ended wait gives up at once.
TEST_F(LockedTransferTest, AWholeFileReadWaitsOutAWriterAsEveryLockDoes) {
  // Byte 250 lies within the 300 to be read, so this one byte holds up the whole read.
  ASSERT_TRUE(vx::platform::TryLock(other_, 250, 1));
  VxWaitRoutine = CountNotice;
  gNotices = 0;
  // Filled beforehand so that the comparison after the successful read shows the old text
  // replaced, not added to.
  std::string contents = "stale";
  errno = 0;
  EXPECT_FALSE(vx::ReadShared(a_, 300, &contents));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(vxtest::gSleeps, 60);
  EXPECT_EQ(vxtest::gSleptMilliseconds, 60000u);
  EXPECT_EQ(gNotices, 1);

  vxtest::gSleeps = 0;
  vx::EndWaits(true);
  EXPECT_FALSE(vx::ReadShared(a_, 300, &contents));
  EXPECT_EQ(vxtest::gSleeps, 0);
  vx::EndWaits(false);
  VxWaitRoutine = nullptr;

  vx::platform::Unlock(other_, 250, 1);
  ASSERT_TRUE(vx::ReadShared(a_, 300, &contents));
  EXPECT_EQ(contents, std::string(300, 'a'));
  EXPECT_EQ(vxtest::gSleeps, 0);
}

// other_ holds the whole file, so a read that asked for a lock would be refused and sleep. With
// IsShare 0 it succeeds at once; the next SetUp puts IsShare back to 1.
TEST_F(LockedTransferTest, WithoutFileSharingNothingIsLocked) {
  ASSERT_TRUE(vx::platform::TryLock(other_, 0, 300));
  IsShare = 0;
  char buffer[10];
  EXPECT_EQ(fsread(buffer, 10, 1, a_), 1);
  EXPECT_EQ(vxtest::gSleeps, 0);
}

// A size or a count of zero makes the transfer empty. The whole file is held, so any lock request
// would show up as sleeps.
TEST_F(LockedTransferTest, AnEmptyTransferTakesNoLock) {
  ASSERT_TRUE(vx::platform::TryLock(other_, 0, 300));
  char buffer[1];
  EXPECT_EQ(fsread(buffer, 0, 5, a_), 0);
  EXPECT_EQ(fswrite(buffer, 5, 0, a_), 0);
  EXPECT_EQ(vxtest::gSleeps, 0);
}

TEST_F(LockedTransferTest, ARecordRewrittenByAnotherOpenIsReadAnew) {
  char first[10], again[10];
  ASSERT_EQ(fsread(first, 1, 10, a_), 10);  // a stdio stream would now hold more in its buffer
  fseek(b_, 0, SEEK_SET);
  ASSERT_EQ(fswrite("0123456789", 1, 10, b_), 10);
  fseek(a_, 0, SEEK_SET);
  // The bytes must come from the file again, not from what the first read through a_ may have left
  // in memory.
  ASSERT_EQ(fsread(again, 1, 10, a_), 10);
  EXPECT_EQ(std::string(again, 10), "0123456789");
}

TEST_F(LockedTransferTest, WholeItemsAreCountedAtTheEndOfTheFile) {
  char buffer[64];
  fseek(a_, 290, SEEK_SET);
  // 10 / 4 gives two items, yet the two bytes of the incomplete third are consumed as well: the
  // position ends at 300, not 298.
  EXPECT_EQ(fsread(buffer, 4, 16, a_), 2);  // 10 bytes left: two whole items
  EXPECT_EQ(ftell(a_), 300);
}

TEST_F(LockedTransferTest, ATransferRespectsTheStreamsMode) {
  FILE* reader = fsopen(BoardPath("REC.DAT").c_str(), "rb", SH_DENYNO);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(fswrite("x", 1, 1, reader), 0);
  EXPECT_EQ(ReadFile("REC.DAT"), std::string(300, 'a'));
}

// Mixes locked writes with a plain fputs. The text that fputs may still hold in the stream's
// buffer has to reach the file before the next fswrite, or "!" would land ahead of "ZW".
TEST_F(SharedFileTest, AnAppendingStreamWritesAtTheEnd) {
  WriteFile("LOG.TXT", "hello");
  FILE* log = fsopen(BoardPath("LOG.TXT").c_str(), "ab", SH_DENYNO);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(fswrite("XY", 1, 2, log), 2);
  EXPECT_GE(std::fputs("ZW", log), 0);
  EXPECT_EQ(fswrite("!", 1, 1, log), 1);
  EXPECT_EQ(ReadFile("LOG.TXT"), "helloXYZW!");
}

TEST_F(SharedFileTest, AStreamOfTheCallersOwnIsLockedToo) {
  WriteFile("OWN.DAT", std::string(50, 'q'));
  // Opened with the standard fopen and a host path, not through fsopen, yet fsread must still
  // respect the lock held by the other open.
  FILE* own = std::fopen(HostPath("OWN.DAT").c_str(), "r+b");
  ASSERT_NE(own, nullptr);
  FILE* other = fsopen(BoardPath("OWN.DAT").c_str(), "r+b", SH_DENYNO);
  vx::platform::OpenFile held;
  ASSERT_TRUE(vx::detail::StreamDescriptor(other, &held));
  ASSERT_TRUE(vx::platform::TryLock(held, 0, 10));
  char buffer[10];
  EXPECT_EQ(fsread(buffer, 10, 1, own), 0);
  EXPECT_EQ(vxtest::gSleeps, 60);
  std::fseek(own, 20, SEEK_SET);
  EXPECT_EQ(fsread(buffer, 10, 1, own), 1);
  EXPECT_EQ(std::ftell(own), 30);
  std::fclose(own);
}

TEST_F(SharedFileTest, FilenoGivesTheRealDescriptor) {
  WriteFile("FD.DAT", "x");
  FILE* stream = fsopen(BoardPath("FD.DAT").c_str(), "rb", SH_DENYNO);
  ASSERT_NE(stream, nullptr);
  EXPECT_GE(fileno(stream), 0);
  vx::platform::OpenFile file;
  // The number must be one the platform layer can describe as an open file, not merely a
  // non-negative value.
  ASSERT_TRUE(vx::platform::DescribeDescriptor(fileno(stream), &file));
}

}  // namespace
