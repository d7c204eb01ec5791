// The data file set: the wrappers' Open operations of the fifteen global objects (globals.cpp),
// the flag operations, VxInitialize and the exit hook.
#include <cstdlib>
#include <cstring>

#include "datafileset.h"
#include "paths.h"
#include "streams.h"
#include "vxapi.h"

namespace {

template <typename T>
void OpenIn(DATAFILE<T>& file, const char* directory, const char* name) {
  file.Open(vx::detail::JoinPath(directory, name).c_str());
}

}  // namespace

// ---- Flag arrays ----

void ZeroBits(unsigned char* flags, SHORT f, SHORT m) {
  for (int k = f < 0 ? 0 : f; k < 8 * m; ++k)
    flags[k / 8] &= static_cast<unsigned char>(~(1u << (k % 8)));
}

void ZeroField(void* field, SHORT length) {
  if (length > 0) std::memset(field, 0, static_cast<size_t>(length));
}

SHORT GetBit(unsigned char* flags, SHORT k) {
  if (k < 0) return 0;
  return static_cast<SHORT>((flags[k / 8] >> (k % 8)) & 1);
}

void SetBit(unsigned char* flags, SHORT k) {
  if (k >= 0) flags[k / 8] |= static_cast<unsigned char>(1u << (k % 8));
}

void ResetBit(unsigned char* flags, SHORT k) {
  if (k >= 0) flags[k / 8] &= static_cast<unsigned char>(~(1u << (k % 8)));
}

void ModifyBit(unsigned char* flags, SHORT k, SHORT value) {
  if (value) {
    SetBit(flags, k);
  } else {
    ResetBit(flags, k);
  }
}

void vx::detail::CopyText(char* field, unsigned size, const char* text) {
  if (size == 0) return;
  size_t length = text ? std::strlen(text) : 0;
  if (length > size - 1) length = size - 1;
  if (length) std::memmove(field, text, length);
  field[length] = '\0';
}

void vx::detail::ClearUndefined(SYSDAT1DATA& record) {
  ZeroBits(record.BitFields, 19, sizeof record.BitFields);
  ZeroField(record.ReservedDataArea, sizeof record.ReservedDataArea);
}
void vx::detail::ClearUndefined(SYSDAT2DATA& record) {
  ZeroField(record.ReservedDataArea, sizeof record.ReservedDataArea);
}
void vx::detail::ClearUndefined(NODEDATA& record) {
  ZeroBits(record.BitFields, 11, sizeof record.BitFields);
  ZeroField(record.ReservedDataArea, sizeof record.ReservedDataArea);
}

// ---- SYSDAT1.DAT and SYSDAT2.DAT ----
// The two configuration files differ only in their record, their directory and their name; each
// operation is written once, for both.

namespace {

DATAFILE<SYSDAT1DATA>& RecordFileOf(SYSDAT1_DAT& config) {
  return config.SysDat1_Dat;
}
DATAFILE<SYSDAT2DATA>& RecordFileOf(SYSDAT2_DAT& config) {
  return config.SysDat2_Dat;
}

template <typename Config>
bool ReadRecordOne(Config& config) {
  return RecordFileOf(config).Read(1);
}

template <typename Config>
bool WriteRecordOne(Config& config) {
  vx::detail::ClearUndefined(RecordFileOf(config).Data);
  return RecordFileOf(config).Write(1);
}

template <typename Config>
bool OpenReadOf(Config& config) {
  config.Open();
  return config.Read();
}

template <typename Config>
bool WriteCloseOf(Config& config) {
  const bool written = config.Write();
  config.Close();
  return written;
}

template <typename Config>
bool OpenReadCloseOf(Config& config) {
  const bool read = OpenReadOf(config);
  config.Close();
  return read;
}

template <typename Config>
bool OpenWriteCloseOf(Config& config) {
  config.Open();
  return WriteCloseOf(config);
}

}  // namespace

void SYSDAT1_DAT::Open() {
  OpenIn(SysDat1_Dat, VxNode1sMainDirectory, "SYSDAT1.DAT");
}
void SYSDAT1_DAT::Close() {
  SysDat1_Dat.Close();
}
bool SYSDAT1_DAT::Read() {
  return ReadRecordOne(*this);
}
bool SYSDAT1_DAT::Write() {
  return WriteRecordOne(*this);
}
bool SYSDAT1_DAT::OpenRead() {
  return OpenReadOf(*this);
}
bool SYSDAT1_DAT::WriteClose() {
  return WriteCloseOf(*this);
}
bool SYSDAT1_DAT::OpenReadClose() {
  return OpenReadCloseOf(*this);
}
bool SYSDAT1_DAT::OpenWriteClose() {
  return OpenWriteCloseOf(*this);
}

void SYSDAT2_DAT::Open() {
  OpenIn(SysDat2_Dat, VxNodesMainDirectory, "SYSDAT2.DAT");
}
void SYSDAT2_DAT::Close() {
  SysDat2_Dat.Close();
}
bool SYSDAT2_DAT::Read() {
  return ReadRecordOne(*this);
}
bool SYSDAT2_DAT::Write() {
  return WriteRecordOne(*this);
}
bool SYSDAT2_DAT::OpenRead() {
  return OpenReadOf(*this);
}
bool SYSDAT2_DAT::WriteClose() {
  return WriteCloseOf(*this);
}
bool SYSDAT2_DAT::OpenReadClose() {
  return OpenReadCloseOf(*this);
}
bool SYSDAT2_DAT::OpenWriteClose() {
  return OpenWriteCloseOf(*this);
}

// ---- The other wrappers' Open ----

void NODE_DAT::Open() {
  OpenIn(*this, VxNodesMainDirectory, "NODE.DAT");
}
void USERS_DAT::Open() {
  OpenIn(*this, VxNode1sMainDirectory, "MWORK\\USERS.DAT");
}
void USERS_SPM::Open() {
  OpenIn(*this, VxNode1sMainDirectory, "MWORK\\USERS.SPM");
}
void USERS_SPF::Open() {
  OpenIn(*this, VxNode1sMainDirectory, "MWORK\\USERS.SPF");
}
void MCONF_DAT::Open() {
  OpenIn(*this, VxNode1sMainDirectory, "MWORK\\MCONF.DAT");
}
void NETWORK_DAT::Open() {
  OpenIn(*this, VxNode1sMainDirectory, "MWORK\\NETWORK.DAT");
}
void FAREA_DAT::Open() {
  OpenIn(*this, VxNode1sMainDirectory, "MWORK\\FAREA.DAT");
}
void DOORS_TMP::Open() {
  OpenIn(*this, VxNodesMainDirectory, "NWORK\\DOORS.TMP");
}
void WHOSON_DAT::Open() {
  OpenIn(*this, VxNode1sMainDirectory, "MWORK\\WHOSON.DAT");
}

void USERS_IDX::Open(int which) {
  if (which == 0) {
    OpenIn(*this, VxNode1sMainDirectory, "MWORK\\USERS.IDX");
  } else if (which == 1) {
    OpenIn(*this, VxNode1sMainDirectory, "MWORK\\ALIAS.IDX");
  }
}

void EVENTS_DAT::Open(const char* name) {
  std::string relative = "NWORK\\";
  relative += name ? name : "";
  OpenIn(*this, VxNodesMainDirectory, relative.c_str());
}

// ---- Start-up and shut-down ----

void vx::detail::CloseGlobalObjects() {
  // In the reverse order of their construction, as their finalisation will run.
  VxEvents_Dat.Close();
  VxWhoson_Dat.Close();
  VxDoors_Tmp.Close();
  VxFarea_Dat.Close();
  VxMnnnn_Hdr.Close();
  VxNetwork_Dat.Close();
  VxMconf_Dat.Close();
  VxUsers_Spf.Close();
  VxUsers_Spm.Close();
  VxAlias_Idx.Close();
  VxUsers_Idx.Close();
  VxUsers_Dat.Close();
  VxNode_Dat.Close();
  VxSysDat2_Dat.Close();
  VxSysDat1_Dat.Close();
}

namespace {

// Runs at every normal end of the process, before the global objects are finalised: closes the
// global objects (so that they count as closed from then on), then every other library stream.
void ExitHook() {
  vx::detail::CloseGlobalObjects();
  vx::detail::CloseAllStreams();
}

SHORT Low16(LONG value) {
  return static_cast<SHORT>(static_cast<USHORT>(value & 0xFFFF));
}

// The number of message areas is capped at 32,767, the most a 16-bit count holds, rather than cut
// to its low 16 bits: a damaged MCONF.DAT of 70,000 records would otherwise count 4,464 areas (or
// a negative number), and every user's USERS.SPM record, numbered from that count, would be
// looked for in another user's block.
SHORT MessageAreaCount(LONG records) {
  constexpr LONG kMost = vx::limits::kMostAreas;
  return static_cast<SHORT>(records > kMost ? kMost : records);
}

}  // namespace

void VxInitialize(void) {
  VxCheckForShareExe();

  VxSysDat1_Dat.Open();
  VxSysDat1_Dat.Read();
  VxSysDat1_Dat.Close();

  VxMconf_Dat.Open();
  VxNumberOfMessageAreas = MessageAreaCount(VxMconf_Dat.Length());
  VxMconf_Dat.Close();

  VxFarea_Dat.Open();
  VxNumberOfFileAreas = Low16(VxFarea_Dat.Length());
  VxFarea_Dat.Close();

  VxUsers_Dat.Open();
  VxUsers_Spm.Open();
  VxUsers_Spf.Open();
  VxUsers_Idx.Open(0);
  VxAlias_Idx.Open(1);

  std::atexit(ExitHook);
}
