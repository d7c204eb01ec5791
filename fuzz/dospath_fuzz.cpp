// Fuzzes the DOS path mapping and the joining of board paths.
//
// A path on a mapped drive (F:, and G: mapped inside F:'s directory) must resolve to a host path
// inside that drive's directory, whatever its "..", ".", doubled separators or letter case; a path
// that resolves must name what exists (or, for a file being created, lie in what exists), and
// resolving it again must give the same (the second time may come from what the first search
// found). VxMakePathName must give the joined path or, when it would not fit the board's 81-byte
// buffers, the empty string, and never write past the buffer.
//
// Input: byte 0 picks the drive prefix (bits 0-2) and whether the path is resolved for creating
// (bit 3); the rest, up to a NUL, is the path after the prefix. What follows that NUL, if
// anything, is split at the next NUL into a directory and a name for VxMakePathName.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz_support.h"
#include "paths.h"
#include "platform/platform.h"

namespace {

struct Drives {
  std::string f;  // VX_DRIVE_F
  std::string g;  // VX_DRIVE_G, inside F
};

const Drives& Setup() {
  static const Drives drives = [] {
    const std::string scratch = vxfuzz::ScratchDirectory();
    Drives made{scratch + "/drive", scratch + "/drive/BBS"};
    for (const char* directory : {"/drive", "/drive/BBS", "/drive/BBS/MWORK", "/drive/bbs2",
                                  "/drive/Node1", "/drive/Node1/mwork", "/outside"}) {
      mkdir((scratch + directory).c_str(), 0777);
    }
    for (const char* file :
         {"/drive/SYSDAT1.DAT", "/drive/sysdat1.dat", "/drive/Mixed.Txt",
          "/drive/BBS/MWORK/USERS.IDX", "/drive/Node1/mwork/users.idx", "/outside/SECRET"}) {
      vxfuzz::WriteFile(scratch + file, "x");
    }
    setenv("VX_DRIVE_F", made.f.c_str(), 1);
    setenv("VX_DRIVE_G", made.g.c_str(), 1);
    unsetenv("VX_DRIVE_Q");
    vxfuzz::ResetLibrary();
    return made;
  }();
  return drives;
}

// True when `host` is `root` or lies under it, with no component that could climb out.
bool Inside(const std::string& host, const std::string& root) {
  if (host == root) return true;
  if (host.compare(0, root.size(), root) != 0 || host.size() <= root.size() ||
      host[root.size()] != '/') {
    return false;
  }
  size_t at = root.size() + 1;
  while (at <= host.size()) {
    size_t end = host.find('/', at);
    if (end == std::string::npos) end = host.size();
    const std::string component = host.substr(at, end - at);
    if (component.empty() || component == "." || component == "..") return false;
    at = end + 1;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

void CheckJoin(const std::string& directory, const std::string& name) {
  // Exactly 81 bytes on the heap, so that a byte written past them is caught.
  std::unique_ptr<char[]> destination(new char[81]);
  std::memset(destination.get(), '#', 81);
  char* result = VxMakePathName(destination.get(), directory.c_str(), name.c_str());
  vxfuzz::Check(result == destination.get(), "VxMakePathName returns its destination");
  const std::string joined = vx::detail::JoinPath(directory.c_str(), name.c_str());
  const size_t length = strnlen(destination.get(), 81);
  vxfuzz::Check(length <= 80, "the joined path is ended within 81 bytes");
  if (joined.size() <= 80) {
    vxfuzz::Check(std::string(destination.get()) == joined, "a path that fits is joined whole");
  } else {
    vxfuzz::Check(length == 0, "a path that does not fit gives the empty string");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Drives& drives = Setup();
  vxfuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  static const char* const kPrefixes[] = {"F:", "f:", "G:", "g:", "", "\\", "Q:", "F:\\"};
  const std::string prefix = kPrefixes[flags & 7];
  const bool forCreate = (flags & 8) != 0;
  const std::string path = prefix + input.Text(4096);

  std::string host;
  const vx::platform::Status status = vx::platform::ResolvePath(path.c_str(), forCreate, &host);
  const char drive = prefix.empty() ? '\0' : static_cast<char>(prefix[0] & ~0x20);
  if (drive == 'Q') vxfuzz::Check(status == vx::platform::Status::kMissing, "unmapped drive");
  if (status == vx::platform::Status::kOk && (drive == 'F' || drive == 'G')) {
    vxfuzz::Check(Inside(host, drive == 'F' ? drives.f : drives.g),
                  "a mapped path stays inside its drive's directory");
    if (forCreate) {
      // Every component but the last exists; it may be a file, which the open then finds to be
      // no directory, and reports as missing.
      const size_t slash = host.rfind('/');
      vxfuzz::Check(Exists(host) || Exists(host.substr(0, slash)),
                    "a path resolved for creating lies in what exists");
    } else {
      vxfuzz::Check(Exists(host), "a resolved path exists");
    }
    std::string again;
    vxfuzz::Check(
        vx::platform::ResolvePath(path.c_str(), forCreate, &again) == status && again == host,
        "resolving a path again gives the same");
  }

  if (input.Left() > 0) {
    const std::string directory = input.Text(200);
    const std::string name = input.Text(200);
    CheckJoin(directory, name);
  }
  return 0;
}
