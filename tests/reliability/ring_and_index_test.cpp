// No update lost in the records that several nodes claim or fill at once: slots of the user index
// taken by nodes inserting names at the same moment, and the chat ring that several nodes write
// into while its own node drains it.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "reliability.h"
#include "vxapi.h"
#include "waits.h"

namespace {

using vxrel::Report;
using vxrel::Shared;
using vxrel::WaitFigures;

constexpr int kNodes = 8;

// ---- USERS.IDX: distinct names inserted by many nodes at once ----

// Names made to start inside one narrow stretch of slots, [first, first + width), so that the
// nodes' probe walks run into each other and race for the same empty slots. Four capitals are
// appended to a distinct stem, chosen with the hash's own steps so that the name's start slot
// (its hash plus 1) falls inside the stretch.
std::vector<std::string> CrowdedNames(int processes, int perProcess, LONG first, LONG width) {
  constexpr LONG kSlots = vx::index::kSlots;
  auto step = [](LONG hash, char c) { return (hash * 256 + c) % kSlots; };
  auto inside = [&](LONG hash) { return hash + 1 >= first && hash + 1 < first + width; };
  std::vector<std::string> names;
  for (int p = 0; p < processes; ++p) {
    for (int k = 0; k < perProcess; ++k) {
      const std::string stem = "NODE" + std::to_string(p) + " USER" + std::to_string(k) + " ";
      const LONG hash = VxHashIt(stem.c_str());
      std::string found;
      for (char a = 'A'; a <= 'Z' && found.empty(); ++a) {
        for (char b = 'A'; b <= 'Z' && found.empty(); ++b) {
          for (char c = 'A'; c <= 'Z' && found.empty(); ++c) {
            for (char d = 'A'; d <= 'Z'; ++d) {
              if (inside(step(step(step(step(hash, a), b), c), d))) {
                found = stem + a + b + c + d;
                break;
              }
            }
          }
        }
      }
      EXPECT_TRUE(inside(VxHashIt(found.c_str()))) << stem;
      names.push_back(found);
    }
  }
  return names;
}

class SharedIndexTest : public vxtest::BoardTest {
 protected:
  void InsertAtOnce(int processes, int perProcess, LONG width) {
    constexpr LONG kFirst = 30001;
    const std::vector<std::string> names = CrowdedNames(processes, perProcess, kFirst, width);
    Shared<std::atomic<LONG>> slots(names.size());
    Shared<WaitFigures> waits(processes);
    ASSERT_TRUE(vxtest::RunChildren(processes, [&](int node) {
      vxrel::ContendForReal();
      VxUsers_Idx.Open(0);
      for (int k = 0; k < perProcess; ++k) {
        const size_t n = static_cast<size_t>(node) * perProcess + k;
        for (;;) {
          vxrel::BeginOperation();
          const LONG slot = VxUsers_Idx.Insert(names[n].c_str(), static_cast<LONG>(n + 1));
          vxrel::EndOperation(waits[node]);
          if (slot != 0) {
            slots[n] = slot;
            break;
          }
          ++waits[node].refused;  // reported as not done: inserted again
        }
      }
      return true;
    }));

    WaitFigures all;
    for (int node = 0; node < processes; ++node) vxrel::MergeInto(all, waits[node]);
    VxUsers_Idx.Open(0);
    long notFound = 0, wrongSlot = 0;
    for (size_t n = 0; n < names.size(); ++n) {
      const LONG slot = VxUsers_Idx.Search(names[n].c_str());
      if (slot == 0 || (VxUsers_Idx.Data.RecordNumber & 0xFFFF) != static_cast<LONG>(n + 1)) {
        ++notFound;
        ADD_FAILURE() << names[n] << " not found with its record number";
      } else if (slot != slots[n]) {
        ++wrongSlot;
        ADD_FAILURE() << names[n] << " found in slot " << slot << ", inserted into " << slots[n];
      }
    }
    // Every occupied slot holds one of the names, and each name is in one slot only.
    std::map<std::string, int> entries;
    const LONG length = VxUsers_Idx.Length();
    for (LONG slot = 1; slot <= length; ++slot) {
      ASSERT_TRUE(VxUsers_Idx.Read(slot));
      if (VxUsers_Idx.Data.Name[0] != '\0') ++entries[VxUsers_Idx.Data.Name];
    }
    long twice = 0;
    for (const auto& [name, count] : entries) twice += count - 1;
    EXPECT_EQ(entries.size(), names.size());
    EXPECT_EQ(twice, 0);
    Report("lost-update.index-inserts", {{"processes", processes},
                                         {"names_each", perProcess},
                                         {"names", static_cast<long long>(names.size())},
                                         {"start_slots_within", width},
                                         {"not_found", notFound},
                                         {"found_elsewhere", wrongSlot},
                                         {"entries", static_cast<long long>(entries.size())},
                                         {"slots_taken_twice", twice},
                                         {"refused_and_retried", all.refused},
                                         {"longest_wait_attempts", all.longestWait}});
  }
};

using StressSharedIndex = SharedIndexTest;

TEST_F(SharedIndexTest, NamesInsertedByNodesAtOnceAreAllFoundOnce) {
  InsertAtOnce(kNodes, 16, 64);
}
TEST_F(StressSharedIndex, NamesInsertedByNodesAtOnceAreAllFoundOnce) {
  VXREL_SKIP_UNDER_SANITIZER();
  InsertAtOnce(kNodes, 150, 512);
}

// ---- The chat ring: writers put texts into node 1's ring while node 1 drains it ----

// Writer w's character number i: the writer in the top three bits, a running count below (never
// NUL), so the reader can tell whose character it is and in which order it came.
unsigned char Character(int writer, int i) {
  return static_cast<unsigned char>(writer << 5 | (i % 31 + 1));
}

struct RingTraffic {
  std::atomic<long> reserved{0};  // characters writers are about to put, or have put
  std::atomic<long> taken{0};     // characters the reader has taken
  std::atomic<int> writersDone{0};
};

// Writers keep at most this many characters unread, safely below the ring's 1024 at which the
// oldest would be overwritten.
constexpr long kMostUnread = 1000;

class SharedRingTest : public vxtest::BoardTest {
 protected:
  void DrainWhileWriting(int writers, int texts, int textLength) {
    WriteFile("MWORK/WHOSON.DAT", std::string(2 * sizeof(WHOSONDATA), '\0'));
    Shared<RingTraffic> traffic;
    Shared<WaitFigures> waits(writers + 1);
    Shared<std::atomic<long>> received(writers);
    Shared<std::atomic<long>> outOfOrder(writers);
    Shared<std::atomic<long>> reader;  // idle polls at the end, to tell a stuck run
    const long perWriter = static_cast<long>(texts) * textLength;

    ASSERT_TRUE(vxtest::RunChildren(writers + 1, [&](int index) {
      vxrel::ContendForReal();
      VxWhoson_Dat.Open();
      if (index > 0) {
        const int writer = index - 1;
        for (int t = 0; t < texts; ++t) {
          // Take room for the text before putting it, so that the ring never holds more unread
          // characters than kMostUnread, whatever the other writers do meanwhile.
          for (;;) {
            long seen = traffic->reserved.load();
            if (seen + textLength - traffic->taken.load() <= kMostUnread &&
                traffic->reserved.compare_exchange_strong(seen, seen + textLength)) {
              break;
            }
            usleep(50);
          }
          std::string text;
          for (int j = 0; j < textLength; ++j) {
            text += static_cast<char>(Character(writer, t * textLength + j));
          }
          vxrel::BeginOperation();
          VxWhoson_Dat.puts(1, text.c_str());
          vxrel::EndOperation(waits[index]);
        }
        ++traffic->writersDone;
        return true;
      }

      std::vector<long> next(writers, 0);
      for (long idle = 0; idle < 200000;) {
        const bool finished = traffic->writersDone.load() == writers;  // before the poll
        vxrel::BeginOperation();
        const SHORT c = VxWhoson_Dat.getch(1);
        vxrel::EndOperation(waits[0]);
        if (c < 0) {
          if (finished) break;
          ++idle;
          usleep(20);
          continue;
        }
        idle = 0;
        ++traffic->taken;
        const int writer = c >> 5;
        if (writer >= writers) {
          ADD_FAILURE() << "a character no writer wrote: " << c;
          continue;
        }
        if (c != Character(writer, static_cast<int>(next[writer]))) ++outOfOrder[writer];
        ++next[writer];
        ++received[writer];
      }
      *reader = traffic->writersDone.load();
      return true;
    }));

    long lost = 0, misplaced = 0, total = 0;
    for (int w = 0; w < writers; ++w) {
      EXPECT_EQ(received[w], perWriter) << "writer " << w;
      EXPECT_EQ(outOfOrder[w], 0) << "writer " << w;
      lost += std::labs(perWriter - received[w]);
      misplaced += outOfOrder[w];
      total += received[w];
    }
    EXPECT_EQ(*reader, writers) << "the reader stopped before the writers were done";
    WaitFigures all;
    for (int i = 0; i <= writers; ++i) vxrel::MergeInto(all, waits[i]);
    EXPECT_LT(all.longestWait, vx::detail::kAttempts) << "an operation may have given up waiting";
    Report("lost-update.chat-ring",
           {{"writers", writers},
            {"texts_each", texts},
            {"text_length", textLength},
            {"characters_written", static_cast<long long>(writers) * perWriter},
            {"characters_read", total},
            {"lost_or_repeated", lost},
            {"out_of_order", misplaced},
            {"most_unread_allowed", kMostUnread},
            {"longest_wait_attempts", all.longestWait}});
  }
};

using StressSharedRing = SharedRingTest;

TEST_F(SharedRingTest, EveryCharacterArrivesOnceAndInOrder) {
  DrainWhileWriting(4, 50, 4);
}
TEST_F(StressSharedRing, EveryCharacterArrivesOnceAndInOrder) {
  VXREL_SKIP_UNDER_SANITIZER();
  DrainWhileWriting(kNodes - 1, 2000, 4);
}

}  // namespace
