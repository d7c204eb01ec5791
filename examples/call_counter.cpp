// call_counter: a door that counts calls in the board's SYSDAT1.DAT.
//
//   call_counter NODEDIR [CALLS]
//
// Starts the node whose main directory is NODEDIR, counts CALLS calls (one when left out) in
// CallsToday and TotalCalls of SYSDAT1.DAT, and prints the CallsToday it wrote last. Any number of
// nodes may run it at once: each count is one SYSDAT1_DAT::Update, which holds record 1 from the
// read to the write, so no node's count is lost. Exit code 0 when every call was counted, 1 when
// the node cannot be started or a count could not be made, 2 for wrong arguments.
#include <vxapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: call_counter NODEDIR [CALLS]\n", stderr);
    return 2;
  }
  long calls = 1;
  if (argc == 3) {
    char* end = nullptr;
    calls = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || calls < 0) {
      std::fprintf(stderr, "call_counter: CALLS must be a number of 0 or more, not '%s'\n",
                   argv[2]);
      return 2;
    }
  }

  // Sets this node's and node 1's main directories from NODEDIR\SYSDAT2.DAT and starts the library.
  // It creates nothing when NODEDIR is not a node; errno says why.
  if (!VxStartNode(argv[1])) {
    std::fprintf(stderr, "call_counter: cannot start the node at %s: %s\n", argv[1],
                 std::strerror(errno));
    return 1;
  }

  SHORT callsToday = 0;
  for (long i = 0; i < calls; ++i) {
    // Everything inside the change runs while record 1 is held: other nodes wait for it.
    const bool counted = VxSysDat1_Dat.Update([&](SYSDAT1DATA& record) {
      record.CallsToday = static_cast<SHORT>(record.CallsToday + 1);
      record.TotalCalls = record.TotalCalls + 1;
      callsToday = record.CallsToday;
      return true;  // write it
    });
    if (!counted) {
      // Record 1 was missing, or another node held it for the whole minute of retries.
      std::fprintf(stderr, "call_counter: cannot count the call in %s\n",
                   VxSysDat1_Dat.SysDat1_Dat.FileName);
      return 1;
    }
  }
  std::printf("CallsToday %d\n", callsToday);
  return 0;
}
