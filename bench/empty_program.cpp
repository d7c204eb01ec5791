// A C++ program that does nothing: the system calls any program of ours makes before and after
// its own work. Built twice, once linked to the library as the commands are.
#include <string>

#ifdef VXBENCH_ON_LIBRARY
#include "vxapi.h"
#endif

int main(int argc, char**) {
  std::string unused(static_cast<size_t>(argc), ' ');  // keeps the C++ runtime linked
#ifdef VXBENCH_ON_LIBRARY
  if (argc > 100) return VxCheckForShareExe();  // keeps the library linked
#endif
  return unused.size() > 100 ? 1 : 0;
}
