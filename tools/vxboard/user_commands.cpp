// vxboard users and vxboard find: what the user indexes hold.
#include <cstdio>

#include "vxboard.h"

namespace vxboard {

int UsersCommand(int, char**) {
  std::fputs("vxboard: 'users' is not available yet\n", stderr);
  return kFailed;
}

int FindCommand(int, char**) {
  std::fputs("vxboard: 'find' is not available yet\n", stderr);
  return kFailed;
}

}  // namespace vxboard
