// Chat between nodes: each node's ring of characters in WHOSON.DAT.
//
// curses defines getch as a function-like macro, which would rewrite WHOSON_DAT::getch here and
// at every call. A program that uses curses as well defines NCURSES_NOMACROS before it includes
// <curses.h> (curses' getch() is then a function, and both names work), or includes this header
// first and calls the method as (VxWhoson_Dat.getch)(node), which no macro rewrites.
#ifndef VXAPI_CHAT_H_
#define VXAPI_CHAT_H_

#include "vxapi/records.h"
#include "vxapi/sharedfile.h"
#include "vxapi/types.h"

// MWORK\WHOSON.DAT: record n belongs to node n and carries its 1024-character chat ring.
// The object must be open. A node is addressed when 1 <= node <= Length(): a record is there
// once the board has written the node's who's-on entry. The ring has no full state: writing
// 1024 characters ahead of the reader overwrites the oldest unread ones. A ring whose Head or
// Tail lies outside it counts as empty, and the next writer starts it afresh.
class WHOSON_DAT : public DATAFILE<WHOSONDATA> {
 public:
  // Opens MWORK\WHOSON.DAT under node 1's main directory, as every wrapper's Open.
  void Open();
  // 1 when the node's ring holds an unread character; 0 when it does not, for a node that is not
  // addressed, and when the record cannot be read.
  SHORT kbhit(SHORT node);
  // Takes the next character (0 to 255) out of the node's ring, with the record held from the
  // read to the write; -1 when the ring is empty, the node is not addressed, or the record cannot
  // be held, read or written (the ring in the file is then left as it was).
  SHORT getch(SHORT node);
  // Appends the low 8 bits of `ch` to the node's ring, the record held from the read to the
  // write. Gives no result: for a node that is not addressed, or a record that cannot be held or
  // read, nothing is written; a failed write leaves the ring as it was.
  void putch(SHORT node, SHORT ch);
  // Appends the characters of `text` before its NUL (none for null) to the node's ring in one
  // held read and write, so a reader gets all of them or none; fails as putch does.
  void puts(SHORT node, const char* text);
};

// True when the record's Head and Tail both lie inside ChatBuffer (0 to 1023). Only then do the
// ring's characters mean anything: the ring operations take a record that fails the test for an
// empty ring, and the next writer starts it afresh.
bool VxChatRingIntact(const WHOSONDATA& record);

#endif  // VXAPI_CHAT_H_
