// vxboard: the sysop's companion command. It sets up a board and shows what the board's files
// hold, always through the library.
#ifndef VXBOARD_VXBOARD_H_
#define VXBOARD_VXBOARD_H_

#include <string>

// Runs the command and gives its exit code: 0 on success, 1 when the board or a file is missing or
// cannot be read, 2 for wrong arguments.
int VxboardMain(int argc, char** argv);

namespace vxboard {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Each command gets the arguments that follow its name.
int InitCommand(int argc, char** argv);
int ShowCommand(int argc, char** argv);
int UsersCommand(int argc, char** argv);
int FindCommand(int argc, char** argv);
int HeadersCommand(int argc, char** argv);
int WhosonCommand(int argc, char** argv);

// Sets VxNodesMainDirectory to `nodeDirectory` and VxNode1sMainDirectory from its SYSDAT2.DAT.
// Creates nothing. On failure it says why on standard error and gives false.
bool LoadNodeDirectories(const char* nodeDirectory);

// Points the library at an existing board for the node in `nodeDirectory`: sets
// VxNodesMainDirectory, reads SYSDAT2.DAT for VxNode1sMainDirectory and checks that SYSDAT1.DAT
// exists there. Creates nothing. On failure it says why on standard error and gives false.
bool UseExistingBoard(const char* nodeDirectory);

// The path of a file relative to a directory, joined as the library joins them.
std::string PathIn(const char* directory, const char* name);

// Prints a text field of `size` bytes, which a damaged file may not have ended with a NUL.
void PrintText(const char* label, const char* field, unsigned size);

}  // namespace vxboard

#endif  // VXBOARD_VXBOARD_H_
