// The HTTP client: one try of a request over libcurl, and the retry rules of fetch, download and
// probe around it.
#include "sources/net.hpp"

#include <curl/curl.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "settings/certs.hpp"
#include "sources/net_internal.hpp"

namespace pelorin::sources::net {

const char* ReachFailure::kind() const noexcept {
  switch (how_) {
    case Reach::NoName: return "gaierror";
    case Reach::Refused:
    case Reach::Cut: return "ConnectionError";
    case Reach::TimedOut:
    case Reach::Slow: return "TimeoutError";
    case Reach::TlsClosed:
    case Reach::TlsUnverified:
    case Reach::Tls: return "SSLError";
    case Reach::Protocol: return "HTTPException";
  }
  return "ReachFailure";
}

namespace {

using Clock = std::chrono::steady_clock;

// ---- module records -------------------------------------------------------------------------

struct Hooks {
  std::mutex mu;
  Backoff backoff;                          // empty: the real pauses
  std::shared_ptr<certs::Context> extra;    // tests' own trust context
  std::atomic<unsigned> generation{0};      // bumped when the trust changes: drop kept connections
  Floor floor;
};
Hooks& hooks() {
  static Hooks& h = *new Hooks;
  return h;
}

// Seconds before try `next`: 1, 2, 4, 8, then 15 between the later ones.
double pause_before(int next) {
  Backoff f;
  {
    std::lock_guard lock(hooks().mu);
    f = hooks().backoff;
  }
  if (f) return f(next);
  return std::min(15.0, std::ldexp(1.0, next - 2));
}

// The cancel mark of this thread's requests (CancelOn), or none.
thread_local const std::atomic<bool>* t_cancel = nullptr;

bool cancel_set() noexcept { return t_cancel && t_cancel->load(); }

void wait_before(int next) {
  double s = pause_before(next);
  if (s <= 0) return;
  // In short steps, so that a cancel is not kept waiting for the longest pause.
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    if (cancel_set()) throw Cancelled();
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
  if (cancel_set()) throw Cancelled();
}

Floor floor_now() {
  std::lock_guard lock(hooks().mu);
  return hooks().floor;
}

std::shared_ptr<certs::Context> extra_trust() {
  std::lock_guard lock(hooks().mu);
  return hooks().extra;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle and its multi handle per thread, kept so that connections are reused between
// requests (a mirror's many small pieces). A nested request on the same thread (from inside an
// on_progress) gets handles of its own.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  unsigned generation = 0;
  bool busy = false;
  void open() {
    global_init();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) throw core::Failure("the HTTP client could not be made (out of memory)");
    generation = hooks().generation.load();
  }
  void close() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
  ~Handles() { close(); }
};

class Lease {
 public:
  Lease() {
    thread_local Handles kept;
    if (!kept.busy) {
      h_ = &kept;
    } else {
      own_ = std::make_unique<Handles>();
      h_ = own_.get();
    }
    if (h_->easy && h_->generation != hooks().generation.load()) h_->close();
    if (!h_->easy) h_->open();
    h_->busy = true;
    curl_easy_reset(h_->easy);
  }
  ~Lease() { h_->busy = false; }
  CURL* easy() const { return h_->easy; }
  CURLM* multi() const { return h_->multi; }

 private:
  Handles* h_ = nullptr;
  std::unique_ptr<Handles> own_;
};

// ---- one try --------------------------------------------------------------------------------

struct Answer {
  int status = 0;
  std::string reason;
  std::int64_t length = -1;       // Content-Length, -1 when not given
  std::int64_t range_start = -1;  // the first byte of a 206 answer's Content-Range
  std::string location;           // the Location header, for redirects followed by hand
  std::vector<std::string> cookies;  // the Set-Cookie values
};

// Where the body of a successful answer goes. begin and data may throw to end the try.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void begin(const Answer& a) = 0;
  // false: enough has been read, end the transfer as a success.
  virtual bool data(const char* p, std::size_t n) = 0;
  virtual void end() {}
};

struct Request {
  const std::string* url = nullptr;
  std::string method;                         // empty: POST with data, GET without
  const Headers* headers = nullptr;
  const Bytes* data = nullptr;  // POST body
  const BodySource* from = nullptr;  // or a body read as it is sent
  double timeout = 60;
  // The floor's window: the read time-out as asked, before the time left of a deadline cut it, so
  // a trickle the deadline ends is the deadline's (0: `timeout`).
  double floor_window = 0;
  std::optional<std::uint64_t> range_from;
  Route route;
  std::size_t buffer = 128 * 1024;
  std::string user_agent;                     // empty: USER_AGENT
  std::optional<Clock::time_point> deadline;  // nothing more is read after it
  std::string* location = nullptr;            // receives a redirect answer's Location
  bool fresh = false;                         // a new connection, not kept afterwards
};

constexpr std::size_t ERROR_BODY_MOST = 64 * 1024;
// The redirects fetch, download and probe follow.
constexpr int FOLLOW_MOST = 10;

std::string standard_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool contains_ci(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i)
    if (starts_with_ci(s.substr(i), needle)) return true;
  return false;
}

std::int64_t to_int(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::int64_t v = -1;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : -1;
}

struct Transfer {
  const Request* rq = nullptr;
  Sink* sink = nullptr;
  CURL* easy = nullptr;
  Answer answer;           // of the latest response head
  bool got_head = false;   // a status line arrived
  bool begun = false;      // the sink was given a successful answer
  bool error_status = false;
  bool enough = false;     // the sink asked to stop, successfully
  Bytes error_body;
  std::uint64_t received = 0;  // body bytes of the final answer
  std::uint64_t moved = 0;     // header and body bytes of every answer of the try
  std::exception_ptr failure;  // thrown by the sink
  Clock::time_point last = Clock::now();
  curl_off_t seen_down = 0, seen_up = 0;
  std::uint64_t sent = 0;  // of a body read as it is sent
};

std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  t->last = Clock::now();
  t->moved += len;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with_ci(line, "HTTP/")) {
    // A new response (a redirect's, an interim 100, or the final one).
    t->got_head = true;
    t->answer = Answer{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      t->answer.status = static_cast<int>(to_int(rest.substr(0, 3)));
      if (rest.size() > 4) t->answer.reason = std::string(rest.substr(4));
    }
    if (t->answer.reason.empty()) t->answer.reason = standard_reason(t->answer.status);
  } else if (starts_with_ci(line, "content-length:")) {
    t->answer.length = to_int(line.substr(15));
  } else if (starts_with_ci(line, "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t->answer.location = std::string(v);
  } else if (starts_with_ci(line, "set-cookie:")) {
    std::string_view v = line.substr(11);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t->answer.cookies.emplace_back(v);
  } else if (starts_with_ci(line, "content-range:")) {
    std::string_view v = line.substr(14);
    auto b = v.find_first_of("0123456789");
    if (b != std::string_view::npos && contains_ci(v.substr(0, b), "bytes")) t->answer.range_start = to_int(v.substr(b));
  }
  return len;
}

std::size_t on_body(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  t->last = Clock::now();
  t->moved += len;
  try {
    if (!t->begun && !t->error_status) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->answer.status = static_cast<int>(code);
      if (code >= 200 && code <= 299) {
        t->begun = true;
        t->sink->begin(t->answer);
      } else {
        t->error_status = true;
      }
    }
    if (t->error_status) {
      std::size_t keep = std::min(len, ERROR_BODY_MOST - t->error_body.size());
      t->error_body.append(p, keep);
      // The readable start of an error answer is all anyone needs of it.
      return t->error_body.size() >= ERROR_BODY_MOST ? 0 : len;
    }
    t->received += len;
    if (!t->sink->data(p, len)) {
      t->enough = true;
      return 0;
    }
    return len;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

std::size_t on_read(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const BodySource& from = *t->rq->from;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, from.size - t->sent));
  if (want == 0) return 0;
  try {
    const std::size_t got = from.read(t->sent, p, want);
    if (got == 0 || got > want)
      throw core::Failure("the request body ended after " + std::to_string(t->sent) + " of " +
                          std::to_string(from.size) + " bytes");
    t->sent += got;
    return got;
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int on_seek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->rq->from->size)
    return CURL_SEEKFUNC_CANTSEEK;
  t->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_xfer(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (dlnow != t->seen_down || ulnow != t->seen_up) {
    t->seen_down = dlnow;
    t->seen_up = ulnow;
    t->last = Clock::now();
  }
  return 0;
}

[[noreturn]] void throw_reach(Reach how, const std::string& text, bool opening) {
  if (!opening) throw ReachFailure(how, text);
  try {
    throw ReachFailure(how, text);
  } catch (...) {
    std::throw_with_nested(OpenFailure(text));
  }
}

std::string short_text(std::uint64_t got, std::int64_t announced) {
  return "connection closed after " + std::to_string(got) + " of " + std::to_string(announced) + " bytes";
}

// One try of `rq`, its successful body handed to `sink`. Throws the try's failure.
Answer one_try(const Request& rq, Sink& sink) {
  Lease lease;
  CURL* e = lease.easy();
  Transfer t;
  t.rq = &rq;
  t.sink = &sink;
  t.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, rq.url->c_str());
  const std::string agent = rq.user_agent.empty() ? std::string(USER_AGENT) : rq.user_agent;
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by perform, by its rules, never by libcurl.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  long timeout_ms = std::max(1L, static_cast<long>(std::lround(rq.timeout * 1000)));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<std::size_t>(rq.buffer, 16384, 524288)));
  // Always set, so libcurl never reads the proxy variables itself (it would take socks:// for
  // SOCKS4); "" means no proxy.
  curl_easy_setopt(e, CURLOPT_PROXY, rq.route.proxy.c_str());
  if (!rq.route.noproxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, rq.route.noproxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (rq.fresh) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  auto extra = extra_trust();  // kept alive until the transfer is over
  if (extra)
    certs::apply(e, *extra);
  else
    certs::apply(e);

  curl_slist* list = nullptr;
  if (rq.headers)
    for (auto& [k, v] : *rq.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No "Expect: 100-continue" on larger posts: a server that ignores it would cost a second.
  const bool has_body = rq.data || rq.from;
  if (has_body) list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  std::string range;
  if (rq.range_from) {
    range = std::to_string(*rq.range_from) + "-";
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }
  if (rq.data) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.data->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.data->data());
  } else if (rq.from) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.from->size));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
  }
  if (!rq.method.empty() && rq.method != (has_body ? "POST" : "GET"))
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_xfer);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  // Driven through the multi interface so that the time-out is a silence of `timeout` (connecting,
  // waiting for the answer, between reads), measured finely, and never a limit on the whole answer.
  // A silence alone misses a source that sends a byte just before each time-out: the floor judges
  // the bytes of the last window too. Marks taken every eighth of a window keep that judgement
  // within an eighth of the window without keeping every sample.
  CURLM* m = lease.multi();
  curl_multi_add_handle(m, e);
  bool timed_out = false, silent = false, too_slow = false, cancelled = false;
  CURLcode rc = CURLE_OK;
  bool done = false;
  auto silence = std::chrono::milliseconds(timeout_ms);
  const Floor floor = floor_now();
  const double window_s = floor.window > 0      ? floor.window
                          : rq.floor_window > 0 ? rq.floor_window
                                                : static_cast<double>(timeout_ms) / 1000;
  const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window_s));
  std::deque<std::pair<Clock::time_point, std::uint64_t>> marks{{Clock::now(), 0}};
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      throw core::Failure(std::string("the HTTP client failed: ") + curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        rc = msg->data.result;
        done = true;
      }
    if (done || running == 0) break;
    if (cancel_set()) {
      cancelled = true;
      break;
    }
    const auto now = Clock::now();
    if (rq.deadline && now >= *rq.deadline) {
      timed_out = true;
      break;
    }
    auto quiet = now - t.last;
    if (quiet >= silence) {
      silent = true;
      break;
    }
    if (floor.bytes_per_second > 0) {
      const std::uint64_t moved = t.moved + static_cast<std::uint64_t>(std::max<curl_off_t>(0, t.seen_up));
      if (now - marks.back().first >= window / 8) marks.emplace_back(now, moved);
      while (marks.size() > 1 && marks[1].first <= now - window) marks.pop_front();
      const double span = std::chrono::duration<double>(now - marks.front().first).count();
      if (now - marks.front().first >= window &&
          static_cast<double>(moved - marks.front().second) < floor.bytes_per_second * span) {
        too_slow = true;
        break;
      }
    }
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(silence - quiet).count();
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::clamp<long long>(rest, 1, 50)), nullptr);
  }
  curl_multi_remove_handle(m, e);

  if (t.failure) std::rethrow_exception(t.failure);
  if (cancelled) throw Cancelled();
  if (timed_out) throw_reach(Reach::TimedOut, "timed out", !t.got_head);
  // Once a status line has come, the source is there: a silence or a trickle after it is that
  // source not delivering, never a sign that nothing could be reached.
  const Reach slow = t.got_head ? Reach::Slow : Reach::TimedOut;
  if (silent) throw_reach(slow, "timed out", !t.got_head);
  if (too_slow) {
    // Tenths, so that a window under a second does not read "0 s".
    const long tenths = std::lround(window_s * 10);
    const std::string span = std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
    throw_reach(slow,
                "timed out: under " + std::to_string(std::lround(floor.bytes_per_second)) + " bytes a second for " +
                    span + " s",
                !t.got_head);
  }
  if (t.error_status || (rc == CURLE_OK && !(t.answer.status >= 200 && t.answer.status <= 299))) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0) code = t.answer.status;
    if (t.answer.reason.empty() || t.answer.status != code) t.answer.reason = standard_reason(static_cast<int>(code));
    if (rq.location) *rq.location = t.answer.location;
    throw HttpError(static_cast<int>(code), t.answer.reason, std::move(t.error_body));
  }
  if (t.enough) rc = CURLE_OK;
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  bool opening = !t.got_head;
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_PARTIAL_FILE:
      throw core::Failure(short_text(t.received, t.answer.length));
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw core::Refusal("Only http and https addresses can be fetched.", *rq.url);
    case CURLE_URL_MALFORMAT:
      throw core::Refusal("That is not a web address.", *rq.url);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw_reach(Reach::NoName, text, opening);
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno) text += " (" + std::string(std::strerror(static_cast<int>(os_errno))) + ")";
      // A reset once the status line has come is that source breaking off, not a sign that
      // nothing could be reached.
      throw_reach(t.got_head && rc != CURLE_COULDNT_CONNECT && rc != CURLE_PROXY ? Reach::Cut : Reach::Refused,
                  text, opening);
    case CURLE_OPERATION_TIMEDOUT:
      throw_reach(Reach::TimedOut, "timed out", opening);
    case CURLE_SSL_CONNECT_ERROR:
      // "wrong version number": the other side does not speak TLS (a plain port, a captive page).
      if (contains_ci(text, "wrong version number") || contains_ci(text, "SSL_ERROR_SYSCALL") ||
          contains_ci(text, "unexpected eof") || contains_ci(text, "connection reset"))
        throw_reach(Reach::TlsClosed, text, opening);
      throw_reach(Reach::Tls, text, opening);
    case CURLE_PEER_FAILED_VERIFICATION:
      throw_reach(Reach::TlsUnverified, text, opening);
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      throw_reach(Reach::Tls, text, opening);
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      throw_reach(Reach::Protocol, text, opening);
    default:
      throw core::Failure(text);
  }
  if (!t.begun) {
    t.begun = true;
    sink.begin(t.answer);
  }
  if (!t.enough && t.answer.length >= 0 && t.received < static_cast<std::uint64_t>(t.answer.length))
    throw core::Failure(short_text(t.received, t.answer.length));
  sink.end();
  return t.answer;
}

// ---- shared rules ---------------------------------------------------------------------------

void check_web_address(const std::string& url) {
  if (!starts_with_ci(url, "http://") && !starts_with_ci(url, "https://"))
    throw core::Refusal("Only http and https addresses can be fetched.", url);
}

// The network location of `url` (host and port), for texts that may name it.
std::string netloc(const std::string& url) {
  auto b = url.find("://");
  b = b == std::string::npos ? 0 : b + 3;
  auto e = url.find_first_of("/?#", b);
  std::string s = url.substr(b, e == std::string::npos ? std::string::npos : e - b);
  auto at = s.rfind('@');
  return at == std::string::npos ? s : s.substr(at + 1);
}

// The failures that end the tries at once.
void rethrow_final(const std::string& url, const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const HttpError& e) {
    if (e.status() == 404) throw NotFound(url);
    if (e.status() == 403 || e.status() == 451)
      throw Blocked("HTTP " + std::to_string(e.status()) + " from " + netloc(url));
  } catch (const TooLarge&) {
    throw;
  } catch (const Cancelled&) {
    throw;
  } catch (const core::Refusal&) {
    throw;
  } catch (const core::OsError&) {
    throw;  // our own disk, not the network: trying again will not help
  } catch (...) {
  }
}

bool blocked_status(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const HttpError& e) {
    return e.status() == 403 || e.status() == 451;
  } catch (...) {
    return false;
  }
}

// A try the floor ended after the answer began. Such a source is there and does not deliver;
// asking it once more covers a passing jam, asking it again and again only holds the caller (six
// tries of a trickling day were six and a half minutes).
bool ended_slow(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const ReachFailure& r) {
    return r.how() == Reach::Slow;
  } catch (...) {
    return false;
  }
}
constexpr int SLOW_TRIES_MOST = 2;

[[noreturn]] void give_up(const std::string& url, const std::exception_ptr& last) {
  bool offline = is_offline(last);
  std::string text = core::what_of(last);
  try {
    std::rethrow_exception(last);
  } catch (...) {
    if (offline) std::throw_with_nested(Offline("nothing out there answered"));
    std::throw_with_nested(core::Failure("giving up on " + url + ": " + text));
  }
}

// Invariant: what the sink holds never passes `most` by more than one block. An answer of
// announced length is read into one buffer of that length. One without (chunked, or closed at its
// end) is read into blocks, joined once it has ended, each block freed as soon as it is copied: a
// string grown by doubling would hold its old and its new buffer while it copies itself, nearly
// twice the limit for an answer that never ends.
class BodySink : public Sink {
 public:
  static constexpr std::size_t BLOCK = std::size_t(1) << 20;
  explicit BodySink(std::uint64_t most) : most_(most) {}
  ~BodySink() override { _note_body_held(counted_, 0); }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  void begin(const Answer& a) override {
    body_ = Bytes();
    blocks_.clear();
    size_ = 0;
    if (a.length >= 0 && static_cast<std::uint64_t>(a.length) > most_) too_large();
    if (a.length > 0) body_.reserve(static_cast<std::size_t>(a.length));
    count(held());
  }
  bool data(const char* p, std::size_t n) override {
    if (size_ + n > most_) too_large();
    size_ += n;
    if (blocks_.empty() && body_.size() + n <= body_.capacity()) {
      body_.append(p, n);
    } else {
      while (n > 0) {
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
          blocks_.emplace_back();
          // Reserved on an empty string, so exactly this much (a string's own growth doubles).
          blocks_.back().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, most_ - size_ + n)));
        }
        Bytes& b = blocks_.back();
        const std::size_t take = std::min(n, b.capacity() - b.size());
        b.append(p, take);
        p += take;
        n -= take;
      }
    }
    count(held());
    return true;
  }
  // The body, handed over: from then on the caller holds it, not this sink.
  Bytes take() {
    if (blocks_.empty()) {
      Bytes out = std::move(body_);
      count(0);
      return out;
    }
    Bytes out;
    out.reserve(static_cast<std::size_t>(size_));
    out.append(body_);
    body_ = Bytes();
    for (Bytes& b : blocks_) {
      out.append(b);
      Bytes().swap(b);
      count(out.size() + held());
    }
    blocks_.clear();
    count(0);
    return out;
  }

 private:
  void count(std::uint64_t now) {
    _note_body_held(counted_, now);
    counted_ = now;
  }
  [[noreturn]] void too_large() { throw TooLarge("more than " + std::to_string(most_) + " bytes"); }
  std::uint64_t held() const {
    std::uint64_t n = body_.capacity();
    for (const Bytes& b : blocks_) n += b.capacity();
    return n;
  }
  std::uint64_t most_;
  std::uint64_t size_ = 0;
  std::uint64_t counted_ = 0;  // what this sink last added to the bodies held
  Bytes body_;
  std::vector<Bytes> blocks_;
};

// Where a redirect's Location points, read against the address that answered it.
std::string resolve_location(const std::string& base, const std::string& loc) {
  if (starts_with_ci(loc, "http://") || starts_with_ci(loc, "https://")) return loc;
  // Any other scheme ("file:", "ftp:") makes it an address of its own, never a path here.
  const std::size_t colon = loc.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(loc[0])) &&
      loc.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon)
    return loc;
  const std::size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return {};
  if (loc.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + loc;
  const std::size_t path_at = base.find('/', scheme_end + 3);
  const std::string origin = path_at == std::string::npos ? base : base.substr(0, path_at);
  if (!loc.empty() && loc.front() == '/') return origin + loc;
  std::string dir = path_at == std::string::npos ? origin + "/" : base.substr(0, base.find_first_of("?#", path_at));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return dir + loc;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What a caller inside net adds to a Call: a range, a read buffer, a route of its own.
struct Extra {
  std::optional<std::uint64_t> range_from{};
  std::size_t buffer = 128 * 1024;
  std::optional<Route> route{};
};

// The one request: its redirects followed by the rules of Call, a successful body handed to
// `sink`, any other answer given back with its status (and at most 64 KiB of its body).
Reply perform(const Call& c, Sink& sink, const Extra& x) {
  check_web_address(c.url);
  for (auto& [k, v] : c.headers)
    // A line break would start a header of its own making, or a second request.
    if ((k + v).find_first_of("\r\n") != std::string::npos)
      throw core::Failure("the request header " + k + " holds a line break");
  if (c.body && c.body_from) throw core::Failure("a request has one body");
  std::string method = c.method.empty() ? (c.body || c.body_from ? "POST" : "GET") : c.method;
  if (method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
    throw core::Failure("the request method " + method + " is not a plain method name");

  // The trust context is made once per process, and making it (a quarter of a megabyte of
  // certificates) is not the network's time: the first request of a run must not lose its
  // deadline to it. A context that cannot be made fails the try below.
  try {
    (void)certs::context();
  } catch (...) {
  }
  std::optional<Clock::time_point> deadline;
  if (c.deadline > 0)
    deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(std::llround(c.deadline * 1000)));
  // A request that carries a body or a secret must not be sent on to whoever an answer names.
  const bool guarded = c.body.has_value() || c.body_from.has_value() || c.secret;
  const std::string home = origin_of(c.url);
  std::string at = c.url;
  Headers headers = c.headers;
  // The caller's body is sent as it is, never copied; a redirect that turns the request into a
  // GET drops it.
  const Bytes* body = c.body ? &*c.body : nullptr;
  const BodySource* from = c.body_from ? &*c.body_from : nullptr;
  for (int hop = 0;; ++hop) {
    double silence = c.silence > 0 ? c.silence : c.deadline > 0 ? c.deadline : 86400;
    const double asked_silence = silence;
    if (deadline) {
      const double left = std::chrono::duration<double>(*deadline - Clock::now()).count();
      // One deadline for the whole request: a redirect does not start the clock again.
      if (left <= 0) throw_reach(Reach::TimedOut, "timed out", true);
      silence = std::min(silence, left);
    }
    Request rq;
    rq.url = &at;
    rq.method = method;
    rq.headers = &headers;
    rq.data = body;
    rq.from = from;
    rq.timeout = silence;
    rq.floor_window = asked_silence;
    rq.deadline = deadline;
    rq.route = x.route ? *x.route : c.proxy == ProxyUse::Machine ? _machine_route(at) : _route_for(at);
    rq.range_from = x.range_from;
    rq.buffer = x.buffer;
    rq.user_agent = c.user_agent;
    rq.fresh = c.fresh;
    std::string location;
    rq.location = &location;
    int status = 0;
    try {
      Answer a = one_try(rq, sink);
      return Reply{a.status, {}, at, {}, std::move(a.cookies), a.reason};
    } catch (const HttpError& e) {
      if (!is_redirect(e.status()) || hop >= c.redirects || location.empty())
        return Reply{e.status(), e.body(), at, location, {}, e.reason()};
      status = e.status();
    }
    std::string next = resolve_location(at, location);
    if (next.empty() || origin_of(next).empty())
      throw RedirectRefused("The answer from " + netloc(at) + " points at something that is not a web address.", next);
    if (guarded && !(starts_with_ci(next, "https://") && origin_of(next) == home))
      throw RedirectRefused(netloc(at) + " sent the request on to " + netloc(next) +
                                ": a request that carries a body or a session follows a redirect only within "
                                "its own server over https.",
                            next);
    // Headers meant for the first address alone (a session cookie) never follow a redirect.
    std::erase_if(headers, [&](const auto& h) {
      for (const auto& name : c.first_only)
        if (h.first.size() == name.size() && starts_with_ci(h.first, name)) return true;
      return false;
    });
    if (status == 303 ? method != "HEAD" : (status == 301 || status == 302) && method == "POST") {
      method = "GET";
      body = nullptr;
      from = nullptr;
      std::erase_if(headers, [](const auto& h) { return h.first.size() == 12 && starts_with_ci(h.first, "content-type"); });
    }
    at = std::move(next);
  }
}

// A status outside 200..299 as the failure of a try.
void raise_status(Reply& r) {
  if (r.status < 200 || r.status > 299) throw HttpError(r.status, r.reason, std::move(r.body));
}

Bytes fetch_once(const std::string& url, const FetchOptions& o, const Route& route) {
  Call c;
  c.url = url;
  c.headers = o.headers;
  c.body = o.data;
  c.deadline = 0;
  c.silence = o.timeout;
  c.most = o.most;
  c.redirects = FOLLOW_MOST;
  BodySink sink(o.most);
  Reply r = perform(c, sink, Extra{.route = route});
  raise_status(r);
  return sink.take();
}

// The direct path was refused: ask once through each local proxy; the first that gets through
// stays in force until the proxy setting changes.
std::optional<Bytes> through_local_proxies(const std::string& url, const FetchOptions& o) {
  for (const auto& address : _local_proxies()) {
    std::string curl;
    try {
      curl = _curl_proxy(address);
    } catch (const core::Refusal&) {
      continue;
    }
    try {
      Bytes body = fetch_once(url, o, Route{curl, {}});
      _found_local_proxy(curl);
      log::info("net", "a local proxy gets through", {{"proxy", address}});
      return body;
    } catch (...) {
      rethrow_final(url, std::current_exception());  // a real 404 or a too-large body stands
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- the public calls -----------------------------------------------------------------------

std::string origin_of(const std::string& url) {
  try {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    auto part = [&](CURLUPart which, unsigned flags) {
      char* v = nullptr;
      std::string out;
      if (curl_url_get(h.get(), which, &v, flags) == CURLUE_OK && v) out = v;
      curl_free(v);
      for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0);
    if ((scheme != "http" && scheme != "https") || host.empty()) return {};
    return scheme + "://" + host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  } catch (...) {
    return {};
  }
}

bool answer_began(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const OpenFailure&) {  // nothing had answered yet
    return false;
  } catch (const ReachFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

Reply request(const Call& c) {
  BodySink sink(c.most);
  Reply r = perform(c, sink, {});
  if (r.status >= 200 && r.status <= 299) r.body = sink.take();
  return r;
}

AskAnswer ask(const std::string& url, const AskOptions& o) noexcept {
  try {
    Call c;
    c.url = url;
    c.headers = o.headers;
    c.user_agent = o.user_agent;
    c.deadline = o.timeout;
    c.most = o.most;
    c.redirects = o.redirects;
    c.first_only = o.first_only;
    Reply r = request(c);
    return AskAnswer{r.status, std::move(r.body)};
  } catch (const TooLarge&) {
    return AskAnswer{502, {}};
  } catch (...) {  // every other failure is "nothing usable arrived", status 0
    return AskAnswer{};
  }
}

Bytes fetch(const std::string& url, const FetchOptions& o) {
  check_web_address(url);
  for (auto& [k, v] : o.headers)
    // A line break would start a header of its own making, or a second request.
    if ((k + v).find_first_of("\r\n") != std::string::npos)
      throw core::Failure("the request header " + k + " holds a line break");
  Route route = _route_for(url);
  bool local_tried = false;
  std::exception_ptr last;
  int attempts = std::max(1, o.attempts), slow = 0;
  for (int i = 1; i <= attempts; ++i) {
    if (i > 1) wait_before(i);
    try {
      return fetch_once(url, o, route);
    } catch (...) {
      last = std::current_exception();
    }
    if (blocked_status(last) && !local_tried && get_proxy().empty()) {
      local_tried = true;
      if (auto body = through_local_proxies(url, o)) return std::move(*body);
    }
    rethrow_final(url, last);
    if (ended_slow(last) && ++slow >= SLOW_TRIES_MOST) give_up(url, last);
  }
  if (route.via_proxy()) {
    // The proxy may be what is broken: one more try without it.
    try {
      return fetch_once(url, o, Route{});
    } catch (...) {
      rethrow_final(url, std::current_exception());
      last = std::current_exception();
    }
  }
  give_up(url, last);
}

namespace {

// Writes the body into the file block by block; nothing past `most` is written.
class FileSink : public Sink {
 public:
  FileSink(const std::string& dest, const DownloadOptions& o, std::optional<std::uint64_t> range_from)
      : dest_(dest), o_(o), range_from_(range_from), chunk_(std::max<std::size_t>(1, o.chunk)) {}
  void begin(const Answer& a) override {
    if (!file_.is_open()) {
      if (int e = file_.open(dest_, platform::Access::Update)) throw core::OsError::from_errno(e, dest_);
    }
    std::uint64_t base = 0;
    if (a.status == 206 && range_from_) {
      // A continuation that does not start where the file ends would corrupt it.
      if (a.range_start >= 0 && static_cast<std::uint64_t>(a.range_start) != *range_from_)
        throw core::Failure("the server continued at byte " + std::to_string(a.range_start) + ", not " +
                            std::to_string(*range_from_));
      base = *range_from_;
    }
    if (int e = file_.resize_to(int64_t(base))) throw core::OsError::from_errno(e, dest_);
    got_ = base;
    total_ = a.length >= 0 ? base + static_cast<std::uint64_t>(a.length) : 0;
    if (o_.most && a.length >= 0 && total_ > *o_.most) too_large();
    buf_.clear();
    buf_.reserve(chunk_);
  }

  bool data(const char* p, std::size_t n) override {
    if (o_.most && got_ + buf_.size() + n > *o_.most) {
      flush();  // what is within the limit
      too_large();
    }
    while (n > 0) {
      std::size_t take = std::min(n, chunk_ - buf_.size());
      buf_.append(p, take);
      p += take;
      n -= take;
      if (buf_.size() == chunk_) flush();
    }
    return true;
  }

  void end() override { flush(); }

  // What has arrived stays in the file, so that a resumed try continues after it.
  void flush() {
    if (buf_.empty() || !file_.is_open()) return;
    if (int e = file_.write_all(buf_)) {
      buf_.clear();
      throw core::OsError::from_errno(e, dest_);
    }
    got_ += buf_.size();
    buf_.clear();
    if (o_.on_progress) o_.on_progress(got_, total_);
  }

  void close_file() {
    if (int e = file_.close()) throw core::OsError::from_errno(e, dest_);
  }
  // The file's length: where the body started plus what was written.
  std::uint64_t bytes() const { return got_; }

 private:
  [[noreturn]] void too_large() {
    throw TooLarge("more than " + std::to_string(*o_.most) + " bytes");
  }
  std::string dest_;
  const DownloadOptions& o_;
  std::optional<std::uint64_t> range_from_;
  std::size_t chunk_;
  platform::File file_;
  std::uint64_t got_ = 0, total_ = 0;
  std::string buf_;
};

std::uint64_t file_size(const std::string& path, bool* exists = nullptr) {
  platform::PathInfo info = platform::what_is(path);
  bool there = info.kind != platform::Kind::None;
  if (exists) *exists = there;
  return there ? static_cast<std::uint64_t>(info.size) : 0;
}

}  // namespace

std::uint64_t download(const std::string& url, const std::string& dest, const DownloadOptions& o) {
  check_web_address(url);
  Route route = _route_for(url);
  std::exception_ptr last;
  int attempts = std::max(1, o.attempts), slow = 0;
  for (int i = 1; i <= attempts; ++i) {
    if (i > 1) wait_before(i);
    std::optional<std::uint64_t> from;
    if (o.resume) {
      std::uint64_t have = file_size(dest);
      if (have > 0) from = have;
    }
    Call c;
    c.url = url;
    c.deadline = 0;
    c.silence = o.timeout;
    c.redirects = FOLLOW_MOST;
    FileSink sink(dest, o, from);
    try {
      Reply r = perform(c, sink, Extra{.range_from = from, .buffer = o.chunk, .route = route});
      raise_status(r);
      sink.close_file();
      return sink.bytes();
    } catch (...) {
      last = std::current_exception();
      try {
        sink.flush();
      } catch (...) {
      }
    }
    rethrow_final(url, last);
    if (ended_slow(last) && ++slow >= SLOW_TRIES_MOST) break;
  }
  give_up(url, last);
}

// ---- probe ----------------------------------------------------------------------------------

namespace {

class ProbeSink : public Sink {
 public:
  void begin(const Answer&) override {}
  bool data(const char*, std::size_t n) override {
    read_ += n;
    return read_ < 2048;
  }

 private:
  std::size_t read_ = 0;
};

// Short sentences for the person: no address, no library jargon.
std::string reach_detail(Reach how) {
  switch (how) {
    case Reach::NoName: return "the name could not be looked up";
    case Reach::Refused: return "the connection was refused or cut";
    case Reach::TimedOut: return "no answer in time";
    case Reach::Slow: return "the answer came too slowly";
    case Reach::Cut: return "the connection was cut while the answer came";
    case Reach::TlsClosed: return "the secure connection was cut";
    case Reach::TlsUnverified:
    case Reach::Tls: return "the secure connection could not be checked";
    case Reach::Protocol: return "the answer could not be read";
  }
  return "unreachable";
}

// The ReachFailure inside an opening failure, if any.
const ReachFailure* reach_of(const std::exception& e) {
  if (auto* r = dynamic_cast<const ReachFailure*>(&e)) return r;
  return nullptr;
}

}  // namespace

ProbeReport probe(const std::string& url, double timeout) {
  auto start = Clock::now();
  ProbeReport r;
  auto stamp = [&] {
    r.ms = static_cast<std::int64_t>(
        std::llround(std::chrono::duration<double, std::milli>(Clock::now() - start).count()));
  };
  try {
    Call c;
    c.url = url;
    c.deadline = 0;
    c.silence = timeout;
    c.redirects = FOLLOW_MOST;
    ProbeSink sink;
    Reply a = perform(c, sink, {});
    raise_status(a);
    r.ok = true;
    r.status = a.status;
  } catch (const HttpError& e) {
    r.ok = false;
    r.status = e.status();
    r.blocked = e.status() == 403 || e.status() == 451;
    r.detail = *r.blocked ? "refused, most likely on location" : "HTTP " + std::to_string(e.status());
  } catch (const OpenFailure& e) {
    r.ok = false;
    try {
      std::rethrow_if_nested(e);
      r.detail = e.what();
    } catch (const ReachFailure& inner) {
      r.detail = reach_detail(inner.how());
    } catch (const std::exception& inner) {
      r.detail = inner.what();
    } catch (...) {
      r.detail = e.what();
    }
  } catch (const std::exception& e) {
    r.ok = false;
    if (auto* reach = reach_of(e))
      r.detail = reach_detail(reach->how());
    else
      r.detail = e.what();
  } catch (...) {
    r.ok = false;
    r.detail = "unknown failure";
  }
  stamp();
  return r;
}

json::Value ProbeReport::to_json() const {
  json::Object o;
  o.set("ok", ok);
  o.set("status", status ? json::Value(*status) : json::Value(nullptr));
  if (blocked) o.set("blocked", *blocked);
  o.set("ms", static_cast<long long>(ms));
  if (detail) o.set("detail", *detail);
  return o;
}

// ---- is_offline -----------------------------------------------------------------------------

namespace {

// nullopt: look further down the chain.
std::optional<bool> offline_here(const std::exception& e) {
  if (dynamic_cast<const HttpError*>(&e) || dynamic_cast<const NotFound*>(&e) ||
      dynamic_cast<const Blocked*>(&e) || dynamic_cast<const Cancelled*>(&e))
    return false;
  if (dynamic_cast<const Offline*>(&e)) return true;
  if (auto* r = dynamic_cast<const ReachFailure*>(&e)) {
    if (r->how() == Reach::Tls || r->how() == Reach::TlsUnverified) return std::nullopt;
    return r->how() != Reach::Slow && r->how() != Reach::Cut;
  }
  if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
    int c = s->code().value();
    if (c == ECONNREFUSED || c == ECONNRESET || c == ECONNABORTED || c == ETIMEDOUT || c == EHOSTUNREACH ||
        c == ENETUNREACH)
      return true;
  }
  return std::nullopt;
}

// Calls `look` on each failure of the chain, from `failure` down its nested exceptions, until it
// answers true. A chain of nested exceptions cannot loop; the bound only caps a very long one.
template <class F>
void walk_chain(std::exception_ptr failure, F&& look) {
  for (int depth = 0; failure && depth < 64; ++depth) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      if (look(e)) return;
      auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      failure = nested ? nested->nested_ptr() : nullptr;
    } catch (...) {
      return;
    }
  }
}

}  // namespace

bool is_offline(std::exception_ptr failure) noexcept {
  bool offline = false;
  try {
    walk_chain(failure, [&](const std::exception& e) {
      const auto here = offline_here(e);
      if (here) offline = *here;
      return here.has_value();
    });
  } catch (...) {
    return false;
  }
  return offline;
}

bool is_offline(const std::exception& failure) noexcept {
  try {
    if (auto here = offline_here(failure)) return *here;
    auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
    return nested ? is_offline(nested->nested_ptr()) : false;
  } catch (...) {
    return false;
  }
}

// ---- the chain of a failure ------------------------------------------------------------------

TlsTrouble tls_trouble(std::exception_ptr failure) noexcept {
  TlsTrouble found = TlsTrouble::None;
  try {
    walk_chain(failure, [&](const std::exception& e) {
      auto* r = dynamic_cast<const ReachFailure*>(&e);
      if (!r) return false;
      if (r->how() == Reach::TlsUnverified) found = TlsTrouble::Unverified;
      else if (r->how() == Reach::Tls || r->how() == Reach::TlsClosed) found = TlsTrouble::Failed;
      else return false;
      return true;
    });
  } catch (...) {
  }
  return found;
}

std::optional<int> http_status(std::exception_ptr failure) noexcept {
  std::optional<int> status;
  try {
    walk_chain(failure, [&](const std::exception& e) {
      if (auto* h = dynamic_cast<const HttpError*>(&e)) status = h->status();
      return status.has_value();
    });
  } catch (...) {
  }
  return status;
}

// ---- unzip_one ------------------------------------------------------------------------------

Bytes unzip_one(zip* z, const std::string& name, const std::string& what) {
  auto too_big = [&] {
    return WrongAnswer(what + ": the archive opens to more than " + std::to_string(UNZIP_MOST) + " bytes");
  };
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, name.c_str(), 0, &st) != 0) throw core::Failure(zip_strerror(z));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > UNZIP_MOST) throw too_big();
  zip_file_t* f = zip_fopen(z, name.c_str(), 0);
  if (!f) throw core::Failure(zip_strerror(z));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(f, zip_fclose);
  Bytes out;
  if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
  char block[65536];
  // The recorded size can lie: read at most one byte past the limit to know.
  while (out.size() <= UNZIP_MOST) {
    std::uint64_t want = std::min<std::uint64_t>(sizeof block, UNZIP_MOST + 1 - out.size());
    zip_int64_t n = zip_fread(f, block, want);
    if (n < 0) throw core::Failure(zip_file_strerror(f));
    if (n == 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  if (out.size() > UNZIP_MOST) throw too_big();
  return out;
}

// ---- cancel marks ----------------------------------------------------------------------------

CancelOn::CancelOn(const std::atomic<bool>* mark) noexcept : outer_(t_cancel) { t_cancel = mark; }
CancelOn::~CancelOn() { t_cancel = outer_; }
const std::atomic<bool>* cancel_mark() noexcept { return t_cancel; }

// ---- test hooks -----------------------------------------------------------------------------

Floor _set_floor(Floor f) {
  std::lock_guard lock(hooks().mu);
  std::swap(hooks().floor, f);
  return f;
}

namespace {
struct BodiesHeld {
  std::atomic<std::uint64_t> now{0}, peak{0};
};
BodiesHeld& bodies_held() {
  static BodiesHeld& b = *new BodiesHeld;
  return b;
}
}  // namespace

void _note_body_held(std::uint64_t was, std::uint64_t now) noexcept {
  auto& b = bodies_held();
  if (now < was) {
    b.now.fetch_sub(was - now);
    return;
  }
  const std::uint64_t all = b.now.fetch_add(now - was) + (now - was);
  for (std::uint64_t top = b.peak.load(); all > top && !b.peak.compare_exchange_weak(top, all);) {
  }
}

std::uint64_t _take_body_held_peak() noexcept {
  auto& b = bodies_held();
  return b.peak.exchange(b.now.load());
}

Backoff _set_backoff(Backoff f) {
  std::lock_guard lock(hooks().mu);
  std::swap(hooks().backoff, f);
  return f;
}

void _trust_extra_ca(const std::string& pem_path) {
  std::shared_ptr<certs::Context> ctx;
  if (!pem_path.empty()) ctx = std::make_shared<certs::Context>(certs::Sources{pem_path, "", ""});
  std::lock_guard lock(hooks().mu);
  hooks().extra = std::move(ctx);
  hooks().generation++;
}

std::string base_address(const char* env, std::string_view real) {
  const char* v = std::getenv(env);
  std::string url = v && *v ? std::string(v) : std::string(real);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace pelorin::sources::net
