// Locked transfers.
//
// Every transfer locks exactly the bytes it moves, from just before it until just after it,
// unless holds of its stream cover them (holds.cpp; see streamhandle.h for how holds, lapses and
// reopenings fit together).
#include "transfers.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "failure.h"
#include "holds.h"
#include "platform/platform.h"
#include "streams.h"
#include "vxapi.h"
#include "waits.h"

namespace vx::detail {

namespace {

// How a write that could not complete is taken back (see TransferOn).
struct Undo {
  const void* before = nullptr;  // the bytes the range held; null: none known
  int64_t end = -1;              // the end of the file before the write, when measured; -1: not
};

// Takes back the part of a failed write at `offset` that reached the file (`put` bytes), while
// its lock still stands; errno is kept.
void TakeBack(SharedStream* shared, int64_t offset, int64_t put, const Undo& undo) {
  const int error = errno;
  if (undo.end >= 0) {
    platform::CutTo(shared->file.fd, undo.end);
  } else if (put > 0 && undo.before != nullptr) {
    // The bytes that were written went into space the file had: putting the old ones back fits.
    platform::WriteAt(shared->file.fd, undo.before, static_cast<uint64_t>(put), offset);
  } else if (put > 0 && platform::SizeOfOpened(shared->file.fd) == offset + put) {
    // The write made the end of the file: what lies from `offset` on is the failed write's.
    platform::CutTo(shared->file.fd, offset);
  }
  errno = error;
}

thread_local int tUnderway = 0;

// Marks the calling thread's transfer as underway for as long as it stands.
struct Underway {
  Underway() { ++tUnderway; }
  ~Underway() { --tUnderway; }
  Underway(const Underway&) = delete;
  Underway& operator=(const Underway&) = delete;
};

// What a call that a signal handler made in the middle of a transfer comes to.
Moved RefusedInHandler() {
  Moved moved;
  moved.kind = FailureKind::kFailed;
  moved.error = EDEADLK;
  moved.refused = true;  // trying again, or reopening, would only do the same harm
  return moved;
}

// Moves the bytes between `buffer` and the file open on `file`, under a lock of its own when
// `lock` is set (the caller has made sure nothing else needs one), and tells what came of it;
// `stream` is left just behind the bytes moved. For a library stream (`shared`) the open file is
// first checked to still have a name, a failed write is taken back, and the holds are kept
// standing; a caller's own stream (`shared` null) has neither holds nor a name the library knows.
Moved Move(SharedStream* shared, FILE* stream, const platform::OpenFile& file, int64_t offset,
           void* buffer, uint64_t bytes, bool reading, bool lock, const Undo& undo = {}) {
  Moved moved;
  const int64_t length = static_cast<int64_t>(bytes);
  if (lock && !LockRange(file, offset, length, shared ? shared->path.c_str() : nullptr)) {
    moved.kind = FailureKind::kBusy;
    return moved;
  }
  const Underway underway;
  // Checked under the lock: a restore renames the new file in place while it holds the old one's
  // every byte, so a node that gets the lock afterwards finds the old file without a name.
  if (shared != nullptr && platform::Unlinked(file.fd)) {
    if (lock) UnlockOutsideHolds(shared, file, offset, length);
    moved.kind = FailureKind::kFailed;
    moved.error = ENOENT;
    moved.unlinked = true;
    return moved;
  }
  errno = 0;
  int64_t got = reading ? platform::ReadAt(file.fd, buffer, bytes, offset)
                        : platform::WriteAt(file.fd, buffer, bytes, offset);
  const int error = errno;
  if (shared != nullptr && !reading && got != length) {
    TakeBack(shared, offset, got < 0 ? 0 : got, undo);
    got = -1;  // nothing of it stays
  }
  if (lock) UnlockOutsideHolds(shared, file, offset, length);
  if (got < 0 || (!reading && static_cast<uint64_t>(got) < bytes)) {
    moved.kind = FailureKind::kFailed;  // the stream failed: an I/O error, a full disk
    moved.error = error != 0 ? error : EIO;
  } else if (static_cast<uint64_t>(got) < bytes) {
    moved.kind = FailureKind::kNoRecord;  // the file ends first
  }
  if (got < 0) got = 0;
  moved.bytes = static_cast<uint64_t>(got);
  if (shared != nullptr) {
    if (reading) NoteRead(shared, offset, got);
    shared->position = offset + got;
  }
  fseeko(stream, offset + got, SEEK_SET);  // stdio's idea of the position, and its EOF
  return moved;
}

// Moves the bytes of a library stream (see Move).
Moved Move(SharedStream* shared, int64_t offset, void* buffer, uint64_t bytes, bool reading,
           bool lock, const Undo& undo = {}) {
  return Move(shared, shared->stream, shared->file, offset, buffer, bytes, reading, lock, undo);
}

// A transfer on a stream the library did not open: a caller's own, whose descriptor is used as it
// is, with no holds.
Moved TransferOnForeign(FILE* stream, int64_t offset, void* buffer, uint64_t bytes, bool reading) {
  platform::OpenFile file;
  int fd = fileno(stream);
  if (fd < 0 || !platform::DescribeDescriptor(fd, &file) || (!reading && !file.writable)) {
    Moved moved;
    moved.kind = FailureKind::kFailed;
    moved.error = EBADF;
    return moved;
  }
  // A caller's own stream may hold output it has not written yet; it belongs before ours.
  fflush(stream);
  return Move(nullptr, stream, file, offset, buffer, bytes, reading, IsShare != 0);
}

// Whether a transfer may go ahead on the stream at all; fills in `moved` when not.
bool MayTransfer(SharedStream* shared, int64_t offset, int64_t length, bool reading, Moved* moved) {
  if (!EnsureOwnOpen(shared)) {
    moved->kind = FailureKind::kFailed;
    moved->error = errno;
    return false;
  }
  if (reading ? !shared->canRead : !shared->canWrite) {
    moved->kind = FailureKind::kFailed;
    moved->error = EBADF;
    moved->refused = true;  // a stream opened for reading only stays so: nothing to try again
    return false;
  }
  return reading || !WriteRefused(shared, offset, length, moved);
}

}  // namespace

bool TransferUnderway() {
  return tUnderway > 0;
}

Moved TransferOn(SharedStream* shared, int64_t offset, void* buffer, uint64_t bytes, bool reading,
                 const void* before) {
  if (TransferUnderway()) return RefusedInHandler();
  Moved moved;
  const int64_t length = static_cast<int64_t>(bytes);
  if (!MayTransfer(shared, offset, length, reading, &moved)) return moved;
  Undo undo;
  undo.before = before;
  return Move(shared, offset, buffer, bytes, reading, IsShare && !Covered(shared, offset, length),
              undo);
}

// Appends at the end of the file as it is under the lock: the end is measured, the bytes from
// there locked, and the end measured again; when another node appended in between, the lock moves
// on to the new end. The lock covers every byte written, so two appenders never write over each
// other, and a whole-file operation of another node waits for the append or the append for it.
Moved AppendOn(SharedStream* shared, const void* buffer, uint64_t bytes) {
  if (TransferUnderway()) return RefusedInHandler();
  Moved moved;
  const int64_t length = static_cast<int64_t>(bytes);
  void* data = const_cast<void*>(buffer);
  if (!EnsureOwnOpen(shared)) {
    moved.kind = FailureKind::kFailed;
    moved.error = errno;
    return moved;
  }
  for (;;) {
    const int64_t end = platform::SizeOfOpened(shared->file.fd);
    if (end < 0) {
      moved.kind = FailureKind::kFailed;
      moved.error = errno;
      return moved;
    }
    moved.at = end;
    if (!MayTransfer(shared, end, length, false, &moved)) return moved;
    Undo undo;
    undo.end = end;
    if (!IsShare || Covered(shared, end, length)) {
      moved = Move(shared, end, data, bytes, false, false, undo);
      moved.at = end;
      return moved;
    }
    if (!LockRange(shared->file, end, length, shared->path.c_str())) {
      moved.kind = FailureKind::kBusy;
      return moved;
    }
    if (platform::SizeOfOpened(shared->file.fd) == end) {
      moved = Move(shared, end, data, bytes, false, false, undo);
      moved.at = end;
      UnlockOutsideHolds(shared, shared->file, end, length);
      return moved;
    }
    UnlockOutsideHolds(shared, shared->file, end, length);
  }
}

void RecordTransferFailure(SharedStream* shared, const Moved& moved, bool reading, int64_t offset,
                           int64_t length) {
  if (moved.kind == FailureKind::kNone) return;
  const char* operation = reading ? "read" : "write";
  if (shared == nullptr) {
    RecordFailure(moved.kind, operation, nullptr, moved.error, offset, length);
    return;
  }
  // The host path is resolved once per open: a door that looks for records past the end again
  // and again pays for it once.
  if (shared->hostPath.empty()) {
    const int error = errno;
    std::string host;
    const bool resolved =
        platform::ResolvePath(shared->path.c_str(), false, &host) == platform::Status::kOk;
    errno = error;
    if (!resolved) {
      RecordPathFailure(moved.kind, operation, shared->path.c_str(), moved.error, offset, length);
      return;
    }
    shared->hostPath = host;
  }
  RecordFailure(moved.kind, operation, shared->hostPath.c_str(), moved.error, offset, length);
}

ULONG TransferAt(FILE* stream, int64_t offset, void* buffer, ULONG size, ULONG count,
                 Transfer direction) {
  const uint64_t bytes = static_cast<uint64_t>(size) * count;
  if (stream == nullptr || bytes == 0) return 0;
  const bool reading = direction == Transfer::kRead;
  SharedStream* shared = FindStream(stream);
  Moved moved = TransferUnderway() ? RefusedInHandler()
                : shared           ? TransferOn(shared, offset, buffer, bytes, reading)
                                   : TransferOnForeign(stream, offset, buffer, bytes, reading);
  if (moved.unlinked) {
    if (!FollowPath(shared, reading ? "read" : "write")) return 0;
    moved = TransferOn(shared, offset, buffer, bytes, reading);
  }
  RecordTransferFailure(shared, moved, reading, offset, static_cast<int64_t>(bytes));
  return static_cast<ULONG>(moved.bytes / size);
}

void RecordBadRecord(const char* operation, const char* path, LONG record) {
  const std::string reason = "record " + std::to_string(record) + ": records count from 1";
  RecordPathRefusal(operation, path, EINVAL, reason.c_str());
}

}  // namespace vx::detail
