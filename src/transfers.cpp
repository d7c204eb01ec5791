// Locked transfers and record holds.
//
// Every transfer locks exactly the bytes it moves, from just before it until just after it,
// unless holds of its stream cover them (see streamhandle.h for how holds, lapses and reopenings
// fit together). docs/model/hold.pml is the record hold (RecordHold, the transfers inside it and
// the reopening that takes it along) as a SPIN model; scripts/model-check.sh checks it.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "failure.h"
#include "sharedfile_internal.h"
#include "streamhandle.h"

void (*VxWaitRoutine)(const char* path, LONG offset, LONG length) = nullptr;

namespace vx::detail {
namespace {

constinit uint64_t gHoldIds = 0;

bool Overlaps(const HeldBytes& hold, int64_t start, int64_t length) {
  return hold.start < start + length && start < hold.start + hold.length;
}

// Whether the locked holds of the stream together cover every byte of [start, start + length).
bool Covered(const SharedStream* shared, int64_t start, int64_t length) {
  if (shared == nullptr || shared->holds.empty()) return false;
  const int64_t end = start + length;
  int64_t position = start;
  while (position < end) {
    auto hold = std::find_if(shared->holds.begin(), shared->holds.end(), [&](const HeldBytes& h) {
      return h.locked && h.start <= position && position < h.start + h.length;
    });
    if (hold == shared->holds.end()) return false;
    position = hold->start + hold->length;
  }
  return true;
}

// Open-file-description locks of one open merge: unlocking a range drops every lock of that open
// inside it, a hold's included. So a lock taken for one transfer or one whole-file operation is
// released only where no locked hold of the stream covers it.
void UnlockOutsideHolds(const SharedStream* shared, const platform::OpenFile& file, int64_t start,
                        int64_t length) {
  if (shared == nullptr || shared->holds.empty()) {
    platform::Unlock(file, start, length);
    return;
  }
  std::vector<HeldBytes> holds;
  for (const HeldBytes& hold : shared->holds) {
    if (hold.locked) holds.push_back(hold);
  }
  std::sort(holds.begin(), holds.end(),
            [](const HeldBytes& a, const HeldBytes& b) { return a.start < b.start; });
  const int64_t end = start + length;
  int64_t position = start;
  for (const HeldBytes& hold : holds) {
    if (hold.start + hold.length <= position) continue;
    if (hold.start >= end) break;
    if (hold.start > position) platform::Unlock(file, position, hold.start - position);
    position = std::max(position, hold.start + hold.length);
  }
  if (position < end) platform::Unlock(file, position, end - position);
}

// [start, start + length) was read: the holds inside it hold what the file has again, whatever
// lapsed in an earlier reopening.
void NoteRead(SharedStream* shared, int64_t start, int64_t length) {
  for (HeldBytes& hold : shared->holds) {
    if (start <= hold.start && hold.start + hold.length <= start + length) hold.lapsed = false;
  }
}

}  // namespace

// A write over a hold that was lost, or that lapsed and was not read since, would overwrite what
// another node wrote meanwhile with a change made to the older record.
bool WriteRefused(const SharedStream* shared, int64_t start, int64_t length, Moved* moved) {
  for (const HeldBytes& hold : shared->holds) {
    if (!Overlaps(hold, start, length) || !(hold.lost || hold.lapsed)) continue;
    moved->refused = true;
    moved->kind = hold.lost ? FailureKind::kBusy : FailureKind::kFailed;
    moved->error = hold.lost ? 0 : ESTALE;
    return true;
  }
  return false;
}

namespace {

// A transfer on a stream the library did not open: a caller's own, whose descriptor is used as it
// is, with no holds.
Moved TransferOnForeign(FILE* stream, int64_t offset, void* buffer, uint64_t bytes, bool reading) {
  Moved moved;
  platform::OpenFile file;
  int fd = fileno(stream);
  if (fd < 0 || !platform::DescribeDescriptor(fd, &file) || (!reading && !file.writable)) {
    moved.kind = FailureKind::kFailed;
    moved.error = EBADF;
    return moved;
  }
  // A caller's own stream may hold output it has not written yet; it belongs before ours.
  fflush(stream);
  const int64_t length = static_cast<int64_t>(bytes);
  if (!LockRange(file, offset, length)) {
    moved.kind = FailureKind::kBusy;
    return moved;
  }
  errno = 0;
  int64_t got = reading ? platform::ReadAt(file.fd, buffer, bytes, offset)
                        : platform::WriteAt(file.fd, buffer, bytes, offset);
  const int error = errno;
  if (IsShare) platform::Unlock(file, offset, length);
  if (got < 0 || (!reading && static_cast<uint64_t>(got) < bytes)) {
    moved.kind = FailureKind::kFailed;
    moved.error = error != 0 ? error : EIO;
  } else if (static_cast<uint64_t>(got) < bytes) {
    moved.kind = FailureKind::kNoRecord;
  }
  if (got < 0) got = 0;
  moved.bytes = static_cast<uint64_t>(got);
  fseeko(stream, offset + got, SEEK_SET);
  return moved;
}

}  // namespace

void NoticeWait(const char* path, int64_t start, int64_t length) {
  if (VxWaitRoutine == nullptr) return;
  const int error = errno;  // the notice must not change what the wait reports
  VxWaitRoutine(path, static_cast<LONG>(start > INT32_MAX ? INT32_MAX : start),
                static_cast<LONG>(length > INT32_MAX ? INT32_MAX : length));
  errno = error;
}

bool LockRange(const platform::OpenFile& file, int64_t start, int64_t length, const char* path) {
  if (!IsShare || length == 0) return true;
  bool noticed = false;
  return WithRetries(
      [&] {
        if (platform::TryLock(file, start, length)) return true;
        if (!noticed) NoticeWait(path, start, length);
        noticed = true;
        return false;
      },
      [&](unsigned milliseconds) {
        return platform::WaitForLock(file, start, length, milliseconds);
      });
}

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

// Moves the bytes, under a lock of its own when `lock` is set (the caller has made sure nothing
// else needs one), and tells what came of it.
Moved Move(SharedStream* shared, int64_t offset, void* buffer, uint64_t bytes, bool reading,
           bool lock, const Undo& undo = {}) {
  Moved moved;
  const int64_t length = static_cast<int64_t>(bytes);
  if (lock && !LockRange(shared->file, offset, length, shared->path.c_str())) {
    moved.kind = FailureKind::kBusy;
    return moved;
  }
  // Checked under the lock: a restore renames the new file in place while it holds the old one's
  // every byte, so a node that gets the lock afterwards finds the old file without a name.
  if (platform::Unlinked(shared->file.fd)) {
    if (lock) UnlockOutsideHolds(shared, shared->file, offset, length);
    moved.kind = FailureKind::kFailed;
    moved.error = ENOENT;
    moved.unlinked = true;
    return moved;
  }
  errno = 0;
  int64_t got = reading ? platform::ReadAt(shared->file.fd, buffer, bytes, offset)
                        : platform::WriteAt(shared->file.fd, buffer, bytes, offset);
  const int error = errno;
  if (!reading && got != length) {
    TakeBack(shared, offset, got < 0 ? 0 : got, undo);
    got = -1;  // nothing of it stays
  }
  if (lock) UnlockOutsideHolds(shared, shared->file, offset, length);
  if (got < 0 || (!reading && static_cast<uint64_t>(got) < bytes)) {
    moved.kind = FailureKind::kFailed;  // the stream failed: an I/O error, a full disk
    moved.error = error != 0 ? error : EIO;
  } else if (static_cast<uint64_t>(got) < bytes) {
    moved.kind = FailureKind::kNoRecord;  // the file ends first
  }
  if (got < 0) got = 0;
  if (reading) NoteRead(shared, offset, got);
  moved.bytes = static_cast<uint64_t>(got);
  shared->position = offset + got;
  fseeko(shared->stream, offset + got, SEEK_SET);  // stdio's idea of the position, and its EOF
  return moved;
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

Moved TransferOn(SharedStream* shared, int64_t offset, void* buffer, uint64_t bytes, bool reading,
                 const void* before) {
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
  Moved moved = shared ? TransferOn(shared, offset, buffer, bytes, reading)
                       : TransferOnForeign(stream, offset, buffer, bytes, reading);
  if (moved.unlinked) {
    if (!FollowPath(shared, reading ? "read" : "write")) return 0;
    moved = TransferOn(shared, offset, buffer, bytes, reading);
  }
  RecordTransferFailure(shared, moved, reading, offset, static_cast<int64_t>(bytes));
  return static_cast<ULONG>(moved.bytes / size);
}

void ReleaseRange(FILE* stream, const platform::OpenFile& file, int64_t start, int64_t length) {
  UnlockOutsideHolds(stream ? FindStream(stream) : nullptr, file, start, length);
}

bool HoldsStand(const SharedStream* shared) {
  if (shared == nullptr || shared->forks != platform::ForkGeneration()) return false;
  return std::any_of(shared->holds.begin(), shared->holds.end(),
                     [](const HeldBytes& hold) { return hold.count > 0; });
}

void RecordBadRecord(const char* operation, const char* path, LONG record) {
  const std::string reason = "record " + std::to_string(record) + ": records count from 1";
  RecordPathRefusal(operation, path, EINVAL, reason.c_str());
}

uint64_t TakeHold(SharedStream* shared, int64_t start, int64_t length) {
  if (!EnsureOwnOpen(shared)) return 0;
  for (HeldBytes& hold : shared->holds) {
    if (hold.lost || !Overlaps(hold, start, length)) continue;
    if (hold.start == start && hold.length == length) {
      ++hold.count;  // a hold of a record held already shares its lock
      return hold.id;
    }
    // Only part of it held: locking it would merge with the held bytes, and unlocking it would
    // take them from the other hold.
    RecordPathRefusal("lock", shared->path.c_str(), EBUSY,
                      "overlaps a record held already on the object in part");
    return 0;
  }
  if (!LockRange(shared->file, start, length, shared->path.c_str())) {
    RecordPathFailure(FailureKind::kBusy, "lock", shared->path.c_str(), 0, start, length);
    return 0;
  }
  HeldBytes hold;
  hold.id = ++gHoldIds;
  hold.start = start;
  hold.length = length;
  hold.count = 1;
  hold.locked = IsShare != 0;
  shared->holds.push_back(hold);
  return hold.id;
}

HeldBytes* FindHold(SharedStream* shared, uint64_t id) {
  for (HeldBytes& hold : shared->holds) {
    if (hold.id == id) return &hold;
  }
  return nullptr;
}

void ReleaseHold(SharedStream* shared, uint64_t id) {
  auto mine = std::find_if(shared->holds.begin(), shared->holds.end(),
                           [&](const HeldBytes& hold) { return hold.id == id; });
  if (mine == shared->holds.end() || --mine->count > 0) return;
  const HeldBytes ended = *mine;
  shared->holds.erase(mine);
  if (ended.locked) UnlockOutsideHolds(shared, shared->file, ended.start, ended.length);
}

}  // namespace vx::detail

namespace vx {

namespace {
bool gWaitsEnded = false;
}  // namespace

void EndWaits(bool end) {
  gWaitsEnded = end;
}

bool WaitsEnded() {
  return gWaitsEnded;
}

RecordHold::RecordHold(detail::SharedStream*& handle, LONG record, size_t size) : handle_(&handle) {
  detail::SharedStream* shared = handle;
  if (shared == nullptr) {
    detail::RecordRefusal("lock", nullptr, EBADF, detail::kObjectClosed);
    return;
  }
  if (record < 1) {
    detail::RecordBadRecord("lock", shared->path.c_str(), record);
    return;
  }
  if (!detail::EnsureOwnOpen(shared)) return;
  serial_ = shared->serial;
  entry_ = detail::TakeHold(shared, static_cast<int64_t>(record - 1) * static_cast<int64_t>(size),
                            static_cast<int64_t>(size));
}

RecordHold::~RecordHold() {
  Release();
}

RecordHold::RecordHold(RecordHold&& other) noexcept
    : handle_(other.handle_), serial_(other.serial_), entry_(other.entry_) {
  other.entry_ = 0;
}

RecordHold& RecordHold::operator=(RecordHold&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    serial_ = other.serial_;
    entry_ = other.entry_;
    other.entry_ = 0;
  }
  return *this;
}

detail::HeldBytes* RecordHold::Entry() const {
  // The object closed, opened again, or inherited from the parent of a fork: its stream now is
  // not the one this hold was taken on, and the hold holds nothing.
  if (entry_ == 0 || handle_ == nullptr || *handle_ == nullptr) return nullptr;
  detail::SharedStream* shared = *handle_;
  if (shared->serial != serial_ || shared->forks != platform::ForkGeneration()) return nullptr;
  return detail::FindHold(shared, entry_);
}

bool RecordHold::Acquired() const {
  const detail::HeldBytes* hold = Entry();
  return hold != nullptr && !hold->lost;
}

bool RecordHold::BeginUpdate() {
  detail::HeldBytes* hold = Entry();
  if (hold == nullptr || hold->lost) return false;  // the refusal of the hold is recorded
  if (hold->updating) {
    detail::RecordPathRefusal("update", (*handle_)->path.c_str(), EBUSY,
                              "an Update of the record already runs on the object");
    return false;
  }
  hold->updating = true;
  return true;
}

void RecordHold::EndUpdate() {
  if (detail::HeldBytes* hold = Entry()) hold->updating = false;
}

void RecordHold::Release() {
  if (Entry() != nullptr) detail::ReleaseHold(*handle_, entry_);
  entry_ = 0;
}

}  // namespace vx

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
