// The shape of the user indexes, MWORK\USERS.IDX and MWORK\ALIAS.IDX, shared by the name hash
// and the index walks.
#ifndef VX_USERINDEX_H_
#define VX_USERINDEX_H_

#include "vxapi/types.h"

class USERS_IDX;

namespace vx::detail {

// The slots of each index, the largest prime below 65536. The name hash is taken modulo it, and a
// walk through the index wraps from the last slot to slot 1.
constexpr LONG kIndexSlots = 65521;

// Gives up the entry of `name` without cutting its probe run (as Replace gives up an old name),
// under the index's rewrite marker. True when the name is in no slot afterwards.
bool RemoveName(USERS_IDX& index, const char* name);

}  // namespace vx::detail

#endif  // VX_USERINDEX_H_
