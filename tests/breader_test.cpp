// The buffered text reader: line-end translation, Ctrl-Z, refills, pieces and the reader table.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/board.h"

namespace {

// Bytes one refill takes from the file. The boundary tests place their patterns around this
// offset, so they only test the boundary while it equals the reader's own refill size.
constexpr size_t kRefill = 30720;

class ReaderTest : public vxtest::BoardTest {
 protected:
  // Readers left open by a failed ASSERT, or on purpose at the end of a test, would go on holding
  // places in the reader table, which has room for twenty.
  void TearDown() override {
    bcloseall();
    BoardTest::TearDown();
  }

  std::string Write(const std::string& bytes) {
    WriteFile("TEXT.TXT", bytes);
    return BoardPath("TEXT.TXT");
  }

  // Every character up to the end of the text, then a check that the end lasts.
  static std::string ReadByGetc(BFILE* reader) {
    std::string text;
    // The SHORT keeps the end mark apart from the data: a byte 0xFF arrives as 255, the end as -1.
    // In a char the two could look the same.
    for (SHORT ch; (ch = bgetc(reader)) != -1;) {
      EXPECT_GE(ch, 0);
      EXPECT_LE(ch, 255);
      text += static_cast<char>(ch);
    }
    EXPECT_EQ(bgetc(reader), -1);
    return text;
  }

  // The text as bgets hands it out, each piece checked for its size and where it ends.
  static std::string ReadByGets(BFILE* reader, SHORT n) {
    std::string text;
    std::vector<char> buffer(n + 1);
    while (char* piece = bgets(buffer.data(), n, reader)) {
      EXPECT_EQ(piece, buffer.data());
      // Pieces hold no NUL in these tests, so strlen finds the end that bgets stored.
      std::string got(piece);
      EXPECT_FALSE(got.empty());
      // The NUL takes one of the n places, so a piece has at most n - 1 characters.
      EXPECT_LE(got.size(), static_cast<size_t>(n - 1));
      size_t lf = got.find('\n');
      EXPECT_TRUE(lf == std::string::npos || lf == got.size() - 1) << "a piece goes on past LF";
      text += got;
    }
    EXPECT_EQ(bgets(buffer.data(), n, reader), nullptr);
    return text;
  }

  // Reads `bytes` from a file three ways; each must give `expected`.
  void ExpectText(const std::string& bytes, const std::string& expected, bool hasNul = false) {
    // The file is reopened for each way of reading, so each starts at the first byte. An ASSERT
    // here leaves only this helper; the calling test goes on with its next case.
    const std::string path = Write(bytes);
    BFILE* reader = bopen(path.c_str());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(ReadByGetc(reader), expected);
    bclose(reader);
    // ReadByGets measures pieces up to the first NUL and would lose what follows one.
    if (hasNul) return;
    // With n 80 short lines come whole; with n 2 each piece is a single character, so a CR run and
    // its LF must become one LF with room for just one.
    for (SHORT n : {SHORT{80}, SHORT{5}, SHORT{2}}) {
      reader = bopen(path.c_str());
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(ReadByGets(reader, n), expected) << "bgets with n " << n;
      bclose(reader);
    }
  }
};

std::string Escaped(const std::string& bytes) {
  std::string shown;
  // Taken as unsigned, since a signed char 0xFF would be negative and print as more than two hex
  // digits.
  for (unsigned char byte : bytes) {
    if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte < 32 || byte > 126) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", byte);
      shown += hex;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

TEST_F(ReaderTest, TranslatesLineEndsAndEndsAtCtrlZ) {
  using namespace std::string_literals;
  // CRs directly before an LF merge with it into one LF, however many they are; other CRs stay. So
  // CR CR LF CR gives LF CR. Ctrl-Z ends the text even between a CR and an LF, and that CR is
  // still handed out. The literal with Ctrl-Z before "cd" is split because c and d would otherwise
  // be read as further hex digits.
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\nb\n", "a\nb\n"},
      {"a\r\nb", "a\nb"},
      {"a\r\r\nb", "a\nb"},
      {"\r\r\r\r\n", "\n"},
      {"\r\n\r\n", "\n\n"},
      {"\ra", "\ra"},
      {"a\r", "a\r"},
      {"\r\r", "\r\r"},
      {"\r\rx\r\n", "\r\rx\n"},
      {"\n\r\r", "\n\r\r"},
      {"\r\r\n\r", "\n\r"},
      {"\r\xff", "\r\xff"},
      {"\xff\xfe", "\xff\xfe"},
      {"ab\x1a"
       "cd",
       "ab"},
      {"ab\r\x1a\n", "ab\r"},
      {"\r\r\x1a", "\r\r"},
      {"\x1a\r\n", ""},
      {"a\r\n\x1a\x1a", "a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bytes \"" + Escaped(c.bytes) + "\"");
    ExpectText(c.bytes, c.expected);
  }
  SCOPED_TRACE("a NUL byte");
  // The s suffix keeps the bytes behind the NUL, which a plain literal turned into a string would
  // lose.
  ExpectText("a\0b\r\n"s, "a\0b\n"s, /*hasNul=*/true);
}

TEST_F(ReaderTest, RefillBoundariesDoNotChangeTheText) {
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"\r\n", "\n"},        {"\r\r\n", "\n"},     {"\r\r\r\r\n", "\n"}, {"\r\r\rq", "\r\r\rq"},
      {"\r\r\x1aq", "\r\r"}, {"\r\r\r", "\r\r\r"},  // at the end of the file
  };
  for (const Case& c : cases) {
    // Every way the first refill's end can fall in or next to the pattern.
    for (size_t before = kRefill - c.bytes.size() - 1; before <= kRefill + 1; ++before) {
      SCOPED_TRACE("\"" + Escaped(c.bytes) + "\" after " + std::to_string(before) + " bytes");
      ExpectText(std::string(before, 'x') + c.bytes, std::string(before, 'x') + c.expected);
    }
  }
}

TEST_F(ReaderTest, RunsOfCrLongerThanTheBuffer) {
  // 70000 exceeds two whole refills (61440) and also 65535, so the run can neither wait in the
  // buffer nor be counted in 16 bits until the byte after it decides its fate.
  const std::string run(70000, '\r');
  ExpectText("a" + run + "\nb", "a\nb");
  ExpectText("a" + run + "b", "a" + run + "b");
  ExpectText("a" + run, "a" + run);
}

TEST_F(ReaderTest, HandsOutLongLinesInPieces) {
  using namespace std::string_literals;
  // With n 4, "abcdef" fills two pieces exactly, and the LF then comes as a piece of its own.
  struct Case {
    std::string bytes;
    SHORT n;
    std::vector<std::string> pieces;
  } cases[] = {
      {"abcdef\n", 4, {"abc", "def", "\n"}},
      {"abcdefg\n", 4, {"abc", "def", "g\n"}},
      {"abc", 80, {"abc"}},
      {"one\r\ntwo\nthree", 80, {"one\n", "two\n", "three"}},
      {"ab\r\ncd", 3, {"ab", "\n", "cd"}},
      {"a\0b\n\0"s, 80, {"a\0b\n"s, "\0"s}},
      {"", 80, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bytes \"" + Escaped(c.bytes) + "\" n " + std::to_string(c.n));
    BFILE* reader = bopen(Write(c.bytes).c_str());
    ASSERT_NE(reader, nullptr);
    // The filler shows that the NUL checked behind each piece was stored by bgets.
    std::vector<char> buffer(c.n + 1, '#');
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(bgets(buffer.data(), c.n, reader), buffer.data());
      // The piece and the NUL stored behind it.
      EXPECT_EQ(std::string(buffer.data(), piece.size() + 1), piece + std::string(1, '\0'));
    }
    std::fill(buffer.begin(), buffer.end(), '#');
    EXPECT_EQ(bgets(buffer.data(), c.n, reader), nullptr);
    EXPECT_EQ(std::string(buffer.data(), c.n), std::string(c.n, '#')) << "buffer changed";
    bclose(reader);
  }
}

TEST_F(ReaderTest, GetsWithRoomForNothingReadsNothing) {
  BFILE* reader = bopen(Write("ab").c_str());
  ASSERT_NE(reader, nullptr);
  char buffer[2] = {'#', '#'};
  // Room for the NUL alone gives an empty string, not the null pointer that means the end, and the
  // next bgetc still gets the first byte.
  EXPECT_EQ(bgets(buffer, 1, reader), buffer);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(bgetc(reader), 'a');
  bclose(reader);
}

// The count includes the descriptor the directory walk itself uses, so only differences between
// two calls mean anything.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(ReaderTest, TwentyReadersAtMost) {
  const std::string path = Write("text");
  std::vector<BFILE*> readers;
  for (int i = 0; i < 19; ++i) {
    readers.push_back(bopen(path.c_str()));
    ASSERT_NE(readers.back(), nullptr);
  }
  // A reader that cannot be opened takes no slot.
  EXPECT_EQ(bopen(BoardPath("MISSING.TXT").c_str()), nullptr);
  // The twentieth open succeeds only if the failed one before it left its place free.
  readers.push_back(bopen(path.c_str()));
  ASSERT_NE(readers.back(), nullptr);

  const int descriptors = OpenDescriptors();
  EXPECT_EQ(bopen(path.c_str()), nullptr);
  EXPECT_EQ(OpenDescriptors(), descriptors) << "a refused bopen left a file open";

  // A place freed in the middle of the table can be used again, and the new reader starts at the
  // beginning of the text.
  bclose(readers[7]);
  BFILE* again = bopen(path.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(bgetc(again), 't');
  EXPECT_EQ(bopen(path.c_str()), nullptr);

  bcloseall();
  EXPECT_EQ(OpenDescriptors(), descriptors - 20);
  for (int i = 0; i < 20; ++i) EXPECT_NE(bopen(path.c_str()), nullptr);
}

TEST_F(ReaderTest, AFailedRefillIsTriedAgainByTheNextCall) {
  const std::string path = Write("ab");
  BFILE* reader = bopen(path.c_str());
  ASSERT_NE(reader, nullptr);
  vxtest::OtherNodesLock lock(path, 0, 1);
  EXPECT_EQ(bgetc(reader), -1);
  EXPECT_EQ(vxtest::gSleeps, 60);
  char buffer[8] = "#";
  EXPECT_EQ(bgets(buffer, 8, reader), nullptr);
  EXPECT_EQ(buffer[0], '#');
  // The sleeps add up over both calls: 60 more show that bgets made its own full round of attempts
  // instead of taking the first failure for the end.
  EXPECT_EQ(vxtest::gSleeps, 120);
  lock.Release();
  EXPECT_EQ(ReadByGetc(reader), "ab");
  bclose(reader);
}

TEST_F(ReaderTest, ALookAheadThatCannotRefillReturnsTheCr) {
  // The CR is the last byte of the first refill; the LF behind it is locked away for now.
  const std::string path = Write(std::string(kRefill - 1, 'x') + "\r\nyz");
  BFILE* reader = bopen(path.c_str());
  ASSERT_NE(reader, nullptr);
  std::vector<char> line(kRefill);
  // With n equal to kRefill the piece holds kRefill - 1 characters, exactly the x's, so the CR is
  // the next byte to be read.
  ASSERT_EQ(bgets(line.data(), static_cast<SHORT>(kRefill), reader), line.data());
  EXPECT_EQ(std::string(line.data()), std::string(kRefill - 1, 'x'));
  vxtest::OtherNodesLock lock(path, kRefill, 1);
  EXPECT_EQ(bgetc(reader), '\r');
  EXPECT_EQ(vxtest::gSleeps, 60);
  lock.Release();
  // The CR is already handed out, so the LF follows as a character of its own and no byte is lost.
  EXPECT_EQ(ReadByGetc(reader), "\nyz");
  bclose(reader);
}

}  // namespace

TEST(BReaderNullTest, ANullReaderReadsAsTheEndOfTheText) {
  char buffer[8] = "kept";
  EXPECT_EQ(bgetc(nullptr), -1);
  EXPECT_EQ(bgets(buffer, sizeof buffer, nullptr), nullptr);
  EXPECT_STREQ(buffer, "kept");
  bclose(nullptr);
}
