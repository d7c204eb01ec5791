// The record core's promise on the paths a door may take: holds that end in any order, holds
// after Close and Open, a hold that lapses or is lost in a reopening, a read past the end inside a
// hold, Update on a copy of its own, Append, a file renamed over the path, and fork().
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kSize = sizeof(USERSINDEX);

bool gReported = false;  // VxErrorRoutine was called
void NoteError(const char*, ...) {
  gReported = true;
}

class RecordCoreTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    WriteFile("MWORK/USERS.IDX", std::string(4 * kSize, '\0'));
    path_ = BoardPath("MWORK\\USERS.IDX");
    file_.Open(path_.c_str());
  }
  // Whether an open of another node would find record `record` locked.
  bool Held(LONG record) const {
    vx::platform::OpenFile probe;
    vx::platform::Open(path_.c_str(), {}, &probe);
    const bool held = vx::platform::IsLockedByOther(probe.fd, (record - 1) * kSize, kSize);
    vx::platform::Close(probe.fd);
    return held;
  }
  std::string Name(LONG record) const {
    return ReadFile("MWORK/USERS.IDX").substr((record - 1) * kSize, 20).c_str();
  }
  bool WriteName(DATAFILE<USERSINDEX>& file, LONG record, const char* name) {
    std::strcpy(file.Data.Name, name);
    return file.Write(record);
  }

  std::string path_;
  DATAFILE<USERSINDEX> file_;
};

// Makes the platform layer's next read fail with EIO, as a stream gone bad does; the caller puts
// vx::platform::Os() back.
void FailNextRead() {
  static int failures;
  failures = 1;
  vx::platform::Os().pread = [](int fd, void* buffer, unsigned long long count, long long offset) {
    if (failures-- > 0) {
      errno = EIO;
      return -1LL;
    }
    return vx::platform::RealOs().pread(fd, buffer, count, offset);
  };
}

// Counts the opens and closes the platform layer makes while it lives.
class CountOpens {
 public:
  CountOpens() : saved_(vx::platform::Os()) {
    opens_ = closes_ = 0;
    vx::platform::Os().open = [](int directory, const char* path, int flags, unsigned mode) {
      ++opens_;
      return vx::platform::RealOs().open(directory, path, flags, mode);
    };
    vx::platform::Os().close = [](int fd) {
      ++closes_;
      return vx::platform::RealOs().close(fd);
    };
  }
  ~CountOpens() { vx::platform::Os() = saved_; }
  int Opens() const { return opens_; }
  int Closes() const { return closes_; }

 private:
  vx::platform::Syscalls saved_;
  static inline int opens_ = 0;
  static inline int closes_ = 0;
};

TEST_F(RecordCoreTest, AReadPastTheEndInsideAHoldKeepsTheStreamAndTheHold) {
  vx::RecordHold hold(file_, 1);
  ASSERT_TRUE(hold.Acquired());
  ASSERT_TRUE(file_.Read(1));
  FILE* stream = file_.File;
  {
    CountOpens count;
    EXPECT_FALSE(file_.Read(5));  // past the end, tried again on the same stream
    EXPECT_EQ(count.Opens(), 0);
    EXPECT_EQ(count.Closes(), 0);
  }
  EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kNoRecord);
  EXPECT_EQ(file_.File, stream);
  EXPECT_TRUE(hold.Acquired());
  EXPECT_TRUE(Held(1));
  EXPECT_TRUE(WriteName(file_, 1, "DOOR"));
  EXPECT_EQ(Name(1), "DOOR");
}

TEST_F(RecordCoreTest, HoldsOfOneRecordEndInAnyOrderAndTheLastReleasesIt) {
  auto outer = std::make_unique<vx::RecordHold>(file_, 1);
  auto inner = std::make_unique<vx::RecordHold>(file_, 1);
  ASSERT_TRUE(outer->Acquired() && inner->Acquired());
  outer.reset();  // the earlier hold ends first
  EXPECT_TRUE(inner->Acquired());
  EXPECT_TRUE(Held(1));
  // Moved into a longer-lived owner, it still holds.
  vx::RecordHold kept = std::move(*inner);
  inner.reset();
  EXPECT_TRUE(kept.Acquired());
  EXPECT_TRUE(Held(1));
  kept = vx::RecordHold(file_, 2);  // gives record 1 up, the last hold of it
  EXPECT_FALSE(Held(1));
  EXPECT_TRUE(Held(2));
}

// Closing or opening an object again (or starting the node again) while a hold of it stands is
// refused: the hold would end
// with the stream, and the door's write after it would land as if nothing had come between its
// read and its write. The object stays open on its file, the hold with it.
TEST_F(RecordCoreTest, CloseAndOpenAreRefusedWhileAHoldStands) {
  gReported = false;
  auto savedError = VxErrorRoutine;
  VxErrorRoutine = NoteError;
  {
    vx::RecordHold hold(file_, 1);
    ASSERT_TRUE(file_.Read(1));
    DATAFILE<USERSINDEX> other;
    other.Open(path_.c_str());
    const std::string node = VxNodesMainDirectory;
    const std::function<void()> refused[] = {
        [&] { file_.Close(); },
        [&] { file_.Open(path_.c_str()); },
        [&] { EXPECT_FALSE(file_.OpenReadOnly(path_.c_str())); },
        [&] { EXPECT_FALSE(file_.OpenDenyWrite(path_.c_str())); },
        [&] { EXPECT_FALSE(VxStartNode(node.c_str())); },
    };
    for (const auto& call : refused) {
      vx::ClearLastFailure();
      call();
      EXPECT_EQ(vx::LastFailure().error, EBUSY);
      EXPECT_NE(vx::LastFailure().reason.find("record hold"), std::string::npos);
      EXPECT_EQ(file_.OpenCloseFlag, 1);
      EXPECT_TRUE(hold.Acquired());
      EXPECT_TRUE(Held(1));
    }
    EXPECT_TRUE(gReported);  // Open reports as for any open it cannot make
    other.Close();           // an object without holds closes
    EXPECT_EQ(other.OpenCloseFlag, 0);
    EXPECT_TRUE(WriteName(file_, 1, "INSIDE"));  // still inside the hold
  }
  VxErrorRoutine = savedError;
  file_.Close();
  EXPECT_EQ(file_.OpenCloseFlag, 0);
  EXPECT_EQ(Name(1), "INSIDE");
  file_.Open(path_.c_str());
}

// A stream closed under a hold by another way (fclose of File, the exit hook): the hold says so,
// also after the object is opened again, and releases nothing of a newer hold.
TEST_F(RecordCoreTest, AHoldTellsTheTruthAfterItsStreamIsClosed) {
  auto old = std::make_unique<vx::RecordHold>(file_, 1);
  ASSERT_TRUE(old->Acquired());
  std::fclose(file_.File);
  EXPECT_FALSE(old->Acquired());
  EXPECT_FALSE(Held(1));
  file_.Open(path_.c_str());
  EXPECT_FALSE(old->Acquired());  // the new open is not the one it was taken on
  vx::RecordHold newer(file_, 1);
  ASSERT_TRUE(newer.Acquired());
  old.reset();  // must not release the newer hold's lock
  EXPECT_TRUE(newer.Acquired());
  EXPECT_TRUE(Held(1));
  vx::RecordHold moved = std::move(newer);
  EXPECT_FALSE(newer.Acquired());
  EXPECT_TRUE(moved.Acquired());
}

// A reopening (the stream failed) during which another node takes record 2 and keeps it: the
// hold of record 2 is lost, and no write inside it gets through on any path; record 1's hold is
// had again but was read before, so it is written only after it is read again.
TEST_F(RecordCoreTest, AHoldNotHadAgainAfterAReopeningIsLostOnEveryPath) {
  vx::RecordHold first(file_, 1), second(file_, 2);
  ASSERT_TRUE(first.Acquired() && second.Acquired());
  ASSERT_TRUE(file_.Read(1) && file_.Read(2));

  static std::unique_ptr<vxtest::OtherNodesLock> other;
  static std::string path;
  path = path_;
  vx::platform::Syscalls saved = vx::platform::Os();
  FailNextRead();
  vx::platform::Os().close = [](int fd) {
    const int closed = vx::platform::RealOs().close(fd);
    if (!other) other = std::make_unique<vxtest::OtherNodesLock>(path, kSize, kSize);
    return closed;
  };
  vxtest::gSleeps = 0;
  EXPECT_TRUE(file_.Read(3));  // fails once, reopens, takes record 1 again, loses record 2
  vx::platform::Os() = saved;
  EXPECT_EQ(vxtest::gSleeps, 60);  // the attempts at record 2

  EXPECT_TRUE(first.Acquired());
  EXPECT_FALSE(second.Acquired());
  EXPECT_FALSE(WriteName(file_, 2, "DOOR"));
  ASSERT_EQ(fseek(file_.File, kSize, SEEK_SET), 0);
  EXPECT_EQ(fswrite(&file_.Data, kSize, 1, file_.File), 0);
  IsShare = 0;  // no lock to wait for: only the lost hold stands in the way
  ASSERT_EQ(fseek(file_.File, kSize, SEEK_SET), 0);
  EXPECT_EQ(fsputs("DOOR", file_.File), -1);
  IsShare = 1;
  EXPECT_FALSE(file_.Update(2, [](USERSINDEX&) { return true; }));
  EXPECT_EQ(Name(2), "");

  EXPECT_FALSE(WriteName(file_, 1, "DOOR"));  // read before the reopening
  EXPECT_EQ(vx::LastFailure().error, ESTALE);
  ASSERT_TRUE(file_.Read(1));
  EXPECT_TRUE(WriteName(file_, 1, "DOOR"));
  EXPECT_EQ(Name(1), "DOOR");
  other.reset();
}

// A restore renames a new file over the record file while a node has it open: the read of a
// record only the new file has gives the new file's bytes.
TEST_F(RecordCoreTest, AFileRenamedOverThePathIsFoundByTheRetry) {
  std::string bytes(6 * kSize, '\0');
  std::memcpy(&bytes[5 * kSize], "NEW", 4);
  WriteFile("MWORK/RESTORE.TMP", bytes);
  fs::rename(HostPath("MWORK/RESTORE.TMP"), HostPath("MWORK/USERS.IDX"));
  ASSERT_TRUE(file_.Read(6));
  EXPECT_STREQ(file_.Data.Name, "NEW");
  EXPECT_EQ(file_.Length(), 6);
}

// The same restore while a mending program has the new file open deny write: the reopening waits
// that sharing conflict out as any open does, instead of giving the object up at the first refusal.
TEST_F(RecordCoreTest, TheReopeningWaitsOutADenyWriteOpenOfTheNewFile) {
  WriteFile("MWORK/RESTORE.TMP", std::string(6 * kSize, '\0'));
  fs::rename(HostPath("MWORK/RESTORE.TMP"), HostPath("MWORK/USERS.IDX"));
  static vx::platform::OpenFile mender;
  vx::platform::OpenMode denyWrite;
  denyWrite.denyWrite = true;
  ASSERT_EQ(vx::platform::Open(path_.c_str(), denyWrite, &mender), vx::platform::Status::kOk);
  gReported = false;
  auto savedError = VxErrorRoutine;
  VxErrorRoutine = NoteError;
  VxSleepRoutine = [](unsigned) {
    if (++vxtest::gSleeps == 3) vx::platform::Close(mender.fd);  // the mending ends
  };
  const bool read = file_.Read(6);
  VxErrorRoutine = savedError;
  if (vxtest::gSleeps < 3) vx::platform::Close(mender.fd);
  EXPECT_TRUE(read);
  EXPECT_FALSE(gReported);
  EXPECT_EQ(vxtest::gSleeps, 3);
  EXPECT_EQ(file_.OpenCloseFlag, 1);
  EXPECT_EQ(file_.Length(), 6);
}

// A mending program's object, opened deny write, whose read fails once: its own open would refuse
// the reopening's open for writing, so it gives way first; the object stays open and still keeps
// every other writer out.
TEST_F(RecordCoreTest, ADenyWriteObjectIsReopenedAndStillDeniesWrite) {
  file_.Close();
  DATAFILE<USERSINDEX> mend;
  ASSERT_TRUE(mend.OpenDenyWrite(path_.c_str()));
  vx::platform::Syscalls saved = vx::platform::Os();
  FailNextRead();
  gReported = false;
  auto savedError = VxErrorRoutine;
  VxErrorRoutine = NoteError;
  const bool read = mend.Read(1);
  vx::platform::Os() = saved;
  VxErrorRoutine = savedError;
  EXPECT_TRUE(read);
  EXPECT_FALSE(gReported);
  EXPECT_EQ(vxtest::gSleeps, 0);
  ASSERT_EQ(mend.OpenCloseFlag, 1);
  EXPECT_TRUE(WriteName(mend, 1, "MENDED"));
  EXPECT_EQ(Name(1), "MENDED");
  vx::platform::OpenMode write;
  write.write = true;
  vx::platform::OpenFile refused;
  EXPECT_EQ(vx::platform::Open(path_.c_str(), write, &refused), vx::platform::Status::kBusy);
}

// A file deleted from under a node: every transfer fails, saying so, and none lands in the
// unlinked file or in one created in its place (whether Open, which creates a missing file, or
// an open of an existing one opened the object); nothing goes to VxErrorRoutine. A file put at
// the path again is followed by the next transfer.
TEST_F(RecordCoreTest, AFileDeletedFromUnderANodeIsNeverWrittenAndNeverMadeAgain) {
  for (const bool denyWrite : {false, true}) {
    SCOPED_TRACE(denyWrite ? "OpenDenyWrite" : "Open");
    file_.Close();
    WriteFile("MWORK/USERS.IDX", std::string(4 * kSize, '\0'));
    DATAFILE<USERSINDEX> file;
    if (denyWrite) {
      ASSERT_TRUE(file.OpenDenyWrite(path_.c_str()));
    } else {
      file.Open(path_.c_str());
    }
    ASSERT_TRUE(WriteName(file, 1, "BEFORE"));
    fs::remove(HostPath("MWORK/USERS.IDX"));
    gReported = false;
    auto savedError = VxErrorRoutine;
    VxErrorRoutine = NoteError;
    EXPECT_FALSE(file.Read(5));
    EXPECT_FALSE(WriteName(file, 1, "AFTER"));
    EXPECT_EQ(file.Append(file.Data), 0);
    VxErrorRoutine = savedError;
    EXPECT_EQ(vx::LastFailure().error, ENOENT);
    EXPECT_EQ(vx::FailureReason(vx::LastFailure()), "the file was deleted while it was open");
    EXPECT_FALSE(gReported);
    EXPECT_FALSE(FileExists("MWORK/USERS.IDX"));
    WriteFile("MWORK/USERS.IDX", std::string(4 * kSize, '\0'));
    EXPECT_TRUE(WriteName(file, 2, "BACK"));
    EXPECT_EQ(Name(2), "BACK");
  }
}

TEST_F(RecordCoreTest, UpdateWorksOnItsOwnCopyAndRefusesANestedUpdateOfItsRecord) {
  ASSERT_TRUE(WriteName(file_, 2, "BOB"));
  ASSERT_TRUE(WriteName(file_, 3, "CAROL"));
  bool inner = true;
  EXPECT_TRUE(file_.Update(1, [&](USERSINDEX& entry) {
    std::strcpy(entry.Name, "ALICE");
    EXPECT_TRUE(file_.Read(2));  // reads into Data, not into `entry`
    inner = file_.Update(1, [](USERSINDEX&) { return true; });
    EXPECT_TRUE(file_.Update(3, [](USERSINDEX& other) {
      other.Name[0] = 'K';
      return true;
    }));
    return true;
  }));
  EXPECT_FALSE(inner);
  EXPECT_EQ(Name(1), "ALICE");
  EXPECT_EQ(Name(2), "BOB");
  EXPECT_EQ(Name(3), "KAROL");
  EXPECT_STREQ(file_.Data.Name, "ALICE");
  EXPECT_FALSE(Held(1));
}

TEST_F(RecordCoreTest, AChangeThatThrowsWritesNothingAndLeavesTheObjectAsItWas) {
  ASSERT_TRUE(WriteName(file_, 1, "ALICE"));
  std::strcpy(file_.Data.Name, "BUFFER");
  EXPECT_THROW(file_.Update(1,
                            [](USERSINDEX& entry) -> bool {
                              std::strcpy(entry.Name, "THROWN");
                              throw std::runtime_error("change failed");
                            }),
               std::runtime_error);
  EXPECT_EQ(Name(1), "ALICE");
  EXPECT_STREQ(file_.Data.Name, "BUFFER");
  EXPECT_EQ(file_.OpenCloseFlag, 1);
  EXPECT_FALSE(Held(1));
  EXPECT_TRUE(file_.Update(1, [](USERSINDEX&) { return true; }));  // not left claimed
}

TEST_F(RecordCoreTest, AppendGivesTheNewRecordsNumber) {
  USERSINDEX entry{};
  std::strcpy(entry.Name, "FIFTH");
  EXPECT_EQ(file_.Append(entry), 5);
  EXPECT_EQ(Name(5), "FIFTH");
  EXPECT_EQ(file_.Length(), 5);
  {
    vxtest::OtherNodesLock other(path_, 5 * kSize, kSize);  // another node appending
    EXPECT_EQ(file_.Append(entry), 0);
    EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kBusy);
  }
  DATAFILE<USERSINDEX> closed, readOnly;
  EXPECT_EQ(closed.Append(entry), 0);
  ASSERT_TRUE(readOnly.OpenReadOnly(path_.c_str()));
  EXPECT_EQ(readOnly.Append(entry), 0);
  EXPECT_EQ(file_.Length(), 5);
}

// fork() without exec: the child's use of an object the parent opened goes through an open of
// its own, so its holds are its own, it never releases the parent's, and its exit leaves the
// parent's locks and sharing modes as they were.
TEST_F(RecordCoreTest, AForkedChildGetsItsOwnOpenAndLeavesTheParentsHoldsAlone) {
  vx::RecordHold parents(file_, 1);
  ASSERT_TRUE(parents.Acquired());
  DATAFILE<USERSINDEX>* file = &file_;
  vx::RecordHold* hold = &parents;
  const int code = vxtest::RunInChild([&] {
    if (hold->Acquired()) return 1;  // the parent's hold is not the child's
    vxtest::gSleeps = 0;
    {
      vx::RecordHold mine(*file, 1);  // the parent holds it: refused after the attempts
      if (mine.Acquired() || vxtest::gSleeps != 60) return 2;
    }
    if (!file->Update(2, [](USERSINDEX& entry) {
          std::strcpy(entry.Name, "CHILD");
          return true;
        })) {
      return 3;
    }
    vx::RecordHold two(*file, 2);
    return two.Acquired() ? 0 : 4;  // released on the child's own open
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(parents.Acquired());
  EXPECT_TRUE(Held(1));
  EXPECT_FALSE(Held(2));
  EXPECT_EQ(Name(2), "CHILD");
  EXPECT_TRUE(WriteName(file_, 1, "PARENT"));
  EXPECT_EQ(Name(1), "PARENT");
  // The parent's open still has write access: a deny-write open is refused.
  vx::platform::OpenMode denyWrite;
  denyWrite.denyWrite = true;
  vx::platform::OpenFile refused;
  EXPECT_EQ(vx::platform::Open(path_.c_str(), denyWrite, &refused), vx::platform::Status::kBusy);
}

// A node that forks an idle helper (no exec, never using the library) and then ends its use of the
// file, by ending its hold and closing, by exit() inside the hold or by being killed there, leaves
// the record and the file's sharing modes free at once, while the helper still lives.
TEST_F(RecordCoreTest, AnIdleForkedHelperNeverKeepsTheParentsLocks) {
  enum class End { kClose, kExit, kKilled };
  file_.Close();  // the test's own open would refuse the deny-write open below
  for (const bool denyWrite : {false, true}) {
    for (const End end : {End::kClose, End::kExit, End::kKilled}) {
      SCOPED_TRACE(testing::Message()
                   << "deny write " << denyWrite << ", end " << static_cast<int>(end));
      int helperWaits[2], told[2];
      ASSERT_EQ(pipe(helperWaits), 0);
      ASSERT_EQ(pipe(told), 0);
      const pid_t node = fork();
      ASSERT_GE(node, 0);
      if (node == 0) {
        close(helperWaits[1]);
        close(told[0]);
        file_.Close();
        DATAFILE<USERSINDEX> file;
        if (denyWrite) {
          if (!file.OpenDenyWrite(path_.c_str())) _exit(2);
        } else {
          file.Open(path_.c_str());
        }
        char byte = 0;
        {
          vx::RecordHold hold(file, 1);
          if (!hold.Acquired()) _exit(3);
          if (fork() == 0) {  // the helper: says it runs, and waits for the test to let it go
            if (write(told[1], "h", 1) != 1) _exit(4);
            while (read(helperWaits[0], &byte, 1) > 0) {
            }
            _exit(0);
          }
          if (end == End::kExit) std::exit(0);
          if (end == End::kKilled) {
            if (write(told[1], "k", 1) != 1) _exit(4);
            pause();
          }
        }
        file.Close();
        if (write(told[1], "c", 1) != 1) _exit(4);
        while (read(helperWaits[0], &byte, 1) > 0) {
        }
        _exit(0);
      }
      close(helperWaits[0]);
      close(told[1]);
      int status = 0;
      // The helper's word (it runs: the fork is over in it) and, unless the node exits, the
      // node's, in either order.
      char bytes[2];
      ASSERT_EQ(read(told[0], bytes, 1), 1);
      if (end == End::kExit) {
        ASSERT_EQ(waitpid(node, &status, 0), node);
      } else {
        ASSERT_EQ(read(told[0], bytes + 1, 1), 1);
        if (end == End::kKilled) {
          kill(node, SIGKILL);
          ASSERT_EQ(waitpid(node, &status, 0), node);
        }
      }
      EXPECT_FALSE(Held(1));
      // A deny-write open refuses every writer, and a writer every deny-write open.
      vx::platform::OpenMode other;
      other.write = true;
      other.denyWrite = !denyWrite;
      vx::platform::OpenFile opened;
      EXPECT_EQ(vx::platform::Open(path_.c_str(), other, &opened), vx::platform::Status::kOk);
      if (opened.fd >= 0) vx::platform::Close(opened.fd);
      close(helperWaits[1]);  // the helper ends, and the closing node with it
      close(told[0]);
      if (end == End::kClose) {
        ASSERT_EQ(waitpid(node, &status, 0), node);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    }
  }
}

}  // namespace
