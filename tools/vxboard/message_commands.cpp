// vxboard headers and vxboard whoson: an area's message headers, and who is on each node.
#include <cstdio>

#include "vxboard.h"

namespace vxboard {

int HeadersCommand(int, char**) {
  std::fputs("vxboard: 'headers' is not available yet\n", stderr);
  return kFailed;
}

int WhosonCommand(int, char**) {
  std::fputs("vxboard: 'whoson' is not available yet\n", stderr);
  return kFailed;
}

}  // namespace vxboard
