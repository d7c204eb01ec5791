// Users: the name hash shared with the board's other programs, the combined index lookup, and
// the posted and waiting-message counters.
#ifndef VXAPI_USERS_H_
#define VXAPI_USERS_H_

#include <string>

#include "vxapi/records.h"
#include "vxapi/sharedfile.h"
#include "vxapi/types.h"

// The name hash of the index files: h = (h * 256 + u) rem 65521 over the name's bytes, u being
// the byte with a to z in capitals (and 0xFF counting as -1). 0 to 65520 for every name without a
// byte 0xFF; a name's start slot is its hash plus 1. A null name hashes as the empty one, to 0.
// It cannot fail.
LONG VxHashIt(const char* name);

// The record number in USERS.DAT of the user whose name (USERS.IDX, asked first) or alias
// (ALIAS.IDX) matches, whatever its letter case, as a 16-bit value: read it as USHORT, since
// record numbers above 32767 exist. -1 when neither index holds the name, and also when the
// indexes are closed (before VxInitialize) or a slot on the name's way cannot be read.
SHORT VxSearchIndices(const char* name);

// The counters give no result. Each count is its own held read-change-write of one record, so no
// other node's count is lost; a count that cannot be made (a name in neither index, an area
// outside 1 to VxNumberOfMessageAreas, a record that cannot be read, or held within the retries)
// is left as it was, and nothing is written for it. Waiting counts stay within 0 to 32767. They
// need the files VxInitialize opens.

// Counts one message in `area`: the sender's NumberOfMessagesPosted in USERS.DAT, then the
// recipient's waiting count in USERS.SPM. A name in neither index skips its step.
void VxUpdateFromAndTo(const char* from, const char* to, SHORT area);

// Moves one user's waiting count in `area` by `amount`.
void VxAdjustWaitingMessages(const char* name, SHORT area, SHORT amount);

// Moves every user's waiting count in `area` by `amount`, user by user; a user whose count cannot
// be moved is passed over and the others still are.
void VxAdjustAllWaitingMessages(SHORT area, SHORT amount);

// MWORK\USERS.IDX (Open(0)) or MWORK\ALIAS.IDX (Open(1)): a hash table of 65521 slots mapping a
// name, whatever its letter case, to a record number of USERS.DAT.
class USERS_IDX : public DATAFILE<USERSINDEX> {
 public:
  // 0 opens the user-name index, 1 the alias index; any other value does nothing.
  void Open(int which);
  // The slot (1 to 65521) whose name matches, whatever its letter case, its entry left in Data;
  // 0 when there is none, for a null name or one longer than 60 characters, for a closed index,
  // and when a slot on the name's way cannot be read.
  LONG Search(const char* name);
  // Writes the name into the first empty slot of its probe path, the slot held from the read
  // that finds it empty to the write; the slot number, or 0 when nothing was written: the table
  // is full, the name is null or longer than 60 characters, the index is closed, or a slot could
  // not be read, held or written.
  LONG Insert(const char* name, LONG recordNumber);
  // Moves the entry of `oldName` to `newName`, keeping its record number; the new slot, or 0 when
  // the old name is in no slot, a name is null or the new one longer than 60 characters (nothing
  // is changed then), or the new entry could not be written (the old one then stays, except when
  // the new name is empty: its old entry is given up first).
  LONG Replace(const char* oldName, const char* newName);
};

namespace vx {

// What AddUser did.
enum class AddUserOutcome {
  kAdded,      // the user is on the board: `record` is its number
  kNameTaken,  // a user has the name or the alias already: `record` is theirs, `taken` the name
  kFailed,     // nothing could be added; vx::LastFailure() says why. The board is as before.
};

struct AddedUser {
  AddUserOutcome outcome = AddUserOutcome::kFailed;
  LONG record = 0;
  std::string taken;  // the name or alias that another user has (kNameTaken)
};

// Adds a user whole and once: a new record of USERS.DAT holding `user`, its zeroed records of
// USERS.SPM (one per message area) and USERS.SPF, and its entries in USERS.IDX (the Name) and, when
// it has one, ALIAS.IDX (the Alias). Every program that adds users through this call excludes the
// others, in every process: the add holds the add marker of USERS.IDX (the bytes of the record
// just past the rewrite marker, beyond the table's 65521 slots, which no transfer ever touches)
// from its first look at the indexes to its last write, so that two programs adding one name at
// once add it once, the second being told kNameTaken. Neither the Name nor the Alias may be any
// user's name or alias already, whatever its letter case.
//
// When a step fails (a lock held by another program through every attempt, a wait cut short by
// vx::EndWaits, a full disk), the steps already made are undone before the call returns, in
// reverse: the index entry given up, the supplementary records as they were and their files cut
// back to their former length, the USERS.DAT record cut off again (or, when another program has
// appended behind it meanwhile, written as zero bytes). kFailed also, with nothing done, for an
// empty Name, for a board whose files VxInitialize has not opened (EBADF), and when the new
// record's number would not fit the indexes' 16 bits (past 65535 users: EFBIG).
AddedUser AddUser(const USERSDATA& user);

}  // namespace vx

#endif  // VXAPI_USERS_H_
