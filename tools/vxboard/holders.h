// Who holds what on the board's files, as the host sees it: the locks the kernel lists
// (/proc/locks, and /proc/PID/fdinfo/FD for the locks of each open file), the processes that have
// a board file open (/proc/PID/fd, cmdline, status), and Samba's clients with their opens and
// byte-range locks (smbstatus --json). Only reads: it takes no lock, opens no board file and
// changes nothing.
#ifndef VXBOARD_HOLDERS_H_
#define VXBOARD_HOLDERS_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <vxapi.h>

namespace vxboard {

// A file as the kernel names it in its lock lists: device and inode.
struct FileId {
  uint64_t device = 0;  // st_dev
  uint64_t inode = 0;
  bool operator<(const FileId& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The library's sharing markers (vxapi/inspect.h), as the kernel's lock lists give offsets.
constexpr uint64_t kGateMarker = vx::kSharingGateMarker;
constexpr uint64_t kWriterMarker = vx::kSharingWriterMarker;
constexpr uint64_t kDenyWriteMarker = vx::kSharingDenyWriteMarker;
constexpr uint64_t kToEnd = UINT64_MAX;  // the end of a lock "to the end of the file" (EOF)

// One entry of the kernel's lock list.
struct KernelLock {
  std::string kind;      // POSIX (a process's record lock), OFDLCK (an open file's), FLOCK, ...
  bool write = false;    // an exclusive lock; else a shared (read) one
  bool waiting = false;  // a blocked request for the lock ("->"), not a lock held
  long pid = -1;         // the owning process; -1 where the kernel does not say (OFDLCK)
  FileId file;
  uint64_t start = 0;
  uint64_t end = 0;  // the last byte, inclusive; kToEnd for EOF
};

// Parses one line of /proc/locks, or of a descriptor's fdinfo after its "lock:" tag:
// "1: OFDLCK ADVISORY  WRITE -1 fe:00:123 1024 2047", "2: -> POSIX  ADVISORY  WRITE 42 08:01:7 0
// EOF". False for a line of another shape.
bool ParseKernelLock(const std::string& line, KernelLock* lock);

// A process, as /proc shows it.
struct ProcessInfo {
  long pid = 0;
  std::string user;        // the name of its real user, or the number where it has no name
  std::string command;     // its command line, arguments separated by spaces, Printable
  std::string executable;  // the file name of its program (/proc/PID/exe), "" when not readable
  std::string name;  // the name the kernel keeps for it (status Name:, the name it was run by)
};

// One descriptor of a process open on a board file, with the locks the kernel lists for that open
// file (its own open-file-description locks, and the process's record locks taken through it).
struct OpenDescriptor {
  long pid = 0;
  int fd = 0;
  FileId file;
  bool writable = false;
  std::vector<KernelLock> locks;
};

// The sharing markers a lock stands for. The kernel merges adjacent locks of one open file and one
// type into one range (an open with write access that denies write holds its two markers as one
// lock), so a range is read marker by marker. False for a range that covers anything but markers.
struct Markers {
  bool gate = false;       // in its sharing check
  bool writer = false;     // open with write access
  bool denyWrite = false;  // open denying write
};
bool MarkersOf(const KernelLock& lock, Markers* markers);

struct ProcessScan;
// Marks the first entry of `scan.locks` not yet marked in `accounted` (sized as `scan.locks`) that
// is `lock`, a lock a descriptor of the scan holds: the kernel's list names each lock once, and
// what no descriptor accounts for is a holder out of sight. False when no such entry is left.
bool AccountFor(const ProcessScan& scan, const KernelLock& lock, std::vector<bool>* accounted);

struct ProcessScan {
  std::vector<KernelLock> locks;          // every entry of /proc/locks on one of the files
  std::vector<OpenDescriptor> opens;      // every descriptor open on one of the files
  std::map<long, ProcessInfo> processes;  // each process named above
  int unseen = 0;                         // processes whose descriptors could not be looked at
  std::string unseenWhy;                  // why (the system's reason for the first of them)
  // The configurations the smbd processes run with (when asked to look for them): the file each
  // was given (-s, --configfile), "" for the machine's own, "?" where it cannot be told.
  std::set<std::string> smbdConfigurations;
};

// What a look that is made again and again (locks --watch) keeps of each process for the next:
// a process the same as at the last look (the same start time, the same number of descriptors)
// keeps the descriptors it had open on the files then, only their fdinfo read again (the locks,
// and the inode, which tells a descriptor closed and opened again on another file); its
// descriptors are not walked again, nor its command line read. Every kFullLookEvery-th look walks
// every process whole, which finds a process that closed one descriptor and opened a board file
// on another between two looks.
struct ProcessCache {
  static constexpr unsigned kFullLookEvery = 10;
  struct Process {
    unsigned long long started = 0;  // /proc/PID/stat's start time, in clock ticks after boot
    long long descriptors = -1;      // the size /proc/PID/fd shows: its descriptors, -1 unknown
    std::vector<OpenDescriptor> opens;
    bool named = false;  // `info` read (a process with a descriptor on a file)
    ProcessInfo info;
  };
  std::set<FileId> files;  // what the kept descriptors were looked for on
  std::map<long, Process> processes;
  unsigned looks = 0;
  long walked = 0;  // processes whose descriptors the last look walked (the rest were kept)
};

// Looks at every process under `proc` (normally /proc) for descriptors open on `files`; this
// process's own too when `self`. A process that ends during the walk is left out, never an error.
// With `lookForSmbd`, also the smbd processes that run (by the name the kernel keeps for them)
// and the configuration each serves. With `cache`, what is kept from the last look is used where
// the process has not changed, and kept for the next.
ProcessScan ScanProcesses(const std::set<FileId>& files, const std::string& proc = "/proc",
                          bool self = false, bool lookForSmbd = false,
                          ProcessCache* cache = nullptr);

// The words for a lock or an open whose holder no descriptor shows: with every process looked at
// (`unseen` 0), only a descriptor passed over a Unix socket and not yet received, or a process of
// another PID namespace, holds it unseen.
std::string HolderNotVisible(int unseen);

// What /proc shows of one process; false when it is gone.
bool ReadProcess(long pid, ProcessInfo* info, const std::string& proc = "/proc");

// ---- Samba ----

// The client behind one smbd process.
struct SambaClient {
  long pid = 0;         // the smbd process that serves it
  std::string address;  // the client machine's address
  std::string user;     // the user it logged on as
  std::string share;    // the share it connected to
};

struct SambaLock {
  FileId file;
  std::string path;
  bool write = false;
  uint64_t start = 0;
  uint64_t size = 0;
  SambaClient client;
};

struct SambaOpen {
  FileId file;
  std::string path;
  bool write = false;   // opened with write access
  std::string sharing;  // what the client lets others do: "deny none", "deny write", ...
  SambaClient client;
};

struct SambaScan {
  bool ran = false;     // smbstatus answered
  std::string problem;  // why it did not, or "" (Samba not installed: no problem, nothing seen)
  std::vector<SambaOpen> opens;
  std::vector<SambaLock> locks;
};

// Reads the output of `smbstatus --json --byterange`.
SambaScan ParseSmbstatus(const std::string& json);
// Runs smbstatus (by its full path, with an argument vector) for the configuration `smbConf` ("":
// the machine's own) and parses its answer. No smbstatus: nothing seen and no problem.
SambaScan ScanSamba(const std::string& smbConf);

// Whether Samba is to be asked about the board at all: smbstatus is installed, a share of
// `smbConf`'s configuration has a path that covers one of `hostDirectories` (or a path that
// differs from user to user, or a configuration that cannot be read: asked then, to be safe), and
// an smbd process runs with that configuration. The shares are read once, on the first call;
// which smbd processes run is told on each call, from the walk of the processes.
class SambaGate {
 public:
  SambaGate(std::vector<std::string> hostDirectories, std::string smbConf);
  bool Ask(const std::set<std::string>& smbdConfigurations);
  // Whether smbstatus is installed at all (else there is no smbd to look for).
  bool Installed() const { return installed_; }

 private:
  std::vector<std::string> directories_;
  std::string smbConf_;
  bool installed_ = false;
  bool read_ = false;
  bool covered_ = false;
};

// ---- In the board's terms ----

// A locked byte range as the board sees it: record numbers of `recordBytes` (0: bytes only), the
// bytes where the range does not cover whole records, "whole file" for a lock from 0 over the
// sharing markers, and a sharing marker as the open mode it stands for.
std::string DescribeRecords(uint64_t start, uint64_t end, size_t recordBytes);

// How long something has been seen: "12 s", "3 min 4 s", "2 h 5 min".
std::string HeldFor(long long seconds);

// ---- Programs known not to lock ----

struct NonLockingProgram {
  const char* executable;  // the file name of its program, as it is installed
  const char* reason;      // what it does not do, and what follows for the board
};

// The program of `process` when it is one known not to lock, else null. Looked up by its
// executable's file name and by the name it was run by (a link named after it counts too).
const NonLockingProgram* KnownNotToLock(const ProcessInfo& process);

// ---- The board's files ----

struct BoardFile {
  std::string hostPath;
  std::string name;        // as the board names it: SYSDAT1.DAT, MWORK\USERS.DAT, NWORK\DOORS.TMP
  size_t recordBytes = 0;  // 0 where the file holds no records of one size (message texts)
  bool node1 = false;      // in node 1's directories (else in the node's own)
  FileId id;
};

// Every regular file in the node's main directory and its NWORK, and in node 1's main directory
// and its MWORK (directories in DOS or host form), with the record size its name gives it.
// `special`, where given, gets a line for each entry there that is neither a regular file nor a
// directory (a FIFO, a device, a socket), which is left out: nothing ever opens it.
std::vector<BoardFile> BoardFiles(const std::string& nodeDirectory,
                                  const std::string& node1Directory,
                                  std::vector<std::string>* special = nullptr);

// One problem for each process that has one of `files` open and is known not to lock (which
// process, which files, and why that matters), and a note of how many processes could not be
// looked at.
struct OpenerFinding {
  bool problem;
  std::string text;
};
std::vector<OpenerFinding> NonLockingOpeners(const std::vector<BoardFile>& files);

// The board file at a host path, for a file looked at on its own (repair's files); false where
// there is no regular file there.
bool BoardFileAt(const std::string& hostPath, BoardFile* file);

// ---- Who has a file open ----

// One process, or one SMB client, with one of the files open or locked, however it opened it: the
// library's opens (seen by their descriptors and by their sharing markers), a plain open(2) of any
// program, or a Samba client's open.
struct FileOpener {
  FileId file;
  std::string path;     // the file's host path, shown escaped
  long pid = -1;        // -1 where no descriptor shows who it is
  std::string user;     // escaped; "" where not known
  std::string program;  // its command line, escaped, or the SMB client and its share
  std::string how;      // "open for writing", "open", "open denying write", "locks ..."
};

struct OpenersView {
  std::vector<FileOpener> openers;
  std::vector<std::string> unseen;  // what could not be looked at, one sentence each
};

// Every opener of `files` but this process: the same look as 'vxboard locks' takes (/proc/locks,
// /proc/PID/fd of every process it may look at, Samba's opens where Samba serves the board).
// `boardDirectories` (host paths) are the directories the files belong to, for Samba's shares.
OpenersView Openers(const std::vector<BoardFile>& files,
                    const std::vector<std::string>& boardDirectories, const std::string& smbConf);

// ---- The lock listing ----

// One line of 'vxboard locks', its cells as the command prints them (escaped).
struct LockLine {
  std::string file;       // the host path
  std::string boardName;  // as the board names it: SYSDAT1.DAT, MWORK\USERS.DAT
  std::string record;     // "2", "whole file", "open", ...
  std::string name;       // whose record it is, for the user files
  std::string lock;       // "write", "read", "waits for write", "deny write, writing", ...
  std::string pid;        // "-" where no descriptor shows the holder
  std::string user;
  std::string holder;  // command line, SMB client, or "holder not visible: ..."
};

struct LockListing {
  bool ok = false;
  std::string problem;                // when not ok: "PATH: REASON" (no board there, ...)
  std::vector<LockLine> lines;        // in the command's order
  std::vector<std::string> warnings;  // what could not be looked at, programs that do not lock
};

// What 'vxboard locks NODEDIR' shows, for a program that shows it elsewhere: one look, taking no
// lock and changing nothing. Samba's shares are read on each call where an smbd runs.
LockListing ListLocks(const std::string& nodeDirectory, const std::string& smbConf = "");

// For a command about to change `hostPaths` (while it holds them open itself): every other opener
// of any of them, each said on standard error as "PATH: open in process PID (PROGRAM, user
// USER), HOW", then what could not be looked at. True when there is an opener: the command then
// must change nothing. `smbConf` is the Samba configuration whose clients are asked about ("": the
// machine's own).
bool OpenedElsewhere(const std::vector<std::string>& hostPaths, const std::string& smbConf = "");

}  // namespace vxboard

#endif  // VXBOARD_HOLDERS_H_
