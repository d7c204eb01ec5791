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

#include <vxapi.h>

#include "messages.h"
#include "vxboard.h"

namespace vxboard {
namespace {

// Node numbers and header record numbers are 16 bits wide: no lookup of the board's reaches a
// record beyond this one, and a damaged or sparse file may claim millions.
constexpr LONG kMostRecords = vx::limits::kMostHeaders;

// The path of a file under node 1's main directory, or false (said on standard error) when it is
// missing or too long for the board's paths.
bool ExistingFile(const char* name, std::string* path) {
  *path = Node1Path(name);
  if (path->size() > VX_MAX_PATH) {
    vxtools::Complain(vxtools::ShownPath(*path),
                      "longer than " + std::to_string(VX_MAX_PATH) + " characters");
    return false;
  }
  const vx::PathReport report = vx::DescribePath(path->c_str());
  if (!report.exists) {
    vxtools::Complain(report.hostPath, report.problem);
    return false;
  }
  return true;
}

// The number of nodes SYSDAT1.DAT counts, or 0 when it cannot be read or counts none.
LONG CountedNodes() {
  if (!VxSysDat1_Dat.SysDat1_Dat.OpenReadOnly(Node1Path("SYSDAT1.DAT").c_str())) return 0;
  const bool read = VxSysDat1_Dat.Read();
  VxSysDat1_Dat.Close();
  return read && VxSysDat1_Dat.TotalNodes() > 0 ? VxSysDat1_Dat.TotalNodes() : 0;
}

bool ParseArea(const char* text, SHORT* area) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // Areas are numbered from 1; M0000.HDR and below belong to no area.
  if (end == text || *end != '\0' || errno != 0 || value < 1 || value > SHRT_MAX) {
    return false;
  }
  *area = static_cast<SHORT>(value);
  return true;
}

}  // namespace

int HeadersCommand(int argc, char** argv) {
  SHORT area = 0;
  if (argc != 2 || !ParseArea(argv[1], &area)) {
    std::fputs("Usage: vxboard headers NODEDIR AREA (AREA a message area number, from 1)\n",
               stderr);
    return kUsage;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  char name[32];
  VxMnnnnFileName(name, sizeof name, area, "HDR");
  std::string path;
  if (!ExistingFile(name, &path) || !OpenExisting(VxMnnnn_Hdr, path)) return kFailed;

  const LONG count = VxMnnnn_Hdr.Length();
  const LONG shown = count > kMostRecords ? kMostRecords : count;
  Table table({"Record", "Number", "From", "To", "Subject", "DateAndTime"});
  for (LONG r = 1; r <= shown; ++r) {
    if (!VxMnnnn_Hdr.Read(r)) {
      ComplainCannotRead(path, r, sizeof(MHDRDATA));
      VxMnnnn_Hdr.Close();
      return kFailed;
    }
    const MHDRDATA& h = VxMnnnn_Hdr.Data;
    table.Add({std::to_string(r), std::to_string(h.Number), Field(h.From), Field(h.To),
               Field(h.Subject), Field(h.DateAndTime)});
  }
  VxMnnnn_Hdr.Close();
  std::printf("%s: %ld header%s\n", vxtools::Shown(path).c_str(), static_cast<long>(count),
              count == 1 ? "" : "s");
  if (shown < count) {
    std::printf(
        "(listing the first %ld: header record numbers are 16 bits wide, so the board's "
        "lookups never reach the others)\n",
        static_cast<long>(shown));
  }
  table.Print(stdout, gOptions.aligned);
  return kOk;
}

int WhosonCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard whoson NODEDIR\n", stderr);
    return kUsage;
  }
  if (!UseExistingBoard(argv[0])) return kFailed;
  Table table({"Node", "Name", "ChatStatus", "NodeChattingWith", "Waiting", "Characters"});
  // The nodes make the who's-on file as they first start: a board just set up has none yet, and
  // nobody is on.
  std::string path = Node1Path("MWORK\\WHOSON.DAT");
  if (NameAbsent(path) && path.size() <= VX_MAX_PATH &&
      vx::DescribePath(Node1Path("MWORK").c_str()).directory) {
    std::printf("%s: 0 nodes (no such file yet: no node has started)\n",
                vxtools::Shown(path).c_str());
    table.Print(stdout, gOptions.aligned);
    return kOk;
  }
  if (!ExistingFile("MWORK\\WHOSON.DAT", &path) || !OpenExisting(VxWhoson_Dat, path)) {
    return kFailed;
  }

  // Record n belongs to node n: no more records count than the board has nodes.
  const LONG records = VxWhoson_Dat.Length();
  const LONG nodes = CountedNodes();
  LONG shown = records;
  std::string why;
  if (nodes > 0 && shown > nodes) {
    shown = nodes;
    why = "SYSDAT1.DAT counts " + std::to_string(nodes) + " node" + (nodes == 1 ? "" : "s");
  } else if (shown > kMostRecords) {
    shown = kMostRecords;
    why = "node numbers are 16 bits wide";
  }
  for (LONG node = 1; node <= shown; ++node) {
    // The record is read, not taken from: the characters stay for the node they wait for.
    if (!VxWhoson_Dat.Read(node)) {
      ComplainCannotRead(path, node, sizeof(WHOSONDATA));
      VxWhoson_Dat.Close();
      return kFailed;
    }
    const WHOSONDATA& w = VxWhoson_Dat.Data;
    std::vector<std::string> row = {std::to_string(node), Field(w.Name),
                                    std::to_string(w.ChatStatus),
                                    std::to_string(w.NodeChattingWith)};
    constexpr int kRing = sizeof w.ChatBuffer;
    if (!VxChatRingIntact(w)) {
      // The library reads such a ring as empty and starts it afresh with the next character.
      row.push_back("damaged (Head " + std::to_string(w.Head) + ", Tail " + std::to_string(w.Tail) +
                    ")");
      row.push_back("");
    } else {
      const int waiting = (w.Head - w.Tail + kRing) % kRing;
      char characters[kRing];
      for (int i = 0; i < waiting; ++i) characters[i] = w.ChatBuffer[(w.Tail + i) % kRing];
      row.push_back(std::to_string(waiting));
      row.push_back("\"" + Printable(characters, waiting, true) + "\"");
    }
    table.Add(row);
  }
  VxWhoson_Dat.Close();
  std::printf("%s: %ld node%s\n", vxtools::Shown(path).c_str(), static_cast<long>(records),
              records == 1 ? "" : "s");
  if (shown < records) {
    std::printf("(showing nodes 1 to %ld: %s)\n", static_cast<long>(shown), why.c_str());
  }
  table.Print(stdout, gOptions.aligned);
  return kOk;
}

}  // namespace vxboard
