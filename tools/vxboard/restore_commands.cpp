// vxboard restore: a backup copy of one of the board's files put back while the nodes run. The
// copy is written beside the file and renamed over it under the restore lock (vx::RestoreHeld),
// so that every update a node reports done is either in the old file before the rename or in the
// restored one after it, and none is made in a file that no node will read again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vxboard.h"

namespace vxboard {
namespace {

// The files a copy may be put back over, each under the directory whose files it is.
struct Restorable {
  const char* name;  // as the board names it, below the main directory
  bool node1;        // under node 1's main directory (else under the node's own)
};

constexpr Restorable kRestorable[] = {
    {"SYSDAT2.DAT", false},      {"NODE.DAT", false},          {"NWORK\\DOORS.TMP", false},
    {"SYSDAT1.DAT", true},       {"MWORK\\USERS.DAT", true},   {"MWORK\\USERS.IDX", true},
    {"MWORK\\ALIAS.IDX", true},  {"MWORK\\USERS.SPM", true},   {"MWORK\\USERS.SPF", true},
    {"MWORK\\MCONF.DAT", true},  {"MWORK\\NETWORK.DAT", true}, {"MWORK\\FAREA.DAT", true},
    {"MWORK\\WHOSON.DAT", true},
};

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// "M0001.HDR" and "M0001.TXT": an area's headers and texts, in node 1's MWORK.
bool MessageFileName(const std::string& name) {
  if (name.size() != 9 || name[0] != 'M' || name[5] != '.') return false;
  for (int i = 1; i <= 4; ++i) {
    if (name[static_cast<size_t>(i)] < '0' || name[static_cast<size_t>(i)] > '9') return false;
  }
  const std::string extension = name.substr(6);
  return extension == "HDR" || extension == "TXT";
}

// The board's path (DOS form) of the file whose name the copy has, letter case aside as DOS
// ignores it; "" when the board has no file of that name.
std::string TargetOf(const std::string& copy) {
  const size_t slash = copy.rfind('/');
  const std::string name = Upper(slash == std::string::npos ? copy : copy.substr(slash + 1));
  for (const Restorable& file : kRestorable) {
    const char* backslash = std::strrchr(file.name, '\\');
    if (name == (backslash != nullptr ? backslash + 1 : file.name)) {
      return PathIn(file.node1 ? VxNode1sMainDirectory : VxNodesMainDirectory, file.name);
    }
  }
  if (MessageFileName(name)) return PathIn(VxNode1sMainDirectory, ("MWORK\\" + name).c_str());
  return "";
}

// The library waits a minute for an open that another program's sharing mode refuses; restore
// says at once that the file is held.
int gRefusals = 0;
void CountRefusal(unsigned) {
  ++gRefusals;
}

// A descriptor that closes itself.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int RestoreCommand(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: vxboard restore NODEDIR FILE\n", stderr);
    return kUsage;
  }
  const std::string copyPath = argv[1];
  // Never blocking on a FIFO, never taking a terminal: the copy is looked at before it is read.
  Descriptor copy;
  copy.fd = open(copyPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat copyStatus;
  if (copy.fd < 0 || fstat(copy.fd, &copyStatus) != 0) {
    vxtools::Complain(
        copyPath, std::string("cannot be read (") + std::strerror(errno) + "): nothing restored");
    return kFailed;
  }
  if (!S_ISREG(copyStatus.st_mode)) {
    vxtools::Complain(copyPath,
                      "not a regular file: only a file's copy can be restored; nothing "
                      "restored");
    return kFailed;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  const std::string target = TargetOf(copyPath);
  if (target.empty()) {
    vxtools::Complain(copyPath,
                      "its name is that of no file of the board that can be restored (a data "
                      "file such as USERS.DAT, or an area's M0001.HDR or M0001.TXT): the copy "
                      "must have the name of the file it restores; nothing restored");
    return kFailed;
  }
  const std::string host = vxtools::ShownPath(target);

  // Opened for writing, denying none: refused while another program holds the file deny-write,
  // as every node's write open is.
  void (*sleep)(unsigned) = VxSleepRoutine;
  VxSleepRoutine = CountRefusal;
  gRefusals = 0;
  vx::ClearLastFailure();
  FILE* stream = VxFileExist(target.c_str()) ? fsopen(target.c_str(), "r+b", SH_DENYNO) : nullptr;
  VxSleepRoutine = sleep;
  if (stream == nullptr) {
    if (gRefusals > 0) {
      vxtools::Complain(host,
                        "another program holds it denying write (a repair, or a program "
                        "that must be alone on it): nothing restored; try again when it is "
                        "closed");
    } else if (!VxFileExist(target.c_str())) {
      vxtools::Complain(host, "missing: there is no file to restore over; nothing restored");
    } else {
      vxtools::ComplainOfLastFailure(target);
    }
    return kFailed;
  }
  struct stat targetStatus;
  if (fstat(fileno(stream), &targetStatus) == 0 && targetStatus.st_dev == copyStatus.st_dev &&
      targetStatus.st_ino == copyStatus.st_ino) {
    std::fclose(stream);
    vxtools::Complain(copyPath, "is the board's file itself: nothing restored");
    return kFailed;
  }
  bool leftover = false;
  const bool restored = vx::RestoreHeld(stream, host, copy.fd, &leftover);
  const int error = errno;
  std::fclose(stream);
  if (leftover) {
    std::printf("removed %s, an unfinished copy of a restore that was stopped\n",
                vxtools::Escaped(host + ".vxnew").c_str());
  }
  if (!restored) {
    const std::string why = error == EXDEV    ? "another file was put in its place meanwhile"
                            : error == EAGAIN ? "the nodes kept its records locked for a minute"
                                              : std::strerror(error);
    vxtools::Complain(host, "cannot be restored (" + why + "): it is left as it was");
    return kFailed;
  }
  std::printf("restored %s from %s\n", vxtools::Escaped(host).c_str(),
              vxtools::Escaped(copyPath).c_str());
  return kOk;
}

}  // namespace vxboard
