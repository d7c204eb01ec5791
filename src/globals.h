// The library's own state of the process, kept in one place (globals.cpp) beside the state that
// vxapi.h gives programs: the routines, the node's directories, the fifteen global objects.
//
// All of it is constant-initialised and never destroyed, so it is ready before any other code of
// the program runs and still there while the process exits (the exit hook closes streams then).
// None of it is guarded: the library's objects are for one thread at a time. The state of one
// thread (its last failure, failure.cpp; its deadline timer, platform/posix.cpp) and the platform
// layer's own (its system-call table, the directories it keeps, its list of opens) stay with the
// code that owns them.
#ifndef VX_GLOBALS_H_
#define VX_GLOBALS_H_

#include <cstdint>

namespace vx::detail {

struct SharedStream;

struct ProcessState {
  SharedStream* streams = nullptr;  // every stream the library opened and has not closed
  uint64_t streamSerials = 0;       // the serial of the last open: no two opens share one
  uint64_t holdIds = 0;             // the id of the last hold entry made (holds.cpp)
  bool waitsEnded = false;          // vx::EndWaits(true) was called: every wait gives up
};

extern constinit ProcessState gProcess;

}  // namespace vx::detail

#endif  // VX_GLOBALS_H_
