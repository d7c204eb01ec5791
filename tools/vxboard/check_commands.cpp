// vxboard check: the board's health report, for a sysop to run before trusting the board to Linux
// programs, on the library's examination (vxapi/check.h). It only reads the data files (opened for
// reading only) and creates nothing. What it finds is what vxboard repair mends, where the board's
// own data can mend it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <vxapi.h>

#include "board_check.h"
#include "holders.h"
#include "messages.h"
#include "placement.h"
#include "vxboard.h"

namespace vxboard {
namespace {

// Findings of one kind in one file from this many on are told as one line.
constexpr size_t kGroupFrom = 4;

// 1234567 as "1,234,567".
std::string Counted(size_t count) {
  std::string digits = std::to_string(count);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The line that tells `count` findings like `first` at once.
std::string GroupText(const Finding& first, size_t count) {
  const std::string many = Counted(count);
  const bool rebuilt = first.mend == Mend::kRebuildIndex;
  const std::string damaged = "the index is damaged; run vxboard repair";
  switch (first.kind) {
    case vx::FindingKind::kUnindexedUser:
      return many + " users not found by it: " + (rebuilt ? damaged : first.advice);
    case vx::FindingKind::kIndexEntry:
      return many + " entries no lookup finds or that name another user: " + damaged;
    case vx::FindingKind::kSharedName:
      return many +
             " users share a name or an alias with an earlier one: rename or remove "
             "them (a sysop's choice)";
    default:
      return many + " findings like this one: " + vx::FindingLine(first);
  }
}

// The kinds that come in numbers from one damaged file: every other finding is told on its own.
bool Groups(vx::FindingKind kind) {
  return kind == vx::FindingKind::kUnindexedUser || kind == vx::FindingKind::kIndexEntry ||
         kind == vx::FindingKind::kSharedName;
}

using GroupKey = std::tuple<vx::FindingKind, std::string, Mend, bool>;

GroupKey KeyOf(const Finding& finding) {
  return {finding.kind, finding.file, finding.mend, finding.problem};
}

// A board directory's findings of its files, or of the board as a whole (`file` empty).
std::vector<Finding> AsFindings(vx::FindingKind kind, bool problem, const std::string& text) {
  Finding finding;
  finding.kind = kind;
  finding.problem = problem;
  finding.text = text;
  return {finding};
}

// A node whose SYSDAT2.DAT could not be read: said, and check's exit code.
int NotExamined(const char* node, const Examination& examination) {
  const Finding& why = examination.findings.front();
  if (examination.busy || why.mend != Mend::kNone) {
    FindingPrinter printer(examination.board, false);
    printer.Heading();
    printer.Print(examination.findings, [](const Finding&) { return "problem: "; });
    if (why.mend != Mend::kNone) {
      std::printf("run '%s' to mend it\n", vxtools::Escaped(RepairCommandLine(node)).c_str());
    }
    return examination.busy ? kBusy : kFailed;
  }
  // The command's own words for why the configuration cannot be used, on standard error.
  if (LoadNodeDirectories(node)) {
    vxtools::Say(
        "the node's configuration could be read only at a second attempt: run the "
        "check again");
    return kBusy;
  }
  std::printf("problem: the node's configuration cannot be read (see above)\n");
  return kFailed;
}

}  // namespace

vx::ExamineOptions ExamineOptionsFor(bool probeLocking) {
  vx::ExamineOptions options;
  options.probeLocking = probeLocking;
  options.force = gOptions.force;
  options.placement = [](const std::vector<std::string>& hosts) {
    std::vector<Finding> findings;
    for (const PlacementFinding& found : CheckPlacement(hosts, gOptions.smbConf)) {
      Finding finding = AsFindings(vx::FindingKind::kPlacement, found.problem, found.text)[0];
      // "DIR: what" is about that directory, named as every finding's file is.
      for (const std::string& host : hosts) {
        if (found.text.compare(0, host.size() + 2, host + ": ") != 0) continue;
        finding.file = host;
        finding.text = found.text.substr(host.size() + 2);
      }
      findings.push_back(finding);
    }
    return findings;
  };
  options.openers = [](const std::string& node, const std::string& node1) {
    std::vector<Finding> findings;
    for (const OpenerFinding& found : NonLockingOpeners(BoardFiles(node, node1))) {
      findings.push_back(AsFindings(vx::FindingKind::kOpener, found.problem, found.text)[0]);
    }
    return findings;
  };
  return options;
}

Examination Examine(const char* node, bool probeLocking) {
  return vx::ExamineBoard(node, ExamineOptionsFor(probeLocking));
}

std::string RepairCommandLine(const char* node) {
  return std::string("vxboard repair ") + node;
}

std::string WholeLine(const Finding& finding) {
  const std::string file = finding.file.empty() ? "" : vxtools::ShownPath(finding.file) + ": ";
  return file + vx::FindingLine(finding);
}

std::vector<std::string> Wrapped(const std::string& lead, const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string line = lead;
  size_t at = 0;
  bool first = true;  // no word on the line yet
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    if (!first && line.size() + 1 + word.size() >= width) {
      lines.push_back(line);
      line = "  ";
      first = true;
    }
    line += (first ? "" : " ") + word;
    first = false;
  }
  lines.push_back(line);
  return lines;
}

std::string FindingPrinter::Named(const std::string& hostPath) const {
  const std::string& board = board_;
  std::string shown = hostPath;
  if (board == "/" && hostPath.size() > 1) {
    shown = hostPath.substr(1);
  } else if (hostPath == board) {
    shown = ".";
  } else if (hostPath.size() > board.size() + 1 && hostPath.compare(0, board.size(), board) == 0 &&
             hostPath[board.size()] == '/') {
    shown = hostPath.substr(board.size() + 1);
  }
  return vxtools::Escaped(shown);
}

void FindingPrinter::Heading() const {
  std::printf("board: %s\n", vxtools::Escaped(board_).c_str());
}

void FindingPrinter::Line(const std::string& lead, const std::string& file,
                          const std::string& text) const {
  // The board's directory is the heading's: a finding about it names no file.
  const std::string named = file.empty() || file == board_ ? "" : Named(file) + ": ";
  for (const std::string& line : Wrapped(lead, named + vxtools::Escaped(text))) {
    std::printf("%s\n", line.c_str());
  }
}

void FindingPrinter::Print(const std::vector<Finding>& findings,
                           const std::function<std::string(const Finding&)>& lead) {
  std::map<GroupKey, size_t> counts;
  for (const Finding& finding : findings) ++counts[KeyOf(finding)];
  std::map<GroupKey, bool> told;
  for (const Finding& finding : findings) {
    const GroupKey key = KeyOf(finding);
    const size_t count = counts[key];
    if (verbose_ || count < kGroupFrom || !Groups(finding.kind)) {
      Line(lead(finding), finding.file, vx::FindingLine(finding));
      continue;
    }
    if (told[key]) continue;
    told[key] = true;
    grouped_ += static_cast<int>(count);
    Line(lead(finding), finding.file, GroupText(finding, count));
  }
}

int CheckCommand(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("Usage: vxboard check NODEDIR [--smb-conf FILE] [--verbose]\n", stderr);
    return kUsage;
  }
  const char* node = argv[0];
  const Examination examination = Examine(node);
  if (!examination.loaded) return NotExamined(node, examination);
  FindingPrinter printer(examination.board, gOptions.verbose);
  printer.Heading();
  printer.Print(examination.findings,
                [](const Finding& finding) { return finding.problem ? "problem: " : "note: "; });
  if (examination.waits > 0) {
    std::printf(
        "note: other programs held records the check had to read: it waited %.1f s in all (%d "
        "refusals)%s\n",
        static_cast<double>(examination.waitedMs) / 1000.0, examination.waits,
        examination.busy ? ", and what it could not read is said to be locked above" : "");
  }
  if (printer.Grouped() > 0) {
    std::printf("note: %s findings are told in groups above; --verbose tells each\n",
                Counted(static_cast<size_t>(printer.Grouped())).c_str());
  }
  const int problems = examination.Problems();
  if (problems == 0) {
    std::printf("no problems found\n");
    return kOk;
  }
  const auto mendable =
      std::count_if(examination.findings.begin(), examination.findings.end(),
                    [](const Finding& f) { return f.problem && f.mend != Mend::kNone; });
  std::printf("%s problem%s found\n", Counted(static_cast<size_t>(problems)).c_str(),
              problems == 1 ? "" : "s");
  if (mendable > 0) {
    std::printf("run '%s' to mend %s of them\n", vxtools::Escaped(RepairCommandLine(node)).c_str(),
                Counted(static_cast<size_t>(mendable)).c_str());
  }
  return examination.busy ? kBusy : kFailed;
}

}  // namespace vxboard
