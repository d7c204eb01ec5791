// vxboard init and vxboard show: setting up a node, and its configuration.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vxapi.h>

#include "messages.h"
#include "vxboard.h"

namespace vxboard {
namespace {

// The longest names the library joins to each directory.
constexpr size_t kLongestNodeName = sizeof "\\NWORK\\DOORS.TMP" - 1;
constexpr size_t kLongestNode1Name = sizeof "\\MWORK\\M12345.HDR" - 1;

// Whether the names the library joins to `directory` stay within the board's 80-character paths;
// when not, it says so on standard error, with the limit left for the directory.
bool Fits(const std::string& directory, size_t longestName, const char* whose) {
  size_t length = directory.size();
  if (length > 0 && directory[length - 1] == '\\') --length;
  if (length + longestName <= VX_MAX_PATH) return true;
  const size_t most = VX_MAX_PATH - longestName;
  vxtools::Say(directory + ": too long for the board's " + std::to_string(VX_MAX_PATH) +
               "-character paths: " + whose + " may have at most " + std::to_string(most) +
               " characters (" + std::to_string(most + 1) +
               " with a final backslash), this one has " + std::to_string(directory.size()));
  return false;
}

// A directory as the board stores it: absolute, so that every node and every program finds it
// from wherever it runs. A host path relative to the working directory gets that directory in
// front; a DOS path with a drive ("C:\\BBS") and an absolute host path stay as given.
std::string Absolute(const char* directory) {
  const std::string given = directory;
  const bool drive = given.size() >= 2 && given[1] == ':';
  if (given.empty() || drive || given[0] == '/' || given[0] == '\\') return given;
  std::error_code error;
  std::string here = std::filesystem::current_path(error).string();
  if (error) return given;
  if (here.empty() || here.back() != '/') here += '/';
  return here + given;
}

// Whether two directories are one, compared as the host paths they resolve to.
bool SameDirectory(const std::string& a, const std::string& b) {
  return vxtools::ShownPath(a) == vxtools::ShownPath(b);
}

// Creates a directory and the missing ones above it; true when it exists afterwards.
bool MakeDirectories(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (prefix.size() == 2 && prefix[1] == ':') continue;  // a bare drive
    if (!VxFileExist(prefix.c_str()) && !VxMakeDirectory(prefix.c_str())) return false;
  }
  return VxFileExist(path.c_str()) != 0;
}

void SayCreated(const std::string& path) {
  std::printf("created %s\n", vxtools::Shown(path).c_str());
}

// Runs `create` when `path` is missing and reports whether it made it.
template <typename Create>
bool Ensure(const std::string& path, Create create) {
  if (VxFileExist(path.c_str())) return true;
  vx::ClearLastFailure();
  create();
  if (!VxFileExist(path.c_str())) {
    vxtools::ComplainOfLastFailure(path);
    return false;
  }
  SayCreated(path);
  return true;
}

bool EnsureDirectory(const std::string& path) {
  return Ensure(path, [&] { MakeDirectories(path); });
}

// A configuration file that an interrupted init (a full disk, a killed process) left empty holds
// nothing to lose, and no default would ever be put in beside it: it is removed, so that the
// default is made afresh.
bool ClearEmpty(const std::string& path) {
  const vx::PathReport report = vx::DescribePath(path.c_str());
  if (!report.exists || !report.regular || report.size != 0) return true;
  std::error_code error;
  const std::string shown = vxtools::ShownPath(path);
  if (!std::filesystem::remove(shown, error)) {
    vxtools::Complain(shown, "empty, and cannot be removed to be made again: " + error.message());
    return false;
  }
  std::printf("finishing %s, left empty by an interrupted init\n", vxtools::Escaped(shown).c_str());
  return true;
}

// A default file made by `initialize` where there is none, or where an interrupted init left one
// empty; an existing configuration is never touched.
template <typename Initialize>
bool EnsureDefault(const std::string& path, Initialize initialize) {
  return ClearEmpty(path) && Ensure(path, initialize);
}

void PrintFlags(const char* label, const unsigned char* flags, int count) {
  std::printf("%s:", label);
  for (int k = 0; k < count; ++k) {
    if (flags[k / 8] & (1u << (k % 8))) std::printf(" %d", k);
  }
  std::printf("\n");
}

#define VX_SHOW_TEXT(record, field) PrintText(#field, record.field, sizeof record.field)
#define VX_SHOW_VALUE(record, field) \
  std::printf("%s: %ld\n", #field, static_cast<long>(record.field))
#define VX_SHOW_FLAG(object, accessor) std::printf("%s: %d\n", #accessor, object.accessor() ? 1 : 0)

void ShowSysDat1() {
  const SYSDAT1DATA& r = VxSysDat1_Dat.SysDat1_Dat.Data;
  std::printf("[SYSDAT1.DAT]\n");
  VX_SHOW_TEXT(r, OpaqueText);
  VX_SHOW_TEXT(r, BoardName);
  VX_SHOW_TEXT(r, SysopName);
  VX_SHOW_TEXT(r, DefaultArchiveExtension);
  std::printf("SystemPassword: %s\n", r.SystemPassword[0] ? "(set, not shown)" : "");
  VX_SHOW_TEXT(r, VirusCheckerCommandLine);
  VX_SHOW_TEXT(r, ZIPCompressCommandLine);
  VX_SHOW_TEXT(r, ZIPUnCompressCommandLine);
  VX_SHOW_TEXT(r, ARJCompressCommandLine);
  VX_SHOW_TEXT(r, ARJUnCompressCommandLine);
  VX_SHOW_TEXT(r, LZHCompressCommandLine);
  VX_SHOW_TEXT(r, LZHUnCompressCommandLine);
  VX_SHOW_TEXT(r, ARCCompressCommandLine);
  VX_SHOW_TEXT(r, ARCUnCompressCommandLine);
  VX_SHOW_TEXT(r, PAKCompressCommandLine);
  VX_SHOW_TEXT(r, PAKUnCompressCommandLine);
  VX_SHOW_TEXT(r, SDNCompressCommandLine);
  VX_SHOW_TEXT(r, SDNUnCompressCommandLine);
  VX_SHOW_TEXT(r, RARCompressCommandLine);
  VX_SHOW_TEXT(r, RARUnCompressCommandLine);
  VX_SHOW_TEXT(r, BoardStartDate);
  VX_SHOW_VALUE(r, TotalNodes);
  VX_SHOW_VALUE(r, CallsToday);
  VX_SHOW_VALUE(r, MessagesToday);
  VX_SHOW_VALUE(r, UploadsToday);
  VX_SHOW_VALUE(r, DownloadsToday);
  VX_SHOW_VALUE(r, DefaultDailyTimeLimit);
  VX_SHOW_VALUE(r, DefaultDailyLogons);
  VX_SHOW_VALUE(r, DefaultTimePerLogon);
  VX_SHOW_VALUE(r, MinimumSysopSecurityLevel);
  VX_SHOW_VALUE(r, NewUserSecurityLevel);
  VX_SHOW_VALUE(r, NewUserTimeLimit);
  VX_SHOW_VALUE(r, UploadTimeCompensationRatio);
  VX_SHOW_VALUE(r, MinimumFileAttachmentSecurityLev);
  VX_SHOW_VALUE(r, MinimumAtVariableSecurityLevel);
  VX_SHOW_VALUE(r, FastLogonSecurityLevel);
  VX_SHOW_VALUE(r, TotalCalls);
  SYSDAT1_DAT& s = VxSysDat1_Dat;
#define VX_SHOW_SYSDAT1_FLAG(number, name) VX_SHOW_FLAG(s, name);
  VX_SYSDAT1_FLAGS(VX_SHOW_SYSDAT1_FLAG)
#undef VX_SHOW_SYSDAT1_FLAG
}

void ShowNode() {
  const NODEDATA& r = VxNode_Dat.Data;
  std::printf("[NODE.DAT]\n");
  VX_SHOW_TEXT(r, InitializationString);
  VX_SHOW_TEXT(r, ErrorCorrectingConnectionMessage);
  VX_SHOW_TEXT(r, ATZString);
  VX_SHOW_TEXT(r, ATAString);
  VX_SHOW_TEXT(r, ATH0String);
  VX_SHOW_TEXT(r, ATH1String);
  VX_SHOW_TEXT(r, DateOfLastCall);
  VX_SHOW_VALUE(r, NodeNumber);
  VX_SHOW_VALUE(r, SerialPort);
  VX_SHOW_VALUE(r, DelayBeforeATA);
  VX_SHOW_VALUE(r, NumberOfRings);
  VX_SHOW_VALUE(r, NodeSecurityLevel);
  VX_SHOW_VALUE(r, MaximumKeyboardIdleTime);
  VX_SHOW_VALUE(r, NonStandardIRQNumber);
  VX_SHOW_VALUE(r, DelayAfterCONNECT);
  VX_SHOW_VALUE(r, MaximumBaudRate);
  PrintFlags("BitFields (flags set)", r.BitFields, 11);
}

#undef VX_SHOW_TEXT
#undef VX_SHOW_VALUE
#undef VX_SHOW_FLAG

// What init is asked to do, worked out before anything is created.
struct InitPlan {
  std::string node;   // NODEDIR, absolute
  std::string node1;  // node 1's main directory, absolute
  bool nodeIsNode1 = false;
  bool newBoard = false;  // node 1 is set up first, as a new board
  SHORT number = 0;       // --number: the number a node without its NODE.DAT gets back
};

// Whether a file holds any bytes. A node's SYSDAT2.DAT that holds a record naming no node 1 is
// damaged, not left empty by an interrupted init: only --new may write over it.
bool HoldsBytes(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(vxtools::ShownPath(path), error);
  return !error && size > 0;
}

// Reads the arguments into a plan, refusing what would start a second board by mistake: a
// NODE1DIR other than NODEDIR must be node 1 of an existing board (its SYSDAT2.DAT names itself),
// unless --new says that a new board starts there; a node that already belongs to a board stays
// with it. NODEDIR alone (or named twice), without a SYSDAT2.DAT record of its own, is node 1 of
// its own board, as it always was: nothing there can be a mistyped other node 1. kOk, or the exit
// code to end with (said on standard error).
int PlanInit(int argc, char** argv, InitPlan* plan) {
  if (argc < 1 || argc > 2) {
    std::fputs("Usage: vxboard init [--new] NODEDIR [NODE1DIR] (see vxboard --help)\n", stderr);
    return kUsage;
  }
  // An empty directory would set the board up at the root of the host.
  if (argv[0][0] == '\0' || (argc == 2 && argv[1][0] == '\0')) {
    vxtools::Say("a directory is empty");
    return kUsage;
  }
  if (!gOptions.number.empty()) {
    char* end = nullptr;
    const long number = std::strtol(gOptions.number.c_str(), &end, 10);
    if (*end != '\0' || number < 1 || number > 32767 || gOptions.newNumber) {
      vxtools::Say("--number takes a node number from 1 to 32767, and not with --new-number");
      return kUsage;
    }
    plan->number = static_cast<SHORT>(number);
  }
  plan->node = Absolute(argv[0]);
  const std::string given = argc == 2 ? Absolute(argv[1]) : plan->node;
  if (!Fits(plan->node, kLongestNodeName, "a node's main directory") ||
      !Fits(given, kLongestNode1Name, "node 1's main directory")) {
    return kUsage;
  }
  for (const std::string& directory : {plan->node, given}) {
    if (vxtools::ShownPath(directory) == "/") {
      vxtools::Complain(directory,
                        "the host's root directory, where no board lives; nothing was created");
      return kFailed;
    }
  }

  // A node that belongs to a board already: a rerun, which finishes it and changes nothing else.
  if (VxLoadNodeDirectories(plan->node.c_str())) {
    plan->node1 = VxNode1sMainDirectory;
    if (argc == 2 && !SameDirectory(given, plan->node1)) {
      vxtools::Complain(vxtools::ShownPath(plan->node),
                        "a node of the board whose node 1 is " + vxtools::ShownPath(plan->node1) +
                            ", not " + vxtools::ShownPath(given) + "; nothing was changed");
      return kFailed;
    }
    plan->nodeIsNode1 = SameDirectory(plan->node, plan->node1);
    // Its number is counted in node 1's SYSDAT1.DAT and kept only in its NODE.DAT: a new NODE.DAT
    // would count it once more, as the next node, so that is done only when asked.
    const std::string nodeDat = PathIn(plan->node.c_str(), "NODE.DAT");
    if (!gOptions.newNumber && plan->number == 0 && !HoldsBytes(nodeDat) &&
        HoldsBytes(PathIn(plan->node1.c_str(), "SYSDAT1.DAT"))) {
      vxtools::Complain(nodeDat, std::string(VxFileExist(nodeDat.c_str()) ? "empty" : "missing") +
                                     ", but " + vxtools::ShownPath(plan->node) +
                                     " is a node of the board whose node 1 is " +
                                     vxtools::ShownPath(plan->node1) +
                                     " already, and its node number was kept there; give "
                                     "--number N to give it back its number N, --new-number to "
                                     "count it as the board's next node, or put its NODE.DAT "
                                     "back; nothing was changed");
      return kFailed;
    }
    return kOk;
  }

  plan->node1 = given;
  plan->nodeIsNode1 = SameDirectory(plan->node, given);
  const bool givenIsANode = VxLoadNodeDirectories(given.c_str());
  if (givenIsANode && !SameDirectory(VxNode1sMainDirectory, given)) {
    // Another board's node 2, say: no node can take it for node 1, nor can a board start there.
    vxtools::Complain(given, "not node 1 but a node of the board whose node 1 is " +
                                 vxtools::ShownPath(VxNode1sMainDirectory) +
                                 "; give that directory as NODE1DIR; nothing was created");
    return kFailed;
  }
  const bool node1Exists =
      givenIsANode && VxFileExist(PathIn(given.c_str(), "SYSDAT1.DAT").c_str());
  const bool startsItsOwnBoard =
      plan->nodeIsNode1 && !HoldsBytes(PathIn(plan->node.c_str(), "SYSDAT2.DAT"));
  if (!node1Exists && !gOptions.newBoard && !startsItsOwnBoard) {
    vxtools::Complain(vxtools::ShownPath(given),
                      "not node 1 of a board (no SYSDAT2.DAT there names it node 1, or it has no "
                      "SYSDAT1.DAT); give the main directory of the board's node 1, or --new to "
                      "start a new board there; nothing was created");
    return kFailed;
  }
  plan->newBoard = !node1Exists;
  return kOk;
}

// ---- What init checks before it creates anything ----
//
// Every refusal init can foresee comes before its first directory, so that a mistaken command
// line leaves no stray directories or files behind: each directory to be made must be one where
// it exists, the directory it is made in must let this user create there, and each data file must
// be a regular file or be creatable.

// The directory `path` (DOS form or host path) as init makes it: every part of it that exists
// is a directory, and the deepest that exists lets this user create in it when anything is still
// missing below. False, said on standard error, when not.
bool CanMakeDirectory(const std::string& path) {
  std::vector<std::string> prefixes;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (prefix.size() == 2 && prefix[1] == ':') continue;  // a bare drive
    prefixes.push_back(std::move(prefix));
  }
  for (size_t k = prefixes.size(); k-- > 0;) {
    const vx::PathReport report = vx::DescribePath(prefixes[k].c_str());
    if (!report.exists) {
      if (report.danglingLink) {
        vxtools::Complain(report.hostPath, report.problem + "; nothing was created");
        return false;
      }
      continue;
    }
    if (!report.directory) {
      vxtools::Complain(report.hostPath, "not a directory; nothing was created");
      return false;
    }
    if (k + 1 < prefixes.size() && !report.writable) {
      vxtools::Complain(report.hostPath, "this user may not create " +
                                             vxtools::ShownPath(prefixes[k + 1]) +
                                             " in it; nothing was created");
      return false;
    }
    return true;
  }
  return true;
}

// The data file `name` in the directory `directory`, which exists or will be made: a regular
// file that holds bytes, or one init can make (or make again, when an interrupted init left it
// empty). False, said on standard error, when not.
bool CanMakeFile(const std::string& directory, const char* name) {
  const std::string path = PathIn(directory.c_str(), name);
  const vx::PathReport report = vx::DescribePath(path.c_str());
  if (report.exists && !report.regular) {
    vxtools::Complain(report.hostPath, report.problem + "; nothing was created");
    return false;
  }
  if (report.exists && report.size > 0) return true;
  if (report.danglingLink) {
    vxtools::Complain(report.hostPath, report.problem + "; nothing was created");
    return false;
  }
  // Missing or empty: made in its directory, which must let this user create there.
  const size_t slash = path.find_last_of('\\');
  const vx::PathReport parent = vx::DescribePath(path.substr(0, slash).c_str());
  if (parent.exists && parent.directory && !parent.writable) {
    vxtools::Complain(parent.hostPath, "this user may not create " + report.hostPath +
                                           " in it; nothing was created");
    return false;
  }
  return true;
}

// What SetUpNode will make for one node, checked before anything is.
bool CanSetUpNode(const std::string& node, const std::string& node1, bool isNode1) {
  for (const char* directory : {"", "NWORK", "MWORK"}) {
    if (directory == std::string("MWORK") && !isNode1) continue;
    const std::string path = directory[0] ? PathIn(node.c_str(), directory) : node;
    if (!CanMakeDirectory(path)) return false;
  }
  const char* files[] = {"NWORK\\DOORS.TMP", "SYSDAT2.DAT", "NODE.DAT"};
  for (const char* file : files) {
    if (!CanMakeFile(node, file)) return false;
  }
  if (isNode1) return CanMakeFile(node, "SYSDAT1.DAT");
  // A new NODE.DAT takes its number from node 1's count, which it raises.
  if (HoldsBytes(PathIn(node.c_str(), "NODE.DAT"))) return true;
  const vx::PathReport sysdat1 = vx::DescribePath(PathIn(node1.c_str(), "SYSDAT1.DAT").c_str());
  if (sysdat1.exists && sysdat1.regular && !sysdat1.writable) {
    vxtools::Complain(sysdat1.hostPath,
                      "this user may not write it, and the new node is counted there; nothing "
                      "was created");
    return false;
  }
  return true;
}

// The node's directories and its door file; node 1 also gets the board's MWORK.
bool MakeNodeDirectories(const std::string& node, bool isNode1) {
  std::strcpy(VxNodesMainDirectory, node.c_str());
  return EnsureDirectory(node) && EnsureDirectory(PathIn(node.c_str(), "NWORK")) &&
         Ensure(PathIn(node.c_str(), "NWORK\\DOORS.TMP"),
                [] {
                  VxDoors_Tmp.Open();
                  VxDoors_Tmp.Close();
                }) &&
         (!isNode1 || EnsureDirectory(PathIn(node.c_str(), "MWORK")));
}

// The node's SYSDAT2.DAT, naming node 1's main directory, where there is none with a record.
bool WriteNodeRecord(const std::string& node, const std::string& node1) {
  const std::string path = PathIn(node.c_str(), "SYSDAT2.DAT");
  if (VxLoadNodeDirectories(node.c_str())) return true;
  const bool existed = VxFileExist(path.c_str()) != 0;
  std::strcpy(VxNodesMainDirectory, node.c_str());
  std::memset(&VxSysDat2_Dat.SysDat2_Dat.Data, 0, sizeof VxSysDat2_Dat.SysDat2_Dat.Data);
  std::string named = node1;
  if (named.back() != '\\' && named.size() < VX_MAX_PATH) named += '\\';
  VxSysDat2_Dat.Node1sMainDirectory(named.c_str());
  vx::ClearLastFailure();
  if (!VxSysDat2_Dat.OpenWriteClose()) {
    vxtools::ComplainOfLastFailure(path);
    return false;
  }
  if (existed) {
    std::printf("finished %s, left without its record by an interrupted init\n",
                vxtools::Shown(path).c_str());
  } else {
    SayCreated(path);
  }
  return true;
}

// Sets up one node of the board whose node 1 is `node1`: what is missing is made, what an
// interrupted init left empty is finished, and nothing that holds a record is touched.
bool SetUpNode(const std::string& node, const std::string& node1, bool isNode1, SHORT number = 0) {
  if (!MakeNodeDirectories(node, isNode1) || !WriteNodeRecord(node, node1)) return false;
  if (!LoadNodeDirectories(node.c_str())) return false;
  if (!EnsureDefault(Node1Path("SYSDAT1.DAT"), [] { VxSysDat1_Dat.Initialize(); })) return false;
  const std::string nodeDat = PathIn(node.c_str(), "NODE.DAT");
  if (number == 0) return EnsureDefault(nodeDat, [] { VxNode_Dat.Initialize(); });
  // A number given back: the node takes it, and the board's count rises to it if below.
  return EnsureDefault(nodeDat, [number] {
    if (!VxSysDat1_Dat.Update([number](SYSDAT1DATA& record) {
          if (record.TotalNodes < number) record.TotalNodes = number;
          return true;
        })) {
      return;
    }
    VxNode_Dat.Data = vx::DefaultNodeRecord(number);
    VxNode_Dat.Open();
    VxNode_Dat.Write(1);
    VxNode_Dat.Close();
  });
}

// "node N at NODEDIR, node 1 at NODE1DIR".
int ReportNode(const std::string& node) {
  const std::string nodeDat = PathIn(node.c_str(), "NODE.DAT");
  if (!OpenExisting(VxNode_Dat, nodeDat)) return kFailed;
  vx::ClearLastFailure();
  const bool read = VxNode_Dat.Read(1);
  VxNode_Dat.Close();
  if (!read) {
    ComplainCannotRead(nodeDat, 1, sizeof(NODEDATA));
    return kFailed;
  }
  std::printf("node %d at %s, node 1 at %s\n", VxNode_Dat.Data.NodeNumber,
              vxtools::Shown(node).c_str(), vxtools::Shown(VxNode1sMainDirectory).c_str());
  return kOk;
}

}  // namespace

int InitCommand(int argc, char** argv) {
  InitPlan plan;
  if (int refused = PlanInit(argc, argv, &plan); refused != kOk) return refused;
  if (plan.newBoard && !plan.nodeIsNode1 && !CanSetUpNode(plan.node1, plan.node1, true)) {
    return kFailed;
  }
  if (!CanSetUpNode(plan.node, plan.node1, plan.nodeIsNode1)) return kFailed;
  if (plan.newBoard && !plan.nodeIsNode1 && !SetUpNode(plan.node1, plan.node1, true)) {
    return kFailed;
  }
  if (!SetUpNode(plan.node, plan.node1, plan.nodeIsNode1, plan.number)) return kFailed;
  return ReportNode(plan.node);
}

int ShowCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard show NODEDIR\n", stderr);
    return kUsage;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  std::printf("[SYSDAT2.DAT]\n");
  PrintText("Node1sMainDirectory", VxSysDat2_Dat.Node1sMainDirectory(),
            sizeof VxSysDat2_Dat.SysDat2_Dat.Data.Node1sMainDirectory);

  const std::string sysdat1 = Node1Path("SYSDAT1.DAT");
  if (!OpenExisting(VxSysDat1_Dat.SysDat1_Dat, sysdat1)) return kFailed;
  vx::ClearLastFailure();
  const bool read = VxSysDat1_Dat.Read();
  VxSysDat1_Dat.Close();
  if (!read) {
    ComplainCannotRead(sysdat1, 1, sizeof(SYSDAT1DATA));
    return kFailed;
  }
  ShowSysDat1();

  const std::string nodeDat = PathIn(argv[0], "NODE.DAT");
  if (!VxFileExist(nodeDat.c_str())) {
    std::printf("[NODE.DAT]\n(missing)\n");
    return kOk;
  }
  if (!OpenExisting(VxNode_Dat, nodeDat)) return kFailed;
  vx::ClearLastFailure();
  const bool nodeRead = VxNode_Dat.Read(1);
  VxNode_Dat.Close();
  if (!nodeRead) {
    ComplainCannotRead(nodeDat, 1, sizeof(NODEDATA));
    return kFailed;
  }
  ShowNode();
  return kOk;
}

}  // namespace vxboard
