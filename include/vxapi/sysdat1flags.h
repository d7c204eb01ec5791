// The configuration flags of SYSDAT1.DAT: flag k of SYSDAT1DATA::BitFields (bit k % 8 of byte
// k / 8) and its name. The one list of them: SYSDAT1_DAT's accessors, `vxboard show` and the Python
// module's attributes are all made from it, so a flag added here appears in each.
#ifndef VXAPI_SYSDAT1FLAGS_H_
#define VXAPI_SYSDAT1FLAGS_H_

// X(number, name) for each flag, in the order of their numbers.
// clang-format off
#define VX_SYSDAT1_FLAGS(X)                 \
  X(0, PhoneNumber)                         \
  X(1, TestUploads)                         \
  X(2, AutoANSIDetect)                      \
  X(3, CheckForWaitingMessages)             \
  X(4, ULDLRatioType)                       \
  X(5, PhoneOnHookDuringMaintenance)        \
  X(6, NoOneWordNames)                      \
  X(7, NoBulletinMenuAtLogon)               \
  X(8, AllowAliases)                        \
  X(9, ClearScreenBeforeMenus)              \
  X(10, ExactFileNameMatchingForDupes)      \
  X(11, DisableNewUserBirthdayPrompt)       \
  X(12, DisableDetailedCallersLog)          \
  X(13, EnableRIPscripEmulation)            \
  X(14, UseAliasOrRealNames)                \
  X(15, ClearUploadsAndDownloads)           \
  X(16, ClearPrivateMessageAreas)           \
  X(17, ClearPrivateFileAreas)              \
  X(18, DisableUploadedBy)
// clang-format on

#endif  // VXAPI_SYSDAT1FLAGS_H_
