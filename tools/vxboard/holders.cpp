// Who holds what, from /proc and from smbstatus.
//
// The kernel lists every lock of the host in /proc/locks, but an open file's own locks (the
// library's, and Samba's) carry no process there (pid -1); /proc/PID/fdinfo/FD lists the locks of
// the open file behind each descriptor, which names the process. A process of another user shows
// neither its descriptors nor their locks to anyone but root, so what cannot be seen is counted.
#include "holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "messages.h"
#include "placement.h"
#include "program.h"
#include "vxboard.h"

namespace vxboard {
namespace {

// The whole of a small file, /proc's files above all, read without ever blocking or throwing: a
// process can end between the listing of /proc and the read of its files (the read then fails
// with ESRCH, or the open with ENOENT), and a FIFO planted where a board file belongs must not
// hold the command up. `ok` says whether the file could be read to its end.
std::string ReadWhole(const std::string& path, bool* ok = nullptr) {
  std::string text;
  bool whole = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat status;
  if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    for (;;) {
      char buffer[4096];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        text.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      whole = got == 0;
      break;
    }
  }
  if (fd >= 0) close(fd);
  if (ok) *ok = whole;
  return text;
}

bool ParseNumber(const std::string& text, int base, uint64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  *value = parsed;
  return true;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

bool ParseKernelLock(const std::string& line, KernelLock* lock) {
  std::istringstream words(line);
  std::vector<std::string> fields;
  for (std::string word; words >> word;) fields.push_back(word);
  KernelLock parsed;
  size_t at = 1;  // after "N:"
  if (fields.size() > at && fields[at] == "->") {
    parsed.waiting = true;
    ++at;
  }
  if (fields.size() != at + 7 || fields[0].empty() || fields[0].back() != ':') return false;
  parsed.kind = fields[at];
  // fields[at + 1] is ADVISORY, MANDATORY or (for a lease breaking) BREAKING and the like.
  const std::string& access = fields[at + 2];
  if (access != "READ" && access != "WRITE") return false;
  parsed.write = access == "WRITE";
  parsed.pid = std::strtol(fields[at + 3].c_str(), nullptr, 10);
  // major:minor:inode, the first two in hex.
  const std::string& id = fields[at + 4];
  const size_t first = id.find(':');
  const size_t second = first == std::string::npos ? first : id.find(':', first + 1);
  uint64_t major = 0;
  uint64_t minor = 0;
  if (second == std::string::npos || !ParseNumber(id.substr(0, first), 16, &major) ||
      !ParseNumber(id.substr(first + 1, second - first - 1), 16, &minor) ||
      !ParseNumber(id.substr(second + 1), 10, &parsed.file.inode)) {
    return false;
  }
  parsed.file.device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  if (!ParseNumber(fields[at + 5], 10, &parsed.start)) return false;
  if (fields[at + 6] == "EOF") {
    parsed.end = kToEnd;
  } else if (!ParseNumber(fields[at + 6], 10, &parsed.end)) {
    return false;
  }
  *lock = parsed;
  return true;
}

bool ReadProcess(long pid, ProcessInfo* info, const std::string& proc) {
  const std::string base = proc + "/" + std::to_string(pid);
  bool ok = false;
  const std::string status = ReadWhole(base + "/status", &ok);
  if (!ok || status.empty()) return false;
  ProcessInfo process;
  process.pid = pid;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Name:", 0) == 0) {
      // Any process may set its name empty (prctl PR_SET_NAME): "Name:" and nothing after it.
      const size_t start = line.find_first_not_of(" \t", 5);
      process.name = start == std::string::npos ? "" : line.substr(start);
    } else if (line.rfind("Uid:", 0) == 0) {
      const uid_t uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
      // Each look at the user database reads it anew: once per user, not once per process. (A
      // program that shows the listing may look from several threads.)
      static std::mutex guard;
      static std::map<uid_t, std::string> names;
      const std::lock_guard<std::mutex> held(guard);
      const auto known = names.find(uid);
      if (known != names.end()) {
        process.user = known->second;
        continue;
      }
      passwd entry;
      passwd* found = nullptr;
      char buffer[4096];
      process.user = getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found
                         ? Printable(found->pw_name, std::strlen(found->pw_name))
                         : std::to_string(uid);
      names[uid] = process.user;
    }
  }
  std::string command = ReadWhole(base + "/cmdline");
  while (!command.empty() && command.back() == '\0') command.pop_back();
  std::replace(command.begin(), command.end(), '\0', ' ');
  // A kernel thread has no command line: the kernel's name for it, as ps shows it.
  // Both as the process set them: any local user chooses them, so every byte that is not
  // printable ASCII is shown escaped.
  process.command = command.empty()
                        ? "[" + Printable(process.name.data(), process.name.size()) + "]"
                        : Printable(command.data(), command.size());
  char target[4096];
  const ssize_t length = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string executable(target, static_cast<size_t>(length));
    // A program replaced on disk while it runs shows as "PATH (deleted)".
    const std::string deleted = " (deleted)";
    if (executable.size() > deleted.size() &&
        executable.compare(executable.size() - deleted.size(), deleted.size(), deleted) == 0) {
      executable.resize(executable.size() - deleted.size());
    }
    process.executable = executable.substr(executable.find_last_of('/') + 1);
  }
  *info = process;
  return true;
}

namespace {

bool SameLock(const KernelLock& a, const KernelLock& b) {
  return a.kind == b.kind && a.write == b.write && a.waiting == b.waiting && a.pid == b.pid &&
         a.file == b.file && a.start == b.start && a.end == b.end;
}

// The entries of /proc/locks on `files`; `owners`, where given, gets the process of every record
// lock on any file.
//
// The kernel hands the list out a page at a time and walks it afresh by position for each page:
// a lock taken or let go elsewhere on the machine between two pages shifts the rest, so that an
// entry is read twice or not at all. The list is read again until two reads in a row agree on
// the board's entries (a few times at most, as the rest of the machine may never be still).
std::vector<KernelLock> ReadLockList(const std::set<FileId>& files, const std::string& proc,
                                     std::set<long>* owners = nullptr) {
  constexpr int kReads = 8;
  std::vector<KernelLock> last;
  for (int read = 0; read < kReads; ++read) {
    std::vector<KernelLock> locks;
    std::istringstream all(ReadWhole(proc + "/locks"));
    for (std::string line; std::getline(all, line);) {
      KernelLock lock;
      if (!ParseKernelLock(line, &lock)) continue;
      if (owners && lock.kind == "POSIX" && lock.pid > 0) owners->insert(lock.pid);
      if (files.count(lock.file)) locks.push_back(lock);
    }
    const bool agrees = read > 0 && locks.size() == last.size() &&
                        std::equal(locks.begin(), locks.end(), last.begin(), SameLock);
    last = std::move(locks);
    if (agrees) break;
  }
  return last;
}

}  // namespace

namespace {

// The configuration file an smbd command line names ("" for none: the machine's own), made
// absolute; "?" for a relative one, whose directory is smbd's own.
std::string SmbdConfiguration(const std::string& commandLine) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t end; (end = commandLine.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(commandLine.substr(start, end - start));
  }
  if (start < commandLine.size()) words.push_back(commandLine.substr(start));
  std::string named;
  for (size_t i = 1; i < words.size(); ++i) {
    if ((words[i] == "-s" || words[i] == "--configfile") && i + 1 < words.size()) {
      named = words[i + 1];
    } else if (words[i].rfind("--configfile=", 0) == 0) {
      named = words[i].substr(sizeof "--configfile=" - 1);
    } else if (words[i].rfind("-s", 0) == 0 && words[i].size() > 2) {
      named = words[i].substr(2);
    }
  }
  if (named.empty()) return "";
  if (named[0] != '/') return "?";
  char resolved[PATH_MAX];
  return realpath(named.c_str(), resolved) ? std::string(resolved) : named;
}

}  // namespace

bool AccountFor(const ProcessScan& scan, const KernelLock& lock, std::vector<bool>* accounted) {
  for (size_t i = 0; i < scan.locks.size(); ++i) {
    const KernelLock& listed = scan.locks[i];
    if (!(*accounted)[i] && !listed.waiting && listed.kind == lock.kind &&
        listed.write == lock.write && listed.file == lock.file && listed.start == lock.start &&
        listed.end == lock.end) {
      (*accounted)[i] = true;
      return true;
    }
  }
  return false;
}

bool MarkersOf(const KernelLock& lock, Markers* markers) {
  if (lock.start < kGateMarker || lock.end > kDenyWriteMarker || lock.end < lock.start) {
    return false;
  }
  markers->gate = markers->gate || lock.start == kGateMarker;
  markers->writer = markers->writer || (lock.start <= kWriterMarker && lock.end >= kWriterMarker);
  markers->denyWrite = markers->denyWrite || lock.end == kDenyWriteMarker;
  return true;
}

std::string HolderNotVisible(int unseen) {
  return unseen > 0 ? "holder not visible: a process this user may not look at, a descriptor in "
                      "flight over a socket, or another namespace"
                    : "holder not visible: a descriptor in flight over a socket, or another "
                      "namespace";
}

namespace {

// A process's start time (field 22 of /proc/PID/stat, after the name in parentheses, which may
// hold anything), 0 when it cannot be read.
unsigned long long StartTime(const std::string& base) {
  const std::string stat = ReadWhole(base + "/stat");
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

// Reads a descriptor's fdinfo into `open`: its access and locks. False when it is gone, or now
// names another file than `inode` (when that is not 0).
bool ReadDescriptorInfo(const std::string& path, uint64_t inode, OpenDescriptor* open) {
  bool ok = false;
  std::istringstream info(ReadWhole(path, &ok));
  if (!ok) return false;
  open->locks.clear();
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("flags:", 0) == 0) {
      const unsigned long flags = std::strtoul(line.c_str() + 6, nullptr, 8);
      open->writable = (flags & O_ACCMODE) != O_RDONLY;
    } else if (line.rfind("ino:", 0) == 0) {
      if (inode != 0 && std::strtoull(line.c_str() + 4, nullptr, 10) != inode) return false;
    } else if (line.rfind("lock:", 0) == 0) {
      KernelLock lock;
      if (ParseKernelLock(line.substr(5), &lock)) open->locks.push_back(lock);
    }
  }
  return true;
}

// A process kept from the last look, its descriptors' fdinfo read again; false when one of them
// is gone or names another file, and the process must be walked afresh.
bool KeptProcess(const std::string& base, ProcessCache::Process* kept) {
  for (OpenDescriptor& open : kept->opens) {
    if (!ReadDescriptorInfo(base + "/fdinfo/" + std::to_string(open.fd), open.file.inode, &open)) {
      return false;
    }
  }
  return true;
}

}  // namespace

ProcessScan ScanProcesses(const std::set<FileId>& files, const std::string& proc, bool self,
                          bool lookForSmbd, ProcessCache* cache) {
  ProcessScan scan;
  // An smbd holds a read lock on byte 4 of each of its databases that start afresh with the
  // server (tdb's active lock) for as long as it runs: the record locks' owners are where to look
  // for one, instead of reading the name of every process.
  std::set<long> owners;
  const std::vector<KernelLock> before = ReadLockList(files, proc, lookForSmbd ? &owners : nullptr);
  for (const long owner : owners) {
    const std::string base = proc + "/" + std::to_string(owner);
    // The name the kernel keeps ("smbd", or "smbd[...]", "smbd-notifyd" as newer Samba names its
    // processes), then the configuration it was started with.
    const std::string name = ReadWhole(base + "/comm");
    if (name.rfind("smbd", 0) == 0 &&
        (name.size() == 4 || name[4] == '\n' || name[4] == '[' || name[4] == '-')) {
      scan.smbdConfigurations.insert(SmbdConfiguration(ReadWhole(base + "/cmdline")));
    }
  }

  DIR* processes = opendir(proc.c_str());
  if (!processes) return scan;
  const long own = getpid();
  std::map<long, ProcessCache::Process> next;
  bool full = true;
  if (cache) {
    full = cache->files != files || cache->looks++ % ProcessCache::kFullLookEvery == 0;
    cache->files = files;
    cache->walked = 0;
  }
  while (dirent* entry = readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || (pid == own && !self)) continue;
    const std::string base = proc + "/" + entry->d_name;
    const std::string fdDirectory = base + "/fd";
    ProcessCache::Process now;
    if (cache) {
      struct stat listing;
      now.started = StartTime(base);
      now.descriptors = stat(fdDirectory.c_str(), &listing) == 0 && listing.st_size > 0
                            ? static_cast<long long>(listing.st_size)
                            : -1;
      const auto kept = cache->processes.find(pid);
      if (!full && kept != cache->processes.end() && now.started != 0 &&
          kept->second.started == now.started && now.descriptors >= 0 &&
          kept->second.descriptors == now.descriptors && KeptProcess(base, &kept->second)) {
        for (const OpenDescriptor& open : kept->second.opens) scan.opens.push_back(open);
        if (kept->second.named) scan.processes[pid] = kept->second.info;
        next[pid] = std::move(kept->second);
        continue;
      }
      ++cache->walked;
    }
    DIR* descriptors = opendir(fdDirectory.c_str());
    if (!descriptors) {
      // A process that ended meanwhile is no loss; one that may not be looked at is.
      if (errno != ENOENT && errno != ESRCH) {
        if (scan.unseen++ == 0) scan.unseenWhy = std::strerror(errno);
      }
      continue;
    }
    bool named = false;
    while (dirent* fdEntry = readdir(descriptors)) {
      char* fdEnd = nullptr;
      const long fd = std::strtol(fdEntry->d_name, &fdEnd, 10);
      if (*fdEnd != '\0' || fdEntry->d_name[0] == '.') continue;
      struct stat target;
      if (stat((fdDirectory + "/" + fdEntry->d_name).c_str(), &target) != 0) continue;
      if (!S_ISREG(target.st_mode)) continue;
      const FileId id{static_cast<uint64_t>(target.st_dev), static_cast<uint64_t>(target.st_ino)};
      if (!files.count(id)) continue;
      OpenDescriptor open;
      open.pid = pid;
      open.fd = static_cast<int>(fd);
      open.file = id;
      // The inode is not asked for here: the stat above has just named the file.
      ReadDescriptorInfo(base + "/fdinfo/" + fdEntry->d_name, 0, &open);
      scan.opens.push_back(open);
      now.opens.push_back(open);
      named = true;
    }
    closedir(descriptors);
    ProcessInfo process;
    if (named && ReadProcess(pid, &process, proc)) {
      scan.processes[pid] = process;
      now.named = true;
      now.info = process;
    }
    if (cache) next[pid] = std::move(now);
  }
  // Processes that ended are forgotten with the look that no longer finds them.
  if (cache) cache->processes = std::move(next);
  closedir(processes);
  // The walk takes a while, and a lock let go meanwhile would look like one whose holder cannot
  // be seen: only the entries listed both before and after the walk are kept.
  std::vector<bool> taken(before.size(), false);
  for (const KernelLock& lock : ReadLockList(files, proc)) {
    for (size_t i = 0; i < before.size(); ++i) {
      if (!taken[i] && SameLock(before[i], lock)) {
        taken[i] = true;
        scan.locks.push_back(lock);
        break;
      }
    }
  }
  // The owners the kernel names in /proc/locks (a process's record locks), where their
  // descriptors could not be looked at.
  for (const KernelLock& lock : scan.locks) {
    ProcessInfo process;
    if (lock.pid > 0 && !scan.processes.count(lock.pid) && ReadProcess(lock.pid, &process, proc)) {
      scan.processes[lock.pid] = process;
    }
  }
  return scan;
}

// ---- Samba ----

namespace {

using Json = nlohmann::json;

std::string Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return "";
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number()) return found->dump();
  return "";
}

uint64_t Number(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned() || found->is_number_integer()) return found->get<uint64_t>();
  uint64_t value = 0;
  if (found->is_string()) ParseNumber(found->get<std::string>(), 10, &value);
  return value;
}

// A flag of an object of flags ("sharemode", "access_mask"); false where either is of another
// shape, as another Samba may give it, rather than nlohmann's exception.
bool Flag(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

long ServerPid(const Json& object) {
  const auto found = object.find("server_id");
  if (found == object.end() || !found->is_object()) return 0;
  return static_cast<long>(Number(*found, "pid"));
}

FileId SambaFileId(const Json& object) {
  const auto found = object.find("fileid");
  if (found == object.end() || !found->is_object()) return {};
  return {Number(*found, "devid"), Number(*found, "inode")};
}

}  // namespace

SambaScan ParseSmbstatus(const std::string& text) {
  SambaScan scan;
  const Json status = Json::parse(text, nullptr, false);
  if (status.is_discarded() || !status.is_object()) {
    scan.problem = "smbstatus gave no JSON answer";
    return scan;
  }
  scan.ran = true;
  // Each smbd process serves one client connection: its address and user from its SMB session, its
  // share from the tree connection.
  std::map<long, SambaClient> clients;
  if (const auto sessions = status.find("sessions"); sessions != status.end()) {
    for (const auto& [key, session] : sessions->items()) {
      SambaClient& client = clients[ServerPid(session)];
      client.pid = ServerPid(session);
      client.address = Text(session, "remote_machine");
      client.user = Text(session, "username");
    }
  }
  if (const auto tcons = status.find("tcons"); tcons != status.end()) {
    for (const auto& [key, tcon] : tcons->items()) {
      SambaClient& client = clients[ServerPid(tcon)];
      client.pid = ServerPid(tcon);
      const std::string share = Text(tcon, "service");
      if (client.share.find(share) == std::string::npos) {
        client.share += (client.share.empty() ? "" : ", ") + share;
      }
      if (client.address.empty()) client.address = Text(tcon, "machine");
    }
  }
  auto clientOf = [&](long pid) {
    SambaClient client = clients.count(pid) ? clients[pid] : SambaClient{};
    client.pid = pid;
    return client;
  };
  if (const auto files = status.find("open_files"); files != status.end()) {
    for (const auto& [path, file] : files->items()) {
      const auto opens = file.find("opens");
      if (opens == file.end()) continue;
      for (const auto& [key, open] : opens->items()) {
        SambaOpen seen;
        seen.file = SambaFileId(file);
        seen.path = path;
        seen.client = clientOf(ServerPid(open));
        if (const auto access = open.find("access_mask"); access != open.end()) {
          seen.write = Flag(*access, "WRITE_DATA") || Flag(*access, "APPEND_DATA");
        }
        // The share mode says what the client lets others do.
        if (const auto mode = open.find("sharemode"); mode != open.end() && !mode->is_object()) {
          seen.sharing = "?";
        } else if (mode != open.end()) {
          const bool read = Flag(*mode, "READ");
          const bool write = Flag(*mode, "WRITE");
          seen.sharing = read && write ? "deny none"
                         : read        ? "deny write"
                         : write       ? "deny read"
                                       : "deny all";
        }
        scan.opens.push_back(seen);
      }
    }
  }
  if (const auto files = status.find("byte_range_locks"); files != status.end()) {
    for (const auto& [path, file] : files->items()) {
      const auto locks = file.find("locks");
      if (locks == file.end() || !locks->is_array()) continue;
      for (const Json& lock : *locks) {
        SambaLock seen;
        seen.file = SambaFileId(file);
        seen.path = path;
        seen.write = Text(lock, "type") == "W";
        seen.start = Number(lock, "start");
        seen.size = Number(lock, "size");
        seen.client = clientOf(ServerPid(lock));
        scan.locks.push_back(seen);
      }
    }
  }
  return scan;
}

SambaScan ScanSamba(const std::string& smbConf) {
  const std::string smbstatus = FindProgram("smbstatus");
  if (smbstatus.empty()) {
    SambaScan scan;
    if (!smbConf.empty()) {
      scan.problem = "smbstatus is not installed, so Samba's clients were not looked at";
    }
    return scan;
  }
  std::vector<std::string> arguments = {smbstatus, "--json", "--byterange"};
  if (!smbConf.empty()) {
    // One word, so that a file name starting with "-" is not taken for an option.
    arguments.push_back("--configfile=" + smbConf);
  }
  std::string output;
  std::string errors;
  const int status = RunProgram(arguments, &output, &errors);
  if (status < 0 && output.empty()) {
    SambaScan scan;
    scan.problem = std::string("smbstatus cannot be run: ") + std::strerror(errno);
    return scan;
  }
  SambaScan scan = ParseSmbstatus(output);
  if (!scan.ran || status != 0) {
    scan.ran = false;
    std::string reason = "smbstatus exited with " + std::to_string(status);
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) {
        reason = "smbstatus: " + line;
        break;
      }
    }
    scan.problem = reason;
  }
  return scan;
}

SambaGate::SambaGate(std::vector<std::string> hostDirectories, std::string smbConf)
    : directories_(std::move(hostDirectories)),
      smbConf_(std::move(smbConf)),
      installed_(!FindProgram("smbstatus").empty()) {}

bool SambaGate::Ask(const std::set<std::string>& smbdConfigurations) {
  // No smbstatus: ScanSamba says so where a configuration was named, and nothing else.
  if (!installed_) return !smbConf_.empty();
  std::string configuration;
  if (!smbConf_.empty()) {
    char resolved[PATH_MAX];
    configuration = realpath(smbConf_.c_str(), resolved) ? std::string(resolved) : smbConf_;
  }
  // Only an smbd that serves this configuration (or one whose configuration cannot be told).
  if (!smbdConfigurations.count(configuration) && !smbdConfigurations.count("?")) return false;
  if (!read_) {
    read_ = true;
    covered_ = SharesMayCover(directories_, smbConf_);
  }
  return covered_;
}

// ---- Programs known not to lock ----

namespace {

// Every program a board must not share its files with, by the file name of its executable, and
// why. A process of one of these with a board file open is named by 'vxboard check' (a problem)
// and 'vxboard locks'.
constexpr NonLockingProgram kNonLocking[] = {
    {"dosbox",
     "DOSBox does no DOS locking at all: record locks (INT 21h AX=5C00h) fail as an invalid "
     "function, SHARE is not installed, sharing modes are ignored, nothing of it reaches the "
     "host's locks, and its writes stay in its own buffer until the DOS program reads again or "
     "closes; a node run in it must be the board's only node, with no Linux program beside it "
     "(use an emulator that places DOS locks as host locks)"},
};

}  // namespace

const NonLockingProgram* KnownNotToLock(const ProcessInfo& process) {
  for (const NonLockingProgram& program : kNonLocking) {
    if (process.executable == program.executable || process.name == program.executable) {
      return &program;
    }
  }
  return nullptr;
}

// ---- The board's files ----

namespace {

// The record size a board file's name gives it; 0 for a file of no one record size.
size_t RecordBytes(const std::string& directory, const std::string& name) {
  struct Known {
    const char* directory;  // "", "MWORK" or "NWORK"
    const char* name;
    size_t bytes;
  };
  static constexpr Known kKnown[] = {
      {"", "SYSDAT1.DAT", sizeof(SYSDAT1DATA)},
      {"", "SYSDAT2.DAT", sizeof(SYSDAT2DATA)},
      {"", "NODE.DAT", sizeof(NODEDATA)},
      {"NWORK", "DOORS.TMP", sizeof(DOORSTMPDATA)},
      {"MWORK", "USERS.DAT", sizeof(USERSDATA)},
      {"MWORK", "USERS.IDX", sizeof(USERSINDEX)},
      {"MWORK", "ALIAS.IDX", sizeof(USERSINDEX)},
      {"MWORK", "USERS.SPM", sizeof(USERSSUPMESSAGES)},
      {"MWORK", "USERS.SPF", sizeof(USERSSUPFILES)},
      {"MWORK", "MCONF.DAT", sizeof(MCONFDATA)},
      {"MWORK", "NETWORK.DAT", sizeof(NETWORKDATA)},
      {"MWORK", "FAREA.DAT", sizeof(FAREADATA)},
      {"MWORK", "WHOSON.DAT", sizeof(WHOSONDATA)},
  };
  const std::string upper = Upper(name);
  for (const Known& known : kKnown) {
    if (directory == known.directory && upper == known.name) return known.bytes;
  }
  if (directory == "MWORK" && upper.size() > 5 && upper[0] == 'M' &&
      upper.compare(upper.size() - 4, 4, ".HDR") == 0) {
    return sizeof(MHDRDATA);
  }
  // Every other file under NWORK is an event file.
  if (directory == "NWORK") return sizeof(EVENTSDATA);
  return 0;
}

}  // namespace

std::vector<BoardFile> BoardFiles(const std::string& nodeDirectory,
                                  const std::string& node1Directory,
                                  std::vector<std::string>* special) {
  std::vector<BoardFile> files;
  struct Place {
    std::string directory;
    const char* sub;
    bool node1;
  };
  const Place places[] = {{nodeDirectory, "", false},
                          {nodeDirectory, "NWORK", false},
                          {node1Directory, "", true},
                          {node1Directory, "MWORK", true}};
  std::set<FileId> seen;
  for (const Place& place : places) {
    const std::string dos =
        place.sub[0] ? PathIn(place.directory.c_str(), place.sub) : place.directory;
    const std::string host = vxtools::ShownPath(dos);
    DIR* directory = opendir(host.c_str());
    if (!directory) continue;
    std::vector<std::string> names;
    while (dirent* entry = readdir(directory)) names.push_back(entry->d_name);
    closedir(directory);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = host + "/" + name;
      struct stat status;
      if (stat(path.c_str(), &status) != 0) continue;
      if (!S_ISREG(status.st_mode)) {
        if (special && !S_ISDIR(status.st_mode)) {
          const char* what = S_ISFIFO(status.st_mode)   ? "a FIFO"
                             : S_ISSOCK(status.st_mode) ? "a socket"
                                                        : "a device";
          special->push_back(Printable(path.data(), path.size()) + ": " + what +
                             ", not a board file: left out");
        }
        continue;
      }
      const FileId id{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
      // Node 1 seen as a node of its own: each file once.
      if (!seen.insert(id).second) continue;
      BoardFile file;
      file.hostPath = path;
      file.name = place.sub[0] ? std::string(place.sub) + "\\" + name : name;
      file.recordBytes = RecordBytes(place.sub, name);
      file.node1 = place.node1;
      file.id = id;
      files.push_back(file);
    }
  }
  return files;
}

bool BoardFileAt(const std::string& hostPath, BoardFile* file) {
  struct stat status;
  if (stat(hostPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const size_t slash = hostPath.find_last_of('/');
  const std::string name = slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "" : hostPath.substr(0, slash);
  const std::string directory = Upper(parent.substr(parent.find_last_of('/') + 1));
  *file = BoardFile{};
  file->hostPath = hostPath;
  file->name = name;
  file->recordBytes =
      RecordBytes(directory == "MWORK" || directory == "NWORK" ? directory : "", name);
  file->node1 = directory == "MWORK";
  file->id = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
  return true;
}

OpenersView Openers(const std::vector<BoardFile>& files,
                    const std::vector<std::string>& boardDirectories, const std::string& smbConf) {
  OpenersView view;
  std::set<FileId> ids;
  std::map<FileId, const BoardFile*> byId;
  for (const BoardFile& file : files) {
    ids.insert(file.id);
    byId[file.id] = &file;
  }
  SambaGate samba(boardDirectories, smbConf);
  // This process's own descriptors are looked at too, so that the sharing markers of its own
  // opens are known to be its own and not taken for a holder out of sight.
  const ProcessScan scan = ScanProcesses(ids, "/proc", true, samba.Installed());
  const long own = getpid();
  std::vector<bool> accounted(scan.locks.size(), false);
  std::set<std::pair<long, FileId>> named;
  for (const OpenDescriptor& open : scan.opens) {
    for (const KernelLock& lock : open.locks) AccountFor(scan, lock, &accounted);
    if (open.pid == own || !named.insert({open.pid, open.file}).second) continue;
    FileOpener opener;
    opener.file = open.file;
    opener.path =
        Printable(byId.at(open.file)->hostPath.data(), byId.at(open.file)->hostPath.size());
    opener.pid = open.pid;
    const auto process = scan.processes.find(open.pid);
    if (process != scan.processes.end()) {
      opener.user = process->second.user;
      opener.program = process->second.command;
    } else {
      opener.program = "(a process that ended meanwhile, or whose details cannot be read)";
    }
    Markers markers;
    for (const KernelLock& lock : open.locks) MarkersOf(lock, &markers);
    opener.how = markers.denyWrite ? "open denying write"
                 : markers.writer  ? "open for writing"
                 : open.writable   ? "open for writing, without the board's sharing modes"
                                   : "open";
    view.openers.push_back(opener);
  }
  // The locks no descriptor accounts for: a process's record locks name it; an open file's locks
  // (the library's markers and records among them) name nobody.
  for (size_t i = 0; i < scan.locks.size(); ++i) {
    const KernelLock& lock = scan.locks[i];
    if (accounted[i] || lock.waiting) continue;
    const long pid = lock.kind == "OFDLCK" ? -1 : lock.pid;
    if (pid == own || (pid > 0 && !named.insert({pid, lock.file}).second)) continue;
    FileOpener opener;
    opener.file = lock.file;
    opener.path =
        Printable(byId.at(lock.file)->hostPath.data(), byId.at(lock.file)->hostPath.size());
    opener.pid = pid;
    const auto process = pid > 0 ? scan.processes.find(pid) : scan.processes.end();
    if (process != scan.processes.end()) {
      opener.user = process->second.user;
      opener.program = process->second.command;
    } else {
      opener.program = HolderNotVisible(scan.unseen);
    }
    Markers markers;
    opener.how = MarkersOf(lock, &markers)
                     ? (markers.denyWrite ? "open denying write"
                        : markers.writer  ? "open for writing"
                                          : "open")
                     : std::string("locks ") + (lock.write ? "for writing " : "for reading ") +
                           DescribeRecords(lock.start, lock.end, byId.at(lock.file)->recordBytes);
    view.openers.push_back(opener);
  }
  if (scan.unseen > 0) {
    view.unseen.push_back(std::to_string(scan.unseen) + " process" +
                          (scan.unseen == 1 ? "" : "es") +
                          " of other users could not be looked at (" + scan.unseenWhy +
                          "): their plain opens are not seen, only their locks; run it as root "
                          "to see them all");
  }
  if (samba.Ask(scan.smbdConfigurations)) {
    const SambaScan clients = ScanSamba(smbConf);
    if (!clients.problem.empty()) {
      view.unseen.push_back("Samba's clients were not looked at: " + clients.problem);
    }
    for (const SambaOpen& open : clients.opens) {
      if (!byId.count(open.file)) continue;
      // smbd's own descriptor, where it was seen, is the client's open.
      auto seen = std::find_if(view.openers.begin(), view.openers.end(), [&](const FileOpener& o) {
        return o.file == open.file && o.pid == open.client.pid;
      });
      FileOpener added;
      FileOpener& opener = seen != view.openers.end() ? *seen : added;
      opener.file = open.file;
      opener.path =
          Printable(byId.at(open.file)->hostPath.data(), byId.at(open.file)->hostPath.size());
      opener.pid = open.client.pid;
      opener.user = Printable(open.client.user.data(), open.client.user.size());
      const std::string client =
          "SMB client " + open.client.address + ", share " + open.client.share;
      opener.program = Printable(client.data(), client.size());
      opener.how = open.write ? "open for writing" : "open";
      if (seen == view.openers.end()) view.openers.push_back(opener);
    }
  }
  return view;
}

bool OpenedElsewhere(const std::vector<std::string>& hostPaths, const std::string& smbConf) {
  std::vector<BoardFile> files;
  std::vector<std::string> directories;
  for (const std::string& path : hostPaths) {
    BoardFile file;
    if (!BoardFileAt(path, &file)) continue;
    files.push_back(file);
    const std::string directory = path.substr(0, path.find_last_of('/'));
    if (std::find(directories.begin(), directories.end(), directory) == directories.end()) {
      directories.push_back(directory);
    }
  }
  if (files.empty()) return false;
  const OpenersView view = Openers(files, directories, smbConf);
  for (const FileOpener& opener : view.openers) {
    // The caller holds each file open for writing and denying write through the board's sharing
    // modes, which no other open of the board that writes or denies writing can share: a sharing
    // marker that no descriptor shows is its own, listed by the kernel between two reads of the
    // walk. A record lock no descriptor shows is another's (a descriptor in flight, say).
    if (opener.pid < 0 && opener.how.rfind("open", 0) == 0) continue;
    std::string who = opener.pid > 0
                          ? "process " + std::to_string(opener.pid) + " (" + opener.program +
                                (opener.user.empty() ? "" : ", user " + opener.user) + ")"
                          : opener.program;
    vxtools::Complain(opener.path, opener.how + " by " + who +
                                       ": nothing was changed; try again when it is closed");
  }
  for (const std::string& unseen : view.unseen) vxtools::Say("not seen: " + unseen);
  return std::any_of(view.openers.begin(), view.openers.end(), [](const FileOpener& opener) {
    return opener.pid >= 0 || opener.how.rfind("open", 0) != 0;
  });
}

std::vector<OpenerFinding> NonLockingOpeners(const std::vector<BoardFile>& files) {
  std::set<FileId> ids;
  std::map<FileId, const BoardFile*> byId;
  for (const BoardFile& file : files) {
    ids.insert(file.id);
    byId[file.id] = &file;
  }
  const ProcessScan scan = ScanProcesses(ids);
  std::map<long, std::vector<std::string>> opened;  // pid -> the files it has open
  for (const OpenDescriptor& open : scan.opens) {
    const auto process = scan.processes.find(open.pid);
    if (process == scan.processes.end() || !KnownNotToLock(process->second)) continue;
    const std::string& path = byId[open.file]->hostPath;
    auto& list = opened[open.pid];
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  }
  std::vector<OpenerFinding> findings;
  for (const auto& [pid, paths] : opened) {
    const ProcessInfo& process = scan.processes.at(pid);
    std::string list;
    for (const std::string& path : paths) list += (list.empty() ? "" : ", ") + path;
    findings.push_back({true, "process " + std::to_string(pid) + " (" + process.command +
                                  ", user " + process.user + ") has " + list + " open, and " +
                                  KnownNotToLock(process)->reason});
  }
  if (scan.unseen > 0) {
    findings.push_back({false, std::to_string(scan.unseen) + " process" +
                                   (scan.unseen == 1 ? "" : "es") +
                                   " of other users could not be looked at for programs that do "
                                   "not lock (" +
                                   scan.unseenWhy + "); run the check as root to see them all"});
  }
  return findings;
}

}  // namespace vxboard
