// Message header lookups and message text files.
#include "sharedfile_internal.h"

SHORT MNNNN_HDR::Search(LONG) { return -1; }
SHORT MNNNN_HDR::GetNext(LONG) { return -1; }
SHORT MNNNN_HDR::GetYourNext(LONG, LONG) { return -1; }
FILE* VxOpenMnnnnTxt(SHORT, const char*) { return nullptr; }
