// Fuzzes the message header lookups over header files of any order and length.
//
// Search, GetNext and GetYourNext are checked against the lookups as the board's programs do them,
// over the same records: binary probes keyed on the message number that end at the first probe
// meeting it, then (for the two scans) a pass from the last probe to the end. The records need not
// be in order, may repeat numbers, and the file may end in part of a record. When a lookup gives a
// record, that record must be in the buffer.
//
// Input: the lookup (byte), the message number and the recipient hash (32 bits each), how many
// bytes of a partial record end the file (byte, times 4), then 8 bytes per record: its Number and
// its ToHash (at most 64 records). Every other byte of a record is its record number's low byte.
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr size_t kRecord = sizeof(MHDRDATA);  // 1024

struct Header {
  LONG number;
  LONG hash;
};

// The lookups over `headers` as the board's programs do them: -1, or the record found.
SHORT Expected(const std::vector<Header>& headers, int lookup, LONG number, LONG hash) {
  const LONG count = static_cast<LONG>(headers.size());
  if (count == 0) return -1;
  LONG lo = 1, hi = count, mid = 0;
  bool met = false;
  while (hi >= lo) {
    mid = (lo + hi) / 2;
    const LONG at = headers[mid - 1].number;
    if (at <= number) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
    if (at == number) {
      met = true;
      break;
    }
  }
  if (lookup == 0) return met ? static_cast<SHORT>(mid) : -1;
  for (LONG i = mid; i <= count; ++i) {
    const Header& header = headers[i - 1];
    if (header.number >= number && (lookup == 1 || header.hash == hash)) {
      return static_cast<SHORT>(i);
    }
  }
  return -1;
}

const std::string& Path() {
  static const std::string path = vxfuzz::BoardDirectory() + "/MWORK/M0001.HDR";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = Path();
  vxfuzz::ResetLibrary();
  std::strcpy(VxNode1sMainDirectory, "F:\\");
  vxfuzz::Input input(data, size);
  const int lookup = input.Byte() % 3;
  const LONG number = static_cast<LONG>(input.Long());
  const LONG hash = static_cast<LONG>(input.Long());
  const size_t partial = (input.Byte() * 4u) % kRecord;
  std::vector<Header> headers;
  while (input.Left() >= 8 && headers.size() < 64) {
    headers.push_back({static_cast<LONG>(input.Long()), static_cast<LONG>(input.Long())});
  }

  std::string file;
  for (size_t i = 0; i < headers.size(); ++i) {
    MHDRDATA record;
    std::memset(&record, static_cast<int>(i + 1), sizeof record);
    record.Number = headers[i].number;
    record.ToHash = headers[i].hash;
    file.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  file.append(partial, '\x5a');
  vxfuzz::WriteFile(path, file);

  VxMnnnn_Hdr.Open(1);
  vxfuzz::Check(VxMnnnn_Hdr.OpenCloseFlag == 1, "the header file opens");
  SHORT found = lookup == 0   ? VxMnnnn_Hdr.Search(number)
                : lookup == 1 ? VxMnnnn_Hdr.GetNext(number)
                              : VxMnnnn_Hdr.GetYourNext(hash, number);
  vxfuzz::Check(found == Expected(headers, lookup, number, hash),
                "the lookup finds what the board's programs find");
  if (found > 0) {
    vxfuzz::Check(std::memcmp(&VxMnnnn_Hdr.Data, file.data() + (found - 1) * kRecord, kRecord) == 0,
                  "the record found is in the buffer");
  }
  vxfuzz::Check(vxfuzz::ReadFile(path) == file, "a lookup writes nothing");
  vxfuzz::ResetLibrary();
  return 0;
}
