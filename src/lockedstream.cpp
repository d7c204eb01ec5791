// Whole-file-locked stream operations and the length of an open stream.
#include "sharedfile_internal.h"

LONG VxFileLength(FILE*) { return 0; }
SHORT fsgetc(FILE*) { return -1; }
SHORT fsputc(SHORT, FILE*) { return -1; }
char* fsgets(char*, SHORT, FILE*) { return nullptr; }
SHORT fsputs(const char*, FILE*) { return -1; }
SHORT fsprintf(FILE*, const char*, ...) { return -1; }
char* fsgetstring(char* buffer, SHORT, FILE*) { buffer[0] = '\0'; return buffer; }
