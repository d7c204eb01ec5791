// The inter-node chat ring in each who's-on record.
#include "sharedfile_internal.h"

SHORT WHOSON_DAT::kbhit(SHORT) { return 0; }
SHORT WHOSON_DAT::getch(SHORT) { return -1; }
void WHOSON_DAT::putch(SHORT, SHORT) {}
void WHOSON_DAT::puts(SHORT, const char*) {}
