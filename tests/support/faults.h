// Test support: system calls of the platform layer that fail on purpose.
//
// A FaultInjector replaces the entries of the platform layer's system-call table
// (vx::platform::Os()) with wrappers that count the calls a fault applies to and make the n-th of
// them fail, once; every other call goes through to the table that was installed before. Running
// an operation for n = 1, 2, ... until a run ends without reaching n makes every call of the
// operation fail in turn (the countdown).
#ifndef VXAPI_TESTS_SUPPORT_FAULTS_H_
#define VXAPI_TESTS_SUPPORT_FAULTS_H_

#include <string>

#include "platform/syscalls.h"

namespace vxtest {

enum class Fault {
  kEintr,       // interrupted by a signal
  kEagain,      // resource temporarily unavailable
  kEnolck,      // the kernel is out of lock records
  kEio,         // an error of the device
  kEnospc,      // the disk is full
  kShortRead,   // a read of two bytes or more moves only the first half of them
  kShortWrite,  // likewise for a write
};

inline constexpr Fault kAllFaults[] = {Fault::kEintr,     Fault::kEagain, Fault::kEnolck,
                                       Fault::kEio,       Fault::kEnospc, Fault::kShortRead,
                                       Fault::kShortWrite};

const char* FaultName(Fault fault);

// True for the faults the platform layer gets over by itself: it repeats an interrupted call and
// goes on with a transfer that moved only part of its bytes. An operation that meets one of these
// ends as it would have without it.
bool Absorbed(Fault fault);

// The error faults apply to every call of the table that can fail (open, close, pread, pwrite,
// fcntl, fstat, stat, ftruncate, futimens, mkdir, opendir, readdir, closedir, lseek), the short
// ones to pread or pwrite of two bytes or more. A failing call returns -1 (a null pointer for
// opendir and readdir) with errno set; a failing close closes the descriptor all the same, as Linux
// does.
//
// With Persistence::kEveryLaterTransfer an error fault applies to pread and pwrite alone, and the
// failAt-th of them fails and every one after it: a disk that stops reading and writing, while
// opens and locks still work. That drives the operations into their failure paths.
//
// One injector at a time; the destructor puts the table back as it found it.
enum class Persistence { kOnce, kEveryLaterTransfer };

class FaultInjector {
 public:
  FaultInjector(Fault fault, int failAt, Persistence persistence = Persistence::kOnce);
  ~FaultInjector();
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // Whether the failAt-th call came, and which call it was ("pread"); the number of calls the
  // fault applied to.
  bool Fired() const;
  const char* FiredAt() const;
  int Calls() const;

 private:
  vx::platform::Syscalls saved_;
};

}  // namespace vxtest

#endif  // VXAPI_TESTS_SUPPORT_FAULTS_H_
