// vx::LastFailure: each way the library fails leaves the operation, the host path, errno and the
// kind, so that a command can say why without looking again.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/syscalls.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

namespace fs = std::filesystem;

void IgnoreError(const char*, ...) {}

class LastFailureTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    saved_ = VxErrorRoutine;
    VxErrorRoutine = IgnoreError;
    vx::ClearLastFailure();
  }
  void TearDown() override {
    VxErrorRoutine = saved_;
    BoardTest::TearDown();
  }
  // Runs `body` as an unprivileged user where the test runs as root, since root passes every
  // permission check; the body's result is the child's exit code.
  static int AsUnprivileged(const std::function<int()>& body) {
    std::string output;
    const int code = vxtest::RunInChild(
        [&] {
          if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
          return body();
        },
        &output);
    if (code != 0) ADD_FAILURE() << output;
    return code;
  }
  void (*saved_)(const char*, ...) = nullptr;
};

TEST_F(LastFailureTest, OpensNameTheHostPathAndTheSystemsReason) {
  // A file that links to itself, and a file standing where a directory belongs.
  fs::create_symlink(HostPath("MWORK/LOOP.DAT"), HostPath("MWORK/LOOP.DAT"));
  WriteFile("MWORK/PLAIN", "x");
  struct Case {
    const char* relative;
    int error;
  } cases[] = {
      {"MWORK\\LOOP.DAT", ELOOP},
      {"MWORK\\PLAIN\\USERS.DAT", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    vx::ClearLastFailure();
    DATAFILE<USERSDATA> file;
    file.Open(BoardPath(c.relative).c_str());
    EXPECT_FALSE(file.OpenCloseFlag);
    const vx::Failure& failure = vx::LastFailure();
    EXPECT_EQ(failure.kind, vx::FailureKind::kFailed);
    EXPECT_EQ(failure.error, c.error) << std::strerror(failure.error);
    EXPECT_EQ(failure.path.rfind(root_, 0), 0u) << failure.path;  // the host path
  }
}

TEST_F(LastFailureTest, AReadOnlyDirectoryIsPermissionDeniedNotMissing) {
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(HostPath("MWORK").c_str(), 0555), 0);
  const std::string path = BoardPath("MWORK\\USERS.DAT");
  const std::string dir = BoardPath("MWORK\\NEW");
  const std::string host = HostPath("MWORK/USERS.DAT");
  EXPECT_EQ(AsUnprivileged([&] {
              DATAFILE<USERSDATA> file;
              file.Open(path.c_str());
              const vx::Failure& f = vx::LastFailure();
              if (file.OpenCloseFlag || f.kind != vx::FailureKind::kFailed || f.error != EACCES ||
                  f.operation != "create" || f.path != host) {
                std::fprintf(stderr, "%d %d %s %s\n", static_cast<int>(f.kind), f.error,
                             f.operation.c_str(), f.path.c_str());
                return 1;
              }
              vx::ClearLastFailure();
              if (VxMakeDirectory(dir.c_str())) return 2;
              const vx::Failure& d = vx::LastFailure();
              return d.error == EACCES && d.operation == "create directory" ? 0 : 3;
            }),
            0);
  chmod(HostPath("MWORK").c_str(), 0755);
}

TEST_F(LastFailureTest, TransfersTellNoRecordFromBusyFromFailed) {
  WriteFile("MWORK/USERS.DAT", std::string(sizeof(USERSDATA), '\0'));
  VxUsers_Dat.Open();
  const std::string host = HostPath("MWORK/USERS.DAT");

  EXPECT_FALSE(VxUsers_Dat.Read(2));
  EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kNoRecord);
  EXPECT_EQ(vx::LastFailure().operation, "read");
  EXPECT_EQ(vx::LastFailure().offset, static_cast<int64_t>(sizeof(USERSDATA)));
  EXPECT_EQ(vx::LastFailure().length, static_cast<int64_t>(sizeof(USERSDATA)));
  EXPECT_EQ(vx::LastFailure().path, host);
  EXPECT_EQ(vx::FailureReason(vx::LastFailure()), "no such record");

  {
    vxtest::OtherNodesLock other(BoardPath("MWORK\\USERS.DAT"), 0, sizeof(USERSDATA));
    EXPECT_FALSE(VxUsers_Dat.Write(1));
    EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kBusy);
    EXPECT_EQ(vx::LastFailure().operation, "write");
    EXPECT_EQ(vx::LastFailure().offset, 0);
  }

  {
    // A full disk: the write fails with the system's reason, after its one retry.
    vx::platform::Syscalls saved = vx::platform::Os();
    vx::platform::Os().pwrite = [](int, const void*, unsigned long long, long long) {
      errno = ENOSPC;
      return -1LL;
    };
    EXPECT_FALSE(VxUsers_Dat.Write(1));
    EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kFailed);
    EXPECT_EQ(vx::LastFailure().error, ENOSPC);
    EXPECT_EQ(vx::LastFailure().path, host);
    // Inside a hold too: the retry's refusal, since the hold had to be taken again, is not the
    // reason.
    vx::ClearLastFailure();
    EXPECT_FALSE(VxUsers_Dat.Update(1, [](USERSDATA&) { return true; }));
    vx::platform::Os() = saved;
    EXPECT_EQ(vx::LastFailure().error, ENOSPC) << std::strerror(vx::LastFailure().error);
  }
  {
    // An append that another node's lock at the end keeps out names the bytes at the end, not
    // where the stream's position was left.
    FILE* log = fsopen(BoardPath("MWORK\\USERS.DAT").c_str(), "ab", SH_DENYNO);
    ASSERT_NE(log, nullptr);
    const int64_t end = static_cast<int64_t>(sizeof(USERSDATA));
    vxtest::OtherNodesLock other(BoardPath("MWORK\\USERS.DAT"), end, 4);
    EXPECT_EQ(fswrite("line", 4, 1, log), 0);
    EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kBusy);
    EXPECT_EQ(vx::LastFailure().offset, end);
    std::fclose(log);
  }
  {
    // An open that another open's sharing mode keeps out through every attempt.
    FILE* writer = fsopen(BoardPath("MWORK\\USERS.DAT").c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(fsopen(BoardPath("MWORK\\USERS.DAT").c_str(), "rb", SH_DENYWR), nullptr);
    EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kBusy);
    EXPECT_EQ(vx::LastFailure().operation, "open");
    std::fclose(writer);
  }

  // A succeeding call leaves the last failure as it was; ClearLastFailure forgets it.
  EXPECT_TRUE(VxUsers_Dat.Read(1));
  EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kBusy);
  EXPECT_EQ(vx::LastFailure().operation, "open");
  vx::ClearLastFailure();
  EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kNone);
}

TEST_F(LastFailureTest, StartNodeSaysWhyItRefused) {
  EXPECT_FALSE(VxStartNode(HostPath("NOWHERE").c_str()));
  EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kFailed);
  EXPECT_EQ(vx::LastFailure().error, ENOENT);
  WriteFile("SYSDAT2.DAT", std::string(sizeof(SYSDAT2DATA), '\0'));  // names no node-1 directory
  EXPECT_FALSE(VxStartNode(root_.c_str()));
  EXPECT_EQ(vx::LastFailure().operation, "start");
  EXPECT_EQ(vx::LastFailure().error, EDESTADDRREQ);
  EXPECT_EQ(vx::FailureReason(vx::LastFailure()),
            "names no main directory for node 1, or the host's root directory, where no board "
            "lives");
}

// Calls refused for their arguments or the state of their object record why too, with the host
// path of the file concerned where there is one.
TEST_F(LastFailureTest, RefusedCallsSayWhy) {
  WriteFile("MWORK/USERS.DAT", std::string(sizeof(USERSDATA), '\0'));
  const std::string host = HostPath("MWORK/USERS.DAT");
  DATAFILE<USERSDATA> open, closed, readOnly;
  open.Open(BoardPath("MWORK\\USERS.DAT").c_str());
  closed.Open(BoardPath("MWORK\\USERS.DAT").c_str());
  closed.Close();
  ASSERT_TRUE(readOnly.OpenReadOnly(BoardPath("MWORK\\USERS.DAT").c_str()));
  const USERSDATA record{};
  struct Case {
    const char* what;
    std::function<bool()> call;  // true when the call failed
    const char* operation;
    int error;
    const char* path;  // null: the file's host path
    const char* words;
  } cases[] = {
      {"Read(0)", [&] { return !open.Read(0); }, "read", EINVAL, nullptr,
       "record 0: records count from 1"},
      {"Write(-7)", [&] { return !open.Write(-7); }, "write", EINVAL, nullptr,
       "record -7: records count from 1"},
      {"RecordHold(0)", [&] { return !vx::RecordHold(open, 0).Acquired(); }, "lock", EINVAL,
       nullptr, "record 0: records count from 1"},
      {"Read on a closed object", [&] { return !closed.Read(1); }, "read", EBADF, nullptr,
       "the object is not open"},
      {"Append on a closed object", [&] { return closed.Append(record) == 0; }, "write", EBADF,
       nullptr, "the object is not open"},
      {"Append on a read-only object", [&] { return readOnly.Append(record) == 0; }, "write", EBADF,
       nullptr, "Bad file descriptor"},
      {"a nested Update",
       [&] {
         bool inner = true;
         const bool outer = open.Update(1, [&](USERSDATA&) {
           inner = open.Update(1, [](USERSDATA&) { return true; });
           return false;
         });
         return outer && !inner;
       },
       "update", EBUSY, nullptr, "an Update of the record already runs on the object"},
      {"an Update whose change closes the stream",
       [&] {
         return !open.Update(1, [&](USERSDATA&) {
           std::fclose(open.File);
           return true;
         });
       },
       "update", EBADF, nullptr, "the object is not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vx::ClearLastFailure();
    EXPECT_TRUE(c.call());
    const vx::Failure& failure = vx::LastFailure();
    EXPECT_EQ(failure.kind, vx::FailureKind::kFailed);
    EXPECT_EQ(failure.operation, c.operation);
    EXPECT_EQ(failure.error, c.error);
    EXPECT_EQ(failure.path, c.path != nullptr ? c.path : host.c_str());
    EXPECT_EQ(vx::FailureReason(failure), c.words);
  }
}

TEST_F(LastFailureTest, EachThreadReadsItsOwnFailure) {
  // Two threads take turns with the library: each fails in its own way, then each reads the record
  // after the other has failed since.
  std::mutex mutex;
  std::condition_variable turned;
  int step = 0;
  auto turn = [&](int mine, const std::function<void()>& body) {
    std::unique_lock<std::mutex> lock(mutex);
    turned.wait(lock, [&] { return step == mine; });
    body();
    ++step;
    turned.notify_all();
  };
  const std::string missing = HostPath("MWORK/NOSUCH.DAT");
  vx::Failure first, second;
  std::thread a([&] {
    turn(0, [&] { EXPECT_EQ(fsopen(missing.c_str(), "z", SH_DENYNO), nullptr); });
    turn(2, [&] { first = vx::LastFailure(); });
  });
  std::thread b([&] {
    turn(1, [&] { EXPECT_EQ(fsopen(missing.c_str(), "rb", SH_DENYNO), nullptr); });
    turn(3, [&] {
      second = vx::LastFailure();
      vx::ClearLastFailure();
    });
  });
  a.join();
  b.join();
  EXPECT_EQ(first.kind, vx::FailureKind::kFailed);
  EXPECT_EQ(first.error, EINVAL);
  EXPECT_EQ(second.kind, vx::FailureKind::kFailed);
  EXPECT_EQ(second.error, ENOENT);
  EXPECT_EQ(second.operation, "open");
  // Neither thread's failure is this one's.
  EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kNone);
}

}  // namespace
