// Shared-mode opens, locked transfers and the library's own streams.
//
// fsopen hands out standard streams, but each is a stream of our own making (a device stream, see
// platform/stream.h) over a descriptor the platform layer opened. That gives the library three
// things a plain fdopen stream cannot:
//  - it knows every stream it opened and learns when one is closed, whoever closes it, so the exit
//    hook closes exactly those still open and never one twice;
//  - the stream is unbuffered and its position is ours, so a locked transfer is one pread or
//    pwrite at that position with no seek of the descriptor and no stale stdio buffer;
//  - fileno() still gives the real descriptor, for callers that want it.
//
// docs/model/hold.pml is the record hold (RecordHold, the transfers inside it and the reopening
// that takes it along) as a SPIN model; scripts/model-check.sh checks it with the sharing model.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "failure.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "sharedfile_internal.h"

SHORT IsShare = 0;
void (*VxWaitRoutine)(const char* path, LONG offset, LONG length) = nullptr;

SHORT VxCheckForShareExe(void) {
  // Byte-range locks are part of the platform here; there is nothing to install.
  IsShare = 1;
  return IsShare;
}

namespace vx::detail {

// One stream opened by fsopen, and the device behind it. The list is constant-initialised and
// never destroyed, so it works before main and while the process exits.
struct SharedStream final : platform::StreamDevice {
  int64_t Read(char* buffer, size_t size) override;
  int64_t Write(const char* buffer, size_t size) override;
  int64_t Seek(int64_t offset, int whence) override;
  void Closed() override;

  platform::OpenFile file;
  std::string path;  // as the opener gave it, for the notice of a wait
  int64_t position = 0;
  bool canRead = false;
  bool canWrite = false;
  bool append = false;
  FILE* stream = nullptr;
  SHORT* owner = nullptr;        // the OpenCloseFlag of the DATAFILE owning the stream
  std::vector<HeldBytes> holds;  // the records RecordHolds of this stream have locked
  SharedStream* next = nullptr;
  SharedStream* previous = nullptr;
};

namespace {

constinit SharedStream* gStreams = nullptr;

void Link(SharedStream* shared) {
  shared->next = gStreams;
  if (gStreams) gStreams->previous = shared;
  gStreams = shared;
}

void Unlink(SharedStream* shared) {
  if (shared->previous) shared->previous->next = shared->next;
  if (shared->next) shared->next->previous = shared->previous;
  if (gStreams == shared) gStreams = shared->next;
}

SharedStream* Find(FILE* stream) {
  for (SharedStream* shared = gStreams; shared; shared = shared->next) {
    if (shared->stream == stream) return shared;
  }
  return nullptr;
}

}  // namespace

// ---- The stream's device, called by stdio ----

int64_t SharedStream::Read(char* buffer, size_t size) {
  int64_t got = platform::ReadAt(file.fd, buffer, size, position);
  if (got < 0) return -1;
  position += got;
  return got;
}

int64_t SharedStream::Write(const char* buffer, size_t size) {
  if (append) {
    int64_t end = platform::SizeOfOpened(file.fd);
    if (end < 0) return -1;
    position = end;
  }
  int64_t put = platform::WriteAt(file.fd, buffer, size, position);
  if (put < 0) return -1;
  position += put;
  return put;
}

int64_t SharedStream::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = position;
  } else if (whence == SEEK_END) {
    base = platform::SizeOfOpened(file.fd);
    if (base < 0) return -1;
  }
  int64_t target = base + offset;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  position = target;
  return target;
}

void SharedStream::Closed() {
  Unlink(this);
  if (owner) *owner = 0;
  platform::Close(file.fd);  // drops every lock and sharing marker of this open
  delete this;
}

namespace {

struct ParsedMode {
  platform::OpenMode open;
  bool canRead = false;
  bool canWrite = false;
  bool append = false;
};

bool ParseMode(const char* mode, int share, ParsedMode* parsed) {
  if (mode == nullptr) return false;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      parsed->canRead = true;
      parsed->canWrite = plus;
      break;
    case 'w':
      parsed->canWrite = true;
      parsed->canRead = plus;
      parsed->open.create = true;
      parsed->open.truncate = true;
      break;
    case 'a':
      parsed->canWrite = true;
      parsed->canRead = plus;
      parsed->open.create = true;
      parsed->append = true;
      break;
    default:
      return false;
  }
  parsed->open.write = parsed->canWrite;
  parsed->open.denyWrite = share == SH_DENYWR;
  return true;
}

FILE* MakeStream(const platform::OpenFile& file, const ParsedMode& parsed, const char* path) {
  auto* shared = new SharedStream;
  shared->file = file;
  shared->path = path;
  shared->canRead = parsed.canRead;
  shared->canWrite = parsed.canWrite;
  shared->append = parsed.append;
  const char* mode = "w";
  if (parsed.canRead) mode = parsed.canWrite ? "r+" : "r";
  FILE* stream = platform::MakeDeviceStream(shared, mode, file.fd);
  if (stream == nullptr) {
    platform::Close(file.fd);
    delete shared;
    errno = ENOMEM;
    return nullptr;
  }
  shared->stream = stream;
  Link(shared);
  return stream;
}

// Opens with the retries of fsopen: a sharing conflict or a passing failure is waited out, a
// missing file or a lasting refusal gives up at once.
FILE* OpenWithRetries(const char* path, const ParsedMode& parsed) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    platform::OpenFile file;
    platform::Status status = platform::Open(path, parsed.open, &file);
    if (status == platform::Status::kOk) {
      FILE* stream = MakeStream(file, parsed, path);
      if (stream == nullptr) RecordPathFailure(FailureKind::kFailed, "open", path, errno);
      return stream;
    }
    if (status == platform::Status::kMissing || status == platform::Status::kDenied) {
      RecordPathFailure(FailureKind::kFailed, parsed.open.create ? "create" : "open", path, errno);
      return nullptr;
    }
    int error = errno;
    if (attempt == 0) NoticeWait(path, 0, 0);
    if (!vx::WaitsEnded()) VxSleepRoutine(kWaitMilliseconds);
    errno = error;
    const bool ended = vx::WaitsEnded();
    if (attempt == kAttempts - 1 || ended) {
      // Another open's sharing mode refused every attempt; any other failure that lasted is the
      // system's.
      if (status == platform::Status::kBusy) {
        RecordPathFailure(FailureKind::kBusy, "open", path, 0);
      } else {
        RecordPathFailure(FailureKind::kFailed, "open", path, error);
      }
      if (ended) break;
    }
  }
  return nullptr;
}

// What a transfer needs to know about its stream, whether the library opened it or not.
struct Target {
  platform::OpenFile file;
  SharedStream* shared = nullptr;
  bool canRead = true;
  bool canWrite = true;
};

bool Describe(FILE* stream, Target* target) {
  target->shared = Find(stream);
  if (target->shared) {
    target->file = target->shared->file;
    target->canRead = target->shared->canRead;
    target->canWrite = target->shared->canWrite;
    return true;
  }
  int fd = fileno(stream);
  if (fd < 0 || !platform::DescribeDescriptor(fd, &target->file)) return false;
  target->canWrite = target->file.writable;
  return true;
}

// Whether the holds of the stream together cover every byte of [start, start + length).
bool Covered(const SharedStream* shared, int64_t start, int64_t length) {
  if (shared == nullptr || shared->holds.empty()) return false;
  const int64_t end = start + length;
  int64_t position = start;
  while (position < end) {
    auto hold = std::find_if(shared->holds.begin(), shared->holds.end(), [&](const HeldBytes& h) {
      return h.start <= position && position < h.start + h.length;
    });
    if (hold == shared->holds.end()) return false;
    position = hold->start + hold->length;
  }
  return true;
}

// Open-file-description locks of one open merge: unlocking a range drops every lock of that open
// inside it, a hold's included. So a lock taken for one transfer or one whole-file operation is
// released only where no hold of the stream covers it.
void UnlockOutsideHolds(const SharedStream* shared, const platform::OpenFile& file, int64_t start,
                        int64_t length) {
  if (shared == nullptr || shared->holds.empty()) {
    platform::Unlock(file, start, length);
    return;
  }
  std::vector<HeldBytes> holds = shared->holds;
  std::sort(holds.begin(), holds.end(),
            [](const HeldBytes& a, const HeldBytes& b) { return a.start < b.start; });
  const int64_t end = start + length;
  int64_t position = start;
  for (const HeldBytes& hold : holds) {
    if (hold.start + hold.length <= position) continue;
    if (hold.start >= end) break;
    if (hold.start > position) platform::Unlock(file, position, hold.start - position);
    position = std::max(position, hold.start + hold.length);
  }
  if (position < end) platform::Unlock(file, position, end - position);
}

// [start, start + length) was read: the holds inside it hold what the file has again, whatever
// lapsed in an earlier reopening.
void NoteRead(SharedStream* shared, int64_t start, int64_t length) {
  if (shared == nullptr) return;
  for (HeldBytes& hold : shared->holds) {
    if (start <= hold.start && hold.start + hold.length <= start + length) hold.lapsed = false;
  }
}

}  // namespace

void NoticeWait(const char* path, int64_t start, int64_t length) {
  if (VxWaitRoutine == nullptr) return;
  const int error = errno;  // the notice must not change what the wait reports
  VxWaitRoutine(path, static_cast<LONG>(start > INT32_MAX ? INT32_MAX : start),
                static_cast<LONG>(length > INT32_MAX ? INT32_MAX : length));
  errno = error;
}

bool LockRange(const platform::OpenFile& file, int64_t start, int64_t length, const char* path) {
  if (!IsShare || length == 0) return true;
  bool noticed = false;
  return WithRetries([&] {
    if (platform::TryLock(file, start, length)) return true;
    if (!noticed) NoticeWait(path, start, length);
    noticed = true;
    return false;
  });
}

const char* StreamPath(FILE* stream) {
  SharedStream* shared = Find(stream);
  return shared ? shared->path.c_str() : nullptr;
}

bool StreamWrites(FILE* stream) {
  SharedStream* shared = Find(stream);
  return shared == nullptr || shared->canWrite;
}

FILE* OpenStream(const char* path, const platform::OpenMode& open, const char* mode) {
  ParsedMode parsed;
  if (!ParseMode(mode, open.denyWrite ? SH_DENYWR : SH_DENYNO, &parsed)) {
    errno = EINVAL;
    return nullptr;
  }
  parsed.open = open;
  return OpenWithRetries(path, parsed);
}

ULONG TransferAt(FILE* stream, int64_t offset, void* buffer, ULONG size, ULONG count,
                 Transfer direction) {
  const uint64_t bytes = static_cast<uint64_t>(size) * count;
  if (stream == nullptr || bytes == 0) return 0;
  Target target;
  if (!Describe(stream, &target)) return 0;
  const bool reading = direction == Transfer::kRead;
  if (reading ? !target.canRead : !target.canWrite) {
    errno = EBADF;
    return 0;
  }
  // A caller's own stream may hold output it has not written yet; it belongs before ours.
  if (!target.shared) fflush(stream);

  const int64_t length = static_cast<int64_t>(bytes);
  const char* path = target.shared ? target.shared->path.c_str() : nullptr;
  const char* operation = reading ? "read" : "write";
  const bool lock = IsShare && !Covered(target.shared, offset, length);
  if (lock && !LockRange(target.file, offset, length, path)) {
    RecordPathFailure(FailureKind::kBusy, operation, path, 0, offset, length);
    return 0;
  }
  errno = 0;
  int64_t moved = reading ? platform::ReadAt(target.file.fd, buffer, bytes, offset)
                          : platform::WriteAt(target.file.fd, buffer, bytes, offset);
  const int error = errno;
  if (lock) UnlockOutsideHolds(target.shared, target.file, offset, length);
  if (moved < 0 || (!reading && static_cast<uint64_t>(moved) < bytes)) {
    RecordPathFailure(FailureKind::kFailed, operation, path, error != 0 ? error : EIO, offset,
                      length);
  } else if (static_cast<uint64_t>(moved) < bytes) {
    RecordPathFailure(FailureKind::kNoRecord, operation, path, 0, offset, length);
  }
  if (moved < 0) moved = 0;
  if (reading) NoteRead(target.shared, offset, moved);
  fseeko(stream, offset + moved, SEEK_SET);
  return static_cast<ULONG>(static_cast<uint64_t>(moved) / size);
}

int64_t StreamSize(FILE* stream) {
  Target target;
  if (stream == nullptr || !Describe(stream, &target)) return -1;
  if (!target.shared) {
    fflush(stream);
    return platform::Size(target.file.fd);  // a caller's descriptor: its position is the caller's
  }
  return platform::SizeOfOpened(target.file.fd);
}

bool StreamDescriptor(FILE* stream, platform::OpenFile* file) {
  Target target;
  if (stream == nullptr || !Describe(stream, &target)) return false;
  *file = target.file;
  return true;
}

void AdoptStream(FILE* stream, SHORT* openCloseFlag) {
  if (SharedStream* shared = Find(stream)) shared->owner = openCloseFlag;
}

void CloseAllStreams() {
  while (gStreams) fclose(gStreams->stream);  // StreamClose unlinks it
}

std::string JoinPath(const char* directory, const char* name) {
  std::string joined = directory;
  if (joined.empty() || joined.back() != '\\') joined += '\\';
  joined += name;
  return joined;
}

void ReleaseRange(FILE* stream, const platform::OpenFile& file, int64_t start, int64_t length) {
  UnlockOutsideHolds(stream ? Find(stream) : nullptr, file, start, length);
}

std::vector<HeldBytes> HeldRanges(FILE* stream) {
  SharedStream* shared = Find(stream);
  return shared ? shared->holds : std::vector<HeldBytes>{};
}

bool Rehold(FILE* stream, const std::vector<HeldBytes>& holds) {
  SharedStream* shared = Find(stream);
  if (shared == nullptr) return false;
  for (const HeldBytes& hold : holds) {
    if (!LockRange(shared->file, hold.start, hold.length, shared->path.c_str())) {
      // All or none: a hold that lapsed must not look held.
      for (const HeldBytes& taken : shared->holds) {
        platform::Unlock(shared->file, taken.start, taken.length);
      }
      shared->holds.clear();
      return false;
    }
    shared->holds.push_back({hold.start, hold.length, true});
  }
  return true;
}

bool HoldLapsed(FILE* stream, int64_t start, int64_t length) {
  SharedStream* shared = Find(stream);
  if (shared == nullptr) return false;
  return std::any_of(shared->holds.begin(), shared->holds.end(), [&](const HeldBytes& hold) {
    return hold.lapsed && hold.start < start + length && start < hold.start + hold.length;
  });
}

}  // namespace vx::detail

namespace vx {

namespace {
bool gWaitsEnded = false;
}  // namespace

void EndWaits(bool end) {
  gWaitsEnded = end;
}

bool WaitsEnded() {
  return gWaitsEnded;
}

RecordHold::RecordHold(FILE*& stream, SHORT& openCloseFlag, LONG record, size_t size)
    : stream_(&stream), openCloseFlag_(&openCloseFlag) {
  if (!openCloseFlag || record < 1) return;
  if (!IsShare) {
    acquired_ = true;  // no byte range is ever locked then, by any transfer
    return;
  }
  detail::SharedStream* shared = detail::Find(stream);
  if (shared == nullptr) return;  // not a stream of the library's: there is nothing to hold
  start_ = static_cast<int64_t>(record - 1) * static_cast<int64_t>(size);
  length_ = static_cast<int64_t>(size);
  for (const detail::HeldBytes& hold : shared->holds) {
    const int64_t holdEnd = hold.start + hold.length;
    if (hold.start <= start_ && start_ + length_ <= holdEnd) {
      acquired_ = true;  // an enclosing hold has these bytes already; it releases them
      return;
    }
    // Only part of it held: locking it would merge with the held bytes, and unlocking it would
    // take them from the other hold.
    if (start_ < holdEnd && hold.start < start_ + length_) return;
  }
  if (!detail::LockRange(shared->file, start_, length_, shared->path.c_str())) return;
  shared->holds.push_back({start_, length_});
  holding_ = acquired_ = true;
}

RecordHold::~RecordHold() {
  Release();
}

RecordHold::RecordHold(RecordHold&& other) noexcept
    : stream_(other.stream_),
      openCloseFlag_(other.openCloseFlag_),
      start_(other.start_),
      length_(other.length_),
      holding_(other.holding_),
      acquired_(other.acquired_) {
  other.holding_ = other.acquired_ = false;
}

RecordHold& RecordHold::operator=(RecordHold&& other) noexcept {
  if (this != &other) {
    Release();
    stream_ = other.stream_;
    openCloseFlag_ = other.openCloseFlag_;
    start_ = other.start_;
    length_ = other.length_;
    holding_ = other.holding_;
    acquired_ = other.acquired_;
    other.holding_ = other.acquired_ = false;
  }
  return *this;
}

void RecordHold::Release() {
  const bool holding = holding_;
  holding_ = acquired_ = false;
  // A closed object's locks went with its stream. A reopening replaced the stream and took the
  // held bytes along to the new one, so they are looked for on whatever stream the object has now.
  if (!holding || !*openCloseFlag_) return;
  detail::SharedStream* shared = detail::Find(*stream_);
  if (shared == nullptr) return;
  auto& holds = shared->holds;
  auto mine = std::find_if(holds.begin(), holds.end(), [&](const detail::HeldBytes& hold) {
    return hold.start == start_ && hold.length == length_;
  });
  if (mine == holds.end()) return;
  holds.erase(mine);
  platform::Unlock(shared->file, start_, length_);
}

}  // namespace vx

char* VxMakePathName(char* dest, const char* dir, const char* name) {
  std::string joined = vx::detail::JoinPath(dir, name);
  if (joined.size() > vx::detail::kMaxPath) {
    dest[0] = '\0';
    return dest;
  }
  std::memcpy(dest, joined.c_str(), joined.size() + 1);
  return dest;
}

SHORT VxFileExist(const char* path) {
  return vx::platform::Exists(path) ? 1 : 0;
}

bool VxMakeDirectory(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    vx::detail::RecordFailure(vx::FailureKind::kFailed, "create directory", nullptr, EINVAL);
    return false;
  }
  errno = 0;
  if (vx::platform::MakeDirectory(path)) return true;
  if (errno == 0) errno = ENOENT;  // a directory on the way that could not be found
  vx::detail::RecordPathFailure(vx::FailureKind::kFailed, "create directory", path, errno);
  return false;
}

FILE* fsopen(const char* path, const char* mode, int share) {
  vx::detail::ParsedMode parsed;
  if (path == nullptr || !vx::detail::ParseMode(mode, share, &parsed)) {
    errno = EINVAL;
    vx::detail::RecordFailure(vx::FailureKind::kFailed, "open", path, EINVAL);
    return nullptr;
  }
  return vx::detail::OpenWithRetries(path, parsed);
}

USHORT fsread(void* buffer, USHORT size, USHORT count, FILE* stream) {
  if (stream == nullptr || static_cast<ULONG>(size) * count == 0) return 0;
  off_t position = ftello(stream);
  if (position < 0) return 0;
  return static_cast<USHORT>(
      vx::detail::TransferAt(stream, position, buffer, size, count, vx::detail::Transfer::kRead));
}

USHORT fswrite(const void* buffer, USHORT size, USHORT count, FILE* stream) {
  if (stream == nullptr || static_cast<ULONG>(size) * count == 0) return 0;
  // A stream opened for appending writes at the end of the file, wherever its position is.
  vx::detail::SharedStream* shared = vx::detail::Find(stream);
  off_t position = shared && shared->append ? vx::detail::StreamSize(stream) : ftello(stream);
  if (position < 0) return 0;
  return static_cast<USHORT>(vx::detail::TransferAt(stream, position, const_cast<void*>(buffer),
                                                    size, count, vx::detail::Transfer::kWrite));
}
