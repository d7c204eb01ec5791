// Chat between nodes: each node's ring of characters in WHOSON.DAT.
#ifndef VXAPI_CHAT_H_
#define VXAPI_CHAT_H_

#include "vxapi/records.h"
#include "vxapi/sharedfile.h"
#include "vxapi/types.h"

// MWORK\WHOSON.DAT: record n belongs to node n and carries its 1024-character chat ring.
class WHOSON_DAT : public DATAFILE<WHOSONDATA> {
 public:
  void Open();
  // 1 when the node's ring holds an unread character, else 0.
  SHORT kbhit(SHORT node);
  // Takes the next character (0 to 255) out of the node's ring; -1 when it is empty.
  SHORT getch(SHORT node);
  // Appends the low 8 bits of `ch` to the node's ring.
  void putch(SHORT node, SHORT ch);
  // Appends the characters of `text` before its NUL to the node's ring.
  void puts(SHORT node, const char* text);
};

// True when the record's Head and Tail both lie inside ChatBuffer (0 to 1023). Only then do the
// ring's characters mean anything: the ring operations take a record that fails the test for an
// empty ring, and the next writer starts it afresh.
bool VxChatRingIntact(const WHOSONDATA& record);

#endif  // VXAPI_CHAT_H_
