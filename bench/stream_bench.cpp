// The bulk paths: the buffered text reader against fgets and std::getline over the same CR LF
// text, and the locked file copy against cp and std::filesystem::copy_file. Each round runs every
// contender once, in a rotating order, and the figures are medians over the rounds.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "benchmarks.h"
#include "support.h"
#include "vxapi.h"

namespace vxbench {
namespace {

constexpr long kMiB = 1024 * 1024;

// A text of `mebibytes` MiB or a little more, lines of 20 to 99 letters and spaces, each ended by
// CR LF.
std::string TextFile(long mebibytes) {
  const std::string path = Scratch() + "/text-" + std::to_string(mebibytes) + ".txt";
  if (std::filesystem::exists(path)) return path;
  const long bytes = mebibytes * kMiB;
  std::string text;
  text.reserve(static_cast<size_t>(bytes) + 128);
  uint32_t state = 12345;
  while (static_cast<long>(text.size()) < bytes) {
    state = state * 1664525u + 1013904223u;
    const int length = 20 + static_cast<int>((state >> 8) % 80);
    for (int i = 0; i < length; ++i) {
      state = state * 1664525u + 1013904223u;
      const uint32_t r = (state >> 8) % 32;
      text += r < 26 ? static_cast<char>('a' + r) : ' ';
    }
    text += "\r\n";
  }
  WriteBytes(path, text.data(), text.size());
  return path;
}

struct Pass {
  long lines = 0;
  long bytes = 0;
};

Pass ReadWithBgets(const std::string& path) {
  Pass pass;
  BFILE* reader = bopen(path.c_str());
  char line[256];
  while (bgets(line, sizeof line, reader)) {
    ++pass.lines;
    pass.bytes += static_cast<long>(std::strlen(line));
  }
  bclose(reader);
  return pass;
}

Pass ReadWithFgets(const std::string& path) {
  Pass pass;
  FILE* in = std::fopen(path.c_str(), "rb");
  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    ++pass.lines;
    pass.bytes += static_cast<long>(std::strlen(line));
  }
  std::fclose(in);
  return pass;
}

Pass ReadWithGetline(const std::string& path) {
  Pass pass;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    ++pass.lines;
    pass.bytes += static_cast<long>(line.size());
  }
  return pass;
}

void TextReader(benchmark::State& state) {
  const long mebibytes = state.range(0);
  const std::string path = TextFile(mebibytes);
  VxCheckForShareExe();
  const long rounds = 5;
  std::vector<double> bgetsNs;
  std::vector<double> fgetsNs;
  std::vector<double> getlineNs;
  Pass lib;
  Pass fgetsPass;
  for (auto _ : state) {
    ReadWithFgets(path);  // brings the file into the page cache
    for (long round = 0; round < rounds; ++round) {
      for (long turn = 0; turn < 3; ++turn) {
        const long which = (round + turn) % 3;
        const double start = NowNanoseconds();
        if (which == 0) lib = ReadWithBgets(path);
        if (which == 1) fgetsPass = ReadWithFgets(path);
        if (which == 2) ReadWithGetline(path);
        const double elapsed = NowNanoseconds() - start;
        (which == 0 ? bgetsNs : which == 1 ? fgetsNs : getlineNs).push_back(elapsed);
      }
    }
    state.SetIterationTime(Median(bgetsNs) * 1e-9);
  }
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  state.counters["MiB"] = static_cast<double>(mebibytes);
  state.counters["bgets_ms"] = Median(bgetsNs) / 1e6;
  state.counters["fgets_ms"] = Median(fgetsNs) / 1e6;
  state.counters["getline_ms"] = Median(getlineNs) / 1e6;
  state.counters["bgets_MBps"] = bytes / (Median(bgetsNs) / 1e9) / 1e6;
  state.counters["fgets_MBps"] = bytes / (Median(fgetsNs) / 1e9) / 1e6;
  state.counters["getline_MBps"] = bytes / (Median(getlineNs) / 1e9) / 1e6;
  state.counters["ratio_fgets"] = Median(bgetsNs) / Median(fgetsNs);
  state.counters["ratio_getline"] = Median(bgetsNs) / Median(getlineNs);
  state.counters["ns_per_byte"] = Median(bgetsNs) / bytes;
  // bgets gives one line end for each CR LF; the text has no other CR, so the lines agree.
  state.counters["lines_agree"] = lib.lines == fgetsPass.lines ? 1 : 0;
  {
    CountSyscalls counting;
    ReadWithBgets(path);
    const double refills = std::ceil(bytes / 30720.0);
    state.counters["reads_per_refill"] = counting.Counts().pread / refills;
    state.counters["locks_per_refill"] = counting.Counts().locks / refills;
  }
  std::filesystem::remove(path);
}

// ---- The copy ----

std::string SourceFile(long mebibytes) {
  const std::string path = Scratch() + "/source-" + std::to_string(mebibytes) + ".bin";
  if (std::filesystem::exists(path)) return path;
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t state = 88172645463325252ULL;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  for (long m = 0; m < mebibytes; ++m) {
    for (uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    if (::write(fd, block.data(), kMiB) != kMiB) std::perror(path.c_str());
  }
  // On the disk once, so that no write-back of the source runs during the copies.
  ::fdatasync(fd);
  ::close(fd);
  return path;
}

void FileCopy(benchmark::State& state) {
  const long mebibytes = state.range(0);
  const std::string source = SourceFile(mebibytes);
  const std::string target = Scratch() + "/copy.bin";
  VxCheckForShareExe();
  const long rounds = mebibytes >= 512 ? 3 : 5;
  // The library, cp, std::filesystem::copy_file, and dd moving the library's block size through a
  // buffer of its own as the library does (cp and copy_file let the kernel copy, with no buffer).
  const std::vector<std::string> names = {"lib", "cp", "copy_file", "dd"};
  std::vector<std::vector<double>> times(names.size());
  const std::string ddInput = "if=" + source;
  const std::string ddOutput = "of=" + target;
  for (auto _ : state) {
    for (long round = 0; round < rounds; ++round) {
      for (size_t turn = 0; turn < names.size(); ++turn) {
        const size_t which = (static_cast<size_t>(round) + turn) % names.size();
        // Every contender writes a new file: none pays for emptying the previous copy.
        std::filesystem::remove(target);
        double elapsed = 0;
        if (which == 1) {
          elapsed = RunProcess({"/bin/cp", source, target});
        } else if (which == 3) {
          elapsed = RunProcess({"/bin/dd", ddInput, ddOutput, "bs=61440", "status=none"});
        } else {
          const double start = NowNanoseconds();
          if (which == 0) VxCopyFile(source.c_str(), target.c_str());
          if (which == 2) std::filesystem::copy_file(source, target);
          elapsed = NowNanoseconds() - start;
        }
        if (elapsed < 0 ||
            std::filesystem::file_size(target) != static_cast<uintmax_t>(mebibytes * kMiB)) {
          state.SkipWithError("a copy failed or came out short");
        }
        times[which].push_back(elapsed);
      }
    }
    std::filesystem::remove(target);
    state.SetIterationTime(Median(times[0]) * 1e-9);
  }
  const double bytes = static_cast<double>(mebibytes * kMiB);
  state.counters["MiB"] = static_cast<double>(mebibytes);
  for (size_t i = 0; i < names.size(); ++i) {
    state.counters[names[i] + "_ms"] = Median(times[i]) / 1e6;
    state.counters[names[i] + "_MBps"] = bytes / (Median(times[i]) / 1e9) / 1e6;
    if (i > 0) state.counters["ratio_" + names[i]] = Median(times[0]) / Median(times[i]);
  }
  const std::vector<double>& lib = times[0];
  state.counters["ns_per_byte"] = Median(lib) / bytes;
  std::filesystem::remove(source);
}

}  // namespace

void RegisterStreamBenchmarks() {
  const long text = EnvSize("VXBENCH_TEXT_MIB", 256);
  auto* reader = benchmark::RegisterBenchmark("TextReader", TextReader);
  reader->ArgName("MiB");
  for (long m : std::set<long>{16, 64, text}) reader->Arg(m);
  reader->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

  const long copy = EnvSize("VXBENCH_COPY_MIB", 1024);
  auto* copier = benchmark::RegisterBenchmark("FileCopy", FileCopy);
  copier->ArgName("MiB");
  for (long m : std::set<long>{64, 256, copy}) copier->Arg(m);
  copier->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace vxbench
