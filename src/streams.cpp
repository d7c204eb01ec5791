// The library's own streams: shared-mode opens with their retries, the stream records behind
// them, reopening one in place, and the fresh open a child made by fork() needs.
//
// fsopen hands out standard streams, but each is a stream of our own making (a device stream, see
// platform/stream.h) over a descriptor the platform layer opened. That gives the library three
// things a plain fdopen stream cannot:
//  - it knows every stream it opened and learns when one is closed, whoever closes it, so the exit
//    hook closes exactly those still open and never one twice;
//  - the stream is unbuffered and its position is ours, so a locked transfer is one pread or
//    pwrite at that position with no seek of the descriptor and no stale stdio buffer;
//  - the descriptor behind it can be replaced while the FILE* stays the same, so a reopening
//    leaves the caller's stream, and an object's File, valid; fileno() gives the current one.
//
// docs/model/sharing.pml is the sharing-mode open inside the attempts of OpenWithRetries.
#include <cerrno>
#include <cstring>

#include "failure.h"
#include "globals.h"
#include "holds.h"
#include "platform/platform.h"
#include "streams.h"
#include "transfers.h"
#include "vxapi.h"
#include "waits.h"

namespace vx::detail {
namespace {

void Link(SharedStream* shared) {
  shared->next = gProcess.streams;
  if (gProcess.streams) gProcess.streams->previous = shared;
  gProcess.streams = shared;
}

void Unlink(SharedStream* shared) {
  if (shared->previous) shared->previous->next = shared->next;
  if (shared->next) shared->next->previous = shared->previous;
  if (gProcess.streams == shared) gProcess.streams = shared->next;
}

// In a child made by fork() the descriptors of the parent's streams refer to the parent's open
// file descriptions, and a description's locks and sharing markers stand while any descriptor of
// it is open, in whatever process. A child that kept them (a helper that never touches the
// library) would keep the parent's holds alive after the parent closed its stream, exited or
// died. So they are closed in the child at once; a stream the child uses is opened anew there
// (EnsureOwnOpen).
void ForgetParentDescriptors() {
  for (SharedStream* shared = gProcess.streams; shared; shared = shared->next) {
    if (shared->file.fd < 0) continue;
    platform::Close(shared->file.fd);
    shared->file.fd = -1;
  }
}

void WatchForks() {
  static const bool watching = platform::CallInForkedChild(ForgetParentDescriptors);
  (void)watching;
}

}  // namespace

SharedStream* FindStream(FILE* stream) {
  for (SharedStream* shared = gProcess.streams; shared; shared = shared->next) {
    if (shared->stream == stream) return shared;
  }
  return nullptr;
}

// ---- The stream's device, called by stdio ----

int64_t SharedStream::Read(char* buffer, size_t size) {
  if (!EnsureOwnOpen(this)) return -1;
  int64_t got = platform::ReadAt(file.fd, buffer, size, position);
  if (got < 0) return -1;
  position += got;
  return got;
}

int64_t SharedStream::Write(const char* buffer, size_t size) {
  if (!EnsureOwnOpen(this)) return -1;
  int64_t end = -1;
  if (append) {
    end = platform::SizeOfOpened(file.fd);
    if (end < 0) return -1;
    position = end;
  }
  // fputs and the like on an object's stream are writes inside its holds as much as fswrite is.
  Moved refused;
  if (WriteRefused(this, position, static_cast<int64_t>(size), &refused)) {
    RecordTransferFailure(this, refused, false, position, static_cast<int64_t>(size));
    errno = refused.error != 0 ? refused.error : EBUSY;
    return -1;
  }
  const int64_t put = platform::WriteAt(file.fd, buffer, size, position);
  if (put != static_cast<int64_t>(size)) {
    // A line of text is written whole or not at all: an append that could not complete is cut
    // back to where it began (its caller holds the whole file's lock), so that the next one
    // starts there and no part of a line stays glued to the next.
    const int error = errno != 0 ? errno : ENOSPC;
    if (end >= 0) platform::CutTo(file.fd, end);
    Moved failed;
    failed.kind = FailureKind::kFailed;
    failed.error = error;
    RecordTransferFailure(this, failed, false, position, static_cast<int64_t>(size));
    errno = error;
    return put < 0 || end >= 0 ? -1 : put;
  }
  position += put;
  return put;
}

int64_t SharedStream::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = position;
  } else if (whence == SEEK_END) {
    if (!EnsureOwnOpen(this)) return -1;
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
  if (ownerFlag) *ownerFlag = 0;
  if (ownerHandle) *ownerHandle = nullptr;
  // Drops every lock and sharing marker of this open. A child made by fork() closed its copy of the
  // parent's descriptor at the fork, so nothing of the parent's is touched here.
  if (file.fd >= 0) platform::Close(file.fd);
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

SharedStream* MakeStream(const platform::OpenFile& file, const ParsedMode& parsed,
                         const char* path) {
  auto* shared = new SharedStream;
  shared->file = file;
  shared->path = path;
  shared->reopen = parsed.open;
  shared->reopen.truncate = false;  // a file is emptied by the first open only
  shared->serial = ++gProcess.streamSerials;
  WatchForks();
  shared->forks = platform::ForkGeneration();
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
  return shared;
}

// Opens `path` with the retries of fsopen: a sharing conflict or a passing failure is waited out,
// a missing file or a lasting refusal gives up at once. False, with the failure recorded, when no
// attempt succeeded.
bool OpenFileWithRetries(const char* path, const platform::OpenMode& mode,
                         platform::OpenFile* file) {
  // The sharing gate, held by another opener for a moment, is waited for a little longer where the
  // library's own sleep follows a refusal: a test's counting sleep must not wait for real.
  platform::OpenMode asked = mode;
  asked.gateWait = SleepIsTheLibrarys() ? platform::kGateWaitMs : platform::kBriefWaitMs;
  platform::Status status = platform::Status::kOk;
  int error = 0;
  bool noticed = false;
  const bool opened = WithRetries([&] {
    const uint64_t recorded = FailureSerial();
    status = platform::Open(path, asked, file);
    if (status == platform::Status::kOk) return Attempt::kDone;
    error = errno;
    if (status == platform::Status::kMissing || status == platform::Status::kDenied) {
      // The platform layer may have said precisely why already (a link it will not follow).
      if (FailureSerial() == recorded) {
        // A file that is there and refuses the open was not being created.
        const bool created = mode.create && !platform::Exists(path);
        RecordPathFailure(FailureKind::kFailed, created ? "create" : "open", path, error);
      }
      return Attempt::kLasting;
    }
    if (!noticed) NoticeWait(path, 0, 0);
    noticed = true;
    return Attempt::kRefused;
  });
  if (opened) return true;
  // Another open's sharing mode refused every attempt; any other failure that lasted is the
  // system's.
  if (status == platform::Status::kBusy) {
    RecordPathFailure(FailureKind::kBusy, "open", path, 0);
  } else if (status != platform::Status::kMissing && status != platform::Status::kDenied) {
    RecordPathFailure(FailureKind::kFailed, "open", path, error);
  }
  errno = error;
  return false;
}

SharedStream* OpenWithRetries(const char* path, const ParsedMode& parsed) {
  platform::OpenFile file;
  if (!OpenFileWithRetries(path, parsed.open, &file)) return nullptr;
  SharedStream* shared = MakeStream(file, parsed, path);
  if (shared == nullptr) RecordPathFailure(FailureKind::kFailed, "open", path, errno);
  return shared;
}

// A new descriptor for the stream's file, opened as the stream was (never emptying it), with the
// same retries: a reopening meets the sharing modes of other opens as the first open did.
bool OpenAgain(SharedStream* shared, platform::OpenFile* file) {
  return OpenFileWithRetries(shared->path.c_str(), shared->reopen, file);
}

void MoveTo(SharedStream* shared, const platform::OpenFile& file) {
  shared->file = file;
  shared->knowId = false;
  shared->hostPath.clear();
  platform::SetDeviceDescriptor(shared->stream, file.fd);
}

}  // namespace

bool EnsureOwnOpen(SharedStream* shared) {
  const uint64_t forks = platform::ForkGeneration();
  if (shared->forks == forks) return true;
  // The parent's holds are not this process's, and their locks must never be released here: the
  // entries go, and a new serial leaves every RecordHold copied from the parent holding nothing.
  shared->holds.clear();
  shared->serial = ++gProcess.streamSerials;
  platform::OpenFile file;
  if (!OpenAgain(shared, &file)) return false;
  // The parent's descriptor was closed here at the fork (ForgetParentDescriptors).
  if (shared->file.fd >= 0) platform::Close(shared->file.fd);
  MoveTo(shared, file);
  shared->forks = forks;
  return true;
}

bool Reopen(SharedStream* shared) {
  if (!EnsureOwnOpen(shared)) return false;
  // The new descriptor is opened while the old one still stands (but see below for an open that
  // denies write), so that a file that cannot be opened leaves the stream as it was. Its locks are
  // taken only once the old descriptor is closed: on the same file, the old open's locks would
  // refuse them.
  platform::OpenFile file;
  if (shared->reopen.denyWrite) {
    // An open that denies write refuses every other open for writing, the one that would replace
    // it included: it gives way first. Should the new open fail, the stream has no descriptor
    // left, and the caller closes it.
    // (fileno() keeps the old number until then: a stream whose descriptor reads -1 is never
    // handed to its device's close, and would stay listed after fclose.)
    platform::Close(shared->file.fd);
    shared->file.fd = -1;
    if (!OpenAgain(shared, &file)) return false;
  } else {
    if (!OpenAgain(shared, &file)) return false;
    platform::Close(shared->file.fd);  // every lock of the old open lapses here
  }
  MoveTo(shared, file);
  for (HeldBytes& hold : shared->holds) {
    if (hold.lost) continue;
    if (LockRange(shared->file, hold.start, hold.length, shared->path.c_str())) {
      hold.locked = IsShare != 0;
      hold.lapsed = true;
    } else {
      hold.locked = false;
      hold.lost = true;
    }
  }
  return true;
}

bool FollowPath(SharedStream* shared, const char* operation) {
  if (platform::Lookup(shared->path.c_str()) == platform::Status::kMissing) {
    RecordPathRefusal(operation, shared->path.c_str(), ENOENT,
                      "the file was deleted while it was open");
    errno = ENOENT;
    return false;
  }
  return Reopen(shared);
}

bool PathNamesAnotherFile(SharedStream* shared) {
  platform::FileId named;
  if (!platform::IdentifyPath(shared->path.c_str(), &named)) return true;
  if (!shared->knowId) {
    if (!platform::IdentifyOpen(shared->file.fd, &shared->id)) return true;
    shared->knowId = true;
  }
  return !(named == shared->id);
}

const char* StreamPath(FILE* stream) {
  SharedStream* shared = FindStream(stream);
  return shared ? shared->path.c_str() : nullptr;
}

SharedStream* OpenShared(const char* path, const platform::OpenMode& open, const char* mode) {
  ParsedMode parsed;
  if (!ParseMode(mode, open.denyWrite ? SH_DENYWR : SH_DENYNO, &parsed)) {
    errno = EINVAL;
    RecordFailure(FailureKind::kFailed, "open", path, EINVAL);
    return nullptr;
  }
  parsed.open = open;
  return OpenWithRetries(path, parsed);
}

FILE* OpenStream(const char* path, const platform::OpenMode& open, const char* mode) {
  SharedStream* shared = OpenShared(path, open, mode);
  return shared ? shared->stream : nullptr;
}

bool StreamDescriptor(FILE* stream, platform::OpenFile* file) {
  if (stream == nullptr) return false;
  if (SharedStream* shared = FindStream(stream)) {
    if (!EnsureOwnOpen(shared)) return false;
    *file = shared->file;
    return true;
  }
  int fd = fileno(stream);
  return fd >= 0 && platform::DescribeDescriptor(fd, file);
}

void AdoptStream(FILE* stream, SHORT* openCloseFlag) {
  if (SharedStream* shared = FindStream(stream)) shared->ownerFlag = openCloseFlag;
}

bool AnyHoldStands() {
  for (SharedStream* shared = gProcess.streams; shared; shared = shared->next) {
    if (HoldsStand(shared)) return true;
  }
  return false;
}

void CloseAllStreams() {
  while (gProcess.streams) fclose(gProcess.streams->stream);  // Closed unlinks it
}

}  // namespace vx::detail

FILE* fsopen(const char* path, const char* mode, int share) {
  vx::detail::ParsedMode parsed;
  if (path == nullptr || !vx::detail::ParseMode(mode, share, &parsed)) {
    errno = EINVAL;
    vx::detail::RecordFailure(vx::FailureKind::kFailed, "open", path, EINVAL);
    return nullptr;
  }
  vx::detail::SharedStream* shared = vx::detail::OpenWithRetries(path, parsed);
  return shared ? shared->stream : nullptr;
}
