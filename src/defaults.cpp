// Default configuration files for a new board or a new node. Each operation does nothing at all
// when its file exists already, whatever it holds, so a configuration is never overwritten.
#include <cstring>
#include <string>

#include "paths.h"
#include "platform/platform.h"
#include "vxapi.h"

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

SYSDAT1DATA vx::DefaultSysDat1Record() {
  SYSDAT1_DAT defaults;
  std::memset(&defaults.SysDat1_Dat.Data, 0, sizeof defaults.SysDat1_Dat.Data);
  defaults.BoardName("Unnamed BBS");
  defaults.SysopName("Joe Sysop");
  defaults.DefaultArchiveExtension("ZIP");
  defaults.VirusCheckerCommandLine("SCAN.EXE %F /ALL /NOMEM");
  defaults.ZIPCompressCommandLine("PKZIP.EXE -a -ex %F");
  defaults.ZIPUnCompressCommandLine("PKUNZIP.EXE -o %F");
  defaults.ARJCompressCommandLine("ARJ.EXE a %F");
  defaults.ARJUnCompressCommandLine("ARJ.EXE e %F");
  defaults.LZHCompressCommandLine("LHA.EXE a /m %F");
  defaults.LZHUnCompressCommandLine("LHA.EXE e %F");
  defaults.ARCCompressCommandLine("PAK.EXE a /c %F");
  defaults.ARCUnCompressCommandLine("PAK.EXE e %F");
  defaults.PAKCompressCommandLine("PAK.EXE a %F");
  defaults.PAKUnCompressCommandLine("PAK.EXE e %F");
  defaults.SDNCompressCommandLine("PKZIP.EXE -a -ex %F");
  defaults.SDNUnCompressCommandLine("PKUNZIP.EXE -o %F");
  defaults.RARCompressCommandLine("RAR.EXE a %F");
  defaults.RARUnCompressCommandLine("RAR.EXE e %F");
  defaults.BoardStartDate("01/01/90");
  defaults.DefaultDailyTimeLimit(60);
  defaults.DefaultDailyLogons(5);
  defaults.DefaultTimePerLogon(60);
  defaults.MinimumSysopSecurityLevel(100);
  defaults.NewUserSecurityLevel(10);
  defaults.NewUserTimeLimit(60);
  defaults.UploadTimeCompensationRatio(1);
  defaults.PhoneNumber(1);
  defaults.CheckForWaitingMessages(1);
  defaults.ULDLRatioType(1);
  return defaults.SysDat1_Dat.Data;
}

void SYSDAT1_DAT::Initialize() {
  if (ExistsOrCannotTell(VxNode1sMainDirectory, "SYSDAT1.DAT")) return;
  SysDat1_Dat.Data = vx::DefaultSysDat1Record();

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

  // Count the node up in SYSDAT1.DAT with record 1 held from the read to the write, so that two
  // nodes set up at the same moment get different numbers.
  const bool counted = VxSysDat1_Dat.Update([](SYSDAT1DATA& record) {
    record.TotalNodes = static_cast<SHORT>(record.TotalNodes + 1);
    return true;
  });
  if (!counted) return;
  Data = vx::DefaultNodeRecord(VxSysDat1_Dat.TotalNodes());

  Open();
  vx::detail::ClearUndefined(Data);
  Write(1);
  Close();
}

NODEDATA vx::DefaultNodeRecord(SHORT nodeNumber) {
  NODEDATA data;
  std::memset(&data, 0, sizeof data);
  vx::detail::CopyText(data.InitializationString, sizeof data.InitializationString,
                       "ATS0=0Q0E0M0V1H0S2=43X1^M");
  vx::detail::CopyText(data.ErrorCorrectingConnectionMessage,
                       sizeof data.ErrorCorrectingConnectionMessage, "ARQ");
  vx::detail::CopyText(data.ATZString, sizeof data.ATZString, "ATZ^M");
  vx::detail::CopyText(data.ATAString, sizeof data.ATAString, "ATA^M");
  vx::detail::CopyText(data.ATH0String, sizeof data.ATH0String, "ATH0^M");
  vx::detail::CopyText(data.ATH1String, sizeof data.ATH1String, "ATH1^M");
  vx::detail::CopyText(data.DateOfLastCall, sizeof data.DateOfLastCall, "01/01/90");
  data.NodeNumber = nodeNumber;
  data.SerialPort = 1;
  data.DelayBeforeATA = 5;
  data.NumberOfRings = 1;
  data.NodeSecurityLevel = 0;
  data.MaximumKeyboardIdleTime = 3;
  data.NonStandardIRQNumber = 0;
  data.DelayAfterCONNECT = 0;
  data.MaximumBaudRate = 2400;
  SetBit(data.BitFields, 5);
  return data;
}
