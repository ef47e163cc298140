// What net's own files share, and the hooks its tests use. Not for other modules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "sources/net.hpp"

namespace pelorin::sources::net {

// ---- the underlying failures of one try (what is_offline looks at) --------------------------

// The server answered with a status outside 200..299. Never offline.
class HttpError : public core::Failure {
 public:
  HttpError(int status, const std::string& reason, Bytes body)
      : core::Failure("HTTP Error " + std::to_string(status) + ": " + reason),
        status_(status), reason_(reason), body_(std::move(body)) {}
  int status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  const Bytes& body() const noexcept { return body_; }  // at most the first 64 KiB
  const char* kind() const noexcept override { return "HTTPError"; }

 private:
  int status_;
  std::string reason_;
  Bytes body_;
};

// How a connection failed. The text is the system's or the TLS library's own.
enum class Reach {
  NoName,         // the name does not resolve (the server's or the proxy's)
  Refused,        // connection refused, reset or aborted; a proxy that could not connect
  TimedOut,       // nothing arrived within the time-out
  Slow,           // the answer began, then moved under the low-speed floor or fell silent: the
                  // source is there, it is not delivering
  Cut,            // the answer began, then the connection was reset or broke: the source is there
  TlsClosed,      // the TLS connection closed early, or the peer does not speak TLS
  TlsUnverified,  // the peer's certificate did not verify (untrusted, expired, another host's)
  Tls,            // any other TLS failure
  Protocol,       // no answer or an answer that is not HTTP
};
class ReachFailure : public core::Failure {
 public:
  ReachFailure(Reach how, const std::string& text) : core::Failure(text), how_(how) {}
  Reach how() const noexcept { return how_; }
  const char* kind() const noexcept override;

 private:
  Reach how_;
};

// A failure while opening the address (before any answer came); its reason is the nested
// exception (a ReachFailure).
class OpenFailure : public core::Failure {
 public:
  explicit OpenFailure(const std::string& text) : core::Failure(text) {}
  const char* kind() const noexcept override { return "URLError"; }
};

// ---- proxies --------------------------------------------------------------------------------

// How one request is routed: `proxy` in libcurl's form ("" for none), `noproxy` for the
// machine's own no_proxy list.
struct Route {
  std::string proxy;
  std::string noproxy;
  bool via_proxy() const { return !proxy.empty(); }
};

// The setting in libcurl's form: socks/socks5 -> socks5://, socks5h -> socks5h://, anything else
// -> http://. Throws Refusal for an unbalanced IPv6 bracket. "" stays "".
std::string _curl_proxy(const std::string& setting);
// The normalised setting: trimmed, "http://" in front when there is no "://".
std::string _normalise_proxy(const std::string& url);
// The route of a request to `url` now (the setting, else a local proxy found earlier, else the
// machine's proxy variables).
Route _route_for(const std::string& url);
// The route the machine's own proxy variables give a request to `url`.
Route _machine_route(const std::string& url);
// Remember a local proxy that got through where the direct path was refused.
void _found_local_proxy(const std::string& curl_proxy);

// ---- test hooks -----------------------------------------------------------------------------

// Seconds to wait before try `next` (2, 3, ...). Answers the previous function.
using Backoff = std::function<double(int next)>;
Backoff _set_backoff(Backoff f);
// The local proxy addresses tried when a request is refused and no proxy is set.
std::vector<std::string> _set_local_proxies(std::vector<std::string> addresses);
std::vector<std::string> _local_proxies();
// The low-speed floor in force: `bytes_per_second` over `window` seconds (0: each request's own
// read time-out). Tests shorten the window so that a trickle ends quickly. Answers the previous.
struct Floor {
  double bytes_per_second = LOW_SPEED_BYTES;
  double window = 0;
};
Floor _set_floor(Floor f);
// The most bytes the bodies being read took in memory at once, all requests of the process
// together, since the last take (buffers reserved for them counted whole); a take starts the next
// count from what is held now. A sink notes each change of what it holds, from `was` to `now`.
void _note_body_held(std::uint64_t was, std::uint64_t now) noexcept;
std::uint64_t _take_body_held_peak() noexcept;
// Trust only this PEM certificate authority in place of the program's context (tests; "" to
// go back).
void _trust_extra_ca(const std::string& pem_path);

}  // namespace pelorin::sources::net
