// Starting another program (testparm, smbstatus) the safe way: by its full path, with an argument
// vector and no shell, so that no name in a path or a configuration file can become a command.
#ifndef VXBOARD_PROGRAM_H_
#define VXBOARD_PROGRAM_H_

#include <string>
#include <vector>

namespace vxboard {

// Runs the program at `arguments[0]` (a path) with its arguments, standard input from /dev/null;
// its standard output goes to `output` and its standard error to `errors`. The exit status, or -1
// when it could not be started or did not exit normally (errno set when it could not be started).
int RunProgram(const std::vector<std::string>& arguments, std::string* output, std::string* errors);

// The path of a program in PATH or, where PATH leaves them out, in /usr/bin or /usr/sbin; "" when
// there is none.
std::string FindProgram(const std::string& name);

}  // namespace vxboard

#endif  // VXBOARD_PROGRAM_H_
