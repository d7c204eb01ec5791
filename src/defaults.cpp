// Default configuration files for a new board or a new node. Each operation does nothing at all
// when its file exists already, whatever it holds, so a configuration is never overwritten.
#include <cstring>
#include <string>

#include "sharedfile_internal.h"

namespace {

// Whether the file is there, or may be: one that the file system cannot look at just now (an
// error other than "no such file", which may pass) counts as there, so that a default never
// overwrites a configuration that was only out of sight. (platform::Exists answers the opposite
// way: there only when seen.)
bool ExistsOrCannotTell(const char* directory, const char* name) {
  const vx::platform::Status status =
      vx::platform::Lookup(vx::detail::JoinPath(directory, name).c_str());
  return status == vx::platform::Status::kOk || status == vx::platform::Status::kFailed;
}

}  // namespace

void SYSDAT1_DAT::Initialize() {
  if (ExistsOrCannotTell(VxNode1sMainDirectory, "SYSDAT1.DAT")) return;

  std::memset(&SysDat1_Dat.Data, 0, sizeof SysDat1_Dat.Data);
  BoardName("Unnamed BBS");
  SysopName("Joe Sysop");
  DefaultArchiveExtension("ZIP");
  VirusCheckerCommandLine("SCAN.EXE %F /ALL /NOMEM");
  ZIPCompressCommandLine("PKZIP.EXE -a -ex %F");
  ZIPUnCompressCommandLine("PKUNZIP.EXE -o %F");
  ARJCompressCommandLine("ARJ.EXE a %F");
  ARJUnCompressCommandLine("ARJ.EXE e %F");
  LZHCompressCommandLine("LHA.EXE a /m %F");
  LZHUnCompressCommandLine("LHA.EXE e %F");
  ARCCompressCommandLine("PAK.EXE a /c %F");
  ARCUnCompressCommandLine("PAK.EXE e %F");
  PAKCompressCommandLine("PAK.EXE a %F");
  PAKUnCompressCommandLine("PAK.EXE e %F");
  SDNCompressCommandLine("PKZIP.EXE -a -ex %F");
  SDNUnCompressCommandLine("PKUNZIP.EXE -o %F");
  RARCompressCommandLine("RAR.EXE a %F");
  RARUnCompressCommandLine("RAR.EXE e %F");
  BoardStartDate("01/01/90");
  DefaultDailyTimeLimit(60);
  DefaultDailyLogons(5);
  DefaultTimePerLogon(60);
  MinimumSysopSecurityLevel(100);
  NewUserSecurityLevel(10);
  NewUserTimeLimit(60);
  UploadTimeCompensationRatio(1);
  PhoneNumber(1);
  CheckForWaitingMessages(1);
  ULDLRatioType(1);

  // Another node setting up at the same moment may have created the file since the test above,
  // and counted itself in it already: the default goes in only while the file is still empty,
  // with record 1 held, so that it never overwrites a record written meanwhile.
  Open();
  {
    vx::RecordHold hold(SysDat1_Dat, 1);
    if (hold.Acquired() && SysDat1_Dat.OpenCloseFlag && SysDat1_Dat.Length() == 0) Write();
  }
  Close();
}

void SYSDAT2_DAT::Initialize() {
  if (ExistsOrCannotTell(VxNodesMainDirectory, "SYSDAT2.DAT")) return;

  std::memset(&SysDat2_Dat.Data, 0, sizeof SysDat2_Dat.Data);
  // A new node names its own main directory as node 1's, with one backslash appended whatever it
  // ends with. An 80-character directory leaves no room for it, and is stored as it stands.
  std::string directory = VxNodesMainDirectory;
  if (directory.size() < vx::detail::kMaxPath) directory += '\\';
  Node1sMainDirectory(directory.c_str());

  Open();
  WriteClose();
}

void NODE_DAT::Initialize() {
  if (ExistsOrCannotTell(VxNodesMainDirectory, "NODE.DAT")) return;
  // The node is numbered from SYSDAT1.DAT's count; without that record there is no number to give.
  if (!ExistsOrCannotTell(VxNode1sMainDirectory, "SYSDAT1.DAT")) return;

  std::memset(&Data, 0, sizeof Data);
  vx::detail::CopyText(Data.InitializationString, sizeof Data.InitializationString,
                       "ATS0=0Q0E0M0V1H0S2=43X1^M");
  vx::detail::CopyText(Data.ErrorCorrectingConnectionMessage,
                       sizeof Data.ErrorCorrectingConnectionMessage, "ARQ");
  vx::detail::CopyText(Data.ATZString, sizeof Data.ATZString, "ATZ^M");
  vx::detail::CopyText(Data.ATAString, sizeof Data.ATAString, "ATA^M");
  vx::detail::CopyText(Data.ATH0String, sizeof Data.ATH0String, "ATH0^M");
  vx::detail::CopyText(Data.ATH1String, sizeof Data.ATH1String, "ATH1^M");
  vx::detail::CopyText(Data.DateOfLastCall, sizeof Data.DateOfLastCall, "01/01/90");

  // Count the node up in SYSDAT1.DAT with record 1 held from the read to the write, so that two
  // nodes set up at the same moment get different numbers.
  const bool counted = VxSysDat1_Dat.Update([](SYSDAT1DATA& record) {
    record.TotalNodes = static_cast<SHORT>(record.TotalNodes + 1);
    return true;
  });
  if (!counted) return;

  Data.NodeNumber = VxSysDat1_Dat.TotalNodes();
  Data.SerialPort = 1;
  Data.DelayBeforeATA = 5;
  Data.NumberOfRings = 1;
  Data.NodeSecurityLevel = 0;
  Data.MaximumKeyboardIdleTime = 3;
  Data.NonStandardIRQNumber = 0;
  Data.DelayAfterCONNECT = 0;
  Data.MaximumBaudRate = 2400;
  SetBit(Data.BitFields, 5);

  Open();
  vx::detail::ClearUndefined(Data);
  Write(1);
  Close();
}
