// Integer widths of the board's file formats.
//
// The board's files were written by 16-bit programs: a `short` is 16 bits and a `long` is 32 bits,
// both little-endian. The host's `long` is 64 bits, so every record field and every API value that
// the board's programs call `short` or `long` uses these names instead.
#ifndef VXAPI_TYPES_H_
#define VXAPI_TYPES_H_

#include <cstdint>

typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;

static_assert(sizeof(SHORT) == 2 && sizeof(USHORT) == 2, "SHORT must be 16 bits");
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "LONG must be 32 bits");

// The records are read and written as raw bytes, so the host must store integers as the board's
// programs do.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the board's files are little-endian");

#endif  // VXAPI_TYPES_H_
