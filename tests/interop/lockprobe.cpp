// lockprobe: the library's side of the file-server interoperability scenarios. It takes the
// library's locks on the records of one USERS.DAT-style file exactly as a node does, on commands
// read from standard input, one a line, and answers each with one line on standard output:
//
//   open PATH          open the file (DATAFILE<USERSDATA>::Open): "ok" or "failed"
//   read N [wait]      Read(N): "ok waits=K BYTE" or "failed waits=K"
//   write N C [wait]   Write(N) of a record of the byte C: "ok waits=K" or "failed waits=K"
//   hold N [wait]      take record N's hold and keep it: "ok waits=K" or "failed waits=K"
//   update N           Update(N), which stops in its change with "updating" until a line
//                      arrives: then "ok waits=K" or "failed waits=K"
//   release            drop the hold: "ok"
//   quit
//
// BYTE is the first byte read, in hex. The retry rule is the library's own (60 attempts, a wait
// after each refusal), but VxSleepRoutine only counts the waits, so a refusal is the whole 60
// attempts at once and never a minute. With `wait`, the first wait instead prints "waiting" and
// blocks until a line arrives on standard input: the caller frees the bytes meanwhile and then
// sends "go", and the next attempt shows whether the library sees them free.
//
//   lockprobe ulratio NODEDIR RATIO
//
// runs the ratio command's own entry with that same waiting sleep and exits with its exit code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include <vxapi.h>

#include "ulratio.h"

namespace {

int gWaits = 0;
bool gAnnounceFirstWait = false;

void CountingSleep(unsigned /*milliseconds*/) {
  ++gWaits;
  if (gAnnounceFirstWait && gWaits == 1) {
    std::puts("waiting");
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) std::exit(3);
  }
}

void StartAttempts(bool announce) {
  gWaits = 0;
  gAnnounceFirstWait = announce;
}

void Answer(bool ok, const std::string& extra = "") {
  std::printf("%s waits=%d%s\n", ok ? "ok" : "failed", gWaits, extra.c_str());
  std::fflush(stdout);
}

int RunCommands() {
  VxCheckForShareExe();
  DATAFILE<USERSDATA> file;
  std::optional<vx::RecordHold> hold;
  char line[1024];
  while (std::fgets(line, sizeof line, stdin)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") break;
    if (command == "open") {
      std::string path;
      words >> path;
      file.Open(path.c_str());
      std::puts(file.OpenCloseFlag ? "ok" : "failed");
      std::fflush(stdout);
      continue;
    }
    if (command == "release") {
      hold.reset();
      std::puts("ok");
      std::fflush(stdout);
      continue;
    }
    LONG record = 0;
    words >> record;
    std::string fill;
    if (command == "write") words >> fill;
    std::string option;
    words >> option;
    StartAttempts(option == "wait");
    if (command == "read") {
      const bool ok = file.Read(record);
      char first[8];
      std::snprintf(first, sizeof first, " %02x",
                    static_cast<unsigned char>(reinterpret_cast<const char*>(&file.Data)[0]));
      Answer(ok, ok ? first : "");
    } else if (command == "write") {
      std::memset(static_cast<void*>(&file.Data), fill.empty() ? 0 : fill[0], sizeof file.Data);
      Answer(file.Write(record));
    } else if (command == "update") {
      // The change runs under the Update's hold: the caller looks at the held record meanwhile.
      Answer(file.Update(record, [](USERSDATA& user) {
        std::puts("updating");
        std::fflush(stdout);
        char go[64];
        if (!std::fgets(go, sizeof go, stdin)) std::exit(3);
        ++user.NumberOfMessagesPosted;
        return true;
      }));
    } else if (command == "hold") {
      hold.emplace(file, record);
      const bool ok = hold->Acquired();
      if (!ok) hold.reset();
      Answer(ok);
    } else {
      std::printf("unknown command %s\n", command.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  VxSleepRoutine = CountingSleep;
  if (argc == 4 && std::strcmp(argv[1], "ulratio") == 0) {
    StartAttempts(true);
    char* arguments[] = {argv[1], argv[2], argv[3], nullptr};
    return UlratioMain(3, arguments);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: lockprobe < commands | lockprobe ulratio NODEDIR RATIO\n");
    return 2;
  }
  return RunCommands();
}
