// mhcount: the load and hold program of the multi-host test, built against the library as a door
// is.
//
//   mhcount update NODEDIR N        N Updates of record 1 of node 1's SYSDAT1.DAT, each adding 1
//                                   to TotalCalls (SYSDAT1_DAT::Update: record 1 held from the
//                                   read to the write). Prints "done D failed F secs S".
//   mhcount nolock FILE N           the same read-add-write on FILE (a SYSDAT1.DAT) with plain
//                                   pread/pwrite and no lock at all: the control that must lose
//                                   counts when several hosts run it at once.
//   mhcount hold NODEDIR SECONDS    one Update whose change sleeps SECONDS while record 1 is held;
//                                   prints "HOLDING <unix time>" once the hold is taken.
//   mhcount wait NODEDIR MAXSECS     Updates (TotalCalls + 1) until one succeeds, for at most
//                                   MAXSECS seconds (each Update itself tries for about a minute);
//                                   prints "GOT <seconds waited> updates <tries>" or "FAILED ...":
//                                   how long another host's hold kept this one out.
//   mhcount holdpeek NODEDIR SECONDS  as hold, but the change first opens SYSDAT1.DAT a second
//                                   time (another DATAFILE<SYSDAT1DATA>, OpenReadOnly) and closes
//                                   it, printing "REOPENED", then sleeps SECONDS holding record 1.
//   mhcount total NODEDIR           prints "total <TotalCalls>" (read through the library).
//
// Exit code 0 when everything asked for was done, 1 otherwise, 2 for wrong arguments.
#include <vxapi.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool Start(const char* node) {
  if (VxStartNode(node)) return true;
  const vx::Failure& why = vx::LastFailure();
  std::fprintf(stderr, "mhcount: %s: %s\n", why.path.c_str(), vx::FailureReason(why).c_str());
  return false;
}

long Number(const char* text) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < 0) return -1;
  return n;
}

int Update(const char* node, long n) {
  if (!Start(node)) return 1;
  long done = 0, failed = 0;
  const double t0 = Now();
  for (long i = 0; i < n; ++i) {
    const bool ok = VxSysDat1_Dat.Update([](SYSDAT1DATA& r) {
      r.TotalCalls = r.TotalCalls + 1;
      return true;
    });
    ok ? ++done : ++failed;
  }
  std::printf("done %ld failed %ld secs %.3f\n", done, failed, Now() - t0);
  return failed == 0 ? 0 : 1;
}

int NoLock(const char* file, long n) {
  const int fd = open(file, O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "mhcount: %s: %s\n", file, std::strerror(errno));
    return 1;
  }
  const off_t at = offsetof(SYSDAT1DATA, TotalCalls);
  long done = 0, failed = 0;
  const double t0 = Now();
  for (long i = 0; i < n; ++i) {
    int32_t v = 0;
    if (pread(fd, &v, sizeof v, at) != sizeof v) {
      ++failed;
      continue;
    }
    v += 1;
    pwrite(fd, &v, sizeof v, at) == sizeof v ? ++done : ++failed;
  }
  close(fd);
  std::printf("done %ld failed %ld secs %.3f\n", done, failed, Now() - t0);
  return failed == 0 ? 0 : 1;
}

int Hold(const char* node, long seconds, bool peek) {
  if (!Start(node)) return 1;
  const bool ok = VxSysDat1_Dat.Update([seconds, peek](SYSDAT1DATA& r) {
    std::printf("HOLDING %ld\n", static_cast<long>(time(nullptr)));
    std::fflush(stdout);
    if (peek) {
      static DATAFILE<SYSDAT1DATA> second;
      const bool opened = second.OpenReadOnly(VxSysDat1_Dat.SysDat1_Dat.FileName);
      second.Close();
      std::printf("REOPENED %s\n", opened ? "ok" : "failed");
      std::fflush(stdout);
    }
    sleep(static_cast<unsigned>(seconds));
    r.TotalCalls = r.TotalCalls + 1;
    return true;
  });
  std::printf(ok ? "RELEASED\n" : "FAILED\n");
  return ok ? 0 : 1;
}

int Wait(const char* node, long maxSeconds) {
  const double t0 = Now();
  if (!Start(node)) {
    std::printf("FAILED %.3f (start)\n", Now() - t0);
    return 1;
  }
  long tries = 0;
  bool ok = false;
  while (!ok && Now() - t0 < static_cast<double>(maxSeconds)) {
    ++tries;
    ok = VxSysDat1_Dat.Update([](SYSDAT1DATA& r) {
      r.TotalCalls = r.TotalCalls + 1;
      return true;
    });
  }
  std::printf("%s %.3f updates %ld\n", ok ? "GOT" : "FAILED", Now() - t0, tries);
  return ok ? 0 : 1;
}

int Total(const char* node) {
  if (!Start(node)) return 1;
  LONG total = 0;
  const bool ok = VxSysDat1_Dat.Update([&total](SYSDAT1DATA& r) {
    total = r.TotalCalls;
    return false;  // read under the hold, write nothing
  });
  if (!ok) {
    std::fprintf(stderr, "mhcount: record 1 could not be read\n");
    return 1;
  }
  std::printf("total %ld\n", static_cast<long>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 3) {
    const char* verb = argv[1];
    if (argc == 4 && std::strcmp(verb, "update") == 0 && Number(argv[3]) >= 0)
      return Update(argv[2], Number(argv[3]));
    if (argc == 4 && std::strcmp(verb, "nolock") == 0 && Number(argv[3]) >= 0)
      return NoLock(argv[2], Number(argv[3]));
    if (argc == 4 && std::strcmp(verb, "hold") == 0 && Number(argv[3]) >= 0)
      return Hold(argv[2], Number(argv[3]), false);
    if (argc == 4 && std::strcmp(verb, "holdpeek") == 0 && Number(argv[3]) >= 0)
      return Hold(argv[2], Number(argv[3]), true);
    if (argc == 4 && std::strcmp(verb, "wait") == 0 && Number(argv[3]) >= 0)
      return Wait(argv[2], Number(argv[3]));
    if (argc == 3 && std::strcmp(verb, "total") == 0) return Total(argv[2]);
  }
  std::fputs(
      "usage: mhcount update NODEDIR N | nolock FILE N | hold|holdpeek NODEDIR SECONDS |"
      " wait NODEDIR MAXSECS |"
      " total NODEDIR\n",
      stderr);
  return 2;
}
