// What vxboard serve shows of a board: who is on each node, the locks and opens on its files, the
// findings of vxboard check and the board's counters, as JSON documents (docs/serve-api.md) and
// as Prometheus metrics. One BoardView belongs to one thread, the only one in the process that
// uses the library: the library's objects and its sleep hook are the process's own.
#ifndef VXBOARD_SERVE_BOARD_VIEW_H_
#define VXBOARD_SERVE_BOARD_VIEW_H_

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vxboard::serve {

// The version of every JSON document's schema, its "version" field.
constexpr int kSchemaVersion = 1;

// Code page 437 bytes as UTF-8 text; control characters as U+FFFD, so that a damaged field shows
// as damaged rather than as nothing.
std::string Utf8FromCp437(const char* bytes, size_t count);

// A lock held at least this long is a long hold on the page and in the metrics.
constexpr long long kLongHoldSeconds = 10;

class BoardView {
 public:
  // `node` is the node's main directory as given, `node1` node 1's as its SYSDAT2.DAT names it.
  BoardView(std::string node, std::string node1, std::string smbConf, std::time_t started);

  // Reads who is on, the locks and the counters again, with plain reads that take no lock.
  // True when anything the page shows has changed since the last look.
  bool Look(std::time_t now);
  // Runs vxboard check's examination without its locking probe, every open for reading only and
  // every wait for another program's lock bounded to a few seconds in all.
  void Check(std::time_t now);

  const nlohmann::json& Nodes() const { return nodes_; }
  const nlohmann::json& Locks() const { return locks_; }
  const nlohmann::json& Findings() const { return check_; }
  const nlohmann::json& Activity() const { return activity_; }
  // The Prometheus text exposition of what the documents hold.
  std::string Metrics() const;

 private:
  nlohmann::json LookAtNodes(std::time_t now);
  nlohmann::json LookAtLocks(std::time_t now);
  nlohmann::json LookAtActivity(std::time_t now);

  std::string node_;
  std::string node1_;
  std::string smbConf_;
  std::time_t started_;

  struct Seen {
    std::string name;
    std::time_t since = 0;
    bool atStart = false;  // already on at the server's first look
  };
  bool looked_ = false;                          // the first look is done
  std::map<long, Seen> onNode_;                  // who each node has had on since when
  std::map<std::string, std::time_t> lockSeen_;  // since when each lock line has been there
  long long lastTotalCalls_ = -1;
  std::map<std::time_t, long long> callsPerHour_;  // the hour's start, calls counted in it

  nlohmann::json nodes_, locks_, check_, activity_;
};

// An ISO 8601 UTC time: 2024-05-01T12:00:00Z.
std::string IsoTime(std::time_t time);

}  // namespace vxboard::serve

#endif  // VXBOARD_SERVE_BOARD_VIEW_H_
