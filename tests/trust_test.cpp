// Root's commands on a board that others may write: a member of the board's group arranges the
// board's files and directories, root runs every command on it, and nothing outside what the
// board's owner could reach is read, changed or created. With real users and groups, made for the
// test and removed again; stand-in victims in a directory only root may enter.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/accounts.h"
#include "support/board.h"
#include "vxapi.h"
#include "vxapi/failure.h"

namespace {

namespace fs = std::filesystem;

struct Command {
  std::vector<std::string> arguments;  // the first one names the program: ulratio or vxboard
};

// Every command that takes a node directory, with arguments that reach its work.
std::vector<Command> EveryCommand(const std::string& node) {
  return {
      {{"ulratio", node, "7"}},
      {{"vxboard", "show", node}},
      {{"vxboard", "users", node}},
      {{"vxboard", "find", node, "SYSOP"}},
      {{"vxboard", "headers", node, "1"}},
      {{"vxboard", "whoson", node}},
      {{"vxboard", "check", node}},
      {{"vxboard", "repair", node}},
      {{"vxboard", "locks", node}},
      {{"vxboard", "init", node}},
  };
}

int RunCommand(const Command& run, std::string* output) {
  std::vector<std::string> rest(run.arguments.begin() + 1, run.arguments.end());
  return vxtest::RunProgram(run.arguments[0] == "ulratio" ? ULRATIO_PATH : VXBOARD_PATH, rest,
                            output);
}

std::string Shown(const Command& run) {
  std::string shown;
  for (const std::string& argument : run.arguments) shown += argument + " ";
  return shown;
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = vxtest::Accounts::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    group_ = accounts_.Group("tg");
    member_ = accounts_.User("tm", group_);
    if (group_ == static_cast<gid_t>(-1) || member_ == static_cast<uid_t>(-1)) {
      GTEST_SKIP() << "useradd or groupadd refused to make the test's accounts";
    }
    char pattern[] = "/tmp/vxtrust-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    ASSERT_EQ(chmod(scratch_.c_str(), 0755), 0);
    // The victims: a directory only root may enter, with a file of root's in it, and a file of
    // root's beside the board.
    vault_ = scratch_ + "/vault";
    ASSERT_EQ(mkdir(vault_.c_str(), 0700), 0);
    secret_ = vault_ + "/secret";
    std::ofstream(secret_) << "root's own";
    ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);
    board_ = scratch_ + "/bbs";
    node_ = board_ + "/node1";
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // A board made by root with init and given to the member and the group, as the deployment
  // guide sets one up: directories 2770, files 0660.
  void MakeMembersBoard() {
    std::string output;
    ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node_}, &output), 0) << output;
    for (const auto& entry : fs::recursive_directory_iterator(board_)) {
      ASSERT_EQ(lchown(entry.path().c_str(), member_, group_), 0);
      ASSERT_EQ(chmod(entry.path().c_str(), entry.is_directory() ? 02770 : 0660), 0);
    }
    ASSERT_EQ(chown(board_.c_str(), member_, group_), 0);
    ASSERT_EQ(chmod(board_.c_str(), 02770), 0);
  }

  // What the victims are now, to compare with what they were.
  std::string VictimState() {
    std::string state;
    for (const auto& entry : fs::directory_iterator(vault_)) {
      state += entry.path().filename().string() + ";";
    }
    struct stat status;
    if (lstat(secret_.c_str(), &status) == 0) {
      state += std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + ":" +
               std::to_string(status.st_mode) + ":";
    }
    return state + vxtest::ReadHostFile(secret_);
  }

  // Node 1's main directory as the member writes it into the node's SYSDAT2.DAT.
  void PointNode1At(const std::string& directory) {
    const std::string path = node_ + "/SYSDAT2.DAT";
    std::string bytes = vxtest::ReadHostFile(path);
    ASSERT_GE(bytes.size(), sizeof(SYSDAT2DATA));
    SYSDAT2DATA record;
    std::memcpy(&record, bytes.data(), sizeof record);
    std::memset(record.Node1sMainDirectory, 0, sizeof record.Node1sMainDirectory);
    std::memcpy(record.Node1sMainDirectory, directory.data(), directory.size());
    std::memcpy(bytes.data(), &record, sizeof record);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  vxtest::Accounts accounts_;
  gid_t group_ = 0;
  uid_t member_ = 0;
  std::string scratch_, vault_, secret_, board_, node_;
};

// The member's board, arranged three ways: node 1's path names root's directory, the data files
// are links to root's file, and MWORK is a link into root's directory. Every command, run as root,
// acts as the member, says so, and leaves the victims as they were.
TEST_F(TrustTest, RootsCommandsOnAMembersBoardActAsTheMember) {
  MakeMembersBoard();
  const std::string before = VictimState();
  struct Attack {
    const char* what;
    std::function<void()> arrange;
  } attacks[] = {
      {"SYSDAT2.DAT names a directory only root may enter", [&] { PointNode1At(vault_); }},
      {"SYSDAT1.DAT and USERS.IDX are links to a file of root's",
       [&] {
         for (const char* file : {"/SYSDAT1.DAT", "/MWORK/USERS.IDX"}) {
           fs::remove(node_ + file);
           fs::create_symlink(secret_, node_ + file);
           lchown((node_ + file).c_str(), member_, group_);
         }
       }},
      {"MWORK is a link to a directory only root may enter",
       [&] {
         fs::remove_all(node_ + "/MWORK");
         fs::create_symlink(vault_, node_ + "/MWORK");
         lchown((node_ + "/MWORK").c_str(), member_, group_);
       }},
  };
  for (const Attack& attack : attacks) {
    fs::remove_all(board_);
    MakeMembersBoard();
    attack.arrange();
    for (const Command& run : EveryCommand(node_)) {
      std::string output;
      RunCommand(run, &output);
      const std::string context = std::string(attack.what) + ": " + Shown(run) + "\n" + output;
      EXPECT_NE(output.find("started as root: acting as user vxttm"), std::string::npos) << context;
      EXPECT_EQ(VictimState(), before) << context;
    }
  }
}

// The member swaps the board's directories for links to root's directory and back, as fast as it
// can, while root runs the ratio command and show again and again: however the swaps fall, root
// acts as the member, and root's directory and file stay as they were.
TEST_F(TrustTest, SwapsOfTheBoardsDirectoriesDuringRootsCommandsReachNothingOfRoots) {
  MakeMembersBoard();
  const std::string before = VictimState();
  struct Swap {
    const char* what;
    std::string directory;  // swapped with a link of the same name to the vault
  } swaps[] = {{"MWORK", node_ + "/MWORK"}, {"node1", node_}};
  for (const Swap& swap : swaps) {
    const std::string link = swap.directory + ".swap";
    fs::create_symlink(vault_, link);
    lchown(link.c_str(), member_, group_);
    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      const gid_t groups[] = {group_};
      if (setgroups(1, groups) != 0 || setgid(group_) != 0 || setuid(member_) != 0) _exit(77);
      for (;;) {
        renameat2(AT_FDCWD, swap.directory.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      }
    }
    int refusedOrDone = 0;
    for (int run = 0; run < 200; ++run) {
      std::string output;
      const Command command =
          run % 2 == 0 ? Command{{"ulratio", node_, "7"}} : Command{{"vxboard", "show", node_}};
      const int code = RunCommand(command, &output);
      refusedOrDone += code >= 0;
      ASSERT_EQ(VictimState(), before) << swap.what << ", run " << run << ": " << output;
    }
    kill(swapper, SIGKILL);
    int status = 0;
    waitpid(swapper, &status, 0);
    EXPECT_EQ(refusedOrDone, 200) << swap.what;
    // Put the directory back where the swaps left the link.
    struct stat where;
    if (lstat(swap.directory.c_str(), &where) == 0 && S_ISLNK(where.st_mode)) {
      renameat2(AT_FDCWD, swap.directory.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
    fs::remove(link);
  }
  EXPECT_EQ(VictimState(), before);
}

// The member swaps `name` with `other` (a link of theirs) in a directory the group may write, as
// fast as it can, until Stop; Stop puts the name back where it was.
class Swapper {
 public:
  Swapper(uid_t member, gid_t group, std::string name, std::string other)
      : name_(std::move(name)), other_(std::move(other)) {
    pid_ = fork();
    if (pid_ != 0) return;
    const gid_t groups[] = {group};
    if (setgroups(1, groups) != 0 || setgid(group) != 0 || setuid(member) != 0) _exit(77);
    for (;;) renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
  }
  ~Swapper() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    struct stat where;
    if (lstat(name_.c_str(), &where) == 0 && S_ISLNK(where.st_mode)) {
      renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
    }
  }

 private:
  std::string name_, other_;
  pid_t pid_ = 0;
};

// The victim of a sysop's board: a directory of the sysop's that nobody else may enter, with
// files in it named as board files, so that a node led there would write them.
struct SysopsOwn {
  std::string directory;
  std::string State() const {
    std::string state;
    for (const auto& entry : fs::directory_iterator(directory)) {
      state += entry.path().filename().string() + "=" + vxtest::ReadHostFile(entry.path()) + ";";
    }
    return state;
  }
};

// A chain: the sysop's own link names the board in a directory the group may write, and the
// member swaps the board's directory there for a link of theirs to a directory of the sysop's,
// again and again, while root runs the ratio command. Root acts as the sysop; the member's link
// is never followed, however the swaps fall, and the sysop's directory stays as it was.
TEST_F(TrustTest, TheSysopsLinkIntoASharedDirectoryGoesNoFurtherWhateverTheMemberSwaps) {
  const uid_t sysop = accounts_.User("ts", group_);
  ASSERT_NE(sysop, static_cast<uid_t>(-1));
  const std::string shared = scratch_ + "/shared", real = shared + "/node1";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chown(shared.c_str(), 0, group_), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
  std::string output;
  const std::string made = scratch_ + "/made";  // root makes boards only where root alone writes
  ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", made}, &output), 0) << output;
  fs::rename(made, real);
  for (const auto& entry : fs::recursive_directory_iterator(real)) {
    ASSERT_EQ(lchown(entry.path().c_str(), sysop, group_), 0);
    ASSERT_EQ(chmod(entry.path().c_str(), entry.is_directory() ? 02770 : 0660), 0);
  }
  ASSERT_EQ(chown(real.c_str(), sysop, group_), 0);
  ASSERT_EQ(chmod(real.c_str(), 02770), 0);
  ASSERT_EQ(mkdir(board_.c_str(), 0755), 0);
  ASSERT_EQ(chown(board_.c_str(), sysop, group_), 0);
  fs::create_symlink(real, node_);
  ASSERT_EQ(lchown(node_.c_str(), sysop, group_), 0);
  PointNode1At(node_);
  SysopsOwn own{scratch_ + "/sysop"};
  ASSERT_EQ(mkdir(own.directory.c_str(), 0700), 0);
  for (const char* file : {"/SYSDAT1.DAT", "/SYSDAT2.DAT"}) {
    fs::copy_file(real + file, own.directory + file);
    ASSERT_EQ(chown((own.directory + file).c_str(), sysop, group_), 0);
  }
  ASSERT_EQ(chown(own.directory.c_str(), sysop, group_), 0);
  const std::string before = own.State();
  const std::string planted = shared + "/planted";
  fs::create_symlink(own.directory, planted);
  ASSERT_EQ(lchown(planted.c_str(), member_, group_), 0);

  Swapper swapper(member_, group_, real, planted);
  for (int run = 0; run < 200; ++run) {
    RunCommand({{"ulratio", node_, "7"}}, &output);
    ASSERT_EQ(own.State(), before) << "run " << run << ": " << output;
  }
  swapper.Stop();
  EXPECT_EQ(vxtest::RunProgram(ULRATIO_PATH, {node_, "7"}, &output), 0) << output;
}

// Root's repair saves into a backup directory below one the group may write; the member swaps the
// directory on the way there for a link of theirs to a directory of the board's owner, again and
// again. Repair creates nothing through the link: the owner's directory keeps its entries.
TEST_F(TrustTest, RepairsBackupPathSwappedForALinkCreatesNothingThroughIt) {
  MakeMembersBoard();
  const std::string shared = scratch_ + "/shared", way = shared + "/backups";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chown(shared.c_str(), 0, group_), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
  ASSERT_EQ(mkdir(way.c_str(), 0700), 0);
  ASSERT_EQ(chown(way.c_str(), member_, group_), 0);
  // Root acts as the board's owner, the member: the victim is a directory of theirs that the
  // member's link, made in the group's directory, must not lead repair into.
  SysopsOwn own{scratch_ + "/own"};
  ASSERT_EQ(mkdir(own.directory.c_str(), 0700), 0);
  std::ofstream(own.directory + "/keep") << "the owner's own";
  ASSERT_EQ(chown(own.directory.c_str(), member_, group_), 0);
  const std::string before = own.State();
  const uid_t other = accounts_.User("to", group_);
  ASSERT_NE(other, static_cast<uid_t>(-1));
  const std::string planted = shared + "/planted";
  fs::create_symlink(own.directory, planted);
  ASSERT_EQ(lchown(planted.c_str(), other, group_), 0);
  const std::string damaged = node_ + "/NODE.DAT";
  const auto length = fs::file_size(damaged);

  Swapper swapper(other, group_, way, planted);
  int repaired = 0;
  for (int run = 0; run < 200; ++run) {
    fs::resize_file(damaged, length + 7);  // a partial record for repair to mend
    std::string output;
    repaired += RunCommand({{"vxboard", "repair", node_, "--backup", way + "/b"}}, &output) == 0;
    ASSERT_EQ(own.State(), before) << "run " << run << ": " << output;
  }
  swapper.Stop();
  EXPECT_GT(repaired, 0);  // the runs that found the real directory did repair
}

// The sysop's board is reached through a directory the group may write, where a member puts a
// link of their own in the node directory's place, to a board of theirs: a node run by another
// member of the group is refused at start, as it would be for such a link in a data file's place.
TEST_F(TrustTest, AnotherUsersLinkOnTheWayToTheBoardIsNotFollowed) {
  const uid_t runner = accounts_.User("tr", group_);
  ASSERT_NE(runner, static_cast<uid_t>(-1));
  const std::string shared = scratch_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chown(shared.c_str(), 0, group_), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
  MakeMembersBoard();
  std::string output;
  const std::string planted = shared + "/node1";
  fs::create_symlink(node_, planted);
  ASSERT_EQ(lchown(planted.c_str(), member_, group_), 0);
  const int code = vxtest::RunInChild(
      [&] {
        const gid_t groups[] = {group_};
        if (setgroups(1, groups) != 0 || setgid(group_) != 0 || setuid(runner) != 0) return 77;
        vx::ClearLastFailure();
        if (VxLoadNodeDirectories(planted.c_str())) return 1;  // the member's board
        if (errno != EACCES || vx::LastFailure().path != planted) return 2;
        return 0;
      },
      &output);
  EXPECT_EQ(code, 0) << output;
}

// A board of root's in a directory the group may write: anyone in the group could swap its
// directories, so every command, run as root, refuses it before it opens anything there.
TEST_F(TrustTest, RootsCommandsRefuseABoardOfRootsThatOthersMayChange) {
  std::string output;
  ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node_}, &output), 0) << output;
  ASSERT_EQ(chown(board_.c_str(), 0, group_), 0);
  ASSERT_EQ(chmod(board_.c_str(), 02775), 0);
  const std::string sysdat1 = vxtest::ReadHostFile(node_ + "/SYSDAT1.DAT");
  for (const Command& run : EveryCommand(node_)) {
    const int code = RunCommand(run, &output);
    EXPECT_EQ(code, 1) << Shown(run) << "\n" << output;
    EXPECT_NE(output.find(board_ + ": others than root may write this directory"),
              std::string::npos)
        << Shown(run) << "\n"
        << output;
  }
  EXPECT_EQ(vxtest::ReadHostFile(node_ + "/SYSDAT1.DAT"), sysdat1);
  // Node 1's directory, named by a board file, is held to the same rule.
  ASSERT_EQ(chmod(board_.c_str(), 0755), 0);
  ASSERT_EQ(chown((node_ + "/MWORK").c_str(), 0, group_), 0);
  ASSERT_EQ(chmod(node_.c_str(), 02775), 0);
  ASSERT_EQ(chown(node_.c_str(), 0, group_), 0);
  EXPECT_EQ(vxtest::RunProgram(ULRATIO_PATH, {node_, "7"}, &output), 1) << output;
  EXPECT_NE(output.find("others than root may write"), std::string::npos) << output;
}

// A door started as root gets the same from the library: VxStartNode takes on the owner's
// identity, for good, before it opens the board's files.
TEST_F(TrustTest, ADoorStartedAsRootTakesOnTheOwnersIdentity) {
  MakeMembersBoard();
  PointNode1At(vault_);
  const std::string before = VictimState();
  std::string output;
  const int code = vxtest::RunInChild(
      [&] {
        const bool started = VxStartNode(node_.c_str());
        if (geteuid() != member_ || getuid() != member_ || getegid() != group_) return 2;
        if (setuid(0) == 0) return 3;  // root cannot be taken back
        return started ? 4 : 0;        // the vault cannot be entered as the member
      },
      &output);
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("vxapi: started as root: acting as user vxttm"), std::string::npos)
      << output;
  EXPECT_EQ(VictimState(), before);
}

// `init` in a directory the member made: what it creates is the member's; and where the member
// then puts a link to root's directory in the new node's place, init is refused and root's
// directory stays as it was.
TEST_F(TrustTest, InitInAMembersDirectoryCreatesAsTheMember) {
  ASSERT_EQ(mkdir(board_.c_str(), 0700), 0);
  ASSERT_EQ(chown(board_.c_str(), member_, group_), 0);
  ASSERT_EQ(chmod(board_.c_str(), 0770), 0);
  std::string output;
  ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node_}, &output), 0) << output;
  struct stat status;
  ASSERT_EQ(stat((node_ + "/SYSDAT1.DAT").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, member_);
  EXPECT_EQ(status.st_mode & 0777, 0660u);  // the directory is the group's to write
  const std::string before = VictimState();
  fs::remove_all(node_);
  fs::create_symlink(vault_, node_);
  lchown(node_.c_str(), member_, group_);
  EXPECT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node_}, &output), 1) << output;
  EXPECT_NE(output.find(board_ + ": others than root may write"), std::string::npos) << output;
  EXPECT_EQ(VictimState(), before) << output;
}

}  // namespace

namespace {

class StartDirectoryTest : public vxtest::BoardTest {
 protected:
  // A node made by init whose SYSDAT2.DAT names node 1's directory as `node1`.
  std::string MakeNode(const std::string& node1) {
    const std::string node = root_ + "/node";
    std::string output;
    EXPECT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node}, &output), 0) << output;
    std::string bytes = vxtest::ReadHostFile(node + "/SYSDAT2.DAT");
    SYSDAT2DATA record;
    std::memcpy(&record, bytes.data(), sizeof record);
    std::memset(record.Node1sMainDirectory, 0, sizeof record.Node1sMainDirectory);
    std::memcpy(record.Node1sMainDirectory, node1.data(), node1.size());
    std::memcpy(bytes.data(), &record, sizeof record);
    std::ofstream(node + "/SYSDAT2.DAT", std::ios::binary | std::ios::trunc) << bytes;
    return node;
  }
};

// A door started on "." whose SYSDAT2.DAT names ".\" changes its working directory: everything
// it opens or creates afterwards is still the board's.
TEST_F(StartDirectoryTest, AChangeOfWorkingDirectoryMovesNothingTheLibraryOpens) {
  const std::string node = MakeNode(".\\");
  const std::string elsewhere = root_ + "/elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  const int code = vxtest::RunInChild([&] {
    if (chdir(node.c_str()) != 0 || !VxStartNode(".")) return 2;
    if (chdir(elsewhere.c_str()) != 0) return 3;
    FILE* stream = fsopen("MWORK\\NEW.DAT", "w+b", SH_DENYNO);
    if (stream == nullptr || fswrite("x", 1, 1, stream) != 1) return 4;
    std::fclose(stream);
    if (!VxMakeDirectory("NWORK\\NEW")) return 5;
    VxNode_Dat.Open();
    if (!VxNode_Dat.Read(1) || !VxNode_Dat.Write(1)) return 6;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(node + "/MWORK/NEW.DAT"));
  EXPECT_TRUE(fs::is_directory(node + "/NWORK/NEW"));
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "a stray file in the new working directory";
}

// A member makes NODE1 beside the board's node1, a whole board of their own in it. Letter case
// never chooses between them: every command given node1 is refused with both names, neither board
// is written, and check reports the two names as a problem.
using CaseTwinTest = vxtest::BoardTest;

TEST_F(CaseTwinTest, ADirectoryBesideItsCaseTwinIsRefusedWithBothNames) {
  const std::string node = root_ + "/node1", twin = root_ + "/NODE1";
  std::string output;
  ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node}, &output), 0) << output;
  fs::copy(node, twin, fs::copy_options::recursive);
  const std::string sysdat1 = vxtest::ReadHostFile(node + "/SYSDAT1.DAT");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{ULRATIO_PATH, node, "9"},
        std::vector<std::string>{VXBOARD_PATH, "show", node},
        std::vector<std::string>{VXBOARD_PATH, "check", node}}) {
    const std::vector<std::string> rest(command.begin() + 1, command.end());
    EXPECT_EQ(vxtest::RunProgram(command[0], rest, &output), 1) << command[1] << "\n" << output;
    EXPECT_NE(output.find("NODE1 and node1: two names for one DOS name"), std::string::npos)
        << command[1] << "\n"
        << output;
  }
  EXPECT_EQ(vxtest::ReadHostFile(twin + "/SYSDAT1.DAT"), sysdat1) << "the twin was written";
  EXPECT_EQ(vxtest::ReadHostFile(node + "/SYSDAT1.DAT"), sysdat1) << "node1 was written";
  // MWORK beside mwork, below the typed directory, is refused the same way.
  fs::remove_all(twin);
  fs::create_directory(node + "/mwork");
  EXPECT_EQ(vxtest::RunProgram(ULRATIO_PATH, {node, "9"}, &output), 1) << output;
  EXPECT_NE(output.find("MWORK and mwork: two names for one DOS name"), std::string::npos)
      << output;
}

}  // namespace
