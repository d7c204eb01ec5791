// Board directories held open, inside the platform layer.
//
// A board path is resolved once, component by component, from directories the process holds
// open, and every later open, creation or removal in such a directory is made relative to its
// descriptor: a rename or swap of a directory above it, or of the directory itself, cannot
// redirect them. See dospath.cpp.
#ifndef VX_PLATFORM_HELD_H_
#define VX_PLATFORM_HELD_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vx::platform {

// Where a DOS-form path leads: a directory the process holds and a name in it.
struct Located {
  Located() = default;
  Located(const Located&) = delete;
  Located& operator=(const Located&) = delete;
  ~Located();
  // The held directory; not to be closed by the caller. It stays open while fewer than 64 other
  // directories are held after it: use it at once, not after further resolutions.
  int directory = -1;
  std::string name;    // the entry: as found, or as written when nothing matches
  std::string host;    // the host path of the entry, for messages and looks by path
  bool owned = false;  // `directory` belongs to this object (a path relative to the working
                       // directory, which is never kept)
};

// How a name is looked for: as the listings held say (or as written outside the board), or again,
// after an open found nothing there: held directories removed since are forgotten and walked to
// anew, the last directory is listed again, and outside the board the name is searched for
// ignoring case.
enum class Look { kAsKnown, kAgain };

// Resolves `path` as ResolvePath does, to its directory and last name. A path of no components
// (a drive's directory, "/") is located as "." in itself. kMissing when a directory on the way is
// missing (the last name may be); kDenied for a refused link or two names for one DOS name.
Status Locate(const char* path, Look look, Located* located);

// Opens the directory `name` of the held directory `directory` (O_PATH), a symbolic link followed
// only where the link rule allows it and along its target component by component; -1 with errno
// otherwise (EACCES for a refused link, recorded as the last failure). `host` is the directory's
// host path for messages, `*links` the links followed so far.
int OpenDirectoryIn(int directory, const std::string& host, std::string_view name, int* links);
// Follows `path` (a link's text: absolute, or relative to `directory`, which may be AT_FDCWD)
// component by component, each link judged; a descriptor of its own (O_PATH) of the directory
// reached, or -1 with errno.
int WalkFrom(int directory, const std::string& host, std::string_view path, int* links);

// Looks at the entry `name` of `directory` without following it: 1 when it is a symbolic link,
// with its status and its text read from that same link (one renamed in between is never judged
// for another), 0 when it is something else, -1 with errno when it cannot be looked at.
int ReadLinkAt(int directory, const std::string& name, struct stat* link, std::string* text);

// The link rule: a symbolic link (whose lstat is `link`) in the directory whose stat is
// `directory` may be followed when that directory belongs to root, to the user this process
// runs as or to the board's owner, and is either writable by its owner alone or holds a link of
// its owner's or of this user's.
bool MayFollowLink(const struct stat& directory, const struct stat& link);
// The board's owner (the owner of the node directory), trusted by the link rule like root.
void SetBoardOwner(unsigned uid);

}  // namespace vx::platform

#endif  // VX_PLATFORM_HELD_H_
