// Message header lookups and message text files.
//
// The lookups trust the header file to stand in ascending Number, as the programs that post
// messages keep it; they never sort or check it. Each step is one locked read of one header into
// Data, so whatever a lookup returns, the header is already in the buffer. Nothing is cached:
// another node may append or rewrite headers between two calls, or between two probes of one.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "paths.h"
#include "platform/platform.h"
#include "streams.h"
#include "vxapi.h"

namespace {

// Record numbers leave the lookups as SHORT: a larger file would give record numbers that do not
// fit, so such a file is answered with -1, as if no header qualified.
constexpr LONG kMostHeaders = vx::limits::kMostHeaders;

// Where the binary probes of a lookup ended.
struct Probes {
  bool readFailed = false;
  bool found = false;  // a probe met a header numbered exactly `key`
  LONG last = 0;       // the record of the last probe; 0 when nothing was probed
};

// Binary probes over records 1 to `count` for `key`. The probe that meets `key` ends them at once,
// so among headers that share a number the result is the one the probes meet first; other
// programs that read the same files find the same header.
Probes Probe(MNNNN_HDR& file, LONG count, LONG key) {
  Probes probes;
  LONG lo = 1;
  LONG hi = count;
  while (hi >= lo) {
    const LONG mid = (lo + hi) / 2;
    probes.last = mid;
    if (!file.Read(mid)) {
      probes.readFailed = true;
      return probes;
    }
    const LONG number = file.Data.Number;
    if (number <= key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    if (number == key) {
      probes.found = true;
      return probes;
    }
  }
  return probes;
}

// The number of headers a lookup may search: 0 (nothing to search) for an empty or closed file
// and for one with more headers than a SHORT record number can name.
LONG SearchableCount(MNNNN_HDR& file) {
  const LONG count = file.Length();
  return count > kMostHeaders ? 0 : count;
}

// From the last probe on, the first header numbered `number` or higher for which `wanted` holds.
// The binary probes end at the header just before or just after where `number` would stand, so
// this reads at most two headers more when every header qualifies.
template <typename Wanted>
SHORT ScanFrom(MNNNN_HDR& file, LONG count, LONG number, Wanted wanted) {
  const Probes probes = Probe(file, count, number);
  if (probes.readFailed) return -1;
  for (LONG i = probes.last; i <= count; ++i) {
    if (!file.Read(i)) return -1;
    if (file.Data.Number >= number && wanted(file.Data)) return static_cast<SHORT>(i);
  }
  return -1;
}

}  // namespace

void MNNNN_HDR::Open(SHORT area) {
  char name[32];
  VxMnnnnFileName(name, sizeof name, area, "HDR");
  DATAFILE<MHDRDATA>::Open(vx::detail::JoinPath(VxNode1sMainDirectory, name).c_str());
}

SHORT MNNNN_HDR::Search(LONG number) {
  const LONG count = SearchableCount(*this);
  if (count == 0) return -1;
  const Probes probes = Probe(*this, count, number);
  if (probes.readFailed || !probes.found) return -1;
  return static_cast<SHORT>(probes.last);
}

SHORT MNNNN_HDR::GetNext(LONG number) {
  const LONG count = SearchableCount(*this);
  if (count == 0) return -1;
  return ScanFrom(*this, count, number, [](const MHDRDATA&) { return true; });
}

SHORT MNNNN_HDR::GetYourNext(LONG hash, LONG number) {
  const LONG count = SearchableCount(*this);
  if (count == 0) return -1;
  return ScanFrom(*this, count, number,
                  [hash](const MHDRDATA& header) { return header.ToHash == hash; });
}

size_t VxMnnnnFileName(char* dest, size_t size, SHORT area, const char* ext) {
  // Only the area number goes through a format; the extension is copied as it stands, whatever
  // its length.
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "MWORK\\M%04d.", static_cast<int>(area));
  const size_t prefixLength = std::strlen(prefix);
  const size_t extLength = ext ? std::strlen(ext) : 0;
  if (size > 0) {
    const size_t fromPrefix = std::min(prefixLength, size - 1);
    const size_t fromExt = std::min(extLength, size - 1 - fromPrefix);
    std::memcpy(dest, prefix, fromPrefix);
    if (fromExt > 0) std::memcpy(dest + fromPrefix, ext, fromExt);
    dest[fromPrefix + fromExt] = '\0';
  }
  return prefixLength + extLength;
}

FILE* VxOpenMnnnnTxt(SHORT area, const char* ext) {
  std::string name(VxMnnnnFileName(nullptr, 0, area, ext), '\0');
  VxMnnnnFileName(name.data(), name.size() + 1, area, ext);

  // Used as written, not upper-cased like a record file's name: a file created here takes the
  // extension's spelling.
  char path[vx::detail::kMaxPath + 1];
  VxMakePathName(path, VxNode1sMainDirectory, name.c_str());
  if (path[0] == '\0') {
    // It does not fit the board's paths; a shortened path would name another file.
    std::string whole = vx::detail::JoinPath(VxNode1sMainDirectory, name.c_str());
    VxErrorRoutine("Unable to open: %s", whole.c_str());
    return nullptr;
  }

  FILE* stream = fsopen(path, "r+b", SH_DENYNO);
  if (stream == nullptr && errno == ENOENT) {
    // Create without emptying: another node may have created the file since the first attempt,
    // and may already have written a message into it.
    vx::platform::OpenMode create;
    create.write = true;
    create.create = true;
    stream = vx::detail::OpenStream(path, create, "w+b");
  }
  if (stream == nullptr) VxErrorRoutine("Unable to open: %s", path);
  return stream;
}
