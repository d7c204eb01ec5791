/*
 * Gives the fuzz targets their scratch files and a known library state. The scratch directory and
 * the board inside it are each made on first use and then kept, while ResetLibrary can run again
 * for every input. It empties the node directories, so a target sets them after the call.
 */
#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>

#include "datafileset.h"
#include "streams.h"

namespace vxfuzz {
namespace {

// Longer messages are cut to 1023 characters. The throw leaves through the library's frames to the
// target's catch.
void ThrowingErrorRoutine(const char* format, ...) {
  char message[1024];
  va_list values;
  va_start(values, format);
  std::vsnprintf(message, sizeof message, format, values);
  va_end(values);
  throw FatalError{message};
}

std::string* gScratch = nullptr;

void RemoveScratch() {
  // With an error code remove_all reports failure instead of throwing, which would terminate the
  // process inside an exit handler.
  std::error_code ignored;
  std::filesystem::remove_all(*gScratch, ignored);
}

void NoSleep(unsigned) {
  Fail("the library waited: nothing else holds a lock on the fuzzer's files");
}

}  // namespace

std::string ScratchDirectory() {
  static const std::string directory = [] {
    const char* base = std::getenv("TMPDIR");
    std::string root = base && *base ? base : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = root + "/vxfuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
    // Gone again when the fuzzer ends normally; kept after a finding, beside its input.
    gScratch = new std::string(pattern);  // never destroyed: used at exit
    std::atexit(RemoveScratch);
    return pattern;
  }();
  return directory;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  // Buffered bytes may reach the disk only at fclose, so its result counts too.
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    Fail("writing a scratch file");
  }
}

std::string ReadFile(const std::string& path, bool* exists) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (exists) *exists = file != nullptr;
  if (file == nullptr) return "";
  std::string bytes;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  std::fclose(file);
  return bytes;
}

void RemoveFile(const std::string& path) {
  unlink(path.c_str());
}

void ResetLibrary() {
  vx::detail::CloseGlobalObjects();
  vx::detail::CloseAllStreams();
  VxNodesMainDirectory[0] = '\0';
  VxNode1sMainDirectory[0] = '\0';
  VxNumberOfMessageAreas = 0;
  VxNumberOfFileAreas = 0;
  IsShare = 1;
  VxErrorRoutine = ThrowingErrorRoutine;
  VxSleepRoutine = NoSleep;
}

const std::string& BoardDirectory() {
  static const std::string directory = [] {
    std::string board = ScratchDirectory() + "/board";
    // The empty suffix comes first: it makes the board itself, which the other two need as parent.
    for (const char* sub : {"", "/MWORK", "/NWORK"}) {
      if (mkdir((board + sub).c_str(), 0777) != 0) Fail("making the board's directories");
    }
    setenv("VX_DRIVE_F", board.c_str(), 1);
    return board;
  }();
  return directory;
}

}  // namespace vxfuzz
