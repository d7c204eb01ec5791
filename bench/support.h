// Shared pieces of the benchmarks: the scratch directory, sizes from the environment, a count of
// the system calls the platform layer makes, paired timing of the library against its baseline,
// and timing of whole processes.
#ifndef VXAPI_BENCH_SUPPORT_H_
#define VXAPI_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vxbench {

// A size from the environment variable `name`, or `fallback` when it is unset or not a number.
long EnvSize(const char* name, long fallback);

// The scratch directory of this run, made on first use under $VXBENCH_TMP (default /tmp) as
// vxbench-XXXXXX, and removed with everything in it when the program ends.
const std::string& Scratch();
// A fresh, empty subdirectory of the scratch directory.
std::string FreshDirectory(const std::string& name);
void RemoveTree(const std::string& path);

// Makes `path` a file of `bytes` zero bytes (a sparse one: only its length is set), or one holding
// the given contents.
void WriteZeros(const std::string& path, uint64_t bytes);
void WriteBytes(const std::string& path, const void* data, size_t size);

// Sets up the library's globals for a board whose node 1 lives in `directory` (a host path): both
// main directories point at it, IsShare is 1, VxSleepRoutine is the library's own (real sleeps).
void UseBoard(const std::string& directory);
// Closes every global object and every stream the library opened.
void CloseEverything();

// Counts the calls the platform layer makes to the OS while it lives, by wrapping the entries of
// the system-call table; the table is put back as it was on destruction. Locks are the fcntl
// calls that set a byte-range lock below the sharing markers, unlocks those that release one.
struct SyscallCounts {
  long pread = 0;
  long preadBytes = 0;
  long pwrite = 0;
  long locks = 0;
  long unlocks = 0;
  long otherFcntl = 0;  // sharing-marker claims and probes, F_GETFL
  long fstat = 0;
  long lseek = 0;  // the size of a file the library opened
  long links = 0;  // whether the file a transfer locked still has a name
  long stat = 0;
  long open = 0;
  long close = 0;
  long opendir = 0;
  long readdir = 0;
  long Total() const;
};
class CountSyscalls {
 public:
  CountSyscalls();
  ~CountSyscalls();
  CountSyscalls(const CountSyscalls&) = delete;
  CountSyscalls& operator=(const CountSyscalls&) = delete;
  const SyscallCounts& Counts() const;
  void Reset();
};

// Times how long each byte-range lock of `length` bytes (of any length when 0) below the sharing
// markers is held, from the return of the fcntl that took it to the fcntl that releases it, and
// which system calls ran meanwhile.
class TimeHolds {
 public:
  explicit TimeHolds(long long length = 0);
  ~TimeHolds();
  TimeHolds(const TimeHolds&) = delete;
  TimeHolds& operator=(const TimeHolds&) = delete;
  const std::vector<double>& HoldNanoseconds() const;
  // System calls made while a lock was held, by name, summed over all holds.
  const SyscallCounts& Inside() const;
};

// The median and maximum of a set of samples.
double Median(std::vector<double> samples);
double Maximum(const std::vector<double>& samples);

double NowNanoseconds();

// Runs `library` and `baseline` for `rounds` rounds of `operations` calls each, alternating which
// goes first, and reports per operation: lib_ns and base_ns (medians over the rounds), ratio
// (lib_ns / base_ns), and as the benchmark's time the library's median. The benchmark must be
// registered with UseManualTime() and Iterations(1).
void Paired(benchmark::State& state, long rounds, long operations,
            const std::function<void()>& library, const std::function<void()>& baseline);

// Starts `argv` (argv[0] a path) with standard output and error on /dev/null and waits for it;
// the wall-clock nanoseconds from the start to the exit, or -1 when it did not exit with 0.
double RunProcess(const std::vector<std::string>& argv);

// The same with standard output into the file `output`: the wall-clock nanoseconds, or -1 when it
// did not start or exited with a code above `mostCode` (a check that found problems exits 1).
double RunProcessTo(const std::vector<std::string>& argv, const std::string& output, int mostCode);

// Runs a command against its floor program for `rounds` rounds, alternating which of the two goes
// first: `run(floor)` times one run of the command (false) or of the floor (true), -1 when it
// failed; `same()`, after both ran, tells whether they wrote or printed the same. Reports ours_ms,
// floor_ms (medians), their maxima, ratio, and same (1 when every round's outputs agreed). The
// benchmark must be registered with UseManualTime() and Iterations(1).
void AgainstFloor(benchmark::State& state, long rounds, const std::function<double(bool)>& run,
                  const std::function<bool()>& same);

// The whole contents of a file, empty when it cannot be read.
std::string Contents(const std::string& path);

// Paths of the project's commands, fixed at build time.
const char* UlratioPath();
const char* VxboardPath();

}  // namespace vxbench

#endif  // VXAPI_BENCH_SUPPORT_H_
