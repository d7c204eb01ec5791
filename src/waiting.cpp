// Posted and waiting-message counters.
#include "sharedfile_internal.h"

void VxUpdateFromAndTo(const char*, const char*, SHORT) {}
void VxAdjustWaitingMessages(const char*, SHORT, SHORT) {}
void VxAdjustAllWaitingMessages(SHORT, SHORT) {}
