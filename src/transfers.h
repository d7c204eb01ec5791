// Locked transfers (transfers.cpp): every byte fsread, fswrite and DATAFILE<T> move goes through
// here, under a lock of exactly those bytes unless the stream's holds cover them.
#ifndef VX_TRANSFERS_H_
#define VX_TRANSFERS_H_

#include <cstdint>
#include <cstdio>

#include "streamhandle.h"
#include "vxapi.h"

namespace vx::detail {

// What a transfer came to: kNone when it moved every byte.
struct Moved {
  uint64_t bytes = 0;
  FailureKind kind = FailureKind::kNone;
  int error = 0;
  bool refused = false;  // a write over a lapsed or lost hold: trying again cannot help
  int64_t at = -1;       // for an append, the end of the file it was made at; -1 when not measured
  // The open file had no name left once its bytes were locked (deleted, or a restore renamed
  // another over its path): nothing was moved, and the path is where the transfer belongs.
  bool unlinked = false;
};

// Moves `bytes` between `buffer` and the file at `offset` under a lock of exactly those bytes,
// unless the stream's holds cover them; leaves the stream's position behind the bytes moved.
// Once the bytes are locked, and before any moves, the open file is checked to still have a name:
// one deleted or replaced under its path moves nothing (Moved::unlinked), so that no byte lands in
// a file that no node will read again.
// A write that cannot complete (a full disk, a quota, an I/O error) leaves the file as it was,
// while the lock still stands: with `before`, the bytes the range held, they are put back over the
// part that reached the file; without it, a write that lengthened the file is cut back to where
// it began (the part of a write inside the old end cannot be taken back without `before`).
// Records nothing as the last failure; the caller does, once it gives up.
Moved TransferOn(SharedStream* shared, int64_t offset, void* buffer, uint64_t bytes, bool reading,
                 const void* before = nullptr);

// Writes `bytes` at the end of the file as it is under the lock (see transfers.cpp); one that
// cannot complete is cut back to where it began.
Moved AppendOn(SharedStream* shared, const void* buffer, uint64_t bytes);

// True while a transfer of the calling thread is between its lock and its unlock. No code of the
// program runs there, so a call of the library that starts then comes from a signal handler that
// interrupted the transfer: it is refused (EDEADLK), since it would take or give back locks of
// the same open under the interrupted transfer's feet.
bool TransferUnderway();

// Records `moved`'s failure as the process's last, for the stream's path.
void RecordTransferFailure(SharedStream* shared, const Moved& moved, bool reading, int64_t offset,
                           int64_t length);

// Records, as the calling thread's last failure of `operation`, that a call was refused for a
// record number below 1 ("record 0: records count from 1", EINVAL); `path`: the object's name.
void RecordBadRecord(const char* operation, const char* path, LONG record);

// Moves `size` * `count` bytes between `buffer` and the stream's file at `offset`, under a lock of
// exactly those bytes (unless RecordHolds of this stream cover them), and leaves the stream's
// position just behind the bytes moved. The number of whole items moved.
ULONG TransferAt(FILE* stream, int64_t offset, void* buffer, ULONG size, ULONG count,
                 Transfer direction);

}  // namespace vx::detail

#endif  // VX_TRANSFERS_H_
