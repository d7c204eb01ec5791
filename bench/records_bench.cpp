// Record transfers and record holds: DATAFILE<T>::Read and Write against a hand-written loop of
// fcntl lock, pread or pwrite and unlock; how long a read-modify-write holds its record compared
// with the bare transfer; how often nodes hammering one record have to wait; and what opening a
// record file costs when its path is written in another letter case than the directories.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "benchmarks.h"
#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support.h"
#include "vxapi.h"

namespace vxbench {
namespace {

constexpr LONG kRecords = 256;

// The same locked transfer a program would write by hand, on its own descriptor of the file.
class RawRecords {
 public:
  RawRecords(const std::string& path, size_t size) : size_(size), buffer_(size) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~RawRecords() { ::close(fd_); }
  void Transfer(LONG record, bool write) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(record - 1) * static_cast<off_t>(size_);
    lock.l_len = static_cast<off_t>(size_);
    ::fcntl(fd_, F_SETLK, &lock);
    ssize_t moved = write ? ::pwrite(fd_, buffer_.data(), size_, lock.l_start)
                          : ::pread(fd_, buffer_.data(), size_, lock.l_start);
    benchmark::DoNotOptimize(moved);
    lock.l_type = F_UNLCK;
    ::fcntl(fd_, F_SETLK, &lock);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  size_t size_;
  std::vector<char> buffer_;
};

// A link count that is always 1, without asking the kernel: the transfers as they were before
// they checked that the open file still has a name.
long long AlwaysNamed(int) {
  return 1;
}

template <typename T>
void RecordTransfer(benchmark::State& state, bool write, bool pathCheck) {
  if (!pathCheck) vx::platform::Os().links = AlwaysNamed;
  const std::string dir = FreshDirectory("records");
  UseBoard(dir);
  const std::string path = dir + "/RECORDS.DAT";
  WriteZeros(path, kRecords * sizeof(T));
  DATAFILE<T> file;
  file.Open(path.c_str());
  RawRecords raw(path, sizeof(T));
  LONG next = 0;
  LONG rawNext = 0;
  Paired(
      state, 15, 2000,
      [&] {
        next = next % kRecords + 1;
        bool ok = write ? file.Write(next) : file.Read(next);
        benchmark::DoNotOptimize(ok);
      },
      [&] {
        rawNext = rawNext % kRecords + 1;
        raw.Transfer(rawNext, write);
      });
  {
    CountSyscalls counting;
    for (LONG r = 1; r <= 100; ++r) write ? file.Write(r) : file.Read(r);
    state.counters["syscalls"] = counting.Counts().Total() / 100.0;
  }
  state.counters["bytes"] = sizeof(T);
  file.Close();
  RemoveTree(dir);
  vx::platform::Os().links = vx::platform::RealOs().links;
}

// The check alone that a transfer makes once it has its lock: is the open file still named?
void PathCheck(benchmark::State& state) {
  const std::string dir = FreshDirectory("path-check");
  const std::string path = dir + "/RECORDS.DAT";
  WriteZeros(path, 1024);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(vx::platform::Unlinked(fd));
  ::close(fd);
  RemoveTree(dir);
}

// Records added at the end of a file by one node: Append's lock of the end, the look at the
// size, the write and the check that the file still has a name.
template <typename T>
void AppendRecords(benchmark::State& state) {
  const std::string dir = FreshDirectory("append");
  UseBoard(dir);
  const std::string path = dir + "/APPENDS.DAT";
  WriteZeros(path, 0);
  DATAFILE<T> file;
  file.Open(path.c_str());
  T record{};
  long appended = 0;
  for (auto _ : state) {
    if (file.Append(record) == 0) state.SkipWithError("an Append failed");
    // A file of a few megabytes at most, so that every round measures the same appends.
    if (++appended % 20000 == 0) {
      state.PauseTiming();
      file.Close();
      WriteZeros(path, 0);
      file.Open(path.c_str());
      state.ResumeTiming();
    }
  }
  {
    CountSyscalls counting;
    for (int i = 0; i < 100; ++i) file.Append(record);
    state.counters["syscalls"] = counting.Counts().Total() / 100.0;
  }
  state.counters["appends"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  file.Close();
  RemoveTree(dir);
}

// ---- Lock hold time of read-modify-writes ----

// The bare transfer the hold is wrapped around: one pread and one pwrite of the record, no lock.
std::vector<double> BareTransfers(const std::string& path, size_t size, off_t offset, long count) {
  std::vector<char> buffer(size);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<double> times;
  for (long i = 0; i < count; ++i) {
    const double start = NowNanoseconds();
    ssize_t got = ::pread(fd, buffer.data(), size, offset);
    ssize_t put = ::pwrite(fd, buffer.data(), size, offset);
    times.push_back(NowNanoseconds() - start);
    benchmark::DoNotOptimize(got + put);
  }
  ::close(fd);
  return times;
}

void ReportHolds(benchmark::State& state, const TimeHolds& holds, const std::vector<double>& bare,
                 long count) {
  const std::vector<double>& held = holds.HoldNanoseconds();
  state.counters["holds"] = static_cast<double>(held.size());
  state.counters["hold_median_ns"] = Median(held);
  state.counters["hold_max_ns"] = Maximum(held);
  state.counters["bare_median_ns"] = Median(bare);
  state.counters["bare_max_ns"] = Maximum(bare);
  state.counters["ratio"] = Median(bare) > 0 ? Median(held) / Median(bare) : 0;
  const SyscallCounts& inside = holds.Inside();
  const double n = static_cast<double>(count);
  state.counters["in_pread"] = inside.pread / n;
  state.counters["in_pwrite"] = inside.pwrite / n;
  state.counters["in_size"] = (inside.fstat + inside.lseek) / n;
  state.counters["in_other"] =
      (inside.Total() - inside.pread - inside.pwrite - inside.fstat - inside.lseek) / n;
}

constexpr long kHoldSamples = 20000;

void HoldSysdat1(benchmark::State& state) {
  const std::string dir = FreshDirectory("hold-sysdat1");
  UseBoard(dir);
  WriteZeros(dir + "/SYSDAT1.DAT", sizeof(SYSDAT1DATA));
  VxSysDat1_Dat.Open();
  DATAFILE<SYSDAT1DATA>& file = VxSysDat1_Dat.SysDat1_Dat;
  for (auto _ : state) {
    TimeHolds holds(sizeof(SYSDAT1DATA));
    for (long i = 0; i < kHoldSamples; ++i) {
      vx::RecordHold hold(file, 1);
      VxSysDat1_Dat.Read();
      VxSysDat1_Dat.UploadTimeCompensationRatio(static_cast<SHORT>(i & 7));
      VxSysDat1_Dat.Write();
    }
    ReportHolds(state, holds,
                BareTransfers(dir + "/SYSDAT1.DAT", sizeof(SYSDAT1DATA), 0, kHoldSamples),
                kHoldSamples);
  }
  CloseEverything();
  RemoveTree(dir);
}

void HoldWaitingCounter(benchmark::State& state) {
  const std::string dir = FreshDirectory("hold-spm");
  UseBoard(dir);
  WriteZeros(dir + "/MWORK/USERS.SPM", 4 * sizeof(USERSSUPMESSAGES));
  VxNumberOfMessageAreas = 1;
  VxUsers_Idx.Open(0);
  VxAlias_Idx.Open(1);
  VxUsers_Spm.Open();
  VxUsers_Idx.Insert("BENCH USER", 3);
  const off_t offset = 2 * static_cast<off_t>(sizeof(USERSSUPMESSAGES));
  for (auto _ : state) {
    TimeHolds holds(sizeof(USERSSUPMESSAGES));
    for (long i = 0; i < kHoldSamples; ++i) {
      VxAdjustWaitingMessages("bench user", 1, i % 2 == 0 ? 1 : -1);
    }
    ReportHolds(
        state, holds,
        BareTransfers(dir + "/MWORK/USERS.SPM", sizeof(USERSSUPMESSAGES), offset, kHoldSamples),
        kHoldSamples);
  }
  CloseEverything();
  RemoveTree(dir);
}

void HoldChatPutch(benchmark::State& state) {
  const std::string dir = FreshDirectory("hold-chat");
  UseBoard(dir);
  WriteZeros(dir + "/MWORK/WHOSON.DAT", 2 * sizeof(WHOSONDATA));
  VxWhoson_Dat.Open();
  for (auto _ : state) {
    TimeHolds holds(sizeof(WHOSONDATA));
    for (long i = 0; i < kHoldSamples; ++i) VxWhoson_Dat.putch(1, 'a' + static_cast<SHORT>(i % 26));
    ReportHolds(state, holds,
                BareTransfers(dir + "/MWORK/WHOSON.DAT", sizeof(WHOSONDATA), 0, kHoldSamples),
                kHoldSamples);
  }
  CloseEverything();
  RemoveTree(dir);
}

// ---- Eight nodes on one record, with the real 1000 ms retry ----

int gWaits = 0;
void CountingSleep(unsigned milliseconds) {
  ++gWaits;
  vx::platform::Sleep(milliseconds);
}

struct HammerResult {
  long operations = 0;
  long waits = 0;
  long waitedOperations = 0;  // read-modify-writes that waited at least once
  long failed = 0;
};

// One node: read-modify-writes of record 1 (TotalCalls + 1) until `seconds` have passed, one every
// `paceMicroseconds` (0: back to back).
HammerResult Hammer(const std::string& path, double seconds, long paceMicroseconds) {
  VxSleepRoutine = CountingSleep;
  DATAFILE<SYSDAT1DATA> file;
  file.Open(path.c_str());
  HammerResult result;
  const double end = NowNanoseconds() + seconds * 1e9;
  while (NowNanoseconds() < end) {
    const int before = gWaits;
    {
      vx::RecordHold hold(file, 1);
      if (hold.Acquired() && file.Read(1)) {
        ++file.Data.TotalCalls;
        if (file.Write(1)) {
          ++result.operations;
        } else {
          ++result.failed;
        }
      } else {
        ++result.failed;
      }
    }
    if (gWaits > before) ++result.waitedOperations;
    if (paceMicroseconds > 0) usleep(static_cast<useconds_t>(paceMicroseconds));
  }
  result.waits = gWaits;
  file.Close();
  return result;
}

void EightNodesOneRecord(benchmark::State& state) {
  const long nodes = 8;
  const long pace = state.range(0);
  const double seconds = static_cast<double>(EnvSize("VXBENCH_HAMMER_SECONDS", 3));
  const std::string dir = FreshDirectory("hammer");
  UseBoard(dir);
  const std::string path = dir + "/SYSDAT1.DAT";
  WriteZeros(path, sizeof(SYSDAT1DATA));
  HammerResult total;
  for (auto _ : state) {
    int start[2];
    int results[2];
    if (pipe(start) != 0 || pipe(results) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::vector<pid_t> children;
    for (long i = 0; i < nodes; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        ::close(start[1]);
        char go;
        while (::read(start[0], &go, 1) > 0) {
        }
        HammerResult mine = Hammer(path, seconds, pace);
        ssize_t put = ::write(results[1], &mine, sizeof mine);
        _exit(put == sizeof mine ? 0 : 1);  // no exit hooks of the parent in the child
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // every node starts now
    ::close(results[1]);
    const double began = NowNanoseconds();
    HammerResult one;
    while (::read(results[0], &one, sizeof one) == sizeof one) {
      total.operations += one.operations;
      total.waits += one.waits;
      total.waitedOperations += one.waitedOperations;
      total.failed += one.failed;
    }
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    ::close(results[0]);
    state.SetIterationTime((NowNanoseconds() - began) * 1e-9);
  }
  SYSDAT1DATA record{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = ::pread(fd, &record, sizeof record, 0);
  ::close(fd);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["pace_us"] = static_cast<double>(pace);
  state.counters["rmw"] = static_cast<double>(total.operations);
  state.counters["rmw_per_s"] = static_cast<double>(total.operations) / seconds;
  state.counters["waits"] = static_cast<double>(total.waits);
  state.counters["waited_rmw"] = static_cast<double>(total.waitedOperations);
  state.counters["waited_fraction"] =
      total.operations ? static_cast<double>(total.waitedOperations) / total.operations : 0;
  state.counters["failed"] = static_cast<double>(total.failed);
  // Every read-modify-write that succeeded must be in the record: no update lost.
  state.counters["lost_updates"] =
      got == sizeof record ? static_cast<double>(total.operations - record.TotalCalls) : -1;
  RemoveTree(dir);
}

// ---- Opening a record file ----

// DATAFILE<T>::Open upper-cases the path, so a board under /tmp/vxbench-xxxxxx/node1 is opened as
// /TMP/VXBENCH-XXXXXX/NODE1/...: every component but MWORK and the file name is found by its
// letter case. Against the same open through a drive mapping (VX_DRIVE_X naming the node's
// directory), where only MWORK and the file name are looked up, both spelt as on disk.
void OpenRecordFile(benchmark::State& state) {
  const std::string node = FreshDirectory("open-case/node1");
  std::filesystem::create_directories(node + "/MWORK");
  WriteZeros(node + "/MWORK/USERS.DAT", 1024);
  const std::string hostPath = node + "/MWORK/USERS.DAT";
  setenv("VX_DRIVE_X", node.c_str(), 1);
  const std::string drivePath = "X:\\MWORK\\USERS.DAT";
  DATAFILE<USERSDATA> file;
  VxCheckForShareExe();
  Paired(
      state, 11, 500,
      [&] {
        file.Open(hostPath.c_str());
        file.Close();
      },
      [&] {
        file.Open(drivePath.c_str());
        file.Close();
      });
  {
    CountSyscalls counting;
    file.Open(hostPath.c_str());
    file.Close();
    const SyscallCounts& c = counting.Counts();
    state.counters["syscalls"] = static_cast<double>(c.Total());
    state.counters["stat"] = static_cast<double>(c.stat);
    state.counters["opendir"] = static_cast<double>(c.opendir);
    state.counters["readdir"] = static_cast<double>(c.readdir);
  }
  unsetenv("VX_DRIVE_X");
  RemoveTree(Scratch() + "/open-case");
}

// ---- The system calls of one record operation ----

// A Read of a record past the end of the file (looking for a record that is not there), and an
// Update of a record: the time of one, and the system calls each makes.
void CountedCalls(benchmark::State& state, bool update) {
  const std::string dir = FreshDirectory("record-calls");
  UseBoard(dir);
  const std::string path = dir + "/RECORDS.DAT";
  WriteZeros(path, 4 * sizeof(USERSINDEX));
  DATAFILE<USERSINDEX> file;
  file.Open(path.c_str());
  auto once = [&] {
    bool ok = update ? file.Update(2,
                                   [](USERSINDEX& entry) {
                                     ++entry.RecordNumber;
                                     return true;
                                   })
                     : file.Read(5);
    benchmark::DoNotOptimize(ok);
  };
  for (auto _ : state) once();
  constexpr int kCounted = 100;
  CountSyscalls counting;
  for (int i = 0; i < kCounted; ++i) once();
  const SyscallCounts& c = counting.Counts();
  state.counters["syscalls"] = c.Total() / double{kCounted};
  state.counters["open"] = c.open / double{kCounted};
  state.counters["close"] = c.close / double{kCounted};
  state.counters["locks"] = c.locks / double{kCounted};
  state.counters["unlocks"] = c.unlocks / double{kCounted};
  state.counters["pread"] = c.pread / double{kCounted};
  state.counters["pwrite"] = c.pwrite / double{kCounted};
  state.counters["stat"] = (c.stat + c.fstat) / double{kCounted};
  state.counters["lseek"] = c.lseek / double{kCounted};
  file.Close();
  RemoveTree(dir);
}

}  // namespace

void RegisterRecordBenchmarks() {
  auto paired = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kNanosecond);
  };
  paired(benchmark::RegisterBenchmark("RecordRead/65", RecordTransfer<USERSINDEX>, false, true));
  paired(benchmark::RegisterBenchmark("RecordRead/1024", RecordTransfer<USERSDATA>, false, true));
  paired(benchmark::RegisterBenchmark("RecordRead/4096", RecordTransfer<SYSDAT1DATA>, false, true));
  paired(benchmark::RegisterBenchmark("RecordWrite/65", RecordTransfer<USERSINDEX>, true, true));
  paired(benchmark::RegisterBenchmark("RecordWrite/1024", RecordTransfer<USERSDATA>, true, true));
  paired(benchmark::RegisterBenchmark("RecordWrite/4096", RecordTransfer<SYSDAT1DATA>, true, true));
  paired(benchmark::RegisterBenchmark("RecordRead/1024/NoPathCheck", RecordTransfer<USERSDATA>,
                                      false, false));
  paired(benchmark::RegisterBenchmark("RecordWrite/1024/NoPathCheck", RecordTransfer<USERSDATA>,
                                      true, false));
  benchmark::RegisterBenchmark("PathCheck", PathCheck)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("Append/65", AppendRecords<USERSINDEX>)
      ->Unit(benchmark::kNanosecond);
  paired(benchmark::RegisterBenchmark("OpenRecordFile/CaseMismatch", OpenRecordFile));
  for (auto* b : {benchmark::RegisterBenchmark("HoldTime/SYSDAT1", HoldSysdat1),
                  benchmark::RegisterBenchmark("HoldTime/USERS.SPM", HoldWaitingCounter),
                  benchmark::RegisterBenchmark("HoldTime/putch", HoldChatPutch)}) {
    b->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("RecordCalls/ReadPastTheEnd", CountedCalls, false)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("RecordCalls/Update", CountedCalls, true)
      ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("EightNodesOneRecord", EightNodesOneRecord)
      ->Arg(0)
      ->Arg(1000)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace vxbench
