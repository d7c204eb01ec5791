// ulratio as a whole process, start to exit, against the shell one-liner that writes the same two
// bytes at offset 1449 of SYSDAT1.DAT, and against starting a process that does nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchmarks.h"
#include "support.h"
#include "vxapi.h"

namespace vxbench {
namespace {

// Runs each command `runs` times, in turn, and reports the median and maximum of each in ms.
void CompareProcesses(benchmark::State& state,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& commands,
                      long runs) {
  std::vector<std::vector<double>> times(commands.size());
  for (auto _ : state) {
    for (long run = 0; run < runs; ++run) {
      for (size_t i = 0; i < commands.size(); ++i) {
        const double elapsed = RunProcess(commands[i].second);
        if (elapsed < 0) {
          state.SkipWithError(("failed: " + commands[i].first).c_str());
          return;
        }
        times[i].push_back(elapsed);
      }
    }
    state.SetIterationTime(Median(times[0]) * 1e-9);
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    state.counters[commands[i].first + "_ms"] = Median(times[i]) / 1e6;
    state.counters[commands[i].first + "_max_ms"] = Maximum(times[i]) / 1e6;
  }
  state.counters["ratio"] = Median(times[0]) / Median(times[1]);
}

void Ulratio(benchmark::State& state) {
  const long runs = EnvSize("VXBENCH_SPAWNS", 200);
  // A board as the board tool sets it up, under a host path in small letters: the library reads
  // it as /TMP/VXBENCH-..., and finds each such directory by its letter case.
  const std::string node = Scratch() + "/node1";
  RemoveTree(node);
  if (RunProcess({VxboardPath(), "init", "--new", node}) < 0) {
    state.SkipWithError("vxboard init failed");
    return;
  }
  // The same board reached through a drive mapping, where no name needs a search.
  const std::string mapped = Scratch() + "/MAPPED";
  RemoveTree(mapped);
  std::filesystem::create_directories(mapped);
  setenv("VX_DRIVE_X", mapped.c_str(), 1);
  if (RunProcess({VxboardPath(), "init", "--new", "X:\\"}) < 0) {
    state.SkipWithError("vxboard init on a drive failed");
    return;
  }
  const std::string oneLiner = "printf '\\003\\000' | dd of=" + node +
                               "/SYSDAT1.DAT bs=1 seek=1449 conv=notrunc status=none";
  // The first run creates the MWORK files the library opens; every timed run finds them. A board
  // is not set up a moment before a door runs: the library trusts what it found in a directory
  // only once the directory has been unchanged for longer than its timestamps' granularity.
  RunProcess({UlratioPath(), node, "3"});
  RunProcess({UlratioPath(), "X:\\", "3"});
  usleep(200000);
  CompareProcesses(state,
                   {{"ulratio", {UlratioPath(), node, "3"}},
                    {"printf_dd", {"/bin/sh", "-c", oneLiner}},
                    {"ulratio_drive", {UlratioPath(), "X:\\", "3"}},
                    {"true", {"/bin/true"}}},
                   runs);
  unsetenv("VX_DRIVE_X");
}

}  // namespace

void RegisterProcessBenchmarks() {
  benchmark::RegisterBenchmark("UlratioProcess", Ulratio)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace vxbench
