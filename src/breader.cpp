// The buffered text reader.
#include "sharedfile_internal.h"

BFILE* bopen(const char*) { return nullptr; }
SHORT bgetc(BFILE*) { return -1; }
char* bgets(char*, SHORT, BFILE*) { return nullptr; }
void bclose(BFILE*) {}
void bcloseall(void) {}
