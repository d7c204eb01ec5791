// Users: the name hash shared with the board's other programs, the combined index lookup, and
// the posted and waiting-message counters.
#ifndef VXAPI_USERS_H_
#define VXAPI_USERS_H_

#include "vxapi/records.h"
#include "vxapi/sharedfile.h"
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

// MWORK\USERS.IDX (Open(0)) or MWORK\ALIAS.IDX (Open(1)): a hash table of 65521 slots mapping a
// name, whatever its letter case, to a record number of USERS.DAT.
class USERS_IDX : public DATAFILE<USERSINDEX> {
 public:
  // 0 opens the user-name index, 1 the alias index; any other value does nothing.
  void Open(int which);
  // The slot (1 to 65521) whose name matches, its entry left in Data; 0 when there is none.
  LONG Search(const char* name);
  // Writes the name into the first empty slot of its probe path; the slot number, or 0 when the
  // table is full or the name is longer than 60 characters.
  LONG Insert(const char* name, LONG recordNumber);
  // Moves the entry of `oldName` to `newName`; the new slot, or 0 when the old name is in no slot
  // or the new name is longer than 60 characters (nothing is changed then).
  LONG Replace(const char* oldName, const char* newName);
};

#endif  // VXAPI_USERS_H_
