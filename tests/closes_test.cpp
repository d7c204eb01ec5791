// One process, two opens of one file: a close of one open while the process holds a lock through
// another waits until no lock of the process is left on the file. Some network file systems (the
// Linux SMB client) share one server handle among a process's opens of a file and drop its locks
// at the close of any of them; here a close that behaves so stands in for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

using vx::platform::OpenFile;
using vx::platform::Status;

// The descriptors the library's opens of one file are on; a close of any of them drops the locks
// of all of them, as on such a mount.
std::set<int> gSharing;
int gCloses = 0;

int DroppingClose(int fd) {
  ++gCloses;
  if (gSharing.count(fd) != 0) {
    for (int other : gSharing) {
      struct flock all = {};
      all.l_type = F_UNLCK;
      all.l_whence = SEEK_SET;
      vx::platform::RealOs().fcntl(other, F_OFD_SETLK, &all);
    }
    gSharing.erase(fd);
  }
  return vx::platform::RealOs().close(fd);
}

int SharingOpen(int directory, const char* path, int flags, unsigned mode) {
  const int fd = vx::platform::RealOs().open(directory, path, flags, mode);
  if (fd >= 0 && std::string(path).ends_with("RECORDS.DAT")) gSharing.insert(fd);
  return fd;
}

class ClosesTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    saved_ = vx::platform::Os();
    vx::platform::Os().close = DroppingClose;
    vx::platform::Os().open = SharingOpen;
    gSharing.clear();
    gCloses = 0;
    WriteFile("RECORDS.DAT", std::string(100, 'r'));
  }
  void TearDown() override {
    vx::platform::Os() = saved_;
    BoardTest::TearDown();
  }

  // Whether an open of another process could lock the bytes now (F_OFD_GETLK from a fresh open).
  bool FreeForOthers(off_t start, off_t length) {
    const int fd = open(HostPath("RECORDS.DAT").c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &probe), 0);
    close(fd);
    return probe.l_type == F_UNLCK;
  }

  static bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

  vx::platform::Syscalls saved_;
};

// A second open and close of a held file, through the library, leaves the lock held; the second
// descriptor is closed once the lock ends, and its own locks and sharing markers go at its close,
// as they would have. A second open refused by a sharing mode waits in the same way.
TEST_F(ClosesTest, ACloseWhileAnotherOpenHoldsALockWaitsForTheLockToEnd) {
  const std::string path = HostPath("RECORDS.DAT");
  OpenFile holder, second, third;
  ASSERT_EQ(vx::platform::Open(path.c_str(), {}, &holder), Status::kOk);
  ASSERT_TRUE(vx::platform::TryLock(holder, 0, 16));

  vx::platform::OpenMode denyWrite;
  denyWrite.denyWrite = true;
  ASSERT_EQ(vx::platform::Open(path.c_str(), denyWrite, &second), Status::kOk);
  ASSERT_TRUE(vx::platform::TryLock(second, 40, 8));
  vx::platform::Close(second.fd);
  EXPECT_TRUE(IsOpen(second.fd));
  EXPECT_FALSE(FreeForOthers(0, 16)) << "the holder's lock went with the other open's close";
  EXPECT_TRUE(FreeForOthers(40, 8)) << "the closed open's own lock stayed";
  vx::platform::OpenMode write;
  write.write = true;
  ASSERT_EQ(vx::platform::Open(path.c_str(), write, &third), Status::kOk)
      << "the closed open's deny-write stayed";

  // A deny-write open refused by the writer: its descriptor's close waits too.
  OpenFile refused;
  const int closedBefore = gCloses;
  EXPECT_EQ(vx::platform::Open(path.c_str(), denyWrite, &refused), Status::kBusy);
  EXPECT_EQ(gCloses, closedBefore);
  EXPECT_FALSE(FreeForOthers(0, 16));

  vx::platform::Unlock(holder, 0, 16);
  EXPECT_FALSE(IsOpen(second.fd)) << "the waiting close was not made when the lock ended";
  EXPECT_EQ(gCloses, closedBefore + 2);
  vx::platform::Close(third.fd);
  vx::platform::Close(holder.fd);
}

// A door's change inside an Update opens the file it updates again, reads from it and closes it:
// the record stays held to the end of the Update, and no descriptor is left behind.
TEST_F(ClosesTest, AnOpenAndCloseInsideAnUpdateKeepsTheRecordHeld) {
  DATAFILE<USERSSUPMESSAGES> file;
  file.Open(BoardPath("RECORDS.DAT").c_str());
  ASSERT_TRUE(file.OpenCloseFlag);
  bool heldAfterClose = false;
  int inner = -1;
  ASSERT_TRUE(file.Update(1, [&](USERSSUPMESSAGES& record) {
    FILE* again = fsopen(BoardPath("RECORDS.DAT").c_str(), "rb", SH_DENYNO);
    if (again == nullptr) return false;
    inner = fileno(again);
    char byte;  // outside the record held: inside it, this open's lock would meet the hold
    heldAfterClose = fseek(again, 50, SEEK_SET) == 0 && fsread(&byte, 1, 1, again) == 1;
    fclose(again);
    heldAfterClose = heldAfterClose && !FreeForOthers(0, sizeof record);
    ++record.LastMessageRead;
    return true;
  }));
  EXPECT_TRUE(heldAfterClose);
  EXPECT_TRUE(FreeForOthers(0, sizeof(USERSSUPMESSAGES)));
  EXPECT_FALSE(IsOpen(inner)) << "the inner open's descriptor was left open";
  file.Close();
}

}  // namespace
