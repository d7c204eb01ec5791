// Test support: a scratch board on disk, a sleep that only counts, and real child processes.
#ifndef VXAPI_TESTS_SUPPORT_BOARD_H_
#define VXAPI_TESTS_SUPPORT_BOARD_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "vxapi.h"

namespace vxtest {

// Sleeps requested through VxSleepRoutine while a BoardTest runs; none of them waits.
extern int gSleeps;
extern unsigned gSleptMilliseconds;

// A fresh board in a temporary directory for each test: node 1's main directory with its MWORK
// and NWORK directories, VxNodesMainDirectory and VxNode1sMainDirectory pointing at it (with a
// trailing backslash), IsShare 1, VxSleepRoutine counting instead of sleeping, and no pauses
// between the requests of a lock attempt. Every global
// object and library stream is closed again afterwards, and the directory removed.
// The whole of a host file's bytes; empty when it cannot be read.
std::string ReadHostFile(const std::string& path);

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The host path of a file or directory relative to the board's directory ("MWORK/USERS.DAT").
  std::string HostPath(const std::string& relative) const;
  // The board's directory in DOS form as the library is given it, joined with `relative`.
  std::string BoardPath(const std::string& relative) const;

  void WriteFile(const std::string& relative, const std::string& bytes) const;
  std::string ReadFile(const std::string& relative) const;
  bool FileExists(const std::string& relative) const;

  std::string root_;  // host directory of the board, no trailing slash
};

// Runs `body(i)` for i = 0 .. count - 1, each in a child process of its own, all at once; true
// when every child ended with exit code 0. A child's test failures make its exit code 1.
bool RunChildren(int count, const std::function<bool(int index)>& body);

// Runs a program with arguments and returns its exit code (-1 if it did not exit normally);
// standard output and error go to `output` when it is not null.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output = nullptr, const std::vector<std::string>& environment = {});

// RunProgram with standard output and standard error apart.
int RunProgramApart(const std::string& program, const std::vector<std::string>& arguments,
                    std::string* output, std::string* errors,
                    const std::vector<std::string>& environment = {});

// Runs `body` in a child process that then ends through the normal exit path (std::exit with
// the body's result), so the library's exit hook and the finalisation of the global objects run.
// Returns the exit code (-1 if the child did not exit normally); what the child wrote to standard
// output and error goes to `output` when it is not null.
int RunInChild(const std::function<int()>& body, std::string* output = nullptr);
// RunInChild with standard output and standard error apart.
int RunInChildApart(const std::function<int()>& body, std::string* output, std::string* errors);

// For a child process that contends with others for real: between two lock attempts it waits,
// with a blocking request, for the range whose lock was just refused, instead of sleeping. On a
// loaded machine a node that sleeps a fixed short time can use up its attempts while the holder is
// not even running; this one waits exactly as long as the holder holds, and its next attempt
// succeeds.
void WaitForRefusedLocks();

// Makes every read of this process give the other processes a chance to run before it returns:
// a node that is slow between reading a record and writing it back, so that an update made
// without holding the record would be overtaken.
void SlowDownReads();

// Holds each of `nodes` child processes at Wait() until all of them have arrived, so that their
// updates really overlap. Build it in the parent before the children start.
class StartingLine {
 public:
  explicit StartingLine(int nodes);
  ~StartingLine();
  StartingLine(const StartingLine&) = delete;
  StartingLine& operator=(const StartingLine&) = delete;
  bool Ready() const { return ready_ != nullptr; }
  void Wait();

 private:
  int nodes_;
  std::atomic<int>* ready_ = nullptr;
};

// Another node's lock over bytes of a file, held through an open of its own until Release() or
// the end of the scope.
class OtherNodesLock {
 public:
  OtherNodesLock(const std::string& path, int64_t start, int64_t length);
  ~OtherNodesLock() { Release(); }
  OtherNodesLock(const OtherNodesLock&) = delete;
  OtherNodesLock& operator=(const OtherNodesLock&) = delete;
  void Release();

 private:
  vx::platform::OpenFile file_;
  int64_t start_;
  int64_t length_;
};

// Closes every global object and every stream the library opened.
void CloseEverything();

}  // namespace vxtest

#endif  // VXAPI_TESTS_SUPPORT_BOARD_H_
