#include "server/http_parser.hpp"

#include <charconv>

#include "core/utf8.hpp"

namespace pelorin::server::http {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// A field value may hold blanks, tabs, visible ASCII and bytes of other encodings; never a control.
bool is_field_value(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

Parsed bad(int status, std::string why) {
  Parsed p;
  p.state = State::Bad;
  p.status = status;
  p.why = std::move(why);
  return p;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::string* RequestHead::header(std::string_view name) const noexcept {
  for (const auto& h : headers)
    if (ieq(h.name, name)) return &h.value;
  return nullptr;
}

Parsed parse_head(std::string_view data, RequestHead& out) {
  size_t pos = 0;
  // Stray empty lines before the request line.
  while (pos + 1 < data.size() && data[pos] == '\r' && data[pos + 1] == '\n') {
    pos += 2;
    if (pos > MAX_HEAD) return bad(431, "too many empty lines");
  }
  if (pos < data.size() && data[pos] == '\n') return bad(400, "a bare line feed");
  const size_t start = pos;
  bool first = true;
  size_t count = 0;
  RequestHead head;
  while (true) {
    // Find the end of this line.
    size_t end = pos;
    while (end < data.size() && data[end] != '\r' && data[end] != '\n') ++end;
    const size_t len = end - pos;
    if (len > MAX_LINE) return bad(first ? 414 : 431, first ? "the request line is too long" : "a header line is too long");
    if (end >= data.size() || (data[end] == '\r' && end + 1 >= data.size())) {
      if (data.size() - start > MAX_HEAD) return bad(431, "the header block is too long");
      return Parsed{};
    }
    if (data[end] == '\n') return bad(400, "a bare line feed");
    if (data[end + 1] != '\n') return bad(400, "a bare carriage return");
    std::string_view line = data.substr(pos, len);
    pos = end + 2;
    if (pos - start > MAX_HEAD) return bad(431, "the header block is too long");
    if (first) {
      first = false;
      size_t s1 = line.find(' ');
      if (s1 == std::string_view::npos) return bad(400, "a bad request line");
      size_t s2 = line.find(' ', s1 + 1);
      if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos)
        return bad(400, "a bad request line");
      std::string_view method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1),
                       version = line.substr(s2 + 1);
      if (!is_token(method)) return bad(400, "a bad method");
      if (target.empty()) return bad(400, "an empty request target");
      for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7f) return bad(400, "a bad request target");
      if (version == "HTTP/1.1") head.minor = 1;
      else if (version == "HTTP/1.0") head.minor = 0;
      else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' && version[5] <= '9' &&
               version[6] == '.' && version[7] >= '0' && version[7] <= '9')
        return bad(505, "that HTTP version is not spoken here");
      else
        return bad(400, "a bad HTTP version");
      head.method = std::string(method);
      head.target = std::string(target);
      continue;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return bad(400, "a bad header line");
    std::string_view value = line.substr(colon + 1);
    if (!is_field_value(value)) return bad(400, "a control character in a header");
    if (++count > MAX_HEADERS) return bad(431, "too many header lines");
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(value))});
  }
  out = std::move(head);
  Parsed p;
  p.state = State::Done;
  p.consumed = pos;
  return p;
}

bool valid_host(std::string_view h) {
  auto digits = [](std::string_view p) {
    for (char c : p)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (unsigned char c : h.substr(1, close - 1))
      if (hexval(c) < 0 && c != ':' && c != '.') return false;
    std::string_view rest = h.substr(close + 1);
    return rest.empty() || (rest[0] == ':' && digits(rest.substr(1)));
  }
  size_t colon = h.find(':');
  if (colon != std::string_view::npos && !digits(h.substr(colon + 1))) return false;
  std::string_view name = h.substr(0, colon);
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=").find(char(c)) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < name.size() && hexval(name[i + 1]) >= 0 && hexval(name[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<std::string> head_fault(const RequestHead& head) {
  int hosts = 0;
  const std::string* host = nullptr;
  const std::string* length = nullptr;
  for (const auto& h : head.headers) {
    if (ieq(h.name, "Host")) {
      ++hosts;
      host = &h.value;
    } else if (ieq(h.name, "Content-Length")) {
      // Two lengths that differ leave the body's end to a guess, and a guess lets a second
      // request ride inside the first one's body.
      if (length && content_length(*length) != content_length(h.value)) return "two Content-Length lines that differ";
      length = &h.value;
    }
  }
  if (hosts > 1) return "more than one Host line";
  if (hosts == 0 && head.minor >= 1) return "no Host line";
  if (host && !valid_host(*host)) return "a Host that is no host name";
  if (const std::string* origin = head.header("Origin")) {
    size_t sep = origin->find("://");
    if (sep != std::string::npos) {
      std::string_view after = std::string_view(*origin).substr(sep + 3);
      if (after.substr(0, after.find_first_of("/?#")).find('@') != std::string_view::npos)
        return "an Origin with a user name";
    }
  }
  return std::nullopt;
}

std::optional<std::string> target_host(std::string_view t) {
  if (t.empty() || t[0] == '/') return std::nullopt;
  size_t sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view after = t.substr(sep + 3);
  std::string_view auth = after.substr(0, after.find_first_of("/?#"));
  if (auth.find('@') != std::string_view::npos) return std::string("@");
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    return ascii_lower(auth.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return ascii_lower(auth.substr(0, auth.find(':')));
}

std::optional<Target> split_target(std::string_view t) {
  Target out;
  std::string_view rest;
  if (!t.empty() && t[0] == '/') {
    rest = t;
  } else {
    // Absolute form: scheme "://" authority, then the path.
    size_t colon = t.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = t[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return std::nullopt;
    }
    std::string_view after = t.substr(colon + 3);
    size_t end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, end);
    bool open = authority.find('[') != std::string_view::npos, close = authority.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return out;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string bytes;
  bytes.reserve(s.size());
  bool any_high = false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        c = static_cast<unsigned char>(h * 16 + l);
        i += 2;
      }
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    if (c >= 0x80) any_high = true;
    bytes += char(c);
  }
  return any_high ? core::utf8::replaced(bytes) : bytes;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value = percent_decode(pair.substr(eq + 1), true);
    bool seen = false;
    for (const auto& kv : out)
      if (kv.first == name) seen = true;
    if (!seen) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::optional<Authority> parse_origin(std::string_view origin) {
  Authority out;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) {
    // No authority at all: a URL whose host is empty. An unbalanced bracket still fails to parse.
    bool open = origin.find('[') != std::string_view::npos, close = origin.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    return out;
  }
  std::string_view after = origin.substr(sep + 3);
  std::string_view auth = after.substr(0, after.find_first_of("/?#"));
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host, port;
  bool has_port = false;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, close - 1);
    std::string_view tail = auth.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return out.host = ascii_lower(host), out;
      port = tail.substr(1);
      has_port = true;
    }
  } else {
    if (auth.find('[') != std::string_view::npos || auth.find(']') != std::string_view::npos) return std::nullopt;
    size_t colon = auth.rfind(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      has_port = true;
    }
  }
  out.host = ascii_lower(host);
  if (has_port && !port.empty() && port.size() <= 5) {
    int value = 0;
    bool digits = true;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      std::from_chars(port.data(), port.data() + port.size(), value);
      if (value <= 65535) out.port = value;
    }
  }
  return out;
}

std::optional<uint64_t> content_length(std::string_view value) {
  value = trim(value);
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = unsigned(c - '0');
    if (n > (UINT64_MAX - d) / 10) n = UINT64_MAX;
    else n = n * 10 + d;
  }
  return n;
}

}  // namespace pelorin::server::http
