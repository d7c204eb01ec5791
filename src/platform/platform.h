// The platform layer: the only code of the library that touches the operating system.
//
// It stands in for the DOS services the board was written against: opening a file with a sharing
// mode, locking a byte range of an open file, file dates, the existence test and sleeping. Paths
// come in DOS form (see ResolvePath); everything above this layer works with those paths and with
// plain descriptors, never with the OS directly.
//
// No call throws. A call reports through its result: a Status, a -1 result with errno set, or, for
// the calls that return bool, false when the call failed or the answer is no; each bool call says
// which of its answers an error gives. Inspect reports through the status it fills in. Close,
// Unlock, ReleaseProcessLock and Sleep give nothing back, since a caller could do nothing about
// their failures, and ProcessId cannot fail.
#ifndef VX_PLATFORM_PLATFORM_H_
#define VX_PLATFORM_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vx::platform {

enum class Status {
  kOk,
  kMissing,  // the file or a directory on its path does not exist (errno ENOENT)
  kBusy,     // a sharing conflict with another open of the file: worth waiting out
  kDenied,   // a lasting refusal: permissions, a read-only file system, a directory, a bad name
  kFailed,   // any other failure, possibly passing (EINTR, EIO, EMFILE, ...)
};

// Where the layer tells why it refused a call in its own words, where errno alone would mislead (a
// link it will not follow is EACCES, yet no permission is missing): `operation` in a word or two,
// the host path, errno and the reason. The library points it, before any code runs, at the
// recording of the calling thread's last failure (globals.cpp); the layer itself records nothing.
// errno is kept.
using RefusalRoutine = void (*)(const char* operation, const char* hostPath, int error,
                                const char* reason);
extern RefusalRoutine gRefusalRoutine;
inline void Refuse(const char* operation, const char* hostPath, int error, const char* reason) {
  if (gRefusalRoutine != nullptr) gRefusalRoutine(operation, hostPath, error, reason);
}

// The Status of a failed call's errno.
Status FromErrno(int error);

// Turns a DOS-form path into a host path:
//  - "\" and "/" both separate components; empty components ("a\\b") and "." are skipped;
//  - a drive prefix "X:" (either case) stands for the directory in the environment variable
//    VX_DRIVE_X; a drive without that variable is a missing directory;
//  - every directory on the way is opened from the one above it and held for the process (see
//    dospath.cpp): a symbolic link on the way is followed only where the link rule allows it;
//  - in a board directory (below one given to KeepAsTyped) a component is the one entry that
//    matches it whatever its letter case; where two or more entries match, the resolution is
//    refused (kDenied, errno ENOTUNIQ, the last failure naming both); above the board a
//    component is taken as written where it exists, and matched ignoring case where it does not;
//  - with `forCreate`, a last component that matches nothing is kept as written; without it, kOk
//    means that the path exists (a path of no components too: the drive's directory or "/");
//  - ".." never climbs above a drive's directory (or above "/").
// kMissing when a component cannot be found; kDenied or kFailed when a directory on the way
// cannot be looked at or listed (kFailed: an error that may pass). The host path is for messages
// and looks: opens, creations and removals go through the held directories themselves.
Status ResolvePath(const char* path, bool forCreate, std::string* hostPath);
// A directory the user typed (or a board file names), walked from its root as a host path and
// held: the library's capitals of the same path lead to it, and it and everything below it are
// board directories. Its owner becomes the board's owner for the link rule (the first time).
// kOk, also where it is not there (the opens that need it say so); kDenied for a link on the way
// that the link rule refuses (recorded), or another entry beside it that differs only in case.
Status KeepAsTyped(const char* directory);
// Takes the working directory as it is now for every relative path resolved from here on, so that
// a later change of the working directory moves nothing the library opens or creates. Until it
// is called, a relative path starts in the working directory of the moment.
void FixWorkingDirectory();
// The same, where `probe` rather than a stat looks at the host paths the last component may have
// as written: kOk when it is there, kMissing when it is not, anything else to give up with. An
// open passes one that opens the file, so that a file that is there costs the open alone.
using Probe = std::function<Status(const std::string& hostPath)>;
Status ResolvePath(const char* path, bool forCreate, std::string* hostPath, const Probe& probe);

// How long a wait for a lock lasts where the program's own sleep follows it (VxSleepRoutine
// replaced): a brief hold of another node is handed over within it, and a test's counting sleep
// never makes it wait for long.
constexpr unsigned kBriefWaitMs = 1;
// How long an open waits for the sharing gate (OpenMode::gateWait) where the library's own sleep
// follows a refusal: the gate is held only for the few calls of another opener's check.
constexpr unsigned kGateWaitMs = 20;

// The sharing markers: bytes far beyond any offset a record file reaches (2^62). Every open holds a
// read lock on the writer marker while it has write access and on the deny-write marker while it
// denies write, and takes the gate exclusively for the moment of its sharing check (posix.cpp).
// vxapi/inspect.h gives programs the same offsets, for tools that read a file's locks.
inline constexpr int64_t kSharingGateMarker = int64_t{1} << 62;
inline constexpr int64_t kSharingWriterMarker = kSharingGateMarker + 1;
inline constexpr int64_t kSharingDenyWriteMarker = kSharingGateMarker + 2;

struct OpenMode {
  bool write = false;      // the stream writes ("w", "a" or "+" in the mode text)
  bool denyWrite = false;  // sharing mode deny write (otherwise deny none)
  bool create = false;     // create a missing file
  bool truncate = false;   // empty the file, once the sharing check has passed
  // How long the sharing gate is waited for when another opener holds it (ms; 0: asked once).
  unsigned gateWait = kBriefWaitMs;
};

struct OpenFile {
  int fd = -1;
  bool writable = false;  // the descriptor was opened for writing: exclusive locks are possible
};

// Opens a file with a sharing mode. The descriptor is close-on-exec and opened for reading and
// writing whenever the file's permissions allow it, even for a read-only stream, because exclusive
// locks need a writable descriptor. kBusy when the sharing modes of another open (in this process
// or another) refuse this one.
Status Open(const char* path, const OpenMode& mode, OpenFile* file);
// From now on, the opens of this process that do not write take a descriptor for reading only, so
// that their record locks and the sharing check's gate are read locks: they keep every writer out
// for the moment of a read, as any read lock does, but never take the exclusive lock that another
// node's reader or writer would meet as a write lock.
void OpenReadersForReadingOnly();
void Close(int fd);
// The OpenFile of a descriptor the library did not open (behind a caller's own stream); false when
// it is not an open descriptor or cannot be asked.
bool DescribeDescriptor(int fd, OpenFile* file);

// Transfers exactly `count` bytes at `offset` unless the file ends first; retries interrupted and
// partial transfers. The number of bytes moved, or -1 when nothing could be moved.
int64_t ReadAt(int fd, void* buffer, uint64_t count, int64_t offset);
int64_t WriteAt(int fd, const void* buffer, uint64_t count, int64_t offset);

// The file's size in bytes, or -1.
int64_t Size(int fd);

// Cuts the file open on `fd` to `length` bytes. False, with errno telling why, when the system
// refuses.
bool Truncate(int fd, int64_t length);
// The same for a descriptor this layer opened, found by moving the descriptor's own position to
// the end: nothing uses that position, since every transfer is a pread or pwrite at an offset. It
// leaves the file's times unread. Reading them (fstat) makes the file system give the next write
// fresh fine-grained times and log the inode, which doubles the cost of a small record write, and
// record updates look at the size just before they write.
int64_t SizeOfOpened(int fd);
// True when the file open on `fd` has no name left: deleted, or replaced by a rename over its path
// (a restore). False while it has one, and when that cannot be told. One system call, which leaves
// the file's times unread.
bool Unlinked(int fd);

// Cuts the file back to `length` bytes, as an append that could not complete must be; false when
// the system refuses.
bool CutTo(int fd, int64_t length);

// One request for an exclusive lock of [start, start + length) owned by this open of the file (not
// by the process); never blocking. A descriptor opened read-only takes a read lock, which still
// excludes every writer. Any error counts as a refusal. `length` > 0.
bool TryLock(const OpenFile& file, int64_t start, int64_t length);
// The same lock, waited for in the kernel: granted the moment the bytes are free, or refused once
// `milliseconds` have passed (a blocking request that a timer of the calling thread ends at that
// deadline; where no timer can be had, a request every millisecond until then). Any error counts as
// a refusal that lasts until the deadline. Why, in posix.cpp.
bool WaitForLock(const OpenFile& file, int64_t start, int64_t length, unsigned milliseconds);
// Releases the range; a release the kernel refuses is asked for again a few times.
void Unlock(const OpenFile& file, int64_t start, int64_t length);
// True when another open of the file holds a lock that overlaps [start, start + length), and when
// that cannot be told: a check that fails never reports the bytes free.
bool IsLockedByOther(int fd, int64_t start, int64_t length);

// A file's last-write time at the resolution the file system keeps; false when it cannot be read
// or set.
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};
bool GetModifiedTime(int fd, FileTime* time);
bool SetModifiedTime(int fd, const FileTime& time);

// Which file a descriptor or path names, so that two spellings of one file can be told apart; false
// when the file is missing or cannot be looked at.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
bool IdentifyOpen(int fd, FileId* id);
bool IdentifyPath(const char* path, FileId* id);

// kOk when the path names an existing file or directory, kMissing when it or a directory on its
// way does not exist, kDenied or kFailed when that cannot be told.
Status Lookup(const char* path);
// True when Lookup gives kOk: false both for a missing path and for one that cannot be told.
bool Exists(const char* path);
// Creates one directory; true when it exists afterwards.
bool MakeDirectory(const char* path);

void Sleep(unsigned milliseconds);

// What a path names on the host, for messages a sysop can act on and for the board's check.
struct PathInfo {
  enum class Kind { kNone, kRegular, kDirectory, kFifo, kDevice, kOther };
  Status status = Status::kFailed;  // kOk: the path names something
  // The host path it resolved to; with a missing component, the host directory that exists
  // followed by the rest of the path as given, "/" between the components.
  std::string hostPath;
  std::string missing;            // the first component, as given, that does not resolve
  std::string existingDirectory;  // the host directory that lacks it ("" for a missing drive)
  bool missingIsLast = false;     // the missing component is the path's last one
  bool danglingLink = false;      // the name is a symbolic link whose target is missing
  bool linkLoop = false;          // the name is a symbolic link that leads back to itself
  bool symbolicLink = false;      // the name itself is a symbolic link (whatever its target)
  unsigned linkOwner = 0;         // for a symbolic link: the user who owns the link itself
  unsigned owner = 0;             // the user who owns what the path names
  unsigned mode = 0;              // its permission bits (07777)
  // The name is a symbolic link that an open refuses to follow: another user's, in a directory
  // that others than its owner may write (readable and writable are then false). An open
  // refused for it records kPlantedLink as the last failure's reason.
  bool plantedLink = false;
  Kind kind = Kind::kNone;
  int64_t size = 0;
  bool readable = false;  // a regular file an open for reading succeeds on
  bool writable = false;  // a regular file an open for writing succeeds on (nothing is written);
                          // a directory the running user may create files in
};
void Inspect(const char* path, PathInfo* info);

// kOk when every symbolic link on the way to `directory` (a DOS-form or host path), in its
// components and in the targets of the links themselves, may be followed by the rule an open
// applies to a data file's link; else kDenied (errno EACCES), recorded as the last failure
// "follow link" with kPlantedLink and the link's host path. kMissing or kFailed when the way
// cannot be walked.
Status CheckLinksOnTheWay(const char* directory);

// Why an open refuses a planted link, in the words the sysop reads.
inline constexpr const char* kPlantedLink =
    "a symbolic link of another user's in a directory others may write; not followed";

// Removes a file; true when it is gone (or was never there, which includes a path that does not
// resolve), false when it is there still.
bool Remove(const char* path);

// A traditional POSIX record lock, owned by the process, as programs outside the library take them;
// refused at once on conflict, and any error counts as a refusal. For probing that these and the
// library's locks exclude each other.
bool TryProcessLock(int fd, int64_t start, int64_t length);
void ReleaseProcessLock(int fd, int64_t start, int64_t length);

// Opens a new file with no name in `directory` (O_TMPFILE) for reading and writing: no other
// process can find it, it goes when its last descriptor closes, and the directory is not changed
// (its modification time stays). kDenied when the file system has no unnamed files (or the
// directory may not be written), kMissing when the directory does not resolve.
Status OpenUnnamed(const char* directory, OpenFile* file);
// A path that opens the file behind `fd` once more as an open of its own (for a second open of an
// unnamed file).
std::string PathOfDescriptor(int fd);

// While a scratch file must have a name, a terminal's signals (SIGINT, SIGTERM, SIGHUP) remove it
// before they end the process as they otherwise would. One file at a time; `hostPath` null
// forgets it and puts the signals' previous handling back.
void RemoveOnSignal(const char* hostPath);

// ---- Acting as a board's owner (identity.cpp) ----

// Who a process started as root went on as.
struct ActingAs {
  bool changed = false;          // the process gave up root for the owner below
  unsigned uid = 0, gid = 0;     // the owner's user and group
  std::string user, group;       // their names (the numbers where the system has none)
  std::string hostPath;          // the directory whose owner it is, as the kernel names it
  std::string refusedDirectory;  // for a refusal: the directory that others may write
};
// For a process whose effective user is root: takes on the identity of the owner of `directory`
// (a DOS-form or host path; user, primary and supplementary groups, real, effective and saved)
// when that is not root, for good. When root owns it, kDenied with errno EACCES and
// `refusedDirectory` set where a directory from "/" down to it may be written by another user or
// group. Nothing happens for any other user. A failure of the change itself is kDenied (EPERM):
// the process must not go on.
Status ActAsOwnerOf(const char* directory, ActingAs* acting);
// kOk when no directory from "/" down to the directory that `directory` names (a DOS-form or
// host path) may be changed by anyone but root (a sticky directory above it, /tmp, is fine);
// else kDenied (errno EACCES, ENOTDIR) or the failure of a look, with that directory's host path
// in `problem`.
Status CheckOnlyRootWrites(const char* directory, std::string* problem);

// This process's id, for names that must differ between processes.
unsigned ProcessId();
// The running user's id (the real one).
unsigned UserId();
// `hostPath` against the working directory of the moment, "." and ".." components taken away,
// without a final "/" (but "/" itself); `hostPath` as it is when the working directory cannot be
// had.
std::string AbsolutePath(const std::string& hostPath);
// The names of the entries of the directory `hostPath` (no "." or ".."), in byte order; empty when
// it cannot be listed.
std::vector<std::string> DirectoryNames(const std::string& hostPath);

// How many times fork() has made this process a child since the library first asked: it changes
// in the child at each fork() (not at vfork or a raw clone, which exec at once). Cannot fail.
uint64_t ForkGeneration();

// Has `child` called in every child that fork() makes from now on, before fork() returns there
// (a pthread_atfork child handler). It may only do what is safe in a child of a threaded process:
// close descriptors, change plain memory. False when it cannot be registered.
bool CallInForkedChild(void (*child)());

}  // namespace vx::platform

#endif  // VX_PLATFORM_PLATFORM_H_
