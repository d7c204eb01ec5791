// ulratio as a whole process, start to exit, against the shell one-liner that writes the same two
// bytes at offset 1449 of SYSDAT1.DAT, and against starting a process that does nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// A board of `users` users whose names come from `name`, each in USERS.DAT and in USERS.IDX where
// an Insert puts it (its start slot, or the first free one after it). The index is laid out here
// in memory and written whole: inserting names that crowd into one run one by one would take as
// long as the listing this measures.
bool MakeUsersBoard(const std::string& node, long users, std::string (*name)(long)) {
  RemoveTree(node);
  if (RunProcess({VxboardPath(), "init", node}) < 0) return false;
  constexpr long kSlots = vx::index::kSlots;
  std::vector<USERSDATA> records(static_cast<size_t>(users));
  std::vector<USERSINDEX> slots(kSlots);
  for (long user = 0; user < users; ++user) {
    const std::string text = name(user);
    std::snprintf(records[user].Name, sizeof records[user].Name, "%s", text.c_str());
    LONG slot = VxHashIt(text.c_str());
    if (slot < 0) slot += kSlots;
    while (slots[slot].Name[0] != '\0') slot = (slot + 1) % kSlots;
    std::snprintf(slots[slot].Name, sizeof slots[slot].Name, "%s", text.c_str());
    slots[slot].RecordNumber = static_cast<SHORT>(user + 1);
  }
  WriteBytes(node + "/MWORK/USERS.DAT", records.data(), records.size() * sizeof(USERSDATA));
  WriteBytes(node + "/MWORK/USERS.IDX", slots.data(), slots.size() * sizeof(USERSINDEX));
  return true;
}

// vxboard users on 30,000 users: names that crowd into one long run of the index ("User Number
// N", as a test or an import names them) against names spread over the whole table.
void VxboardUsers(benchmark::State& state) {
  const long users = EnvSize("VXBENCH_LISTED_USERS", 30000);
  const long runs = EnvSize("VXBENCH_LISTINGS", 5);
  const std::string clustered = Scratch() + "/clustered", spread = Scratch() + "/spread";
  if (!MakeUsersBoard(clustered, users,
                      [](long user) { return "User Number " + std::to_string(user + 1); }) ||
      !MakeUsersBoard(spread, users, [](long user) {
        // Ten letters from a multiplicative walk: no two alike, hashes all over the table.
        std::string text = "U";
        unsigned long long value = static_cast<unsigned long long>(user + 1) * 2654435761ull;
        for (int i = 0; i < 10; ++i, value /= 26) text += static_cast<char>('a' + value % 26);
        return text;
      })) {
    state.SkipWithError("vxboard init failed");
    return;
  }
  CompareProcesses(state,
                   {{"clustered", {VxboardPath(), "users", clustered}},
                    {"spread", {VxboardPath(), "users", spread}}},
                   runs);
}

// vxboard locks on a board with one process holding a file open, against the floor program's walk
// of the same files (which prints the same table), with `extra` more processes on the machine (each
// sleeping, with the few descriptors it inherited), so that the walk of /proc is what grows.
void VxboardLocks(benchmark::State& state) {
  const long runs = EnvSize("VXBENCH_LOCKS_RUNS", 30);
  const long extra = state.range(0);
  const std::string node = Scratch() + "/locks/node1";
  RemoveTree(Scratch() + "/locks");
  if (RunProcess({VxboardPath(), "init", "--new", node}) < 0) {
    state.SkipWithError("vxboard init failed");
    return;
  }
  std::vector<std::string> files;
  for (const char* name : {"SYSDAT1.DAT", "SYSDAT2.DAT", "NODE.DAT", "NWORK/DOORS.TMP"}) {
    files.push_back(node + "/" + name);
  }
  std::vector<pid_t> sleepers;
  for (long i = 0; i < extra; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      pause();
      _exit(0);
    }
    if (child > 0) sleepers.push_back(child);
  }
  // One process with a board file open, as a node has (opened after the forks, which would
  // inherit it).
  const int open = ::open(files[0].c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::string> floor = {VXBENCH_LOCKS_FLOOR};
  floor.insert(floor.end(), files.begin(), files.end());
  const std::string out[2] = {Scratch() + "/locks/ours.txt", Scratch() + "/locks/floor.txt"};
  AgainstFloor(
      state, runs,
      [&](bool isFloor) {
        return isFloor ? RunProcessTo(floor, out[1], 0)
                       : RunProcessTo({VxboardPath(), "locks", node, "--tabs"}, out[0], 0);
      },
      [&] { return Contents(out[0]) == Contents(out[1]); });
  long processes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    processes += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
  }
  state.counters["processes"] = static_cast<double>(processes);
  for (const pid_t child : sleepers) kill(child, SIGKILL);
  for (const pid_t child : sleepers) waitpid(child, nullptr, 0);
  if (open >= 0) close(open);
  state.counters["extra"] = static_cast<double>(extra);
}

}  // namespace

void RegisterProcessBenchmarks() {
  benchmark::RegisterBenchmark("UlratioProcess", Ulratio)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("VxboardLocks", VxboardLocks)
      ->Arg(0)
      ->Arg(3000)
      ->ArgName("extra")
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("VxboardUsers30000", VxboardUsers)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace vxbench
