// A board in directories that other users may write: symbolic links that another user plants in
// a data file's place are not followed, and the files a member of a group creates on a board the
// group shares are the group's to open. With real users and groups, made for the test and removed
// again.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "support/accounts.h"
#include "support/board.h"
#include "vxapi/failure.h"
#include "vxapi/inspect.h"

namespace {

namespace fs = std::filesystem;

using vxtest::Accounts;

// Becomes `user` of `group` (nothing else), with `mask` as umask; false when it cannot.
bool Become(uid_t user, gid_t group, mode_t mask) {
  umask(mask);
  return setgroups(1, &group) == 0 && setgid(group) == 0 && setuid(user) == 0;
}

class OwnershipTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    const std::string why = Accounts::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    group_ = accounts_.Group("g");
    other_ = accounts_.User("o", group_);
    member_ = accounts_.User("m", group_);
    if (group_ == static_cast<gid_t>(-1) || other_ == static_cast<uid_t>(-1) ||
        member_ == static_cast<uid_t>(-1)) {
      GTEST_SKIP() << "useradd or groupadd refused to make the test's accounts";
    }
    chmod(root_.c_str(), 0755);  // a temporary directory is its owner's alone
  }

  // Runs `body` in a child process as `user` (of the test's group, umask 022); its exit code, 77
  // when the child could not become that user.
  int As(uid_t user, const std::function<int()>& body) {
    return vxtest::RunInChild([&] { return Become(user, group_, 022) ? body() : 77; });
  }

  // A file of root's, mode 0600, outside the board: what a planted link would point at.
  std::string Victim() {
    victim_ = root_ + "-victim";
    std::ofstream(victim_) << "root's own";
    chmod(victim_.c_str(), 0600);
    return victim_;
  }
  void TearDown() override {
    if (!victim_.empty()) fs::remove(victim_);
    BoardTest::TearDown();
  }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Accounts accounts_;
  gid_t group_ = 0;
  uid_t other_ = 0, member_ = 0;
  std::string victim_;
};

TEST_F(OwnershipTest, ALinkAnotherUserPlantsIsNotFollowedWhereOthersMayWrite) {
  const std::string victim = Victim();
  const uid_t root = geteuid();
  struct Case {
    const char* what;
    mode_t directory;  // the board directory's mode (owned by root, the test's group)
    bool othersLink;   // the link belongs to the other user (else to root, the directory's owner)
    bool followed;
  } cases[] = {
      {"another user's link, world-writable directory", 0777, true, false},
      {"another user's link, group-writable directory", 0775, true, false},
      {"the directory owner's link, world-writable directory", 0777, false, true},
      {"another user's link, directory only its owner writes", 0755, true, true},
  };
  const std::string link = HostPath("SYSDAT1.DAT");
  for (const Case& c : cases) {
    fs::remove(link);
    ASSERT_EQ(chown(root_.c_str(), root, group_), 0);
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
    if (c.othersLink) {
      ASSERT_EQ(As(other_, [&] { return symlink(victim.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
    } else {
      ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    }
    ASSERT_EQ(chmod(root_.c_str(), c.directory), 0);

    vx::ClearLastFailure();
    FILE* stream = fsopen(BoardPath("SYSDAT1.DAT").c_str(), "r+b", SH_DENYNO);
    const vx::PathReport report = vx::DescribePath(BoardPath("SYSDAT1.DAT").c_str());
    if (c.followed) {
      ASSERT_NE(stream, nullptr) << c.what;
      EXPECT_EQ(fswrite("written", 7, 1, stream), 1) << c.what;
      std::fclose(stream);
      EXPECT_EQ(Contents(victim), "writtenown") << c.what;
      EXPECT_EQ(report.problem, "") << c.what;
      std::ofstream(victim) << "root's own";
      continue;
    }
    EXPECT_EQ(stream, nullptr) << c.what;
    EXPECT_EQ(errno, EACCES) << c.what;
    EXPECT_EQ(vxtest::gSleeps, 0) << c.what << ": a lasting refusal, not waited out";
    EXPECT_EQ(Contents(victim), "root's own") << c.what;
    EXPECT_EQ(vx::LastFailure().path, link) << c.what;
    EXPECT_EQ(vx::LastFailure().error, EACCES) << c.what;
    EXPECT_NE(report.problem.find("symbolic link of another user's"), std::string::npos)
        << c.what << ": " << report.problem;
    EXPECT_FALSE(report.writable) << c.what;
  }
}

TEST_F(OwnershipTest, TheCallersOwnLinkIsFollowedInADirectoryOthersMayWrite) {
  const std::string target = HostPath("NWORK/REAL.DAT");
  std::ofstream(target) << "x";
  ASSERT_EQ(chown(target.c_str(), other_, group_), 0);
  ASSERT_EQ(chmod(HostPath("NWORK").c_str(), 0777), 0);
  const std::string link = HostPath("NWORK/LINKED.DAT");
  ASSERT_EQ(As(other_, [&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(As(other_,
               [&] {
                 FILE* stream = fsopen(BoardPath("NWORK/LINKED.DAT").c_str(), "r+b", SH_DENYNO);
                 return stream != nullptr && fswrite("y", 1, 1, stream) == 1 ? 0 : 1;
               }),
            0);
  EXPECT_EQ(Contents(target), "y");
  // The member of the same group did not make it: refused.
  EXPECT_EQ(As(member_,
               [&] {
                 return fsopen(BoardPath("NWORK/LINKED.DAT").c_str(), "rb", SH_DENYNO) == nullptr &&
                                errno == EACCES
                            ? 0
                            : 1;
               }),
            0);
}

// A hostile local user's steps: a board directory of root's of mode 0777, SYSDAT1.DAT replaced by
// another user's link to a file of root's, and root runs the ratio command on the node: a board
// of root's that others may change is refused before anything in it is opened.
TEST_F(OwnershipTest, TheRatioCommandRefusesABoardOfRootsThatOthersMayWrite) {
  const std::string node = root_ + "/node1";
  std::string output;
  ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node}, &output), 0) << output;
  const std::string victim = Victim();
  ASSERT_EQ(chmod(node.c_str(), 0777), 0);
  const std::string link = node + "/SYSDAT1.DAT";
  ASSERT_EQ(As(other_,
               [&] {
                 return unlink(link.c_str()) == 0 && symlink(victim.c_str(), link.c_str()) == 0 ? 0
                                                                                                : 1;
               }),
            0);
  EXPECT_EQ(vxtest::RunProgram(ULRATIO_PATH, {node, "7"}, &output), 1) << output;
  EXPECT_NE(output.find("Unable to read"), std::string::npos) << output;
  EXPECT_NE(output.find(node + ": others than root may write this directory"), std::string::npos)
      << output;
  EXPECT_EQ(Contents(victim), "root's own");
}

// A board shared by a group: its directories belong to the group and are group-writable (with
// the set-group-ID bit, or without it). A member whose umask is 022 starts the first node; the
// files and the directory it creates are the group's and nobody else's, and another member opens
// them for writing.
TEST_F(OwnershipTest, WhatOneMemberCreatesOnAGroupsBoardTheNextMemberCanWrite) {
  for (mode_t mode : {02775, 0775}) {
    SCOPED_TRACE(mode == 02775 ? "with the set-group-ID bit" : "without it");
    for (const char* directory : {"", "MWORK", "NWORK"}) {
      const std::string path = HostPath(directory);
      for (const auto& entry : fs::directory_iterator(path)) {
        if (entry.is_regular_file()) fs::remove(entry.path());
      }
      fs::remove_all(HostPath("NWORK/NEW"));
      ASSERT_EQ(chown(path.c_str(), 0, group_), 0);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    ASSERT_EQ(As(other_,
                 [&] {
                   VxInitialize();  // creates SYSDAT1.DAT and the files of MWORK
                   return VxMakeDirectory(BoardPath("NWORK/NEW").c_str()) ? 0 : 1;
                 }),
              0);
    for (const char* file : {"SYSDAT1.DAT", "MWORK/USERS.DAT", "MWORK/USERS.IDX"}) {
      struct stat status;
      ASSERT_EQ(stat(HostPath(file).c_str(), &status), 0) << file;
      EXPECT_EQ(status.st_uid, other_) << file;
      EXPECT_EQ(status.st_gid, group_) << file;
      EXPECT_EQ(status.st_mode & 0777, 0660u) << file;
    }
    struct stat made;
    ASSERT_EQ(stat(HostPath("NWORK/NEW").c_str(), &made), 0);
    EXPECT_EQ(made.st_gid, group_);
    EXPECT_EQ(made.st_mode & 07777, 02770u);
    EXPECT_EQ(As(member_,
                 [&] {
                   FILE* stream = fsopen(BoardPath("MWORK/USERS.DAT").c_str(), "r+b", SH_DENYNO);
                   return stream != nullptr && fswrite("m", 1, 1, stream) == 1 ? 0 : 1;
                 }),
              0);
  }
}

// On a board of one user's (its directories written by their owner alone) what a node creates is
// the owner's alone, whatever the umask: a local user who could open it could lock its records.
TEST_F(OwnershipTest, APrivateBoardsNewFilesAreItsOwnersAloneWhateverTheUmask) {
  ASSERT_EQ(chown(root_.c_str(), other_, group_), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  for (mode_t mask : {0000, 0022, 0077}) {
    fs::remove(HostPath("NEW.DAT"));
    fs::remove_all(HostPath("NEWDIR"));
    ASSERT_EQ(vxtest::RunInChild([&] {
                if (!Become(other_, group_, mask)) return 77;
                FILE* stream = fsopen(BoardPath("NEW.DAT").c_str(), "w+b", SH_DENYNO);
                return stream != nullptr && VxMakeDirectory(BoardPath("NEWDIR").c_str()) ? 0 : 1;
              }),
              0);
    struct stat file, directory;
    ASSERT_EQ(stat(HostPath("NEW.DAT").c_str(), &file), 0);
    ASSERT_EQ(stat(HostPath("NEWDIR").c_str(), &directory), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(directory.st_mode & 07777, 0700u) << "umask " << mask;
  }
}

// A link the node may follow, which another user renames away for the moment of the open, with
// a link of their own to another file in its place, and then puts back: the file opened is not
// the one the link names once the open is done, and the open does not keep it.
using LinkSwapTest = vxtest::BoardTest;

TEST_F(LinkSwapTest, ALinkSwappedForTheOpenAndPutBackIsNotTaken) {
  static std::string link, secret;
  static int swaps;
  link = HostPath("SYSDAT1.DAT");
  secret = HostPath("NWORK/SECRET.DAT");
  std::ofstream(HostPath("NWORK/REAL.DAT")) << "real";
  std::ofstream(secret) << "secret";
  ASSERT_EQ(symlink(HostPath("NWORK/REAL.DAT").c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);  // others may write where the link is
  swaps = 1;
  const vx::platform::Syscalls saved = vx::platform::Os();
  vx::platform::Os().open = [](int directory, const char* path, int flags, unsigned mode) {
    if (std::string(path) != "SYSDAT1.DAT" || swaps == 0) {
      return vx::platform::RealOs().open(directory, path, flags, mode);
    }
    --swaps;
    const std::string away = link + ".away";
    rename(link.c_str(), away.c_str());
    symlink(secret.c_str(), link.c_str());
    const int fd = vx::platform::RealOs().open(directory, path, flags, mode);
    unlink(link.c_str());
    rename(away.c_str(), link.c_str());
    return fd;
  };
  FILE* stream = fsopen(BoardPath("SYSDAT1.DAT").c_str(), "r+b", SH_DENYNO);
  vx::platform::Os() = saved;
  ASSERT_NE(stream, nullptr);  // the next look finds the link as it is
  EXPECT_EQ(fswrite("X", 1, 1, stream), 1);
  std::fclose(stream);
  EXPECT_EQ(swaps, 0);
  std::ifstream real(HostPath("NWORK/REAL.DAT")), other(secret);
  std::string realText, otherText;
  real >> realText;
  other >> otherText;
  EXPECT_EQ(otherText, "secret");
  EXPECT_EQ(realText, "Xeal");
}

}  // namespace
