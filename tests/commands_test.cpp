// The commands given what a sysop, a script or a damaged board may give them: empty, huge,
// non-ASCII and %-laden arguments, directories that are missing or cannot be entered, files that
// cannot be written, and data files of every wrong size. Each run must end with a clear message
// and the exit code the README gives, touch nothing outside the board, and lose nothing on it.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "messages.h"
#include "support/board.h"

extern char** environ;

namespace {

using Files = std::map<std::string, std::string>;

std::string Upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return text;
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

template <typename T>
std::string Bytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Files of the host's root directory that a command given an empty directory would reach.
const char* const kRootFiles[] = {"/SYSDAT2.DAT", "/SYSDAT1.DAT", "/NWORK", "/MWORK", "/NODE.DAT"};

// A file that not even the superuser can write: the immutable attribute, or for other users
// plain permissions. Put back as it was when it goes out of scope.
class ReadOnly {
 public:
  explicit ReadOnly(std::string path) : path_(std::move(path)) {
    if (geteuid() != 0) {
      made_ = chmod(path_.c_str(), 0444) == 0;
      return;
    }
    made_ = SetImmutable(true);
  }
  ~ReadOnly() {
    if (!made_) return;
    if (geteuid() != 0) {
      chmod(path_.c_str(), 0644);
    } else {
      SetImmutable(false);
    }
  }
  bool Made() const { return made_; }

 private:
  bool SetImmutable(bool on) {
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
  }

  std::string path_;
  bool made_ = false;
};

class CommandsTest : public vxtest::BoardTest {
 protected:
  // A whole board: node 1 in the board's directory with its configuration, two message areas,
  // a file area, two users in the indexes, their waiting counts, an area's headers and the
  // who's-on file. Beside it, outside the board, a directory with a file of its own.
  void SetUp() override {
    BoardTest::SetUp();
    VxSysDat2_Dat.Initialize();
    VxSysDat1_Dat.Initialize();
    VxNode_Dat.Initialize();
    vxtest::CloseEverything();
    WriteFile("NWORK/DOORS.TMP", std::string(42, '\0'));
    WriteFile("MWORK/MCONF.DAT", std::string(2 * 1024, '\0'));
    WriteFile("MWORK/FAREA.DAT", std::string(4096, '\0'));
    std::string users, index(8 * 65, '\0');
    // Names that start at slots 3 and 2 of the index, the second with bytes beyond ASCII.
    const char* names[] = {"Okzr", "He\xc3\xab"};
    for (int user = 0; user < 2; ++user) {
      USERSDATA record{};
      std::strcpy(record.Name, names[user]);
      users += Bytes(record);
      USERSINDEX entry{};
      std::strcpy(entry.Name, names[user]);
      entry.RecordNumber = user + 1;
      std::memcpy(index.data() + VxHashIt(names[user]) * 65, &entry, sizeof entry);
    }
    WriteFile("MWORK/USERS.DAT", users);
    WriteFile("MWORK/USERS.IDX", index);
    WriteFile("MWORK/ALIAS.IDX", "");
    WriteFile("MWORK/USERS.SPM", std::string(4 * 13, '\0'));
    WriteFile("MWORK/USERS.SPF", std::string(2, '\0'));
    MHDRDATA header{};
    header.Number = 1;
    WriteFile("MWORK/M0001.HDR", Bytes(header) + Bytes(header));
    WHOSONDATA who{};
    WriteFile("MWORK/WHOSON.DAT", Bytes(who) + Bytes(who));
    outside_ = root_ + ".outside";
    std::filesystem::create_directories(outside_);
    std::ofstream(outside_ + "/KEEP.DAT") << "outside the board";
    for (const char* file : kRootFiles) rootHad_.push_back(std::filesystem::exists(file));
  }

  void TearDown() override {
    std::filesystem::remove_all(outside_);
    BoardTest::TearDown();
  }

  // Every file of the board and of the directory beside it.
  Files Snapshot() const {
    Files files;
    for (const std::string& top : {root_, outside_}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return files;
  }

  // Nothing of the host's root directory that was not there before.
  void ExpectRootUntouched(const std::string& context) const {
    for (size_t i = 0; i < std::size(kRootFiles); ++i) {
      if (!rootHad_[i]) {
        EXPECT_FALSE(std::filesystem::exists(kRootFiles[i])) << context;
      }
    }
  }

  // Standard output to `output`, standard error to errors_.
  int Ulratio(const std::vector<std::string>& arguments, std::string* output) {
    return vxtest::RunProgramApart(ULRATIO_PATH, arguments, output, &errors_);
  }
  int Vxboard(const std::vector<std::string>& arguments, std::string* output) {
    return vxtest::RunProgram(VXBOARD_PATH, arguments, output);
  }

  // The ratio stored in record 1 of SYSDAT1.DAT.
  SHORT StoredRatio() const {
    std::string bytes = ReadFile("SYSDAT1.DAT");
    SHORT ratio = 0;
    if (bytes.size() >= 1451) std::memcpy(&ratio, bytes.data() + 1449, sizeof ratio);
    return ratio;
  }

  // What ulratio says when a record cannot be read: SYSDAT2.DAT is named from the node's
  // directory as given, SYSDAT1.DAT from the one SYSDAT2.DAT names (the default's two
  // backslashes).
  std::string CannotRead(const std::string& file) const {
    const std::string directory = file == "SYSDAT1.DAT" ? root_ + "\\\\" : root_ + "\\";
    return "Unable to read: " + Upper(directory + file) + "\n";
  }

  std::string outside_;
  std::vector<bool> rootHad_;
  std::string errors_;  // what the last ulratio run wrote to standard error
};

// ---- ulratio ----

TEST_F(CommandsTest, UlratioArgumentsOfEveryKind) {
  const std::string huge(100 * 1024, 'd');
  // A node's directory whose name holds bytes beyond ASCII and one whose name is all %: the
  // paths are used and printed as they are.
  const std::string foreign = root_ +
                              "/n\xc3\xb6"
                              "de\xe9";
  const std::string percent = root_ + "/%s%n%x%%";
  for (const std::string& node : {foreign, percent}) {
    std::filesystem::create_directories(node + "/NWORK");
    std::filesystem::copy_file(HostPath("SYSDAT2.DAT"), node + "/SYSDAT2.DAT");
  }
  WriteFile(foreign.substr(root_.size() + 1) + "/NWORK/DOORS.TMP", "");

  struct Case {
    std::string directory;
    std::string ratio;
    int code;
    std::string output;  // the whole of standard output
    SHORT stored;        // the ratio afterwards (the default is 1)
    std::string errors;  // the whole of standard error
  } cases[] = {
      {"", "3", 1, "", 1, "ulratio: the node's main directory is empty\n"},
      {huge, "3", 1, "", 1,
       "ulratio: " + huge +
           ": the node's main directory is too long: at most 64 characters, 65 with a final "
           "backslash\n"},
      // 10^102400 - 1 wraps to the low 32 bits of its value, as atoi's reading does.
      {root_, std::string(100 * 1024, '9'), 0, "", -1, ""},
      {root_, std::string(50 * 1024, '%') + "n", 0, "", 0, ""},
      {root_, "\xef\xbc\x93", 0, "", 0, ""},  // a full-width 3 is no digit
      {root_, "%s%n%x", 0, "", 0, ""},
      {foreign, "12", 0, "", 12, ""},
      {percent, "13", 99, "\n*** WARNING: " + percent + "\\NWORK\\DOORS.TMP DOES NOT EXIST! ***\n",
       12, "ulratio: " + percent + "/NWORK/DOORS.TMP: no such file\n"},
      // Nothing is created where no board is; the reason names the missing directory.
      {root_ + "/nowhere", "4", 1,
       "Unable to read: " + Upper(root_ + "/nowhere\\SYSDAT2.DAT") + "\n", 12,
       "ulratio: " + root_ + "/nowhere/SYSDAT2.DAT: directory nowhere is missing in " + root_ +
           "\n"},
      // A path that goes through a regular file as if it were a directory.
      {root_ + "/SYSDAT1.DAT/node", "5", 1,
       "Unable to read: " + Upper(root_ + "/SYSDAT1.DAT/node\\SYSDAT2.DAT") + "\n", 12,
       "ulratio: " + root_ + "/SYSDAT1.DAT/node/SYSDAT2.DAT: " + root_ +
           "/SYSDAT1.DAT is not a directory\n"},
  };
  for (const Case& c : cases) {
    const std::string context = c.directory.substr(0, 80) + " " + c.ratio.substr(0, 20);
    Files before = Snapshot();
    std::string output;
    EXPECT_EQ(Ulratio({c.directory, c.ratio}, &output), c.code) << context;
    EXPECT_EQ(output, c.output) << context;
    EXPECT_TRUE(errors_ == c.errors) << context << ": " << errors_.substr(0, 300);
    EXPECT_EQ(StoredRatio(), c.stored) << context;
    // Only the ratio's two bytes may have changed, and only when the command wrote it.
    Files after = Snapshot();
    if (c.code == 0) {
      before[HostPath("SYSDAT1.DAT")].replace(1449, 2, after[HostPath("SYSDAT1.DAT")], 1449, 2);
    }
    EXPECT_TRUE(before == after) << context;
    ExpectRootUntouched(context);
  }
}

// The reason on standard error is the one the failing call reported, for the file it named.
TEST_F(CommandsTest, TheReasonGivenIsTheOneTheFailingCallReported) {
  std::filesystem::create_symlink("USERS.DAT", HostPath("MWORK/LOOP"));
  std::filesystem::remove(HostPath("MWORK/USERS.DAT"));
  std::filesystem::create_symlink("USERS.DAT", HostPath("MWORK/USERS.DAT"));  // links to itself
  // A node whose node 1 directory leaves no room for the board's file names.
  const std::string deep = root_ + "/" + std::string(66 - root_.size() - 1, 'd');
  std::filesystem::create_directories(deep + "/MWORK");
  std::filesystem::create_directories(HostPath("deepnode/NWORK"));
  WriteFile("deepnode/NWORK/DOORS.TMP", "");
  SYSDAT2DATA record{};
  std::strcpy(record.Node1sMainDirectory, deep.c_str());
  WriteFile("deepnode/SYSDAT2.DAT", Bytes(record));
  SYSDAT1DATA config{};
  std::ofstream(deep + "/SYSDAT1.DAT", std::ios::binary) << Bytes(config);
  struct Case {
    std::string directory;
    std::string errors;
  } cases[] = {
      {root_, "ulratio: " + HostPath("MWORK/USERS.DAT") + ": Too many levels of symbolic links\n"},
      {"/", "ulratio: /SYSDAT2.DAT: no such file\n"},
      {HostPath("deepnode"), "ulratio: " + deep +
                                 "/MWORK/MCONF.DAT: 82 characters, where the "
                                 "board's paths have at most 80\n"},
  };
  for (const Case& c : cases) {
    if (c.directory == "/" && std::filesystem::exists("/SYSDAT2.DAT")) continue;
    std::string output;
    EXPECT_EQ(Ulratio({c.directory, "8"}, &output), 1) << c.directory;
    EXPECT_EQ(errors_, c.errors) << c.directory << ": " << output;
  }
  std::string said;
  EXPECT_EQ(Vxboard({"users", root_}, &said), 1);
  EXPECT_EQ(said,
            "vxboard: " + HostPath("MWORK/USERS.DAT") + ": Too many levels of symbolic links\n");
  std::filesystem::remove(HostPath("MWORK/USERS.DAT"));
  WriteFile("MWORK/USERS.DAT", "");

  // A directory in which a missing data file cannot be made: refused, not missing.
  std::filesystem::remove(HostPath("MWORK/USERS.SPF"));
  // The superuser through the immutable attribute; another user through permissions that still
  // let the existing files be opened.
  const bool superuser = geteuid() == 0;
  std::unique_ptr<ReadOnly> locked;
  if (superuser) {
    locked = std::make_unique<ReadOnly>(HostPath("MWORK"));
    if (!locked->Made()) GTEST_SKIP() << "no way to make MWORK refuse new files here";
  } else {
    chmod(HostPath("MWORK").c_str(), 0555);
  }
  std::string output;
  EXPECT_EQ(Ulratio({root_, "8"}, &output), 1) << output;
  if (!superuser) chmod(HostPath("MWORK").c_str(), 0755);
  EXPECT_EQ(errors_, "ulratio: " + HostPath("MWORK/USERS.SPF") + ": " +
                         std::strerror(geteuid() == 0 ? EPERM : EACCES) + "\n");
}

TEST_F(CommandsTest, UlratioOnDataFilesOfEveryWrongSize) {
  struct File {
    std::string name;
    size_t record;
  } files[] = {{"SYSDAT2.DAT", 256},      {"SYSDAT1.DAT", 4096},     {"MWORK/MCONF.DAT", 1024},
               {"MWORK/FAREA.DAT", 4096}, {"MWORK/USERS.DAT", 1024}, {"MWORK/USERS.IDX", 65},
               {"MWORK/USERS.SPM", 13},   {"NWORK/DOORS.TMP", 42}};
  const std::string sysdat2 = ReadFile("SYSDAT2.DAT");
  const std::string sysdat1 = ReadFile("SYSDAT1.DAT");
  for (const File& file : files) {
    for (size_t size : {size_t{0}, size_t{1}, file.record - 1, file.record + file.record / 2}) {
      const std::string context = file.name + " of " + std::to_string(size) + " bytes";
      // The configuration records keep what the board needs in front of the pattern: node 1's
      // directory, and a ratio to be overwritten.
      std::string bytes = Pattern(size);
      if (file.name == "SYSDAT2.DAT") bytes.replace(0, size, sysdat2.substr(0, size));
      if (file.name == "SYSDAT1.DAT") bytes.replace(0, size, sysdat1.substr(0, size));
      const std::string old = ReadFile(file.name);
      WriteFile(file.name, bytes);
      Files before = Snapshot();

      std::string output;
      const int code = Ulratio({root_, "21"}, &output);
      const bool whole = size >= file.record;
      const bool configuration = file.name == "SYSDAT2.DAT" || file.name == "SYSDAT1.DAT";
      if (configuration && !whole) {
        // A configuration record that is not all there is refused, nothing written.
        EXPECT_EQ(code, 1) << context;
        EXPECT_EQ(output, CannotRead(file.name)) << context;
      } else {
        // The other files are only counted or looked for; a partial record is not counted.
        EXPECT_EQ(code, 0) << context << ": " << output;
        EXPECT_EQ(output, "") << context;
        EXPECT_EQ(StoredRatio(), 21) << context;
        std::string& written = before[HostPath("SYSDAT1.DAT")];
        written.replace(1449, 2, "\x15\x00", 2);
      }
      EXPECT_TRUE(before == Snapshot()) << context;
      WriteFile(file.name, old);
      WriteFile("SYSDAT1.DAT", sysdat1);
    }
  }
}

TEST_F(CommandsTest, UlratioOnFilesThatCannotBeWritten) {
  for (const char* file : {"SYSDAT1.DAT", "MWORK/USERS.DAT"}) {
    ReadOnly locked(HostPath(file));
    if (!locked.Made()) GTEST_SKIP() << "no way to make a file read-only here";
    Files before = Snapshot();
    std::string output;
    EXPECT_EQ(Ulratio({root_, "8"}, &output), 1) << file;
    std::string name = file;
    std::replace(name.begin(), name.end(), '/', '\\');
    EXPECT_EQ(output, "Unable to open: " + Upper(root_ + "\\\\" + name)) << file;
    // The immutable attribute refuses the superuser; plain permissions refuse another user.
    const std::string refused = std::strerror(geteuid() == 0 ? EPERM : EACCES);
    EXPECT_NE(errors_.find(std::string(file) + ": " + refused + "\n"), std::string::npos)
        << errors_;
    EXPECT_TRUE(before == Snapshot()) << file;
  }
  // SYSDAT2.DAT is only read.
  ReadOnly locked(HostPath("SYSDAT2.DAT"));
  std::string output;
  EXPECT_EQ(Ulratio({root_, "8"}, &output), 0) << output << errors_;
  EXPECT_EQ(StoredRatio(), 8);
}

TEST_F(CommandsTest, UlratioOnADirectoryItCannotEnter) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  chmod(HostPath("MWORK").c_str(), 0);
  std::string output;
  EXPECT_EQ(Ulratio({root_, "8"}, &output), 1);
  chmod(HostPath("MWORK").c_str(), 0755);
  EXPECT_EQ(output.rfind("Unable to open: ", 0), 0u) << output;
  EXPECT_EQ(StoredRatio(), 1);
}

TEST_F(CommandsTest, UlratioRefusesASystemRecordNamingNoDirectoryForNodeOne) {
  // Node 1's files would be looked for at the root of the host: the record counts as damaged.
  WriteFile("SYSDAT2.DAT", std::string(256, '\0'));
  Files before = Snapshot();
  std::string output;
  EXPECT_EQ(Ulratio({root_, "8"}, &output), 1);
  EXPECT_EQ(output, CannotRead("SYSDAT2.DAT"));
  EXPECT_TRUE(before == Snapshot());
  ExpectRootUntouched("an empty Node1sMainDirectory");
}

// ---- both ----

// The notice of a wait names what the other node holds: a record of a data file the board knows,
// the whole file, or else the records or bytes.
TEST_F(CommandsTest, AWaitNamesWhatIsLocked) {
  WriteFile("MWORK/M0001.TXT", std::string(300, 'x'));
  struct Case {
    std::string file;
    LONG offset, length;
    std::string says;
  } cases[] = {
      {"SYSDAT1.DAT", 0, 4096, "record 1 is"},
      {"MWORK/USERS.DAT", 1024, 1024, "record 2 is"},
      {"MWORK/USERS.DAT", 0, 2048, "the whole file is"},  // both records, as a copy locks it
      {"MWORK/USERS.IDX", 65 * 3, 65, "record 4 is"},
      {"MWORK/M0001.HDR", 1024, 1024, "record 2 is"},
      {"MWORK/USERS.SPM", 13, 26, "records 2 to 3 are"},
      {"MWORK/M0001.TXT", 0, 300, "the whole file is"},
      {"MWORK/M0001.TXT", 100, 10, "bytes 100 to 109 are"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vxtools::WhatIsLocked(HostPath(c.file), c.offset, c.length),
              c.says + " locked by another node")
        << c.file << " " << c.offset;
  }
}

// ---- vxboard ----

TEST_F(CommandsTest, VxboardArgumentsOfEveryKind) {
  const std::string huge(100 * 1024, 'x');
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string says;  // a part of what it writes
  } cases[] = {
      {{""}, 2, "unknown command ''"},
      {{"init", ""}, 2, "a directory is empty"},
      {{"init", root_, ""}, 2, "a directory is empty"},
      {{"init", huge}, 2, "too long"},
      {{"show", ""}, 1, "the node's directory is empty"},
      {{"show", huge},
       1,
       ": too long for the board's 80-character paths: a node's main directory may have at most "
       "68 characters (69 with a final backslash), this one has 102400\n"},
      {{"users", root_ + "/nowhere"}, 1, "no board here"},
      {{"users", root_ + "/SYSDAT1.DAT/node"}, 1, "no board here"},
      {{"find", root_, huge}, 1, "not found"},
      {{"find", root_, "%s%n%x"}, 1, "name: %s%n%x\n"},
      // Only ASCII letters are folded: the stored name is found with its other bytes as written.
      {{"find", root_, "hE\xc3\xab"}, 0, "holds \"He\\xC3\\xAB\" for record 2"},
      {{"find", root_, "HE\xc3\x8b"}, 1, "not found"},
      {{"headers", root_, ""}, 2, "Usage: vxboard headers"},
      {{"headers", root_, "99999"}, 2, "Usage: vxboard headers"},
      {{"headers", root_, "%d"}, 2, "Usage: vxboard headers"},
      {{"headers", root_, "7"}, 1, "M0007.HDR: no such file"},
      {{"whoson", root_, "extra"}, 2, "Usage: vxboard whoson"},
  };
  for (const Case& c : cases) {
    std::string context;
    for (const std::string& argument : c.arguments) context += "[" + argument.substr(0, 40) + "]";
    Files before = Snapshot();
    std::string output;
    EXPECT_EQ(Vxboard(c.arguments, &output), c.code) << context << ": " << output.substr(0, 200);
    EXPECT_NE(output.find(c.says), std::string::npos) << context << ": " << output.substr(0, 200);
    EXPECT_TRUE(before == Snapshot()) << context;
    ExpectRootUntouched(context);
  }
}

// init refuses, before it makes its first directory, whatever would stop it halfway.
TEST_F(CommandsTest, VxboardInitRefusesBeforeItCreatesAnything) {
  // Every name under the board and beside it, directories too.
  auto names = [&] {
    std::vector<std::string> all;
    for (const std::string& top : {root_, outside_}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        all.push_back(entry.path().string());
      }
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  std::filesystem::create_directories(HostPath("mworkfile"));
  WriteFile("mworkfile/MWORK", "x");
  std::filesystem::create_directories(HostPath("nworkfile"));
  WriteFile("nworkfile/NWORK", "x");
  std::filesystem::create_directories(HostPath("doorsdir/NWORK/DOORS.TMP"));
  std::filesystem::create_directories(HostPath("closed"));
  const std::string longest(64 - root_.size() - 1, 'd');
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string says;                // the whole of what it writes
    const char* readOnly = nullptr;  // made read-only for the run
  } cases[] = {
      {{"init", "/"},
       1,
       "vxboard: /: the host's root directory, where no board lives; nothing "
       "was created\n"},
      {{"init", root_ + "/fresh", "/"}, 1, "vxboard: /: the host's root directory"},
      {{"init", HostPath("SYSDAT1.DAT")},
       1,
       "vxboard: " + HostPath("SYSDAT1.DAT") + ": not a directory; nothing was created\n"},
      {{"init", HostPath("SYSDAT1.DAT/node")},
       1,
       "vxboard: " + HostPath("SYSDAT1.DAT") + ": not a directory; nothing was created\n"},
      {{"init", HostPath("mworkfile")},
       1,
       "vxboard: " + HostPath("mworkfile/MWORK") + ": not a directory; nothing was created\n"},
      {{"init", HostPath("nworkfile"), root_},
       1,
       "vxboard: " + HostPath("nworkfile/NWORK") + ": not a directory; nothing was created\n"},
      {{"init", HostPath("doorsdir"), root_},
       1,
       "vxboard: " + HostPath("doorsdir/NWORK/DOORS.TMP") +
           ": a directory, not a data file; nothing was created\n"},
      {{"init", root_ + "/" + longest + "x", root_},
       2,
       "vxboard: " + root_ + "/" + longest +
           "x: too long for the board's 80-character paths: a node's main directory may have at "
           "most 64 characters (65 with a final backslash), this one has 65\n"},
      {{"init", "--new", root_ + "/n", root_ + "/" + longest},
       2,
       "node 1's main directory may have at most 63 characters (64 with a final backslash)"},
      {{"init", HostPath("closed/node"), root_},
       1,
       "vxboard: " + HostPath("closed") + ": this user may not create " + HostPath("closed/node") +
           " in it; nothing was created\n",
       "closed"},
      {{"init", HostPath("node9"), root_},
       1,
       "vxboard: " + HostPath("SYSDAT1.DAT") +
           ": this user may not write it, and the new node is counted there; nothing was "
           "created\n",
       "SYSDAT1.DAT"},
  };
  for (const Case& c : cases) {
    const std::string context = c.arguments[1];
    std::unique_ptr<ReadOnly> locked;
    if (c.readOnly) {
      locked = std::make_unique<ReadOnly>(HostPath(c.readOnly));
      if (!locked->Made()) continue;  // nothing can be made read-only here
    }
    const auto before = names();
    const Files files = Snapshot();
    std::string output;
    EXPECT_EQ(Vxboard(c.arguments, &output), c.code) << context << ": " << output;
    if (c.says.back() == '\n') {
      EXPECT_EQ(output, c.says) << context;
    } else {
      EXPECT_NE(output.find(c.says), std::string::npos) << context << ": " << output;
    }
    EXPECT_TRUE(names() == before) << context;
    EXPECT_TRUE(Snapshot() == files) << context;
    ExpectRootUntouched(context);
  }
  // What an init that got this wrong made at the host's root goes again, so that no other test
  // on the machine meets it.
  for (size_t i = std::size(kRootFiles); i-- > 0;) {
    if (rootHad_[i]) continue;
    std::error_code error;
    std::filesystem::remove(std::string(kRootFiles[i]) + "/DOORS.TMP", error);
    std::filesystem::remove(kRootFiles[i], error);
  }
}

TEST_F(CommandsTest, VxboardOnDataFilesOfEveryWrongSize) {
  struct File {
    std::string name;
    size_t record;
    std::vector<std::string> command;
    std::string counted;  // what it says for one whole record; empty: nothing is counted
  } files[] = {
      {"SYSDAT2.DAT", 256, {"show", root_}, ""},
      {"SYSDAT1.DAT", 4096, {"show", root_}, ""},
      {"NODE.DAT", 4096, {"show", root_}, ""},
      {"MWORK/USERS.DAT", 1024, {"users", root_}, ": 1 user records"},
      {"MWORK/USERS.IDX", 65, {"users", root_}, ": 2 user records"},
      {"MWORK/M0001.HDR", 1024, {"headers", root_, "1"}, ": 1 header\n"},
      {"MWORK/WHOSON.DAT", 4096, {"whoson", root_}, ": 1 node\n"},
  };
  const std::string sysdat2 = ReadFile("SYSDAT2.DAT");
  for (const File& file : files) {
    for (size_t size : {size_t{0}, size_t{1}, file.record - 1, file.record + file.record / 2}) {
      const std::string context = file.name + " of " + std::to_string(size) + " bytes";
      std::string bytes = Pattern(size);
      if (file.name == "SYSDAT2.DAT") bytes.replace(0, size, sysdat2.substr(0, size));
      const std::string old = ReadFile(file.name);
      WriteFile(file.name, bytes);
      Files before = Snapshot();
      std::string output;
      const int code = Vxboard(file.command, &output);
      const bool whole = size >= file.record;
      if (file.counted.empty()) {
        // The configuration shown needs its whole record 1.
        EXPECT_EQ(code, whole ? 0 : 1) << context << ": " << output.substr(0, 200);
        if (!whole) {
          EXPECT_NE(output.find("cannot read record 1"), std::string::npos) << context;
        }
      } else {
        // Listings show the whole records there are; a partial one is not listed.
        EXPECT_EQ(code, 0) << context << ": " << output.substr(0, 200);
        if (file.name != "MWORK/USERS.IDX") {
          std::string none = file.counted;
          none.replace(none.find('1'), 1, "0");
          if (none.back() == '\n') none.insert(none.size() - 1, "s");
          EXPECT_NE(output.find(whole ? file.counted : none), std::string::npos)
              << context << ": " << output.substr(0, 300);
        }
      }
      EXPECT_TRUE(before == Snapshot()) << context;  // they only read
      WriteFile(file.name, old);
    }
  }
}

TEST_F(CommandsTest, VxboardOnABoardItCannotWriteOrThatNamesNoNodeOne) {
  {
    ReadOnly locked(HostPath("SYSDAT2.DAT"));
    if (locked.Made()) {
      Files before = Snapshot();
      std::string output;
      // A node's SYSDAT2.DAT is only read, and needs no write access.
      EXPECT_EQ(Vxboard({"show", root_}, &output), 0) << output;
      EXPECT_NE(output.find("Node1sMainDirectory: " + root_), std::string::npos) << output;
      EXPECT_EQ(Vxboard({"init", root_}, &output), 0) << output;
      EXPECT_TRUE(before == Snapshot());
    }
  }
  WriteFile("SYSDAT2.DAT", std::string(256, '\0'));
  Files before = Snapshot();
  for (const char* command : {"show", "users", "whoson", "init"}) {
    std::string output;
    EXPECT_EQ(Vxboard({command, root_}, &output), 1) << command;
    // init takes such a node for one that belongs to no board, and starts none without --new.
    const char* says = std::string(command) == "init" ? "not node 1 of a board"
                                                      : "names no main directory for node 1";
    EXPECT_NE(output.find(says), std::string::npos) << command << ": " << output;
    EXPECT_TRUE(before == Snapshot()) << command;
    ExpectRootUntouched(command);
  }
}

// ---- Bytes from outside ----

// Runs vxboard on a pseudo-terminal of `columns` x 24 and returns everything it wrote there.
std::string OnATerminal(const std::vector<std::string>& arguments, unsigned short columns) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return "";
  const winsize size = {24, columns, 0, 0};
  ioctl(terminal, TIOCSWINSZ, &size);
  const std::string side = ptsname(terminal);
  std::vector<char*> argv = {const_cast<char*>(VXBOARD_PATH)};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int fd = open(side.c_str(), O_RDWR);
    if (fd < 0) _exit(3);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(VXBOARD_PATH, argv.data());
    _exit(4);
  }
  std::string screen;
  for (;;) {
    char bytes[4096];
    const ssize_t got = read(terminal, bytes, sizeof bytes);
    // EIO once the command has ended and the terminal's last side is closed.
    if (got <= 0) break;
    screen.append(bytes, static_cast<size_t>(got));
  }
  waitpid(child, nullptr, 0);
  close(terminal);
  return screen;
}

// The control bytes of `text` other than those `allowed`, shown for a failure's message.
std::string ControlBytes(const std::string& text, const std::string& allowed) {
  std::string found;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte == 0x7F) && allowed.find(c) == std::string::npos) {
      found += "\\x" + std::string(1, "0123456789ABCDEF"[byte >> 4]) +
               std::string(1, "0123456789ABCDEF"[byte & 15]);
    }
  }
  return found;
}

// A board whose directory, event file, user and opener's command line are named with a
// terminal's escapes (OSC 52 writes the clipboard, ESC [2J clears the screen), BEL, tabs and
// newlines: every command shows them escaped, piped and on a terminal, and piped tables keep
// their columns and rows.
TEST_F(CommandsTest, BytesFromOutsideAreShownEscapedByEveryCommand) {
  const std::string hostile = "b\x1b]52;c;aGk=\x07\tx\ny";
  const std::string node = root_ + "/" + hostile + "/node1";
  ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node}), 0);
  {
    std::ofstream users(node + "/MWORK/USERS.DAT", std::ios::binary);
    USERSDATA user{};
    std::strcpy(user.Name, "EVIL\x1b[2J\t\nROW");
    users.write(reinterpret_cast<const char*>(&user), sizeof user);
  }
  const std::string event = node + "/NWORK/EV\x1b[2J\t\nT";
  std::ofstream(event, std::ios::binary) << std::string(64, '\0');
  // A program holding the event file, run by a name of the same kind.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, event.c_str(), O_RDWR, 0);
  char name[] = "sl\x1b]0;title\x07\tee\np";
  char duration[] = "3600";
  char* argv[] = {name, duration, nullptr};
  pid_t opener = -1;
  ASSERT_EQ(posix_spawn(&opener, "/bin/sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  const std::vector<std::vector<std::string>> commands = {
      {"show", node},         {"users", node},  {"find", node, "EVIL"},
      {"headers", node, "1"}, {"whoson", node}, {"check", node},
      {"locks", node},        {"init", node},   {"repair", node, "--dry-run"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    std::string output;
    std::vector<std::string> arguments = command;
    const bool table = command[0] == "users" || command[0] == "headers" || command[0] == "whoson" ||
                       command[0] == "locks";
    if (table) arguments.push_back("--tabs");
    vxtest::RunProgram(VXBOARD_PATH, arguments, &output);
    EXPECT_EQ(ControlBytes(output, "\t\n"), "") << output;
    // Every line of a table has the header's cells.
    long cells = -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const long tabs = std::count(line.begin(), line.end(), '\t');
      if (tabs == 0) continue;
      if (cells < 0) cells = tabs;
      EXPECT_EQ(tabs, cells) << line;
    }
    if (command[0] == "locks") {
      EXPECT_NE(output.find("NWORK/EV\\x1B[2J\\x09\\x0AT"), std::string::npos) << output;
      EXPECT_NE(output.find("sl\\x1B]0;title\\x07\\x09ee\\x0Ap 3600"), std::string::npos) << output;
    }
    const std::string screen = OnATerminal(command, 80);
    EXPECT_EQ(ControlBytes(screen, "\r\n"), "") << screen;
    if (command[0] == "locks") {
      EXPECT_NE(screen.find("sl\\x1B]0;"), std::string::npos) << screen;
      // Fit to the terminal's 80 columns.
      std::istringstream shown(screen);
      for (std::string line; std::getline(shown, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("vxboard: ", 0) == 0) continue;  // a message, on standard error
        EXPECT_LE(line.size(), 80u) << line;
      }
      // --wide: whole.
      EXPECT_NE(
          OnATerminal({"locks", node, "--wide"}, 80).find("sl\\x1B]0;title\\x07\\x09ee\\x0Ap 3600"),
          std::string::npos);
    }
  }
  kill(opener, SIGKILL);
  waitpid(opener, nullptr, 0);
}

}  // namespace
