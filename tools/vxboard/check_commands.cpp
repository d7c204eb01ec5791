// vxboard check: the board's health report, for a sysop to run before trusting the board to Linux
// programs. It only reads the data files (opened for reading only); the one thing it writes is
// the scratch file of the locking probe, beside the data files, removed again at once.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <vxapi.h>

#include "holders.h"
#include "messages.h"
#include "placement.h"
#include "vxboard.h"

namespace vxboard {
namespace {

// One line of the report: what was found and, for a problem, what to do about it.
struct Finding {
  bool problem;
  std::string text;
};

class Report {
 public:
  void Problem(const std::string& path, const std::string& text) {
    findings_.push_back({true, vxtools::ShownPath(path) + ": " + text});
  }
  void Add(const Finding& finding) { findings_.push_back(finding); }

  int Print() const {
    int problems = 0;
    for (const Finding& finding : findings_) {
      std::printf("%s%s\n", finding.problem ? "problem: " : "note: ", finding.text.c_str());
      problems += finding.problem ? 1 : 0;
    }
    if (problems == 0) {
      std::printf("no problems found\n");
      return kOk;
    }
    std::printf("%d problem%s found\n", problems, problems == 1 ? "" : "s");
    return kFailed;
  }

 private:
  std::vector<Finding> findings_;
};

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// ---- Data files: present, whole, readable and writable ----

struct DataFile {
  const char* name;
  size_t recordBytes;
  bool node1;     // under node 1's main directory (else under the node's own)
  bool required;  // must be there with its record 1 (the others are created empty by the nodes)
};

constexpr DataFile kDataFiles[] = {
    {"SYSDAT2.DAT", sizeof(SYSDAT2DATA), false, true},
    {"NODE.DAT", sizeof(NODEDATA), false, true},
    {"NWORK\\DOORS.TMP", sizeof(DOORSTMPDATA), false, false},
    {"SYSDAT1.DAT", sizeof(SYSDAT1DATA), true, true},
    {"MWORK\\USERS.DAT", sizeof(USERSDATA), true, false},
    {"MWORK\\USERS.IDX", sizeof(USERSINDEX), true, false},
    {"MWORK\\ALIAS.IDX", sizeof(USERSINDEX), true, false},
    {"MWORK\\USERS.SPM", sizeof(USERSSUPMESSAGES), true, false},
    {"MWORK\\USERS.SPF", sizeof(USERSSUPFILES), true, false},
    {"MWORK\\MCONF.DAT", sizeof(MCONFDATA), true, false},
    {"MWORK\\NETWORK.DAT", sizeof(NETWORKDATA), true, false},
    {"MWORK\\FAREA.DAT", sizeof(FAREADATA), true, false},
    {"MWORK\\WHOSON.DAT", sizeof(WHOSONDATA), true, false},
};

// Checks one data file; true when it can be read as records.
bool CheckDataFile(Report& report, const std::string& path, size_t recordBytes, bool required) {
  const vx::PathReport file = vx::DescribePath(path.c_str());
  if (!file.exists) {
    if (file.danglingLink) {
      report.Problem(path, file.problem +
                               ": the library will not create its target; restore the target "
                               "or remove the link");
    } else if (required) {
      report.Problem(path, file.problem + ": the board needs it; run 'vxboard init' for the node");
    }
    return false;
  }
  if (!file.regular) {
    report.Problem(path, file.problem + ": put the board's file back in its place");
    return false;
  }
  if (!file.readable) {
    report.Problem(path,
                   "cannot be read by this user: give the board's users read and write access");
    return false;
  }
  if (!file.writable) {
    report.Problem(path,
                   "cannot be written by this user, and every node opens it for writing: give "
                   "the board's users write access (or run the check as one of them)");
  }
  const long long size = file.size;
  const long long bytes = static_cast<long long>(recordBytes);
  if (size % bytes != 0) {
    report.Problem(path, std::to_string(size) + " bytes, not a whole number of " +
                             std::to_string(bytes) + "-byte records (" +
                             std::to_string(size % bytes) +
                             " bytes of a record cut short at its end): restore it from a "
                             "backup, or cut it to " +
                             std::to_string(size - size % bytes) + " bytes");
  }
  if (required && size < bytes) {
    report.Problem(path, "holds no record 1: run 'vxboard init' for the node to finish it");
    return false;
  }
  return true;
}

void CheckDataFiles(Report& report, const char* node) {
  const vx::PathReport nwork = vx::DescribePath(PathIn(node, "NWORK").c_str());
  if (!nwork.exists) {
    report.Problem(PathIn(node, "NWORK"), nwork.problem + ": run 'vxboard init' for the node");
  }
  const vx::PathReport mwork = vx::DescribePath(Node1Path("MWORK").c_str());
  if (!mwork.exists) {
    report.Problem(Node1Path("MWORK"), mwork.problem + ": run 'vxboard init' for node 1");
  }
  for (const DataFile& file : kDataFiles) {
    const std::string path = file.node1 ? Node1Path(file.name) : PathIn(node, file.name);
    CheckDataFile(report, path, file.recordBytes, file.required);
  }
}

// ---- The name and alias indexes against USERS.DAT ----

constexpr LONG kSlots = 65521;
constexpr LONG kMostUsers = 65534;

// Every record of a file opened for reading, or false when it cannot be opened.
template <typename T>
bool ReadAll(const std::string& path, std::vector<T>* records, LONG most) {
  records->clear();
  if (!VxFileExist(path.c_str())) return true;
  DATAFILE<T> file;
  if (!file.OpenReadOnly(path.c_str())) return false;
  const LONG count = std::min(file.Length(), most);
  for (LONG r = 1; r <= count; ++r) {
    if (!file.Read(r)) break;
    records->push_back(file.Data);
  }
  file.Close();
  return true;
}

template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

std::string Quoted(const std::string& text) {
  return "\"" + Printable(text.data(), text.size(), true) + "\"";
}

LONG StartSlot(const std::string& name) {
  LONG hash = VxHashIt(name.c_str());
  if (hash < 0) hash += kSlots;
  return hash + 1;
}

void CheckIndex(Report& report, const std::string& path, const std::vector<USERSDATA>& users,
                bool alias) {
  const char* file = alias ? "ALIAS.IDX" : "USERS.IDX";
  const char* field = alias ? "Alias" : "Name";
  auto nameOf = [&](const USERSDATA& user) { return alias ? Text(user.Alias) : Text(user.Name); };
  if (!VxFileExist(path.c_str())) {
    const auto named = std::count_if(users.begin(), users.end(),
                                     [&](const USERSDATA& user) { return !nameOf(user).empty(); });
    if (named > 0) {
      report.Problem(path, "no such file, while " + std::to_string(named) +
                               " user records of USERS.DAT have " + (alias ? "an " : "a ") + field +
                               ": rebuild " + file + " from USERS.DAT");
    }
    return;
  }
  std::vector<USERSINDEX> slots;
  if (!ReadAll(path, &slots, kSlots)) return;  // said by the data file check
  auto occupied = [&](LONG slot) {
    return slot <= static_cast<LONG>(slots.size()) && slots[slot - 1].Name[0] != '\0';
  };

  // An empty slot, where a walk ends; a full table has none and cuts no run. The slots are taken
  // in the order a walk visits them, starting just after it.
  LONG hole = 0;
  for (LONG slot = 1; slot <= kSlots && hole == 0; ++slot) {
    if (!occupied(slot)) hole = slot;
  }
  const LONG origin = hole != 0 ? hole : kSlots;
  std::map<std::string, LONG> seen;             // name in capitals -> its first slot
  std::map<LONG, std::vector<LONG>> reachable;  // user record -> slots a walk finds it in
  LONG lastEmpty = 0;                           // the position of the last empty slot passed
  for (LONG step = 1; step <= kSlots; ++step) {
    const LONG slot = (origin - 1 + step) % kSlots + 1;
    if (!occupied(slot)) {
      lastEmpty = step;
      continue;
    }
    const USERSINDEX& entry = slots[slot - 1];
    const std::string name = Text(entry.Name);
    const LONG record = entry.RecordNumber & 0xFFFF;
    const std::string where = std::string(file) + " slot " + std::to_string(slot);
    // The walk for this name starts at its start slot: an empty slot between there and here
    // ends every walk before it gets here.
    const LONG home = (StartSlot(name) - origin + kSlots) % kSlots;
    const bool cut = hole != 0 && (home == 0 || lastEmpty >= home);
    if (cut) {
      report.Problem(path, where + " holds " + Quoted(name) +
                               ", which no lookup finds: an empty slot cuts its run off from its "
                               "start slot " +
                               std::to_string(StartSlot(name)) +
                               "; rebuild the index from USERS.DAT");
    }
    const std::string key = Upper(name);
    if (auto it = seen.find(key); it != seen.end()) {
      report.Problem(path, where + " holds " + Quoted(name) + " again (first in slot " +
                               std::to_string(it->second) +
                               "): a lookup finds only one of them; remove the duplicate");
    } else {
      seen[key] = slot;
    }
    if (record < 1 || record > static_cast<LONG>(users.size())) {
      report.Problem(path, where + " names user record " + std::to_string(record) + " for " +
                               Quoted(name) + ", which USERS.DAT does not have (" +
                               std::to_string(users.size()) +
                               " records); remove the entry or restore the user");
      continue;
    }
    if (Upper(nameOf(users[record - 1])) != key) {
      report.Problem(path, where + " holds " + Quoted(name) + " for user record " +
                               std::to_string(record) + ", whose " + field + " is " +
                               Quoted(nameOf(users[record - 1])) +
                               "; rebuild the index from USERS.DAT");
      continue;
    }
    if (!cut) reachable[record].push_back(slot);
  }
  // A board whose index was lost would give a line per user: the first few say which, and one
  // line the rest.
  constexpr size_t kMostNamed = 20;
  size_t unfound = 0;
  for (size_t u = 0; u < users.size(); ++u) {
    const std::string name = nameOf(users[u]);
    if (name.empty() || !reachable[static_cast<LONG>(u + 1)].empty()) continue;
    if (++unfound > kMostNamed) continue;
    report.Problem(path, "user record " + std::to_string(u + 1) + " (" + field + " " +
                             Quoted(name) + ") is not found by " + file +
                             ": add its entry, or rebuild the index from USERS.DAT");
  }
  if (unfound > kMostNamed) {
    report.Problem(path, std::to_string(unfound - kMostNamed) + " more user records are not " +
                             "found by " + file + ": rebuild the index from USERS.DAT");
  }
}

void CheckUsers(Report& report) {
  std::vector<USERSDATA> users;
  if (!ReadAll(Node1Path("MWORK\\USERS.DAT"), &users, kMostUsers)) return;
  std::map<std::string, size_t> names;
  for (size_t u = 0; u < users.size(); ++u) {
    const std::string name = Text(users[u].Name);
    if (name.empty()) continue;
    auto [it, added] = names.emplace(Upper(name), u + 1);
    if (!added) {
      report.Problem(Node1Path("MWORK\\USERS.DAT"),
                     "user records " + std::to_string(it->second) + " and " +
                         std::to_string(u + 1) + " have the same name " + Quoted(name) +
                         ": the index finds only one of them; rename or remove the other");
    }
  }
  CheckIndex(report, Node1Path("MWORK\\USERS.IDX"), users, false);
  CheckIndex(report, Node1Path("MWORK\\ALIAS.IDX"), users, true);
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
  if (!ReadAll(path, &headers, 32767)) return;
  for (size_t r = 1; r < headers.size(); ++r) {
    if (headers[r].Number < headers[r - 1].Number) {
      report.Problem(path, "record " + std::to_string(r + 1) + " has Number " +
                               std::to_string(headers[r].Number) + ", below record " +
                               std::to_string(r) + "'s " + std::to_string(headers[r - 1].Number) +
                               ": the lookups search by Number and miss messages; sort the file "
                               "by Number");
      return;
    }
  }
}

void CheckAreas(Report& report) {
  const std::string mconf = Node1Path("MWORK\\MCONF.DAT");
  DATAFILE<MCONFDATA> areas;
  LONG count = 0;
  if (VxFileExist(mconf.c_str()) && areas.OpenReadOnly(mconf.c_str())) {
    count = std::min<LONG>(areas.Length(), 32767);
    areas.Close();
  }
  const std::string mwork = vxtools::ShownPath(Node1Path("MWORK"));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(mwork, error)) {
    const std::string name = entry.path().filename().string();
    long area = 0;
    if (!HeaderArea(name, &area)) continue;
    const std::string path = Node1Path(("MWORK\\" + name).c_str());
    if (area < 1 || area > count) {
      report.Problem(path, "the header file of area " + std::to_string(area) + ", but MCONF.DAT " +
                               "counts " + std::to_string(count) + " area" +
                               (count == 1 ? "" : "s") +
                               ": add the area to MCONF.DAT, or move the file away");
    }
    if (CheckDataFile(report, path, sizeof(MHDRDATA), false)) CheckHeaders(report, path);
  }
}

// ---- Names that differ only in letter case ----

void CheckCaseTwins(Report& report, const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    const std::string host = vxtools::ShownPath(directory);
    std::map<std::string, std::vector<std::string>> spellings;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(host, error)) {
      const std::string name = entry.path().filename().string();
      spellings[Upper(name)].push_back(name);
    }
    for (auto& [upper, names] : spellings) {
      if (names.size() < 2) continue;
      std::sort(names.begin(), names.end());
      std::string list;
      for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
      report.Problem(directory, list +
                                    " differ only in letter case: the board's DOS programs and "
                                    "the library may each take another one; merge them into "
                                    "one " +
                                    upper + " and remove the others");
    }
  }
}

// ---- Where the board lives ----

void CheckLocking(Report& report, const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    for (const std::string& problem : vx::ProbeLocking(directory.c_str())) {
      report.Add({true, problem});
    }
  }
}

// The file system of each directory, its mount options and the Samba shares that serve it.
void CheckPlacementOf(Report& report, const std::vector<std::string>& directories) {
  std::vector<std::string> hosts;
  for (const std::string& directory : directories) hosts.push_back(vxtools::ShownPath(directory));
  for (const PlacementFinding& finding : CheckPlacement(hosts, gOptions.smbConf)) {
    report.Add({finding.problem, finding.text});
  }
}

}  // namespace

int CheckCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard check NODEDIR [--smb-conf FILE]\n", stderr);
    return kUsage;
  }
  const char* node = argv[0];
  Report report;
  if (!LoadNodeDirectories(node)) {
    std::printf("problem: the node's configuration cannot be read (see above)\n");
    return kFailed;
  }
  CheckDataFiles(report, node);
  CheckUsers(report);
  CheckAreas(report);

  std::vector<std::string> directories = {node, PathIn(node, "NWORK"), VxNode1sMainDirectory,
                                          Node1Path("MWORK")};
  std::vector<std::string> distinct;
  for (const std::string& directory : directories) {
    const std::string host = vxtools::ShownPath(directory);
    const bool known = std::any_of(distinct.begin(), distinct.end(), [&](const std::string& d) {
      return vxtools::ShownPath(d) == host;
    });
    if (!known && VxFileExist(directory.c_str())) distinct.push_back(directory);
  }
  CheckCaseTwins(report, distinct);
  std::vector<std::string> dataDirectories;
  for (const std::string& directory : {std::string(node), Node1Path("MWORK")}) {
    const std::string host = vxtools::ShownPath(directory);
    const bool known =
        std::any_of(dataDirectories.begin(), dataDirectories.end(),
                    [&](const std::string& d) { return vxtools::ShownPath(d) == host; });
    if (!known && VxFileExist(directory.c_str())) dataDirectories.push_back(directory);
  }
  CheckLocking(report, dataDirectories);
  CheckPlacementOf(report, distinct);
  // A program known not to lock, with a board file open, defeats every lock of the others.
  for (const OpenerFinding& finding : NonLockingOpeners(BoardFiles(node, VxNode1sMainDirectory))) {
    report.Add({finding.problem, finding.text});
  }
  return report.Print();
}

}  // namespace vxboard
