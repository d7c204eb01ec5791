// Fills a board that `vxboard init` made with what the example doors look at: a message area,
// a user with an alias and two messages waiting, and who's-on records for two nodes. Built, like
// the doors, against the installed package.
//
//   make_board NODE1DIR
#include <vxapi.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || !VxLoadNodeDirectories(argv[1])) return 2;

  // The area count is taken when the library starts, so the area goes in first.
  VxMconf_Dat.Open();
  if (VxMconf_Dat.Length() == 0) {
    VxMconf_Dat.Data = MCONFDATA{};
    std::strcpy(VxMconf_Dat.Data.Name, "General");
    if (!VxMconf_Dat.Write(1)) return 1;
  }
  VxMconf_Dat.Close();
  VxInitialize();

  const char* name = "Alice Liddell";
  const char* alias = "Wonderland";
  if (VxSearchIndices(name) == -1) {
    const LONG user = VxUsers_Dat.Length() + 1;
    VxUsers_Dat.Data = USERSDATA{};
    std::strcpy(VxUsers_Dat.Data.Name, name);
    std::strcpy(VxUsers_Dat.Data.Alias, alias);
    if (!VxUsers_Dat.Write(user)) return 1;
    if (VxUsers_Idx.Insert(name, user) == 0 || VxAlias_Idx.Insert(alias, user) == 0) return 1;
    VxUpdateFromAndTo("Sysop", name, 1);
    VxUpdateFromAndTo("Sysop", alias, 1);
  }

  VxWhoson_Dat.Open();
  VxWhoson_Dat.Data = WHOSONDATA{};
  for (LONG node = VxWhoson_Dat.Length() + 1; node <= 2; ++node) {
    if (!VxWhoson_Dat.Write(node)) return 1;
  }
  VxWhoson_Dat.Close();
  std::puts("board ready");
  return 0;
}
