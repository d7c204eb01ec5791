// The chat ring in the who's-on records: the ring itself, what is written back, damaged and
// missing records, and nodes writing into one ring at once.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "streams.h"
#include "support/board.h"
#include "vxapi.h"
#include "waits.h"

namespace {

constexpr int kRecords = 3;

// A field of a packed record, copied: the assertions take references, which a packed field
// cannot give.
int Value(SHORT field) {
  return field;
}

// Every field the ring operations must keep, and reserved bytes they must clear, set to
// something other than zero.
WHOSONDATA MakeRecord(int node) {
  WHOSONDATA record{};
  std::snprintf(record.Name, sizeof record.Name, "User of node %d", node);
  std::memset(record.ChatBuffer, '?', sizeof record.ChatBuffer);
  record.ChatStatus = static_cast<SHORT>(10 + node);
  record.NodeChattingWith = static_cast<SHORT>(node % kRecords + 1);
  std::memset(record.ReservedDataArea, 0xAA, sizeof record.ReservedDataArea);
  return record;
}

class ChatTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    for (int node = 1; node <= kRecords; ++node) records_.push_back(MakeRecord(node));
    Store();
  }

  // Writes records_ as the file (and `tail` after them) and opens it.
  void Store(const std::string& tail = "") {
    std::string bytes;
    for (const WHOSONDATA& record : records_) {
      bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
    }
    WriteFile("MWORK/WHOSON.DAT", bytes + tail);
    VxWhoson_Dat.Open();
  }

  // Record `node` as the file holds it now.
  WHOSONDATA OnDisk(int node) const {
    std::string bytes = ReadFile("MWORK/WHOSON.DAT");
    WHOSONDATA record{};
    const size_t offset = (node - 1) * sizeof record;
    if (bytes.size() >= offset + sizeof record) {
      std::memcpy(&record, bytes.data() + offset, sizeof record);
    }
    return record;
  }

  static bool Same(const WHOSONDATA& a, const WHOSONDATA& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }

  std::vector<WHOSONDATA> records_;
};

TEST_F(ChatTest, ACharacterComesOutAsTheUnsignedByteThatWentIn) {
  struct Case {
    SHORT put;
    SHORT got;
  } cases[] = {{'A', 65}, {489, 233}, {0, 0}, {-1, 255}, {0x7F00, 0}};
  for (const Case& c : cases) {
    VxWhoson_Dat.putch(2, c.put);
    EXPECT_EQ(VxWhoson_Dat.kbhit(2), 1) << c.put;
    EXPECT_EQ(VxWhoson_Dat.getch(2), c.got) << c.put;
    EXPECT_EQ(VxWhoson_Dat.kbhit(2), 0) << c.put;
    EXPECT_EQ(VxWhoson_Dat.getch(2), -1) << c.put;
  }
  EXPECT_EQ(Value(OnDisk(2).Head), 5);
  EXPECT_EQ(Value(OnDisk(2).Tail), 5);
}

TEST_F(ChatTest, TheIndicesWrapFrom1023ToZero) {
  records_[1].Head = records_[1].Tail = 1022;
  Store();
  VxWhoson_Dat.puts(2, "abc");
  WHOSONDATA record = OnDisk(2);
  EXPECT_EQ(record.ChatBuffer[1022], 'a');
  EXPECT_EQ(record.ChatBuffer[1023], 'b');
  EXPECT_EQ(record.ChatBuffer[0], 'c');
  EXPECT_EQ(Value(record.Head), 1);

  EXPECT_EQ(VxWhoson_Dat.getch(2), 'a');
  EXPECT_EQ(VxWhoson_Dat.getch(2), 'b');
  EXPECT_EQ(Value(OnDisk(2).Tail), 0);
  VxWhoson_Dat.putch(2, 'd');
  EXPECT_EQ(VxWhoson_Dat.getch(2), 'c');
  EXPECT_EQ(VxWhoson_Dat.getch(2), 'd');
  EXPECT_EQ(VxWhoson_Dat.getch(2), -1);
}

TEST_F(ChatTest, WritersThatGetAheadOverwriteTheOldestCharacters) {
  // 1024 unread characters meet where they started: the ring reads as empty.
  for (int i = 0; i < 1024; ++i) VxWhoson_Dat.putch(2, static_cast<SHORT>('a' + i % 26));
  EXPECT_EQ(VxWhoson_Dat.kbhit(2), 0);
  EXPECT_EQ(VxWhoson_Dat.getch(2), -1);

  // 1030 characters in one text: only the last six are left.
  std::string text;
  for (int i = 0; i < 1030; ++i) text += static_cast<char>('A' + i % 26);
  VxWhoson_Dat.puts(3, text.c_str());
  std::string got;
  for (int c; (c = VxWhoson_Dat.getch(3)) != -1 && got.size() < 10;) got += static_cast<char>(c);
  EXPECT_EQ(got, text.substr(1024));
}

TEST_F(ChatTest, EveryChangeClearsTheReservedAreaAndKeepsTheOtherFields) {
  struct Case {
    const char* what;
    std::function<void()> run;
    bool writes;
  } cases[] = {
      {"putch", [] { VxWhoson_Dat.putch(2, 'x'); }, true},
      {"puts", [] { VxWhoson_Dat.puts(2, "xyz"); }, true},
      {"puts of nothing", [] { VxWhoson_Dat.puts(2, ""); }, true},
      {"getch taking a character", [] { EXPECT_EQ(VxWhoson_Dat.getch(2), 'z'); }, true},
      {"kbhit", [] { EXPECT_EQ(VxWhoson_Dat.kbhit(2), 1); }, false},
      {"getch of an empty ring", [] { EXPECT_EQ(VxWhoson_Dat.getch(3), -1); }, false},
  };
  for (const Case& c : cases) {
    // Node 2's ring holds one character; node 3's is empty.
    records_[1].ChatBuffer[7] = 'z';
    records_[1].Tail = 7;
    records_[1].Head = 8;
    Store();
    const std::string before = ReadFile("MWORK/WHOSON.DAT");
    c.run();
    if (!c.writes) {
      EXPECT_EQ(ReadFile("MWORK/WHOSON.DAT"), before) << c.what;
      continue;
    }
    const WHOSONDATA record = OnDisk(2);
    EXPECT_TRUE(Same(record, VxWhoson_Dat.Data)) << c.what;  // Data holds what was written
    EXPECT_STREQ(record.Name, records_[1].Name) << c.what;
    EXPECT_EQ(Value(record.ChatStatus), Value(records_[1].ChatStatus)) << c.what;
    EXPECT_EQ(Value(record.NodeChattingWith), Value(records_[1].NodeChattingWith)) << c.what;
    const unsigned char zeros[sizeof record.ReservedDataArea] = {};
    EXPECT_EQ(std::memcmp(record.ReservedDataArea, zeros, sizeof zeros), 0) << c.what;
    EXPECT_TRUE(Same(OnDisk(1), records_[0])) << c.what;
    EXPECT_TRUE(Same(OnDisk(3), records_[2])) << c.what;
  }
}

TEST_F(ChatTest, ADamagedRingReadsAsEmptyAndTheNextWriterStartsItAfresh) {
  WHOSONDATA edge{};
  edge.Head = 1023;
  EXPECT_TRUE(VxChatRingIntact(edge));
  edge.Tail = 1023;
  EXPECT_TRUE(VxChatRingIntact(edge));
  struct Case {
    SHORT head;
    SHORT tail;
  } cases[] = {{1024, 0}, {0, 1024}, {-1, 0}, {3, -32768}, {32767, 32767}};
  for (const Case& c : cases) {
    const bool byText = &c - cases < 3;
    records_[1].Head = c.head;
    records_[1].Tail = c.tail;
    EXPECT_FALSE(VxChatRingIntact(records_[1])) << c.head << " " << c.tail;
    Store();
    const std::string before = ReadFile("MWORK/WHOSON.DAT");
    EXPECT_EQ(VxWhoson_Dat.kbhit(2), 0) << c.head << " " << c.tail;
    EXPECT_EQ(VxWhoson_Dat.getch(2), -1) << c.head << " " << c.tail;
    EXPECT_EQ(ReadFile("MWORK/WHOSON.DAT"), before) << c.head << " " << c.tail;

    if (byText) {
      VxWhoson_Dat.puts(2, "Z");
    } else {
      VxWhoson_Dat.putch(2, 'Z');
    }
    const WHOSONDATA record = OnDisk(2);
    EXPECT_EQ(Value(record.Head), 1) << c.head << " " << c.tail;
    EXPECT_EQ(Value(record.Tail), 0) << c.head << " " << c.tail;
    EXPECT_EQ(VxWhoson_Dat.getch(2), 'Z') << c.head << " " << c.tail;
  }
}

TEST_F(ChatTest, ANodeWithoutARecordChangesNothing) {
  // Three whole records and the first half of a fourth.
  Store(std::string(sizeof(WHOSONDATA) / 2, '\x01'));
  const std::string before = ReadFile("MWORK/WHOSON.DAT");
  for (SHORT node : {0, -1, -32768, 4, 5, 32767}) {
    EXPECT_EQ(VxWhoson_Dat.kbhit(node), 0) << node;
    EXPECT_EQ(VxWhoson_Dat.getch(node), -1) << node;
    VxWhoson_Dat.putch(node, 'x');
    VxWhoson_Dat.puts(node, "text");
    EXPECT_EQ(ReadFile("MWORK/WHOSON.DAT"), before) << node;
  }
  EXPECT_EQ(vxtest::gSleeps, 0);
}

TEST_F(ChatTest, AFailedTransferLeavesTheRingAsItWas) {
  VxWhoson_Dat.putch(2, 'q');
  const std::string before = ReadFile("MWORK/WHOSON.DAT");
  vx::platform::Syscalls saved = vx::platform::Os();

  // A write-back that fails gives no character; the character stays for the next call.
  vx::platform::Os().pwrite = [](int, const void*, unsigned long long, long long) -> long long {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(VxWhoson_Dat.getch(2), -1);
  vx::platform::Os() = saved;
  EXPECT_EQ(ReadFile("MWORK/WHOSON.DAT"), before);

  // A read that fails stores nothing.
  vx::platform::Os().pread = [](int, void*, unsigned long long, long long) -> long long {
    errno = EIO;
    return -1;
  };
  VxWhoson_Dat.putch(2, 'r');
  VxWhoson_Dat.puts(2, "st");
  vx::platform::Os() = saved;
  EXPECT_EQ(ReadFile("MWORK/WHOSON.DAT"), before);

  if (!VxWhoson_Dat.OpenCloseFlag) VxWhoson_Dat.Open();
  EXPECT_EQ(VxWhoson_Dat.getch(2), 'q');
  EXPECT_EQ(VxWhoson_Dat.getch(2), -1);
}

TEST_F(ChatTest, ARecordAnotherNodeHoldsIsWaitedForAndThenLeftAlone) {
  vx::platform::OpenFile other;
  vx::platform::OpenMode mode;
  mode.write = true;
  ASSERT_EQ(vx::platform::Open(BoardPath("MWORK\\WHOSON.DAT").c_str(), mode, &other),
            vx::platform::Status::kOk);
  ASSERT_TRUE(vx::platform::TryLock(other, sizeof(WHOSONDATA), sizeof(WHOSONDATA)));
  const std::string before = ReadFile("MWORK/WHOSON.DAT");

  VxWhoson_Dat.putch(2, 'x');
  EXPECT_EQ(vxtest::gSleeps, vx::detail::kAttempts);
  EXPECT_EQ(ReadFile("MWORK/WHOSON.DAT"), before);
  VxWhoson_Dat.putch(1, 'y');  // another node's record is free
  EXPECT_EQ(Value(OnDisk(1).Head), 1);

  vx::platform::Unlock(other, sizeof(WHOSONDATA), sizeof(WHOSONDATA));
  vx::platform::Close(other.fd);
  VxWhoson_Dat.putch(2, 'x');
  EXPECT_EQ(VxWhoson_Dat.getch(2), 'x');
}

// ---- Nodes at once ----

// In the child processes a wait for another node lasts until the holder of node 1's record lets
// go, not a second: the wait takes the record's lock with a blocking request through the
// library's own open of the file, so the attempt that follows finds it already taken. Counted
// sleeps alone would let a process that locks the record over and over use up another's attempts
// within microseconds.
void WaitForRecordOne(unsigned) {
  vx::platform::OpenFile file;
  if (!vx::detail::StreamDescriptor(VxWhoson_Dat.File, &file)) return;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = sizeof(WHOSONDATA);
  while (fcntl(file.fd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
  }
}

// Writer w's character number i: the writer in the top bits, a running count (never NUL) below.
unsigned char Character(int writer, int i) {
  return static_cast<unsigned char>(writer << 6 | (i % 63 + 1));
}

TEST_F(ChatTest, WritersAndAReaderShareOneRingWithoutLosingACharacter) {
  constexpr int kWriters = 4;
  constexpr int kTexts = 50;
  constexpr int kTextLength = 4;
  constexpr int kPerWriter = kTexts * kTextLength;  // all writers together stay below 1024
  records_[0] = WHOSONDATA{};
  Store();
  vxtest::CloseEverything();  // each process opens the file for itself

  // Each writer sends a byte after each text and after it has finished, so that the reader waits
  // for the writers instead of locking an empty ring over and over.
  int progress[2];
  ASSERT_EQ(pipe(progress), 0);
  auto doneFile = [this](int writer) { return HostPath("done-" + std::to_string(writer)); };
  bool ok = vxtest::RunChildren(kWriters + 1, [&](int index) {
    VxSleepRoutine = WaitForRecordOne;
    VxWhoson_Dat.Open();
    if (index > 0) {
      const int writer = index - 1;
      for (int t = 0; t < kTexts; ++t) {
        char text[kTextLength + 1] = {};
        for (int j = 0; j < kTextLength; ++j) {
          text[j] = static_cast<char>(Character(writer, t * kTextLength + j));
        }
        VxWhoson_Dat.puts(1, text);
        if (write(progress[1], "t", 1) != 1) return false;
      }
      std::ofstream(doneFile(writer)).put('.');
      return write(progress[1], "d", 1) == 1;
    }

    auto allDone = [&] {
      for (int w = 0; w < kWriters; ++w) {
        if (!std::filesystem::exists(doneFile(w))) return false;
      }
      return true;
    };
    std::vector<std::vector<unsigned char>> got(kWriters);
    for (;;) {
      const bool finished = allDone();  // asked before the poll, so nothing is missed
      const SHORT c = VxWhoson_Dat.getch(1);
      if (c >= 0) {
        got[c >> 6].push_back(static_cast<unsigned char>(c));
        continue;
      }
      if (finished) break;
      // An unfinished writer still sends a byte. The time limit only keeps a writer that died
      // from hanging the test; no healthy run comes near it.
      struct pollfd waiting = {progress[0], POLLIN, 0};
      char byte;
      if (poll(&waiting, 1, 60'000) != 1 || read(progress[0], &byte, 1) != 1) break;
    }
    for (int w = 0; w < kWriters; ++w) {
      std::vector<unsigned char> expected;
      for (int i = 0; i < kPerWriter; ++i) expected.push_back(Character(w, i));
      EXPECT_EQ(got[w], expected) << "writer " << w;
    }
    return true;
  });
  close(progress[0]);
  close(progress[1]);
  EXPECT_TRUE(ok);

  const WHOSONDATA ring = OnDisk(1);
  EXPECT_EQ(Value(ring.Head), kWriters * kPerWriter % 1024);
  EXPECT_EQ(Value(ring.Tail), Value(ring.Head));
  EXPECT_TRUE(Same(OnDisk(2), records_[1]));
}

}  // namespace
