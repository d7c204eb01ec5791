// Users renamed in the user index by many nodes at once, while other nodes look up users that
// nobody renames: every lookup of an untouched user succeeds, every rename succeeds, and
// afterwards each user is in the index once, under the name it was given last.
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "reliability.h"

namespace {

using vxrel::Report;
using vxrel::Shared;

constexpr LONG kSlots = vx::index::kSlots;

bool Printable(int byte) {
  return byte > 0x20 && byte < 0x7F && !(byte >= 'a' && byte <= 'z');
}

// A printable name whose hash is `hash`; each `variant` gives another one. The two bytes after a
// prefix are solved for: (x * 65536 + b1 * 256 + b2) rem kSlots = hash, x being the prefix's hash.
std::string NameWithHash(LONG hash, int variant) {
  for (int prefix = 0;; ++prefix) {
    std::string name = "R" + std::to_string(prefix);
    const int64_t x = VxHashIt(name.c_str());
    const int64_t rest = ((hash - x * 65536) % kSlots + kSlots) % kSlots;
    const int b1 = static_cast<int>(rest / 256);
    const int b2 = static_cast<int>(rest % 256);
    if (Printable(b1) && Printable(b2) && variant-- == 0) {
      return name + static_cast<char>(b1) + static_cast<char>(b2);
    }
  }
}

struct Plan {
  int renamers;
  int usersEach;   // users of each renamer, renamed in turn
  int renames;     // there-and-back renames of each renamer
  int untouched;   // users nobody renames
  LONG width;      // untouched users and first names start in [kFirst, kFirst + width)
  LONG awayWidth;  // second names start in [kAway, kAway + awayWidth)
  bool looker;     // one more node only looks up untouched users
};

struct Figures {
  std::atomic<long> lookups{0};
  std::atomic<long> missed{0};   // untouched users not found, or found with another number
  std::atomic<long> refused{0};  // renames that gave 0
  std::atomic<int> renamersDone{0};
};

class IndexRenameTest : public vxtest::BoardTest {
 protected:
  static constexpr LONG kFirst = 20001;
  static constexpr LONG kAway = 40001;

  void RenameAtOnce(const Plan& plan, const char* scenario) {
    // Names in the order they are inserted: half the untouched users, the renamers' users, the
    // other half of the untouched users, so that runs hold untouched entries both before and
    // behind the entries that leave. Each renamed user goes to a second name that starts in
    // another stretch of slots, and back: the first leaves a gap that is closed, the second
    // joins the end of a run.
    const int renamed = plan.renamers * plan.usersEach;
    // Start slots drawn at random within each stretch, so that names collide and runs form.
    std::vector<std::string> names;
    std::map<LONG, int> taken;
    vxrel::Random draw(7);
    auto nameIn = [&](LONG first, LONG width) {
      const LONG hash = first - 1 + static_cast<LONG>(draw.Below(width));
      return NameWithHash(hash, taken[hash]++);
    };
    for (int k = 0; k < plan.untouched + renamed; ++k) names.push_back(nameIn(kFirst, plan.width));
    for (int k = 0; k < renamed; ++k) names.push_back(nameIn(kAway, plan.awayWidth));
    auto untouchedName = [&](int i) { return names[i]; };
    auto firstName = [&](int u) { return names[plan.untouched + u]; };
    auto secondName = [&](int u) { return names[plan.untouched + renamed + u]; };
    auto untouchedNumber = [](int i) { return static_cast<LONG>(i + 1); };
    auto renamedNumber = [](int u) { return static_cast<LONG>(30001 + u); };

    VxUsers_Idx.Open(0);
    const int before = plan.untouched / 2;
    for (int i = 0; i < before; ++i) {
      ASSERT_NE(VxUsers_Idx.Insert(untouchedName(i).c_str(), untouchedNumber(i)), 0);
    }
    for (int u = 0; u < renamed; ++u) {
      ASSERT_NE(VxUsers_Idx.Insert(firstName(u).c_str(), renamedNumber(u)), 0);
    }
    for (int i = before; i < plan.untouched; ++i) {
      ASSERT_NE(VxUsers_Idx.Insert(untouchedName(i).c_str(), untouchedNumber(i)), 0);
    }
    vxtest::CloseEverything();

    Shared<Figures> figures;
    const int nodes = plan.renamers + (plan.looker ? 1 : 0);
    vxtest::StartingLine start(nodes);
    ASSERT_TRUE(start.Ready());
    auto lookUp = [&](vxrel::Random& random) {
      const int i = static_cast<int>(random.Below(plan.untouched));
      ++figures->lookups;
      if (VxUsers_Idx.Search(untouchedName(i).c_str()) == 0 ||
          (VxUsers_Idx.Data.RecordNumber & 0xFFFF) != untouchedNumber(i)) {
        ++figures->missed;
      }
    };
    ASSERT_TRUE(vxtest::RunChildren(nodes, [&](int node) {
      vxtest::WaitForRefusedLocks();
      vxtest::SlowDownReads();
      VxUsers_Idx.Open(0);
      vxrel::Random random(static_cast<uint64_t>(node) + 1);
      start.Wait();
      if (node == plan.renamers) {  // the looker
        while (figures->renamersDone.load() < plan.renamers) lookUp(random);
        return true;
      }
      for (int r = 0; r < plan.renames; ++r) {
        const int u = node * plan.usersEach + r % plan.usersEach;
        if (VxUsers_Idx.Replace(firstName(u).c_str(), secondName(u).c_str()) == 0) {
          ++figures->refused;
        }
        if (VxUsers_Idx.Replace(secondName(u).c_str(), firstName(u).c_str()) == 0) {
          ++figures->refused;
        }
        if (!plan.looker) lookUp(random);
      }
      ++figures->renamersDone;
      return true;
    }));

    VxUsers_Idx.Open(0);
    long lostAfter = 0, underSecond = 0;
    for (int i = 0; i < plan.untouched; ++i) {
      if (VxUsers_Idx.Search(untouchedName(i).c_str()) == 0) ++lostAfter;
    }
    for (int u = 0; u < renamed; ++u) {
      const LONG slot = VxUsers_Idx.Search(firstName(u).c_str());
      if (slot == 0 || (VxUsers_Idx.Data.RecordNumber & 0xFFFF) != renamedNumber(u)) ++lostAfter;
      if (VxUsers_Idx.Search(secondName(u).c_str()) != 0) ++underSecond;
    }
    std::map<std::string, int> entries;
    const LONG length = VxUsers_Idx.Length();
    for (LONG slot = 1; slot <= length; ++slot) {
      ASSERT_TRUE(VxUsers_Idx.Read(slot));
      if (VxUsers_Idx.Data.Name[0] != '\0') ++entries[VxUsers_Idx.Data.Name];
    }
    long copies = 0;
    for (const auto& [name, count] : entries) copies += count - 1;

    EXPECT_EQ(figures->missed.load(), 0) << "lookups of untouched users that failed";
    EXPECT_EQ(figures->refused.load(), 0) << "renames that gave 0";
    EXPECT_EQ(lostAfter, 0) << "users found under neither name afterwards";
    EXPECT_EQ(underSecond, 0) << "users still found under the name they were renamed away from";
    EXPECT_EQ(copies, 0) << "names in more than one slot";
    EXPECT_EQ(entries.size(), static_cast<size_t>(plan.untouched + renamed));
    Report(scenario, {{"renamers", plan.renamers},
                      {"renames_each", 2LL * plan.renames},
                      {"untouched_users", plan.untouched},
                      {"start_slots_within", plan.width},
                      {"lookups", figures->lookups.load()},
                      {"lookups_failed", figures->missed.load()},
                      {"renames_failed", figures->refused.load()},
                      {"lost_after", lostAfter},
                      {"under_second_name_after", underSecond},
                      {"extra_copies", copies}});
  }
};

using StressIndexRename = IndexRenameTest;

// Eight nodes rename their own users there and back while a ninth looks up the others; the
// names crowd a stretch of slots nine tenths full, so runs are long and renames move entries in
// them.
TEST_F(IndexRenameTest, UntouchedUsersAreFoundThroughoutAndRenamedOnesOnce) {
  RenameAtOnce({8, 4, 150, 400, 480, 64, true}, "index.renames");
}
// Six nodes rename users whose names start at one slot, with untouched users of that slot before
// and behind them in its run.
TEST_F(IndexRenameTest, RenamesOfNamesOfOneStartSlotKeepOneCopyEach) {
  RenameAtOnce({6, 1, 150, 6, 1, 6, false}, "index.renames-one-slot");
}

TEST_F(StressIndexRename, UntouchedUsersAreFoundThroughoutAndRenamedOnesOnce) {
  VXREL_SKIP_UNDER_SANITIZER();
  RenameAtOnce({8, 10, 3000, 2000, 2300, 160, true}, "index.renames");
}
TEST_F(StressIndexRename, RenamesOfNamesOfOneStartSlotKeepOneCopyEach) {
  VXREL_SKIP_UNDER_SANITIZER();
  RenameAtOnce({6, 1, 3000, 6, 1, 6, false}, "index.renames-one-slot");
}

}  // namespace
