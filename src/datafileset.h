// The data file set (datafileset.cpp): the fifteen global objects.
#ifndef VX_DATAFILESET_H_
#define VX_DATAFILESET_H_

namespace vx::detail {

// Closes the fifteen global objects, in the reverse order of their construction.
void CloseGlobalObjects();

}  // namespace vx::detail

#endif  // VX_DATAFILESET_H_
