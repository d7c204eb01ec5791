// Text and character I/O on shared files: the whole-file-locked stream operations, the buffered
// text reader and the file copy.
#ifndef VXAPI_STREAMS_H_
#define VXAPI_STREAMS_H_

#include <cstdio>

#include "vxapi/types.h"

// The length in bytes of the file open on `stream`; its position is the same afterwards.
LONG VxFileLength(FILE* stream);

// Each of these measures the file (L bytes), locks [0, L) when IsShare is set and L is not 0
// (60 attempts, 1000 ms apart), runs its standard counterpart and unlocks. When the lock cannot be
// had they return the standard operation's failure value without reading or writing.
SHORT fsgetc(FILE* stream);
SHORT fsputc(SHORT ch, FILE* stream);
char* fsgets(char* buffer, SHORT size, FILE* stream);
SHORT fsputs(const char* text, FILE* stream);
SHORT fsprintf(FILE* stream, const char* format, ...);
// Reads a NUL-ended string of at most `max` characters into `buffer` (max + 1 bytes); the NUL read
// from the file is consumed, and the end of the file ends the string too. Returns a pointer to
// the NUL that ends the string.
char* fsgetstring(char* buffer, SHORT max, FILE* stream);

// One open buffered reader.
struct BFILE {
  FILE* Stream;       // the file, open for binary reading, deny none
  char* Buffer;       // 32000 bytes; each refill puts at most 30720 in it
  char* Next;         // the next unread byte
  SHORT BytesLeft;    // unread bytes from Next on
  LONG FilePosition;  // bytes of the file read into the buffer so far
  LONG FileLength;    // the file's length when the reader was opened
  // The look-ahead over a run of CRs, which may reach past the end of the buffer:
  LONG CarriedCRs;       // CRs of the file taken out of the buffer but not yet returned
  SHORT CarriedDecided;  // 1 when their run is known to end in something other than LF
  SHORT StreamOpen;      // 1 until Stream is closed (by bclose, bcloseall or the exit hook)
};

// Opens a reader on `path`; null when 20 are open already or the file cannot be opened.
BFILE* bopen(const char* path);
// The next character (0 to 255) with CR LF read as LF; -1 at the end of the text, at a Ctrl-Z,
// or when a refill fails.
SHORT bgetc(BFILE* reader);
// The next line, LF included, in pieces of at most n - 1 characters; null at the end of the text.
char* bgets(char* buffer, SHORT n, BFILE* reader);
void bclose(BFILE* reader);
void bcloseall(void);

// Copies `source` to `destination` in 61440-byte locked blocks and gives the copy the source's
// last-write time. Reports nothing; does nothing when both name the same file.
void VxCopyFile(const char* source, const char* destination);

#endif  // VXAPI_STREAMS_H_
