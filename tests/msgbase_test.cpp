// Message header lookups over MWORK\Mnnnn.HDR and the opening of an area's text file.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "support/board.h"

namespace {

constexpr LONG kA = 0x1234567;
constexpr LONG kB = -77;
constexpr LONG kC = 42;

struct Header {
  LONG number;
  LONG toHash;
};

MHDRDATA MakeHeader(int record, Header header) {
  MHDRDATA data{};
  std::snprintf(data.Subject, sizeof data.Subject, "record %d", record);
  data.Number = header.number;
  data.ToHash = header.toHash;
  data.OffsetIntoTextFile = record * 100;
  return data;
}

// Counts the reads of file data while it lives; every read of a header is one pread.
class ReadCounter {
 public:
  ReadCounter() : saved_(vx::platform::Os()) {
    gReads = 0;
    vx::platform::Os().pread = Count;
  }
  ~ReadCounter() { vx::platform::Os() = saved_; }
  int reads() const { return gReads; }

 private:
  static long long Count(int fd, void* buffer, unsigned long long count, long long offset) {
    ++gReads;
    return vx::platform::RealOs().pread(fd, buffer, count, offset);
  }
  static inline int gReads = 0;
  vx::platform::Syscalls saved_;
};

int FloorLog2(LONG n) {
  int log = 0;
  while (n > 1) n /= 2, ++log;
  return log;
}

class HeaderTest : public vxtest::BoardTest {
 protected:
  void Write(const std::vector<Header>& headers) {
    std::string bytes;
    for (size_t i = 0; i < headers.size(); ++i) {
      MHDRDATA data = MakeHeader(static_cast<int>(i + 1), headers[i]);
      bytes.append(reinterpret_cast<const char*>(&data), sizeof data);
    }
    WriteFile("MWORK/M0001.HDR", bytes);
    VxMnnnn_Hdr.Open(1);
  }

  // A file of `count` headers that all read as zeros but the last, numbered `lastNumber`,
  // without writing the zeros out.
  void WriteSparse(LONG count, LONG lastNumber) {
    const std::string host = HostPath("MWORK/M0001.HDR");
    std::filesystem::resize_file(host, 0);
    MHDRDATA last = MakeHeader(count, {lastNumber, kA});
    std::fstream out(host, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(count - 1) * sizeof last);
    out.write(reinterpret_cast<const char*>(&last), sizeof last);
    out.close();
    VxMnnnn_Hdr.Open(1);
  }

  void SetUp() override {
    BoardTest::SetUp();
    WriteFile("MWORK/M0001.HDR", "");
  }

  // The lookup's result, checked against the buffer: a record number means Data holds it.
  void ExpectFound(SHORT got, SHORT expected, const std::vector<Header>& headers,
                   const std::string& what) {
    EXPECT_EQ(got, expected) << what;
    if (got < 1 || got != expected) return;
    MHDRDATA wanted = MakeHeader(got, headers[got - 1]);
    EXPECT_EQ(std::memcmp(&VxMnnnn_Hdr.Data, &wanted, sizeof wanted), 0) << what;
  }
};

TEST_F(HeaderTest, LooksUpByNumberByNextNumberAndByRecipient) {
  const std::vector<Header> headers = {{10, kA}, {20, kB}, {30, kA}};
  Write(headers);
  struct Case {
    const char* what;
    SHORT (*lookup)();
    SHORT expected;
  } cases[] = {
      {"Search(20)", [] { return VxMnnnn_Hdr.Search(20); }, 2},
      {"Search(10)", [] { return VxMnnnn_Hdr.Search(10); }, 1},
      {"Search(30)", [] { return VxMnnnn_Hdr.Search(30); }, 3},
      {"Search(25)", [] { return VxMnnnn_Hdr.Search(25); }, -1},
      {"GetNext(5)", [] { return VxMnnnn_Hdr.GetNext(5); }, 1},
      {"GetNext(20)", [] { return VxMnnnn_Hdr.GetNext(20); }, 2},
      {"GetNext(21)", [] { return VxMnnnn_Hdr.GetNext(21); }, 3},
      {"GetNext(31)", [] { return VxMnnnn_Hdr.GetNext(31); }, -1},
      {"GetYourNext(A, 11)", [] { return VxMnnnn_Hdr.GetYourNext(kA, 11); }, 3},
      {"GetYourNext(A, 10)", [] { return VxMnnnn_Hdr.GetYourNext(kA, 10); }, 1},
      {"GetYourNext(B, 1)", [] { return VxMnnnn_Hdr.GetYourNext(kB, 1); }, 2},
      {"GetYourNext(B, 21)", [] { return VxMnnnn_Hdr.GetYourNext(kB, 21); }, -1},
      {"GetYourNext(C, 1)", [] { return VxMnnnn_Hdr.GetYourNext(kC, 1); }, -1},
  };
  for (const Case& c : cases) ExpectFound(c.lookup(), c.expected, headers, c.what);
}

TEST_F(HeaderTest, AmongEqualNumbersTheFirstProbeWinsAndTheScanStartsThere) {
  // Three headers numbered 5: the first probe is record 2 and meets the number at once.
  const std::vector<Header> headers = {{5, kA}, {5, kB}, {5, kC}};
  Write(headers);
  ExpectFound(VxMnnnn_Hdr.Search(5), 2, headers, "Search(5)");
  ExpectFound(VxMnnnn_Hdr.GetNext(5), 2, headers, "GetNext(5)");
  ExpectFound(VxMnnnn_Hdr.GetYourNext(kC, 5), 3, headers, "GetYourNext(C, 5)");
  // Record 1 lies before the last probe, where the scan for a recipient starts.
  EXPECT_EQ(VxMnnnn_Hdr.GetYourNext(kA, 5), -1);
}

TEST_F(HeaderTest, AnEmptyOrClosedFileAnswersMinusOneWithoutReading) {
  Write({});
  for (int closed = 0; closed < 2; ++closed) {
    if (closed) VxMnnnn_Hdr.Close();
    ReadCounter counter;
    EXPECT_EQ(VxMnnnn_Hdr.Search(1), -1);
    EXPECT_EQ(VxMnnnn_Hdr.GetNext(1), -1);
    EXPECT_EQ(VxMnnnn_Hdr.GetYourNext(kA, 1), -1);
    EXPECT_EQ(counter.reads(), 0);
  }
}

TEST_F(HeaderTest, EveryKeyOfALongerFileIsFoundWithinTheReadBudget) {
  // Numbers 10, 20, ... 1000, addressed to A, B, C in turn.
  std::vector<Header> headers;
  const LONG hashes[] = {kA, kB, kC};
  for (int i = 0; i < 100; ++i) headers.push_back({10 * (i + 1), hashes[i % 3]});
  Write(headers);
  const int probes = FloorLog2(100) + 1;
  for (LONG key = 0; key <= 1010; ++key) {
    SHORT search = -1, next = -1, yours = -1;
    for (size_t i = 0; i < headers.size(); ++i) {
      const SHORT record = static_cast<SHORT>(i + 1);
      if (headers[i].number == key) search = record;
      if (headers[i].number >= key && next == -1) next = record;
      if (headers[i].number >= key && headers[i].toHash == kB && yours == -1) yours = record;
    }
    const std::string at = " at " + std::to_string(key);
    {
      ReadCounter counter;
      ExpectFound(VxMnnnn_Hdr.Search(key), search, headers, "Search" + at);
      EXPECT_LE(counter.reads(), probes) << at;
    }
    {
      ReadCounter counter;
      ExpectFound(VxMnnnn_Hdr.GetNext(key), next, headers, "GetNext" + at);
      EXPECT_LE(counter.reads(), probes + 2) << at;
    }
    ExpectFound(VxMnnnn_Hdr.GetYourNext(kB, key), yours, headers, "GetYourNext" + at);
  }
}

TEST_F(HeaderTest, AFailedReadEndsTheLookup) {
  Write({{10, kA}, {20, kB}, {30, kA}, {40, kB}});
  // GetYourNext(B, 25) reads records 2, 3, 3 and 4. Fail each read in turn, and the read that
  // retries it after reopening the file; the reads after it would succeed again.
  for (int failing = 1; failing <= 4; ++failing) {
    vx::platform::Syscalls saved = vx::platform::Os();
    static int countdown;
    countdown = failing;
    vx::platform::Os().pread = [](int fd, void* buffer, unsigned long long count,
                                  long long offset) -> long long {
      if (--countdown == 0 || countdown == -1) {
        errno = EIO;
        return -1;
      }
      return vx::platform::RealOs().pread(fd, buffer, count, offset);
    };
    SHORT yours = VxMnnnn_Hdr.GetYourNext(kB, 25);
    countdown = failing;
    SHORT next = VxMnnnn_Hdr.GetNext(25);
    countdown = failing;
    SHORT search = VxMnnnn_Hdr.Search(30);
    vx::platform::Os() = saved;
    EXPECT_EQ(yours, -1) << "read " << failing;
    // GetNext(25) reads records 2, 3 and 3; Search(30) records 2 and 3.
    EXPECT_EQ(next, failing <= 3 ? -1 : 3) << "read " << failing;
    EXPECT_EQ(search, failing <= 2 ? -1 : 3) << "read " << failing;
    if (!VxMnnnn_Hdr.OpenCloseFlag) VxMnnnn_Hdr.Open(1);
  }
  EXPECT_EQ(VxMnnnn_Hdr.GetYourNext(kB, 25), 4);
}

TEST_F(HeaderTest, RecordNumbersBeyondAShortAreNeverReturned) {
  WriteSparse(32767, 1);
  EXPECT_EQ(VxMnnnn_Hdr.Search(1), 32767);
  EXPECT_EQ(VxMnnnn_Hdr.GetNext(1), 32767);
  EXPECT_EQ(VxMnnnn_Hdr.GetYourNext(kA, 1), 32767);

  // One header more, and the last record number no longer fits.
  WriteSparse(32768, 1);
  ReadCounter counter;
  EXPECT_EQ(VxMnnnn_Hdr.Search(1), -1);
  EXPECT_EQ(VxMnnnn_Hdr.GetNext(1), -1);
  EXPECT_EQ(VxMnnnn_Hdr.GetYourNext(kA, 1), -1);
  EXPECT_EQ(VxMnnnn_Hdr.Search(0), -1);  // even where a record that fits would match
  EXPECT_EQ(counter.reads(), 0);
}

// ---- Message text files ----

class TextFileTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    gErrors.clear();
    savedErrorRoutine_ = VxErrorRoutine;
    VxErrorRoutine = RecordError;
  }
  void TearDown() override {
    VxErrorRoutine = savedErrorRoutine_;
    BoardTest::TearDown();
  }

  static std::string Contents(FILE* stream) {
    std::string bytes;
    char buffer[64];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) bytes.append(buffer, got);
    return bytes;
  }

  static void RecordError(const char* format, ...) {
    char message[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    gErrors.push_back(message);
  }
  static inline std::vector<std::string> gErrors;

 private:
  void (*savedErrorRoutine_)(const char*, ...) = nullptr;
};

TEST_F(TextFileTest, CreatesAMissingFileNamedAsWritten) {
  struct Case {
    SHORT area;
    const char* ext;
    const char* file;
  } cases[] = {
      {7, "TXT", "MWORK/M0007.TXT"},
      {12345, "bak", "MWORK/M12345.bak"},  // five digits, and the extension's own spelling
      {-1, "TXT", "MWORK/M-001.TXT"},
      {8, "%s%n", "MWORK/M0008.%s%n"},  // the extension is no format
  };
  for (const Case& c : cases) {
    FILE* stream = VxOpenMnnnnTxt(c.area, c.ext);
    ASSERT_NE(stream, nullptr) << c.file;
    EXPECT_TRUE(FileExists(c.file)) << c.file;
    EXPECT_EQ(std::fputs("text", stream), 1);
    std::fclose(stream);
    EXPECT_EQ(ReadFile(c.file), "text") << c.file;
  }
  FILE* stream = VxOpenMnnnnTxt(9);  // the extension defaults to the message text file's
  ASSERT_NE(stream, nullptr);
  std::fclose(stream);
  EXPECT_TRUE(FileExists("MWORK/M0009.TXT"));
  EXPECT_TRUE(gErrors.empty());
}

// The builder behind both the header files' and the text files' names; its snprintf-like contract
// lets a caller size a buffer and tell a name that was cut short.
TEST(MnnnnFileNameTest, GivesTheWholeLengthAndCutsShortWithinTheBuffer) {
  EXPECT_EQ(VxMnnnnFileName(nullptr, 0, -32768, "HDR"), std::strlen("MWORK\\M-32768.HDR"));
  EXPECT_EQ(VxMnnnnFileName(nullptr, 0, 3, nullptr), std::strlen("MWORK\\M0003."));
  struct Case {
    size_t size;
    const char* written;
  } cases[] = {
      {16, "MWORK\\M0007.HDR"},  // room for the NUL: the whole name
      {15, "MWORK\\M0007.HD"},
      {11, "MWORK\\M000"},
      {1, ""},
  };
  for (const Case& c : cases) {
    char name[32];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(VxMnnnnFileName(name, c.size, 7, "HDR"), 15u) << c.size;
    EXPECT_STREQ(name, c.written) << c.size;
  }
  char untouched = 'x';
  EXPECT_EQ(VxMnnnnFileName(&untouched, 0, 7, "HDR"), 15u);
  EXPECT_EQ(untouched, 'x');
}

TEST_F(TextFileTest, AnExistingFileKeepsItsTextAndIsReadFromItsStart) {
  WriteFile("MWORK/M0007.TXT", "first message");
  FILE* stream = VxOpenMnnnnTxt(7, "TXT");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(Contents(stream), "first message");
  std::fclose(stream);
  EXPECT_EQ(ReadFile("MWORK/M0007.TXT"), "first message");
}

TEST_F(TextFileTest, AFileAnotherNodeCreatedMeanwhileIsNotEmptied) {
  // The first open finds no file; by the time the file is created, another node has made it and
  // written a message into it.
  WriteFile("MWORK/M0007.TXT", "their message");
  vx::platform::Syscalls saved = vx::platform::Os();
  static bool missedOnce;
  missedOnce = false;
  vx::platform::Os().open = [](int directory, const char* path, int flags, unsigned mode) {
    if (!missedOnce) {
      missedOnce = true;
      errno = ENOENT;
      return -1;
    }
    return vx::platform::RealOs().open(directory, path, flags, mode);
  };
  FILE* stream = VxOpenMnnnnTxt(7, "TXT");
  vx::platform::Os() = saved;
  ASSERT_TRUE(missedOnce);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(Contents(stream), "their message");
  std::fclose(stream);
  EXPECT_EQ(ReadFile("MWORK/M0007.TXT"), "their message");
}

TEST_F(TextFileTest, APathThatCannotBeOpenedGoesToTheErrorRoutine) {
  // Exactly 80 characters still fit; one more does not, and nothing is cut short.
  const std::string fixed = BoardPath("MWORK\\M0007.");
  ASSERT_LT(fixed.size(), 80u);
  const std::string fits(80 - fixed.size(), 'E');
  FILE* stream = VxOpenMnnnnTxt(7, fits.c_str());
  ASSERT_NE(stream, nullptr);
  std::fclose(stream);
  EXPECT_TRUE(gErrors.empty());

  const std::string tooLong = fits + "%s";
  EXPECT_EQ(VxOpenMnnnnTxt(7, tooLong.c_str()), nullptr);
  ASSERT_EQ(gErrors.size(), 1u);
  EXPECT_EQ(gErrors[0], "Unable to open: " + fixed + tooLong);

  // A missing directory: the file cannot be created either.
  std::filesystem::remove_all(HostPath("MWORK"));
  gErrors.clear();
  EXPECT_EQ(VxOpenMnnnnTxt(7, "TXT"), nullptr);
  EXPECT_EQ(gErrors, std::vector<std::string>{"Unable to open: " + BoardPath("MWORK\\M0007.TXT")});
  EXPECT_FALSE(FileExists("MWORK"));
}

}  // namespace
