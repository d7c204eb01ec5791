// The commands' own messages.
#include "messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vxtools {
namespace {

const char* gProgram = "vxapi";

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

void TellOfWait(const char* path, LONG offset, LONG length) {
  const std::string shown = path ? ShownPath(path) : std::string("a file");
  if (length <= 0) {
    Complain(shown,
             "cannot be opened just now (another node's sharing mode keeps it, or a passing "
             "failure); waiting, trying for about a minute");
    return;
  }
  std::string what;
  if (offset % length == 0) {
    what = "record " + std::to_string(offset / length + 1);
  } else {
    what = "bytes " + std::to_string(offset) + " to " + std::to_string(offset + length - 1);
  }
  Complain(shown, what + " is locked by another node; waiting, trying for about a minute");
}

// The library's fatal error: its text on standard output exactly as the default handler writes it
// (the board's programs read it there), the reason on standard error, then exit code 1 through the
// normal exit path.
void ReportUnopenable(const char* format, ...) {
  const int error = errno;
  char message[1024];
  va_list values;
  va_start(values, format);
  std::vsnprintf(message, sizeof message, format, values);
  va_end(values);
  std::fputs(message, stdout);
  std::fflush(stdout);
  if (std::strcmp(format, "Unable to open: %s") == 0) {
    va_start(values, format);
    const char* path = va_arg(values, const char*);
    va_end(values);
    // On a terminal the reason starts a line of its own: the message above ends without one.
    if (isatty(1) && isatty(2)) std::fputc('\n', stderr);
    ComplainAbout(path, error);
  }
  std::exit(1);
}

}  // namespace

void SetProgramName(const char* name) {
  gProgram = name;
}

const char* ProgramName() {
  return gProgram;
}

void Say(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", gProgram, text.c_str());
}

void Complain(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "%s: %s: %s\n", gProgram, ShownPath(path).c_str(), reason.c_str());
}

void ComplainAbout(const std::string& path, int error) {
  const vx::PathReport report = vx::DescribePath(path.c_str());
  std::string reason = report.problem;
  if (reason.empty()) reason = error != 0 ? std::strerror(error) : "cannot be used";
  std::fprintf(stderr, "%s: %s: %s\n", gProgram, Absolute(report.hostPath).c_str(), reason.c_str());
}

std::string ShownPath(const std::string& path) {
  return Absolute(vx::DescribePath(path.c_str()).hostPath);
}

void InstallLibraryMessages() {
  VxWaitRoutine = TellOfWait;
  VxErrorRoutine = ReportUnopenable;
}

}  // namespace vxtools
