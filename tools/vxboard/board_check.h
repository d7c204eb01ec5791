// vxboard check and repair on the library's examination (vxapi/check.h): the findings only a
// program outside the library can make, and how the commands show the findings to a sysop.
#ifndef VXBOARD_BOARD_CHECK_H_
#define VXBOARD_BOARD_CHECK_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <vxapi.h>

namespace vxboard {

using vx::Examination;
using vx::Finding;
using vx::Mend;

// The options vxboard examines a board with: its own command names in the advice, and the
// findings of where the board lives (--smb-conf) and of the programs that do not lock.
vx::ExamineOptions ExamineOptionsFor(bool probeLocking);

// The examination of the board of node `node`, with those options.
Examination Examine(const char* node, bool probeLocking = true);

// The command line that mends what repair can mend on node `node`.
std::string RepairCommandLine(const char* node);

// A finding as one line, its file named by its whole host path (for a reader that sees it on its
// own, such as serve's JSON).
std::string WholeLine(const Finding& finding);

// How check and repair print findings for a sysop: the board's directory once, as a heading,
// every file named below it, each line under 100 characters where the path allows (a long one
// goes on in lines indented by two spaces), and many findings of one kind in one file told as one
// line unless every one is asked for.
class FindingPrinter {
 public:
  FindingPrinter(std::string board, bool verbose) : board_(std::move(board)), verbose_(verbose) {}
  // "board: DIR" on standard output.
  void Heading() const;
  // Each finding of `findings`, its first line led by `lead(finding)` ("problem: ").
  void Print(const std::vector<Finding>& findings,
             const std::function<std::string(const Finding&)>& lead);
  // How many findings were told as groups rather than one by one.
  int Grouped() const { return grouped_; }
  // The file of a finding as shown: below the board's directory, escaped.
  std::string Named(const std::string& hostPath) const;

 private:
  void Line(const std::string& lead, const std::string& file, const std::string& text) const;

  std::string board_;
  bool verbose_;
  int grouped_ = 0;
};

// `text` cut at spaces into lines of fewer than `width` characters, the first led by `lead`, the
// others by two spaces; a word longer than a line stays whole.
std::vector<std::string> Wrapped(const std::string& lead, const std::string& text,
                                 size_t width = 99);

}  // namespace vxboard

#endif  // VXBOARD_BOARD_CHECK_H_
