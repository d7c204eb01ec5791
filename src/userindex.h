// The shape of the user indexes, MWORK\USERS.IDX and MWORK\ALIAS.IDX, shared by the name hash
// and the index walks.
#ifndef VX_USERINDEX_H_
#define VX_USERINDEX_H_

#include "vxapi/types.h"
#include "vxapi/userindex.h"

class USERS_IDX;

namespace vx::detail {

constexpr LONG kIndexSlots = vx::index::kSlots;

// Gives up the entry of `name` without cutting its probe run (as Replace gives up an old name),
// under the index's rewrite marker. True when the name is in no slot afterwards.
bool RemoveName(USERS_IDX& index, const char* name);

}  // namespace vx::detail

#endif  // VX_USERINDEX_H_
