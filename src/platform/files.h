// Whole-file work on descriptors already held, for the programs that mend a board: measuring,
// cutting, lengthening, copying and replacing a file without ever going back to its path, so that
// a link or a rename put in its place meanwhile redirects nothing.
//
// Each call gives 0 or the errno of the failure, and never throws.
#ifndef VX_PLATFORM_FILES_H_
#define VX_PLATFORM_FILES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vx::platform {

struct Measure {
  int64_t size = 0;       // bytes
  int64_t allocated = 0;  // bytes the file system has given it (less than size: holes)
  uint64_t device = 0;
  uint64_t inode = 0;
};
int MeasureDescriptor(int fd, Measure* measure);

// Cuts or lengthens the file to `size` bytes; a lengthened file's new bytes are a hole.
int ResizeDescriptor(int fd, int64_t size);

// Every byte of the file behind `fd` from `offset` on, in large reads.
int ReadWhole(int fd, std::string* bytes);
// Up to `count` bytes at `offset` into `buffer`: the number read (0 at the end), or -1.
long long ReadSome(int fd, char* buffer, long long count, int64_t offset);

// Writes all of `bytes` at `offset`.
int WriteWhole(int fd, const std::string& bytes, int64_t offset);

int SyncDescriptor(int fd);

// One attempt at a shared (read) lock of [start, start + length) owned by this open of the file,
// never waiting: 0, or EAGAIN while another open holds a write lock there. Unlocked again by
// UnlockRange.
int TryShareRange(int fd, int64_t start, int64_t length);
void UnlockRange(int fd, int64_t start, int64_t length);

// Opens `hostPath` to be measured only: read only, never through a link in its last component,
// never blocking on a FIFO.
int OpenToMeasure(const std::string& hostPath, int* fd);
// Opens the directory `hostPath` names, for the calls below: walked component by component, a link
// on the way followed only where the link rule allows it (held.h).
int OpenDirectory(const std::string& hostPath, int* fd);
// Opens the directory `name` of `directory`, never through a link.
int OpenSubdirectory(int directory, const std::string& name, int* fd);
void CloseDescriptor(int fd);
// Whether the directory behind `fd` is the running user's own and no one else may write or enter
// it.
bool PrivateDirectory(int fd);
// Makes the directory `name` in `directory` (never through an existing name, which gives EEXIST)
// with `mode`, whatever the umask, and without the group or setgid bit of the one it is in.
int MakeFreshDirectory(int directory, const std::string& name, unsigned mode);
// Creates the file `name` in `directory` for reading and writing, never through an existing name
// or a link, with `mode` whatever the umask.
int CreateFresh(int directory, const std::string& name, unsigned mode, int* fd);
// Gives `to` the owner (where this process may), the group and the mode bits of `from`.
int CopyOwnership(int from, int to);
// Copies every byte of `from` into `to` (both from offset 0), holes staying holes where the file
// system keeps them.
int CopyDescriptor(int from, int to);
// Renames `from` to `to` in `directory`. With `replace` false, an existing `to` is never replaced
// (EEXIST).
int RenameIn(int directory, const std::string& from, const std::string& to, bool replace);
int RemoveIn(int directory, const std::string& name);
// Whether `name` in `directory` (not followed if a link) is the file behind `fd`.
bool NamesFile(int directory, const std::string& name, int fd);
// The names of a directory's entries (no "." or "..").
int ListDirectory(int directory, std::vector<std::string>* names);
// The bytes an unprivileged writer may still have on the file system of `fd`.
int FreeSpace(int fd, int64_t* bytes);

}  // namespace vx::platform

#endif  // VX_PLATFORM_FILES_H_
