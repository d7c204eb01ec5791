#include "support/board.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <vector>

#include "datafileset.h"
#include "platform/platform.h"
#include "platform/syscalls.h"
#include "streams.h"
#include "vxapi.h"

namespace vxtest {

int gSleeps = 0;
unsigned gSleptMilliseconds = 0;

namespace {

void CountSleep(unsigned milliseconds) {
  ++gSleeps;
  gSleptMilliseconds += milliseconds;
}

int gRefusedFd = -1;
struct flock gRefused;

int NoteRefusals(int fd, int command, void* argument) {
  int result = vx::platform::RealOs().fcntl(fd, command, argument);
  auto* lock = static_cast<struct flock*>(argument);
  if (result != 0 && command == F_OFD_SETLK && lock->l_type != F_UNLCK) {
    gRefusedFd = fd;
    gRefused = *lock;
  }
  return result;
}

// Waits until the range refused last is free and takes it for the same open, so that the
// library's next attempt, on that open, finds it held already and goes on. (Only waiting until
// it is free is not enough: the other waiters would then take it from each other in turn, and a
// node could still lose all its attempts.)
void WaitUntilFree(unsigned) {
  if (gRefusedFd < 0) {
    usleep(1000);
    return;
  }
  struct flock lock = gRefused;
  while (vx::platform::RealOs().fcntl(gRefusedFd, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
    lock = gRefused;
  }
  gRefusedFd = -1;
}

long long (*gUnhurriedPread)(int, void*, unsigned long long, long long) = nullptr;

long long SlowPread(int fd, void* buffer, unsigned long long count, long long offset) {
  long long got = gUnhurriedPread(fd, buffer, count, offset);
  for (int i = 0; i < 20; ++i) sched_yield();
  return got;
}

// Collects everything written to `fd` until it is closed at the other end.
std::string Drain(int fd) {
  std::string collected;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) collected.append(buffer, got);
  close(fd);
  return collected;
}

// Forks a child whose standard output and error go into a pipe; the child runs `body`, which does
// not return. Waits for the child and gives its exit code, or -1.
int RunWithOutput(const std::function<void()>& body, std::string* output) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[1]);
    body();
  }
  close(pipeFds[1]);
  std::string collected = Drain(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void SlowDownReads() {
  gUnhurriedPread = vx::platform::Os().pread;
  vx::platform::Os().pread = SlowPread;
}

StartingLine::StartingLine(int nodes) : nodes_(nodes) {
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ready_ = shared == MAP_FAILED ? nullptr : new (shared) std::atomic<int>(0);
}

StartingLine::~StartingLine() {
  if (ready_) munmap(ready_, sizeof *ready_);
}

void StartingLine::Wait() {
  ready_->fetch_add(1);
  while (ready_->load() < nodes_) sched_yield();
}

OtherNodesLock::OtherNodesLock(const std::string& path, int64_t start, int64_t length)
    : start_(start), length_(length) {
  EXPECT_EQ(vx::platform::Open(path.c_str(), {}, &file_), vx::platform::Status::kOk);
  EXPECT_TRUE(vx::platform::TryLock(file_, start, length));
}

void OtherNodesLock::Release() {
  if (file_.fd < 0) return;
  vx::platform::Unlock(file_, start_, length_);
  vx::platform::Close(file_.fd);
  file_.fd = -1;
}

void WaitForRefusedLocks() {
  vx::platform::Os().fcntl = NoteRefusals;
  VxSleepRoutine = WaitUntilFree;
}

void CloseEverything() {
  vx::detail::CloseGlobalObjects();
  vx::detail::CloseAllStreams();
}

void BoardTest::SetUp() {
  char pattern[] = "/tmp/vxtest-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root_ = pattern;
  std::filesystem::create_directory(root_ + "/MWORK");
  std::filesystem::create_directory(root_ + "/NWORK");
  std::string directory = root_ + "\\";
  std::strcpy(VxNodesMainDirectory, directory.c_str());
  std::strcpy(VxNode1sMainDirectory, directory.c_str());
  VxNumberOfMessageAreas = 0;
  VxNumberOfFileAreas = 0;
  IsShare = 1;
  gSleeps = 0;
  gSleptMilliseconds = 0;
  VxSleepRoutine = CountSleep;
  VxWaitRoutine = nullptr;  // no notices, unless a test asks for them
  // A wait for a lock where no deadline can be set pauses between its requests; here it asks again
  // at once.
  vx::platform::Os().pause = [](unsigned) {};
}

void BoardTest::TearDown() {
  vx::platform::Os().pause = vx::platform::RealOs().pause;
  CloseEverything();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string BoardTest::HostPath(const std::string& relative) const {
  return root_ + "/" + relative;
}

std::string BoardTest::BoardPath(const std::string& relative) const {
  return root_ + "\\" + relative;
}

void BoardTest::WriteFile(const std::string& relative, const std::string& bytes) const {
  std::ofstream out(HostPath(relative), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string BoardTest::ReadFile(const std::string& relative) const {
  return ReadHostFile(HostPath(relative));
}

bool BoardTest::FileExists(const std::string& relative) const {
  return std::filesystem::exists(HostPath(relative));
}

bool RunChildren(int count, const std::function<bool(int index)>& body) {
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = body(i) && !::testing::Test::HasFailure();
      std::fflush(nullptr);
      _exit(ok ? 0 : 1);  // no exit hooks or test reports of the parent in the child
    }
    if (pid < 0) return false;
    children.push_back(pid);
  }
  bool all = true;
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      all = false;
    }
  }
  return all;
}

int RunInChild(const std::function<int()>& body, std::string* output) {
  return RunWithOutput([&] { std::exit(body()); }, output);
}

namespace {

void Exec(const std::string& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment) {
  for (const std::string& setting : environment) putenv(strdup(setting.c_str()));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// Runs `body` with standard error going to a scratch file of its own, read into `errors`.
int RunApart(const std::function<void()>& body, std::string* output, std::string* errors) {
  char name[] = "/tmp/vxtest-errors-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  int code = RunWithOutput(
      [&] {
        dup2(fd, 2);
        close(fd);
        body();
      },
      output);
  close(fd);
  if (errors) *errors = ReadHostFile(name);
  unlink(name);
  return code;
}

}  // namespace

int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output, const std::vector<std::string>& environment) {
  return RunWithOutput([&] { Exec(program, arguments, environment); }, output);
}

int RunProgramApart(const std::string& program, const std::vector<std::string>& arguments,
                    std::string* output, std::string* errors,
                    const std::vector<std::string>& environment) {
  return RunApart([&] { Exec(program, arguments, environment); }, output, errors);
}

int RunInChildApart(const std::function<int()>& body, std::string* output, std::string* errors) {
  return RunApart([&] { std::exit(body()); }, output, errors);
}

}  // namespace vxtest
