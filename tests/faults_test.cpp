// System calls that fail in the middle of whole operations.
//
// Every call the platform layer makes on an operation's way is made to fail in turn, once: run the
// operation with the first call failing, then with the second, and so on until a run ends without
// reaching the call that was to fail. Each fault is tried so (EINTR, EAGAIN, ENOLCK, EIO, ENOSPC,
// a short read, a short write), and every run must end in one of these ways:
//  - as the run without a fault ended: the same result and the same files, byte for byte. This is
//    the only way allowed for EINTR and the short transfers, which the platform layer gets over by
//    itself (it repeats the call, or goes on with the rest of the bytes);
//  - with the operation's failure value and every file as it was before, which also shows that
//    nothing was written back after a failed read (the record buffers are filled with a pattern
//    before each run, so a write-back of a record that was never read would show);
//  - in one of the in-between states that the operation documents (a copy cut short, a node
//    counted whose NODE.DAT could not be written, ...), each named below.
// Whichever way it ends, no byte outside the records the operation may change differs from
// before, and no lock is left: a separate open of every file finds nothing locked in [0, 2^62)
// nor the sharing gate at 2^62.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/board.h"
#include "support/faults.h"
#include "ulratio.h"
#include "vxapi.h"

namespace {

using vxtest::Fault;

// ---- What a run leaves behind ----

// The bytes of every file under the board's directory, by relative path.
using Files = std::map<std::string, std::string>;

struct Outcome {
  std::string result;  // the operation's result, as text
  Files files;
};

// Bytes [start, start + length) of a file that an operation may change; kWhole: the file may be
// created, changed throughout, lengthened or shortened.
constexpr int64_t kWhole = -1;
struct Region {
  std::string file;
  int64_t start = 0;
  int64_t length = kWhole;
};

// The name of a documented in-between state that `got` is in, or "" when it is in none.
using Between =
    std::function<std::string(const Outcome& before, const Outcome& reference, const Outcome& got)>;

struct Operation {
  Operation(std::string name, std::vector<Region> regions, std::function<void()> prepare,
            std::function<std::string()> run, std::vector<std::string> failures = {},
            Between between = {})
      : name(std::move(name)),
        regions(std::move(regions)),
        prepare(std::move(prepare)),
        run(std::move(run)),
        failures(std::move(failures)),
        between(std::move(between)) {}

  std::string name;
  std::vector<Region> regions;
  std::function<void()> prepare;     // the files and the library's state before a run
  std::function<std::string()> run;  // the operation under the faults; its result
  // Results that mean the operation failed, which must leave every file as it was.
  std::vector<std::string> failures;
  Between between;
};

std::string Hex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

template <typename T>
std::string Bytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Whether byte `at` of `file` lies in one of the regions; `whole` is set when the file may change
// throughout.
bool Covered(const std::vector<Region>& regions, const std::string& file, int64_t at) {
  for (const Region& region : regions) {
    if (region.file != file) continue;
    if (region.length == kWhole) return true;
    if (at >= region.start && at < region.start + region.length) return true;
  }
  return false;
}

bool WholeFile(const std::vector<Region>& regions, const std::string& file) {
  for (const Region& region : regions) {
    if (region.file == file && region.length == kWhole) return true;
  }
  return false;
}

// The first change outside the regions, described; "" when there is none.
std::string ChangeOutside(const std::vector<Region>& regions, const Files& before,
                          const Files& after) {
  for (const auto& [file, bytes] : after) {
    auto was = before.find(file);
    if (was == before.end()) {
      if (!WholeFile(regions, file)) return file + " was created";
      continue;
    }
    if (WholeFile(regions, file)) continue;
    const std::string& old = was->second;
    const size_t end = std::max(old.size(), bytes.size());
    for (size_t at = 0; at < end; ++at) {
      if (Covered(regions, file, static_cast<int64_t>(at))) continue;
      if (at >= old.size() || at >= bytes.size() || old[at] != bytes[at]) {
        return file + ": byte " + std::to_string(at) + " outside the records it may change";
      }
    }
  }
  for (const auto& [file, bytes] : before) {
    if (!after.count(file) && !WholeFile(regions, file)) return file + " was removed";
  }
  return "";
}

// Every region of `got` holds what it held before or what the run without a fault left there:
// each record changed whole or not at all.
bool EachRecordBeforeOrAfter(const std::vector<Region>& regions, const Files& before,
                             const Files& reference, const Files& got) {
  auto slice = [](const Files& files, const Region& region) -> std::optional<std::string> {
    auto found = files.find(region.file);
    if (found == files.end()) return std::nullopt;
    if (region.length == kWhole) return found->second;
    if (found->second.size() < static_cast<size_t>(region.start)) return std::string();
    return found->second.substr(static_cast<size_t>(region.start),
                                static_cast<size_t>(region.length));
  };
  for (const Region& region : regions) {
    auto now = slice(got, region);
    if (now != slice(before, region) && now != slice(reference, region)) return false;
  }
  return true;
}

// ---- The fixture ----

int gErrors = 0;  // calls of VxErrorRoutine

void CountError(const char*, ...) {
  ++gErrors;
}

constexpr char kDrive[] = "F:\\";

// How the runs of one operation ended, for the summary line.
struct Tally {
  int runs = 0;
  int unchanged = 0;  // ended as without the fault
  int failed = 0;     // with the failure value, files as before
  std::map<std::string, int> between;
};

class FaultsTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // The board is drive F:, so every path the library builds exists exactly as written and each
    // run makes the same calls.
    setenv("VX_DRIVE_F", root_.c_str(), 1);
    std::strcpy(VxNodesMainDirectory, kDrive);
    std::strcpy(VxNode1sMainDirectory, kDrive);
    savedErrorRoutine_ = VxErrorRoutine;
    VxErrorRoutine = CountError;
    BuildBoard();
  }

  void TearDown() override {
    VxErrorRoutine = savedErrorRoutine_;
    unsetenv("VX_DRIVE_F");
    BoardTest::TearDown();
  }

  // The board every run starts from, kept as bytes: the library builds the configuration files,
  // the rest is laid out here. Records carry reserved bytes and undefined flags that a write must
  // clear, so every write changes what it writes.
  void BuildBoard() {
    VxSysDat2_Dat.Initialize();
    std::strcpy(VxSysDat2_Dat.Node1sMainDirectory(), kDrive);
    VxSysDat2_Dat.OpenWriteClose();
    VxSysDat1_Dat.Initialize();
    std::string sysdat1 = ReadFile("SYSDAT1.DAT");
    sysdat1[1427] = 3;                  // TotalNodes
    sysdat1[1463] = '\x18';             // flags 19 and 20
    sysdat1[3000] = '\x5a';             // ReservedDataArea
    sysdat1 += std::string(4096, 'R');  // a second record, never to be touched
    golden_["SYSDAT1.DAT"] = sysdat1;
    std::string sysdat2 = ReadFile("SYSDAT2.DAT");
    sysdat2[200] = '\x5a';
    golden_["SYSDAT2.DAT"] = sysdat2;
    VxNode_Dat.Initialize();
    golden_["NODE.DAT"] = ReadFile("NODE.DAT");
    golden_["NWORK/DOORS.TMP"] = std::string(42, '\0');

    MCONFDATA area{};
    golden_["MWORK/MCONF.DAT"] = Bytes(area) + Bytes(area);  // two message areas
    golden_["MWORK/FAREA.DAT"] = std::string(4096, '\0');
    golden_["MWORK/USERS.SPF"] = std::string(4, '\0');

    // Four users. In USERS.IDX the names of three of them start at slot 3, the fourth at slot 4,
    // so their entries form one run, slots 3 to 6; the file holds 8 slots. ALIAS.IDX names user 2
    // "Plkc" (slot 3 too).
    const char* names[] = {"Okzr", "Olzc", "Okzs", "Pkkr"};
    std::string users;
    for (const char* name : names) {
      USERSDATA user{};
      std::strcpy(user.Name, name);
      user.NumberOfMessagesPosted = 10;
      user.BitFields[9] = 0xFF;
      user.ReservedDataArea[100] = 0x5a;
      users += Bytes(user);
    }
    golden_["MWORK/USERS.DAT"] = users;
    std::string index(8 * sizeof(USERSINDEX), '\0');
    for (int user = 0; user < 4; ++user) {
      USERSINDEX entry{};
      std::strcpy(entry.Name, names[user]);
      entry.RecordNumber = user + 1;
      std::memcpy(index.data() + (2 + user) * sizeof entry, &entry, sizeof entry);
    }
    golden_["MWORK/USERS.IDX"] = index;
    std::string alias(4 * sizeof(USERSINDEX), '\0');
    USERSINDEX entry{};
    std::strcpy(entry.Name, "Plkc");
    entry.RecordNumber = 2;
    std::memcpy(alias.data() + 2 * sizeof entry, &entry, sizeof entry);
    golden_["MWORK/ALIAS.IDX"] = alias;
    std::string waiting;
    for (int record = 0; record < 8; ++record) {
      USERSSUPMESSAGES counts{};
      counts.WaitingMessageCounter = 5;
      counts.BitFields[0] = 0xFF;
      waiting += Bytes(counts);
    }
    golden_["MWORK/USERS.SPM"] = waiting;

    std::string headers;
    for (int i = 1; i <= 7; ++i) {
      MHDRDATA header{};
      header.Number = 10 * i;
      header.ToHash = i % 2 ? 111 : 222;
      std::snprintf(header.Subject, sizeof header.Subject, "message %d", 10 * i);
      headers += Bytes(header);
    }
    golden_["MWORK/M0001.HDR"] = headers;
    golden_["MWORK/M0001.TXT"] = "message text\r\n";

    std::string whoson;
    for (int node = 1; node <= 3; ++node) {
      WHOSONDATA record{};
      std::snprintf(record.Name, sizeof record.Name, "user on node %d", node);
      std::memset(record.ChatBuffer, '.', sizeof record.ChatBuffer);
      if (node == 2) {
        std::memcpy(record.ChatBuffer + 10, "hi", 2);
        record.Tail = 10;
        record.Head = 12;
      }
      record.ChatStatus = static_cast<SHORT>(node);
      record.ReservedDataArea[5] = 0x5a;
      whoson += Bytes(record);
    }
    golden_["MWORK/WHOSON.DAT"] = whoson;

    golden_["MWORK/LOG.TXT"] = std::string("first line\nsecond\0third\n", 24);
    std::string text;
    for (int line = 0; line < 3000; ++line) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "line %05d\r\n", line);
      text += buffer;
    }
    golden_["MWORK/READ.TXT"] = text;  // 33000 bytes: two refills of the reader
    std::string source(70000, '\0');
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 23);
    golden_["MWORK/SRC.DAT"] = source;  // two blocks of the copy
    golden_["MWORK/DST.DAT"] = std::string(100, 'o');
    Restore();
  }

  // Puts the board back as BuildBoard left it, every object closed, every buffer filled with a
  // pattern that no file holds.
  void Restore() {
    vxtest::CloseEverything();
    // Only what differs is written again: most runs change nothing or one file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file() && !golden_.count(Relative(entry.path()))) {
        std::filesystem::remove(entry.path());
      }
    }
    for (const auto& [file, bytes] : golden_) {
      if (!FileExists(file) || ReadFile(file) != bytes) WriteFile(file, bytes);
    }
    // The copy's source keeps an old time of its own, which the copy must carry over.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, HostPath("MWORK/SRC.DAT").c_str(), times, 0);
    Poison(VxSysDat1_Dat.SysDat1_Dat.Data);
    Poison(VxSysDat2_Dat.SysDat2_Dat.Data);
    Poison(VxNode_Dat.Data);
    Poison(VxUsers_Dat.Data);
    Poison(VxUsers_Idx.Data);
    Poison(VxAlias_Idx.Data);
    Poison(VxUsers_Spm.Data);
    Poison(VxMnnnn_Hdr.Data);
    Poison(VxWhoson_Dat.Data);
    gErrors = 0;
  }

  template <typename T>
  static void Poison(T& data) {
    std::memset(static_cast<void*>(&data), 0xA5, sizeof data);
  }

  // A path under the board's directory, relative to it (without the file system's help, which
  // would look at every directory on the way).
  std::string Relative(const std::filesystem::path& path) const {
    return path.string().substr(root_.size() + 1);
  }

  Files Snapshot() const {
    Files files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = Relative(entry.path());
      files[relative] = ReadFile(relative);
    }
    return files;
  }

  // The files that another open finds locked, through the real calls.
  std::string LockedFiles() const {
    std::string locked;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      vx::platform::OpenFile probe;
      if (vx::platform::Open(entry.path().c_str(), {}, &probe) != vx::platform::Status::kOk) {
        locked += entry.path().string() + " (cannot be opened) ";
        continue;
      }
      if (vx::platform::IsLockedByOther(probe.fd, 0, (int64_t{1} << 62) + 1)) {
        locked += Relative(entry.path()) + " ";
      }
      vx::platform::Close(probe.fd);
    }
    return locked;
  }

  // Runs the operation for every fault and every call in turn, and checks each run.
  void Sweep(const Operation& op) {
    op.prepare();
    const Outcome before{"", Snapshot()};
    op.prepare();
    const Outcome reference{op.run(), Snapshot()};
    ASSERT_EQ(LockedFiles(), "") << op.name << " without a fault";
    ASSERT_EQ(ChangeOutside(op.regions, before.files, reference.files), "") << op.name;
    for (const std::string& failure : op.failures) {
      ASSERT_FALSE(reference.result == failure && reference.files == before.files)
          << op.name << " fails without a fault";
    }

    Tally once;
    for (Fault fault : vxtest::kAllFaults) {
      Countdown(op, before, reference, fault, vxtest::Persistence::kOnce, &once);
    }
    Tally stopped;
    Countdown(op, before, reference, Fault::kEio, vxtest::Persistence::kEveryLaterTransfer,
              &stopped);
    std::printf("[faults] %s: %s%s%s\n", op.name.c_str(), Summary(once).c_str(),
                stopped.runs ? "; the disk stopping at each transfer in turn: " : "",
                stopped.runs ? Summary(stopped).c_str() : "");
  }

  // Runs the operation with the 1st, 2nd, ... call failing until a run ends before the call that
  // was to fail, and checks each run.
  void Countdown(const Operation& op, const Outcome& before, const Outcome& reference, Fault fault,
                 vxtest::Persistence persistence, Tally* tally) {
    const bool stops = persistence == vxtest::Persistence::kEveryLaterTransfer;
    for (int n = 1;; ++n) {
      op.prepare();
      Outcome got;
      bool fired = false;
      std::string call;
      {
        vxtest::FaultInjector injector(fault, n, persistence);
        got.result = op.run();
        fired = injector.Fired();
        call = injector.FiredAt();
      }
      const std::string locked = LockedFiles();
      got.files = Snapshot();
      const std::string context = op.name + ", " + vxtest::FaultName(fault) +
                                  (stops ? " from call " : " at call ") + std::to_string(n) + " (" +
                                  call + ")";
      if (!fired) {
        EXPECT_EQ(got.result, reference.result) << context;
        EXPECT_TRUE(got.files == reference.files) << context;
        return;
      }
      ++tally->runs;
      totalRuns_ += 1;
      EXPECT_EQ(locked, "") << context << ": locks left";
      EXPECT_EQ(ChangeOutside(op.regions, before.files, got.files), "") << context;

      const bool unchanged = got.result == reference.result && got.files == reference.files;
      bool failed = false;
      for (const std::string& failure : op.failures) {
        failed = failed || (got.result == failure && got.files == before.files);
      }
      std::string between;
      if (!unchanged && !failed && op.between) between = op.between(before, reference, got);
      if (unchanged) {
        ++tally->unchanged;
      } else if (failed) {
        ++tally->failed;
      } else if (!between.empty()) {
        ++tally->between[between];
      }
      EXPECT_TRUE(unchanged || failed || !between.empty())
          << context << ": result " << got.result << " (without the fault " << reference.result
          << "), files "
          << (got.files == reference.files ? "as without the fault"
              : got.files == before.files  ? "as before"
                                           : "changed otherwise");
      if (vxtest::Absorbed(fault)) {
        EXPECT_TRUE(unchanged) << context << ": the platform layer should have got over it";
      }
    }
  }

  static std::string Summary(const Tally& tally) {
    std::string summary = std::to_string(tally.runs) + " runs, " + std::to_string(tally.unchanged) +
                          " ended as without the fault, " + std::to_string(tally.failed) +
                          " with the failure value";
    for (const auto& [state, count] : tally.between) {
      summary += ", " + std::to_string(count) + " " + state;
    }
    return summary;
  }

  void SweepAll(const std::vector<Operation>& operations) {
    for (const Operation& op : operations) {
      Sweep(op);
      if (HasFatalFailure()) return;
    }
  }

  // The common prepare step: the board as built, then `more`.
  std::function<void()> Board(std::function<void()> more = {}) {
    return [this, more] {
      Restore();
      if (more) more();
    };
  }

  std::string Remove(const std::string& file) {
    std::filesystem::remove(HostPath(file));
    return file;
  }

  Files golden_;
  int totalRuns_ = 0;
  void (*savedErrorRoutine_)(const char*, ...) = nullptr;
};

std::string Flag(bool value) {
  return value ? "true" : "false";
}

// Record n of a file of s-byte records, as a region.
Region RecordOf(const std::string& file, int64_t size, int64_t n) {
  return {file, (n - 1) * size, size};
}

// ---- Record files ----

TEST_F(FaultsTest, RecordFileOpenReadAndWrite) {
  const std::string spm = "MWORK/USERS.SPM";
  auto readResult = [] {
    const bool read = VxUsers_Spm.Read(3);
    return read ? "true " + Hex(&VxUsers_Spm.Data, sizeof VxUsers_Spm.Data) : "false";
  };
  auto openResult = [] {
    return "open " + std::to_string(VxUsers_Spm.OpenCloseFlag) + ", errors " +
           std::to_string(gErrors);
  };
  SweepAll({
      {"DATAFILE::Open of an existing file",
       {},
       Board(),
       [&] {
         VxUsers_Spm.Open();
         return openResult();
       },
       {"open 0, errors 1"}},
      {"DATAFILE::Open of a missing file",
       {{spm}},
       Board([&] { Remove(spm); }),
       [&] {
         VxUsers_Spm.Open();
         return openResult();
       },
       {"open 0, errors 1"}},
      {"DATAFILE::Read", {}, Board([] { VxUsers_Spm.Open(); }), readResult, {"false"}},
      {"DATAFILE::Write",
       {RecordOf(spm, 13, 3)},
       Board([] {
         VxUsers_Spm.Open();
         VxUsers_Spm.Data = USERSSUPMESSAGES{};
         VxUsers_Spm.Data.WaitingMessageCounter = 77;
       }),
       [] { return Flag(VxUsers_Spm.Write(3)); },
       {"false"}},
      {"DATAFILE::Write past the end",
       {{spm, 8 * 13, 2 * 13}},
       Board([] {
         VxUsers_Spm.Open();
         VxUsers_Spm.Data = USERSSUPMESSAGES{};
         VxUsers_Spm.Data.WaitingMessageCounter = 78;
       }),
       [] { return Flag(VxUsers_Spm.Write(10)); },
       {"false"}},
  });
}

// ---- The configuration files ----

TEST_F(FaultsTest, ConfigurationComposites) {
  const Region sysdat1 = RecordOf("SYSDAT1.DAT", 4096, 1);
  const Region sysdat2 = RecordOf("SYSDAT2.DAT", 256, 1);
  auto sysdat1Read = [](bool read) {
    return read ? "read " + Hex(&VxSysDat1_Dat.SysDat1_Dat.Data, 4096) : "not read";
  };
  auto sysdat2Read = [](bool read) {
    return read ? "read " + Hex(&VxSysDat2_Dat.SysDat2_Dat.Data, 256) : "not read";
  };
  // The call first, then whether the object is open (the operands of + have no fixed order).
  auto open1 = [](std::string result) {
    return result + ", open " + std::to_string(VxSysDat1_Dat.SysDat1_Dat.OpenCloseFlag);
  };
  auto open2 = [](std::string result) {
    return result + ", open " + std::to_string(VxSysDat2_Dat.SysDat2_Dat.OpenCloseFlag);
  };
  auto ratio = [] {
    VxSysDat1_Dat.SysDat1_Dat.Data = SYSDAT1DATA{};
    VxSysDat1_Dat.SysDat1_Dat.Data.ReservedDataArea[7] = 1;
    VxSysDat1_Dat.UploadTimeCompensationRatio(7);
  };
  auto directory = [] {
    VxSysDat2_Dat.SysDat2_Dat.Data = SYSDAT2DATA{};
    VxSysDat2_Dat.Node1sMainDirectory("F:\\NODE1\\");
  };
  SweepAll({
      {"SYSDAT1_DAT::OpenRead",
       {},
       Board(),
       [&] { return open1(sysdat1Read(VxSysDat1_Dat.OpenRead())); },
       {"not read, open 1", "not read, open 0"}},
      {"SYSDAT1_DAT::OpenReadClose",
       {},
       Board(),
       [&] { return open1(sysdat1Read(VxSysDat1_Dat.OpenReadClose())); },
       {"not read, open 0"}},
      {"SYSDAT1_DAT::WriteClose",
       {sysdat1},
       Board([&] {
         VxSysDat1_Dat.Open();
         ratio();
       }),
       [&] { return open1(Flag(VxSysDat1_Dat.WriteClose())); },
       {"false, open 0"}},
      {"SYSDAT1_DAT::OpenWriteClose",
       {sysdat1},
       Board(ratio),
       [&] { return open1(Flag(VxSysDat1_Dat.OpenWriteClose())); },
       {"false, open 0"}},
      {"SYSDAT2_DAT::OpenRead",
       {},
       Board(),
       [&] { return open2(sysdat2Read(VxSysDat2_Dat.OpenRead())); },
       {"not read, open 1", "not read, open 0"}},
      {"SYSDAT2_DAT::OpenReadClose",
       {},
       Board(),
       [&] { return open2(sysdat2Read(VxSysDat2_Dat.OpenReadClose())); },
       {"not read, open 0"}},
      {"SYSDAT2_DAT::WriteClose",
       {sysdat2},
       Board([&] {
         VxSysDat2_Dat.Open();
         directory();
       }),
       [&] { return open2(Flag(VxSysDat2_Dat.WriteClose())); },
       {"false, open 0"}},
      {"SYSDAT2_DAT::OpenWriteClose",
       {sysdat2},
       Board(directory),
       [&] { return open2(Flag(VxSysDat2_Dat.OpenWriteClose())); },
       {"false, open 0"}},
      {"NODE_DAT::Open",
       {},
       Board(),
       [] {
         VxNode_Dat.Open();
         return "open " + std::to_string(VxNode_Dat.OpenCloseFlag);
       },
       {"open 0"}},
  });
}

TEST_F(FaultsTest, DefaultConfigurationFiles) {
  const Region counted = RecordOf("SYSDAT1.DAT", 4096, 1);
  auto errors = [] { return "errors " + std::to_string(gErrors); };
  // A NODE.DAT that could not be created or written leaves the node counted in SYSDAT1.DAT: the
  // count comes first and is not taken back.
  auto countedOnly = [](const Outcome& before, const Outcome& reference, const Outcome& got) {
    auto node = got.files.find("NODE.DAT");
    const bool noNode = node == got.files.end() || node->second.empty();
    return noNode && got.files.at("SYSDAT1.DAT") == reference.files.at("SYSDAT1.DAT") &&
                   !before.files.count("NODE.DAT")
               ? "counted the node, NODE.DAT not written"
               : "";
  };
  // A configuration file created but whose record could not be written is there, empty.
  auto createdEmpty = [](const std::string& file) {
    return [file](const Outcome& before, const Outcome&, const Outcome& got) -> std::string {
      auto created = got.files.find(file);
      Files rest = got.files;
      if (created == got.files.end() || !created->second.empty()) return "";
      rest.erase(file);
      return rest == before.files ? file + " created empty" : "";
    };
  };
  SweepAll({
      {"SYSDAT1_DAT::Initialize of a missing file",
       {{"SYSDAT1.DAT"}},
       Board([&] { Remove("SYSDAT1.DAT"); }),
       [&] {
         VxSysDat1_Dat.Initialize();
         return errors();
       },
       {"errors 0", "errors 1"},
       createdEmpty("SYSDAT1.DAT")},
      {"SYSDAT1_DAT::Initialize of an existing file",
       {},
       Board(),
       [&] {
         VxSysDat1_Dat.Initialize();
         return errors();
       },
       {}},
      {"SYSDAT2_DAT::Initialize of a missing file",
       {{"SYSDAT2.DAT"}},
       Board([&] { Remove("SYSDAT2.DAT"); }),
       [&] {
         VxSysDat2_Dat.Initialize();
         return errors();
       },
       {"errors 0", "errors 1"},
       createdEmpty("SYSDAT2.DAT")},
      {"SYSDAT2_DAT::Initialize of an existing file",
       {},
       Board(),
       [&] {
         VxSysDat2_Dat.Initialize();
         return errors();
       },
       {}},
      {"NODE_DAT::Initialize of a missing file",
       {counted, {"NODE.DAT"}},
       Board([&] { Remove("NODE.DAT"); }),
       [&] {
         VxNode_Dat.Initialize();
         return errors();
       },
       {"errors 0", "errors 1"},
       countedOnly},
      {"NODE_DAT::Initialize of an existing file",
       {},
       Board(),
       [&] {
         VxNode_Dat.Initialize();
         return errors();
       },
       {}},
  });
}

TEST_F(FaultsTest, LibraryStartUp) {
  // What VxInitialize leaves: the area counts, the record it read, which objects are open.
  auto state = [] {
    std::string opened;
    for (SHORT flag : {VxUsers_Dat.OpenCloseFlag, VxUsers_Spm.OpenCloseFlag,
                       VxUsers_Spf.OpenCloseFlag, VxUsers_Idx.OpenCloseFlag,
                       VxAlias_Idx.OpenCloseFlag, VxSysDat1_Dat.SysDat1_Dat.OpenCloseFlag,
                       VxMconf_Dat.OpenCloseFlag, VxFarea_Dat.OpenCloseFlag}) {
      opened += std::to_string(flag);
    }
    return "areas " + std::to_string(VxNumberOfMessageAreas) + "/" +
           std::to_string(VxNumberOfFileAreas) + ", open " + opened + ", errors " +
           std::to_string(gErrors) + ", SYSDAT1 " +
           Hex(&VxSysDat1_Dat.SysDat1_Dat.Data.UploadTimeCompensationRatio, 2);
  };
  SweepAll({
      {"VxInitialize",
       {},
       Board([] {
         VxNumberOfMessageAreas = -1;
         VxNumberOfFileAreas = -1;
       }),
       [&] {
         VxInitialize();
         return state();
       },
       {},
       // Record 1 of SYSDAT1.DAT could not be read: the library starts all the same, its buffer
       // holding no record.
       [](const Outcome& before, const Outcome& reference, const Outcome& got) {
         auto started = [](const std::string& result) {
           return result.substr(0, result.find(", SYSDAT1"));
         };
         return got.files == before.files && started(got.result) == started(reference.result)
                    ? "SYSDAT1.DAT not read, the rest started"
                    : "";
       }},
  });
}

// ---- Users ----

class UserFaultsTest : public FaultsTest {
 protected:
  // The board with the library started, as a node's program has it.
  std::function<void()> Started(std::function<void()> more = {}) {
    return Board([more] {
      VxInitialize();
      Poison(VxUsers_Dat.Data);
      Poison(VxUsers_Idx.Data);
      Poison(VxAlias_Idx.Data);
      Poison(VxUsers_Spm.Data);
      if (more) more();
    });
  }
};

TEST_F(UserFaultsTest, IndexWalks) {
  const std::string idx = "MWORK/USERS.IDX";
  auto slot = [](LONG found) {
    return found ? std::to_string(found) + " " + Hex(&VxUsers_Idx.Data, sizeof VxUsers_Idx.Data)
                 : "0";
  };
  // An index that still finds every name it held, the replaced one under its old name or its new
  // one or both: a move of the run behind the emptied slot that stopped part way.
  auto everyNameFound = [this](const Outcome& before, const Outcome&, const Outcome& got) {
    (void)before;
    Restore();
    WriteFile("MWORK/USERS.IDX", got.files.at("MWORK/USERS.IDX"));
    VxUsers_Idx.Open(0);
    bool all = true;
    for (const char* name : {"Okzr", "Okzs", "Pkkr"}) all = all && VxUsers_Idx.Search(name) != 0;
    all = all && (VxUsers_Idx.Search("Olzc") != 0 || VxUsers_Idx.Search("Okzv") != 0);
    VxUsers_Idx.Close();
    return all ? std::string("every name still found") : std::string();
  };
  SweepAll({
      {"USERS_IDX::Search", {}, Started(), [&] { return slot(VxUsers_Idx.Search("PKKR")); }, {"0"}},
      {"USERS_IDX::Insert",
       {RecordOf(idx, 65, 7)},
       Started(),
       [&] { return slot(VxUsers_Idx.Insert("Plkc", 40)); },
       {"0"}},
      {"USERS_IDX::Replace",
       {{idx, 3 * 65, 4 * 65}},
       Started(),
       [&] { return slot(VxUsers_Idx.Replace("Olzc", "Okzv")); },
       {"0"},
       everyNameFound},
      {"VxSearchIndices",
       {},
       Started(),
       [] { return std::to_string(VxSearchIndices("plkc")); },
       {"-1"}},
  });
}

TEST_F(UserFaultsTest, Counters) {
  const std::string spm = "MWORK/USERS.SPM";
  const std::vector<Region> update = {RecordOf("MWORK/USERS.DAT", 1024, 2), RecordOf(spm, 13, 8)};
  const std::vector<Region> all = {RecordOf(spm, 13, 2), RecordOf(spm, 13, 4), RecordOf(spm, 13, 6),
                                   RecordOf(spm, 13, 8)};
  // Each record is counted whole or not at all; one whose read or write failed is left as it was
  // while the others are counted.
  auto someCounted = [](std::vector<Region> regions) {
    return [regions](const Outcome& before, const Outcome& reference, const Outcome& got) {
      return EachRecordBeforeOrAfter(regions, before.files, reference.files, got.files)
                 ? "some records counted, the others as they were"
                 : "";
    };
  };
  SweepAll({
      {"VxUpdateFromAndTo",
       update,
       Started(),
       [] {
         VxUpdateFromAndTo("Olzc", "PKKR", 2);
         return "";
       },
       {""},
       someCounted(update)},
      {"VxAdjustWaitingMessages",
       {RecordOf(spm, 13, 1)},
       Started(),
       [] {
         VxAdjustWaitingMessages("okzr", 1, -2);
         return "";
       },
       {""}},
      {"VxAdjustAllWaitingMessages",
       all,
       Started(),
       [] {
         VxAdjustAllWaitingMessages(2, 3);
         return "";
       },
       {""},
       someCounted(all)},
  });
}

// ---- The message base and the chat ring ----

TEST_F(FaultsTest, HeaderLookupsAndTextFiles) {
  auto header = [](SHORT found) {
    return std::to_string(found) +
           (found > 0 ? " " + Hex(&VxMnnnn_Hdr.Data, sizeof VxMnnnn_Hdr.Data) : "");
  };
  auto opened = [](FILE* stream) {
    std::string result = stream ? "stream" : "null";
    if (stream) std::fclose(stream);
    return result + ", errors " + std::to_string(gErrors);
  };
  auto headers = Board([] { VxMnnnn_Hdr.Open(1); });
  SweepAll({
      {"MNNNN_HDR::Search", {}, headers, [&] { return header(VxMnnnn_Hdr.Search(40)); }, {"-1"}},
      {"MNNNN_HDR::GetNext", {}, headers, [&] { return header(VxMnnnn_Hdr.GetNext(35)); }, {"-1"}},
      {"MNNNN_HDR::GetYourNext",
       {},
       headers,
       [&] { return header(VxMnnnn_Hdr.GetYourNext(222, 25)); },
       {"-1"}},
      {"VxOpenMnnnnTxt of an existing file",
       {},
       Board(),
       [&] { return opened(VxOpenMnnnnTxt(1, "TXT")); },
       {"null, errors 1"}},
      {"VxOpenMnnnnTxt of a missing file",
       {{"MWORK/M0002.TXT"}},
       Board(),
       [&] { return opened(VxOpenMnnnnTxt(2, "TXT")); },
       {"null, errors 1"}},
  });
}

TEST_F(FaultsTest, ChatRing) {
  const std::vector<Region> node2 = {RecordOf("MWORK/WHOSON.DAT", 4096, 2)};
  auto ring = Board([] {
    VxWhoson_Dat.Open();
    Poison(VxWhoson_Dat.Data);
  });
  SweepAll({
      {"WHOSON_DAT::kbhit", {}, ring, [] { return std::to_string(VxWhoson_Dat.kbhit(2)); }, {"0"}},
      {"WHOSON_DAT::getch",
       node2,
       ring,
       [] { return std::to_string(VxWhoson_Dat.getch(2)); },
       {"-1"}},
      {"WHOSON_DAT::putch",
       node2,
       ring,
       [] {
         VxWhoson_Dat.putch(2, '!');
         return "";
       },
       {""}},
      {"WHOSON_DAT::puts",
       node2,
       ring,
       [] {
         VxWhoson_Dat.puts(2, "hello");
         return "";
       },
       {""}},
  });
}

// ---- Streams ----

FILE* gStream = nullptr;

TEST_F(FaultsTest, LockedStreamOperations) {
  const std::string log = "MWORK/LOG.TXT";
  auto at = [this](long position) {
    return Board([position] {
      gStream = fsopen((std::string(kDrive) + "MWORK\\LOG.TXT").c_str(), "r+b", SH_DENYNO);
      ASSERT_NE(gStream, nullptr);
      std::fseek(gStream, position, SEEK_SET);
    });
  };
  // Each result with the stream's position and error indicator after the call (operands of + are
  // evaluated in no fixed order, so the call is made first).
  auto after = [](auto result) {
    return result + ", at " + std::to_string(std::ftell(gStream)) + ", error " +
           (std::ferror(gStream) ? "1" : "0");
  };
  auto number = [&](int result) { return after(std::to_string(result)); };
  char buffer[81];
  auto text = [&](const char* got) {
    if (got == nullptr) return after(std::string("null"));
    return after(std::string(buffer, got == buffer ? std::strlen(buffer) : got - buffer));
  };
  // A read that failed part way through a text: what came before it, and the stream's error
  // indicator set, as the standard operation leaves them.
  auto cutShort = [&](const Outcome& before, const Outcome&, const Outcome& got) {
    return got.files == before.files && got.result.find("error 1") != std::string::npos
               ? "cut short by a read error, reported by the stream"
               : "";
  };
  // An output error part way through: the bytes before it in the file, the error reported.
  auto writtenPart = [&](const Outcome& before, const Outcome& reference, const Outcome& got) {
    const std::string& now = got.files.at(log);
    const std::string& old = before.files.at(log);
    const std::string& full = reference.files.at(log);
    for (size_t cut = 0; cut <= full.size(); ++cut) {
      std::string mixed = full.substr(0, cut) + (cut < old.size() ? old.substr(cut) : "");
      if (mixed == now && got.result.find("-1") == 0) return "an output error part way";
    }
    return "";
  };
  SweepAll({
      {"fsgetc", {}, at(3), [&] { return number(fsgetc(gStream)); }, {"-1, at 3, error 1"}},
      {"fsputc",
       {{log, 3, 1}},
       at(3),
       [&] { return number(fsputc('X', gStream)); },
       {"-1, at 3, error 1"}},
      {"fsgets",
       {},
       at(0),
       [&] { return text(fsgets(buffer, sizeof buffer, gStream)); },
       {"null, at 0, error 1", "null, at 0, error 0"},
       cutShort},
      {"fsputs",
       {{log, 0, 3}},
       at(0),
       [&] { return number(fsputs("NEW", gStream)); },
       {"-1, at 0, error 1"}},
      {"fsprintf",
       {{log, 24, 4}},
       at(24),
       [&] { return number(fsprintf(gStream, "%s=%d", "n", 42)); },
       {"-1, at 24, error 1"},
       writtenPart},
      {"fsgetstring",
       {},
       at(11),
       [&] { return text(fsgetstring(buffer, 20, gStream)); },
       {", at 11, error 0", ", at 11, error 1"},
       cutShort},
  });
}

BFILE* gReader = nullptr;

TEST_F(FaultsTest, BufferedReader) {
  const std::string path = std::string(kDrive) + "MWORK\\READ.TXT";
  auto opened = Board([&] { gReader = bopen(path.c_str()); });
  auto closing = [](const std::string& result) {
    if (gReader) bclose(gReader);
    gReader = nullptr;
    return result;
  };
  // Reads to the end of the text, then on: a refill that failed ended the first pass early, and
  // the next call tries the same refill again, so the second pass brings the rest.
  static std::string read;
  auto passes = [](std::function<std::string()> pass) {
    std::string first = pass();
    read = first + pass();
    return "first " + std::to_string(first.size()) + ", in all " + std::to_string(read.size()) +
           ", " + std::to_string(std::hash<std::string>()(read));
  };
  std::string text = golden_["MWORK/READ.TXT"];
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  auto cut = [text](const Outcome& before, const Outcome&, const Outcome& got) {
    if (got.files != before.files || text.compare(0, read.size(), read) != 0) return "";
    return read.size() == text.size() ? "ended early at a failed refill, the next call went on"
                                      : "ended at a failed refill";
  };
  SweepAll({
      {"bopen",
       {},
       Board(),
       [&] {
         gReader = bopen(path.c_str());
         return closing(gReader ? "reader" : "null");
       },
       {"null"}},
      {"bgetc",
       {},
       opened,
       [&] {
         return closing(passes([] {
           std::string text;
           for (SHORT c; (c = bgetc(gReader)) >= 0;) text += static_cast<char>(c);
           return text;
         }));
       },
       {},
       cut},
      {"bgets",
       {},
       opened,
       [&] {
         return closing(passes([] {
           std::string text;
           char line[100];
           while (bgets(line, sizeof line, gReader)) text += line;
           return text;
         }));
       },
       {},
       cut},
  });
}

TEST_F(FaultsTest, FileCopy) {
  const std::string destination = "MWORK/DST.DAT";
  auto timeCarried = [this] {
    struct stat source, copy;
    if (::stat(HostPath("MWORK/SRC.DAT").c_str(), &source) != 0 ||
        ::stat(HostPath("MWORK/DST.DAT").c_str(), &copy) != 0) {
      return std::string("no copy");
    }
    return std::string(source.st_mtim.tv_sec == copy.st_mtim.tv_sec ? "time carried"
                                                                    : "time not carried");
  };
  // The copy's documented ends short of a complete one: its time could not be read or set (the
  // contents are whole), or a block could not be moved (the destination holds the blocks before).
  auto shortOfComplete = [](const Outcome&, const Outcome& reference, const Outcome& got) {
    const std::string& copy = got.files.at("MWORK/DST.DAT");
    const std::string& source = reference.files.at("MWORK/SRC.DAT");
    if (got.result == "time not carried" && copy == source) return "copied, time not carried";
    if (copy.size() % 61440 == 0 && copy.size() < source.size() &&
        source.compare(0, copy.size(), copy) == 0) {
      return "cut short after a whole block";
    }
    return "";
  };
  SweepAll({
      {"VxCopyFile",
       {{destination}},
       Board(),
       [&] {
         VxCopyFile("F:\\MWORK\\SRC.DAT", "F:\\MWORK\\DST.DAT");
         return timeCarried();
       },
       {"time not carried"},
       shortOfComplete},
  });
}

// ---- The ratio command, in a child of its own for each run ----

TEST_F(FaultsTest, RatioCommand) {
  std::string drive = kDrive;
  SweepAll({
      {"ulratio",
       {RecordOf("SYSDAT1.DAT", 4096, 1)},
       Board(),
       [&] {
         // The countdown counts the child's calls only: the parent's injector is replaced by a
         // fresh one in the child, for the same fault at the same call.
         // Standard output only: a fault that passes may have the command say on standard error
         // that it waits, which is no change of its result.
         std::string output, errors;
         int code = vxtest::RunInChildApart(
             [&] {
               VxErrorRoutine = savedErrorRoutine_;  // the command's own fatal-error path
               char* argv[] = {const_cast<char*>("ulratio"), drive.data(), const_cast<char*>("9"),
                               nullptr};
               int result = UlratioMain(3, argv);
               vx::platform::Os() = vx::platform::RealOs();
               return LockedFiles().empty() ? result : 70;
             },
             &output, &errors);
         EXPECT_TRUE(errors.empty() || errors.rfind("ulratio: ", 0) == 0) << errors;
         return "exit " + std::to_string(code) + ": " + output;
       },
       // The door file that cannot be looked at counts as missing.
       {"exit 99: \n*** WARNING: F:\\NWORK\\DOORS.TMP DOES NOT EXIST! ***\n"},
       // A record that cannot be read or written: said so, exit code 1, nothing written.
       [](const Outcome& before, const Outcome&, const Outcome& got) {
         const bool said = got.result.rfind("exit 1: Unable to read: ", 0) == 0 ||
                           got.result.rfind("exit 1: Unable to write: ", 0) == 0;
         return said && got.files == before.files ? "refused with exit code 1" : "";
       }},
  });
}

// ---- Faults the countdown found, each on its own ----

class FoundFaultsTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    saved_ = vx::platform::Os();
  }
  void TearDown() override {
    vx::platform::Os() = saved_;
    BoardTest::TearDown();
  }

  bool LockedByAnother(const std::string& relative, int64_t start, int64_t length) {
    vx::platform::OpenFile probe;
    EXPECT_EQ(vx::platform::Open(BoardPath(relative).c_str(), {}, &probe),
              vx::platform::Status::kOk);
    const bool locked = vx::platform::IsLockedByOther(probe.fd, start, length);
    vx::platform::Close(probe.fd);
    return locked;
  }

  vx::platform::Syscalls saved_;
};

int gUnlockFailures = 0;

// Refuses the next gUnlockFailures releases of a lock with ENOLCK, as a kernel short of lock
// records may when a release splits a range.
int RefusingUnlock(int fd, int command, void* argument) {
  auto* lock = static_cast<struct flock*>(argument);
  if (command == F_OFD_SETLK && lock->l_type == F_UNLCK && gUnlockFailures > 0) {
    --gUnlockFailures;
    errno = ENOLCK;
    return -1;
  }
  return vx::platform::RealOs().fcntl(fd, command, argument);
}

TEST_F(FoundFaultsTest, ARefusedReleaseIsAskedForAgain) {
  WriteFile("MWORK/USERS.SPM", std::string(5 * 13, '\0'));
  // The record's lock after a read.
  VxUsers_Spm.Open();
  vx::platform::Os().fcntl = RefusingUnlock;
  gUnlockFailures = 1;
  EXPECT_TRUE(VxUsers_Spm.Read(3));
  EXPECT_EQ(gUnlockFailures, 0);
  EXPECT_FALSE(LockedByAnother("MWORK/USERS.SPM", 0, 5 * 13));

  // The sharing gate after an open: left taken, it would refuse every other opener.
  gUnlockFailures = 1;
  FILE* stream = fsopen(BoardPath("MWORK/USERS.SPM").c_str(), "r+b", SH_DENYNO);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(gUnlockFailures, 0);
  EXPECT_FALSE(LockedByAnother("MWORK/USERS.SPM", int64_t{1} << 62, 1));
  // A gate that cannot be given back at all: the open is given up, and tried again, rather than
  // kept with the gate taken.
  gUnlockFailures = 10;
  FILE* second = fsopen(BoardPath("MWORK/USERS.SPM").c_str(), "r+b", SH_DENYNO);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(vxtest::gSleeps, 1);
  EXPECT_FALSE(LockedByAnother("MWORK/USERS.SPM", int64_t{1} << 62, 1));
  std::fclose(second);
  std::fclose(stream);
}

TEST_F(FoundFaultsTest, AFailedWriteOfAStreamWritesNothingElse) {
  WriteFile("MWORK/LOG.TXT", "first line\n");
  FILE* stream = fsopen(BoardPath("MWORK/LOG.TXT").c_str(), "r+b", SH_DENYNO);
  ASSERT_NE(stream, nullptr);
  // The first write fails; stdio must not go on with bytes of its own after it.
  static int failures;
  failures = 1;
  vx::platform::Os().pwrite = [](int fd, const void* buffer, unsigned long long count,
                                 long long offset) -> long long {
    if (failures-- > 0) {
      errno = EIO;
      return -1;
    }
    return vx::platform::RealOs().pwrite(fd, buffer, count, offset);
  };
  EXPECT_EQ(fsputs("NEW", stream), -1);
  vx::platform::Os() = saved_;
  EXPECT_TRUE(std::ferror(stream));
  EXPECT_EQ(std::ftell(stream), 0);
  std::fclose(stream);
  EXPECT_EQ(ReadFile("MWORK/LOG.TXT"), "first line\n");  // not a byte of stdio's buffer in it
}

int gStatCalls = 0;
int gStatError = 0;

// The second stat fails: the one that looks at the file, once its path has been resolved.
int FailingStat(const char* path, void* status) {
  if (++gStatCalls == 2) {
    errno = gStatError;
    return -1;
  }
  return vx::platform::RealOs().stat(path, status);
}

TEST_F(FoundFaultsTest, AConfigurationFileThatCannotBeLookedAtIsNotOverwritten) {
  VxSysDat2_Dat.Initialize();
  VxSysDat1_Dat.Initialize();
  VxNode_Dat.Initialize();
  WriteFile("SYSDAT2.DAT", std::string(256, 'x'));
  WriteFile("NODE.DAT", std::string(4096, 'y'));
  const std::string sysdat1 = ReadFile("SYSDAT1.DAT");
  vx::platform::Os().stat = FailingStat;
  for (int error : {EIO, EINTR}) {
    gStatError = error;
    gStatCalls = 0;
    VxSysDat2_Dat.Initialize();
    gStatCalls = 0;
    VxNode_Dat.Initialize();
    EXPECT_EQ(ReadFile("SYSDAT2.DAT"), std::string(256, 'x')) << error;
    EXPECT_EQ(ReadFile("NODE.DAT"), std::string(4096, 'y')) << error;
    EXPECT_EQ(ReadFile("SYSDAT1.DAT"), sysdat1) << error;  // no node counted
  }
  // A missing file is still created when a stat is only interrupted.
  std::filesystem::remove(HostPath("SYSDAT2.DAT"));
  gStatError = EINTR;
  gStatCalls = 0;
  VxSysDat2_Dat.Initialize();
  EXPECT_EQ(ReadFile("SYSDAT2.DAT").size(), 256u);
}

int gReaddirFailures = 0;

const char* FailingReaddir(void* directory) {
  if (gReaddirFailures > 0) {
    --gReaddirFailures;
    errno = EIO;
    return nullptr;
  }
  return vx::platform::RealOs().readdir(directory);
}

TEST_F(FoundFaultsTest, AListingThatBreaksOffDoesNotMakeAFileLookMissing) {
  // The node's files as another program wrote them, in small letters; the library asks for
  // them in capitals, so each is found by listing its directory.
  std::filesystem::remove_all(HostPath("MWORK"));
  std::filesystem::create_directories(HostPath("mwork"));
  WriteFile("mwork/users.spm", std::string(13, 'u'));
  WriteFile("sysdat2.dat", std::string(256, 'x'));
  vx::platform::Os().readdir = FailingReaddir;

  gReaddirFailures = 1;
  EXPECT_EQ(VxFileExist(BoardPath("SYSDAT2.DAT").c_str()), 0);  // cannot be told: not found
  gReaddirFailures = 1;
  VxSysDat2_Dat.Initialize();
  EXPECT_EQ(ReadFile("sysdat2.dat"), std::string(256, 'x'));
  EXPECT_FALSE(FileExists("SYSDAT2.DAT"));

  // An open that would create the file when it is missing waits the failure out and opens the
  // file that is there, rather than creating a second one beside it.
  gReaddirFailures = 1;
  VxUsers_Spm.Open();
  ASSERT_EQ(VxUsers_Spm.OpenCloseFlag, 1);
  EXPECT_EQ(vxtest::gSleeps, 1);
  EXPECT_EQ(VxUsers_Spm.Length(), 1);
  VxUsers_Spm.Close();
  EXPECT_FALSE(FileExists("mwork/USERS.SPM"));
  EXPECT_FALSE(FileExists("MWORK"));
}

int gUnmeasured = -1;  // the descriptor whose size cannot be had

long long UnmeasuredLseek(int fd, long long offset, int whence) {
  if (fd == gUnmeasured && whence == SEEK_END) {
    errno = EIO;
    return -1;
  }
  return vx::platform::RealOs().lseek(fd, offset, whence);
}

int UnmeasuredFstat(int fd, void* status) {
  if (fd == gUnmeasured) {
    errno = EIO;
    return -1;
  }
  return vx::platform::RealOs().fstat(fd, status);
}

TEST_F(FoundFaultsTest, ARecordOfAFileThatCannotBeMeasuredIsNotTakenForAnEmptyOne) {
  // USERS.IDX: slot 3 holds Okzr, user 1; USERS.SPM: user 1's count in area 1 is 5.
  std::string index(4 * sizeof(USERSINDEX), '\0');
  USERSINDEX entry{};
  std::strcpy(entry.Name, "Okzr");
  entry.RecordNumber = 1;
  std::memcpy(index.data() + 2 * sizeof entry, &entry, sizeof entry);
  WriteFile("MWORK/USERS.IDX", index);
  WriteFile("MWORK/ALIAS.IDX", "");
  USERSSUPMESSAGES counts{};
  counts.WaitingMessageCounter = 5;
  const std::string waiting = std::string(reinterpret_cast<const char*>(&counts), sizeof counts);
  WriteFile("MWORK/USERS.SPM", waiting);
  VxUsers_Idx.Open(0);
  VxAlias_Idx.Open(1);
  VxUsers_Spm.Open();
  VxNumberOfMessageAreas = 1;
  vx::platform::Os().lseek = UnmeasuredLseek;
  vx::platform::Os().fstat = UnmeasuredFstat;

  // "Plkc" starts at slot 3 too; the slot is not to be taken for a free one.
  gUnmeasured = fileno(VxUsers_Idx.File);
  EXPECT_EQ(VxUsers_Idx.Insert("Plkc", 2), 0);
  EXPECT_EQ(VxUsers_Idx.Search("Okzr"), 0);
  // The count is not to be taken for 0 and written back as 1.
  gUnmeasured = fileno(VxUsers_Spm.File);
  VxAdjustWaitingMessages("Okzr", 1, 1);
  vx::platform::Os() = saved_;
  EXPECT_EQ(ReadFile("MWORK/USERS.IDX"), index);
  EXPECT_EQ(ReadFile("MWORK/USERS.SPM"), waiting);
}

int gInterruptions = 0;

TEST_F(FoundFaultsTest, InterruptedCallsAreMadeAgain) {
  WriteFile("MWORK/SRC.DAT", std::string(1000, 's'));
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, HostPath("MWORK/SRC.DAT").c_str(), old, 0);
  // Every call that can be interrupted is, once, the first time it is made.
  vx::platform::Os().fstat = [](int fd, void* status) {
    if (gInterruptions++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return vx::platform::RealOs().fstat(fd, status);
  };
  vx::platform::Os().futimens = [](int fd, const void* times) {
    if (gInterruptions++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return vx::platform::RealOs().futimens(fd, times);
  };
  VxCopyFile(BoardPath("MWORK/SRC.DAT").c_str(), BoardPath("MWORK/DST.DAT").c_str());
  vx::platform::Os() = saved_;
  EXPECT_GT(gInterruptions, 2);
  EXPECT_EQ(ReadFile("MWORK/DST.DAT"), std::string(1000, 's'));
  struct stat copy;
  ASSERT_EQ(::stat(HostPath("MWORK/DST.DAT").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1000000000);  // the source's time, though both calls were cut
}

}  // namespace
