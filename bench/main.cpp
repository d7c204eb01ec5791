// The benchmarks of the library against what a user would otherwise run. With --setup or --run
// as its first argument the program is the system-call driver instead (see benchmarks.h).
#include <benchmark/benchmark.h>

#include <cstring>

#include "benchmarks.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--setup") == 0 || std::strcmp(argv[1], "--run") == 0)) {
    return vxbench::Driver(argc, argv);
  }
  vxbench::RegisterRecordBenchmarks();
  vxbench::RegisterLookupBenchmarks();
  vxbench::RegisterStreamBenchmarks();
  vxbench::RegisterProcessBenchmarks();
  vxbench::RegisterContentionBenchmarks();
  vxbench::RegisterIndexWriteBenchmarks();
  vxbench::RegisterBoardBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
