// Throwaway accounts for tests that need other users than the one running them.
#ifndef VXTEST_ACCOUNTS_H_
#define VXTEST_ACCOUNTS_H_

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vxtest {

// Throwaway accounts: groups and users made with groupadd and useradd, removed when it ends.
class Accounts {
 public:
  ~Accounts() {
    for (const std::string& user : users_) Run("userdel " + user);
    for (const std::string& group : groups_) Run("groupdel " + group);
  }
  // Why the machine cannot give them; empty when it can.
  static std::string Unavailable() {
    if (geteuid() != 0) return "making users takes the superuser";
    if (access("/usr/sbin/useradd", X_OK) != 0 || access("/usr/sbin/groupadd", X_OK) != 0) {
      return "useradd and groupadd are not installed";
    }
    return "";
  }
  // A new group; its id, or -1.
  gid_t Group(const std::string& stem) {
    const std::string name = Name(stem);
    if (!Run("groupadd " + name)) return static_cast<gid_t>(-1);
    groups_.push_back(name);
    const struct group* found = getgrnam(name.c_str());
    return found ? found->gr_gid : static_cast<gid_t>(-1);
  }
  // A new user whose primary group is `group`; its id, or -1.
  uid_t User(const std::string& stem, gid_t group) {
    const std::string name = Name(stem);
    if (!Run("useradd -M -N -s /usr/sbin/nologin -g " + std::to_string(group) + " " + name)) {
      return static_cast<uid_t>(-1);
    }
    users_.push_back(name);
    const struct passwd* found = getpwnam(name.c_str());
    return found ? found->pw_uid : static_cast<uid_t>(-1);
  }

 private:
  static std::string Name(const std::string& stem) {
    return "vxt" + stem + std::to_string(getpid());
  }
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::vector<std::string> users_, groups_;
};

}  // namespace vxtest

#endif  // VXTEST_ACCOUNTS_H_
