// vxboard, run as a sysop runs it: a separate process with arguments and exit code.
#include <cstring>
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

// ---- users and find ----

namespace {

// A board made by vxboard init, with users written through the library as the board's own
// programs write them: "Ann" (alias "Nan") is record 1, "Ben" record 2 with no alias and no index
// entry, and ALIAS.IDX maps "Cat" to record 7, which does not exist.
class VxboardUsersTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    node_ = root_ + "/node";
    ASSERT_EQ(Vxboard({"init", node_}), 0);
    vx::detail::CopyText(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory,
                         (node_ + "\\").c_str());
  }

  void AddUsers() {
    VxUsers_Dat.Open();
    VxUsers_Dat.Data = USERSDATA{};
    vx::detail::CopyText(VxUsers_Dat.Data.Name, sizeof VxUsers_Dat.Data.Name, "Ann");
    vx::detail::CopyText(VxUsers_Dat.Data.Alias, sizeof VxUsers_Dat.Data.Alias, "Nan");
    ASSERT_TRUE(VxUsers_Dat.Write(1));
    VxUsers_Dat.Data = USERSDATA{};
    vx::detail::CopyText(VxUsers_Dat.Data.Name, sizeof VxUsers_Dat.Data.Name, "Ben");
    ASSERT_TRUE(VxUsers_Dat.Write(2));
    VxUsers_Idx.Open(0);
    VxAlias_Idx.Open(1);
    ASSERT_NE(VxUsers_Idx.Insert("Ann", 1), 0);
    ASSERT_NE(VxAlias_Idx.Insert("Nan", 1), 0);
    ASSERT_NE(VxAlias_Idx.Insert("Cat", 7), 0);
    vxtest::CloseEverything();
  }

  std::string node_;
};

TEST_F(VxboardUsersTest, UsersListsEveryRecordWithWhatTheIndexesFind) {
  AddUsers();
  std::string output;
  ASSERT_EQ(Vxboard({"users", node_}, &output), 0) << output;
  const std::string slotOfAnn = "slot " + std::to_string(VxHashIt("Ann") + 1);
  const std::string slotOfNan = "slot " + std::to_string(VxHashIt("Nan") + 1);
  EXPECT_NE(output.find("2 user records\n"), std::string::npos) << output;
  EXPECT_NE(output.find("record 1\n  Name: Ann\n  USERS.IDX: " + slotOfAnn +
                        "\n  Alias: Nan\n  ALIAS.IDX: " + slotOfNan + "\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("record 2\n  Name: Ben\n  USERS.IDX: not found\n  Alias: \n"
                        "  ALIAS.IDX: -\n"),
            std::string::npos)
      << output;
}

TEST_F(VxboardUsersTest, UsersSaysWhenAnIndexNamesAnotherRecord) {
  AddUsers();
  VxUsers_Dat.Open();
  VxUsers_Dat.Data = USERSDATA{};
  // Record 3 has the name that the index gives to record 1.
  vx::detail::CopyText(VxUsers_Dat.Data.Name, sizeof VxUsers_Dat.Data.Name, "ann");
  ASSERT_TRUE(VxUsers_Dat.Write(3));
  vxtest::CloseEverything();
  std::string output;
  ASSERT_EQ(Vxboard({"users", node_}, &output), 0) << output;
  EXPECT_NE(output.find("record 3\n  Name: ann\n  USERS.IDX: slot " +
                        std::to_string(VxHashIt("Ann") + 1) + ", but for record 1\n"),
            std::string::npos)
      << output;
}

TEST_F(VxboardUsersTest, FindGivesIndexSlotAndRecordInTheBoardsOrder) {
  AddUsers();
  std::string output;
  ASSERT_EQ(Vxboard({"find", node_, "ANN"}, &output), 0) << output;
  EXPECT_NE(output.find("USERS.IDX: slot " + std::to_string(VxHashIt("Ann") + 1) +
                        " holds \"Ann\" for record 1\nALIAS.IDX: not found\nrecord: 1\n"),
            std::string::npos)
      << output;

  ASSERT_EQ(Vxboard({"find", node_, "cat"}, &output), 0) << output;
  EXPECT_NE(output.find("USERS.IDX: not found\nALIAS.IDX: slot"), std::string::npos) << output;
  EXPECT_NE(output.find("for record 7\nrecord: 7\n"), std::string::npos) << output;

  EXPECT_EQ(Vxboard({"find", node_, "Ben"}, &output), 1) << output;
  EXPECT_NE(output.find("not found\n"), std::string::npos) << output;
  EXPECT_EQ(Vxboard({"find", node_}, &output), 2) << output;
  EXPECT_EQ(Vxboard({"users"}, &output), 2) << output;
}

TEST_F(VxboardUsersTest, ABoardWithoutUserFilesGetsNoneCreated) {
  std::string output;
  EXPECT_EQ(Vxboard({"users", node_}, &output), 1) << output;
  EXPECT_NE(output.find("USERS.DAT is missing"), std::string::npos) << output;
  EXPECT_EQ(Vxboard({"find", node_, "Ann"}, &output), 1) << output;
  EXPECT_NE(output.find("USERS.IDX: missing\nALIAS.IDX: missing\nnot found\n"), std::string::npos)
      << output;
  for (const char* file : {"USERS.DAT", "USERS.IDX", "ALIAS.IDX"}) {
    EXPECT_FALSE(std::filesystem::exists(node_ + "/MWORK/" + file)) << file;
  }
  EXPECT_EQ(Vxboard({"find", root_ + "/nowhere", "Ann"}, &output), 1) << output;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/nowhere"));
}

}  // namespace

// ---- headers and whoson ----

namespace {

class VxboardMessagesTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    node_ = root_ + "/node";
    std::string output;
    ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", node_}, &output), 0) << output;
  }

  int Run(const std::vector<std::string>& arguments, std::string* output) {
    return vxtest::RunProgram(VXBOARD_PATH, arguments, output);
  }

  template <typename Record>
  void WriteRecords(const std::string& relative, const std::vector<Record>& records) {
    std::ofstream out(node_ + "/" + relative, std::ios::binary | std::ios::trunc);
    for (const Record& record : records) {
      out.write(reinterpret_cast<const char*>(&record), sizeof record);
    }
  }

  std::string Contents(const std::string& relative) const {
    std::ifstream in(node_ + "/" + relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  std::string node_;
};

TEST_F(VxboardMessagesTest, HeadersListsEveryHeaderWithItsTextsShownSafely) {
  MHDRDATA first{}, second{};
  std::strcpy(first.From, "Alice");
  std::strcpy(first.To, "Bob \\ Carol");
  std::strcpy(first.Subject, "Hi\tthere\x1b[2J\xe9");
  std::strcpy(first.DateAndTime, "01/02/93 10:00");
  first.Number = 10;
  std::memset(second.Subject, 'S', sizeof second.Subject);  // no NUL: a damaged header
  second.Number = -5;
  WriteRecords<MHDRDATA>("MWORK/M0003.HDR", {first, second});
  const std::string before = Contents("MWORK/M0003.HDR");

  std::string output;
  ASSERT_EQ(Run({"headers", node_, "3"}, &output), 0) << output;
  EXPECT_NE(output.find("M0003.HDR: 2 headers\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Record\tNumber\tFrom\tTo\tSubject\tDateAndTime\n"
                        "1\t10\tAlice\tBob \\\\ Carol\tHi\\x09there\\x1B[2J\\xE9\t01/02/93 10:00\n"
                        "2\t-5\t\t\t" +
                        std::string(sizeof second.Subject, 'S') + "\t\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(Contents("MWORK/M0003.HDR"), before);
}

TEST_F(VxboardMessagesTest, HeadersOfAnAreaWithoutAFileCreateNothing) {
  std::string output;
  EXPECT_EQ(Run({"headers", node_, "4"}, &output), 1);
  EXPECT_NE(output.find("M0004.HDR is missing"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(node_ + "/MWORK/M0004.HDR"));
  EXPECT_EQ(Run({"headers", root_ + "/elsewhere", "4"}, &output), 1);  // no board there
  for (const char* area : {"x", "4x", "", "32768"}) {
    EXPECT_EQ(Run({"headers", node_, area}, &output), 2) << area;
  }
  EXPECT_EQ(Run({"headers", node_}, &output), 2);
}

TEST_F(VxboardMessagesTest, WhosonShowsEachNodeAndWhatWaitsWithoutTakingIt) {
  WHOSONDATA chatting{}, idle{}, damaged{};
  std::strcpy(chatting.Name, "Alice");
  chatting.ChatStatus = 1;
  chatting.NodeChattingWith = 2;
  // Seven characters that wrap from the ring's end to its start.
  const char waiting[] = "ab\"c\r\xe9!";
  for (int i = 0; i < 7; ++i) chatting.ChatBuffer[(1020 + i) % 1024] = waiting[i];
  chatting.Tail = 1020;
  chatting.Head = 3;
  std::strcpy(idle.Name, "Bob");
  idle.Head = idle.Tail = 600;
  damaged.Head = 5000;
  WriteRecords<WHOSONDATA>("MWORK/WHOSON.DAT", {chatting, idle, damaged});
  const std::string before = Contents("MWORK/WHOSON.DAT");

  for (int run = 0; run < 2; ++run) {
    std::string output;
    ASSERT_EQ(Run({"whoson", node_}, &output), 0) << output;
    EXPECT_NE(output.find("WHOSON.DAT: 3 nodes\n"
                          "Node\tName\tChatStatus\tNodeChattingWith\tWaiting\tCharacters\n"
                          "1\tAlice\t1\t2\t7\t\"ab\\\"c\\x0D\\xE9!\"\n"
                          "2\tBob\t0\t0\t0\t\"\"\n"
                          "3\t\t0\t0\tdamaged (Head 5000, Tail 0)\t\n"),
              std::string::npos)
        << output;
  }
  EXPECT_EQ(Contents("MWORK/WHOSON.DAT"), before);
}

TEST_F(VxboardMessagesTest, WhosonWithoutTheFileCreatesNothing) {
  std::string output;
  EXPECT_EQ(Run({"whoson", node_}, &output), 1);
  EXPECT_NE(output.find("WHOSON.DAT is missing"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(node_ + "/MWORK/WHOSON.DAT"));
  EXPECT_EQ(Run({"whoson"}, &output), 2);
}

}  // namespace
