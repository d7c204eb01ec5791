// vxboard headers and vxboard whoson: an area's message headers, and who is on each node.
//
// Both only read: a header file or the who's-on file that is missing is reported, never created,
// and the chat rings are looked at without taking a character out of them.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vxapi.h"
#include "vxboard.h"

namespace vxboard {
namespace {

// Bytes as printable text: a damaged or foreign file may hold control characters or bytes beyond
// ASCII, which would upset a terminal or break the columns. Inside quotes a quote is escaped too.
std::string Printable(const unsigned char* bytes, size_t count, bool quoted = false) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char c = bytes[i];
    if (c == '\\' || (quoted && c == '"')) {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// A text field, up to its NUL or its end when a damaged file did not end it.
template <size_t N>
std::string Field(const char (&field)[N]) {
  return Printable(reinterpret_cast<const unsigned char*>(field), strnlen(field, N));
}

// The path of a file under node 1's main directory, or false (said on standard error) when it is
// missing or too long for the board's paths. Checked first, because the library's open would
// create a missing file.
bool ExistingFile(const char* name, std::string* path) {
  *path = PathIn(VxNode1sMainDirectory, name);
  if (path->size() > VX_MAX_PATH) {
    std::fprintf(stderr, "vxboard: %s is longer than %zu characters\n", path->c_str(), VX_MAX_PATH);
    return false;
  }
  if (!VxFileExist(path->c_str())) {
    std::fprintf(stderr, "vxboard: %s is missing\n", path->c_str());
    return false;
  }
  return true;
}

bool ParseArea(const char* text, SHORT* area) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < SHRT_MIN || value > SHRT_MAX) {
    return false;
  }
  *area = static_cast<SHORT>(value);
  return true;
}

}  // namespace

int HeadersCommand(int argc, char** argv) {
  SHORT area = 0;
  if (argc != 2 || !ParseArea(argv[1], &area)) {
    std::fputs("Usage: vxboard headers NODEDIR AREA (AREA a message area number)\n", stderr);
    return kUsage;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  char name[32];
  VxMnnnnFileName(name, sizeof name, area, "HDR");
  std::string path;
  if (!ExistingFile(name, &path)) return kFailed;

  VxMnnnn_Hdr.Open(area);
  const LONG count = VxMnnnn_Hdr.Length();
  std::printf("%s: %ld header%s\n", path.c_str(), static_cast<long>(count), count == 1 ? "" : "s");
  std::printf("Record\tNumber\tFrom\tTo\tSubject\tDateAndTime\n");
  for (LONG r = 1; r <= count; ++r) {
    if (!VxMnnnn_Hdr.Read(r)) {
      std::fprintf(stderr, "vxboard: cannot read record %ld of %s\n", static_cast<long>(r),
                   path.c_str());
      VxMnnnn_Hdr.Close();
      return kFailed;
    }
    const MHDRDATA& h = VxMnnnn_Hdr.Data;
    std::printf("%ld\t%ld\t%s\t%s\t%s\t%s\n", static_cast<long>(r), static_cast<long>(h.Number),
                Field(h.From).c_str(), Field(h.To).c_str(), Field(h.Subject).c_str(),
                Field(h.DateAndTime).c_str());
  }
  VxMnnnn_Hdr.Close();
  return kOk;
}

int WhosonCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard whoson NODEDIR\n", stderr);
    return kUsage;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  std::string path;
  if (!ExistingFile("MWORK\\WHOSON.DAT", &path)) return kFailed;

  VxWhoson_Dat.Open();
  const LONG count = VxWhoson_Dat.Length();
  std::printf("%s: %ld node%s\n", path.c_str(), static_cast<long>(count), count == 1 ? "" : "s");
  std::printf("Node\tName\tChatStatus\tNodeChattingWith\tWaiting\tCharacters\n");
  for (LONG node = 1; node <= count; ++node) {
    // The record is read, not taken from: the characters stay for the node they wait for.
    if (!VxWhoson_Dat.Read(node)) {
      std::fprintf(stderr, "vxboard: cannot read record %ld of %s\n", static_cast<long>(node),
                   path.c_str());
      VxWhoson_Dat.Close();
      return kFailed;
    }
    const WHOSONDATA& w = VxWhoson_Dat.Data;
    std::printf("%ld\t%s\t%d\t%d\t", static_cast<long>(node), Field(w.Name).c_str(), w.ChatStatus,
                w.NodeChattingWith);
    constexpr int kRing = sizeof w.ChatBuffer;
    if (!VxChatRingIntact(w)) {
      // The library reads such a ring as empty and starts it afresh with the next character.
      std::printf("damaged (Head %d, Tail %d)\t\n", w.Head, w.Tail);
      continue;
    }
    const int waiting = (w.Head - w.Tail + kRing) % kRing;
    unsigned char characters[kRing];
    for (int i = 0; i < waiting; ++i) characters[i] = w.ChatBuffer[(w.Tail + i) % kRing];
    std::printf("%d\t\"%s\"\n", waiting, Printable(characters, waiting, true).c_str());
  }
  VxWhoson_Dat.Close();
  return kOk;
}

}  // namespace vxboard
