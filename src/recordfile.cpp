// The record-size-independent core of DATAFILE<T>.
#include <cerrno>
#include <cstring>
#include <string>

#include "ascii.h"
#include "failure.h"
#include "sharedfile_internal.h"

namespace vx::detail {
namespace {

// Read and Write reopen the file this many times before they give up: enough to get past a
// stream that went bad, without multiplying the lock waits of a record another node holds.
constexpr int kReopenings = 1;

// Stores the upper-cased name in FileName; false, with FileName emptied, when it does not fit.
bool StoreName(RecordFile file, const char* name, std::string* upper) {
  *upper = name;  // a copy: `name` may be FileName itself, when reopening
  for (char& c : *upper) c = ascii::ToUpper(c);
  if (upper->size() > kMaxPath) {
    file.FileName[0] = '\0';
    return false;
  }
  std::memcpy(file.FileName, upper->c_str(), upper->size() + 1);
  return true;
}

void Adopt(RecordFile file, FILE* stream) {
  file.File = stream;
  file.OpenCloseFlag = 1;
  AdoptStream(stream, &file.OpenCloseFlag);
}

}  // namespace

void RecordFileOpen(RecordFile file, const char* name) {
  if (file.OpenCloseFlag) RecordFileClose(file);

  std::string upper;
  if (!StoreName(file, name, &upper)) {
    // Cutting the path to fit would name another file: refuse it, naming all of it.
    RecordFailure(FailureKind::kFailed, "open", upper.c_str(), ENAMETOOLONG);
    VxErrorRoutine("Unable to open: %s", upper.c_str());
    return;
  }

  platform::OpenMode existing;
  existing.write = true;
  FILE* stream = OpenStream(file.FileName, existing, "r+b");
  if (stream == nullptr && errno == ENOENT) {
    // Create without emptying: another node may have created the file since the first attempt.
    platform::OpenMode create = existing;
    create.create = true;
    stream = OpenStream(file.FileName, create, "w+b");
  }
  if (stream == nullptr) {
    VxErrorRoutine("Unable to open: %s", file.FileName);
    return;
  }
  Adopt(file, stream);
}

bool RecordFileOpenReadOnly(RecordFile file, const char* name) {
  if (file.OpenCloseFlag) RecordFileClose(file);
  std::string upper;
  if (!StoreName(file, name, &upper)) {
    errno = ENAMETOOLONG;
    RecordFailure(FailureKind::kFailed, "open", upper.c_str(), ENAMETOOLONG);
    return false;
  }
  FILE* stream = OpenStream(file.FileName, platform::OpenMode{}, "rb");
  if (stream == nullptr) return false;
  Adopt(file, stream);
  return true;
}

void RecordFileClose(RecordFile file) {
  if (!file.OpenCloseFlag) return;
  file.OpenCloseFlag = 0;
  fclose(file.File);
}

bool RecordFileTransfer(RecordFile file, LONG record, void* data, ULONG size, Transfer direction) {
  if (!file.OpenCloseFlag || record < 1) return false;
  const int64_t offset = static_cast<int64_t>(record - 1) * size;
  // An object opened for reading only stays so: it never writes, and a reopening reads again.
  const bool readOnly = !StreamWrites(file.File);
  if (readOnly && direction == Transfer::kWrite) return false;
  // A record held across an earlier reopening, as every hold of the object is, and not read since
  // holds a change made to what it was before the lock lapsed; written now, it would overwrite
  // whatever another node wrote meanwhile.
  if (direction == Transfer::kWrite && HoldLapsed(file.File, offset, size)) return false;
  for (int reopened = 0;; ++reopened) {
    if (TransferAt(file.File, offset, data, size, 1, direction) == 1) return true;
    if (reopened == kReopenings) return false;
    // A held record stays held across the reopening, or the change it guards would run unlocked.
    // The lock lapses for a moment all the same, while one stream is closed and the next not yet
    // locked: a read taken again afterwards sees whatever another node wrote meanwhile, but a
    // write would overwrite it with a change made to the older record, so a held write fails.
    const std::vector<HeldBytes> holds = HeldRanges(file.File);
    const bool held = !holds.empty();
    if (readOnly) {
      RecordFileOpenReadOnly(file, file.FileName);
    } else {
      RecordFileOpen(file, file.FileName);
    }
    if (!file.OpenCloseFlag) return false;
    if (held && !Rehold(file.File, holds)) return false;
    if (held && direction == Transfer::kWrite) return false;
  }
}

LONG RecordFileCount(RecordFile file, ULONG size) {
  if (!file.OpenCloseFlag) return 0;
  const int64_t bytes = StreamSize(file.File);
  if (bytes < 0) return -1;
  const int64_t records = bytes / size;
  return records > INT32_MAX ? INT32_MAX : static_cast<LONG>(records);
}

LONG RecordFileLength(RecordFile file, ULONG size) {
  const LONG records = RecordFileCount(file, size);
  return records < 0 ? 0 : records;
}

}  // namespace vx::detail
