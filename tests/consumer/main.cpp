// Creates a default SYSDAT1.DAT in the directory it is given and reads the ratio back.
#include <cstdio>
#include <cstring>

#include <vxapi.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::snprintf(VxNode1sMainDirectory, sizeof VxNode1sMainDirectory, "%s", argv[1]);
  VxCheckForShareExe();
  VxSysDat1_Dat.Initialize();
  if (!VxSysDat1_Dat.OpenReadClose()) return 1;
  std::printf("ratio %d, %s\n", VxSysDat1_Dat.UploadTimeCompensationRatio(),
              VxSysDat1_Dat.BoardName());
  return 0;
}
