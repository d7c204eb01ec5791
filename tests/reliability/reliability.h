// Support for the reliability suite: memory shared by the processes of a scenario, the wait of
// nodes that contend for real, nodes held in a child process, lock probes and the figures each
// scenario reports.
//
// Every scenario runs twice: a quick form in the normal test run, and a full-size form whose test
// names start with "Stress" and which CTest labels "stress".
#ifndef VXAPI_TESTS_RELIABILITY_RELIABILITY_H_
#define VXAPI_TESTS_RELIABILITY_RELIABILITY_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "support/board.h"

namespace vxrel {

// The full-size runs are for the normal build: under the sanitizers they would take far longer
// and find nothing the quick runs do not.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#define VXREL_SKIP_UNDER_SANITIZER() \
  if (::vxrel::kSanitized) GTEST_SKIP() << "full-size runs are made on the normal build only"

// An array of T in memory that every child forked after its construction shares with the parent.
// T must be usable across processes once constructed (plain data, lock-free atomics).
void* MapSharedBytes(size_t bytes);
void UnmapSharedBytes(void* memory, size_t bytes);
template <typename T>
class Shared {
 public:
  explicit Shared(size_t count = 1) : count_(count) {
    items_ = static_cast<T*>(MapSharedBytes(sizeof(T) * count));
    for (size_t i = 0; i < count; ++i) new (&items_[i]) T();
  }
  ~Shared() { UnmapSharedBytes(items_, sizeof(T) * count_); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T& operator[](size_t i) { return items_[i]; }
  T* operator->() { return items_; }
  T& operator*() { return *items_; }
  size_t size() const { return count_; }

 private:
  size_t count_;
  T* items_;
};

// What one process saw of its waits, gathered in shared memory by the parent.
struct WaitFigures {
  std::atomic<long> operations{0};
  std::atomic<long> sleeps{0};       // VxSleepRoutine calls
  std::atomic<long> longestWait{0};  // most sleeps within one operation
  std::atomic<long> refused{0};      // operations that reported they could not get their lock
};

// For a child that contends with other processes for real: VxSleepRoutine becomes a real sleep
// of about a millisecond (instead of a second), and the sleeps are counted per operation.
void ContendForReal();
// Brackets one library operation: the sleeps between the two calls count as one wait.
void BeginOperation();
void EndOperation(WaitFigures& figures);
// Adds this process's figures to a shared total.
void MergeInto(WaitFigures& total, const WaitFigures& mine);

// A child process that runs `setUp`, reports whether it succeeded, and then waits until it is
// released or killed. Whatever it holds (streams, locks) stays held while it waits.
class HeldChild {
 public:
  explicit HeldChild(const std::function<bool()>& setUp);
  ~HeldChild();
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  // True when the child got through `setUp` and waits.
  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  // Lets the child end normally, and reaps it; its exit code, -1 if it did not exit.
  int Release();
  // Ends the child with SIGKILL, and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  bool ready_ = false;
};

// Called by a HeldChild's setUp at the moment it wants to be killed (from inside a library call):
// reports readiness to the parent and waits for good.
[[noreturn]] void SignalReadyAndWait();

// A program started with pipes on its standard input and output.
struct Program {
  pid_t pid = -1;
  int input = -1;   // write end: the program's standard input
  int output = -1;  // read end: the program's standard output
};
Program StartProgram(const std::string& path, const std::vector<std::string>& arguments);
// Reads one line (without its LF) from the program's output; empty at end of file.
std::string ReadLine(int fd);
void WriteLine(int fd, const std::string& line);
// Closes the program's input, reads what is left of its output, and reaps it; its exit code, -1 if
// it did not exit normally.
int FinishProgram(Program& program);

// A lock that anybody holds on the file, anywhere from byte 0 up to the largest offset (the
// sharing markers included), seen from a fresh open of the caller's: the first one found, as
// "write 0+4096" or "read 4611686018427387905+1"; "" when there is none.
std::string LockLeftOn(const std::string& hostPath);

// Prints the figures of a scenario to standard output in one line, and records them as test
// properties, for docs/reliability.md and scripts/reliability.sh.
void Report(const std::string& scenario,
            std::initializer_list<std::pair<const char*, long long>> figures);

// A small, fast random number generator for picking records and moments.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // 0 .. bound - 1.
  uint64_t Below(uint64_t bound) { return Next() % bound; }

 private:
  uint64_t state_;
};

// Microseconds on the monotonic clock.
int64_t NowMicroseconds();

}  // namespace vxrel

#endif  // VXAPI_TESTS_RELIABILITY_RELIABILITY_H_
