// The one HTTP client of the program. Every request to another machine is built on one call,
// `request` (fetch, download, ask and probe are made of the same call with a body sink of their
// own): the trust context of settings/certs, http and https only, the proxy rule the caller
// names, the redirect rules, a deadline for the whole request and size limits, all written once
// here. The account, the fault report, the update, the upload tool and the market-data sources
// are layers over it; none sets up libcurl itself.
//
// Redirects are followed by hand, to http and https addresses only. A request that carries a
// body or a secret follows one only within its first address's origin over https; any other is
// refused (RedirectRefused). Headers named first-only never go past the first address.
//
// fetch, download, ask and probe go through the proxy in force (set_proxy; empty means the
// machine's own http_proxy / https_proxy / all_proxy / no_proxy), verify HTTPS against the
// program's trust context and apply `timeout` to connecting and to every read, never to the
// whole answer (ask's is a deadline). Besides that per-read rule every transfer has a low-speed
// floor: one that moves fewer than LOW_SPEED_BYTES a second over a whole read time-out fails as
// timed out, so a source that trickles a byte a second never holds its caller. Once its answer
// began, such a source is there but not delivering: that failure is never offline, and fetch and
// download ask it at most once more, whatever their number of tries. A thread may tie
// its requests to a cancel mark (CancelOn): they then end soon after the mark is set, the
// transfer in progress included. Failures are the kinds of
// core/errors.hpp: NotFound (404), Blocked (403, 451), TooLarge (past the caller's limit),
// Offline (nothing could be reached; its text names no address), WrongAnswer (a 200 that is not
// what was asked for), and otherwise a core::Failure "giving up on <url>: <last failure>" whose
// nested exception (std::nested_exception) is that last failure. An address that is not http or
// https is a core::Refusal.
//
// All functions may be called from any thread at once; the proxy setting sits under one lock and
// each request reads it once when it starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

struct zip;  // libzip's archive handle (zip_t)

namespace pelorin::json {
class Value;
}

namespace pelorin::sources::net {

using core::Blocked;
using core::NetFailure;
using core::NotFound;
using core::Offline;
using core::TooLarge;
using core::WrongAnswer;

// The most one archive member may open to, and the default body limit of fetch.
inline constexpr std::uint64_t UNZIP_MOST = 268435456;
inline constexpr std::uint64_t FETCH_MOST = 268435456;

// A browser's user agent: the Dukascopy feed answers 429 to anything else.
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// The slowest a transfer may go, in bytes a second (what arrives, headers included, and what is
// sent, counted together), judged over the request's read time-out.
inline constexpr double LOW_SPEED_BYTES = 300;

// Bytes travel as std::string (any byte value, including NUL).
using Bytes = std::string;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- the lower call ---------------------------------------------------------------------

// Which proxy a request takes.
enum class ProxyUse {
  Setting,  // the person's setting (set_proxy), else the machine's own proxy variables
  Machine,  // the machine's own proxy variables only, whatever the setting says
};

// A body read as it is sent rather than held (a file too large to copy): `read` puts up to `len`
// bytes from `offset` into `buf` and answers how many, fewer than asked only where the source
// ends; it may throw, which ends the try with that failure. A source that ends before `size`
// bytes fails the try.
struct BodySource {
  std::uint64_t size = 0;
  std::function<std::size_t(std::uint64_t offset, char* buf, std::size_t len)> read;
};

struct Call {
  std::string method{};             // empty: POST with a body, GET without
  std::string url{};
  Headers headers{};
  std::optional<Bytes> body{};
  std::optional<BodySource> body_from{};  // in place of `body`
  std::string user_agent{};         // empty: USER_AGENT
  double deadline = 60;             // seconds for the whole request, every redirect and body
                                    // included; 0 for none
  double silence = 0;               // seconds the network may stay silent (connecting, each
                                    // wait); 0: until the deadline
  std::uint64_t most = FETCH_MOST;  // the largest successful body accepted (TooLarge past it)
  int redirects = 5;                // redirects followed; 0: a redirect is the answer
  std::vector<std::string> first_only{};  // header names sent to the first address only
  bool secret = false;              // the request carries a secret (a session in its headers)
  bool fresh = false;               // a connection of its own, closed after: a request that must
                                    // not arrive twice is never re-sent by the client when a kept
                                    // connection turns out dead
  ProxyUse proxy = ProxyUse::Setting;
};

struct Reply {
  int status = 0;
  Bytes body;                        // the whole body of a 2xx; at most 64 KiB of any other
  std::string url;                   // the address that gave this answer
  std::string location;              // a redirect's Location, when a redirect is the answer
  std::vector<std::string> cookies;  // the answer's Set-Cookie values, in order
  std::string reason;                // the status line's reason phrase
};

// A redirect that a request carrying a body or a secret may not follow: one that leaves the
// first address's origin (scheme, host and port) or does not stay on https. Sending a password
// or a session on to wherever an answer points would hand it to whoever wrote that answer.
class RedirectRefused : public core::Refusal {
 public:
  using core::Refusal::Refusal;
};

// The failure of a request ended by its thread's cancel mark. Never offline, never tried again.
class Cancelled : public core::Failure {
 public:
  Cancelled() : core::Failure("cancelled") {}
  const char* kind() const noexcept override { return "Cancelled"; }
};

// While one lives, every request the constructing thread makes, and every pause between its
// tries, ends with Cancelled soon after `mark` turns true (a tenth of a second or so), the
// transfer in progress included. The mark must outlive it. Scopes nest: the innermost counts. A
// request handed to another thread carries the mark along: cancel_mark() there, CancelOn here.
class CancelOn {
 public:
  explicit CancelOn(const std::atomic<bool>& mark) noexcept : CancelOn(&mark) {}
  explicit CancelOn(const std::atomic<bool>* mark) noexcept;  // nullptr: none
  ~CancelOn();
  CancelOn(const CancelOn&) = delete;
  CancelOn& operator=(const CancelOn&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// The cancel mark of the calling thread's requests; nullptr when there is none.
const std::atomic<bool>* cancel_mark() noexcept;

// One request, answered with whatever status came. Throws core::Refusal for an address that is
// not http or https, RedirectRefused (above), TooLarge for a successful body past `most`, and
// for no answer at all the failure of the try (is_offline holds for it; a failure before any
// answer began is wrapped in the opening failure of net_internal.hpp).
Reply request(const Call& call);

// Whether `failure` (one of request's) came after an answer had begun: its head arrived and the
// body then broke off or stalled past the deadline. Never throws.
bool answer_began(std::exception_ptr failure) noexcept;

// "scheme://host:port" in lower case with the scheme's port filled in; "" when `url` is not a
// web address.
std::string origin_of(const std::string& url);

struct FetchOptions {
  Headers headers{};               // added to the user agent
  std::optional<Bytes> data{};     // a POST of these bytes when given, else a GET
  double timeout = 60;             // seconds, for connecting and for each read
  int attempts = 6;                // tries in all
  std::uint64_t most = FETCH_MOST; // the largest body accepted
};

// The whole body of a 200 answer (never a partial one). Called as
// fetch(url, {.timeout = 20, .attempts = 1, .most = 1048576}).
Bytes fetch(const std::string& url, const FetchOptions& options = {});

struct AskOptions {
  Headers headers{};
  std::string user_agent{};           // empty: USER_AGENT
  double timeout = 10;                // seconds for the whole question, redirects and bodies included
  std::uint64_t most = FETCH_MOST;    // the largest successful body read
  int redirects = 5;                  // redirects followed by hand
  std::vector<std::string> first_only{};  // header names sent to the first address only
};
struct AskAnswer {
  int status = 0;  // 0: nothing usable arrived (no connection, a time-out, a cut answer, ...)
  Bytes body;      // the whole body of a 2xx; at most the first 64 KiB of an error body
};
// One GET that answers the status and body instead of raising: 502 with no body when the body
// passes `most`. No part of the answer is read after `timeout` from the start, and one try only.
AskAnswer ask(const std::string& url, const AskOptions& options = {}) noexcept;

struct DownloadOptions {
  // (bytes now in the file, a continued part included; announced length plus that part, or 0)
  std::function<void(std::uint64_t got, std::uint64_t total)> on_progress{};
  double timeout = 120;
  int attempts = 3;
  std::size_t chunk = 262144;
  bool resume = false;                 // continue an existing dest with a Range request
  std::optional<std::uint64_t> most{}; // none: no limit
};

// Streams a GET of `url` into the file `dest` block by block; answers the bytes now in `dest`.
// Without resume the file is written afresh. With resume and a non-empty dest, a 206 answer is
// appended and any other success rewrites the file. Nothing past `most` is ever written.
std::uint64_t download(const std::string& url, const std::string& dest,
                       const DownloadOptions& options = {});

// One try of a GET, reading at most 2048 bytes; never throws for a network or HTTP failure.
struct ProbeReport {
  bool ok = false;
  std::optional<int> status;        // null after a failure to reach the server
  std::optional<bool> blocked;      // present only after an HTTP error answer
  std::int64_t ms = 0;              // whole milliseconds from the call to the report, rounded
  std::optional<std::string> detail;  // absent on success
  // The report as an ordered object: ok, status, [blocked,] ms[, detail].
  json::Value to_json() const;
};
ProbeReport probe(const std::string& url, double timeout = 15);

// Puts `url` (trimmed) in force for every later request and forgets a local proxy found earlier.
// "" means the machine's own proxy settings; an address without "://" gets "http://" in front;
// socks5, socks5h and socks go through SOCKS5 (socks5h resolving names at the proxy); any other
// scheme is an HTTP proxy for both http and https. Makes no connection. Throws core::Refusal only
// for an address that cannot be parsed (an unbalanced IPv6 bracket).
void set_proxy(const std::string& url = {});
// The proxy address in force for every request ("" when none: the machine's own settings apply).
std::string get_proxy();

// Whether `failure` (or a failure it was caused by) means nothing could be reached: a name that
// does not resolve, a refused/reset/aborted connection, a time-out before any status line came
// (one after it is a source that answered and then trickled), a TLS connection closed early,
// a peer that does not speak TLS, an HTTP protocol failure. An HTTP status answer is never
// offline. Never throws.
// A market-data source's base address: the environment variable `env` when set and not empty (a
// local copy of the source), else `real`. Trailing slashes are dropped.
std::string base_address(const char* env, std::string_view real);

bool is_offline(std::exception_ptr failure) noexcept;
bool is_offline(const std::exception& failure) noexcept;

// The first failure of the TLS layer down the chain of `failure`, by its kind: a certificate that
// did not verify, any other TLS failure (a connection closed early included), or none. Callers
// that put a failure into words ask this rather than read one TLS library's message texts.
enum class TlsTrouble { None, Failed, Unverified };
TlsTrouble tls_trouble(std::exception_ptr failure) noexcept;
// The status of the first HTTP error answer down the chain of `failure` (a download that gave up
// after its tries carries its last answer there); none when the chain holds no such answer.
std::optional<int> http_status(std::exception_ptr failure) noexcept;

// The bytes of member `name` of the open archive `z`; WrongAnswer "<what>: the archive opens to
// more than 268435456 bytes" when it is larger than UNZIP_MOST. Errors of the zip reader itself
// pass through (as core::Failure with libzip's text).
Bytes unzip_one(zip* z, const std::string& name, const std::string& what);

}  // namespace pelorin::sources::net
