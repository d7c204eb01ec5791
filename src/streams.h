// The library's streams (streams.cpp): opening, finding and closing the streams fsopen and every
// DATAFILE<T> use, and opening one again in place. The stream record itself is streamhandle.h.
#ifndef VX_STREAMS_H_
#define VX_STREAMS_H_

#include <cstdio>

#include "platform/platform.h"
#include "streamhandle.h"
#include "vxapi.h"

namespace vx::detail {

// The path a library stream was opened with, or null for a stream the library did not open.
const char* StreamPath(FILE* stream);

// Opens a stream like fsopen but with an explicit OpenMode; `mode` is the standard mode text the
// stream is given. Used where a missing file must be created without emptying one that another
// node created in the meantime.
FILE* OpenStream(const char* path, const platform::OpenMode& open, const char* mode);

// The descriptor behind a stream, whether the library opened it or not; false when it has none
// (or when a stream the parent of a fork opened cannot be opened anew in this child).
bool StreamDescriptor(FILE* stream, platform::OpenFile* file);

// Tells the library that `openCloseFlag` belongs to the owner of `stream`: when the stream is
// closed by anyone (the exit hook, a caller's fclose), the flag drops to 0, so the owner never
// closes it a second time.
void AdoptStream(FILE* stream, SHORT* openCloseFlag);

// Whether a RecordHold of this process stands on any of the library's streams.
bool AnyHoldStands();

// Closes every stream fsopen opened that is still open, each exactly once.
void CloseAllStreams();

// The record of a library stream; null for a stream the library did not open.
SharedStream* FindStream(FILE* stream);

// Opens a stream as OpenStream does and gives its record; null, with errno and the last failure
// set, when it cannot be opened.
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

}  // namespace vx::detail

#endif  // VX_STREAMS_H_
