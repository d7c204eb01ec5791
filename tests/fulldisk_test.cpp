// A full disk: a write that cannot complete leaves the file as it was. Appended records and lines
// are there whole or not at all, the next append starts where a failed one began, and an Update
// that returns false has changed nothing. The disk is a small tmpfs the test mounts (as root).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/board.h"
#include "vxapi.h"

namespace {

namespace fs = std::filesystem;

struct Thirteen {  // the size of a USERS.SPM record: records straddle pages
  char bytes[13];
};

class FullDiskTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting the small tmpfs needs root";
    disk_ = root_ + "/disk";
    fs::create_directory(disk_);
    if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    BoardTest::TearDown();
  }
  // Takes every free byte of the disk into a file of its own, so that the next write that needs
  // space meets a full disk.
  void Fill() {
    const int fd = open((disk_ + "/FILLER").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const char byte = 'f';
    while (write(fd, &byte, 1) == 1) {
    }
    close(fd);
  }
  void Free() { fs::remove(disk_ + "/FILLER"); }
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, AppendedRecordsAndLinesAreWholeOrNotThere) {
  const std::string recordPath = disk_ + "/RECORDS.DAT", lines = disk_ + "/LINES.TXT";
  char record[65];
  std::memset(record, 'r', sizeof record);
  DATAFILE<Thirteen> file;
  file.Open((disk_ + "/APPENDS.DAT").c_str());
  ASSERT_EQ(file.OpenCloseFlag, 1);
  Thirteen thirteen;
  std::memset(thirteen.bytes, 'a', sizeof thirteen.bytes);
  // Every append that succeeded is there, whole, and nothing of those that failed: the second
  // round starts where the first one's failures began.
  size_t recordCount = 0, lineCount = 0;
  LONG appendCount = 0;
  const char* line = "a line of the log, long enough to cross a page now and then\n";
  for (int round = 0; round < 2; ++round) {
    FILE* appends = fsopen(recordPath.c_str(), "ab", SH_DENYNO);
    FILE* text = fsopen(lines.c_str(), "a", SH_DENYNO);
    ASSERT_NE(appends, nullptr);
    ASSERT_NE(text, nullptr);
    int records = 0, written = 0, appended = 0;
    // A few while there is room, so that each file has a page of its own to fill; then the disk
    // is filled, and the files grow until it refuses them.
    for (int i = 0; i < 10; ++i) {
      records += fswrite(record, sizeof record, 1, appends);
      written += fsputs(line, text) >= 0;
      appended += file.Append(thirteen) != 0;
    }
    ASSERT_EQ(records + written + appended, 30);
    Fill();
    while (fswrite(record, sizeof record, 1, appends) == 1) ++records;
    EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kFailed);
    EXPECT_EQ(vx::LastFailure().error, ENOSPC);
    vx::ClearLastFailure();
    while (fsputs(line, text) >= 0) ++written;
    EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kFailed);
    EXPECT_EQ(vx::LastFailure().error, ENOSPC);
    while (file.Append(thirteen) != 0) ++appended;
    EXPECT_EQ(vx::LastFailure().error, ENOSPC);
    fclose(appends);
    fclose(text);
    recordCount += records;
    lineCount += written;
    appendCount += appended;
    Free();
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << records << " records, "
                                    << written << " lines, " << appended << " appends");
    EXPECT_EQ(fs::file_size(recordPath), sizeof record * recordCount);
    EXPECT_EQ(file.Length(), appendCount);
    const std::string log = vxtest::ReadHostFile(lines);
    EXPECT_EQ(log.size(), 60u * lineCount);
  }
}

TEST_F(FullDiskTest, AnUpdateThatFailsChangesNothing) {
  // Record 316 starts 3 bytes before the end of the first page; the second page is a hole.
  const std::string path = disk_ + "/USERS.SPM";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  ASSERT_EQ(pwrite(fd, std::string(4096, 'o').data(), 4096, 0), 4096);
  close(fd);
  constexpr LONG kRecord = 4096 / sizeof(Thirteen) + 1;
  static_assert((kRecord - 1) * sizeof(Thirteen) < 4096 && kRecord * sizeof(Thirteen) > 4096);
  DATAFILE<Thirteen> file;
  file.Open(path.c_str());
  Fill();
  const std::string before = vxtest::ReadHostFile(path);
  vx::ClearLastFailure();
  EXPECT_FALSE(file.Update(kRecord, [](Thirteen& record) {
    std::memset(record.bytes, 'n', sizeof record.bytes);
    return true;
  }));
  EXPECT_EQ(vx::LastFailure().error, ENOSPC);
  EXPECT_TRUE(vxtest::ReadHostFile(path) == before);
  Free();
  EXPECT_TRUE(file.Update(kRecord, [](Thirteen& record) {
    std::memset(record.bytes, 'n', sizeof record.bytes);
    return true;
  }));
}

}  // namespace
