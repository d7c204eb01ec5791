// What vxboard locks lists, as data for another view of it (the status server): one line per lock
// and open on the board's files, in the board's terms.
#ifndef VXBOARD_LOCK_LISTING_H_
#define VXBOARD_LOCK_LISTING_H_

#include <string>
#include <vector>

namespace vxboard {

struct LockLine {
  std::string file;    // its host path
  std::string record;  // "12", "3-4", "whole file", "open", ...
  std::string name;    // whose record it is, where the file says (a user's name), or ""
  std::string lock;    // "write", "read", "waits for write", "deny none, writing", ...
  std::string pid;     // the holder's process, "?" where the kernel does not say
  std::string user;    // the holder's user
  std::string holder;  // the holder's command line, or the Samba client
  bool open = false;   // an open of the file rather than a lock of its bytes
  bool write = false;
  bool waiting = false;  // a request waiting for the lock, not a lock held
};

struct LockListing {
  std::vector<LockLine> lines;
  std::vector<std::string> warnings;  // what could not be seen, and processes that do not lock
};

// One look at the board of node `node` whose node 1 is `node1` (both as the board names them),
// from one thread at a time.
// Takes no lock and opens no data file through the library, like vxboard locks.
LockListing ListLocks(const std::string& node, const std::string& node1,
                      const std::string& smbConf);

}  // namespace vxboard

#endif  // VXBOARD_LOCK_LISTING_H_
