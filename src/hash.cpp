// The name hash of the user indexes.
#include "vxapi.h"

LONG VxHashIt(const char*) { return 0; }  // built with the user index
