// Message text files beside the header files.
#ifndef VXAPI_MESSAGES_H_
#define VXAPI_MESSAGES_H_

#include <cstdio>

#include "vxapi/types.h"

// Opens MWORK\M%04d.<ext> under node 1's main directory "r+b" deny none, creating it empty when it
// is missing; an existing file is never emptied. The stream starts at the file's first byte and
// belongs to the caller. A file that can be neither opened nor created, or a path longer than 80
// characters, goes to VxErrorRoutine; null only if that returns.
FILE* VxOpenMnnnnTxt(SHORT area, const char* ext = "TXT");

#endif  // VXAPI_MESSAGES_H_
