// Record holds (holds.cpp): the entries of a stream's `holds` (streamhandle.h says how holds,
// lapses and reopenings fit together), and the unlocking that leaves them standing.
#ifndef VX_HOLDS_H_
#define VX_HOLDS_H_

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "streamhandle.h"

namespace vx::detail {

struct Moved;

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

// Whether a RecordHold taken in this process stands on the stream (a child's copy of its parent's
// holds does not count).
bool HoldsStand(const SharedStream* shared);

// Whether the locked holds of the stream together cover every byte of [start, start + length).
bool Covered(const SharedStream* shared, int64_t start, int64_t length);

// Whether a write of [start, start + length) would fall inside a hold that was lost, or taken
// again after a reopening and not read since; fills in `moved` with the refusal when so.
bool WriteRefused(const SharedStream* shared, int64_t start, int64_t length, Moved* moved);

// [start, start + length) was read: the holds inside it hold what the file has again, whatever
// lapsed in an earlier reopening.
void NoteRead(SharedStream* shared, int64_t start, int64_t length);

// Unlocks [start, start + length) of the file where no locked hold of `shared` (null: none)
// covers it.
void UnlockOutsideHolds(const SharedStream* shared, const platform::OpenFile& file, int64_t start,
                        int64_t length);

// Unlocks [start, start + length) of the stream's file where no RecordHold of the stream holds it.
// `stream` may be a caller's own stream (then the whole range is unlocked).
void ReleaseRange(FILE* stream, const platform::OpenFile& file, int64_t start, int64_t length);

}  // namespace vx::detail

#endif  // VX_HOLDS_H_
