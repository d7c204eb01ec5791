/*
 * Gives tests that span several processes their shared memory, real waits, parked children, piped
 * programs and a lock probe. A contending child calls ContendForReal once, then puts
 * BeginOperation and EndOperation around each operation, and MergeInto sums the processes'
 * figures. HeldChild and its child talk over two pipes: one byte up says whether set-up worked,
 * one byte down lets the child exit. A started program is driven with WriteLine and ReadLine and
 * must end with FinishProgram, which reaps it.
 */
#include "reliability.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace vxrel {

void* MapSharedBytes(size_t bytes) {
  // MAP_SHARED lets the parent see what a child forked later writes; a private mapping would give
  // each process its own copy.
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("mmap");
    // Shared constructs its items in the result without checking it, so a failed mapping must not
    // return.
    std::abort();
  }
  return memory;
}

void UnmapSharedBytes(void* memory, size_t bytes) {
  munmap(memory, bytes);
}

namespace {

long tSleeps = 0;
// Plain counters are enough, since each forked process counts in its own copy.
long tSleepsThisOperation = 0;

void ShortRealSleep(unsigned) {
  ++tSleeps;
  ++tSleepsThisOperation;
  struct timespec wait = {0, 1000000};  // 1 ms
  nanosleep(&wait, nullptr);
}

void Max(std::atomic<long>& into, long value) {
  long seen = into.load();
  // A failed exchange reloads `seen`. Raising 3 to 5 while another process stores 7 makes `seen`
  // 7, and the loop ends with 7 kept.
  while (value > seen && !into.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

void ContendForReal() {
  VxSleepRoutine = ShortRealSleep;
  // A forked child starts with a copy of the parent's counts, so they are cleared here.
  tSleeps = 0;
  tSleepsThisOperation = 0;
}

void BeginOperation() {
  tSleepsThisOperation = 0;
}

void EndOperation(WaitFigures& figures) {
  figures.operations.fetch_add(1, std::memory_order_relaxed);
  figures.sleeps.fetch_add(tSleepsThisOperation, std::memory_order_relaxed);
  Max(figures.longestWait, tSleepsThisOperation);
}

void MergeInto(WaitFigures& total, const WaitFigures& mine) {
  total.operations += mine.operations.load();
  total.sleeps += mine.sleeps.load();
  total.refused += mine.refused.load();
  // The longest wait is a maximum, not a sum: 4 and 9 merge to 9.
  Max(total.longestWait, mine.longestWait.load());
}

// ---- Held children ----

namespace {

int gReadyPipe = -1;    // in a HeldChild: where readiness is reported
int gReleasePipe = -1;  // in a HeldChild: closed or written by the parent to release it

[[noreturn]] void WaitForRelease() {
  char byte;
  while (read(gReleasePipe, &byte, 1) < 0 && errno == EINTR) {
  }
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be written a second time.
  _exit(0);
}

}  // namespace

void SignalReadyAndWait() {
  char ready = 'r';
  if (write(gReadyPipe, &ready, 1) != 1) _exit(2);
  WaitForRelease();
}

HeldChild::HeldChild(const std::function<bool()>& setUp) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(release[1]);
    gReadyPipe = ready[1];
    gReleasePipe = release[0];
    if (!setUp()) {
      char failed = 'f';
      if (write(gReadyPipe, &failed, 1) != 1) _exit(2);
      _exit(1);
    }
    // Does not return, so the child never runs the parent's half below.
    SignalReadyAndWait();
  }
  // With this write end still open here, a child that died before reporting would leave the read
  // below waiting forever instead of at end of file.
  close(ready[1]);
  close(release[0]);
  toChild_ = release[1];
  char answer = 0;
  ssize_t got;
  while ((got = read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  ready_ = got == 1 && answer == 'r';
}

HeldChild::~HeldChild() {
  if (pid_ > 0) Kill();
}

int HeldChild::Release() {
  if (pid_ <= 0) return -1;
  // A byte, not only the close: other children forked meanwhile hold copies of this pipe's end.
  char release = 'x';
  if (write(toChild_, &release, 1) != 1) std::perror("release");
  close(toChild_);
  toChild_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void HeldChild::Kill() {
  if (pid_ <= 0) return;
  // SIGKILL cannot be caught: the child flushes and unlocks nothing itself, and the kernel closes
  // its descriptors.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (toChild_ >= 0) close(toChild_);
  toChild_ = -1;
}

// ---- Programs ----

Program StartProgram(const std::string& path, const std::vector<std::string>& arguments) {
  Program program;
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return program;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 are not close-on-exec, so only descriptors 0 and 1 of these pipes
  // reach the program.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  if (spawned != 0) {
    close(input[1]);
    close(output[0]);
    return program;
  }
  program.pid = pid;
  program.input = input[1];
  program.output = output[0];
  return program;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    // One byte at a time, so that nothing after the LF is taken from the next reader.
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') return line;
    line += c;
  }
}

void WriteLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("write to program");
  }
}

int FinishProgram(Program& program) {
  // End of input comes first, for a program that reads until then; draining its output next keeps
  // it from blocking on a full pipe before waitpid.
  if (program.input >= 0) close(program.input);
  if (program.output >= 0) {
    char rest[256];
    for (;;) {
      ssize_t got = read(program.output, rest, sizeof rest);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    close(program.output);
  }
  program.input = program.output = -1;
  if (program.pid <= 0) return -1;
  int status = 0;
  waitpid(program.pid, &status, 0);
  program.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- Probes and figures ----

std::string LockLeftOn(const std::string& hostPath) {
  int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + hostPath;
  struct flock probe = {};
  probe.l_type = F_WRLCK;  // meets read and write locks alike
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // to the largest offset
  std::string found;
  // The fresh open owns no locks, so locks held through this process's other opens conflict with
  // the probe too. The call only tests and takes nothing.
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    found = "probe failed";
  } else if (probe.l_type != F_UNLCK) {
    std::ostringstream text;
    text << (probe.l_type == F_WRLCK ? "write " : "read ") << probe.l_start << "+" << probe.l_len
         << (probe.l_pid > 0 ? " by process " + std::to_string(probe.l_pid) : "");
    found = text.str();
  }
  close(fd);
  return found;
}

void Report(const std::string& scenario,
            std::initializer_list<std::pair<const char*, long long>> figures) {
  std::ostringstream line;
  line << "[ figures  ] " << scenario << ":";
  for (const auto& [name, value] : figures) {
    line << " " << name << "=" << value;
    ::testing::Test::RecordProperty(name, std::to_string(value));
  }
  std::printf("%s\n", line.str().c_str());
  std::fflush(stdout);
}

int64_t NowMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 5,000,999 ns give 2,005,000; the rest below a microsecond is dropped.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace vxrel
