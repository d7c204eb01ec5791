// Argument dispatch and the helpers the commands share.
#include "vxboard.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "messages.h"

namespace vxboard {

// VxboardMain resets this and then sets the table layout from the terminal. ParseOptions writes
// the given options over it before a command runs and reads it, as UsersCommand does for
// Table::Print.
Options gOptions;

}  // namespace vxboard

namespace {

// Every option but --help, --version and "--", and what it sets. Each command names the options
// it takes (kCommands); any other is refused with the usage, so that a mistyped command line never
// runs with an option quietly ignored.
struct Option {
  // Written with its dashes, since FindOption compares it whole with what stands before any "=" on
  // the command line.
  const char* name;
  // One bit per option. OptionsFit tests it against the command's mask and gathers the bits of the
  // given options to find a contradiction.
  unsigned bit;     // the command's `options` mask
  bool takesValue;  // the next argument is its value
  // Called as soon as ParseOptions accepts the option. `value` is null for an option that takes
  // none; otherwise it points into argv.
  void (*set)(const char* value);
};

// Each option needs a bit of its own: with a shared one, a command that takes one of the two would
// accept the other as well.
constexpr unsigned kNewOption = 1u << 0;
constexpr unsigned kNewNumberOption = 1u << 1;
constexpr unsigned kAlignedOption = 1u << 2;
constexpr unsigned kTabsOption = 1u << 3;
constexpr unsigned kSmbConfOption = 1u << 4;
constexpr unsigned kWatchOption = 1u << 5;
constexpr unsigned kBackupOption = 1u << 6;
constexpr unsigned kDryRunOption = 1u << 7;
constexpr unsigned kWideOption = 1u << 8;
constexpr unsigned kListenOption = 1u << 9;
constexpr unsigned kSocketOption = 1u << 10;
constexpr unsigned kTokenFileOption = 1u << 11;
constexpr unsigned kForceOption = 1u << 12;
constexpr unsigned kNumberOption = 1u << 13;
constexpr unsigned kVerboseOption = 1u << 14;
// The commands that print tables choose their layout.
constexpr unsigned kTableOptions = kAlignedOption | kTabsOption;

// --aligned and --tabs write the same field, so here the later one would win; OptionsFit refuses
// the pair instead. --help and --version are missing because ParseOptions handles them itself,
// before it looks here.
constexpr Option kOptions[] = {
    {"--new", kNewOption, false, [](const char*) { vxboard::gOptions.newBoard = true; }},
    {"--new-number", kNewNumberOption, false,
     [](const char*) { vxboard::gOptions.newNumber = true; }},
    {"--aligned", kAlignedOption, false, [](const char*) { vxboard::gOptions.aligned = true; }},
    {"--tabs", kTabsOption, false, [](const char*) { vxboard::gOptions.aligned = false; }},
    {"--watch", kWatchOption, false, [](const char*) { vxboard::gOptions.watch = true; }},
    {"--wide", kWideOption, false, [](const char*) { vxboard::gOptions.wide = true; }},
    {"--smb-conf", kSmbConfOption, true,
     [](const char* value) { vxboard::gOptions.smbConf = value; }},
    {"--backup", kBackupOption, true, [](const char* value) { vxboard::gOptions.backup = value; }},
    {"--dry-run", kDryRunOption, false, [](const char*) { vxboard::gOptions.dryRun = true; }},
    {"--listen", kListenOption, true, [](const char* value) { vxboard::gOptions.listen = value; }},
    {"--socket", kSocketOption, true, [](const char* value) { vxboard::gOptions.socket = value; }},
    {"--token-file", kTokenFileOption, true,
     [](const char* value) { vxboard::gOptions.tokenFile = value; }},
    {"--force", kForceOption, false, [](const char*) { vxboard::gOptions.force = true; }},
    {"--number", kNumberOption, true, [](const char* value) { vxboard::gOptions.number = value; }},
    {"--verbose", kVerboseOption, false, [](const char*) { vxboard::gOptions.verbose = true; }},
};

// One row of the dispatch table. `arguments` and `summary` are text for PrintUsage and nothing is
// checked against them, so `run` has to check its own argument count, and a change to what a
// command takes must be made in the text too.
struct Command {
  const char* name;
  const char* arguments;
  const char* summary;
  // Gets the words after the command's name, options already taken out, so argv[0] is NODEDIR.
  // What it returns becomes VxboardMain's result.
  int (*run)(int argc, char** argv);
  unsigned options;  // the kOptions it takes
};

// Listed in the order the usage prints them. A new command must take NODEDIR first, because
// VxboardMain hands the first argument after the name to ActAsBoardOwner before it calls `run`.
// Further lines of a summary carry their own six blanks, to stand under the first line that
// PrintUsage indents.
constexpr Command kCommands[] = {
    {"init", "[--new] [--new-number | --number N] NODEDIR [NODE1DIR]",
     "set up node NODEDIR of the board whose node 1 is NODE1DIR (NODEDIR itself when left out):\n"
     "      its directories, door file and default configuration files. A NODE1DIR other\n"
     "      than NODEDIR must be node 1 of an existing board, unless --new says that a new\n"
     "      board starts there; NODEDIR alone starts a board whose node 1 it is.\n"
     "      Directories are stored absolute. Run again on a finished node it changes\n"
     "      nothing; a file an interrupted init left empty is finished. A node whose\n"
     "      NODE.DAT is missing or empty gets a new node number only with --new-number,\n"
     "      or its number back with --number N",
     vxboard::InitCommand, kNewOption | kNewNumberOption | kNumberOption},
    {"show", "NODEDIR", "print the board's and the node's configuration", vxboard::ShowCommand, 0},
    {"users", "NODEDIR", "list the users and what the name and alias indexes find for each",
     vxboard::UsersCommand, kTableOptions},
    {"find", "NODEDIR NAME", "look a user name or alias up in the indexes", vxboard::FindCommand,
     0},
    {"headers", "NODEDIR AREA", "list the message headers of an area", vxboard::HeadersCommand,
     kTableOptions},
    {"whoson", "NODEDIR", "show who is on each node and what waits in its chat ring",
     vxboard::WhosonCommand, kTableOptions},
    {"check", "NODEDIR [--smb-conf FILE] [--verbose]",
     "check the board's health before trusting it to Linux programs: data files, indexes,\n"
     "      header files, node numbers, names differing only in case, locking where the files\n"
     "      live, the file system and its Samba shares (FILE: a Samba configuration other than\n"
     "      the machine's). The board's directory heads the report and files are named below\n"
     "      it; each finding says what to do (naming repair where that mends it), and many\n"
     "      findings of one kind in one file are told as one line (--verbose: each). A file\n"
     "      another program keeps locked is said to be busy, after 5 s of waiting at most.\n"
     "      Exit code 0 when all is well, 1 when not, 3 when a file was busy (locked by\n"
     "      another program) or the board could not be looked at whole. Creates nothing",
     vxboard::CheckCommand, kSmbConfOption | kVerboseOption},
    {"repair", "NODEDIR [--backup DIR] [--dry-run] [--force] [--verbose] [--smb-conf FILE]",
     "mend what check finds that the board's own data can mend: the user indexes rebuilt\n"
     "      from USERS.DAT, header files sorted by Number, a partial record cut off, USERS.SPM\n"
     "      and USERS.SPF lengthened, short configuration files finished from the defaults;\n"
     "      it says what it cannot mend and why (--verbose: each finding, not grouped). Every\n"
     "      file it changes is saved first to DIR (default: a dated directory beside node\n"
     "      1's). It refuses, changing nothing, while another program has one of those files\n"
     "      open. --dry-run only says what it would do; --force rebuilds the indexes even\n"
     "      from a USERS.DAT that looks emptied or older than them. Exit code 0 when nothing\n"
     "      is left to mend, 1 when problems remain, 3 when another program is in the way",
     vxboard::RepairCommand,
     kBackupOption | kDryRunOption | kForceOption | kVerboseOption | kSmbConfOption},
    {"restore", "NODEDIR FILE",
     "put FILE, a backup copy of one of the board's files, back in that file's place while\n"
     "      the nodes run, losing none of their updates: FILE's name (USERS.DAT, M0001.HDR)\n"
     "      says which file; the copy is written beside it, flushed and renamed over it\n"
     "      under a lock of all its records. Refused while another program holds the file\n"
     "      denying write",
     vxboard::RestoreCommand, 0},
    {"locks", "NODEDIR [--watch] [--wide] [--smb-conf FILE]",
     "every lock and open held now on the board's files, one line each: the file, the record\n"
     "      (with the user's name for the user files), read or write lock or the open's sharing\n"
     "      mode, and who holds it (process id, user and command line; Samba clients with\n"
     "      their address, user and share), and each process waiting for a lock. On a\n"
     "      terminal the lines fit its width, cut with \"...\" (--wide: whole). --watch\n"
     "      refreshes it every second on a terminal, with how long each has been seen held.\n"
     "      Samba is asked only where a share covers the board and smbd runs. Takes no lock\n"
     "      and changes nothing",
     vxboard::LocksCommand, kSmbConfOption | kWatchOption | kWideOption | kTableOptions},
    {"serve", "NODEDIR [--listen ADDR:PORT | --socket PATH] [--token-file FILE] [--smb-conf FILE]",
     "serve the board live to a browser, and as JSON (/api/nodes, /api/locks, /api/check,\n"
     "      /api/activity) and Prometheus metrics (/metrics): who is on, the locks, check's\n"
     "      findings and the counters. Listens on 127.0.0.1:8437 unless --listen names another\n"
     "      address (one other machines can reach needs --token-file, a file holding the token\n"
     "      that requests must bring) or --socket a Unix socket. Only reads: takes no write\n"
     "      lock and changes nothing. SIGTERM ends it, SIGHUP reads the token file again",
     vxboard::ServeCommand, kListenOption | kSocketOption | kTokenFileOption | kSmbConfOption},
};

// The match is exact, so a shortened "--back" is unknown. Callers cut off "=VALUE" first. The
// result points into the constant table and stays valid for the whole run; null means no such
// option.
const Option* FindOption(const std::string& name) {
  for (const Option& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// The options of the command line that `command` does not take, said on standard error; false
// when there is one, or when two given options contradict each other.
bool OptionsFit(const Command& command, const std::vector<std::string>& given) {
  // The same option given twice sets the same bit, so repeating one is no contradiction.
  unsigned bits = 0;
  for (const std::string& name : given) {
    // Not tested for null: `given` must hold only names that ParseOptions has already found in
    // kOptions, without their "=VALUE".
    const Option* option = FindOption(name);
    if ((command.options & option->bit) == 0) {
      vxtools::Say("option '" + name + "' does not belong to '" + command.name + "'");
      return false;
    }
    bits |= option->bit;
  }
  // Compared with the whole mask, not with zero, because one of the two alone is fine: the mask is
  // 4 | 8 = 12, and --tabs alone gives 8, which passes.
  if ((bits & kTableOptions) == kTableOptions) {
    vxtools::Say("--aligned and --tabs cannot both be given");
    return false;
  }
  return true;
}

// `out` is standard output when help was asked for and standard error after a mistake, so that a
// script reading a command's output does not take the usage for data.
void PrintUsage(FILE* out) {
  std::fputs(
      "Usage: vxboard COMMAND ARGUMENTS...\n"
      "       vxboard --help | --version\n\nCommands:\n",
      out);
  for (const Command& command : kCommands) {
    std::fprintf(out, "  vxboard %s %s\n      %s\n", command.name, command.arguments,
                 command.summary);
  }
  std::fputs(
      "\n"
      "NODEDIR is a node's main directory, as a host path (/srv/bbs/node1) or in DOS form\n"
      "(C:\\BBS with VX_DRIVE_C=/srv/bbs). Only init, repair and restore create or change\n"
      "anything: the other commands open the data files for reading only, and work on a\n"
      "read-only mount.\n"
      "\n"
      "Tables are printed in aligned columns when standard output is a terminal, and with one tab\n"
      "between cells otherwise (a pipe or a file), one row per line; --aligned and --tabs choose.\n"
      "Texts from the data files are shown as they are stored, every byte that is not printable\n"
      "ASCII as \\xHH. Messages go to standard error as \"vxboard: PATH: REASON\".\n"
      "\n"
      "Options, anywhere: --help (-h), --version; --new and --new-number (init), --aligned or\n"
      "--tabs (users, headers, whoson, locks), --smb-conf FILE (check, locks, repair, serve),\n"
      "--watch and --wide (locks), --backup DIR and --dry-run (repair), --listen, --socket and\n"
      "--token-file (serve); -- ends the options. An option that does not belong to the command\n"
      "is refused. A value that starts with \"--\" is refused (so that a forgotten value never\n"
      "takes the next option for one): write --backup=--DIR or ./--DIR.\n"
      "\n"
      "Exit codes: 0 done (check: all is well), 1 failed (no board there, a file missing or\n"
      "unreadable; check: something is wrong), 2 wrong arguments.\n",
      out);
}

}  // namespace

// Works from the command line inwards: options, then help and version, then the command's name,
// then whether the options fit it. The board's directory is first used after all of these pass, so
// a mistyped line leaves the board alone.
int VxboardMain(int argc, char** argv) {
  vxtools::SetProgramName("vxboard");
  // Options from an earlier call in the same process must not carry over into this one.
  vxboard::gOptions = vxboard::Options{};
  // Descriptor 1 is standard output. This has to come before ParseOptions, so that --aligned or
  // --tabs replaces the default and not the other way round.
  vxboard::gOptions.aligned = isatty(1) != 0;
  std::vector<char*> arguments;
  std::vector<std::string> given;
  if (!vxboard::ParseOptions(argc - 1, argv + 1, &arguments, &given)) {
    PrintUsage(stderr);
    return vxboard::kUsage;
  }
  // Tested before the command is looked up, so "vxboard init --help" prints the usage and sets
  // nothing up. An unknown option on the same line still fails, since ParseOptions has returned
  // false by then.
  if (vxboard::gOptions.help) {
    PrintUsage(stdout);
    return vxboard::kOk;
  }
  if (vxboard::gOptions.version) {
    std::printf("vxboard %s\n", VXAPI_VERSION);
    return vxboard::kOk;
  }
  if (!arguments.empty()) {
    for (const Command& command : kCommands) {
      if (std::strcmp(arguments[0], command.name) == 0) {
        // Comes before `run` and before any switch to the board's owner: an option the command
        // would ignore, such as --dry-run given to restore, has to stop it before it changes a
        // file.
        if (!OptionsFit(command, given)) {
          std::fputc('\n', stderr);
          PrintUsage(stderr);
          return vxboard::kUsage;
        }
        // The board's other programs lock what they touch; so does every command here, and each
        // says so when it has to wait for another node.
        vxtools::InstallLibraryMessages();
        // Root's commands do on a board only what its owner could, whatever others who may write
        // its directories have put there.
        if (arguments.size() >= 2 && !vxtools::ActAsBoardOwner(arguments[1])) {
          return vxboard::kFailed;
        }
        VxCheckForShareExe();
        // Drops the command's name: "vxboard users /srv/bbs/node1" calls UsersCommand with argc 1
        // and the directory as argv[0]. With NODEDIR left out argc is 0 and argv points past the
        // last element, so a command must check argc before it reads argv.
        return command.run(static_cast<int>(arguments.size()) - 1, arguments.data() + 1);
      }
    }
    // Reached when no name matched, since a match returns from inside the loop. An empty command
    // line skips this message and gets the usage alone.
    vxtools::Say(std::string("unknown command '") + arguments[0] + "'");
    std::fputc('\n', stderr);
  }
  PrintUsage(stderr);
  return vxboard::kUsage;
}

namespace vxboard {

// Sorts the words into `arguments` (pointers into argv, in order) and `given` (option names for
// OptionsFit), and stores each option in gOptions as it meets it. It does not know the command, so
// options may stand before or after its name. On false the reason has been said, but options met
// earlier are already set, so the caller must not go on to run a command.
bool ParseOptions(int argc, char** argv, std::vector<char*>* arguments,
                  std::vector<std::string>* given) {
  // Turns false at "--"; from then on each word is an argument, even one that starts with a dash.
  bool options = true;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    // An empty word or a single "-" is too short to be an option and counts as an argument.
    if (!options || argument.size() < 2 || argument[0] != '-') {
      arguments->push_back(argv[i]);
    } else if (argument == "--") {
      // The "--" itself is dropped, but a second one is kept as an argument, because `options` is
      // tested first.
      options = false;
    } else if (argument == "--help" || argument == "-h") {
      // Not added to `given`, so OptionsFit does not see it and it goes with any command.
      // "--help=x" does not match here and ends as an unknown option.
      gOptions.help = true;
    } else if (argument == "--version") {
      gOptions.version = true;
    } else if (const Option* option = FindOption(argument.substr(0, argument.find('=')))) {
      // "--backup=DIR" gives its value in the same word, which may then be anything; a value in
      // the next word that starts with "--" is an option forgotten its value ("repair --backup
      // --dry-run" must not back up into "--dry-run" and repair for real).
      const size_t equals = argument.find('=');
      // Without "=" `equals` is npos and substr takes the whole word. The first "=" divides, so
      // "--backup=a=b" gives the name "--backup" and the value "a=b".
      const std::string name = argument.substr(0, equals);
      const char* value = nullptr;
      if (equals != std::string::npos) {
        if (!option->takesValue) {
          vxtools::Say(name + " takes no value");
          return false;
        }
        // Taken from argv and not from `argument`, a copy that ends with this turn of the loop
        // while the setter may keep the pointer.
        value = argv[i] + equals + 1;
      } else if (option->takesValue) {
        // The option is the last word, so argv[i + 1] would lie outside the words being parsed.
        if (i + 1 == argc) {
          vxtools::Say(argument + " needs a value");
          return false;
        }
        // Two dashes are needed to refuse, so a value such as "-x" is accepted. A bare "--" is
        // refused here too and does not end the options.
        if (std::strncmp(argv[i + 1], "--", 2) == 0) {
          vxtools::Say(argument + " needs a value, and '" +
                       Printable(argv[i + 1], std::strlen(argv[i + 1])) +
                       "' is an option; a value that starts with \"--\" is written " + argument +
                       "=VALUE or ./VALUE");
          return false;
        }
        // Steps over the value, so that the loop does not take it for an argument as well.
        value = argv[++i];
      }
      // Catches both "--backup=" and an empty next word (--backup ""). `value` cannot be null
      // here, as each path for an option with a value has set it or returned.
      if (option->takesValue && value[0] == '\0') {
        vxtools::Say(name + " needs a value");
        return false;
      }
      // An option given again calls its setter again, so the last value stands.
      option->set(value);
      given->push_back(name);
    } else {
      // Any other word with a leading dash ends here, such as "-x" or "-5"; an argument of that
      // form has to follow "--".
      vxtools::Say("unknown option '" + argument + "'");
      return false;
    }
  }
  return true;
}

std::string PathIn(const char* directory, const char* name) {
  // Joined as VxMakePathName joins them, but without its length limit: a message may name a path
  // too long for the board's buffers.
  std::string joined = directory;
  // Only a backslash counts as the end of a directory: "C:\BBS" and "C:\BBS\" both give
  // "C:\BBS\USERS.DAT". An empty directory gives a name at the root, which is one reason
  // LoadNodeDirectories refuses an empty one.
  if (joined.empty() || joined.back() != '\\') joined += '\\';
  return joined + name;
}

// Depends on the directories that LoadNodeDirectories loads, so a command has to call that or
// UseExistingBoard first, as UsersCommand and FindCommand do.
std::string Node1Path(const char* name) {
  return PathIn(VxNode1sMainDirectory, name);
}

// True only when the lookup says that nothing has this name. A symbolic link is not followed, so
// one whose target is gone still counts as present. A refused lookup gives another file type,
// hence false, and UsersCommand then goes on to OpenExisting instead of reporting a board without
// users.
bool NameAbsent(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(vxtools::ShownPath(path), error);
  return status.type() == std::filesystem::file_type::not_found;
}

// Takes its reason from the library's last recorded failure, so it must be called before another
// library call can replace that record.
void ComplainCannotRead(const std::string& path, LONG record, size_t recordBytes) {
  const vxtools::Told told = vxtools::TellLastFailure(path, recordBytes);
  vxtools::Complain(told.path, "cannot read record " + std::to_string(record) + ": " + told.reason);
}

// Works on a counted range, so a zero byte inside it shows as \x00 and does not end the text. A
// backslash is left alone, which lets text pass through twice unchanged: UsersCommand's cells are
// already printable when Table::Add converts them again. `quoted` also turns a quotation mark into
// \x22, so that the closing one FindCommand prints cannot be mistaken.
std::string Printable(const char* bytes, size_t count, bool quoted) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // Where char is signed, a byte such as 0xE9 would be negative: it would pass as below 0x20 and
    // print as FFFFFFE9 instead of E9.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c >= 0x7F || (quoted && c == '"')) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// The field may fill all `size` bytes with no zero at the end, so its length is sought within
// `size` only.
void PrintText(const char* label, const char* field, unsigned size) {
  std::printf("%s: %s\n", label, Printable(field, strnlen(field, size)).c_str());
}

// Cells are made printable on the way in, so a tab or line break in the data cannot split a column
// or row, and the widths Print measures are those of the text it shows.
void Table::Add(std::vector<std::string> row) {
  for (std::string& cell : row) cell = Printable(cell.data(), cell.size());
  rows_.push_back(std::move(row));
}

void Table::Print(FILE* out, bool aligned) const {
  // Stays all zero when not aligned, where the widths are not used.
  std::vector<size_t> widths(header_.size(), 0);
  if (aligned) {
    for (size_t c = 0; c < header_.size(); ++c) widths[c] = header_[c].size();
    for (const auto& row : rows_) {
      // A row may be shorter or longer than the header. Cells beyond the header's columns get no
      // width, and the line writer below prints them without padding.
      for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
        widths[c] = std::max(widths[c], row[c].size());
      }
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) text += aligned ? "  " : "\t";
      text += cells[c];
      // The last column is not padded: no trailing blanks.
      if (aligned && c + 1 < cells.size() && c < widths.size()) {
        // Cannot go below zero, because the width is the largest in that column, header included.
        // Under "Record" (6) the cell "12" gets 4 blanks, and the next cell's separator adds 2
        // more.
        text.append(widths[c] - cells[c].size(), ' ');
      }
    }
    text += '\n';
    std::fputs(text.c_str(), out);
  };
  line(header_);
  for (const auto& row : rows_) line(row);
}

// Loads the directories the other path helpers depend on. What can be told beforehand (an empty
// name, one too long, no SYSDAT2.DAT) is tested first, so that each gets its own message; on false
// the reason has already been said.
bool LoadNodeDirectories(const char* nodeDirectory) {
  // Has to come first: the test for a final backslash reads the character at length - 1, which an
  // empty name does not have.
  if (nodeDirectory[0] == '\0') {
    vxtools::Say("the node's directory is empty");
    return false;
  }
  // SYSDAT2.DAT is read from the directory: its path must fit the board's 80 characters.
  const size_t length = std::strlen(nodeDirectory);
  const bool endsInBackslash = nodeDirectory[length - 1] == '\\';
  // sizeof counts the closing zero, hence the - 1: "\SYSDAT2.DAT" is 12 characters, which leaves
  // 80 - 12 = 68 for the directory.
  constexpr size_t kMost = VX_MAX_PATH - (sizeof "\\SYSDAT2.DAT" - 1);
  // A final backslash is not counted, since PathIn then adds none: 69 characters ending in one
  // make the same path as 68 without.
  if (length - (endsInBackslash ? 1 : 0) > kMost) {
    vxtools::Say(std::string(nodeDirectory) + ": too long for the board's " +
                 std::to_string(VX_MAX_PATH) +
                 "-character paths: a node's main directory may have at most " +
                 std::to_string(kMost) + " characters (" + std::to_string(kMost + 1) +
                 " with a final backslash), this one has " + std::to_string(length));
    return false;
  }
  const std::string sysdat2 = PathIn(nodeDirectory, "SYSDAT2.DAT");
  const vx::PathReport report = vx::DescribePath(sysdat2.c_str());
  if (!report.exists) {
    vxtools::Complain(report.hostPath,
                      report.problem + ": no board here (see 'vxboard init --help')");
    return false;
  }
  // The tests below must see what VxLoadNodeDirectories recorded, not something left by an earlier
  // call.
  vx::ClearLastFailure();
  if (!VxLoadNodeDirectories(nodeDirectory)) {
    if (vx::LastFailure().operation == "start" && vx::LastFailure().error == EDESTADDRREQ) {
      // Node 1's files would be looked for at the root of the host.
      vxtools::Complain(report.hostPath, "names no main directory for node 1 that a board can use");
    } else if (vx::LastFailure().kind == vx::FailureKind::kNoRecord) {
      // The file is there but ends before its first record does; one of 100 bytes is reported as
      // holding 100 of its 256. The size is the one DescribePath saw before the load.
      vxtools::Complain(report.hostPath, "cannot read record 1: the file holds " +
                                             std::to_string(report.size) + " of its 256 bytes");
    } else {
      ComplainCannotRead(sysdat2, 1, sizeof(SYSDAT2DATA));
    }
    return false;
  }
  return true;
}

// The check most commands need before they touch data: the node's own SYSDAT2.DAT must load, and
// SYSDAT1.DAT must exist in node 1's directory, which may be another one. The order is fixed,
// because Node1Path has nothing to build on until the first step is done. SYSDAT1.DAT is looked
// for but not read, so a true result says nothing about its contents.
bool UseExistingBoard(const char* nodeDirectory) {
  if (!LoadNodeDirectories(nodeDirectory)) return false;
  const vx::PathReport sysdat1 = vx::DescribePath(Node1Path("SYSDAT1.DAT").c_str());
  if (!sysdat1.exists) {
    vxtools::Complain(sysdat1.hostPath, sysdat1.problem + ": node 1's configuration is missing");
    return false;
  }
  return true;
}

}  // namespace vxboard
