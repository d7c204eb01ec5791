// Writes to the user index and to a log file, one node alone: USERS_IDX::Insert of new names and
// USERS_IDX::Replace of existing ones (there and back) in an index of 30,000 users, and one
// fsputs of a line to a log file opened for appending. Operations per second, and the system
// calls of one operation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "benchmarks.h"
#include "support.h"
#include "vxapi.h"

namespace vxbench {
namespace {

// An index of `names` users, the board set up on it and the index open.
std::vector<std::string> IndexOf(const std::string& dir, long count) {
  UseBoard(dir);
  std::vector<std::string> names = MakeNames(count, 7);
  WriteIndex(dir + "/MWORK/USERS.IDX", names);
  VxUsers_Idx.Open(0);
  return names;
}

void Counters(benchmark::State& state, const SyscallCounts& c, double operations) {
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["reads"] = c.pread / operations;
  state.counters["writes"] = c.pwrite / operations;
  state.counters["locks"] = c.locks / operations;
  state.counters["syscalls"] = c.Total() / operations;
}

// Insert of a name not in the index. The names come from another seed, so most are new; each is
// inserted once (the index grows by the iterations, at most a few thousand of 65,521 slots).
void IndexInsert(benchmark::State& state) {
  const std::string dir = FreshDirectory("insert");
  const std::vector<std::string> present = IndexOf(dir, state.range(0));
  const std::vector<std::string> fresh = MakeNames(200000, 1234);
  size_t next = 0;
  for (auto _ : state) {
    LONG slot = VxUsers_Idx.Insert(fresh[next++ % fresh.size()].c_str(), 1);
    benchmark::DoNotOptimize(slot);
  }
  CountSyscalls counting;
  constexpr int kCounted = 1000;
  for (int i = 0; i < kCounted; ++i) VxUsers_Idx.Insert(fresh[next++ % fresh.size()].c_str(), 1);
  Counters(state, counting.Counts(), kCounted);
  CloseEverything();
  RemoveTree(dir);
}

// Replace of a user's name by another and back: each iteration one Replace.
void IndexReplace(benchmark::State& state) {
  const std::string dir = FreshDirectory("replace");
  const std::vector<std::string> names = IndexOf(dir, state.range(0));
  constexpr size_t kRenamed = 1000;
  std::vector<std::string> other;
  for (size_t i = 0; i < kRenamed; ++i) other.push_back("Renamed " + std::to_string(i));
  long k = 0;
  auto rename = [&] {
    const size_t i = static_cast<size_t>(k / 2) % kRenamed;
    const bool there = k % 2 == 0;
    ++k;
    return VxUsers_Idx.Replace(there ? names[i].c_str() : other[i].c_str(),
                               there ? other[i].c_str() : names[i].c_str());
  };
  for (auto _ : state) {
    LONG slot = rename();
    benchmark::DoNotOptimize(slot);
  }
  if (k % 2 == 1) rename();  // back under the first name
  CountSyscalls counting;
  constexpr int kCounted = 1000;
  for (int i = 0; i < kCounted; ++i) rename();
  Counters(state, counting.Counts(), kCounted);
  CloseEverything();
  RemoveTree(dir);
}

// One line added to a log file with fsputs, on a stream opened for appending.
void LogLine(benchmark::State& state) {
  const std::string dir = FreshDirectory("log");
  UseBoard(dir);
  const std::string path = dir + "/NWORK/CALLS.LOG";
  FILE* log = fsopen(path.c_str(), "ab", SH_DENYNO);
  if (log == nullptr) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  const char* line = "Ann Example called on node 2 at 10:42, 37 minutes left\r\n";
  for (auto _ : state) {
    SHORT put = fsputs(line, log);
    benchmark::DoNotOptimize(put);
  }
  CountSyscalls counting;
  constexpr int kCounted = 1000;
  for (int i = 0; i < kCounted; ++i) fsputs(line, log);
  Counters(state, counting.Counts(), kCounted);
  std::fclose(log);
  CloseEverything();
  RemoveTree(dir);
}

}  // namespace

void RegisterIndexWriteBenchmarks() {
  const long names = EnvSize("VXBENCH_INDEX_NAMES", 30000);
  benchmark::RegisterBenchmark("UsersIdxInsert", IndexInsert)
      ->ArgName("names")
      ->Arg(names)
      ->Iterations(5000);
  benchmark::RegisterBenchmark("UsersIdxReplace", IndexReplace)
      ->ArgName("names")
      ->Arg(names)
      ->Iterations(10000);
  benchmark::RegisterBenchmark("FsputsLogLine", LogLine);
}

}  // namespace vxbench
