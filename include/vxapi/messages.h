// Message text files beside the header files.
#ifndef VXAPI_MESSAGES_H_
#define VXAPI_MESSAGES_H_

#include <cstddef>
#include <cstdio>

#include "vxapi/records.h"
#include "vxapi/sharedfile.h"
#include "vxapi/types.h"

// The name of an area's message file relative to node 1's main directory: "MWORK\M", the area
// number as "%04d" writes it (M0007, M12345, M-001), a dot and `ext` as it stands (never read as a
// format; null counts as ""). Like snprintf, writes at most `size` bytes into `dest`, the NUL
// included (nothing when `size` is 0), and returns the length of the whole name: a result of
// `size` or more means the name was cut short. 32 bytes always hold a name with "HDR" or "TXT".
size_t VxMnnnnFileName(char* dest, size_t size, SHORT area, const char* ext);

// Opens MWORK\M%04d.<ext> under node 1's main directory "r+b" deny none, creating it empty when it
// is missing; an existing file is never emptied. The stream starts at the file's first byte and
// belongs to the caller. A file that can be neither opened nor created, or a path longer than 80
// characters, goes to VxErrorRoutine; null only if that returns.
FILE* VxOpenMnnnnTxt(SHORT area, const char* ext = "TXT");

// MWORK\Mnnnn.HDR: the message headers of one area, in ascending Number.
class MNNNN_HDR : public DATAFILE<MHDRDATA> {
 public:
  // Opens MWORK\M%04d.HDR for the area (M0007.HDR, M12345.HDR, M-001.HDR), as every wrapper's
  // Open: a missing file is created empty, one that can be neither opened nor created goes to
  // VxErrorRoutine.
  void Open(SHORT area);
  // The lookups below read the open file's headers, the one found left in Data. They give -1 when
  // there is none, also for a closed object and for a header that cannot be read.
  // Record number of a header whose Number equals `number`.
  SHORT Search(LONG number);
  // Record number of the first header numbered `number` or higher.
  SHORT GetNext(LONG number);
  // Record number of the first header numbered `number` or higher whose ToHash is `hash`. The
  // hash comes first.
  SHORT GetYourNext(LONG hash, LONG number);
};

#endif  // VXAPI_MESSAGES_H_
