// The stream record behind every stream fsopen opens, and behind every DATAFILE<T>; the calls on
// it are streams.h (opening, reopening), transfers.h (moving bytes) and holds.h (record holds).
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
#include "vxapi.h"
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

}  // namespace vx::detail

#endif  // VX_STREAMHANDLE_H_
