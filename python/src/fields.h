// The one table of record fields that the Python binding is made from.
//
// Each record type lists its fields in the order of vxapi/records.h. The kind of a field follows
// from its C++ type (a char array is a text, SHORT and LONG are numbers, an unsigned char array is
// raw bytes) and, for the flag arrays, from its name. The checks at the end of each table make the
// build fail when a field of a layout is missing here, doubled, or out of order: the fields must
// cover the record's bytes end to end, each one starting where the one before ends.
#ifndef VXAPI_PYTHON_FIELDS_H_
#define VXAPI_PYTHON_FIELDS_H_

#include <vxapi.h>

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace vxpy {

enum class Kind {
  kText,       // char[N]: at most N - 1 characters of code page 437 and a NUL
  kTextArray,  // char[M][N]: M such texts
  kShort,      // SHORT: 16-bit signed
  kLong,       // LONG: 32-bit signed
  kFlags,      // unsigned char[N] of flags: BitFields, NetworkFlags
  kBytes,      // unsigned char[N] kept as raw bytes: ReservedDataArea, ChatBuffer
};

struct Field {
  const char* name;
  size_t offset;
  size_t size;
  Kind kind;
  size_t count;  // texts of a kTextArray; 1 otherwise
};

template <typename M>
constexpr Kind KindOf(std::string_view name) {
  if constexpr (std::is_same_v<M, SHORT>) {
    return Kind::kShort;
  } else if constexpr (std::is_same_v<M, LONG>) {
    return Kind::kLong;
  } else if constexpr (std::is_same_v<M, char[std::extent_v<M>]>) {
    return Kind::kText;
  } else if constexpr (std::rank_v<M> == 2 && std::is_same_v<std::remove_all_extents_t<M>, char>) {
    return Kind::kTextArray;
  } else if constexpr (std::is_same_v<M, unsigned char[std::extent_v<M>]>) {
    return name == "BitFields" || name == "NetworkFlags" ? Kind::kFlags : Kind::kBytes;
  } else {
    static_assert(std::is_same_v<M, void>, "a record field of a kind the binding does not know");
  }
}

// True when the fields cover [0, sizeof record) without a gap or an overlap, in order.
template <size_t N>
constexpr bool CoversRecord(const Field (&fields)[N], size_t recordSize) {
  size_t next = 0;
  for (const Field& field : fields) {
    if (field.offset != next) return false;
    next = field.offset + field.size;
  }
  return next == recordSize;
}

#define VXPY_FIELD(Type, member)                               \
  Field{#member, offsetof(Type, member), sizeof(Type::member), \
        KindOf<decltype(Type::member)>(#member),               \
        std::rank_v<decltype(Type::member)> == 2 ? std::extent_v<decltype(Type::member)> : 1},

// The field lists, one per record type, in the order of records.h; VXPY_TABLE below makes each
// table. Kept one field to a line, as clang-format cannot lay out lists of macro calls.
// clang-format off
#define VXPY_SYSDAT1DATA(F) \
  F(SYSDAT1DATA, OpaqueText) \
  F(SYSDAT1DATA, BoardName) \
  F(SYSDAT1DATA, SysopName) \
  F(SYSDAT1DATA, DefaultArchiveExtension) \
  F(SYSDAT1DATA, SystemPassword) \
  F(SYSDAT1DATA, VirusCheckerCommandLine) \
  F(SYSDAT1DATA, ZIPCompressCommandLine) \
  F(SYSDAT1DATA, ZIPUnCompressCommandLine) \
  F(SYSDAT1DATA, ARJCompressCommandLine) \
  F(SYSDAT1DATA, ARJUnCompressCommandLine) \
  F(SYSDAT1DATA, LZHCompressCommandLine) \
  F(SYSDAT1DATA, LZHUnCompressCommandLine) \
  F(SYSDAT1DATA, ARCCompressCommandLine) \
  F(SYSDAT1DATA, ARCUnCompressCommandLine) \
  F(SYSDAT1DATA, PAKCompressCommandLine) \
  F(SYSDAT1DATA, PAKUnCompressCommandLine) \
  F(SYSDAT1DATA, SDNCompressCommandLine) \
  F(SYSDAT1DATA, SDNUnCompressCommandLine) \
  F(SYSDAT1DATA, RARCompressCommandLine) \
  F(SYSDAT1DATA, RARUnCompressCommandLine) \
  F(SYSDAT1DATA, BoardStartDate) \
  F(SYSDAT1DATA, TotalNodes) \
  F(SYSDAT1DATA, CallsToday) \
  F(SYSDAT1DATA, MessagesToday) \
  F(SYSDAT1DATA, UploadsToday) \
  F(SYSDAT1DATA, DownloadsToday) \
  F(SYSDAT1DATA, DefaultDailyTimeLimit) \
  F(SYSDAT1DATA, DefaultDailyLogons) \
  F(SYSDAT1DATA, DefaultTimePerLogon) \
  F(SYSDAT1DATA, MinimumSysopSecurityLevel) \
  F(SYSDAT1DATA, NewUserSecurityLevel) \
  F(SYSDAT1DATA, NewUserTimeLimit) \
  F(SYSDAT1DATA, UploadTimeCompensationRatio) \
  F(SYSDAT1DATA, MinimumFileAttachmentSecurityLev) \
  F(SYSDAT1DATA, MinimumAtVariableSecurityLevel) \
  F(SYSDAT1DATA, FastLogonSecurityLevel) \
  F(SYSDAT1DATA, TotalCalls) \
  F(SYSDAT1DATA, BitFields) \
  F(SYSDAT1DATA, ReservedDataArea)

#define VXPY_SYSDAT2DATA(F) \
  F(SYSDAT2DATA, Node1sMainDirectory) \
  F(SYSDAT2DATA, ReservedDataArea)

#define VXPY_NODEDATA(F) \
  F(NODEDATA, InitializationString) \
  F(NODEDATA, ErrorCorrectingConnectionMessage) \
  F(NODEDATA, ATZString) \
  F(NODEDATA, ATAString) \
  F(NODEDATA, ATH0String) \
  F(NODEDATA, ATH1String) \
  F(NODEDATA, DateOfLastCall) \
  F(NODEDATA, NodeNumber) \
  F(NODEDATA, SerialPort) \
  F(NODEDATA, DelayBeforeATA) \
  F(NODEDATA, NumberOfRings) \
  F(NODEDATA, NodeSecurityLevel) \
  F(NODEDATA, MaximumKeyboardIdleTime) \
  F(NODEDATA, NonStandardIRQNumber) \
  F(NODEDATA, DelayAfterCONNECT) \
  F(NODEDATA, MaximumBaudRate) \
  F(NODEDATA, BitFields) \
  F(NODEDATA, ReservedDataArea)

#define VXPY_USERSDATA(F) \
  F(USERSDATA, Name) \
  F(USERSDATA, Alias) \
  F(USERSDATA, Password) \
  F(USERSDATA, StreetAddress1) \
  F(USERSDATA, StreetAddress2) \
  F(USERSDATA, City) \
  F(USERSDATA, State) \
  F(USERSDATA, Country) \
  F(USERSDATA, ZipCode) \
  F(USERSDATA, PhoneNumber) \
  F(USERSDATA, Birthday) \
  F(USERSDATA, DateOfFirstCall) \
  F(USERSDATA, DateOfLastFileCheck) \
  F(USERSDATA, SubscriptionExpirationDate) \
  F(USERSDATA, DateAndTimeOfLastCall) \
  F(USERSDATA, ExpertMode) \
  F(USERSDATA, SecurityLevel) \
  F(USERSDATA, NumberOfCalls) \
  F(USERSDATA, TimeLeftForToday) \
  F(USERSDATA, LastMessageConference) \
  F(USERSDATA, LastFileArea) \
  F(USERSDATA, DefaultProtocol) \
  F(USERSDATA, NumberOfCallsToday) \
  F(USERSDATA, QWKNetworkNode) \
  F(USERSDATA, DefaultEditor) \
  F(USERSDATA, InitialChatStatus) \
  F(USERSDATA, NumberOfFilesDownloadedToday) \
  F(USERSDATA, ArchiveUsedInQWK) \
  F(USERSDATA, NumberOfFilesUploaded) \
  F(USERSDATA, NumberOfFilesDownloaded) \
  F(USERSDATA, NumberOfKBytesUploaded) \
  F(USERSDATA, NumberOfKBytesDownloaded) \
  F(USERSDATA, NumberOfMessagesPosted) \
  F(USERSDATA, NumberOfBytesDownloadedToday) \
  F(USERSDATA, NetworkFlags) \
  F(USERSDATA, BitFields) \
  F(USERSDATA, ReservedDataArea)

#define VXPY_USERSINDEX(F) \
  F(USERSINDEX, Name) \
  F(USERSINDEX, RecordNumber)

#define VXPY_USERSSUPMESSAGES(F) \
  F(USERSSUPMESSAGES, LastMessageRead) \
  F(USERSSUPMESSAGES, LastWaitingMessageRead) \
  F(USERSSUPMESSAGES, WaitingMessageCounter) \
  F(USERSSUPMESSAGES, QueuedConference) \
  F(USERSSUPMESSAGES, BitFields)

#define VXPY_USERSSUPFILES(F) \
  F(USERSSUPFILES, BitFields)

#define VXPY_MCONFDATA(F) \
  F(MCONFDATA, Name) \
  F(MCONFDATA, ReadSecurityLevel) \
  F(MCONFDATA, PostSecurityLevel) \
  F(MCONFDATA, KelvoNumberOfDaysToSave) \
  F(MCONFDATA, HighestMessageNumber) \
  F(MCONFDATA, NetworkFlags) \
  F(MCONFDATA, BitFields) \
  F(MCONFDATA, ReservedDataArea)

#define VXPY_NETWORKDATA(F) \
  F(NETWORKDATA, Name) \
  F(NETWORKDATA, ReservedDataArea)

#define VXPY_MHDRDATA(F) \
  F(MHDRDATA, From) \
  F(MHDRDATA, To) \
  F(MHDRDATA, Subject) \
  F(MHDRDATA, NameOfAttachedFile) \
  F(MHDRDATA, DateAndTime) \
  F(MHDRDATA, NetMailFromZone) \
  F(MHDRDATA, NetMailFromNet) \
  F(MHDRDATA, NetMailFromNode) \
  F(MHDRDATA, NetMailFromPoint) \
  F(MHDRDATA, NetMailToZone) \
  F(MHDRDATA, NetMailToNet) \
  F(MHDRDATA, NetMailToNode) \
  F(MHDRDATA, NetMailToPoint) \
  F(MHDRDATA, OffsetIntoTextFile) \
  F(MHDRDATA, MessageLength) \
  F(MHDRDATA, Number) \
  F(MHDRDATA, NumberOfMessageThisRepliesTo) \
  F(MHDRDATA, FromHash) \
  F(MHDRDATA, ToHash) \
  F(MHDRDATA, BitFields) \
  F(MHDRDATA, ReservedDataArea)

#define VXPY_FAREADATA(F) \
  F(FAREADATA, Name) \
  F(FAREADATA, FileAreaPath) \
  F(FAREADATA, FileAreaUploadPath) \
  F(FAREADATA, FileAreaFileList) \
  F(FAREADATA, FileAreaUploadList) \
  F(FAREADATA, FileAreaIndexFile) \
  F(FAREADATA, AdditionalFileAreaPaths) \
  F(FAREADATA, SecurityLevel) \
  F(FAREADATA, ViewSecurityLevel) \
  F(FAREADATA, SortType) \
  F(FAREADATA, BitFields) \
  F(FAREADATA, ReservedDataArea)

#define VXPY_DOORSTMPDATA(F) \
  F(DOORSTMPDATA, TimeLeftAtLogon) \
  F(DOORSTMPDATA, CurrentFileArea) \
  F(DOORSTMPDATA, CurrentMessageConference) \
  F(DOORSTMPDATA, FrontEndTime) \
  F(DOORSTMPDATA, WhereTheDoorWasCalledFrom) \
  F(DOORSTMPDATA, LanguageNumber) \
  F(DOORSTMPDATA, NumberOfFilesFlagged) \
  F(DOORSTMPDATA, TimeInDOORSYS) \
  F(DOORSTMPDATA, UserRecordNumber) \
  F(DOORSTMPDATA, BaudRate) \
  F(DOORSTMPDATA, FrontEndBaudRate) \
  F(DOORSTMPDATA, TimeWhenUserLoggedOn) \
  F(DOORSTMPDATA, BitFields)

#define VXPY_WHOSONDATA(F) \
  F(WHOSONDATA, Name) \
  F(WHOSONDATA, ChatBuffer) \
  F(WHOSONDATA, ChatStatus) \
  F(WHOSONDATA, NodeChattingWith) \
  F(WHOSONDATA, Head) \
  F(WHOSONDATA, Tail) \
  F(WHOSONDATA, ReservedDataArea)

#define VXPY_EVENTSDATA(F) \
  F(EVENTSDATA, Time) \
  F(EVENTSDATA, File) \
  F(EVENTSDATA, Day) \
  F(EVENTSDATA, BitFields) \
  F(EVENTSDATA, ReservedDataArea)


// Every record type, for the code that binds them all alike.
#define VXPY_RECORD_TYPES(R) \
  R(SYSDAT1DATA) \
  R(SYSDAT2DATA) \
  R(NODEDATA) \
  R(USERSDATA) \
  R(USERSINDEX) \
  R(USERSSUPMESSAGES) \
  R(USERSSUPFILES) \
  R(MCONFDATA) \
  R(NETWORKDATA) \
  R(MHDRDATA) \
  R(FAREADATA) \
  R(DOORSTMPDATA) \
  R(WHOSONDATA) \
  R(EVENTSDATA)
// clang-format on

template <typename T>
struct Fields;

#define VXPY_TABLE(Type)                                         \
  template <>                                                    \
  struct Fields<Type> {                                          \
    static constexpr const char* kName = #Type;                  \
    static constexpr Field kList[] = {VXPY_##Type(VXPY_FIELD)};  \
  };                                                             \
  static_assert(CoversRecord(Fields<Type>::kList, sizeof(Type)), \
                #Type ": the binding's fields must cover the record, in the order of records.h");
VXPY_RECORD_TYPES(VXPY_TABLE)
#undef VXPY_TABLE

}  // namespace vxpy

#endif  // VXAPI_PYTHON_FIELDS_H_
