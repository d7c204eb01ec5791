// Starting a node: its two directories from its own SYSDAT2.DAT, then the library.
//
// A program run on a node learns node 1's main directory from the node's SYSDAT2.DAT. Opening
// that file as a data file would create it where there is none (and VxInitialize would then go
// on to create the board's files under whatever directory an empty record names), so the file is
// read here without ever being created, and a record that cannot lead to a board is refused
// before anything else is opened.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "failure.h"
#include "nodestart.h"
#include "paths.h"
#include "platform/platform.h"
#include "streams.h"
#include "transfers.h"
#include "vxapi.h"

namespace {

// Why a start is refused while a hold stands, in the words Failure::reason gives.
constexpr const char* kHoldStandsAtStart =
    "a record hold stands: end it before starting the node again";

// Reads record 1 of an existing SYSDAT2.DAT; false when it is missing or cannot be read whole.
bool ReadExisting(const char* path, SYSDAT2DATA* record) {
  vx::platform::OpenMode readOnly;  // no create, no write access asked for
  FILE* stream = vx::detail::OpenStream(path, readOnly, "rb");
  if (stream == nullptr) return false;  // errno from the open
  errno = 0;
  const bool read = vx::detail::TransferAt(stream, 0, record, sizeof *record, 1,
                                           vx::detail::Transfer::kRead) == 1;
  const int error = errno != 0 ? errno : EIO;  // a short file sets none
  std::fclose(stream);
  errno = error;
  return read;
}

// Whether a directory is the host's root. Files that a board keeps at the root of the host would
// land among the system's own; a board's own drive root ("C:\" with VX_DRIVE_C set to the board's
// directory) is another directory, and fine. A directory that cannot be found is left to the
// opens of VxInitialize, which report it through VxErrorRoutine as for any other node.
bool IsHostRoot(const char* directory) {
  vx::platform::FileId id, root;
  return vx::platform::IdentifyPath(directory, &id) && vx::platform::IdentifyPath("/", &root) &&
         id == root;
}

// True when `directory` is a directory that is there. Otherwise records why as the last failure
// of "start", with the host path as far as it resolves, and gives false with errno set.
bool DirectoryIsThere(const std::string& directory) {
  vx::platform::PathInfo info;
  vx::platform::Inspect(directory.c_str(), &info);
  int error = 0;
  if (info.status != vx::platform::Status::kOk) {
    error = info.status == vx::platform::Status::kMissing  ? ENOENT
            : info.status == vx::platform::Status::kDenied ? EACCES
                                                           : EIO;
  } else if (info.kind != vx::platform::PathInfo::Kind::kDirectory) {
    error = ENOTDIR;
  }
  if (error == 0) return true;
  const std::string& path = info.hostPath.empty() ? directory : info.hostPath;
  vx::detail::RecordFailure(vx::FailureKind::kFailed, "start", path.c_str(), error);
  errno = error;
  return false;
}

// Gives false with errno set to `error`, kept as the process's last failure with `path`.
bool Refuse(int error, const char* path) {
  vx::detail::RecordPathFailure(vx::FailureKind::kFailed, "start", path, error);
  errno = error;
  return false;
}

// Why a board of root's is refused to a process running as root.
constexpr const char* kOthersMayWrite =
    "others than root may write this directory, on the way to a board of root's: a program "
    "running as root uses only a board whose directories root alone may write (or one whose "
    "node directory belongs to the board's own user, whose identity it then takes on)";

// The directories a process running as root has found that only root may change, as given with
// no separator at the end: nobody but root can make them otherwise, so one look is enough.
std::vector<std::string>& OnlyRootWrites() {
  static auto* directories = new std::vector<std::string>;  // never destroyed: used during exit
  return *directories;
}

std::string Trimmed(const char* directory) {
  std::string trimmed = directory;
  while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) {
    trimmed.pop_back();
  }
  return trimmed;
}

bool KnownToBeRootsAlone(const char* directory) {
  const std::string trimmed = Trimmed(directory);
  for (const std::string& known : OnlyRootWrites()) {
    if (known == trimmed) return true;
  }
  return false;
}

// Refuses node 1's directory, from a board file, where a program running as root should not go.
bool RootMayUse(const char* directory, const char* sysdat2) {
  if (::geteuid() != 0 || KnownToBeRootsAlone(directory)) return true;
  std::string problem;
  const vx::platform::Status checked = vx::platform::CheckOnlyRootWrites(directory, &problem);
  if (checked == vx::platform::Status::kOk) OnlyRootWrites().push_back(Trimmed(directory));
  if (checked == vx::platform::Status::kOk || checked == vx::platform::Status::kMissing) {
    return true;  // a missing directory is told by the opens that need it
  }
  const int error = errno;
  vx::detail::RecordRefusal("start", problem.empty() ? sysdat2 : problem.c_str(), error,
                            error == EACCES ? kOthersMayWrite : "changed while it was looked at");
  errno = error;
  return false;
}

}  // namespace

void vx::detail::SayActingAs(const char* text) {
  std::fprintf(stderr, "vxapi: %s\n", text);
}

bool VxActAsBoardOwner(const char* nodeDirectory) {
  if (nodeDirectory == nullptr || nodeDirectory[0] == '\0') return Refuse(EINVAL, nullptr);
  // Relative paths name what they name now, whatever directory the program changes to later.
  vx::platform::FixWorkingDirectory();
  if (::geteuid() != 0 || KnownToBeRootsAlone(nodeDirectory)) return true;
  vx::platform::ActingAs acting;
  const int before = errno;
  const vx::platform::Status status = vx::platform::ActAsOwnerOf(nodeDirectory, &acting);
  if (status == vx::platform::Status::kMissing) {
    // No directory, so no board to act on: what comes next says so.
    errno = before;
    return true;
  }
  if (status != vx::platform::Status::kOk) {
    const int error = errno;
    if (!acting.refusedDirectory.empty()) {
      vx::detail::RecordRefusal(
          "start", acting.refusedDirectory.c_str(), error,
          error == EACCES ? kOthersMayWrite : "changed while it was looked at");
    } else if (error == EPERM && status == vx::platform::Status::kDenied &&
               !acting.hostPath.empty()) {
      vx::detail::RecordRefusal("start", acting.hostPath.c_str(), error,
                                "could not take on the identity of the directory's owner");
    } else {
      vx::detail::RecordPathFailure(vx::FailureKind::kFailed, "start", nodeDirectory, error);
    }
    errno = error;
    return false;
  }
  if (!acting.changed) OnlyRootWrites().push_back(Trimmed(nodeDirectory));
  if (acting.changed && VxActingAsRoutine != nullptr) {
    const std::string text = "started as root: acting as user " + acting.user + " (" +
                             std::to_string(acting.uid) + "), group " + acting.group + " (" +
                             std::to_string(acting.gid) + "), the owner of " + acting.hostPath;
    VxActingAsRoutine(text.c_str());
  }
  return true;
}

bool VxLoadNodeDirectories(const char* nodeDirectory) {
  if (nodeDirectory == nullptr || nodeDirectory[0] == '\0') return Refuse(EINVAL, nullptr);
  if (std::strlen(nodeDirectory) > VX_MAX_PATH) return Refuse(ENAMETOOLONG, nodeDirectory);
  // A program that only looks reads while nodes write: its reads take the shared lock, so that
  // it sees whole records only.
  VxCheckForShareExe();
  if (!VxActAsBoardOwner(nodeDirectory)) return false;
  // The node's directory is walked once and held: another user's link on the way, in a directory
  // others may write, would lead the node's files wherever that user likes, and a twin of the
  // directory in other letters beside it could be anyone's.
  if (vx::platform::KeepAsTyped(nodeDirectory) == vx::platform::Status::kDenied) return false;
  const std::string path = vx::detail::JoinPath(nodeDirectory, "SYSDAT2.DAT");
  if (path.size() > VX_MAX_PATH) return Refuse(ENAMETOOLONG, path.c_str());

  SYSDAT2DATA record{};
  if (!ReadExisting(path.c_str(), &record)) return false;
  // The field holds 81 bytes; one that a damaged file left without its NUL is taken to 80.
  const size_t length = strnlen(record.Node1sMainDirectory, VX_MAX_PATH);
  // An empty name would put the board at the root of the host.
  if (length == 0) return Refuse(EDESTADDRREQ, path.c_str());
  char node1[VX_MAX_PATH + 1];
  std::memcpy(node1, record.Node1sMainDirectory, length);
  node1[length] = '\0';
  if (IsHostRoot(node1)) return Refuse(EDESTADDRREQ, path.c_str());
  // The path comes from a file others may write: it is taken no further than a typed one, by a
  // process that acts as the board's owner or, on a board of root's, where only root writes.
  if (!RootMayUse(node1, path.c_str())) return false;
  // Walked and held by the same rules as the typed directory: the library's capitals of both
  // paths lead to the directories held.
  if (vx::platform::KeepAsTyped(node1) == vx::platform::Status::kDenied) return false;
  std::memcpy(VxNodesMainDirectory, nodeDirectory, std::strlen(nodeDirectory) + 1);
  std::memcpy(VxNode1sMainDirectory, node1, length + 1);
  VxSysDat2_Dat.SysDat2_Dat.Data = record;
  return true;
}

bool VxStartNode(const char* nodeDirectory) {
  // Starting again opens the global objects again, and a hold of one would end with its stream.
  if (vx::detail::AnyHoldStands()) {
    vx::detail::RecordRefusal("start", nullptr, EBUSY, kHoldStandsAtStart);
    errno = EBUSY;
    return false;
  }
  if (!VxLoadNodeDirectories(nodeDirectory)) return false;
  // VxInitialize would create SYSDAT1.DAT in a node-1 directory without MWORK and then end the
  // process at the first file of MWORK; a door is better told, with nothing created.
  const std::string mwork = vx::detail::JoinPath(VxNode1sMainDirectory, "MWORK");
  if (!DirectoryIsThere(VxNode1sMainDirectory) || !DirectoryIsThere(mwork) ||
      vx::platform::CheckLinksOnTheWay(mwork.c_str()) == vx::platform::Status::kDenied) {
    return false;
  }
  VxInitialize();
  return true;
}
