// Text and character I/O on shared files: the whole-file-locked stream operations, the buffered
// text reader and the file copy.
#ifndef VXAPI_STREAMS_H_
#define VXAPI_STREAMS_H_

#include <cstdio>

#include "vxapi/types.h"

// The length in bytes of the file open on `stream`; its position is the same afterwards. -1 for a
// stream that cannot be measured (a pipe). `stream` must be an open stream, as for every call in
// this header that takes one; none of them checks for null.
LONG VxFileLength(FILE* stream);

// Each of these measures the file (L bytes), locks it when IsShare is set (60 attempts, 1000 ms
// apart), runs its standard counterpart and unlocks. The readers (fsgetc, fsgets, fsgetstring)
// lock [0, L), and nothing when L is 0; the writers (fsputc, fsputs, fsprintf) lock every byte
// the file may hold, an empty file's too, so that what they write past the old end is covered and
// nodes adding lines to one file at once keep every line. When the lock cannot be
// had they return the standard operation's failure value without reading or writing: -1 for
// fsgetc, fsputc, fsputs and fsprintf, null for fsgets (the buffer left as it was), the buffer
// holding the empty string for fsgetstring. Otherwise they give what their counterpart gives.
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

// Opens a reader on `path` ("rb", deny none); null when 20 are open already, the file cannot be
// opened, or no memory is left. The reader belongs to the caller until bclose.
BFILE* bopen(const char* path);
// The next character (0 to 255) with CR LF read as LF; -1 at the end of the text, at a Ctrl-Z,
// when a refill fails, and for a null reader.
SHORT bgetc(BFILE* reader);
// The next line, LF included, in pieces of at most n - 1 characters, ended by a NUL; null at the
// end of the text, for n < 1 and for a null reader (the buffer is then left as it was).
char* bgets(char* buffer, SHORT n, BFILE* reader);
// Closes a reader and frees it; does nothing for null. The reader must not be used afterwards.
void bclose(BFILE* reader);
// Closes every reader bopen gave that is still open.
void bcloseall(void);

// Copies `source` to `destination` in 61440-byte locked blocks, both opened deny write, and gives
// the copy the source's last-write time. Reports nothing: does nothing when the source cannot be
// opened, when both name the same file or when the destination cannot be opened; a block that
// cannot be read or written ends the copy there, leaving a destination that holds only the blocks
// before it (and its own last-write time).
void VxCopyFile(const char* source, const char* destination);

#endif  // VXAPI_STREAMS_H_
