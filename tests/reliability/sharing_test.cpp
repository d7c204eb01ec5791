// Sharing modes: every pair of opens of one file, within one process and across two, has the
// outcome of the DOS sharing table; and nodes racing to open and close the file never hold two
// conflicting opens at once, while every opener gets its turn.
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "reliability.h"
#include "vxapi.h"
#include "waits.h"

namespace {

using vxrel::Report;
using vxrel::Shared;

struct Access {
  const char* mode;
  int share;
  const char* name;
};

constexpr Access kAccesses[] = {
    {"rb", SH_DENYNO, "read, deny none"},        {"ab", SH_DENYNO, "write, deny none"},
    {"r+b", SH_DENYNO, "read-write, deny none"}, {"rb", SH_DENYWR, "read, deny write"},
    {"ab", SH_DENYWR, "write, deny write"},      {"r+b", SH_DENYWR, "read-write, deny write"},
};
constexpr int kKinds = 6;

// The DOS sharing table for these modes: kAllowed[held][wanted] tells whether an open `wanted`
// succeeds while another open `held` is in place.
constexpr bool kAllowed[kKinds][kKinds] = {
    //  wanted: DN-r   DN-w   DN-rw  DW-r   DW-w   DW-rw
    /* DN-r  */ {true, true, true, true, true, true},
    /* DN-w  */ {true, true, true, false, false, false},
    /* DN-rw */ {true, true, true, false, false, false},
    /* DW-r  */ {true, false, false, true, false, false},
    /* DW-w  */ {true, false, false, false, false, false},
    /* DW-rw */ {true, false, false, false, false, false},
};

FILE* Open(const std::string& path, int kind) {
  return fsopen(path.c_str(), kAccesses[kind].mode, kAccesses[kind].share);
}

class SharingTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    WriteFile("SHARED.DAT", "data");
    path_ = BoardPath("SHARED.DAT");
  }

  // The outcome of opening `wanted` while `held` is open; a refused open must have been waited
  // out for all of fsopen's attempts.
  bool OpenWhileHeld(int wanted) {
    vxtest::gSleeps = 0;
    FILE* stream = Open(path_, wanted);
    const bool opened = stream != nullptr;
    EXPECT_EQ(vxtest::gSleeps, opened ? 0 : vx::detail::kAttempts) << kAccesses[wanted].name;
    if (stream) fclose(stream);
    return opened;
  }

  std::string path_;
};

using StressSharing = SharingTest;

TEST_F(SharingTest, EveryPairOfOpensFollowsTheDosTable) {
  long pairs = 0, differences = 0;
  auto compare = [&](int held, int wanted, bool opened, const char* where) {
    ++pairs;
    if (opened != kAllowed[held][wanted]) {
      ++differences;
      ADD_FAILURE() << where << ": " << kAccesses[wanted].name << " while " << kAccesses[held].name
                    << " is open: " << (opened ? "opened" : "refused");
    }
  };
  for (int held = 0; held < kKinds; ++held) {
    for (int wanted = 0; wanted < kKinds; ++wanted) {
      // Within one process.
      FILE* first = Open(path_, held);
      ASSERT_NE(first, nullptr);
      compare(held, wanted, OpenWhileHeld(wanted), "one process");
      fclose(first);

      // Across two: another process holds the first open.
      vxrel::HeldChild holder([&] { return Open(path_, held) != nullptr; });
      ASSERT_TRUE(holder.Ready());
      compare(held, wanted, OpenWhileHeld(wanted), "two processes, the other holding");
      EXPECT_EQ(holder.Release(), 0);

      // And the other way round: this process holds, another one opens.
      first = Open(path_, held);
      ASSERT_NE(first, nullptr);
      const int code = vxtest::RunInChild([&] { return OpenWhileHeld(wanted) ? 10 : 20; });
      compare(held, wanted, code == 10, "two processes, this one holding");
      fclose(first);
    }
  }
  EXPECT_EQ(ReadFile("SHARED.DAT"), "data");  // no open emptied or changed the file
  Report("sharing.table", {{"kinds_of_open", kKinds},
                           {"settings", 3},
                           {"pairs_compared", pairs},
                           {"differences_from_dos_table", differences}});
}

// ---- Racing opens ----

// Which kinds of open each process holds at the moment (-1: none), two slots per process.
struct Holdings {
  std::atomic<int> kind[2] = {-1, -1};
};

struct RaceFigures {
  std::atomic<long> opens{0};
  std::atomic<long> violations{0};
  std::atomic<long> refusedForGood{0};
};

class OpenRaceTest : public SharingTest {
 protected:
  void Race(int processes, int pairsEach) {
    // The pairs a process opens: both opens allowed together by the table, so that a process
    // never waits for itself.
    std::vector<std::pair<int, int>> pairs;
    for (int a = 0; a < kKinds; ++a) {
      for (int b = 0; b < kKinds; ++b) {
        if (kAllowed[a][b]) pairs.push_back({a, b});
      }
    }
    Shared<Holdings> holdings(processes);
    Shared<RaceFigures> figures;
    Shared<vxrel::WaitFigures> waits(processes);

    ASSERT_TRUE(vxtest::RunChildren(processes, [&](int node) {
      vxrel::ContendForReal();
      vxrel::Random random(node + 1);
      // Registers an open that succeeded and looks for a conflicting one held anywhere else. The
      // registration comes after the open and goes before the close, so two conflicting opens
      // held at once are always seen, by one of the two at least.
      auto hold = [&](int slot, int kind) {
        holdings[node].kind[slot] = kind;
        for (int other = 0; other < processes; ++other) {
          for (int s = 0; s < 2; ++s) {
            if (other == node && s == slot) continue;
            const int theirs = holdings[other].kind[s].load();
            if (theirs >= 0 && !kAllowed[theirs][kind]) ++figures->violations;
          }
        }
      };
      auto open = [&](int kind) {
        vxrel::BeginOperation();
        FILE* stream = Open(path_, kind);
        vxrel::EndOperation(waits[node]);
        ++figures->opens;
        if (stream == nullptr) ++figures->refusedForGood;
        return stream;
      };
      for (int i = 0; i < pairsEach; ++i) {
        const auto [a, b] = pairs[random.Below(pairs.size())];
        FILE* first = open(a);
        if (first == nullptr) continue;
        hold(0, a);
        FILE* second = open(b);
        if (second) {
          hold(1, b);
          holdings[node].kind[1] = -1;
          fclose(second);
        }
        holdings[node].kind[0] = -1;
        fclose(first);
      }
      return true;
    }));

    vxrel::WaitFigures all;
    for (int node = 0; node < processes; ++node) vxrel::MergeInto(all, waits[node]);
    EXPECT_EQ(figures->violations, 0);
    EXPECT_EQ(figures->refusedForGood, 0);
    EXPECT_EQ(ReadFile("SHARED.DAT"), "data");
    Report("sharing.racing-opens", {{"processes", processes},
                                    {"pairs_each", pairsEach},
                                    {"pairs", static_cast<long long>(processes) * pairsEach},
                                    {"opens", figures->opens},
                                    {"violations", figures->violations},
                                    {"refused_for_good", figures->refusedForGood},
                                    {"waits", all.sleeps},
                                    {"longest_wait_attempts", all.longestWait}});
  }
};

using StressOpenRace = OpenRaceTest;

TEST_F(OpenRaceTest, RacingOpenersNeverHoldConflictingOpensAndAllGetTheirTurn) {
  Race(4, 500);
}
TEST_F(StressOpenRace, RacingOpenersNeverHoldConflictingOpensAndAllGetTheirTurn) {
  VXREL_SKIP_UNDER_SANITIZER();
  Race(4, 2500);
}

}  // namespace
