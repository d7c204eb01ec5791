// The shape of the user indexes, MWORK\USERS.IDX and MWORK\ALIAS.IDX, shared by the name hash
// and the index walks.
#ifndef VX_USERINDEX_H_
#define VX_USERINDEX_H_

#include "vxapi/types.h"
#include "vxapi/userindex.h"

namespace vx::detail {

constexpr LONG kIndexSlots = vx::index::kSlots;

}  // namespace vx::detail

#endif  // VX_USERINDEX_H_
