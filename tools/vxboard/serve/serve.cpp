// vxboard serve: the board live in a browser, and as JSON and Prometheus metrics for scripts and
// monitoring. A read-only HTTP server for one board, on GNU libmicrohttpd.
//
// Three kinds of thread: the watcher, the only one that touches the board (and the library, whose
// objects and sleep hook belong to the whole process), looks at it every quarter of a second and
// publishes what it saw; libmicrohttpd's threads, one per connection and no more than
// kMostConnections of them, answer from what was published; and the main thread, which waits for
// SIGTERM (ends the server) and SIGHUP (reads the token file again). No request reaches the board.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <vxapi.h>

#include "assets.h"
#include "board_view.h"
#include "messages.h"
#include "vxboard.h"

namespace vxboard {
namespace {

using serve::BoardView;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultPort = 8437;
// Connections served at once, each by a thread of its own; more wait in the listen queue.
constexpr unsigned kMostConnections = 128;
// Open pages (event streams) at once: the rest of the connections stay for requests.
constexpr int kMostEventStreams = 96;
// Bytes a connection may use for its request line and headers; a longer request is refused.
constexpr size_t kRequestMemory = 32 * 1024;
constexpr size_t kMostHeaders = 64;
// A connection that sends nothing for this long is closed.
constexpr unsigned kIdleSeconds = 15;
// How often the watcher looks at the board, and how often it runs the check on its own.
constexpr auto kLookEvery = std::chrono::milliseconds(250);
constexpr auto kCheckEvery = std::chrono::minutes(5);
// An open page hears from the server at least this often, so that a page whose reader has gone
// is noticed and its thread freed.
constexpr auto kKeepAliveEvery = std::chrono::seconds(5);

constexpr const char* kCookie = "vxboard_token";

// What the watcher last saw, for every answering thread.
struct Published {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t sequence = 0;
  std::string nodes, locks, check, activity, metrics;
  std::string event;  // all four documents in one, for the event stream
  bool stopping = false;
  bool checkAsked = false;
  std::string token;  // "" when no token is asked for
};
Published gPublished;
std::atomic<int> gEventStreams{0};

std::string Dump(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- The watcher ----

void Publish(const BoardView& view) {
  nlohmann::json all = {{"version", serve::kSchemaVersion},
                        {"nodes", view.Nodes()},
                        {"locks", view.Locks()},
                        {"check", view.Findings()},
                        {"activity", view.Activity()}};
  std::string event = Dump(all);
  std::string nodes = Dump(view.Nodes());
  std::string locks = Dump(view.Locks());
  std::string check = Dump(view.Findings());
  std::string activity = Dump(view.Activity());
  std::lock_guard<std::mutex> lock(gPublished.mutex);
  gPublished.event = std::move(event);
  gPublished.nodes = std::move(nodes);
  gPublished.locks = std::move(locks);
  gPublished.check = std::move(check);
  gPublished.activity = std::move(activity);
  ++gPublished.sequence;
  gPublished.changed.notify_all();
}

void PublishMetrics(const BoardView& view) {
  std::string metrics = view.Metrics();
  std::lock_guard<std::mutex> lock(gPublished.mutex);
  gPublished.metrics = std::move(metrics);
}

void Watch(BoardView* view) {
  auto nextCheck = Clock::now();
  for (;;) {
    bool check = false;
    {
      std::unique_lock<std::mutex> lock(gPublished.mutex);
      if (gPublished.stopping) return;
      check = gPublished.checkAsked || Clock::now() >= nextCheck;
      gPublished.checkAsked = false;
    }
    bool changed = view->Look(std::time(nullptr));
    if (check) {
      view->Check(std::time(nullptr));
      nextCheck = Clock::now() + kCheckEvery;
      changed = true;
    }
    if (changed) Publish(*view);
    PublishMetrics(*view);
    std::unique_lock<std::mutex> lock(gPublished.mutex);
    gPublished.changed.wait_for(lock, kLookEvery,
                                [] { return gPublished.stopping || gPublished.checkAsked; });
  }
}

// ---- Answers ----

// Compared in a time that depends on the token's length only, never on how much of it matches.
bool SameToken(const std::string& given, const std::string& token) {
  unsigned char difference = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return difference == 0;
}

bool Authorized(MHD_Connection* connection, const std::string& token) {
  if (token.empty()) return true;
  const char* authorization =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (authorization && std::strncmp(authorization, "Bearer ", 7) == 0 &&
      SameToken(authorization + 7, token)) {
    return true;
  }
  const char* cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kCookie);
  return cookie && SameToken(cookie, token);
}

void SecurityHeaders(MHD_Response* response) {
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; img-src "
                          "'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                          "frame-ancestors 'none'");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "Cache-Control", "no-store");
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* type, const char* header = nullptr, const char* value = nullptr) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  SecurityHeaders(response);
  if (header) MHD_add_response_header(response, header, value);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result SendText(MHD_Connection* connection, unsigned status, const std::string& text,
                    const char* header = nullptr, const char* value = nullptr) {
  return Send(connection, status, text + "\n", "text/plain; charset=utf-8", header, value);
}

// One open page's event stream: the documents whenever the board changes, a comment line now
// and then to see that the page is still there.
struct EventStream {
  uint64_t seen = 0;
  std::string pending;
  size_t sent = 0;
  bool first = true;
};

ssize_t NextEvents(void* cls, uint64_t, char* buffer, size_t most) {
  EventStream* stream = static_cast<EventStream*>(cls);
  if (stream->sent == stream->pending.size()) {
    std::unique_lock<std::mutex> lock(gPublished.mutex);
    gPublished.changed.wait_for(lock, kKeepAliveEvery, [&] {
      return gPublished.stopping || gPublished.sequence != stream->seen;
    });
    if (gPublished.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    stream->sent = 0;
    stream->pending = stream->first ? "retry: 1000\n" : "";
    stream->first = false;
    if (gPublished.sequence != stream->seen) {
      stream->seen = gPublished.sequence;
      stream->pending += "event: board\ndata: " + gPublished.event + "\n\n";
    } else {
      stream->pending += ": still here\n\n";
    }
  }
  const size_t count = std::min(most, stream->pending.size() - stream->sent);
  std::memcpy(buffer, stream->pending.data() + stream->sent, count);
  stream->sent += count;
  return static_cast<ssize_t>(count);
}

void EndEvents(void* cls) {
  delete static_cast<EventStream*>(cls);
  --gEventStreams;
}

MHD_Result SendEvents(MHD_Connection* connection, bool head) {
  if (head) return Send(connection, MHD_HTTP_OK, "", "text/event-stream");
  if (++gEventStreams > kMostEventStreams) {
    --gEventStreams;
    return SendText(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                    "too many open pages; try again later", MHD_HTTP_HEADER_RETRY_AFTER, "5");
  }
  EventStream* stream = new EventStream;
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, NextEvents, stream, EndEvents);
  if (!response) {
    EndEvents(stream);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  SecurityHeaders(response);
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** state) {
  // Called once the headers are in, and again for any body: everything is answered at once, so
  // a body is never read (MHD drops the connection after the answer).
  if (*state != nullptr) {
    *uploadSize = 0;
    return MHD_YES;
  }
  *state = connection;
  const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
    return SendText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD",
                    MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  if (MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) >
      static_cast<int>(kMostHeaders)) {
    return SendText(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "too many headers");
  }
  const std::string path = url;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(gPublished.mutex);
    token = gPublished.token;
  }
  if (path == "/login") {
    const char* given = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "token");
    if (token.empty() || !given || !SameToken(given, token)) {
      return SendText(connection, MHD_HTTP_UNAUTHORIZED, "wrong token");
    }
    const std::string cookie =
        std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    MHD_Response* response =
        MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    SecurityHeaders(response);
    MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookie.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, "/");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_SEE_OTHER, response);
    MHD_destroy_response(response);
    return queued;
  }
  if (!Authorized(connection, token)) {
    return SendText(connection, MHD_HTTP_UNAUTHORIZED,
                    "a token is needed: an Authorization: Bearer header, or open /login?token=...",
                    MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"vxboard\"");
  }
  for (size_t i = 0; i < serve::kAssetCount; ++i) {
    const serve::Asset& asset = serve::kAssets[i];
    if (path == asset.path) {
      return Send(connection, MHD_HTTP_OK,
                  std::string(reinterpret_cast<const char*>(asset.bytes), asset.size), asset.type);
    }
  }
  if (path == "/events") return SendEvents(connection, head);
  if (path == "/api/check/run") {
    {
      std::lock_guard<std::mutex> lock(gPublished.mutex);
      gPublished.checkAsked = true;
      gPublished.changed.notify_all();
    }
    return Send(connection, MHD_HTTP_ACCEPTED,
                "{\"version\":" + std::to_string(serve::kSchemaVersion) + ",\"asked\":true}",
                "application/json");
  }
  std::string body;
  const char* type = "application/json";
  {
    std::lock_guard<std::mutex> lock(gPublished.mutex);
    if (path == "/api/nodes") {
      body = gPublished.nodes;
    } else if (path == "/api/locks") {
      body = gPublished.locks;
    } else if (path == "/api/check") {
      body = gPublished.check;
    } else if (path == "/api/activity") {
      body = gPublished.activity;
    } else if (path == "/metrics") {
      body = gPublished.metrics;
      type = "text/plain; version=0.0.4; charset=utf-8";
    }
  }
  if (body.empty()) return SendText(connection, MHD_HTTP_NOT_FOUND, "not found");
  return Send(connection, MHD_HTTP_OK, body, type);
}

// libmicrohttpd's own complaints (a client that went away, a request too large) are about
// clients, not about the server: they are not worth a line each in the journal.
void QuietLog(void*, const char*, va_list) {}

// ---- Settings ----

bool IsLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// ADDR:PORT, ADDR an IPv4 address or an IPv6 one in brackets ([::1]:8437).
bool ParseListen(const std::string& text, sockaddr_storage* address, socklen_t* length) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long number = std::stol(port);
  if (number > 65535) return false;
  std::memset(address, 0, sizeof *address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(number));
    *length = sizeof *v6;
    return inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(number));
  *length = sizeof *v4;
  return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

// The token from its file, without the line's end; false, said, when it cannot be read, is
// empty, or may be read by others than the file's owner.
bool ReadToken(const std::string& path, std::string* token) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    vxtools::Complain(path, std::strerror(errno));
    return false;
  }
  if ((status.st_mode & 077) != 0) {
    vxtools::Complain(path, "others than its owner may read or change it: chmod 600 it");
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!in.good() && !in.eof()) {
    vxtools::Complain(path, "cannot be read");
    return false;
  }
  if (text.size() < 16 || text.find_first_of(" \t\r\n;,\"") != std::string::npos) {
    vxtools::Complain(path,
                      "holds no token: one line of at least 16 characters without blanks, "
                      "commas, semicolons or quotes");
    return false;
  }
  *token = text;
  return true;
}

int ListenTcp(const sockaddr_storage& address, socklen_t length, std::string* shown) {
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 128) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  char host[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (bound.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    *shown = "http://[" + std::string(host) + "]:" + std::to_string(port) + "/";
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
    *shown = "http://" + std::string(host) + ":" + std::to_string(port) + "/";
  }
  return fd;
}

// A Unix socket at `path`, readable and writable by its owner and group only: its mode is what
// guards it. A socket left there by an earlier run is replaced; any other file is not.
int ListenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const mode_t mask = umask(0117);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  umask(mask);
  if (!bound || listen(fd, 128) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int ServeUsage() {
  std::fputs(
      "Usage: vxboard serve NODEDIR [--listen ADDR:PORT | --socket PATH] [--token-file FILE]\n",
      stderr);
  return kUsage;
}

}  // namespace

int ServeCommand(int argc, char** argv) {
  if (argc != 1) return ServeUsage();
  const std::string node = argv[0];
  if (!gOptions.listen.empty() && !gOptions.socket.empty()) {
    vxtools::Say("--listen and --socket cannot both be given");
    return ServeUsage();
  }
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  const std::string listenText =
      gOptions.listen.empty() ? "127.0.0.1:" + std::to_string(kDefaultPort) : gOptions.listen;
  if (gOptions.socket.empty()) {
    if (!ParseListen(listenText, &address, &addressLength)) {
      vxtools::Say("--listen " + listenText +
                   ": not ADDR:PORT (an IPv4 address, or an IPv6 one in brackets)");
      return ServeUsage();
    }
    if (!IsLoopback(address) && gOptions.tokenFile.empty()) {
      vxtools::Say("--listen " + listenText +
                   ": an address other machines can reach needs --token-file");
      return ServeUsage();
    }
  }
  std::string token;
  if (!gOptions.tokenFile.empty() && !ReadToken(gOptions.tokenFile, &token)) return kFailed;

  // Every open of this process only reads, so that no lock it takes is a write lock.
  vx::OpenReadersForReadingOnly();
  if (!UseExistingBoard(node.c_str())) return kFailed;
  const std::string node1 = VxNode1sMainDirectory;

  std::string shown;
  const int listener = gOptions.socket.empty() ? ListenTcp(address, addressLength, &shown)
                                               : ListenUnix(gOptions.socket);
  if (listener < 0) {
    vxtools::Complain(gOptions.socket.empty() ? listenText : gOptions.socket,
                      std::string("cannot listen: ") + std::strerror(errno));
    return kFailed;
  }
  if (!gOptions.socket.empty()) shown = "unix:" + gOptions.socket;

  // SIGTERM, SIGINT and SIGHUP are taken by the main thread alone (sigwait), the threads started
  // below inheriting the mask; a client gone away must not end the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  gPublished.token = token;
  gPublished.stopping = false;
  const std::time_t started = std::time(nullptr);
  BoardView view(node, node1, gOptions.smbConf, started);
  view.Look(started);
  Publish(view);
  PublishMetrics(view);
  std::thread watcher(Watch, &view);

  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (address.ss_family == AF_INET6 && gOptions.socket.empty()) flags |= MHD_USE_IPv6;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, Answer, nullptr, MHD_OPTION_LISTEN_SOCKET, listener,
      MHD_OPTION_CONNECTION_LIMIT, kMostConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory, MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_EXTERNAL_LOGGER, QuietLog, nullptr, MHD_OPTION_END);
  int result = kOk;
  if (!daemon) {
    vxtools::Say("cannot start the HTTP server on " + shown);
    result = kFailed;
  } else {
    std::printf("vxboard: serving %s on %s\n", vxtools::ShownPath(node).c_str(), shown.c_str());
    std::fflush(stdout);
    for (;;) {
      int number = 0;
      if (sigwait(&signals, &number) != 0) continue;
      if (number != SIGHUP) break;
      // The settings that can change while it runs: the token.
      std::string again;
      if (gOptions.tokenFile.empty()) {
        vxtools::Say("SIGHUP: no --token-file to read again");
      } else if (ReadToken(gOptions.tokenFile, &again)) {
        std::lock_guard<std::mutex> lock(gPublished.mutex);
        gPublished.token = again;
        vxtools::Say("SIGHUP: the token file was read again");
      } else {
        vxtools::Say("SIGHUP: the token stays as it was");
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(gPublished.mutex);
    gPublished.stopping = true;
    gPublished.changed.notify_all();
  }
  if (daemon) {
    MHD_quiesce_daemon(daemon);
    MHD_stop_daemon(daemon);
  }
  watcher.join();
  close(listener);
  if (!gOptions.socket.empty()) unlink(gOptions.socket.c_str());
  if (result == kOk) {
    std::printf("vxboard: stopped\n");
    std::fflush(stdout);
  }
  return result;
}

}  // namespace vxboard
