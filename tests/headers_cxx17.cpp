// The public headers as a program built as C++17 includes them: with every warning an error,
// pedantic too, they must compile (tests/CMakeLists.txt, headers.cxx17).
#include <vxapi.h>

int main() {
  return VxHashIt("Ann") >= 0 ? 0 : 1;
}
