// vxboard repair: mends what vxboard check finds, where the board's own data can mend it, and
// says which findings it cannot mend and why.
//
// It changes a file only while it holds it open deny-write through the library's sharing modes,
// so that no node (nor any other program of the board) writes it meanwhile; a file another
// program has open for writing keeps it out, and it then changes nothing at all. Every file it
// changes is copied first into a backup directory it names.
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
namespace {

namespace fs = std::filesystem;

// One file to change and everything to do to it, in the order it is done.
struct Work {
  std::string path;  // as the library opens it
  std::string host;  // its host path
  std::vector<Finding> mends;
  FILE* stream = nullptr;  // the deny-write open, while it is held (an index: that of `index`)
  std::unique_ptr<USERS_IDX> index;  // an index file, opened deny-write for the library's Insert
  bool existed = true;
  bool created = false;  // made by this repair (removed again when the repair is refused)
};

bool IsIndex(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return name == "USERS.IDX" || name == "ALIAS.IDX";
}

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
std::string BackupName(const std::string& backup, const std::string& host) {
  const std::string base =
      fs::path(WithoutSlash(vxtools::ShownPath(VxNode1sMainDirectory))).parent_path().string() +
      "/";
  const std::string relative = host.compare(0, base.size(), base) == 0
                                   ? host.substr(base.size())
                                   : host.substr(host[0] == '/' ? 1 : 0);
  return backup + "/" + relative;
}

// The library waits a minute for a file another program keeps open; repair refuses at once.
int gRefusals = 0;
void CountRefusal(unsigned) {
  ++gRefusals;
}
void QuietWait(const char*, LONG, LONG) {}

void Release(Work& file) {
  if (file.index) {
    file.index->Close();
    file.index.reset();
  } else if (file.stream != nullptr) {
    std::fclose(file.stream);
  }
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
    if (IsIndex(file.path)) {
      if (!file.existed) {
        // Made empty first (deny-write, so no node writes it meanwhile), then opened as an index.
        FILE* made = fsopen(file.path.c_str(), "w+b", SH_DENYWR);
        if (made == nullptr) {
          held = false;
          vxtools::Complain(file.host, std::string("cannot be made (") + std::strerror(errno) +
                                           "): nothing was changed");
          break;
        }
        std::fclose(made);
        file.created = true;
      }
      file.index = std::make_unique<USERS_IDX>();
      if (file.index->OpenDenyWrite(file.path.c_str())) {
        file.stream = file.index->File;
        continue;
      }
      file.index.reset();
    } else {
      file.stream = fsopen(file.path.c_str(), file.existed ? "r+b" : "w+b", SH_DENYWR);
      file.created = !file.existed && file.stream != nullptr;
      if (file.stream != nullptr) continue;
    }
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

bool Save(const std::string& backup, Work& file) {
  if (!file.existed) return true;
  const std::string name = BackupName(backup, file.host);
  std::error_code error;
  fs::create_directories(fs::path(name).parent_path(), error);
  // A backup directory used before keeps the originals it holds: this copy takes the next free
  // name (USERS.IDX.1, USERS.IDX.2, ...), since the one there may be the only good copy left.
  std::string copy = name;
  for (int n = 1; !error && fs::exists(copy, error); ++n) copy = name + "." + std::to_string(n);
  if (!error) fs::copy_file(file.host, copy, fs::copy_options::none, error);
  if (error) {
    vxtools::Complain(copy, "cannot save the file before mending it (" + error.message() +
                                "): it is left as it was");
    return false;
  }
  std::printf("saved %s to %s\n", file.host.c_str(), copy.c_str());
  return true;
}

// Reads `count` bytes at `offset` through the held stream; false when they cannot all be read.
bool ReadBytes(FILE* stream, long long offset, void* bytes, size_t count) {
  if (std::fseek(stream, static_cast<long>(offset), SEEK_SET) != 0) return false;
  char* at = static_cast<char*>(bytes);
  while (count > 0) {
    const USHORT chunk = static_cast<USHORT>(std::min<size_t>(count, 32768));
    if (fsread(at, 1, chunk, stream) != chunk) return false;
    at += chunk;
    count -= chunk;
  }
  return true;
}

bool WriteBytes(FILE* stream, long long offset, const void* bytes, size_t count) {
  if (std::fseek(stream, static_cast<long>(offset), SEEK_SET) != 0) return false;
  const char* at = static_cast<const char*>(bytes);
  while (count > 0) {
    const USHORT chunk = static_cast<USHORT>(std::min<size_t>(count, 32768));
    if (fswrite(at, 1, chunk, stream) != chunk) return false;
    at += chunk;
    count -= chunk;
  }
  return true;
}

long long SizeOf(const std::string& host) {
  std::error_code error;
  const auto size = fs::file_size(host, error);
  return error ? -1 : static_cast<long long>(size);
}

// The file is measured again now that it is held: a node may have written it between the check
// and the hold, and a record it added in place of the partial one must not be cut off with it.
bool CutPartial(Work& file, const Finding& mend) {
  const long long size = SizeOf(file.host);
  if (size < 0) return false;
  std::error_code error;
  fs::resize_file(file.host, static_cast<uintmax_t>(size - size % mend.recordBytes), error);
  return !error;
}

bool Extend(Work& file, const Finding& mend) {
  const long long size = SizeOf(file.host);
  if (size < 0) return false;
  const long long want = static_cast<long long>(mend.records) * mend.recordBytes;
  // Lengthened by a node since the check: nothing is missing any more.
  if (size >= want) return true;
  const std::vector<char> zeros(std::min<long long>(want - size, 1 << 20), '\0');
  for (long long at = size; at < want;) {
    const size_t count = static_cast<size_t>(std::min<long long>(want - at, zeros.size()));
    if (!WriteBytes(file.stream, at, zeros.data(), count)) return false;
    at += static_cast<long long>(count);
  }
  return true;
}

// The NodeNumber of a node's NODE.DAT, or 0.
SHORT NodeNumberIn(const std::string& directory) {
  DATAFILE<NODEDATA> node;
  const std::string path = PathIn(directory.c_str(), "NODE.DAT");
  if (!VxFileExist(path.c_str()) || !node.OpenReadOnly(path.c_str()) || !node.Read(1)) return 0;
  return node.Data.NodeNumber;
}

bool FinishConfig(Work& file, const Finding& mend, const char* nodeDirectory) {
  const long long size = SizeOf(file.host);
  const size_t bytes = static_cast<size_t>(mend.recordBytes);
  if (size < 0 || size >= static_cast<long long>(bytes)) return false;
  std::vector<char> record(bytes);
  if (BaseName(file.path) == "SYSDAT1.DAT") {
    SYSDAT1DATA defaults = vx::DefaultSysDat1Record();
    // The node count, when it is not among the bytes kept, is the highest number of the nodes
    // known here.
    defaults.TotalNodes = std::max<SHORT>(
        {SHORT{1}, NodeNumberIn(nodeDirectory), NodeNumberIn(VxNode1sMainDirectory)});
    std::memcpy(record.data(), &defaults, bytes);
  } else {
    // A NODE.DAT check sends here keeps its number, or is node 1's.
    const NODEDATA defaults = vx::DefaultNodeRecord(1);
    std::memcpy(record.data(), &defaults, bytes);
  }
  if (size > 0 && !ReadBytes(file.stream, 0, record.data(), static_cast<size_t>(size))) {
    return false;
  }
  return WriteBytes(file.stream, 0, record.data(), bytes);
}

bool SortHeaders(Work& file) {
  const long long size = SizeOf(file.host);
  if (size < 0) return false;
  std::vector<MHDRDATA> headers(static_cast<size_t>(size) / sizeof(MHDRDATA));
  if (!ReadBytes(file.stream, 0, headers.data(), headers.size() * sizeof(MHDRDATA))) return false;
  // Stable: headers of one Number keep their order, as the nodes wrote them.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const MHDRDATA& a, const MHDRDATA& b) { return a.Number < b.Number; });
  return WriteBytes(file.stream, 0, headers.data(), headers.size() * sizeof(MHDRDATA));
}

std::string Capitals(const char* text, size_t most) {
  std::string name(text, strnlen(text, most));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// Builds an index again from USERS.DAT with the library's own Insert, through the held stream.
// Of users who share a name, the one the index found before keeps it.
bool RebuildIndex(Work& file, bool showProgress) {
  const bool alias = BaseName(file.path) == "ALIAS.IDX";
  std::vector<USERSDATA> users;
  {
    DATAFILE<USERSDATA> usersDat;
    const std::string path = Node1Path("MWORK\\USERS.DAT");
    if (VxFileExist(path.c_str())) {
      if (!usersDat.OpenReadOnly(path.c_str())) return false;
      const LONG count = std::min<LONG>(usersDat.Length(), 65534);
      users.reserve(static_cast<size_t>(count));
      for (LONG r = 1; r <= count; ++r) {
        if (!usersDat.Read(r)) return false;
        users.push_back(usersDat.Data);
      }
    }
  }
  if (!file.index) return false;
  USERS_IDX& index = *file.index;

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
    if (users_of_name > 1 && index.Search(name.c_str()) != 0) {
      keeper[name] = index.Data.RecordNumber & 0xFFFF;
    }
  }
  std::error_code error;
  fs::resize_file(file.host, 0, error);
  if (error) return false;

  std::set<std::string> indexed;
  long notIndexed = 0;
  std::string reason = "a full table of 65521 slots, or a name longer than 60 characters";
  const bool terminal = showProgress && isatty(2) != 0;
  for (size_t u = 0; u < users.size(); ++u) {
    if (terminal && u % 1024 == 0) {
      std::fprintf(stderr, "\r%s: %zu of %zu users", BaseName(file.path).c_str(), u, users.size());
    }
    const std::string name = nameOf(users[u]);
    if (name.empty()) continue;
    const std::string key = Capitals(name.c_str(), 61);
    const LONG record = static_cast<LONG>(u + 1);
    if (indexed.count(key) != 0) continue;
    if (auto it = keeper.find(key); it != keeper.end() && it->second != record) {
      const bool keeperIsUser = it->second >= 1 && it->second <= static_cast<LONG>(users.size()) &&
                                Capitals(nameOf(users[it->second - 1]).c_str(), 61) == key;
      if (keeperIsUser) continue;
    }
    vx::ClearLastFailure();
    if (index.Insert(name.c_str(), record) == 0) {
      ++notIndexed;
      if (vx::LastFailure().kind != vx::FailureKind::kNone) {
        reason = vx::LastFailure().operation + ": " + vx::FailureReason(vx::LastFailure());
      }
      continue;
    }
    indexed.insert(key);
  }
  if (terminal) std::fprintf(stderr, "\r%*s\r", 40, "");
  if (notIndexed > 0) {
    std::printf("%ld user records could not be indexed (%s)\n", notIndexed, reason.c_str());
  }
  return true;
}

constexpr const char* kFinishNodeRecord =
    "finish record 1 with zero bytes, keeping the node 1 directory it names";

// SYSDAT2.DAT cut short, its text of node 1's directory whole: the rest of its record is zero
// (the reserved area), so it is finished with zero bytes, before anything else can be looked at.
bool FinishNodeRecord(const char* node) {
  Work file{PathIn(node, "SYSDAT2.DAT"), "", {}, nullptr, nullptr, true, false};
  file.host = vxtools::ShownPath(file.path);
  const long size = ShortNodeRecord(node);
  const char* doing = kFinishNodeRecord;
  std::vector<Work> work;
  work.push_back(std::move(file));
  if (!HoldAll(work)) return false;
  Work& held = work.front();
  // The directory it names, for the backup's place.
  char text[sizeof(SYSDAT2DATA::Node1sMainDirectory)] = {};
  const bool read = ReadBytes(held.stream, 0, text, std::min<size_t>(size, sizeof text));
  std::snprintf(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory, "%s", text);
  const std::string backup = gOptions.backup.empty() ? DefaultBackup() : gOptions.backup;
  std::printf("backup: %s\n", backup.c_str());
  const std::vector<char> zeros(sizeof(SYSDAT2DATA) - static_cast<size_t>(size), '\0');
  const bool done =
      read && Save(backup, held) && WriteBytes(held.stream, size, zeros.data(), zeros.size());
  Release(held);
  if (!done) {
    vxtools::Complain(held.host, std::string("could not ") + doing);
    return false;
  }
  std::printf("mended %s: %s\n", held.host.c_str(), doing);
  return true;
}

}  // namespace

int RepairCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard repair NODEDIR [--backup DIR] [--dry-run]\n", stderr);
    return kUsage;
  }
  const char* node = argv[0];
  bool mendedNodeRecord = false;
  if (!VxLoadNodeDirectories(node) && ShortNodeRecord(node) > 0) {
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
      if (finding.text.find("is locked by another program") != std::string::npos) {
        std::printf("busy: %s\n", finding.text.c_str());
      }
    }
    vxtools::Say("other programs hold the board's records: nothing was changed; try again");
    return kFailed;
  }

  // The files to change, each once, with their mends in order.
  std::vector<Work> work;
  int unmendable = 0;
  for (const Finding& finding : examination.findings) {
    if (!finding.problem) continue;
    if (finding.mend == Mend::kNone) {
      ++unmendable;
      std::printf("cannot mend: %s\n", finding.text.c_str());
      continue;
    }
    const std::string host = vxtools::ShownPath(finding.path);
    auto it = std::find_if(work.begin(), work.end(), [&](const Work& w) { return w.host == host; });
    if (it == work.end()) {
      work.push_back(Work{finding.path, host, {}, nullptr, nullptr, true, false});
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
  if (work.empty()) {
    if (!mendedNodeRecord) std::printf("nothing to repair\n");
    if (unmendable > 0) {
      std::printf("%s left that repair cannot mend from the board's own data (see above)\n",
                  left.c_str());
    }
    return kOk;
  }
  if (gOptions.dryRun) {
    for (const Work& file : work) {
      for (const Finding& mend : file.mends) {
        std::printf("would %s: %s\n", Doing(mend.mend), file.host.c_str());
      }
    }
    std::printf("dry run: nothing was changed\n");
    return kOk;
  }
  if (!HoldAll(work)) return kFailed;
  const std::string backup = gOptions.backup.empty() ? DefaultBackup() : gOptions.backup;
  std::printf("backup: %s\n", backup.c_str());
  int failed = 0;
  for (Work& file : work) {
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
          done = RebuildIndex(file, true);
          break;
        case Mend::kNone:
          break;
      }
      if (done) {
        std::printf("mended %s: %s\n", file.host.c_str(), Doing(mend.mend));
      } else {
        ++failed;
        vxtools::Complain(file.host, std::string("could not ") + Doing(mend.mend) +
                                         "; the saved copy is in " + backup);
        break;
      }
    }
  }
  for (Work& file : work) Release(file);
  if (unmendable > 0) {
    std::printf("%s left that repair cannot mend from the board's own data (see above)\n",
                left.c_str());
  }
  return failed == 0 ? kOk : kFailed;
}

}  // namespace vxboard
