// vxboard, run as a sysop runs it: a separate process with arguments and exit code.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "platform/syscalls.h"
#include "support/board.h"
#include "vxboard.h"

namespace {

// Standard output and error together, in the order written.
int Vxboard(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  // The program's exit code is the return value, so tests compare the call itself: 0 for success,
  // 1 when a board or name was refused or not found or a problem was reported, 2 for wrong
  // arguments.
  return vxtest::RunProgram(VXBOARD_PATH, arguments, output);
}

// ---- init and show ----

// Every file and directory under `root`, with the contents of the files.
std::map<std::string, std::string> Tree(const std::string& root) {
  // A map sorts by path, so two snapshots compare equal whenever the same paths hold the same
  // contents, whatever order the directories were read in. Times and permissions are not part of
  // the snapshot, so a test that compares trees says nothing about them.
  std::map<std::string, std::string> tree;
  std::error_code error;
  // The error-code overloads keep the walk from throwing. A root that does not exist gives an
  // empty map, and a step that fails ends the walk with what was gathered so far.
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    // Whatever is not a regular file gets the directory mark, including a FIFO or a link to a
    // missing file. That matters for the check tests below, which put a FIFO on the board: opening
    // it for reading would wait for a writer.
    tree[path] = it->is_regular_file() ? vxtest::ReadHostFile(path) : std::string("(directory)");
  }
  return tree;
}

using VxboardConfigTest = vxtest::BoardTest;

// The first run must name each thing it makes in a "created" line. The runs after it must leave
// the tree as it was and print no such line, which is how a sysop can tell a rerun from a first
// setup.
TEST_F(VxboardConfigTest, InitSetsUpANodeOnceAndReportsWhatItMade) {
  std::string node = root_ + "/board/node1";
  std::string output;
  ASSERT_EQ(Vxboard({"init", "--new", node}, &output), 0) << output;
  for (const char* made : {"NWORK/DOORS.TMP", "MWORK", "SYSDAT2.DAT", "SYSDAT1.DAT", "NODE.DAT"}) {
    EXPECT_NE(output.find(std::string("created ") + node + "/" + made + "\n"), std::string::npos)
        << made << "\n"
        << output;
  }
  EXPECT_NE(output.find("node 1 at " + node + ", node 1 at " + node + "\n"), std::string::npos)
      << output;
  EXPECT_EQ(vxtest::ReadHostFile(node + "/SYSDAT1.DAT").size(), 4096u);
  EXPECT_EQ(vxtest::ReadHostFile(node + "/NODE.DAT").size(), 4096u);
  EXPECT_TRUE(std::filesystem::exists(node + "/NWORK/DOORS.TMP"));

  // Taken after the first init. The three reruns are the three ways to name a node 1 that exists:
  // alone, with --new, and as its own NODE1DIR. Each is compared with this same snapshot, so the
  // changes of one cannot be hidden by the next.
  const auto before = Tree(root_);
  for (const std::vector<std::string>& again :
       {std::vector<std::string>{"init", node}, {"init", "--new", node}, {"init", node, node}}) {
    ASSERT_EQ(Vxboard(again, &output), 0) << output;
    EXPECT_EQ(output.find("created"), std::string::npos) << output;
    EXPECT_TRUE(Tree(root_) == before);
  }
}

// Node 2 joins the board of node 1. The count is kept in node 1's SYSDAT1.DAT, so the second node
// gets no such file of its own, and show on node 2 has to follow the stored directory to print
// TotalNodes: 2.
TEST_F(VxboardConfigTest, ASecondNodeIsCountedOnNodeOnesBoard) {
  std::string node1 = root_ + "/n1", node2 = root_ + "/n2";
  ASSERT_EQ(Vxboard({"init", "--new", node1}), 0);
  std::string output;
  ASSERT_EQ(Vxboard({"init", node2, node1}, &output), 0) << output;
  EXPECT_NE(output.find("node 2 "), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(node2 + "/SYSDAT1.DAT"));
  ASSERT_EQ(Vxboard({"show", node2}, &output), 0) << output;
  // Printed as stored, fit to be used as it is.
  EXPECT_NE(output.find("Node1sMainDirectory: " + node1 + "\\\n"), std::string::npos) << output;
  EXPECT_NE(output.find("TotalNodes: 2\n"), std::string::npos) << output;
  EXPECT_NE(output.find("NodeNumber: 2\n"), std::string::npos) << output;

  // A rerun on the second node, with or without its node 1, changes nothing: no MWORK of its own.
  const auto before = Tree(root_);
  ASSERT_EQ(Vxboard({"init", node2}, &output), 0) << output;
  // The trailing slash is deliberate: the directory is stored with a backslash at its end, so the
  // comparison with the stored node 1 must not depend on how the argument ends.
  ASSERT_EQ(Vxboard({"init", node2, node1 + "/"}, &output), 0) << output;
  EXPECT_FALSE(std::filesystem::exists(node2 + "/MWORK"));
  EXPECT_TRUE(Tree(root_) == before);
}

// NODEDIR alone names no other node 1 that could be mistyped: it starts a board of its own, as
// it did before --new existed, so scripts that set up a board that way keep working.
TEST_F(VxboardConfigTest, ANodeDirectoryAloneStartsItsOwnBoard) {
  // The two names stand for the two forms of the command: "alone" gives NODEDIR by itself, "twice"
  // gives the same directory again as NODE1DIR. A SYSDAT1.DAT of full size shows that the node has
  // become a node 1.
  for (const std::string name : {"alone", "twice"}) {
    const std::string node = root_ + "/" + name;
    std::vector<std::string> arguments = {"init", node};
    if (name == "twice") arguments.push_back(node);
    std::string output;
    ASSERT_EQ(Vxboard(arguments, &output), 0) << output;
    EXPECT_NE(output.find("node 1 at " + node), std::string::npos) << output;
    EXPECT_EQ(vxtest::ReadHostFile(node + "/SYSDAT1.DAT").size(), 4096u);
  }
}

// Each of these would have started a second board, or a stray directory, without a word.
TEST_F(VxboardConfigTest, InitRefusesMistakesAndCreatesNothing) {
  // A healthy board of two nodes is needed first, since several refusals depend on node 2 knowing
  // its node 1. The cases then mistype one directory or the other around it.
  const std::string node1 = root_ + "/n1", node2 = root_ + "/n2";
  ASSERT_EQ(Vxboard({"init", "--new", node1}), 0);
  ASSERT_EQ(Vxboard({"init", node2, node1}), 0);
  struct Case {
    std::vector<std::string> arguments;
    int code;
    // Searched for anywhere in the output, so a case may give the whole message or just the part
    // that tells it from the others.
    std::string says;
  } cases[] = {
      {{"init", root_ + "/node5", root_ + "/nonexistent"},
       1,
       "vxboard: " + root_ + "/nonexistent: not node 1 of a board"},
      {{"init", root_ + "/node6", node2},
       1,
       "vxboard: " + node2 + ": not node 1 but a node of the board whose node 1 is " + node1 +
           "; give that directory as NODE1DIR"},
      {{"init", "--new", root_ + "/node6", node2}, 1, "not node 1 but a node of the board"},
      {{"init", root_ + "/fresh", root_ + "/fresh1"},
       1,
       "give the main directory of the board's node 1, or --new"},
      {{"init", node2, root_ + "/fresh"},
       1,
       "vxboard: " + node2 + ": a node of the board whose node 1 is " + node1 + ", not " + root_ +
           "/fresh; nothing was changed"},
      {{"init", node2, node2, "--new"}, 1, "a node of the board whose node 1 is " + node1},
      {{"init", "--help"},
       0,
       "vxboard init [--new] [--new-number | --number N] NODEDIR [NODE1DIR]"},
      {{"init", root_ + "/x", "--help"}, 0, "Usage: vxboard"},
      {{"init", "--bogus", root_ + "/x"}, 2, "vxboard: unknown option '--bogus'"},
  };
  // One snapshot serves the whole table because no case may change anything, the two that ask for
  // help included. If a case does create something, the cases after it fail too; the first failure
  // is the one to look at.
  const auto before = Tree(root_);
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Vxboard(c.arguments, &output), c.code) << c.arguments[1] << ": " << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.arguments[1] << ": " << output;
    EXPECT_TRUE(Tree(root_) == before) << c.arguments[1];
  }
  // A relative name would be created in the working directory and not under root_, where the tree
  // comparison cannot see it. This catches an init that took the option for a NODEDIR.
  EXPECT_FALSE(std::filesystem::exists("--help"));
}

TEST_F(VxboardConfigTest, ANewBoardCanBeStartedAtAnotherNodeOneAndDirectoriesAreStoredAbsolute) {
  // From the board's directory, with relative names; then looked at from elsewhere.
  std::string output;
  // The shell is there to change the directory in a process other than the test's own. With exec
  // it is replaced by vxboard, so the exit code is vxboard's, and the single quotes keep a path
  // with spaces in one piece. With --new, n1 is started as node 1 and n2 is added to it in one
  // command.
  ASSERT_EQ(
      vxtest::RunProgram(
          "/bin/sh", {"-c", "cd '" + root_ + "' && exec '" + VXBOARD_PATH + "' init --new n2 n1"},
          &output),
      0)
      << output;
  EXPECT_NE(output.find("node 2 at " + root_ + "/n2, node 1 at " + root_ + "/n1\n"),
            std::string::npos)
      << output;
  // This show runs without the change of directory. It can find node 1 only if init stored the
  // full path: a stored "n1" would be looked up in the wrong place.
  ASSERT_EQ(Vxboard({"show", root_ + "/n2"}, &output), 0) << output;
  EXPECT_NE(output.find("Node1sMainDirectory: " + root_ + "/n1\\\n"), std::string::npos) << output;
}

// The four cases run one after another on the same board. Each empties a file and expects init to
// finish it, so a case that does not bring its file back also spoils the cases after it.
TEST_F(VxboardConfigTest, AFileLeftEmptyByAnInterruptedInitIsFinished) {
  const std::string node1 = root_ + "/n1", node2 = root_ + "/n2";
  ASSERT_EQ(Vxboard({"init", "--new", node1}), 0);
  struct Case {
    std::string node;
    std::vector<std::string> arguments;
    std::string file;
  } cases[] = {
      {node1, {"init", "--new", node1}, node1 + "/SYSDAT2.DAT"},
      {node1, {"init", node1}, node1 + "/SYSDAT1.DAT"},
      {node2, {"init", node2, node1}, node2 + "/SYSDAT2.DAT"},
      // The node's number is lost with its NODE.DAT: a new one is counted only when asked.
      {node2, {"init", "--new-number", node2, node1}, node2 + "/NODE.DAT"},
  };
  // The table above only holds names, so node 2 may be made after it; it must exist before the
  // loop, whose last two cases damage it.
  ASSERT_EQ(Vxboard({"init", node2, node1}), 0);
  for (const Case& c : cases) {
    // Kept for its size. The contents are not compared, because a file made anew need not hold the
    // same bytes: the last case asks for a new node number.
    const std::string whole = vxtest::ReadHostFile(c.file);
    std::ofstream(c.file, std::ios::trunc).close();  // as a full disk leaves it
    std::string output;
    EXPECT_EQ(Vxboard(c.arguments, &output), 0) << c.file << ": " << output;
    EXPECT_EQ(vxtest::ReadHostFile(c.file).size(), whole.size()) << c.file << ": " << output;
    // A file of the right size could still be blank. That show reads the node and prints node 1's
    // directory proves that the files are usable together again.
    ASSERT_EQ(Vxboard({"show", c.node}, &output), 0) << c.file << ": " << output;
    EXPECT_NE(output.find("Node1sMainDirectory: " + node1 + "\\\n"), std::string::npos) << output;
  }
}

// A node whose SYSDAT2.DAT names the board already has its number, counted in node 1's
// SYSDAT1.DAT; without its NODE.DAT it must not be counted once more as the next node unasked.
TEST_F(VxboardConfigTest, AnExistingNodeIsNumberedAnewOnlyWhenAsked) {
  const std::string node1 = root_ + "/n1", node2 = root_ + "/n2";
  ASSERT_EQ(Vxboard({"init", node1}), 0);
  ASSERT_EQ(Vxboard({"init", node2, node1}), 0);
  for (const char* how : {"missing", "empty"}) {
    // In the second round the file is already gone, since the refusals of the first round created
    // nothing. Removing a file that does not exist is no error for this call.
    std::filesystem::remove(node2 + "/NODE.DAT");
    if (std::string(how) == "empty") std::ofstream(node2 + "/NODE.DAT").close();
    // Taken anew in each round, because a missing and an empty NODE.DAT are different trees.
    const auto before = Tree(root_);
    // With and without NODE1DIR the answer must be the same: the node's own SYSDAT2.DAT names its
    // node 1, so leaving the argument out must not turn node 2 into a board of its own.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"init", node2, node1}, {"init", node2}}) {
      std::string output;
      EXPECT_EQ(Vxboard(arguments, &output), 1) << how << ": " << output;
      // The whole output is compared, not searched, so a stray "created" line ahead of the refusal
      // would fail here. The reason given is the state of the file, "missing" or "empty", as the
      // loop made it.
      EXPECT_EQ(output, "vxboard: " + node2 + "/NODE.DAT: " + how + ", but " + node2 +
                            " is a node of the board whose node 1 is " + node1 +
                            " already, and its node number was kept there; give --number N to "
                            "give it back its number N, --new-number to count it as the board's "
                            "next node, or put its NODE.DAT back; nothing was changed\n");
      EXPECT_TRUE(Tree(root_) == before) << how;
    }
  }
  std::string output;
  // Its own number given back: the count stays; a number above it raises the count to it.
  for (const auto& [number, total] : {std::pair{"2", "2"}, std::pair{"4", "4"}}) {
    // init takes a number only for a node that has lost its own, so NODE.DAT goes first. Giving
    // back 2 leaves the count of 2 alone; giving 4 raises the count to 4, although no node 3 was
    // ever made.
    std::filesystem::remove(node2 + "/NODE.DAT");
    ASSERT_EQ(Vxboard({"init", "--number", number, node2, node1}, &output), 0) << output;
    EXPECT_NE(output.find(std::string("node ") + number + " at " + node2), std::string::npos)
        << output;
    ASSERT_EQ(Vxboard({"show", node1}, &output), 0);
    EXPECT_NE(output.find(std::string("TotalNodes: ") + total + "\n"), std::string::npos) << output;
  }
  // Node numbers start at 1. A 0 is a wrong argument, hence exit code 2 and not the 1 of a refusal
  // that comes from the state of the board.
  EXPECT_EQ(Vxboard({"init", "--number", "0", node2, node1}, &output), 2) << output;
  std::filesystem::remove(node2 + "/NODE.DAT");
  // The next number follows the count, not the number of directories: the loop above left
  // TotalNodes at 4, so the node becomes 5 and the count goes to 5 with it.
  ASSERT_EQ(Vxboard({"init", "--new-number", node2, node1}, &output), 0) << output;
  EXPECT_NE(output.find("node 5 at " + node2), std::string::npos) << output;
  ASSERT_EQ(Vxboard({"show", node1}, &output), 0);
  EXPECT_NE(output.find("TotalNodes: 5\n"), std::string::npos) << output;
}

// A board just made has no users and nobody on: a healthy board, whose listings are empty; and
// no user has an empty name to look up.
TEST_F(VxboardConfigTest, ABoardJustMadeListsNoUsersAndNobodyOn) {
  const std::string node = root_ + "/node";
  ASSERT_EQ(Vxboard({"init", node}), 0);
  const auto before = Tree(root_);
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string ends;  // the end of what it writes
  } cases[] = {
      {{"users", node}, 0, "\nRecord\tName\tUSERS.IDX\tAlias\tALIAS.IDX\n"},
      {{"whoson", node}, 0, "\nNode\tName\tChatStatus\tNodeChattingWith\tWaiting\tCharacters\n"},
      {{"find", node, ""}, 2, ""},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Vxboard(c.arguments, &output), c.code) << c.arguments[0] << ": " << output;
    // The length is compared first because the sizes are unsigned: for an output shorter than the
    // expected end, the subtraction would wrap round and compare would throw. Ending in the
    // heading line means that no row follows it.
    EXPECT_TRUE(output.size() >= c.ends.size() &&
                output.compare(output.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << c.arguments[0] << ": " << output;
    EXPECT_TRUE(Tree(root_) == before) << c.arguments[0];
  }
}

// A sample of the values a new board starts with, one "Field: value" line each. Every expected
// text includes its newline, so "PhoneNumber: 1" is not satisfied by a longer number.
TEST_F(VxboardConfigTest, ShowPrintsOneLinePerField) {
  std::string node = root_ + "/node";
  ASSERT_EQ(Vxboard({"init", "--new", node}), 0);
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
  EXPECT_EQ(output, "vxboard: " + root_ +
                        "/SYSDAT2.DAT: no such file: no board here (see 'vxboard init --help')\n");
  EXPECT_FALSE(FileExists("SYSDAT2.DAT"));
  EXPECT_FALSE(FileExists("SYSDAT1.DAT"));
  EXPECT_EQ(Vxboard({"show", root_ + "/missing"}, &output), 1);
  EXPECT_EQ(output, "vxboard: " + root_ + "/missing/SYSDAT2.DAT: directory missing is missing in " +
                        root_ + ": no board here (see 'vxboard init --help')\n");
  EXPECT_FALSE(FileExists("missing"));
}

// Needs no board: apart from the help and version requests, these commands must be refused while
// their arguments are read. The names in them are therefore free to be made up.
TEST(VxboardUsage, WrongArgumentsGiveTheUsageAndHelpAndVersionWork) {
  std::string output;
  EXPECT_EQ(Vxboard({}, &output), 2);
  EXPECT_NE(output.find("Usage: vxboard"), std::string::npos) << output;
  EXPECT_EQ(Vxboard({"frobnicate"}, &output), 2);
  EXPECT_NE(output.find("vxboard: unknown command 'frobnicate'"), std::string::npos) << output;
  EXPECT_EQ(Vxboard({"show"}, &output), 2);
  // One name more than init takes. The next line is the other kind of mistake, an option that
  // stands last with no value after it.
  EXPECT_EQ(Vxboard({"init", "a", "b", "c"}, &output), 2);
  EXPECT_EQ(Vxboard({"check", "a", "--smb-conf"}, &output), 2);
  EXPECT_EQ(Vxboard({"--help"}, &output), 0);
  for (const char* command :
       {"init [--new] [--new-number | --number N] NODEDIR [NODE1DIR]", "show NODEDIR",
        "users NODEDIR", "find NODEDIR NAME", "headers NODEDIR AREA", "whoson NODEDIR",
        "check NODEDIR [--smb-conf FILE]", "Exit codes: 0", "tab"}) {
    EXPECT_NE(output.find(command), std::string::npos) << command;
  }
  // A request for help wins over the command it stands in, even after its arguments: "x" is no
  // board, yet the exit code is 0.
  EXPECT_EQ(Vxboard({"show", "x", "-h"}, &output), 0);
  // An option another command takes is refused, as is a choice of both layouts.
  struct Refused {
    std::vector<std::string> arguments;
    // The whole first line of the output after "vxboard: ", without its newline.
    std::string says;
  } refused[] = {
      {{"users", "x", "--new"}, "option '--new' does not belong to 'users'"},
      {{"whoson", "--smb-conf", "f", "x"}, "option '--smb-conf' does not belong to 'whoson'"},
      // Through a device, so that an init that took the option made nothing anywhere.
      {{"init", "/dev/null/x", "--smb-conf", "f"}, "option '--smb-conf' does not belong to 'init'"},
      {{"show", "x", "--new-number"}, "option '--new-number' does not belong to 'show'"},
      {{"show", "x", "--tabs"}, "option '--tabs' does not belong to 'show'"},
      {{"users", "--tabs", "--aligned", "x"}, "--aligned and --tabs cannot both be given"},
      // A value forgotten: the next option is not taken for it, and nothing runs.
      {{"repair", "/dev/null/x", "--backup", "--dry-run"},
       "--backup needs a value, and '--dry-run' is an option; a value that starts with \"--\" "
       "is written --backup=VALUE or ./VALUE"},
      {{"check", "/dev/null/x", "--smb-conf", "--help"},
       "--smb-conf needs a value, and '--help' is an option; a value that starts with \"--\" is "
       "written --smb-conf=VALUE or ./VALUE"},
      {{"locks", "/dev/null/x", "--smb-conf=", "--tabs"}, "--smb-conf needs a value"},
      {{"locks", "/dev/null/x", "--watch=yes"}, "--watch takes no value"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(Vxboard(r.arguments, &output), 2) << r.says;
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the output begins with the message. The newline makes the message complete: "--smb-conf
    // needs a value" would not pass for the longer text about a following option.
    EXPECT_EQ(output.rfind("vxboard: " + r.says + "\n", 0), 0u) << output;
    EXPECT_NE(output.find("Usage: vxboard"), std::string::npos) << output;
  }
  EXPECT_EQ(Vxboard({"--version"}, &output), 0);
  EXPECT_EQ(output, std::string("vxboard ") + VXAPI_VERSION + "\n");
}

// Aligned, a column is as wide as its widest cell plus two spaces: "Node" makes the first one 6
// wide, so "12" is followed by four spaces. The last column is not filled up, which is why "Name"
// has no space after it although "Alice" is longer. With tabs, an empty last cell still keeps its
// separator.
TEST(VxboardTable, AlignsColumnsOrSeparatesThemWithTabs) {
  vxboard::Table table({"Node", "Name"});
  table.Add({"1", "Alice"});
  table.Add({"12", ""});
  char* text = nullptr;
  size_t size = 0;
  for (bool aligned : {true, false}) {
    // The stream writes to memory it allocates itself, and text and size are valid once it is
    // closed, so the comparison comes after fclose. Each turn opens a new stream and so frees its
    // own buffer at the end.
    FILE* out = open_memstream(&text, &size);
    table.Print(out, aligned);
    std::fclose(out);
    EXPECT_EQ(std::string(text, size),
              aligned ? "Node  Name\n1     Alice\n12    \n" : "Node\tName\n1\tAlice\n12\t\n");
    std::free(text);
  }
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
    ASSERT_EQ(Vxboard({"init", "--new", node_}), 0);
    // Tells the library inside the test process where the board is; the vxboard runs get the
    // directory as an argument instead. The backslash at the end is the form in which init stores
    // it, as the show tests see it.
    vx::detail::CopyText(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory,
                         (node_ + "\\").c_str());
  }

  void AddUsers() {
    VxUsers_Dat.Open();
    VxUsers_Dat.Data = USERSDATA{};
    vx::detail::CopyText(VxUsers_Dat.Data.Name, sizeof VxUsers_Dat.Data.Name, "Ann");
    vx::detail::CopyText(VxUsers_Dat.Data.Alias, sizeof VxUsers_Dat.Data.Alias, "Nan");
    ASSERT_TRUE(VxUsers_Dat.Write(1));
    // The record buffer is shared by all writes, so it is cleared between them. Without this, Ben
    // would be written with Ann's alias "Nan".
    VxUsers_Dat.Data = USERSDATA{};
    vx::detail::CopyText(VxUsers_Dat.Data.Name, sizeof VxUsers_Dat.Data.Name, "Ben");
    ASSERT_TRUE(VxUsers_Dat.Write(2));
    VxUsers_Idx.Open(0);
    VxAlias_Idx.Open(1);
    ASSERT_NE(VxUsers_Idx.Insert("Ann", 1), 0);
    ASSERT_NE(VxAlias_Idx.Insert("Nan", 1), 0);
    ASSERT_NE(VxAlias_Idx.Insert("Cat", 7), 0);
    // The files are closed here before a test starts vxboard, so that the separate process does
    // not meet files this one still holds open.
    vxtest::CloseEverything();
  }

  std::string node_;
};

// The listing reads each index once and answers from memory; for every layout of a run it must
// answer what the library's Search answers: the first slot of the name on the walk from its start
// slot, going round past the last slot, and nothing beyond an empty slot.
TEST_F(VxboardUsersTest, UsersFindsEachNameWhereSearchFindsIt) {
  constexpr LONG kSlots = vx::index::kSlots;
  // Turns the hash of a name into its start slot, counted from 1. A negative hash counts back from
  // the table's end: -1 becomes kSlots - 1 and then slot kSlots, the last one. This holds as long
  // as the hash is above -kSlots.
  auto startOf = [&](const std::string& name) {
    LONG start = VxHashIt(name.c_str());
    return (start < 0 ? start + kSlots : start) + 1;
  };
  // A name starting in the table's last slot, whose run goes round to slot 1: the byte 0xFF
  // hashes as -1.
  const std::string high = "\xff";
  // The case "round the table's end" is meaningless unless this name really starts in the last
  // slot, so a change of the hash stops the test here and does not let the case pass for the wrong
  // reason.
  ASSERT_EQ(startOf(high), kSlots);
  // Brings a slot number that has run past either end back into 1 to kSlots: kSlots + 1 becomes 1,
  // and 0 becomes kSlots. The cases can thus say "one before" or "two after" a start slot wherever
  // it lies.
  auto at = [&](LONG slot) { return (slot - 1 + kSlots) % kSlots + 1; };
  const LONG ann = startOf("Ann");
  struct Entry {
    // Counted from 1, as the listing and Search count; the array below takes one off.
    LONG slot;
    std::string name;
    SHORT record;
  };
  struct Case {
    const char* layout;
    std::string user;            // the name of user record 1
    std::vector<Entry> entries;  // every other slot is empty, unless `full`
    bool full;
    // Both the library and the listing must give this text. In "twice in its run" that is the slot
    // after the start slot, with record 2, although the entry for record 1 comes next: the first
    // match ends the walk, and letter case does not count.
    std::string verdict;  // what the listing says for it
  } cases[] = {
      {"at the end of its run",
       "Ann",
       {{at(ann - 1), "F1", 9}, {ann, "F2", 9}, {at(ann + 1), "F3", 9}, {at(ann + 2), "ann", 1}},
       false,
       "slot " + std::to_string(at(ann + 2))},
      {"twice in its run",
       "Ann",
       {{ann, "F1", 9}, {at(ann + 1), "ANN", 2}, {at(ann + 2), "Ann", 1}},
       false,
       "slot " + std::to_string(at(ann + 1)) + ", but for record 2"},
      {"before its start slot",
       "Ann",
       {{at(ann - 1), "Ann", 1}, {ann, "F1", 9}},
       false,
       "not found"},
      {"behind an empty slot",
       "Ann",
       {{ann, "F1", 9}, {at(ann + 2), "Ann", 1}},
       false,
       "not found"},
      {"round the table's end",
       high,
       {{startOf(high), "F1", 9},
        {at(startOf(high) + 1), "F2", 9},
        {at(startOf(high) + 2), "F3", 9},
        {at(startOf(high) + 3), high, 1}},
       false,
       "slot " + std::to_string(at(startOf(high) + 3))},
      {"before its start slot in a full table",
       "Ann",
       {{at(ann - 1), "Ann", 1}},
       true,
       "slot " + std::to_string(at(ann - 1))},
  };
  for (const Case& c : cases) {
    // The file written here holds this one record, so the listing has a single row to look for,
    // and that row is record 1.
    USERSDATA user{};
    std::strcpy(user.Name, c.user.c_str());
    std::ofstream(node_ + "/MWORK/USERS.DAT", std::ios::binary)
        .write(reinterpret_cast<const char*>(&user), sizeof user);
    std::vector<USERSINDEX> slots(kSlots);
    if (c.full) {
      // Fills the table with names that differ from the user's, so that no empty slot ends the
      // walk. Starting at Ann's slot, the walk then has to go all the way round to find her in the
      // slot before it.
      for (LONG s = 0; s < kSlots; ++s)
        std::snprintf(slots[s].Name, sizeof slots[s].Name, "Z%ld", static_cast<long>(s));
    }
    for (const Entry& e : c.entries) {
      // Cleared before the name is copied in, since in a full table the slot still holds its
      // filler name, and a shorter name would leave the rest of it behind.
      slots[e.slot - 1] = USERSINDEX{};
      std::strcpy(slots[e.slot - 1].Name, e.name.c_str());
      slots[e.slot - 1].RecordNumber = e.record;
    }
    std::ofstream(node_ + "/MWORK/USERS.IDX", std::ios::binary)
        .write(reinterpret_cast<const char*>(slots.data()), slots.size() * sizeof(USERSINDEX));

    // The library's own answer, for the same file.
    ASSERT_TRUE(VxUsers_Idx.OpenReadOnly((node_ + "/MWORK/USERS.IDX").c_str()));
    const LONG searched = VxUsers_Idx.Search(c.user.c_str());
    // Read before the index is closed, and used below only when the search found a slot; after a
    // failed search it means nothing.
    const LONG record = VxUsers_Idx.Data.RecordNumber;
    vxtest::CloseEverything();
    // Puts the library's answer into the listing's own wording, so that one expected text checks
    // both. If the library disagrees, the case itself is wrong, not the listing.
    std::string library = searched == 0 ? "not found" : "slot " + std::to_string(searched);
    if (searched != 0 && record != 1) library += ", but for record " + std::to_string(record);
    EXPECT_EQ(library, c.verdict) << c.layout;

    std::string output;
    ASSERT_EQ(Vxboard({"users", node_}, &output), 0) << c.layout << ": " << output;
    // The name is passed through the same function that the listing's output is expected to
    // follow, since the byte 0xFF is not printed as it is. The newline in front and the tabs keep
    // the search from matching inside another line.
    const std::string row = "\n1\t" + vxboard::Printable(c.user.data(), c.user.size()) + "\t";
    const size_t found = output.find(row);
    ASSERT_NE(found, std::string::npos) << c.layout << ": " << output;
    const size_t from = found + row.size();
    // The text from the end of the name column to the next tab is the USERS.IDX column, and it is
    // compared whole: "slot 5" would not pass for "slot 5, but for record 2".
    EXPECT_EQ(output.substr(from, output.find('\t', from) - from), c.verdict) << c.layout;
  }
}

TEST_F(VxboardUsersTest, UsersListsEveryRecordWithWhatTheIndexesFind) {
  AddUsers();
  std::string output;
  ASSERT_EQ(Vxboard({"users", node_}, &output), 0) << output;
  // The hash counts from 0 and the slots from 1, hence the added 1. The entry lies exactly in its
  // start slot because nothing else was put into the index before it.
  const std::string slotOfAnn = "slot " + std::to_string(VxHashIt("Ann") + 1);
  const std::string slotOfNan = "slot " + std::to_string(VxHashIt("Nan") + 1);
  EXPECT_NE(output.find(node_ +
                        "/MWORK/USERS.DAT: 2 user records\n"
                        "Record\tName\tUSERS.IDX\tAlias\tALIAS.IDX\n"
                        "1\tAnn\t" +
                        slotOfAnn + "\tNan\t" + slotOfNan +
                        "\n"
                        "2\tBen\tnot found\t\t-\n"),
            std::string::npos)
      << output;
}

// Record 3 is written to USERS.DAT and the index is left as it was. A lookup of "ann" ignores case
// and so ends at Ann's entry, and the listing has to say that this entry belongs to record 1 and
// not pass it off as found.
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
  EXPECT_NE(output.find("3\tann\tslot " + std::to_string(VxHashIt("Ann") + 1) +
                        ", but for record 1\t\t-\n"),
            std::string::npos)
      << output;
}

// Names from USERS.DAT are shown by the rule headers and whoson follow: as stored, control bytes
// and bytes beyond ASCII as \xHH, so that a name can break no column.
TEST_F(VxboardUsersTest, NamesAreShownByTheOneRuleForTexts) {
  VxUsers_Dat.Open();
  VxUsers_Dat.Data = USERSDATA{};
  // A tab would shift the columns, and the escape sequence would clear a terminal. Both come out
  // as \x09 and \x1B, while the backslash before "Cat" stays a single one. No index was created in
  // this test, so those columns read "missing" and not "not found".
  std::strcpy(VxUsers_Dat.Data.Name, "Bob\t\\Cat\xe9\x1b[2J");
  ASSERT_TRUE(VxUsers_Dat.Write(1));
  vxtest::CloseEverything();
  std::string output;
  ASSERT_EQ(Vxboard({"users", node_}, &output), 0) << output;
  EXPECT_NE(output.find("\n1\tBob\\x09\\Cat\\xE9\\x1B[2J\tmissing\t\tmissing\n"), std::string::npos)
      << output;
}

// Both indexes are reported even when the first one has the name, and the record comes from
// USERS.IDX if it is there, otherwise from ALIAS.IDX. The lookups ignore case: "ANN" and "cat"
// find "Ann" and "Cat".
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
  // Record 7 does not exist in USERS.DAT. The command reports what the index says and does not
  // hold it against the user file.
  EXPECT_NE(output.find("for record 7\nrecord: 7\n"), std::string::npos) << output;

  // Ben has a record but no index entry. Lookups go by the indexes alone, so he is not found, and
  // the exit code 1 lets a script tell this from a hit.
  EXPECT_EQ(Vxboard({"find", node_, "Ben"}, &output), 1) << output;
  EXPECT_NE(output.find("not found\n"), std::string::npos) << output;
  EXPECT_EQ(Vxboard({"find", node_}, &output), 2) << output;
  EXPECT_EQ(Vxboard({"users"}, &output), 2) << output;
}

TEST_F(VxboardUsersTest, ABoardWithoutUserFilesGetsNoneCreated) {
  std::string output;
  // A missing USERS.DAT is normal for a new board, so the listing succeeds with 0 records. Looking
  // up a name in the same state fails with 1, because the name was not found.
  EXPECT_EQ(Vxboard({"users", node_}, &output), 0) << output;
  EXPECT_EQ(output, node_ +
                        "/MWORK/USERS.DAT: 0 user records (no such file yet: the board has no "
                        "users)\nRecord\tName\tUSERS.IDX\tAlias\tALIAS.IDX\n");
  EXPECT_EQ(Vxboard({"find", node_, "Ann"}, &output), 1) << output;
  EXPECT_NE(output.find("USERS.IDX: missing\nALIAS.IDX: missing\nnot found\n"), std::string::npos)
      << output;
  // The library can create these files when it opens them for use, as AddUsers relies on. The
  // commands that only look must not have that effect.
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
    ASSERT_EQ(vxtest::RunProgram(VXBOARD_PATH, {"init", "--new", node_}, &output), 0) << output;
  }

  int Run(const std::vector<std::string>& arguments, std::string* output) {
    return vxtest::RunProgram(VXBOARD_PATH, arguments, output);
  }

  template <typename Record>
  void WriteRecords(const std::string& relative, const std::vector<Record>& records) {
    // Writes the structs byte for byte and replaces the file, so the first element is record 1,
    // the second record 2, and so on. Tests can build damaged records this way that the library
    // would not write.
    std::ofstream out(node_ + "/" + relative, std::ios::binary | std::ios::trunc);
    for (const Record& record : records) {
      out.write(reinterpret_cast<const char*>(&record), sizeof record);
    }
  }

  // The node count of SYSDAT1.DAT, as a sysop's program would have set it.
  void SetTotalNodes(SHORT nodes) {
    std::string sysdat1 = Contents("SYSDAT1.DAT");
    // Changes the bytes of this one field in a copy of the file and writes the whole copy back, so
    // the other settings of the board stay as init made them.
    std::memcpy(sysdat1.data() + offsetof(SYSDAT1DATA, TotalNodes), &nodes, sizeof nodes);
    std::ofstream(node_ + "/SYSDAT1.DAT", std::ios::binary | std::ios::trunc) << sysdat1;
  }

  std::string Contents(const std::string& relative) const {
    std::ifstream in(node_ + "/" + relative, std::ios::binary);
    std::ostringstream bytes;
    // A file that cannot be opened gives an empty string. Comparing contents before and after
    // therefore shows changes, but not whether the file exists; tests that care ask for that
    // separately.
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
  // The subject fills its field to the last byte. The listing must stop at the field's size:
  // reading on to the next NUL would run into the bytes that follow, and the expected row has
  // exactly as many letters as the field.
  std::memset(second.Subject, 'S', sizeof second.Subject);  // no NUL: a damaged header
  second.Number = -5;
  WriteRecords<MHDRDATA>("MWORK/M0003.HDR", {first, second});
  const std::string before = Contents("MWORK/M0003.HDR");

  std::string output;
  ASSERT_EQ(Run({"headers", node_, "3"}, &output), 0) << output;
  EXPECT_NE(output.find("M0003.HDR: 2 headers\n"), std::string::npos) << output;
  EXPECT_NE(output.find("Record\tNumber\tFrom\tTo\tSubject\tDateAndTime\n"
                        "1\t10\tAlice\tBob \\ Carol\tHi\\x09there\\x1B[2J\\xE9\t01/02/93 10:00\n"
                        "2\t-5\t\t\t" +
                        std::string(sizeof second.Subject, 'S') + "\t\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(Contents("MWORK/M0003.HDR"), before);
}

TEST_F(VxboardMessagesTest, HeadersOfAnAreaWithoutAFileCreateNothing) {
  std::string output;
  // The area is valid but has no header file, hence exit code 1. The file name shows the area
  // filled up to four digits.
  EXPECT_EQ(Run({"headers", node_, "4"}, &output), 1);
  EXPECT_EQ(output, "vxboard: " + node_ + "/MWORK/M0004.HDR: no such file\n");
  EXPECT_FALSE(std::filesystem::exists(node_ + "/MWORK/M0004.HDR"));
  EXPECT_EQ(Run({"headers", root_ + "/elsewhere", "4"}, &output), 1);  // no board there
  // An area is a whole number from 1 to 32767, and the entire argument must be that number. "4x"
  // is refused and not read as 4, and 32768 is the first value too large for 16 signed bits. These
  // are usage errors, so the code is 2.
  for (const char* area : {"x", "4x", "", "32768", "0", "-3"}) {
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
  // Positions 1020 to 1023 take the first four characters and positions 0 to 2 the last three.
  // Tail is the first one waiting and Head is one past the last, so the number waiting is 3 - 1020
  // + 1024 = 7.
  for (int i = 0; i < 7; ++i) chatting.ChatBuffer[(1020 + i) % 1024] = waiting[i];
  chatting.Tail = 1020;
  chatting.Head = 3;
  std::strcpy(idle.Name, "Bob");
  // Equal positions mean an empty ring, wherever in the ring they are.
  idle.Head = idle.Tail = 600;
  // A position beyond the ring's 1024 places. The row has to say "damaged" with both values and
  // show no characters, because following such a position would read outside the buffer.
  damaged.Head = 5000;
  WriteRecords<WHOSONDATA>("MWORK/WHOSON.DAT", {chatting, idle, damaged});
  const std::string before = Contents("MWORK/WHOSON.DAT");
  // A new board counts one node, and the listing stops at the count. Without this, the rows of
  // nodes 2 and 3 would not be shown.
  SetTotalNodes(3);

  // A node takes characters out of the ring when it reads them. The second run must still find all
  // seven, which shows that the first one took none; the comparison after the loop shows that no
  // byte of the file changed.
  for (int run = 0; run < 2; ++run) {
    std::string output;
    ASSERT_EQ(Run({"whoson", node_}, &output), 0) << output;
    EXPECT_NE(output.find("WHOSON.DAT: 3 nodes\n"
                          "Node\tName\tChatStatus\tNodeChattingWith\tWaiting\tCharacters\n"
                          "1\tAlice\t1\t2\t7\t\"ab\\x22c\\x0D\\xE9!\"\n"
                          "2\tBob\t0\t0\t0\t\"\"\n"
                          "3\t\t0\t0\tdamaged (Head 5000, Tail 0)\t\n"),
              std::string::npos)
        << output;
  }
  EXPECT_EQ(Contents("MWORK/WHOSON.DAT"), before);
}

// A sparse WHOSON.DAT of 200 GB claims 52 million nodes; only the nodes the board counts are
// shown, and without a count no more than 16-bit node numbers reach.
TEST_F(VxboardMessagesTest, WhosonStopsAtTheNodesTheBoardHas) {
  WHOSONDATA first{};
  std::strcpy(first.Name, "Alice");
  WriteRecords<WHOSONDATA>("MWORK/WHOSON.DAT", {first});
  // Just the length grows: the new part takes no disk space and reads as zeros. With records of
  // 4096 bytes, 200 GB make the 52428800 nodes in the expected heading.
  std::filesystem::resize_file(node_ + "/MWORK/WHOSON.DAT", 200ull << 30);
  std::string output;
  ASSERT_EQ(Run({"whoson", node_}, &output), 0) << output;
  EXPECT_NE(output.find("WHOSON.DAT: 52428800 nodes\n"
                        "(showing nodes 1 to 1: SYSDAT1.DAT counts 1 node)\n"
                        "Node\tName\tChatStatus\tNodeChattingWith\tWaiting\tCharacters\n"
                        "1\tAlice\t0\t0\t0\t\"\"\n"),
            std::string::npos)
      << output.substr(0, 400);
  // The file line, the note about the limit, the headings and one row. The count catches rows that
  // the search above would not notice.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 4);

  // With a count of 0 the board sets no limit, so the width of a node number does: 32767 rows, and
  // the same three lines above them.
  SetTotalNodes(0);
  ASSERT_EQ(Run({"whoson", node_}, &output), 0) << output.substr(0, 400);
  EXPECT_NE(output.find("(showing nodes 1 to 32767: node numbers are 16 bits wide)\n"),
            std::string::npos)
      << output.substr(0, 400);
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 32767 + 3);
}

TEST_F(VxboardMessagesTest, HeadersLineUpOnATerminalOrWhenAsked) {
  MHDRDATA header{};
  std::strcpy(header.From, "Alice");
  std::strcpy(header.To, "Bob");
  header.Number = 1234;
  WriteRecords<MHDRDATA>("MWORK/M0001.HDR", {header});
  std::string output;
  // The output is captured here and is no terminal, so the columns would be separated by tabs if
  // nothing were asked. The empty Subject still takes the 7 places of its heading and two spaces,
  // which is why so many follow "Bob".
  ASSERT_EQ(Run({"headers", "--aligned", node_, "1"}, &output), 0) << output;
  EXPECT_NE(output.find("Record  Number  From   To   Subject  DateAndTime\n"
                        "1       1234    Alice  Bob           \n"),
            std::string::npos)
      << output;
}

TEST_F(VxboardMessagesTest, WhosonWithoutTheFileCreatesNothing) {
  std::string output;
  // WHOSON.DAT comes into being when a node starts, so its absence is a normal answer with exit
  // code 0, unlike a missing header file. The headings are still printed, for programs that read
  // the listing.
  EXPECT_EQ(Run({"whoson", node_}, &output), 0);
  EXPECT_EQ(output, node_ +
                        "/MWORK/WHOSON.DAT: 0 nodes (no such file yet: no node has started)\n"
                        "Node\tName\tChatStatus\tNodeChattingWith\tWaiting\tCharacters\n");
  EXPECT_FALSE(std::filesystem::exists(node_ + "/MWORK/WHOSON.DAT"));
  EXPECT_EQ(Run({"whoson"}, &output), 2);
}

}  // namespace

// ---- check ----

namespace {

class VxboardCheckTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    node1_ = root_ + "/n1";
    node2_ = root_ + "/n2";
    ASSERT_EQ(Vxboard({"init", "--new", node1_}), 0);
    ASSERT_EQ(Vxboard({"init", node2_, node1_}), 0);
    // The tests below check from node 2 as well, but the user files and indexes lie in node 1's
    // MWORK, so that is where the library in this process must write.
    vx::detail::CopyText(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory,
                         (node1_ + "\\").c_str());
  }

  // USERS.DAT with "Ann" (alias "Nan") as record 1 and "Ben" as record 2, both in the indexes.
  void AddUsers() {
    VxUsers_Dat.Open();
    for (const char* name : {"Ann", "Ben"}) {
      // Cleared for each user, or Ben would inherit the alias that was set for Ann the turn
      // before.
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
  }

  // Writes one USERS.IDX slot.
  void WriteSlot(LONG slot, const char* name, LONG record) {
    USERSINDEX entry{};
    std::strcpy(entry.Name, name);
    entry.RecordNumber = record;
    // Opened for reading and writing, which keeps the other slots; opening for writing alone would
    // empty the file. It also means that the file must exist, so AddUsers has to run before this.
    std::fstream out(node1_ + "/MWORK/USERS.IDX", std::ios::binary | std::ios::in | std::ios::out);
    // Slots count from 1, so slot 1 lies at offset 0.
    out.seekp(static_cast<std::streamoff>(slot - 1) * sizeof entry);
    out.write(reinterpret_cast<const char*>(&entry), sizeof entry);
  }

  std::string node1_, node2_;
};

// Checks from both nodes, since the findings must not depend on where the sysop stands. A healthy
// board has exit code 0, no "problem:" line, and the closing sentence as its last line.
TEST_F(VxboardCheckTest, ABoardJustMadeIsHealthyAndStaysAsItWas) {
  // As init made it, then as the library completes it with empty files when a node starts.
  for (int round = 0; round < 2; ++round) {
    const auto before = Tree(root_);
    for (const std::string& node : {node1_, node2_}) {
      std::string output;
      EXPECT_EQ(Vxboard({"check", node}, &output), 0) << output;
      EXPECT_EQ(output.find("problem:"), std::string::npos) << output;
      EXPECT_TRUE(output.ends_with("\nno problems found\n")) << output;
    }
    EXPECT_TRUE(Tree(root_) == before);  // the probe's scratch file is gone again
    // Another program of the library is run on node 2 to make the files that a starting node
    // makes. The second round then checks the board in that state.
    ASSERT_EQ(vxtest::RunProgram(ULRATIO_PATH, {node2_, "3"}), 0);
  }
  AddUsers();
  std::string output;
  EXPECT_EQ(Vxboard({"check", node2_}, &output), 0) << output;
}

TEST_F(VxboardCheckTest, EachKindOfDamageIsFoundWithWhatToDo) {
  struct Case {
    const char* damage;
    // Run when its turn comes, after a new board and its users are in place. It reads the paths
    // through the fixture at that moment, so it damages the current board and not the one that
    // existed when the table was built.
    std::function<void()> make;
    std::vector<std::string> says;
  } cases[] = {
      {"a cut index run",
       [&] {
         // Ben's entry one slot past its start slot, which is empty: no walk reaches it.
         const LONG start = VxHashIt("Ben") + 1;
         // Ben's start slot is emptied and his entry moved one further. One cause gives two
         // findings: the entry that cannot be reached, in slot hash + 2, and the user record that
         // the index does not find.
         WriteSlot(start, "", 0);
         WriteSlot(start + 1, "Ben", 2);
       },
       {"USERS.IDX: slot " + std::to_string(VxHashIt("Ben") + 2) +
            " holds \"Ben\", which no lookup finds: an empty slot cuts its run off",
        "user record 2 (Name \"Ben\") is not found by USERS.IDX"}},
      {"a name the index does not find",
       [&] { WriteSlot(VxHashIt("Ben") + 1, "", 0); },
       {"/MWORK/USERS.IDX: user record 2 (Name \"Ben\") is not found by USERS.IDX: run "
        "vxboard repair "}},
      {"a lost index",
       [&] { std::filesystem::remove(node1_ + "/MWORK/USERS.IDX"); },
       {"USERS.IDX: no such file, while 2 user records of USERS.DAT have a Name: run vxboard "
        "repair "}},
      {"a lost alias index",
       [&] { std::filesystem::remove(node1_ + "/MWORK/ALIAS.IDX"); },
       {"ALIAS.IDX: no such file, while 1 user records of USERS.DAT have an Alias: run vxboard "
        "repair "}},
      {"an entry for another user",
       [&] { WriteSlot(VxHashIt("Ben") + 1, "Ben", 1); },
       {"holds \"Ben\" for user record 1, whose Name is \"Ann\""}},
      {"a file of a partial record",
       [&] { std::filesystem::resize_file(node1_ + "/MWORK/USERS.DAT", 2048 + 100); },
       {"/MWORK/USERS.DAT: 2148 bytes, not a whole number of 1024-byte records", "cut it to 2048"}},
      {"a case twin",
       [&] { std::filesystem::copy_file(node1_ + "/SYSDAT1.DAT", node1_ + "/SysDat1.dat"); },
       {"problem: n1: SYSDAT1.DAT, SysDat1.dat differ only in letter case"}},
      {"two users of one name",
       [&] {
         // Record 3 differs from Ann's name only in letter case, which the index ignores, so the
         // two records would compete for one entry.
         VxUsers_Dat.Open();
         VxUsers_Dat.Data = USERSDATA{};
         std::strcpy(VxUsers_Dat.Data.Name, "ANN");
         VxUsers_Dat.Write(3);
         vxtest::CloseEverything();
       },
       {"user records 1 and 3 have the same name \"ANN\""}},
      {"headers out of order",
       [&] {
         MHDRDATA headers[2] = {};
         // Numbers should rise from record to record. Here 7 is followed by 5, and the finding
         // names the second record, where the order breaks.
         headers[0].Number = 7;
         headers[1].Number = 5;
         std::ofstream(node1_ + "/MWORK/M0001.HDR", std::ios::binary)
             .write(reinterpret_cast<const char*>(headers), sizeof headers);
         std::ofstream(node1_ + "/MWORK/MCONF.DAT", std::ios::binary) << std::string(1024, '\0');
       },
       {"M0001.HDR: record 2 has Number 5, below record 1's 7"}},
      {"a header file beyond the areas",
       [&] { std::ofstream(node1_ + "/MWORK/m0004.hdr").close(); },
       {"m0004.hdr: the header file of area 4, but MCONF.DAT counts 0 areas"}},
      {"a link to a missing file",
       [&] { std::filesystem::create_symlink(root_ + "/gone", node1_ + "/MWORK/USERS.SPF"); },
       {"USERS.SPF: a symbolic link to a missing file: the library will not create its target"}},
      {"a FIFO for a data file",
       [&] {
         // mkfifo fails if the name is taken, so a file of that name has to go first; if there is
         // none, removing it does no harm.
         std::filesystem::remove(node1_ + "/MWORK/MCONF.DAT");
         mkfifo((node1_ + "/MWORK/MCONF.DAT").c_str(), 0644);
       },
       {"MCONF.DAT: a FIFO, not a data file: put the board's file back in its place"}},
      {"a node's configuration without its record",
       [&] { std::ofstream(node2_ + "/NODE.DAT", std::ios::trunc).close(); },
       {"problem: n2/NODE.DAT: holds no record 1: put its NODE.DAT back, or run 'vxboard init "
        "--number N "}},
  };
  for (const Case& c : cases) {
    // Damage cannot be undone in place, so each case gets a board of its own, between this call
    // and the TearDown at the end of the turn. The users come before the damage because several
    // cases edit the index that AddUsers creates.
    SetUp();
    AddUsers();
    c.make();
    // Taken after the damage: the check may report it but must leave it for the sysop, so the tree
    // has to be the same afterwards.
    const auto before = Tree(root_);
    std::string output;
    EXPECT_EQ(Vxboard({"check", node2_}, &output), 1) << c.damage << ":\n" << output;
    // A long finding goes on in lines indented by two spaces: read as one.
    for (size_t at; (at = output.find("\n  ")) != std::string::npos;) output.replace(at, 3, " ");
    for (const std::string& says : c.says) {
      EXPECT_NE(output.find(says), std::string::npos) << c.damage << ": " << says << "\n" << output;
    }
    EXPECT_NE(output.find("problem: "), std::string::npos);
    EXPECT_TRUE(Tree(root_) == before) << c.damage;
    TearDown();
  }
}

// A file system on which two opens do not exclude each other, played by a lock call that grants
// everything: the probe says so.
// A Samba configuration given that is a FIFO or a device is told as a problem at once, never
// handed to testparm, which would wait for the FIFO's writer for ever.
TEST_F(VxboardCheckTest, ASambaConfigurationThatIsNoRegularFileIsToldNotRead) {
  const std::string fifo = root_ + "/smb.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The device is the other way to hang a reader: it never comes to an end. Either one must be
  // recognised by its kind, before it is opened for its contents.
  for (const std::string& given : {fifo, std::string("/dev/zero")}) {
    std::string output;
    EXPECT_EQ(Vxboard({"check", node1_, "--smb-conf", given}, &output), 1) << output;
    EXPECT_NE(output.find("problem: " + given +
                          ": not a regular file; not read as Samba's configuration"),
              std::string::npos)
        << output;
  }
}

TEST_F(VxboardCheckTest, TheLockingProbeFindsLocksThatDoNotExclude) {
  // The same probe with the real calls first. It must find nothing here, or the problems found
  // below could come from the file system and not from the replaced call.
  EXPECT_TRUE(vx::ProbeLocking(BoardPath("MWORK").c_str()).empty());
  // The table of system calls belongs to this process, which is why the probe is called directly
  // and not through vxboard: a separate process would not see the replacement.
  const vx::platform::Syscalls saved = vx::platform::Os();
  vx::platform::Os().fcntl = [](int fd, int command, void* lock) {
    // Claims success without passing the request on, so no lock is ever really taken. A second
    // open that should be kept out then gets in, which is what the probe must notice.
    if (command == F_OFD_SETLK || command == F_SETLK) return 0;
    if (command == F_OFD_GETLK) {
      // In the answer to this query, F_UNLCK means that nothing stands in the way of the lock
      // asked about. Asking must give the same false picture as locking.
      static_cast<struct flock*>(lock)->l_type = F_UNLCK;
      return 0;
    }
    // Other uses of the call still reach the system, so that files can be opened and handled as
    // usual and just the locking is broken.
    return vx::platform::RealOs().fcntl(fd, command, lock);
  };
  const std::vector<std::string> problems = vx::ProbeLocking(BoardPath("MWORK").c_str());
  // Put back before anything is checked, so that the checks and the tests that follow in this
  // process work with real locks again.
  vx::platform::Os() = saved;
  std::string all;
  for (const std::string& problem : problems) all += problem + "\n";
  for (const char* says :
       {"a second open may lock bytes the first open holds locked",
        "the library may lock bytes that a plain POSIX lock (another program's) holds",
        "a deny-write open is let in while another open writes"}) {
    EXPECT_NE(all.find(says), std::string::npos) << says << "\n" << all;
  }
  EXPECT_NE(all.find("locking does not work in " + root_ + "/MWORK"), std::string::npos) << all;
  // The probe has to remove its scratch files even when it reports problems.
  EXPECT_TRUE(std::filesystem::is_empty(HostPath("MWORK")));
}

}  // namespace

// ---- Looking at a board that may not be written ----

namespace {

// Two ways to lose write access that fail differently: a read-only mount refuses writes even to
// the superuser, while another user is stopped by the files' permissions.
enum class Limit { kReadOnlyMount, kReadingUser };

// Prepares something for each of the looking commands to read: a user in USERS.DAT and USERS.IDX,
// a header in area 3, and one node in WHOSON.DAT. The writing is done in SetUp, with full rights;
// the limit is put on afterwards, in the child.
class VxboardReadOnlyTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    node_ = root_ + "/node";
    ASSERT_EQ(Vxboard({"init", "--new", node_}), 0);
    vx::detail::CopyText(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory,
                         (node_ + "\\").c_str());
    VxUsers_Dat.Open();
    VxUsers_Dat.Data = USERSDATA{};
    std::strcpy(VxUsers_Dat.Data.Name, "Ann");
    ASSERT_TRUE(VxUsers_Dat.Write(1));
    VxUsers_Idx.Open(0);
    ASSERT_NE(VxUsers_Idx.Insert("Ann", 1), 0);
    vxtest::CloseEverything();
    MHDRDATA header{};
    std::strcpy(header.From, "Ann");
    std::ofstream(node_ + "/MWORK/M0003.HDR", std::ios::binary)
        .write(reinterpret_cast<const char*>(&header), sizeof header);
    WHOSONDATA who{};
    std::strcpy(who.Name, "Ann");
    std::ofstream(node_ + "/MWORK/WHOSON.DAT", std::ios::binary)
        .write(reinterpret_cast<const char*>(&who), sizeof who);
    chmod(root_.c_str(), 0755);  // a temporary directory is its owner's alone
  }

  // What RunLimited gives when the limit cannot be set up here: the machine does not let the child
  // take it, or user nobody cannot reach the program or the board (a clone under a directory
  // only its owner may enter, as mktemp -d makes, or /root).
  static constexpr int kNotAllowed = 77;
  // These two values must differ from each other, from the codes 0, 1 and 2 that vxboard gives in
  // these tests, and from the 127 of a failed start, since RunLimited returns them all the same
  // way.
  static constexpr int kOutOfReach = 78;

  // Runs vxboard as it must see the board: through a read-only bind mount of the board's
  // directory, in a mount namespace of the child's own, or as the user nobody. kNotAllowed or
  // kOutOfReach when that cannot be done here.
  int RunLimited(Limit limit, const std::vector<std::string>& arguments, std::string* output) {
    // Changing the mounts or the user cannot simply be undone, so it happens in a child process.
    // The test process keeps its rights, which it needs for comparing the trees afterwards.
    return vxtest::RunInChild(
        [&] {
          // For the mount, the order counts: a namespace of its own, then private mounts so that
          // nothing spreads back to the machine, then the directory bound onto itself to make it a
          // mount point, and last the remount as read-only, because the first bind ignores that
          // flag. For the user, the group is changed first, since setuid gives up the right to do
          // it.
          if (limit == Limit::kReadOnlyMount) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(root_.c_str(), root_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                mount(nullptr, root_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                    0) {
              return kNotAllowed;
            }
          } else if (geteuid() != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            // Only the superuser becomes another user; a test run by nobody itself owns the board.
            return kNotAllowed;
          } else if (access(VXBOARD_PATH, X_OK) != 0 || access(node_.c_str(), R_OK | X_OK) != 0) {
            // The question is put after the change of user, and access answers for the real user,
            // which setuid has changed too. It therefore tells whether nobody gets through the
            // directories above, and not whether the superuser would.
            return kOutOfReach;
          }
          std::vector<char*> argv = {const_cast<char*>(VXBOARD_PATH)};
          for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
          }
          // execv finds the end of the arguments by this null pointer. The pointers before it lead
          // into the caller's strings, which live until the program is replaced.
          argv.push_back(nullptr);
          execv(VXBOARD_PATH, argv.data());
          // Reached only when execv fails, as a successful one does not return. It is the shell's
          // customary code for a command that could not be run.
          return 127;
        },
        output);
  }

  std::string node_;
};

TEST_F(VxboardReadOnlyTest, LookingWorksWithoutWriteAccessAndCreatesNothing) {
  std::string skipped;
  for (Limit limit : {Limit::kReadOnlyMount, Limit::kReadingUser}) {
    const char* how = limit == Limit::kReadOnlyMount ? "a read-only bind mount" : "user nobody";
    std::string output;
    // A trial that needs no board, to learn whether the limit can be set up on this machine.
    // Without it, a missing permission would look like a failure of the commands below.
    const int tried = RunLimited(limit, {"--version"}, &output);
    if (tried == kNotAllowed) {
      skipped += std::string(how) + " is not allowed here; ";
      continue;
    }
    if (tried == kOutOfReach) {
      skipped += std::string(how) + " cannot reach " + VXBOARD_PATH + " or " + node_ +
                 " (a directory above is closed to other users); ";
      continue;
    }
    // Taken by the unrestricted test process once per limit, and compared after all the commands
    // have run under it.
    const auto before = Tree(root_);
    const std::vector<std::vector<std::string>> looks = {{"show", node_},
                                                         {"users", node_},
                                                         {"find", node_, "ann"},
                                                         {"headers", node_, "3"},
                                                         {"whoson", node_}};
    for (const std::vector<std::string>& look : looks) {
      EXPECT_EQ(RunLimited(limit, look, &output), 0) << how << ", " << look[0] << ":\n" << output;
      EXPECT_EQ(output.find("Unable to open"), std::string::npos) << how << ": " << output;
      // An error line starts with the program's name, so its absence shows that the command did
      // not complain and carry on.
      EXPECT_EQ(output.find("vxboard:"), std::string::npos) << how << ": " << output;
    }
    // The check runs too, and tells what a node would meet there.
    EXPECT_EQ(RunLimited(limit, {"check", node_}, &output), 1) << how;
    // Unlike the looking commands, the check must find fault: a node has to write to its board. On
    // the read-only mount the locking probe cannot make its scratch file; for the other user the
    // permissions are reported.
    EXPECT_NE(output.find(limit == Limit::kReadOnlyMount ? "cannot create a scratch file in"
                                                         : "cannot be written by this user"),
              std::string::npos)
        << how << ":\n"
        << output;
    EXPECT_TRUE(Tree(root_) == before) << how;
  }
  // The test counts as skipped only if neither limit could be tried, which both words in the text
  // show. If one of them ran, its result stands and the other is just mentioned on standard error.
  if (skipped.size() > 0 && skipped.find("mount") != std::string::npos &&
      skipped.find("nobody") != std::string::npos) {
    GTEST_SKIP() << skipped;
  }
  if (!skipped.empty()) std::cerr << "partly skipped: " << skipped << "\n";
}

// A FIFO reports a size of 0, like an empty file, and an open for reading may wait for a writer.
// The command must therefore look at the kind of file and refuse, and not list a board without
// users.
TEST_F(VxboardReadOnlyTest, AFifoForADataFileIsNoEmptyFile) {
  std::filesystem::remove(node_ + "/MWORK/USERS.DAT");
  mkfifo((node_ + "/MWORK/USERS.DAT").c_str(), 0644);
  std::string output;
  EXPECT_EQ(Vxboard({"users", node_}, &output), 1);
  EXPECT_EQ(output, "vxboard: " + node_ + "/MWORK/USERS.DAT: a FIFO, not a data file\n");
}

}  // namespace

// ---- check: where the board lives ----

namespace {

// The placement findings in the report: a Samba share of the board with Samba's default oplock
// settings is a problem, the recommended settings are quiet. The configuration is a throwaway
// one, given with --smb-conf, never the machine's own.
TEST_F(VxboardCheckTest, TheSambaSharesOfTheBoardAreChecked) {
  if (!std::filesystem::exists("/usr/bin/testparm")) GTEST_SKIP() << "testparm is not installed";
  // The configuration lies beside the two nodes and the share is their common parent directory, so
  // both node 1 and node 2 are inside the share.
  const std::string conf = root_ + "/smb.conf";
  struct Case {
    std::string settings;
    int code;
  } cases[] = {
      {"[global]\n  server role = standalone server\n[bbs]\n  path = " + root_ + "\n", 1},
      {"[global]\n  oplocks = no\n  level2 oplocks = no\n  smb2 leases = no\n"
       "  socket options = TCP_NODELAY TCP_KEEPIDLE=20 TCP_KEEPINTVL=5 TCP_KEEPCNT=3\n"
       "[bbs]\n  path = " +
           root_ +
           "\n  posix locking = yes\n  strict locking = yes\n  oplocks = no\n"
           "  level2 oplocks = no\n",
       0},
  };
  for (const Case& c : cases) {
    std::ofstream(conf, std::ios::trunc) << c.settings;
    std::string output;
    // Run from node 2, while the shared files are node 1's. The exit code depends on the settings
    // alone, as the board is the same healthy one in both cases.
    EXPECT_EQ(Vxboard({"check", node2_, "--smb-conf", conf}, &output), c.code) << output;
    // Ties the finding to the code in both directions: the share must be named as a problem in the
    // case that expects 1, and must not be in the case that expects 0.
    EXPECT_EQ(output.find("problem: share [bbs]") != std::string::npos, c.code == 1) << output;
  }
}

}  // namespace
