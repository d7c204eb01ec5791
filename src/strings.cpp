// String tidying helpers.
#include "vxapi.h"

char* VxStripNewline(char* text) { return text; }
char* VxStripSpaces(char* text) { return text; }
char* VxInitialCaps(char* text) { return text; }
