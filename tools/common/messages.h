// The commands' own messages, in one style for both: "PROGRAM: PATH: REASON" on standard error,
// one line each, PATH as the host path it resolved to (fit to paste into a shell) and REASON the
// system's or ours. The texts the board's programs rely on ("Unable to open: %s" on standard
// output and the like) are the commands' business and stay as they are beside these.
#ifndef VXTOOLS_MESSAGES_H_
#define VXTOOLS_MESSAGES_H_

#include <string>

#include "vxapi.h"

namespace vxtools {

// The name every message starts with; set once, first thing in the command's entry.
void SetProgramName(const char* name);
const char* ProgramName();

// `text` with every byte that is not printable ASCII shown as \xHH, the rule of record texts: the
// messages name files, paths read from board files and processes, any of which another user may
// have named with control bytes (a terminal's escapes, a newline that forges a line).
std::string Escaped(const std::string& text);

// "PROGRAM: TEXT" on standard error, TEXT Escaped.
void Say(const std::string& text);
// "PROGRAM: PATH: REASON" on standard error, PATH shown as ShownPath gives it, both Escaped.
void Complain(const std::string& path, const std::string& reason);
// The same, with the reason found out by looking at the path now: what DescribePath finds wrong
// with it, or else the system's text for `error` (an errno value; 0: "cannot be used"). Only for
// checks that look before they act; a failed call is told by ComplainOfLastFailure.
void ComplainAbout(const std::string& path, int error);

// What the library's last failing call reported (vx::LastFailure), told as "PATH: REASON": the
// host path it names and the system's reason for it, a missing file or directory said in our
// words ("directory MWORK is missing in /srv/bbs/node1"), a path too long with its length and
// the limit. `recordBytes` (0: none) words a record past the end as "holds no whole record of N
// bytes". `fallback` names the file when the library recorded no failure, whose reason is then
// found by looking at it. Call vx::ClearLastFailure before the call whose failure this tells.
struct Told {
  std::string path;    // the host path, absolute
  std::string reason;  // no path in it
};
Told TellLastFailure(const std::string& fallback, size_t recordBytes = 0);
// "PROGRAM: PATH: REASON" on standard error, from TellLastFailure.
void ComplainOfLastFailure(const std::string& fallback, size_t recordBytes = 0);

// A DOS-form or host path as the host path it resolves to, "/" between components; for a path
// with a missing component, the part that exists and then the rest as given.
std::string ShownPath(const std::string& path);
// ShownPath, Escaped: a path as printed. Any user who may write a board directory chooses the
// names in it, and node 1's path comes from a board file.
std::string Shown(const std::string& path);

// What a lock another node holds on `path` covers, as the wait notice tells it: "record 3 is locked
// by another node" where the range is one record of a data file the board knows, "the whole file
// is locked by another node" where it covers the file from its start, else the records or bytes.
std::string WhatIsLocked(const std::string& path, LONG offset, LONG length);

// Points VxWaitRoutine at a routine that says, once per wait, on standard error which file and
// record the command waits for and that it will try for about a minute; and VxErrorRoutine at one
// that says on standard error why the file cannot be opened, and then hands the library's message
// to the handler that was there before (the library's default writes it to standard output and
// ends the process with exit code 1).
void InstallLibraryMessages();

// A command started as root acts on a board only as the board's owner could (VxActAsBoardOwner):
// called with the NODEDIR it was given before it looks at anything there, it takes on the
// identity of the owner of that directory (of the nearest directory above it that is there, for
// one still to be made), saying so once on standard error, or refuses a board of root's that
// others may change, saying why. False when the command must stop. Nothing for other users.
bool ActAsBoardOwner(const std::string& nodeDirectory);

}  // namespace vxtools

#endif  // VXTOOLS_MESSAGES_H_
