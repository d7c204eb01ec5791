// How far the board's files and counts can reach, in one place. Each limit comes from the width of
// a field the board's programs store or pass (16 bits, mostly); a file or a count beyond it cannot
// be addressed, and the library and the tools stop there and say so. The index geometry is
// vxapi/userindex.h (vx::index::kSlots), the length of a path VX_MAX_PATH (vxapi/sharedfile.h).
#ifndef VXAPI_LIMITS_H_
#define VXAPI_LIMITS_H_

#include "vxapi/types.h"

namespace vx::limits {

// User record numbers are 16 bits wide and 65535 means none: the indexes cannot name a user record
// beyond this one.
inline constexpr LONG kMostUsers = 65534;
// The largest user record number 16 bits hold: USERS.SPM's and USERS.SPF's blocks past it would
// be the first users' again.
inline constexpr LONG kMostUserRecord = 65535;
// Areas, nodes and the headers of an area are counted in 16 bits (a SHORT): VxNumberOfMessageAreas,
// TotalNodes, the record numbers a header lookup gives.
inline constexpr LONG kMostAreas = 32767;
inline constexpr LONG kMostNodes = 32767;
inline constexpr LONG kMostHeaders = 32767;
// A user's waiting-message counter (WaitingMessageCounter) is a SHORT that never goes below 0.
inline constexpr LONG kMostWaiting = 32767;

}  // namespace vx::limits

#endif  // VXAPI_LIMITS_H_
