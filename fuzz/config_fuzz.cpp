// Fuzzes library start-up and the ratio command over random configuration files and arguments.
//
// The board (drive F:) is laid out afresh from each input: SYSDAT2.DAT, SYSDAT1.DAT, NODE.DAT,
// MCONF.DAT, FAREA.DAT, the door file and the user files, each present or missing, of any length
// and content. Then either VxInitialize runs on it, or ulratio's entry with two arguments from the
// input (the node's directory on drive F:, and any ratio text), or with a wrong number of them.
// The command's fatal-error path is taken in-process: the fatal-error handler throws, where the
// real one ends the process with exit code 1.
//
// What must hold: the command ends with 0, 1 or 99 (or the fatal error); with 0 record 1 of node
// 1's SYSDAT1.DAT holds the ratio as atoi reads it, narrowed to 16 bits, with every other field
// kept (undefined flags and reserved bytes cleared), and nothing else of any file changed; with 1
// or 99 no file's bytes changed. Whatever happens, the only new files are empty data files the
// library created, and VxInitialize counts the areas the files hold. Node 1's directory comes
// from SYSDAT2.DAT; it is kept on drive F: (the input's text follows "F:"), so that no input
// makes the command open files elsewhere.
//
// Input: a selector byte (bit 0: ulratio, bits 1-2: 3 means a wrong argument count), then per
// file a layout byte (bit 0: present; bits 1-7: length in units of 64 bytes), a byte of further
// length, a byte n and n bytes of content, repeated to the file's length; then the directory
// text and the ratio text, each up to a NUL.
#include <dirent.h>

#include <map>
#include <string>

#include "fuzz_support.h"
#include "paths.h"
#include "platform/platform.h"
#include "ulratio.h"

namespace {

const char* const kFiles[] = {"SYSDAT2.DAT",     "SYSDAT1.DAT",     "NODE.DAT",
                              "MWORK/MCONF.DAT", "MWORK/FAREA.DAT", "NWORK/DOORS.TMP",
                              "MWORK/USERS.DAT", "MWORK/USERS.IDX"};

using Files = std::map<std::string, std::string>;

Files Snapshot(const std::string& board) {
  Files files;
  for (const char* sub : {"", "/MWORK", "/NWORK"}) {
    DIR* directory = opendir((board + sub).c_str());
    if (directory == nullptr) vxfuzz::Fail("listing the board");
    while (dirent* entry = readdir(directory)) {
      if (entry->d_type != DT_REG) continue;
      std::string relative =
          std::string(sub[0] ? sub + 1 : "") + (sub[0] ? "/" : "") + entry->d_name;
      files[relative] = vxfuzz::ReadFile(board + "/" + relative);
    }
    closedir(directory);
  }
  return files;
}

void Clear(const std::string& board) {
  for (const auto& [file, bytes] : Snapshot(board)) vxfuzz::RemoveFile(board + "/" + file);
}

SHORT Ratio(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + (*text - '0');
  if (negative) value = 0u - value;
  return static_cast<SHORT>(static_cast<uint16_t>(value));
}

// The host path of `name` in node 1's directory as the command finds it, or "".
std::string Node1File(const char* node1, const char* name) {
  std::string host;
  const std::string path = vx::detail::JoinPath(node1, name);
  std::string upper = path;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (vx::platform::ResolvePath(upper.c_str(), false, &host) != vx::platform::Status::kOk)
    return "";
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The command's texts are not the fuzzer's business.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) vxfuzz::Fail("freopen");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& board = vxfuzz::BoardDirectory();
  vxfuzz::ResetLibrary();
  Clear(board);
  vxfuzz::Input input(data, size);
  const uint8_t selector = input.Byte();
  for (const char* file : kFiles) {
    const uint8_t layout = input.Byte();
    if (!(layout & 1)) continue;
    const size_t length = (layout >> 1) * 64u + input.Byte();
    std::string content = input.Bytes(input.Byte());
    if (content.empty()) content = "\x5a";
    std::string bytes;
    while (bytes.size() < length) bytes += content;
    bytes.resize(length);
    if (std::string(file) == "SYSDAT2.DAT" && bytes.size() >= 2) {
      bytes[0] = 'F';  // node 1 stays on the board's drive
      bytes[1] = ':';
    }
    vxfuzz::WriteFile(board + "/" + file, bytes);
  }
  std::string directory = "F:\\" + input.Text(80);
  std::string ratio = input.Text(40);
  const Files before = Snapshot(board);

  const bool command = selector & 1;
  const bool wrongCount = ((selector >> 1) & 3) == 3;
  int code = -1;
  std::string fatal;
  try {
    if (command) {
      char* argv[] = {const_cast<char*>("ulratio"), directory.data(), ratio.data(), nullptr};
      code = UlratioMain(wrongCount ? 2 : 3, argv);
    } else {
      std::strcpy(VxNodesMainDirectory, "F:\\");
      std::strcpy(VxNode1sMainDirectory, "F:\\");
      VxInitialize();
      const auto records = [&](const char* file, size_t size) -> size_t {
        auto found = before.find(file);
        return found == before.end() ? 0 : found->second.size() / size;
      };
      // At most 32,767 message areas are counted, whatever MCONF.DAT holds; the file areas are
      // the low 16 bits of FAREA.DAT's count.
      const size_t areas = records("MWORK/MCONF.DAT", sizeof(MCONFDATA));
      vxfuzz::Check(VxNumberOfMessageAreas == static_cast<SHORT>(areas > 32767 ? 32767 : areas),
                    "the message areas counted");
      vxfuzz::Check(VxNumberOfFileAreas ==
                        static_cast<SHORT>(records("MWORK/FAREA.DAT", sizeof(FAREADATA)) & 0xFFFF),
                    "the file areas counted");
      code = 0;
    }
  } catch (const vxfuzz::FatalError& error) {
    fatal = error.message;
    vxfuzz::Check(fatal.rfind("Unable to open: ", 0) == 0, "the fatal error's text");
  }
  if (fatal.empty()) {
    vxfuzz::Check(code == 0 || code == 1 || code == 99, "an exit code of the command");
    if (!command || wrongCount) vxfuzz::Check(code != 99, "no door test without the command");
  }

  // Node 1's SYSDAT1.DAT as the command found it, before the library is reset.
  const std::string sysdat1 =
      command && code == 0 ? Node1File(VxNode1sMainDirectory, "SYSDAT1.DAT") : std::string();
  vxfuzz::ResetLibrary();
  const Files after = Snapshot(board);
  for (const auto& [file, bytes] : after) {
    auto was = before.find(file);
    if (was == before.end()) {
      vxfuzz::Check(bytes.empty(), "a file the library created is empty");
      continue;
    }
    if (bytes == was->second) continue;
    vxfuzz::Check(command && code == 0 && !sysdat1.empty() && board + "/" + file == sysdat1,
                  "only a written ratio changes a file");
    std::string expected = was->second;
    vxfuzz::Check(expected.size() >= sizeof(SYSDAT1DATA), "record 1 was there to be read");
    SYSDAT1DATA record;
    std::memcpy(&record, expected.data(), sizeof record);
    record.UploadTimeCompensationRatio = Ratio(ratio.c_str());
    ZeroBits(record.BitFields, 19, sizeof record.BitFields);
    std::memset(record.ReservedDataArea, 0, sizeof record.ReservedDataArea);
    std::memcpy(expected.data(), &record, sizeof record);
    vxfuzz::Check(bytes == expected, "record 1 holds the ratio and every other field as it was");
  }
  for (const auto& [file, bytes] : before) {
    vxfuzz::Check(after.count(file) == 1, "no file is removed");
  }
  return 0;
}
