// One connection: the request step, sending answers, the log hook and request bodies; where it
// stands is told to the connections table (connections.hpp) as it goes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/utf8.hpp"
#include "log/log.hpp"
#include "core/errors.hpp"
#include "core/thread.hpp"
#include "server/body_text.hpp"
#include "server/server.hpp"
#include "server/server_internal.hpp"

namespace pelorin::server {

namespace {

const char* reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return code < 300 ? "OK" : code < 500 ? "Bad Request" : "Internal Server Error";
  }
}

// IMF-fixdate, in English whatever the locale.
std::string http_date() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday], tm.tm_mday,
                MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

[[noreturn]] void raise_for_errno(int err, const char* doing) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      throw ConnectionEnded(ConnectionEnded::TimedOut, std::string(doing) + " timed out");
    case EPIPE:
      throw ConnectionEnded(ConnectionEnded::BrokenPipe, "Broken pipe");
    case ECONNRESET:
      throw ConnectionEnded(ConnectionEnded::Reset, "Connection reset by peer");
    default:
      throw ConnectionEnded(ConnectionEnded::Aborted, std::string("connection failed: ") + std::strerror(err));
  }
}

// Both pieces, in order, in as few calls as the socket takes them, by `deadline` (mono_now);
// raises as a send does, and a time-out when the deadline passes or `quiet` seconds pass without
// the socket taking anything.
void send_both(const std::shared_ptr<_Conn>& conn, std::string_view first, std::string_view second, double deadline,
               double quiet) {
  // The connection is sending while it is here; a send stuck long enough may be cut for a place.
  struct Sending {
    const std::shared_ptr<_Conn>& conn;
    bool stuck = false;
    explicit Sending(const std::shared_ptr<_Conn>& c) : conn(c) { _stage(conn, Stage::Sending); }
    void set(bool now_stuck) {
      if (now_stuck != stuck) _mark_stalled(conn, now_stuck);
      stuck = now_stuck;
    }
    ~Sending() {
      set(false);
      _stage(conn, Stage::Working);
    }
  } mark{conn};
  const int fd = conn->fd;
  while (!first.empty() || !second.empty()) {
    const double left = std::min(deadline - mono_now(), quiet);
    if (left <= 0) throw ConnectionEnded(ConnectionEnded::TimedOut, "sending took too long");
    iovec parts[2];
    size_t count = 0;
    for (std::string_view* b : {&first, &second})
      if (!b->empty()) parts[count++] = iovec{const_cast<char*>(b->data()), b->size()};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) raise_for_errno(errno, "sending");
    if (n > 0) {
      mark.set(false);
      const size_t sent = size_t(n), off_first = std::min(sent, first.size());
      first.remove_prefix(off_first);
      second.remove_prefix(std::min(sent - off_first, second.size()));
      continue;
    }
    mark.set(true);
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, std::max(1, int(left * 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) raise_for_errno(errno, "sending");
    if (r == 0) throw ConnectionEnded(ConnectionEnded::TimedOut, "sending timed out");
  }
}

bool has_token(std::string_view list, std::string_view token) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view part = http::trim(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (http::ascii_lower(part) == token) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// The body parsed, or nullopt when it does not parse.
std::optional<json::Value> parsed_body(const std::string& raw) {
  auto text = body_text(raw);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (...) {
    return std::nullopt;
  }
}

[[noreturn]] void unreadable() { throw core::Refusal("That was not readable."); }

}  // namespace

const char* ConnectionEnded::kind() const noexcept {
  switch (why_) {
    case Reset: return "ConnectionResetError";
    case Aborted: return "ConnectionAbortedError";
    case BrokenPipe: return "BrokenPipeError";
    case TimedOut: return "TimeoutError";
    case CutShort: return "IncompleteRead";
  }
  return "ConnectionError";
}

double mono_now() noexcept {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- the connection ---------------------------------------------------------------------------

Handler::Handler(std::shared_ptr<_Server> server, int fd, std::string client)
    : server_(std::move(server)), conn_(std::make_shared<_Conn>()), client_(std::move(client)) {
  conn_->fd = fd;
  double t = server_->timing().quiet;
  _set_timeout(t, true, true);
}

Handler::~Handler() {
  // A lingering close: send our end, then read away what the client still has in flight for a
  // moment, so closing on unread bytes does not reset the connection under an answer the client
  // has not read yet (a refused request's body, say).
  ::shutdown(conn_->fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char sink[16384];
  size_t read_away = 0;
  while (read_away < (1u << 20) && std::chrono::steady_clock::now() < until) {
    pollfd p{conn_->fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    ssize_t n = ::recv(conn_->fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    read_away += size_t(n);
  }
  _let_go(conn_);
  std::lock_guard<std::mutex> lock(conn_->m);
  if (conn_->open) {
    ::close(conn_->fd);
    conn_->open = false;
  }
}

void Handler::_set_timeout(double seconds, bool receive, bool send) {
  timeval tv{};
  tv.tv_sec = time_t(seconds);
  tv.tv_usec = suseconds_t((seconds - double(tv.tv_sec)) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  if (receive) ::setsockopt(conn_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (send) ::setsockopt(conn_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::pair<std::string, int> Handler::server_address() const { return server_->server_address(); }

std::string Handler::header(std::string_view name) const {
  const std::string* v = head_.header(name);
  return v ? *v : std::string();
}

void Handler::handle() {
  try {
    close_connection = true;
    handle_one_request();
    while (!close_connection) handle_one_request();
  } catch (const std::exception& e) {
    // The facility's own word on an error that escaped a request: standard error, no answer.
    std::string line = "error on the connection from " + client_ + ": " + e.what() + "\n";
    (void)!::write(2, line.data(), line.size());
  } catch (...) {
    std::string line = "error on the connection from " + client_ + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  _let_go(conn_);
}

ssize_t Handler::_recv_some(char* into, size_t most) {
  if (!buf_.empty()) {
    size_t n = std::min(most, buf_.size());
    std::memcpy(into, buf_.data(), n);
    buf_.erase(0, n);
    return ssize_t(n);
  }
  while (true) {
    ssize_t n = ::recv(conn_->fd, into, most, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    raise_for_errno(errno, "receiving");
  }
}

void Handler::_write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(conn_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) raise_for_errno(errno, "sending");
    bytes.remove_prefix(size_t(n));
  }
}

void Handler::handle_one_request() {
  const double quiet = server_->timing().quiet;
  _watch(conn_, quiet);
  struct Done {
    Handler* h;
    ~Done() {
      if (h->head_read_) h->conn_->served = true;
      h->room_.release();
      h->parsing_.release();
      h->wrote_ = false;
      _unwatch(h->conn_);
      _forget_late(h->conn_);
    }
  } done{this};
  head_read_ = false;
  close_connection = true;
  conn_->began = !buf_.empty();
  try {
    // The request step: read until the head is whole.
    http::RequestHead head;
    http::Parsed parsed;
    char chunk[16384];
    bool fresh = true;  // a line ended, or a limit may be passed, since the last parse
    size_t open_line = 0;  // bytes after the last line feed received
    while (true) {
      // Stray empty lines before a request are dropped here, so a stream of them never makes
      // the head to parse grow.
      size_t blank = 0;
      while (blank + 1 < buf_.size() && buf_[blank] == '\r' && buf_[blank + 1] == '\n') blank += 2;
      if (blank) buf_.erase(0, blank);
      if (fresh && !buf_.empty()) {
        parsed = http::parse_head(buf_, head);
        if (parsed.state != http::State::Incomplete) break;
      }
      ssize_t n = ::recv(conn_->fd, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        raise_for_errno(errno, "receiving the request");
      }
      if (n == 0) return;  // the peer closed (or was cut off) before a whole head: no answer
      buf_.append(chunk, size_t(n));
      conn_->began = true;
      // Parse again only once a line has ended or a limit is passed: a head sent a byte at a
      // time must not be parsed whole for every byte.
      const char* fresh_bytes = buf_.data() + buf_.size() - size_t(n);
      const void* lf = ::memrchr(fresh_bytes, '\n', size_t(n));
      if (lf) open_line = size_t(buf_.data() + buf_.size() - static_cast<const char*>(lf)) - 1;
      else open_line += size_t(n);
      fresh = lf != nullptr || open_line > http::MAX_LINE || buf_.size() > http::MAX_HEAD;
    }
    if (parsed.state == http::State::Bad) {
      head_ = http::RequestHead{};
      _facility_error(parsed.status, parsed.why);
      return;
    }
    buf_.erase(0, parsed.consumed);
    head_ = std::move(head);
    head_read_ = true;
    if (auto why = http::head_fault(head_)) {
      _facility_error(400, *why);
      return;
    }
    const std::string* connection = head_.header("Connection");
    if (head_.minor >= 1) close_connection = connection && has_token(*connection, "close");
    else close_connection = !(connection && has_token(*connection, "keep-alive"));
    const std::string& m = head_.method;
    if (m == "GET" || m == "HEAD") _route("GET");
    else if (m == "POST") _route("POST");
    else _facility_error(501, "Unsupported method (" + m + ")");
  } catch (const ConnectionEnded& e) {
    close_connection = true;
    if (_is_late(conn_)) return;  // the watchdog's cut-off caused it
    if (e.why() == ConnectionEnded::TimedOut || e.why() == ConnectionEnded::CutShort)
      log_message(std::string("Request timed out: ") + e.what());
  }
}

void Handler::_facility_error(int code, std::string_view why) {
  close_connection = true;
  // The watchdog may have let this connection go while the head was being read: no answer then.
  if (!_unwatch(conn_)) return;
  log_message("code " + std::to_string(code) + ", message " + std::string(why));
  json::Object body{{"error", std::string(why)}};
  _send(code, json::dump_line(json::Value(std::move(body)), true), mime_for(".json"));
}

// ---- answers ----------------------------------------------------------------------------------

std::string _masked_request_line(const http::RequestHead& head) {
  std::string target = head.target;
  size_t q = target.find('?');
  if (q != std::string::npos) {
    size_t hash = target.find('#', q);
    std::string query = target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    std::string masked;
    size_t pos = 0;
    while (true) {
      size_t amp = query.find('&', pos);
      std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = pair.find('=');
      if (eq != std::string::npos) {
        std::string name = http::percent_decode(pair.substr(0, eq), true);
        if (name == "k" || name == "proof") pair = pair.substr(0, eq + 1) + "***";
      }
      masked += pair;
      if (amp == std::string::npos) break;
      masked += '&';
      pos = amp + 1;
    }
    target = target.substr(0, q + 1) + masked + (hash == std::string::npos ? "" : target.substr(hash));
  }
  if (head.method.empty()) return "-";
  return head.method + " " + target + " HTTP/1." + std::to_string(head.minor);
}

void _log_line(const std::string& client, std::string_view message) {
  const char* flag = std::getenv("CORVANE_LOG");
  if (!flag || !*flag) return;
  std::string line = client + "  " + std::string(message) + "\n";
  (void)!::write(2, line.data(), line.size());
}

void Handler::log_message(std::string_view message) const { _log_line(client_, message); }

std::string Handler::_head_block(int code, const Headers& headers) const {
  log_message("\"" + _masked_request_line(head_) + "\" " + std::to_string(code) + " -");
  return _answer_head(code, headers);
}

std::string _answer_head(int code, const Headers& headers) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(code);
  out += ' ';
  out += reason(code);
  out += "\r\nServer: ";
  out += Handler::server_version;
  out += "\r\nDate: ";
  out += http_date();
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

namespace {

std::mutex& json_hook_m() {
  static std::mutex& m = *new std::mutex;
  return m;
}
Handler::JsonMadeHook& json_hook() {
  static Handler::JsonMadeHook& h = *new Handler::JsonMadeHook;
  return h;
}

// Gives the answer's share back when the answer has gone, sent or not.
struct GiveBack {
  Room& room;
  ~GiveBack() { room.release(); }
};

}  // namespace

void Handler::_set_json_made_hook(JsonMadeHook hook) {
  std::lock_guard g(json_hook_m());
  json_hook() = std::move(hook);
}

bool Handler::_client_gone() const {
  // A client that closed (or reset) shows as a hang-up; a pipelined next request is only readable.
  pollfd p{conn_->fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

void Handler::_no_room() {
  if (_client_gone()) {
    close_connection = true;
    throw ConnectionEnded(ConnectionEnded::Aborted, "the client left while its answer waited for room");
  }
  // Not a fault of ours or the page's: a crowd is being answered. Said while the page still
  // waits, so it can ask again.
  throw TooBusy(BUSY_ANSWERING);
}

double Handler::_room_deadline() const {
  const Timing& t = server_->timing();
  return mono_now() + std::min(t.quiet, t.room_wait);
}

void Handler::_make_room(uint64_t bytes) {
  // A share taken before is replaced, not added to: held while waiting, it could keep this very
  // asker from the room it waits for.
  room_.release();
  bool taken = false;
  Room r = Room::take(bytes, _room_deadline(), [this] { return _client_gone(); }, &taken);
  if (!taken) _no_room();
  room_ = std::move(r);
}

void Handler::_count_room(uint64_t bytes) { room_ = Room::count(bytes); }

void Handler::_room_to_parse(uint64_t cost) {
  bool taken = false;
  Room r = Room::take_parsing(cost, _room_deadline(), [this] { return _client_gone(); }, &taken);
  if (!taken) {
    if (_client_gone()) {
      close_connection = true;
      throw ConnectionEnded(ConnectionEnded::Aborted, "the client left while its body waited for room");
    }
    throw TooBusy(BUSY_READING);
  }
  parsing_ = std::move(r);
}

bool Handler::_try_room(uint64_t bytes, bool alone) {
  room_.release();
  Room r = Room::try_take(bytes, alone);
  if (!r.held() && bytes) return false;
  room_ = std::move(r);
  return true;
}

void Handler::_hold_shared(const void* key, uint64_t bytes) {
  // What was taken for making it is given back first: the buffer is counted in its place.
  room_.release();
  bool taken = false;
  Room r = Room::take_shared(key, bytes, _room_deadline(), [this] { return _client_gone(); }, &taken);
  if (!taken) _no_room();
  room_ = std::move(r);
}

void Handler::_answer(int code, const Headers& headers, std::string_view body) {
  GiveBack back{room_};
  // An answer that took no room before it was made waits for it now, as any large answer does:
  // its own bytes are made, but the crowd's sends and their socket queues stay within the bound.
  if (!room_.held()) {
    if (body.size() > SMALL_ANSWER && !wrote_) _make_room(body.size());
    else room_ = Room::count(body.size());
  }
  const std::string out = _head_block(code, headers);
  // Head and body leave together from where they lie: no copy of the body, one call for both.
  const std::string_view sent = head_.method != "HEAD" ? body : std::string_view();
  if (sent.size() > SEND_QUEUE) _bound_send_queue();
  const Timing& t = server_->timing();
  send_both(conn_, out, sent, mono_now() + t.quiet + double(out.size() + sent.size()) / t.send_rate, t.quiet);
}

void Handler::_bound_send_queue() {
  // Left to grow, the socket's queue of a client that reads slowly reaches megabytes, which the
  // kernel allocates and clears for every such client: memory and time the whole machine pays.
  const int queue = int(SEND_QUEUE);
  ::setsockopt(conn_->fd, SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
}

void Handler::_answer_pieces(int code, const Headers& headers, uint64_t length, const Filler& fill) {
  GiveBack back{room_};
  const std::string out = _head_block(code, headers);
  const Timing& t = server_->timing();
  const bool body = head_.method != "HEAD";
  const double deadline = mono_now() + t.quiet + double(out.size() + (body ? length : 0)) / t.send_rate;
  if (!body || length == 0) return send_both(conn_, out, {}, deadline, t.quiet);
  // One piece of room per answer in flight, whatever the answer's size: a client that reads
  // slowly holds this much and its thread, never a copy of everything it asked for.
  _bound_send_queue();
  const size_t room = size_t(std::min<uint64_t>(length, ANSWER_PIECE));
  room_ = Room::count(room);
  AnswerPages piece(room);
  std::string_view head = out;
  for (uint64_t at = 0; at < length;) {
    size_t got = 0;
    std::string why = "nothing more came";
    try {
      got = fill(at, piece.data(), size_t(std::min<uint64_t>(length - at, room)));
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "an unknown failure";
    }
    if (got == 0) {
      // The length is already promised (the head may be out): nothing more can go on this
      // connection.
      close_connection = true;
      log::warn("server", "an answer's body ended before its length",
                {{"path", path_}, {"at", int64_t(at)}, {"length", int64_t(length)}, {"error", why}});
      throw ConnectionEnded(ConnectionEnded::Aborted, "the answer's body ended before its length");
    }
    send_both(conn_, head, std::string_view(piece.data(), got), deadline, t.quiet);
    head = {};
    at += got;
  }
}

Headers _send_headers(bool closing, std::string_view ctype, const Headers& extra, size_t length, std::string_view cache) {
  Headers all;
  all.reserve(extra.size() + 4);
  if (closing) all.emplace_back("Connection", "close");
  all.emplace_back("Content-Type", std::string(ctype));
  for (const auto& h : extra) all.push_back(h);
  all.emplace_back("Content-Length", std::to_string(length));
  all.emplace_back("Cache-Control", std::string(cache));
  return all;
}

void Handler::_send(int code, std::string_view body, std::string_view ctype, std::string_view cache,
                    const Headers& headers) {
  _answer(code, _send_headers(close_connection, ctype, headers, body.size(), cache), body);
}

void Handler::_json(const json::Value& obj, int code) {
  // Serialised before anything is written: a value without a JSON form fails here, whole.
  std::string text = json::dump_line(obj, true);
  if (room_.held()) room_.resize(text.size());
  {
    std::lock_guard g(json_hook_m());
    if (json_hook()) json_hook()(text);
  }
  _send(code, text, mime_for(".json"));
}

void Handler::_json(json::Value&& obj, int code) {
  std::string text;
  {
    // The value is often many times its text: it goes before the slow part, the send.
    json::Value tree = std::move(obj);
    text = json::dump_line(tree, true);
  }
  if (text.size() >= LARGE_VALUE_TEXT) give_heap_back();
  if (room_.held()) room_.resize(text.size());
  {
    std::lock_guard g(json_hook_m());
    if (json_hook()) json_hook()(text);
  }
  _send(code, text, mime_for(".json"));
}

// ---- bodies -----------------------------------------------------------------------------------

void Handler::_read_body(std::optional<uint64_t> most) {
  _unreadable = false;
  _too_large = false;
  _drain_left = 0;
  _raw_body.clear();
  const std::string* te = head_.header("Transfer-Encoding");
  if (te && !http::trim(*te).empty()) {
    close_connection = true;
    _unreadable = true;
    return;
  }
  const std::string* cl = head_.header("Content-Length");
  std::optional<uint64_t> n = http::content_length(cl ? std::string_view(*cl) : std::string_view());
  const uint64_t limit = most ? *most : MAX_BODY;
  if (!n || *n > limit) {
    close_connection = true;
    _unreadable = !n;
    _too_large = n.has_value();
    _drain_left = n ? *n : 0;
    return;
  }
  if (*n == 0) return;
  // curl and others wait for this before sending a large body; it goes out only once the door
  // has let the request through and the length is within the limit.
  const std::string* expect = head_.header("Expect");
  if (expect && head_.minor >= 1 && http::ascii_lower(http::trim(*expect)) == "100-continue" && buf_.empty())
    _write_all("HTTP/1.1 100 Continue\r\n\r\n");
  // Reading it, the connection may be cut for a place once the body brings nothing for a while:
  // a client that declares a body and never sends it must not hold places the page needs.
  _stage(conn_, Stage::Body);
  _raw_body = _take(*n);
  if (!_stage(conn_, Stage::Working)) _raw_body.clear();
  if (_raw_body.size() < *n) {
    // A body cut short is not the body the page sent: no route may act on part of it.
    _raw_body.clear();
    close_connection = true;
    throw ConnectionEnded(ConnectionEnded::CutShort, "the body was cut short");
  }
}

std::string Handler::_take(uint64_t n) {
  const double deadline = mono_now() + server_->timing().quiet + double(n) / double(BODY_RATE);
  std::string out;
  out.reserve(size_t(n));
  uint64_t left = n;
  char piece[PIECE];
  while (left > 0) {
    if (mono_now() > deadline) throw ConnectionEnded(ConnectionEnded::TimedOut, "the body came too slowly");
    ssize_t got = _recv_some(piece, size_t(std::min<uint64_t>(left, PIECE)));
    if (got == 0) break;
    conn_->heard = mono_now();
    out.append(piece, size_t(got));
    left -= uint64_t(got);
  }
  return out;
}

void Handler::_drain() noexcept {
  uint64_t left = std::min(_drain_left, DRAIN_MOST);
  _drain_left = 0;
  if (left == 0) return;
  try {
    const double deadline = mono_now() + server_->timing().quiet;
    _set_timeout(server_->timing().drain_quiet, true, false);
    std::unique_ptr<char[]> piece(new char[PIECE]);
    _stage(conn_, Stage::Body);
    while (left > 0 && mono_now() < deadline) {
      ssize_t got = _recv_some(piece.get(), size_t(std::min<uint64_t>(left, PIECE)));
      if (got == 0) break;
      conn_->heard = mono_now();
      left -= uint64_t(got);
    }
  } catch (...) {
  }
  _stage(conn_, Stage::Working);
  close_connection = true;
}

json::Object Handler::_body() const {
  if (_raw_body.empty()) return {};
  auto v = parsed_body(_raw_body);
  if (!v) return {};
  if (!v->is_object()) unreadable();
  return std::move(v->as_object());
}

json::Object Handler::_body_strict() const {
  if (_raw_body.empty()) return {};
  auto v = parsed_body(_raw_body);
  if (!v || !v->is_object()) unreadable();
  return std::move(v->as_object());
}

std::string _text(const json::Object& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) unreadable();
  return v->as_string();
}

int64_t _whole(const json::Object& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (!v || v->is_null()) return 0;
  if (v->is_int()) return v->as_int();
  if (v->is_double()) {
    double d = v->as_double();
    if (!std::isfinite(d)) unreadable();
    d = std::trunc(d);
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) unreadable();
    return int64_t(d);
  }
  if (!v->is_string()) unreadable();  // bool, array, object, and a whole number past 64 bits
  const std::string& s = v->as_string();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = int32_t(s.size()), i = 0;
  std::vector<UChar32> cps;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) unreadable();
    cps.push_back(c);
  }
  size_t a = 0, b = cps.size();
  while (a < b && u_isUWhiteSpace(cps[a])) ++a;
  while (b > a && u_isUWhiteSpace(cps[b - 1])) --b;
  if (a == b) {
    if (cps.empty()) return 0;  // the empty text
    unreadable();
  }
  bool negative = false;
  if (cps[a] == '+' || cps[a] == '-') negative = cps[a++] == '-';
  if (a == b) unreadable();
  __int128 value = 0;
  bool last_digit = false;
  for (size_t k = a; k < b; ++k) {
    UChar32 c = cps[k];
    if (c == '_') {
      if (!last_digit || k + 1 == b) unreadable();
      last_digit = false;
      continue;
    }
    if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) unreadable();
    value = value * 10 + u_charDigitValue(c);
    if (value > (__int128(1) << 64)) unreadable();
    last_digit = true;
  }
  if (negative) value = -value;
  if (value > INT64_MAX || value < INT64_MIN) unreadable();
  return int64_t(value);
}

}  // namespace pelorin::server
