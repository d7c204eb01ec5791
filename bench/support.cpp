/*
 * Swaps the platform layer's table of system calls for counting wrappers, and gives the benchmarks
 * scratch files, a board to work on, timing, statistics and child processes. CountSyscalls and
 * TimeHolds share one Seam: the first of them to be built saves the table and installs the
 * wrappers, and the last to go puts the table back. A wrapper counts its call and passes it to the
 * saved entry, and the fcntl wrapper also marks where a timed record hold begins and ends. Paired
 * and AgainstFloor run two contenders in alternating order and report medians.
 */
#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "datafileset.h"
#include "platform/platform.h"
#include "platform/syscalls.h"
#include "streams.h"
#include "vxapi.h"

extern char** environ;

namespace vxbench {
namespace {

using vx::platform::Os;
using vx::platform::Syscalls;

constexpr long long kMarkers = 1LL << 62;  // the platform's sharing markers start here

// One instance serves the whole process, without locking, so the measured calls must come from one
// thread. It has room for one CountSyscalls and one TimeHolds at a time; the two may overlap.
struct Seam {
  Syscalls saved{};
  int users = 0;
  SyscallCounts* counts = nullptr;  // set while a CountSyscalls lives
  // Hold timing, set while a TimeHolds lives.
  bool timing = false;
  long long timedLength = 0;  // 0: every length
  bool holding = false;
  double heldSince = 0;
  std::vector<double> holds;
  // Calls made during holds, summed over all holds of the current TimeHolds; callers divide by
  // their own number of operations.
  SyscallCounts inside;
};

Seam& TheSeam() {
  static Seam* seam = new Seam;  // never destroyed: library streams may close at exit
  return *seam;
}

// Where a call is counted: the open CountSyscalls and, inside a timed hold, the hold's counts.
template <typename Bump>
void Count(Bump bump) {
  Seam& seam = TheSeam();
  if (seam.counts) bump(*seam.counts);
  if (seam.timing && seam.holding) bump(seam.inside);
}

// Counted after the call because the byte count needs its result. A failed read or one at the end
// of the file still counts as a call but adds no bytes.
long long CountedPread(int fd, void* buffer, unsigned long long count, long long offset) {
  long long got = TheSeam().saved.pread(fd, buffer, count, offset);
  Count([&](SyscallCounts& c) {
    ++c.pread;
    c.preadBytes += got > 0 ? got : 0;
  });
  return got;
}
long long CountedPwrite(int fd, const void* buffer, unsigned long long count, long long offset) {
  Count([](SyscallCounts& c) { ++c.pwrite; });
  return TheSeam().saved.pwrite(fd, buffer, count, offset);
}
// A hold runs from just after a successful lock to just before its unlock, so neither fcntl falls
// inside it. Lock, pread, pwrite, unlock gives one hold with one pread and one pwrite inside.
int CountedFcntl(int fd, int command, void* argument) {
  Seam& seam = TheSeam();
  const bool setLock = command == F_OFD_SETLK || command == F_SETLK;
  const auto* lock = static_cast<const struct flock*>(argument);
  // The argument is read as a struct flock only for the lock commands; for other commands it need
  // not point to one.
  const bool ranged = setLock && lock->l_start < kMarkers;
  const bool unlock = ranged && lock->l_type == F_UNLCK;
  // An unlock of another length leaves the timed hold running. Clearing the flag before the count
  // below keeps the unlock out of the hold's own calls.
  if (unlock && seam.timing && seam.holding &&
      (seam.timedLength == 0 || lock->l_len == seam.timedLength)) {
    seam.holds.push_back(NowNanoseconds() - seam.heldSince);
    seam.holding = false;
  }
  Count([&](SyscallCounts& c) {
    if (!ranged) {
      ++c.otherFcntl;
    } else if (unlock) {
      ++c.unlocks;
    } else {
      ++c.locks;
    }
  });
  int result = seam.saved.fcntl(fd, command, argument);
  // A refused lock has been counted as a lock call but starts no hold, so waiting for a record is
  // not part of the hold time.
  if (ranged && !unlock && result == 0 && seam.timing &&
      (seam.timedLength == 0 || lock->l_len == seam.timedLength)) {
    seam.holding = true;
    seam.heldSince = NowNanoseconds();
  }
  return result;
}
int CountedFstat(int fd, void* status) {
  Count([](SyscallCounts& c) { ++c.fstat; });
  return TheSeam().saved.fstat(fd, status);
}
long long CountedLseek(int fd, long long offset, int whence) {
  Count([](SyscallCounts& c) { ++c.lseek; });
  return TheSeam().saved.lseek(fd, offset, whence);
}
long long CountedLinks(int fd) {
  Count([](SyscallCounts& c) { ++c.links; });
  return TheSeam().saved.links(fd);
}
int CountedStat(const char* path, void* status) {
  Count([](SyscallCounts& c) { ++c.stat; });
  return TheSeam().saved.stat(path, status);
}
int CountedOpen(int directory, const char* path, int flags, unsigned mode) {
  Count([](SyscallCounts& c) { ++c.open; });
  return TheSeam().saved.open(directory, path, flags, mode);
}
int CountedClose(int fd) {
  Count([](SyscallCounts& c) { ++c.close; });
  return TheSeam().saved.close(fd);
}
void* CountedOpendir(const char* path) {
  Count([](SyscallCounts& c) { ++c.opendir; });
  return TheSeam().saved.opendir(path);
}
const char* CountedReaddir(void* directory) {
  Count([](SyscallCounts& c) { ++c.readdir; });
  return TheSeam().saved.readdir(directory);
}

void Install() {
  Seam& seam = TheSeam();
  if (seam.users++ > 0) return;
  // Only the first user may save the table: a second save would store the wrappers themselves, and
  // they would then call themselves without end. An entry replaced beforehand, such as links, is
  // saved too and keeps being used.
  seam.saved = Os();
  Syscalls& os = Os();
  os.pread = CountedPread;
  os.pwrite = CountedPwrite;
  os.fcntl = CountedFcntl;
  os.fstat = CountedFstat;
  os.lseek = CountedLseek;
  os.links = CountedLinks;
  os.stat = CountedStat;
  os.open = CountedOpen;
  os.close = CountedClose;
  os.opendir = CountedOpendir;
  os.readdir = CountedReaddir;
}

void Uninstall() {
  Seam& seam = TheSeam();
  // The whole table is restored, so an entry changed while the wrappers were installed is lost
  // here.
  if (--seam.users == 0) Os() = seam.saved;
}

// The library's own sleep, as it is before anything replaces it: with it, a refused record lock
// is waited for in the kernel.
void (*const kLibrarySleep)(unsigned) = VxSleepRoutine;

std::string gScratch;

// Runs at normal exit. A forked child that leaves with _exit skips it and so does not delete its
// parent's directory.
void RemoveScratch() {
  if (!gScratch.empty()) RemoveTree(gScratch);
}

}  // namespace

// Accepts a positive decimal number and nothing after it: "64" gives 64, while "64k", "0" and "-3"
// give the fallback.
long EnvSize(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (*end == '\0' && value > 0) ? value : fallback;
}

const std::string& Scratch() {
  if (gScratch.empty()) {
    const char* base = std::getenv("VXBENCH_TMP");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vxbench-XXXXXX";
    // mkdtemp writes the unique name over the six X's in the string's own buffer, and creates the
    // directory.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("vxbench: scratch directory");
      std::exit(1);
    }
    gScratch = pattern;
    std::atexit(RemoveScratch);
  }
  return gScratch;
}

// Leftovers of an earlier run are removed first. The name may have several parts, as in
// "open-case/node1"; only the last directory is emptied.
std::string FreshDirectory(const std::string& name) {
  std::string path = Scratch() + "/" + name;
  RemoveTree(path);
  std::filesystem::create_directories(path);
  return path;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Growing the emptied file with ftruncate makes it read as zeros without writing them. A failure
// is printed, and the caller carries on.
void WriteZeros(const std::string& path, uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

void WriteBytes(const std::string& path, const void* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const char* at = static_cast<const char*>(data);
  // write may take only part of the data, so the loop continues from where it stopped; bytes left
  // over afterwards mean failure.
  while (fd >= 0 && size > 0) {
    ssize_t put = ::write(fd, at, size);
    if (put <= 0) break;
    at += put;
    size -= static_cast<size_t>(put);
  }
  if (fd < 0 || size != 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

// Makes one directory both the current node's and node 1's, with a backslash at the end, and
// undoes any earlier replacement of the sleep routine.
void UseBoard(const std::string& directory) {
  std::filesystem::create_directories(directory + "/MWORK");
  std::filesystem::create_directories(directory + "/NWORK");
  const std::string dos = directory + "\\";
  std::snprintf(VxNodesMainDirectory, sizeof VxNodesMainDirectory, "%s", dos.c_str());
  std::snprintf(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory, "%s", dos.c_str());
  VxCheckForShareExe();
  VxSleepRoutine = kLibrarySleep;
}

// Benchmarks that open the library's global files call this before they remove the directory.
void CloseEverything() {
  vx::detail::CloseGlobalObjects();
  vx::detail::CloseAllStreams();
}

// preadBytes is left out because it counts bytes, not calls.
long SyscallCounts::Total() const {
  return pread + pwrite + locks + unlocks + otherFcntl + fstat + lseek + links + stat + open +
         close + opendir + readdir;
}

CountSyscalls::CountSyscalls() {
  Install();
  TheSeam().counts = new SyscallCounts;
}
CountSyscalls::~CountSyscalls() {
  delete TheSeam().counts;
  TheSeam().counts = nullptr;
  Uninstall();
}
// The reference is valid only while this object lives; the destructor frees the counts.
const SyscallCounts& CountSyscalls::Counts() const {
  return *TheSeam().counts;
}
// Clears the counts in place, so references already handed out stay valid.
void CountSyscalls::Reset() {
  *TheSeam().counts = SyscallCounts{};
}

// The Seam outlives every TimeHolds, so the results of the previous one are cleared here.
TimeHolds::TimeHolds(long long length) {
  Install();
  Seam& seam = TheSeam();
  seam.timing = true;
  seam.timedLength = length;
  seam.holding = false;
  seam.holds.clear();
  seam.inside = SyscallCounts{};
}
// A hold still open now is not recorded, since only a matching unlock adds a sample.
TimeHolds::~TimeHolds() {
  TheSeam().timing = false;
  Uninstall();
}
const std::vector<double>& TimeHolds::HoldNanoseconds() const {
  return TheSeam().holds;
}
const SyscallCounts& TimeHolds::Inside() const {
  return TheSeam().inside;
}

// Takes a copy because nth_element reorders it. For 40, 10, 30, 20 the upper middle is 30, the
// largest value before it is 20, and the result is 25.
double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const size_t middle = samples.size() / 2;
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(middle), samples.end());
  double upper = samples[middle];
  if (samples.size() % 2 == 1) return upper;
  double lower = *std::max_element(samples.begin(), samples.begin() + static_cast<long>(middle));
  return (lower + upper) / 2;
}

double Maximum(const std::vector<double>& samples) {
  return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

// The monotonic clock is not moved by changes to the system time; only differences between
// readings mean anything.
double NowNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// A sample is the mean time of one call over a round, and the result is the median of those. The
// benchmark must be registered with UseManualTime for the reported time to be used.
void Paired(benchmark::State& state, long rounds, long operations,
            const std::function<void()>& library, const std::function<void()>& baseline) {
  std::vector<double> lib;
  std::vector<double> base;
  auto timeOne = [operations](const std::function<void()>& body) {
    const double start = NowNanoseconds();
    for (long i = 0; i < operations; ++i) body();
    return (NowNanoseconds() - start) / static_cast<double>(operations);
  };
  for (auto _ : state) {
    // One untimed round each first, so that both start from warm caches.
    library();
    baseline();
    for (long round = 0; round < rounds; ++round) {
      // Taking turns at going first spreads drift over both sides: with 15 rounds the library
      // starts 8 and the baseline 7.
      if (round % 2 == 0) {
        lib.push_back(timeOne(library));
        base.push_back(timeOne(baseline));
      } else {
        base.push_back(timeOne(baseline));
        lib.push_back(timeOne(library));
      }
    }
    state.SetIterationTime(Median(lib) * 1e-9);
  }
  const double libNs = Median(lib);
  const double baseNs = Median(base);
  state.counters["lib_ns"] = libNs;
  state.counters["base_ns"] = baseNs;
  state.counters["ratio"] = baseNs > 0 ? libNs / baseNs : 0;
}

// Returns nanoseconds from spawn to exit, or -1 if the start or wait failed, a signal ended the
// process, or its exit code was above mostCode. The first argument must be a path, as posix_spawn
// does not search PATH.
double RunProcessTo(const std::vector<std::string>& argv, const std::string& output, int mostCode) {
  std::vector<char*> arguments;
  // The pointers borrow from argv; the cast only satisfies the signature of posix_spawn.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double start = NowNanoseconds();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const double elapsed = NowNanoseconds() - start;
  return (WIFEXITED(status) && WEXITSTATUS(status) <= mostCode) ? elapsed : -1;
}

double RunProcess(const std::vector<std::string>& argv) {
  return RunProcessTo(argv, "/dev/null", 0);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// run(true) times the floor and run(false) the other contender, in nanoseconds, negative on
// failure. same is asked after both have run in a round.
void AgainstFloor(benchmark::State& state, long rounds, const std::function<double(bool)>& run,
                  const std::function<bool()>& same) {
  std::vector<double> ours, floor;
  bool alike = true;
  for (auto _ : state) {
    for (long round = 0; round < rounds; ++round) {
      // The loop value says which contender runs now: round 0 gives false, true, so the floor
      // comes second; round 1 gives true, false.
      for (const bool floorFirst : {round % 2 == 1, round % 2 == 0}) {
        const double elapsed = run(floorFirst);
        if (elapsed < 0) {
          state.SkipWithError(floorFirst ? "the floor failed" : "vxboard failed");
          return;
        }
        (floorFirst ? floor : ours).push_back(elapsed);
      }
      // After the first mismatch same is not called again, and the counter stays 0.
      alike = alike && same();
    }
    state.SetIterationTime(Median(ours) * 1e-9);
  }
  state.counters["ours_ms"] = Median(ours) / 1e6;
  state.counters["ours_max_ms"] = Maximum(ours) / 1e6;
  state.counters["floor_ms"] = Median(floor) / 1e6;
  state.counters["floor_max_ms"] = Maximum(floor) / 1e6;
  state.counters["ratio"] = Median(ours) / Median(floor);
  state.counters["same"] = alike ? 1 : 0;
  state.counters["rounds"] = static_cast<double>(rounds);
}

const char* UlratioPath() {
  return VXBENCH_ULRATIO;
}
const char* VxboardPath() {
  return VXBENCH_VXBOARD;
}

}  // namespace vxbench
