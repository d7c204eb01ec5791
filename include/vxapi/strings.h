// String tidying in place; each returns the pointer it was given and cannot fail. The text must be
// a NUL-ended string the caller may write.
#ifndef VXAPI_STRINGS_H_
#define VXAPI_STRINGS_H_

// Removes one line feed at the very end.
char* VxStripNewline(char* text);
// Removes trailing, then leading spaces (only the space character), keeping the address.
char* VxStripSpaces(char* text);
// Capitalises each space-separated word and lower-cases the rest of it (ASCII letters only).
char* VxInitialCaps(char* text);

#endif  // VXAPI_STRINGS_H_
