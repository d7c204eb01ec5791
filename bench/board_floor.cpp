// The floors of vxboard repair, check and users: the same work on a board no node is using, done
// the plainest way a program can: each file read whole with one read, the tables walked in memory,
// each index written once. Only the name hash is the library's (VxHashIt), since an index laid
// out with another one would be another file. What each prints or writes is compared with
// vxboard's own (bench/process_bench.cpp), so a floor that did less than the command is caught.
//
//   vxbench_board_floor repair NODEDIR   writes MWORK/USERS.IDX and MWORK/ALIAS.IDX from
//                                        MWORK/USERS.DAT, each beside the old one, flushed and
//                                        renamed over it, as repair writes them
//   vxbench_board_floor check NODEDIR    prints the index findings, one line each (Check below)
//   vxbench_board_floor users NODEDIR    prints what 'vxboard users NODEDIR' prints to a pipe
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vxapi.h"

namespace {

constexpr LONG kSlots = vx::index::kSlots;
constexpr size_t kLongestName = sizeof(USERSINDEX::Name) - 1;
constexpr LONG kMostUsers = 65534;

std::string Slurp(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat status;
  if (fstat(fd, &status) == 0 && status.st_size > 0) {
    bytes.resize(static_cast<size_t>(status.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t now =
          pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (now <= 0) break;
      got += static_cast<size_t>(now);
    }
    bytes.resize(got);
  }
  close(fd);
  return bytes;
}

template <typename T>
std::vector<T> Records(const std::string& path, size_t most) {
  const std::string bytes = Slurp(path);
  std::vector<T> records(std::min(bytes.size() / sizeof(T), most));
  if (!records.empty())
    std::memcpy(static_cast<void*>(records.data()), bytes.data(), records.size() * sizeof(T));
  return records;
}

template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

char Fold(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool Same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// 0-based.
LONG Start(const std::string& name) {
  LONG slot = VxHashIt(name.c_str()) % kSlots;
  return slot < 0 ? slot + kSlots : slot;
}

// An index's slots with their names folded, for lookups that compare bytes.
struct Folded {
  explicit Folded(const std::vector<USERSINDEX>& slots)
      : names(slots.size()), lengths(slots.size()) {
    for (size_t slot = 0; slot < slots.size(); ++slot) {
      lengths[slot] = strnlen(slots[slot].Name, sizeof slots[slot].Name);
      for (size_t i = 0; i < lengths[slot]; ++i) names[slot][i] = Fold(slots[slot].Name[i]);
    }
  }
  std::vector<std::array<char, sizeof(USERSINDEX::Name)>> names;
  std::vector<size_t> lengths;
};

// The slot (0-based) a lookup of `name` ends at, or -1.
LONG Lookup(const Folded& table, const std::string& name) {
  if (name.empty() || name.size() > kLongestName) return -1;
  char folded[sizeof(USERSINDEX::Name)];
  for (size_t i = 0; i < name.size(); ++i) folded[i] = Fold(name[i]);
  const LONG stored = static_cast<LONG>(table.lengths.size());
  LONG slot = Start(name);
  for (LONG probes = 0; probes < kSlots; ++probes, slot = slot + 1 == kSlots ? 0 : slot + 1) {
    if (slot >= stored || table.lengths[slot] == 0) return -1;
    if (table.lengths[slot] == name.size() &&
        std::memcmp(table.names[slot].data(), folded, name.size()) == 0) {
      return slot;
    }
  }
  return -1;
}

std::string UsersDat(const std::string& node) {
  return node + "/MWORK/USERS.DAT";
}
std::string IndexPath(const std::string& node, bool alias) {
  return node + (alias ? "/MWORK/ALIAS.IDX" : "/MWORK/USERS.IDX");
}

bool WriteWhole(const std::string& path, const void* data, size_t size) {
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  bool written = write(fd, data, size) == static_cast<ssize_t>(size) && fsync(fd) == 0;
  written = close(fd) == 0 && written && rename(temporary.c_str(), path.c_str()) == 0;
  const std::string directory = path.substr(0, path.rfind('/'));
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    written = fsync(dir) == 0 && written;
    close(dir);
  }
  return written;
}

int Repair(const std::string& node) {
  const std::vector<USERSDATA> users = Records<USERSDATA>(UsersDat(node), kMostUsers);
  for (const bool alias : {false, true}) {
    std::vector<USERSINDEX> slots(kSlots);
    for (size_t u = 0; u < users.size(); ++u) {
      const std::string name = alias ? Text(users[u].Alias) : Text(users[u].Name);
      if (name.empty() || name.size() > kLongestName) continue;
      // The first empty slot from the name's start slot, as an Insert into the file takes it.
      LONG slot = Start(name);
      LONG probes = 0;
      for (; probes < kSlots && slots[slot].Name[0] != '\0'; ++probes) {
        slot = slot + 1 == kSlots ? 0 : slot + 1;
      }
      if (probes == kSlots) continue;  // the table is full
      std::memcpy(slots[slot].Name, name.data(), name.size());
      slots[slot].RecordNumber = static_cast<LONG>(u + 1);
    }
    if (!WriteWhole(IndexPath(node, alias), slots.data(), slots.size() * sizeof(USERSINDEX))) {
      return 1;
    }
  }
  return 0;
}

// The findings of the index checks, one line each: "FILE slot N" for a slot whose entry a lookup
// does not find or that names the wrong record, "FILE record N" for each user no lookup finds.
int Check(const std::string& node) {
  const std::vector<USERSDATA> users = Records<USERSDATA>(UsersDat(node), kMostUsers);
  for (const bool alias : {false, true}) {
    const char* file = alias ? "ALIAS.IDX" : "USERS.IDX";
    const std::vector<USERSINDEX> slots = Records<USERSINDEX>(IndexPath(node, alias), kSlots);
    const Folded table(slots);
    std::vector<bool> found(users.size() + 1, false);
    for (LONG slot = 0; slot < static_cast<LONG>(slots.size()); ++slot) {
      if (slots[slot].Name[0] == '\0') continue;
      const std::string name = Text(slots[slot].Name);
      const LONG record = slots[slot].RecordNumber & 0xFFFF;
      const bool good =
          Lookup(table, name) == slot && record >= 1 && record <= static_cast<LONG>(users.size()) &&
          Same(alias ? Text(users[record - 1].Alias) : Text(users[record - 1].Name), name);
      if (good) {
        found[record] = true;
      } else {
        std::printf("%s slot %ld\n", file, static_cast<long>(slot + 1));
      }
    }
    for (size_t u = 0; u < users.size(); ++u) {
      const std::string name = alias ? Text(users[u].Alias) : Text(users[u].Name);
      if (name.empty() || found[u + 1]) continue;
      std::printf("%s record %zu\n", file, u + 1);
    }
  }
  return 0;
}

std::string Verdict(const std::vector<USERSINDEX>& slots, const Folded& table,
                    const std::string& name, LONG record) {
  if (name.empty()) return "-";
  const LONG slot = Lookup(table, name);
  if (slot < 0) return "not found";
  std::string verdict = "slot " + std::to_string(slot + 1);
  const LONG found = slots[slot].RecordNumber & 0xFFFF;
  if (found != record) verdict += ", but for record " + std::to_string(found);
  return verdict;
}

int Users(const std::string& node) {
  const std::vector<USERSDATA> users = Records<USERSDATA>(UsersDat(node), kMostUsers);
  const std::vector<USERSINDEX> names = Records<USERSINDEX>(IndexPath(node, false), kSlots);
  const std::vector<USERSINDEX> aliases = Records<USERSINDEX>(IndexPath(node, true), kSlots);
  const Folded nameTable(names), aliasTable(aliases);
  std::string out = UsersDat(node) + ": " + std::to_string(users.size()) + " user records\n";
  out += "Record\tName\tUSERS.IDX\tAlias\tALIAS.IDX\n";
  for (size_t u = 0; u < users.size(); ++u) {
    const LONG record = static_cast<LONG>(u + 1);
    const std::string name = Text(users[u].Name), alias = Text(users[u].Alias);
    out += std::to_string(record) + '\t' + name + '\t' + Verdict(names, nameTable, name, record) +
           '\t' + alias + '\t' + Verdict(aliases, aliasTable, alias, record) + '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vxbench_board_floor repair|check|users NODEDIR\n", stderr);
    return 2;
  }
  const std::string what = argv[1], node = argv[2];
  if (what == "repair") return Repair(node);
  if (what == "check") return Check(node);
  if (what == "users") return Users(node);
  return 2;
}
