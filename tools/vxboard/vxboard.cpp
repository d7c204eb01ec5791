// Argument dispatch and the helpers the commands share.
#include "vxboard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vxapi.h"

namespace {

struct Command {
  const char* name;
  const char* arguments;
  const char* summary;
  int (*run)(int argc, char** argv);
};

constexpr Command kCommands[] = {
    {"init", "NODEDIR [NODE1DIR]",
     "set up a node (node 1 when NODE1DIR is left out or names NODEDIR)", vxboard::InitCommand},
    {"show", "NODEDIR", "print the board's and the node's configuration", vxboard::ShowCommand},
    {"users", "NODEDIR", "list the users and their index entries", vxboard::UsersCommand},
    {"find", "NODEDIR NAME", "look a user name or alias up in the indexes", vxboard::FindCommand},
    {"headers", "NODEDIR AREA", "list the message headers of an area", vxboard::HeadersCommand},
    {"whoson", "NODEDIR", "show who is on each node and what waits in its chat ring",
     vxboard::WhosonCommand},
};

void PrintUsage(FILE* out) {
  std::fputs("Usage: vxboard COMMAND ARGUMENTS\n\nCommands:\n", out);
  for (const Command& command : kCommands) {
    std::fprintf(out, "  vxboard %s %s\n      %s\n", command.name, command.arguments,
                 command.summary);
  }
  std::fputs(
      "\nNODEDIR is a node's main directory, as a host path (/srv/bbs/node1) or in DOS form\n"
      "(C:\\BBS with VX_DRIVE_C=/srv/bbs). Exit codes: 0 done, 1 failed, 2 wrong arguments.\n",
      out);
}

}  // namespace

int VxboardMain(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "help") == 0)) {
    PrintUsage(stdout);
    return vxboard::kOk;
  }
  if (argc >= 2) {
    for (const Command& command : kCommands) {
      if (std::strcmp(argv[1], command.name) == 0) {
        // The board's other programs lock what they touch; so does every command here.
        VxCheckForShareExe();
        return command.run(argc - 2, argv + 2);
      }
    }
    std::fprintf(stderr, "vxboard: unknown command '%s'\n\n", argv[1]);
  }
  PrintUsage(stderr);
  return vxboard::kUsage;
}

namespace vxboard {

std::string PathIn(const char* directory, const char* name) {
  // Joined as VxMakePathName joins them, but without its length limit: a message may name a path
  // too long for the board's buffers.
  std::string joined = directory;
  if (joined.empty() || joined.back() != '\\') joined += '\\';
  return joined + name;
}

void PrintText(const char* label, const char* field, unsigned size) {
  std::printf("%s: %.*s\n", label, static_cast<int>(strnlen(field, size)), field);
}

bool LoadNodeDirectories(const char* nodeDirectory) {
  if (nodeDirectory[0] == '\0') {
    std::fputs("vxboard: the node's directory is empty\n", stderr);
    return false;
  }
  if (std::strlen(nodeDirectory) > VX_MAX_PATH) {
    std::fprintf(stderr, "vxboard: the directory is longer than %zu characters\n", VX_MAX_PATH);
    return false;
  }
  std::string sysdat2 = PathIn(nodeDirectory, "SYSDAT2.DAT");
  if (!VxFileExist(sysdat2.c_str())) {
    std::fprintf(stderr, "vxboard: no board at %s: %s is missing (see 'vxboard init')\n",
                 nodeDirectory, sysdat2.c_str());
    return false;
  }
  if (!VxLoadNodeDirectories(nodeDirectory)) {
    if (errno == EDESTADDRREQ) {
      // Node 1's files would be looked for at the root of the host.
      std::fprintf(stderr, "vxboard: %s names no main directory for node 1 a board can use\n",
                   sysdat2.c_str());
    } else {
      std::fprintf(stderr, "vxboard: cannot read record 1 of %s\n", sysdat2.c_str());
    }
    return false;
  }
  return true;
}

bool UseExistingBoard(const char* nodeDirectory) {
  if (!LoadNodeDirectories(nodeDirectory)) return false;
  std::string sysdat1 = PathIn(VxNode1sMainDirectory, "SYSDAT1.DAT");
  if (!VxFileExist(sysdat1.c_str())) {
    std::fprintf(stderr, "vxboard: node 1's configuration %s is missing\n", sysdat1.c_str());
    return false;
  }
  return true;
}

}  // namespace vxboard
