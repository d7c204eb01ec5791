// The commands' own messages.
#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vxtools {
namespace {

const char* gProgram = "vxapi";

}  // namespace

std::string Escaped(const std::string& text) {
  std::string shown;
  for (const char byte : text) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      shown += escaped;
    } else {
      shown += byte;
    }
  }
  return shown;
}

namespace {

// A host path as one that can be pasted anywhere: a relative one gets the working directory in
// front, and "." components are dropped.
std::string Absolute(const std::string& host) {
  if (host.empty()) return host;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(host, error);
  if (error) return host;
  std::string shown = absolute.lexically_normal().string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return shown;
}

// The record size of one of the board's data files, known by its name; 0 for any other file
// (message texts, a door's own files), whose locks are told as bytes or as the whole file.
long long RecordBytesOf(const std::string& path) {
  std::string name = path.substr(path.find_last_of("\\/") + 1);
  for (char& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  static const struct {
    const char* name;
    size_t bytes;
  } kRecordFiles[] = {
      {"SYSDAT1.DAT", sizeof(SYSDAT1DATA)}, {"SYSDAT2.DAT", sizeof(SYSDAT2DATA)},
      {"NODE.DAT", sizeof(NODEDATA)},       {"DOORS.TMP", sizeof(DOORSTMPDATA)},
      {"USERS.DAT", sizeof(USERSDATA)},     {"USERS.IDX", sizeof(USERSINDEX)},
      {"ALIAS.IDX", sizeof(USERSINDEX)},    {"USERS.SPM", sizeof(USERSSUPMESSAGES)},
      {"USERS.SPF", sizeof(USERSSUPFILES)}, {"MCONF.DAT", sizeof(MCONFDATA)},
      {"NETWORK.DAT", sizeof(NETWORKDATA)}, {"FAREA.DAT", sizeof(FAREADATA)},
      {"WHOSON.DAT", sizeof(WHOSONDATA)},
  };
  for (const auto& file : kRecordFiles) {
    if (name == file.name) return static_cast<long long>(file.bytes);
  }
  // An area's message headers, Mnnnn.HDR.
  if (name.size() == 9 && name[0] == 'M' && name.compare(5, 4, ".HDR") == 0) {
    return static_cast<long long>(sizeof(MHDRDATA));
  }
  return 0;
}

void TellOfWait(const char* path, LONG offset, LONG length) {
  const std::string shown = path ? ShownPath(path) : std::string("a file");
  if (length <= 0) {
    Complain(shown,
             "cannot be opened just now (another node's sharing mode keeps it, or a passing "
             "failure); waiting, trying for about a minute");
    return;
  }
  Complain(shown,
           WhatIsLocked(path ? path : "", offset, length) + "; waiting, trying for about a minute");
}

// The handler VxErrorRoutine pointed at before ours: the library's default, or a program's own.
void (*gPreviousErrorRoutine)(const char* format, ...) = nullptr;

// The library's fatal error: the reason on standard error, then the handler that was there before,
// which (the library's default) writes the library's own text to standard output, where the
// board's programs read it, and ends the process with exit code 1.
void ReportUnopenable(const char* format, ...) {
  const int error = errno;
  va_list values;
  va_start(values, format);
  if (std::strcmp(format, "Unable to open: %s") == 0) {
    const char* path = va_arg(values, const char*);
    va_end(values);
    ComplainOfLastFailure(path);
    std::fflush(stderr);
    // The board's words as they are, the path in them escaped: node 1's path comes from a board
    // file, and any member of the group names the files in the board's directories.
    const std::string shown = Escaped(path);
    errno = error;
    gPreviousErrorRoutine(format, shown.c_str());
    return;
  }
  char message[1024];
  std::vsnprintf(message, sizeof message, format, values);
  va_end(values);
  const std::string shown = Escaped(message);
  errno = error;
  gPreviousErrorRoutine("%s", shown.c_str());
}

}  // namespace

std::string WhatIsLocked(const std::string& path, LONG offset, LONG length) {
  const long long record = RecordBytesOf(path);
  const long long start = offset, end = static_cast<long long>(offset) + length;
  const char* const by = " locked by another node";
  if (record > 0 && length == record && start % record == 0) {
    return "record " + std::to_string(start / record + 1) + " is" + by;
  }
  const long long size = vx::DescribePath(path.c_str()).size;
  // A whole-file lock, as a text file or a file copied whole is taken.
  if (start == 0 && end >= size) return std::string("the whole file is") + by;
  if (record > 0 && length % record == 0 && start % record == 0) {
    return "records " + std::to_string(start / record + 1) + " to " + std::to_string(end / record) +
           " are" + by;
  }
  return "bytes " + std::to_string(start) + " to " + std::to_string(end - 1) + " are" + by;
}

void SetProgramName(const char* name) {
  gProgram = name;
}

const char* ProgramName() {
  return gProgram;
}

void Say(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", gProgram, Escaped(text).c_str());
}

void Complain(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "%s: %s: %s\n", gProgram, Escaped(ShownPath(path)).c_str(),
               Escaped(reason).c_str());
}

Told TellLastFailure(const std::string& fallback, size_t recordBytes) {
  const vx::Failure& failure = vx::LastFailure();
  if (failure.kind == vx::FailureKind::kNone) {
    // Nothing recorded: the path as it is now is all there is to go by.
    const vx::PathReport report = vx::DescribePath(fallback.c_str());
    return {Absolute(report.hostPath), report.problem.empty() ? "cannot be used" : report.problem};
  }
  Told told;
  told.path = Absolute(failure.path.empty() ? ShownPath(fallback) : failure.path);
  switch (failure.kind) {
    case vx::FailureKind::kNoRecord:
      if (recordBytes > 0) {
        told.reason = "holds no whole record of " + std::to_string(recordBytes) + " bytes";
      } else {
        told.reason = vx::FailureReason(failure);
      }
      return told;
    case vx::FailureKind::kBusy:
      told.reason = (recordBytes > 0 && failure.length == static_cast<int64_t>(recordBytes)
                         ? "record " + std::to_string(failure.offset / failure.length + 1)
                         : std::string("the file")) +
                    " stayed locked by another node through every attempt";
      return told;
    default:
      break;
  }
  const std::string& named = failure.path.empty() ? fallback : failure.path;
  // The library's own words, where its errno alone would mislead.
  if (!failure.reason.empty()) {
    told.reason = failure.reason;
    return told;
  }
  if (failure.error == ENOENT || failure.error == ENOTDIR) {
    // The system says only that something is missing (or not a directory); say which part, as far
    // as it exists. A part that exists but is a file, not a directory, is what is wrong then.
    for (size_t slash = told.path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = told.path.rfind('/', slash - 1)) {
      const vx::PathReport part = vx::DescribePath(told.path.substr(0, slash).c_str());
      if (!part.exists) continue;
      if (!part.directory) {
        told.reason = Absolute(part.hostPath) + " is not a directory";
        return told;
      }
      break;
    }
    const vx::PathReport report = vx::DescribePath(named.c_str());
    if (!report.exists && !report.problem.empty()) {
      told.reason = report.problem;
      return told;
    }
  }
  if (failure.error != ENOENT && failure.error != ENOTDIR) {
    // A FIFO, a device or a directory where a data file belongs: the system's EINVAL or EISDIR
    // says less than what it is.
    const vx::PathReport report = vx::DescribePath(named.c_str());
    if (report.exists && !report.regular) {
      told.reason = report.problem;
      return told;
    }
  }
  if (failure.error == ENAMETOOLONG && named.size() > VX_MAX_PATH) {
    told.path = ShownPath(named);
    told.reason = std::to_string(named.size()) +
                  " characters, where the board's paths have at most " +
                  std::to_string(VX_MAX_PATH);
    return told;
  }
  told.reason = vx::FailureReason(failure);
  return told;
}

void ComplainOfLastFailure(const std::string& fallback, size_t recordBytes) {
  const Told told = TellLastFailure(fallback, recordBytes);
  std::fprintf(stderr, "%s: %s: %s\n", gProgram, Escaped(told.path).c_str(),
               Escaped(told.reason).c_str());
}

void ComplainAbout(const std::string& path, int error) {
  const vx::PathReport report = vx::DescribePath(path.c_str());
  std::string reason = report.problem;
  if (reason.empty()) reason = error != 0 ? std::strerror(error) : "cannot be used";
  std::fprintf(stderr, "%s: %s: %s\n", gProgram, Escaped(Absolute(report.hostPath)).c_str(),
               Escaped(reason).c_str());
}

std::string ShownPath(const std::string& path) {
  return Absolute(vx::DescribePath(path.c_str()).hostPath);
}

std::string Shown(const std::string& path) {
  return Escaped(ShownPath(path));
}

namespace {

void SayActingAs(const char* text) {
  Say(text);
}

// The directory that `path` names when it is there, else the nearest one above it that is: the
// one whose owner could make it (or put a file in its place).
std::string NearestExisting(std::string path) {
  while (!path.empty() && !vx::DescribePath(path.c_str()).directory) {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    const size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) {
      // A drive's own directory ("C:"), or the working directory.
      path = path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) + "\\" : ".";
      break;
    }
    path.erase(cut + 1);
  }
  return path.empty() ? "." : path;
}

}  // namespace

bool ActAsBoardOwner(const std::string& nodeDirectory) {
  VxActingAsRoutine = SayActingAs;
  if (nodeDirectory.empty()) return true;  // refused later for being empty
  const std::string directory = NearestExisting(nodeDirectory);
  vx::ClearLastFailure();
  if (VxActAsBoardOwner(directory.c_str())) return true;
  ComplainOfLastFailure(directory);
  return false;
}

void InstallLibraryMessages() {
  VxActingAsRoutine = SayActingAs;
  VxWaitRoutine = TellOfWait;
  if (VxErrorRoutine != ReportUnopenable) {
    gPreviousErrorRoutine = VxErrorRoutine;
    VxErrorRoutine = ReportUnopenable;
  }
}

}  // namespace vxtools
