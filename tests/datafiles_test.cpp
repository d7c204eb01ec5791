// DATAFILE<T>, the wrappers and globals of the data file set, VxInitialize and shut-down.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "platform/platform.h"
#include "platform/syscalls.h"
#include "support/board.h"
#include "vxapi.h"

namespace {

// Text of the messages passed to CaptureError, one per line. The fixture clears it before each of
// its tests, so a test that expects no message can compare it with the empty string.
std::string gErrors;
// Stands in for the error routine and, unlike the default handler, returns, so a test runs on
// after a failed open and can look at the object. Messages come without a line end, so one is
// added here; text beyond 255 characters is cut by the buffer.
void CaptureError(const char* format, ...) {
  char message[256];
  va_list values;
  va_start(values, format);
  std::vsnprintf(message, sizeof message, format, values);
  va_end(values);
  gErrors += message;
  gErrors += '\n';
}

// Changes only the ASCII letters a to z, whatever the locale: 'a' is 97 and becomes 65, 'A'.
// Digits, backslashes and bytes above 127 stay as they are.
std::string Upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return text;
}

// Swaps the error routine for the length of one test. The base class sets up the board directory
// first and removes its own state last, so the routine is exchanged inside that span.
class DataFileTest : public vxtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    gErrors.clear();
    saved_ = VxErrorRoutine;
    VxErrorRoutine = CaptureError;
  }
  void TearDown() override {
    VxErrorRoutine = saved_;
    BoardTest::TearDown();
  }
  // The routine in force before the test. It is put back in TearDown, and earlier by the test that
  // needs the default handler.
  void (*saved_)(const char*, ...) = nullptr;
};

TEST_F(DataFileTest, OpenUpperCasesTheNameAndCreatesAMissingFileEmpty) {
  // Maps drive C to the test's root directory, so the DOS path below leads to the MWORK directory
  // that already lies there. It is unset at the end because the environment outlives the test.
  setenv("VX_DRIVE_C", root_.c_str(), 1);
  DATAFILE<SYSDAT1DATA> file;
  file.Open("c:\\mwork\\sysdat1.dat");
  ASSERT_EQ(file.OpenCloseFlag, 1) << gErrors;
  EXPECT_STREQ(file.FileName, "C:\\MWORK\\SYSDAT1.DAT");
  EXPECT_TRUE(FileExists("MWORK/SYSDAT1.DAT"));  // created with the spelling it was opened by
  EXPECT_EQ(file.Length(), 0);
  EXPECT_FALSE(file.Read(1));
  EXPECT_EQ(file.OpenCloseFlag, 1);  // a failed read leaves the object open
  unsetenv("VX_DRIVE_C");
}

TEST_F(DataFileTest, AFileThatCannotBeOpenedGoesToTheErrorRoutineUpperCased) {
  DATAFILE<NODEDATA> file;
  // The directory is missing, so the file cannot be created either and the open has to fail.
  file.Open(BoardPath("nodir\\node.dat").c_str());
  EXPECT_EQ(file.OpenCloseFlag, 0);
  EXPECT_EQ(gErrors, "Unable to open: " + Upper(BoardPath("NODIR\\NODE.DAT")) + "\n");
}

TEST_F(DataFileTest, APathLongerThanEightyCharactersIsRefusedWhole) {
  // Ninety letters are over the limit by themselves, however short the root path is. A name cut to
  // eighty characters instead of refused would leave a third entry in the root directory, which
  // the last check would count.
  std::string name = BoardPath(std::string(90, 'N'));
  DATAFILE<NODEDATA> file;
  // An old name is planted so that the check below can tell a cleared FileName from one that was
  // never touched.
  std::strcpy(file.FileName, "PREVIOUS");
  file.Open(name.c_str());
  EXPECT_EQ(file.OpenCloseFlag, 0);
  EXPECT_NE(gErrors.find(std::string(90, 'N')), std::string::npos) << gErrors;
  EXPECT_STREQ(file.FileName, "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_),
                          std::filesystem::directory_iterator()),
            2);  // nothing created beside MWORK and NWORK
}

TEST_F(DataFileTest, LengthCountsWholeRecordsAndKeepsThePosition) {
  // A record here is 4096 bytes, and a partial one at the end is not counted: 4095 / 4096 gives 0
  // and 4097 / 4096 gives 1.
  struct Case {
    size_t bytes;
    LONG records;
  } cases[] = {{0, 0}, {4095, 0}, {4096, 1}, {4097, 1}, {3 * 4096, 3}};
  for (const Case& c : cases) {
    WriteFile("NODE.DAT", std::string(c.bytes, 'x'));
    DATAFILE<NODEDATA> file;
    file.Open(BoardPath("NODE.DAT").c_str());
    // Length must put the stream back where it found it. Position 7 is neither the start nor a
    // record boundary, so a rewind or a stop at the end would show.
    fseek(file.File, 7, SEEK_SET);
    EXPECT_EQ(file.Length(), c.records) << c.bytes;
    EXPECT_EQ(ftell(file.File), 7);
  }
  DATAFILE<NODEDATA> closed;
  EXPECT_EQ(closed.Length(), 0);
}

TEST_F(DataFileTest, RecordsLieAtTheirOffsetsAndNothingHappensOnAClosedObject) {
  // These records are 13 bytes long and numbered from 1, so record n starts at (n - 1) * 13.
  // Record 3 starts at 26 and ends the file at 39 bytes.
  DATAFILE<USERSSUPMESSAGES> file;
  EXPECT_FALSE(file.Read(1));
  EXPECT_FALSE(file.Write(1));
  // Closing an object that was never opened, and closing it again, must do nothing.
  file.Close();
  file.Close();

  file.Open(BoardPath("MWORK\\USERS.SPM").c_str());
  std::memset(&file.Data, 0x11, sizeof file.Data);
  ASSERT_TRUE(file.Write(3));  // lengthens the file over records 1 and 2
  // Record 0 and negative numbers would give an offset before the start of the file, so they are
  // refused although the object is open.
  EXPECT_FALSE(file.Read(0));
  EXPECT_FALSE(file.Write(0));
  EXPECT_FALSE(file.Read(-5));
  std::string bytes = ReadFile("MWORK/USERS.SPM");
  ASSERT_EQ(bytes.size(), 39u);
  EXPECT_EQ(bytes.substr(26), std::string(13, '\x11'));
  EXPECT_EQ(file.Length(), 3);
  EXPECT_FALSE(file.Read(4));
  EXPECT_TRUE(file.Read(3));
}

// A failed read is tried once more with the same attempts and sleeps as ever, but on the same
// stream, since the path still names the file open on it.
TEST_F(DataFileTest, ARecordHeldByAnotherOpenIsWaitedForTwiceOnTheSameStreamThenGivenUp) {
  WriteFile("SYSDAT1.DAT", std::string(4096, '\0'));
  // Two objects in one process are enough for this test, because a hold belongs to the open it was
  // made through and keeps out the other open of the same file.
  DATAFILE<SYSDAT1DATA> holder, reader;
  holder.Open(BoardPath("SYSDAT1.DAT").c_str());
  reader.Open(BoardPath("SYSDAT1.DAT").c_str());
  vx::RecordHold hold(holder, 1);
  ASSERT_TRUE(hold.Acquired());

  int opens = 0;
  vx::platform::Syscalls saved = vx::platform::Os();
  // The lambda captures nothing, so it reaches the local count through a static pointer. It is
  // installed after both files are open, so only a reopening could raise the count.
  static int* counter = nullptr;
  counter = &opens;
  vx::platform::Os().open = [](int directory, const char* path, int flags, unsigned mode) {
    ++*counter;
    return vx::platform::RealOs().open(directory, path, flags, mode);
  };
  EXPECT_FALSE(reader.Read(1));
  vx::platform::Os() = saved;
  EXPECT_EQ(vxtest::gSleeps, 2 * 60);  // 60 attempts, and 60 more in the retry
  EXPECT_EQ(opens, 0);                 // nothing reopened
  EXPECT_EQ(reader.OpenCloseFlag, 1);
  EXPECT_TRUE(holder.Read(1));  // the holder's own transfers pass inside its hold
}

TEST_F(DataFileTest, AHeldRecordStaysHeldWhenAFailedReadReopensTheFile) {
  WriteFile("SYSDAT1.DAT", std::string(4096, '\0'));
  DATAFILE<SYSDAT1DATA> file;
  file.Open(BoardPath("SYSDAT1.DAT").c_str());
  // A separate descriptor on the same file, used only to ask whether somebody else has the record
  // locked. Asked through the object's own descriptor, the hold would not appear as another's.
  vx::platform::OpenFile probe;
  ASSERT_EQ(vx::platform::Open(BoardPath("SYSDAT1.DAT").c_str(), {}, &probe),
            vx::platform::Status::kOk);
  {
    vx::RecordHold hold(file, 1);
    ASSERT_TRUE(hold.Acquired());
    // The first call finds 1, fails with EIO and leaves 0; the second finds 0, goes to the real
    // call and leaves -1. The final value -1 therefore proves exactly two reads.
    static int failures = 1;
    vx::platform::Syscalls saved = vx::platform::Os();
    vx::platform::Os().pread = [](int fd, void* buffer, unsigned long long count,
                                  long long offset) {
      if (failures-- > 0) {
        errno = EIO;
        return -1LL;
      }
      return vx::platform::RealOs().pread(fd, buffer, count, offset);
    };
    EXPECT_TRUE(file.Read(1));
    vx::platform::Os() = saved;
    EXPECT_EQ(failures, -1);  // the failed read was retried on the reopened file
    // The lock must have been taken again on the new descriptor, since closing the old one dropped
    // it. The probe sees it after the read, again after the write, and no longer once the hold has
    // gone out of scope.
    EXPECT_TRUE(vx::platform::IsLockedByOther(probe.fd, 0, 4096));
    EXPECT_TRUE(file.Write(1));
    EXPECT_TRUE(vx::platform::IsLockedByOther(probe.fd, 0, 4096));
  }
  EXPECT_FALSE(vx::platform::IsLockedByOther(probe.fd, 0, 4096));
  vx::platform::Close(probe.fd);
}

TEST_F(DataFileTest, AHeldWriteThatFailsIsNotRetriedOnTheReopenedFile) {
  WriteFile("SYSDAT1.DAT", std::string(4096, 'a'));
  DATAFILE<SYSDAT1DATA> file;
  file.Open(BoardPath("SYSDAT1.DAT").c_str());
  // The buffer differs from the file's contents, so a write that got through would show in the
  // last comparison.
  std::memset(&file.Data, 'b', sizeof file.Data);
  static int writes = 0;
  // The initializer of a static runs only once per process; this assignment starts the count
  // afresh if the test is repeated.
  writes = 0;
  vx::platform::Syscalls saved = vx::platform::Os();
  vx::platform::Os().pwrite = [](int, const void*, unsigned long long, long long) {
    ++writes;
    errno = EIO;
    return -1LL;
  };
  {
    vx::RecordHold hold(file, 1);
    EXPECT_FALSE(file.Write(1));  // another node may have written the record while it was free
  }
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(file.Write(1));  // without a hold the write is tried again after the reopening
  // One attempt was made under the hold. Without it there are two more, the first and the one
  // after the reopening, which makes 3.
  EXPECT_EQ(writes, 3);
  vx::platform::Os() = saved;
  EXPECT_EQ(file.OpenCloseFlag, 1);
  EXPECT_EQ(ReadFile("SYSDAT1.DAT"), std::string(4096, 'a'));
}

// A door moving a count from one record to another holds both. When a failed read of the second
// reopens the file, neither is locked for a moment, and another node may change the first: the
// change the door made to the first as it read it before must not overwrite that.
TEST_F(DataFileTest, AHeldRecordReadBeforeAReopeningIsWrittenOnlyAfterItIsReadAgain) {
  WriteFile("MWORK/USERS.IDX", std::string(4 * sizeof(USERSINDEX), '\0'));
  const std::string path = BoardPath("MWORK\\USERS.IDX");
  DATAFILE<USERSINDEX> door, other;
  door.Open(path.c_str());
  other.Open(path.c_str());
  vx::RecordHold first(door, 1), second(door, 2);
  ASSERT_TRUE(first.Acquired() && second.Acquired());
  ASSERT_TRUE(door.Read(1));
  // The object has a single record buffer, which the read of record 2 overwrites, so the door
  // keeps its own copy of record 1.
  USERSINDEX one = door.Data;

  static DATAFILE<USERSINDEX>* node;
  static int failures;
  node = &other;
  failures = 1;
  vx::platform::Syscalls saved = vx::platform::Os();
  // Fails the first read only, which is what drives the door into reopening its file. The close
  // hook below then runs in the middle of that reopening.
  vx::platform::Os().pread = [](int fd, void* buffer, unsigned long long count, long long offset) {
    if (failures-- > 0) {
      errno = EIO;
      return -1LL;
    }
    return vx::platform::RealOs().pread(fd, buffer, count, offset);
  };
  vx::platform::Os().close = [](int fd) {
    // The real close has to come first: until it has run, the door's locks still stand and the
    // other object's write to record 1 would be kept waiting. Clearing the pointer afterwards lets
    // the other node write once only.
    const int closed = vx::platform::RealOs().close(fd);
    if (node != nullptr) {  // the reopening: the door's locks went with its old descriptor
      std::strcpy(node->Data.Name, "OTHER");
      EXPECT_TRUE(node->Write(1));
      node = nullptr;
    }
    return closed;
  };
  EXPECT_TRUE(door.Read(2));  // fails once, reopens the file, takes both holds again, reads again
  vx::platform::Os() = saved;
  // A null pointer shows that the close hook ran, so the file really was reopened and record 1
  // really was changed in between.
  ASSERT_EQ(node, nullptr);

  std::strcpy(one.Name, "DOOR");
  door.Data = one;
  // The hold on record 1 is in place again, but the record has not been read since the reopening,
  // so the door's copy may be stale and is refused. Reading it again below lifts the refusal.
  EXPECT_FALSE(door.Write(1));
  EXPECT_TRUE(door.Write(2));  // read after the reopening
  EXPECT_EQ(ReadFile("MWORK/USERS.IDX").substr(0, 5), std::string("OTHER"));
  ASSERT_TRUE(door.Read(1));
  EXPECT_STREQ(door.Data.Name, "OTHER");
  std::strcpy(door.Data.Name, "DOOR");
  EXPECT_TRUE(door.Write(1));
  EXPECT_EQ(ReadFile("MWORK/USERS.IDX").substr(0, 4), std::string("DOOR"));
}

// The last argument is the array's size in bytes. Flag 19 is bit 3 of byte 2, so that byte keeps
// bits 0 to 2, 0x07, and the rest become 0. With first 8 and one byte, the start lies past the end
// and nothing changes.
TEST(FlagOperations, ZeroBitsClearsFromTheFirstFlagToTheEnd) {
  struct Case {
    SHORT first;
    SHORT bytes;
    std::vector<unsigned char> expected;
  } cases[] = {
      {19, 10, {0xFF, 0xFF, 0x07, 0, 0, 0, 0, 0, 0, 0}},
      {2, 1, {0x03}},
      {8, 1, {0xFF}},
      {0, 2, {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> flags(c.bytes, 0xFF);
    ZeroBits(flags.data(), c.first, c.bytes);
    EXPECT_EQ(flags, c.expected) << c.first << "/" << c.bytes;
  }
}

// Flag 18 is in byte 18 / 8 = 2 at bit 18 % 8 = 2, value 0x04; flag 9 is in byte 1 at bit 1, value
// 0x02. GetBit promises only zero or nonzero, so it is not compared with 1.
TEST(FlagOperations, FlagKIsBitKMod8OfByteKDiv8) {
  unsigned char flags[10] = {};
  SetBit(flags, 18);
  EXPECT_EQ(flags[2], 0x04);
  EXPECT_NE(GetBit(flags, 18), 0);
  ModifyBit(flags, 9, 1);
  EXPECT_EQ(flags[1], 0x02);
  ModifyBit(flags, 18, 0);
  ResetBit(flags, 9);
  EXPECT_EQ(GetBit(flags, 9), 0);
  for (unsigned char byte : flags) EXPECT_EQ(byte, 0);
}

TEST_F(DataFileTest, SysDat1WriteClearsUndefinedFlagsAndReservedBytesOnly) {
  SYSDAT1_DAT& s = VxSysDat1_Dat;
  // With every byte at 0xFF beforehand, whatever reads as 0 in the file was cleared by a setter or
  // by the write itself.
  std::memset(&s.SysDat1_Dat.Data, 0xFF, sizeof s.SysDat1_Dat.Data);
  s.BoardName("Board");
  s.UploadTimeCompensationRatio(-2);
  s.DisableUploadedBy(1);
  s.TestUploads(0);
  ASSERT_TRUE(s.OpenWriteClose());
  std::string bytes = ReadFile("SYSDAT1.DAT");
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(bytes.substr(0, 81), std::string(81, '\xFF'));  // OpaqueText carried through
  EXPECT_EQ(bytes.substr(81, 6), std::string("Board\0", 6));
  EXPECT_EQ(bytes.substr(1449, 2), "\xFE\xFF");      // -2, little-endian
  // The 19 defined flags fill bytes 1461 and 1462 and three bits of 1463. Clearing TestUploads
  // takes out bit 1 of the first byte, 0xFF to 0xFD, and dropping flags 19 to 23 leaves 0x07 in
  // the third.
  EXPECT_EQ(bytes.substr(1461, 3), "\xFD\xFF\x07");  // flags 0-18 as set, 19+ clear
  EXPECT_EQ(bytes.substr(1464), std::string(4096 - 1464, '\0'));
  EXPECT_EQ(s.SysDat1_Dat.Data.ReservedDataArea[0], 0);  // the buffer is cleared as well
}

TEST(TextSetters, CutToTheFieldLessOneAndAlwaysEnd) {
  SYSDAT1_DAT s;
  // The buffer is filled with 'x', without any terminator, so an end of string found later was
  // written by the setter. The extension field has four bytes: "ZIPPED" is cut to "ZIP" and a
  // zero.
  std::memset(&s.SysDat1_Dat.Data, 'x', sizeof s.SysDat1_Dat.Data);
  s.DefaultArchiveExtension("ZIPPED");
  EXPECT_EQ(std::string(s.SysDat1_Dat.Data.DefaultArchiveExtension, 4), std::string("ZIP\0", 4));
  EXPECT_EQ(s.SysDat1_Dat.Data.SystemPassword[0], 'x');  // the next field is untouched
  s.BoardName("");
  EXPECT_STREQ(s.BoardName(), "");
  EXPECT_EQ(s.BoardName(), s.SysDat1_Dat.Data.BoardName);  // the buffer itself
}

TEST_F(DataFileTest, EveryWrapperOpensItsFileInItsDirectory) {
  std::filesystem::create_directories(HostPath("node2/NWORK"));
  std::string node2 = root_ + "/node2";
  // This path has no closing separator, and the names expected below have one put in before the
  // file name.
  std::strcpy(VxNodesMainDirectory, node2.c_str());
  std::string node1 = std::string(VxNode1sMainDirectory);
  // The pointer refers to the object's own FileName buffer, so it shows the new name after open
  // has run. The number in a message header name is padded to four places with the sign counted: 7
  // gives 0007, -1 gives -001, and 12345 keeps its five digits.
  struct Case {
    std::function<void()> open;
    const char* fileName;
    std::string expected;
  } cases[] = {
      {[] { VxSysDat1_Dat.Open(); }, VxSysDat1_Dat.SysDat1_Dat.FileName, node1 + "SYSDAT1.DAT"},
      {[] { VxSysDat2_Dat.Open(); }, VxSysDat2_Dat.SysDat2_Dat.FileName, node2 + "\\SYSDAT2.DAT"},
      {[] { VxNode_Dat.Open(); }, VxNode_Dat.FileName, node2 + "\\NODE.DAT"},
      {[] { VxUsers_Dat.Open(); }, VxUsers_Dat.FileName, node1 + "MWORK\\USERS.DAT"},
      {[] { VxUsers_Idx.Open(0); }, VxUsers_Idx.FileName, node1 + "MWORK\\USERS.IDX"},
      {[] { VxAlias_Idx.Open(1); }, VxAlias_Idx.FileName, node1 + "MWORK\\ALIAS.IDX"},
      {[] { VxUsers_Spm.Open(); }, VxUsers_Spm.FileName, node1 + "MWORK\\USERS.SPM"},
      {[] { VxUsers_Spf.Open(); }, VxUsers_Spf.FileName, node1 + "MWORK\\USERS.SPF"},
      {[] { VxMconf_Dat.Open(); }, VxMconf_Dat.FileName, node1 + "MWORK\\MCONF.DAT"},
      {[] { VxNetwork_Dat.Open(); }, VxNetwork_Dat.FileName, node1 + "MWORK\\NETWORK.DAT"},
      {[] { VxMnnnn_Hdr.Open(7); }, VxMnnnn_Hdr.FileName, node1 + "MWORK\\M0007.HDR"},
      {[] { VxMnnnn_Hdr.Open(12345); }, VxMnnnn_Hdr.FileName, node1 + "MWORK\\M12345.HDR"},
      {[] { VxMnnnn_Hdr.Open(-1); }, VxMnnnn_Hdr.FileName, node1 + "MWORK\\M-001.HDR"},
      {[] { VxFarea_Dat.Open(); }, VxFarea_Dat.FileName, node1 + "MWORK\\FAREA.DAT"},
      {[] { VxDoors_Tmp.Open(); }, VxDoors_Tmp.FileName, node2 + "\\NWORK\\DOORS.TMP"},
      {[] { VxWhoson_Dat.Open(); }, VxWhoson_Dat.FileName, node1 + "MWORK\\WHOSON.DAT"},
      {[] { VxEvents_Dat.Open("EVENTS.DAT"); }, VxEvents_Dat.FileName,
       node2 + "\\NWORK\\EVENTS.DAT"},
  };
  for (const Case& c : cases) {
    c.open();
    EXPECT_EQ(std::string(c.fileName), Upper(c.expected));
  }
  EXPECT_EQ(gErrors, "");
  EXPECT_TRUE(FileExists("node2/NWORK/EVENTS.DAT"));
  EXPECT_TRUE(FileExists("MWORK/M12345.HDR"));

  // Only 0 and 1 choose an index file, USERS.IDX and ALIAS.IDX. Another number opens nothing and
  // leaves the name empty.
  USERS_IDX other;
  other.Open(2);
  EXPECT_EQ(other.OpenCloseFlag, 0);
  EXPECT_STREQ(other.FileName, "");
}

TEST_F(DataFileTest, InitializeOpensExactlyTheFiveUserFilesAndCountsAreas) {
  // Message area records are 1024 bytes, so 3172 bytes count as three areas and the last 100 bytes
  // are ignored. File area records are 4096 bytes.
  WriteFile("MWORK/MCONF.DAT", std::string(3 * 1024 + 100, '\0'));
  WriteFile("MWORK/FAREA.DAT", std::string(2 * 4096, '\0'));
  IsShare = 0;
  VxInitialize();
  EXPECT_EQ(IsShare, 1);
  EXPECT_EQ(VxNumberOfMessageAreas, 3);
  EXPECT_EQ(VxNumberOfFileAreas, 2);
  std::map<std::string, SHORT> open = {
      {"SysDat1", VxSysDat1_Dat.SysDat1_Dat.OpenCloseFlag},
      {"SysDat2", VxSysDat2_Dat.SysDat2_Dat.OpenCloseFlag},
      {"Node", VxNode_Dat.OpenCloseFlag},
      {"Users_Dat", VxUsers_Dat.OpenCloseFlag},
      {"Users_Idx", VxUsers_Idx.OpenCloseFlag},
      {"Alias_Idx", VxAlias_Idx.OpenCloseFlag},
      {"Users_Spm", VxUsers_Spm.OpenCloseFlag},
      {"Users_Spf", VxUsers_Spf.OpenCloseFlag},
      {"Mconf", VxMconf_Dat.OpenCloseFlag},
      {"Network", VxNetwork_Dat.OpenCloseFlag},
      {"Mnnnn_Hdr", VxMnnnn_Hdr.OpenCloseFlag},
      {"Farea", VxFarea_Dat.OpenCloseFlag},
      {"Doors", VxDoors_Tmp.OpenCloseFlag},
      {"Whoson", VxWhoson_Dat.OpenCloseFlag},
      {"Events", VxEvents_Dat.OpenCloseFlag},
  };
  std::map<std::string, SHORT> expected = {
      {"SysDat1", 0},   {"SysDat2", 0},   {"Node", 0},      {"Users_Dat", 1}, {"Users_Idx", 1},
      {"Alias_Idx", 1}, {"Users_Spm", 1}, {"Users_Spf", 1}, {"Mconf", 0},     {"Network", 0},
      {"Mnnnn_Hdr", 0}, {"Farea", 0},     {"Doors", 0},     {"Whoson", 0},    {"Events", 0},
  };
  EXPECT_EQ(open, expected);
  EXPECT_TRUE(FileExists("SYSDAT1.DAT"));  // created empty; its record could not be read
}

TEST_F(DataFileTest, WithoutAnMworkDirectoryTheDefaultHandlerEndsTheProcess) {
  std::filesystem::remove(HostPath("MWORK"));
  // CaptureError would return and let VxInitialize go on; the handler saved by SetUp ends the
  // process, hence the child. An exit code of 0 would mean that it had returned.
  VxErrorRoutine = saved_;
  std::string output;
  int code = vxtest::RunInChild(
      [] {
        VxInitialize();
        return 0;
      },
      &output);
  EXPECT_EQ(code, 1);
  // No line end is added.
  EXPECT_EQ(output, "Unable to open: " + Upper(BoardPath("MWORK\\MCONF.DAT")));
}

// Records every open and close of a descriptor in a child process, straight into a pipe, so that
// the closes made during exit are seen too.
int gTracePipe = -1;

// Writes to the pipe directly, without a stdio buffer that might be flushed too late during exit.
// If the write fails, the child leaves with status 3, which the parent's check of the exit status
// reports.
void Trace(const char* event, int fd) {
  char line[64];
  int length = std::snprintf(line, sizeof line, "%s %d\n", event, fd);
  if (write(gTracePipe, line, static_cast<size_t>(length)) < 0) _exit(3);
}

// Runs body in a forked child and returns the lines its hooks wrote. The hooks are installed after
// the fork, so the parent's call table stays unchanged.
std::string TraceChild(const std::function<void()>& body) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  // Output still buffered at the fork would be copied into the child and written a second time
  // when it exits.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    gTracePipe = pipeFds[1];
    vx::platform::Os().open = [](int directory, const char* path, int flags, unsigned mode) {
      int fd = vx::platform::RealOs().open(directory, path, flags, mode);
      if (fd >= 0) Trace("open", fd);
      return fd;
    };
    vx::platform::Os().close = [](int fd) {
      int result = vx::platform::RealOs().close(fd);
      Trace(result == 0 ? "close" : "badclose", fd);
      return result;
    };
    body();
    // A normal exit, not _exit, because the exit handlers and the destructors of the globals are
    // what is being traced.
    std::exit(0);
  }
  // The parent must give up its copy of the writing end, or the read loop would never see the end
  // of the pipe. The loop runs before waitpid, so a child with a long trace cannot block on a full
  // pipe.
  close(pipeFds[1]);
  std::string trace;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) trace.append(buffer, got);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << trace;
  return trace;
}

// Every descriptor opened is closed exactly once, and nothing is closed that was not open.
void ExpectEachClosedOnce(const std::string& trace, int expectedOpensAtLeast) {
  std::istringstream lines(trace);
  std::string event;
  int fd;
  // State is kept per descriptor number because the system reuses numbers: open 5, close 5, open
  // 5, close 5 passes, while a second close 5 in a row finds 0 and fails.
  std::map<int, int> open;
  int opens = 0;
  while (lines >> event >> fd) {
    if (event == "open") {
      EXPECT_EQ(open[fd], 0) << trace;
      open[fd] = 1;
      ++opens;
    } else {
      EXPECT_EQ(event, "close") << trace;
      EXPECT_EQ(open[fd], 1) << "closed twice or never opened: " << fd << "\n" << trace;
      open[fd] = 0;
    }
  }
  for (auto [descriptor, stillOpen] : open) EXPECT_EQ(stillOpen, 0) << descriptor << "\n" << trace;
  EXPECT_GE(opens, expectedOpensAtLeast);
}

TEST_F(DataFileTest, ExitClosesEveryStreamExactlyOnce) {
  WriteFile("OWN.DAT", "x");
  std::string own = BoardPath("OWN.DAT");
  std::string trace = TraceChild([&] {
    VxErrorRoutine = CaptureError;
    VxInitialize();       // five user files left open
    VxWhoson_Dat.Open();  // a sixth global object left open
    FILE* closedByCaller = fsopen(own.c_str(), "rb", SH_DENYNO);
    std::fclose(closedByCaller);                  // the caller closes one itself
    fsopen(own.c_str(), "rb", SH_DENYNO);         // and leaves another open
    static auto* local = new DATAFILE<NODEDATA>;  // never destroyed: the hook closes it
    local->Open(own.c_str());
    DATAFILE<NODEDATA> failed;
    failed.Open(BoardPath("NODIR\\X.DAT").c_str());  // the replaced handler returns
    VxUsers_Dat.Close();                             // closed before exit
    // The object still counts itself as open, yet its descriptor number is already free, so the
    // clean-up at exit must not close it again.
    fclose(VxUsers_Spm.File);                        // a global's stream closed underneath it
  });
  // The body alone accounts for nine opens: five user files, WHOSON.DAT and OWN.DAT three times.
  // VxInitialize adds the files it opens and closes again, so ten is a lower bound and not an
  // exact count.
  ExpectEachClosedOnce(trace, 10);
}

}  // namespace

// ---- Opening for reading only; what is no data file; the notice of a wait ----

namespace {

TEST_F(DataFileTest, OpenReadOnlyReadsButNeverCreatesNorWrites) {
  DATAFILE<SYSDAT2DATA> file;
  // Cleared first, so that ENOENT below can only come from this call.
  errno = 0;
  EXPECT_FALSE(file.OpenReadOnly(BoardPath("SYSDAT2.DAT").c_str()));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(FileExists("SYSDAT2.DAT"));
  EXPECT_EQ(gErrors, "");  // never the fatal path

  WriteFile("SYSDAT2.DAT", std::string(256, 'a'));
  ASSERT_TRUE(file.OpenReadOnly(BoardPath("sysdat2.dat").c_str()));
  EXPECT_STREQ(file.FileName, Upper(BoardPath("sysdat2.dat")).c_str());
  EXPECT_EQ(file.Length(), 1);
  EXPECT_TRUE(file.Read(1));
  EXPECT_FALSE(file.Read(2));  // past the end: tried again on the same stream
  EXPECT_EQ(file.OpenCloseFlag, 1);
  EXPECT_FALSE(file.Write(1));
  EXPECT_FALSE(file.Write(3));
  // It asks for no write access, so another open that denies writing lets it in.
  FILE* denying = fsopen(BoardPath("SYSDAT2.DAT").c_str(), "rb", SH_DENYWR);
  ASSERT_NE(denying, nullptr);
  EXPECT_TRUE(file.OpenReadOnly(BoardPath("SYSDAT2.DAT").c_str()));
  std::fclose(denying);
  file.Close();
  EXPECT_EQ(ReadFile("SYSDAT2.DAT"), std::string(256, 'a'));
  // Neither the read past the end nor the refused writes are treated as a held record, so nobody
  // sleeps for them.
  EXPECT_EQ(vxtest::gSleeps, 0);
}

TEST_F(DataFileTest, WhatIsNoRegularFileIsRefusedAndALinkToNothingIsNotFollowed) {
  mkfifo(HostPath("MWORK/FIFO.DAT").c_str(), 0644);
  std::filesystem::create_symlink("/dev/null", HostPath("MWORK/DEVICE.DAT"));
  std::filesystem::create_directory(HostPath("MWORK/DIR.DAT"));
  // The link points into a directory that does not exist yet. Following it in a creating mode
  // would make or look for a file outside the board, which the check on "outside" after the loop
  // rules out.
  std::filesystem::create_symlink(root_ + "/outside/GONE.DAT", HostPath("MWORK/LINK.DAT"));
  struct Case {
    const char* name;
    int error;
  } cases[] = {
      {"FIFO.DAT", EINVAL}, {"DEVICE.DAT", EINVAL}, {"DIR.DAT", EISDIR}, {"LINK.DAT", ENOENT}};
  for (const Case& c : cases) {
    const std::string path = BoardPath(std::string("MWORK\\") + c.name);
    // Reading, updating and creating must be refused alike, with the same errno, before the same
    // path is tried through both ways of opening a DATAFILE.
    for (const char* mode : {"rb", "r+b", "w+b"}) {
      errno = 0;
      EXPECT_EQ(fsopen(path.c_str(), mode, SH_DENYNO), nullptr) << c.name << " " << mode;
      EXPECT_EQ(errno, c.error) << c.name << " " << mode;
    }
    DATAFILE<MCONFDATA> file;
    EXPECT_FALSE(file.OpenReadOnly(path.c_str())) << c.name;
    gErrors.clear();
    file.Open(path.c_str());
    EXPECT_EQ(file.OpenCloseFlag, 0) << c.name;
    EXPECT_EQ(gErrors, "Unable to open: " + Upper(path) + "\n") << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/outside"));
  EXPECT_EQ(vxtest::gSleeps, 0);  // lasting refusals: nothing is waited for

  // A link whose target exists is a data file like any other.
  std::filesystem::create_directory(root_ + "/outside");
  WriteFile("outside/GONE.DAT", std::string(1024, 'x'));
  DATAFILE<MCONFDATA> file;
  file.Open(BoardPath("MWORK\\LINK.DAT").c_str());
  EXPECT_EQ(file.Length(), 1);
}

struct Notice {
  std::string path;
  LONG offset, length;
};
// Global because the wait routine is a lambda without captures. The path is stored as a string, so
// it stays valid after the routine returns.
std::vector<Notice> gNotices;

TEST_F(DataFileTest, EachWaitIsToldOnceBeforeItsFirstSleep) {
  VxWaitRoutine = [](const char* path, LONG offset, LONG length) {
    gNotices.push_back({path ? path : "(null)", offset, length});
    // Each wait given up here sleeps 60 times, so the notices should come at counts of 0, 60 and
    // 120, each divisible by 60.
    EXPECT_EQ(vxtest::gSleeps % 60, 0);  // before the wait's first sleep
  };
  gNotices.clear();
  WriteFile("NODE.DAT", std::string(3 * 4096, '\0'));
  const std::string path = BoardPath("NODE.DAT");
  DATAFILE<NODEDATA> reader;
  reader.Open(path.c_str());
  {
    // Covers exactly record 2, which starts at (2 - 1) * 4096. The lock ends with the block, which
    // is why the last read of the test succeeds.
    vxtest::OtherNodesLock held(HostPath("NODE.DAT"), 4096, 4096);
    EXPECT_FALSE(reader.Read(2));  // a wait, and a second wait on the same stream
  }
  // An open that another open's sharing mode keeps out.
  FILE* writer = fsopen(path.c_str(), "r+b", SH_DENYNO);
  ASSERT_NE(writer, nullptr);
  // The file is already open for writing, which SH_DENYWR does not tolerate, so this open waits
  // its 60 sleeps and then gives up.
  EXPECT_EQ(fsopen(path.c_str(), "rb", SH_DENYWR), nullptr);
  std::fclose(writer);
  VxWaitRoutine = nullptr;

  ASSERT_EQ(gNotices.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(gNotices[i].path, Upper(path));
    EXPECT_EQ(gNotices[i].offset, 4096);
    EXPECT_EQ(gNotices[i].length, 4096);
  }
  // DATAFILE reports its upper-cased name, while a plain fsopen reports the path as given. A wait
  // for an open concerns no byte range, so its length is 0.
  EXPECT_EQ(gNotices[2].path, path);
  EXPECT_EQ(gNotices[2].length, 0);
  EXPECT_EQ(vxtest::gSleeps, 3 * 60);
  EXPECT_TRUE(reader.Read(2));  // nothing is left waiting
}

}  // namespace
