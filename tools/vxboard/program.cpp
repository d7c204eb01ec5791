// Starting another program: posix_spawn with the program's full path, its standard streams on
// pipes read as they fill.
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

// Finds a program's absolute path and runs it to its end, collecting what it prints. A caller
// passes FindProgram's result as the first argument of RunProgram, because posix_spawn does not
// search PATH. RunProgram blocks until both pipes close, then reaps the child and reduces its wait
// status to one int.
extern char** environ;

namespace vxboard {

int RunProgram(const std::vector<std::string>& arguments, std::string* output,
               std::string* errors) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of the child; the copies adddup2 makes on 1 and 2
  // lack the flag and survive.
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int started = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report end of file and the loop below
  // would not finish.
  close(out[1]);
  close(err[1]);
  if (started == 0) {
    // Both pipes are read as they fill, so a child that writes much to either never blocks.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {output, errors};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          // poll ignores a negative descriptor, so the finished pipe drops out while the other is
          // still read.
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (started != 0) {
    // posix_spawn returns its error number instead of setting errno.
    errno = started;
    return -1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // With PATH unset this is ":/usr/bin:/usr/sbin", whose empty first entry the loop skips, as it
  // does relative ones.
  const std::string directories = std::string(path ? path : "") + ":/usr/bin:/usr/sbin";
  std::istringstream in(directories);
  for (std::string directory; std::getline(in, directory, ':');) {
    const std::string candidate = directory + "/" + name;
    if (!directory.empty() && directory[0] == '/' && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace vxboard
