// What the fuzz target and the corpus replay check on any input: the request reader never
// crashes, never reads past its input, and whatever it accepts it accepts again when the head is
// written back out; the target, query and Origin readers answer valid UTF-8 and never crash.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http_parser.hpp"

namespace pelorin::server::http {

inline bool _valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// Answers false where an invariant fails (the fuzz target aborts on it, the replay test fails).
inline bool check_one_input(std::string_view data) {
  RequestHead head;
  Parsed p = parse_head(data, head);
  if (p.state == State::Done) {
    if (p.consumed > data.size() || p.consumed == 0) return false;
    std::string again = head.method + " " + head.target + " HTTP/1." + std::to_string(head.minor) + "\r\n";
    for (const auto& h : head.headers) again += h.name + ": " + h.value + "\r\n";
    again += "\r\n";
    RequestHead second;
    Parsed q = parse_head(again, second);
    // Written back with ": ", a head at a length limit may pass it; only compare heads well inside.
    if (again.size() < 8192 && (q.state != State::Done || second.method != head.method ||
                                second.target != head.target || second.headers.size() != head.headers.size()))
      return false;
    if (auto t = split_target(head.target)) {
      if (!_valid_utf8(percent_decode(t->path))) return false;
      for (const auto& [k, v] : parse_query(t->query))
        if (!_valid_utf8(k) || !_valid_utf8(v)) return false;
    }
    for (const auto& h : head.headers) {
      (void)parse_origin(h.value);
      (void)content_length(h.value);
    }
  } else if (p.state == State::Bad) {
    if (p.status < 400 || p.status > 599) return false;
  }
  if (!_valid_utf8(percent_decode(data, true))) return false;
  (void)parse_origin(data);
  (void)content_length(data);
  return true;
}

}  // namespace pelorin::server::http
