// vxboard check: the board's health report.
#include "vxboard.h"

namespace vxboard {

int CheckCommand(int, char**) {
  return kFailed;
}

}  // namespace vxboard
