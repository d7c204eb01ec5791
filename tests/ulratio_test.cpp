// The ratio command, run as the board runs it: a separate process with arguments and exit code.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/board.h"
#include "ulratio.h"

namespace {

constexpr char kUsage[] =
    "Incorrect # of command line parameters\n"
    "Syntax: ulratio DRIVE:\\NODES-MAIN-DIRECTORY COMP-RATIO\n"
    "    Ex: ulratio D:\\VORDAX 3\n";

// Changes ASCII letters only, whatever the locale. The expected messages use it because the
// command prints paths in capitals on standard output, while standard error keeps the host path as
// it is.
std::string Upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return text;
}

class UlratioTest : public vxtest::BoardTest {
 protected:
  // A board whose node 1 lives in the board directory, with its door file.
  void SetUp() override {
    // The base class must come first: it points the library's directories at the fresh board,
    // where the tests then expect SYSDAT2.DAT and SYSDAT1.DAT. An empty door file is enough, but
    // without one a run ends with 99.
    BoardTest::SetUp();
    VxSysDat2_Dat.Initialize();
    VxSysDat1_Dat.Initialize();
    WriteFile("NWORK/DOORS.TMP", "");
  }

  // Standard output to `output`, standard error to errors_.
  int Run(const std::vector<std::string>& arguments, std::string* output = nullptr,
          const std::vector<std::string>& environment = {}) {
    return vxtest::RunProgramApart(ULRATIO_PATH, arguments, output, &errors_, environment);
  }

  // Reads the two bytes at offset 1449 in the host's byte order, copied because that offset is
  // odd. A file shorter than 1451 bytes gives 0, which is also a valid ratio. A fresh board holds
  // 1, so the tests that expect nothing to be stored look for 1.
  SHORT StoredRatio() {
    std::string bytes = ReadFile("SYSDAT1.DAT");
    SHORT ratio = 0;
    if (bytes.size() >= 1451) std::memcpy(&ratio, bytes.data() + 1449, sizeof ratio);
    return ratio;
  }

  std::string errors_;  // what the last run wrote to standard error
};

TEST_F(UlratioTest, StoresTheRatioAndEndsWithZero) {
  std::string output;
  EXPECT_EQ(Run({root_, "3"}, &output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(StoredRatio(), 3);
}

TEST_F(UlratioTest, ConvertsTheRatioAsAtoiNarrowedToSixteenBits) {
  struct Case {
    const char* text;
    SHORT ratio;
  } cases[] = {
      {"3", 3},        {"   +3", 3},           {"-3", -3},         {"3abc", 3},       {"abc", 0},
      {"", 0},         {"32767", 32767},       {"32768", -32768},  {"40000", -25536}, {"65539", 3},
      {"70000", 4464}, {"99999999999", -6145}, {"\t\n\v\f\r7", 7},
  };
  // Only the low sixteen bits are kept: 40000 - 65536 is -25536, and 70000 - 65536 is 4464. The
  // low sixteen bits of 99999999999 are 59391, which as a signed value is -6145.
  for (const Case& c : cases) {
    EXPECT_EQ(Run({root_, c.text}), 0) << c.text;
    EXPECT_EQ(StoredRatio(), c.ratio) << "'" << c.text << "'";
  }
}

TEST_F(UlratioTest, LeavesEveryOtherFieldAndRecordAsItWas) {
  std::string before = ReadFile("SYSDAT1.DAT");
  before[0] = 'O';                   // OpaqueText is carried through
  before[1461] = '\xFF';             // flags 0 to 7
  before[1463] = '\xFF';             // flags 16 to 23: 19 to 23 are cleared
  before[2000] = '\x55';             // ReservedDataArea is cleared
  std::string second(4096, '\x77');  // a second record is never touched
  WriteFile("SYSDAT1.DAT", before + second);

  // The directory is given with a trailing backslash here, which must work as well as the bare
  // form.
  ASSERT_EQ(Run({root_ + "\\", "-9"}), 0);
  std::string after = ReadFile("SYSDAT1.DAT");
  std::string expected = before;
  // -9 is 0xFFF7 in sixteen bits, stored low byte first: F7 at 1449, then FF at 1450.
  expected[1449] = '\xF7';
  expected[1450] = '\xFF';
  // Clearing flags 19 to 23 takes bits 3 to 7 out of 0xFF and leaves 0x07, which is flags 16 to
  // 18.
  expected[1463] = '\x07';
  expected[2000] = '\0';
  EXPECT_EQ(after.substr(0, 4096), expected);
  EXPECT_EQ(after.substr(4096), second);
}

TEST_F(UlratioTest, AWrongArgumentCountGivesTheUsageAndTouchesNothing) {
  // With these gone beforehand, a run that started the library or wrote defaults before counting
  // its arguments would show up by bringing them back.
  std::filesystem::remove_all(HostPath("MWORK"));
  std::filesystem::remove(HostPath("SYSDAT2.DAT"));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {root_}, {root_, "3", "4"}}) {
    std::string output;
    EXPECT_EQ(Run(arguments, &output), 1);
    EXPECT_EQ(output, kUsage);
  }
  EXPECT_FALSE(FileExists("SYSDAT2.DAT"));
  EXPECT_FALSE(FileExists("MWORK"));
}

TEST_F(UlratioTest, AMissingDoorFileIsReportedWithItsFullPath) {
  std::filesystem::remove(HostPath("NWORK/DOORS.TMP"));
  std::string before = ReadFile("SYSDAT1.DAT");
  // VX_DRIVE_D maps drive D: to the board directory, so D:\VORDAX is VORDAX below it. SYSDAT2.DAT
  // is copied there so that the door file is what the run misses.
  std::filesystem::create_directories(HostPath("VORDAX"));
  WriteFile("VORDAX/SYSDAT2.DAT", ReadFile("SYSDAT2.DAT"));
  for (const char* directory : {"D:\\VORDAX", "D:\\VORDAX\\"}) {
    std::string output;
    EXPECT_EQ(Run({directory, "3"}, &output, {"VX_DRIVE_D=" + root_}), 99);
    EXPECT_EQ(output, "\n*** WARNING: D:\\VORDAX\\NWORK\\DOORS.TMP DOES NOT EXIST! ***\n");
  }
  EXPECT_EQ(ReadFile("SYSDAT1.DAT"), before);
  EXPECT_FALSE(FileExists("MWORK/USERS.DAT"));  // the library was not started
}

TEST_F(UlratioTest, ARecordThatCannotBeReadIsReportedAndNothingIsWritten) {
  struct Case {
    const char* file;
  } cases[] = {{"SYSDAT2.DAT"}, {"SYSDAT1.DAT"}};
  for (const Case& c : cases) {
    // Each case needs a whole board, as the one before removed its file. This also changes root_,
    // so the expected paths are built after it.
    SetUp();
    WriteFile(c.file, "short");
    std::string output;
    EXPECT_EQ(Run({root_, "3"}, &output), 1) << c.file;
    // SYSDAT2.DAT is named from the node's directory, SYSDAT1.DAT from the one SYSDAT2.DAT names.
    std::string directory = std::string(c.file) == "SYSDAT1.DAT" ? root_ + "\\\\" : root_ + "\\";
    EXPECT_EQ(output, "Unable to read: " + Upper(directory + c.file) + "\n");
    EXPECT_EQ(errors_, "ulratio: " + root_ + "/" + c.file + ": holds no whole record of " +
                           (std::string(c.file) == "SYSDAT1.DAT" ? "4096" : "256") + " bytes\n");
    EXPECT_EQ(ReadFile(c.file), "short");
    std::filesystem::remove(HostPath(c.file));
  }
}

TEST_F(UlratioTest, ADirectoryThatLeavesNoRoomForTheDoorFileIsRefusedFirst) {
  for (const std::string& directory : {std::string(65, 'd'), std::string(65, 'd') + "\\\\"}) {
    std::string output;
    EXPECT_EQ(Run({directory, "3"}, &output), 1);
    EXPECT_EQ(output, "");
    // The first line feed must also be the last character. Empty text would pass this check too,
    // because npos equals size() - 1 when the size is 0; the next check rules that out.
    EXPECT_EQ(errors_.find('\n'), errors_.size() - 1) << errors_;  // one line
    EXPECT_NE(errors_.find("too long"), std::string::npos) << errors_;
  }
  // 64 characters, or 65 ending in a backslash, still fit: the door test is reached.
  std::string fits = root_ + "/" + std::string(64 - root_.size() - 1, 'd');
  // The path is filled up to 64 characters: a root of 18 takes a slash and 45 letters. It gets no
  // NWORK directory, so reaching the door test shows as 99.
  std::filesystem::create_directories(fits);
  std::filesystem::copy_file(HostPath("SYSDAT2.DAT"), fits + "/SYSDAT2.DAT");
  std::string output;
  EXPECT_EQ(Run({fits, "3"}, &output), 99) << output;
  EXPECT_EQ(Run({fits + "\\", "3"}, &output), 99) << output;
}

TEST_F(UlratioTest, ANodeWithoutAnMworkDirectoryEndsThroughTheFatalError) {
  std::filesystem::remove_all(HostPath("MWORK"));
  std::string output;
  // This message ends without a line feed, unlike the "Unable to read" one.
  EXPECT_EQ(Run({root_, "3"}, &output), 1);
  // Node 1's directory as the default SYSDAT2.DAT names it: the node's own, backslash appended.
  EXPECT_EQ(output, "Unable to open: " + Upper(root_ + "\\\\MWORK\\MCONF.DAT"));
  EXPECT_EQ(errors_, "ulratio: " + root_ + "/MWORK/MCONF.DAT: directory MWORK is missing in " +
                         root_ + "\n");
}

// Paths from the board printed with a terminal's escapes, a bell and a newline in them: the
// board's texts keep their words, and every byte that is not printable ASCII is shown as \xHH, so
// that nothing reaches the screen raw and no line is forged. The directories named are missing or
// lack what ulratio needs, each at a different step.
TEST_F(UlratioTest, PathsFromTheBoardArePrintedEscaped) {
  const std::string hostile = "\x1B]52;c;SGVsbG8=\x07\n\tforged";
  std::filesystem::create_directories(HostPath("door/NWORK"));
  std::filesystem::create_directories(HostPath("nodoor"));
  std::string sysdat2 = ReadFile("SYSDAT2.DAT");
  WriteFile("nodoor/SYSDAT2.DAT", sysdat2);
  // Node 1's path in this node's SYSDAT2.DAT names a directory without MWORK.
  std::filesystem::create_directories(HostPath(hostile));
  const std::string node1 = root_ + "/" + hostile + "\\";
  std::memset(sysdat2.data(), 0, 81);
  std::memcpy(sysdat2.data(), node1.data(), node1.size());
  WriteFile("door/SYSDAT2.DAT", sysdat2);
  WriteFile("door/NWORK/DOORS.TMP", "");
  const std::string shown = Upper(root_ + "/") + "\\x1B]52;C;SGVSBG8=\\x07\\x0A\\x09FORGED";
  struct Case {
    std::string directory;
    int code;
    std::string output;
  } cases[] = {
      {root_ + "/" + hostile, 1, "Unable to read: " + shown + "\\SYSDAT2.DAT\n"},
      {HostPath("nodoor"), 99,
       "\n*** WARNING: " + HostPath("nodoor") + "\\NWORK\\DOORS.TMP DOES NOT EXIST! ***\n"},
      {HostPath("door"), 1, "Unable to open: " + shown + "\\MWORK\\MCONF.DAT"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Run({c.directory, "3"}, &output), c.code) << c.directory;
    EXPECT_EQ(output, c.output);
    for (const std::string& text : {output, errors_}) {
      for (const char byte : text) {
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << text;
      }
    }
    EXPECT_EQ(std::count(errors_.begin(), errors_.end(), '\n'), 1) << errors_;
  }
}

TEST_F(UlratioTest, ASecondNodeFindsNodeOneThroughADriveMapping) {
  // Node 2 lives elsewhere; its SYSDAT2.DAT names node 1 in DOS form.
  std::filesystem::create_directories(HostPath("node2/NWORK"));
  WriteFile("node2/NWORK/DOORS.TMP", "");
  std::string sysdat2(256, '\0');
  std::memcpy(sysdat2.data(), "C:\\BBS\\", 7);
  WriteFile("node2/SYSDAT2.DAT", sysdat2);
  // The link is named in lower case although the record says BBS, so the run succeeds only if the
  // lookup matches names without regard to case.
  std::filesystem::create_symlink(root_, HostPath("bbs"));
  std::string output;
  EXPECT_EQ(Run({root_ + "/node2", "12"}, &output, {"VX_DRIVE_C=" + root_}), 0) << output;
  EXPECT_EQ(StoredRatio(), 12);
  EXPECT_FALSE(FileExists("node2/SYSDAT1.DAT"));
}

// Between its read and its write of record 1 the command holds the record's lock, so no other
// node's change to the record can slip in between and be overwritten.
int gProbe = -1;
// Set and read inside the child; the parent learns of it through the exit code alone.
bool gLockedAtWrite = false;

TEST_F(UlratioTest, TheRecordStaysLockedFromItsReadToItsWrite) {
  std::string path = BoardPath("SYSDAT1.DAT");
  // Runs in a child so that the replaced pwrite ends with it. Exit code 10 means the probe could
  // not be opened; 20 or more means that the command failed or the lock was not seen.
  int code = vxtest::RunInChild([&] {
    vx::platform::OpenFile probe;
    vx::platform::OpenMode mode;
    // The probe has an open of its own, so a lock the command takes through its own open counts as
    // another's, even within one process.
    if (vx::platform::Open(path.c_str(), mode, &probe) != vx::platform::Status::kOk) return 10;
    gProbe = probe.fd;
    vx::platform::Os().pwrite = [](int fd, const void* buffer, unsigned long long count,
                                   long long offset) {
      // Picks out the write of the whole first record; the question is asked just before the bytes
      // go out, while the lock must still be held.
      if (count == 4096 && offset == 0 && fd != gProbe) {
        gLockedAtWrite = vx::platform::IsLockedByOther(gProbe, 0, 4096);
      }
      return vx::platform::RealOs().pwrite(fd, buffer, count, offset);
    };
    // argv needs writable characters, so the path is copied into a string that outlives the call.
    std::string node = root_;
    char* argv[] = {const_cast<char*>("ulratio"), node.data(), const_cast<char*>("5"), nullptr};
    int result = UlratioMain(3, argv);
    return result == 0 && gLockedAtWrite ? 0 : 20 + result;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(StoredRatio(), 5);
}

// ---- Nothing is created where no board is ----

TEST_F(UlratioTest, AMissingSystemRecordIsUnreadableAndNotCreated) {
  std::filesystem::create_directories(HostPath("empty"));
  std::string output;
  EXPECT_EQ(Run({root_ + "/empty", "3"}, &output), 1);
  EXPECT_EQ(output, "Unable to read: " + Upper(root_ + "/empty\\SYSDAT2.DAT") + "\n");
  EXPECT_EQ(errors_, "ulratio: " + root_ + "/empty/SYSDAT2.DAT: no such file\n");
  // Neither a default SYSDAT2.DAT nor any directory may be left behind by the failed run.
  EXPECT_TRUE(std::filesystem::is_empty(HostPath("empty")));
}

TEST_F(UlratioTest, ANodeOneDirectoryAtTheHostsRootIsRefused) {
  // If the host already had this file, the check below that none was created would prove nothing.
  if (std::filesystem::exists("/SYSDAT1.DAT")) GTEST_SKIP() << "the host has a /SYSDAT1.DAT";
  for (const char* root : {"/", "\\", "C:\\"}) {
    std::string sysdat2(256, '\0');
    std::memcpy(sysdat2.data(), root, std::strlen(root));
    WriteFile("SYSDAT2.DAT", sysdat2);
    std::string output;
    // With C: mapped to the host's root, the three spellings all name the same directory. The
    // refusal is reported against SYSDAT2.DAT, the record that names it.
    EXPECT_EQ(Run({root_, "3"}, &output, {"VX_DRIVE_C=/"}), 1) << root;
    EXPECT_EQ(output, "Unable to read: " + Upper(root_ + "\\SYSDAT2.DAT") + "\n") << root;
    EXPECT_NE(errors_.find("or the host's root directory"), std::string::npos) << errors_;
    EXPECT_FALSE(std::filesystem::exists("/SYSDAT1.DAT")) << root;
    EXPECT_FALSE(std::filesystem::exists("/MWORK")) << root;
  }
}

TEST_F(UlratioTest, ASymbolicLinkToAMissingFileIsNotFollowedToCreateIt) {
  const std::string outside = root_ + "/outside";
  std::filesystem::create_directories(outside);
  // The link dangles: an open that creates missing files would follow it and make target.spf
  // outside MWORK.
  std::filesystem::create_symlink(outside + "/target.spf", HostPath("MWORK/USERS.SPF"));
  std::string output;
  EXPECT_EQ(Run({root_, "3"}, &output), 1);
  EXPECT_EQ(output, "Unable to open: " + Upper(root_ + "\\\\MWORK\\USERS.SPF"));
  EXPECT_EQ(errors_, "ulratio: " + root_ + "/MWORK/USERS.SPF: a symbolic link to a missing file\n");
  EXPECT_FALSE(std::filesystem::exists(outside + "/target.spf"));
  EXPECT_EQ(StoredRatio(), 1);

  // A link whose target exists is a data file like any other.
  WriteFile("outside/target.spf", "");
  EXPECT_EQ(Run({root_, "4"}, &output), 0) << errors_;
  EXPECT_EQ(StoredRatio(), 4);
}

TEST_F(UlratioTest, ADataFileThatIsNoRegularFileIsRefusedWithItsReason) {
  struct Case {
    const char* file;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"MWORK/MCONF.DAT", [](const std::string& path) { mkfifo(path.c_str(), 0644); },
       "a FIFO, not a data file"},
      {"MWORK/USERS.DAT",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/null", path); },
       "a device, not a data file"},
      {"MWORK/USERS.IDX", [](const std::string& path) { std::filesystem::create_directory(path); },
       "a directory, not a data file"},
  };
  for (const Case& c : cases) {
    // The name must be free first, because mkfifo, create_symlink and create_directory do not
    // replace a file that is there.
    std::filesystem::remove(HostPath(c.file));
    c.make(HostPath(c.file));
    std::string output;
    EXPECT_EQ(Run({root_, "3"}, &output), 1) << c.file;
    std::string name = c.file;
    // Standard output names the file in DOS form, so the slash becomes a backslash; standard error
    // keeps the slash.
    std::replace(name.begin(), name.end(), '/', '\\');
    EXPECT_EQ(output, "Unable to open: " + Upper(root_ + "\\\\" + name)) << c.file;
    EXPECT_EQ(errors_, "ulratio: " + root_ + "/" + c.file + ": " + c.reason + "\n");
    EXPECT_EQ(StoredRatio(), 1);
    // Removed again so that the next case meets only its own odd file.
    std::filesystem::remove(HostPath(c.file));
  }
}

// ---- Help, version and the visible wait ----

TEST_F(UlratioTest, HelpAndVersionAreAnswered) {
  std::string output;
  EXPECT_EQ(Run({"--version"}, &output), 0);
  EXPECT_EQ(output, std::string("ulratio ") + VXAPI_VERSION + "\n");
  for (const char* help : {"--help", "-h"}) {
    EXPECT_EQ(Run({help}, &output), 0);
    // rfind from position 0 finds the text only at the very start, so this is a test for a prefix.
    EXPECT_EQ(output.rfind("Usage: ulratio NODEDIR RATIO\n", 0), 0u) << output;
    for (const char* code : {"  0 ", "  1 ", "  99 "}) {
      EXPECT_NE(output.find(code), std::string::npos) << code;
    }
  }
  // Anything else of one argument is still a wrong argument count.
  EXPECT_EQ(Run({"--frobnicate"}, &output), 1);
  EXPECT_EQ(output, kUsage);
}

// An argument that starts with "--" is an option wherever it stands: a ratio of "--help" is no
// ratio of 0, and nothing is stored.
TEST_F(UlratioTest, AnOptionInPlaceOfTheRatioStoresNothing) {
  const std::string help = "Usage: ulratio NODEDIR RATIO\n";
  const std::string version = std::string("ulratio ") + VXAPI_VERSION + "\n";
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string starts;  // what standard output starts with
  } cases[] = {
      {{root_, "--help"}, 0, help},      {{root_, "-h"}, 0, help},
      {{"--help", "3"}, 0, help},        {{root_, "--version"}, 0, version},
      {{root_, "--ratio=3"}, 1, kUsage}, {{root_, "--3"}, 1, kUsage},
      {{root_, "--"}, 1, kUsage},        {{root_, "--version", "--x"}, 1, kUsage},
  };
  // The context uses the first two arguments, so each case needs at least two. The last case shows
  // that an unknown option outweighs a valid --version before it.
  for (const Case& c : cases) {
    const std::string context = c.arguments[0] + " " + c.arguments[1];
    std::string output;
    EXPECT_EQ(Run(c.arguments, &output), c.code) << context;
    EXPECT_EQ(output.rfind(c.starts, 0), 0u) << context << ": " << output;
    EXPECT_EQ(StoredRatio(), 1) << context;
  }
  // Plain text is still a ratio, read as atoi reads it.
  EXPECT_EQ(Run({root_, "abc"}), 0);
  // The 0 also proves that a write took place, since the board held 1 until then.
  EXPECT_EQ(StoredRatio(), 0);
}

// Global because VxSleepRoutine takes a plain function: a lambda that captured the lock could not
// be assigned to it.
vxtest::OtherNodesLock* gHeldRecord = nullptr;
int gWaits = 0;

TEST_F(UlratioTest, AWaitForAnotherNodeIsToldOnce) {
  std::string path = BoardPath("SYSDAT1.DAT");
  std::string output, errors;
  int code = vxtest::RunInChildApart(
      [&] {
        // Taken through a separate open, so it stands in the command's way although both are in
        // one process.
        vxtest::OtherNodesLock held(path, 0, 4096);
        gHeldRecord = &held;
        VxSleepRoutine = [](unsigned) {
          // The first two sleeps leave the lock in place and the third releases it, so the command
          // has waited several times by then and must still print its notice once.
          if (++gWaits == 3) gHeldRecord->Release();
        };
        std::string node = root_;
        char* argv[] = {const_cast<char*>("ulratio"), node.data(), const_cast<char*>("6"), nullptr};
        return UlratioMain(3, argv);
      },
      &output, &errors);
  EXPECT_EQ(code, 0) << output << errors;
  EXPECT_EQ(errors, "ulratio: " + root_ +
                        "/SYSDAT1.DAT: record 1 is locked by another node; waiting, trying for "
                        "about a minute\n");
  EXPECT_EQ(StoredRatio(), 6);
}

// Counted in the child, whose memory the parent does not share, so the child prints the total to
// standard error.
int gSleepsWhileHeld = 0;

// The longest wait the README gives: three waits of 60 attempts, told one by one, then the
// command gives up on the record.
TEST_F(UlratioTest, ARecordHeldAllAlongIsGivenUpOnAfterThreeWaits) {
  std::string path = BoardPath("SYSDAT1.DAT");
  std::string output, errors;
  int code = vxtest::RunInChildApart(
      [&] {
        vxtest::OtherNodesLock held(path, 0, 4096);
        // Returns at once, so all the waits pass without real time; the lock itself stays until
        // the command has returned.
        VxSleepRoutine = [](unsigned) { ++gSleepsWhileHeld; };
        std::string node = root_;
        char* argv[] = {const_cast<char*>("ulratio"), node.data(), const_cast<char*>("6"), nullptr};
        const int result = UlratioMain(3, argv);
        std::fprintf(stderr, "sleeps %d\n", gSleepsWhileHeld);
        return result;
      },
      &output, &errors);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, "Unable to read: " + Upper(root_ + "\\\\SYSDAT1.DAT") + "\n");
  const std::string waiting = "ulratio: " + root_ +
                              "/SYSDAT1.DAT: record 1 is locked by another node; waiting, trying "
                              "for about a minute\n";
  // One notice for each wait, then the reason for giving up. Three waits of 60 attempts, with a
  // sleep after each attempt, make the 180 sleeps.
  EXPECT_EQ(errors, waiting + waiting + waiting + "ulratio: " + root_ +
                        "/SYSDAT1.DAT: record 1 stayed locked by another node through every "
                        "attempt\nsleeps 180\n");
  EXPECT_EQ(StoredRatio(), 1);
}

}  // namespace
