// vxboard, run as a sysop runs it: a separate process with arguments and exit code.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/board.h"

namespace {

int Vxboard(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  return vxtest::RunProgram(VXBOARD_PATH, arguments, output);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// ---- init and show ----

using VxboardConfigTest = vxtest::BoardTest;

TEST_F(VxboardConfigTest, InitSetsUpANodeOnceAndReportsWhatItMade) {
  std::string node = root_ + "/board/node1";
  std::string output;
  ASSERT_EQ(Vxboard({"init", node}, &output), 0) << output;
  for (const char* made : {"NWORK\\DOORS.TMP", "MWORK", "SYSDAT2.DAT", "SYSDAT1.DAT", "NODE.DAT"}) {
    EXPECT_NE(output.find(std::string("created ") + node + "\\" + made), std::string::npos)
        << made << "\n"
        << output;
  }
  EXPECT_NE(output.find("node 1 "), std::string::npos) << output;
  EXPECT_EQ(Slurp(node + "/SYSDAT1.DAT").size(), 4096u);
  EXPECT_EQ(Slurp(node + "/NODE.DAT").size(), 4096u);
  EXPECT_TRUE(std::filesystem::exists(node + "/NWORK/DOORS.TMP"));

  std::string before =
      Slurp(node + "/SYSDAT1.DAT") + Slurp(node + "/SYSDAT2.DAT") + Slurp(node + "/NODE.DAT");
  ASSERT_EQ(Vxboard({"init", node}, &output), 0) << output;
  EXPECT_EQ(output.find("created"), std::string::npos) << output;
  EXPECT_EQ(Slurp(node + "/SYSDAT1.DAT") + Slurp(node + "/SYSDAT2.DAT") + Slurp(node + "/NODE.DAT"),
            before);
}

TEST_F(VxboardConfigTest, ASecondNodeIsCountedOnNodeOnesBoard) {
  std::string node1 = root_ + "/n1", node2 = root_ + "/n2";
  ASSERT_EQ(Vxboard({"init", node1}), 0);
  std::string output;
  ASSERT_EQ(Vxboard({"init", node2, node1}, &output), 0) << output;
  EXPECT_NE(output.find("node 2 "), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(node2 + "/SYSDAT1.DAT"));
  ASSERT_EQ(Vxboard({"show", node2}, &output), 0) << output;
  EXPECT_NE(output.find("Node1sMainDirectory: " + node1 + "\\\n"), std::string::npos) << output;
  EXPECT_NE(output.find("TotalNodes: 2\n"), std::string::npos) << output;
  EXPECT_NE(output.find("NodeNumber: 2\n"), std::string::npos) << output;
}

TEST_F(VxboardConfigTest, ShowPrintsOneLinePerField) {
  std::string node = root_ + "/node";
  ASSERT_EQ(Vxboard({"init", node}), 0);
  std::string output;
  ASSERT_EQ(Vxboard({"show", node}, &output), 0) << output;
  for (const char* line :
       {"BoardName: Unnamed BBS\n", "UploadTimeCompensationRatio: 1\n", "PhoneNumber: 1\n",
        "DisableUploadedBy: 0\n", "BoardStartDate: 01/01/90\n", "MaximumBaudRate: 2400\n",
        "InitializationString: ATS0=0Q0E0M0V1H0S2=43X1^M\n", "TotalCalls: 0\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << output;
  }
}

TEST_F(VxboardConfigTest, ShowOnADirectoryWithoutABoardCreatesNothing) {
  std::string output;
  EXPECT_EQ(Vxboard({"show", root_}, &output), 1);
  EXPECT_NE(output.find("no board"), std::string::npos) << output;
  EXPECT_FALSE(FileExists("SYSDAT2.DAT"));
  EXPECT_FALSE(FileExists("SYSDAT1.DAT"));
  EXPECT_EQ(Vxboard({"show", root_ + "/missing"}, &output), 1);
  EXPECT_FALSE(FileExists("missing"));
}

TEST(VxboardUsage, WrongArgumentsGiveTheUsageAndHelpWorks) {
  std::string output;
  EXPECT_EQ(Vxboard({}, &output), 2);
  EXPECT_NE(output.find("Usage: vxboard"), std::string::npos) << output;
  EXPECT_EQ(Vxboard({"frobnicate"}, &output), 2);
  EXPECT_NE(output.find("unknown command"), std::string::npos) << output;
  EXPECT_EQ(Vxboard({"show"}, &output), 2);
  EXPECT_EQ(Vxboard({"init", "a", "b", "c"}, &output), 2);
  EXPECT_EQ(Vxboard({"--help"}, &output), 0);
  EXPECT_NE(output.find("vxboard init NODEDIR [NODE1DIR]"), std::string::npos) << output;
}

}  // namespace
