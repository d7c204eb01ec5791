// Lookups and sweeps over the board's big record files: USERS_IDX::Search at several load
// factors, VxAdjustAllWaitingMessages over every user, and the message header lookups. Each is set
// against the same reads done by hand (one fcntl lock, pread, unlock per record) and against the
// number of records it must read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "benchmarks.h"
#include "support.h"
#include "vxapi.h"

namespace vxbench {
namespace {

// ---- Hand-written locked reads, the baseline of every lookup ----

class RawFile {
 public:
  explicit RawFile(const std::string& path) { fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC); }
  ~RawFile() { ::close(fd_); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  void Lock(off_t start, off_t length, short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    ::fcntl(fd_, F_SETLK, &lock);
  }
  void LockedRead(void* buffer, size_t size, off_t offset) {
    Lock(offset, static_cast<off_t>(size), F_WRLCK);
    ssize_t got = ::pread(fd_, buffer, size, offset);
    benchmark::DoNotOptimize(got);
    Lock(offset, static_cast<off_t>(size), F_UNLCK);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// ---- The user index ----

constexpr LONG kSlots = vx::index::kSlots;

LONG HomeSlot(const std::string& name) {
  return VxHashIt(name.c_str()) + 1;  // the names have no byte 0xFF, so the hash is not negative
}

char Fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool Same(const char* slotName, const std::string& name) {
  if (strnlen(slotName, 61) != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (Fold(slotName[i]) != Fold(name[i])) return false;
  }
  return true;
}

// A whole index file of 65521 slots holding `names`, placed as Insert places them (linear probing
// from the home slot), built in memory and written at once.
struct Index {
  std::vector<USERSINDEX> slots;
  // The slots a lookup of `name` reads: up to the slot holding it, or up to the first empty one.
  long Probes(const std::string& name) const {
    LONG slot = HomeSlot(name);
    for (long probes = 1; probes <= kSlots; ++probes, slot = slot == kSlots ? 1 : slot + 1) {
      const USERSINDEX& entry = slots[static_cast<size_t>(slot - 1)];
      if (entry.Name[0] == '\0' || Same(entry.Name, name)) return probes;
    }
    return kSlots;
  }
};

Index BuildIndex(const std::vector<std::string>& names) {
  Index index;
  index.slots.assign(kSlots, USERSINDEX{});
  for (size_t i = 0; i < names.size(); ++i) {
    LONG slot = HomeSlot(names[i]);
    while (index.slots[static_cast<size_t>(slot - 1)].Name[0] != '\0') {
      slot = slot == kSlots ? 1 : slot + 1;
    }
    USERSINDEX& entry = index.slots[static_cast<size_t>(slot - 1)];
    std::memcpy(entry.Name, names[i].data(), names[i].size());
    entry.RecordNumber = static_cast<LONG>(i + 1);
  }
  return index;
}

// The same walk as Search, done by hand with locked reads; returns the slot or 0.
LONG RawSearch(RawFile& raw, const std::string& name) {
  LONG slot = HomeSlot(name);
  USERSINDEX entry;
  for (LONG probes = 0; probes < kSlots; ++probes, slot = slot == kSlots ? 1 : slot + 1) {
    raw.LockedRead(&entry, sizeof entry, static_cast<off_t>(slot - 1) * sizeof entry);
    if (entry.Name[0] == '\0') return 0;
    if (Same(entry.Name, name)) return slot;
  }
  return 0;
}

// Search at `names` entries: hits on a sample of the names, misses on names not in the index.
void IndexSearch(benchmark::State& state) {
  const long count = state.range(0);
  const bool hits = state.range(1) == 1;
  const std::string dir = FreshDirectory("index");
  UseBoard(dir);
  const std::vector<std::string> names = MakeNames(count, 7);
  const Index index = BuildIndex(names);
  const std::string path = dir + "/MWORK/USERS.IDX";
  WriteBytes(path, index.slots.data(), index.slots.size() * sizeof(USERSINDEX));

  // The lookups: names of the index, or names that are not in it, in random order, as many as
  // make about 200,000 probes (the misses of a nearly full table walk thousands of slots each).
  std::vector<std::string> keys;
  const std::set<std::string> present(names.begin(), names.end());
  std::vector<std::string> candidates = hits ? names : MakeNames(count + 20000, 99);
  // Early entries sit nearer their home slots than late ones: take the names in random order.
  std::shuffle(candidates.begin(), candidates.end(), std::mt19937(11));
  double expected = 0;
  long expectedMax = 0;
  for (const std::string& key : candidates) {
    if (!hits && present.count(key)) continue;
    const long probes = index.Probes(key);
    keys.push_back(key);
    expected += static_cast<double>(probes);
    expectedMax = std::max(expectedMax, probes);
    if (expected > 2e5 || keys.size() >= 20000) break;
  }
  expected /= static_cast<double>(keys.size());
  const long perRound =
      std::max(1L, std::min(static_cast<long>(keys.size()), static_cast<long>(5e4 / expected)));

  VxUsers_Idx.Open(0);
  RawFile raw(path);
  size_t next = 0;
  size_t rawNext = 0;
  Paired(
      state, 5, perRound,
      [&] {
        LONG slot = VxUsers_Idx.Search(keys[next++ % keys.size()].c_str());
        benchmark::DoNotOptimize(slot);
      },
      [&] {
        LONG slot = RawSearch(raw, keys[rawNext++ % keys.size()]);
        benchmark::DoNotOptimize(slot);
      });

  // Reads per lookup against the slots the walk has to look at, over every key.
  CountSyscalls counting;
  long found = 0;
  for (const std::string& key : keys) found += VxUsers_Idx.Search(key.c_str()) != 0;
  const SyscallCounts& c = counting.Counts();
  const double n = static_cast<double>(keys.size());
  state.counters["names"] = static_cast<double>(count);
  state.counters["load"] = static_cast<double>(count) / kSlots;
  state.counters["found"] = static_cast<double>(found) / n;
  state.counters["probes"] = expected;
  state.counters["probes_max"] = static_cast<double>(expectedMax);
  state.counters["reads"] = c.pread / n;
  state.counters["reads_per_probe"] = c.pread / n / expected;
  state.counters["locks_per_probe"] = c.locks / n / expected;
  state.counters["bytes_per_read"] = c.pread ? static_cast<double>(c.preadBytes) / c.pread : 0;
  state.counters["other_syscalls"] = (c.Total() - c.pread - c.locks - c.unlocks) / n;
  CloseEverything();
  RemoveTree(dir);
}

// ---- Every user's waiting count ----

void AdjustAllWaiting(benchmark::State& state) {
  const long users = state.range(0);
  const std::string dir = FreshDirectory("waiting");
  UseBoard(dir);
  WriteZeros(dir + "/MWORK/USERS.DAT", static_cast<uint64_t>(users) * sizeof(USERSDATA));
  const std::string spm = dir + "/MWORK/USERS.SPM";
  std::vector<USERSSUPMESSAGES> zeros(static_cast<size_t>(users));
  WriteBytes(spm, zeros.data(), zeros.size() * sizeof(USERSSUPMESSAGES));
  VxNumberOfMessageAreas = 1;
  VxUsers_Dat.Open();
  VxUsers_Spm.Open();
  RawFile raw(spm);
  SHORT amount = 1;
  SHORT rawAmount = 1;
  // Per sweep: the library's one call, and by hand the same locked read and write of each record.
  Paired(
      state, 5, 1,
      [&] {
        VxAdjustAllWaitingMessages(1, amount);
        amount = static_cast<SHORT>(-amount);
      },
      [&] {
        USERSSUPMESSAGES record;
        for (long u = 0; u < users; ++u) {
          const off_t offset = static_cast<off_t>(u) * sizeof record;
          raw.Lock(offset, sizeof record, F_WRLCK);
          if (::pread(raw.fd(), &record, sizeof record, offset) == sizeof record) {
            record.WaitingMessageCounter = static_cast<SHORT>(
                std::max(0, std::min(32767, record.WaitingMessageCounter + rawAmount)));
            ssize_t put = ::pwrite(raw.fd(), &record, sizeof record, offset);
            benchmark::DoNotOptimize(put);
          }
          raw.Lock(offset, sizeof record, F_UNLCK);
        }
        rawAmount = static_cast<SHORT>(-rawAmount);
      });
  {
    CountSyscalls counting;
    VxAdjustAllWaitingMessages(1, 1);
    const SyscallCounts& c = counting.Counts();
    const double n = static_cast<double>(users);
    state.counters["syscalls_per_user"] = c.Total() / n;
    state.counters["reads_per_user"] = c.pread / n;
    state.counters["writes_per_user"] = c.pwrite / n;
  }
  state.counters["users"] = static_cast<double>(users);
  state.counters["lib_ns_per_user"] = state.counters["lib_ns"] / static_cast<double>(users);
  state.counters["base_ns_per_user"] = state.counters["base_ns"] / static_cast<double>(users);
  CloseEverything();
  RemoveTree(dir);
}

// ---- Message header lookups ----

enum class HeaderLookup { kSearch, kGetNext, kGetYourNext };
constexpr LONG kToHash = 4242;

// Binary probes by hand, as MNNNN_HDR::Search makes them; the record number or -1.
LONG RawHeaderSearch(RawFile& raw, LONG count, LONG key) {
  MHDRDATA header;
  LONG lo = 1;
  LONG hi = count;
  while (hi >= lo) {
    const LONG mid = (lo + hi) / 2;
    raw.LockedRead(&header, sizeof header, static_cast<off_t>(mid - 1) * sizeof header);
    if (header.Number == key) return mid;
    if (header.Number < key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return -1;
}

// Header n is numbered 2n, every header is to the same user: keys 2n are present, 2n + 1 absent.
void HeaderLookups(benchmark::State& state) {
  const auto lookup = static_cast<HeaderLookup>(state.range(0));
  const LONG count = static_cast<LONG>(state.range(1));
  const std::string dir = FreshDirectory("headers");
  UseBoard(dir);
  std::vector<MHDRDATA> headers(static_cast<size_t>(count));
  for (LONG i = 0; i < count; ++i) {
    headers[static_cast<size_t>(i)].Number = 2 * (i + 1);
    headers[static_cast<size_t>(i)].ToHash = kToHash;
  }
  const std::string path = dir + "/MWORK/M0001.HDR";
  WriteBytes(path, headers.data(), headers.size() * sizeof(MHDRDATA));
  VxMnnnn_Hdr.Open(1);
  RawFile raw(path);

  // Every key from below the first header to above the last, present and absent alike, or every
  // `stride`-th of them.
  const long stride = EnvSize("VXBENCH_HEADER_STRIDE", 1);
  std::vector<LONG> keys;
  for (LONG key = 0; key <= 2 * count + 2; key += static_cast<LONG>(stride)) keys.push_back(key);
  auto run = [&](LONG key) {
    switch (lookup) {
      case HeaderLookup::kSearch:
        return VxMnnnn_Hdr.Search(key);
      case HeaderLookup::kGetNext:
        return VxMnnnn_Hdr.GetNext(key);
      case HeaderLookup::kGetYourNext:
        return VxMnnnn_Hdr.GetYourNext(kToHash, key);
    }
    return SHORT{-1};
  };
  size_t next = 0;
  size_t rawNext = 0;
  Paired(
      state, 5, 3000,
      [&] {
        SHORT found = run(keys[next++ % keys.size()]);
        benchmark::DoNotOptimize(found);
      },
      [&] {
        LONG found = RawHeaderSearch(raw, count, keys[rawNext++ % keys.size()]);
        benchmark::DoNotOptimize(found);
      });

  CountSyscalls counting;
  long most = 0;
  for (LONG key : keys) {
    const long before = counting.Counts().pread;
    run(key);
    most = std::max(most, counting.Counts().pread - before);
  }
  const double n = static_cast<double>(keys.size());
  const long bound = static_cast<long>(std::floor(std::log2(static_cast<double>(count)))) + 1;
  state.counters["headers"] = static_cast<double>(count);
  state.counters["lookups"] = n;
  state.counters["reads"] = counting.Counts().pread / n;
  state.counters["reads_max"] = static_cast<double>(most);
  state.counters["bound"] =
      static_cast<double>(lookup == HeaderLookup::kSearch ? bound : bound + 2);
  state.counters["other_syscalls"] = (counting.Counts().Total() - counting.Counts().pread -
                                      counting.Counts().locks - counting.Counts().unlocks) /
                                     n;
  CloseEverything();
  RemoveTree(dir);
}

}  // namespace

void WriteIndex(const std::string& path, const std::vector<std::string>& names) {
  const Index index = BuildIndex(names);
  WriteBytes(path, index.slots.data(), index.slots.size() * sizeof(USERSINDEX));
}

std::vector<std::string> HomeNames(const std::vector<std::string>& names) {
  const Index index = BuildIndex(names);
  std::vector<std::string> home;
  for (const std::string& name : names) {
    if (index.Probes(name) == 1) home.push_back(name);
  }
  return home;
}

std::vector<std::string> MakeNames(long count, uint32_t seed) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  while (static_cast<long>(names.size()) < count) {
    std::string name;
    for (int word = 0; word < 2; ++word) {
      if (word) name += ' ';
      const int length = 3 + static_cast<int>(next() % 7);
      for (int i = 0; i < length; ++i) {
        const char base = i == 0 ? 'A' : 'a';
        name += static_cast<char>(base + next() % 26);
      }
    }
    if (seen.insert(name).second) names.push_back(name);
  }
  return names;
}

void RegisterLookupBenchmarks() {
  const long half = EnvSize("VXBENCH_INDEX_NAMES", 30000);
  const long full = EnvSize("VXBENCH_FULL_NAMES", 65000);
  auto* search = benchmark::RegisterBenchmark("UsersIdxSearch", IndexSearch);
  search->ArgNames({"names", "hit"});
  for (long names : {8000L, half, 49000L, 59000L, 63000L, full}) {
    search->Args({names, 1})->Args({names, 0});
  }
  search->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

  auto* adjust = benchmark::RegisterBenchmark("AdjustAllWaitingMessages", AdjustAllWaiting);
  adjust->ArgName("users");
  const long users = EnvSize("VXBENCH_USERS", 65534);
  for (long n : {1024L, 8192L, users}) adjust->Arg(n);
  adjust->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

  const long headers = EnvSize("VXBENCH_HEADERS", 32767);
  for (auto [name, which] : {std::pair{"HeaderSearch", HeaderLookup::kSearch},
                             std::pair{"HeaderGetNext", HeaderLookup::kGetNext},
                             std::pair{"HeaderGetYourNext", HeaderLookup::kGetYourNext}}) {
    auto* b = benchmark::RegisterBenchmark(name, HeaderLookups);
    b->ArgNames({"kind", "headers"});
    for (long n : {1023L, headers}) b->Args({static_cast<long>(which), n});
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace vxbench
