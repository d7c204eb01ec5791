// Where a board lives. Mount points come from /proc/self/mountinfo, Samba's settings from
// `testparm -s -v`, which prints the configuration as smbd reads it, every default included:
// smb.conf itself has includes, macros and synonyms that only Samba should interpret.
//
// testparm is a program of its own, started directly with an argument vector (no shell), so no
// name in a path or a configuration file can become a command.
#include "placement.h"

#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <vxapi.h>

#include "program.h"

namespace {

struct Mount {
  std::string mountPoint;
  std::string fsType;
  std::string source;
  std::vector<std::string> options;  // the mount's and the file system's, in that order
};

// mountinfo writes a space, tab, newline and backslash in a path as \040, \011, \012, \134.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ", ") + item;
  return joined;
}

// A line: id parent major:minor root mount-point options [optional fields...] - type source
// super-options. Lines that do not have this shape are left out.
std::vector<Mount> ParseMountInfo(const std::string& text) {
  std::vector<Mount> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() < 9) continue;
    // The separator follows the six fixed fields and the optional ones ("shared:1" and such); a
    // root or mount point named "-" comes before it.
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - dash < 3) continue;
    Mount mount;
    mount.mountPoint = Unescape(fields[4]);
    mount.fsType = dash[1];
    mount.source = Unescape(dash[2]);
    mount.options = Split(fields[5], ',');
    if (fields.end() - dash >= 4) {
      for (const std::string& option : Split(dash[3], ',')) mount.options.push_back(option);
    }
    mounts.push_back(mount);
  }
  return mounts;
}

// True when `path` is `directory` or lies below it (both absolute, without a final slash but for
// the root itself).
bool Below(const std::string& path, const std::string& directory) {
  if (directory == "/") return true;
  return path == directory ||
         (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
          path[directory.size()] == '/');
}

// The mount a path lies on: the longest mount point above it, and of two mounts on one point the
// later, which hides the earlier.
const Mount* MountOf(const std::vector<Mount>& mounts, const std::string& path) {
  const Mount* found = nullptr;
  for (const Mount& mount : mounts) {
    if (Below(path, mount.mountPoint) &&
        (!found || mount.mountPoint.size() >= found->mountPoint.size())) {
      found = &mount;
    }
  }
  return found;
}

// File systems that several machines mount at once, sharing one disk, by mountinfo's names.
const std::map<std::string, std::string>& ClusterFileSystems() {
  static const std::map<std::string, std::string> names = {
      {"gfs2", "GFS2"},
      {"ocfs2", "OCFS2"},
      {"gpfs", "IBM Storage Scale (GPFS)"},
  };
  return names;
}

// File systems whose files other machines reach through a server, by the names mountinfo gives.
const std::map<std::string, std::string>& NetworkFileSystems() {
  static const std::map<std::string, std::string> names = {
      {"nfs", "NFS"},
      {"nfs4", "NFSv4"},
      {"cifs", "SMB (cifs)"},
      {"smb3", "SMB (smb3)"},
      {"smbfs", "SMB (smbfs)"},
      {"ncpfs", "NetWare (ncpfs)"},
      {"9p", "9P"},
      {"virtiofs", "virtiofs"},
      {"vboxsf", "a VirtualBox shared folder"},
      {"ceph", "CephFS"},
      {"glusterfs", "GlusterFS"},
      {"fuse.glusterfs", "GlusterFS"},
      {"lustre", "Lustre"},
      {"afs", "AFS"},
      {"fuse.sshfs", "SSHFS"},
      {"fuse.vmhgfs-fuse", "a VMware shared folder"},
      {"fuse.s3fs", "S3 (s3fs)"},
      {"fuse.rclone", "rclone"},
      {"davfs", "WebDAV (davfs)"},
  };
  return names;
}

std::string CanonicalOrEmpty(const std::string& path, std::string* why) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) {
    *why = error.message();
    return "";
  }
  return canonical.string();
}

// A Samba configuration file that testparm may be given: none (the machine's own), a regular
// file, or one that is not there (testparm says so). Looked at without blocking on a FIFO.
bool ReadableConfiguration(const std::string& smbConf) {
  if (smbConf.empty()) return true;
  const vx::PathReport report = vx::DescribePath(smbConf.c_str());
  return !report.exists || report.regular;
}

void Problem(std::vector<PlacementFinding>* findings, const std::string& text) {
  findings->push_back({true, text});
}

void Statement(std::vector<PlacementFinding>* findings, const std::string& text) {
  findings->push_back({false, text});
}

// The mount options that make locks stay on this machine or let reads and writes miss other
// machines' changes, each with what to change.
void CheckOptions(const std::string& directory, const Mount& mount,
                  std::vector<PlacementFinding>* findings) {
  const std::string where = directory + ": mounted at " + mount.mountPoint + " with ";
  for (const std::string& option : mount.options) {
    if (option == "nolock") {
      Problem(findings, where +
                            "nolock: its locks stay on this machine, so nodes on other machines "
                            "and programs here do not exclude each other; remount without "
                            "nolock (NFSv3 with the lock manager, or NFSv4)");
    } else if (option == "local_lock=all" || option == "local_lock=posix") {
      // local_lock=flock keeps only flock() locks here; fcntl locks, the library's and every
      // DOS node's, still go to the server (nfs(5)).
      Problem(findings, where + option +
                            ": those locks stay on this machine and nodes on other machines do "
                            "not see them; remount with local_lock=none (or local_lock=flock)");
    } else if (option == "nobrl") {
      Problem(findings, where +
                            "nobrl: byte-range locks are not sent to the server, so the record "
                            "locks exclude nobody on other machines; remount without nobrl");
    } else if (option == "localflocks" && mount.fsType == "gfs2") {
      Problem(findings, where +
                            "localflocks: its locks stay on this machine, so nodes on the "
                            "cluster's other machines do not see them; remount without "
                            "localflocks");
    } else if (option == "cache=loose") {
      Problem(findings, where +
                            "cache=loose: reads and writes go through this machine's cache and "
                            "miss other machines' changes; remount with cache=strict");
    }
  }
}

// The value of a mount option NAME=VALUE, or "" where the mount has none.
std::string OptionValue(const Mount& mount, const std::string& name) {
  for (const std::string& option : mount.options) {
    if (option.rfind(name + "=", 0) == 0) return option.substr(name.size() + 1);
  }
  return "";
}

// The server a network mount reaches: the address the kernel connected to, else the host part
// of the source ("srv:/bbs", "//srv/bbs").
std::string ServerOf(const Mount& mount) {
  std::string server = OptionValue(mount, "addr");
  if (server.empty()) server = OptionValue(mount, "ip");
  if (!server.empty()) return server;
  if (mount.source.rfind("//", 0) == 0)
    return mount.source.substr(2, mount.source.find('/', 2) - 2);
  return mount.source.substr(0, mount.source.find(':'));
}

// What a client machine sees of a network mount under the board, and which of the deployment
// guide's rules hold for it. Its options that break locking are CheckOptions' to name.
void DescribeClientMount(const std::string& directory, const Mount& mount,
                         const std::string& fileSystem, std::vector<PlacementFinding>* findings) {
  const std::string head = directory + ": on the network file system " + fileSystem + " (" +
                           mount.fsType + " from " + mount.source + ", mounted at " +
                           mount.mountPoint + "), server " + ServerOf(mount);
  const std::string remote =
      "; locks held on other machines are seen by vxboard locks only where the files live";
  if (mount.fsType == "nfs" || mount.fsType == "nfs4") {
    const std::string version = OptionValue(mount, "vers");
    const std::string localLock = OptionValue(mount, "local_lock");
    std::string seen = ", vers=" + (version.empty() ? std::string("?") : version);
    if (!localLock.empty()) seen += ", local_lock=" + localLock;
    std::vector<std::string> rules;
    if (version == "4.1") {
      rules.push_back("NFSv4.1, the version measured safe (nfs-ganesha and the kernel's server)");
    } else if (version.rfind('4', 0) == 0) {
      rules.push_back("NFSv" + version +
                      ": locks are part of the protocol, but only NFSv4.1 was "
                      "measured; vers=4.1 is the safe choice");
    } else {
      rules.push_back("NFSv" + version +
                      ": locks reach the server only through the lock manager "
                      "(rpc.statd) on both machines, which was not measured; vers=4.1 is the safe "
                      "choice");
    }
    if (localLock == "none" || localLock == "flock") {
      rules.push_back("record locks go to the server (local_lock=" + localLock + ")");
    }
    rules.push_back(
        "a machine that dies holding a lock keeps it until the server's lease ends "
        "(see docs/deployment.md)");
    Statement(findings, head + seen + ": " + Join(rules) + remote);
    return;
  }
  if (mount.fsType == "cifs" || mount.fsType == "smb3") {
    const std::string cache = OptionValue(mount, "cache");
    Problem(findings, head + ", vers=" + OptionValue(mount, "vers") + ", cache=" + cache +
                          ": the Linux cifs client is not safe for a board's programs: measured "
                          "(Linux 6.1, SMB 3.1.1 to smbd 4.17), a lock test through a second "
                          "open of a file answers free against a held lock, so a deny-write open "
                          "is let in while another open writes, and a program that closes "
                          "another descriptor of a file it holds a lock on (outside this "
                          "library) ends that lock for other machines; mount the board over "
                          "NFSv4.1, or run these programs where the files live" +
                          remote);
    return;
  }
  Statement(findings, head +
                          "; locks and writes of other machines reach it through its server, "
                          "see docs/deployment.md for the mount options it needs" +
                          remote);
}

// ---- Samba ----

using Section = std::map<std::string, std::string>;  // parameter name -> value as testparm prints

// testparm's dump: "[name]" opens a section, and a tab-indented "name = value" is a parameter.
std::vector<std::pair<std::string, Section>> ParseDump(const std::string& dump) {
  std::vector<std::pair<std::string, Section>> sections;
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      sections.emplace_back(line.substr(1, line.size() - 2), Section());
    } else if (!sections.empty() && !line.empty() && line[0] == '\t') {
      const size_t equals = line.find(" = ");
      if (equals != std::string::npos) {
        sections.back().second[line.substr(1, equals - 1)] = line.substr(equals + 3);
      } else if (line.back() == '=') {
        sections.back().second[line.substr(1, line.find(" =") - 1)] = "";
      }
    }
  }
  return sections;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One setting that must have one value on every share that holds a board.
struct Rule {
  const char* parameter;
  const char* safe;  // the value to set, as testparm prints it in lower case
  const char* why;   // what goes wrong otherwise
  bool global;       // set in [global] only
  bool unlessKernelOplocks;
  // Matters only where Samba grants oplocks: with oplocks = no it grants neither level II
  // oplocks nor leases (measured), and strict locking = auto then checks every client's reads
  // and writes, since it skips only clients that cache.
  bool onlyWithOplocks;
  const char* alsoSafeWithoutOplocks;  // another value that is safe when oplocks = no, or null
};

constexpr Rule kRules[] = {
    {"locking", "yes", "Samba then grants every client lock without taking it", false, false, false,
     nullptr},
    {"posix locking", "yes", "client locks then stay inside Samba and do not exclude the library's",
     false, false, false, nullptr},
    {"strict locking", "yes",
     "a client holding an oplock may then read and write inside a record the library holds", false,
     false, false, "auto"},
    {"fake oplocks", "no", "clients are then told to cache files that others change", false, false,
     false, nullptr},
    {"kernel share modes", "no",
     "every client's open then fails with a sharing violation on a file system without Samba's "
     "module for them",
     false, false, false, nullptr},
    {"oplocks", "no", "a client holding an oplock caches the file and misses the library's writes",
     false, true, false, nullptr},
    {"level2 oplocks", "no",
     "a client holding a read oplock keeps reading its cache after the library writes", false, true,
     true, nullptr},
    {"smb2 leases", "no", "a client holding a lease caches the file past the library's writes",
     true, true, true, nullptr},
};

// How long smbd keeps the connection of a client machine that died, and with it the client's
// locks: smbd turns TCP keepalive on for every client, and `socket options` may set its timers;
// a timer it leaves unset is this host's (net.ipv4.tcp_keepalive_*: 2 hours of silence, then 9
// probes 75 s apart, by default). Measured: with the recommended options a dead client's lock was
// free after 34 s; without them, the waiting node gave up long before smbd let go.
struct Keepalive {
  long idle, interval, probes;
  long Bound() const { return idle + interval * probes; }
};

long HostSetting(const char* name, long fallback) {
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + name);
  long value = 0;
  return in >> value && value > 0 ? value : fallback;
}

Keepalive SambaKeepalive(const std::string& socketOptions) {
  Keepalive keepalive{HostSetting("tcp_keepalive_time", 7200),
                      HostSetting("tcp_keepalive_intvl", 75),
                      HostSetting("tcp_keepalive_probes", 9)};
  std::istringstream words(socketOptions);
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = Lower(word.substr(0, equals));
    char* end = nullptr;
    const long value = std::strtol(word.c_str() + equals + 1, &end, 10);
    if (*end != '\0' || value <= 0) continue;
    if (name == "tcp_keepidle") {
      keepalive.idle = value;
    } else if (name == "tcp_keepintvl") {
      keepalive.interval = value;
    } else if (name == "tcp_keepcnt") {
      keepalive.probes = value;
    }
  }
  return keepalive;
}

// What `socket options` should say on a board's server: the dead client's locks end inside the
// one minute a node waits for a lock.
constexpr char kKeepaliveOptions[] = "TCP_NODELAY TCP_KEEPIDLE=20 TCP_KEEPINTVL=5 TCP_KEEPCNT=3";
constexpr long kLongestKeepalive = 60;

std::string OwnMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream mountInfo;
  mountInfo << in.rdbuf();
  return mountInfo.str();
}

}  // namespace

std::vector<PlacementFinding> CheckMounts(const std::vector<std::string>& hostDirectories,
                                          const std::string& mountInfo) {
  std::vector<PlacementFinding> findings;
  const std::vector<Mount> mounts = ParseMountInfo(mountInfo);
  std::vector<std::pair<std::string, const Mount*>> reported;  // canonical path, its mount
  for (const std::string& directory : hostDirectories) {
    std::string why;
    const std::string path = CanonicalOrEmpty(directory, &why);
    const Mount* mount = path.empty() ? nullptr : MountOf(mounts, path);
    if (!mount) {
      Problem(&findings, directory + ": its file system cannot be told (" +
                             (path.empty() ? why : "not in the mount table") +
                             "); check that the directory exists");
      continue;
    }
    // A directory below one already reported, on the same mount, would only repeat it.
    const bool repeated = std::any_of(reported.begin(), reported.end(), [&](const auto& earlier) {
      return earlier.second == mount && Below(path, earlier.first);
    });
    if (repeated) continue;
    reported.emplace_back(path, mount);
    const auto network = NetworkFileSystems().find(mount->fsType);
    const auto cluster = ClusterFileSystems().find(mount->fsType);
    const std::string mounted =
        mount->fsType + " from " + mount->source + ", mounted at " + mount->mountPoint;
    if (network == NetworkFileSystems().end() && cluster != ClusterFileSystems().end()) {
      Statement(&findings, directory + ": on the cluster file system " + cluster->second + " (" +
                               mounted +
                               "); nodes on the cluster's other machines see its locks only "
                               "through the cluster's lock manager, see docs/deployment.md");
    } else if (network == NetworkFileSystems().end() &&
               (mount->fsType == "fuse" || mount->fsType == "fuseblk" ||
                mount->fsType.rfind("fuse.", 0) == 0)) {
      // Its program decides where its files and locks live: on this machine, or on a server
      // that other machines reach too.
      Statement(&findings, directory + ": on a FUSE file system (" + mounted +
                               "); its locks exclude programs on other machines only if its "
                               "program passes them on to where the files are");
    } else if (network == NetworkFileSystems().end()) {
      Statement(&findings, directory + ": on a local file system (" + mount->fsType +
                               ", mounted at " + mount->mountPoint + ")");
    } else {
      DescribeClientMount(directory, *mount, network->second, &findings);
    }
    CheckOptions(directory, *mount, &findings);
  }
  return findings;
}

std::vector<PlacementFinding> CheckShares(const std::vector<std::string>& hostDirectories,
                                          const std::string& smbConf) {
  std::vector<PlacementFinding> findings;
  const std::string configuration = smbConf.empty() ? "Samba's configuration" : smbConf;
  // testparm would wait for ever on a FIFO's other end, or read a device without end: a file
  // given that is not a regular one is told, never handed on.
  if (!ReadableConfiguration(smbConf)) {
    const vx::PathReport report = vx::DescribePath(smbConf.c_str());
    const std::string why = report.exists && !report.regular ? "not a regular file"
                            : report.problem.empty()         ? "cannot be read"
                                                             : report.problem;
    Problem(&findings, smbConf + ": " + why + "; not read as Samba's configuration");
    return findings;
  }
  const std::string testparm = vxboard::FindProgram("testparm");
  if (testparm.empty()) {
    if (!smbConf.empty()) {
      Problem(&findings, smbConf +
                             ": cannot be read without testparm; install Samba's tools (Debian "
                             "package samba-common-bin)");
    }
    return findings;
  }
  std::vector<std::string> arguments = {testparm, "-s", "-v"};
  // A file name that starts with "-" would be taken for an option.
  if (!smbConf.empty()) arguments.push_back(smbConf[0] == '-' ? "./" + smbConf : smbConf);
  std::string dump;
  std::string errors;
  const int status = vxboard::RunProgram(arguments, &dump, &errors);
  if (status != 0) {
    std::string reason =
        status < 0 ? std::strerror(errno) : "testparm exited with " + std::to_string(status);
    // testparm names what it refuses in "ERROR:" lines, among banner lines ("Server role: ...");
    // where it has none, its last words say what it could not do ("Error loading services.").
    std::string refused;
    for (const std::string& line : Split(errors, '\n')) {
      if (line.rfind("ERROR:", 0) == 0) {
        refused += (refused.empty() ? "" : "; ") + line;
      } else if (!line.empty() && line.rfind("Server role:", 0) != 0) {
        reason = line;
      }
    }
    if (!refused.empty()) reason = refused;
    Problem(&findings, configuration + ": testparm cannot read it (" + reason +
                           "); its shares were not checked");
    return findings;
  }

  const auto sections = ParseDump(dump);
  Section global;
  for (const auto& [name, section] : sections) {
    if (Lower(name) == "global") global = section;
  }
  auto value = [&](const Section& share, const std::string& parameter) {
    const auto own = share.find(parameter);
    if (own != share.end()) return Lower(own->second);
    const auto fallback = global.find(parameter);
    return fallback == global.end() ? std::string() : Lower(fallback->second);
  };

  std::vector<std::pair<std::string, std::string>> boards;  // as given, canonical
  for (const std::string& directory : hostDirectories) {
    std::string why;
    const std::string path = CanonicalOrEmpty(directory, &why);
    if (!path.empty()) boards.emplace_back(directory, path);
  }

  for (const auto& [name, share] : sections) {
    if (Lower(name) == "global" || value(share, "printable") == "yes") continue;
    const auto declared = share.find("path");
    // A path with a substitution (%U, %S, ...) differs from user to user, and [homes] without a
    // path serves each user's home directory: where they lead cannot be told here.
    const bool noPath = declared == share.end() || declared->second.empty();
    if ((noPath && Lower(name) == "homes") ||
        (!noPath && declared->second.find('%') != std::string::npos)) {
      Statement(&findings, "share [" + name + "] (" +
                               (noPath ? "each user's home directory" : declared->second) +
                               ", in " + configuration +
                               "): its path differs from user to user, so whether it serves the "
                               "board cannot be checked; if it does, give it the settings of "
                               "docs/deployment.md");
      continue;
    }
    if (noPath) continue;
    std::error_code error;
    std::string sharePath = std::filesystem::weakly_canonical(declared->second, error).string();
    if (error) continue;
    while (sharePath.size() > 1 && sharePath.back() == '/') sharePath.pop_back();
    // The board directories it serves, each named once: one below another served one is left
    // out.
    std::vector<std::string> held;
    std::vector<std::string> heldPaths;
    for (const auto& board : boards) {
      // Named, not bound: a lambda cannot capture a structured binding before clang 16.
      const std::string& given = board.first;
      const std::string& canonical = board.second;
      if (!Below(canonical, sharePath)) continue;
      const bool inside = std::any_of(boards.begin(), boards.end(), [&](const auto& other) {
        return other.second != canonical && Below(other.second, sharePath) &&
               Below(canonical, other.second);
      });
      if (inside || std::find(heldPaths.begin(), heldPaths.end(), canonical) != heldPaths.end()) {
        continue;
      }
      held.push_back(given);
      heldPaths.push_back(canonical);
    }
    if (held.empty()) continue;

    const std::string where = "share [" + name + "] (" + declared->second + ", in " +
                              configuration + ") serves " + Join(held);
    const bool kernelOplocks = value(share, "kernel oplocks") == "yes";
    const bool oplocks = value(share, "oplocks") != "no";
    bool safe = true;
    for (const Rule& rule : kRules) {
      if (rule.unlessKernelOplocks && kernelOplocks) continue;
      if (rule.onlyWithOplocks && !oplocks) continue;
      const std::string current = value(share, rule.parameter);
      if (current == rule.safe) continue;
      if (!oplocks && rule.alsoSafeWithoutOplocks && current == rule.alsoSafeWithoutOplocks) {
        continue;
      }
      safe = false;
      Problem(&findings, where + ": " + rule.parameter + " = " +
                             (current.empty() ? "(unset)" : current) + ", and " + rule.why +
                             "; set " + rule.parameter + " = " + rule.safe + " in [" +
                             (rule.global ? "global" : name) + "]");
    }
    if (kernelOplocks && value(share, "oplocks") != "no") {
      Statement(&findings, where +
                               ": kernel oplocks = yes, so the library's open of a file a client "
                               "holds an oplock on waits until the client gives the oplock up "
                               "(up to 35 s when it does not answer, counted within the open's "
                               "60 attempts); oplocks = no avoids the "
                               "wait");
    }
    if (safe) Statement(&findings, where + ": its locking and caching settings are safe");
    const Keepalive keepalive = SambaKeepalive(value(global, "socket options"));
    if (keepalive.Bound() > kLongestKeepalive) {
      Problem(&findings,
              where + ": socket options = " + value(global, "socket options") + ", so smbd keeps " +
                  "the locks of a client machine that dies (power lost, network cut) for about " +
                  std::to_string(keepalive.Bound()) +
                  " s (TCP keepalive: " + std::to_string(keepalive.idle) + " s idle, then " +
                  std::to_string(keepalive.probes) + " probes " +
                  std::to_string(keepalive.interval) +
                  " s apart), longer than the minute a node waits for a lock; set socket " +
                  "options = " + kKeepaliveOptions + " in [global] (about 35 s)");
    }
  }
  return findings;
}

std::vector<std::string> NetworkMounts(const std::vector<std::string>& hostDirectories,
                                       const std::string& mountInfo) {
  std::vector<std::string> found;
  std::vector<const Mount*> named;
  const std::vector<Mount> mounts = ParseMountInfo(mountInfo);
  for (const std::string& directory : hostDirectories) {
    std::string why;
    const std::string path = CanonicalOrEmpty(directory, &why);
    const Mount* mount = path.empty() ? nullptr : MountOf(mounts, path);
    if (!mount || std::find(named.begin(), named.end(), mount) != named.end()) continue;
    const auto network = NetworkFileSystems().find(mount->fsType);
    if (network == NetworkFileSystems().end()) continue;
    named.push_back(mount);
    found.push_back(directory + " is on the network file system " + network->second + " (" +
                    mount->fsType + " from " + mount->source + ")");
  }
  return found;
}

std::vector<std::string> NetworkMounts(const std::vector<std::string>& hostDirectories) {
  return NetworkMounts(hostDirectories, OwnMountInfo());
}

namespace {

// Whether one of `paths` (canonical) lies in the home directory of a user of the host (the root
// directory, which system users have, does not count).
bool InAHomeDirectory(const std::vector<std::string>& paths) {
  bool found = false;
  setpwent();
  while (const passwd* user = getpwent()) {
    if (!user->pw_dir || user->pw_dir[0] != '/' || std::strcmp(user->pw_dir, "/") == 0) continue;
    std::error_code error;
    std::string home = std::filesystem::weakly_canonical(user->pw_dir, error).string();
    if (error) continue;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    for (const std::string& path : paths) found = found || Below(path, home);
    if (found) break;
  }
  endpwent();
  return found;
}

}  // namespace

bool SharesMayCover(const std::vector<std::string>& hostDirectories, const std::string& smbConf) {
  if (!ReadableConfiguration(smbConf)) return true;  // nothing known: perhaps
  const std::string testparm = vxboard::FindProgram("testparm");
  if (testparm.empty()) return false;
  std::vector<std::string> arguments = {testparm, "-s"};
  if (!smbConf.empty()) arguments.push_back(smbConf[0] == '-' ? "./" + smbConf : smbConf);
  std::string dump;
  std::string errors;
  if (vxboard::RunProgram(arguments, &dump, &errors) != 0) return true;
  std::vector<std::string> boards;
  for (const std::string& directory : hostDirectories) {
    std::string why;
    const std::string path = CanonicalOrEmpty(directory, &why);
    if (!path.empty()) boards.push_back(path);
  }
  for (const auto& [name, share] : ParseDump(dump)) {
    if (Lower(name) == "global") continue;
    const auto declared = share.find("path");
    const bool noPath = declared == share.end() || declared->second.empty();
    if (noPath) {
      // [homes] serves each user's home directory: the board is covered when it lies in one.
      if (Lower(name) == "homes" && InAHomeDirectory(boards)) return true;
      continue;
    }
    if (declared->second.find('%') != std::string::npos) return true;
    std::error_code error;
    std::string sharePath = std::filesystem::weakly_canonical(declared->second, error).string();
    if (error) continue;
    while (sharePath.size() > 1 && sharePath.back() == '/') sharePath.pop_back();
    for (const std::string& board : boards) {
      if (Below(board, sharePath)) return true;
    }
  }
  return false;
}

std::vector<PlacementFinding> CheckPlacement(const std::vector<std::string>& hostDirectories,
                                             const std::string& smbConf) {
  std::vector<PlacementFinding> findings = CheckMounts(hostDirectories, OwnMountInfo());
  for (PlacementFinding& finding : CheckShares(hostDirectories, smbConf)) {
    findings.push_back(std::move(finding));
  }
  return findings;
}
