// The locked file copy.
#include <memory>
#include <new>

#include "platform/platform.h"
#include "streams.h"
#include "vxapi.h"

namespace {

constexpr USHORT kBlockSize = 61440;

}  // namespace

void VxCopyFile(const char* source, const char* destination) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlockSize]);
  if (!buffer) return;

  FILE* in = fsopen(source, "rb", SH_DENYWR);
  if (in == nullptr) return;
  vx::platform::OpenFile inFile;
  vx::detail::StreamDescriptor(in, &inFile);
  vx::platform::FileTime modified;
  const bool haveTime = vx::platform::GetModifiedTime(inFile.fd, &modified);

  // Opening the destination "wb" empties it, so it must not be the source under another name
  // (another letter case, a link, a drive mapping): compare the files themselves, not the paths.
  vx::platform::FileId sourceId;
  vx::platform::FileId destinationId;
  if (vx::platform::IdentifyOpen(inFile.fd, &sourceId) &&
      vx::platform::IdentifyPath(destination, &destinationId) && sourceId == destinationId) {
    std::fclose(in);
    return;
  }

  FILE* out = fsopen(destination, "wb", SH_DENYWR);
  if (out == nullptr) {
    std::fclose(in);
    return;
  }

  LONG left = VxFileLength(in);
  bool copied = true;
  while (copied && left > 0) {
    const USHORT block = left >= kBlockSize ? kBlockSize : static_cast<USHORT>(left);
    copied = fsread(buffer.get(), block, 1, in) == 1 && fswrite(buffer.get(), block, 1, out) == 1;
    left -= block;
  }

  if (copied) {
    // Flushed first, so that closing writes nothing that would give the copy a time of its own.
    std::fflush(out);
    vx::platform::OpenFile outFile;
    if (haveTime && vx::detail::StreamDescriptor(out, &outFile)) {
      vx::platform::SetModifiedTime(outFile.fd, modified);
    }
  }
  std::fclose(out);
  std::fclose(in);
}
