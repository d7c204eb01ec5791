// The inter-node chat ring in each who's-on record.
//
// Record n of MWORK\WHOSON.DAT belongs to node n; its ChatBuffer is a ring of 1024 characters,
// written at Head and read at Tail, empty when the two are equal. Several nodes write into one
// ring while its own node reads it, so every operation that changes the record holds the record's
// lock from its read to its write: otherwise two writers at once would each write back the ring
// as they read it, and one of them would lose its characters, or a reader would take a character
// twice. The ring has no full state; a writer that gets 1024 characters ahead of the reader
// overwrites the oldest unread ones, as the board's other programs expect.
#include <cstring>

#include "vxapi.h"

namespace {

constexpr SHORT kRingSize = 1024;

SHORT Advance(SHORT index) {
  return index + 1 == kRingSize ? 0 : static_cast<SHORT>(index + 1);
}

bool HasUnread(const WHOSONDATA& record) {
  return VxChatRingIntact(record) && record.Head != record.Tail;
}

void Store(WHOSONDATA& record, unsigned char c) {
  record.ChatBuffer[record.Head] = c;
  record.Head = Advance(record.Head);
}

// Whether the node has a whole record in the file. Asked before the read rather than left to a
// failed read, because a failed read reopens the file, which would drop the record's hold; and a
// write to a node without a record would lengthen the file.
bool AddressesRecord(WHOSON_DAT& file, SHORT node) {
  return node >= 1 && node <= file.Length();
}

// The same, for a hold taken after `before` was asked: the file never shrinks, so a record that
// was there before the hold is there under it, and only a missing one is looked for again. The
// hold then spans just the read, the change and the write.
bool StillAddressesRecord(WHOSON_DAT& file, SHORT node, bool before) {
  return before || AddressesRecord(file, node);
}

}  // namespace

// Head or Tail outside the ring means a damaged record; its characters mean nothing, and using
// the indices would reach outside ChatBuffer.
bool VxChatRingIntact(const WHOSONDATA& record) {
  return record.Head >= 0 && record.Head < kRingSize && record.Tail >= 0 && record.Tail < kRingSize;
}

SHORT WHOSON_DAT::kbhit(SHORT node) {
  if (!AddressesRecord(*this, node) || !Read(node)) return 0;
  return HasUnread(Data) ? 1 : 0;
}

SHORT WHOSON_DAT::getch(SHORT node) {
  if (node < 1) return -1;
  const bool addressed = AddressesRecord(*this, node);
  vx::RecordHold hold(*this, node);
  if (!hold.Acquired() || !StillAddressesRecord(*this, node, addressed) || !Read(node)) return -1;
  if (!HasUnread(Data)) return -1;  // nothing taken, nothing written
  const unsigned char c = Data.ChatBuffer[Data.Tail];
  Data.Tail = Advance(Data.Tail);
  ZeroField(Data.ReservedDataArea, sizeof Data.ReservedDataArea);
  if (!Write(node)) return -1;
  return c;
}

void WHOSON_DAT::putch(SHORT node, SHORT ch) {
  if (node < 1) return;
  const bool addressed = AddressesRecord(*this, node);
  vx::RecordHold hold(*this, node);
  if (!hold.Acquired() || !StillAddressesRecord(*this, node, addressed) || !Read(node)) return;
  if (!VxChatRingIntact(Data)) Data.Head = Data.Tail = 0;
  Store(Data, static_cast<unsigned char>(ch & 0xFF));
  ZeroField(Data.ReservedDataArea, sizeof Data.ReservedDataArea);
  Write(node);
}

void WHOSON_DAT::puts(SHORT node, const char* text) {
  if (node < 1) return;
  const bool addressed = AddressesRecord(*this, node);
  vx::RecordHold hold(*this, node);
  if (!hold.Acquired() || !StillAddressesRecord(*this, node, addressed) || !Read(node)) return;
  if (!VxChatRingIntact(Data)) Data.Head = Data.Tail = 0;
  // One read and one write for the whole text: the reader sees all of it or none of it.
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    Store(Data, static_cast<unsigned char>(*p));
  }
  ZeroField(Data.ReservedDataArea, sizeof Data.ReservedDataArea);
  Write(node);
}
