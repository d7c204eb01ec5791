// vxboard restore as a sysop runs it: a copy put back in its file's place, and every copy or name
// that must be refused with the file left as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/board.h"
#include "vxapi.h"

namespace {

// Runs the program at VXBOARD_PATH in a child process and returns its exit code, or -1 when it did
// not exit normally. Standard output and error arrive in one string, so a test finds a message
// whichever of the two it went to.
int Vxboard(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  return vxtest::RunProgram(VXBOARD_PATH, arguments, output);
}

class VxboardRestoreTest : public vxtest::BoardTest {
 public:
  void SetUp() override {
    BoardTest::SetUp();
    // Ends this process's own opens first, so that none of them stands in the way of the separate
    // program.
    vxtest::CloseEverything();
    std::string output;
    ASSERT_EQ(Vxboard({"init", root_}, &output), 0) << output;
    std::filesystem::create_directory(root_ + "/backup");
    WriteFile("MWORK/USERS.SPM", "now");
    // Set outright because a new file's mode depends on the umask. With umask 022 the copy is made
    // 0644, so 0640 after a restore shows that the mode came from the file replaced.
    chmod(HostPath("MWORK/USERS.SPM").c_str(), 0640);
  }
};

TEST_F(VxboardRestoreTest, PutsTheCopyInPlaceWithTheFilesModeAndLeavesNothingBeside) {
  WriteFile("backup/users.spm", "backed up");  // letter case aside, as DOS names files
  std::string output;
  ASSERT_EQ(Vxboard({"restore", root_, HostPath("backup/users.spm")}, &output), 0) << output;
  EXPECT_NE(output.find("restored " + HostPath("MWORK/USERS.SPM")), std::string::npos) << output;
  EXPECT_EQ(ReadFile("MWORK/USERS.SPM"), "backed up");
  struct stat status;
  ASSERT_EQ(stat(HostPath("MWORK/USERS.SPM").c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_FALSE(FileExists("MWORK/USERS.SPM.vxnew"));
  EXPECT_EQ(ReadFile("backup/users.spm"), "backed up");

  // An area's message files are the board's too; a killed restore's leftover goes first.
  WriteFile("MWORK/M0007.HDR", "old headers");
  // The leftover must neither stop the restore nor reach the file: the result is "headers", and
  // the output tells of the removal.
  WriteFile("MWORK/M0007.HDR.vxnew", "half");
  WriteFile("backup/M0007.HDR", "headers");
  ASSERT_EQ(Vxboard({"restore", root_, HostPath("backup/M0007.HDR")}, &output), 0) << output;
  EXPECT_EQ(ReadFile("MWORK/M0007.HDR"), "headers");
  EXPECT_NE(output.find("removed"), std::string::npos) << output;
  EXPECT_FALSE(FileExists("MWORK/M0007.HDR.vxnew"));
}

TEST_F(VxboardRestoreTest, RefusesWhatIsNoCopyOfABoardFileAndChangesNothing) {
  WriteFile("backup/NOTES.TXT", "x");
  WriteFile("backup/M12.HDR", "x");
  WriteFile("backup/USERS.SPF", "x");  // no USERS.SPF on the board to restore over
  std::filesystem::create_directory(root_ + "/backup/USERS.DAT");
  // Opening a FIFO for reading normally blocks until a writer comes, so a restore that simply
  // opened it would hang this test.
  ASSERT_EQ(mkfifo(HostPath("backup/WHOSON.DAT").c_str(), 0600), 0);
  // The hex escape ends at '[', which is no hex digit, so the name holds a single ESC byte. The
  // message must show it as the four characters \x1B.
  const std::string escapes = "backup/\x1b[2JUSERS.DAT";
  WriteFile(escapes, "x");
  struct Case {
    std::string copy;
    std::string said;
  } cases[] = {
      {"backup/NOTES.TXT", "no file of the board"},
      {"backup/M12.HDR", "no file of the board"},
      {"backup/USERS.SPF", "missing"},
      {"backup/USERS.DAT", "not a regular file"},
      {"backup/WHOSON.DAT", "not a regular file"},  // a FIFO, never waited on
      {"backup/ABSENT.DAT", "cannot be read"},
      {escapes, "\\x1B[2JUSERS.DAT: its name is that of no file"},
      {"MWORK/USERS.SPM", "the board's file itself"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Vxboard({"restore", root_, HostPath(c.copy)}, &output), 1) << c.copy;
    EXPECT_NE(output.find(c.said), std::string::npos) << c.copy << ": " << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;
  }
  EXPECT_EQ(ReadFile("MWORK/USERS.SPM"), "now");
  EXPECT_FALSE(FileExists("MWORK/USERS.SPF"));
  std::string output;
  // A missing argument gives exit code 2, apart from the 1 of a refused copy.
  EXPECT_EQ(Vxboard({"restore", root_}, &output), 2) << output;
}

TEST_F(VxboardRestoreTest, RefusedAtOnceWhileAnotherProgramHoldsTheFileDenyingWrite) {
  WriteFile("backup/USERS.SPM", "backed up");
  // SH_DENYWR leaves other programs free to read the file but not to write it, and this process
  // holds it while the child runs.
  FILE* alone = fsopen(BoardPath("MWORK\\USERS.SPM").c_str(), "r+b", SH_DENYWR);
  ASSERT_NE(alone, nullptr);
  std::string output;
  EXPECT_EQ(Vxboard({"restore", root_, HostPath("backup/USERS.SPM")}, &output), 1);
  EXPECT_NE(output.find("denying write"), std::string::npos) << output;
  std::fclose(alone);
  EXPECT_EQ(ReadFile("MWORK/USERS.SPM"), "now");
  EXPECT_FALSE(FileExists("MWORK/USERS.SPM.vxnew"));
}

}  // namespace
