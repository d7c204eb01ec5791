// ulratio NODEDIR RATIO: run on a node as a door, stores RATIO as the board-wide upload time
// compensation ratio in record 1 of SYSDAT1.DAT, leaving every other setting as it was.
#include "ulratio.h"

#include <cstdio>
#include <cstring>

#include "sharedfile_internal.h"
#include "vxapi.h"

// The door file's path; the board's other programs know the command by this buffer.
char dtmp[81];

namespace {

constexpr char kDoorFile[] = "NWORK\\DOORS.TMP";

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

int CannotRead(const char* path) {
  std::printf("Unable to read: %s\n", path);
  return 1;
}

}  // namespace

int UlratioMain(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("Incorrect # of command line parameters\n", stdout);
    std::fputs(
        "Syntax: ulratio DRIVE:\\NODES-MAIN-DIRECTORY COMP-RATIO\n    Ex: ulratio D:\\VORDAX 3\n",
        stdout);
    return 1;
  }

  // Every path built from the directory must fit the board's 80-character path buffers; the door
  // file's is the longest.
  const char* directory = argv[1];
  const size_t length = std::strlen(directory);
  // An empty directory would put the node's files at the root of the host ("\SYSDAT2.DAT"),
  // where no board lives: nothing is opened there, let alone created.
  if (length == 0) {
    std::fputs("The node's main directory is empty\n", stdout);
    return 1;
  }
  const bool endsInBackslash = length > 0 && directory[length - 1] == '\\';
  if (length + (endsInBackslash ? 0 : 1) + std::strlen(kDoorFile) > vx::detail::kMaxPath) {
    std::fputs(
        "The node's main directory is too long: at most 64 characters, 65 with a final "
        "backslash\n",
        stdout);
    return 1;
  }
  std::memcpy(VxNodesMainDirectory, directory, length + 1);

  if (!VxSysDat2_Dat.OpenReadClose()) return CannotRead(VxSysDat2_Dat.SysDat2_Dat.FileName);
  const char* node1 = VxSysDat2_Dat.Node1sMainDirectory();
  size_t node1Length = strnlen(node1, vx::detail::kMaxPath);
  // A record that names no directory for node 1 is damaged: the board's files would be looked
  // for at the root of the host. It counts as a record that cannot be read, and nothing else is
  // opened.
  if (node1Length == 0) return CannotRead(VxSysDat2_Dat.SysDat2_Dat.FileName);
  std::memcpy(VxNode1sMainDirectory, node1, node1Length);
  VxNode1sMainDirectory[node1Length] = '\0';

  std::snprintf(dtmp, sizeof dtmp, "%s%s%s", directory, endsInBackslash ? "" : "\\", kDoorFile);
  if (!VxFileExist(dtmp)) {
    std::printf("\n*** WARNING: %s DOES NOT EXIST! ***\n", dtmp);
    vx::detail::CloseAllStreams();
    return 99;
  }

  VxInitialize();

  // Record 1 stays locked from the read to the write, so that a change another node makes to the
  // record meanwhile is neither lost nor overwritten by a stale copy.
  VxSysDat1_Dat.Open();
  DATAFILE<SYSDAT1DATA>& file = VxSysDat1_Dat.SysDat1_Dat;
  {
    vx::detail::RecordHold hold(file, 1);
    if (!hold.Acquired() || !VxSysDat1_Dat.Read()) return CannotRead(file.FileName);
    VxSysDat1_Dat.UploadTimeCompensationRatio(ParseRatio(argv[2]));
    if (!VxSysDat1_Dat.Write()) {
      std::printf("Unable to write: %s\n", file.FileName);
      return 1;
    }
  }
  VxSysDat1_Dat.Close();
  return 0;
}
