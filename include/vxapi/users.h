// Users: the name hash shared with the board's other programs, the combined index lookup, and
// the posted and waiting-message counters.
#ifndef VXAPI_USERS_H_
#define VXAPI_USERS_H_

#include "vxapi/types.h"

// The name hash of the index files: h = (h * 256 + u) rem 65521 over the name's bytes, u being
// the byte with a to z in capitals (and 0xFF counting as -1). 0 to 65520 for every name without a
// byte 0xFF; a name's start slot is its hash plus 1.
LONG VxHashIt(const char* name);

// The record number in USERS.DAT of the user whose name (USERS.IDX, asked first) or alias
// (ALIAS.IDX) matches, as a 16-bit value; -1 when neither index holds the name.
SHORT VxSearchIndices(const char* name);

// Counts one message: the sender's NumberOfMessagesPosted and the recipient's waiting count in
// `area`. A name in neither index skips its step.
void VxUpdateFromAndTo(const char* from, const char* to, SHORT area);

// Moves one user's waiting count in `area` by `amount`, never below 0.
void VxAdjustWaitingMessages(const char* name, SHORT area, SHORT amount);

// Moves every user's waiting count in `area` by `amount`, never below 0.
void VxAdjustAllWaitingMessages(SHORT area, SHORT amount);

#endif  // VXAPI_USERS_H_
