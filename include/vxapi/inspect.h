// Looking at a board without changing it: what a path names on this host, and a probe of whether
// locking works where the board's files live. For the sysop's tools and for any program that must
// explain why a data file cannot be used.
#ifndef VXAPI_INSPECT_H_
#define VXAPI_INSPECT_H_

#include <string>
#include <vector>

namespace vx {

// Where the library keeps its sharing modes: every open holds a read lock on one byte far beyond
// any record a file can reach, the writer marker while it has write access and the deny-write
// marker while it denies write, and takes the gate, exclusively, for the moment of its sharing
// check. A tool that lists a file's locks can tell an open's sharing mode from these bytes.
inline constexpr long long kSharingGateMarker = 1LL << 62;
inline constexpr long long kSharingWriterMarker = kSharingGateMarker + 1;
inline constexpr long long kSharingDenyWriteMarker = kSharingGateMarker + 2;
// The restore lock: a write lock on every byte a record can reach, [0, kSharingGateMarker). It
// waits for the nodes' holds of records and appends, and they for it, but not for their opens,
// each of which holds its sharing markers for as long as it lasts: a lock that covered the markers
// too (a whole-file lock, lockf's) would wait for every node to close the file.
inline constexpr long long kRestoreLockLength = kSharingGateMarker;

// What a path (DOS form or host form, resolved as every open resolves it) names on this host.
struct PathReport {
  bool exists = false;        // the path names a file or a directory
  bool danglingLink = false;  // the name is a symbolic link whose target is missing
  bool linkLoop = false;      // the name is a symbolic link that leads back to itself
  bool missing = false;       // nothing at all by that name (nor a dangling link)
  bool symbolicLink = false;  // the name itself is a symbolic link, whatever it leads to
  unsigned linkOwner = 0;     // for a symbolic link: the user id of the link's own owner
  unsigned owner = 0;         // the user id of the owner of what the path names
  unsigned mode = 0;          // its permission bits (07777), as the file system keeps them
  bool regular = false;       // a regular file: the only kind that may hold records
  bool directory = false;     // a directory
  bool readable = false;      // a regular file the running user may open for reading
  // A regular file the running user may open for writing; a directory in which the running user
  // may create files (on a read-only mount, never).
  bool writable = false;
  long long size = 0;  // its size in bytes, for a regular file
  // The host path it resolved to, "/" between components, fit to paste into a shell. When a
  // component is missing: the host directory that exists, then the rest of the path as given.
  std::string hostPath;
  // Empty for a regular file; otherwise why the path cannot serve as a data file, in a few words
  // of our own ("no such file", "directory MWORK is missing in /srv/bbs", "a FIFO, not a data
  // file", "a symbolic link to a missing file"), or the system's (strerror).
  std::string problem;
};

// Describes `path`. Opens nothing for longer than the test of each access, creates nothing,
// changes nothing, never waits and never calls VxErrorRoutine.
PathReport DescribePath(const char* path);

// Checks that two opens of one file exclude each other where `directory` lies: the library's
// byte-range locks both ways (the next bytes staying free), a plain POSIX record lock (as other
// programs take them) against the library's lock and the library's against it, and the sharing
// modes (a deny-write open refused while another open writes, and, on a file of the probe's own, a
// write open refused while another open denies write). It creates nothing that anyone can see and
// changes no directory: it probes an unnamed file (O_TMPFILE) where the file system has them;
// otherwise the first of `dataFiles` that this user may write, on bytes far beyond every record
// and below the sharing markers, so no node's transfer or open meets its locks; only where neither
// can be had, a scratch file in the directory, removed again at once and also when a terminal's
// signal (SIGINT, SIGTERM, SIGHUP) ends the process meanwhile. Never waits for another node. Gives
// one line per thing that does not hold, each saying what to do; empty when all hold. A scratch
// file that cannot be created, or removed afterwards, is a line too.
std::vector<std::string> ProbeLocking(const char* directory,
                                      const std::vector<std::string>& dataFiles = {});

// Makes every later open of this process that does not write ("rb") take its file for reading
// only, even where the permissions would allow writing: its record locks and its sharing check are
// then read locks, which keep writers out only for the moment of a read and never hold anything a
// node could take for a write lock. For a program that watches a board and must never be seen to
// write, such as a status server. It cannot be undone; opens made before it stay as they are.
void OpenReadersForReadingOnly();

}  // namespace vx

#endif  // VXAPI_INSPECT_H_
