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
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/stream.h"
#include "sharedfile_internal.h"

SHORT IsShare = 0;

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
  int64_t position = 0;
  bool canRead = false;
  bool canWrite = false;
  bool append = false;
  FILE* stream = nullptr;
  SHORT* owner = nullptr;  // the OpenCloseFlag of the DATAFILE owning the stream
  bool holding = false;    // a RecordHold has [holdStart, holdStart + holdLength) locked
  int64_t holdStart = 0;
  int64_t holdLength = 0;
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

FILE* MakeStream(const platform::OpenFile& file, const ParsedMode& parsed) {
  auto* shared = new SharedStream;
  shared->file = file;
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
    if (status == platform::Status::kOk) return MakeStream(file, parsed);
    if (status == platform::Status::kMissing || status == platform::Status::kDenied) {
      return nullptr;
    }
    int error = errno;
    VxSleepRoutine(kWaitMilliseconds);
    errno = error;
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

bool Covered(const SharedStream* shared, int64_t start, int64_t length) {
  return shared && shared->holding && start >= shared->holdStart &&
         start + length <= shared->holdStart + shared->holdLength;
}

}  // namespace

bool LockRange(const platform::OpenFile& file, int64_t start, int64_t length) {
  if (!IsShare || length == 0) return true;
  return WithRetries([&] { return platform::TryLock(file, start, length); });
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
  const bool lock = IsShare && !Covered(target.shared, offset, length);
  if (lock && !LockRange(target.file, offset, length)) return 0;
  int64_t moved = reading ? platform::ReadAt(target.file.fd, buffer, bytes, offset)
                          : platform::WriteAt(target.file.fd, buffer, bytes, offset);
  if (lock) platform::Unlock(target.file, offset, length);
  if (moved < 0) moved = 0;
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

bool HeldRange(FILE* stream, int64_t* start, int64_t* length) {
  SharedStream* shared = Find(stream);
  if (shared == nullptr || !shared->holding) return false;
  *start = shared->holdStart;
  *length = shared->holdLength;
  return true;
}

bool Rehold(FILE* stream, int64_t start, int64_t length) {
  SharedStream* shared = Find(stream);
  if (shared == nullptr || !LockRange(shared->file, start, length)) return false;
  shared->holding = true;
  shared->holdStart = start;
  shared->holdLength = length;
  return true;
}

RecordHold::RecordHold(FILE*& stream, SHORT& openCloseFlag, int64_t start, int64_t length)
    : stream_(stream), openCloseFlag_(openCloseFlag) {
  SharedStream* shared = openCloseFlag ? Find(stream) : nullptr;
  if (!IsShare || shared == nullptr || shared->holding) {
    acquired_ = true;  // nothing to hold, or an outer hold covers it already
    return;
  }
  acquired_ = Rehold(stream, start, length);
  holding_ = acquired_;
}

RecordHold::~RecordHold() {
  if (!holding_ || !openCloseFlag_) return;
  // The stream may have been replaced by a reopening, which took the held bytes along.
  SharedStream* shared = Find(stream_);
  if (shared == nullptr || !shared->holding) return;
  platform::Unlock(shared->file, shared->holdStart, shared->holdLength);
  shared->holding = false;
}

}  // namespace vx::detail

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

FILE* fsopen(const char* path, const char* mode, int share) {
  vx::detail::ParsedMode parsed;
  if (path == nullptr || !vx::detail::ParseMode(mode, share, &parsed)) {
    errno = EINVAL;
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
