// The whole-file-locked stream operations and the length of an open stream.
#include <fcntl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/board.h"

namespace {

class LockedStreamTest : public vxtest::BoardTest {
 public:
  void TearDown() override {
    for (FILE* stream : foreign_) std::fclose(stream);
    BoardTest::TearDown();
  }

  std::string Path() const { return BoardPath("TEXT.DAT"); }

  FILE* OpenShared(const std::string& bytes) {
    WriteFile("TEXT.DAT", bytes);
    FILE* stream = fsopen(Path().c_str(), "r+b", SH_DENYNO);
    EXPECT_NE(stream, nullptr);
    return stream;
  }

  // A caller's own, fully buffered stdio stream on the same file.
  FILE* OpenPlain(const std::string& bytes) {
    WriteFile("TEXT.DAT", bytes);
    FILE* stream = std::fopen(HostPath("TEXT.DAT").c_str(), "r+b");
    EXPECT_NE(stream, nullptr);
    if (stream) foreign_.push_back(stream);
    return stream;
  }

  std::vector<FILE*> foreign_;
};

// Both kinds of stream the operations must work on.
using Opener = FILE* (LockedStreamTest::*)(const std::string&);
constexpr struct {
  const char* name;
  Opener open;
} kStreams[] = {{"library stream", &LockedStreamTest::OpenShared},
                {"plain stdio stream", &LockedStreamTest::OpenPlain}};

TEST_F(LockedStreamTest, FileLengthLeavesThePositionWhereItWas) {
  for (const auto& kind : kStreams) {
    SCOPED_TRACE(kind.name);
    FILE* stream = (this->*kind.open)("0123456789");
    ASSERT_NE(stream, nullptr);
    std::fseek(stream, 4, SEEK_SET);
    EXPECT_EQ(VxFileLength(stream), 10);
    EXPECT_EQ(std::ftell(stream), 4);
    EXPECT_EQ(std::fgetc(stream), '4');
  }
}

TEST_F(LockedStreamTest, CharacterLineAndFormattedIo) {
  for (const auto& kind : kStreams) {
    SCOPED_TRACE(kind.name);
    FILE* stream = (this->*kind.open)("");
    ASSERT_NE(stream, nullptr);
    EXPECT_GE(fsputs("hello ", stream), 0);
    EXPECT_EQ(fsprintf(stream, "%d-%s\n", 42, "x"), 5);
    EXPECT_EQ(fsputc('!', stream), '!');
    EXPECT_EQ(ReadFile("TEXT.DAT"), "hello 42-x\n!");

    std::rewind(stream);
    EXPECT_EQ(fsgetc(stream), 'h');
    char line[80];
    EXPECT_EQ(fsgets(line, sizeof line, stream), line);
    EXPECT_STREQ(line, "ello 42-x\n");
    EXPECT_EQ(fsgetc(stream), '!');
    EXPECT_EQ(fsgetc(stream), -1);
    EXPECT_EQ(fsgets(line, sizeof line, stream), nullptr);

    // Another node appends; the next call measures again, which clears the end-of-file state.
    FILE* other = fsopen(Path().c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(other, nullptr);
    std::fseek(other, 0, SEEK_END);
    EXPECT_EQ(fswrite("\xffmore", 5, 1, other), 1);
    std::fclose(other);
    EXPECT_EQ(fsgetc(stream), 255);
    EXPECT_EQ(fsgetc(stream), 'm');
    EXPECT_EQ(vxtest::gSleeps, 0);
  }
}

TEST_F(LockedStreamTest, GetStringStopsAtNulAtMaxOrAtTheEndOfTheFile) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    SHORT max;
    std::string expected;
    long position;  // of the stream afterwards
  } cases[] = {
      {"abc\0rest"s, 10, "abc", 4},  // the NUL is consumed
      {"\0abc"s, 10, "", 1},
      {"abcdefg", 5, "abcde", 5},  // the sixth letter stays for the next read
      {"abc", 0, "", 0},
      {"ab", 10, "ab", 2},  // the end of the file ends the string
      {"", 10, "", 0},
      {"\xff\x01", 10, "\xff\x01", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bytes of length " + std::to_string(c.bytes.size()) + ", max " +
                 std::to_string(c.max));
    FILE* stream = OpenShared(c.bytes);
    ASSERT_NE(stream, nullptr);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    char* end = fsgetstring(buffer, c.max, stream);
    EXPECT_EQ(std::string(buffer), c.expected);
    EXPECT_EQ(end, buffer + c.expected.size());
    EXPECT_EQ(std::ftell(stream), c.position);
    // Nothing stored past the string's NUL.
    EXPECT_EQ(buffer[c.expected.size() + 1], '#');
    std::fclose(stream);
  }
}

TEST_F(LockedStreamTest, ARefusedLockGivesTheFailureValueAfterSixtyAttempts) {
  const std::string contents = "line one\nline two\n";
  struct Operation {
    const char* name;
    std::function<bool(FILE*)> refused;  // true when the result is the refused one
  } operations[] = {
      {"fsgetc", [](FILE* s) { return fsgetc(s) == -1; }},
      {"fsputc", [](FILE* s) { return fsputc('x', s) == -1; }},
      {"fsgets",
       [](FILE* s) {
         char buffer[16] = "untouched";
         return fsgets(buffer, sizeof buffer, s) == nullptr && std::string(buffer) == "untouched";
       }},
      {"fsputs", [](FILE* s) { return fsputs("text", s) == -1; }},
      {"fsprintf", [](FILE* s) { return fsprintf(s, "%d", 12345) == -1; }},
      {"fsgetstring",
       [](FILE* s) {
         char buffer[16] = "untouched";
         return fsgetstring(buffer, 10, s) == buffer && buffer[0] == '\0';
       }},
  };
  for (const auto& kind : kStreams) {
    FILE* stream = (this->*kind.open)(contents);
    ASSERT_NE(stream, nullptr);
    // The other node holds only the file's last byte: the operations lock all of it.
    vxtest::OtherNodesLock lock(Path(), contents.size() - 1, 1);
    std::fseek(stream, 5, SEEK_SET);
    for (const Operation& operation : operations) {
      SCOPED_TRACE(std::string(operation.name) + " on a " + kind.name);
      vxtest::gSleeps = 0;
      vxtest::gSleptMilliseconds = 0;
      EXPECT_TRUE(operation.refused(stream));
      EXPECT_EQ(vxtest::gSleeps, 60);
      EXPECT_EQ(vxtest::gSleptMilliseconds, 60000u);
      EXPECT_EQ(std::ftell(stream), 5);
      EXPECT_EQ(ReadFile("TEXT.DAT"), contents);
    }
  }
}

TEST_F(LockedStreamTest, NoLockWithoutSharingNorForReadingAnEmptyFile) {
  {
    FILE* stream = OpenShared("abc");
    ASSERT_NE(stream, nullptr);
    vxtest::OtherNodesLock lock(Path(), 0, 3);
    IsShare = 0;
    EXPECT_EQ(fsgetc(stream), 'a');
    EXPECT_EQ(fsputc('B', stream), 'B');
    EXPECT_EQ(ReadFile("TEXT.DAT"), "aBc");
    IsShare = 1;
  }
  FILE* stream = OpenShared("");
  ASSERT_NE(stream, nullptr);
  {
    vxtest::OtherNodesLock lock(Path(), 0, 100);
    EXPECT_EQ(fsgetc(stream), -1);
    EXPECT_EQ(vxtest::gSleeps, 0);
    // The first write into an empty file is locked like any other: it waits for the other node.
    EXPECT_EQ(fsputc('x', stream), -1);
    EXPECT_EQ(vxtest::gSleeps, 60);
    EXPECT_EQ(ReadFile("TEXT.DAT"), "");
  }
  EXPECT_EQ(fsputc('x', stream), 'x');
  EXPECT_EQ(ReadFile("TEXT.DAT"), "x");
}

// What the file held, and which range was unlocked, when the operations released their locks.
struct Release {
  int64_t start;
  int64_t length;
  std::string contents;
};
std::vector<Release> gReleases;
std::string gWatchedFile;
int (*gRealFcntl)(int, int, void*);

int WatchingFcntl(int fd, int command, void* argument) {
  if (command == F_OFD_SETLK && static_cast<struct flock*>(argument)->l_type == F_UNLCK) {
    const auto* lock = static_cast<struct flock*>(argument);
    if (lock->l_start < (int64_t{1} << 62)) {  // not a sharing marker
      FILE* file = std::fopen(gWatchedFile.c_str(), "rb");
      std::string contents;
      for (int ch; file && (ch = std::fgetc(file)) != EOF;) contents += static_cast<char>(ch);
      if (file) std::fclose(file);
      gReleases.push_back({lock->l_start, lock->l_len, contents});
    }
  }
  return gRealFcntl(fd, command, argument);
}

TEST_F(LockedStreamTest, OutputIsInTheFileBeforeTheLockIsReleased) {
  FILE* stream = OpenPlain("12345");  // buffered: the output would otherwise wait in stdio
  ASSERT_NE(stream, nullptr);
  std::fseek(stream, 0, SEEK_END);
  gWatchedFile = HostPath("TEXT.DAT");
  gReleases.clear();
  vx::platform::Syscalls saved = vx::platform::Os();
  gRealFcntl = saved.fcntl;
  vx::platform::Os().fcntl = WatchingFcntl;
  fsputs("ab", stream);
  fsprintf(stream, "%c", 'c');
  fsputc('d', stream);
  vx::platform::Os() = saved;

  ASSERT_EQ(gReleases.size(), 3u);
  // Each lock covers what the call writes past the old end too: every byte below the markers.
  for (const Release& release : gReleases) {
    EXPECT_EQ(release.start, 0);
    EXPECT_EQ(release.length, int64_t{1} << 62);
  }
  EXPECT_EQ(gReleases[0].contents, "12345ab");
  EXPECT_EQ(gReleases[1].contents, "12345abc");
  EXPECT_EQ(gReleases[2].contents, "12345abcd");
}

}  // namespace
