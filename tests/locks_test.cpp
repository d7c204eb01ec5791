// vxboard locks and the programs known not to lock: the kernel's lock lists and smbstatus's answer
// read into the board's terms, and real processes holding records and opens of a scratch board.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "holders.h"
#include "support/board.h"

extern char** environ;

namespace {

using vxboard::KernelLock;

TEST(KernelLockListTest, EachKindOfLineIsReadAndOtherShapesAreRefused) {
  struct Case {
    const char* line;
    bool parsed;
    const char* kind = "";
    bool write = false, waiting = false;
    long pid = 0;
    uint64_t device = 0, inode = 0, start = 0, end = 0;
  };
  const Case cases[] = {
      // An open file's lock: no process. Device numbers in hex.
      {"1: OFDLCK ADVISORY  WRITE -1 fe:00:10953346 1024 2047", true, "OFDLCK", true, false, -1,
       makedev(0xfe, 0), 10953346, 1024, 2047},
      {"2: POSIX  ADVISORY  READ 18056 08:11:77 0 EOF", true, "POSIX", false, false, 18056,
       makedev(8, 0x11), 77, 0, vxboard::kToEnd},
      // A blocked request, and a descriptor's fdinfo line after its "lock:" tag.
      {"3: -> POSIX  ADVISORY  WRITE 42 08:01:7 0 9", true, "POSIX", true, true, 42, makedev(8, 1),
       7, 0, 9},
      {"\t1: OFDLCK ADVISORY  READ -1 fe:00:5 4611686018427387905 4611686018427387905", true,
       "OFDLCK", false, false, -1, makedev(0xfe, 0), 5, vxboard::kWriterMarker,
       vxboard::kWriterMarker},
      {"4: LEASE  ACTIVE    NONE 1 08:01:7 0 EOF", false},
      {"5: POSIX  ADVISORY  WRITE 42 08:01 0 EOF", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    KernelLock lock;
    ASSERT_EQ(vxboard::ParseKernelLock(c.line, &lock), c.parsed) << c.line;
    if (!c.parsed) continue;
    EXPECT_EQ(lock.kind, c.kind) << c.line;
    EXPECT_EQ(lock.write, c.write) << c.line;
    EXPECT_EQ(lock.waiting, c.waiting) << c.line;
    EXPECT_EQ(lock.pid, c.pid) << c.line;
    EXPECT_EQ(lock.file.device, c.device) << c.line;
    EXPECT_EQ(lock.file.inode, c.inode) << c.line;
    EXPECT_EQ(lock.start, c.start) << c.line;
    EXPECT_EQ(lock.end, c.end) << c.line;
  }
}

TEST(KernelLockListTest, RangesAreSaidInRecordsAndMarkersAsTheOpenModeTheyStandFor) {
  struct Case {
    uint64_t start, end;
    size_t recordBytes;
    const char* expected;
  };
  const Case cases[] = {
      {1024, 2047, 1024, "2"},
      {0, 3071, 1024, "1-3"},
      {1124, 1131, 1024, "2, bytes 1124-1131"},
      {1000, 1100, 1024, "1-2, bytes 1000-1100"},
      // Windows clients' whole-file lock, and a lock of the first 4 GiB, which leaves the markers.
      {0, vxboard::kToEnd, 1024, "whole file"},
      {0, (uint64_t{1} << 63) - 2, 1024, "whole file"},
      {0, (uint64_t{1} << 32) - 1, 1024, "1-4194304"},
      {2048, vxboard::kToEnd, 1024, "from 3 to the end, over the sharing markers"},
      {vxboard::kWriterMarker, vxboard::kWriterMarker, 1024, "open with write access"},
      {vxboard::kDenyWriteMarker, vxboard::kDenyWriteMarker, 13, "open denying write"},
      {vxboard::kGateMarker, vxboard::kGateMarker, 13, "sharing check"},
      {10, 19, 0, "bytes 10-19"},
      {12, 12, 1, "13"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vxboard::DescribeRecords(c.start, c.end, c.recordBytes), c.expected)
        << c.start << "-" << c.end << " of " << c.recordBytes;
  }
}

TEST(SmbstatusTest, EachOpenAndLockIsTheClientOfItsSmbdProcess) {
  // Trimmed from Samba 4.17's answer: two clients, each served by an smbd process of its own.
  const std::string json = R"({
    "sessions": {
      "1": {"server_id": {"pid": "100"}, "username": "sysop", "remote_machine": "10.0.0.5"},
      "2": {"server_id": {"pid": "200"}, "username": "node2", "remote_machine": "10.0.0.6"}},
    "tcons": {
      "7": {"service": "bbs", "server_id": {"pid": "100"}, "machine": "10.0.0.5"},
      "8": {"service": "board", "server_id": {"pid": "200"}, "machine": "10.0.0.6"}},
    "open_files": {"/srv/bbs/MWORK/USERS.DAT": {
      "fileid": {"devid": 65024, "inode": 42},
      "opens": {
        "100/2": {"server_id": {"pid": "100"}, "sharemode": {"READ": true, "WRITE": true},
                  "access_mask": {"READ_DATA": true, "WRITE_DATA": true}},
        "200/3": {"server_id": {"pid": "200"}, "sharemode": {"READ": true, "WRITE": false},
                  "access_mask": {"READ_DATA": true, "WRITE_DATA": false}}}}},
    "byte_range_locks": {"/srv/bbs/MWORK/USERS.DAT": {
      "fileid": {"devid": 65024, "inode": 42},
      "locks": [
        {"server_id": {"pid": "200"}, "type": "W", "start": 1024, "size": 1024},
        {"server_id": {"pid": "100"}, "type": "R", "start": 2048, "size": 1024}]}}})";
  const vxboard::SambaScan scan = vxboard::ParseSmbstatus(json);
  ASSERT_TRUE(scan.ran) << scan.problem;
  ASSERT_EQ(scan.opens.size(), 2u);
  ASSERT_EQ(scan.locks.size(), 2u);
  const vxboard::FileId users{65024, 42};
  EXPECT_TRUE(scan.opens[0].file == users);
  EXPECT_EQ(scan.opens[0].client.address, "10.0.0.5");
  EXPECT_EQ(scan.opens[0].client.share, "bbs");
  EXPECT_EQ(scan.opens[0].sharing, "deny none");
  EXPECT_TRUE(scan.opens[0].write);
  EXPECT_EQ(scan.opens[1].sharing, "deny write");
  EXPECT_FALSE(scan.opens[1].write);
  EXPECT_EQ(scan.locks[0].client.pid, 200);
  EXPECT_EQ(scan.locks[0].client.user, "node2");
  EXPECT_EQ(scan.locks[0].client.share, "board");
  EXPECT_TRUE(scan.locks[0].write);
  EXPECT_EQ(scan.locks[0].start, 1024u);
  EXPECT_EQ(scan.locks[0].size, 1024u);
  EXPECT_FALSE(scan.locks[1].write);
  EXPECT_EQ(scan.locks[1].client.address, "10.0.0.5");

  EXPECT_FALSE(vxboard::ParseSmbstatus("Failed to open byte range locking database").ran);

  // Fields of another shape than Samba 4.17 gives are no flags, and no reason to end the command.
  const vxboard::SambaScan odd = vxboard::ParseSmbstatus(R"({"open_files": {"/srv/bbs/A": {
      "opens": {"1/1": {"sharemode": "RW", "access_mask": {"WRITE_DATA": "yes"}}}}}})");
  ASSERT_EQ(odd.opens.size(), 1u);
  EXPECT_EQ(odd.opens[0].sharing, "?");
  EXPECT_FALSE(odd.opens[0].write);
}

TEST(ProcessInfoTest, AProcessThatNamedItselfNothingIsStillRead) {
  // Any local user's process may blank its name and hold a board file open: check and locks
  // must still read it.
  const std::filesystem::path proc =
      std::filesystem::path(::testing::TempDir()) / "proc-empty-name";
  std::filesystem::remove_all(proc);
  std::filesystem::create_directories(proc / "4242");
  std::ofstream(proc / "4242" / "status") << "Name:\t\nUid:\t0\t0\t0\t0\n";
  std::ofstream(proc / "4242" / "cmdline");
  vxboard::ProcessInfo info;
  ASSERT_TRUE(vxboard::ReadProcess(4242, &info, proc.string()));
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.command, "[]");
  EXPECT_EQ(info.pid, 4242);
  std::filesystem::remove_all(proc);
}

// ---- Real processes on a scratch board ----

// A child process that does `take` and then holds what it took until the end of the scope (or
// End()), so that another process can look at it meanwhile.
class Holder {
 public:
  explicit Holder(const std::function<bool()>& take) {
    int ready[2];
    int done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      const char answer = take() ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1) _exit(2);
      char ignored;
      while (read(done[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char answer = 'n';
    took_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~Holder() { End(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool Took() const { return took_; }
  pid_t Pid() const { return pid_; }
  void End() {
    if (done_ < 0) return;
    close(done_);
    done_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool took_ = false;
};

// A program started with a board file as its standard input, ended at the end of the scope.
class Opener {
 public:
  Opener(const std::string& program, const std::string& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDWR, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("3600"), nullptr};
    // posix_spawn returns once the program runs, its standard input open.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A program started with its own arguments and environment, standard streams on /dev/null.
  Opener(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment)
      envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Opener() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

using Rows = std::vector<std::vector<std::string>>;

Rows Cells(const std::string& output) {
  Rows rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream split(line);
    for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// The rows of `file` (a name at the end of the path) whose record column is `record`.
Rows Find(const Rows& rows, const std::string& file, const std::string& record) {
  Rows found;
  for (const auto& row : rows) {
    if (row.size() >= 2 && row[0].size() >= file.size() &&
        row[0].compare(row[0].size() - file.size(), file.size(), file) == 0 && row[1] == record) {
      found.push_back(row);
    }
  }
  return found;
}

class LocksTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    node_ = root_ + "/node1";
    std::string output;
    ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node_}, &output), 0) << output;
    std::ofstream users(node_ + "/MWORK/USERS.DAT", std::ios::binary);
    for (const char* name : {"ALICE", "BOB", "CAROL"}) {
      USERSDATA user{};
      std::strcpy(user.Name, name);
      users.write(reinterpret_cast<const char*>(&user), sizeof user);
    }
    // Two message areas: CAROL's (user 3) area 2 is record 6 of USERS.SPM.
    std::ofstream(node_ + "/MWORK/MCONF.DAT", std::ios::binary) << std::string(2 * 1024, '\0');
    std::ofstream(node_ + "/MWORK/USERS.SPM", std::ios::binary) << std::string(6 * 13, '\0');
  }

  int Locks(const std::vector<std::string>& options, std::string* output, std::string* errors) {
    std::vector<std::string> arguments = {"locks", node_};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return vxtest::RunProgramApart(VXBOARD_PATH, arguments, output, errors);
  }

  std::string node_;
};

TEST_F(LocksTest, ARecordHoldAndAForeignRecordLockAreListedWithTheirProcessesUntilLetGo) {
  const std::string users = node_ + "/MWORK/USERS.DAT";
  Holder door([&] {
    static DATAFILE<USERSDATA> file;
    file.Open(users.c_str());
    static vx::RecordHold hold(file, 2);
    return hold.Acquired();
  });
  ASSERT_TRUE(door.Took());
  // A plain POSIX record lock of this process, as a script with lockf takes one.
  const int spm = open((node_ + "/MWORK/USERS.SPM").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(spm, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 5 * 13;
  lock.l_len = 13;
  ASSERT_EQ(fcntl(spm, F_SETLK, &lock), 0);
  // And a flock() lock, which on Linux never meets a record lock: said so, not as a plain lock.
  const int node = open((node_ + "/NODE.DAT").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(node, 0);
  ASSERT_EQ(flock(node, LOCK_SH), 0);

  std::string output;
  std::string errors;
  ASSERT_EQ(Locks({"--tabs"}, &output, &errors), 0) << output << errors;
  const Rows rows = Cells(output);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"FILE", "RECORD", "NAME", "LOCK", "PID", "USER", "HELD BY"}));
  const Rows held = Find(rows, "/MWORK/USERS.DAT", "2");
  ASSERT_EQ(held.size(), 1u) << output;
  EXPECT_EQ(held[0][2], "BOB");
  EXPECT_EQ(held[0][3], "write");
  EXPECT_EQ(held[0][4], std::to_string(door.Pid()));
  EXPECT_EQ(held[0][5], getpwuid(geteuid())->pw_name);
  EXPECT_NE(held[0][6].find("vxapi_tests"), std::string::npos) << held[0][6];
  // The door's open, its markers read as its sharing mode.
  const Rows opened = Find(rows, "/MWORK/USERS.DAT", "open");
  ASSERT_EQ(opened.size(), 1u) << output;
  EXPECT_EQ(opened[0][3], "deny none, writing");
  EXPECT_EQ(opened[0][4], std::to_string(door.Pid()));
  const Rows script = Find(rows, "/MWORK/USERS.SPM", "6");
  ASSERT_EQ(script.size(), 1u) << output;
  EXPECT_EQ(script[0][2], "CAROL, message area 2");
  EXPECT_EQ(script[0][4], std::to_string(getpid()));
  const Rows flocked = Find(rows, "/NODE.DAT", "whole file");
  ASSERT_EQ(flocked.size(), 1u) << output;
  EXPECT_EQ(flocked[0][3], "read flock, not a record lock");

  // Piped, --watch is one snapshot, with how long each line has been seen.
  ASSERT_EQ(Locks({"--watch", "--tabs"}, &output, &errors), 0) << errors;
  const Rows watched = Cells(output);
  EXPECT_EQ(watched[0][4], "SEEN FOR");
  ASSERT_EQ(Find(watched, "/MWORK/USERS.DAT", "2").size(), 1u) << output;
  // How long depends on the machine's load; that it is said, in seconds, is what counts.
  const std::string seen = Find(watched, "/MWORK/USERS.DAT", "2")[0][4];
  EXPECT_TRUE(seen.size() > 2 && seen.substr(seen.size() - 2) == " s" &&
              std::all_of(seen.begin(), seen.end() - 2, ::isdigit))
      << seen;

  door.End();
  close(spm);
  close(node);
  ASSERT_EQ(Locks({"--tabs"}, &output, &errors), 0) << errors;
  EXPECT_EQ(Cells(output).size(), 1u) << output;
}

// On a terminal --watch is a refreshing view: the screen cleared and headed, columns aligned, and
// how long each line has been seen. The first view is read and the command ended, never waited.
TEST_F(LocksTest, OnATerminalWatchIsARefreshingAlignedView) {
  Holder door([&] {
    static DATAFILE<USERSDATA> file;
    file.Open((node_ + "/MWORK/USERS.DAT").c_str());
    static vx::RecordHold hold(file, 2);
    return hold.Acquired();
  });
  ASSERT_TRUE(door.Took());
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string side = ptsname(terminal);
  const pid_t watcher = fork();
  if (watcher == 0) {
    setsid();
    const int fd = open(side.c_str(), O_RDWR);
    if (fd < 0) _exit(3);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(VXBOARD_PATH, VXBOARD_PATH, "locks", "--watch", node_.c_str(), nullptr);
    _exit(4);
  }
  ASSERT_GT(watcher, 0);
  std::string screen;
  // The first view is complete once the held record's line has ended.
  while (screen.find("BOB") == std::string::npos ||
         screen.find('\n', screen.find("BOB")) == std::string::npos) {
    pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, 30'000) != 1) break;
    char bytes[4096];
    const ssize_t got = read(terminal, bytes, sizeof bytes);
    if (got <= 0) break;
    screen.append(bytes, static_cast<size_t>(got));
  }
  kill(watcher, SIGKILL);
  waitpid(watcher, nullptr, 0);
  close(terminal);
  EXPECT_EQ(screen.find("\033[H\033[2Jvxboard locks " + node_ + ": refreshed every second"), 0u)
      << screen;
  // Aligned: cells apart by spaces, no tabs.
  EXPECT_EQ(screen.find('\t'), std::string::npos) << screen;
  EXPECT_NE(screen.find("SEEN FOR"), std::string::npos) << screen;
  std::istringstream lines(screen);
  std::string header;
  std::string held;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("FILE ", 0) == 0) header = line;
    if (line.find(" BOB ") != std::string::npos) held = line;
  }
  ASSERT_FALSE(held.empty()) << screen;
  // The held line's cells start under their headings.
  EXPECT_EQ(held.find("BOB"), header.find("NAME")) << screen;
  EXPECT_EQ(held.find("0 s"), header.find("SEEN FOR")) << screen;
  EXPECT_EQ(held.find(std::to_string(door.Pid())), header.find("PID")) << screen;
}

TEST_F(LocksTest, WrongArgumentsAndAMissingBoardAreRefused) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string said;
  };
  const Case cases[] = {
      {{"locks"}, 2, "Usage: vxboard locks NODEDIR"},
      {{"locks", node_, node_}, 2, "Usage: vxboard locks NODEDIR"},
      {{"locks", root_ + "/elsewhere"}, 1, "SYSDAT2.DAT: directory elsewhere is missing"},
  };
  for (const Case& c : cases) {
    std::string output;
    std::string errors;
    EXPECT_EQ(vxtest::RunProgramApart(VXBOARD_PATH, c.arguments, &output, &errors), c.code)
        << errors;
    EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
    EXPECT_EQ(output, "");
  }
}

TEST_F(LocksTest, ProcessesOfOtherUsersAreCountedAndTheirLocksStillShown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the look as another user";
  const std::string users = node_ + "/MWORK/USERS.DAT";
  Holder door([&] {
    static DATAFILE<USERSDATA> file;
    file.Open(users.c_str());
    static vx::RecordHold hold(file, 3);
    return hold.Acquired();
  });
  ASSERT_TRUE(door.Took());
  std::filesystem::permissions(root_, std::filesystem::perms::all);
  // vxboard run as nobody.
  auto asNobody = [&](const char* command, std::string* output, std::string* errors) {
    return vxtest::RunInChildApart(
        [&] {
          if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
          // A clone under a directory only its owner may enter (mktemp -d, /root) keeps the
          // build, or the board, out of nobody's reach.
          if (access(VXBOARD_PATH, X_OK) != 0 || access(node_.c_str(), R_OK | X_OK) != 0) return 5;
          // Only locks prints a table; check takes no layout option.
          const bool table = std::strcmp(command, "locks") == 0;
          char* argv[] = {const_cast<char*>(VXBOARD_PATH), const_cast<char*>(command),
                          const_cast<char*>(node_.c_str()),
                          table ? const_cast<char*>("--tabs") : nullptr, nullptr};
          execv(VXBOARD_PATH, argv);
          return 4;
        },
        output, errors);
  };
  std::string output;
  std::string errors;
  const int looked = asNobody("locks", &output, &errors);
  if (looked == 5) {
    GTEST_SKIP() << "user nobody cannot reach " << VXBOARD_PATH << " or " << node_
                 << " (a directory above is closed to other users)";
  }
  ASSERT_EQ(looked, 0) << output << errors;
  const Rows held = Find(Cells(output), "/MWORK/USERS.DAT", "3");
  ASSERT_EQ(held.size(), 1u) << output;
  EXPECT_EQ(held[0][2], "CAROL");
  // Its holder's descriptor is out of this user's sight: said so, never a bare "?".
  EXPECT_EQ(held[0][4], "-");
  EXPECT_EQ(held[0][6].rfind("holder not visible: a process this user may not look at", 0), 0u)
      << held[0][6];
  EXPECT_NE(errors.find("processes could not be looked at (Permission denied)"), std::string::npos)
      << errors;
  // check says so too, as a note: what it cannot see, it cannot call safe. (It reads every user
  // record, so the door lets go first.)
  door.End();
  asNobody("check", &output, &errors);
  EXPECT_NE(output.find("note: "), std::string::npos) << output << errors;
  EXPECT_NE(output.find("of other users could not be looked at for programs that do not lock "
                        "(Permission denied)"),
            std::string::npos)
      << output;
}

TEST_F(LocksTest, AProgramKnownNotToLockIsNamedByLocksAndIsAProblemForCheck) {
  // Stand-ins for DOSBox: a program installed under its name, and a link of that name to another
  // program; each keeps a board file open.
  std::filesystem::create_directories(root_ + "/copy");
  std::filesystem::create_directories(root_ + "/link");
  std::filesystem::copy_file("/bin/sleep", root_ + "/copy/dosbox");
  std::filesystem::create_symlink("/bin/sleep", root_ + "/link/dosbox");
  Opener copy(root_ + "/copy/dosbox", node_ + "/MWORK/USERS.DAT");
  Opener link(root_ + "/link/dosbox", node_ + "/SYSDAT1.DAT");
  ASSERT_GT(copy.Pid(), 0);
  ASSERT_GT(link.Pid(), 0);

  std::string output;
  std::string errors;
  ASSERT_EQ(Locks({"--tabs"}, &output, &errors), 0) << errors;
  const Rows rows = Cells(output);
  for (const auto& [file, pid] : {std::pair<std::string, pid_t>{"/MWORK/USERS.DAT", copy.Pid()},
                                  {"/SYSDAT1.DAT", link.Pid()}}) {
    const Rows opened = Find(rows, file, "open");
    ASSERT_EQ(opened.size(), 1u) << output;
    EXPECT_EQ(opened[0][4], std::to_string(pid));
    EXPECT_NE(opened[0][6].find("(does not lock)"), std::string::npos) << opened[0][6];
    EXPECT_NE(errors.find(file + ": open in process " + std::to_string(pid)), std::string::npos)
        << errors;
  }
  EXPECT_NE(errors.find("DOSBox does no DOS locking at all"), std::string::npos) << errors;

  EXPECT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"check", node_}, &output), 1) << output;
  for (const pid_t pid : {copy.Pid(), link.Pid()}) {
    EXPECT_NE(output.find("problem: process " + std::to_string(pid) + " ("), std::string::npos)
        << output;
  }
  EXPECT_NE(output.find("DOSBox does no DOS locking at all"), std::string::npos) << output;
}

// Debian's DOSBox itself, without a display, running a DOS program that opens USERS.DAT (INT 21h
// AH=3Dh) and then spins, so that the file stays open until the emulator is ended.
TEST_F(LocksTest, DosboxRunningADosProgramWithABoardFileOpenIsNamed) {
  const std::string dosbox = "/usr/bin/dosbox";
  if (access(dosbox.c_str(), X_OK) != 0) GTEST_SKIP() << "dosbox is not installed";
  const std::string mwork = node_ + "/MWORK";
  // mov ah,3Dh; mov al,2 (read and write); mov dx,name; int 21h; jmp $; name: "USERS.DAT",0
  const std::string program = std::string("\xB4\x3D\xB0\x02\xBA\x0B\x01\xCD\x21\xEB\xFE", 11) +
                              std::string("USERS.DAT", 10);
  std::ofstream(mwork + "/HOLD.COM", std::ios::binary) << program;
  std::filesystem::create_directories(root_ + "/home");

  // DOSBox's open of the file is waited for as the kernel reports it, not with sleeps.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (mwork + "/USERS.DAT").c_str(), IN_OPEN), 0);
  Opener emulator({dosbox, "-noconsole", "-c", "mount c " + mwork, "-c", "c:", "-c", "HOLD.COM"},
                  {"HOME=" + root_ + "/home", "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                   "PATH=/usr/bin:/bin"});
  ASSERT_GT(emulator.Pid(), 0);
  pollfd ready = {watch, POLLIN, 0};
  const bool opened = poll(&ready, 1, 60'000) == 1;
  close(watch);
  if (!opened) GTEST_SKIP() << "dosbox did not run the DOS program headless";
  // The event comes as the open is made; its descriptor is in place by the time the emulator runs
  // the next DOS instruction.
  const std::string fd = "/proc/" + std::to_string(emulator.Pid()) + "/fd";
  auto holds = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(fd)) {
      std::error_code error;
      if (std::filesystem::equivalent(entry.path(), mwork + "/USERS.DAT", error)) return true;
    }
    return false;
  };
  for (int tries = 0; tries < 100000 && !holds(); ++tries) sched_yield();
  ASSERT_TRUE(holds());

  std::string output;
  std::string errors;
  ASSERT_EQ(Locks({"--tabs"}, &output, &errors), 0) << errors;
  const Rows opens = Find(Cells(output), "/MWORK/USERS.DAT", "open");
  ASSERT_EQ(opens.size(), 1u) << output;
  EXPECT_EQ(opens[0][4], std::to_string(emulator.Pid()));
  EXPECT_NE(opens[0][6].find("dosbox -noconsole"), std::string::npos) << opens[0][6];
  EXPECT_NE(opens[0][6].find("(does not lock)"), std::string::npos) << opens[0][6];
  EXPECT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"check", node_}, &output), 1) << output;
  EXPECT_NE(output.find("problem: process " + std::to_string(emulator.Pid()) + " (" + dosbox),
            std::string::npos)
      << output;
}

// ---- Openers, as repair and locks see them ----

// A child process that takes a read lock on record 1 of `path` through an open file of its own,
// then sends the descriptor into a Unix socket it never reads and closes its own: the lock is held
// by a descriptor in flight, which no process's descriptor table shows.
class ParkedLock {
 public:
  explicit ParkedLock(const std::string& path)
      : holder_([path] {
          const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
          struct flock lock = {};
          lock.l_type = F_RDLCK;
          lock.l_whence = SEEK_SET;
          lock.l_len = sizeof(USERSDATA);
          int pair[2];
          if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0 ||
              socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            return false;
          }
          char control[CMSG_SPACE(sizeof(int))] = {};
          char byte = 'x';
          iovec data = {&byte, 1};
          msghdr message = {};
          message.msg_iov = &data;
          message.msg_iovlen = 1;
          message.msg_control = control;
          message.msg_controllen = sizeof control;
          cmsghdr* header = CMSG_FIRSTHDR(&message);
          header->cmsg_level = SOL_SOCKET;
          header->cmsg_type = SCM_RIGHTS;
          header->cmsg_len = CMSG_LEN(sizeof(int));
          std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
          if (sendmsg(pair[0], &message, 0) != 1) return false;
          close(fd);
          return true;
        }) {}
  bool Took() const { return holder_.Took(); }

 private:
  Holder holder_;
};

// Repair refuses while anything has a file it would change open, however it was opened: a plain
// open(2) of a program that knows nothing of the board's sharing modes (named, with its process
// and user), and a lock whose descriptor no process shows, which locks says it cannot see.
TEST_F(LocksTest, RepairRefusesWhileAnyOpenerHasAFileItWouldChange) {
  const std::string users = node_ + "/MWORK/USERS.DAT";
  std::filesystem::resize_file(users, 3 * sizeof(USERSDATA) + 100);  // a partial record
  const std::string before = vxtest::ReadHostFile(users);
  const std::string backup = root_ + "/--saved";
  auto repair = [&](std::string* errors) {
    std::string output;
    // A value that starts with "--" is given in the option's own word.
    return vxtest::RunProgramApart(VXBOARD_PATH, {"repair", node_, "--backup=" + backup}, &output,
                                   errors);
  };
  std::string errors;
  {
    Opener plain("/bin/sleep", users);
    ASSERT_GT(plain.Pid(), 0);
    EXPECT_NE(repair(&errors), 0);
    EXPECT_NE(errors.find(users +
                          ": open for writing, without the board's sharing modes by "
                          "process " +
                          std::to_string(plain.Pid()) + " (/bin/sleep 3600, user " +
                          getpwuid(geteuid())->pw_name + "): nothing was changed"),
              std::string::npos)
        << errors;
    EXPECT_EQ(vxtest::ReadHostFile(users), before);
    EXPECT_FALSE(std::filesystem::exists(backup + "/node1/MWORK/USERS.DAT"));
  }
  {
    ParkedLock parked(users);
    ASSERT_TRUE(parked.Took());
    std::string output;
    ASSERT_EQ(Locks({"--tabs"}, &output, &errors), 0) << errors;
    const Rows held = Find(Cells(output), "/MWORK/USERS.DAT", "1");
    ASSERT_EQ(held.size(), 1u) << output;
    EXPECT_EQ(held[0][4], "-");
    EXPECT_EQ(held[0][5], "-");
    EXPECT_EQ(held[0][6].rfind("holder not visible: ", 0), 0u) << held[0][6];
    EXPECT_NE(held[0][6].find("a descriptor in flight over a socket, or another namespace"),
              std::string::npos)
        << held[0][6];
    // Repair's look at the records finds the lock before its openers are looked at.
    EXPECT_NE(repair(&errors), 0);
    EXPECT_EQ(vxtest::ReadHostFile(users), before);
  }
  // The descriptor in flight is let go with the socket, and its lock with it, by the kernel's own
  // time (the last reference may be dropped by a worker after the holder has ended).
  struct stat status;
  ASSERT_EQ(stat(users.c_str(), &status), 0);
  const std::set<vxboard::FileId> id = {
      {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}};
  for (long look = 0; look < 1'000'000 && !vxboard::ScanProcesses(id).locks.empty(); ++look) {
    sched_yield();
  }
  // Nobody left: the repair is made (and exits 1, for the header files this board lacks, which
  // no repair can make).
  EXPECT_EQ(repair(&errors), 1) << errors;
  EXPECT_EQ(std::filesystem::file_size(users), 3 * sizeof(USERSDATA));
  EXPECT_EQ(vxtest::ReadHostFile(backup + "/node1/MWORK/USERS.DAT"), before);
}

// An open with write access that denies write holds its two sharing markers, which the kernel
// lists as one range: read as the open mode they stand for, never as a stray range of bytes.
TEST_F(LocksTest, AdjacentMarkersMergedIntoOneRangeAreReadAsTheOpenMode) {
  Holder repairLike(
      [&] { return fsopen((node_ + "/MWORK/USERS.DAT").c_str(), "r+b", SH_DENYWR) != nullptr; });
  ASSERT_TRUE(repairLike.Took());
  std::string output;
  std::string errors;
  ASSERT_EQ(Locks({"--tabs"}, &output, &errors), 0) << errors;
  const Rows rows = Cells(output);
  ASSERT_EQ(rows.size(), 2u) << output;
  EXPECT_EQ(rows[1][1], "open");
  EXPECT_EQ(rows[1][3], "deny write, writing");
  EXPECT_EQ(rows[1][4], std::to_string(repairLike.Pid()));
}

// Processes come and go by the thousand while locks and the walk of /proc look: one that ends
// between the listing of /proc and the read of its files is left out, and nothing aborts.
TEST_F(LocksTest, ProcessesEndingDuringTheLookAreLeftOut) {
  const std::string users = node_ + "/MWORK/USERS.DAT";
  auto* made = static_cast<std::atomic<long>*>(mmap(nullptr, sizeof(std::atomic<long>),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(made, MAP_FAILED);
  new (made) std::atomic<long>(0);
  int opened[2];
  ASSERT_EQ(pipe(opened), 0);
  const pid_t forker = fork();
  if (forker == 0) {
    // Each child inherits the open of USERS.DAT, so that the walk reads its files, and ends at
    // once.
    close(opened[0]);
    if (open(users.c_str(), O_RDONLY) < 0) _exit(2);
    if (write(opened[1], "o", 1) != 1) _exit(2);
    close(opened[1]);
    for (;;) {
      const pid_t child = fork();
      if (child == 0) _exit(0);
      if (child > 0) waitpid(child, nullptr, 0);
      made->fetch_add(1);
    }
  }
  ASSERT_GT(forker, 0);
  close(opened[1]);
  // The looks begin once the forker has the file open: before, there is nothing to find.
  char mark = 0;
  const bool hasOpen = read(opened[0], &mark, 1) == 1;
  close(opened[0]);
  if (!hasOpen) {
    kill(forker, SIGKILL);
    waitpid(forker, nullptr, 0);
    FAIL() << "the forker could not open " << users;
  }
  struct stat status;
  ASSERT_EQ(stat(users.c_str(), &status), 0);
  const std::set<vxboard::FileId> ids = {
      {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}};
  int looks = 0;
  int commands = 0;
  while (made->load() < 3000 || looks < 200) {
    const vxboard::ProcessScan scan = vxboard::ScanProcesses(ids);
    EXPECT_FALSE(scan.opens.empty());
    ++looks;
    if (looks % 20 == 0) {
      std::string output;
      std::string errors;
      EXPECT_EQ(Locks({"--tabs"}, &output, &errors), 0) << errors;
      ++commands;
    }
  }
  kill(forker, SIGKILL);
  waitpid(forker, nullptr, 0);
  EXPECT_GE(commands, 10);
  munmap(made, sizeof(std::atomic<long>));
}

// A watch's looks walk only the processes that changed, and still see every change of a process
// they keep: a file opened (the descriptors grow), a lock taken on a kept open (its fdinfo is read
// again), and a descriptor closed and opened again on another file in one step (the count stays,
// the inode tells).
TEST_F(LocksTest, AWatchSeesEveryChangeOfTheProcessesItKeeps) {
  const std::string spm = node_ + "/MWORK/USERS.SPM";
  struct stat status;
  ASSERT_EQ(stat(spm.c_str(), &status), 0);
  const std::set<vxboard::FileId> ids = {
      {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}};
  int commands[2], answers[2];
  ASSERT_EQ(pipe(commands), 0);
  ASSERT_EQ(pipe(answers), 0);
  constexpr int kFd = 50;
  const pid_t child = fork();
  if (child == 0) {
    close(commands[1]);
    close(answers[0]);
    const int other = open("/dev/null", O_RDONLY);
    for (char command; read(commands[0], &command, 1) == 1;) {
      bool done = true;
      if (command == 'o') {
        const int fd = open(spm.c_str(), O_RDWR);
        done = fd >= 0 && dup2(fd, kFd) == kFd && close(fd) == 0;
      } else if (command == 'l') {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 13;
        done = fcntl(kFd, F_OFD_SETLK, &lock) == 0;
      } else if (command == 's') {
        done = dup2(other, kFd) == kFd;
      }
      const char answer = done ? 'y' : 'n';
      if (write(answers[1], &answer, 1) != 1) _exit(2);
    }
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(commands[0]);
  close(answers[1]);
  auto tell = [&](char command) {
    char answer = 'n';
    return write(commands[1], &command, 1) == 1 && read(answers[0], &answer, 1) == 1 &&
           answer == 'y';
  };
  vxboard::ProcessCache cache;
  auto opensOfChild = [&] {
    std::vector<vxboard::OpenDescriptor> opens;
    for (const vxboard::OpenDescriptor& open :
         vxboard::ScanProcesses(ids, "/proc", false, false, &cache).opens) {
      if (open.pid == child) opens.push_back(open);
    }
    return opens;
  };
  EXPECT_TRUE(opensOfChild().empty());  // the first look walks every process
  ASSERT_TRUE(tell('o'));
  std::vector<vxboard::OpenDescriptor> opens = opensOfChild();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].fd, kFd);
  EXPECT_TRUE(opens[0].locks.empty());
  ASSERT_TRUE(tell('l'));
  opens = opensOfChild();
  ASSERT_EQ(opens.size(), 1u);
  ASSERT_EQ(opens[0].locks.size(), 1u);
  EXPECT_TRUE(opens[0].locks[0].write);
  ASSERT_TRUE(tell('s'));
  EXPECT_TRUE(opensOfChild().empty());
  // None of these was a full look.
  EXPECT_LT(cache.looks, vxboard::ProcessCache::kFullLookEvery);
  close(commands[1]);
  waitpid(child, nullptr, 0);
  close(answers[0]);
}

// A process blocked in the kernel waiting for a record another holds is shown as waiting, with
// its process, beside the holder.
TEST_F(LocksTest, AProcessTheKernelKeepsWaitingIsShownAsWaiting) {
  const std::string spm = node_ + "/MWORK/USERS.SPM";
  const int fd = open(spm.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 13;
  lock.l_len = 13;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  const pid_t waiter = fork();
  if (waiter == 0) {
    const int own = open(spm.c_str(), O_RDWR);
    fcntl(own, F_SETLKW, &lock);
    _exit(0);
  }
  ASSERT_GT(waiter, 0);
  // Until the kernel lists the request (the child has to get there first).
  std::string output;
  std::string errors;
  Rows waiting;
  for (int look = 0; look < 500 && waiting.empty(); ++look) {
    ASSERT_EQ(Locks({"--tabs"}, &output, &errors), 0) << errors;
    for (const auto& row : Find(Cells(output), "/MWORK/USERS.SPM", "2")) {
      if (row[3] == "waits for write") waiting.push_back(row);
    }
  }
  ASSERT_EQ(waiting.size(), 1u) << output;
  EXPECT_EQ(waiting[0][4], std::to_string(waiter));
  EXPECT_EQ(waiting[0][2], "ALICE, message area 2");
  const Rows held = Find(Cells(output), "/MWORK/USERS.SPM", "2");
  EXPECT_EQ(held.size(), 2u) << output;
  close(fd);
  waitpid(waiter, nullptr, 0);
}

// On a terminal smaller than the list, --watch shows what the window holds under its heading
// and says how many lines are left out, so that a refresh never scrolls the heading away.
TEST_F(LocksTest, OnASmallTerminalWatchKeepsItsHeading) {
  const int fd = open((node_ + "/MWORK/USERS.SPM").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 30 records apart from each other, so that the kernel keeps 30 locks.
  std::ofstream(node_ + "/MWORK/USERS.SPM", std::ios::binary | std::ios::app)
      << std::string(60 * 13, '\0');
  for (int record = 0; record < 60; record += 2) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = record * 13;
    lock.l_len = 13;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  }
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const winsize size = {24, 100, 0, 0};
  ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
  const std::string side = ptsname(terminal);
  const pid_t watcher = fork();
  if (watcher == 0) {
    setsid();
    const int own = open(side.c_str(), O_RDWR);
    if (own < 0) _exit(3);
    dup2(own, 0);
    dup2(own, 1);
    dup2(own, 2);
    execl(VXBOARD_PATH, VXBOARD_PATH, "locks", "--watch", node_.c_str(), nullptr);
    _exit(4);
  }
  ASSERT_GT(watcher, 0);
  std::string screen;
  while (screen.find("a taller window shows them)") == std::string::npos) {
    pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, 30'000) != 1) break;
    char bytes[4096];
    const ssize_t got = read(terminal, bytes, sizeof bytes);
    if (got <= 0) break;
    screen.append(bytes, static_cast<size_t>(got));
  }
  kill(watcher, SIGKILL);
  waitpid(watcher, nullptr, 0);
  close(terminal);
  close(fd);
  ASSERT_EQ(screen.find("\033[H\033[2Jvxboard locks "), 0u) << screen;
  const std::string view = screen.substr(0, screen.find("a taller window shows them)"));
  EXPECT_LT(std::count(view.begin(), view.end(), '\n'), 24) << screen;
  EXPECT_NE(view.find("more lines: "), std::string::npos) << screen;
  EXPECT_NE(view.find("\nFILE "), std::string::npos) << screen;
  // The files named from the board's directory, given once in the heading.
  EXPECT_NE(view.find("files in " + root_ + "\r\n"), std::string::npos) << screen;
  EXPECT_NE(view.find("\nnode1/MWORK/USERS.SPM "), std::string::npos) << screen;
}

// The listing other programs show, and what a FIFO in a board file's place does to it: never a
// wait in open, a line naming the file instead.
TEST_F(LocksTest, TheListingNamesAFifoInABoardFilesPlaceAndNeverWaitsOnIt) {
  Holder door([&] {
    static DATAFILE<USERSDATA> file;
    file.Open((node_ + "/MWORK/USERS.DAT").c_str());
    static vx::RecordHold hold(file, 1);
    return hold.Acquired();
  });
  ASSERT_TRUE(door.Took());
  const std::string spm = node_ + "/MWORK/USERS.SPM";
  std::filesystem::remove(spm);
  ASSERT_EQ(mkfifo(spm.c_str(), 0644), 0);
  const vxboard::LockListing listing = vxboard::ListLocks(node_);
  ASSERT_TRUE(listing.ok) << listing.problem;
  const auto held = std::find_if(listing.lines.begin(), listing.lines.end(), [](const auto& line) {
    return line.boardName == "MWORK\\USERS.DAT" && line.record == "1";
  });
  ASSERT_NE(held, listing.lines.end());
  EXPECT_EQ(held->name, "ALICE");
  EXPECT_EQ(held->pid, std::to_string(door.Pid()));
  EXPECT_NE(std::find(listing.warnings.begin(), listing.warnings.end(),
                      spm + ": a FIFO, not a board file: left out"),
            listing.warnings.end());

  const std::string sysdat2 = node_ + "/SYSDAT2.DAT";
  std::filesystem::remove(sysdat2);
  ASSERT_EQ(mkfifo(sysdat2.c_str(), 0644), 0);
  std::string output;
  std::string errors;
  EXPECT_EQ(Locks({}, &output, &errors), 1);
  EXPECT_EQ(errors, "vxboard: " + sysdat2 + ": a FIFO, not a data file\n");
  EXPECT_FALSE(vxboard::ListLocks(node_).ok);
}

// Samba is asked only where it may serve the board: an smbd runs with the configuration (found
// among the owners of record locks, as smbd holds one on each of its databases) and one of its
// shares covers the board. Stand-ins for testparm and smbstatus say whether they were run.
TEST_F(LocksTest, SambaIsAskedOnlyWhereAnSmbdServesTheBoard) {
  const std::string bin = root_ + "/bin";
  std::filesystem::create_directories(bin);
  const std::string asked = root_ + "/smbstatus-ran";
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  script("testparm", "printf '[board]\\n\\tpath = " + node_ + "\\n'\n");
  script("smbstatus", "touch '" + asked + "'\necho '{}'\n");
  const std::vector<std::string> environment = {"PATH=" + bin + ":/usr/bin:/bin"};
  auto look = [&] {
    std::string output;
    std::string errors;
    return vxtest::RunProgramApart(VXBOARD_PATH, {"locks", node_, "--tabs"}, &output, &errors,
                                   environment);
  };
  // No smbd serves the machine's own configuration (another test's smbd has its own).
  ASSERT_EQ(look(), 0);
  EXPECT_FALSE(std::filesystem::exists(asked));
  {
    // A process by smbd's name, with smbd's lock on a database of its own, started with no
    // configuration named: the machine's.
    const std::string database = root_ + "/locking.tdb";
    std::ofstream(database) << std::string(8, '\0');
    Holder smbd([&] {
      if (prctl(PR_SET_NAME, "smbd") != 0) return false;
      const int fd = open(database.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock = {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 4;
      lock.l_len = 1;
      return fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
    });
    ASSERT_TRUE(smbd.Took());
    ASSERT_EQ(look(), 0);
    EXPECT_TRUE(std::filesystem::exists(asked));
    std::filesystem::remove(asked);
    // A share elsewhere: not asked.
    script("testparm", "printf '[other]\\n\\tpath = /var/empty-share\\n'\n");
    ASSERT_EQ(look(), 0);
    EXPECT_FALSE(std::filesystem::exists(asked));
  }
}

}  // namespace
