// A C++ program of the library beside the Python tests: writes a known user record, and compares
// two records, so that records made in Python can be checked against those made in C++.
//
//   peer write NODEDIR N   writes the known user as record N of USERS.DAT
//   peer same NODEDIR A B  exit 0 when records A and B of USERS.DAT are byte for byte the same
#include <vxapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The user the Python test builds field by field: texts with letters of code page 437 beyond
// ASCII, numbers at the ends of their ranges, flags in both arrays.
USERSDATA KnownUser() {
  USERSDATA user{};
  std::strcpy(user.Name,
              "Zo\x89 \xA5"
              "and\xA3");               // "Zoë Ñandú"
  std::strcpy(user.Alias, "\x80\x90");  // "ÇÉ"
  std::strcpy(user.City, "Z\x81rich");  // "Zürich"
  std::strcpy(user.DateAndTimeOfLastCall, "12-24-9623:59");
  user.SecurityLevel = -32768;
  user.NumberOfCalls = 32767;
  user.NumberOfMessagesPosted = -2147483647 - 1;
  user.NumberOfBytesDownloadedToday = 2147483647;
  SetBit(user.BitFields, 9);
  SetBit(user.NetworkFlags, 15);
  return user;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || !VxStartNode(argv[2])) {
    std::fprintf(stderr, "usage: peer write NODEDIR N | peer same NODEDIR A B\n");
    return 2;
  }
  if (std::strcmp(argv[1], "write") == 0) {
    VxUsers_Dat.Data = KnownUser();
    return VxUsers_Dat.Write(std::atoi(argv[3])) ? 0 : 1;
  }
  if (std::strcmp(argv[1], "same") == 0 && argc == 5) {
    if (!VxUsers_Dat.Read(std::atoi(argv[3]))) return 1;
    const USERSDATA first = VxUsers_Dat.Data;
    if (!VxUsers_Dat.Read(std::atoi(argv[4]))) return 1;
    for (size_t i = 0; i < sizeof first; ++i) {
      if (reinterpret_cast<const unsigned char*>(&first)[i] !=
          reinterpret_cast<const unsigned char*>(&VxUsers_Dat.Data)[i]) {
        std::printf("differ at byte %zu\n", i);
        return 1;
      }
    }
    return 0;
  }
  return 2;
}
