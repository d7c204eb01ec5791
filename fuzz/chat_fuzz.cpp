// Fuzzes the chat ring over who's-on records of any content, damaged ones included.
//
// A run of kbhit, getch, putch and puts calls on random records (Head and Tail anywhere in 16
// bits, a file that ends in part of a record, nodes below 1 and past the end) is checked call by
// call against a plain model of the ring: what each call gives, and the whole file afterwards.
// The model is the ring's rule plus the library's treatment of damage: a ring whose Head or Tail
// lies outside 0 to 1023 holds nothing to read, and a character put into it starts it afresh.
//
// Input: how many whole records (byte, 0 to 3) and how many bytes of a partial one (byte, times 16)
// the file holds; per record its Head and Tail (16 bits each) and a byte that fills the rest of
// it; then calls, each an operation byte, a node byte (taken as signed, modulo 5) and, for putch,
// a character, for puts a text up to the next NUL.
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr size_t kRecord = sizeof(WHOSONDATA);  // 4096
constexpr int kRing = 1024;

WHOSONDATA& At(std::string& file, int node) {
  return *reinterpret_cast<WHOSONDATA*>(file.data() + (node - 1) * kRecord);
}

bool Intact(const WHOSONDATA& record) {
  return record.Head >= 0 && record.Head < kRing && record.Tail >= 0 && record.Tail < kRing;
}

SHORT Advance(SHORT index) {
  return static_cast<SHORT>(index + 1 == kRing ? 0 : index + 1);
}

const std::string& Path() {
  static const std::string path = vxfuzz::BoardDirectory() + "/MWORK/WHOSON.DAT";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = Path();
  vxfuzz::ResetLibrary();
  std::strcpy(VxNode1sMainDirectory, "F:\\");
  vxfuzz::Input input(data, size);
  const int records = input.Byte() % 4;
  const size_t partial = (input.Byte() * 16u) % kRecord;
  std::string file(records * kRecord + partial, '\0');
  for (int node = 1; node <= records; ++node) {
    const SHORT head = static_cast<SHORT>(input.Word());
    const SHORT tail = static_cast<SHORT>(input.Word());
    std::memset(&At(file, node), input.Byte(), kRecord);
    At(file, node).Head = head;
    At(file, node).Tail = tail;
  }
  vxfuzz::WriteFile(path, file);
  VxWhoson_Dat.Open();
  vxfuzz::Check(VxWhoson_Dat.OpenCloseFlag == 1, "the who's-on file opens");

  for (int call = 0; call < 64 && input.Left() > 0; ++call) {
    const int op = input.Byte() % 4;
    const SHORT node = static_cast<SHORT>(static_cast<int8_t>(input.Byte()) % 5);
    const bool addressed = node >= 1 && node <= records;
    switch (op) {
      case 0: {
        const SHORT expected =
            addressed && Intact(At(file, node)) && At(file, node).Head != At(file, node).Tail;
        vxfuzz::Check(VxWhoson_Dat.kbhit(node) == expected, "kbhit");
        break;
      }
      case 1: {
        SHORT expected = -1;
        if (addressed) {
          WHOSONDATA& record = At(file, node);
          if (Intact(record) && record.Head != record.Tail) {
            expected = static_cast<unsigned char>(record.ChatBuffer[record.Tail]);
            record.Tail = Advance(record.Tail);
            std::memset(record.ReservedDataArea, 0, sizeof record.ReservedDataArea);
          }
        }
        vxfuzz::Check(VxWhoson_Dat.getch(node) == expected, "getch");
        break;
      }
      case 2:
      case 3: {
        const std::string text =
            op == 2 ? std::string(1, static_cast<char>(input.Byte())) : input.Text(2000);
        if (addressed) {
          WHOSONDATA& record = At(file, node);
          if (!Intact(record)) record.Head = record.Tail = 0;
          for (char c : text) {
            record.ChatBuffer[record.Head] = static_cast<unsigned char>(c);
            record.Head = Advance(record.Head);
          }
          std::memset(record.ReservedDataArea, 0, sizeof record.ReservedDataArea);
        }
        if (op == 2) {
          VxWhoson_Dat.putch(
              node, static_cast<SHORT>(static_cast<unsigned char>(text[0]) | (node & 0x7) << 8));
        } else {
          VxWhoson_Dat.puts(node, text.c_str());
        }
        break;
      }
    }
    vxfuzz::Check(vxfuzz::ReadFile(path) == file, "the file holds what the ring's rule says");
  }
  vxfuzz::ResetLibrary();
  return 0;
}
