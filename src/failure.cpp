#include "failure.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace vx {
namespace {

// Each thread has its own record, made on its first failure and freed when the thread ends. A
// failure recorded after that (the exit hook's closes, run once the main thread's own objects are
// gone) goes to one record of the process that is never destroyed.
struct ThreadRecord {
  Failure* failure = nullptr;
  ~ThreadRecord() {
    delete failure;
    failure = nullptr;
    ended = true;
  }
  static thread_local bool ended;
};
thread_local bool ThreadRecord::ended = false;
thread_local ThreadRecord tRecord;
thread_local uint64_t tSerial = 0;

Failure& Last() {
  if (ThreadRecord::ended) {
    static Failure* afterEnd = new Failure();
    return *afterEnd;
  }
  if (tRecord.failure == nullptr) tRecord.failure = new Failure();
  return *tRecord.failure;
}

}  // namespace

const Failure& LastFailure() {
  return Last();
}

void ClearLastFailure() {
  Last() = Failure();
}

std::string FailureReason(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::kNone:
      return "";
    case FailureKind::kNoRecord:
      return "no such record";
    case FailureKind::kBusy:
      return "locked by another program";
    case FailureKind::kFailed:
      break;
  }
  if (!failure.reason.empty()) return failure.reason;
  // The start refuses a SYSDAT2.DAT that names no node 1 directory, or the host's root, with an
  // errno whose system text ("Destination address required") would only puzzle.
  if (failure.operation == "start" && failure.error == EDESTADDRREQ) {
    return "names no main directory for node 1, or the host's root directory, where no board "
           "lives";
  }
  return failure.error != 0 ? std::strerror(failure.error) : "failed";
}

namespace detail {

void RecordFailure(FailureKind kind, const char* operation, const char* path, int error,
                   int64_t offset, int64_t length) {
  const int saved = errno;
  Failure& last = Last();
  last.kind = kind;
  last.operation = operation != nullptr ? operation : "";
  last.path = path != nullptr ? path : "";
  last.error = error;
  last.offset = offset;
  last.length = length;
  last.reason.clear();
  ++tSerial;
  errno = saved;
}

void RecordRefusal(const char* operation, const char* path, int error, const char* reason) {
  RecordFailure(FailureKind::kFailed, operation, path, error);
  Last().reason = reason != nullptr ? reason : "";
}

void RecordPathRefusal(const char* operation, const char* dosPath, int error, const char* reason) {
  RecordPathFailure(FailureKind::kFailed, operation, dosPath, error);
  Last().reason = reason != nullptr ? reason : "";
}

uint64_t FailureSerial() {
  return tSerial;
}

void RecordPathFailure(FailureKind kind, const char* operation, const char* dosPath, int error,
                       int64_t offset, int64_t length) {
  const int saved = errno;
  std::string host;
  if (dosPath != nullptr && platform::ResolvePath(dosPath, true, &host) != platform::Status::kOk) {
    platform::PathInfo info;
    platform::Inspect(dosPath, &info);
    host = info.hostPath.empty() ? dosPath : info.hostPath;
  }
  RecordFailure(kind, operation, dosPath != nullptr ? host.c_str() : nullptr, error, offset,
                length);
  errno = saved;
}

}  // namespace detail
}  // namespace vx
