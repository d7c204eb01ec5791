// ulratio NODEDIR RATIO: run on a node as a door, stores RATIO as the board-wide upload time
// compensation ratio in record 1 of SYSDAT1.DAT, leaving every other setting as it was.
#include "ulratio.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <vxapi.h>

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

// Names the file as the library names the files it opens: upper-cased.
int CannotRead(const char* path) {
  std::string upper = path;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::printf("Unable to read: %s\n", upper.c_str());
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
  if (length + (endsInBackslash ? 0 : 1) + std::strlen(kDoorFile) > VX_MAX_PATH) {
    std::fputs(
        "The node's main directory is too long: at most 64 characters, 65 with a final "
        "backslash\n",
        stdout);
    return 1;
  }
  // The node is started in the two steps of VxStartNode, with the door-file test between them:
  // SYSDAT2.DAT is read (never created) first, and a node that is not running a door touches
  // nothing else. A record that names no usable directory for node 1 counts as one that cannot be
  // read.
  if (!VxLoadNodeDirectories(directory)) {
    char sysdat2[VX_MAX_PATH + 1];
    return CannotRead(VxMakePathName(sysdat2, directory, "SYSDAT2.DAT"));
  }
  std::snprintf(dtmp, sizeof dtmp, "%s%s%s", directory, endsInBackslash ? "" : "\\", kDoorFile);
  if (!VxFileExist(dtmp)) {
    std::printf("\n*** WARNING: %s DOES NOT EXIST! ***\n", dtmp);
    return 99;
  }
  VxInitialize();

  // Record 1 stays held from the read to the write, so that a change another node makes to the
  // record meanwhile is neither lost nor overwritten by a stale copy.
  const SHORT ratio = ParseRatio(argv[2]);
  bool read = false;
  const bool updated = VxSysDat1_Dat.Update([&](SYSDAT1DATA& record) {
    read = true;
    record.UploadTimeCompensationRatio = ratio;
    return true;
  });
  if (!updated) {
    const char* sysdat1 = VxSysDat1_Dat.SysDat1_Dat.FileName;
    if (!read) return CannotRead(sysdat1);
    std::printf("Unable to write: %s\n", sysdat1);
    return 1;
  }
  return 0;
}
