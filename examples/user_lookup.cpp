// user_lookup: a door that finds a user by name or alias and shows the messages waiting for them.
//
//   user_lookup NODEDIR NAME
//
// Starts the node whose main directory is NODEDIR, looks NAME up in the name index and then the
// alias index (letter case does not matter), and prints the user's record with the number of
// messages waiting in each message area. Exit code 0 when the user was found, 1 when not (or the
// node cannot be started), 2 for wrong arguments.
#include <vxapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Prints a text field, which a damaged file may have left without its NUL.
void PrintField(const char* label, const char* field, size_t size) {
  std::printf("%s: %.*s\n", label, static_cast<int>(strnlen(field, size)), field);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: user_lookup NODEDIR NAME\n", stderr);
    return 2;
  }
  if (!VxStartNode(argv[1])) {
    std::fprintf(stderr, "user_lookup: cannot start the node at %s: %s\n", argv[1],
                 std::strerror(errno));
    return 1;
  }

  // VxInitialize has opened USERS.DAT, USERS.SPM and both indexes; they stay open until exit.
  const SHORT found = VxSearchIndices(argv[2]);
  if (found == -1) {
    std::printf("%s: no user has this name or alias\n", argv[2]);
    return 1;
  }
  // Record numbers are 16 bits wide: read the value as unsigned.
  const LONG user = static_cast<USHORT>(found);
  if (!VxUsers_Dat.Read(user)) {
    std::fprintf(stderr, "user_lookup: the index names user record %ld, which cannot be read\n",
                 static_cast<long>(user));
    return 1;
  }
  const USERSDATA& record = VxUsers_Dat.Data;
  std::printf("User record: %ld\n", static_cast<long>(user));
  PrintField("Name", record.Name, sizeof record.Name);
  PrintField("Alias", record.Alias, sizeof record.Alias);
  std::printf("Calls: %d\n", record.NumberOfCalls);
  std::printf("Messages posted: %ld\n", static_cast<long>(record.NumberOfMessagesPosted));

  // USERS.SPM holds one record per user and message area: user u's record for area a is record
  // VxNumberOfMessageAreas * (u - 1) + a. One past the end of the file holds nothing yet.
  long total = 0;
  VxMconf_Dat.Open();
  for (int area = 1; area <= VxNumberOfMessageAreas; ++area) {
    const LONG spm = static_cast<LONG>(VxNumberOfMessageAreas) * (user - 1) + area;
    if (!VxUsers_Spm.Read(spm) || VxUsers_Spm.Data.WaitingMessageCounter <= 0) continue;
    const SHORT waiting = VxUsers_Spm.Data.WaitingMessageCounter;
    total += waiting;
    if (VxMconf_Dat.Read(area)) {
      const MCONFDATA& conference = VxMconf_Dat.Data;
      std::printf("Waiting in area %d (%.*s): %d\n", area,
                  static_cast<int>(strnlen(conference.Name, sizeof conference.Name)),
                  conference.Name, waiting);
    } else {
      std::printf("Waiting in area %d: %d\n", area, waiting);
    }
  }
  VxMconf_Dat.Close();
  std::printf("Waiting in all: %ld\n", total);
  return 0;
}
