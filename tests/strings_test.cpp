// String tidying: newline, spaces and initial capitals, in place.
#include <string>

#include "support/board.h"

namespace {

struct Case {
  std::string input;
  std::string expected;
};

// Each case runs on its own copy, because the routine edits the buffer it is given. The returned
// pointer must be the start of that buffer, so a routine that skips leading spaces by returning a
// later address fails even when its text is right.
void ExpectTidied(char* (*tidy)(char*), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string text = c.input;
    char* result = tidy(text.data());
    EXPECT_EQ(result, text.data()) << "input \"" << c.input << "\"";
    EXPECT_EQ(std::string(result), c.expected) << "input \"" << c.input << "\"";
  }
}

TEST(StripNewline, RemovesOneLineFeedAtTheVeryEnd) {
  // One line feed goes at most, and a carriage return before it stays.
  ExpectTidied(VxStripNewline, {
                                   {"abc\n", "abc"},
                                   {"abc\r\n", "abc\r"},
                                   {"abc\n\n", "abc\n"},
                                   {"\n", ""},
                                   {"a\nb", "a\nb"},
                                   {"abc", "abc"},
                                   {"", ""},
                               });
}

TEST(StripSpaces, RemovesSpacesAtBothEndsKeepingTheAddress) {
  // Only the space character is stripped: a tab or line feed at either end stays.
  ExpectTidied(VxStripSpaces, {
                                  {"  a b  ", "a b"},
                                  {"    ", ""},
                                  {"\tx ", "\tx"},
                                  {" x\t", "x\t"},
                                  {" \n", "\n"},
                                  {"abc", "abc"},
                                  {"", ""},
                              });
}

TEST(InitialCaps, CapitalisesEachSpaceSeparatedWord) {
  // A word starts at the beginning or after a space, so letters after a tab, apostrophe or hyphen
  // are lowered. Bytes above 0x7F pass unchanged.
  ExpectTidied(VxInitialCaps, {
                                  {"jOHN  o'NEIL-SMITH", "John  O'neil-smith"},
                                  {"3RD street", "3rd Street"},
                                  {" bob", " Bob"},
                                  {"a\tB c", "A\tb C"},
                                  {"\x82tE \xe9T\xc9", "\x82te \xe9t\xc9"},
                                  {"   ", "   "},
                                  {"", ""},
                              });
}

}  // namespace
