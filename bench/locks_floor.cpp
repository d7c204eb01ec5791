// The floor of 'vxboard locks': the same walk with nothing else. Reads /proc/locks, looks at every
// descriptor of every process for the files given, and for each one open on them reads its
// fdinfo (its locks) and the process's command line; prints how many such descriptors it found.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

namespace {

size_t Slurp(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[8192];
  size_t total = 0;
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(got);
  close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::pair<dev_t, ino_t>> files;
  for (int i = 1; i < argc; ++i) {
    struct stat status;
    if (stat(argv[i], &status) == 0) files.insert({status.st_dev, status.st_ino});
  }
  Slurp("/proc/locks");
  DIR* proc = opendir("/proc");
  if (!proc) return 1;
  long found = 0;
  while (dirent* process = readdir(proc)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + process->d_name + "/fd";
    DIR* descriptors = opendir(fds.c_str());
    if (!descriptors) continue;
    bool named = false;
    while (dirent* fd = readdir(descriptors)) {
      if (fd->d_name[0] == '.') continue;
      struct stat status;
      if (stat((fds + "/" + fd->d_name).c_str(), &status) != 0) continue;
      if (!files.count({status.st_dev, status.st_ino})) continue;
      Slurp(std::string("/proc/") + process->d_name + "/fdinfo/" + fd->d_name);
      ++found;
      named = true;
    }
    closedir(descriptors);
    if (named) Slurp(std::string("/proc/") + process->d_name + "/cmdline");
  }
  closedir(proc);
  std::printf("%ld\n", found);
  return 0;
}
