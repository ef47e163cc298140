// The local server's own HTTP/1.1 request reader: the request line and header block, the request
// target, the query and the Origin value. Pure functions over bytes, no sockets, so the fuzz target
// and the tests drive them directly.
//
// Strict on purpose: only the loopback page talks to this server, so anything a browser or curl
// would not send is refused rather than guessed at. Lines end in CR LF (a bare CR or LF is refused);
// header names are tokens with the colon right after them; obsolete line folding, control bytes in
// a value and any version but HTTP/1.0 and HTTP/1.1 are refused. Empty lines before the request
// line are skipped (a client may send a stray CR LF after a body).
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin::server::http {

struct Header {
  std::string name;   // as sent
  std::string value;  // leading and trailing blanks and tabs removed
};

struct RequestHead {
  std::string method;   // a token, as sent (letter case kept)
  std::string target;   // the request target, as sent
  int minor = 1;        // HTTP/1.<minor>: 0 or 1
  std::vector<Header> headers;

  // The first field of that name, names compared without regard to ASCII case.
  const std::string* header(std::string_view name) const noexcept;
};

inline constexpr size_t MAX_LINE = 65536;    // longest request line or header line, in bytes
inline constexpr size_t MAX_HEADERS = 100;   // most header lines
inline constexpr size_t MAX_HEAD = 262144;   // most bytes of request line and headers together

enum class State { Incomplete, Done, Bad };

struct Parsed {
  State state = State::Incomplete;
  size_t consumed = 0;  // Done: bytes of the head, the final empty line included
  int status = 0;       // Bad: 400, 414, 431 or 505
  std::string why;      // Bad: a short reason for the error page and the log
};

// Reads one request head from the start of `data`. Incomplete while the empty line that ends the
// head has not come and no limit is passed yet; the caller reads more and asks again.
Parsed parse_head(std::string_view data, RequestHead& out);

// What RFC 9112 makes a request unreadable even though each line is well formed: more than one
// Host line, none in HTTP/1.1, a Host that is no host (bracket forms like "[localhost]evil.test"),
// Content-Length lines that differ (the body's end would be a guess), an Origin carrying a user
// name (no browser sends one). nullopt when none applies, else a short reason for a 400.
std::optional<std::string> head_fault(const RequestHead& head);

// A Host value as RFC 3986 writes an authority without user: an IP literal in brackets, or a name
// of unreserved, escaped and sub-delimiter characters, then an optional ":" and digits. Empty is
// a valid (empty) name.
bool valid_host(std::string_view host);

// The host of an absolute-form target, lower case without brackets; nullopt for an origin-form
// target. A target whose authority holds a user name gives "@", which names no host of ours.
std::optional<std::string> target_host(std::string_view target);

// ---- the target -----------------------------------------------------------------------------
struct Target {
  std::string path;   // before percent-decoding; "" only for an absolute URL without a path
  std::string query;  // after "?", without it; the fragment is dropped
};
// Origin form ("/a/b?c") or absolute form ("http://host:1/a?c"). nullopt for anything else, and for
// an authority with an unbalanced "[".
std::optional<Target> split_target(std::string_view target);

// Percent escapes decoded as UTF-8, an invalid sequence becoming U+FFFD; "+" stays "+".
std::string percent_decode(std::string_view s, bool plus_is_space = false);

// The query as a form: pairs split at "&", name and value at the first "=", "+" a space, escapes
// decoded as UTF-8. A pair without "=" or with an empty value is dropped; of a name given twice the
// first value counts. Order of first appearance is kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// ---- names ----------------------------------------------------------------------------------
std::string ascii_lower(std::string_view s);
std::string_view trim(std::string_view s);  // ASCII white space both ends

// The host and port of an Origin value parsed as a URL ("http://localhost:8781"). host is lower
// case without brackets, "" when the URL has none. port is nullopt when absent or not a port
// number (over 65535, not digits). Returns nullopt when the value does not parse (an unbalanced
// "[").
struct Authority {
  std::string host;
  std::optional<int> port;
};
std::optional<Authority> parse_origin(std::string_view origin);

// A decimal Content-Length: the value of plain ASCII digits (leading zeros allowed, any length,
// saturating at UINT64_MAX so a number past 64 bits is simply very large), 0 for an empty value,
// nullopt for anything else. Blanks around the digits are allowed.
std::optional<uint64_t> content_length(std::string_view value);

}  // namespace pelorin::server::http
