// The locked file copy.
#include "sharedfile_internal.h"

void VxCopyFile(const char*, const char*) {}
