// The benchmarks of each area, registered by main, and what the system-call driver borrows.
#ifndef VXAPI_BENCH_BENCHMARKS_H_
#define VXAPI_BENCH_BENCHMARKS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vxbench {

void RegisterRecordBenchmarks();
void RegisterLookupBenchmarks();
void RegisterStreamBenchmarks();
void RegisterProcessBenchmarks();
void RegisterContentionBenchmarks();
void RegisterIndexWriteBenchmarks();
void RegisterBoardBenchmarks();

// Distinct user names of two words of letters, the same for the same seed.
std::vector<std::string> MakeNames(long count, uint32_t seed);
// Writes a whole index file of 65521 slots holding `names`, placed as Insert places them.
void WriteIndex(const std::string& path, const std::vector<std::string>& names);
// The names of such an index that sit in their home slot: a lookup of one probe.
std::vector<std::string> HomeNames(const std::vector<std::string>& names);

// The system-call driver: `--setup OP COUNT DIR` prepares DIR, `--run OP COUNT DIR` runs COUNT
// operations OP on it (read, write, search, putch, bgets, copy, adjust; startnode: COUNT 0 or 1
// starts of the node whose board DIR holds), for strace -c.
int Driver(int argc, char** argv);

}  // namespace vxbench

#endif  // VXAPI_BENCH_BENCHMARKS_H_
