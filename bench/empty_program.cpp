// A C++ program that does nothing: the system calls any C++ program makes to start and to end.
#include <string>

int main(int argc, char**) {
  std::string unused(static_cast<size_t>(argc), ' ');  // keeps the C++ runtime linked
  return unused.size() > 100 ? 1 : 0;
}
