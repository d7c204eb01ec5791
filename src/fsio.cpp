// fsread and fswrite: a caller's transfers on a stream, at the stream's position.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "streams.h"
#include "transfers.h"
#include "vxapi.h"

USHORT fsread(void* buffer, USHORT size, USHORT count, FILE* stream) {
  if (stream == nullptr || static_cast<ULONG>(size) * count == 0) return 0;
  off_t position = ftello(stream);
  if (position < 0) return 0;
  return static_cast<USHORT>(
      vx::detail::TransferAt(stream, position, buffer, size, count, vx::detail::Transfer::kRead));
}

USHORT fswrite(const void* buffer, USHORT size, USHORT count, FILE* stream) {
  const uint64_t bytes = static_cast<uint64_t>(size) * count;
  if (stream == nullptr || bytes == 0) return 0;
  // A stream opened for appending writes at the end of the file, wherever its position is; the
  // end is taken under the lock.
  vx::detail::SharedStream* shared = vx::detail::FindStream(stream);
  if (shared && shared->append && shared->canWrite) {
    vx::detail::Moved moved = vx::detail::AppendOn(shared, buffer, bytes);
    if (moved.unlinked) {  // a restore put another file in place: the bytes go at its end
      if (!vx::detail::FollowPath(shared, "write")) return 0;
      moved = vx::detail::AppendOn(shared, buffer, bytes);
    }
    vx::detail::RecordTransferFailure(shared, moved, false,
                                      moved.at >= 0 ? moved.at : shared->position,
                                      static_cast<int64_t>(bytes));
    return static_cast<USHORT>(moved.bytes / size);
  }
  off_t position = ftello(stream);
  if (position < 0) return 0;
  return static_cast<USHORT>(vx::detail::TransferAt(stream, position, const_cast<void*>(buffer),
                                                    size, count, vx::detail::Transfer::kWrite));
}
