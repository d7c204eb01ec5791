// chat_send: a door that sends a line of text to another node's chat ring.
//
//   chat_send NODEDIR NODE TEXT...
//
// Starts the node whose main directory is NODEDIR and appends TEXT (the words joined by spaces,
// ended by a carriage return) to the chat ring of node NODE in MWORK\WHOSON.DAT, where that node
// reads it character by character with WHOSON_DAT::getch. The whole line goes in with one held
// read and write, so the reader sees all of it or none of it. Exit code 0 when the line was sent,
// 1 when the node cannot be started or NODE has no record in WHOSON.DAT, 2 for wrong arguments.
#include <vxapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: chat_send NODEDIR NODE TEXT...\n", stderr);
    return 2;
  }
  char* end = nullptr;
  const long node = std::strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || node < 1 || node > 32767) {
    std::fprintf(stderr, "chat_send: NODE must be a node number from 1, not '%s'\n", argv[2]);
    return 2;
  }
  std::string line;
  for (int i = 3; i < argc; ++i) {
    if (i > 3) line += ' ';
    line += argv[i];
  }
  line += '\r';

  if (!VxStartNode(argv[1])) {
    std::fprintf(stderr, "chat_send: cannot start the node at %s: %s\n", argv[1],
                 std::strerror(errno));
    return 1;
  }
  VxWhoson_Dat.Open();
  // puts gives no result: a node without a record, or a record another node holds for the whole
  // minute of retries, is left as it was. A node's record is there once the node has been on.
  if (node > VxWhoson_Dat.Length()) {
    std::fprintf(stderr, "chat_send: node %ld has no record in %s\n", node, VxWhoson_Dat.FileName);
    VxWhoson_Dat.Close();
    return 1;
  }
  VxWhoson_Dat.puts(static_cast<SHORT>(node), line.c_str());
  VxWhoson_Dat.Close();
  std::printf("sent %zu characters to node %ld\n", line.size(), node);
  return 0;
}
