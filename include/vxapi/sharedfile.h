// Shared record files: opens with a sharing mode, locked transfers, and DATAFILE<T>.
//
// Several nodes of the board, each a process of its own, use the same files at once. Every data
// file is opened deny-none, and every transfer locks exactly the bytes it moves, from just before
// it until just after it. Whoever is in the way is waited out: 60 attempts, 1000 ms apart, through
// VxSleepRoutine. Nothing here throws; every operation reports through its result.
#ifndef VXAPI_SHAREDFILE_H_
#define VXAPI_SHAREDFILE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vxapi/types.h"

// Sharing modes of fsopen. Deny none lets every other open read and write the file; deny write
// lets others open it for reading only, and is refused while another open has write access.
#define SH_DENYNO 0x40
#define SH_DENYWR 0x20

// The longest path or directory the board's 81-byte path buffers hold (VxNodesMainDirectory,
// VxNode1sMainDirectory, DATAFILE<T>::FileName, every record's path field).
inline constexpr size_t VX_MAX_PATH = 80;

// 1 once VxCheckForShareExe has found byte-range locking available, 0 before. While it is 0 no
// byte range is ever locked (sharing modes still apply).
extern SHORT IsShare;

// The fatal-error handler, called with the format "Unable to open: %s" and a path when a data file
// can be neither opened nor created. The default prints the message to standard output (no line
// end added) and ends the process with exit code 1 through the normal exit path. A replacement may
// return; the library then carries on with the object closed (or a null stream).
extern void (*VxErrorRoutine)(const char* format, ...);

// The sleep between two attempts of a wait for another node; it starts at the library's own. That
// one is not a plain sleep where a record lock is waited for: the second is spent waiting for the
// lock in the kernel, which ends it the moment the other node lets go. A program that points it
// elsewhere (tests point it at a counter) gets every sleep through it, the retry counts and the
// 1000 ms as they are, and a record lock is then waited for in the kernel only for a millisecond
// before each.
extern void (*VxSleepRoutine)(unsigned milliseconds);

// Told of every wait for another node, once, before its first sleep: `path` is the file's path as
// the library was given it (the upper-cased FileName for a record file; null for a stream the
// library did not open). For a byte-range lock, `offset` and `length` are the bytes waited for; for
// an open that another open's sharing mode refuses, both are 0. The wait itself goes on as usual
// (60 attempts, 1000 ms apart), whatever the routine does; errno is kept across the call. Starts
// out null: no notice. A command points it at a routine that tells its user, once per wait, which
// file and record it waits for, and that it will try for about a minute.
extern void (*VxWaitRoutine)(const char* path, LONG offset, LONG length);

namespace vx {

// Cuts the library's waits for other nodes short, for a program whose user has asked it to stop
// (a Ctrl-C seen by its VxSleepRoutine): while set, a wait under way makes no further attempt once
// its current one is refused or its sleep returns, and a wait that begins makes one attempt. Such
// a wait fails as one that ran out of attempts does (kBusy as the last failure), and the
// operation gives its usual failure result; nothing it took is left held. Starts out false; the
// program sets it back once the operation has returned. For the one thread of the library.
void EndWaits(bool end);
bool WaitsEnded();

}  // namespace vx

// Reports byte-range locking as installed (it always is here): stores 1 in IsShare, returns 1.
// It cannot fail.
SHORT VxCheckForShareExe(void);

// Joins a directory and a relative name with one backslash between them: `dir` is copied verbatim
// (never read as a format), "\" is appended when it is empty or does not end in a backslash, then
// `name`. The destination is a path buffer of VX_MAX_PATH + 1 bytes; a result longer than
// VX_MAX_PATH characters does not fit, and the destination then receives the empty string instead
// of a truncated path, which could name another file. Returns `dest` either way.
char* VxMakePathName(char* dest, const char* dir, const char* name);

// 1 when the path (resolved as fsopen resolves it) names an existing file or directory; 0 when it
// does not, and also when that cannot be told (a directory on the way that may not be searched).
SHORT VxFileExist(const char* path);

// Creates one directory; the directories above it must exist. The path is resolved as fsopen
// resolves it, the last component kept as written. True when the path names a directory
// afterwards (one that was there already included), false otherwise (errno tells why).
bool VxMakeDirectory(const char* path);

// Opens `path` with a standard mode text ("rb", "r+b", "wb", "w+b", "ab", ...) and a sharing mode.
//
// Every path the library takes, here and in every call below that takes or builds one, is a
// DOS-form path resolved to a host path by these rules:
//  - "\" and "/" both separate components; empty components ("a\\b") and "." are skipped;
//  - a drive prefix "X:" (either case) stands for the directory in the environment variable
//    VX_DRIVE_X (VX_DRIVE_C=/srv/bbs makes C:\BBS\NODE2 the directory /srv/bbs/BBS/NODE2); a drive
//    without that variable is a missing directory; a path without a drive is a host path;
//  - each component is taken as written when it exists, and otherwise matched ignoring the case
//    of ASCII letters among its directory's entries, the first match in byte order winning (the
//    library upper-cases the paths of the record files it opens, so this is how they are found);
//  - a file that is created takes its last component as written;
//  - ".." never climbs above a drive's directory (nor above "/").
// Paths the library builds hold at most VX_MAX_PATH characters.
//
// A sharing conflict, or another passing failure, is retried: at most 60 attempts, each failure
// followed by a 1000 ms wait. A missing file or directory (errno ENOENT), or a lasting refusal
// such as a read-only file opened for writing, gives up at once. Returns the stream, which belongs
// to the caller, or null with errno telling why (EINVAL for a null path or a bad mode). The exit
// hook closes library streams left open.
FILE* fsopen(const char* path, const char* mode, int share);

// Reads `count` items of `size` bytes at the stream's position, with the bytes locked for the
// read when IsShare is 1 (60 attempts, 1000 ms apart). Returns the number of whole items read:
// fewer at the end of the file, 0 when the lock could not be had, for a null stream, a stream
// opened for writing only, or a byte count of 0 (which takes no lock). The position moves past the
// bytes read. The data always come from the file, never from an earlier buffer.
USHORT fsread(void* buffer, USHORT size, USHORT count, FILE* stream);

// Writes `count` items of `size` bytes at the stream's position, locked like fsread; on a stream
// opened for appending, at the end of the file as it is under the lock, which covers the bytes
// written, so that nodes appending at once never write over each other. The bytes are in the
// file before the lock is released. Refused inside a RecordHold of the stream's object that was
// lost, or taken again after a reopening and not read since. Returns the number of whole items
// written: 0 when the lock could not be had, for a null stream, a stream opened for reading only,
// or a byte count of 0; fewer when the file system refuses the rest (a full disk).
USHORT fswrite(const void* buffer, USHORT size, USHORT count, FILE* stream);

template <typename T>
class DATAFILE;

namespace vx::detail {
struct SharedStream;  // the library's record of an open stream
struct HeldBytes;
struct Access;
}  // namespace vx::detail

namespace vx {

// Holds the bytes of one record of an open DATAFILE<T> from construction to destruction, so that a
// Read(record), a change and a Write(record) of that object inside it are one step for every other
// node: theirs wait (with their own retries) until the hold ends.
//
//  - The hold is asked for as every lock is: at most 60 attempts, VxSleepRoutine(1000) after each
//    refusal. Acquired() is false when it could not be had, when the object is closed, and for a
//    record below 1; nothing is held then, and the caller should neither read nor write.
//  - While it stands, transfers of that object (or fsread/fswrite on its File) inside the held
//    bytes take no lock of their own.
//  - A read past the end of the file, or a lock another node kept, is tried again on the same
//    stream, and the hold stands throughout. Only a stream that failed, or a path that now names
//    another file (one renamed over it), is opened again; the hold is then taken again on the new
//    stream, and what was read under it before is not trusted: every write inside it is refused
//    until the record is read again. A hold that cannot be taken again is lost: Acquired() is
//    false from then on, and every write inside it is refused (Write, Update's write, fswrite on
//    the object's File).
//  - Several holds on one object at once each lock their own record (a door moving a count from
//    record 1 to record 2 holds both; take them in ascending record order, as every door should,
//    or two doors each holding one and waiting for the other both wait a minute and fail). Holds
//    of the same record share its lock, and may end in any order: the lock stands until the last
//    of them ends. A hold that would overlap a held record only in part is refused.
//  - When IsShare is 0 nothing is locked and Acquired() is true, as for every transfer.
//  - While a hold stands, Close and the Opens of the object are refused (see Close), and so is
//    VxStartNode. A stream closed under it all the same (fclose of File, the exit hook) ends it:
//    the locks go with the stream, the hold says Acquired() false from then on, also after the
//    object is opened again, and releasing it releases nothing.
//    In a child made by fork() the parent's holds are not the child's: false there too. The object
//    must outlive the hold. A hold can be moved (the moved-from one holds nothing), not copied.
class RecordHold {
 public:
  template <typename T>
  RecordHold(DATAFILE<T>& file, LONG record);
  ~RecordHold();
  RecordHold(RecordHold&& other) noexcept;
  RecordHold& operator=(RecordHold&& other) noexcept;
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;

  // True while the record's bytes are locked for this hold (or for another hold of the same
  // record on the object that still stands).
  bool Acquired() const;

 private:
  template <typename T>
  friend class ::DATAFILE;
  RecordHold(detail::SharedStream*& handle, LONG record, size_t size);
  detail::HeldBytes* Entry() const;
  void Release();
  // For Update: false when the hold holds nothing or an Update of the record already runs.
  bool BeginUpdate();
  void EndUpdate();

  detail::SharedStream** handle_ = nullptr;  // the owner's stream record
  uint64_t serial_ = 0;                      // which open of the owner the hold was taken on
  uint64_t entry_ = 0;                       // its entry among that open's holds; 0: none
};

}  // namespace vx

namespace vx::detail {

// The members of a DATAFILE<T> that its record-size-independent core works on.
struct RecordFile {
  SHORT& OpenCloseFlag;
  FILE*& File;
  char* FileName;  // 81 bytes
  SharedStream*& Handle;
};

enum class Transfer { kRead, kWrite };

void RecordFileOpen(RecordFile file, const char* name);
bool RecordFileOpenReadOnly(RecordFile file, const char* name);
bool RecordFileOpenDenyWrite(RecordFile file, const char* name);
void RecordFileClose(RecordFile file);
// Close, unless a RecordHold of the object stands: then the object stays open, and the refusal
// is the last failure.
void RecordFileCloseUnheld(RecordFile file);
// Records that the hold of an Update ended while its change ran.
void RecordHoldEnded(RecordFile file);
// `before`, for a write: the bytes the record held, put back should the write fail part way.
bool RecordFileTransfer(RecordFile file, LONG record, void* data, ULONG size, Transfer direction,
                        const void* before = nullptr);
LONG RecordFileLength(RecordFile file, ULONG size);
LONG RecordFileAppend(RecordFile file, const void* data, ULONG size);

}  // namespace vx::detail

// One file of fixed-size records of type T with a buffer for one record. Record n (from 1) lies at
// byte (n - 1) * sizeof(T); there is no header. The object owns its stream: Close, the next Open
// and the destructor close it, and so does the exit hook at process end.
//
// In a child made by fork() without exec, an object the parent opened gets an open of its own on
// its first use (a transfer, a hold, Update or Append), so that the child never shares the
// parent's locks; the parent's holds and sharing modes are untouched by the child's work and by
// its exit. The child keeps nothing of the parent's open either: a helper the node forks, which
// never uses the library, leaves the node's locks and sharing modes to end with the node's close,
// exit or death.
template <typename T>
class DATAFILE {
 public:
  SHORT OpenCloseFlag;  // 1 while open, 0 while closed
  FILE* File;           // the open stream; meaningful only while OpenCloseFlag is 1
  char FileName[81];    // the upper-cased path of the last Open, kept to reopen the file
  T Data;               // the record buffer: Read fills it, Write writes it

  constexpr DATAFILE() noexcept
      : OpenCloseFlag(0), File(nullptr), FileName{}, Data{}, handle_(nullptr) {}
  ~DATAFILE() { vx::detail::RecordFileClose(Core()); }
  DATAFILE(const DATAFILE&) = delete;
  DATAFILE& operator=(const DATAFILE&) = delete;

  // Closes an open object, stores the upper-cased name, opens the file "r+b" deny none, and creates
  // it empty ("w+b") when it is missing (its directory must exist); an existing file is never
  // emptied. A file that can be neither opened nor created, or a name longer than VX_MAX_PATH
  // characters, goes to VxErrorRoutine with "Unable to open: %s" (the default handler ends the
  // process); when a replacement handler returns, the object stays closed. vx::LastFailure()
  // says why. Refused in the same way while a RecordHold of the object stands (see Close); the
  // object then stays open on its file, the hold with it.
  void Open(const char* name) { vx::detail::RecordFileOpen(Core(), name); }

  // For looking at a board without changing it (a read-only mount, a user who may only read):
  // closes an open object, stores the upper-cased name and opens the existing file for reading
  // only, deny none. Nothing is ever created or emptied, and VxErrorRoutine is never called. True
  // when the object is open; false, with the object closed and errno telling why, when the name is
  // longer than 80 characters (ENAMETOOLONG), the file or a directory on its path is missing
  // (ENOENT), it is not a regular file (EISDIR for a directory, EINVAL for a FIFO or a device) or
  // it cannot be read. Read, Length and Close work as after Open, and a reopening after a failed
  // read opens for reading only again; Write gives false and writes nothing. False (EBUSY), with
  // the object as it was, while a RecordHold of the object stands (see Close).
  bool OpenReadOnly(const char* name) { return vx::detail::RecordFileOpenReadOnly(Core(), name); }

  // For mending a file while no other program writes it: closes an open object, stores the
  // upper-cased name and opens the existing file for reading and writing, deny write, so that
  // every other open for writing is refused while this one stands. A file another open (of this
  // process or another) has open for writing refuses it as a sharing conflict, waited out like
  // any other (60 attempts, 1000 ms apart, through VxSleepRoutine). Nothing is created or emptied
  // and VxErrorRoutine is never called. True when the object is open; false, with the object
  // closed, errno and vx::LastFailure() telling why (kBusy: another open keeps it out), otherwise;
  // false (EBUSY), with the object as it was, while a RecordHold of the object stands (see Close).
  bool OpenDenyWrite(const char* name) { return vx::detail::RecordFileOpenDenyWrite(Core(), name); }

  // Closes the stream if the object is open; does nothing otherwise. Refused while a RecordHold
  // of the object stands (the object stays open, and vx::LastFailure() says so): the hold would
  // end with the stream, and what the door writes after it would no longer be one step with what
  // it read. End the holds first. The destructor and the exit hook close it whatever stands.
  void Close() { vx::detail::RecordFileCloseUnheld(Core()); }

  // Reads record n into Data under a lock of its bytes. A failed read is tried once more: on the
  // same stream when the path still names the open file and the stream is sound (a record past
  // the end, a lock another node kept), otherwise on the file opened again by name. False for a
  // closed object, n < 1, a record that lies wholly or partly past the end of the file, or a lock
  // that could not be had; Data is then undefined (part of it may have been overwritten), and
  // vx::LastFailure() tells which. A failed reopening leaves the object closed.
  bool Read(LONG n) { return Transfer(n, &Data, vx::detail::Transfer::kRead); }

  // Writes Data as record n, like Read; false for a closed object, n < 1, a lock that could not be
  // had, a file that takes less than the whole record, and inside a hold that was lost or that was
  // taken again after a reopening and not read since. Writing past the end lengthens the file
  // (records skipped over read as zero bytes).
  bool Write(LONG n) { return Transfer(n, &Data, vx::detail::Transfer::kWrite); }

  // Read-change-write of record n as one step for every other node: holds the record
  // (vx::RecordHold), reads it into a copy of its own, calls change(copy) (a callable taking T& and
  // returning bool: true to write the changed record, false to leave the file as it is), writes
  // the copy when asked, stores it in Data and releases the hold. The change may read, write and
  // update other records of this object (which goes through Data) without touching the record
  // being updated. True when the hold was had and the read succeeded and, when a write was asked
  // for, the write succeeded too. False, with nothing written and `change` not called, after a
  // refused hold or a failed read (a closed object, n < 1, a record past the end of the file),
  // and for an Update of record n inside the change of an Update of record n on this object. A
  // change that throws leaves Data and the file as they were; the hold ends as the exception
  // passes.
  template <typename F>
  bool Update(LONG n, F change) {
    vx::RecordHold hold(*this, n);
    if (!hold.Acquired() || !hold.BeginUpdate()) return false;
    struct EndUpdate {
      vx::RecordHold& hold;
      ~EndUpdate() { hold.EndUpdate(); }
    } end{hold};
    T record{};
    if (!Transfer(n, &record, vx::detail::Transfer::kRead)) return false;
    const T before = record;  // what a write that fails part way puts back
    if (!change(record)) {
      Data = record;
      return true;
    }
    // The change may have closed the object, or the hold may have been lost in a reopening.
    if (!hold.Acquired()) {
      vx::detail::RecordHoldEnded(Core());
      return false;
    }
    const bool written = vx::detail::RecordFileTransfer(Core(), n, &record, sizeof(T),
                                                        vx::detail::Transfer::kWrite, &before);
    Data = record;
    return written;
  }

  // Adds `record` as a new record at the end of the file: holds the first record past the end,
  // measures the file again under the hold (moving on when another node appended meanwhile) and
  // writes there, so that nodes appending at once each get a record of their own. The new
  // record's number, or 0 for a closed object, an object opened read-only, a hold or a write that
  // failed (vx::LastFailure() says why). A partial record at the end of the file is overwritten.
  LONG Append(const T& record) { return vx::detail::RecordFileAppend(Core(), &record, sizeof(T)); }

  // The number of whole records in the file (a partial record at the end is not counted); 0 for a
  // closed object and for a file that cannot be measured. Takes no lock and leaves the stream's
  // position as it was.
  LONG Length() { return vx::detail::RecordFileLength(Core(), sizeof(T)); }

  // Declared for every record file; nothing calls them and they do nothing.
  void Add() {}
  void ClearIt() {}

 private:
  friend class vx::RecordHold;
  friend struct vx::detail::Access;

  vx::detail::RecordFile Core() { return {OpenCloseFlag, File, FileName, handle_}; }
  bool Transfer(LONG n, T* record, vx::detail::Transfer direction) {
    return vx::detail::RecordFileTransfer(Core(), n, record, sizeof(T), direction);
  }

  // The library's record of File, found once at Open: every operation works on it directly.
  vx::detail::SharedStream* handle_;
};

namespace vx::detail {
// The library's own way to the core of an object.
struct Access {
  template <typename T>
  static RecordFile Core(DATAFILE<T>& file) {
    return file.Core();
  }
};
}  // namespace vx::detail

template <typename T>
vx::RecordHold::RecordHold(DATAFILE<T>& file, LONG record)
    : RecordHold(file.handle_, record, sizeof(T)) {}

#endif  // VXAPI_SHAREDFILE_H_
