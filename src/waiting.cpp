// Posted and waiting-message counters: NumberOfMessagesPosted in MWORK\USERS.DAT, and
// WaitingMessageCounter in MWORK\USERS.SPM, where user u's record for area a is record
// VxNumberOfMessageAreas * (u - 1) + a.
//
// Every counter is read, changed and written back with its record held from the read to the
// write, so an update another node makes at the same moment is never lost.
#include <cstring>

#include "recordfile.h"
#include "vxapi.h"

namespace {

constexpr LONG kMostWaiting = vx::limits::kMostWaiting;
constexpr LONG kMostUsers = vx::limits::kMostUserRecord;

bool AreaExists(SHORT area) {
  return area >= 1 && area <= VxNumberOfMessageAreas;
}

// The USERS.SPM record of a user and an area. u - 1 is taken as 16 bits, as user record numbers
// are; the product stays below 2^31 for every 16-bit area count.
LONG SpmRecord(LONG user, SHORT area) {
  const LONG block = static_cast<USHORT>(user - 1);
  return static_cast<LONG>(static_cast<int64_t>(VxNumberOfMessageAreas) * block + area);
}

// The user record number an index gave, or 0 when it names no user: not found (-1), or an entry
// holding record number 0, which no user has.
LONG UserRecord(SHORT found) {
  return found == -1 ? 0 : static_cast<USHORT>(found);
}

LONG NewCount(LONG count, LONG amount) {
  const LONG sum = count + amount;
  if (sum < 0) return 0;
  return sum > kMostWaiting ? kMostWaiting : sum;
}

// Brings `known` (see AdjustWaiting) up to `record` when it is below it. False when the file cannot
// be measured: its records are then not to be taken for zero records, and nothing is written.
bool Measure(LONG record, LONG& known) {
  if (record <= known) return true;
  const LONG measured = vx::detail::MeasuredLength(VxUsers_Spm);
  if (measured < 0) return false;
  known = measured;
  return true;
}

// Moves the waiting count of USERS.SPM record `record` by `amount`, held from read to write. A
// record past the end of the file counts as a zero record: a user whose block was never written
// still gets the message counted, the file growing to hold it. `known` is the number of records
// the file was last seen to hold; the file never shrinks, so a record it held before the hold it
// still holds under it, and only a record beyond it needs a look at the size under the hold (since
// another node may be writing it). The hold thus spans just the read, the change and the write.
// Any other failed read writes nothing.
void AdjustWaiting(LONG record, LONG amount, LONG& known) {
  if (!Measure(record, known)) return;
  vx::RecordHold hold(VxUsers_Spm, record);
  if (!hold.Acquired() || !Measure(record, known)) return;
  if (record > known) {
    VxUsers_Spm.Data = USERSSUPMESSAGES{};
  } else if (!VxUsers_Spm.Read(record)) {
    return;
  }
  USERSSUPMESSAGES& data = VxUsers_Spm.Data;
  data.WaitingMessageCounter = static_cast<SHORT>(NewCount(data.WaitingMessageCounter, amount));
  ZeroBits(data.BitFields, 2, sizeof data.BitFields);
  VxUsers_Spm.Write(record);
}

void CountPosted(LONG user) {
  VxUsers_Dat.Update(user, [](USERSDATA& data) {
    data.NumberOfMessagesPosted =
        static_cast<LONG>(static_cast<ULONG>(data.NumberOfMessagesPosted) + 1);
    ZeroBits(data.BitFields, 10, sizeof data.BitFields);
    ZeroField(data.ReservedDataArea, sizeof data.ReservedDataArea);
    return true;
  });
}

}  // namespace

void VxUpdateFromAndTo(const char* from, const char* to, SHORT area) {
  // A message in an area the board does not have is not counted at all: its USERS.SPM record
  // would lie in another user's block.
  if (!AreaExists(area)) return;
  if (LONG sender = UserRecord(VxSearchIndices(from))) CountPosted(sender);
  if (LONG recipient = UserRecord(VxSearchIndices(to))) {
    LONG known = 0;
    AdjustWaiting(SpmRecord(recipient, area), 1, known);
  }
}

void VxAdjustWaitingMessages(const char* name, SHORT area, SHORT amount) {
  if (!AreaExists(area)) return;
  if (LONG user = UserRecord(VxSearchIndices(name))) {
    LONG known = 0;
    AdjustWaiting(SpmRecord(user, area), amount, known);
  }
}

void VxAdjustAllWaitingMessages(SHORT area, SHORT amount) {
  if (!AreaExists(area)) return;
  // Records beyond the 16-bit user numbers would address the blocks of the first users again.
  LONG users = VxUsers_Dat.Length();
  if (users > kMostUsers) users = kMostUsers;
  LONG known = 0;
  for (LONG user = 1; user <= users; ++user) AdjustWaiting(SpmRecord(user, area), amount, known);
}
