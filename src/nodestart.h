// Starting a node (nodestart.cpp).
#ifndef VX_NODESTART_H_
#define VX_NODESTART_H_

namespace vx::detail {

// VxActingAsRoutine's default: the text on standard error, after "vxapi: ".
void SayActingAs(const char* text);

}  // namespace vx::detail

#endif  // VX_NODESTART_H_
