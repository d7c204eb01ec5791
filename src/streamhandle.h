// The stream record behind every stream fsopen opens, and behind every DATAFILE<T>.
//
// A DATAFILE finds its record once, when it opens, and keeps a pointer to it; every operation of
// the object works on that record directly. A caller's fsread or fswrite on a library stream finds
// the record from the FILE* (streams.cpp).
//
// The design of holds, lapses and reopening, which docs/model/hold.pml follows:
//
//  - A hold is an entry in the record's `holds`: a byte range, how many RecordHolds stand on it
//    (`count`), and whether its lock is had. Holds of one record by one object share one entry, so
//    they may end in any order: the lock goes only when the last of them ends (ReleaseHold).
//  - An entry is marked `lapsed` when its lock had to be taken again after a real reopening
//    (Reopen): what the holder read before may have been changed by another node meanwhile, so
//    every write over the entry is refused until its bytes are read again (any read that covers
//    them, NoteRead). An entry whose lock could not be taken again is `lost`: from then on every
//    write over it is refused and its RecordHolds say Acquired() false; a new hold of the same
//    record makes a new entry.
//  - A reopening is real only where it can help: the stream failed (an I/O error), or the path
//    now names another file than the one open (a restore renamed over it). A record past the end
//    of the file or a lock another node kept is tried again on the same stream, with no lapse.
//  - A RecordHold names its record by `serial`, which no other open of the process ever has, and
//    its entry by `id`: after Close, another Open, or in a child made by fork(), the hold finds
//    neither and holds nothing.
//  - After fork() the child shares the parent's open file description, and with it the parent's
//    locks: unlocking there would release the parent's holds, and a descriptor of it left open
//    there would keep them alive after the parent's close, exit or death. So the child closes its
//    copies of the parent's descriptors at the fork itself, and a stream used in the child is
//    first opened anew there (EnsureOwnOpen), its old entries dropped and never unlocked.
#ifndef VX_STREAMHANDLE_H_
#define VX_STREAMHANDLE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/stream.h"
#include "vxapi/failure.h"
#include "vxapi/types.h"

namespace vx::detail {

struct HeldBytes {
  uint64_t id = 0;  // names the entry for the RecordHolds that stand on it
  int64_t start = 0;
  int64_t length = 0;
  int count = 0;          // RecordHolds standing on it
  bool locked = false;    // the lock is this entry's to release
  bool lapsed = false;    // taken again after a reopening; not read since
  bool lost = false;      // could not be taken again: nothing is held
  bool updating = false;  // an Update of the owner works inside it
};

struct SharedStream final : platform::StreamDevice {
  int64_t Read(char* buffer, size_t size) override;
  int64_t Write(const char* buffer, size_t size) override;
  int64_t Seek(int64_t offset, int whence) override;
  void Closed() override;

  platform::OpenFile file;
  std::string path;           // as the opener gave it
  std::string hostPath;       // what `path` resolved to, once a failure needed it; "" before
  platform::OpenMode reopen;  // how to open it again (never emptying it)
  uint64_t serial = 0;        // this open's own number in the process
  uint64_t forks = 0;         // platform::ForkGeneration() when this process opened it
  int64_t position = 0;
  bool canRead = false;
  bool canWrite = false;
  bool append = false;
  bool knowId = false;  // `id` has been asked for
  platform::FileId id;  // the file open on `file`
  FILE* stream = nullptr;
  SHORT* ownerFlag = nullptr;  // the OpenCloseFlag of the object owning the stream
  SharedStream** ownerHandle = nullptr;
  std::vector<HeldBytes> holds;
  SharedStream* next = nullptr;
  SharedStream* previous = nullptr;
};

// The record of a library stream; null for a stream the library did not open.
SharedStream* FindStream(FILE* stream);

// Opens a stream as OpenStream does (sharedfile_internal.h) and gives its record; null, with
// errno and the last failure set, when it cannot be opened.
SharedStream* OpenShared(const char* path, const platform::OpenMode& open, const char* mode);

// False when the stream was opened by the parent of this process (a child made by fork()) and
// could not be opened anew here; the stream's holds are then lost. True, at the cost of a
// comparison, otherwise.
bool EnsureOwnOpen(SharedStream* shared);

// Opens the stream's path again in place: same FILE*, same position, a new descriptor. The old
// descriptor is closed first (its locks lapse), then every entry's lock is taken again: the ones
// had are marked lapsed, the others lost. False, with the old descriptor still in place and the
// failure recorded, when the file cannot be opened; a stream that denies write has given up its
// old descriptor first (it would refuse the new open) and is then left with none.
bool Reopen(SharedStream* shared);

// After a transfer found the open file without a name (Moved::unlinked): when the path names a
// file (a restore put one there), the stream is opened on it in place (Reopen) and true; when it
// names none (the file was deleted), false with that recorded as the last failure of
// `operation`, and nothing is created.
bool FollowPath(SharedStream* shared, const char* operation);

// Whether the stream's path now names a file other than the one open (or none at all).
bool PathNamesAnotherFile(SharedStream* shared);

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

// Whether a write of [start, start + length) would fall inside a hold that was lost, or taken
// again after a reopening and not read since; fills in `moved` with the refusal when so.
bool WriteRefused(const SharedStream* shared, int64_t start, int64_t length, Moved* moved);

// Writes `bytes` at the end of the file as it is under the lock (see transfers.cpp); one that
// cannot complete is cut back to where it began.
Moved AppendOn(SharedStream* shared, const void* buffer, uint64_t bytes);

// Records `moved`'s failure as the process's last, for the stream's path.
void RecordTransferFailure(SharedStream* shared, const Moved& moved, bool reading, int64_t offset,
                           int64_t length);

// Whether a RecordHold taken in this process stands on the stream (a child's copy of its parent's
// holds does not count).
bool HoldsStand(const SharedStream* shared);

// Records, as the calling thread's last failure of `operation`, that a call was refused for a
// record number below 1 ("record 0: records count from 1", EINVAL); `path`: the object's name.
void RecordBadRecord(const char* operation, const char* path, LONG record);

// The library's words for the refusals of a call on an object, as Failure::reason gives them.
inline constexpr const char* kObjectClosed = "the object is not open";
inline constexpr const char* kHoldStands =
    "a record hold of the object stands: end it before closing or opening the object again";

// Takes a hold of [start, start + length): a share of an entry that holds exactly that range
// already, or a new entry whose lock is taken (with the retries, when IsShare is 1). The entry's
// id, or 0 when the hold could not be had (the lock was refused, or the range overlaps a held
// one in part).
uint64_t TakeHold(SharedStream* shared, int64_t start, int64_t length);
// Ends one hold of entry `id`; the last one to end releases the lock.
void ReleaseHold(SharedStream* shared, uint64_t id);
// The entry `id`, or null.
HeldBytes* FindHold(SharedStream* shared, uint64_t id);

}  // namespace vx::detail

#endif  // VX_STREAMHANDLE_H_
