// ulratio NODEDIR RATIO: run on a node as a door, stores RATIO as the board-wide upload time
// compensation ratio in record 1 of SYSDAT1.DAT, leaving every other setting as it was.
#include "ulratio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <vxapi.h>

#include "messages.h"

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
      "waits, about a minute per wait: about three minutes in all for a record that another\n"
      "node keeps locked (see ulratio(1)).\n"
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

// "Unable to read: PATH" on standard output, the file named as the library names the files it
// opens (upper-cased), as the board's programs expect it; on standard error why, as the library's
// failing call reported it. Every path printed is escaped (\xHH for each byte that is not
// printable ASCII): node 1's path comes from a board file that others may write, and a path with
// a terminal's escapes or a newline in it is shown as text, never acted on or taken for a line.
void PrintCannotRead(const char* path) {
  std::string upper = path;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::printf("Unable to read: %s\n", vxtools::Escaped(upper).c_str());
}

int CannotRead(const char* path, size_t recordBytes) {
  PrintCannotRead(path);
  vxtools::ComplainOfLastFailure(path, recordBytes);
  return kFailed;
}

// Every path built from the directory must fit the board's 80-character path buffers; the door
// file's is the longest. False, said on standard error, when it does not.
bool DirectoryFits(const char* directory) {
  const size_t length = std::strlen(directory);
  // An empty directory would put the node's files at the root of the host ("\SYSDAT2.DAT"),
  // where no board lives: nothing is opened there, let alone created.
  if (length == 0) {
    vxtools::Say("the node's main directory is empty");
    return false;
  }
  const bool endsInBackslash = directory[length - 1] == '\\';
  if (length + (endsInBackslash ? 0 : 1) + std::strlen(kDoorFile) > VX_MAX_PATH) {
    vxtools::Say(std::string(directory) +
                 ": the node's main directory is too long: at most 64 characters, 65 with a "
                 "final backslash");
    return false;
  }
  return true;
}

// The first of VxStartNode's two steps: SYSDAT2.DAT is read (never created), and a record that
// names no usable directory for node 1 counts as one that cannot be read.
bool LoadNodeDirectories(const char* directory) {
  vx::ClearLastFailure();
  if (VxLoadNodeDirectories(directory)) return true;
  char sysdat2[VX_MAX_PATH + 1];
  VxMakePathName(sysdat2, directory, "SYSDAT2.DAT");
  if (vx::LastFailure().error == EDESTADDRREQ) {
    PrintCannotRead(sysdat2);
    vxtools::Complain(vx::LastFailure().path.empty() ? sysdat2 : vx::LastFailure().path,
                      vx::FailureReason(vx::LastFailure()));
    return false;
  }
  CannotRead(sysdat2, sizeof(SYSDAT2DATA));
  return false;
}

bool DoorFileExists(const char* directory) {
  const size_t length = std::strlen(directory);
  const bool endsInBackslash = length > 0 && directory[length - 1] == '\\';
  std::snprintf(dtmp, sizeof dtmp, "%s%s%s", directory, endsInBackslash ? "" : "\\", kDoorFile);
  return VxFileExist(dtmp) != 0;
}

// Why the door file is not there, looked at as it is: nothing was opened to fail.
void SayWhyNoDoorFile() {
  const vx::PathReport report = vx::DescribePath(dtmp);
  vxtools::Complain(report.hostPath, report.problem.empty() ? "cannot be used" : report.problem);
}

// Record 1 stays held from the read to the write, so that a change another node makes to the
// record meanwhile is neither lost nor overwritten by a stale copy.
int StoreRatio(SHORT ratio) {
  bool read = false;
  vx::ClearLastFailure();
  const bool updated = VxSysDat1_Dat.Update([&](SYSDAT1DATA& record) {
    read = true;
    record.UploadTimeCompensationRatio = ratio;
    return true;
  });
  if (updated) return 0;
  const char* sysdat1 = VxSysDat1_Dat.SysDat1_Dat.FileName;
  if (!read) return CannotRead(sysdat1, sizeof(SYSDAT1DATA));
  std::printf("Unable to write: %s\n", vxtools::Escaped(sysdat1).c_str());
  vxtools::ComplainOfLastFailure(sysdat1, sizeof(SYSDAT1DATA));
  return kFailed;
}

}  // namespace

int UlratioMain(int argc, char** argv) {
  vxtools::SetProgramName("ulratio");
  // An argument that starts with "--" is an option wherever it stands, never a directory or a
  // ratio: "ulratio NODEDIR --help" must not store a ratio of 0.
  bool help = false, version = false, unknown = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      help = true;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      version = true;
    } else if (std::strncmp(argv[i], "--", 2) == 0) {
      unknown = true;
    }
  }
  if (help) {
    PrintHelp();
    return 0;
  }
  if (version && !unknown) {
    std::printf("ulratio %s\n", VXAPI_VERSION);
    return 0;
  }
  if (argc != 3 || version || unknown) {
    PrintUsage();
    return kFailed;
  }
  vxtools::InstallLibraryMessages();

  // The node is started in the two steps of VxStartNode, with the door-file test between them:
  // a node that is not running a door touches nothing but its SYSDAT2.DAT.
  const char* directory = argv[1];
  if (!DirectoryFits(directory)) return kFailed;
  if (!vxtools::ActAsBoardOwner(directory)) {
    // Said why on standard error; what the board's programs print for a node they cannot read.
    char sysdat2[VX_MAX_PATH + 1];
    PrintCannotRead(VxMakePathName(sysdat2, directory, "SYSDAT2.DAT"));
    return kFailed;
  }
  if (!LoadNodeDirectories(directory)) return kFailed;
  if (!DoorFileExists(directory)) {
    std::printf("\n*** WARNING: %s DOES NOT EXIST! ***\n", vxtools::Escaped(dtmp).c_str());
    std::fflush(stdout);
    SayWhyNoDoorFile();
    return kNoDoorFile;
  }
  VxInitialize();
  return StoreRatio(ParseRatio(argv[2]));
}
