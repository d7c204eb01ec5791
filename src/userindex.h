// The shape of the user indexes, MWORK\USERS.IDX and MWORK\ALIAS.IDX, shared by the name hash
// and the index walks.
#ifndef VX_USERINDEX_H_
#define VX_USERINDEX_H_

#include "vxapi/types.h"

namespace vx::detail {

// The slots of each index, the largest prime below 65536. The name hash is taken modulo it, and a
// walk through the index wraps from the last slot to slot 1.
constexpr LONG kIndexSlots = 65521;

}  // namespace vx::detail

#endif  // VX_USERINDEX_H_
