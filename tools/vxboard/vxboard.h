// vxboard: the sysop's companion command. It sets up a board, shows what the board's files hold,
// checks the board's health and mends what the board's own data can mend, always through the
// library. Every command but init and repair only reads: it opens the data files for reading only
// and creates nothing, so it works on a read-only mount and for a user who may only read.
#ifndef VXBOARD_VXBOARD_H_
#define VXBOARD_VXBOARD_H_

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vxapi.h>

#include "messages.h"

// Runs the command and gives its exit code: 0 on success (for check: all is well), 1 when the
// board or a file is missing or cannot be read (for check: something is wrong), 2 for wrong
// arguments.
int VxboardMain(int argc, char** argv);

namespace vxboard {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// check: the board could not be examined whole (a file another program keeps locked); repair:
// another program has a file open that it would change. Nothing was changed.
constexpr int kBusy = 3;

// Each command gets the arguments that follow its name, options left out.
int InitCommand(int argc, char** argv);
int ShowCommand(int argc, char** argv);
int UsersCommand(int argc, char** argv);
int FindCommand(int argc, char** argv);
int HeadersCommand(int argc, char** argv);
int WhosonCommand(int argc, char** argv);
int CheckCommand(int argc, char** argv);
int RepairCommand(int argc, char** argv);
int RestoreCommand(int argc, char** argv);
int LocksCommand(int argc, char** argv);
int ServeCommand(int argc, char** argv);

// The options given anywhere on the command line.
struct Options {
  bool help = false;
  bool version = false;
  bool newBoard = false;   // init --new: a new board starts at node 1's directory
  bool newNumber = false;  // init --new-number: a node without its NODE.DAT is numbered anew
  std::string number;      // init --number N: a node without its NODE.DAT gets number N back
  bool aligned = false;    // tables in aligned columns (a terminal), else tab-separated
  std::string smbConf;  // check, locks --smb-conf FILE ("": the machine's own Samba configuration)
  bool watch = false;  // locks --watch: a refreshing view on a terminal, with how long each is held
  bool wide = false;   // locks --wide: every cell whole, however wide the terminal
  std::string backup;  // repair --backup DIR ("": a dated directory beside the board)
  bool dryRun = false;    // repair --dry-run: say what would be done, change nothing
  std::string listen;     // serve --listen ADDR:PORT ("": 127.0.0.1 and the default port)
  std::string socket;     // serve --socket PATH: a Unix socket instead of TCP
  std::string tokenFile;  // serve --token-file FILE: requests must bring the token it holds
  bool force = false;  // repair --force: rebuild the indexes even from a USERS.DAT that lost users
  bool verbose = false;  // check, repair --verbose: every finding on its own, none grouped
};
extern Options gOptions;

// Splits `argv` into options (kept in gOptions) and the other arguments. "--" ends the options.
// `given` gets the name of each option given other than --help and --version, for the command to
// refuse those it does not take. False, said on standard error, for an unknown option or one
// without its value.
bool ParseOptions(int argc, char** argv, std::vector<char*>* arguments,
                  std::vector<std::string>* given);

// Sets VxNodesMainDirectory to `nodeDirectory` and VxNode1sMainDirectory from its SYSDAT2.DAT.
// Creates nothing. On failure it says why on standard error and gives false.
bool LoadNodeDirectories(const char* nodeDirectory);

// LoadNodeDirectories, and a check that node 1's SYSDAT1.DAT exists. Creates nothing.
bool UseExistingBoard(const char* nodeDirectory);

// The path of a file relative to a directory, joined as the library joins them.
std::string PathIn(const char* directory, const char* name);
// The same under node 1's main directory.
std::string Node1Path(const char* name);

// Whether nothing at all is named `path` in its directory, not even a symbolic link.
bool NameAbsent(const std::string& path);

// "vxboard: PATH: cannot read record N: REASON" on standard error, REASON as the library's failed
// read reported it (vxtools::TellLastFailure).
void ComplainCannotRead(const std::string& path, LONG record, size_t recordBytes);

// Opens an existing data file for reading only; false, said on standard error with the reason,
// when it cannot be.
template <typename T>
bool OpenExisting(DATAFILE<T>& file, const std::string& path);

// The rule for every text vxboard prints from a data file: bytes of printable ASCII as they are
// (a stored C:\BBS\ is printed C:\BBS\, fit to use as it is), every other byte (control
// characters, bytes beyond ASCII) as \xHH, so that a damaged or foreign record can neither upset a
// terminal nor break the columns. With `quoted`, a double quote is \x22 too, so that the text
// between the quotes is all of it.
std::string Printable(const char* bytes, size_t count, bool quoted = false);
// A text field up to its NUL, or all of it when a damaged record did not end it, made Printable.
template <size_t N>
std::string Field(const char (&field)[N]) {
  return Printable(field, strnlen(field, N));
}

// Prints "LABEL: TEXT" for a text field.
void PrintText(const char* label, const char* field, unsigned size);

// A table: on a terminal its columns are aligned with spaces; piped, its cells are separated by
// one tab each, so that scripts can cut them apart (gOptions.aligned).
class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  // Every cell is shown with its bytes that are not printable ASCII escaped (\xHH), so that no tab
  // or newline from a file, a process or a client makes a cell or a row of its own. A cell
  // already escaped stays as it is.
  void Add(std::vector<std::string> row);
  void Print(FILE* out, bool aligned) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// ---- Template definitions ----

template <typename T>
bool OpenExisting(DATAFILE<T>& file, const std::string& path) {
  vx::ClearLastFailure();
  if (file.OpenReadOnly(path.c_str())) return true;
  vxtools::ComplainOfLastFailure(path, sizeof(T));
  return false;
}

}  // namespace vxboard

#endif  // VXBOARD_VXBOARD_H_
