// The floor of 'vxboard locks': the same walk with nothing else. Reads /proc/locks, looks at every
// descriptor of every process for the files given, and for each one open on them reads its
// fdinfo (its locks), the process's status (its user) and command line; prints what 'vxboard locks
// NODEDIR --tabs' prints for such opens when none of them holds a lock (the benchmark's case), and
// fails on a lock, which it does not describe.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string Slurp(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(fd);
  return text;
}

std::string UserOf(const std::string& status) {
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return "?";
  const uid_t uid = static_cast<uid_t>(std::strtoul(status.c_str() + at + 5, nullptr, 10));
  const passwd* entry = getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<dev_t, ino_t>> files;
  for (int i = 1; i < argc; ++i) {
    struct stat status;
    files.push_back(stat(argv[i], &status) == 0 ? std::pair{status.st_dev, status.st_ino}
                                                : std::pair{dev_t{}, ino_t{}});
  }
  const std::set<std::pair<dev_t, ino_t>> wanted(files.begin(), files.end());
  Slurp("/proc/locks");
  DIR* proc = opendir("/proc");
  if (!proc) return 1;
  const long own = getpid();
  // file given, pid, fd: the order of the rows.
  std::vector<std::pair<std::pair<size_t, long>, std::string>> rows;
  bool locked = false;
  while (dirent* process = readdir(proc)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    const long pid = std::strtol(process->d_name, nullptr, 10);
    if (pid == own) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    const std::string fds = base + "/fd";
    DIR* descriptors = opendir(fds.c_str());
    if (!descriptors) continue;
    std::vector<size_t> opened;
    while (dirent* fd = readdir(descriptors)) {
      if (fd->d_name[0] == '.') continue;
      struct stat status;
      if (stat((fds + "/" + fd->d_name).c_str(), &status) != 0) continue;
      if (!wanted.count({status.st_dev, status.st_ino})) continue;
      const std::string info = Slurp(base + "/fdinfo/" + fd->d_name);
      locked = locked || info.find("\nlock:") != std::string::npos;
      const size_t file =
          std::find(files.begin(), files.end(), std::pair{status.st_dev, status.st_ino}) -
          files.begin();
      opened.push_back(file);
    }
    closedir(descriptors);
    if (opened.empty()) continue;
    const std::string user = UserOf(Slurp(base + "/status"));
    std::string command = Slurp(base + "/cmdline");
    while (!command.empty() && command.back() == '\0') command.pop_back();
    std::replace(command.begin(), command.end(), '\0', ' ');
    for (const size_t file : opened) {
      rows.push_back({{file, pid},
                      std::string(argv[file + 1]) + "\topen\t\tdeny none\t" + std::to_string(pid) +
                          "\t" + user + "\t" + command + "\n"});
    }
  }
  closedir(proc);
  if (locked) return 1;
  std::sort(rows.begin(), rows.end());
  std::string out = "FILE\tRECORD\tNAME\tLOCK\tPID\tUSER\tHELD BY\n";
  for (const auto& row : rows) out += row.second;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
