// The system-call driver: runs a number of one library operation on a prepared directory, so that
// `strace -c` of a run with COUNT operations, less one with none, gives the system calls of one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "benchmarks.h"
#include "support.h"
#include "vxapi.h"

namespace vxbench {
namespace {

constexpr long kRefill = 30720;
constexpr long kBlock = 61440;
constexpr LONG kRecords = 64;
constexpr long kIndexNames = 30000;

int Setup(const std::string& op, long count, const std::string& dir) {
  std::filesystem::create_directories(dir + "/MWORK");
  std::filesystem::create_directories(dir + "/NWORK");
  if (op == "read" || op == "write") {
    WriteZeros(dir + "/RECORDS.DAT", kRecords * sizeof(USERSDATA));
  } else if (op == "search") {
    WriteIndex(dir + "/MWORK/USERS.IDX", MakeNames(kIndexNames, 7));
  } else if (op == "putch") {
    WriteZeros(dir + "/MWORK/WHOSON.DAT", 2 * sizeof(WHOSONDATA));
  } else if (op == "bgets") {
    // Lines of 78 letters and CR LF, in whole refills.
    std::string text;
    std::string line(78, 'x');
    line += "\r\n";
    while (static_cast<long>(text.size()) < count * kRefill) text += line;
    text.resize(static_cast<size_t>(count * kRefill));
    WriteBytes(dir + "/TEXT.TXT", text.data(), text.size());
  } else if (op == "copy") {
    std::string bytes(static_cast<size_t>(count * kBlock), 'c');
    WriteBytes(dir + "/SOURCE.BIN", bytes.data(), bytes.size());
  } else if (op == "startnode") {
    // The board is made by vxboard init beforehand (scripts/bench.sh): nothing to add.
  } else if (op == "adjust") {
    WriteZeros(dir + "/MWORK/USERS.DAT", static_cast<uint64_t>(count) * sizeof(USERSDATA));
    std::string zeros(static_cast<size_t>(count) * sizeof(USERSSUPMESSAGES), '\0');
    WriteBytes(dir + "/MWORK/USERS.SPM", zeros.data(), zeros.size());
  } else {
    return 2;
  }
  return 0;
}

int Run(const std::string& op, long count, const std::string& dir) {
  if (op == "startnode") {
    // A node's start on the board in `dir` (COUNT 1), or nothing (COUNT 0), as a door starts.
    VxCheckForShareExe();
    if (count > 0 && !VxStartNode(dir.c_str())) return 1;
    CloseEverything();
    return 0;
  }
  UseBoard(dir);
  if (op == "read" || op == "write") {
    DATAFILE<USERSDATA> file;
    file.Open((dir + "/RECORDS.DAT").c_str());
    for (long i = 0; i < count; ++i) {
      const LONG record = static_cast<LONG>(i % kRecords) + 1;
      if (!(op == "read" ? file.Read(record) : file.Write(record))) return 1;
    }
  } else if (op == "search") {
    // Names found at their home slot: each lookup is one probe.
    const std::vector<std::string> home = HomeNames(MakeNames(kIndexNames, 7));
    VxUsers_Idx.Open(0);
    for (long i = 0; i < count; ++i) {
      if (VxUsers_Idx.Search(home[static_cast<size_t>(i) % home.size()].c_str()) == 0) return 1;
    }
  } else if (op == "putch") {
    VxWhoson_Dat.Open();
    for (long i = 0; i < count; ++i) VxWhoson_Dat.putch(1, 'a');
  } else if (op == "bgets") {
    BFILE* reader = bopen((dir + "/TEXT.TXT").c_str());
    if (reader == nullptr) return 1;
    char line[256];
    while (bgets(line, sizeof line, reader)) {
    }
    bclose(reader);
  } else if (op == "copy") {
    VxCopyFile((dir + "/SOURCE.BIN").c_str(), (dir + "/COPY.BIN").c_str());
  } else if (op == "adjust") {
    VxNumberOfMessageAreas = 1;
    VxUsers_Dat.Open();
    VxUsers_Spm.Open();
    VxAdjustAllWaitingMessages(1, 1);
  } else {
    return 2;
  }
  CloseEverything();
  return 0;
}

}  // namespace

int Driver(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s --setup|--run OP COUNT DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string op = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  const std::string dir = argv[4];
  if (mode == "--setup") return Setup(op, count, dir);
  if (mode == "--run") return Run(op, count, dir);
  return 2;
}

}  // namespace vxbench
