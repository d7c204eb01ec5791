// vxboard check on damaged and busy boards, and vxboard repair mending them: run as a sysop runs
// them, as separate processes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/syscalls.h"
#include "support/board.h"
#include "vxboard.h"

namespace {

namespace fs = std::filesystem;

// check and repair go on with a long line in lines indented by two spaces: read here as one.
std::string Unwrapped(const std::string& text) {
  std::string joined;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 3, "\n  ") == 0) {
      joined += ' ';
      at += 2;
    } else {
      joined += text[at];
    }
  }
  return joined;
}

int Vxboard(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  const int result = vxtest::RunProgram(VXBOARD_PATH, arguments, output);
  if (output != nullptr) *output = Unwrapped(*output);
  return result;
}

// Every file, directory and link under `root`: its kind, size, contents (small files), mode and
// modification time, so that a change to any of them, or one left behind, shows.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) continue;
    std::string entry = std::to_string(status.st_mode) + " " + std::to_string(status.st_size) +
                        " " + std::to_string(status.st_mtim.tv_sec) + "." +
                        std::to_string(status.st_mtim.tv_nsec);
    if (S_ISREG(status.st_mode) && status.st_size < (1 << 22))
      entry += " " + vxtest::ReadHostFile(path);
    tree[path] = entry;
  }
  return tree;
}

class CheckRepairTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    node1_ = root_ + "/n1";
    node2_ = root_ + "/n2";
    ASSERT_EQ(Vxboard({"init", "--new", node1_}), 0);
    ASSERT_EQ(Vxboard({"init", node2_, node1_}), 0);
    vx::detail::CopyText(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory,
                         (node1_ + "\\").c_str());
    // "Ann" (alias "Nan") and "Ben" in USERS.DAT and the indexes, one message area with two
    // headers, and the USERS.SPM the two users need in it.
    VxUsers_Dat.Open();
    for (const char* name : {"Ann", "Ben"}) {
      VxUsers_Dat.Data = USERSDATA{};
      vx::detail::CopyText(VxUsers_Dat.Data.Name, sizeof VxUsers_Dat.Data.Name, name);
      if (name[0] == 'A') std::strcpy(VxUsers_Dat.Data.Alias, "Nan");
      ASSERT_TRUE(VxUsers_Dat.Write(name[0] == 'A' ? 1 : 2));
    }
    VxUsers_Idx.Open(0);
    VxAlias_Idx.Open(1);
    ASSERT_NE(VxUsers_Idx.Insert("Ann", 1), 0);
    ASSERT_NE(VxUsers_Idx.Insert("Ben", 2), 0);
    ASSERT_NE(VxAlias_Idx.Insert("Nan", 1), 0);
    vxtest::CloseEverything();
    WriteHeaders("M0001.HDR", {3, 5});
    Write("n1/MWORK/MCONF.DAT", std::string(sizeof(MCONFDATA), '\0'));
    Write("n1/MWORK/USERS.SPM", std::string(2 * sizeof(USERSSUPMESSAGES), '\0'));
  }

  void Write(const std::string& relative, const std::string& bytes) {
    std::ofstream(root_ + "/" + relative, std::ios::binary | std::ios::trunc) << bytes;
  }

  void WriteHeaders(const std::string& name, const std::vector<LONG>& numbers) {
    std::string bytes;
    for (LONG number : numbers) {
      MHDRDATA header{};
      header.Number = number;
      bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
    }
    Write("n1/MWORK/" + name, bytes);
  }

  void WriteSlot(LONG slot, const char* name, LONG record) {
    USERSINDEX entry{};
    std::strcpy(entry.Name, name);
    entry.RecordNumber = record;
    std::fstream out(node1_ + "/MWORK/USERS.IDX", std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(slot - 1) * sizeof entry);
    out.write(reinterpret_cast<const char*>(&entry), sizeof entry);
  }

  void SetNodeNumber(const std::string& node, SHORT number) {
    std::fstream out(node + "/NODE.DAT", std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offsetof(NODEDATA, NodeNumber));
    out.write(reinterpret_cast<const char*>(&number), sizeof number);
  }

  // The board's tree without the backups repair makes beside it.
  std::map<std::string, std::string> Board() {
    std::map<std::string, std::string> board;
    for (const std::string& node : {node1_, node2_, root_ + "/n3"}) {
      board.merge(Tree(node));
    }
    return board;
  }

  std::string node1_, node2_;
};

// Each way a board is damaged: what check says, and what repair does about it.
TEST_F(CheckRepairTest, EachDamageIsFoundAndMendedOrExplained) {
  const LONG benStart = VxHashIt("BEN") + 1;
  struct Case {
    const char* damage;
    std::function<void()> make;
    std::string says;        // check's problem line holds this
    bool mended;             // repair mends it (else it says it cannot, and changes nothing)
    std::string never = "";  // check must not say this
  } cases[] = {
      // Passed as healthy before.
      {"a link to itself",
       [&] {
         fs::remove(node1_ + "/MWORK/USERS.SPF");
         fs::create_symlink("USERS.SPF", node1_ + "/MWORK/USERS.SPF");
       },
       "USERS.SPF: a symbolic link that leads back to itself", false},
      {"a 64 GiB sparse USERS.DAT",
       [&] { fs::resize_file(node1_ + "/MWORK/USERS.DAT", 64ull << 30); },
       "USERS.DAT: 68719476736 bytes, 67108864 records, more than the 65534", false},
      {"a header file the area count needs, removed",
       [&] { fs::remove(node1_ + "/MWORK/M0001.HDR"); },
       "M0001.HDR: no such file, while MCONF.DAT counts area 1", false},
      {"USERS.DAT removed", [&] { fs::remove(node1_ + "/MWORK/USERS.DAT"); },
       "USERS.DAT is missing, while the indexes name 3 users", false},
      {"a node number beyond the count", [&] { SetNodeNumber(node2_, 7); },
       "n2/NODE.DAT: NodeNumber is 7, outside 1 to 2", false},
      {"a negative node number", [&] { SetNodeNumber(node2_, -3); },
       "n2/NODE.DAT: NodeNumber is -3, outside 1 to 2", false},
      {"a node copied", [&] { fs::copy(node2_, root_ + "/n3", fs::copy_options::recursive); },
       "NodeNumber 2, as in ", false},
      {"an empty USERS.SPM beside 2 users and 2 areas",
       [&] {
         Write("n1/MWORK/USERS.SPM", "");
         Write("n1/MWORK/MCONF.DAT", std::string(2 * sizeof(MCONFDATA), '\0'));
         WriteHeaders("M0002.HDR", {});
       },
       "USERS.SPM: 0 records, fewer than the 4 that 2 users and 2 message areas need", true},
      {"a 40 GiB header file",
       [&] {
         Write("n1/MWORK/MCONF.DAT", std::string(2 * sizeof(MCONFDATA), '\0'));
         Write("n1/MWORK/USERS.SPM", std::string(4 * sizeof(USERSSUPMESSAGES), '\0'));
         WriteHeaders("M0002.HDR", {1});
         fs::resize_file(node1_ + "/MWORK/M0002.HDR", 40ull << 30);
       },
       "M0002.HDR: 42949672960 bytes, 41943040 records, more than the 32767", false,
       "sort the file"},
      {"a short SYSDAT1.DAT", [&] { fs::resize_file(node1_ + "/SYSDAT1.DAT", 1000); },
       "SYSDAT1.DAT: holds 1000 of its 4096 bytes, no whole record 1: run vxboard repair", true},
      {"a short SYSDAT2.DAT", [&] { fs::resize_file(node2_ + "/SYSDAT2.DAT", 100); },
       "n2/SYSDAT2.DAT: holds 100 of its 256 bytes, no whole record 1: run vxboard repair", true},
      {"an empty SYSDAT1.DAT", [&] { Write("n1/SYSDAT1.DAT", ""); },
       "SYSDAT1.DAT: holds 0 of its 4096 bytes, no whole record 1: run vxboard repair", true},
      {"SYSDAT1.DAT removed", [&] { fs::remove(node1_ + "/SYSDAT1.DAT"); },
       "SYSDAT1.DAT: no such file: the board needs it; run vxboard repair", true},
      {"a stray copy of a name before the genuine one",
       [&] {
         // The genuine entry sits two slots past Ben's start slot; a stray copy nearer (in the
         // slot just past the start) is what a lookup finds, so the far one is the stray.
         WriteSlot(benStart, "Ann", 1);  // an entry whose walk starts elsewhere fills the start
         WriteSlot(benStart + 1, "BEN", 2);
         WriteSlot(benStart + 2, "Ben", 2);
       },
       "USERS.IDX: slot " + std::to_string(benStart + 2) +
           " holds \"Ben\" again, a stray entry: a lookup finds the one in slot " +
           std::to_string(benStart + 1),
       true},
      {"a stray copy of a name far from the genuine one",
       [&] { WriteSlot(benStart > 200 ? 100 : 65000, "Ben", 2); },
       "holds \"Ben\", which no lookup finds: an empty slot cuts its run off", true,
       "slot " + std::to_string(benStart) + " holds \"Ben\" again"},
      // Found before, and now mended where the board's data can mend them.
      {"a cut index run",
       [&] {
         WriteSlot(benStart, "", 0);
         WriteSlot(benStart + 1, "Ben", 2);
       },
       "which no lookup finds: an empty slot cuts its run off", true},
      {"a lost index", [&] { fs::remove(node1_ + "/MWORK/ALIAS.IDX"); },
       "ALIAS.IDX: no such file, while 1 user records of USERS.DAT have an Alias", true},
      {"an entry for another user", [&] { WriteSlot(benStart, "Ben", 1); },
       "holds \"Ben\" for user record 1, whose Name is \"Ann\"", true},
      {"a partial record", [&] { fs::resize_file(node1_ + "/MWORK/USERS.DAT", 2048 + 100); },
       "USERS.DAT: 2148 bytes, not a whole number of 1024-byte records", true},
      {"headers out of order",
       [&] {
         WriteHeaders("M0001.HDR", {7, 5, 9});
       },
       "M0001.HDR: record 2 has Number 5, below record 1's 7", true},
      {"a case twin", [&] { fs::copy_file(node1_ + "/SYSDAT1.DAT", node1_ + "/SysDat1.dat"); },
       "SYSDAT1.DAT, SysDat1.dat differ only in letter case", false},
      {"a FIFO for a data file",
       [&] {
         fs::remove(node1_ + "/MWORK/FAREA.DAT");
         mkfifo((node1_ + "/MWORK/FAREA.DAT").c_str(), 0644);
       },
       "FAREA.DAT: a FIFO, not a data file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // A fresh board for each case: the one before goes with its damage.
    TearDown();
    SetUp();
    c.make();
    const auto damaged = Board();
    std::map<std::string, std::string> contents;
    for (const auto& [path, entry] : damaged) {
      struct stat status;
      if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
          status.st_size < (1 << 22)) {
        contents[path] = vxtest::ReadHostFile(path);
      }
    }
    std::string output;
    EXPECT_EQ(Vxboard({"check", node2_}, &output), 1) << output;
    const size_t line = output.find(c.says);
    ASSERT_NE(line, std::string::npos) << output;
    EXPECT_EQ(output.rfind("problem: ", line), output.rfind('\n', line) + 1) << output;
    if (!c.never.empty()) {
      EXPECT_EQ(output.find(c.never), std::string::npos) << output;
    }
    EXPECT_EQ(output.find("problem: ") != std::string::npos &&
                  output.find("vxboard repair") != std::string::npos,
              c.mended)
        << output;

    // Repair's exit code is 0 only when no problem is left.
    EXPECT_EQ(Vxboard({"repair", "--dry-run", node2_}, &output), c.mended ? 0 : 1) << output;
    EXPECT_TRUE(Board() == damaged);
    const std::string backup = root_ + "/backup";
    EXPECT_EQ(Vxboard({"repair", node2_, "--backup", backup}, &output), c.mended ? 0 : 1) << output;
    if (!c.mended) {
      EXPECT_NE(output.find("cannot mend: "), std::string::npos) << output;
      EXPECT_NE(output.find("nothing to repair"), std::string::npos) << output;
      EXPECT_TRUE(Board() == damaged);
      EXPECT_FALSE(fs::exists(backup));
    } else {
      EXPECT_NE(output.find("mended "), std::string::npos) << output;
      // Every file that existed and was changed is in the backup as it was.
      for (const auto& [path, was] : contents) {
        if (vxtest::ReadHostFile(path) == was) continue;
        EXPECT_EQ(vxtest::ReadHostFile(backup + path.substr(root_.size())), was) << path;
      }
      std::string after;
      EXPECT_EQ(Vxboard({"check", node2_}, &after), 0) << after;
      const auto mended = Board();
      EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/again"}, &output), 0);
      EXPECT_NE(output.find("nothing to repair"), std::string::npos) << output;
      EXPECT_TRUE(Board() == mended);
      EXPECT_FALSE(fs::exists(root_ + "/again"));
    }
  }
}

// A Name that fills all 61 bytes of its field is more than an index entry holds: repair mends
// what else is wrong with the index, and then check and repair say it cannot be indexed instead of
// sending the sysop round to repair again.
// A backup directory given twice keeps both originals: the second repair's copy never replaces
// the first one's, which may be the only good copy left.
TEST_F(CheckRepairTest, ABackupDirectoryUsedAgainKeepsEveryOriginal) {
  const std::string users = node1_ + "/MWORK/USERS.DAT";
  const std::string backup = root_ + "/b";
  std::string output;
  fs::resize_file(users, 2 * sizeof(USERSDATA) + 100);
  const std::string first = vxtest::ReadHostFile(users);
  ASSERT_EQ(Vxboard({"repair", node2_, "--backup", backup}, &output), 0) << output;
  fs::resize_file(users, 2 * sizeof(USERSDATA) + 7);
  const std::string second = vxtest::ReadHostFile(users);
  ASSERT_EQ(Vxboard({"repair", node2_, "--backup", backup}, &output), 0) << output;
  EXPECT_EQ(vxtest::ReadHostFile(backup + "/n1/MWORK/USERS.DAT"), first);
  EXPECT_EQ(vxtest::ReadHostFile(backup + "/n1/MWORK/USERS.DAT.1"), second);
  EXPECT_NE(output.find("USERS.DAT.1"), std::string::npos) << output;
}

TEST_F(CheckRepairTest, ANameTooLongForTheIndexIsNotSentToRepair) {
  {
    std::fstream out(node1_ + "/MWORK/USERS.DAT", std::ios::binary | std::ios::in | std::ios::out);
    out.write(std::string(sizeof(USERSDATA::Name), 'A').data(), sizeof(USERSDATA::Name));
  }
  std::string output;
  // The name that cannot be indexed is left, so repair says so in its exit code too.
  ASSERT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), 1) << output;
  EXPECT_NE(output.find("mended "), std::string::npos) << output;
  EXPECT_EQ(Vxboard({"check", node2_}, &output), 1) << output;
  EXPECT_NE(output.find("is not found by USERS.IDX: its 61 characters are more than the 60"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("vxboard repair"), std::string::npos) << output;
  const auto board = Board();
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/again"}, &output), 1) << output;
  EXPECT_NE(output.find("nothing to repair"), std::string::npos) << output;
  EXPECT_TRUE(Board() == board);
}

// What the repairs wrote: the kept bytes with the defaults after them, the indexes found by the
// library, the headers in order.
TEST_F(CheckRepairTest, RepairsKeepWhatIsThereAndUseTheLibrarysOwnFormats) {
  std::string sysdat1 = vxtest::ReadHostFile(node1_ + "/SYSDAT1.DAT");
  sysdat1[90] = 'X';  // a board name changed by the sysop: BoardName starts at byte 81
  Write("n1/SYSDAT1.DAT", sysdat1.substr(0, 1000));
  fs::remove(node1_ + "/MWORK/USERS.IDX");
  WriteHeaders("M0001.HDR", {9, 2, 5, 2});
  std::string output;
  ASSERT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), 0) << output;
  EXPECT_EQ(vxtest::ReadHostFile(node1_ + "/SYSDAT1.DAT"), sysdat1);
  VxUsers_Idx.Open(0);
  // The record numbers are copied out of the packed entry before they are compared.
  EXPECT_NE(VxUsers_Idx.Search("ann"), 0);
  EXPECT_EQ(LONG{VxUsers_Idx.Data.RecordNumber}, 1);
  EXPECT_NE(VxUsers_Idx.Search("BEN"), 0);
  EXPECT_EQ(LONG{VxUsers_Idx.Data.RecordNumber}, 2);
  vxtest::CloseEverything();
  const std::string headers = vxtest::ReadHostFile(node1_ + "/MWORK/M0001.HDR");
  ASSERT_EQ(headers.size(), 4 * sizeof(MHDRDATA));
  std::vector<LONG> numbers;
  for (size_t r = 0; r < 4; ++r) {
    MHDRDATA header;
    std::memcpy(&header, headers.data() + r * sizeof header, sizeof header);
    numbers.push_back(LONG{header.Number});
  }
  EXPECT_EQ(numbers, (std::vector<LONG>{2, 2, 5, 9}));
  // A default backup directory is dated, beside the board, and named in the output.
  fs::resize_file(node1_ + "/MWORK/USERS.DAT", 2048 + 5);
  ASSERT_EQ(Vxboard({"repair", node2_}, &output), 0) << output;
  const size_t at = output.find("backup: " + root_ + "/vxboard-repair-");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string backup = output.substr(at + 8, output.find('\n', at) - at - 8);
  EXPECT_EQ(fs::file_size(backup + "/n1/MWORK/USERS.DAT"), 2053u);
}

// Permissions that let any local user change the board are told, but only as notes; a link
// another user planted in a directory others may write is a problem.
TEST_F(CheckRepairTest, WhatAnyLocalUserMayChangeIsTold) {
  chmod(root_.c_str(), 0755);
  chmod((node1_ + "/MWORK").c_str(), 0777);
  chmod((node1_ + "/MWORK/USERS.DAT").c_str(), 0666);
  std::string output;
  EXPECT_EQ(Vxboard({"check", node2_}, &output), 0) << output;
  // The board's directory heads the report, and files are named below it.
  EXPECT_NE(output.find("board: " + root_ + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("note: n1/MWORK: any local user may write in this board directory"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("note: n1/MWORK/USERS.DAT: any local user may change it"),
            std::string::npos)
      << output;

  if (getuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const std::string victim = root_ + "/victim";
  Write("victim", "");
  fs::remove(node1_ + "/MWORK/FAREA.DAT");
  fs::create_symlink(victim, node1_ + "/MWORK/FAREA.DAT");
  ASSERT_EQ(lchown((node1_ + "/MWORK/FAREA.DAT").c_str(), 65534, 65534), 0);
  EXPECT_EQ(Vxboard({"check", node2_}, &output), 1) << output;
  EXPECT_NE(output.find("problem: n1/MWORK/FAREA.DAT: a symbolic link of user 65534 "
                        "in a directory others may write: the library will not follow it"),
            std::string::npos)
      << output;
  // The directory's own owner's link is the board's own.
  ASSERT_EQ(lchown((node1_ + "/MWORK/FAREA.DAT").c_str(), 0, 0), 0);
  EXPECT_EQ(Vxboard({"check", node2_}, &output), 0) << output;
}

// Another program holds a whole-file POSIX lock (as file servers and emulators take them) on a
// data file, in a process of its own, until it is ended.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int fd = open(path.c_str(), O_RDWR);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      const char done = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      if (write(ready[1], &done, 1) != 1) _exit(1);
      while (true) pause();
    }
    close(ready[1]);
    char done = 'n';
    locked_ = read(ready[0], &done, 1) == 1 && done == 'y';
    close(ready[0]);
  }
  ~ForeignLock() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// The check runs in a child of the test, its waits counted rather than slept.
int CheckInChild(const std::string& node, std::string* output) {
  return vxtest::RunInChild(
      [&] {
        std::vector<std::string> words = {"vxboard", "check", node};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        return VxboardMain(static_cast<int>(words.size()), argv.data());
      },
      output);
}

TEST_F(CheckRepairTest, AFileAnotherProgramLocksIsBusyNeverDamaged) {
  std::vector<std::string> files = {"n2/SYSDAT2.DAT", "n2/NODE.DAT", "n1/SYSDAT1.DAT",
                                    "n1/MWORK/M0001.HDR", "n2/NWORK/DOORS.TMP"};
  for (const char* name : {"USERS.DAT", "USERS.IDX", "ALIAS.IDX", "USERS.SPM", "MCONF.DAT"}) {
    files.push_back(std::string("n1/MWORK/") + name);
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const auto before = Board();
    ForeignLock lock(root_ + "/" + file);
    ASSERT_TRUE(lock.Locked());
    std::string output;
    const int code = CheckInChild(node2_, &output);
    for (const char* damage : {"not found by", "rebuild", "sort the file", "cannot be read",
                               "restore", "Number is", "no whole record"}) {
      EXPECT_EQ(output.find(damage), std::string::npos) << damage << "\n" << output;
    }
    // A file whose records the check reads is busy; one it only measures is not in the way.
    const std::string name = file.substr(file.rfind('/') + 1);
    const bool read = name != "DOORS.TMP" && name != "USERS.SPM" && name != "MCONF.DAT";
    EXPECT_EQ(code, read ? vxboard::kBusy : 0) << output;
    EXPECT_EQ(output.find(name + ": locked by another program: try again") != std::string::npos,
              read)
        << output;
    if (read && name != "SYSDAT2.DAT") {
      EXPECT_NE(output.find("it waited 5.0 s in all"), std::string::npos) << output;
    }
    EXPECT_TRUE(Board() == before);
  }
}

// A node that runs keeps the user files open: repair refuses, names the file and changes nothing.
TEST_F(CheckRepairTest, RepairRefusesWhileANodeHasTheFilesOpen) {
  fs::remove(node1_ + "/MWORK/ALIAS.IDX");
  WriteSlot(VxHashIt("BEN") + 1, "", 0);
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  const pid_t node = fork();
  if (node == 0) {
    close(started[0]);
    const bool up = VxStartNode(node2_.c_str());
    const char said = up ? 'y' : 'n';
    if (write(started[1], &said, 1) != 1) _exit(1);
    while (true) pause();
  }
  close(started[1]);
  char said = 'n';
  ASSERT_EQ(read(started[0], &said, 1), 1);
  close(started[0]);
  ASSERT_EQ(said, 'y');
  const auto before = Board();
  std::string output;
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), vxboard::kBusy);
  EXPECT_NE(output.find("in use by another program"), std::string::npos) << output;
  EXPECT_NE(output.find("/MWORK/"), std::string::npos) << output;
  EXPECT_NE(output.find("nothing was changed"), std::string::npos) << output;
  EXPECT_TRUE(Board() == before);
  EXPECT_FALSE(fs::exists(root_ + "/b"));
  kill(node, SIGKILL);
  waitpid(node, nullptr, 0);
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), 0) << output;
}

// On a board of four nodes, looked at from node 1: a lost or cut SYSDAT1.DAT gets its node count
// back from the nodes' own files, and another node's damaged NODE.DAT or SYSDAT2.DAT is found,
// then mended by repair or given back its number by init.
TEST_F(CheckRepairTest, EveryNodeOfTheBoardCountsAndIsLookedAt) {
  for (const char* node : {"n3", "n4"}) {
    ASSERT_EQ(Vxboard({"init", root_ + "/" + node, node1_}), 0);
  }
  auto totalNodes = [&] {
    const std::string sysdat1 = vxtest::ReadHostFile(node1_ + "/SYSDAT1.DAT");
    SHORT total = 0;
    if (sysdat1.size() >= sizeof(SYSDAT1DATA)) {
      std::memcpy(&total, sysdat1.data() + offsetof(SYSDAT1DATA, TotalNodes), sizeof total);
    }
    return total;
  };
  ASSERT_EQ(totalNodes(), 4);
  const std::string sysdat1 = vxtest::ReadHostFile(node1_ + "/SYSDAT1.DAT");
  const std::string nodeDat = vxtest::ReadHostFile(root_ + "/n3/NODE.DAT");
  const std::string sysdat2 = vxtest::ReadHostFile(node2_ + "/SYSDAT2.DAT");
  struct Case {
    const char* damage;
    std::function<void()> make;
    std::string says;               // check's finding on node 1 names this
    std::vector<std::string> mend;  // the command that mends it
  } cases[] = {
      {"SYSDAT1.DAT removed",
       [&] { fs::remove(node1_ + "/SYSDAT1.DAT"); },
       "n1/SYSDAT1.DAT",
       {"repair", node1_, "--backup", root_ + "/b1"}},
      {"SYSDAT1.DAT cut before its node count",
       [&] { fs::resize_file(node1_ + "/SYSDAT1.DAT", 1000); },
       "n1/SYSDAT1.DAT",
       {"repair", node1_, "--backup", root_ + "/b2"}},
      {"node 3's NODE.DAT emptied",
       [&] { Write("n3/NODE.DAT", ""); },
       "n3/NODE.DAT",
       {"init", "--number", "3", root_ + "/n3", node1_}},
      {"node 2's SYSDAT2.DAT cut",
       [&] { fs::resize_file(node2_ + "/SYSDAT2.DAT", 100); },
       "n2/SYSDAT2.DAT",
       {"repair", node1_, "--backup", root_ + "/b3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    c.make();
    std::string output;
    EXPECT_EQ(Vxboard({"check", node1_}, &output), 1) << output;
    EXPECT_NE(output.find("problem: " + c.says), std::string::npos) << output;
    EXPECT_EQ(Vxboard(c.mend, &output), 0) << output;
    EXPECT_EQ(totalNodes(), 4) << output;
    const std::string third = vxtest::ReadHostFile(root_ + "/n3/NODE.DAT");
    SHORT number = 0;
    if (third.size() >= sizeof(NODEDATA)) {
      std::memcpy(&number, third.data() + offsetof(NODEDATA, NodeNumber), sizeof number);
    }
    EXPECT_EQ(number, 3);
    EXPECT_EQ(Vxboard({"check", node1_}, &output), 0) << output;
    // The board as it was, for the next case.
    Write("n1/SYSDAT1.DAT", sysdat1);
    Write("n3/NODE.DAT", nodeDat);
    Write("n2/SYSDAT2.DAT", sysdat2);
  }
}

// Debian's DOSBox, without a display, running a DOS program that opens USERS.DAT for reading and
// writing (INT 21h AH=3Dh AL=2) and then spins: DOSBox takes none of the board's sharing modes,
// so only a look at every process's descriptors finds it. Repair refuses, naming the emulator.
TEST_F(CheckRepairTest, RepairRefusesWhileDosboxHasTheFileOpen) {
  const std::string dosbox = "/usr/bin/dosbox";
  if (access(dosbox.c_str(), X_OK) != 0) GTEST_SKIP() << "dosbox is not installed";
  const std::string mwork = node1_ + "/MWORK";
  const std::string users = mwork + "/USERS.DAT";
  fs::resize_file(users, 2 * sizeof(USERSDATA) + 100);  // a partial record to cut
  // mov ah,3Dh; mov al,2; mov dx,name; int 21h; jmp $; name: "USERS.DAT",0
  std::ofstream(mwork + "/HOLD.COM", std::ios::binary)
      << std::string("\xB4\x3D\xB0\x02\xBA\x0B\x01\xCD\x21\xEB\xFE", 11)
      << std::string("USERS.DAT", 10);
  fs::create_directories(root_ + "/home");
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, users.c_str(), IN_OPEN), 0);
  const std::vector<std::string> arguments = {dosbox, "-noconsole", "-c", "mount c " + mwork,
                                              "-c",   "c:",         "-c", "HOLD.COM"};
  const std::vector<std::string> environment = {"HOME=" + root_ + "/home", "SDL_VIDEODRIVER=dummy",
                                                "SDL_AUDIODRIVER=dummy", "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (const std::string& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  for (const std::string& word : environment) envp.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t emulator = -1;
  const int spawned = posix_spawn(&emulator, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  struct Ender {
    pid_t pid;
    ~Ender() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } ender{emulator};
  // The open is waited for as the kernel reports it, then its descriptor in the emulator's table.
  pollfd ready = {watch, POLLIN, 0};
  const bool opened = poll(&ready, 1, 60'000) == 1;
  close(watch);
  if (!opened) GTEST_SKIP() << "dosbox did not run the DOS program headless";
  auto holds = [&] {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(emulator) + "/fd", error)) {
      if (fs::equivalent(entry.path(), users, error)) return true;
    }
    return false;
  };
  for (int tries = 0; tries < 100000 && !holds(); ++tries) sched_yield();
  ASSERT_TRUE(holds());

  const std::string before = vxtest::ReadHostFile(users);
  std::string output;
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), vxboard::kBusy)
      << output;
  EXPECT_NE(output.find("by process " + std::to_string(emulator) + " (" + dosbox),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("nothing was changed"), std::string::npos) << output;
  EXPECT_EQ(vxtest::ReadHostFile(users), before);
  EXPECT_FALSE(fs::exists(root_ + "/b/n1/MWORK/USERS.DAT"));
}

// Interrupted at any moment by a terminal's signals, the check leaves the board as it was: no
// file left behind, no directory's modification time changed.
TEST_F(CheckRepairTest, AnInterruptedCheckLeavesTheBoardAsItWas) {
  const auto before = Tree(root_);
  std::mt19937 random(20261225);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int interrupted = 0;
  for (int run = 0; run < 50; ++run) {
    const pid_t check = fork();
    if (check == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(VXBOARD_PATH, VXBOARD_PATH, "check", node2_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The moment of the signal: anywhere in a check's run, start-up and probe included, picked
    // by giving the processor away a random number of times rather than by sleeping.
    for (unsigned turns = random() % 40000; turns > 0; --turns) std::this_thread::yield();
    kill(check, signals[run % 3]);
    int status = 0;
    waitpid(check, &status, 0);
    interrupted += WIFSIGNALED(status) ? 1 : 0;
    ASSERT_TRUE(Tree(root_) == before) << "run " << run;
  }
  EXPECT_GT(interrupted, 0);
}

}  // namespace

namespace {

// A file system without unnamed files, played by an open that refuses O_TMPFILE.
int RefuseUnnamed(int directory, const char* path, int flags, unsigned mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return vx::platform::RealOs().open(directory, path, flags, mode);
}

struct stat Stat(const std::string& path) {
  struct stat status = {};
  stat(path.c_str(), &status);
  return status;
}

bool SameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

using LockProbeTest = vxtest::BoardTest;

// Without unnamed files the probe works on a data file's far bytes, leaving the file and its
// directory as they were; with no data file either, on a scratch file it removes again.
TEST_F(LockProbeTest, WithoutUnnamedFilesItProbesADataFileAndLastAScratchFile) {
  const std::string data = HostPath("MWORK/USERS.DAT");
  WriteFile("MWORK/USERS.DAT", std::string(1024, 'u'));
  const struct stat directory = Stat(HostPath("MWORK"));
  const struct stat file = Stat(data);
  const vx::platform::Syscalls saved = vx::platform::Os();
  vx::platform::Os().open = RefuseUnnamed;
  const std::vector<std::string> onData =
      vx::ProbeLocking(BoardPath("MWORK").c_str(), {BoardPath("MWORK\\USERS.DAT")});
  const std::vector<std::string> onScratch = vx::ProbeLocking(BoardPath("MWORK").c_str());
  vx::platform::Os() = saved;
  EXPECT_TRUE(onData.empty()) << onData.front();
  EXPECT_TRUE(onScratch.empty()) << onScratch.front();
  EXPECT_EQ(ReadFile("MWORK/USERS.DAT"), std::string(1024, 'u'));
  EXPECT_TRUE(SameTime(Stat(data), file));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(HostPath("MWORK"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"USERS.DAT"});
  // Only the scratch file, made and removed, touched the directory.
  EXPECT_FALSE(SameTime(Stat(HostPath("MWORK")), directory));
}

// Every refusal the probe meets is one it expects, from its own second open: it asks once and
// never waits, so a check of a board pays microseconds for it on every target, not a lock wait.
int gProbeWaits = 0;

TEST_F(LockProbeTest, ItsExpectedRefusalsNeverWait) {
  WriteFile("MWORK/USERS.DAT", std::string(1024, 'u'));
  // Where it probes: an unnamed file, a data file's far bytes, a scratch file.
  for (const auto& [unnamed, dataFile] : {std::pair{true, false}, {false, true}, {false, false}}) {
    const vx::platform::Syscalls saved = vx::platform::Os();
    gProbeWaits = 0;
    if (!unnamed) vx::platform::Os().open = RefuseUnnamed;
    vx::platform::Os().fcntl = [](int fd, int command, void* lock) {
      if (command == F_OFD_SETLKW || command == F_SETLKW) ++gProbeWaits;
      return vx::platform::RealOs().fcntl(fd, command, lock);
    };
    vx::platform::Os().deadline = [](long long nanoseconds) {
      if (nanoseconds > 0) ++gProbeWaits;
      return vx::platform::RealOs().deadline(nanoseconds);
    };
    vx::platform::Os().pause = [](unsigned) { ++gProbeWaits; };
    vx::platform::Os().sleep = [](unsigned) { ++gProbeWaits; };
    std::vector<std::string> files;
    if (dataFile) files.push_back(BoardPath("MWORK\\USERS.DAT"));
    const std::vector<std::string> problems = vx::ProbeLocking(BoardPath("MWORK").c_str(), files);
    vx::platform::Os() = saved;
    EXPECT_TRUE(problems.empty()) << unnamed << dataFile << ": " << problems.front();
    EXPECT_EQ(gProbeWaits, 0) << "unnamed " << unnamed << ", data file " << dataFile;
  }
}

// A terminal's signal in the middle of a probe on a scratch file removes the file before it ends
// the process.
TEST_F(LockProbeTest, ASignalDuringAScratchProbeRemovesTheScratchFile) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const int code = vxtest::RunInChild([&] {
      vx::platform::Os().open = RefuseUnnamed;
      static int interrupt;
      interrupt = signal;
      vx::platform::Os().fcntl = [](int fd, int command, void* lock) {
        // The probe's first lock: the scratch file stands, and the signal comes.
        if (command == F_OFD_SETLK) raise(interrupt);
        return vx::platform::RealOs().fcntl(fd, command, lock);
      };
      vx::ProbeLocking(BoardPath("MWORK").c_str());
      return 0;
    });
    EXPECT_EQ(code, -1) << signal;  // ended by the signal
    EXPECT_TRUE(fs::is_empty(HostPath("MWORK"))) << signal;
  }
}

}  // namespace

namespace {

// Nodes that write files between the check and repair's hold of them: repair mends each file as it
// is once held, never as the check saw it.
struct NodeWrite {
  const char* file;  // below MWORK
  long long offset;  // where the node writes
  std::string bytes;
  bool done;
};
std::vector<NodeWrite>* gNodeWrites = nullptr;

int OpenAfterANodeWrote(int directory, const char* path, int flags, unsigned mode) {
  // Opens are made in the held directory (MWORK): the name alone reaches the hook.
  for (NodeWrite& write : *gNodeWrites) {
    if (write.done || (flags & O_ACCMODE) != O_RDWR || std::string(path) != write.file) continue;
    write.done = true;
    const int fd = vx::platform::RealOs().open(directory, path, O_WRONLY, 0);
    vx::platform::RealOs().pwrite(fd, write.bytes.data(), write.bytes.size(), write.offset);
    vx::platform::RealOs().close(fd);
  }
  return vx::platform::RealOs().open(directory, path, flags, mode);
}

TEST_F(CheckRepairTest, WhatANodeWritesBeforeTheHoldIsKept) {
  // The check finds a partial record after the two users, and one of USERS.SPM's two missing.
  std::ofstream(node1_ + "/MWORK/USERS.DAT", std::ios::binary | std::ios::app)
      << std::string(100, 'p');
  Write("n1/MWORK/USERS.SPM", std::string(sizeof(USERSSUPMESSAGES), '\0'));
  USERSDATA cat{};
  std::strcpy(cat.Name, "Cat");
  std::vector<NodeWrite> writes = {
      // User 3, written over the partial record: nothing is left to cut.
      {"USERS.DAT", 2 * sizeof(USERSDATA),
       std::string(reinterpret_cast<const char*>(&cat), sizeof cat), false},
      // More records than the check found needed (the partial record counted as a user):
      // nothing is left to add.
      {"USERS.SPM", 0, std::string(4 * sizeof(USERSSUPMESSAGES), 'm'), false},
  };
  std::string output;
  const int code = vxtest::RunInChild(
      [&] {
        gNodeWrites = &writes;
        vx::platform::Os().open = OpenAfterANodeWrote;
        std::vector<std::string> words = {"vxboard", "repair", node2_, "--backup",
                                          root_ + "/backup"};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        return VxboardMain(static_cast<int>(words.size()), argv.data());
      },
      &output);
  EXPECT_EQ(code, 0) << output;
  for (const NodeWrite& write : writes) {
    SCOPED_TRACE(write.file);
    const std::string after = vxtest::ReadHostFile(node1_ + "/MWORK/" + write.file);
    EXPECT_EQ(after.size(), write.offset + write.bytes.size()) << output;
    EXPECT_EQ(after.substr(static_cast<size_t>(write.offset)), write.bytes) << output;
  }
}

// On a terminal the rebuild of an index says how far it has got; piped, it says nothing of it.
TEST_F(CheckRepairTest, ARebuildShowsItsProgressOnATerminal) {
  fs::remove(node1_ + "/MWORK/USERS.IDX");
  int terminal = -1;
  const pid_t repair = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(repair, 0);
  if (repair == 0) {
    execl(VXBOARD_PATH, VXBOARD_PATH, "repair", node2_.c_str(), "--backup", (root_ + "/b").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string shown;
  char bytes[256];
  for (ssize_t got; (got = read(terminal, bytes, sizeof bytes)) > 0;) shown.append(bytes, got);
  close(terminal);
  int status = 0;
  waitpid(repair, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("\rUSERS.IDX: 0 of 2 users"), std::string::npos) << shown;
  std::string piped;
  fs::remove(node1_ + "/MWORK/USERS.IDX");
  ASSERT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/c"}, &piped), 0);
  EXPECT_EQ(piped.find(" of 2 users"), std::string::npos) << piped;
}

}  // namespace

namespace {

// A board of many users, written directly: USERS.DAT, both indexes as the library's walk builds
// them (vx::index::Table), and USERS.SPM for one area.
class ManyUsersTest : public CheckRepairTest {
 protected:
  // Users 1..count named by `name`; those `alias` gives a non-empty text get it as alias.
  void MakeUsers(size_t count, const std::function<std::string(size_t)>& name,
                 const std::function<std::string(size_t)>& alias = nullptr) {
    std::string users;
    vx::index::Table names, aliases;
    std::set<std::string> named, aliased;
    for (size_t u = 1; u <= count; ++u) {
      USERSDATA user{};
      std::strcpy(user.Name, name(u).c_str());
      if (alias) std::strcpy(user.Alias, alias(u).c_str());
      users.append(reinterpret_cast<const char*>(&user), sizeof user);
      // Of users who share a name the first is indexed (the names here differ in more than
      // letter case, or not at all).
      if (named.insert(user.Name).second) names.Insert(user.Name, static_cast<LONG>(u));
      if (user.Alias[0] != '\0' && aliased.insert(user.Alias).second) {
        aliases.Insert(user.Alias, static_cast<LONG>(u));
      }
    }
    Write("n1/MWORK/USERS.DAT", users);
    Write("n1/MWORK/USERS.IDX", names.Image());
    Write("n1/MWORK/ALIAS.IDX", aliases.Image());
    Write("n1/MWORK/USERS.SPM", std::string(count * sizeof(USERSSUPMESSAGES), '\0'));
  }

  vx::index::Table Index(const char* name) {
    const std::string bytes = vxtest::ReadHostFile(node1_ + "/MWORK/" + name);
    return vx::index::Table(bytes.data(), bytes.size());
  }

  // The record the index finds for `name`, or 0.
  LONG Finds(const vx::index::Table& index, const std::string& name) {
    const LONG slot = index.Search(name.c_str());
    return slot == 0 ? 0 : index.Slot(slot).RecordNumber & 0xFFFF;
  }
};

std::string Numbered(size_t u) {
  char name[32];
  std::snprintf(name, sizeof name, "User %05zu", u);
  return name;
}

// Two users sharing a name are the sysop's choice: check says so once, with both records, and
// no rebuild; a repair that has other work keeps the user the index found, and a second repair
// has nothing to do.
TEST_F(ManyUsersTest, ASharedNameKeepsTheIndexsChoiceAndRepairConverges) {
  MakeUsers(50, [](size_t u) { return u == 40 ? std::string("User 00005") : Numbered(u); });
  // The index finds the later one, user 40.
  vx::index::Table names;
  for (size_t u = 50; u >= 1; --u) {
    if (u != 5) names.Insert(u == 40 ? "User 00005" : Numbered(u).c_str(), LONG(u));
  }
  Write("n1/MWORK/USERS.IDX", names.Image());
  std::string output;
  EXPECT_EQ(Vxboard({"check", node2_}, &output), 1) << output;
  EXPECT_NE(output.find("user records 5 and 40 have the same name \"User 00005\""),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("not found by"), std::string::npos) << output;
  EXPECT_EQ(output.find("vxboard repair"), std::string::npos) << output;
  // With a lost alias index to rebuild, repair rebuilds that and leaves the choice alone.
  fs::remove(node1_ + "/MWORK/USERS.IDX");
  Write("n1/MWORK/USERS.IDX", names.Image());
  WriteSlot(vx::index::StartSlot("User 00017"), "", 0);
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), 1) << output;
  EXPECT_EQ(Finds(Index("USERS.IDX"), "user 00005"), 40) << output;
  for (size_t u = 1; u <= 50; ++u) {
    if (u != 5 && u != 40) {
      EXPECT_EQ(Finds(Index("USERS.IDX"), Numbered(u)), LONG(u)) << u;
    }
  }
  const auto board = Board();
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/c"}, &output), 1) << output;
  EXPECT_NE(output.find("nothing to repair"), std::string::npos) << output;
  EXPECT_TRUE(Board() == board);
}

// A power cut's damage told as a sysop reads it: the board's directory once, in the heading; the
// files below it; every other line under 100 characters; the many findings of a damaged index as
// one line each; and every finding on its own with --verbose.
TEST_F(ManyUsersTest, APowerCutIsToldInAFewShortLines) {
  MakeUsers(2000, Numbered, Numbered);
  const std::string usersDat = node1_ + "/MWORK/USERS.DAT";
  const std::string usersIdx = node1_ + "/MWORK/USERS.IDX";
  const std::string users = vxtest::ReadHostFile(usersDat);
  const std::string index = vxtest::ReadHostFile(usersIdx);
  struct Case {
    const char* damage;
    std::function<void()> make;
    std::vector<std::string> says;
    size_t verbose;  // at least this many finding lines with --verbose
  } cases[] = {
      {"USERS.DAT cut inside a record",
       [&] { fs::resize_file(usersDat, 1500 * sizeof(USERSDATA) + 300); },
       {"problem: n1/MWORK/USERS.DAT: 1536300 bytes, not a whole number of 1024-byte records",
        "USERS.DAT: holds 1500 user records, while the indexes name 1000 records beyond its end"},
       2},
      {"garbage over half of USERS.IDX",
       [&] {
         std::mt19937 random(33);
         std::string garbage = index;
         for (size_t at = 0; at < 32000 * sizeof(USERSINDEX); ++at) garbage[at] = char(random());
         Write("n1/MWORK/USERS.IDX", garbage);
       },
       {"problem: n1/MWORK/USERS.IDX: ",
        " users not found by it: the index is damaged; run vxboard",
        " entries no lookup finds or that name another user: the index is damaged; run vxboard",
        "--verbose tells each"},
       30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    Write("n1/MWORK/USERS.DAT", users);
    Write("n1/MWORK/USERS.IDX", index);
    c.make();
    // Only the damage: no notes of files any local user may open.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) chmod(entry.path().c_str(), 0660);
    }
    std::string output;
    ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"check", node2_}, &output), 1) << output;
    std::istringstream lines(output);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "board: " + root_);
    size_t problems = 0;
    while (std::getline(lines, line)) {
      problems += line.starts_with("problem: ");
      // The command to run names the node, whatever its length.
      if (line.starts_with("run '")) continue;
      EXPECT_LT(line.size(), 100u) << line;
      EXPECT_EQ(line.find(root_), std::string::npos) << line;
    }
    EXPECT_LE(problems, 3u) << output;
    for (const std::string& says : c.says) {
      EXPECT_NE(Unwrapped(output).find(says), std::string::npos) << says << "\n" << output;
    }
    ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"check", "--verbose", node2_}, &output), 1);
    const std::string every = Unwrapped(output);
    EXPECT_GE(std::count(every.begin(), every.end(), '\n'), static_cast<long>(c.verbose));
    EXPECT_EQ(every.find("--verbose tells each"), std::string::npos);
  }
}

// A rebuilt index is, byte for byte, what the library's Insert of each user in record order
// writes, also where like names crowd into long runs that wrap from the last slot to the first.
TEST_F(ManyUsersTest, ARebuiltIndexIsTheOneTheLibrarysInsertsWrite) {
  // Names whose walks start near the last slot, so their run goes round past it.
  std::vector<std::string> near;
  for (size_t n = 0; near.size() < 3000; ++n) {
    const std::string name = "Caller " + std::to_string(n);
    if (vx::index::StartSlot(name.c_str()) > vx::index::kSlots - 2000) near.push_back(name);
  }
  MakeUsers(near.size(), [&](size_t u) { return near[u - 1]; });
  const std::string expected = vxtest::ReadHostFile(node1_ + "/MWORK/USERS.IDX");
  ASSERT_GT(vx::index::Table(expected.data(), expected.size()).Slot(1).Name[0], 0);
  fs::remove(node1_ + "/MWORK/USERS.IDX");
  std::string output;
  ASSERT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), 0) << output;
  EXPECT_TRUE(vxtest::ReadHostFile(node1_ + "/MWORK/USERS.IDX") == expected);
}

// A USERS.DAT emptied by a power cut, or an older one put back over newer indexes, is to be
// restored: check says so in one line, and repair rebuilds nothing from it unless forced.
TEST_F(ManyUsersTest, AUsersDatThatLostItsUsersIsRestoredNotRebuiltFrom) {
  MakeUsers(300, Numbered, Numbered);
  for (const size_t keep : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE(keep);
    const std::string users = vxtest::ReadHostFile(node1_ + "/MWORK/USERS.DAT");
    fs::resize_file(node1_ + "/MWORK/USERS.DAT", keep * sizeof(USERSDATA));
    const auto before = Board();
    std::string output;
    EXPECT_EQ(Vxboard({"check", node2_}, &output), 1) << output;
    EXPECT_NE(output.find("USERS.DAT: holds " + std::to_string(keep) +
                          " user records, while the indexes name " +
                          std::to_string(2 * (300 - keep)) + " records beyond its end"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("restore USERS.DAT from a backup"), std::string::npos) << output;
    EXPECT_EQ(output.find("to rebuild"), std::string::npos) << output;
    EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), 1) << output;
    EXPECT_TRUE(Board() == before) << output;
    Write("n1/MWORK/USERS.DAT", users);
  }
  fs::resize_file(node1_ + "/MWORK/USERS.DAT", 100 * sizeof(USERSDATA));
  std::string output;
  EXPECT_EQ(Vxboard({"repair", "--force", node2_, "--backup", root_ + "/f"}, &output), 1) << output;
  EXPECT_NE(output.find("mended "), std::string::npos) << output;
  EXPECT_EQ(Finds(Index("USERS.IDX"), Numbered(100)), 100);
  EXPECT_EQ(Finds(Index("USERS.IDX"), Numbered(101)), 0);
}

// Repairs killed at random moments, each followed by one that runs to its end and a check: no
// user's entry is lost or moved to another user (a shared name stays with the user the index
// found), every header is kept, every name in the backup holds a whole original, nothing
// half-written is left behind, and a further repair has nothing to do.
class KilledRepairTest : public ManyUsersTest {
 protected:
  // `users` users, of whom user `twin` shares user 5's name and is the one USERS.IDX finds; each
  // run cuts a run of USERS.IDX and puts the headers out of order before the repair it kills.
  void KillRepairs(size_t users, int kills, unsigned seed) {
    const size_t twin = users - 100;
    MakeUsers(users, [&](size_t u) { return u == twin ? std::string("User 00005") : Numbered(u); });
    vx::index::Table names;
    for (size_t u = users; u >= 1; --u) {
      if (u != 5) names.Insert(u == twin ? "User 00005" : Numbered(u).c_str(), LONG(u));
    }
    const std::string goodNames = names.Image();
    const std::string goodAliases = vxtest::ReadHostFile(node1_ + "/MWORK/ALIAS.IDX");
    std::vector<LONG> numbers;
    for (LONG n = 2000; n >= 1; --n) numbers.push_back(n * 7 % 2003);
    std::vector<LONG> sortedNumbers = numbers;
    std::sort(sortedNumbers.begin(), sortedNumbers.end());
    std::mt19937 random(seed);
    std::string damaged;
    auto damage = [&] {
      damaged = goodNames;
      const LONG cut = vx::index::StartSlot(Numbered(1 + random() % users).c_str());
      std::memset(damaged.data() + (cut - 1) * sizeof(USERSINDEX), 0, sizeof(USERSINDEX));
      Write("n1/MWORK/USERS.IDX", damaged);
      WriteHeaders("M0001.HDR", numbers);
    };
    auto start = [&](const std::string& backup) {
      const pid_t repair = fork();
      if (repair == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(VXBOARD_PATH, VXBOARD_PATH, "repair", node2_.c_str(), "--backup", backup.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      return repair;
    };
    // How long a repair of this damage runs to its end, so that the kills land anywhere in it.
    damage();
    const auto began = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(start(root_ + "/measure"), &status, 0);
    const auto whole = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    fs::remove_all(root_ + "/measure");
    const std::string headers = [&] {
      WriteHeaders("M0001.HDR", numbers);
      return vxtest::ReadHostFile(node1_ + "/MWORK/M0001.HDR");
    }();

    int killed = 0;
    for (int run = 0; run < kills; ++run) {
      SCOPED_TRACE(run);
      damage();
      const std::string backup = root_ + "/b";
      const pid_t repair = start(backup);
      // The moment, anywhere from its start to a little past a whole run's length: the processor
      // is given away until then rather than slept on.
      const auto at = std::chrono::steady_clock::now() + whole * (random() % 1100) / 1000;
      while (std::chrono::steady_clock::now() < at) std::this_thread::yield();
      kill(repair, SIGKILL);
      waitpid(repair, &status, 0);
      killed += WIFSIGNALED(status) ? 1 : 0;
      std::string output;
      // The shared name is the sysop's to settle: a problem left, never mended.
      EXPECT_EQ(Vxboard({"repair", node2_, "--backup", backup}, &output), 1) << output;
      EXPECT_EQ(Vxboard({"check", node2_}, &output), 1) << output;
      EXPECT_NE(output.find("User 00005"), std::string::npos) << output;
      EXPECT_EQ(output.find("vxboard repair"), std::string::npos) << output;
      EXPECT_EQ(Vxboard({"repair", node2_, "--backup", backup}, &output), 1) << output;
      EXPECT_NE(output.find("nothing to repair"), std::string::npos) << output;
      const vx::index::Table index = Index("USERS.IDX");
      for (size_t u = 1; u <= users; ++u) {
        if (u == 5) continue;
        ASSERT_EQ(Finds(index, Numbered(u)), u == twin ? 0 : LONG(u)) << u;
      }
      ASSERT_EQ(Finds(index, "User 00005"), LONG(twin));
      EXPECT_EQ(vxtest::ReadHostFile(node1_ + "/MWORK/ALIAS.IDX"), goodAliases);
      const std::string sorted = vxtest::ReadHostFile(node1_ + "/MWORK/M0001.HDR");
      ASSERT_EQ(sorted.size(), headers.size());
      std::vector<LONG> kept;
      for (size_t r = 0; r < numbers.size(); ++r) {
        MHDRDATA header;
        std::memcpy(&header, sorted.data() + r * sizeof header, sizeof header);
        const LONG number = header.Number;  // by value: the packed field may sit at an odd address
        kept.push_back(number);
      }
      EXPECT_EQ(kept, sortedNumbers);
      for (const auto& entry : fs::directory_iterator(node1_ + "/MWORK")) {
        EXPECT_EQ(entry.path().string().find(".vxnew"), std::string::npos) << entry.path();
      }
      // Every copy is a whole original: a damaged USERS.IDX of one of the runs that wrote to this
      // backup, or the headers out of order.
      std::error_code none;
      for (const auto& entry : fs::directory_iterator(backup + "/n1/MWORK", none)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name[0], '.') << name;  // an unfinished copy is removed by the next run
        const std::string copy = vxtest::ReadHostFile(entry.path().string());
        if (name.rfind("USERS.IDX", 0) == 0) {
          ASSERT_EQ(copy.size(), goodNames.size()) << name;
          size_t differ = 0;
          for (size_t b = 0; b < copy.size(); b += sizeof(USERSINDEX)) {
            differ += copy.compare(b, sizeof(USERSINDEX), goodNames, b, sizeof(USERSINDEX)) != 0;
          }
          EXPECT_EQ(differ, 1u) << name;  // the one cut entry
        } else {
          EXPECT_EQ(copy, headers) << name;
        }
      }
      // A backup of its own for each run keeps the disk's use small on the long runs.
      fs::remove_all(backup);
    }
    EXPECT_GT(killed, kills / 4);
  }
};

TEST_F(KilledRepairTest, ARepairKilledAtAnyMomentLosesNothing) {
  KillRepairs(3000, 12, 20261230);
}

// The backup directory is made fresh and private, never through a name someone put in its way;
// copies are 0600; an unfinished copy of a killed repair is removed and said.
TEST_F(CheckRepairTest, TheBackupIsPrivateAndNeverMadeThroughAnotherName) {
  std::string output;
  fs::resize_file(node1_ + "/MWORK/USERS.DAT", 2 * sizeof(USERSDATA) + 9);
  const std::string victim = root_ + "/victim";
  fs::create_directory(victim);
  fs::create_symlink(victim, root_ + "/planted");
  const auto before = Board();
  // A name given that is a link, or a directory others may enter, is refused.
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/planted"}, &output), 1) << output;
  EXPECT_NE(output.find("give a new name"), std::string::npos) << output;
  fs::create_directory(root_ + "/open");
  fs::permissions(root_ + "/open", fs::perms(0755));
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/open"}, &output), 1) << output;
  EXPECT_TRUE(Board() == before);
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_TRUE(fs::is_empty(root_ + "/open"));

  const std::string backup = root_ + "/b";
  ASSERT_EQ(Vxboard({"repair", node2_, "--backup", backup}, &output), 0) << output;
  struct stat status;
  ASSERT_EQ(stat(backup.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((backup + "/n1/MWORK").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((backup + "/n1/MWORK/USERS.DAT").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // A copy a killed repair left unfinished goes, and is said to.
  Write("b/n1/MWORK/.USERS.DAT.vxpartial", "half");
  fs::resize_file(node1_ + "/MWORK/USERS.DAT", 2 * sizeof(USERSDATA) + 9);
  ASSERT_EQ(Vxboard({"repair", node2_, "--backup", backup}, &output), 0) << output;
  EXPECT_NE(output.find("removed " + backup + "/n1/MWORK/.USERS.DAT.vxpartial"), std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(backup + "/n1/MWORK/.USERS.DAT.vxpartial"));
  EXPECT_EQ(fs::file_size(backup + "/n1/MWORK/USERS.DAT.1"), 2 * sizeof(USERSDATA) + 9);
}

// A write refused for want of room leaves the file as it was, and the repair says it failed.
TEST_F(CheckRepairTest, AWriteThatFailsLeavesTheFileAsItWas) {
  fs::remove(node1_ + "/MWORK/ALIAS.IDX");
  WriteHeaders("M0001.HDR", {7, 5, 9});
  const std::string headers = vxtest::ReadHostFile(node1_ + "/MWORK/M0001.HDR");
  std::string output;
  const int code = vxtest::RunInChild(
      [&] {
        vx::platform::Os().pwrite = [](int, const void*, unsigned long long, long long) {
          errno = ENOSPC;
          return -1LL;
        };
        std::vector<std::string> words = {"vxboard", "repair", node2_, "--backup", root_ + "/b"};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        return VxboardMain(static_cast<int>(words.size()), argv.data());
      },
      &output);
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(output.find("could not sort the headers by Number (No space left on device): it is "
                        "left as it was"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("mended"), std::string::npos) << output;
  EXPECT_EQ(vxtest::ReadHostFile(node1_ + "/MWORK/M0001.HDR"), headers);
  for (const auto& entry : fs::directory_iterator(node1_ + "/MWORK")) {
    EXPECT_EQ(entry.path().string().find(".vxnew"), std::string::npos) << entry.path();
  }
}

// On a disk without room for the copies, repair refuses with the figures before changing
// anything.
TEST_F(ManyUsersTest, ADiskWithoutRoomIsRefusedBeforeAnythingChanges) {
  if (getuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string small = root_ + "/small";
  fs::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  MakeUsers(3000, Numbered);
  fs::resize_file(node1_ + "/MWORK/USERS.DAT", 3000 * sizeof(USERSDATA) + 5);
  const auto before = Board();
  std::string output;
  const int code = Vxboard({"repair", node2_, "--backup", small + "/b"}, &output);
  umount(small.c_str());
  EXPECT_EQ(code, 1) << output;
  EXPECT_NE(output.find("bytes there (its copies and new files), and "), std::string::npos)
      << output;
  EXPECT_TRUE(Board() == before);
}

// Records added to USERS.SPM take no disk blocks: the file is lengthened with a hole.
TEST_F(ManyUsersTest, AnExtensionWritesNoZeros) {
  MakeUsers(2000, Numbered);
  Write("n1/MWORK/USERS.SPM", "");
  Write("n1/MWORK/MCONF.DAT", std::string(50 * sizeof(MCONFDATA), '\0'));
  for (int area = 2; area <= 50; ++area) {
    char name[16];
    std::snprintf(name, sizeof name, "M%04d.HDR", area);
    WriteHeaders(name, {});
  }
  std::string output;
  ASSERT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), 0) << output;
  struct stat status;
  ASSERT_EQ(stat((node1_ + "/MWORK/USERS.SPM").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 2000 * 50 * static_cast<off_t>(sizeof(USERSSUPMESSAGES)));
  EXPECT_LT(status.st_blocks * 512, status.st_size / 8);
  // A count taken from a sparse USERS.DAT is said, and no record is added for it.
  Write("n1/MWORK/USERS.SPM", "");
  fs::resize_file(node1_ + "/MWORK/USERS.DAT", 30000 * sizeof(USERSDATA));
  EXPECT_EQ(Vxboard({"check", node2_}, &output), 1) << output;
  EXPECT_NE(output.find("USERS.DAT is a sparse file"), std::string::npos) << output;
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/c"}, &output), 1) << output;
  EXPECT_EQ(fs::file_size(node1_ + "/MWORK/USERS.SPM"), 0u);
}

}  // namespace

namespace {

using StressRepairTest = ManyUsersTest;
using StressKilledRepairTest = KilledRepairTest;

// A board of 20,000 users, its repairs killed a hundred times.
TEST_F(StressKilledRepairTest, ARepairKilledAHundredTimesLosesNothing) {
  KillRepairs(20000, 100, 20261231);
}

// The most users a board can have, named so that the name hash piles them into long runs: both
// indexes rebuilt, the table filled but for what it cannot hold, and every user it holds found.
TEST_F(StressRepairTest, ARepairOfTheFullestBoardOfLikeNamesFinishes) {
  constexpr size_t kUsers = 65534;
  MakeUsers(kUsers, Numbered, Numbered);
  fs::remove(node1_ + "/MWORK/USERS.IDX");
  fs::remove(node1_ + "/MWORK/ALIAS.IDX");
  std::string output;
  EXPECT_EQ(Vxboard({"repair", node2_, "--backup", root_ + "/b"}, &output), 1) << output;
  EXPECT_NE(output.find("13 user records could not be indexed (all 65521 slots are taken)"),
            std::string::npos)
      << output;
  const vx::index::Table index = Index("USERS.IDX");
  for (size_t u = 1; u <= vx::index::kSlots; u += 97) ASSERT_EQ(Finds(index, Numbered(u)), LONG(u));
  EXPECT_EQ(vxtest::ReadHostFile(node1_ + "/MWORK/ALIAS.IDX"),
            vxtest::ReadHostFile(node1_ + "/MWORK/USERS.IDX"));
}

}  // namespace

namespace {

// A new-user door adding users while check runs: a user half added (the record written, the
// index entries not yet) is never taken for damage.
TEST_F(CheckRepairTest, UsersAddedWhileCheckRunsAreNeverDamage) {
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t door = fork();
  if (door == 0) {
    close(stop[1]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    if (!VxStartNode(node2_.c_str())) _exit(1);
    char byte;
    for (int u = 1; u < 60000 && read(stop[0], &byte, 1) != 1; ++u) {
      USERSDATA user{};
      std::snprintf(user.Name, sizeof user.Name, "Door %05d", u);
      std::snprintf(user.Alias, sizeof user.Alias, "Alias %05d", u);
      if (vx::AddUser(user).outcome != vx::AddUserOutcome::kAdded) {
        std::fprintf(stderr, "user %d not added: %s\n", u,
                     vx::FailureReason(vx::LastFailure()).c_str());
        _exit(2);
      }
    }
    _exit(0);
  }
  close(stop[0]);
  for (int run = 0; run < 3; ++run) {
    std::string output;
    Vxboard({"check", node2_}, &output);
    for (const char* damage : {"not found by", "does not have", "no lookup finds", "whose Name",
                               "whose Alias", "stray entry"}) {
      EXPECT_EQ(output.find(damage), std::string::npos) << damage << "\n" << output;
    }
  }
  // A door that stopped early has closed its end: its exit status says why, not a SIGPIPE that
  // ends this process with nothing said.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before;
  sigaction(SIGPIPE, &ignore, &before);
  (void)!write(stop[1], "x", 1);
  close(stop[1]);
  sigaction(SIGPIPE, &before, nullptr);
  int status = 0;
  waitpid(door, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string output;
  EXPECT_EQ(Vxboard({"check", node2_}, &output), 0) << output;
}

}  // namespace
