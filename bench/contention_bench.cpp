// Nodes competing for the same records: 2, 8 and 32 processes each running
// DATAFILE<T>::Update (a counter + 1) back to back for a fixed time, on one record and on 8
// adjacent ones, against the same processes taking a blocking F_OFD_SETLKW lock of the same bytes
// around the same pread and pwrite. The blocking lock hands the record over the moment it is
// released, with no asking again and no sleep: the fastest handoff the kernel offers, and the
// floor the library's bounded waits are measured against. The library's nodes keep its own sleep,
// so a refused attempt waits for the lock in the kernel until its one-second deadline. Reported per
// kind, over rounds that alternate which kind runs first: updates per second (the rounds'
// median), the updates that took a second or more (a whole attempt's wait spent, as a one-second
// sleep once was), the median, 99th percentile and longest time of one update, and updates lost
// (none may be).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "support.h"
#include "vxapi.h"

namespace vxbench {
namespace {

using Record = USERSSUPMESSAGES;  // 13 bytes; LastMessageRead is the counter

struct NodeResult {
  long updates = 0;
  long slept = 0;  // updates that took a second or more: a whole attempt's wait, or more
  long failed = 0;
};

constexpr double kSecond = 1e9;  // ns

// The record node `node` updates the k-th time: always record 1, or the 8 records in turn, each
// node starting at another one.
LONG RecordFor(long node, long k, long records) {
  return static_cast<LONG>((node + k) % records) + 1;
}

// Waits for the parent's start signal (the write end of the pipe closing); the nodes open their
// files before it, so that the run measures updates only, not 32 opens at the same moment.
void AwaitStart(int startFd) {
  char go;
  while (::read(startFd, &go, 1) > 0) {
  }
}

// One node updating through the library for `seconds` from the start signal; each update's time
// goes to `times`.
NodeResult LibraryNode(const std::string& path, long node, long records, int startFd,
                       double seconds, std::vector<uint32_t>* times) {
  DATAFILE<Record> file;
  NodeResult result;
  file.Open(path.c_str());
  if (!file.OpenCloseFlag) return result;
  AwaitStart(startFd);
  const double end = NowNanoseconds() + seconds * 1e9;
  for (long k = 0;; ++k) {
    const double began = NowNanoseconds();
    if (began >= end) break;
    const bool updated = file.Update(RecordFor(node, k, records), [](Record& record) {
      ++record.LastMessageRead;
      return true;
    });
    const double took = NowNanoseconds() - began;
    times->push_back(static_cast<uint32_t>(std::min(took, 4.0e9)));
    if (updated) {
      ++result.updates;
    } else {
      ++result.failed;
    }
    if (took >= kSecond) ++result.slept;
  }
  file.Close();
  return result;
}

// The same updates with a blocking lock of the same bytes on an open of the node's own.
NodeResult BlockingNode(const std::string& path, long node, long records, int startFd,
                        double seconds, std::vector<uint32_t>* times) {
  NodeResult result;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return result;
  AwaitStart(startFd);
  const double end = NowNanoseconds() + seconds * 1e9;
  for (long k = 0;; ++k) {
    const double began = NowNanoseconds();
    if (began >= end) break;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(RecordFor(node, k, records) - 1) * sizeof(Record);
    lock.l_len = sizeof(Record);
    Record record;
    bool updated = ::fcntl(fd, F_OFD_SETLKW, &lock) == 0;
    if (updated) {
      updated = ::pread(fd, &record, sizeof record, lock.l_start) == sizeof record;
      ++record.LastMessageRead;
      updated = updated && ::pwrite(fd, &record, sizeof record, lock.l_start) == sizeof record;
      lock.l_type = F_UNLCK;
      ::fcntl(fd, F_OFD_SETLK, &lock);
    }
    const double took = NowNanoseconds() - began;
    times->push_back(static_cast<uint32_t>(std::min(took, 4.0e9)));
    if (updated) {
      ++result.updates;
    } else {
      ++result.failed;
    }
    if (took >= kSecond) ++result.slept;
  }
  ::close(fd);
  return result;
}

struct RunResult {
  NodeResult total;
  std::vector<double> times;  // ns, every update of every node
  double seconds = 0;         // from the start signal until the last node ended
  long lost = 0;              // updates counted by the nodes but missing from the records
};

// Runs `nodes` child processes of `kind` (0: the library, 1: the blocking lock) for `seconds` on
// a fresh file of `records` zeroed records.
RunResult Run(int kind, long nodes, long records, double seconds) {
  RunResult run;
  const std::string dir = FreshDirectory("contention");
  UseBoard(dir);
  const std::string path = dir + "/COUNTERS.DAT";
  WriteZeros(path, static_cast<uint64_t>(records) * sizeof(Record));
  int start[2];
  int results[2];
  if (pipe(start) != 0 || pipe(results) != 0) return run;
  std::vector<pid_t> children;
  for (long node = 0; node < nodes; ++node) {
    const pid_t pid = fork();
    if (pid == 0) {
      ::close(start[1]);
      ::close(results[0]);
      std::vector<uint32_t> times;
      times.reserve(1 << 20);
      const NodeResult mine = kind == 0
                                  ? LibraryNode(path, node, records, start[0], seconds, &times)
                                  : BlockingNode(path, node, records, start[0], seconds, &times);
      const std::string out = dir + "/times-" + std::to_string(node);
      WriteBytes(out, times.data(), times.size() * sizeof(uint32_t));
      const ssize_t put = ::write(results[1], &mine, sizeof mine);
      _exit(put == sizeof mine ? 0 : 1);  // no exit hooks of the parent in the child
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(results[1]);
  usleep(100000);  // time for every node to open its file
  const double began = NowNanoseconds();
  ::close(start[1]);  // every node starts now
  NodeResult one;
  while (::read(results[0], &one, sizeof one) == sizeof one) {
    run.total.updates += one.updates;
    run.total.slept += one.slept;
    run.total.failed += one.failed;
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  run.seconds = (NowNanoseconds() - began) * 1e-9;
  ::close(results[0]);
  for (long node = 0; node < nodes; ++node) {
    FILE* in = std::fopen((dir + "/times-" + std::to_string(node)).c_str(), "rb");
    if (in == nullptr) continue;
    uint32_t buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, sizeof buffer[0], 4096, in)) > 0) {
      for (size_t i = 0; i < got; ++i) run.times.push_back(buffer[i]);
    }
    std::fclose(in);
  }
  std::vector<Record> counters(static_cast<size_t>(records));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = ::pread(fd, counters.data(), counters.size() * sizeof(Record), 0);
  ::close(fd);
  long counted = 0;
  for (const Record& record : counters) counted += record.LastMessageRead;
  run.lost = got == static_cast<ssize_t>(counters.size() * sizeof(Record))
                 ? run.total.updates - counted
                 : -1;
  RemoveTree(dir);
  return run;
}

double Percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(share * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(at), samples.end());
  return samples[at];
}

// What the rounds of one kind gave: the updates, sleeps, failures and losses summed, the rates
// and the times of one update as the median of the rounds' (the longest: the longest of all).
struct Rounds {
  NodeResult total;
  long lost = 0;
  std::vector<double> perSecond, medians, p99s;
  double longest = 0;

  void Add(const RunResult& run, double seconds) {
    total.updates += run.total.updates;
    total.slept += run.total.slept;
    total.failed += run.total.failed;
    lost = run.lost < 0 || lost < 0 ? -1 : lost + run.lost;  // -1: the counters were not read
    perSecond.push_back(static_cast<double>(run.total.updates) / seconds);
    medians.push_back(Median(run.times));
    p99s.push_back(Percentile(run.times, 0.99));
    longest = std::max(longest, Maximum(run.times));
  }
};

void Contention(benchmark::State& state) {
  const long nodes = state.range(0);
  const long records = state.range(1);
  const double seconds = static_cast<double>(EnvSize("VXBENCH_CONTENTION_MS", 1000)) / 1000;
  const long rounds = EnvSize("VXBENCH_CONTENTION_ROUNDS", 3);
  Rounds library;
  Rounds blocking;
  // The dirty pages of the benchmarks before (a copy of 1 GiB) go to the disk first: their
  // writeback would stall the holders' writes for a fraction of a second, a cost of the disk and
  // not of the handoff.
  ::sync();
  for (auto _ : state) {
    double libraryTime = 0;
    // Rounds alternate which kind runs first, so that a change in the machine's load during the
    // benchmark falls on both alike.
    for (long round = 0; round < rounds; ++round) {
      for (const int kind : {static_cast<int>(round % 2), static_cast<int>(1 - round % 2)}) {
        const RunResult run = Run(kind, nodes, records, seconds);
        (kind == 0 ? library : blocking).Add(run, seconds);
        if (kind == 0) libraryTime += run.seconds;
      }
    }
    state.SetIterationTime(libraryTime / static_cast<double>(rounds));
  }
  for (auto [prefix, run] : {std::pair{"lib_", &library}, std::pair{"base_", &blocking}}) {
    const std::string p = prefix;
    const double updates = static_cast<double>(run->total.updates);
    state.counters[p + "updates"] = updates;
    state.counters[p + "per_s"] = Median(run->perSecond);
    state.counters[p + "slept"] = static_cast<double>(run->total.slept);
    state.counters[p + "slept_share"] = updates > 0 ? run->total.slept / updates : 0;
    state.counters[p + "failed"] = static_cast<double>(run->total.failed);
    state.counters[p + "lost"] = static_cast<double>(run->lost);
    state.counters[p + "median_ns"] = Median(run->medians);
    state.counters[p + "p99_ns"] = Median(run->p99s);
    state.counters[p + "max_ns"] = run->longest;
  }
  state.counters["seconds"] = seconds;
  state.counters["rounds"] = static_cast<double>(rounds);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["records"] = static_cast<double>(records);
  state.counters["ratio_per_s"] =
      state.counters["base_per_s"] > 0
          ? static_cast<double>(state.counters["lib_per_s"]) / state.counters["base_per_s"]
          : 0;
}

}  // namespace

void RegisterContentionBenchmarks() {
  for (long nodes : {2, 8, 32}) {
    for (long records : {1, 8}) {
      benchmark::RegisterBenchmark("Contention", Contention)
          ->Args({nodes, records})
          ->ArgNames({"procs", "records"})
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace vxbench
