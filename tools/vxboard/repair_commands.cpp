// vxboard repair: mends what vxboard check finds, where the board's own data can mend it, and
// says which findings it cannot mend and why.
//
// It changes a file only while it holds it open deny-write through the library's sharing modes,
// so that no node (nor any other program of the board) writes it meanwhile; a file another
// program has open for writing keeps it out, and it then changes nothing at all. Every file it
// changes is copied first into a backup directory it names, and every copy, measurement and
// change goes through the descriptors it holds (vxapi/mend.h), never back through a path. A file
// it rebuilds or reorders is written whole beside the old one and renamed over it, so a repair
// killed at any moment leaves each file as it was or as it is meant to be; it measures the room
// all of that needs first, and refuses before changing anything when the disk lacks it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <vxapi.h>

#include "board_check.h"
#include "holders.h"
#include "messages.h"
#include "vxboard.h"

namespace vxboard {

// Opens the backup directory repair saves into, and names it; said when it cannot.
bool OpenBackup(vx::BackupDirectory* backup);

namespace {

namespace fs = std::filesystem;

// One file to change and everything to do to it, in the order it is done.
struct Work {
  std::string path;            // as the library opens it
  std::string host;            // its host path
  std::vector<Finding> mends;  // none: held only so that no node writes it while it is read
  FILE* stream = nullptr;      // the deny-write open, while it is held
  bool existed = true;
  bool created = false;  // made by this repair (removed again when the repair is refused)
};

// The order the mends of one file are made in: a partial record goes before anything is added
// after it, and an index is built from a USERS.DAT already mended.
int Rank(Mend mend) {
  switch (mend) {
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
    case Mend::kFinishNodeRecord:
    case Mend::kNone:
      break;
  }
  return 5;
}

const char* Doing(Mend mend) {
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
    case Mend::kNone:
      break;
  }
  return "";
}

std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string WithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The default backup directory: beside node 1's main directory, named by the date and time.
std::string DefaultBackup() {
  const std::string node1 = WithoutSlash(vxtools::ShownPath(VxNode1sMainDirectory));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return fs::path(node1).parent_path().string() + "/vxboard-repair-" + stamp;
}

// Where a file's copy goes in the backup: its path below the directory that holds node 1's main
// directory (n1/MWORK/USERS.IDX), or its whole host path for a file elsewhere.
std::string BackupName(const std::string& host) {
  const std::string base =
      fs::path(WithoutSlash(vxtools::ShownPath(VxNode1sMainDirectory))).parent_path().string() +
      "/";
  return host.compare(0, base.size(), base) == 0 ? host.substr(base.size())
                                                 : host.substr(host[0] == '/' ? 1 : 0);
}

// The library waits a minute for a file another program keeps open; repair refuses at once.
int gRefusals = 0;
void CountRefusal(unsigned) {
  ++gRefusals;
}
void QuietWait(const char*, LONG, LONG) {}

void Release(Work& file) {
  if (file.stream != nullptr) std::fclose(file.stream);
  file.stream = nullptr;
}

// Takes the deny-write open of every file to change; on the first that another program has open,
// lets go of all of them and names it.
bool HoldAll(std::vector<Work>& work) {
  void (*sleep)(unsigned) = VxSleepRoutine;
  void (*wait)(const char*, LONG, LONG) = VxWaitRoutine;
  VxSleepRoutine = CountRefusal;
  VxWaitRoutine = QuietWait;
  bool held = true;
  for (Work& file : work) {
    file.existed = VxFileExist(file.path.c_str()) != 0;
    gRefusals = 0;
    file.stream = fsopen(file.path.c_str(), file.existed ? "r+b" : "w+b", SH_DENYWR);
    file.created = !file.existed && file.stream != nullptr;
    if (file.stream != nullptr) continue;
    const int error = errno;
    if (gRefusals > 0) {
      vxtools::Complain(file.host,
                        "in use by another program (a node, or another program of the board, "
                        "has it open): nothing was changed; try again when it is closed");
    } else {
      vxtools::Complain(file.host, std::string("cannot be opened to be mended (") +
                                       std::strerror(error) + "): nothing was changed");
    }
    held = false;
    break;
  }
  VxSleepRoutine = sleep;
  VxWaitRoutine = wait;
  // The sharing modes keep out only the board's own opens; any other opener (a DOS emulator, an
  // SMB client, a plain open(2)) is looked for too, now that no node can open them to write.
  if (held) {
    std::vector<std::string> hosts;
    for (const Work& file : work) hosts.push_back(file.host);
    held = !OpenedElsewhere(hosts);
  }
  if (!held) {
    // Refused: what was made for the repair goes again, so that nothing is changed.
    for (Work& file : work) {
      Release(file);
      if (file.created) std::filesystem::remove(file.host);
    }
  }
  return held;
}

std::string Why() {
  return std::strerror(errno);
}

void SayRemoved(const std::vector<std::string>& removed) {
  for (const std::string& name : removed) {
    std::printf("removed %s, an unfinished copy of a repair that was killed\n",
                vxtools::Escaped(name).c_str());
  }
}

bool Save(vx::BackupDirectory& backup, Work& file) {
  if (!file.existed) return true;
  std::vector<std::string> removed;
  const std::string copy = backup.Save(file.stream, BackupName(file.host), &removed);
  SayRemoved(removed);
  if (copy.empty()) {
    vxtools::Complain(
        backup.Path() + "/" + BackupName(file.host),
        "cannot save the file before mending it (" + Why() + "): it is left as it was");
    return false;
  }
  std::printf("saved %s to %s\n", vxtools::Escaped(file.host).c_str(),
              vxtools::Escaped(copy).c_str());
  return true;
}

// The file held is replaced whole by `bytes`, written beside it and renamed over it.
bool Replace(Work& file, const std::string& bytes) {
  bool leftover = false;
  const bool done = vx::ReplaceHeld(file.stream, file.host, bytes, &leftover);
  if (leftover) SayRemoved({file.host + ".vxnew"});
  return done;
}

// The file is measured again now that it is held: a node may have written it between the check
// and the hold, and a record it added in place of the partial one must not be cut off with it.
bool CutPartial(Work& file, const Finding& mend) {
  vx::HeldSize size;
  if (!vx::MeasureHeld(file.stream, &size)) return false;
  return vx::ResizeHeld(file.stream, size.size - size.size % mend.recordBytes);
}

// The missing records are empty: the file is lengthened with a hole, no zero written.
bool Extend(Work& file, const Finding& mend) {
  vx::HeldSize size;
  if (!vx::MeasureHeld(file.stream, &size)) return false;
  const long long want = static_cast<long long>(mend.records) * mend.recordBytes;
  // Lengthened by a node since the check: nothing is missing any more.
  if (size.size >= want) return true;
  return vx::ResizeHeld(file.stream, want);
}

bool FinishConfig(Work& file, const Finding& mend, const char* nodeDirectory) {
  std::string kept;
  if (file.existed && !vx::ReadHeld(file.stream, &kept)) return false;
  const size_t bytes = static_cast<size_t>(mend.recordBytes);
  if (kept.size() >= bytes) return false;
  std::string record(bytes, '\0');
  if (BaseName(file.path) == "SYSDAT1.DAT") {
    SYSDAT1DATA defaults = vx::DefaultSysDat1Record();
    // The node count, when it is not among the bytes kept, is the highest number of the board's
    // nodes, each found by its SYSDAT2.DAT naming this board.
    defaults.TotalNodes = std::max<SHORT>(SHORT{1}, vx::HighestNodeNumber(nodeDirectory));
    std::memcpy(record.data(), &defaults, bytes);
  } else if (BaseName(file.path) == "SYSDAT2.DAT") {
    // Past the text of node 1's directory a node's record is its reserved area, all zero.
  } else {
    // A NODE.DAT check sends here keeps its number, or is node 1's.
    const NODEDATA defaults = vx::DefaultNodeRecord(1);
    std::memcpy(record.data(), &defaults, bytes);
  }
  record.replace(0, kept.size(), kept);
  return Replace(file, record);
}

bool SortHeaders(Work& file) {
  std::string bytes;
  if (!vx::ReadHeld(file.stream, &bytes)) return false;
  std::vector<MHDRDATA> headers(bytes.size() / sizeof(MHDRDATA));
  const size_t whole = headers.size() * sizeof(MHDRDATA);
  // memcpy may not be given a vector without storage, as one of no whole header is.
  if (whole > 0) std::memcpy(headers.data(), bytes.data(), whole);
  // Stable: headers of one Number keep their order, as the nodes wrote them.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const MHDRDATA& a, const MHDRDATA& b) { return a.Number < b.Number; });
  if (whole > 0) std::memcpy(bytes.data(), headers.data(), whole);
  return Replace(file, bytes);
}

std::string Capitals(const char* text, size_t most) {
  std::string name(text, strnlen(text, most));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// The users of USERS.DAT, read whole through its held stream.
bool ReadUsers(Work& usersDat, std::vector<USERSDATA>* users) {
  users->clear();
  std::string bytes;
  if (!vx::ReadHeld(usersDat.stream, &bytes)) return false;
  users->resize(std::min<size_t>(bytes.size() / sizeof(USERSDATA), 65534));
  if (!users->empty()) std::memcpy(users->data(), bytes.data(), users->size() * sizeof(USERSDATA));
  return true;
}

// Builds an index again from USERS.DAT in memory, by the library's own walk (an Insert of each
// user in record order into an empty table, as the library's Insert one by one would write them),
// and puts it in the old one's place whole. Of users who share a name, the one the old index
// found keeps it; the old index stays in place until the new one is whole, so a repair killed
// meanwhile leaves that choice where the next one finds it.
bool RebuildIndex(Work& file, const std::vector<USERSDATA>& users, bool showProgress, long* left) {
  const bool alias = BaseName(file.path) == "ALIAS.IDX";
  std::string old;
  if (file.existed && !vx::ReadHeld(file.stream, &old)) return false;
  const vx::index::Table before(old.data(), old.size());

  auto nameOf = [&](const USERSDATA& user) {
    return alias ? std::string(user.Alias, strnlen(user.Alias, sizeof user.Alias))
                 : std::string(user.Name, strnlen(user.Name, sizeof user.Name));
  };
  // Which user each shared name stays with: the one a lookup found before.
  std::map<std::string, int> count;
  for (const USERSDATA& user : users) {
    if (!nameOf(user).empty()) ++count[Capitals(nameOf(user).c_str(), 61)];
  }
  std::map<std::string, LONG> keeper;
  for (const auto& [name, users_of_name] : count) {
    if (users_of_name < 2) continue;
    if (const LONG slot = before.Search(name.c_str()); slot != 0) {
      keeper[name] = before.Slot(slot).RecordNumber & 0xFFFF;
    }
  }

  vx::index::Table table;
  std::set<std::string> indexed;
  long notIndexed = 0;
  const bool terminal = showProgress && isatty(2) != 0;
  for (size_t u = 0; u < users.size(); ++u) {
    if (terminal && u % 1024 == 0) {
      std::fprintf(stderr, "\r%s: %zu of %zu users", vxtools::Escaped(BaseName(file.path)).c_str(),
                   u, users.size());
    }
    const std::string name = nameOf(users[u]);
    if (name.empty() || !vx::index::Insertable(name.c_str())) continue;
    const std::string key = Capitals(name.c_str(), 61);
    const LONG record = static_cast<LONG>(u + 1);
    if (indexed.count(key) != 0) continue;
    if (auto it = keeper.find(key); it != keeper.end() && it->second != record) {
      const bool keeperIsUser = it->second >= 1 && it->second <= static_cast<LONG>(users.size()) &&
                                Capitals(nameOf(users[it->second - 1]).c_str(), 61) == key;
      if (keeperIsUser) continue;
    }
    if (table.Insert(name.c_str(), record) == 0) {
      ++notIndexed;
      continue;
    }
    indexed.insert(key);
  }
  if (terminal) std::fprintf(stderr, "\r%*s\r", 40, "");
  if (notIndexed > 0) {
    std::printf("%ld user records could not be indexed (all %ld slots are taken)\n", notIndexed,
                static_cast<long>(vx::index::kSlots));
    *left += notIndexed;
  }
  return Replace(file, table.Image());
}

constexpr const char* kFinishNodeRecord =
    "finish record 1 with zero bytes, keeping the node 1 directory it names";

// SYSDAT2.DAT cut short, its text of node 1's directory whole: the rest of its record is zero
// (the reserved area), so it is finished with zero bytes, before anything else can be looked at.
bool FinishNodeRecord(const char* node) {
  Work file{PathIn(node, "SYSDAT2.DAT"), "", {}, nullptr, true, false};
  file.host = vxtools::ShownPath(file.path);
  const char* doing = kFinishNodeRecord;
  std::vector<Work> work;
  work.push_back(std::move(file));
  if (!HoldAll(work)) return false;
  Work& held = work.front();
  std::string kept;
  const bool read = vx::ReadHeld(held.stream, &kept) && kept.size() < sizeof(SYSDAT2DATA);
  // The directory it names, for the backup's place.
  char text[sizeof(SYSDAT2DATA::Node1sMainDirectory)] = {};
  std::memcpy(text, kept.data(), std::min(kept.size(), sizeof text - 1));
  std::snprintf(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory, "%s", text);
  vx::BackupDirectory backup;
  bool done = read && OpenBackup(&backup);
  if (done) {
    std::string record(sizeof(SYSDAT2DATA), '\0');
    record.replace(0, kept.size(), kept);
    done = Save(backup, held) && Replace(held, record);
  }
  Release(held);
  if (!done) {
    vxtools::Complain(held.host, std::string("could not ") + doing + " (" + Why() + ")");
    return false;
  }
  std::printf("mended %s: %s\n", vxtools::Escaped(held.host).c_str(), doing);
  return true;
}

// The bytes a mend writes anew (at most), and those its backup copy takes.
long long NewBytes(const Work& file, const vx::HeldSize& size) {
  long long bytes = 0;
  for (const Finding& mend : file.mends) {
    switch (mend.mend) {
      case Mend::kSortHeaders:
        bytes += size.size;
        break;
      case Mend::kRebuildIndex:
        bytes += static_cast<long long>(vx::index::kSlots) * sizeof(USERSINDEX);
        break;
      case Mend::kFinishConfig:
        bytes += mend.recordBytes;
        break;
      default:
        break;
    }
  }
  return bytes;
}

// Whether the disks have room for every copy and every file written anew, each on its own file
// system; said when not.
bool RoomForAll(const std::vector<Work>& work, const std::string& backup) {
  struct Place {
    long long free = -1;
    long long need = 0;
    std::string where;
  };
  std::map<unsigned long long, Place> places;
  auto need = [&](const std::string& where, long long bytes) {
    unsigned long long device = 0;
    const long long free = vx::FreeBytes(where, &device);
    Place& place = places[device];
    place.free = free;
    place.need += bytes;
    if (place.where.empty()) place.where = where;
  };
  for (const Work& file : work) {
    if (file.mends.empty()) continue;
    vx::HeldSize size;
    if (!vx::MeasureHeld(file.stream, &size)) {
      vxtools::Complain(file.host, "cannot be measured (" + Why() + "): nothing was changed");
      return false;
    }
    if (file.existed) need(backup, std::min(size.size, size.allocated + 4096));
    need(fs::path(file.host).parent_path().string(), NewBytes(file, size));
  }
  // Room for the file systems' own records of the new files too.
  constexpr long long kSpare = 1 << 20;
  for (const auto& [device, place] : places) {
    if (place.need == 0 || place.free < 0 || place.free >= place.need + kSpare) continue;
    vxtools::Complain(place.where, "the repair needs " + std::to_string(place.need + kSpare) +
                                       " bytes there (its copies and new files), and " +
                                       std::to_string(place.free) +
                                       " are free: nothing was changed; make room and try again");
    return false;
  }
  return true;
}

}  // namespace

bool OpenBackup(vx::BackupDirectory* backup) {
  const bool given = !gOptions.backup.empty();
  const std::string path = given ? gOptions.backup : DefaultBackup();
  if (!backup->Open(WithoutSlash(path), given)) {
    vxtools::Complain(path, given && errno == EEXIST
                                ? std::string("is there and is not a directory of this user's "
                                              "that only this user may enter: give a new name")
                                : "cannot be made (" + Why() + "): nothing was changed");
    return false;
  }
  std::printf("backup: %s\n", vxtools::Escaped(backup->Path()).c_str());
  return true;
}

int RepairCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard repair NODEDIR [--backup DIR] [--dry-run] [--force]\n", stderr);
    return kUsage;
  }
  const char* node = argv[0];
  bool mendedNodeRecord = false;
  if (!VxLoadNodeDirectories(node) && vx::ShortNodeRecord(node) > 0) {
    if (gOptions.dryRun) {
      std::printf("would %s: %s\n", kFinishNodeRecord,
                  vxtools::ShownPath(PathIn(node, "SYSDAT2.DAT")).c_str());
      std::printf("dry run: nothing was changed\n");
      return kOk;
    }
    if (!FinishNodeRecord(node)) return kFailed;
    mendedNodeRecord = true;
  }
  if (!LoadNodeDirectories(node)) return kFailed;
  const Examination examination = Examine(node);
  if (examination.busy) {
    for (const Finding& finding : examination.findings) {
      if (finding.kind == vx::FindingKind::kBusy) {
        std::printf("busy: %s\n", vxtools::Escaped(WholeLine(finding)).c_str());
      }
    }
    vxtools::Say("other programs hold the board's records: nothing was changed; try again");
    return kBusy;
  }

  // The files to change, each once, with their mends in order.
  std::vector<Work> work;
  int unmendable = 0;
  bool rebuild = false;
  for (const Finding& finding : examination.findings) {
    if (!finding.problem) continue;
    if (finding.mend == Mend::kNone) {
      ++unmendable;
      std::printf("cannot mend: %s\n", vxtools::Escaped(WholeLine(finding)).c_str());
      continue;
    }
    rebuild = rebuild || finding.mend == Mend::kRebuildIndex;
    const std::string host = vxtools::ShownPath(finding.path);
    auto it = std::find_if(work.begin(), work.end(), [&](const Work& w) { return w.host == host; });
    if (it == work.end()) {
      work.push_back(Work{finding.path, host, {}, nullptr, true, false});
      it = work.end() - 1;
    }
    const bool known = std::any_of(it->mends.begin(), it->mends.end(),
                                   [&](const Finding& m) { return m.mend == finding.mend; });
    if (!known) it->mends.push_back(finding);
  }
  for (Work& file : work) {
    std::stable_sort(file.mends.begin(), file.mends.end(), [](const Finding& a, const Finding& b) {
      return Rank(a.mend) < Rank(b.mend);
    });
  }
  // USERS.DAT and the headers before the indexes built from USERS.DAT.
  std::stable_sort(work.begin(), work.end(), [](const Work& a, const Work& b) {
    return Rank(a.mends.front().mend) < Rank(b.mends.front().mend);
  });
  const char* unmended = unmendable == 1 ? "1 problem is" : nullptr;
  const std::string left = unmended ? unmended : std::to_string(unmendable) + " problems are";
  const int result = unmendable > 0 ? kFailed : kOk;
  if (work.empty()) {
    if (!mendedNodeRecord) std::printf("nothing to repair\n");
    if (unmendable > 0) {
      std::printf("%s left that repair cannot mend from the board's own data (see above)\n",
                  left.c_str());
    }
    return result;
  }
  if (gOptions.dryRun) {
    for (const Work& file : work) {
      for (const Finding& mend : file.mends) {
        std::printf("would %s: %s\n", Doing(mend.mend), vxtools::Escaped(file.host).c_str());
      }
    }
    std::printf("dry run: nothing was changed\n");
    return kOk;
  }
  // The indexes are built from USERS.DAT as it is held: no node adds a user meanwhile.
  const std::string usersPath = Node1Path("MWORK\\USERS.DAT");
  const std::string usersHost = vxtools::ShownPath(usersPath);
  size_t usersAt = work.size();
  for (size_t w = 0; w < work.size(); ++w) {
    if (work[w].host == usersHost) usersAt = w;
  }
  if (rebuild && usersAt == work.size() && VxFileExist(usersPath.c_str())) {
    work.insert(work.begin(), Work{usersPath, usersHost, {}, nullptr, true, false});
    usersAt = 0;
  }
  if (!HoldAll(work)) return kBusy;
  const std::string backupPath = gOptions.backup.empty() ? DefaultBackup() : gOptions.backup;
  if (!RoomForAll(work, backupPath)) {
    for (Work& file : work) Release(file);
    return kFailed;
  }
  vx::BackupDirectory backup;
  if (!OpenBackup(&backup)) {
    for (Work& file : work) Release(file);
    return kFailed;
  }
  int failed = 0;
  long notIndexed = 0;  // users the rebuilt indexes have no room for: problems left
  bool usersRead = false;
  std::vector<USERSDATA> users;
  for (Work& file : work) {
    if (file.mends.empty()) continue;
    if (!Save(backup, file)) {
      ++failed;
      continue;
    }
    for (const Finding& mend : file.mends) {
      bool done = false;
      switch (mend.mend) {
        case Mend::kCutPartial:
          done = CutPartial(file, mend);
          break;
        case Mend::kFinishConfig:
          done = FinishConfig(file, mend, node);
          break;
        case Mend::kExtend:
          done = Extend(file, mend);
          break;
        case Mend::kSortHeaders:
          done = SortHeaders(file);
          break;
        case Mend::kRebuildIndex:
          if (!usersRead && usersAt < work.size()) {
            usersRead = ReadUsers(work[usersAt], &users);
            if (!usersRead) break;
          }
          done = RebuildIndex(file, users, true, &notIndexed);
          break;
        case Mend::kFinishNodeRecord:
        case Mend::kNone:
          break;
      }
      if (done) {
        std::printf("mended %s: %s\n", vxtools::Escaped(file.host).c_str(), Doing(mend.mend));
      } else {
        ++failed;
        vxtools::Complain(file.host, std::string("could not ") + Doing(mend.mend) + " (" + Why() +
                                         "): it is left as it was; the saved copy is in " +
                                         backup.Path());
        break;
      }
    }
  }
  for (Work& file : work) Release(file);
  if (unmendable > 0) {
    std::printf("%s left that repair cannot mend from the board's own data (see above)\n",
                left.c_str());
  }
  return failed == 0 && notIndexed == 0 ? result : kFailed;
}

}  // namespace vxboard
