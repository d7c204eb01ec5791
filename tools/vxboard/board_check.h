// What vxboard check finds on a board, shared with vxboard repair, which mends what can be mended
// from the board's own data.
#ifndef VXBOARD_BOARD_CHECK_H_
#define VXBOARD_BOARD_CHECK_H_

#include <string>
#include <vector>

#include <vxapi.h>

namespace vxboard {

// How a finding can be mended from the board's own data, if at all.
enum class Mend {
  kNone,          // not from the board's own data: the line says what to do
  kRebuildIndex,  // USERS.IDX or ALIAS.IDX built again from USERS.DAT with the library's Insert
  kSortHeaders,   // a header file put in ascending Number order
  kCutPartial,    // a partial record at the end cut off
  kExtend,        // USERS.SPM or USERS.SPF lengthened with zero records to `records`
  kFinishConfig,  // a configuration file shorter than its record finished from the defaults
};

struct Finding {
  bool problem = true;  // a problem (exit code 1), or a note that only informs
  std::string text;     // the line, without "problem: " or "note: "
  Mend mend = Mend::kNone;
  std::string path;  // the file a mend changes (DOS or host form, as the library opens it)
  long records = 0;  // kExtend: the records the file must hold; kCutPartial: its whole records
  long recordBytes = 0;
};

// Everything check finds on the board of node `node`, whose directories LoadNodeDirectories has
// set. Reads only; waits for other programs' locks for a few seconds in all, and tells a file it
// could not read because another program held it ("busy") from a damaged one.
struct Examination {
  std::vector<Finding> findings;
  bool busy = false;                // some file could not be read for another program's lock
  unsigned long long waitedMs = 0;  // how long the check slept for other programs' locks
  int waits = 0;                    // how many times it was refused and waited
};
// Without `probeLocking` it leaves out the probe of whether locking works where the files live,
// which takes write locks of its own (on an unnamed file, or on bytes of a data file no record
// reaches): a watcher that must never hold a write lock examines the rest.
Examination Examine(const char* node, bool probeLocking = true);

// A SYSDAT2.DAT cut short of its 256 bytes whose Node1sMainDirectory text still ends inside what
// is there: finished with zero bytes it names node 1 as before. Its size, or 0 when the node's
// SYSDAT2.DAT is not such a file. Reads only.
long ShortNodeRecord(const char* node);

// The highest NodeNumber of the board's nodes, each found by its SYSDAT2.DAT naming the board's
// node 1 (this node's directory, node 1's and the directories beside them); 0 when none has one.
SHORT HighestNodeNumber(const char* node);

// The command line that mends what repair can mend on node `node`.
std::string RepairCommandLine(const char* node);

}  // namespace vxboard

#endif  // VXBOARD_BOARD_CHECK_H_
