// Mending a board from its own data: what the examination finds that the board's files can mend.
//
// A file is changed only while it is held open deny-write through the library's sharing modes, so
// that no node (nor any other program of the board) writes it meanwhile; a file another program
// has open for writing keeps the repair out, and it then changes nothing at all. Every file it
// changes is copied first into a backup directory, and every copy, measurement and change goes
// through the descriptors held (vxapi/mend.h), never back through a path. A file rebuilt or
// reordered is written whole beside the old one and renamed over it, so a repair killed at any
// moment leaves each file as it was or as it is meant to be; the room all of that needs is
// measured first, and the repair refuses before changing anything when the disk lacks it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check_internal.h"
#include "platform/platform.h"
#include "vxapi.h"
#include "vxapi/check.h"

namespace vx {
namespace {

using checks::BaseName;
using checks::Host;
using checks::Node1Path;
using checks::Parent;
using checks::PathIn;

// One file being changed: its step, and its deny-write open while it is held.
struct Held {
  const RepairStep* step;
  FILE* stream = nullptr;
  bool existed = true;
  bool created = false;  // made by this repair (removed again when the repair is refused)
};

// The order the mends of one file are made in: a partial record goes before anything is added
// after it, and an index is built from a USERS.DAT already mended.
int Rank(Mend mend) {
  switch (mend) {
    case Mend::kFinishNodeRecord:
    case Mend::kCutPartial:
      return 0;
    case Mend::kFinishConfig:
      return 1;
    case Mend::kExtend:
      return 2;
    case Mend::kSortHeaders:
      return 3;
    case Mend::kRebuildIndex:
      return 4;
    case Mend::kNone:
      break;
  }
  return 5;
}

int RankOf(const RepairStep& step) {
  return step.mends.empty() ? -1 : Rank(step.mends.front().mend);
}

std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The default backup directory: beside node 1's main directory, named by the date and time.
std::string DefaultBackup() {
  const std::string node1 = Host(VxNode1sMainDirectory);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return Parent(node1) + "/vxboard-repair-" + stamp;
}

// Where a file's copy goes in the backup: its path below the directory that holds node 1's main
// directory (n1/MWORK/USERS.IDX), or its whole host path for a file elsewhere.
std::string BackupName(const std::string& host) {
  const std::string base = Parent(Host(VxNode1sMainDirectory)) + "/";
  return host.compare(0, base.size(), base) == 0 ? host.substr(base.size())
                                                 : host.substr(host[0] == '/' ? 1 : 0);
}

std::string Why() {
  return std::strerror(errno);
}

// What the repair under way tells, and how.
struct Telling {
  const RepairOptions* options;
  void operator()(RepairEvent::What what, const std::string& file, const std::string& text = "",
                  const std::string& copy = "", const std::string& doing = "") const {
    if (!options->tell) return;
    RepairEvent event{what, file, copy, doing, text, 0};
    options->tell(event);
  }
};

// The library waits a minute for a file another program keeps open; a repair refuses at once.
int gRefusals = 0;
void CountRefusal(unsigned) {
  ++gRefusals;
}
void QuietWait(const char*, LONG, LONG) {}

void Release(Held& file) {
  if (file.stream != nullptr) std::fclose(file.stream);
  file.stream = nullptr;
}

// Takes the deny-write open of one file; false, told, when another program has it open or it
// cannot be opened.
bool HoldOne(Held& file, const Telling& tell) {
  const std::string& path = file.step->path;
  file.existed = VxFileExist(path.c_str()) != 0;
  gRefusals = 0;
  file.stream = fsopen(path.c_str(), file.existed ? "r+b" : "w+b", SH_DENYWR);
  file.created = !file.existed && file.stream != nullptr;
  if (file.stream != nullptr) return true;
  const int error = errno;
  tell(RepairEvent::What::kRefused, file.step->host,
       gRefusals > 0 ? "in use by another program (a node, or another program of the board, has "
                       "it open): nothing was changed; try again when it is closed"
                     : std::string("cannot be opened to be mended (") + std::strerror(error) +
                           "): nothing was changed");
  return false;
}

// Takes the deny-write open of every file to change; on the first that another program has open,
// lets go of all of them.
bool HoldAll(std::vector<Held>& held, const RepairOptions& options, const Telling& tell) {
  void (*sleep)(unsigned) = VxSleepRoutine;
  void (*wait)(const char*, LONG, LONG) = VxWaitRoutine;
  VxSleepRoutine = CountRefusal;
  VxWaitRoutine = QuietWait;
  bool all = true;
  for (Held& file : held) {
    all = HoldOne(file, tell);
    if (!all) break;
  }
  VxSleepRoutine = sleep;
  VxWaitRoutine = wait;
  // The sharing modes keep out only the board's own opens; any other opener (a DOS emulator, an
  // SMB client, a plain open(2)) is looked for too, now that no node can open them to write.
  if (all && options.openedElsewhere) {
    std::vector<std::string> hosts;
    for (const Held& file : held) hosts.push_back(file.step->host);
    all = !options.openedElsewhere(hosts);
  }
  if (!all) {
    // Refused: what was made for the repair goes again, so that nothing is changed.
    for (Held& file : held) {
      Release(file);
      if (file.created) platform::Remove(file.step->host.c_str());
    }
  }
  return all;
}

bool Save(BackupDirectory& backup, Held& file, const Telling& tell) {
  if (!file.existed) return true;
  std::vector<std::string> removed;
  const std::string copy = backup.Save(file.stream, BackupName(file.step->host), &removed);
  for (const std::string& name : removed) tell(RepairEvent::What::kRemoved, name);
  if (copy.empty()) {
    tell(RepairEvent::What::kFailed, backup.Path() + "/" + BackupName(file.step->host),
         "cannot save the file before mending it (" + Why() + "): it is left as it was");
    return false;
  }
  tell(RepairEvent::What::kSaved, file.step->host, "", copy);
  return true;
}

// The file held is replaced whole by `bytes`, written beside it and renamed over it.
bool Replace(Held& file, const std::string& bytes, const Telling& tell) {
  bool leftover = false;
  const bool done = ReplaceHeld(file.stream, file.step->host, bytes, &leftover);
  if (leftover) tell(RepairEvent::What::kRemoved, file.step->host + ".vxnew");
  return done;
}

// The file is measured again now that it is held: a node may have written it between the check
// and the hold, and a record it added in place of the partial one must not be cut off with it.
bool CutPartial(Held& file, const Finding& mend) {
  HeldSize size;
  if (!MeasureHeld(file.stream, &size)) return false;
  return ResizeHeld(file.stream, size.size - size.size % mend.recordBytes);
}

// The missing records are empty: the file is lengthened with a hole, no zero written.
bool Extend(Held& file, const Finding& mend) {
  HeldSize size;
  if (!MeasureHeld(file.stream, &size)) return false;
  const long long want = static_cast<long long>(mend.records) * mend.recordBytes;
  // Lengthened by a node since the check: nothing is missing any more.
  if (size.size >= want) return true;
  return ResizeHeld(file.stream, want);
}

bool FinishConfig(Held& file, const Finding& mend, const std::string& node, const Telling& tell) {
  std::string kept;
  if (file.existed && !ReadHeld(file.stream, &kept)) return false;
  const size_t bytes = static_cast<size_t>(mend.recordBytes);
  if (kept.size() >= bytes) return false;
  std::string record(bytes, '\0');
  const std::string name = BaseName(file.step->path);
  if (name == "SYSDAT1.DAT") {
    SYSDAT1DATA defaults = DefaultSysDat1Record();
    // The node count, when it is not among the bytes kept, is the highest number of the board's
    // nodes, each found by its SYSDAT2.DAT naming this board.
    defaults.TotalNodes = std::max<SHORT>(SHORT{1}, HighestNodeNumber(node.c_str()));
    std::memcpy(record.data(), &defaults, bytes);
  } else if (name != "SYSDAT2.DAT") {
    // Past the text of node 1's directory a node's SYSDAT2.DAT is its reserved area, all zero;
    // a NODE.DAT the examination sends here keeps its number, or is node 1's.
    const NODEDATA defaults = DefaultNodeRecord(1);
    std::memcpy(record.data(), &defaults, bytes);
  }
  record.replace(0, kept.size(), kept);
  return Replace(file, record, tell);
}

bool SortHeaders(Held& file, const Telling& tell) {
  std::string bytes;
  if (!ReadHeld(file.stream, &bytes)) return false;
  std::vector<MHDRDATA> headers(bytes.size() / sizeof(MHDRDATA));
  const size_t whole = headers.size() * sizeof(MHDRDATA);
  // memcpy may not be given a vector without storage, as one of no whole header is.
  if (whole > 0) std::memcpy(headers.data(), bytes.data(), whole);
  // Stable: headers of one Number keep their order, as the nodes wrote them.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const MHDRDATA& a, const MHDRDATA& b) { return a.Number < b.Number; });
  if (whole > 0) std::memcpy(bytes.data(), headers.data(), whole);
  return Replace(file, bytes, tell);
}

std::string Capitals(const char* text, size_t most) {
  std::string name(text, strnlen(text, most));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// The users of USERS.DAT, read whole through its held stream.
bool ReadUsers(Held& usersDat, std::vector<USERSDATA>* users) {
  users->clear();
  std::string bytes;
  if (!ReadHeld(usersDat.stream, &bytes)) return false;
  users->resize(std::min<size_t>(bytes.size() / sizeof(USERSDATA), 65534));
  if (!users->empty()) std::memcpy(users->data(), bytes.data(), users->size() * sizeof(USERSDATA));
  return true;
}

// An index built in memory by Inserts into an empty table, slot for slot what index::Table's
// Insert (and so the library's, one by one) writes: each name in the first empty slot of its walk.
// The first empty slot at or after a slot is kept as a forest of jumps, so that an Insert into a
// long run of taken slots (a board of like names) costs a few steps, not the run's length, and a
// rebuild of the fullest table takes as long for its last user as for its first.
class IndexBuilder {
 public:
  IndexBuilder() : slots_(index::kSlots), next_(index::kSlots + 1) {
    for (LONG slot = 0; slot <= index::kSlots; ++slot) next_[slot] = slot;
  }

  // The slot written, or 0 when the table is full.
  LONG Insert(const std::string& name, LONG record) {
    if (taken_ == index::kSlots) return 0;
    const LONG slot = FirstEmpty(index::StartSlot(name.c_str()));
    USERSINDEX& entry = slots_[static_cast<size_t>(slot - 1)];
    entry = USERSINDEX{};
    std::memcpy(entry.Name, name.data(), name.size());
    entry.RecordNumber = record & 0xFFFF;
    next_[slot] = index::NextSlot(slot);
    ++taken_;
    length_ = std::max(length_, slot);
    return slot;
  }

  std::string Image() const {
    return std::string(reinterpret_cast<const char*>(slots_.data()),
                       static_cast<size_t>(length_) * sizeof(USERSINDEX));
  }

 private:
  LONG FirstEmpty(LONG slot) {
    LONG empty = slot;
    while (next_[empty] != empty) empty = next_[empty];
    // Every slot passed jumps straight there from now on.
    while (next_[slot] != empty) {
      const LONG after = next_[slot];
      next_[slot] = empty;
      slot = after;
    }
    return empty;
  }

  std::vector<USERSINDEX> slots_;
  std::vector<LONG> next_;  // per slot: itself when empty, else a slot at or after it to look on
  LONG taken_ = 0;
  LONG length_ = 0;
};

using Progress = std::function<void(const std::string& file, long done, long total)>;

// Of users who share a name, the one the old index found keeps it: the record it found, per name
// in capitals.
std::map<std::string, LONG> Keepers(const std::string& old, const std::vector<std::string>& names) {
  const index::Table before(old.data(), old.size());
  std::map<std::string, int> count;
  for (const std::string& name : names) {
    if (!name.empty()) ++count[Capitals(name.c_str(), name.size())];
  }
  std::map<std::string, LONG> keeper;
  for (const auto& [name, holders] : count) {
    if (holders < 2) continue;
    if (const LONG slot = before.Search(name.c_str()); slot != 0) {
      keeper[name] = before.Slot(slot).RecordNumber & 0xFFFF;
    }
  }
  return keeper;
}

// Builds an index again from USERS.DAT in memory, each user in record order, and puts it in the
// old one's place whole. Of users who share a name, the one the old index found keeps it; the old
// index stays in place until the new one is whole, so a repair killed meanwhile leaves that choice
// where the next one finds it. `notIndexed` gets the users the table has no room for.
bool RebuildIndex(Held& file, const std::vector<USERSDATA>& users, const Progress& progress,
                  long* notIndexed, const Telling& tell) {
  const bool alias = BaseName(file.step->path) == "ALIAS.IDX";
  std::string old;
  if (file.existed && !ReadHeld(file.stream, &old)) return false;
  std::vector<std::string> names;
  for (const USERSDATA& user : users) {
    names.push_back(alias ? std::string(user.Alias, strnlen(user.Alias, sizeof user.Alias))
                          : std::string(user.Name, strnlen(user.Name, sizeof user.Name)));
  }
  const std::map<std::string, LONG> keeper = Keepers(old, names);
  IndexBuilder table;
  std::set<std::string> indexed;
  const std::string shown = BaseName(file.step->path);
  const long total = static_cast<long>(names.size());
  long left = 0;
  for (size_t u = 0; u < names.size(); ++u) {
    if (progress && u % 1024 == 0) progress(shown, static_cast<long>(u), total);
    const std::string& name = names[u];
    if (name.empty() || !index::Insertable(name.c_str())) continue;
    const std::string key = Capitals(name.c_str(), name.size());
    const LONG record = static_cast<LONG>(u + 1);
    if (indexed.count(key) != 0) continue;
    if (auto it = keeper.find(key); it != keeper.end() && it->second != record) {
      const bool keeperIsUser = it->second >= 1 && it->second <= total &&
                                Capitals(names[it->second - 1].c_str(), 61) == key;
      if (keeperIsUser) continue;
    }
    if (table.Insert(name, record) == 0) {
      ++left;
      continue;
    }
    indexed.insert(key);
  }
  if (progress) progress(shown, total, total);
  if (left > 0 && tell.options->tell) {
    tell.options->tell({RepairEvent::What::kNotIndexed, file.step->host, "", "", "", left});
  }
  *notIndexed += left;
  return Replace(file, table.Image(), tell);
}

// The bytes a mend writes anew (at most).
long long NewBytes(const RepairStep& step, const HeldSize& size) {
  long long bytes = 0;
  for (const Finding& mend : step.mends) {
    switch (mend.mend) {
      case Mend::kSortHeaders:
        bytes += size.size;
        break;
      case Mend::kRebuildIndex:
        bytes += static_cast<long long>(index::kSlots) * sizeof(USERSINDEX);
        break;
      case Mend::kFinishConfig:
      case Mend::kFinishNodeRecord:
        bytes += mend.recordBytes;
        break;
      default:
        break;
    }
  }
  return bytes;
}

// Whether the disks have room for every copy and every file written anew, each on its own file
// system; told when not.
bool RoomForAll(const std::vector<Held>& held, const std::string& backup, const Telling& tell) {
  struct Place {
    long long free = -1;
    long long need = 0;
    std::string where;
  };
  std::map<unsigned long long, Place> places;
  auto need = [&](const std::string& where, long long bytes) {
    unsigned long long device = 0;
    const long long free = FreeBytes(where, &device);
    Place& place = places[device];
    place.free = free;
    place.need += bytes;
    if (place.where.empty()) place.where = where;
  };
  for (const Held& file : held) {
    if (file.step->mends.empty()) continue;
    HeldSize size;
    if (!MeasureHeld(file.stream, &size)) {
      tell(RepairEvent::What::kRefused, file.step->host,
           "cannot be measured (" + Why() + "): nothing was changed");
      return false;
    }
    if (file.existed) need(backup, std::min(size.size, size.allocated + 4096));
    need(Parent(file.step->host), NewBytes(*file.step, size));
  }
  // Room for the file systems' own records of the new files too.
  constexpr long long kSpare = 1 << 20;
  for (const auto& [device, place] : places) {
    if (place.need == 0 || place.free < 0 || place.free >= place.need + kSpare) continue;
    tell(RepairEvent::What::kRefused, place.where,
         "the repair needs " + std::to_string(place.need + kSpare) +
             " bytes there (its copies and new files), and " + std::to_string(place.free) +
             " are free: nothing was changed; make room and try again");
    return false;
  }
  return true;
}

bool OpenBackup(BackupDirectory* backup, const RepairOptions& options, const Telling& tell) {
  const bool given = !options.backup.empty();
  const std::string path = given ? options.backup : DefaultBackup();
  if (!backup->Open(WithoutSlash(path), given || options.reuseBackup)) {
    tell(RepairEvent::What::kRefused, path,
         given && errno == EEXIST ? std::string("is there and is not a directory of this user's "
                                                "that only this user may enter: give a new name")
                                  : "cannot be made (" + Why() + "): nothing was changed");
    return false;
  }
  tell(RepairEvent::What::kBackup, backup->Path());
  return true;
}

// A cut SYSDAT2.DAT, its text of node 1's directory whole: the rest of its record is zero (the
// reserved area), so it is finished with zero bytes. Node 1's directory is taken from it, for the
// backup's place.
bool FinishNodeRecord(Held& file, BackupDirectory& backup, const RepairOptions& options,
                      const Telling& tell) {
  std::string kept;
  if (!ReadHeld(file.stream, &kept) || kept.size() >= sizeof(SYSDAT2DATA)) return false;
  char text[sizeof(SYSDAT2DATA::Node1sMainDirectory)] = {};
  std::memcpy(text, kept.data(), std::min(kept.size(), sizeof text - 1));
  std::snprintf(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory, "%s", text);
  if (!OpenBackup(&backup, options, tell) || !Save(backup, file, tell)) return false;
  std::string record(sizeof(SYSDAT2DATA), '\0');
  record.replace(0, kept.size(), kept);
  return Replace(file, record, tell);
}

// Every mend of one held file, in order; false at the first that fails, told.
bool MendFile(Held& file, const RepairPlan& plan, Held* usersDat, std::vector<USERSDATA>& users,
              bool& usersRead, const RepairOptions& options, long* notIndexed,
              const std::string& backupPath, const Telling& tell) {
  for (const Finding& mend : file.step->mends) {
    bool done = false;
    switch (mend.mend) {
      case Mend::kCutPartial:
        done = CutPartial(file, mend);
        break;
      case Mend::kFinishConfig:
        done = FinishConfig(file, mend, plan.node, tell);
        break;
      case Mend::kExtend:
        done = Extend(file, mend);
        break;
      case Mend::kSortHeaders:
        done = SortHeaders(file, tell);
        break;
      case Mend::kRebuildIndex:
        if (!usersRead && usersDat != nullptr) usersRead = ReadUsers(*usersDat, &users);
        done = (usersRead || usersDat == nullptr) &&
               RebuildIndex(file, users, options.progress, notIndexed, tell);
        break;
      case Mend::kFinishNodeRecord:
      case Mend::kNone:
        break;
    }
    if (!done) {
      tell(RepairEvent::What::kFailed, file.step->host,
           std::string("could not ") + MendDoing(mend.mend) + " (" + Why() +
               "): it is left as it was; the saved copy is in " + backupPath,
           "", MendDoing(mend.mend));
      return false;
    }
    tell(RepairEvent::What::kMended, file.step->host, "", "", MendDoing(mend.mend));
  }
  return true;
}

RepairResult ApplyNodeRecord(std::vector<Held>& held, const RepairOptions& options,
                             const Telling& tell) {
  BackupDirectory backup;
  const bool done = FinishNodeRecord(held.front(), backup, options, tell);
  Release(held.front());
  const Finding& mend = held.front().step->mends.front();
  if (!done) {
    tell(RepairEvent::What::kFailed, held.front().step->host,
         std::string("could not ") + MendDoing(mend.mend) + " (" + Why() + ")");
    return RepairResult::kFailed;
  }
  tell(RepairEvent::What::kMended, held.front().step->host, "", "", MendDoing(mend.mend));
  return RepairResult::kDone;
}

}  // namespace

const char* MendDoing(Mend mend) {
  switch (mend) {
    case Mend::kCutPartial:
      return "cut off the partial record at its end";
    case Mend::kFinishConfig:
      return "finish record 1 from the defaults, keeping every byte there";
    case Mend::kExtend:
      return "add the missing records, empty";
    case Mend::kSortHeaders:
      return "sort the headers by Number";
    case Mend::kRebuildIndex:
      return "rebuild it from USERS.DAT";
    case Mend::kFinishNodeRecord:
      return "finish record 1 with zero bytes, keeping the node 1 directory it names";
    case Mend::kNone:
      break;
  }
  return "";
}

RepairPlan PlanRepair(const Examination& examination, const char* nodeDirectory) {
  RepairPlan plan;
  plan.node = nodeDirectory;
  plan.board = examination.board;
  plan.busy = examination.busy;
  bool rebuild = false;
  for (const Finding& finding : examination.findings) {
    if (!finding.problem) continue;
    if (finding.kind == FindingKind::kBusy) plan.busyFindings.push_back(finding);
    if (finding.mend == Mend::kNone) {
      plan.unmendable.push_back(finding);
      continue;
    }
    rebuild = rebuild || finding.mend == Mend::kRebuildIndex;
    const std::string host = Host(finding.path);
    auto it = std::find_if(plan.steps.begin(), plan.steps.end(),
                           [&](const RepairStep& step) { return step.host == host; });
    if (it == plan.steps.end()) it = plan.steps.insert(plan.steps.end(), {finding.path, host, {}});
    const bool known = std::any_of(it->mends.begin(), it->mends.end(),
                                   [&](const Finding& m) { return m.mend == finding.mend; });
    if (!known) it->mends.push_back(finding);
  }
  for (RepairStep& step : plan.steps) {
    std::stable_sort(step.mends.begin(), step.mends.end(), [](const Finding& a, const Finding& b) {
      return Rank(a.mend) < Rank(b.mend);
    });
  }
  // USERS.DAT and the headers before the indexes built from USERS.DAT.
  std::stable_sort(plan.steps.begin(), plan.steps.end(),
                   [](const RepairStep& a, const RepairStep& b) { return RankOf(a) < RankOf(b); });
  // The indexes are built from USERS.DAT as it is held: no node adds a user meanwhile.
  if (rebuild && examination.loaded) {
    const std::string usersPath = Node1Path("MWORK\\USERS.DAT");
    const std::string usersHost = Host(usersPath);
    const bool listed = std::any_of(plan.steps.begin(), plan.steps.end(),
                                    [&](const RepairStep& s) { return s.host == usersHost; });
    if (!listed && VxFileExist(usersPath.c_str())) {
      plan.steps.insert(plan.steps.begin(), {usersPath, usersHost, {}});
    }
  }
  return plan;
}

RepairResult ApplyRepair(const RepairPlan& plan, const RepairOptions& options) {
  const Telling tell{&options};
  if (plan.busy) return RepairResult::kBusy;
  if (plan.steps.empty()) return RepairResult::kDone;
  std::vector<Held> held;
  for (const RepairStep& step : plan.steps) held.push_back(Held{&step});
  if (!HoldAll(held, options, tell)) return RepairResult::kBusy;
  const bool nodeRecord = plan.steps.front().mends.size() == 1 &&
                          plan.steps.front().mends.front().mend == Mend::kFinishNodeRecord;
  if (nodeRecord) return ApplyNodeRecord(held, options, tell);
  const std::string backupPath = options.backup.empty() ? DefaultBackup() : options.backup;
  BackupDirectory backup;
  if (!RoomForAll(held, backupPath, tell) || !OpenBackup(&backup, options, tell)) {
    for (Held& file : held) Release(file);
    return RepairResult::kRefused;
  }
  const std::string usersHost = Host(Node1Path("MWORK\\USERS.DAT"));
  Held* usersDat = nullptr;
  for (Held& file : held) {
    if (file.step->host == usersHost) usersDat = &file;
  }
  int failed = 0;
  long notIndexed = 0;  // users the rebuilt indexes have no room for: problems left
  bool usersRead = false;
  std::vector<USERSDATA> users;
  for (Held& file : held) {
    if (file.step->mends.empty()) continue;
    if (!Save(backup, file, tell) || !MendFile(file, plan, usersDat, users, usersRead, options,
                                               &notIndexed, backup.Path(), tell)) {
      ++failed;
    }
  }
  for (Held& file : held) Release(file);
  return failed == 0 && notIndexed == 0 ? RepairResult::kDone : RepairResult::kFailed;
}

}  // namespace vx
