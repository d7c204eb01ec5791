// The record-size-independent core of DATAFILE<T>.
//
// The object's stream record (streamhandle.h) is found once, at Open, and kept in the object;
// every operation below works on it. Closing the stream, by whoever closes it, empties both the
// object's OpenCloseFlag and that pointer.
#include <cerrno>
#include <cstring>
#include <string>

#include "ascii.h"
#include "failure.h"
#include "holds.h"
#include "paths.h"
#include "platform/platform.h"
#include "recordfile.h"
#include "streams.h"
#include "transfers.h"
#include "vxapi.h"

namespace vx::detail {
namespace {

// Read and Write try a failed transfer this many times more before they give up: enough to get
// past a stream that went bad or a file replaced under its path, without multiplying the lock
// waits of a record another node holds.
constexpr int kReopenings = 1;

// Append measures the file again under its hold and moves on when another node appended first;
// each such round means another node's record was added, so this bound is met only by a file
// that grows without end.
constexpr int kAppendRounds = 10000;

// Stores the upper-cased name in FileName; false, with FileName emptied, when it does not fit.
bool StoreName(RecordFile file, const char* name, std::string* upper) {
  *upper = name;  // a copy: `name` may be FileName itself
  for (char& c : *upper) c = ascii::ToUpper(c);
  if (upper->size() > kMaxPath) {
    file.FileName[0] = '\0';
    return false;
  }
  std::memcpy(file.FileName, upper->c_str(), upper->size() + 1);
  return true;
}

void Adopt(RecordFile file, SharedStream* shared) {
  file.File = shared->stream;
  file.Handle = shared;
  file.OpenCloseFlag = 1;
  shared->ownerFlag = &file.OpenCloseFlag;
  shared->ownerHandle = &file.Handle;
}

// Records that `operation` was called on a closed object, naming the file it was last open on.
void RefuseClosed(RecordFile file, const char* operation) {
  RecordPathRefusal(operation, file.FileName[0] != '\0' ? file.FileName : nullptr, EBADF,
                    kObjectClosed);
}

// Refuses to close or open again an object on which a RecordHold stands, recording why: the
// hold would end with the stream, and the door's writes after it would no longer be one step with
// its read.
bool RefusedUnderHold(RecordFile file, const char* operation) {
  if (!file.OpenCloseFlag || !HoldsStand(file.Handle)) return false;
  RecordPathRefusal(operation, file.Handle->path.c_str(), EBUSY, kHoldStands);
  return true;
}

// The whole records of the open file; -1 when it cannot be measured.
int64_t Records(SharedStream* shared, ULONG size) {
  if (!EnsureOwnOpen(shared)) return -1;
  const int64_t bytes = platform::SizeOfOpened(shared->file.fd);
  return bytes < 0 ? -1 : bytes / size;
}

}  // namespace

void RecordFileOpen(RecordFile file, const char* name) {
  if (RefusedUnderHold(file, "open")) {
    VxErrorRoutine("Unable to open: %s", name);
    return;
  }
  if (file.OpenCloseFlag) RecordFileClose(file);

  std::string upper;
  if (!StoreName(file, name, &upper)) {
    // Cutting the path to fit would name another file: refuse it, naming all of it.
    RecordFailure(FailureKind::kFailed, "open", upper.c_str(), ENAMETOOLONG);
    VxErrorRoutine("Unable to open: %s", upper.c_str());
    return;
  }

  platform::OpenMode existing;
  existing.write = true;
  SharedStream* shared = OpenShared(file.FileName, existing, "r+b");
  if (shared == nullptr && errno == ENOENT) {
    // Create without emptying: another node may have created the file since the first attempt.
    platform::OpenMode create = existing;
    create.create = true;
    shared = OpenShared(file.FileName, create, "w+b");
  }
  if (shared == nullptr) {
    VxErrorRoutine("Unable to open: %s", file.FileName);
    return;
  }
  shared->reopen.create = true;  // a reopening creates the file when it has vanished
  Adopt(file, shared);
}

namespace {

// Opens an existing record file with `mode` (the stream's mode text `text`) and never creates it,
// empties it or calls VxErrorRoutine: the opens of the programs that look at a board or mend it.
bool OpenExisting(RecordFile file, const char* name, const platform::OpenMode& mode,
                  const char* text) {
  if (RefusedUnderHold(file, "open")) {
    errno = EBUSY;
    return false;
  }
  if (file.OpenCloseFlag) RecordFileClose(file);
  std::string upper;
  if (!StoreName(file, name, &upper)) {
    errno = ENAMETOOLONG;
    RecordFailure(FailureKind::kFailed, "open", upper.c_str(), ENAMETOOLONG);
    return false;
  }
  SharedStream* shared = OpenShared(file.FileName, mode, text);
  if (shared == nullptr) return false;
  Adopt(file, shared);
  return true;
}

}  // namespace

bool RecordFileOpenReadOnly(RecordFile file, const char* name) {
  return OpenExisting(file, name, platform::OpenMode{}, "rb");
}

bool RecordFileOpenDenyWrite(RecordFile file, const char* name) {
  platform::OpenMode mode;
  mode.write = true;
  mode.denyWrite = true;
  return OpenExisting(file, name, mode, "r+b");
}

void RecordFileCloseUnheld(RecordFile file) {
  if (!RefusedUnderHold(file, "close")) RecordFileClose(file);
}

void RecordHoldEnded(RecordFile file) {
  if (!file.OpenCloseFlag || file.Handle == nullptr) {
    RefuseClosed(file, "update");
    return;
  }
  RecordPathFailure(FailureKind::kBusy, "update", file.Handle->path.c_str(), 0);
}

void RecordFileClose(RecordFile file) {
  if (!file.OpenCloseFlag) return;
  file.OpenCloseFlag = 0;
  fclose(file.File);  // the stream's Closed empties Handle
  file.Handle = nullptr;
}

bool RecordFileTransfer(RecordFile file, LONG record, void* data, ULONG size, Transfer direction,
                        const void* before) {
  SharedStream* shared = file.Handle;
  const bool reading = direction == Transfer::kRead;
  if (!file.OpenCloseFlag || shared == nullptr) {
    RefuseClosed(file, reading ? "read" : "write");
    return false;
  }
  if (record < 1) {
    RecordBadRecord(reading ? "read" : "write", shared->path.c_str(), record);
    return false;
  }
  const int64_t offset = static_cast<int64_t>(record - 1) * size;
  Moved first;  // the failure before the retry
  bool reopened = false;
  for (int tried = 0;; ++tried) {
    const Moved moved = TransferOn(shared, offset, data, size, reading, before);
    if (moved.kind == FailureKind::kNone) return true;
    if (moved.refused || tried == kReopenings) {
      // A write refused because this call's own reopening, after the stream failed, had to take
      // its hold again: that failure (a full disk, say) is the one to tell.
      const bool told = reopened && moved.refused && first.kind == FailureKind::kFailed;
      RecordTransferFailure(shared, told ? first : moved, reading, offset, size);
      return false;
    }
    first = moved;
    // The retry of a failed transfer. Where the stream is sound and the path still names the
    // file open on it (a record past the end, a lock another node kept), it is made on the same
    // stream: nothing is closed and no hold lapses. A stream that failed, or a path that now
    // names another file (a restore renamed over the old one), is opened again first, and the
    // holds taken again on it (Reopen).
    if (moved.kind != FailureKind::kFailed && !PathNamesAnotherFile(shared)) continue;
    if (moved.unlinked && platform::Lookup(shared->path.c_str()) == platform::Status::kMissing) {
      // Deleted from under the node: nothing to follow, and nothing is created in its place.
      FollowPath(shared, reading ? "read" : "write");
      return false;
    }
    if (!Reopen(shared)) {
      // As a failed Open: the object is closed, and a file that Open could neither open nor
      // create is reported (the opens of an existing file, read-only or deny write, never are).
      const bool reported = shared->reopen.create;
      RecordFileClose(file);
      if (reported) VxErrorRoutine("Unable to open: %s", file.FileName);
      return false;
    }
    reopened = true;
  }
}

LONG RecordFileCount(RecordFile file, ULONG size) {
  if (!file.OpenCloseFlag || file.Handle == nullptr) return 0;
  const int64_t records = Records(file.Handle, size);
  if (records < 0) return -1;
  return records > INT32_MAX ? INT32_MAX : static_cast<LONG>(records);
}

LONG RecordFileLength(RecordFile file, ULONG size) {
  const LONG records = RecordFileCount(file, size);
  return records < 0 ? 0 : records;
}

LONG RecordFileAppend(RecordFile file, const void* data, ULONG size) {
  SharedStream* shared = file.Handle;
  if (!file.OpenCloseFlag || shared == nullptr) {
    RefuseClosed(file, "write");
    return 0;
  }
  if (!shared->canWrite) {
    Moved refused;
    refused.kind = FailureKind::kFailed;
    refused.error = EBADF;
    RecordTransferFailure(shared, refused, false, -1, 0);
    return 0;
  }
  for (int round = 0; round < kAppendRounds; ++round) {
    const int64_t records = Records(shared, size);
    if (records < 0 || records >= INT32_MAX) {
      RecordPathFailure(FailureKind::kFailed, "write", shared->path.c_str(),
                        records < 0 ? errno : EFBIG);
      return 0;
    }
    const int64_t offset = records * size;
    const uint64_t id = TakeHold(shared, offset, size);
    // Refused: a lock not had (TakeHold recorded it as kBusy), or an open made anew after fork
    // that failed (recorded too); a partial overlap cannot arise between records of one size.
    if (id == 0) return 0;
    // Another node may have appended between the measure and the hold: its record is past the
    // one held now, and this one is no longer the first past the end.
    Moved moved;
    const bool last = Records(shared, size) == records;
    if (last) moved = TransferOn(shared, offset, const_cast<void*>(data), size, false);
    ReleaseHold(shared, id);
    // A restore put another file in place: the record belongs at that file's end.
    if (moved.unlinked) {
      if (!FollowPath(shared, "write")) return 0;
      continue;
    }
    if (!last) continue;
    if (moved.kind != FailureKind::kNone) {
      RecordTransferFailure(shared, moved, false, offset, size);
      return 0;
    }
    return static_cast<LONG>(records + 1);
  }
  RecordPathFailure(FailureKind::kBusy, "write", shared->path.c_str(), 0);
  return 0;
}

}  // namespace vx::detail
