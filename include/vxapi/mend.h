// Mending a board's files while no node writes them: work on the files a program already holds,
// through what it holds, so that nothing put in a file's place meanwhile (a link, a rename) is
// ever read, written, cut or copied instead of it, and so that a program killed at any moment
// leaves every file whole, as it was or as it is meant to become.
//
// The streams are the library's (fsopen), held deny-write by the caller, so that no other program
// of the board writes the files meanwhile. Every call gives false on failure with errno set, and
// never calls VxErrorRoutine.
#ifndef VXAPI_MEND_H_
#define VXAPI_MEND_H_

#include <cstdio>
#include <string>
#include <vector>

namespace vx {

// A held file's size in bytes and the bytes its file system has given it: far fewer than its size
// means holes (a sparse file), whose length counts nothing the board wrote.
struct HeldSize {
  long long size = 0;
  long long allocated = 0;
};
bool MeasureHeld(FILE* stream, HeldSize* size);

// Every byte of the held file, read in large blocks with no lock (the caller's hold keeps the
// writers out).
bool ReadHeld(FILE* stream, std::string* bytes);

// The first `bytes` bytes of the file of a library stream (fewer when it is shorter), read in
// large blocks under one shared lock of all of them, so that no node writes a record meanwhile and
// a look at a whole file costs a few calls, not a locked read per record. The lock is asked for as
// every lock is: at most 60 attempts, VxSleepRoutine(1000) after each refusal (VxWaitRoutine told
// once); false with errno EAGAIN when it could not be had. A node waits for it no longer than one
// read of the file takes.
bool ReadShared(FILE* stream, long long bytes, std::string* contents);

// Cuts the held file, or lengthens it with a hole (no byte is written), to `size` bytes, and
// flushes that to the disk.
bool ResizeHeld(FILE* stream, long long size);

// Writes `bytes` at `offset` of the held file and flushes them to the disk.
bool WriteHeld(FILE* stream, long long offset, const std::string& bytes);

// Replaces the held file whose host path is `hostPath` by one holding `bytes`: written whole under
// a temporary name beside it (its name and ".vxnew"), with the held file's mode, flushed, renamed
// over the name, and the directory flushed. A kill at any moment leaves the old file or the new
// one under the name, never a mix; a temporary file a killed run left is removed first, and
// `removedLeftover` (when given) says so. Refused (EXDEV) when the name no longer names the held
// file. The caller's stream stays an open of the old file.
bool ReplaceHeld(FILE* stream, const std::string& hostPath, const std::string& bytes,
                 bool* removedLeftover = nullptr);

// Puts a copy in place of a file the nodes may be using, losing none of their updates. `stream`
// is a library stream of the file (fsopen "r+b", deny none: refused while another program holds
// it deny-write) whose host path is `hostPath`; `copy` a descriptor of a regular file to read.
// The copy is written whole under a temporary name beside the file (its name and ".vxnew"), with
// the file's owner and mode, and flushed; then the restore lock is taken on the file
// (kRestoreLockLength, asked for as every lock is: at most 60 attempts, VxSleepRoutine(1000)
// after each refusal), the temporary renamed over the name while it stands, the lock let go and
// the directory flushed. Every update made before the rename is in the old file and none lands
// there after it: a node that takes a record's lock afterwards finds the old file without a name
// and makes its transfer in the new one. Refused (EXDEV) when the name no longer names the file
// held, EAGAIN when the lock could not be had; the temporary file is removed then, and the file
// left as it was. The caller's stream stays an open of the old file.
bool RestoreHeld(FILE* stream, const std::string& hostPath, int copy,
                 bool* removedLeftover = nullptr);

// The bytes the running user may still write on the file system of `hostPath` (a file or a
// directory, whose nearest existing directory above is asked when it is missing); -1 when that
// cannot be told. `device` (when given) gets the file system's device number, to tell two
// places on one file system.
long long FreeBytes(const std::string& hostPath, unsigned long long* device = nullptr);

// The bytes the file system has given the file `hostPath` (a link is not followed): far fewer
// than its length means a sparse file, whose length counts nothing the board wrote. -1 when it
// cannot be told.
long long AllocatedBytes(const std::string& hostPath);

// A directory of copies of the files a mend changes, each a whole original under its name.
class BackupDirectory {
 public:
  BackupDirectory() = default;
  ~BackupDirectory();
  BackupDirectory(const BackupDirectory&) = delete;
  BackupDirectory& operator=(const BackupDirectory&) = delete;

  // Takes `hostPath` as the directory. With `reuse`, a directory there is used when it is the
  // running user's own, not a link, and no one else may write or enter it; otherwise (and for a
  // missing one) it is made fresh with mode 0700 and the running user's group, never through an
  // existing name: when `reuse` is false and the name is taken, the next free of `hostPath`-1,
  // -2, ... is made instead. False, with errno, when none can be had (EEXIST: a name there that
  // is not such a directory). `Path()` is the directory taken.
  bool Open(const std::string& hostPath, bool reuse);
  const std::string& Path() const { return path_; }

  // Copies the held file into `relative` (components separated by "/", made 0700 as needed,
  // never through a link) of the backup: under a temporary name first (0600), flushed, then
  // renamed to the name, or to the next free of name.1, name.2, ... when it is taken, since the
  // copy there may be the only good one. A temporary copy a killed run left is removed. Gives
  // the copy's host path; empty, with errno, when it failed.
  std::string Save(FILE* stream, const std::string& relative,
                   std::vector<std::string>* removedLeftovers = nullptr);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace vx

#endif  // VXAPI_MEND_H_
