// The last failure of the calling thread: why the most recent operation of the library that failed
// on this thread did so, kept until the next failure there replaces it or ClearLastFailure empties
// it.
//
// The library's calls report through their results as the board's programs expect them (true or
// false, a count, a null stream). A program that must tell its user why asks here afterwards,
// instead of finding the cause again on its own: by then the file may have changed, and a second
// look can only guess. Each thread has its own record, so a failure on one thread never stands in
// for another's (the library's objects themselves are for one thread at a time).
#ifndef VXAPI_FAILURE_H_
#define VXAPI_FAILURE_H_

#include <cstdint>
#include <string>

namespace vx {

enum class FailureKind {
  kNone,      // nothing has failed since the start or the last ClearLastFailure
  kNoRecord,  // the record lies wholly or partly past the end of the file
  kBusy,      // another program held the bytes (or the file's sharing mode) through every attempt
  kFailed,    // the system refused or failed the call; `error` says why
};

struct Failure {
  FailureKind kind = FailureKind::kNone;
  // What was being done, in a word or two: "open", "create", "read", "write", "lock",
  // "create directory", "start".
  std::string operation;
  // The host path, as the library resolved it; the path as given when it could not be resolved.
  std::string path;
  int error = 0;        // the errno the failing call reported; 0 for kNoRecord and kBusy
  int64_t offset = -1;  // the bytes concerned, for kNoRecord and kBusy; -1 when no range
  int64_t length = 0;
  // The library's own words where errno alone would mislead (a symbolic link it refuses to
  // follow is EACCES, yet no permission is missing); empty otherwise.
  std::string reason;
};

// The last failure recorded on the calling thread. Its kind is kNone when nothing has failed on it
// since it began or since its last ClearLastFailure. Never fails; the reference stays valid for the
// life of the thread.
const Failure& LastFailure();

// Forgets the calling thread's last failure, so that a program can tell whether the calls that
// follow fail.
void ClearLastFailure();

// The failure in a few words a user can act on, without the path: `reason` when the library gave
// one; for kFailed strerror(error), or words of our own for a start refused because SYSDAT2.DAT
// names no usable directory of node 1; "no such record" for kNoRecord; "locked by another
// program" for kBusy; "" for kNone.
std::string FailureReason(const Failure& failure);

}  // namespace vx

#endif  // VXAPI_FAILURE_H_
