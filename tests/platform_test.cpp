// The platform layer: DOS paths on Linux, sharing modes and byte-range locks between opens.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/board.h"
#include "vxapi/failure.h"
#include "vxapi/inspect.h"

namespace {

using vx::platform::OpenFile;
using vx::platform::OpenMode;
using vx::platform::Status;

// DOS-form paths resolved on the host, with drive C: mapped onto the board's directory.
class PathTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    std::filesystem::create_directories(HostPath("Mixed/Inner"));
    WriteFile("Mixed/Inner/File.Txt", "x");
    setenv("VX_DRIVE_C", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VX_DRIVE_C");
    BoardTest::TearDown();
  }

  std::string Resolve(const std::string& path, bool forCreate = false) {
    std::string host;
    Status status = vx::platform::ResolvePath(path.c_str(), forCreate, &host);
    return status == Status::kOk ? host : "<missing>";
  }
};

TEST_F(PathTest, MapsDosPathsOntoTheHost) {
  const std::string file = root_ + "/Mixed/Inner/File.Txt";
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {root_ + "\\MIXED\\INNER\\FILE.TXT", file},          // backslashes, any letter case
      {root_ + "/mixed/inner/file.txt", file},             // slashes
      {root_ + "\\\\Mixed\\\\Inner\\File.Txt", file},      // doubled separators are skipped
      {"C:\\MIXED\\INNER\\FILE.TXT", file},                // drive mapping
      {"c:mixed\\inner\\file.txt", file},                  // lower-case drive, no leading separator
      {"C:\\..\\..\\MIXED\\INNER\\FILE.TXT", file},        // ".." stays at the drive's root
      {"C:\\MIXED\\..\\MIXED\\.\\INNER\\FILE.TXT", file},  // ".." and "." inside the drive
      {"D:\\MIXED", "<missing>"},                          // a drive without a mapping
      {root_ + "\\MIXED\\NOPE\\FILE.TXT", "<missing>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.path), c.expected) << c.path;
}

TEST_F(PathTest, AnExactNameWinsAndCreatedFilesKeepTheirSpelling) {
  WriteFile("Mixed/Inner/FILE.TXT", "y");
  WriteFile("Mixed/Inner/file.TXT", "z");
  EXPECT_EQ(Resolve(root_ + "/Mixed/Inner/file.TXT"), root_ + "/Mixed/Inner/file.TXT");
  // Letter case never chooses between two files: a name that matches both only ignoring case is
  // refused, saying which two, for an open and a creation alike.
  for (bool forCreate : {false, true}) {
    vx::ClearLastFailure();
    std::string host;
    EXPECT_EQ(
        vx::platform::ResolvePath((root_ + "/Mixed/Inner/FiLe.txt").c_str(), forCreate, &host),
        Status::kDenied);
    EXPECT_EQ(errno, ENOTUNIQ);
    EXPECT_EQ(vx::LastFailure().reason, "FILE.TXT and File.Txt: two names for one DOS name");
    EXPECT_EQ(vx::LastFailure().path, root_ + "/Mixed/Inner/FILE.TXT");
  }
  EXPECT_EQ(Resolve("C:\\MIXED\\INNER\\NEW.DAT", true), root_ + "/Mixed/Inner/NEW.DAT");
  EXPECT_EQ(Resolve("C:\\MIXED\\NOPE\\NEW.DAT", true), "<missing>");
}

// A board directory is listed once, at its first lookup: a file in it then costs the open alone.
// Letter case never chooses there, not even for an exact name beside its twin; a file renamed to
// other letters since the listing is found by the listing its miss makes.
int gListings = 0;
int gOpens = 0;

std::string Capitals(std::string path) {
  for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return path;
}

TEST_F(PathTest, ABoardDirectoryIsListedOnceAndTwinsAreRefusedBesideAnExactName) {
  namespace fs = std::filesystem;
  fs::create_directories(HostPath("Mixed/Twins"));
  WriteFile("Mixed/Twins/FILE.TXT", "exact");
  WriteFile("Mixed/Twins/file.txt", "twin");
  ASSERT_EQ(vx::platform::KeepAsTyped((root_ + "/Mixed").c_str()), Status::kOk);
  vx::platform::Syscalls saved = vx::platform::Os();
  gListings = gOpens = 0;
  vx::platform::Os().opendir = [](const char* path) {
    ++gListings;
    return vx::platform::RealOs().opendir(path);
  };
  vx::platform::Os().open = [](int directory, const char* path, int flags, unsigned mode) {
    ++gOpens;
    return vx::platform::RealOs().open(directory, path, flags, mode);
  };
  const std::string file = Capitals(root_ + "/Mixed/Inner/File.Txt");
  EXPECT_EQ(Resolve(file), HostPath("Mixed/Inner/File.Txt"));
  EXPECT_EQ(gListings, 2);  // Mixed and Inner
  gListings = 0;
  OpenFile opened;
  ASSERT_EQ(vx::platform::Open(file.c_str(), {}, &opened), Status::kOk);
  vx::platform::Close(opened.fd);
  EXPECT_EQ(gOpens, 1);
  EXPECT_EQ(gListings, 0);

  vx::ClearLastFailure();
  EXPECT_EQ(vx::platform::Open(Capitals(root_ + "/Mixed/Twins/FILE.TXT").c_str(), {}, &opened),
            Status::kDenied);
  EXPECT_EQ(errno, ENOTUNIQ);
  EXPECT_EQ(vx::LastFailure().reason, "FILE.TXT and file.txt: two names for one DOS name");

  fs::rename(HostPath("Mixed/Inner/File.Txt"), HostPath("Mixed/Inner/file.txt"));
  EXPECT_EQ(Resolve(file), HostPath("Mixed/Inner/file.txt"));
  vx::platform::Os() = saved;
}

// A directory found once is held: a rename of it, or of a directory above it, with another one
// put in its place, leaves every later open and creation in the directory held, wherever it now
// is. A held directory that is removed is walked to again, in whatever letters it is made anew.
TEST_F(PathTest, AHeldDirectoryStaysTheOneUsedWhateverIsPutInItsPlace) {
  namespace fs = std::filesystem;
  auto read = [](const std::string& path) {
    OpenFile opened;
    if (vx::platform::Open(path.c_str(), {}, &opened) != Status::kOk) return std::string("-");
    char bytes[16] = {};
    const int64_t got = vx::platform::ReadAt(opened.fd, bytes, sizeof bytes - 1, 0);
    vx::platform::Close(opened.fd);
    return std::string(bytes, got > 0 ? static_cast<size_t>(got) : 0);
  };
  const std::string path = "C:\\BOARD\\INNER\\FILE.TXT";
  fs::create_directories(HostPath("Board/Inner"));
  WriteFile("Board/Inner/FILE.TXT", "held");
  ASSERT_EQ(read(path), "held");
  for (const char* moved : {"Board", "Board/Inner"}) {
    fs::rename(HostPath(moved), HostPath("Moved"));
    fs::create_directories(HostPath("Board/Inner"));
    WriteFile("Board/Inner/FILE.TXT", "put in its place");
    EXPECT_EQ(read(path), "held") << moved;
    OpenFile created;
    const OpenMode create{.write = true, .create = true};
    ASSERT_EQ(vx::platform::Open("C:\\BOARD\\INNER\\NEW.DAT", create, &created), Status::kOk);
    vx::platform::Close(created.fd);
    EXPECT_FALSE(fs::exists(HostPath("Board/Inner/NEW.DAT"))) << moved;
    fs::remove_all(HostPath("Board"));
    fs::create_directories(fs::path(HostPath(moved)).parent_path());
    fs::rename(HostPath("Moved"), HostPath(moved));
    EXPECT_TRUE(fs::exists(HostPath("Board/Inner/NEW.DAT"))) << moved;
    fs::remove(HostPath("Board/Inner/NEW.DAT"));
  }
  fs::remove_all(HostPath("Board"));
  fs::create_directories(HostPath("board/INNER"));
  WriteFile("board/INNER/FILE.TXT", "made anew");
  EXPECT_EQ(read(path), "made anew");
}

// Opens of one file: the sharing modes, byte-range locks, inheritance by programs, file times.
class OpenFileTest : public vxtest::BoardTest {};

Status OpenWith(const std::string& path, bool write, bool denyWrite, OpenFile* file) {
  OpenMode mode;
  mode.write = write;
  mode.denyWrite = denyWrite;
  return vx::platform::Open(path.c_str(), mode, file);
}

// The DOS sharing table for deny none / deny write with read, write and read-write access: a
// second open fails when it wants write access and the first denies write, or when it denies
// write and the first has write access.
struct Access {
  bool write;
  bool denyWrite;
};
constexpr Access kAccesses[] = {
    {false, false},
    {true, false},
    {false, true},
    {true, true},
};
bool SharingAllows(Access first, Access second) {
  return !(second.write && first.denyWrite) && !(second.denyWrite && first.write);
}

TEST_F(OpenFileTest, SharingModesFollowTheDosTableWithinOneProcess) {
  WriteFile("SHARED.DAT", "data");
  const std::string path = BoardPath("SHARED.DAT");
  for (Access first : kAccesses) {
    for (Access second : kAccesses) {
      OpenFile a, b;
      ASSERT_EQ(OpenWith(path, first.write, first.denyWrite, &a), Status::kOk);
      Status status = OpenWith(path, second.write, second.denyWrite, &b);
      EXPECT_EQ(status, SharingAllows(first, second) ? Status::kOk : Status::kBusy)
          << first.write << first.denyWrite << " then " << second.write << second.denyWrite;
      if (status == Status::kOk) vx::platform::Close(b.fd);
      vx::platform::Close(a.fd);
    }
  }
}

TEST_F(OpenFileTest, SharingModesHoldAcrossProcesses) {
  WriteFile("SHARED.DAT", "data");
  const std::string path = BoardPath("SHARED.DAT");
  for (Access first : kAccesses) {
    OpenFile a;
    ASSERT_EQ(OpenWith(path, first.write, first.denyWrite, &a), Status::kOk);
    for (Access second : kAccesses) {
      bool ok = vxtest::RunChildren(1, [&](int) {
        OpenFile b;
        Status status = OpenWith(path, second.write, second.denyWrite, &b);
        return status == (SharingAllows(first, second) ? Status::kOk : Status::kBusy);
      });
      EXPECT_TRUE(ok) << first.write << first.denyWrite << " then " << second.write
                      << second.denyWrite;
    }
    vx::platform::Close(a.fd);
  }
}

// Over a network file system each lock call of the check is a round trip to the server: the gate
// taken and given back, one test and one claim, whatever the mode; an open that only reads and
// denies nothing makes none.
int gLockCalls = 0;
int CountingFcntl(int fd, int command, void* argument) {
  if (command == F_OFD_SETLK || command == F_OFD_SETLKW || command == F_OFD_GETLK) ++gLockCalls;
  return vx::platform::RealOs().fcntl(fd, command, argument);
}

TEST_F(OpenFileTest, TheSharingCheckMakesFourLockCallsInEveryMode) {
  WriteFile("SHARED.DAT", "data");
  const std::string path = BoardPath("SHARED.DAT");
  const vx::platform::Syscalls saved = vx::platform::Os();
  vx::platform::Os().fcntl = CountingFcntl;
  for (Access access : kAccesses) {
    gLockCalls = 0;
    OpenFile file;
    ASSERT_EQ(OpenWith(path, access.write, access.denyWrite, &file), Status::kOk);
    EXPECT_EQ(gLockCalls, access.write || access.denyWrite ? 4 : 0)
        << access.write << access.denyWrite;
    vx::platform::Close(file.fd);
  }
  vx::platform::Os() = saved;
}

TEST_F(OpenFileTest, ATruncatingOpenEmptiesTheFileOnlyAfterTheSharingCheck) {
  WriteFile("KEEP.DAT", "precious");
  OpenFile holder, truncating;
  ASSERT_EQ(OpenWith(BoardPath("KEEP.DAT"), false, true, &holder), Status::kOk);
  OpenMode mode;
  mode.write = true;
  mode.truncate = true;
  EXPECT_EQ(vx::platform::Open(BoardPath("KEEP.DAT").c_str(), mode, &truncating), Status::kBusy);
  EXPECT_EQ(ReadFile("KEEP.DAT"), "precious");
  vx::platform::Close(holder.fd);
}

TEST_F(OpenFileTest, LocksBelongToTheOpenNotToTheProcess) {
  WriteFile("LOCKS.DAT", std::string(100, 'x'));
  OpenFile a, b;
  ASSERT_EQ(OpenWith(BoardPath("LOCKS.DAT"), true, false, &a), Status::kOk);
  ASSERT_EQ(OpenWith(BoardPath("LOCKS.DAT"), true, false, &b), Status::kOk);
  ASSERT_TRUE(vx::platform::TryLock(a, 10, 20));
  EXPECT_FALSE(vx::platform::TryLock(b, 0, 11));  // overlaps a's range
  EXPECT_TRUE(vx::platform::TryLock(b, 30, 10));  // touches it but does not overlap
  EXPECT_TRUE(vx::platform::IsLockedByOther(b.fd, 15, 1));

  // Closing another open of the same file leaves a's lock in place.
  OpenFile c;
  ASSERT_EQ(OpenWith(BoardPath("LOCKS.DAT"), false, false, &c), Status::kOk);
  vx::platform::Close(c.fd);
  EXPECT_FALSE(vx::platform::TryLock(b, 10, 1));

  vx::platform::Unlock(a, 10, 20);
  EXPECT_TRUE(vx::platform::TryLock(b, 10, 1));
  vx::platform::Close(a.fd);
  vx::platform::Close(b.fd);
}

TEST_F(OpenFileTest, DescriptorsAreNotInheritedByPrograms) {
  WriteFile("LOCKS.DAT", "x");
  OpenFile a;
  ASSERT_EQ(OpenWith(BoardPath("LOCKS.DAT"), true, false, &a), Status::kOk);
  std::string output;
  // The program lists what its open descriptors name; our file must not be among them.
  int code = vxtest::RunProgram("/bin/sh", {"-c", "ls -l /proc/self/fd"}, &output);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(output.find("LOCKS.DAT"), std::string::npos) << output;
  EXPECT_NE(output.find("/proc/"), std::string::npos) << output;  // the listing itself worked
  vx::platform::Close(a.fd);
}

TEST_F(OpenFileTest, FileTimesKeepFullResolution) {
  WriteFile("TIME.DAT", "x");
  OpenFile a;
  ASSERT_EQ(OpenWith(BoardPath("TIME.DAT"), true, false, &a), Status::kOk);
  vx::platform::FileTime set{1234567890, 123456789}, got;
  ASSERT_TRUE(vx::platform::SetModifiedTime(a.fd, set));
  ASSERT_TRUE(vx::platform::GetModifiedTime(a.fd, &got));
  EXPECT_EQ(got.seconds, set.seconds);
  EXPECT_EQ(got.nanoseconds, set.nanoseconds);
  vx::platform::Close(a.fd);
}

// A read lease of another program's on a file (what the kernel NFS server holds for a client's
// read delegation, or Samba for a kernel oplock) refuses a non-blocking open for writing until
// it is given up. The file is writable all the same: check must not call it unwritable.
TEST_F(OpenFileTest, AFileUnderAnotherProgramsReadLeaseIsWritable) {
  WriteFile("LEASED.DAT", "x");
  const std::string host = HostPath("LEASED.DAT");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The lease's break is told by SIGIO, which the holder ignores: it keeps the lease until
    // the test lets it go.
    signal(SIGIO, SIG_IGN);
    close(done[1]);
    const int fd = open(host.c_str(), O_RDONLY);
    const char taken = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &taken, 1) != 1) _exit(1);
    char end;
    _exit(read(done[0], &end, 1) >= 0 ? 0 : 1);
  }
  close(done[0]);
  char taken = 'n';
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  if (taken == 'y') {
    const vx::PathReport report = vx::DescribePath(BoardPath("LEASED.DAT").c_str());
    EXPECT_TRUE(report.writable);
    EXPECT_EQ(report.problem, "");
  }
  close(done[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  for (int fd : {ready[0], ready[1]}) close(fd);
  if (taken != 'y') GTEST_SKIP() << "no read lease could be taken here (fs.leases-enable?)";
}

}  // namespace
