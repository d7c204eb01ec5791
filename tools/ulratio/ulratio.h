// The ratio command: sets the board's upload time compensation ratio.
#ifndef ULRATIO_ULRATIO_H_
#define ULRATIO_ULRATIO_H_

// Runs the command on its arguments and gives the exit code: 0 when the ratio was written, 1 for a
// wrong argument count or a file that cannot be read or written, 99 when the door file is missing.
// Registers the library's exit hook, so it is meant to run once per process.
int UlratioMain(int argc, char** argv);

#endif  // ULRATIO_ULRATIO_H_
