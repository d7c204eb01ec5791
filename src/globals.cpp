// The process's state, in one place: the globals that vxapi.h gives programs, and the library's own
// (globals.h).
#include "globals.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "failure.h"
#include "nodestart.h"
#include "platform/platform.h"
#include "vxapi.h"
#include "waits.h"

namespace {

// The default fatal-error handler: the message on standard output as formatted (no line end
// added, not read as a format again), then exit code 1 through the normal exit path, so the exit
// hook and the finalisation of the global objects run.
void DefaultErrorRoutine(const char* format, ...) {
  constexpr size_t kMessageBytes = 1024;
  if (char* message = static_cast<char*>(std::malloc(kMessageBytes))) {
    va_list values;
    va_start(values, format);
    std::vsnprintf(message, kMessageBytes, format, values);
    va_end(values);
    std::fputs(message, stdout);
    std::free(message);
  }
  std::exit(1);
}

void RealSleep(unsigned milliseconds) {
  vx::platform::Sleep(milliseconds);
}

}  // namespace

constinit vx::detail::ProcessState vx::detail::gProcess;

// The platform layer's refusals in its own words become the calling thread's last failure.
constinit vx::platform::RefusalRoutine vx::platform::gRefusalRoutine = vx::detail::RecordRefusal;

SHORT IsShare = 0;

void (*VxErrorRoutine)(const char* format, ...) = DefaultErrorRoutine;
void (*VxSleepRoutine)(unsigned milliseconds) = RealSleep;
void (*VxWaitRoutine)(const char* path, LONG offset, LONG length) = nullptr;
void (*VxActingAsRoutine)(const char* text) = vx::detail::SayActingAs;

bool vx::detail::SleepIsTheLibrarys() {
  return VxSleepRoutine == RealSleep;
}

char VxNodesMainDirectory[81] = "";
char VxNode1sMainDirectory[81] = "";
SHORT VxNumberOfMessageAreas = 0;
SHORT VxNumberOfFileAreas = 0;

// The fifteen global objects. They are defined here, in this order, so that they are built in
// this order and finalised in the reverse one; their constructors are constant, so they are ready
// before any other code of the program runs.
SYSDAT1_DAT VxSysDat1_Dat;
SYSDAT2_DAT VxSysDat2_Dat;
NODE_DAT VxNode_Dat;
USERS_DAT VxUsers_Dat;
USERS_IDX VxUsers_Idx;
USERS_IDX VxAlias_Idx;
USERS_SPM VxUsers_Spm;
USERS_SPF VxUsers_Spf;
MCONF_DAT VxMconf_Dat;
NETWORK_DAT VxNetwork_Dat;
MNNNN_HDR VxMnnnn_Hdr;
FAREA_DAT VxFarea_Dat;
DOORS_TMP VxDoors_Tmp;
WHOSON_DAT VxWhoson_Dat;
EVENTS_DAT VxEvents_Dat;
