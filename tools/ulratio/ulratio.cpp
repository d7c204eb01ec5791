// ulratio NODEDIR RATIO: run on a node as a door, stores RATIO as the board-wide upload time
// compensation ratio in record 1 of SYSDAT1.DAT, leaving every other setting as it was.
#include "ulratio.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "messages.h"
#include "sharedfile_internal.h"
#include "vxapi.h"

// The door file's path; the board's other programs know the command by this buffer.
char dtmp[81];

namespace {

constexpr char kDoorFile[] = "NWORK\\DOORS.TMP";
constexpr int kFailed = 1;
constexpr int kNoDoorFile = 99;

void PrintUsage() {
  std::fputs("Incorrect # of command line parameters\n", stdout);
  std::fputs(
      "Syntax: ulratio DRIVE:\\NODES-MAIN-DIRECTORY COMP-RATIO\n    Ex: ulratio D:\\VORDAX 3\n",
      stdout);
}

void PrintHelp() {
  std::fputs(
      "Usage: ulratio NODEDIR RATIO\n"
      "       ulratio --help | --version\n"
      "\n"
      "Run on a node as a door: reads node 1's main directory from NODEDIR\\SYSDAT2.DAT, checks\n"
      "that the door file NODEDIR\\NWORK\\DOORS.TMP exists, and stores RATIO (read like atoi, "
      "kept\n"
      "to 16 bits) as the board's upload time compensation ratio in record 1 of node 1's\n"
      "SYSDAT1.DAT. Every other setting stays as it was. NODEDIR is a host path or a DOS path\n"
      "(C:\\BBS\\NODE2 with VX_DRIVE_C=/srv/bbs).\n"
      "\n"
      "While another node holds a file or record it needs, it says so on standard error and\n"
      "waits, about a minute per wait.\n"
      "\n"
      "Exit codes:\n"
      "  0   the ratio was written\n"
      "  1   wrong arguments; NODEDIR empty or too long; a data file missing, unreadable or\n"
      "      unwritable (\"Unable to read: PATH\", \"Unable to write: PATH\" or \"Unable to open:\n"
      "      PATH\" on standard output, the reason on standard error)\n"
      "  99  the door file does not exist\n",
      stdout);
}

// The standard atoi reading narrowed to 16 bits: white space, one sign, digits up to the first
// other character; built in 32 bits with wrap-around, the low 16 bits taken as signed.
SHORT ParseRatio(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  ULONG value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    value = value * 10u + static_cast<ULONG>(*text - '0');
  if (negative) value = 0u - value;
  return static_cast<SHORT>(static_cast<USHORT>(value & 0xFFFFu));
}

// "Unable to read: PATH" on standard output, as the board's programs expect it, and why on
// standard error.
int CannotRead(const char* path, const std::string& reason) {
  std::printf("Unable to read: %s\n", path);
  vxtools::Complain(vxtools::ShownPath(path), reason);
  return kFailed;
}

// Why record 1 of a file that is open cannot be read.
std::string WhyNoRecord(LONG records, size_t recordBytes) {
  if (records == 0) {
    return "holds no whole record of " + std::to_string(recordBytes) + " bytes";
  }
  return "record 1 cannot be read";
}

// Every path built from the directory must fit the board's 80-character path buffers; the door
// file's is the longest. False, said on standard error, when it does not.
bool TakeNodeDirectory(const char* directory) {
  const size_t length = std::strlen(directory);
  // An empty directory would put the node's files at the root of the host ("\SYSDAT2.DAT"),
  // where no board lives: nothing is opened there, let alone created.
  if (length == 0) {
    vxtools::Say("the node's main directory is empty");
    return false;
  }
  const bool endsInBackslash = directory[length - 1] == '\\';
  if (length + (endsInBackslash ? 0 : 1) + std::strlen(kDoorFile) > vx::detail::kMaxPath) {
    vxtools::Complain(directory,
                      "the node's main directory is too long: at most 64 characters, 65 with a "
                      "final backslash");
    return false;
  }
  std::memcpy(VxNodesMainDirectory, directory, length + 1);
  return true;
}

// Reads this node's SYSDAT2.DAT, without creating it, for node 1's main directory.
bool TakeNode1Directory() {
  DATAFILE<SYSDAT2DATA>& file = VxSysDat2_Dat.SysDat2_Dat;
  const std::string path = vx::detail::JoinPath(VxNodesMainDirectory, "SYSDAT2.DAT");
  if (!file.OpenReadOnly(path.c_str())) {
    std::printf("Unable to read: %s\n", file.FileName[0] ? file.FileName : path.c_str());
    vxtools::ComplainAbout(path, errno);
    return false;
  }
  const bool read = VxSysDat2_Dat.Read();
  const LONG records = file.Length();
  VxSysDat2_Dat.Close();
  if (!read) CannotRead(file.FileName, WhyNoRecord(records, sizeof(SYSDAT2DATA)));
  if (!read) return false;

  const char* node1 = VxSysDat2_Dat.Node1sMainDirectory();
  const size_t length = strnlen(node1, vx::detail::kMaxPath);
  // A record that names no directory for node 1 is damaged: the board's files would be looked
  // for at the root of the host. So is one naming the root itself (a mapped drive's root, C:\,
  // is another matter). It counts as a record that cannot be read, and nothing else is opened.
  if (length == 0) {
    CannotRead(file.FileName, "names no main directory for node 1");
    return false;
  }
  std::memcpy(VxNode1sMainDirectory, node1, length);
  VxNode1sMainDirectory[length] = '\0';
  if (vx::DescribePath(VxNode1sMainDirectory).hostPath == "/") {
    CannotRead(file.FileName,
               "names the host's root directory as node 1's main directory, where no board lives");
    return false;
  }
  return true;
}

bool DoorFileExists(const char* directory) {
  const size_t length = std::strlen(directory);
  const bool endsInBackslash = length > 0 && directory[length - 1] == '\\';
  std::snprintf(dtmp, sizeof dtmp, "%s%s%s", directory, endsInBackslash ? "" : "\\", kDoorFile);
  return VxFileExist(dtmp) != 0;
}

// Record 1 stays locked from the read to the write, so that a change another node makes to the
// record meanwhile is neither lost nor overwritten by a stale copy.
int StoreRatio(SHORT ratio) {
  VxSysDat1_Dat.Open();
  DATAFILE<SYSDAT1DATA>& file = VxSysDat1_Dat.SysDat1_Dat;
  {
    vx::detail::RecordHold hold(file, 1);
    if (!hold.Acquired())
      return CannotRead(file.FileName, "record 1 stayed locked by another node");
    if (!VxSysDat1_Dat.Read()) {
      return CannotRead(file.FileName, WhyNoRecord(file.Length(), sizeof(SYSDAT1DATA)));
    }
    VxSysDat1_Dat.UploadTimeCompensationRatio(ratio);
    if (!VxSysDat1_Dat.Write()) {
      const int error = errno;
      std::printf("Unable to write: %s\n", file.FileName);
      vxtools::ComplainAbout(file.FileName, error);
      return kFailed;
    }
  }
  VxSysDat1_Dat.Close();
  return 0;
}

}  // namespace

int UlratioMain(int argc, char** argv) {
  vxtools::SetProgramName("ulratio");
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintHelp();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ulratio %s\n", VXAPI_VERSION);
    return 0;
  }
  if (argc != 3) {
    PrintUsage();
    return kFailed;
  }
  vxtools::InstallLibraryMessages();

  if (!TakeNodeDirectory(argv[1]) || !TakeNode1Directory()) return kFailed;
  if (!DoorFileExists(argv[1])) {
    std::printf("\n*** WARNING: %s DOES NOT EXIST! ***\n", dtmp);
    vx::detail::CloseAllStreams();
    return kNoDoorFile;
  }
  VxInitialize();
  return StoreRatio(ParseRatio(argv[2]));
}
