// The board's data file set: flag operations, the wrapper classes of the data files (those of the
// user index, the message headers and the chat ring in users.h, messages.h and chat.h), the
// fifteen global objects, the directory globals and VxInitialize.
//
// Files shared by all nodes lie under node 1's main directory (VxNode1sMainDirectory); a node's own
// files under its main directory (VxNodesMainDirectory). Every wrapper's Open joins its directory
// and relative name and opens the result through DATAFILE<T>::Open: it gives no result, creates a
// missing file empty, and sends a file that can be neither opened nor created (a missing
// directory, a path longer than VX_MAX_PATH) to VxErrorRoutine, after which, if the handler
// returns, the object is closed and its Read and Write give false.
#ifndef VXAPI_DATAFILES_H_
#define VXAPI_DATAFILES_H_

#include "vxapi/chat.h"
#include "vxapi/messages.h"
#include "vxapi/records.h"
#include "vxapi/sharedfile.h"
#include "vxapi/sysdat1flags.h"
#include "vxapi/users.h"

// ---- Flag arrays ----------------------------------------------------------------------------
// Flag k of an array is bit k % 8 of byte k / 8, bit 0 the least significant. None of these can
// fail; the caller keeps k, f and m inside the array. A negative k reads as clear and is never
// set; a negative length or f changes nothing below 0.

// Clears flags f to 8 * m - 1 of an array of m bytes; flags below f keep their values.
void ZeroBits(unsigned char* flags, SHORT f, SHORT m);
// Fills `length` bytes with zeros.
void ZeroField(void* field, SHORT length);
// Flag k: non-zero when set, 0 when clear.
SHORT GetBit(unsigned char* flags, SHORT k);
void SetBit(unsigned char* flags, SHORT k);
void ResetBit(unsigned char* flags, SHORT k);
// Sets flag k when `value` is non-zero, clears it when it is 0.
void ModifyBit(unsigned char* flags, SHORT k, SHORT value);

// ---- Library globals ------------------------------------------------------------------------

// At most VX_MAX_PATH characters each; VxStartNode sets both.
extern char VxNodesMainDirectory[81];   // this node's main directory, set before VxInitialize
extern char VxNode1sMainDirectory[81];  // node 1's main directory, set before VxInitialize
extern SHORT VxNumberOfMessageAreas;    // records of MWORK\MCONF.DAT (at most 32767), set by
                                        // VxInitialize
extern SHORT VxNumberOfFileAreas;       // records of MWORK\FAREA.DAT, set by VxInitialize

// Starts the library: checks for byte-range locking (IsShare), reads record 1 of SYSDAT1.DAT into
// VxSysDat1_Dat, counts the message and file areas, opens and leaves open VxUsers_Dat,
// VxUsers_Spm, VxUsers_Spf, VxUsers_Idx and VxAlias_Idx, and registers the exit hook. Missing files
// are created empty; a missing MWORK directory ends the process through VxErrorRoutine. A
// SYSDAT1.DAT whose record 1 cannot be read leaves VxSysDat1_Dat's buffer undefined: read it
// again before use. Registers the hook again on every call.
void VxInitialize(void);

// Makes a program started as root act on a board only as the board's owner could. When the
// effective user is root and `nodeDirectory` belongs to another user, the process takes on that
// user's identity (user, primary and supplementary groups; real, effective and saved, for good:
// it cannot become root again) and says so once through VxActingAsRoutine; when root owns it, the
// board is used only where no directory from "/" down to it may be written by another user or a
// group other than root's, and is refused (false, errno EACCES, vx::LastFailure() naming that
// directory) otherwise. For any other user it does nothing and gives true. False also when the
// directory cannot be found or looked at (errno from the look), or the change of identity fails
// (EPERM). VxLoadNodeDirectories and VxStartNode call it first; a program that looks at a board
// before it loads it calls it before its first look.
bool VxActAsBoardOwner(const char* nodeDirectory);
// Told one line of text (no newline) when VxActAsBoardOwner takes on an owner's identity; the
// default writes "vxapi: TEXT" to standard error. Null says nothing.
extern void (*VxActingAsRoutine)(const char* text);

// Points the library at a node without starting it: sets VxNodesMainDirectory to
// `nodeDirectory` and VxNode1sMainDirectory to the node-1 directory that record 1 of the node's
// SYSDAT2.DAT names (the record is left in VxSysDat2_Dat's buffer), after VxActAsBoardOwner. A
// relative directory is taken from the working directory of this call: changing the working
// directory later changes no path the library opens or creates. The file is opened read-only
// and never created; nothing stays open. False, with both globals and the buffer unchanged, when
// the directory is null, empty or longer than VX_MAX_PATH, when its SYSDAT2.DAT path does not fit
// VX_MAX_PATH, when SYSDAT2.DAT is missing or its record 1 cannot be read whole, when the record
// names no node-1 directory, or when that directory is the host's root ("/"; a mapped drive's
// root such as "C:\" with VX_DRIVE_C set is fine). errno then tells which: EINVAL (null or
// empty), ENAMETOOLONG, ENOENT (no SYSDAT2.DAT or no such directory), the open's or the read's
// own error (EIO for a file shorter than one record), EDESTADDRREQ (no usable node-1 directory);
// or when VxActAsBoardOwner refuses, and for a process still running as root, when others than
// root may write a directory on the way to node 1's (EACCES).
// For programs that only look at a board. It switches locking on (IsShare, as VxCheckForShareExe),
// so that their reads take the lock of the bytes they read and see whole records only, while
// nodes write.
bool VxLoadNodeDirectories(const char* nodeDirectory);

// The start-up of a program run on a node (a door): VxLoadNodeDirectories, then VxInitialize.
// False, with nothing created and nothing opened, in every case where VxLoadNodeDirectories is
// false, and also when node 1's directory or its MWORK directory is not there (or not a
// directory): errno is then ENOENT (ENOTDIR, EACCES when it cannot be looked at), and
// vx::LastFailure() says "start" with the host path. Once the directories are there, the rest is
// VxInitialize's: a data file of node 1's board that can be neither opened nor created (one that
// may not be written, say) still ends the process through VxErrorRoutine, the library's only
// fatal path.
bool VxStartNode(const char* nodeDirectory);

// ---- SYSDAT1.DAT and SYSDAT2.DAT --------------------------------------------------------------

// Accessor pairs over the record buffer only; nothing reaches the file before Write. A text
// getter gives the field inside the buffer itself; a text setter copies at most the field's size
// less one characters and always ends the field with a NUL.
#define VX_TEXT_ACCESSOR(file, field)                                    \
  char* field() {                                                        \
    return file.Data.field;                                              \
  }                                                                      \
  void field(const char* text) {                                         \
    vx::detail::CopyText(file.Data.field, sizeof file.Data.field, text); \
  }
#define VX_VALUE_ACCESSOR(file, type, field) \
  type field() {                             \
    return file.Data.field;                  \
  }                                          \
  void field(type value) {                   \
    file.Data.field = value;                 \
  }
#define VX_FLAG_ACCESSOR(file, number, field)      \
  SHORT field() {                                  \
    return GetBit(file.Data.BitFields, number);    \
  }                                                \
  void field(SHORT value) {                        \
    ModifyBit(file.Data.BitFields, number, value); \
  }

namespace vx::detail {
// Copies at most size - 1 characters of `text` into `field` and ends it with a NUL.
void CopyText(char* field, unsigned size, const char* text);

// Clears what every write of a configuration record clears: the flags beyond the defined ones
// and the reserved area (SYSDAT1DATA: flags 19 to 79; NODEDATA: flags 11 to 79).
void ClearUndefined(SYSDAT1DATA& record);
void ClearUndefined(SYSDAT2DATA& record);
void ClearUndefined(NODEDATA& record);

// The Update of a one-record configuration file: opens it through its wrapper, updates record 1
// with the clearing of ClearUndefined before the write, and closes it.
template <typename Wrapper, typename T, typename F>
bool UpdateRecordOne(Wrapper& wrapper, DATAFILE<T>& file, F& change) {
  wrapper.Open();
  const bool updated = file.Update(1, [&change](T& record) {
    if (!change(record)) return false;
    ClearUndefined(record);
    return true;
  });
  wrapper.Close();
  return updated;
}
}  // namespace vx::detail

// The board-wide system configuration, record 1 of SYSDAT1.DAT in node 1's main directory.
class SYSDAT1_DAT {
 public:
  DATAFILE<SYSDAT1DATA> SysDat1_Dat;

  // Opens SYSDAT1.DAT in node 1's main directory, as every wrapper's Open (see the top).
  void Open();
  // Closes it; does nothing when it is closed.
  void Close();
  // Reads record 1 into the buffer; false for a closed file, a file shorter than one record or a
  // lock that could not be had (the buffer is then undefined).
  bool Read();
  // Clears flags 19 to 79 and the reserved area in the buffer, then writes record 1; false for a
  // closed file or a write that failed.
  bool Write();
  // Open, then Read: the result of Read (false also when Open failed).
  bool OpenRead();
  // Write, then Close, the close made whether or not the write succeeded: the result of Write.
  bool WriteClose();
  // OpenRead, then Close: the result of Read.
  bool OpenReadClose();
  // Open, Write, Close: the result of Write.
  bool OpenWriteClose();
  // Declared for the board's other programs; does nothing.
  void ClearIt() {}
  // Creates a default SYSDAT1.DAT when there is none; an existing file, or one that cannot be
  // looked at, is left alone. Gives no result: a default that could not be written leaves the
  // file empty (OpenRead then gives false). The directory must exist (see Open).
  void Initialize();

  // Read-change-write of record 1 as one step for every other node: opens SYSDAT1.DAT, holds
  // record 1, reads it, calls change(record) (a callable taking SYSDAT1DATA& and returning bool:
  // true to write), clears flags 19 to 79 and the reserved area as Write does, writes, releases
  // and closes. True when the read succeeded and, when a write was asked for, the write did too.
  // Nothing is written after a failed read. Use it for every count or setting that several nodes
  // change (CallsToday, TotalCalls); OpenRead, a change and WriteClose lose other nodes' changes.
  template <typename F>
  bool Update(F change) {
    return vx::detail::UpdateRecordOne(*this, SysDat1_Dat, change);
  }

  VX_TEXT_ACCESSOR(SysDat1_Dat, BoardName)
  VX_TEXT_ACCESSOR(SysDat1_Dat, SysopName)
  VX_TEXT_ACCESSOR(SysDat1_Dat, DefaultArchiveExtension)
  VX_TEXT_ACCESSOR(SysDat1_Dat, SystemPassword)
  VX_TEXT_ACCESSOR(SysDat1_Dat, VirusCheckerCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, ZIPCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, ZIPUnCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, ARJCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, ARJUnCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, LZHCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, LZHUnCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, ARCCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, ARCUnCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, PAKCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, PAKUnCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, SDNCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, SDNUnCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, RARCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, RARUnCompressCommandLine)
  VX_TEXT_ACCESSOR(SysDat1_Dat, BoardStartDate)

  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, TotalNodes)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, CallsToday)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, MessagesToday)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, UploadsToday)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, DownloadsToday)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, DefaultDailyTimeLimit)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, DefaultDailyLogons)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, DefaultTimePerLogon)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, MinimumSysopSecurityLevel)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, NewUserSecurityLevel)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, NewUserTimeLimit)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, UploadTimeCompensationRatio)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, MinimumFileAttachmentSecurityLev)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, MinimumAtVariableSecurityLevel)
  VX_VALUE_ACCESSOR(SysDat1_Dat, SHORT, FastLogonSecurityLevel)
  VX_VALUE_ACCESSOR(SysDat1_Dat, LONG, TotalCalls)

  // The flags of BitFields, one accessor pair each, named as in vxapi/sysdat1flags.h.
#define VX_SYSDAT1_FLAG_ACCESSOR(number, name) VX_FLAG_ACCESSOR(SysDat1_Dat, number, name)
  VX_SYSDAT1_FLAGS(VX_SYSDAT1_FLAG_ACCESSOR)
#undef VX_SYSDAT1_FLAG_ACCESSOR
};

// This node's configuration, record 1 of SYSDAT2.DAT in this node's main directory.
class SYSDAT2_DAT {
 public:
  DATAFILE<SYSDAT2DATA> SysDat2_Dat;

  // Opens SYSDAT2.DAT in this node's main directory, as every wrapper's Open (see the top).
  void Open();
  // Open, Close, Read, Write and the composites give what SYSDAT1_DAT's give; Write zeroes the
  // reserved area in the buffer before it writes.
  void Close();
  bool Read();
  bool Write();
  bool OpenRead();
  bool WriteClose();
  bool OpenReadClose();
  bool OpenWriteClose();
  // Declared for the board's other programs; does nothing.
  void ClearIt() {}
  // Creates a default SYSDAT2.DAT naming this node's main directory (with a backslash added) as
  // node 1's, when there is none; an existing file, or one that cannot be looked at, is left
  // alone. Gives no result, as SYSDAT1_DAT::Initialize.
  void Initialize();

  // Read-change-write of record 1, as SYSDAT1_DAT::Update, clearing the reserved area before the
  // write; `change` takes SYSDAT2DATA&.
  template <typename F>
  bool Update(F change) {
    return vx::detail::UpdateRecordOne(*this, SysDat2_Dat, change);
  }

  VX_TEXT_ACCESSOR(SysDat2_Dat, Node1sMainDirectory)
};

#undef VX_TEXT_ACCESSOR
#undef VX_VALUE_ACCESSOR
#undef VX_FLAG_ACCESSOR

// ---- The other data files ---------------------------------------------------------------------
// Each offers its DATAFILE<T>'s Close, Read, Write, Length and Data directly.

// NODE.DAT in this node's main directory.
class NODE_DAT : public DATAFILE<NODEDATA> {
 public:
  void Open();
  // Creates a default NODE.DAT when there is none, counting the node up in SYSDAT1.DAT's
  // TotalNodes (one held Update) and taking the new count as its NodeNumber. Gives no result; does
  // nothing when NODE.DAT exists (or cannot be looked at), when node 1 has no SYSDAT1.DAT, or when
  // its record 1 cannot be counted up. Leaves both files closed.
  void Initialize();

  // Read-change-write of record 1, as SYSDAT1_DAT::Update: opens NODE.DAT, updates record 1
  // (`change` takes NODEDATA&), clearing flags 11 to 79 and the reserved area before the write,
  // and closes the file.
  template <typename F>
  bool Update(F change) {
    return vx::detail::UpdateRecordOne(*this, *this, change);
  }
  // DATAFILE<NODEDATA>::Update(record, change) stays reachable beside it.
  using DATAFILE<NODEDATA>::Update;
};

// MWORK\USERS.DAT under node 1's main directory: one record per user.
class USERS_DAT : public DATAFILE<USERSDATA> {
 public:
  void Open();
};

// MWORK\USERS.SPM: one record per user and message area.
class USERS_SPM : public DATAFILE<USERSSUPMESSAGES> {
 public:
  void Open();
};

// MWORK\USERS.SPF: one record per user.
class USERS_SPF : public DATAFILE<USERSSUPFILES> {
 public:
  void Open();
};

// MWORK\MCONF.DAT: one record per message area.
class MCONF_DAT : public DATAFILE<MCONFDATA> {
 public:
  void Open();
};

// MWORK\NETWORK.DAT.
class NETWORK_DAT : public DATAFILE<NETWORKDATA> {
 public:
  void Open();
};

// MWORK\FAREA.DAT: one record per file area.
class FAREA_DAT : public DATAFILE<FAREADATA> {
 public:
  void Open();
};

// NWORK\DOORS.TMP in this node's main directory.
class DOORS_TMP : public DATAFILE<DOORSTMPDATA> {
 public:
  void Open();
};

// NWORK\<name> in this node's main directory: an event file. A null name counts as "".
class EVENTS_DAT : public DATAFILE<EVENTSDATA> {
 public:
  void Open(const char* name = "EVENTS.DAT");
};

// ---- The fifteen global objects, in the order of their construction --------------------------

extern SYSDAT1_DAT VxSysDat1_Dat;
extern SYSDAT2_DAT VxSysDat2_Dat;
extern NODE_DAT VxNode_Dat;
extern USERS_DAT VxUsers_Dat;
extern USERS_IDX VxUsers_Idx;
extern USERS_IDX VxAlias_Idx;
extern USERS_SPM VxUsers_Spm;
extern USERS_SPF VxUsers_Spf;
extern MCONF_DAT VxMconf_Dat;
extern NETWORK_DAT VxNetwork_Dat;
extern MNNNN_HDR VxMnnnn_Hdr;
extern FAREA_DAT VxFarea_Dat;
extern DOORS_TMP VxDoors_Tmp;
extern WHOSON_DAT VxWhoson_Dat;
extern EVENTS_DAT VxEvents_Dat;

namespace vx {

// The default records that SYSDAT1_DAT::Initialize and NODE_DAT::Initialize write for a new board
// or node, field by field as those operations set them (flags beyond the defined ones and the
// reserved areas zero), for a program that must finish a configuration file that holds less than
// its record. The node's default takes the number it is to have. They cannot fail.
SYSDAT1DATA DefaultSysDat1Record();
NODEDATA DefaultNodeRecord(SHORT nodeNumber);

}  // namespace vx

#endif  // VXAPI_DATAFILES_H_
