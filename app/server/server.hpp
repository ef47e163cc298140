// The local server core: a loopback HTTP/1.1 server that answers only the program's own page.
//
// serve() does the start-up chores, binds 127.0.0.1 and makes the run's request key (written with
// the port to window.key beside the settings file, mode 0600). The returned _Server's
// serve_forever() is the accept loop: an accepted connection waits there without a thread until
// its first bytes come and a place under the cap is free, then gets a thread (one that served a
// connection before, else a new one through core::start_thread) and a Handler that reads its
// requests one after another. Each request passes the door, Handler::_route: Host, fetch
// metadata and Origin must say it comes from our own page, the key must match under /api/ and
// /custom/, the body is read whole within its limit and pace; then it is counted in the heartbeat
// record and handed to the route table (/api/, through routes::api) or the static files. Every
// error on the way becomes one JSON answer, ErrorAnswer.
//
// Threads: the accept loop; connection threads (one serving holds a place under the cap; one
// whose connection has ended waits WORKER_IDLE_SEC for the next); the one watchdog thread
// "header-watch"; the launcher's thread (heartbeat(), forget_key(), shutdown()). Where each
// connection stands, and who is cut to make a place, is connections.hpp's. Module records
// (heartbeat, connections, busy faults, the packed page) each sit under their own plain lock and are
// never destroyed, since detached connection threads may still run at exit. API_KEY is written
// once by serve() before the accept loop starts and only read afterwards.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "server/answer_room.hpp"
#include "server/connections.hpp"
#include "server/http_parser.hpp"

namespace pelorin::server {

// ---- constants ------------------------------------------------------------------------------
inline constexpr const char* KEY_FILE = "window.key";
inline constexpr const char* SANDBOX_WORKER = "sandbox-worker.js";
// The expert rule's worker: the sandbox worker's lock-down, and the rule is compiled from the text
// the person typed, so its script may evaluate code; it still reaches nothing.
inline constexpr const char* EXPERT_WORKER = "expert-worker.js";
inline constexpr std::string_view EXPERT_POLICY =
    "default-src 'none'; script-src 'self' 'unsafe-eval'; connect-src 'none'; worker-src 'none'; child-src 'none'; "
    "frame-src 'none'; base-uri 'none'; form-action 'none'";
// The most the saved-runs folder may hold in all: 2 GiB.
inline constexpr uint64_t SESSIONS_ROOM = 2147483648ULL;
inline constexpr std::array<std::string_view, 7> _SCRIPT_DESTS{
    "audioworklet", "paintworklet", "script", "json", "serviceworker", "sharedworker", "worker"};
// Content types of the page's files by extension (lower case, with the dot).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> MIME{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json; charset=utf-8"},
}};
inline constexpr std::string_view OCTET_STREAM = "application/octet-stream";
// The refusal of an asker that waited Timing::room_wait for room to answer in: a 503 that says,
// in Retry-After, when to ask again.
inline constexpr std::string_view BUSY_ANSWERING =
    "The program is busy sending other large answers. Try again in a moment.";
// The same of an asker whose body waited Timing::room_wait for room to be parsed in.
inline constexpr std::string_view BUSY_READING =
    "The program is busy reading other large requests. Try again in a moment.";
// The refusal of a connection that found every connection of the cap busy for Timing::cap_wait.
inline constexpr std::string_view BUSY_CONNECTIONS =
    "The program is answering too many requests at once. Try again in a moment.";
inline constexpr int BUSY_RETRY_SEC = 2;  // the Retry-After of both
// Every page answer forbids framing by any page: older engines send no Sec-Fetch-Site for the
// door to refuse a framed load by.
inline constexpr std::string_view FRAME_POLICY = "frame-ancestors 'none'";
// Every page answer keeps the page cross-origin isolated, so the expert rule's worker may wait on
// memory it shares with the page.
inline constexpr std::string_view OPENER_POLICY = "same-origin";
inline constexpr std::string_view EMBEDDER_POLICY = "require-corp";
std::string_view mime_for(std::string_view ext);  // MIME's row, else OCTET_STREAM

// The run's request key: 32 URL-safe Base64 characters, "" before serve(). Only serve() writes it.
const std::string& API_KEY();
// The page folder on disk (paths::web_dir()), taken once.
const std::string& WEB();

// ---- start-up and the key -------------------------------------------------------------------
class _Server;

// Start-up chores, then a bound, listening server whose accept loop has not started, and the
// run's key issued for its port. Raises core::OsError when the port cannot be bound.
std::shared_ptr<_Server> serve(int port = 8777, const std::string& host = "127.0.0.1");
// Always true: every run has a key. A run from the source tree is the usual way people start this
// program, and without a key any local process or other user could drive the API.
bool key_required();
std::string _key_path();          // window.key beside paths::config_file()
std::string _issue_key(int port);  // sets API_KEY, writes window.key (0600); answers the key
// Removes window.key when its first line, trimmed, is still this run's key. Never raises.
void forget_key() noexcept;

// Timings a server keeps; tests shorten them, the program never does.
struct Timing {
  double quiet = 60.0;       // watchdog deadline for a head, a body's base allowance, every receive/send
  double drain_quiet = 2.0;  // receive time-out while draining a refused body
  // An answer must be sent whole within quiet + its size at this pace (bytes a second): a client
  // that reads a little at a time holds its thread and its answer no longer than that.
  double send_rate = 65536.0;
  // Connections given a thread at once; 0 = from the open-file limit (connection_cap). Accepted
  // connections wait without one until their first bytes come and a place is free.
  int max_connections = 0;
  // The longest an asker waits for room to answer in before it is told the program is busy: well
  // inside the page's own wait for an answer, so the page hears the sentence and asks again.
  double room_wait = 10.0;
  // At the cap, how long a connection that has sent its request waits for a place, from when it
  // first found none, before it is refused with BUSY_CONNECTIONS; each waits its own.
  double cap_wait = 2.0;
  // A connection with a thread that has not sent a whole head is cut to make a place only once it
  // has waited this long for it (an answered one waiting with nothing of its next head at once);
  // one reading its body, once the body has brought nothing for this long (connections.hpp).
  double idle_grace = 1.0;
  // A connection whose answer the client has taken nothing of for this long may be cut to make a
  // place: a client that asks and never reads must not hold places the page needs. Not above
  // cap_wait, so a connection waiting for a place finds every send stuck when it came cuttable.
  double stall_grace = 2.0;
};

// Open connections at once for an open-file limit: a quarter of the limit (at least 64
// descriptors) stays for the program's files, pipes and outside programs; never above MAX_CONNECTIONS.
inline constexpr int MAX_CONNECTIONS = 1024;
// How long a connection's thread waits for another connection once its own has ended.
inline constexpr double WORKER_IDLE_SEC = 10.0;
int connection_cap(long long open_file_limit) noexcept;
// Accepted connections that may wait for their first bytes or a place, beside `cap` open ones:
// half of what the open-file limit leaves, at least 16, at most four times MAX_CONNECTIONS.
int parked_most(long long open_file_limit, int cap) noexcept;
// Raises the soft open-file limit to the hard one; answers the soft limit in force afterwards.
long long _raise_open_files() noexcept;

// The loopback server. Binds IPv4 `host`:`port` (0 lets the system choose) with SO_REUSEADDR
// (on Linux it lets a restart rebind past TIME_WAIT and never lets a second listener share the
// port), every descriptor close-on-exec.
class _Server : public std::enable_shared_from_this<_Server> {
 public:
  _Server(const std::string& host, int port, Timing timing = {});
  ~_Server();
  _Server(const _Server&) = delete;
  _Server& operator=(const _Server&) = delete;

  // The accept loop: runs until shutdown(); each connection on a detached thread of its own.
  void serve_forever();
  // Stops the accept loop from another thread and returns once it has ended (at once when it is
  // not running). Open connections finish on their own threads.
  void shutdown();
  // Closes the listening socket (after shutdown). Also done by the destructor.
  void server_close();

  std::pair<std::string, int> server_address() const { return {host_, port_}; }
  int port() const { return port_; }
  const Timing& timing() const { return timing_; }
  int open_connections() const noexcept { return open_.load(); }
  int cap() const noexcept { return cap_; }

 private:
  std::string host_;
  int port_ = 0;
  Timing timing_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // self-pipe that wakes the accept loop for shutdown
  int ep_ = -1;             // the accept loop's epoll: the listener, the self-pipe, the silent parked
  std::mutex m_;
  bool running_ = false, stop_ = false;
  std::condition_variable ended_;  // serve_forever has returned
  std::atomic<int> open_{0};       // connections accepted whose thread has not ended
  int cap_ = 0;
  int parked_most_ = 0;  // accepted connections waiting for their first bytes or a place
  // Gives an accepted connection its thread (one that has served a connection and waits, or a
  // new one) and its place under the cap.
  void _start(int fd, const std::string& client);
  void _serve_one(int fd, const std::string& client);
  struct Workers {
    std::mutex m;
    std::condition_variable more;
    std::deque<std::pair<int, std::string>> queue;  // connections handed to a waiting thread
    int idle = 0;                                   // threads waiting for one
  };
  Workers workers_;
  // Called by a connection's thread as it ends: the accept loop may be waiting for a place.
  void _ended();
  // Refuses a connection with BUSY_CONNECTIONS (a page load with a small page in the person's
  // language), its request read first so the refusal is not lost to a reset.
  void _refuse(int fd, const std::string& client);
};

// ---- the query ------------------------------------------------------------------------------
// The query as the routes receive it: each name with its first value, in order of appearance;
// a name given only with an empty value is absent.
class Query {
 public:
  Query() = default;
  explicit Query(std::vector<std::pair<std::string, std::string>> items) : items_(std::move(items)) {}
  const std::string* find(std::string_view name) const noexcept;
  bool has(std::string_view name) const noexcept { return find(name) != nullptr; }
  std::string get(std::string_view name, std::string_view dflt = "") const;
  const std::vector<std::pair<std::string, std::string>>& items() const noexcept { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- the request handler --------------------------------------------------------------------
// One per connection, run on that connection's thread.
class Handler {
 public:
  static constexpr std::string_view server_version = "Corvane/1.0";
  static constexpr std::string_view protocol_version = "HTTP/1.1";
  static constexpr double QUIET = 60.0;
  static constexpr uint64_t BODY_RATE = 1024;
  static constexpr uint64_t MAX_BODY = 16777216;
  static constexpr uint64_t STATIC_BODY = 4096;
  static constexpr uint64_t DRAIN_MOST = 4 * MAX_BODY;
  static constexpr double DRAIN_QUIET = 2.0;
  static constexpr size_t PIECE = 65536;  // most bytes of one receive of a body
  static constexpr std::array<std::string_view, 3> LOCAL_NAMES{"127.0.0.1", "localhost", "::1"};

  Handler(std::shared_ptr<_Server> server, int fd, std::string client);
  ~Handler();  // closes the connection
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Runs the connection's requests until one ends it.
  void handle();
  // One request: arms the watchdog, reads the head, answers what the reader refuses itself
  // (400, 414, 431, 505, 501 for other methods), hands GET/HEAD/POST to the door.
  void handle_one_request();

  // ---- what the route table uses ----
  // The body as an object: empty for an empty body or one that does not parse; a JSON value that
  // is not an object refuses "That was not readable.". Parses afresh on every call.
  json::Object _body() const;
  // For routes that keep what the body holds: like _body(), except that a non-empty body that
  // does not parse refuses "That was not readable." too, so it can never clear what is kept.
  json::Object _body_strict() const;
  // One JSON answer: one line of pure ASCII, non-finite numbers as null. Given the value to keep,
  // it frees the value once its text is made, before a byte is sent.
  void _json(const json::Value& obj, int code = 200);
  void _json(json::Value&& obj, int code = 200);
  // Called once a JSON answer's text is made, before it is sent (tests; empty: nothing).
  using JsonMadeHook = std::function<void(const std::string& text)>;
  static void _set_json_made_hook(JsonMadeHook hook);
  // One answer: status line, Server, Date, Connection: close (only when the connection ends),
  // Content-Type, `headers` in order, Content-Length, Cache-Control; the body unless HEAD.
  void _send(int code, std::string_view body, std::string_view ctype, std::string_view cache = "no-store",
             const Headers& headers = {});
  // The raw road for answers that write their own header block (the bars answer): status line,
  // Server, Date, then `headers` exactly as given (no Connection header of its own: _send adds
  // that); the body unless HEAD. Head and body go out in one call.
  void _answer(int code, const Headers& headers, std::string_view body);
  // The same for a body of `length` bytes made a piece at a time: `fill(at, into, most)` puts up
  // to `most` bytes of the body from byte `at` into `into` and answers how many. The head and the
  // first piece go out in one call, then piece after piece as the client takes them; at most
  // ANSWER_PIECE bytes of the body are held at once. A fill that answers 0 or raises before the
  // end closes the connection (its length is promised).
  using Filler = std::function<size_t(uint64_t at, char* into, size_t most)>;
  static constexpr uint64_t ANSWER_PIECE = 65536;
  void _answer_pieces(int code, const Headers& headers, uint64_t length, const Filler& fill);
  // The answer's share of the bound on answers in flight (answer_room.hpp), given back once it
  // is sent. _make_room takes room for making an answer of about `bytes`, waiting while the
  // answers in flight hold the bound; when the client leaves first the connection ends without
  // an answer (ConnectionEnded), and when Timing::room_wait passes first the asker is refused
  // BUSY_ANSWERING (TooBusy, a 503 with Retry-After). An answer over SMALL_ANSWER that took no
  // room waits for it so too before it is sent; a small one is counted as it goes. _try_room
  // takes room only when it fits now (with `alone`, also when a wait would let it in at once). Either replaces the share taken before. _hold_shared counts a buffer that other answers may send
  // too, once between them, in place of what was taken; the first to hold it waits as
  // _make_room does.
  void _make_room(uint64_t bytes);
  bool _try_room(uint64_t bytes, bool alone = false);
  // Says that what the request asked is done and kept: its answer is counted as it goes and never
  // waits for room, so a write that was made is never answered busy.
  void _wrote() noexcept { wrote_ = true; }
  // Room for parsing the body, of `cost` (body_cost), from the bound on bodies being parsed, held
  // until the request ends; waits and refuses as _make_room does, with BUSY_READING.
  void _room_to_parse(uint64_t cost);
  // Counts bytes that exist already and must go out whatever is held (the page's own files).
  void _count_room(uint64_t bytes);
  void _hold_shared(const void* key, uint64_t bytes);
  const Room& room() const noexcept { return room_; }
  // Caps the connection's send queue in the kernel at SEND_QUEUE bytes, for the rest of its life
  // (_answer and _answer_pieces do it themselves for a body larger than that).
  static constexpr uint64_t SEND_QUEUE = 4 * ANSWER_PIECE;
  void _bound_send_queue();

  const http::RequestHead& request() const noexcept { return head_; }
  const std::string& command() const noexcept { return head_.method; }  // GET, HEAD or POST
  const std::string& path() const noexcept { return path_; }            // percent-decoded
  const Query& query() const noexcept { return q_; }
  std::pair<std::string, int> server_address() const;
  const std::string& client_address() const noexcept { return client_; }
  // The header's first value, "" when absent.
  std::string header(std::string_view name) const;

  // ---- the door and its parts ----
  void _route(const std::string& method);
  bool _asked_from_here() const;
  void _api(const std::string& method, const std::string& route, const Query& q);
  void _static(const std::string& path);
  void _came_back_from_google();
  // Sets the body fields below; raises what _take raises, and a body cut short by the peer.
  void _read_body(std::optional<uint64_t> most);
  std::string _take(uint64_t n);
  void _drain() noexcept;
  // The one log hook: one line on standard error while CORVANE_LOG is set.
  void log_message(std::string_view message) const;

  bool close_connection = false;
  bool _unreadable = false;
  bool _too_large = false;
  uint64_t _drain_left = 0;
  std::string _raw_body;

 private:
  std::string _head_block(int code, const Headers& headers) const;  // logs the request line
  [[noreturn]] void _no_room();   // ends the wait for room: the client left, or TooBusy
  double _room_deadline() const;  // how long an asker may wait for room from now
  ssize_t _recv_some(char* into, size_t most);  // from the read buffer first, else one receive
  void _write_all(std::string_view bytes);
  void _facility_error(int code, std::string_view why);
  void _set_timeout(double seconds, bool receive, bool send);

  std::shared_ptr<_Server> server_;
  std::shared_ptr<_Conn> conn_;
  std::string client_;
  std::string buf_;  // bytes received past the current head
  http::RequestHead head_;
  std::string path_;
  Query q_;
  bool head_read_ = false;  // the current request's head came whole
  Room room_;              // the current answer's share of the bound
  Room parsing_;           // the current body's share of the bound on bodies being parsed
  bool wrote_ = false;     // the current request's write was made (_wrote)
  bool _client_gone() const;
};

// ---- errors a connection ends with --------------------------------------------------------
// The caller went away (reset, aborted, broken pipe) or a receive/send timed out. Never answered.
class ConnectionEnded : public std::runtime_error, public core::Named {
 public:
  enum Why { Reset, Aborted, BrokenPipe, TimedOut, CutShort };
  ConnectionEnded(Why why, const std::string& text) : std::runtime_error(text), why_(why) {}
  Why why() const noexcept { return why_; }
  const char* kind() const noexcept override;  // "ConnectionResetError", ..., "TimeoutError"

 private:
  Why why_;
};

// The program cannot answer this now; the door answers 503 with the sentence and Retry-After.
class TooBusy : public std::runtime_error, public core::Named {
 public:
  explicit TooBusy(std::string_view sentence, int retry_sec = BUSY_RETRY_SEC)
      : std::runtime_error(std::string(sentence)), retry_sec_(retry_sec) {}
  int retry_sec() const noexcept { return retry_sec_; }
  const char* kind() const noexcept override { return "TooBusy"; }

 private:
  int retry_sec_;
};

// ---- bodies -------------------------------------------------------------------------------
// A field as text: absent or null gives ""; a text unchanged; anything else refuses.
std::string _text(const json::Object& body, std::string_view key);
// A field as a whole number (held in 64 bits; beyond refuses). See the route table's notes.
int64_t _whole(const json::Object& body, std::string_view key);

// ---- heartbeat ----------------------------------------------------------------------------
// The record the launcher reads. `last` and `closing_at` are wall-clock Unix seconds (they reach
// the page); `last_mono` and `closing_at_mono` are their twins on the monotonic clock (mono_now),
// which the launcher compares, so a clock change or a resume never ends the program under a page.
struct Heartbeat {
  double last = 0.0;
  bool seen = false;
  bool closed = false;
  int64_t inflight = 0;
  double closing_at = 0.0;
  double last_mono = 0.0;
  double closing_at_mono = 0.0;
  // The five fields the page sees, in order: last, seen, closed, inflight, closing_at.
  json::Object to_json() const;
};
json::Object note_heartbeat(bool closing = false) noexcept;  // {"ok": true}
void enter_request() noexcept;
void leave_request() noexcept;
Heartbeat heartbeat() noexcept;  // a copy
double mono_now() noexcept;      // seconds on the monotonic clock

// ---- faults -------------------------------------------------------------------------------
// Writes a fault down (area "api", fields method, path and the query's keys, never its values)
// and answers its mark. A busy-file fault is written at most once a minute per path.
std::string _written_down(std::exception_ptr e, const std::optional<std::string>& said, const std::string& method,
                          const std::string& path, const Query& q);

// ---- the packed page ----------------------------------------------------------------------
// The packed page's files by name, or nullptr when the page is read from WEB (a source-tree
// run, or a packed page that did not unpack). Decided on first use, kept for the run.
struct PackedWeb;
const PackedWeb* _packed_web();

}  // namespace pelorin::server
