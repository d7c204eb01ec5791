// Examining a board: every data file present, whole and reachable; the indexes against USERS.DAT;
// the supplements, message areas and nodes against their counts; names that differ only in letter
// case; and whether locking holds where the files live. It only reads the data files (opened for
// reading only) and creates nothing. What it finds is what ApplyRepair mends, where the board's own
// data can mend it.
#include "vxapi/check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "check_internal.h"
#include "platform/platform.h"
#include "vxapi.h"

namespace vx {
namespace checks {

std::string PathIn(const std::string& directory, const char* name) {
  std::string joined = directory;
  if (joined.empty() || joined.back() != '\\') joined += '\\';
  return joined + name;
}

std::string Node1Path(const char* name) {
  return PathIn(VxNode1sMainDirectory, name);
}

std::string Host(const std::string& path) {
  return platform::AbsolutePath(DescribePath(path.c_str()).hostPath);
}

std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string Parent(const std::string& hostPath) {
  const size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : hostPath.substr(0, slash);
}

}  // namespace checks

namespace {

using checks::BaseName;
using checks::Host;
using checks::Node1Path;
using checks::Parent;
using checks::PathIn;
using index::kSlots;

// The examination under way: its node, its options and the board's directory, for the texts that
// name a command or another file.
struct Under {
  std::string node;
  ExamineOptions options;
  std::string board;
} gUnder;

std::string Repair() {
  return "run " + gUnder.options.repairCommand;
}

// A host path as the findings name another file than their own: below the board's directory.
std::string Shown(const std::string& hostPath) {
  const std::string& board = gUnder.board;
  if (board.size() > 1 && hostPath.size() > board.size() + 1 &&
      hostPath.compare(0, board.size(), board) == 0 && hostPath[board.size()] == '/') {
    return hostPath.substr(board.size() + 1);
  }
  return hostPath;
}

// A node's NODE.DAT holds its number and nothing else does: the sysop gives it back.
std::string NewNumber(const std::string& hostDirectory) {
  return "put its NODE.DAT back, or run '" + gUnder.options.initCommand + " --number N " +
         hostDirectory + "' with the number N it had";
}

// The node directory a file of a node lies in, as the sysop typed it for the node examined.
std::string NodeOf(const std::string& path) {
  const std::string directory = Parent(Host(path));
  return directory == Host(gUnder.node) ? gUnder.node : directory;
}

class Report {
 public:
  Finding& Problem(FindingKind kind, const std::string& path, std::string text,
                   std::string advice = "", Mend mend = Mend::kNone) {
    Finding finding;
    finding.kind = kind;
    finding.file = path.empty() ? "" : Host(path);
    finding.text = std::move(text);
    finding.advice = std::move(advice);
    finding.mend = mend;
    if (mend != Mend::kNone) finding.path = path;
    findings_.push_back(std::move(finding));
    return findings_.back();
  }
  Finding& Note(FindingKind kind, const std::string& path, std::string text,
                std::string advice = "") {
    Finding& finding = Problem(kind, path, std::move(text), std::move(advice));
    finding.problem = false;
    return finding;
  }
  void Add(Finding finding) { findings_.push_back(std::move(finding)); }
  std::vector<Finding>& Findings() { return findings_; }

 private:
  std::vector<Finding> findings_;
};

Finding& Sized(Finding& finding, long records, long recordBytes) {
  finding.records = records;
  finding.recordBytes = recordBytes;
  return finding;
}

// ---- Waiting for other programs ----

// A record another program keeps locked is waited for, but only for a few seconds in all: the
// examination is run on a board that misbehaves, and a sysop needs its answer, not the library's
// minute per record. What it could not read meanwhile is said to be busy, never taken for damage.
constexpr unsigned long long kMostWaitMs = 5000;
// How long a finding that compares two files waits to be seen again (see CheckUsersConfirmed):
// far longer than a node takes from a new user's record to its index entries.
constexpr unsigned kConfirmMs = 200;

struct Waits {
  int refusals = 0;
  unsigned long long sleptMs = 0;
} gWaits;
void (*gSleep)(unsigned milliseconds) = nullptr;

void BoundedSleep(unsigned milliseconds) {
  ++gWaits.refusals;
  if (gWaits.sleptMs + milliseconds > kMostWaitMs) return;
  gWaits.sleptMs += milliseconds;
  gSleep(milliseconds);
}

void QuietWait(const char*, LONG, LONG) {}

// Points the library's waits at BoundedSleep for its life; the sleep that was there before (the
// real one, or a test's) does the sleeping.
class BoundedWaits {
 public:
  BoundedWaits() : sleep_(VxSleepRoutine), wait_(VxWaitRoutine) {
    gWaits = Waits{};
    gSleep = sleep_;
    VxSleepRoutine = BoundedSleep;
    VxWaitRoutine = QuietWait;
  }
  ~BoundedWaits() {
    VxSleepRoutine = sleep_;
    VxWaitRoutine = wait_;
  }
  BoundedWaits(const BoundedWaits&) = delete;
  BoundedWaits& operator=(const BoundedWaits&) = delete;

 private:
  void (*sleep_)(unsigned);
  void (*wait_)(const char*, LONG, LONG);
};

enum class Outcome { kRead, kBusy, kFailed };

// Whether a failure since `refusalsBefore` was another program's lock rather than the file's.
Outcome FailureSince(int refusalsBefore) {
  return gWaits.refusals > refusalsBefore || LastFailure().kind == FailureKind::kBusy
             ? Outcome::kBusy
             : Outcome::kFailed;
}

bool gBusy = false;

void Busy(Report& report, const std::string& path) {
  gBusy = true;
  report.Problem(FindingKind::kBusy, path, "locked by another program", "try again");
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A record's text as a finding quotes it: printable ASCII as it is, every other byte and a double
// quote as \xHH, so that the text between the quotes is all of it.
std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char byte : text) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c >= 0x7F || c == '"') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      quoted += escaped;
    } else {
      quoted += byte;
    }
  }
  return quoted + "\"";
}

template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// ---- Data files: present, whole, readable and writable ----

constexpr LONG kMostUsers = vx::limits::kMostUsers;
// Areas, nodes and the headers of an area are counted in 16 bits.
constexpr LONG kMostShort = vx::limits::kMostAreas;

struct DataFile {
  const char* name;
  size_t recordBytes;
  bool node1;     // under node 1's main directory (else under the node's own)
  bool required;  // must be there with its record 1 (the others are created empty by the nodes)
  LONG most;      // the most records the board's programs can reach (0: no bound worth telling)
};

constexpr DataFile kDataFiles[] = {
    {"SYSDAT2.DAT", sizeof(SYSDAT2DATA), false, true, 0},
    {"NODE.DAT", sizeof(NODEDATA), false, true, 0},
    {"NWORK\\DOORS.TMP", sizeof(DOORSTMPDATA), false, false, 0},
    {"SYSDAT1.DAT", sizeof(SYSDAT1DATA), true, true, 0},
    {"MWORK\\USERS.DAT", sizeof(USERSDATA), true, false, kMostUsers},
    {"MWORK\\USERS.IDX", sizeof(USERSINDEX), true, false, kSlots},
    {"MWORK\\ALIAS.IDX", sizeof(USERSINDEX), true, false, kSlots},
    {"MWORK\\USERS.SPM", sizeof(USERSSUPMESSAGES), true, false, 0},
    {"MWORK\\USERS.SPF", sizeof(USERSSUPFILES), true, false, 0},
    {"MWORK\\MCONF.DAT", sizeof(MCONFDATA), true, false, kMostShort},
    {"MWORK\\NETWORK.DAT", sizeof(NETWORKDATA), true, false, 0},
    {"MWORK\\FAREA.DAT", sizeof(FAREADATA), true, false, kMostShort},
    {"MWORK\\WHOSON.DAT", sizeof(WHOSONDATA), true, false, kMostShort},
};

// Any local user may write what has this mode.
bool AnyoneWrites(unsigned mode) {
  return (mode & 0002) != 0;
}
// Any local user may open what has this mode, and whoever holds it open may lock its records.
bool AnyoneOpens(unsigned mode) {
  return (mode & 0006) != 0;
}

// A symbolic link in a data file's place, in a directory others may write, whose owner is neither
// the directory's owner nor the running user: anyone who may write there may have planted it, to
// send the nodes' writes wherever it points, so the library does not follow it.
bool PlantedLink(const PathReport& file) {
  if (!file.symbolicLink) return false;
  const PathReport directory = DescribePath(Parent(file.hostPath).c_str());
  if ((directory.mode & 0022) == 0) return false;
  return file.linkOwner != directory.owner && file.linkOwner != platform::UserId();
}

// A data file that is not there, or not a regular file: said. True when it is a regular file.
bool CheckPresent(Report& report, const std::string& path, const PathReport& file,
                  size_t recordBytes, bool required) {
  const FindingKind kind = FindingKind::kFile;
  if (PlantedLink(file)) {
    report.Problem(kind, path,
                   "a symbolic link of user " + std::to_string(file.linkOwner) +
                       " in a directory others may write: the library will not follow it, since "
                       "anyone who may write there may have planted it",
                   "remove the link and put the board's file in its place");
    return false;
  }
  if (file.exists && !file.regular) {
    report.Problem(kind, path, file.problem, "put the board's file back in its place");
    return false;
  }
  if (file.exists) return true;
  if (file.danglingLink) {
    report.Problem(kind, path, file.problem + ": the library will not create its target",
                   "restore the target or remove the link");
  } else if (file.linkLoop) {
    report.Problem(kind, path, file.problem + ": no program can open it",
                   "remove the link and put the board's file in its place");
  } else if (!file.missing) {
    report.Problem(kind, path, file.problem, "let the board's users reach it");
  } else if (required && BaseName(path) == "SYSDAT1.DAT") {
    // Made afresh by init it would count no node; repair counts the nodes it finds.
    Sized(report.Problem(kind, path, file.problem + ": the board needs it",
                         Repair() + " to make it from the defaults, counting the nodes",
                         Mend::kFinishConfig),
          1, static_cast<long>(recordBytes));
  } else if (required && BaseName(path) == "NODE.DAT") {
    report.Problem(kind, path, file.problem + ": the board needs it", NewNumber(NodeOf(path)));
  } else if (required) {
    report.Problem(kind, path, file.problem + ": the board needs it",
                   "run '" + gUnder.options.initCommand + "' for the node");
  }
  return false;
}

// Who may read, write and open a data file: said where it is too many or too few. False when it
// cannot be read.
bool CheckAccess(Report& report, const std::string& path, const PathReport& file) {
  const FindingKind kind = FindingKind::kAccess;
  if (AnyoneWrites(file.mode)) {
    report.Note(kind, path, "any local user may change it",
                "take that away (chmod o-w) unless every user of this machine is trusted with "
                "the board");
  } else if (AnyoneOpens(file.mode)) {
    report.Note(kind, path,
                "any local user may open it, and so lock its records for as long as they like, "
                "keeping every node out",
                "take that away (chmod o-rw) unless every user of this machine is trusted with "
                "the board");
  }
  if (!file.readable) {
    report.Problem(kind, path, "cannot be read by this user",
                   "give the board's users read and write access");
    return false;
  }
  if (!file.writable) {
    report.Problem(kind, path,
                   "cannot be written by this user, and every node opens it for writing",
                   "give the board's users write access (or run the check as one of them)");
  }
  return true;
}

// A configuration file short of its one record: finished from the defaults where that keeps what
// matters, else what to do.
void CheckShortRecord(Report& report, const std::string& path, const PathReport& file,
                      long long bytes) {
  const FindingKind kind = FindingKind::kFile;
  const long long size = file.size;
  const bool node =
      bytes == static_cast<long long>(sizeof(NODEDATA)) && BaseName(path) == "NODE.DAT";
  const std::string holds =
      "holds " + std::to_string(size) + " of its " + std::to_string(bytes) + " bytes";
  if (size == 0 && node) {
    report.Problem(kind, path, "holds no record 1", NewNumber(NodeOf(path)));
  } else if (size == 0 && BaseName(path) != "SYSDAT1.DAT") {
    report.Problem(kind, path, "holds no record 1",
                   "run '" + gUnder.options.initCommand + "' for the node to finish it");
  } else if (node && size < static_cast<long long>(offsetof(NODEDATA, NodeNumber) + 2) &&
             Parent(Host(file.hostPath)) != Host(VxNode1sMainDirectory)) {
    report.Problem(kind, path, holds + ", without the node's number",
                   "move it away and " + NewNumber(NodeOf(path)));
  } else {
    Sized(report.Problem(kind, path, holds + ", no whole record 1",
                         Repair() + " to finish it from the defaults (every byte there is kept)",
                         Mend::kFinishConfig),
          1, static_cast<long>(bytes));
  }
}

// Checks one data file; true when it can be read as records. `most` bounds the records the
// board's programs can reach (0: no bound).
bool CheckDataFile(Report& report, const std::string& path, size_t recordBytes, bool required,
                   LONG most = 0) {
  const PathReport file = DescribePath(path.c_str());
  if (!CheckPresent(report, path, file, recordBytes, required)) return false;
  if (!CheckAccess(report, path, file)) return false;
  const long long size = file.size;
  const long long bytes = static_cast<long long>(recordBytes);
  if (most > 0 && size / bytes > most) {
    const bool index = recordBytes == sizeof(USERSINDEX);
    report.Problem(
        FindingKind::kFile, path,
        std::to_string(size) + " bytes, " + std::to_string(size / bytes) +
            " records, more than the " + std::to_string(most) + " the board's programs can reach",
        index ? Repair() + " to rebuild it from USERS.DAT"
              : "restore it from a backup, or save it and cut it to the " +
                    std::to_string(most * bytes) + " bytes of the records the board can reach",
        index ? Mend::kRebuildIndex : Mend::kNone);
    return !index && recordBytes != sizeof(MHDRDATA);
  }
  // A configuration file short of its one record is finished, not cut.
  if (size % bytes != 0 && !(required && size < bytes)) {
    Finding& finding = report.Problem(
        FindingKind::kFile, path,
        std::to_string(size) + " bytes, not a whole number of " + std::to_string(bytes) +
            "-byte records (" + std::to_string(size % bytes) +
            " bytes of a record cut short at its end)",
        Repair() + " to cut it to " + std::to_string(size - size % bytes) +
            " bytes (it saves the rest first), or restore it from a backup",
        Mend::kCutPartial);
    Sized(finding, static_cast<long>(size / bytes), static_cast<long>(bytes));
    finding.record = static_cast<long>(size / bytes) + 1;
  }
  if (required && size < bytes) {
    CheckShortRecord(report, path, file, bytes);
    return false;
  }
  return true;
}

void CheckDirectory(Report& report, const std::string& directory) {
  const PathReport found = DescribePath(directory.c_str());
  if (found.exists && AnyoneWrites(found.mode)) {
    report.Note(FindingKind::kAccess, directory,
                "any local user may write in this board directory (create, replace or remove the "
                "board's files, or plant links in their place)",
                "take that away (chmod o-w) unless every user of this machine is trusted with "
                "the board");
  }
}

// The files every node keeps of its own, for the board's other nodes: a node cut short or
// emptied there is as lost as this one's.
void CheckOtherNodes(Report& report, const char* node) {
  const std::vector<std::string> nodes = checks::BoardNodeDirectories(node);
  for (size_t n = 1; n < nodes.size(); ++n) {
    for (const DataFile& file : kDataFiles) {
      if (file.node1 || !file.required) continue;
      CheckDataFile(report, PathIn(nodes[n], file.name), file.recordBytes, true);
    }
  }
}

void CheckDataFiles(Report& report, const char* node) {
  const PathReport nwork = DescribePath(PathIn(node, "NWORK").c_str());
  if (!nwork.exists) {
    report.Problem(FindingKind::kFile, PathIn(node, "NWORK"), nwork.problem,
                   "run '" + gUnder.options.initCommand + "' for the node");
  }
  const PathReport mwork = DescribePath(Node1Path("MWORK").c_str());
  if (!mwork.exists) {
    report.Problem(FindingKind::kFile, Node1Path("MWORK"), mwork.problem,
                   "run '" + gUnder.options.initCommand + "' for node 1");
  }
  for (const DataFile& file : kDataFiles) {
    const std::string path = file.node1 ? Node1Path(file.name) : PathIn(node, file.name);
    CheckDataFile(report, path, file.recordBytes, file.required, file.most);
  }
}

// ---- Reading whole files ----

// Every record of a file opened for reading, or why not: kBusy when another program held it
// through the attempts, kFailed for any other failure. A missing file has no records.
template <typename T>
Outcome ReadAll(const std::string& path, std::vector<T>* records, LONG most) {
  records->clear();
  if (!VxFileExist(path.c_str())) return Outcome::kRead;
  ClearLastFailure();
  const int refusals = gWaits.refusals;
  DATAFILE<T> file;
  if (!file.OpenReadOnly(path.c_str())) return FailureSince(refusals);
  const LONG count = std::min(file.Length(), most);
  // The whole file at once, under one shared lock: what it holds at one moment, in a few calls.
  std::string bytes;
  if (count < 0 || !ReadShared(file.File, static_cast<long long>(count) * sizeof(T), &bytes)) {
    // Nothing is inferred from a read that did not happen.
    if (errno == EAGAIN) ++gWaits.refusals;
    return count < 0 ? FailureSince(refusals) : errno == EAGAIN ? Outcome::kBusy : Outcome::kFailed;
  }
  records->resize(bytes.size() / sizeof(T));
  // An empty file leaves the vector without storage, which memcpy may not be given.
  if (!records->empty()) {
    std::memcpy(static_cast<void*>(records->data()), bytes.data(), records->size() * sizeof(T));
  }
  file.Close();
  return Outcome::kRead;
}

// ReadAll, with a failure said: busy, or unreadable. True when the records were read.
template <typename T>
bool ReadAllOrSay(Report& report, const std::string& path, std::vector<T>* records, LONG most) {
  switch (ReadAll(path, records, most)) {
    case Outcome::kRead:
      return true;
    case Outcome::kBusy:
      Busy(report, path);
      return false;
    case Outcome::kFailed:
      report.Problem(FindingKind::kFile, path,
                     "cannot be read (" + FailureReason(LastFailure()) + ")",
                     "restore it from a backup");
      return false;
  }
  return false;
}

// The number of records of a file, or -1 when it is not a regular file.
LONG CountRecords(const std::string& path, size_t recordBytes) {
  const PathReport file = DescribePath(path.c_str());
  if (!file.exists || !file.regular) return -1;
  return static_cast<LONG>(
      std::min<long long>(file.size / static_cast<long long>(recordBytes), 0x7FFFFFFF));
}

// ---- The name and alias indexes against USERS.DAT ----

// One occupied slot of an index, as a walk around the table meets it.
struct IndexEntry {
  LONG slot;
  std::string name;
  LONG record;
  bool cut;       // an empty slot lies between its start slot and it: no lookup gets there
  LONG distance;  // slots from its start slot to it, the way a lookup walks
};

// An index read whole, its entries in the order a walk around the table meets them.
struct IndexWalk {
  std::vector<IndexEntry> entries;
  // Name in capitals -> the entry a lookup finds. Hashed: a check of the largest board looks up
  // 65,521 names here and as many again for the users.
  std::unordered_map<std::string, size_t> found;
  LONG hole = 0;  // an empty slot, 0 when the table is full
};

IndexWalk WalkIndex(const std::vector<USERSINDEX>& slots) {
  auto occupied = [&](LONG slot) {
    return slot <= static_cast<LONG>(slots.size()) && slots[slot - 1].Name[0] != '\0';
  };
  IndexWalk walk;
  walk.found.reserve(slots.size());
  // An empty slot, where a walk ends; a full table has none and cuts no run. The slots are taken
  // in the order a walk visits them, starting just after it.
  for (LONG slot = 1; slot <= kSlots && walk.hole == 0; ++slot) {
    if (!occupied(slot)) walk.hole = slot;
  }
  const LONG origin = walk.hole != 0 ? walk.hole : kSlots;
  LONG lastEmpty = 0;  // the position of the last empty slot passed
  for (LONG step = 1; step <= kSlots; ++step) {
    const LONG slot = (origin - 1 + step) % kSlots + 1;
    if (!occupied(slot)) {
      lastEmpty = step;
      continue;
    }
    const USERSINDEX& stored = slots[slot - 1];
    IndexEntry entry{slot, Text(stored.Name), stored.RecordNumber & 0xFFFF, false, 0};
    const LONG start = index::StartSlot(entry.name.c_str());
    // The walk for this name starts at its start slot: an empty slot between there and here ends
    // every walk before it gets here. A start slot past this one in the order taken here puts the
    // empty slot at the origin on the way.
    const LONG home = (start - origin + kSlots) % kSlots;
    entry.cut = walk.hole != 0 && (home == 0 || home > step || lastEmpty >= home);
    entry.distance = (slot - start + kSlots) % kSlots;
    walk.entries.push_back(entry);
    // Of several entries of one name, a lookup finds the one nearest its start slot.
    if (entry.cut) continue;
    auto [it, added] = walk.found.emplace(Upper(entry.name), walk.entries.size() - 1);
    if (!added && walk.entries[it->second].distance > entry.distance) {
      it->second = walk.entries.size() - 1;
    }
  }
  return walk;
}

struct IndexUnder {
  const std::string& path;
  const std::vector<USERSDATA>& users;
  bool alias;
  const char* file;   // USERS.IDX or ALIAS.IDX
  const char* field;  // Name or Alias
  std::string rebuild;
  std::string NameOf(size_t record) const {
    const USERSDATA& user = users[record - 1];
    return alias ? Text(user.Alias) : Text(user.Name);
  }
};

// Each slot of the index that no lookup finds, or that finds no user of that name: said. The
// slots that find each user record, for the users not found.
std::vector<std::vector<LONG>> CheckEntries(Report& report, const IndexUnder& under,
                                            const IndexWalk& walk) {
  std::vector<std::vector<LONG>> reachable(under.users.size() + 1);
  std::vector<const IndexEntry*> inSlotOrder;
  for (const IndexEntry& entry : walk.entries) inSlotOrder.push_back(&entry);
  std::sort(inSlotOrder.begin(), inSlotOrder.end(),
            [](const IndexEntry* a, const IndexEntry* b) { return a->slot < b->slot; });
  for (const IndexEntry* entry : inSlotOrder) {
    const std::string key = Upper(entry->name);
    auto say = [&](const std::string& text, const std::string& advice) {
      report
          .Problem(FindingKind::kIndexEntry, under.path,
                   "slot " + std::to_string(entry->slot) + " " + text, advice, Mend::kRebuildIndex)
          .record = entry->slot;
    };
    if (entry->cut) {
      say("holds " + Quoted(entry->name) +
              ", which no lookup finds: an empty slot cuts its run off from its start slot " +
              std::to_string(index::StartSlot(entry->name.c_str())),
          under.rebuild);
      continue;
    }
    const IndexEntry& first = walk.entries[walk.found.at(key)];
    if (&first != entry) {
      say("holds " + Quoted(entry->name) +
              " again, a stray entry: a lookup finds the one in slot " +
              std::to_string(first.slot) + " and never this one",
          under.rebuild + ", which keeps the entry a lookup finds");
      continue;
    }
    const LONG record = entry->record;
    if (record < 1 || record > static_cast<LONG>(under.users.size())) {
      say("names user record " + std::to_string(record) + " for " + Quoted(entry->name) +
              ", which USERS.DAT does not have (" + std::to_string(under.users.size()) +
              " records)",
          under.rebuild);
      continue;
    }
    if (Upper(under.NameOf(static_cast<size_t>(record))) != key) {
      say("holds " + Quoted(entry->name) + " for user record " + std::to_string(record) +
              ", whose " + under.field + " is " + Quoted(under.NameOf(static_cast<size_t>(record))),
          under.rebuild);
      continue;
    }
    reachable[static_cast<size_t>(record)].push_back(entry->slot);
  }
  return reachable;
}

// Each user the index does not find: said, unless the user shares the name with one it finds
// (which one is the sysop's to decide, said once for USERS.DAT, not a rebuild's).
void CheckUnfound(Report& report, const IndexUnder& under, const IndexWalk& walk,
                  const std::vector<std::vector<LONG>>& reachable,
                  const std::vector<bool>& sharedName) {
  // A table without an empty slot holds all the names it can: no rebuild finds room for more.
  const std::string room = walk.hole != 0 ? under.rebuild
                                          : std::string("the table's ") + std::to_string(kSlots) +
                                                " slots are all taken, so no rebuild can add it; "
                                                "remove users who no longer call";
  const Mend mend = walk.hole != 0 ? Mend::kRebuildIndex : Mend::kNone;
  const std::vector<USERSDATA>& users = under.users;
  // Per name in capitals: how many users hold it, and whether the index finds one of them. Only
  // the users it does not find are looked up here, so a healthy board costs one pass.
  struct Holders {
    int count = 0;
    bool foundOne = false;
  };
  std::vector<size_t> unfound;
  for (size_t u = 1; u <= users.size(); ++u) {
    if (reachable[u].empty() && !under.NameOf(u).empty()) unfound.push_back(u);
  }
  if (unfound.empty()) return;
  std::unordered_map<std::string, Holders> holders;
  holders.reserve(users.size());
  for (size_t u = 1; u <= users.size(); ++u) {
    const std::string key = Upper(under.NameOf(u));
    if (key.empty()) continue;
    Holders& held = holders[key];
    ++held.count;
    if (!reachable[u].empty()) held.foundOne = true;
  }
  for (const size_t u : unfound) {
    const std::string name = under.NameOf(u);
    const Holders& held = holders[Upper(name)];
    if (held.count > 1 && (held.foundOne || (!under.alias && sharedName[u - 1]))) continue;
    const std::string who = "user record " + std::to_string(u) + " (" + under.field + " " +
                            Quoted(name) + ") is not found by " + under.file;
    // A field that fills all its bytes, with no end: more than an index entry holds.
    if (name.size() >= sizeof(USERSINDEX::Name)) {
      report
          .Problem(FindingKind::kUnindexedUser, under.path,
                   who + ": its " + std::to_string(name.size()) + " characters are more than the " +
                       std::to_string(index::kLongestName) +
                       " an index entry holds, so no rebuild can add it",
                   std::string("shorten the ") + under.field + " in USERS.DAT")
          .record = static_cast<long>(u);
      continue;
    }
    report.Problem(FindingKind::kUnindexedUser, under.path, who, room, mend).record =
        static_cast<long>(u);
  }
}

void CheckIndex(Report& report, const std::string& path, const std::vector<USERSDATA>& users,
                const std::vector<bool>& sharedName, bool alias) {
  IndexUnder under{path, users, alias, alias ? "ALIAS.IDX" : "USERS.IDX", alias ? "Alias" : "Name",
                   ""};
  under.rebuild = Repair() + " to rebuild " + under.file + " from USERS.DAT";
  if (!VxFileExist(path.c_str())) {
    size_t named = 0;
    for (size_t u = 1; u <= users.size(); ++u) named += under.NameOf(u).empty() ? 0 : 1;
    if (named > 0) {
      report.Problem(FindingKind::kFile, path,
                     "no such file, while " + std::to_string(named) +
                         " user records of USERS.DAT have " + (alias ? "an " : "a ") + under.field,
                     under.rebuild, Mend::kRebuildIndex);
    }
    return;
  }
  std::vector<USERSINDEX> slots;
  if (!ReadAllOrSay(report, path, &slots, kSlots)) return;
  const IndexWalk walk = WalkIndex(slots);
  const std::vector<std::vector<LONG>> reachable = CheckEntries(report, under, walk);
  CheckUnfound(report, under, walk, reachable, sharedName);
}

// Any entry in an index whose USERS.DAT is gone.
LONG IndexEntries(const std::string& path) {
  std::vector<USERSINDEX> slots;
  if (ReadAll(path, &slots, kSlots) != Outcome::kRead) return 0;
  return static_cast<LONG>(std::count_if(slots.begin(), slots.end(),
                                         [](const USERSINDEX& e) { return e.Name[0] != '\0'; }));
}

// A USERS.DAT that lost its users (emptied by a power cut in a rewrite, or an older copy put back
// over newer indexes): an index names records beyond its end in bulk, while nearly all of the
// entries it has within the file still name their users (garbage in an index names records
// anywhere, and within the file the wrong users). Rebuilt from it, the indexes would lose the only
// trace of those users, so it is said as one finding, to restore USERS.DAT, and nothing is sent to
// repair (unless it is forced). True when so.
bool LostUsers(Report& report, const std::string& usersDat, const std::vector<USERSDATA>& users) {
  LONG total = 0;  // entries of both indexes beyond the end
  bool lost = false;
  for (const char* name : {"MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"}) {
    std::vector<USERSINDEX> slots;
    if (ReadAll(Node1Path(name), &slots, kSlots) != Outcome::kRead) continue;
    const bool alias = BaseName(name) == "ALIAS.IDX";
    LONG entries = 0, beyond = 0, within = 0, theirs = 0;
    for (const USERSINDEX& slot : slots) {
      if (slot.Name[0] == '\0') continue;
      ++entries;
      const LONG record = slot.RecordNumber & 0xFFFF;
      if (record > static_cast<LONG>(users.size())) {
        ++beyond;
      } else if (record >= 1) {
        ++within;
        const USERSDATA& user = users[static_cast<size_t>(record - 1)];
        theirs += Upper(Text(slot.Name)) == Upper(alias ? Text(user.Alias) : Text(user.Name));
      }
    }
    // A few entries past the end are a damaged index, which a rebuild mends; many, or all of an
    // empty file's, are users USERS.DAT no longer has.
    const bool bulk = beyond > 0 && (users.empty() || (beyond >= 16 && beyond * 8 >= entries));
    // Garbage over part of an index puts the wrong names in its entries within the file too.
    lost = lost || (bulk && (users.empty() || (within > 0 && theirs * 8 >= within * 7)));
    total += beyond;
  }
  if (!lost) return false;
  const bool force = gUnder.options.force;
  report.Problem(FindingKind::kLostUsers, usersDat,
                 "holds " + std::to_string(users.size()) +
                     " user records, while the indexes name " + std::to_string(total) +
                     " records beyond its end: it looks emptied or older than its indexes",
                 std::string("restore USERS.DAT from a backup") +
                     (force ? "" : " (repair rebuilds the indexes from it only with --force)"));
  return !force;
}

// Users who share a name or an alias: said once each, for USERS.DAT. Which of them shared a name
// with an earlier one.
std::vector<bool> CheckSharedNames(Report& report, const std::string& usersDat,
                                   const std::vector<USERSDATA>& users) {
  std::unordered_map<std::string, size_t> names, aliases;
  names.reserve(users.size());
  aliases.reserve(users.size());
  std::vector<bool> sharedName(users.size(), false);
  for (size_t u = 0; u < users.size(); ++u) {
    for (const bool alias : {false, true}) {
      const std::string name = alias ? Text(users[u].Alias) : Text(users[u].Name);
      if (name.empty()) continue;
      auto [it, added] = (alias ? aliases : names).emplace(Upper(name), u + 1);
      if (added) continue;
      if (!alias) sharedName[u] = true;
      report
          .Problem(FindingKind::kSharedName, usersDat,
                   "user records " + std::to_string(it->second) + " and " + std::to_string(u + 1) +
                       " have the same " + (alias ? "alias " : "name ") + Quoted(name) +
                       ": the index finds only one of them",
                   "rename or remove the other (a sysop's choice: repair keeps the one found now)")
          .record = static_cast<long>(u + 1);
    }
  }
  return sharedName;
}

void CheckUsers(Report& report) {
  const std::string usersDat = Node1Path("MWORK\\USERS.DAT");
  const PathReport file = DescribePath(usersDat.c_str());
  if (file.missing) {
    // The users are gone, not their index entries: one line, not one per entry.
    LONG named = 0;
    for (const char* index : {"MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"}) {
      named += IndexEntries(Node1Path(index));
    }
    if (named > 0) {
      report.Problem(
          FindingKind::kLostUsers, usersDat,
          "USERS.DAT is missing, while the indexes name " + std::to_string(named) + " users",
          "restore it from a backup (its users cannot be made again from the indexes)");
    }
    return;
  }
  std::vector<USERSDATA> users;
  if (!ReadAllOrSay(report, usersDat, &users, kMostUsers)) return;
  if (LostUsers(report, usersDat, users)) return;
  const std::vector<bool> sharedName = CheckSharedNames(report, usersDat, users);
  CheckIndex(report, Node1Path("MWORK\\USERS.IDX"), users, sharedName, false);
  CheckIndex(report, Node1Path("MWORK\\ALIAS.IDX"), users, sharedName, true);
}

// A finding that compares the indexes with USERS.DAT may be a user a node is adding at this
// moment (its record written, its index entries not yet): such findings are looked for again
// after a moment, and only those seen both times are said.
void CheckUsersConfirmed(Report& report) {
  Report first;
  CheckUsers(first);
  const bool compares = std::any_of(first.Findings().begin(), first.Findings().end(),
                                    [](const Finding& f) { return f.mend == Mend::kRebuildIndex; });
  if (compares) {
    gSleep(kConfirmMs);
    Report again;
    CheckUsers(again);
    std::set<std::string> seen;
    for (const Finding& finding : again.Findings()) seen.insert(finding.file + finding.text);
    auto& findings = first.Findings();
    findings.erase(
        std::remove_if(findings.begin(), findings.end(),
                       [&](const Finding& f) { return seen.count(f.file + f.text) == 0; }),
        findings.end());
  }
  for (Finding& finding : first.Findings()) report.Add(std::move(finding));
}

// ---- The supplements: a record per user and area ----

// Whether a file's length is mostly holes: far beyond the disk blocks it has.
bool Sparse(const std::string& path) {
  const PathReport file = DescribePath(path.c_str());
  if (!file.regular || file.size < (1 << 16)) return false;
  const long long allocated = AllocatedBytes(file.hostPath);
  return allocated >= 0 && allocated * 8 < file.size;
}

struct Supplement {
  const char* name;
  const char* areas;
  const char* kind;
  size_t recordBytes;
  size_t areaBytes;
};

void CheckSupplement(Report& report, const Supplement& supplement, LONG users) {
  const LONG areas =
      std::min(std::max<LONG>(CountRecords(Node1Path(supplement.areas), supplement.areaBytes), 0),
               kMostShort);
  const std::string path = Node1Path(supplement.name);
  const PathReport file = DescribePath(path.c_str());
  if (areas == 0 || (file.exists && !file.regular) || file.symbolicLink) return;
  const long long need = static_cast<long long>(std::min(users, kMostUsers)) * areas;
  const long long has =
      file.exists ? file.size / static_cast<long long>(supplement.recordBytes) : 0;
  if (has >= need) return;
  // The count of records needed comes from two files' lengths: a length that holes make up (a
  // sparse file) counts nothing the board wrote, so no records are added for it.
  const char* sparse = nullptr;
  for (const char* counted : {"MWORK\\USERS.DAT", supplement.areas}) {
    if (Sparse(Node1Path(counted))) sparse = counted;
  }
  if (sparse != nullptr) {
    report.Problem(FindingKind::kSupplement, path,
                   std::to_string(has) + " records, fewer than the " + std::to_string(need) +
                       " the lengths of USERS.DAT and " + BaseName(supplement.areas) +
                       " ask for, but " + BaseName(sparse) +
                       " is a sparse file, far larger than the disk blocks it has: its length "
                       "counts nothing the board wrote",
                   "restore it from a backup");
    return;
  }
  Sized(report.Problem(FindingKind::kSupplement, path,
                       std::to_string(has) + " records, fewer than the " + std::to_string(need) +
                           " that " + std::to_string(users) + " users and " +
                           std::to_string(areas) + " " + supplement.kind + " areas need",
                       Repair() + " to add the missing records, empty", Mend::kExtend),
        static_cast<long>(need), static_cast<long>(supplement.recordBytes));
}

// USERS.SPM holds a record per user and message area, USERS.SPF one per user and file area; a
// node that counts a message for a user beyond their end finds no record to count it in.
void CheckSupplements(Report& report) {
  const LONG users = CountRecords(Node1Path("MWORK\\USERS.DAT"), sizeof(USERSDATA));
  // A USERS.DAT beyond the most users the board can have is a problem of its own.
  if (users <= 0 || users > kMostUsers) return;
  static const Supplement kSupplements[] = {
      {"MWORK\\USERS.SPM", "MWORK\\MCONF.DAT", "message", sizeof(USERSSUPMESSAGES),
       sizeof(MCONFDATA)},
      {"MWORK\\USERS.SPF", "MWORK\\FAREA.DAT", "file", sizeof(USERSSUPFILES), sizeof(FAREADATA)},
  };
  for (const Supplement& supplement : kSupplements) CheckSupplement(report, supplement, users);
}

// ---- Message areas and their header files ----

// The area number of a header file's name (M0007.HDR, M-001.HDR, any letter case), or false.
bool HeaderArea(const std::string& name, long* area) {
  const std::string upper = Upper(name);
  if (upper.size() < 6 || upper[0] != 'M' || upper.compare(upper.size() - 4, 4, ".HDR") != 0) {
    return false;
  }
  const std::string digits = upper.substr(1, upper.size() - 5);
  if (digits.empty() || digits.size() > 6) return false;
  size_t start = digits[0] == '-' ? 1 : 0;
  if (start == digits.size()) return false;
  for (size_t i = start; i < digits.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return false;
  }
  *area = std::stol(digits);
  return true;
}

void CheckHeaders(Report& report, const std::string& path) {
  std::vector<MHDRDATA> headers;
  if (!ReadAllOrSay(report, path, &headers, kMostShort)) return;
  for (size_t r = 1; r < headers.size(); ++r) {
    if (headers[r].Number < headers[r - 1].Number) {
      report
          .Problem(FindingKind::kHeaders, path,
                   "record " + std::to_string(r + 1) + " has Number " +
                       std::to_string(headers[r].Number) + ", below record " + std::to_string(r) +
                       "'s " + std::to_string(headers[r - 1].Number) +
                       ": the lookups search by Number and miss messages",
                   Repair() + " to sort the file by Number", Mend::kSortHeaders)
          .record = static_cast<long>(r + 1);
      return;
    }
  }
}

void CheckAreas(Report& report) {
  const std::string mconf = Node1Path("MWORK\\MCONF.DAT");
  const LONG count =
      std::min(std::max<LONG>(CountRecords(mconf, sizeof(MCONFDATA)), 0), kMostShort);
  const std::string mwork = Host(Node1Path("MWORK"));
  std::vector<bool> present(static_cast<size_t>(count) + 1, false);
  const PathReport listed = DescribePath(mwork.c_str());
  for (const std::string& name : platform::DirectoryNames(mwork)) {
    long area = 0;
    if (!HeaderArea(name, &area)) continue;
    const std::string path = Node1Path(("MWORK\\" + name).c_str());
    if (area < 1 || area > count) {
      report.Problem(FindingKind::kHeaders, path,
                     "the header file of area " + std::to_string(area) + ", but MCONF.DAT counts " +
                         std::to_string(count) + " area" + (count == 1 ? "" : "s"),
                     "add the area to MCONF.DAT, or move the file away");
    } else {
      present[static_cast<size_t>(area)] = true;
    }
    if (CheckDataFile(report, path, sizeof(MHDRDATA), false, kMostShort)) {
      CheckHeaders(report, path);
    }
  }
  if (!listed.directory) return;
  // Every area MCONF.DAT counts has its header file: a node would start a missing one empty, and
  // every message of the area would be lost from sight.
  for (LONG area = 1; area <= count; ++area) {
    if (present[static_cast<size_t>(area)]) continue;
    char name[24];
    std::snprintf(name, sizeof name, "MWORK\\M%04d.HDR", static_cast<int>(area));
    report.Problem(FindingKind::kHeaders, Node1Path(name),
                   "no such file, while MCONF.DAT counts area " + std::to_string(area),
                   "restore it from a backup (its headers are nowhere else on the board)");
  }
}

// ---- The nodes: each numbered once, within the count of SYSDAT1.DAT ----

struct NodeSeen {
  std::string directory;  // host path
  SHORT number;
};

void CheckNodes(Report& report, const char* node) {
  std::vector<SYSDAT1DATA> system;
  const std::string sysdat1 = Node1Path("SYSDAT1.DAT");
  if (!VxFileExist(sysdat1.c_str()) || CountRecords(sysdat1, sizeof(SYSDAT1DATA)) < 1) return;
  if (!ReadAllOrSay(report, sysdat1, &system, 1) || system.empty()) return;
  const SHORT total = system[0].TotalNodes;

  std::vector<NodeSeen> nodes;
  for (const std::string& directory : checks::BoardNodeDirectories(node)) {
    const std::string nodeDat = PathIn(directory, "NODE.DAT");
    std::vector<NODEDATA> record;
    const Outcome read = ReadAll(nodeDat, &record, 1);
    if (read == Outcome::kBusy) {
      Busy(report, nodeDat);
      continue;
    }
    if (read != Outcome::kRead || record.empty()) continue;  // said with the data files
    nodes.push_back({directory, record[0].NodeNumber});
  }
  const std::string count = std::to_string(total);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string nodeDat = PathIn(nodes[i].directory, "NODE.DAT");
    const SHORT number = nodes[i].number;
    if (number < 1 || number > total) {
      report.Problem(FindingKind::kNodeNumber, nodeDat,
                     "NodeNumber is " + std::to_string(number) + ", outside 1 to " + count +
                         ", the nodes SYSDAT1.DAT counts: the node's WHOSON.DAT record and chat "
                         "ring are chosen by it",
                     "give the node a number from 1 to " + count + " that no other node has");
    }
    for (size_t j = 0; j < i; ++j) {
      if (nodes[j].number != number) continue;
      report.Problem(FindingKind::kNodeNumber, nodeDat,
                     "NodeNumber " + std::to_string(number) + ", as in " +
                         Shown(nodes[j].directory + "/NODE.DAT") +
                         ": the two nodes share one WHOSON.DAT record and chat ring",
                     "give one of them a number no other node has");
      break;
    }
  }
}

// ---- Names that differ only in letter case ----

void CheckCaseTwins(Report& report, const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    std::map<std::string, std::vector<std::string>> spellings;
    for (const std::string& name : platform::DirectoryNames(Host(directory))) {
      spellings[Upper(name)].push_back(name);
    }
    for (auto& [upper, names] : spellings) {
      if (names.size() < 2) continue;
      std::string list;
      for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
      report.Problem(FindingKind::kCaseTwin, directory,
                     list +
                         " differ only in letter case: the board's DOS programs and the "
                         "library may each take another one",
                     "merge them into one " + upper + " and remove the others");
    }
  }
}

// The board's own directories beside others that differ from them only in letter case: the
// library keeps to the spelling typed or named in SYSDAT2.DAT, but a DOS name in capitals matches
// both.
void CheckCaseTwinsOfDirectories(Report& report, const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    const std::string host = Host(directory);
    const size_t slash = host.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= host.size()) continue;
    const std::string own = host.substr(slash + 1);
    std::vector<std::string> names;
    for (const std::string& name : platform::DirectoryNames(Parent(host))) {
      if (Upper(name) == Upper(own)) names.push_back(name);
    }
    if (names.size() < 2) continue;
    report.Problem(FindingKind::kCaseTwin, host,
                   names[0] + " and " + names[1] +
                       ": two names for one DOS name; the board's programs would take either",
                   "remove the one that is not the board's");
  }
}

// ---- Where the board lives ----

void CheckLocking(Report& report, const std::vector<std::string>& directories, const char* node) {
  for (const std::string& directory : directories) {
    // Where there are no unnamed files, the probe works on a data file of the directory.
    std::vector<std::string> dataFiles;
    for (const DataFile& file : kDataFiles) {
      const std::string path = file.node1 ? Node1Path(file.name) : PathIn(node, file.name);
      if (Parent(Host(path)) == Host(directory)) dataFiles.push_back(path);
    }
    for (const std::string& problem : ProbeLocking(directory.c_str(), dataFiles)) {
      Finding finding;
      finding.kind = FindingKind::kLocking;
      finding.text = problem;
      report.Add(std::move(finding));
    }
  }
}

// The directories among `directories` that exist, each host directory once.
std::vector<std::string> Distinct(const std::vector<std::string>& directories) {
  std::vector<std::string> distinct;
  for (const std::string& directory : directories) {
    const std::string host = Host(directory);
    const bool known = std::any_of(distinct.begin(), distinct.end(),
                                   [&](const std::string& d) { return Host(d) == host; });
    if (!known && VxFileExist(directory.c_str())) distinct.push_back(directory);
  }
  return distinct;
}

// The directory that holds every node directory of the board: their longest common directory.
std::string BoardDirectory(const char* node) {
  std::string common;
  bool first = true;
  for (std::string directory : checks::BoardNodeDirectories(node)) {
    directory = platform::AbsolutePath(directory);
    if (first) {
      common = directory;
      first = false;
      continue;
    }
    while (common != "/" &&
           !(directory == common || (directory.compare(0, common.size(), common) == 0 &&
                                     directory[common.size()] == '/'))) {
      common = Parent(common);
    }
  }
  return common;
}

// The examination of a node whose SYSDAT2.DAT could not be read: why, as its one finding.
Examination NotLoaded(const char* node, const ExamineOptions& options) {
  Examination examination;
  const std::string sysdat2 = PathIn(node, "SYSDAT2.DAT");
  // The nodes of a board usually stand side by side: named from the directory they stand in.
  examination.board = Parent(Host(node));
  Finding finding;
  finding.file = Host(sysdat2);
  if (gWaits.refusals > 0) {
    finding.kind = FindingKind::kBusy;
    finding.text = "locked by another program";
    finding.advice = "try again";
    examination.busy = true;
  } else if (const long size = ShortNodeRecord(node); size > 0) {
    finding.text = "holds " + std::to_string(size) + " of its 256 bytes, no whole record 1";
    finding.advice =
        "run " + options.repairCommand + " to finish it, keeping the node 1 directory it names";
    finding.mend = Mend::kFinishNodeRecord;
    finding.path = sysdat2;
    finding.records = 1;
    finding.recordBytes = sizeof(SYSDAT2DATA);
  } else {
    const PathReport file = DescribePath(sysdat2.c_str());
    finding.text = !file.problem.empty() ? file.problem : FailureReason(LastFailure());
    finding.advice = file.missing ? "no board here: run '" + options.initCommand + "'"
                                  : "restore it from a backup";
  }
  examination.findings.push_back(std::move(finding));
  examination.waitedMs = gWaits.sleptMs;
  examination.waits = gWaits.refusals;
  return examination;
}

void ExamineLoaded(Report& report, const char* node) {
  CheckDataFiles(report, node);
  CheckUsersConfirmed(report);
  CheckSupplements(report);
  CheckAreas(report);
  CheckNodes(report, node);
  CheckOtherNodes(report, node);

  const std::vector<std::string> distinct =
      Distinct({node, PathIn(node, "NWORK"), VxNode1sMainDirectory, Node1Path("MWORK")});
  for (const std::string& directory : distinct) CheckDirectory(report, directory);
  CheckCaseTwins(report, distinct);
  CheckCaseTwinsOfDirectories(report, Distinct({node, VxNode1sMainDirectory}));
  const ExamineOptions& options = gUnder.options;
  if (options.probeLocking) CheckLocking(report, Distinct({node, Node1Path("MWORK")}), node);
  if (options.placement) {
    std::vector<std::string> hosts;
    for (const std::string& directory : distinct) hosts.push_back(Host(directory));
    for (Finding& finding : options.placement(hosts)) report.Add(std::move(finding));
  }
  // A program known not to lock, with a board file open, defeats every lock of the others.
  if (options.openers) {
    for (Finding& finding : options.openers(node, VxNode1sMainDirectory)) {
      report.Add(std::move(finding));
    }
  }
}

}  // namespace

namespace checks {

// A node of this board in `directory`: its SYSDAT2.DAT names node 1's main directory, also where
// the file was cut short after the name.
bool BelongsToBoard(const std::string& directory, const std::string& node1) {
  const std::string sysdat2 = PathIn(directory, "SYSDAT2.DAT");
  std::string named;
  std::vector<SYSDAT2DATA> record;
  if (!VxFileExist(sysdat2.c_str())) return false;
  if (ReadAll(sysdat2, &record, 1) == Outcome::kRead && !record.empty()) {
    named = Text(record[0].Node1sMainDirectory);
  } else if (ShortNodeRecord(directory.c_str()) > 0) {
    FILE* stream = fsopen(sysdat2.c_str(), "rb", SH_DENYNO);
    if (stream == nullptr) return false;
    char text[sizeof(SYSDAT2DATA::Node1sMainDirectory)] = {};
    const USHORT got = fsread(text, 1, sizeof text - 1, stream);
    std::fclose(stream);
    named = std::string(text, strnlen(text, got));
  } else {
    return false;
  }
  return Host(named) == node1;
}

std::vector<std::string> BoardNodeDirectories(const char* node) {
  const std::string node1 = Host(VxNode1sMainDirectory);
  const std::string own = Host(node);
  std::vector<std::string> candidates = {own, node1};
  for (const std::string& parent : {Parent(node1), Parent(own)}) {
    // The host's root holds the system's directories, not nodes.
    if (parent == "/") continue;
    for (const std::string& name : platform::DirectoryNames(parent)) {
      const std::string beside = parent + "/" + name;
      if (DescribePath(beside.c_str()).directory) candidates.push_back(beside);
    }
  }
  std::vector<std::string> nodes;
  for (const std::string& directory : candidates) {
    if (std::find(nodes.begin(), nodes.end(), directory) != nodes.end()) continue;
    if (directory != own && !BelongsToBoard(directory, node1)) continue;
    nodes.push_back(directory);
  }
  return nodes;
}

}  // namespace checks

const char* FindingKindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kFile:
      return "file";
    case FindingKind::kAccess:
      return "access";
    case FindingKind::kBusy:
      return "busy";
    case FindingKind::kLostUsers:
      return "lost-users";
    case FindingKind::kSharedName:
      return "shared-name";
    case FindingKind::kIndexEntry:
      return "index-entry";
    case FindingKind::kUnindexedUser:
      return "unindexed-user";
    case FindingKind::kSupplement:
      return "supplement";
    case FindingKind::kHeaders:
      return "headers";
    case FindingKind::kNodeNumber:
      return "node-number";
    case FindingKind::kCaseTwin:
      return "case-twin";
    case FindingKind::kLocking:
      return "locking";
    case FindingKind::kPlacement:
      return "placement";
    case FindingKind::kOpener:
      return "opener";
  }
  return "";
}

const char* MendName(Mend mend) {
  switch (mend) {
    case Mend::kRebuildIndex:
      return "rebuild-index";
    case Mend::kSortHeaders:
      return "sort-headers";
    case Mend::kCutPartial:
      return "cut-partial";
    case Mend::kExtend:
      return "extend";
    case Mend::kFinishConfig:
      return "finish-config";
    case Mend::kFinishNodeRecord:
      return "finish-node-record";
    case Mend::kNone:
      break;
  }
  return "";
}

std::string FindingLine(const Finding& finding) {
  if (finding.advice.empty()) return finding.text;
  // A text that already says why with a colon takes its advice after a semicolon.
  const bool said = finding.text.find(": ") != std::string::npos;
  return finding.text + (said ? "; " : ": ") + finding.advice;
}

int Examination::Problems() const {
  return static_cast<int>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.problem; }));
}

short HighestNodeNumber(const char* nodeDirectory) {
  SHORT highest = 0;
  for (const std::string& directory : checks::BoardNodeDirectories(nodeDirectory)) {
    std::vector<NODEDATA> record;
    if (ReadAll(PathIn(directory, "NODE.DAT"), &record, 1) == Outcome::kRead && !record.empty()) {
      // By value: std::max takes references, and the packed field may sit at an odd address.
      const SHORT number = record[0].NodeNumber;
      highest = std::max(highest, number);
    }
  }
  return highest;
}

long ShortNodeRecord(const char* nodeDirectory) {
  const std::string path = PathIn(nodeDirectory, "SYSDAT2.DAT");
  const PathReport file = DescribePath(path.c_str());
  if (!file.regular || file.size <= 0 || file.size >= static_cast<long long>(sizeof(SYSDAT2DATA))) {
    return 0;
  }
  FILE* stream = fsopen(path.c_str(), "rb", SH_DENYNO);
  if (stream == nullptr) return 0;
  char bytes[sizeof(SYSDAT2DATA)] = {};
  const USHORT size = static_cast<USHORT>(file.size);
  const bool read = fsread(bytes, 1, size, stream) == size;
  std::fclose(stream);
  const size_t text = std::min<size_t>(size, sizeof(SYSDAT2DATA::Node1sMainDirectory));
  return read && bytes[0] != '\0' && std::memchr(bytes, '\0', text) != nullptr ? size : 0;
}

Examination ExamineBoard(const char* nodeDirectory, const ExamineOptions& options) {
  BoundedWaits waits;
  gUnder = Under{nodeDirectory, options, ""};
  gBusy = false;
  ClearLastFailure();
  if (!VxLoadNodeDirectories(nodeDirectory)) return NotLoaded(nodeDirectory, options);
  gUnder.board = BoardDirectory(nodeDirectory);
  Report report;
  ExamineLoaded(report, nodeDirectory);
  Examination examination;
  examination.loaded = true;
  examination.board = gUnder.board;
  examination.findings = std::move(report.Findings());
  examination.busy = gBusy;
  examination.waitedMs = gWaits.sleptMs;
  examination.waits = gWaits.refusals;
  return examination;
}

}  // namespace vx
