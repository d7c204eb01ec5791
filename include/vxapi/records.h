// The fourteen record layouts of the board's data files.
//
// Every record is packed, little-endian and exactly as long as the board's other programs expect;
// the static_asserts below pin the size and the offset of every field, so a layout can never drift
// from the files that are already on disk.
//
// Field kinds: a char[N] text holds at most N - 1 characters and a terminating NUL; an unsigned
// char[N] flag array (BitFields, NetworkFlags) holds 8 * N flags, flag k being bit k % 8 of byte
// k / 8; every ReservedDataArea is raw bytes that the library zeroes before it writes the record.
#ifndef VXAPI_RECORDS_H_
#define VXAPI_RECORDS_H_

#include <cstddef>

#include "vxapi/types.h"

#pragma pack(push, 1)

// System configuration, record 1 of SYSDAT1.DAT in node 1's main directory.
struct SYSDAT1DATA {
  // Each text array takes its full declared width however short the text is: this one fills bytes
  // 0 to 80, so BoardName starts at 81. Changing one width moves every field behind it.
  char OpaqueText[81];
  char BoardName[41];
  char SysopName[61];
  // Room for three characters, the length of a DOS extension; a leading dot would use up one of
  // them.
  char DefaultArchiveExtension[4];
  char SystemPassword[16];
  // Fifteen command texts of 81 bytes each start here, this one and then a compress and uncompress
  // pair for each of seven formats: 203 + 15 * 81 = 1418, where BoardStartDate begins. A command
  // and its arguments together must fit in 80 characters.
  char VirusCheckerCommandLine[81];
  char ZIPCompressCommandLine[81];
  char ZIPUnCompressCommandLine[81];
  char ARJCompressCommandLine[81];
  char ARJUnCompressCommandLine[81];
  char LZHCompressCommandLine[81];
  char LZHUnCompressCommandLine[81];
  char ARCCompressCommandLine[81];
  char ARCUnCompressCommandLine[81];
  char PAKCompressCommandLine[81];
  char PAKUnCompressCommandLine[81];
  char SDNCompressCommandLine[81];
  char SDNUnCompressCommandLine[81];
  char RARCompressCommandLine[81];
  char RARUnCompressCommandLine[81];
  char BoardStartDate[9];
  // The texts before it add up to 1427 bytes, so this SHORT and those after it lie at odd offsets.
  // Copy such a field by value; a SHORT pointer or reference to it would be misaligned.
  SHORT TotalNodes;
  SHORT CallsToday;
  SHORT MessagesToday;
  SHORT UploadsToday;
  SHORT DownloadsToday;
  SHORT DefaultDailyTimeLimit;
  SHORT DefaultDailyLogons;
  SHORT DefaultTimePerLogon;
  SHORT MinimumSysopSecurityLevel;
  SHORT NewUserSecurityLevel;
  SHORT NewUserTimeLimit;
  SHORT UploadTimeCompensationRatio;
  SHORT MinimumFileAttachmentSecurityLev;
  SHORT MinimumAtVariableSecurityLevel;
  SHORT FastLogonSecurityLevel;
  // Four bytes wide, unlike the two-byte daily counters above, whose largest value is 32767.
  LONG TotalCalls;
  // Ten bytes give flags 0 to 79. Flag 13, for example, is bit 5 of byte 1, since 13 / 8 is 1 and
  // 13 % 8 is 5.
  unsigned char BitFields[10];
  // Fills the record up to 4096 bytes: 1471 + 2625. A field added in front of it must be taken out
  // of this array byte for byte, or the record changes length.
  unsigned char ReservedDataArea[2625];
};

// Node configuration, record 1 of SYSDAT2.DAT in this node's main directory.
struct SYSDAT2DATA {
  // Holds VX_MAX_PATH characters and the NUL, so it can be the destination of VxMakePathName,
  // which writes into a buffer of exactly that size. The path is in DOS form and has to go through
  // the library's path rules before the host can use it.
  char Node1sMainDirectory[81];
  unsigned char ReservedDataArea[175];
};

// Node settings, record 1 of NODE.DAT in this node's main directory.
struct NODEDATA {
  char InitializationString[81];
  char ErrorCorrectingConnectionMessage[5];
  // Four strings of 16 bytes, up to 15 characters each, run from here to byte 149: 86 + 4 * 16 =
  // 150.
  char ATZString[16];
  char ATAString[16];
  char ATH0String[16];
  char ATH1String[16];
  char DateOfLastCall[9];
  SHORT NodeNumber;
  SHORT SerialPort;
  SHORT DelayBeforeATA;
  SHORT NumberOfRings;
  SHORT NodeSecurityLevel;
  SHORT MaximumKeyboardIdleTime;
  SHORT NonStandardIRQNumber;
  SHORT DelayAfterCONNECT;
  // A LONG because common rates such as 38400 or 115200 do not fit in a SHORT.
  LONG MaximumBaudRate;
  unsigned char BitFields[10];
  unsigned char ReservedDataArea[3907];
};

// One user, a record of MWORK\\USERS.DAT.
struct USERSDATA {
  // Name and Alias are both as wide as USERSINDEX::Name, so either can be stored whole as an index
  // key. If one width changes, the others must follow.
  char Name[61];
  char Alias[61];
  char Password[16];
  char StreetAddress1[41];
  char StreetAddress2[41];
  char City[31];
  char State[31];
  char Country[31];
  char ZipCode[11];
  char PhoneNumber[31];
  char Birthday[9];
  char DateOfFirstCall[9];
  char DateOfLastFileCheck[9];
  char SubscriptionExpirationDate[9];
  // Fourteen characters, six more than the date-only texts above, and the same width as
  // MHDRDATA::DateAndTime. It cannot be copied into one of the 9-byte date fields.
  char DateAndTimeOfLastCall[15];
  SHORT ExpertMode;
  SHORT SecurityLevel;
  // A two-byte count: adding 1 to 32767 gives a value the field cannot hold.
  SHORT NumberOfCalls;
  SHORT TimeLeftForToday;
  SHORT LastMessageConference;
  SHORT LastFileArea;
  SHORT DefaultProtocol;
  SHORT NumberOfCallsToday;
  SHORT QWKNetworkNode;
  SHORT DefaultEditor;
  SHORT InitialChatStatus;
  SHORT NumberOfFilesDownloadedToday;
  SHORT ArchiveUsedInQWK;
  LONG NumberOfFilesUploaded;
  LONG NumberOfFilesDownloaded;
  LONG NumberOfKBytesUploaded;
  LONG NumberOfKBytesDownloaded;
  LONG NumberOfMessagesPosted;
  // Named for bytes, while the two running totals above are named for KBytes, so one amount cannot
  // be added to both without conversion. A LONG ends at 2147483647, just under 2 GB.
  LONG NumberOfBytesDownloadedToday;
  // Two bytes, hence flags 0 to 15. The array has the same size and bit order as
  // MCONFDATA::NetworkFlags, so the two can be combined byte by byte.
  unsigned char NetworkFlags[2];
  unsigned char BitFields[10];
  unsigned char ReservedDataArea[556];
};

// One slot of the hashed name indexes MWORK\\USERS.IDX and MWORK\\ALIAS.IDX; an empty Name
// marks a free slot.
struct USERSINDEX {
  // Only the first byte needs testing for a free slot. A search must still compare the whole name,
  // because different names can hash to the same slot.
  char Name[61];
  // DATAFILE counts records from 1, so 0 can't be passed to Read as a record number. The field
  // sits at byte 61 and is not aligned for a LONG.
  LONG RecordNumber;
};

// Per user and message area, a record of MWORK\\USERS.SPM.
struct USERSSUPMESSAGES {
  // Same width as MHDRDATA::Number, so any message number fits. This record has no reserved area:
  // a field added here would change the record length, and with it the position of every record
  // after the first.
  LONG LastMessageRead;
  LONG LastWaitingMessageRead;
  SHORT WaitingMessageCounter;
  SHORT QueuedConference;
  unsigned char BitFields[1];
};

// Per user, a record of MWORK\\USERS.SPF.
struct USERSSUPFILES {
  // The whole record is this byte, so record n lies at byte n - 1. Its eight flags can only be
  // written together; changing one means reading the byte, altering a bit and writing it back,
  // which DATAFILE::Update does as one step.
  unsigned char BitFields[1];
};

// One message area, a record of MWORK\\MCONF.DAT.
struct MCONFDATA {
  char Name[41];
  SHORT ReadSecurityLevel;
  SHORT PostSecurityLevel;
  SHORT KelvoNumberOfDaysToSave;
  // Nodes share this value. If two nodes each read 500 and each write 501, one step is lost, so an
  // increment belongs inside DATAFILE::Update or a RecordHold.
  LONG HighestMessageNumber;
  unsigned char NetworkFlags[2];
  unsigned char BitFields[10];
  unsigned char ReservedDataArea[961];
};

// One network, a record of MWORK\\NETWORK.DAT.
struct NETWORKDATA {
  char Name[41];
  unsigned char ReservedDataArea[215];
};

// One message header, a record of MWORK\\Mnnnn.HDR, kept in ascending Number.
struct MHDRDATA {
  // From and To are as wide as USERSDATA::Name and Alias, so a user's name goes in without being
  // cut.
  char From[61];
  char To[61];
  char Subject[61];
  char NameOfAttachedFile[81];
  char DateAndTime[15];
  // Two addresses of four SHORTs each, in the same order of zone, net, node and point. Every part
  // of the destination lies 8 bytes after its counterpart in the origin, for example 287 and 279.
  SHORT NetMailFromZone;
  SHORT NetMailFromNet;
  SHORT NetMailFromNode;
  SHORT NetMailFromPoint;
  SHORT NetMailToZone;
  SHORT NetMailToNet;
  SHORT NetMailToNode;
  SHORT NetMailToPoint;
  LONG OffsetIntoTextFile;
  LONG MessageLength;
  // This is the message's own number, not its position: with gaps in the numbering, record 3 may
  // hold message 17. The ascending order permits a binary search, and a header added at the end
  // must carry a higher number than the one before it.
  LONG Number;
  LONG NumberOfMessageThisRepliesTo;
  // A hash can rule a name out quickly, but equal hashes don't prove equal names, so a match still
  // needs the text compared. Whoever changes From or To must renew the matching hash.
  LONG FromHash;
  LONG ToHash;
  unsigned char BitFields[10];
  unsigned char ReservedDataArea[695];
};

// One file area, a record of MWORK\\FAREA.DAT.
struct FAREADATA {
  char Name[41];
  char FileAreaPath[81];
  char FileAreaUploadPath[81];
  char FileAreaFileList[81];
  char FileAreaUploadList[81];
  char FileAreaIndexFile[81];
  // Path i, counted from 0, starts at 446 + 81 * i. The last, index 9, covers bytes 1175 to 1255;
  // index 10 would run into SecurityLevel.
  char AdditionalFileAreaPaths[10][81];
  SHORT SecurityLevel;
  SHORT ViewSecurityLevel;
  SHORT SortType;
  unsigned char BitFields[10];
  unsigned char ReservedDataArea[2824];
};

// The door file NWORK\\DOORS.TMP of a node.
struct DOORSTMPDATA {
  SHORT TimeLeftAtLogon;
  SHORT CurrentFileArea;
  SHORT CurrentMessageConference;
  SHORT FrontEndTime;
  SHORT WhereTheDoorWasCalledFrom;
  SHORT LanguageNumber;
  SHORT NumberOfFilesFlagged;
  SHORT TimeInDOORSYS;
  // A LONG, the type DATAFILE::Read takes as its record number.
  LONG UserRecordNumber;
  LONG BaudRate;
  LONG FrontEndBaudRate;
  LONG TimeWhenUserLoggedOn;
  unsigned char BitFields[10];
};

// Who is on node n, record n of MWORK\\WHOSON.DAT, with the node's chat ring.
struct WHOSONDATA {
  char Name[61];
  // Raw bytes without a terminating NUL, so string functions could run on into the fields behind
  // it. Valid positions are 0 to 1023, and the one after 1023 is 0.
  unsigned char ChatBuffer[1024];
  SHORT ChatStatus;
  SHORT NodeChattingWith;
  // The buffer and both positions travel in one record, so a Write puts back all of them. Without
  // a hold from the read to the write, it would undo what another node changed in between.
  SHORT Head;
  SHORT Tail;
  unsigned char ReservedDataArea[3003];
};

// One event, a record of an event file under NWORK.
struct EVENTSDATA {
  // Five characters, enough for a time in the form hh:mm.
  char Time[6];
  // Twelve characters, exactly a DOS 8.3 name (8 + 1 + 3), which leaves no room for a directory.
  char File[13];
  SHORT Day;
  unsigned char BitFields[1];
  unsigned char ReservedDataArea[234];
};

#pragma pack(pop)

// Layout checks: one line per field, against the board's published offsets.
static_assert(offsetof(SYSDAT1DATA, OpaqueText) == 0);
// Each expected offset is the previous offset plus the previous field's size, here 0 + 81. When a
// check fails, correct the structure and not the number, since the number describes existing
// files.
static_assert(offsetof(SYSDAT1DATA, BoardName) == 81);
static_assert(offsetof(SYSDAT1DATA, SysopName) == 122);
static_assert(offsetof(SYSDAT1DATA, DefaultArchiveExtension) == 183);
static_assert(offsetof(SYSDAT1DATA, SystemPassword) == 187);
static_assert(offsetof(SYSDAT1DATA, VirusCheckerCommandLine) == 203);
static_assert(offsetof(SYSDAT1DATA, ZIPCompressCommandLine) == 284);
static_assert(offsetof(SYSDAT1DATA, ZIPUnCompressCommandLine) == 365);
static_assert(offsetof(SYSDAT1DATA, ARJCompressCommandLine) == 446);
static_assert(offsetof(SYSDAT1DATA, ARJUnCompressCommandLine) == 527);
static_assert(offsetof(SYSDAT1DATA, LZHCompressCommandLine) == 608);
static_assert(offsetof(SYSDAT1DATA, LZHUnCompressCommandLine) == 689);
static_assert(offsetof(SYSDAT1DATA, ARCCompressCommandLine) == 770);
static_assert(offsetof(SYSDAT1DATA, ARCUnCompressCommandLine) == 851);
static_assert(offsetof(SYSDAT1DATA, PAKCompressCommandLine) == 932);
static_assert(offsetof(SYSDAT1DATA, PAKUnCompressCommandLine) == 1013);
static_assert(offsetof(SYSDAT1DATA, SDNCompressCommandLine) == 1094);
static_assert(offsetof(SYSDAT1DATA, SDNUnCompressCommandLine) == 1175);
static_assert(offsetof(SYSDAT1DATA, RARCompressCommandLine) == 1256);
static_assert(offsetof(SYSDAT1DATA, RARUnCompressCommandLine) == 1337);
static_assert(offsetof(SYSDAT1DATA, BoardStartDate) == 1418);
static_assert(offsetof(SYSDAT1DATA, TotalNodes) == 1427);
static_assert(offsetof(SYSDAT1DATA, CallsToday) == 1429);
static_assert(offsetof(SYSDAT1DATA, MessagesToday) == 1431);
static_assert(offsetof(SYSDAT1DATA, UploadsToday) == 1433);
static_assert(offsetof(SYSDAT1DATA, DownloadsToday) == 1435);
static_assert(offsetof(SYSDAT1DATA, DefaultDailyTimeLimit) == 1437);
static_assert(offsetof(SYSDAT1DATA, DefaultDailyLogons) == 1439);
static_assert(offsetof(SYSDAT1DATA, DefaultTimePerLogon) == 1441);
static_assert(offsetof(SYSDAT1DATA, MinimumSysopSecurityLevel) == 1443);
static_assert(offsetof(SYSDAT1DATA, NewUserSecurityLevel) == 1445);
static_assert(offsetof(SYSDAT1DATA, NewUserTimeLimit) == 1447);
static_assert(offsetof(SYSDAT1DATA, UploadTimeCompensationRatio) == 1449);
static_assert(offsetof(SYSDAT1DATA, MinimumFileAttachmentSecurityLev) == 1451);
static_assert(offsetof(SYSDAT1DATA, MinimumAtVariableSecurityLevel) == 1453);
static_assert(offsetof(SYSDAT1DATA, FastLogonSecurityLevel) == 1455);
static_assert(offsetof(SYSDAT1DATA, TotalCalls) == 1457);
static_assert(offsetof(SYSDAT1DATA, BitFields) == 1461);
static_assert(offsetof(SYSDAT1DATA, ReservedDataArea) == 1471);
// The size check catches a change in the last field, which no offset check can see.
static_assert(sizeof(SYSDAT1DATA) == 4096);

static_assert(offsetof(SYSDAT2DATA, Node1sMainDirectory) == 0);
static_assert(offsetof(SYSDAT2DATA, ReservedDataArea) == 81);
static_assert(sizeof(SYSDAT2DATA) == 256);

static_assert(offsetof(NODEDATA, InitializationString) == 0);
static_assert(offsetof(NODEDATA, ErrorCorrectingConnectionMessage) == 81);
static_assert(offsetof(NODEDATA, ATZString) == 86);
static_assert(offsetof(NODEDATA, ATAString) == 102);
static_assert(offsetof(NODEDATA, ATH0String) == 118);
static_assert(offsetof(NODEDATA, ATH1String) == 134);
static_assert(offsetof(NODEDATA, DateOfLastCall) == 150);
static_assert(offsetof(NODEDATA, NodeNumber) == 159);
static_assert(offsetof(NODEDATA, SerialPort) == 161);
static_assert(offsetof(NODEDATA, DelayBeforeATA) == 163);
static_assert(offsetof(NODEDATA, NumberOfRings) == 165);
static_assert(offsetof(NODEDATA, NodeSecurityLevel) == 167);
static_assert(offsetof(NODEDATA, MaximumKeyboardIdleTime) == 169);
static_assert(offsetof(NODEDATA, NonStandardIRQNumber) == 171);
static_assert(offsetof(NODEDATA, DelayAfterCONNECT) == 173);
static_assert(offsetof(NODEDATA, MaximumBaudRate) == 175);
static_assert(offsetof(NODEDATA, BitFields) == 179);
static_assert(offsetof(NODEDATA, ReservedDataArea) == 189);
static_assert(sizeof(NODEDATA) == 4096);

static_assert(offsetof(USERSDATA, Name) == 0);
static_assert(offsetof(USERSDATA, Alias) == 61);
static_assert(offsetof(USERSDATA, Password) == 122);
static_assert(offsetof(USERSDATA, StreetAddress1) == 138);
static_assert(offsetof(USERSDATA, StreetAddress2) == 179);
static_assert(offsetof(USERSDATA, City) == 220);
static_assert(offsetof(USERSDATA, State) == 251);
static_assert(offsetof(USERSDATA, Country) == 282);
static_assert(offsetof(USERSDATA, ZipCode) == 313);
static_assert(offsetof(USERSDATA, PhoneNumber) == 324);
static_assert(offsetof(USERSDATA, Birthday) == 355);
static_assert(offsetof(USERSDATA, DateOfFirstCall) == 364);
static_assert(offsetof(USERSDATA, DateOfLastFileCheck) == 373);
static_assert(offsetof(USERSDATA, SubscriptionExpirationDate) == 382);
static_assert(offsetof(USERSDATA, DateAndTimeOfLastCall) == 391);
static_assert(offsetof(USERSDATA, ExpertMode) == 406);
static_assert(offsetof(USERSDATA, SecurityLevel) == 408);
static_assert(offsetof(USERSDATA, NumberOfCalls) == 410);
static_assert(offsetof(USERSDATA, TimeLeftForToday) == 412);
static_assert(offsetof(USERSDATA, LastMessageConference) == 414);
static_assert(offsetof(USERSDATA, LastFileArea) == 416);
static_assert(offsetof(USERSDATA, DefaultProtocol) == 418);
static_assert(offsetof(USERSDATA, NumberOfCallsToday) == 420);
static_assert(offsetof(USERSDATA, QWKNetworkNode) == 422);
static_assert(offsetof(USERSDATA, DefaultEditor) == 424);
static_assert(offsetof(USERSDATA, InitialChatStatus) == 426);
static_assert(offsetof(USERSDATA, NumberOfFilesDownloadedToday) == 428);
static_assert(offsetof(USERSDATA, ArchiveUsedInQWK) == 430);
static_assert(offsetof(USERSDATA, NumberOfFilesUploaded) == 432);
static_assert(offsetof(USERSDATA, NumberOfFilesDownloaded) == 436);
static_assert(offsetof(USERSDATA, NumberOfKBytesUploaded) == 440);
static_assert(offsetof(USERSDATA, NumberOfKBytesDownloaded) == 444);
static_assert(offsetof(USERSDATA, NumberOfMessagesPosted) == 448);
static_assert(offsetof(USERSDATA, NumberOfBytesDownloadedToday) == 452);
static_assert(offsetof(USERSDATA, NetworkFlags) == 456);
static_assert(offsetof(USERSDATA, BitFields) == 458);
static_assert(offsetof(USERSDATA, ReservedDataArea) == 468);
// The record size also sets file positions: record 3 starts at (3 - 1) * 1024 = 2048.
static_assert(sizeof(USERSDATA) == 1024);

static_assert(offsetof(USERSINDEX, Name) == 0);
static_assert(offsetof(USERSINDEX, RecordNumber) == 61);
// 61 + 4 bytes. Without packing, the LONG would typically move to 64 and the slot would grow to 68
// bytes, putting every slot after the first in the wrong place.
static_assert(sizeof(USERSINDEX) == 65);

static_assert(offsetof(USERSSUPMESSAGES, LastMessageRead) == 0);
static_assert(offsetof(USERSSUPMESSAGES, LastWaitingMessageRead) == 4);
static_assert(offsetof(USERSSUPMESSAGES, WaitingMessageCounter) == 8);
static_assert(offsetof(USERSSUPMESSAGES, QueuedConference) == 10);
static_assert(offsetof(USERSSUPMESSAGES, BitFields) == 12);
static_assert(sizeof(USERSSUPMESSAGES) == 13);

static_assert(offsetof(USERSSUPFILES, BitFields) == 0);
static_assert(sizeof(USERSSUPFILES) == 1);

static_assert(offsetof(MCONFDATA, Name) == 0);
static_assert(offsetof(MCONFDATA, ReadSecurityLevel) == 41);
static_assert(offsetof(MCONFDATA, PostSecurityLevel) == 43);
static_assert(offsetof(MCONFDATA, KelvoNumberOfDaysToSave) == 45);
static_assert(offsetof(MCONFDATA, HighestMessageNumber) == 47);
static_assert(offsetof(MCONFDATA, NetworkFlags) == 51);
static_assert(offsetof(MCONFDATA, BitFields) == 53);
static_assert(offsetof(MCONFDATA, ReservedDataArea) == 63);
static_assert(sizeof(MCONFDATA) == 1024);

static_assert(offsetof(NETWORKDATA, Name) == 0);
static_assert(offsetof(NETWORKDATA, ReservedDataArea) == 41);
static_assert(sizeof(NETWORKDATA) == 256);

static_assert(offsetof(MHDRDATA, From) == 0);
static_assert(offsetof(MHDRDATA, To) == 61);
static_assert(offsetof(MHDRDATA, Subject) == 122);
static_assert(offsetof(MHDRDATA, NameOfAttachedFile) == 183);
static_assert(offsetof(MHDRDATA, DateAndTime) == 264);
static_assert(offsetof(MHDRDATA, NetMailFromZone) == 279);
static_assert(offsetof(MHDRDATA, NetMailFromNet) == 281);
static_assert(offsetof(MHDRDATA, NetMailFromNode) == 283);
static_assert(offsetof(MHDRDATA, NetMailFromPoint) == 285);
static_assert(offsetof(MHDRDATA, NetMailToZone) == 287);
static_assert(offsetof(MHDRDATA, NetMailToNet) == 289);
static_assert(offsetof(MHDRDATA, NetMailToNode) == 291);
static_assert(offsetof(MHDRDATA, NetMailToPoint) == 293);
static_assert(offsetof(MHDRDATA, OffsetIntoTextFile) == 295);
static_assert(offsetof(MHDRDATA, MessageLength) == 299);
static_assert(offsetof(MHDRDATA, Number) == 303);
static_assert(offsetof(MHDRDATA, NumberOfMessageThisRepliesTo) == 307);
static_assert(offsetof(MHDRDATA, FromHash) == 311);
static_assert(offsetof(MHDRDATA, ToHash) == 315);
static_assert(offsetof(MHDRDATA, BitFields) == 319);
static_assert(offsetof(MHDRDATA, ReservedDataArea) == 329);
static_assert(sizeof(MHDRDATA) == 1024);

static_assert(offsetof(FAREADATA, Name) == 0);
static_assert(offsetof(FAREADATA, FileAreaPath) == 41);
static_assert(offsetof(FAREADATA, FileAreaUploadPath) == 122);
static_assert(offsetof(FAREADATA, FileAreaFileList) == 203);
static_assert(offsetof(FAREADATA, FileAreaUploadList) == 284);
static_assert(offsetof(FAREADATA, FileAreaIndexFile) == 365);
static_assert(offsetof(FAREADATA, AdditionalFileAreaPaths) == 446);
// Ten paths of 81 bytes lie in between: 446 + 810 = 1256.
static_assert(offsetof(FAREADATA, SecurityLevel) == 1256);
static_assert(offsetof(FAREADATA, ViewSecurityLevel) == 1258);
static_assert(offsetof(FAREADATA, SortType) == 1260);
static_assert(offsetof(FAREADATA, BitFields) == 1262);
static_assert(offsetof(FAREADATA, ReservedDataArea) == 1272);
static_assert(sizeof(FAREADATA) == 4096);

static_assert(offsetof(DOORSTMPDATA, TimeLeftAtLogon) == 0);
static_assert(offsetof(DOORSTMPDATA, CurrentFileArea) == 2);
static_assert(offsetof(DOORSTMPDATA, CurrentMessageConference) == 4);
static_assert(offsetof(DOORSTMPDATA, FrontEndTime) == 6);
static_assert(offsetof(DOORSTMPDATA, WhereTheDoorWasCalledFrom) == 8);
static_assert(offsetof(DOORSTMPDATA, LanguageNumber) == 10);
static_assert(offsetof(DOORSTMPDATA, NumberOfFilesFlagged) == 12);
static_assert(offsetof(DOORSTMPDATA, TimeInDOORSYS) == 14);
static_assert(offsetof(DOORSTMPDATA, UserRecordNumber) == 16);
static_assert(offsetof(DOORSTMPDATA, BaudRate) == 20);
static_assert(offsetof(DOORSTMPDATA, FrontEndBaudRate) == 24);
static_assert(offsetof(DOORSTMPDATA, TimeWhenUserLoggedOn) == 28);
static_assert(offsetof(DOORSTMPDATA, BitFields) == 32);
// The fields here are naturally aligned even without packing, but the structure would then usually
// be padded to 44 bytes; packing keeps it at 42.
static_assert(sizeof(DOORSTMPDATA) == 42);

static_assert(offsetof(WHOSONDATA, Name) == 0);
static_assert(offsetof(WHOSONDATA, ChatBuffer) == 61);
static_assert(offsetof(WHOSONDATA, ChatStatus) == 1085);
static_assert(offsetof(WHOSONDATA, NodeChattingWith) == 1087);
static_assert(offsetof(WHOSONDATA, Head) == 1089);
static_assert(offsetof(WHOSONDATA, Tail) == 1091);
static_assert(offsetof(WHOSONDATA, ReservedDataArea) == 1093);
static_assert(sizeof(WHOSONDATA) == 4096);

static_assert(offsetof(EVENTSDATA, Time) == 0);
static_assert(offsetof(EVENTSDATA, File) == 6);
// 6 + 13 = 19, an odd offset that exists only because of the packing; ordinary alignment would put
// Day at 20.
static_assert(offsetof(EVENTSDATA, Day) == 19);
static_assert(offsetof(EVENTSDATA, BitFields) == 21);
static_assert(offsetof(EVENTSDATA, ReservedDataArea) == 22);
static_assert(sizeof(EVENTSDATA) == 256);

#endif  // VXAPI_RECORDS_H_
