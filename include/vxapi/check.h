// A board's health, examined and mended as values: ExamineBoard looks at every file of a board and
// says what is wrong with it, one Finding each; PlanRepair sorts the findings into the files a
// repair changes and what it does to each; ApplyRepair does that, from the board's own data only,
// through the held-file calls of vxapi/mend.h.
//
// Examining only reads: every data file is opened for reading only and nothing is created (the
// locking probe works on an unnamed file, or on bytes of a data file no record reaches). A repair
// changes a file only while it holds it open deny-write, so no program of the board writes it
// meanwhile; it copies every file it changes into a backup directory first, measures the room all
// of that needs before it starts, and writes a file it rebuilds whole beside the old one before
// renaming it over the old one, so a repair killed at any moment leaves each file whole.
//
// These calls change the process's node directories (VxLoadNodeDirectories) and, for their
// duration, VxSleepRoutine and VxWaitRoutine; they are for a program that examines or mends a
// board, not for a node while it runs.
#ifndef VXAPI_CHECK_H_
#define VXAPI_CHECK_H_

#include <functional>
#include <string>
#include <vector>

namespace vx {

// How a finding can be mended from the board's own data, if at all.
enum class Mend {
  kNone,              // not from the board's own data: the advice says what to do
  kRebuildIndex,      // USERS.IDX or ALIAS.IDX built again from USERS.DAT with the index's walk
  kSortHeaders,       // a header file put in ascending Number order
  kCutPartial,        // a partial record at the end cut off
  kExtend,            // USERS.SPM or USERS.SPF lengthened with empty records to `records`
  kFinishConfig,      // a configuration file shorter than its record finished from the defaults
  kFinishNodeRecord,  // a cut SYSDAT2.DAT finished with zero bytes, keeping node 1's directory
};

// What a finding is about, for a program that groups, counts or filters them.
enum class FindingKind {
  kFile,           // a data file or directory: missing, of the wrong kind, cut short, too long
  kAccess,         // who may read, write or open it
  kBusy,           // another program kept it locked through the examination's waits
  kLostUsers,      // USERS.DAT has lost users its indexes still name
  kSharedName,     // two users share a name or an alias
  kIndexEntry,     // an index slot no lookup finds, a stray copy, or one naming the wrong user
  kUnindexedUser,  // a user an index does not find
  kSupplement,     // USERS.SPM or USERS.SPF without a record for every user and area
  kHeaders,        // a header file out of order, or missing, or of an area MCONF.DAT lacks
  kNodeNumber,     // a node's number outside the count, or shared with another node
  kCaseTwin,       // names that differ only in letter case
  kLocking,        // locks that do not hold where the files live
  kPlacement,      // the file system or a share under the board (ExamineOptions::placement)
  kOpener,         // a program that does not lock has a file open (ExamineOptions::openers)
};
const char* FindingKindName(FindingKind kind);  // "index-entry", "unindexed-user", ...
const char* MendName(Mend mend);                // "rebuild-index", ...; "" for kNone

struct Finding {
  FindingKind kind = FindingKind::kFile;
  bool problem = true;  // a problem; else a note that only informs
  // The host path of the file or directory it is about; empty for the board as a whole.
  std::string file;
  long record = 0;     // the record, or the index slot, it is about; 0 for none
  std::string text;    // what is wrong, with no path of `file` in it
  std::string advice;  // what to do about it; may be empty
  Mend mend = Mend::kNone;
  std::string path;  // the file a mend changes, as the library opens it (DOS or host form)
  long records = 0;  // kExtend: the records it must hold; kCutPartial: its whole records
  long recordBytes = 0;
};

// The finding's text and its advice as one sentence, without the file.
std::string FindingLine(const Finding& finding);

struct ExamineOptions {
  // The probe of whether locking works where the files live takes write locks of its own (on an
  // unnamed file, or on bytes of a data file no record reaches): a watcher that must never hold
  // a write lock leaves it out.
  bool probeLocking = true;
  // A USERS.DAT that lost its users is still rebuilt from (repair --force).
  bool force = false;
  // What the advice calls the repair, and the command that gives a node its number.
  std::string repairCommand = "vxboard repair";
  std::string initCommand = "vxboard init";
  // Findings only a program outside the library can make, added to the examination's: where the
  // board's directories (host paths) live, and the programs known not to lock that have one of the
  // board's files open (given node 1's and this node's directory).
  std::function<std::vector<Finding>(const std::vector<std::string>& hostDirectories)> placement;
  std::function<std::vector<Finding>(const std::string& node, const std::string& node1)> openers;
};

struct Examination {
  bool loaded = false;  // the node's SYSDAT2.DAT was read: the rest of the board was looked at
  // The directory the board's files lie in (the one that holds its node directories, or the one
  // node's directory), as a host path: a program that shows the findings names files below it.
  std::string board;
  std::vector<Finding> findings;
  bool busy = false;                // some file could not be read for another program's lock
  unsigned long long waitedMs = 0;  // how long it slept for other programs' locks
  int waits = 0;                    // how many times it was refused and waited
  int Problems() const;
};

// Everything wrong with the board of the node whose main directory is `nodeDirectory` (DOS or
// host form), whose SYSDAT2.DAT names node 1's. Loads the node's directories. Waits for other
// programs' locks for a few seconds in all, and tells a file it could not read for another
// program's lock (kBusy) from a damaged one. A finding that compares two files (an index with
// USERS.DAT) is looked for again after a moment and given only when seen both times, so a user a
// node is adding meanwhile is never taken for damage. When the node's SYSDAT2.DAT cannot be read,
// `loaded` is false and the one finding says why.
Examination ExamineBoard(const char* nodeDirectory, const ExamineOptions& options = {});

// The highest NodeNumber of the board's nodes, each found by its SYSDAT2.DAT naming node 1 (this
// node's directory, node 1's and the directories beside them); 0 when none has one. Needs the
// node's directories loaded.
short HighestNodeNumber(const char* nodeDirectory);

// ---- Repair ----

// One file a repair changes, and what it does to it, in order.
struct RepairStep {
  std::string path;  // as the library opens it
  std::string host;  // its host path
  std::vector<Finding> mends;
};
struct RepairPlan {
  std::string node;   // the node directory examined
  std::string board;  // as Examination::board
  std::vector<RepairStep> steps;
  std::vector<Finding> unmendable;  // problems repair leaves: not from the board's own data
  bool busy = false;                // the examination could not read everything: change nothing
  std::vector<Finding> busyFindings;
};
// Which file a finding sends to repair and in what order: a partial record goes before anything
// is added after it, and an index is built from a USERS.DAT already mended.
RepairPlan PlanRepair(const Examination& examination, const char* nodeDirectory);

// What a repair did, told as it goes.
struct RepairEvent {
  enum class What {
    kBackup,      // `file`: the backup directory taken
    kSaved,       // `file` saved to `copy`
    kRemoved,     // `file`: an unfinished copy a killed repair left, removed
    kMended,      // `file` mended: `doing`
    kNotIndexed,  // `count` user records no index has room for
    kRefused,     // nothing was changed: `text` says why (about `file`, when given)
    kFailed,      // `file` could not be mended: `text` says why; it is left as it was
  } what;
  std::string file;
  std::string copy;
  std::string doing;
  std::string text;
  long count = 0;
};
const char* MendDoing(Mend mend);  // "rebuild it from USERS.DAT", ...

struct RepairOptions {
  std::string backup;  // the backup directory; "" for a dated one beside the board
  bool reuseBackup = false;
  // Told of every step, in order; also of a rebuild's progress, `done` of `total` users.
  std::function<void(const RepairEvent&)> tell;
  std::function<void(const std::string& file, long done, long total)> progress;
  // The library sees only the board's own opens; a program outside it may see others (a DOS
  // emulator, an SMB client, a plain open(2)). Given the host paths the repair holds, true when
  // another program has one open: the repair then changes nothing.
  std::function<bool(const std::vector<std::string>& hostPaths)> openedElsewhere;
};
enum class RepairResult {
  kDone,     // every step was done (problems it cannot mend may be left: the plan's unmendable)
  kBusy,     // another program has a file open that it would change: nothing was changed
  kRefused,  // no room, no backup directory, a file that cannot be opened: nothing was changed
  kFailed,   // a step could not be done: that file is as it was; or users were left unindexed
};
RepairResult ApplyRepair(const RepairPlan& plan, const RepairOptions& options);

// A cut SYSDAT2.DAT whose text of node 1's directory still ends inside what is there: finished
// with zero bytes it names node 1 as before. Its size, or 0 when the node's SYSDAT2.DAT is not
// such a file. Reads only.
long ShortNodeRecord(const char* nodeDirectory);

}  // namespace vx

#endif  // VXAPI_CHECK_H_
