// vxboard init and vxboard show: setting up a node, and its configuration.
#include <cstdio>
#include <cstring>
#include <string>

#include <vxapi.h>

#include "vxboard.h"

namespace vxboard {
namespace {

// The longest names the library joins to each directory.
constexpr size_t kLongestNodeName = sizeof "\\NWORK\\DOORS.TMP" - 1;
constexpr size_t kLongestNode1Name = sizeof "\\MWORK\\M12345.HDR" - 1;

bool Fits(const char* directory, size_t longestName) {
  size_t length = std::strlen(directory);
  if (length > 0 && directory[length - 1] == '\\') --length;
  return length + longestName <= VX_MAX_PATH;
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

// Runs `create` when `path` is missing and reports whether it made it.
template <typename Create>
bool Ensure(const std::string& path, Create create) {
  if (VxFileExist(path.c_str())) return true;
  create();
  if (!VxFileExist(path.c_str())) {
    std::fprintf(stderr, "vxboard: cannot create %s\n", path.c_str());
    return false;
  }
  std::printf("created %s\n", path.c_str());
  return true;
}

bool EnsureDirectory(const std::string& path) {
  return Ensure(path, [&] { MakeDirectories(path); });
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
  VX_SHOW_FLAG(s, PhoneNumber);
  VX_SHOW_FLAG(s, TestUploads);
  VX_SHOW_FLAG(s, AutoANSIDetect);
  VX_SHOW_FLAG(s, CheckForWaitingMessages);
  VX_SHOW_FLAG(s, ULDLRatioType);
  VX_SHOW_FLAG(s, PhoneOnHookDuringMaintenance);
  VX_SHOW_FLAG(s, NoOneWordNames);
  VX_SHOW_FLAG(s, NoBulletinMenuAtLogon);
  VX_SHOW_FLAG(s, AllowAliases);
  VX_SHOW_FLAG(s, ClearScreenBeforeMenus);
  VX_SHOW_FLAG(s, ExactFileNameMatchingForDupes);
  VX_SHOW_FLAG(s, DisableNewUserBirthdayPrompt);
  VX_SHOW_FLAG(s, DisableDetailedCallersLog);
  VX_SHOW_FLAG(s, EnableRIPscripEmulation);
  VX_SHOW_FLAG(s, UseAliasOrRealNames);
  VX_SHOW_FLAG(s, ClearUploadsAndDownloads);
  VX_SHOW_FLAG(s, ClearPrivateMessageAreas);
  VX_SHOW_FLAG(s, ClearPrivateFileAreas);
  VX_SHOW_FLAG(s, DisableUploadedBy);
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

}  // namespace

int InitCommand(int argc, char** argv) {
  if (argc < 1 || argc > 2) {
    std::fputs("Usage: vxboard init NODEDIR [NODE1DIR]\n", stderr);
    return kUsage;
  }
  const char* node = argv[0];
  const char* node1 = argc == 2 ? argv[1] : argv[0];
  // An empty directory would set the board up at the root of the host.
  if (node[0] == '\0' || node1[0] == '\0') {
    std::fputs("vxboard: a directory is empty\n", stderr);
    return kUsage;
  }
  if (!Fits(node, kLongestNodeName) || !Fits(node1, kLongestNode1Name)) {
    std::fputs("vxboard: a directory is too long for the board's 80-character paths\n", stderr);
    return kUsage;
  }
  std::strcpy(VxNodesMainDirectory, node);

  bool made = EnsureDirectory(node) && EnsureDirectory(PathIn(node, "NWORK")) &&
              Ensure(PathIn(node, "NWORK\\DOORS.TMP"),
                     [] {
                       VxDoors_Tmp.Open();
                       VxDoors_Tmp.Close();
                     }) &&
              EnsureDirectory(node1) && EnsureDirectory(PathIn(node1, "MWORK"));
  if (!made) return kFailed;

  // The node's own configuration first: it names node 1's main directory.
  std::string sysdat2 = PathIn(node, "SYSDAT2.DAT");
  bool created = !VxFileExist(sysdat2.c_str());
  VxSysDat2_Dat.Initialize();
  if (created) {
    std::printf("created %s\n", sysdat2.c_str());
    if (std::strcmp(node1, node) != 0) {
      std::string named = node1;
      if (named.back() != '\\') named += '\\';
      VxSysDat2_Dat.Node1sMainDirectory(named.c_str());
      if (!VxSysDat2_Dat.OpenWriteClose()) {
        std::fprintf(stderr, "vxboard: cannot write %s\n", sysdat2.c_str());
        return kFailed;
      }
    }
  }
  if (!LoadNodeDirectories(node)) return kFailed;

  std::string sysdat1 = PathIn(VxNode1sMainDirectory, "SYSDAT1.DAT");
  if (!Ensure(sysdat1, [] { VxSysDat1_Dat.Initialize(); })) return kFailed;
  std::string nodeDat = PathIn(node, "NODE.DAT");
  if (!Ensure(nodeDat, [] { VxNode_Dat.Initialize(); })) return kFailed;

  VxNode_Dat.Open();
  bool read = VxNode_Dat.Read(1);
  VxNode_Dat.Close();
  if (!read) {
    std::fprintf(stderr, "vxboard: cannot read record 1 of %s\n", nodeDat.c_str());
    return kFailed;
  }
  std::printf("node %d at %s, node 1 at %s\n", VxNode_Dat.Data.NodeNumber, node,
              VxNode1sMainDirectory);
  return kOk;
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

  if (!VxSysDat1_Dat.OpenReadClose()) {
    std::fprintf(stderr, "vxboard: cannot read record 1 of %s\n",
                 PathIn(VxNode1sMainDirectory, "SYSDAT1.DAT").c_str());
    return kFailed;
  }
  ShowSysDat1();

  std::string nodeDat = PathIn(argv[0], "NODE.DAT");
  if (!VxFileExist(nodeDat.c_str())) {
    std::printf("[NODE.DAT]\n(missing)\n");
    return kOk;
  }
  VxNode_Dat.Open();
  bool read = VxNode_Dat.Read(1);
  VxNode_Dat.Close();
  if (!read) {
    std::fprintf(stderr, "vxboard: cannot read record 1 of %s\n", nodeDat.c_str());
    return kFailed;
  }
  ShowNode();
  return kOk;
}

}  // namespace vxboard
