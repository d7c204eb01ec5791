// vxboard locks: every lock and open held now on the board's files, in the board's terms, and who
// holds it. It is the answer to "who holds that record?" when a node waits, so it must never wait
// itself: it takes no lock, opens no data file through the library, and reads the few records it
// names (SYSDAT2.DAT for node 1's directory, the user names) with plain reads of the host file.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <vxapi.h>

#include "holders.h"
#include "messages.h"
#include "placement.h"
#include "vxboard.h"

namespace vxboard {

std::string DescribeRecords(uint64_t start, uint64_t end, size_t recordBytes) {
  if (start >= kGateMarker) {
    if (start == kGateMarker && end == kGateMarker) return "sharing check";
    if (start == kWriterMarker && end == kWriterMarker) return "open with write access";
    if (start == kDenyWriteMarker && end == kDenyWriteMarker) return "open denying write";
    return "bytes " + std::to_string(start) + "-" + (end == kToEnd ? "EOF" : std::to_string(end));
  }
  const bool coversMarkers = end >= kGateMarker;
  if (start == 0 && coversMarkers) return "whole file";
  if (recordBytes == 0) {
    return "bytes " + std::to_string(start) + "-" +
           (coversMarkers ? "end, over the sharing markers" : std::to_string(end));
  }
  const uint64_t first = start / recordBytes + 1;
  if (coversMarkers)
    return "from " + std::to_string(first) + " to the end, over the sharing markers";
  const uint64_t last = end / recordBytes + 1;
  std::string text = std::to_string(first);
  if (last != first) text += "-" + std::to_string(last);
  if (start % recordBytes != 0 || (end + 1) % recordBytes != 0) {
    text += ", bytes " + std::to_string(start) + "-" + std::to_string(end);
  }
  return text;
}

std::string HeldFor(long long seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

namespace {

// Bytes of a host file read with a plain read: no lock, no sharing marker. Opened without
// blocking and read only when it is a regular file, so that a FIFO in a board file's place does
// not hold the command up.
std::string ReadBytes(const std::string& path, uint64_t offset, size_t count) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  std::string bytes;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    bytes.assign(count, '\0');
    const ssize_t got = pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  close(fd);
  return bytes;
}

long long FileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : 0;
}

// The board's meaning of a record of a user file: whose it is.
class RecordNames {
 public:
  explicit RecordNames(const std::vector<BoardFile>& files) {
    for (const BoardFile& file : files) {
      if (!file.node1) continue;
      byName_[file.name] = &file;
    }
  }

  std::string Of(const BoardFile& file, uint64_t record) const {
    if (!file.node1 || record == 0) return "";
    if (file.name == "MWORK\\USERS.DAT") return UserName(record);
    if (file.name == "MWORK\\USERS.IDX" || file.name == "MWORK\\ALIAS.IDX") {
      const std::string slot =
          ReadBytes(file.hostPath, (record - 1) * sizeof(USERSINDEX), sizeof(USERSINDEX));
      if (slot.size() < sizeof(USERSINDEX)) return "";
      const std::string name = Text(slot, offsetof(USERSINDEX, Name), sizeof(USERSINDEX::Name));
      if (name.empty()) return "(empty slot)";
      LONG user = 0;
      std::memcpy(&user, slot.data() + offsetof(USERSINDEX, RecordNumber), sizeof user);
      return name + " (user " + std::to_string(user & 0xFFFF) + ")";
    }
    if (file.name == "MWORK\\USERS.SPM") return PerArea(record, "MWORK\\MCONF.DAT", "message area");
    // Numbered like USERS.SPM, by user and file area.
    if (file.name == "MWORK\\USERS.SPF") return PerArea(record, "MWORK\\FAREA.DAT", "file area");
    if (file.name == "MWORK\\WHOSON.DAT") return "node " + std::to_string(record);
    return "";
  }

 private:
  static std::string Text(const std::string& bytes, size_t offset, size_t size) {
    const char* field = bytes.data() + offset;
    return Printable(field, strnlen(field, size));
  }

  std::string UserName(uint64_t user) const {
    const auto users = byName_.find("MWORK\\USERS.DAT");
    if (users == byName_.end()) return "";
    const std::string record =
        ReadBytes(users->second->hostPath, (user - 1) * sizeof(USERSDATA), sizeof(USERSDATA::Name));
    if (record.size() < sizeof(USERSDATA::Name)) return "";
    return Text(record, 0, sizeof(USERSDATA::Name));
  }

  // A file of one record per user and area: user u's area a is record areas * (u - 1) + a.
  std::string PerArea(uint64_t record, const char* areaFile, const char* what) const {
    const auto areas = byName_.find(areaFile);
    if (areas == byName_.end() || areas->second->recordBytes == 0) return "";
    const uint64_t count =
        static_cast<uint64_t>(FileSize(areas->second->hostPath)) / areas->second->recordBytes;
    if (count == 0) return "";
    const uint64_t user = (record - 1) / count + 1;
    const uint64_t area = (record - 1) % count + 1;
    const std::string name = UserName(user);
    return (name.empty() ? "user " + std::to_string(user) : name) + ", " + what + " " +
           std::to_string(area);
  }

  std::map<std::string, const BoardFile*> byName_;
};

struct Row {
  std::string file;   // the host path
  std::string name_;  // as the board names it (MWORK\\USERS.DAT), for the narrow layout
  std::string record;
  std::string name;
  std::string lock;
  std::string pid;
  std::string user;
  std::string holder;
  // For the order of the lines and for matching Samba's view to the kernel's.
  FileId id;
  bool open = false;
  uint64_t start = 0;
  uint64_t end = 0;
  bool write = false;
  long holderPid = -1;
  bool samba = false;
};

// Read or write, for the record locks that DOS nodes, Samba and the library take alike; the other
// kinds of the kernel's list said as what they are.
std::string LockText(const KernelLock& lock) {
  const std::string access = lock.write ? "write" : "read";
  if (lock.waiting) return "waits for " + access;
  // flock() locks and record locks never meet on Linux: such a lock keeps no node out.
  if (lock.kind == "FLOCK") return access + " flock, not a record lock";
  // A lease: how Samba's kernel oplocks hold a file a client caches.
  if (lock.kind == "LEASE" || lock.kind == "DELEG") return access + " lease";
  return access;
}

std::string Holder(const ProcessInfo* process, long pid, std::string* user) {
  if (!process) {
    *user = "-";
    return pid > 0 ? "(a process that ended meanwhile, or whose details cannot be read)"
                   : "(a process this user may not look at)";
  }
  *user = process->user;
  std::string text = process->command;
  if (KnownNotToLock(*process)) text += " (does not lock)";
  return text;
}

// Samba's strings are the client's: its machine name, its user, the share it asked for.
std::string Escaped(const std::string& text) {
  return Printable(text.data(), text.size());
}

std::string SambaHolder(const SambaClient& client) {
  return "SMB client " + (client.address.empty() ? std::string("?") : Escaped(client.address)) +
         ", share " + (client.share.empty() ? std::string("?") : Escaped(client.share));
}

// The lines of one look at the board.
struct Snapshot {
  std::vector<Row> rows;
  std::vector<std::string> warnings;  // what could not be seen, and processes that do not lock
};

Snapshot Look(const std::vector<BoardFile>& files, SambaGate& gate, const std::string& smbConf,
              ProcessCache* cache = nullptr) {
  Snapshot snapshot;
  std::set<FileId> ids;
  std::map<FileId, const BoardFile*> byId;
  for (const BoardFile& file : files) {
    ids.insert(file.id);
    byId[file.id] = &file;
  }
  const RecordNames names(files);
  const ProcessScan scan = ScanProcesses(ids, "/proc", false, gate.Installed(), cache);
  auto processOf = [&](long pid) -> const ProcessInfo* {
    const auto found = scan.processes.find(pid);
    return found == scan.processes.end() ? nullptr : &found->second;
  };
  auto lockRow = [&](const BoardFile& file, uint64_t start, uint64_t end, bool write) {
    Row row;
    row.file = Escaped(file.hostPath);
    row.name_ = Escaped(file.name);
    row.id = file.id;
    row.start = start;
    row.end = end;
    row.write = write;
    row.record = DescribeRecords(start, end, file.recordBytes);
    if (file.recordBytes != 0 && end < kGateMarker &&
        start / file.recordBytes == end / file.recordBytes) {
      row.name = names.Of(file, start / file.recordBytes + 1);
    }
    row.lock = write ? "write" : "read";
    return row;
  };

  // The kernel's entries that a descriptor accounts for; the rest are shown on their own.
  std::vector<bool> accounted(scan.locks.size(), false);

  std::set<std::pair<long, FileId>> nonLocking;
  for (const OpenDescriptor& open : scan.opens) {
    const BoardFile& file = *byId.at(open.file);
    const ProcessInfo* process = processOf(open.pid);
    std::string user;
    const std::string holder = Holder(process, open.pid, &user);
    Markers markers;
    for (const KernelLock& lock : open.locks) {
      AccountFor(scan, lock, &accounted);
      if (!MarkersOf(lock, &markers)) {
        Row row = lockRow(file, lock.start, lock.end, lock.write);
        row.lock = LockText(lock);
        row.pid = std::to_string(open.pid);
        row.user = user;
        row.holder = holder;
        row.holderPid = open.pid;
        snapshot.rows.push_back(row);
      }
    }
    // The open itself, with the sharing mode its markers stand for. An open without markers is
    // one that claims nothing: to the board's opens it is deny none without write access.
    Row row;
    row.file = Escaped(file.hostPath);
    row.name_ = Escaped(file.name);
    row.id = file.id;
    row.open = true;
    row.record = "open";
    row.lock = std::string(markers.denyWrite ? "deny write" : "deny none") +
               (markers.writer ? ", writing" : "") + (markers.gate ? ", in its sharing check" : "");
    row.pid = std::to_string(open.pid);
    row.user = user;
    row.holder = holder;
    row.holderPid = open.pid;
    snapshot.rows.push_back(row);
    if (process && KnownNotToLock(*process) && nonLocking.insert({open.pid, open.file}).second) {
      snapshot.warnings.push_back(Escaped(file.hostPath) + ": open in process " +
                                  std::to_string(open.pid) + " (" + process->command + "), and " +
                                  KnownNotToLock(*process)->reason);
    }
  }
  for (size_t i = 0; i < scan.locks.size(); ++i) {
    if (accounted[i]) continue;
    const KernelLock& lock = scan.locks[i];
    const BoardFile& file = *byId.at(lock.file);
    Row row = lockRow(file, lock.start, lock.end, lock.write);
    row.lock = LockText(lock);
    Markers markers;
    if (MarkersOf(lock, &markers)) {
      // An open of the library, seen only by its markers.
      row.open = true;
      row.record = "open";
      row.lock = std::string(markers.denyWrite ? "deny write" : "deny none") +
                 (markers.writer ? ", writing" : "") +
                 (markers.gate ? ", in its sharing check" : "");
      if (lock.waiting) row.lock = "waits to open";
    }
    // The kernel names the owner of a process's lock, but not of an open file's.
    const long pid = lock.kind == "OFDLCK" ? -1 : lock.pid;
    row.pid = pid > 0 ? std::to_string(pid) : "-";
    row.holderPid = pid;
    if (pid > 0) {
      row.holder = Holder(processOf(pid), pid, &row.user);
    } else {
      row.user = "-";
      // A waiting request of an open file names no process anywhere the kernel shows.
      row.holder = lock.waiting ? "a process waiting (the kernel does not say which)"
                                : HolderNotVisible(scan.unseen);
    }
    snapshot.rows.push_back(row);
  }

  // Samba's clients: the client behind each of smbd's opens and locks, in place of the smbd
  // process the kernel names.
  const SambaScan samba = gate.Ask(scan.smbdConfigurations) ? ScanSamba(smbConf) : SambaScan{};
  if (!samba.problem.empty()) {
    snapshot.warnings.push_back("Samba's clients were not looked at: " + samba.problem);
  }
  auto sambaInto = [&](Row& row, const SambaClient& client) {
    row.samba = true;
    row.pid = std::to_string(client.pid);
    row.user = client.user.empty() ? "?" : Escaped(client.user);
    row.holder = SambaHolder(client);
  };
  for (const SambaLock& lock : samba.locks) {
    if (!byId.count(lock.file) || lock.size == 0) continue;
    const uint64_t end =
        lock.start + lock.size - 1 < lock.start ? kToEnd : lock.start + lock.size - 1;
    // The kernel's entry for it names smbd's process, or, where no descriptor could be seen to
    // hold it, nobody: the same bytes of the same file are Samba's then.
    auto same = [&](const Row& row, long pid) {
      return !row.open && !row.samba && row.id == lock.file && row.holderPid == pid &&
             row.write == lock.write && row.start == lock.start &&
             (row.end == end || (end >= kGateMarker && row.end >= kGateMarker));
    };
    auto found = std::find_if(snapshot.rows.begin(), snapshot.rows.end(),
                              [&](const Row& row) { return same(row, lock.client.pid); });
    if (found == snapshot.rows.end()) {
      found = std::find_if(snapshot.rows.begin(), snapshot.rows.end(),
                           [&](const Row& row) { return same(row, -1); });
    }
    if (found != snapshot.rows.end()) {
      sambaInto(*found, lock.client);
      found->record = DescribeRecords(lock.start, end, byId.at(lock.file)->recordBytes);
      found->write = lock.write;
      found->lock = lock.write ? "write" : "read";
      // Seen once through smbd's descriptor and once more without a holder (the kernel's list and
      // the walk of the processes are read at different moments): one lock, the client's.
      snapshot.rows.erase(std::remove_if(snapshot.rows.begin(), snapshot.rows.end(),
                                         [&](const Row& row) { return same(row, -1); }),
                          snapshot.rows.end());
    } else {
      // Samba keeps it to itself (posix locking = no), or the kernel's entry was not visible.
      Row row = lockRow(*byId.at(lock.file), lock.start, end, lock.write);
      row.holderPid = lock.client.pid;
      sambaInto(row, lock.client);
      snapshot.rows.push_back(row);
    }
  }
  for (const SambaOpen& open : samba.opens) {
    if (!byId.count(open.file)) continue;
    auto found = std::find_if(snapshot.rows.begin(), snapshot.rows.end(), [&](const Row& row) {
      return row.open && !row.samba && row.id == open.file && row.holderPid == open.client.pid;
    });
    Row added;
    Row& row = found != snapshot.rows.end() ? *found : added;
    if (found == snapshot.rows.end()) {
      row.file = Escaped(byId.at(open.file)->hostPath);
      row.name_ = Escaped(byId.at(open.file)->name);
      row.id = open.file;
      row.open = true;
      row.record = "open";
      row.holderPid = open.client.pid;
    }
    // A client's sharing mode stays inside Samba: the board's opens do not see it.
    row.lock = "SMB " + open.sharing + (open.write ? ", writing" : "");
    sambaInto(row, open.client);
    if (found == snapshot.rows.end()) snapshot.rows.push_back(row);
  }

  if (scan.unseen > 0) {
    snapshot.warnings.push_back(
        std::to_string(scan.unseen) + " process" + (scan.unseen == 1 ? "" : "es") +
        " could not be looked at (" + scan.unseenWhy +
        "): only root sees the open files of another user's processes; run 'vxboard locks' as "
        "root to see them all");
  }
  std::stable_sort(snapshot.rows.begin(), snapshot.rows.end(), [](const Row& a, const Row& b) {
    if (a.file != b.file) return a.file < b.file;
    if (a.open != b.open) return a.open;
    if (a.start != b.start) return a.start < b.start;
    return a.holderPid < b.holderPid;
  });
  return snapshot;
}

std::string Key(const Row& row) {
  return row.file + '\t' + row.record + '\t' + row.lock + '\t' + row.pid + '\t' + row.holder;
}

// Node 1's main directory from record 1 of the node's SYSDAT2.DAT, read without a lock; else
// "PATH: REASON" in `problem`.
bool Node1Directory(const std::string& node, std::string* node1, std::string* problem) {
  const vx::PathReport report = vx::DescribePath(PathIn(node.c_str(), "SYSDAT2.DAT").c_str());
  const std::string path = vxtools::ShownPath(report.hostPath);
  if (!report.exists) {
    *problem = path + ": " + report.problem + ": no board here (see 'vxboard init --help')";
    return false;
  }
  const std::string record = ReadBytes(path, 0, sizeof(SYSDAT2DATA::Node1sMainDirectory));
  if (!report.problem.empty() || record.size() < sizeof(SYSDAT2DATA::Node1sMainDirectory)) {
    *problem = path + ": " + (report.problem.empty() ? "cannot read record 1" : report.problem);
    return false;
  }
  *node1 = std::string(record.data(), strnlen(record.data(), record.size()));
  if (node1->empty()) {
    *problem = path + ": names no main directory for node 1 that a board can use";
    return false;
  }
  return true;
}

// The terminal's size, where standard output is one; 0 columns where it is not.
struct Screen {
  int columns = 0;
  int lines = 0;
};

Screen TerminalSize() {
  winsize size = {};
  if (ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return {};
  return {size.ws_col, size.ws_row};
}

// A cell cut to `width` characters, "..." at the end saying that it was.
std::string Cut(const std::string& cell, size_t width) {
  if (cell.size() <= width) return cell;
  if (width <= 3) return cell.substr(0, width);
  return cell.substr(0, width - 3) + "...";
}

// Cuts the cells of the columns that give way, last column first, each to no less than its
// smallest width, until the lines fit `columns` characters.
void FitColumns(std::vector<std::vector<std::string>>& lines, size_t columns,
                const std::vector<std::pair<size_t, size_t>>& giving) {
  if (lines.empty()) return;
  std::vector<size_t> widths(lines[0].size(), 0);
  for (const auto& line : lines) {
    for (size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], line[c].size());
  }
  size_t total = 2 * (widths.size() - 1);
  for (size_t width : widths) total += width;
  for (const auto& [column, least] : giving) {
    if (total <= columns) break;
    if (widths[column] <= least) continue;
    const size_t cut = std::min(widths[column] - least, total - columns);
    widths[column] -= cut;
    total -= cut;
    for (auto& line : lines) line[column] = Cut(line[column], widths[column]);
  }
}

// The table of one look. On a terminal (unless --wide) it fits the window: files named from the
// board's directory (given in the heading), the columns that give way cut with "...", and under
// --watch no more lines than the window holds, so that the heading stays in sight. Piped, every
// cell is whole and every file's host path is given.
void PrintSnapshot(const Snapshot& snapshot, const std::map<std::string, long long>* firstSeen,
                   long long now, const std::string& board, const Screen& screen,
                   int headingLines) {
  const bool fit = gOptions.aligned && !gOptions.wide && screen.columns > 0;
  std::vector<std::string> header = {"FILE", "RECORD", "NAME", "LOCK", "PID", "USER", "HELD BY"};
  if (firstSeen) header.insert(header.begin() + 4, "SEEN FOR");
  std::vector<std::vector<std::string>> lines = {header};
  for (const Row& row : snapshot.rows) {
    std::string file = row.file;
    if (fit && file.size() > board.size() && file.compare(0, board.size(), board) == 0 &&
        file[board.size()] == '/') {
      file = file.substr(board.size() + 1);
    }
    std::vector<std::string> cells = {file,    row.record, row.name,  row.lock,
                                      row.pid, row.user,   row.holder};
    if (firstSeen) cells.insert(cells.begin() + 4, HeldFor(now - firstSeen->at(Key(row))));
    lines.push_back(cells);
  }
  size_t hidden = 0;
  if (fit && firstSeen && screen.lines > 0) {
    // The heading, the table's header, the warnings and a line for what is left out.
    const long room = static_cast<long>(screen.lines) - headingLines - 1 -
                      static_cast<long>(snapshot.warnings.size()) - 1;
    const size_t most = static_cast<size_t>(std::max(1L, room));
    if (lines.size() - 1 > most) {
      hidden = lines.size() - 1 - most;
      lines.resize(most + 1);
    }
  }
  if (fit) {
    const size_t offset = firstSeen ? 1 : 0;
    // HELD BY first, then NAME, LOCK, RECORD and FILE; PID, USER and SEEN FOR are short.
    FitColumns(lines, static_cast<size_t>(screen.columns),
               {{6 + offset, 16}, {2, 8}, {3, 10}, {1, 8}, {0, 12}, {5 + offset, 8}});
  }
  Table table(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) table.Add(lines[i]);
  table.Print(stdout, gOptions.aligned);
  if (hidden > 0) {
    std::printf("(%zu more line%s: a taller window shows them)\n", hidden, hidden == 1 ? "" : "s");
  }
  // On a terminal an empty table says so; piped, the header alone says it to a script.
  if (snapshot.rows.empty() && gOptions.aligned)
    std::puts("(nothing is held on the board's files)");
  std::fflush(stdout);
}

}  // namespace

LockListing ListLocks(const std::string& nodeDirectory, const std::string& smbConf) {
  LockListing listing;
  std::string node1;
  if (!Node1Directory(nodeDirectory, &node1, &listing.problem)) return listing;
  listing.ok = true;
  SambaGate samba({vxtools::ShownPath(nodeDirectory), vxtools::ShownPath(node1)}, smbConf);
  std::vector<std::string> special;
  const std::vector<BoardFile> files = BoardFiles(nodeDirectory, node1, &special);
  const Snapshot snapshot = Look(files, samba, smbConf);
  for (const Row& row : snapshot.rows) {
    listing.lines.push_back(
        {row.file, row.name_, row.record, row.name, row.lock, row.pid, row.user, row.holder});
  }
  listing.warnings = special;
  listing.warnings.insert(listing.warnings.end(), snapshot.warnings.begin(),
                          snapshot.warnings.end());
  return listing;
}

int LocksCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard locks NODEDIR [--watch] [--smb-conf FILE]\n", stderr);
    return kUsage;
  }
  const std::string node = argv[0];
  if (node.empty()) {
    vxtools::Say("the node's directory is empty");
    return kFailed;
  }
  std::string node1;
  std::string problem;
  if (!Node1Directory(node, &node1, &problem)) {
    vxtools::Say(problem);
    return kFailed;
  }
  const bool refreshing = gOptions.watch && isatty(1) != 0;
  std::map<std::string, long long> firstSeen;
  auto seconds = [] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
  };
  // The directory above node 1's, which the narrow layout names the files from.
  std::string board = Escaped(vxtools::ShownPath(node1));
  board = board.substr(0, board.find_last_of('/'));
  if (board.empty()) board = "/";
  SambaGate samba({vxtools::ShownPath(node), vxtools::ShownPath(node1)}, gOptions.smbConf);
  // A refresh walks only the processes that changed since the last one (see ProcessCache).
  ProcessCache cache;
  for (;;) {
    // Files come and go (a new header file, an event file): looked for on every round.
    std::vector<std::string> special;
    Snapshot snapshot = Look(BoardFiles(node, node1, &special), samba, gOptions.smbConf,
                             refreshing ? &cache : nullptr);
    snapshot.warnings.insert(snapshot.warnings.begin(), special.begin(), special.end());
    const long long now = seconds();
    std::map<std::string, long long> seen;
    for (const Row& row : snapshot.rows) {
      const auto earlier = firstSeen.find(Key(row));
      seen[Key(row)] = earlier == firstSeen.end() ? now : earlier->second;
    }
    firstSeen = seen;
    const Screen screen = TerminalSize();
    const bool fit = gOptions.aligned && !gOptions.wide && screen.columns > 0;
    int headingLines = 0;
    if (refreshing) {
      std::printf("\033[H\033[2Jvxboard locks %s: refreshed every second, Ctrl-C ends\n",
                  Escaped(vxtools::ShownPath(node)).c_str());
      headingLines = 2;
      if (fit) {
        std::printf("files in %s\n", board.c_str());
        ++headingLines;
      }
      std::putchar('\n');
    } else if (fit) {
      std::printf("files in %s\n", board.c_str());
      headingLines = 1;
    }
    PrintSnapshot(snapshot, gOptions.watch ? &firstSeen : nullptr, now, board, screen,
                  headingLines);
    for (const std::string& warning : snapshot.warnings) vxtools::Say(warning);
    // A client machine's kernel knows only its own programs' locks: another machine's reach the
    // server, and only the machine where the files live lists them all.
    for (const std::string& mount :
         NetworkMounts({vxtools::ShownPath(node), vxtools::ShownPath(node1)})) {
      vxtools::Say(mount +
                   ": locks held by programs on other machines are seen only where the "
                   "files live; run vxboard locks there to see every holder");
    }
    if (!refreshing) return kOk;
    VxSleepRoutine(1000);
  }
}

}  // namespace vxboard
