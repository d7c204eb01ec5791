// Default SYSDAT1.DAT, SYSDAT2.DAT and NODE.DAT, and numbering new nodes.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "support/board.h"

namespace {

// Checks the files that Initialize writes, mostly by reading them back through a fresh object or
// as raw bytes. Node 1 is the board's directory itself, and UseNode points VxNodesMainDirectory
// elsewhere, which decides where the next NODE.DAT goes while the node count stays in node 1's
// SYSDAT1.DAT.
class DefaultsTest : public vxtest::BoardTest {
 protected:
  // Sets up a second node whose main directory is `name` under the board, node 1 being the board.
  void UseNode(const std::string& name) {
    std::filesystem::create_directories(HostPath(name));
    std::strcpy(VxNodesMainDirectory, (root_ + "/" + name).c_str());
  }
};

TEST_F(DefaultsTest, SysDat1HoldsTheDefaultsAndNothingElse) {
  VxSysDat1_Dat.Initialize();
  EXPECT_EQ(VxSysDat1_Dat.SysDat1_Dat.OpenCloseFlag, 0);
  std::string bytes = ReadFile("SYSDAT1.DAT");
  ASSERT_EQ(bytes.size(), 4096u);

  SYSDAT1_DAT s;
  // Filled with a pattern so that an empty text or a zero below must have come from the file.
  std::memset(&s.SysDat1_Dat.Data, 0xAA, sizeof s.SysDat1_Dat.Data);
  ASSERT_TRUE(s.OpenReadClose());
  EXPECT_STREQ(s.BoardName(), "Unnamed BBS");
  EXPECT_STREQ(s.SysopName(), "Joe Sysop");
  EXPECT_STREQ(s.DefaultArchiveExtension(), "ZIP");
  EXPECT_STREQ(s.SystemPassword(), "");
  EXPECT_STREQ(s.VirusCheckerCommandLine(), "SCAN.EXE %F /ALL /NOMEM");
  EXPECT_STREQ(s.ZIPCompressCommandLine(), "PKZIP.EXE -a -ex %F");
  EXPECT_STREQ(s.ARCCompressCommandLine(), "PAK.EXE a /c %F");
  EXPECT_STREQ(s.LZHCompressCommandLine(), "LHA.EXE a /m %F");
  EXPECT_STREQ(s.SDNUnCompressCommandLine(), "PKUNZIP.EXE -o %F");
  EXPECT_STREQ(s.RARUnCompressCommandLine(), "RAR.EXE e %F");
  EXPECT_STREQ(s.BoardStartDate(), "01/01/90");
  EXPECT_EQ(s.DefaultDailyTimeLimit(), 60);
  EXPECT_EQ(s.DefaultDailyLogons(), 5);
  EXPECT_EQ(s.DefaultTimePerLogon(), 60);
  EXPECT_EQ(s.MinimumSysopSecurityLevel(), 100);
  EXPECT_EQ(s.NewUserSecurityLevel(), 10);
  EXPECT_EQ(s.NewUserTimeLimit(), 60);
  EXPECT_EQ(s.UploadTimeCompensationRatio(), 1);
  EXPECT_EQ(s.TotalNodes(), 0);
  EXPECT_EQ(s.TotalCalls(), 0);
  // Flags 0, 3 and 4 set, every other flag clear.
  EXPECT_EQ(bytes.substr(1461, 10), std::string("\x19\0\0\0\0\0\0\0\0\0", 10));

  // Every byte that no default names is zero: clear the named fields and compare.
  SYSDAT1DATA& r = s.SysDat1_Dat.Data;
  unsigned char* raw = reinterpret_cast<unsigned char*>(&r);
  // Stops before TotalNodes, since the counters have no default but zero and must already pass the
  // comparison as they are.
  for (size_t offset = offsetof(SYSDAT1DATA, BoardName); offset < offsetof(SYSDAT1DATA, TotalNodes);
       ++offset) {
    raw[offset] = 0;
  }
  // Seven 16-bit numbers lie side by side here, from the daily time limit to the upload ratio, 14
  // bytes in all.
  std::memset(raw + offsetof(SYSDAT1DATA, DefaultDailyTimeLimit), 0, 2 * 7);
  r.BitFields[0] = 0;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 4096), std::string(4096, '\0'));
}

TEST_F(DefaultsTest, SysDat2NamesTheNodesOwnDirectoryWithOneBackslashAppended) {
  struct Case {
    std::string directory;
    std::string expected;
  } cases[] = {
      {root_ + "/a", root_ + "/a\\"},
      {root_ + "/b\\", root_ + "/b\\\\"},  // appended whatever the directory ends with
  };
  for (const Case& c : cases) {
    // Takes the single letter after the root and its slash, so both "a" and "b\" name a plain host
    // directory.
    std::filesystem::create_directories(HostPath(c.directory.substr(root_.size() + 1, 1)));
    std::strcpy(VxNodesMainDirectory, c.directory.c_str());
    VxSysDat2_Dat.Initialize();
    SYSDAT2_DAT s;
    std::strcpy(VxNodesMainDirectory, c.directory.c_str());
    ASSERT_TRUE(s.OpenReadClose());
    EXPECT_EQ(std::string(s.Node1sMainDirectory()), c.expected);
    EXPECT_EQ(ReadFile(c.directory.substr(root_.size() + 1, 1) + "/SYSDAT2.DAT").size(), 256u);
  }
}

TEST_F(DefaultsTest, NodesAreNumberedInTheOrderTheyAreSetUp) {
  VxSysDat1_Dat.Initialize();
  // Set up in the board's own directory, this node raises TotalNodes from 0 to 1. The one in node2
  // raises it to 2 and takes that as its number.
  VxNode_Dat.Initialize();
  UseNode("node2");
  VxNode_Dat.Initialize();

  NODE_DAT node;
  // Opens the file in node2, because UseNode left VxNodesMainDirectory pointing there.
  node.Open();
  ASSERT_TRUE(node.Read(1));
  EXPECT_EQ(node.Data.NodeNumber, 2);
  EXPECT_STREQ(node.Data.InitializationString, "ATS0=0Q0E0M0V1H0S2=43X1^M");
  EXPECT_STREQ(node.Data.ErrorCorrectingConnectionMessage, "ARQ");
  EXPECT_STREQ(node.Data.ATH1String, "ATH1^M");
  EXPECT_STREQ(node.Data.DateOfLastCall, "01/01/90");
  EXPECT_EQ(node.Data.SerialPort, 1);
  EXPECT_EQ(node.Data.DelayBeforeATA, 5);
  EXPECT_EQ(node.Data.NumberOfRings, 1);
  EXPECT_EQ(node.Data.MaximumKeyboardIdleTime, 3);
  EXPECT_EQ(node.Data.DelayAfterCONNECT, 0);
  EXPECT_EQ(node.Data.MaximumBaudRate, 2400);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(node.Data.BitFields), 10),
            std::string("\x20\0\0\0\0\0\0\0\0\0", 10));  // only flag 5
  node.Close();

  SYSDAT1_DAT s;
  ASSERT_TRUE(s.OpenReadClose());
  EXPECT_EQ(s.TotalNodes(), 2);
  EXPECT_EQ(VxSysDat1_Dat.TotalNodes(), 2);  // the global's buffer holds the updated record
}

TEST_F(DefaultsTest, AnExistingFileIsLeftAloneWhateverItHolds) {
  // Empty and truncated files show that existence alone decides: Initialize does not look at the
  // size or repair the contents.
  WriteFile("SYSDAT1.DAT", "");
  WriteFile("SYSDAT2.DAT", "short");
  WriteFile("NODE.DAT", "");
  VxSysDat1_Dat.Initialize();
  VxSysDat2_Dat.Initialize();
  VxNode_Dat.Initialize();
  EXPECT_EQ(ReadFile("SYSDAT1.DAT"), "");
  EXPECT_EQ(ReadFile("SYSDAT2.DAT"), "short");
  EXPECT_EQ(ReadFile("NODE.DAT"), "");
}

TEST_F(DefaultsTest, WithoutARecordToCountANodeIsNotSetUp) {
  // No whole record can be read, so there is no count to raise. The node must not get a file
  // without a number, and the short file must stay as it was.
  WriteFile("SYSDAT1.DAT", std::string(100, 'x'));  // shorter than one record
  VxNode_Dat.Initialize();
  EXPECT_FALSE(FileExists("NODE.DAT"));
  EXPECT_EQ(ReadFile("SYSDAT1.DAT"), std::string(100, 'x'));

  std::filesystem::remove(HostPath("SYSDAT1.DAT"));
  VxNode_Dat.Initialize();
  EXPECT_FALSE(FileExists("NODE.DAT"));
  EXPECT_FALSE(FileExists("SYSDAT1.DAT"));  // not even created empty
}

TEST_F(DefaultsTest, NodesSetUpAtTheSameMomentGetDifferentNumbers) {
  VxSysDat1_Dat.Initialize();
  constexpr int kNodes = 8;
  for (int i = 0; i < kNodes; ++i)
    std::filesystem::create_directories(HostPath("n" + std::to_string(i)));
  // Reading TotalNodes, raising it and writing it back must happen under one hold. Otherwise two
  // nodes could both read 3 and both become number 4.
  ASSERT_TRUE(vxtest::RunChildren(kNodes, [&](int i) {
    vxtest::WaitForRefusedLocks();
    std::strcpy(VxNodesMainDirectory, (root_ + "/n" + std::to_string(i)).c_str());
    VxNode_Dat.Initialize();
    return true;
  }));
  std::set<int> numbers;
  for (int i = 0; i < kNodes; ++i) {
    std::string bytes = ReadFile("n" + std::to_string(i) + "/NODE.DAT");
    ASSERT_EQ(bytes.size(), 4096u) << i;
    SHORT number;
    // Copied out by memcpy because the position inside the string need not be aligned for a SHORT.
    std::memcpy(&number, bytes.data() + offsetof(NODEDATA, NodeNumber), sizeof number);
    numbers.insert(number);
  }
  // A set drops duplicates, so a number given twice would leave fewer than eight entries.
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  SYSDAT1_DAT s;
  ASSERT_TRUE(s.OpenReadClose());
  // A lost update would leave the total below 8 even if the files looked right.
  EXPECT_EQ(s.TotalNodes(), kNodes);
}

}  // namespace
