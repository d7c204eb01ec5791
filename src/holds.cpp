// Record holds: the entries of a stream's `holds`, taken and ended by RecordHold, and the unlocking
// that leaves them standing (see streamhandle.h for how holds, lapses and reopenings fit together).
// docs/model/hold.pml is the record hold (RecordHold, the transfers inside it and the reopening
// that takes it along) as a SPIN model; scripts/model-check.sh checks it.
#include "holds.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "failure.h"
#include "globals.h"
#include "platform/platform.h"
#include "streams.h"
#include "transfers.h"
#include "vxapi.h"
#include "waits.h"

namespace vx::detail {
namespace {

bool Overlaps(const HeldBytes& hold, int64_t start, int64_t length) {
  return hold.start < start + length && start < hold.start + hold.length;
}

}  // namespace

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

void ReleaseRange(FILE* stream, const platform::OpenFile& file, int64_t start, int64_t length) {
  UnlockOutsideHolds(stream ? FindStream(stream) : nullptr, file, start, length);
}

bool HoldsStand(const SharedStream* shared) {
  if (shared == nullptr || shared->forks != platform::ForkGeneration()) return false;
  return std::any_of(shared->holds.begin(), shared->holds.end(),
                     [](const HeldBytes& hold) { return hold.count > 0; });
}

uint64_t TakeHold(SharedStream* shared, int64_t start, int64_t length) {
  if (TransferUnderway()) {
    // A signal handler's hold: its lock would merge with the interrupted transfer's, and its
    // release would take that away.
    RecordPathRefusal("lock", shared->path.c_str(), EDEADLK,
                      "called from a signal handler in the middle of a transfer");
    return 0;
  }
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
  hold.id = ++gProcess.holdIds;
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
