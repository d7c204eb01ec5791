// Where a board lives: the file systems under its directories, their mount options, and the Samba
// shares that serve them. The library's locks exclude DOS nodes only where every program reaches
// the files through locks that the others see; these checks find the settings that break that.
#ifndef VXBOARD_PLACEMENT_H_
#define VXBOARD_PLACEMENT_H_

#include <string>
#include <vector>

// One line of the report: what was found and, for a problem, what to change.
struct PlacementFinding {
  bool problem;      // false for a plain statement (the file system type, a share that is safe)
  std::string text;  // what, and what to do
};

// Looks at each board directory (host paths): its file system type (network file systems named)
// and the mount options that break locking or coherence, from /proc/self/mountinfo; and, where
// Samba is installed, every share whose path holds one of the directories, with each unsafe
// setting, as `testparm` reads the configuration `smbConf` ("" = the machine's own).
std::vector<PlacementFinding> CheckPlacement(const std::vector<std::string>& hostDirectories,
                                             const std::string& smbConf);

// The two halves of CheckPlacement. CheckMounts takes the text of a mountinfo file, so that any
// mount table can be given to it.
std::vector<PlacementFinding> CheckMounts(const std::vector<std::string>& hostDirectories,
                                          const std::string& mountInfo);
std::vector<PlacementFinding> CheckShares(const std::vector<std::string>& hostDirectories,
                                          const std::string& smbConf);

// The network file systems under the board directories `hostDirectories`, one line for each mount
// ("DIR is on the network file system NFSv4 (nfs4 from srv:/bbs)", DIR the first directory on
// it), from this machine's mount table or from the text of a mountinfo file.
std::vector<std::string> NetworkMounts(const std::vector<std::string>& hostDirectories);
std::vector<std::string> NetworkMounts(const std::vector<std::string>& hostDirectories,
                                       const std::string& mountInfo);

// Whether a share of `smbConf`'s configuration ("" = the machine's own) may serve one of the
// directories: its path covers one, or differs from user to user; true as well where testparm
// cannot read the configuration, since what cannot be read may serve the board. False where no
// share covers any of them, or where Samba's tools are not installed.
bool SharesMayCover(const std::vector<std::string>& hostDirectories, const std::string& smbConf);

#endif  // VXBOARD_PLACEMENT_H_
