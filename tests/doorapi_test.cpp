// What a door gets from the installed API: vx::RecordHold, the Update operations and
// VxStartNode.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

namespace fs = std::filesystem;

// A probe of its own open of a file: whether another open holds a lock over some bytes.
class LockProbe {
 public:
  explicit LockProbe(const std::string& dosPath) {
    vx::platform::Open(dosPath.c_str(), {}, &file_);
  }
  ~LockProbe() { vx::platform::Close(file_.fd); }
  bool Locked(LONG record, int64_t size) const {
    return vx::platform::IsLockedByOther(file_.fd, (record - 1) * size, size);
  }

 private:
  vx::platform::OpenFile file_;
};

class RecordHoldTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    WriteFile("MWORK/USERS.IDX", std::string(4 * sizeof(USERSINDEX), '\0'));
    path_ = BoardPath("MWORK\\USERS.IDX");
    file_.Open(path_.c_str());
    other_.Open(path_.c_str());
  }
  bool Held(LONG record) const { return LockProbe(path_).Locked(record, sizeof(USERSINDEX)); }

  std::string path_;
  DATAFILE<USERSINDEX> file_, other_;  // two opens of one file, as two nodes have
};

TEST_F(RecordHoldTest, AHoldAndASecondOpenOfTheFileExcludeEachOther) {
  {
    vx::RecordHold hold(file_, 2);
    ASSERT_TRUE(hold.Acquired());
    vxtest::gSleeps = 0;
    vx::RecordHold refused(other_, 2);
    EXPECT_FALSE(refused.Acquired());
    EXPECT_EQ(vxtest::gSleeps, 60);  // the library's waiting rule
    EXPECT_FALSE(other_.Read(2));
    vx::RecordHold neighbour(other_, 3);  // only record 2's bytes are held
    EXPECT_TRUE(neighbour.Acquired());
    // The holder's own transfers, through the object and through its stream, pass.
    EXPECT_TRUE(file_.Read(2));
    EXPECT_TRUE(file_.Write(2));
    EXPECT_EQ(fseek(file_.File, sizeof(USERSINDEX), SEEK_SET), 0);
    EXPECT_EQ(fsread(&file_.Data, sizeof(USERSINDEX), 1, file_.File), 1);
    EXPECT_TRUE(Held(2));
  }
  EXPECT_FALSE(Held(2));
  vx::RecordHold now(other_, 2);
  EXPECT_TRUE(now.Acquired());
}

TEST_F(RecordHoldTest, TwoHoldsOnOneObjectEachLockTheirOwnRecord) {
  auto outer = std::make_unique<vx::RecordHold>(file_, 1);
  ASSERT_TRUE(outer->Acquired());
  {
    vx::RecordHold inner(file_, 2);
    ASSERT_TRUE(inner.Acquired());
    EXPECT_TRUE(Held(1));
    EXPECT_TRUE(Held(2));
    vx::RecordHold again(file_, 1);  // held already by `outer`: acquired, and releases nothing
    EXPECT_TRUE(again.Acquired());
  }
  EXPECT_TRUE(Held(1));
  EXPECT_FALSE(Held(2));
  outer.reset();
  EXPECT_FALSE(Held(1));
}

TEST_F(RecordHoldTest, TransfersAcrossHeldAndUnheldBytesLeaveTheHoldsInPlace) {
  vx::RecordHold first(file_, 1), third(file_, 3);
  ASSERT_TRUE(first.Acquired() && third.Acquired());
  // One transfer over records 1 to 4 locks what is not held and then releases only that.
  char bytes[4 * sizeof(USERSINDEX)];
  ASSERT_EQ(fseek(file_.File, 0, SEEK_SET), 0);
  EXPECT_EQ(fsread(bytes, sizeof(USERSINDEX), 4, file_.File), 4);
  EXPECT_TRUE(Held(1));
  EXPECT_FALSE(Held(2));
  EXPECT_TRUE(Held(3));
  EXPECT_FALSE(Held(4));
  // So does a whole-file operation.
  ASSERT_EQ(fseek(file_.File, 0, SEEK_SET), 0);
  EXPECT_EQ(fsgetc(file_.File), 0);
  EXPECT_TRUE(Held(1));
  EXPECT_TRUE(Held(3));
  EXPECT_FALSE(Held(2));
}

TEST_F(RecordHoldTest, AReopeningTakesEveryHoldOfTheObjectAlong) {
  vx::RecordHold first(file_, 1), third(file_, 3);
  ASSERT_TRUE(first.Acquired() && third.Acquired());
  static int failures;
  failures = 1;
  vx::platform::Syscalls saved = vx::platform::Os();
  vx::platform::Os().pread = [](int fd, void* buffer, unsigned long long count, long long offset) {
    if (failures-- > 0) {
      errno = EIO;
      return -1LL;
    }
    return vx::platform::RealOs().pread(fd, buffer, count, offset);
  };
  EXPECT_TRUE(file_.Read(3));  // fails once, reopens the file and reads again
  vx::platform::Os() = saved;
  EXPECT_EQ(failures, -1);
  EXPECT_TRUE(Held(1));
  EXPECT_TRUE(Held(3));
  EXPECT_FALSE(Held(2));
}

TEST_F(RecordHoldTest, AMovedHoldKeepsTheRecordAndTheOneMovedFromReleasesNothing) {
  std::vector<vx::RecordHold> holds;
  holds.emplace_back(file_, 1);
  holds.emplace_back(file_, 2);  // the vector moves the first hold as it grows
  EXPECT_TRUE(holds[0].Acquired() && holds[1].Acquired());
  EXPECT_TRUE(Held(1));
  EXPECT_TRUE(Held(2));
  vx::RecordHold taken = std::move(holds[0]);
  EXPECT_FALSE(holds[0].Acquired());
  holds.erase(holds.begin());  // destroys the moved-from hold
  EXPECT_TRUE(Held(1));
  taken = std::move(holds[0]);  // gives record 1 up, takes record 2 over
  EXPECT_FALSE(Held(1));
  EXPECT_TRUE(Held(2));
  holds.clear();
  EXPECT_TRUE(Held(2));
}

TEST_F(RecordHoldTest, NothingIsHeldForAClosedObjectOrARecordBelowOne) {
  DATAFILE<USERSINDEX> closed;
  EXPECT_FALSE(vx::RecordHold(closed, 1).Acquired());
  EXPECT_FALSE(vx::RecordHold(file_, 0).Acquired());
  {
    vx::RecordHold hold(file_, 1);
    std::fclose(file_.File);  // the locks go with the stream; the hold then releases nothing
    EXPECT_FALSE(Held(1));
    EXPECT_FALSE(hold.Acquired());
  }
  IsShare = 0;
  EXPECT_TRUE(vx::RecordHold(other_, 1).Acquired());  // nothing is ever locked then
  EXPECT_FALSE(Held(1));
}

// ---- Update ----

class UpdateTest : public RecordHoldTest {
 protected:
  // Counts the calls of the change and writes `name` into the entry when `write` is true.
  auto Change(const char* name, bool write) {
    return [this, name, write](USERSINDEX& entry) {
      ++calls_;
      std::strcpy(entry.Name, name);
      return write;
    };
  }
  std::string Slot(LONG record) const {
    return ReadFile("MWORK/USERS.IDX").substr((record - 1) * sizeof(USERSINDEX), 5);
  }
  int calls_ = 0;
};

TEST_F(UpdateTest, ReadsChangesAndWritesWhenAskedAndNeverAfterAFailedRead) {
  EXPECT_TRUE(file_.Update(2, Change("ALICE", true)));
  EXPECT_EQ(Slot(2), "ALICE");
  EXPECT_TRUE(file_.Update(2, Change("BOB", false)));  // read, not written
  EXPECT_EQ(Slot(2), "ALICE");
  EXPECT_EQ(calls_, 2);

  const std::string before = ReadFile("MWORK/USERS.IDX");
  EXPECT_FALSE(file_.Update(5, Change("CAROL", true)));  // past the end
  EXPECT_FALSE(file_.Update(0, Change("CAROL", true)));
  DATAFILE<USERSINDEX> closed;
  EXPECT_FALSE(closed.Update(1, Change("CAROL", true)));
  {
    vx::RecordHold hold(other_, 3);
    EXPECT_FALSE(file_.Update(3, Change("CAROL", true)));  // the record stays another's
  }
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(ReadFile("MWORK/USERS.IDX"), before);
  EXPECT_FALSE(Held(2));
}

class ConfigurationUpdateTest : public vxtest::BoardTest {};

// The one-record configuration files clear what their WriteClose clears, and close again.
TEST_F(ConfigurationUpdateTest, ClearsUndefinedBytesAndCloses) {
  std::string dirty(4096, '\xff');
  WriteFile("SYSDAT1.DAT", dirty);
  WriteFile("SYSDAT2.DAT", dirty.substr(0, 256));
  WriteFile("NODE.DAT", dirty);

  EXPECT_TRUE(VxSysDat1_Dat.Update([](SYSDAT1DATA& r) {
    r.CallsToday = 7;
    return true;
  }));
  EXPECT_EQ(VxSysDat1_Dat.SysDat1_Dat.OpenCloseFlag, 0);
  std::string sysdat1 = ReadFile("SYSDAT1.DAT");
  EXPECT_EQ(sysdat1.substr(1429, 2), std::string("\x07\x00", 2));
  EXPECT_EQ(sysdat1.substr(1461, 3), "\xff\xff\x07");  // flags 0 to 18 kept, 19 up cleared
  EXPECT_EQ(sysdat1.substr(1464), std::string(4096 - 1464, '\0'));
  EXPECT_EQ(sysdat1.substr(0, 1429), dirty.substr(0, 1429));

  EXPECT_TRUE(VxSysDat2_Dat.Update([](SYSDAT2DATA&) { return true; }));
  EXPECT_EQ(ReadFile("SYSDAT2.DAT"), dirty.substr(0, 81) + std::string(175, '\0'));

  EXPECT_TRUE(VxNode_Dat.Update([](NODEDATA& r) {
    r.NodeNumber = 3;
    return true;
  }));
  EXPECT_EQ(VxNode_Dat.OpenCloseFlag, 0);
  std::string node = ReadFile("NODE.DAT");
  EXPECT_EQ(node.substr(159, 2), std::string("\x03\x00", 2));
  EXPECT_EQ(node.substr(179, 2), "\xff\x07");  // flags 0 to 10 kept
  EXPECT_EQ(node.substr(181), std::string(4096 - 181, '\0'));

  // Nothing is cleared, or written, when the change asks for no write.
  WriteFile("NODE.DAT", dirty);
  EXPECT_TRUE(VxNode_Dat.Update([](NODEDATA&) { return false; }));
  EXPECT_EQ(ReadFile("NODE.DAT"), dirty);
  // An empty file has no record 1 to change.
  WriteFile("SYSDAT2.DAT", "");
  EXPECT_FALSE(VxSysDat2_Dat.Update([](SYSDAT2DATA&) { return true; }));
  EXPECT_EQ(ReadFile("SYSDAT2.DAT"), "");
}

// ---- VxStartNode ----

class StartNodeTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    node_ = root_ + "/node2";
    fs::create_directories(node_);
    std::strcpy(VxNodesMainDirectory, "BEFORE");
    std::strcpy(VxNode1sMainDirectory, "BEFORE");
  }
  void TearDown() override {
    unsetenv("VX_DRIVE_C");
    BoardTest::TearDown();
  }
  // A SYSDAT2.DAT record naming `node1`.
  static std::string Naming(const std::string& node1) {
    std::string record(256, '\0');
    record.replace(0, node1.size(), node1);
    return record;
  }
  void NodeOneIs(const std::string& node1) { WriteFile("node2/SYSDAT2.DAT", Naming(node1)); }
  // Every file and directory under the board, and whether each is there at the host's root.
  std::map<std::string, uintmax_t> Snapshot() const {
    std::map<std::string, uintmax_t> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      files[entry.path()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    for (const char* name : {"/SYSDAT1.DAT", "/MWORK", "/node2"}) {
      if (fs::exists(name)) files[name] = 0;
    }
    return files;
  }
  std::string node_;
};

TEST_F(StartNodeTest, BadInputIsRefusedWithNothingCreatedOrOpened) {
  struct Case {
    const char* what;
    std::string directory;
    std::string sysdat2;  // "-" for none
    int error;
  } cases[] = {
      {"empty directory", "", "-", EINVAL},
      {"81 characters", std::string(81, 'D'), "-", ENAMETOOLONG},
      {"no SYSDAT2.DAT", node_, "-", ENOENT},
      {"no such directory", root_ + "/nowhere", "-", ENOENT},
      {"empty SYSDAT2.DAT", node_, "", EIO},
      {"SYSDAT2.DAT of 255 bytes", node_, std::string(255, 'x'), EIO},
      {"no node-1 directory", node_, std::string(256, '\0'), EDESTADDRREQ},
      {"the host's root", node_, Naming("/"), EDESTADDRREQ},
      {"the host's root, climbed to", node_, Naming(root_ + "/../../../.."), EDESTADDRREQ},
  };
  for (const Case& c : cases) {
    fs::remove(HostPath("node2/SYSDAT2.DAT"));
    if (c.sysdat2 != "-") WriteFile("node2/SYSDAT2.DAT", c.sysdat2);
    const auto before = Snapshot();
    errno = 0;
    EXPECT_FALSE(VxStartNode(c.directory.c_str())) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    EXPECT_EQ(Snapshot(), before) << c.what;
    EXPECT_STREQ(VxNodesMainDirectory, "BEFORE") << c.what;
    EXPECT_STREQ(VxNode1sMainDirectory, "BEFORE") << c.what;
    EXPECT_EQ(VxUsers_Dat.OpenCloseFlag, 0) << c.what;
    EXPECT_EQ(VxSysDat2_Dat.SysDat2_Dat.OpenCloseFlag, 0) << c.what;
  }
  EXPECT_FALSE(VxStartNode(nullptr));
  EXPECT_EQ(vxtest::gSleeps, 0);
}

TEST_F(StartNodeTest, AMissingNodeOneDirectoryOrMworkIsRefusedWithTheReason) {
  struct Case {
    const char* what;
    std::string node1;  // relative to the board; made as a directory unless "nowhere"
    bool mwork;         // with an MWORK directory in it
    bool mworkIsFile;   // with a file named MWORK in its place
    int error;
    std::string failedPath;
  } cases[] = {
      {"no node-1 directory", "nowhere", false, false, ENOENT, "nowhere"},
      {"no MWORK", "bare", false, false, ENOENT, "bare/MWORK"},
      {"MWORK a file", "filed", false, true, ENOTDIR, "filed/MWORK"},
  };
  for (const Case& c : cases) {
    if (c.node1 != "nowhere") fs::create_directories(HostPath(c.node1));
    if (c.mworkIsFile) WriteFile(c.node1 + "/MWORK", "x");
    NodeOneIs(root_ + "/" + c.node1);
    const auto before = Snapshot();
    vx::ClearLastFailure();
    errno = 0;
    EXPECT_FALSE(VxStartNode(node_.c_str())) << c.what;  // the process goes on
    EXPECT_EQ(errno, c.error) << c.what;
    EXPECT_EQ(Snapshot(), before) << c.what << ": something was created";
    const vx::Failure& failure = vx::LastFailure();
    EXPECT_EQ(failure.kind, vx::FailureKind::kFailed) << c.what;
    EXPECT_EQ(failure.operation, "start") << c.what;
    EXPECT_EQ(failure.path, HostPath(c.failedPath)) << c.what;
    EXPECT_EQ(failure.error, c.error) << c.what;
    EXPECT_EQ(VxUsers_Dat.OpenCloseFlag, 0) << c.what;
  }
}

TEST_F(StartNodeTest, ANodeStartsOnNodeOnesDirectoryAsAHostPathOrADriveRoot) {
  for (const std::string& node1 : {root_ + "\\", std::string("C:\\")}) {
    setenv("VX_DRIVE_C", root_.c_str(), 1);
    NodeOneIs(node1);
    ASSERT_TRUE(VxStartNode(node_.c_str())) << node1;
    EXPECT_STREQ(VxNodesMainDirectory, node_.c_str());
    EXPECT_EQ(VxNode1sMainDirectory, node1);
    EXPECT_EQ(std::string(VxSysDat2_Dat.Node1sMainDirectory()), node1);
    EXPECT_EQ(VxUsers_Dat.OpenCloseFlag, 1);  // VxInitialize ran
    EXPECT_TRUE(FileExists("MWORK/USERS.DAT"));
    vxtest::CloseEverything();
  }
  // A directory that reaches the 80-character limit with its SYSDAT2.DAT is still taken.
  std::string deep = node_ + "/" + std::string(80 - node_.size() - 13, 'd');
  fs::create_directories(deep);
  WriteFile(deep.substr(root_.size() + 1) + "/SYSDAT2.DAT", Naming(root_));
  EXPECT_TRUE(VxLoadNodeDirectories(deep.c_str()));
  EXPECT_FALSE(VxLoadNodeDirectories((deep + "d").c_str()));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(StartNodeTest, ASysdat2ThatOnlyReadsIsEnough) {
  NodeOneIs(root_);
  fs::permissions(HostPath("node2/SYSDAT2.DAT"), fs::perms::owner_read);
  EXPECT_TRUE(VxLoadNodeDirectories(node_.c_str()));
  EXPECT_EQ(VxSysDat2_Dat.SysDat2_Dat.OpenCloseFlag, 0);
  EXPECT_EQ(VxUsers_Dat.OpenCloseFlag, 0);  // the library is not started by this half
}

// A program that only looks, started the look-only way, reads under the lock as the nodes do: a
// record another node holds is waited for, never read half-written.
TEST_F(StartNodeTest, TheLookOnlyStartLocks) {
  NodeOneIs(root_);
  WriteFile("MWORK/USERS.DAT", std::string(sizeof(USERSDATA), 'u'));
  IsShare = 0;
  ASSERT_TRUE(VxLoadNodeDirectories(node_.c_str()));
  EXPECT_EQ(IsShare, 1);
  DATAFILE<USERSDATA> users;
  ASSERT_TRUE(users.OpenReadOnly(HostPath("MWORK/USERS.DAT").c_str()));
  vxtest::OtherNodesLock other(HostPath("MWORK/USERS.DAT"), 0, sizeof(USERSDATA));
  vxtest::gSleeps = 0;
  EXPECT_FALSE(users.Read(1));
  EXPECT_EQ(vx::LastFailure().kind, vx::FailureKind::kBusy);
  EXPECT_GE(vxtest::gSleeps, 60);  // the attempts of the read and of its retry
}

}  // namespace

// ---- VxMakeDirectory ----

TEST_F(StartNodeTest, MakeDirectoryCreatesOneDirectoryThroughTheBoardsPathRules) {
  setenv("VX_DRIVE_C", root_.c_str(), 1);
  WriteFile("file", "");
  struct Case {
    std::string path;
    bool made;
    const char* host;  // what exists afterwards, relative to the board; "" for nothing
  } cases[] = {
      {"C:\\node3", true, "node3"},
      {"c:\\NODE2\\nwork", true, "node2/nwork"},  // node2 found ignoring case
      {root_ + "/node2", true, "node2"},          // there already
      {"C:\\missing\\node4", false, ""},
      {"C:\\file", false, ""},   // a file is in the way
      {"D:\\node5", false, ""},  // no VX_DRIVE_D
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VxMakeDirectory(c.path.c_str()), c.made) << c.path;
    if (*c.host) {
      EXPECT_TRUE(fs::is_directory(HostPath(c.host))) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(HostPath("missing")));
  EXPECT_FALSE(VxMakeDirectory(nullptr));
}
