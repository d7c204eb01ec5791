// vxboard repair, check and users as whole processes on large boards, each against its floor
// (vxbench_board_floor: the same work done the plainest way, on a board no node uses). Rounds
// alternate which of the two runs first; the medians are reported. After every round what the two
// wrote (repair's indexes) or printed (check's index findings, users' listing) is compared, so a
// floor that did less than the command would show as "same: 0".
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "support.h"
#include "vxapi.h"

namespace vxbench {
namespace {

// Ten letters from a multiplicative walk: no two alike among the board's users, their hashes
// spread over the whole table, as real callers' names are.
std::string Spread(const char* first, long user, unsigned long long factor) {
  std::string text = first;
  unsigned long long value = static_cast<unsigned long long>(user + 1) * factor;
  for (int i = 0; i < 10; ++i, value /= 26) text += static_cast<char>('a' + value % 26);
  return text;
}

enum class Names { kSpread, kNumbered };

// A board of `users` users in `node`, USERS.DAT only: names and aliases spread over the table, or
// "User 00001" on ("User Number 1" on for a listing), which a test or an import makes and which
// crowd into neighbouring slots.
bool MakeBoard(const std::string& node, long users, Names names, bool numberWords = false) {
  RemoveTree(node);
  if (RunProcess({VxboardPath(), "init", "--new", node}) < 0) return false;
  std::vector<USERSDATA> records(static_cast<size_t>(users));
  for (long user = 0; user < users; ++user) {
    char name[sizeof(USERSDATA::Name)], alias[sizeof(USERSDATA::Alias)];
    if (names == Names::kSpread) {
      std::snprintf(name, sizeof name, "%s", Spread("U", user, 2654435761ull).c_str());
      std::snprintf(alias, sizeof alias, "%s", Spread("A", user, 40503ull * 65537ull).c_str());
    } else if (numberWords) {
      std::snprintf(name, sizeof name, "User Number %ld", user + 1);
      std::snprintf(alias, sizeof alias, "Alias Number %ld", user + 1);
    } else {
      std::snprintf(name, sizeof name, "User %05ld", user + 1);
      std::snprintf(alias, sizeof alias, "Alias %05ld", user + 1);
    }
    std::snprintf(records[user].Name, sizeof records[user].Name, "%s", name);
    std::snprintf(records[user].Alias, sizeof records[user].Alias, "%s", alias);
  }
  WriteBytes(node + "/MWORK/USERS.DAT", records.data(), records.size() * sizeof(USERSDATA));
  return true;
}

const char* BoardFloor() {
  return VXBENCH_BOARD_FLOOR;
}

// Both indexes rebuilt from a USERS.DAT with none.
void BoardRepair(benchmark::State& state) {
  const Names names = state.range(0) == 0 ? Names::kSpread : Names::kNumbered;
  const long users = EnvSize("VXBENCH_BOARD_USERS", 65534);
  const long rounds = EnvSize("VXBENCH_BOARD_ROUNDS", 5);
  const std::string node = Scratch() + "/repair/n1", backup = Scratch() + "/repair/backup";
  if (!MakeBoard(node, users, names)) {
    state.SkipWithError("vxboard init failed");
    return;
  }
  const std::string users_idx = node + "/MWORK/USERS.IDX", alias_idx = node + "/MWORK/ALIAS.IDX";
  std::string written[2];
  AgainstFloor(
      state, rounds,
      [&](bool floor) {
        std::remove(users_idx.c_str());
        std::remove(alias_idx.c_str());
        RemoveTree(backup);
        // The 13 users beyond the table's 65,521 slots stay unindexed: repair says so, exit 1.
        const double elapsed =
            floor
                ? RunProcessTo({BoardFloor(), "repair", node}, "/dev/null", 0)
                : RunProcessTo({VxboardPath(), "repair", node, "--backup", backup}, "/dev/null", 1);
        written[floor] = Contents(users_idx) + Contents(alias_idx);
        return elapsed;
      },
      [&] { return !written[0].empty() && written[0] == written[1]; });
  state.counters["users"] = static_cast<double>(users);
}

// What vxboard check says of the indexes, in the floor's words: "FILE slot N" for a slot a lookup
// does not find or that names the wrong user, "FILE record N" for a user the index does not find
// (--verbose: every finding on lines of its own).
std::string CheckKeys(const std::string& output) {
  static const std::regex slot(R"(((?:USERS|ALIAS)\.IDX):? slot (\d+) )");
  static const std::regex record(
      R"(user record (\d+) \(.*\) is not found by ((?:USERS|ALIAS)\.IDX))");
  std::multiset<std::string> keys;
  // A finding goes on over the lines that start with two spaces.
  std::vector<std::string> findings;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) == 0 && !findings.empty()) {
      findings.back() += line.substr(1);
    } else {
      findings.push_back(line);
    }
  }
  for (const std::string& line : findings) {
    std::smatch match;
    if (std::regex_search(line, match, slot)) {
      keys.insert(match[1].str() + " slot " + match[2].str());
    } else if (std::regex_search(line, match, record)) {
      keys.insert(match[2].str() + " record " + match[1].str());
    }
  }
  std::string text;
  for (const std::string& key : keys) text += key + "\n";
  return text;
}

// A whole board checked: healthy (its indexes as repair builds them, the last 13 users without
// room), or with one slot of USERS.IDX emptied in the middle of the table, which cuts the runs
// through it.
void BoardCheck(benchmark::State& state) {
  const bool damaged = state.range(0) == 1;
  const long users = EnvSize("VXBENCH_BOARD_USERS", 65534);
  const long rounds = EnvSize("VXBENCH_BOARD_ROUNDS", 5);
  const std::string node = Scratch() + "/check/n1";
  if (!MakeBoard(node, users, Names::kSpread) || RunProcess({BoardFloor(), "repair", node}) < 0) {
    state.SkipWithError("the board could not be made");
    return;
  }
  if (damaged) {
    std::fstream index(node + "/MWORK/USERS.IDX", std::ios::in | std::ios::out | std::ios::binary);
    index.seekp(30000 * static_cast<long>(sizeof(USERSINDEX)));
    const USERSINDEX empty = {};
    index.write(reinterpret_cast<const char*>(&empty), sizeof empty);
  }
  const std::string out[2] = {Scratch() + "/check/ours.txt", Scratch() + "/check/floor.txt"};
  std::string keys;
  AgainstFloor(
      state, rounds,
      [&](bool floor) {
        // Exit 1: the problems found; 3 would be a file busy, which nothing here makes.
        return floor ? RunProcessTo({BoardFloor(), "check", node}, out[1], 0)
                     : RunProcessTo({VxboardPath(), "check", node, "--verbose"}, out[0], 1);
      },
      [&] {
        keys = CheckKeys(Contents(out[0]));
        std::istringstream floor(Contents(out[1]));
        std::multiset<std::string> sorted;
        for (std::string line; std::getline(floor, line);) sorted.insert(line);
        std::string expected;
        for (const std::string& line : sorted) expected += line + "\n";
        return !keys.empty() && keys == expected;
      });
  state.counters["findings"] = static_cast<double>(std::count(keys.begin(), keys.end(), '\n'));
  state.counters["users"] = static_cast<double>(users);
}

// The listing of every user with where each index finds them.
void BoardUsers(benchmark::State& state) {
  const Names names = state.range(0) == 0 ? Names::kSpread : Names::kNumbered;
  const long users = EnvSize("VXBENCH_LISTED_USERS", 30000);
  const long rounds = EnvSize("VXBENCH_BOARD_ROUNDS", 5);
  const std::string node = Scratch() + "/users/n1";
  if (!MakeBoard(node, users, names, true) || RunProcess({BoardFloor(), "repair", node}) < 0) {
    state.SkipWithError("the board could not be made");
    return;
  }
  const std::string out[2] = {Scratch() + "/users/ours.txt", Scratch() + "/users/floor.txt"};
  AgainstFloor(
      state, rounds,
      [&](bool floor) {
        return RunProcessTo({floor ? BoardFloor() : VxboardPath(), "users", node}, out[floor], 0);
      },
      [&] { return Contents(out[0]) == Contents(out[1]); });
  state.counters["users"] = static_cast<double>(users);
}

}  // namespace

void RegisterBoardBenchmarks() {
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> all[] = {
      {"BoardRepair", BoardRepair}, {"BoardCheck", BoardCheck}, {"BoardUsers", BoardUsers}};
  for (const auto& [name, function] : all) {
    benchmark::RegisterBenchmark(name, function)
        ->Arg(0)
        ->Arg(1)
        ->ArgName(function == BoardCheck ? "damaged" : "numbered")
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace vxbench
