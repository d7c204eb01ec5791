// Foreign lockers: a program outside the library (vxapi_foreign_locker) takes ordinary POSIX
// record locks on the board's files. The library waits for them with its usual retries and goes
// on once they are released, and its own locks keep that program out.
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "reliability.h"
#include "vxapi.h"
#include "waits.h"

namespace {

using vxrel::Program;
using vxrel::Report;

constexpr long kRecord = sizeof(SYSDAT1DATA);  // 4096

// Starts the foreign program holding [start, start + length) of `file`; length 0 is the whole
// file and beyond.
Program Hold(const std::string& file, long start, long length) {
  Program program = vxrel::StartProgram(
      FOREIGN_LOCKER_PATH, {"hold", file, std::to_string(start), std::to_string(length)});
  EXPECT_EQ(vxrel::ReadLine(program.output), "locked");
  return program;
}

// One attempt of the foreign program at [start, start + length): true when it got the lock.
bool ForeignGets(const std::string& file, long start, long length) {
  Program program = vxrel::StartProgram(
      FOREIGN_LOCKER_PATH, {"try", file, std::to_string(start), std::to_string(length)});
  vxrel::ReadLine(program.output);
  return vxrel::FinishProgram(program) == 0;
}

// The library's sleep during these tests: counts, and on the n-th wait has the foreign program
// release its lock (0: never).
Program* gHolder = nullptr;
int gReleaseAt = 0;
int gReleased = 0;
void ReleaseOnWait(unsigned) {
  if (++vxtest::gSleeps == gReleaseAt && gHolder) {
    vxrel::WriteLine(gHolder->input, "");
    if (vxrel::ReadLine(gHolder->output) == "released") ++gReleased;
  }
}

class ForeignLockerTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    host_ = HostPath("RECORDS.DAT");
    path_ = BoardPath("RECORDS.DAT");
    std::string bytes;
    for (char c : {'a', 'b', 'c'}) bytes += std::string(kRecord, c);
    WriteFile("RECORDS.DAT", bytes);
    VxSleepRoutine = ReleaseOnWait;
    gReleased = 0;
  }
  void TearDown() override {
    gHolder = nullptr;
    gReleaseAt = 0;
    BoardTest::TearDown();
  }

  // Lets the foreign program go on the n-th wait of the library.
  void ReleaseOn(Program& program, int wait) {
    gHolder = &program;
    gReleaseAt = wait;
    vxtest::gSleeps = 0;
  }

  std::string host_, path_;
};

TEST_F(ForeignLockerTest, TheLibraryWaitsForAForeignRecordLockAndGoesOnOnceItIsReleased) {
  DATAFILE<SYSDAT1DATA> file;
  file.Open(path_.c_str());

  Program holder = Hold(host_, kRecord, kRecord);  // record 2
  ReleaseOn(holder, 5);
  // Only the locked bytes are in the way: records 1 and 3 are read at once.
  ASSERT_TRUE(file.Read(1));
  ASSERT_TRUE(file.Read(3));
  EXPECT_EQ(vxtest::gSleeps, 0);
  ASSERT_TRUE(file.Read(2));
  EXPECT_EQ(vxtest::gSleeps, 5);  // refused four times, through on the attempt after the release
  EXPECT_EQ(file.Data.BoardName[0], 'b');
  EXPECT_EQ(vxrel::FinishProgram(holder), 0);

  holder = Hold(host_, kRecord, kRecord);
  ReleaseOn(holder, 3);
  std::memset(&file.Data, 'B', sizeof file.Data);
  ASSERT_TRUE(file.Write(2));
  EXPECT_EQ(vxtest::gSleeps, 3);
  EXPECT_EQ(vxrel::FinishProgram(holder), 0);
  EXPECT_EQ(ReadFile("RECORDS.DAT").substr(kRecord, kRecord), std::string(kRecord, 'B'));

  // A foreign lock that is never released: the transfer gives up after its attempts, moving
  // nothing.
  holder = Hold(host_, kRecord + 100, 1);
  ReleaseOn(holder, 0);
  FILE* stream = fsopen(path_.c_str(), "r+b", SH_DENYNO);
  ASSERT_NE(stream, nullptr);
  fseek(stream, kRecord, SEEK_SET);
  char bytes[kRecord];
  std::memset(bytes, 'X', sizeof bytes);
  EXPECT_EQ(fswrite(bytes, kRecord, 1, stream), 0);
  EXPECT_EQ(vxtest::gSleeps, vx::detail::kAttempts);
  fclose(stream);
  EXPECT_EQ(vxrel::FinishProgram(holder), 0);
  EXPECT_EQ(ReadFile("RECORDS.DAT").substr(kRecord, kRecord), std::string(kRecord, 'B'));
  Report("foreign-locker.record-lock", {{"waits_before_release_read", 5},
                                        {"waits_before_release_write", 3},
                                        {"released", gReleased}});
}

// An open with write access waits out a foreign lock over the whole file like a sharing
// conflict, and gives up after its attempts; it used to block inside the sharing check for as
// long as the foreign program held the file.
TEST_F(ForeignLockerTest, AnOpenWaitsOutAForeignLockOverTheWholeFile) {
  Program holder = Hold(host_, 0, 0);
  ReleaseOn(holder, 0);
  EXPECT_EQ(fsopen(path_.c_str(), "r+b", SH_DENYNO), nullptr);
  EXPECT_EQ(vxtest::gSleeps, vx::detail::kAttempts);

  // A read-only deny-none open claims nothing and opens at once; its read waits for the lock.
  vxtest::gSleeps = 0;
  FILE* reader = fsopen(path_.c_str(), "rb", SH_DENYNO);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(vxtest::gSleeps, 0);
  char byte;
  EXPECT_EQ(fsread(&byte, 1, 1, reader), 0);
  EXPECT_EQ(vxtest::gSleeps, vx::detail::kAttempts);
  fclose(reader);

  ReleaseOn(holder, 7);
  FILE* writer = fsopen(path_.c_str(), "r+b", SH_DENYWR);
  EXPECT_NE(writer, nullptr);
  EXPECT_EQ(vxtest::gSleeps, 7);
  if (writer) fclose(writer);
  EXPECT_EQ(vxrel::FinishProgram(holder), 0);
}

TEST_F(ForeignLockerTest, TheLibrarysLocksKeepTheForeignProgramOut) {
  DATAFILE<SYSDAT1DATA> file;
  file.Open(path_.c_str());
  long refused = 0, granted = 0;
  {
    vx::RecordHold hold(file, 2);
    ASSERT_TRUE(hold.Acquired());
    EXPECT_FALSE(ForeignGets(host_, kRecord, kRecord));
    EXPECT_FALSE(ForeignGets(host_, 2 * kRecord - 1, 1));  // its last byte
    EXPECT_FALSE(ForeignGets(host_, 0, 0));                // the whole file
    refused += 3;
    EXPECT_TRUE(ForeignGets(host_, 0, kRecord));  // record 1 is free
    EXPECT_TRUE(ForeignGets(host_, 2 * kRecord, kRecord));
    granted += 2;
  }
  EXPECT_TRUE(ForeignGets(host_, kRecord, kRecord));  // released with the hold
  ++granted;

  // Inside an ordinary locked write, too: the foreign program tries while the bytes go out.
  static std::string sHost;
  static int sForeignGot = -1;
  sHost = host_;
  vx::platform::Syscalls saved = vx::platform::Os();
  vx::platform::Os().pwrite = [](int fd, const void* buffer, unsigned long long count,
                                 long long offset) -> long long {
    sForeignGot = ForeignGets(sHost, static_cast<long>(offset), static_cast<long>(count));
    return vx::platform::RealOs().pwrite(fd, buffer, count, offset);
  };
  std::memset(&file.Data, 'C', sizeof file.Data);
  const bool written = file.Write(3);
  vx::platform::Os() = saved;
  EXPECT_TRUE(written);
  EXPECT_EQ(sForeignGot, 0);
  ++refused;
  Report("foreign-locker.library-locks",
         {{"foreign_attempts_refused", refused}, {"foreign_attempts_granted", granted}});
}

}  // namespace
