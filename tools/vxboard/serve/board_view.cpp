// The status server's look at the board. Who is on, the counters and the message areas are read
// with plain reads of the host files, like vxboard locks reads the records it names: a look takes
// no lock and makes no node wait, however often it comes. Only the check opens files through the
// library, for reading only, with its waits bounded.
#include "board_view.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>

#include <vxapi.h>

#include "board_check.h"
#include "holders.h"
#include "messages.h"
#include "vxboard.h"

namespace vxboard::serve {
namespace {

using nlohmann::json;

// Records of a file beyond these are not looked at: node numbers and header record numbers are
// 16 bits wide, and a damaged or sparse file may claim millions.
constexpr long kMostNodes = vx::limits::kMostNodes;
// LookAtActivity opens files for an area one by one, so this bounds the work of a look; it also
// keeps the area number within the SHORT it is cast to.
constexpr long kMostAreas = 9999;
// Hours of calls the chart keeps.
constexpr size_t kChartHours = 48;

// The whole of a host file's first `most` bytes, read without a lock; empty when it cannot be.
std::string ReadBytes(const std::string& hostPath, uint64_t offset, size_t count) {
  // Returns up to `count` bytes from `offset`, fewer where the file ends sooner. An empty path
  // fails to open and gives "", so HostFile's result can be passed on unchecked; callers compare
  // the length with the record's size before they use it.
  std::ifstream in(hostPath, std::ios::binary);
  if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return "";
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  // A read cut short by the file's end sets the stream's fail state, but gcount still tells how
  // many bytes came; the zero filling behind them is cut off here.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The host path of a file under node 1's main directory, as every open resolves it; "" when it
// is not a regular file.
std::string HostFile(const std::string& node1, const char* name, long long* size = nullptr) {
  const vx::PathReport report = vx::DescribePath(PathIn(node1.c_str(), name).c_str());
  if (!report.regular) return "";
  // Set only for a regular file: callers start from 0 or test the returned path first.
  if (size) *size = report.size;
  return report.hostPath;
}

// The array's length is deduced from the field, so a field filled to its last byte, with no NUL,
// is read to its end and not beyond.
template <size_t N>
std::string Text(const char (&field)[N]) {
  return Utf8FromCp437(field, strnlen(field, N));
}

// One UTF-8 string for each byte value. ASCII stands for itself, control characters and 0x7F
// become U+FFFD, and the upper half goes through iconv: 0x82 becomes the two bytes C3 A9, an e
// with an acute accent. Where iconv does not know the code page, only the upper half is lost to
// U+FFFD.
std::array<std::string, 256> BuildCp437Table() {
  std::array<std::string, 256> table;
  iconv_t convert = iconv_open("UTF-8", "CP437");
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == 0x7F) {
      table[b] = "\xEF\xBF\xBD";
      continue;
    }
    if (b < 0x7F || convert == reinterpret_cast<iconv_t>(-1)) {
      table[b] = b < 0x7F ? std::string(1, static_cast<char>(b)) : "\xEF\xBF\xBD";
      continue;
    }
    // iconv moves the pointers and lowers the counts it is given, so they are set up afresh for
    // every byte. Eight bytes are ample for one character, which takes four at most in UTF-8.
    char in[1] = {static_cast<char>(b)};
    char out[8];
    char* inPointer = in;
    char* outPointer = out;
    size_t inLeft = 1;
    size_t outLeft = sizeof out;
    // Puts the converter back in its initial state, so that a byte that failed cannot affect the
    // next.
    iconv(convert, nullptr, nullptr, nullptr, nullptr);
    if (iconv(convert, &inPointer, &inLeft, &outPointer, &outLeft) == static_cast<size_t>(-1)) {
      table[b] = "\xEF\xBF\xBD";
    } else {
      table[b] = std::string(out, static_cast<size_t>(outPointer - out));
    }
  }
  if (convert != reinterpret_cast<iconv_t>(-1)) iconv_close(convert);
  return table;
}

}  // namespace

std::string Utf8FromCp437(const char* bytes, size_t count) {
  // Built at the first call and kept; the language makes this initialization happen once even if
  // threads race to it.
  static const std::array<std::string, 256> table = BuildCp437Table();
  std::string text;
  // Without the cast a signed char of 0x80 or more would be a negative index.
  for (size_t i = 0; i < count; ++i) text += table[static_cast<unsigned char>(bytes[i])];
  return text;
}

// gmtime_r fills the caller's own struct, not a static one shared by the process. A four-digit
// year makes 20 characters and the NUL.
std::string IsoTime(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

BoardView::BoardView(std::string node, std::string node1, std::string smbConf, std::time_t started)
    : node_(std::move(node)),
      node1_(std::move(node1)),
      smbConf_(std::move(smbConf)),
      started_(started) {
  // Findings() and Metrics() may be asked before the first Check: a null ranAt says that none has
  // run. The other three documents stay null until Look.
  check_ = {{"version", kSchemaVersion}, {"ranAt", nullptr}, {"findings", json::array()}};
}

bool BoardView::Look(std::time_t now) {
  // All three run at every look, since each also updates what it remembers from one look to the
  // next. The documents carry start times, not ages; an age would differ at each look and make an
  // idle board seem changed.
  json nodes = LookAtNodes(now);
  json locks = LookAtLocks(now);
  json activity = LookAtActivity(now);
  // Compared before the moves below, which overwrite the old documents. check_ is not compared, so
  // a caller that runs Check has to treat that as a change itself.
  const bool changed = nodes != nodes_ || locks != locks_ || activity != activity_;
  nodes_ = std::move(nodes);
  locks_ = std::move(locks);
  activity_ = std::move(activity);
  return changed;
}

json BoardView::LookAtNodes(std::time_t now) {
  json document = {{"version", kSchemaVersion}};
  json nodes = json::array();
  long long size = 0;
  const std::string path = HostFile(node1_, "MWORK\\WHOSON.DAT", &size);
  // The division drops a partial record at the file's end.
  long records = path.empty() ? 0 : static_cast<long>(size / sizeof(WHOSONDATA));
  records = std::min(records, kMostNodes);
  // Record n belongs to node n: no more records count than SYSDAT1.DAT counts nodes.
  const std::string sysdat1 = ReadBytes(HostFile(node1_, "SYSDAT1.DAT"), 0, sizeof(SYSDAT1DATA));
  if (sysdat1.size() == sizeof(SYSDAT1DATA)) {
    SYSDAT1DATA counts;
    // Copied into a struct rather than cast in place, because the string's bytes promise no
    // alignment for it.
    std::memcpy(&counts, sysdat1.data(), sizeof counts);
    // With 10 records in the file and TotalNodes at 4, four are shown. A count of zero or less is
    // ignored, as is a file too short to hold the record; then only kMostNodes limits the list.
    if (counts.TotalNodes > 0) records = std::min<long>(records, counts.TotalNodes);
  }
  const std::string bytes = records > 0 ? ReadBytes(path, 0, records * sizeof(WHOSONDATA)) : "";
  // Counted again from the bytes that came, since the file may have shrunk after its size was
  // taken: room for 5 records with 3 and a half read leaves 3.
  records = static_cast<long>(bytes.size() / sizeof(WHOSONDATA));
  int online = 0;
  // Built anew and put in onNode_'s place after the loop, so a node found empty is forgotten and
  // its next user starts with a new time.
  std::map<long, Seen> seen;
  for (long node = 1; node <= records; ++node) {
    WHOSONDATA w;
    std::memcpy(&w, bytes.data() + (node - 1) * sizeof(WHOSONDATA), sizeof w);
    const std::string name = Text(w.Name);
    json entry = {{"node", node},
                  {"online", !name.empty()},
                  {"name", name},
                  {"chatStatus", w.ChatStatus},
                  {"chattingWith", w.NodeChattingWith}};
    if (!name.empty()) {
      ++online;
      // The same name on the same node keeps its first time; another name, or a node that was
      // empty, starts at `now`. Only the first look marks its users as there from the start.
      const auto before = onNode_.find(node);
      const bool stays = before != onNode_.end() && before->second.name == name;
      const Seen on = stays ? before->second : Seen{name, now, !looked_};
      seen[node] = on;
      entry["since"] = IsoTime(on.since);
      // Already on at the first look: on since then at least.
      entry["sinceStart"] = on.atStart;
    } else {
      entry["since"] = nullptr;
      entry["sinceStart"] = false;
    }
    constexpr int kRing = sizeof w.ChatBuffer;
    json chat = {{"intact", VxChatRingIntact(w)}};
    if (VxChatRingIntact(w)) {
      // Adding the ring's size keeps the difference from going negative once Head has wrapped
      // behind Tail. In a ring of 10, Head 2 and Tail 8 give (2 - 8 + 10) % 10 = 4, read from
      // places 8, 9, 0 and 1. Equal indexes mean nothing waits.
      const int waiting = (w.Head - w.Tail + kRing) % kRing;
      char characters[kRing];
      for (int i = 0; i < waiting; ++i) characters[i] = w.ChatBuffer[(w.Tail + i) % kRing];
      chat["waiting"] = waiting;
      // The copy has no NUL at its end, so its length goes along.
      chat["text"] = Utf8FromCp437(characters, static_cast<size_t>(waiting));
    } else {
      // The library reads such a ring as empty and starts it afresh with the next character.
      chat["waiting"] = 0;
      chat["text"] = "";
      // The raw indexes appear only for a damaged ring, where they are not used to reach into the
      // buffer.
      chat["head"] = w.Head;
      chat["tail"] = w.Tail;
    }
    entry["chat"] = chat;
    nodes.push_back(entry);
  }
  onNode_ = seen;
  // Set after the loop, which still needs the old value, and also when there were no records:
  // whoever appears later was not there at the start.
  looked_ = true;
  document["online"] = online;
  document["nodes"] = nodes;
  return document;
}

json BoardView::LookAtLocks(std::time_t now) {
  // The listing carries no times that are used here, so the age of a lock is counted from the look
  // that first showed it.
  const LockListing listing = ListLocks(node_, smbConf_);
  json lines = json::array();
  std::map<std::string, std::time_t> seen;
  for (const LockLine& line : listing.lines) {
    // What makes a line the same one from look to look; the tabs keep neighbouring fields from
    // running together. A waiting request that is granted changes its lock text, hence its key,
    // and so its time as a holder starts afresh.
    const std::string key =
        line.file + '\t' + line.record + '\t' + line.lock + '\t' + line.pid + '\t' + line.holder;
    const auto before = lockSeen_.find(key);
    const std::time_t since = before == lockSeen_.end() ? now : before->second;
    seen[key] = since;
    // An open's line names no record; a waiting request's lock says so first.
    const bool open = line.record == "open";
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    const bool waiting = line.lock.rfind("waits", 0) == 0;
    // Also true of a request still waiting for a write lock; `waiting` tells the two apart.
    const bool write = !open && line.lock.find("write") != std::string::npos;
    lines.push_back({{"file", line.file},
                     {"boardName", line.boardName},
                     {"record", line.record},
                     {"name", line.name},
                     {"lock", line.lock},
                     {"pid", line.pid},
                     {"user", line.user},
                     {"holder", line.holder},
                     {"open", open},
                     {"write", write},
                     {"waiting", waiting},
                     {"since", IsoTime(since)},
                     {"sinceEpoch", static_cast<long long>(since)}});
  }
  lockSeen_ = seen;
  std::vector<std::string> warnings = listing.warnings;
  // The reason for a failed listing goes first, ahead of the lesser warnings; whatever lines were
  // gathered are still shown.
  if (!listing.ok) warnings.insert(warnings.begin(), listing.problem);
  return {{"version", kSchemaVersion},
          {"locks", lines},
          {"warnings", warnings},
          {"longHoldSeconds", kLongHoldSeconds}};
}

json BoardView::LookAtActivity(std::time_t now) {
  json document = {{"version", kSchemaVersion}, {"startedAt", IsoTime(started_)}};
  const std::string sysdat1 = ReadBytes(HostFile(node1_, "SYSDAT1.DAT"), 0, sizeof(SYSDAT1DATA));
  if (sysdat1.size() == sizeof(SYSDAT1DATA)) {
    SYSDAT1DATA s;
    std::memcpy(&s, sysdat1.data(), sizeof s);
    document["board"] = {{"name", Text(s.BoardName)}, {"sysop", Text(s.SysopName)}};
    document["counters"] = {{"totalNodes", s.TotalNodes},         {"callsToday", s.CallsToday},
                            {"messagesToday", s.MessagesToday},   {"uploadsToday", s.UploadsToday},
                            {"downloadsToday", s.DownloadsToday}, {"totalCalls", s.TotalCalls}};
    // Calls are counted into the hour they were seen in, from the second look on.
    const long long total = s.TotalCalls;
    // Rounded down to the full hour in UTC: 7384 - 184 = 7200.
    const std::time_t hour = now - now % 3600;
    // Below zero means that no count has been read yet, so the calls of the board's whole past are
    // not put into one hour. A rise from 500 to 503 adds 3; a total that fell adds nothing and
    // becomes the new base.
    if (lastTotalCalls_ >= 0 && total > lastTotalCalls_) {
      callsPerHour_[hour] += total - lastTotalCalls_;
    }
    // Does nothing if the hour is there already, and otherwise gives a quiet hour its zero on the
    // chart. The map is ordered by time, so the trimming below removes the oldest hour first.
    callsPerHour_.emplace(hour, 0);
    lastTotalCalls_ = total;
    while (callsPerHour_.size() > kChartHours) callsPerHour_.erase(callsPerHour_.begin());
  } else {
    // The chart and lastTotalCalls_ are left alone, so calls made while the file could not be read
    // are counted at the next good read.
    document["board"] = nullptr;
    document["counters"] = nullptr;
  }
  json chart = json::array();
  for (const auto& [hour, calls] : callsPerHour_) {
    chart.push_back({{"hour", IsoTime(hour)}, {"calls", calls}});
  }
  document["callsPerHour"] = chart;

  json areas = json::array();
  long long size = 0;
  const std::string mconf = HostFile(node1_, "MWORK\\MCONF.DAT", &size);
  const long count =
      mconf.empty() ? 0 : std::min<long>(static_cast<long>(size / sizeof(MCONFDATA)), kMostAreas);
  for (long area = 1; area <= count; ++area) {
    const std::string record = ReadBytes(mconf, (area - 1) * sizeof(MCONFDATA), sizeof(MCONFDATA));
    // A short record means the file ends here, so no later area can be read either.
    if (record.size() < sizeof(MCONFDATA)) break;
    MCONFDATA conf;
    std::memcpy(&conf, record.data(), sizeof conf);
    char name[32];
    VxMnnnnFileName(name, sizeof name, static_cast<SHORT>(area), "HDR");
    long long headerBytes = 0;
    const std::string headers = HostFile(node1_, name, &headerBytes);
    // The count comes from the file's size alone, without reading the headers; an area with no
    // header file is still listed, with 0.
    const long messages = headers.empty() ? 0 : static_cast<long>(headerBytes / sizeof(MHDRDATA));
    json entry = {{"area", area}, {"name", Text(conf.Name)}, {"messages", messages}};
    entry["newest"] = nullptr;
    if (messages > 0) {
      // The newest is the last record by its place in the file, not the one with the highest
      // Number.
      const std::string last =
          ReadBytes(headers, (messages - 1) * sizeof(MHDRDATA), sizeof(MHDRDATA));
      // The file may have become shorter since its size was taken; then newest stays null.
      if (last.size() == sizeof(MHDRDATA)) {
        MHDRDATA h;
        std::memcpy(&h, last.data(), sizeof h);
        entry["newest"] = {{"number", h.Number},
                           {"from", Text(h.From)},
                           {"to", Text(h.To)},
                           {"subject", Text(h.Subject)},
                           {"date", Text(h.DateAndTime)}};
      }
    }
    areas.push_back(entry);
  }
  document["areas"] = areas;
  return document;
}

void BoardView::Check(std::time_t now) {
  // The duration is taken from the steady clock, which a change of the system time does not
  // disturb; `now` only stamps the result.
  const auto began = std::chrono::steady_clock::now();
  const Examination examination = Examine(node_.c_str(), /*probeLocking=*/false);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  json findings = json::array();
  int problems = 0;
  for (const Finding& finding : examination.findings) {
    problems += finding.problem ? 1 : 0;
    findings.push_back({{"problem", finding.problem},
                        {"text", WholeLine(finding)},
                        {"repairable", finding.mend != Mend::kNone}});
  }
  // Replaces the last result whole. Findings that are not problems are notes: 5 findings with 2
  // problems leave 3 notes.
  check_ = {{"version", kSchemaVersion},
            {"ranAt", IsoTime(now)},
            {"tookMs", took.count()},
            {"problems", problems},
            {"notes", static_cast<int>(examination.findings.size()) - problems},
            {"busy", examination.busy},
            {"waitedMs", examination.waitedMs},
            {"repairCommand", problems > 0 ? RepairCommandLine(node_.c_str()) : ""},
            {"lockingProbe", "left to 'vxboard check', which takes write locks for it"},
            {"findings", findings}};
}

namespace {

// A label value as the exposition format writes it.
std::string Label(const std::string& value) {
  // A bare quote or newline would end the value or the sample early. One pass over the input keeps
  // the added backslashes from being escaped again: a"b becomes a\"b.
  std::string text;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      text += '\\';
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

// The format wants these two lines once for a metric, ahead of its samples, so callers write them
// before the loop over the samples.
void Metric(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

}  // namespace

// Look must have run once, because value() throws on a document that is still null.
std::string BoardView::Metrics() const {
  // Ages are worked out here, not taken from the documents, so they go on growing while the board
  // stays unchanged.
  const std::time_t now = std::time(nullptr);
  std::string out;
  Metric(out, "vxboard_nodes", "gauge", "Nodes with a record in the who's-on file.");
  out += "vxboard_nodes " + std::to_string(nodes_.value("nodes", json::array()).size()) + '\n';
  Metric(out, "vxboard_nodes_online", "gauge", "Nodes with a user on them.");
  out += "vxboard_nodes_online " + std::to_string(nodes_.value("online", 0)) + '\n';
  Metric(out, "vxboard_chat_waiting_characters", "gauge",
         "Characters waiting in a node's chat ring.");
  for (const json& node : nodes_.value("nodes", json::array())) {
    // A const json must have the key that [] names; LookAtNodes gives every node its "chat",
    // damaged ring or not.
    out += "vxboard_chat_waiting_characters{node=\"" + std::to_string(node.value("node", 0)) +
           "\"} " + std::to_string(node["chat"].value("waiting", 0)) + '\n';
  }

  // Keyed by file, so that a file has one sample per metric and the samples keep a steady order. A
  // file with no locks has no sample at all.
  std::map<std::string, int> locks;
  std::map<std::string, int> opens;
  int waits = 0;
  int longHolds = 0;
  long long longestWait = 0;
  for (const json& line : locks_.value("locks", json::array())) {
    const std::string file = line.value("file", "");
    const long long held = now - line.value("sinceEpoch", static_cast<long long>(now));
    // The order matters: opens are set aside first, then waiting requests, and what remains are
    // locks held. Only those can be long holds, from exactly 10 seconds on.
    if (line.value("open", false)) {
      ++opens[file];
    } else if (line.value("waiting", false)) {
      ++waits;
      longestWait = std::max(longestWait, held);
    } else {
      ++locks[file];
      if (held >= kLongHoldSeconds) ++longHolds;
    }
  }
  Metric(out, "vxboard_locks", "gauge", "Byte-range locks held on a board file.");
  for (const auto& [file, count] : locks) {
    out += "vxboard_locks{file=\"" + Label(file) + "\"} " + std::to_string(count) + '\n';
  }
  Metric(out, "vxboard_opens", "gauge", "Opens of a board file.");
  for (const auto& [file, count] : opens) {
    out += "vxboard_opens{file=\"" + Label(file) + "\"} " + std::to_string(count) + '\n';
  }
  Metric(out, "vxboard_lock_waits", "gauge", "Lock requests waiting on the board's files.");
  out += "vxboard_lock_waits " + std::to_string(waits) + '\n';
  Metric(out, "vxboard_lock_wait_seconds", "gauge",
         "How long the longest waiting lock request has been seen waiting.");
  out += "vxboard_lock_wait_seconds " + std::to_string(longestWait) + '\n';
  Metric(out, "vxboard_long_lock_holds", "gauge", "Locks held for 10 seconds or more.");
  out += "vxboard_long_lock_holds " + std::to_string(longHolds) + '\n';

  Metric(out, "vxboard_check_problems", "gauge", "Problems the last check found.");
  // Before the first check the field is missing and the default of 0 is written.
  out += "vxboard_check_problems " + std::to_string(check_.value("problems", 0)) + '\n';
  Metric(out, "vxboard_check_notes", "gauge", "Notes the last check gave.");
  out += "vxboard_check_notes " + std::to_string(check_.value("notes", 0)) + '\n';
  Metric(out, "vxboard_check_busy", "gauge",
         "1 when the last check could not read a file another program kept locked.");
  out += std::string("vxboard_check_busy ") + (check_.value("busy", false) ? "1" : "0") + '\n';

  // Null when SYSDAT1.DAT could not be read. The counters are then left out, since a zero would
  // look to Prometheus like a counter that started over.
  const json counters = activity_.value("counters", json());
  if (counters.is_object()) {
    Metric(out, "vxboard_calls_total", "counter", "Calls the board has had (SYSDAT1.DAT).");
    // The default's type is also the type read, so the total is taken as a long long.
    out += "vxboard_calls_total " + std::to_string(counters.value("totalCalls", 0LL)) + '\n';
    const std::pair<const char*, const char*> today[] = {
        {"callsToday", "vxboard_calls_today"},
        {"messagesToday", "vxboard_messages_today"},
        {"uploadsToday", "vxboard_uploads_today"},
        {"downloadsToday", "vxboard_downloads_today"}};
    for (const auto& [field, name] : today) {
      Metric(out, name, "gauge", "Today's count, as the board keeps it in SYSDAT1.DAT.");
      out += std::string(name) + ' ' + std::to_string(counters.value(field, 0)) + '\n';
    }
  }
  Metric(out, "vxboard_messages", "gauge", "Message headers in an area's header file.");
  for (const json& area : activity_.value("areas", json::array())) {
    // Labelled by number alone, which needs no escaping, unlike the area's name.
    out += "vxboard_messages{area=\"" + std::to_string(area.value("area", 0)) + "\"} " +
           std::to_string(area.value("messages", 0L)) + '\n';
  }
  return out;
}

}  // namespace vxboard::serve
