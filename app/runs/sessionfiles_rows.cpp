// The journal's fast reader: one pass over a run file that checks the whole text as the full
// reader would (the same grammar, depth, strict numbers and run shape) while keeping only the few
// fields the journal reads, then writes each kept row's answer text directly. No tree is built and
// no object is made per row; what it answers equals what the tree form answers, byte for byte.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <tuple>

#include "core/unicode.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "runs/sessionfiles_internal.hpp"
#include "savedrules_table.hpp"

namespace pelorin::sessionfiles {

namespace {

constexpr size_t PER_RUN = savedrules::CLOSED_MOST;
constexpr size_t LATER_MOST = savedrules::LATER_CLOSED_MOST;

// The row fields the journal answers, in the answer's order; the first six are words.
enum F : uint8_t {
  SYMBOL, REASON, TAG, NOTE, COMMENT, RUN,
  SIDE, LOTS, OPEN, CLOSE, OPEN_TIME, CLOSE_TIME, PROFIT, MAE, MFE, RISK, GROSS, COMMISSION, SWAP,
  TICKET, STOP_WIDENED, FIELDS
};
constexpr std::array<std::string_view, FIELDS> FIELD_NAME{
    "symbol", "reason", "tag", "note", "comment", "run", "side", "lots", "open", "close", "openTime",
    "closeTime", "profit", "mae", "mfe", "risk", "gross", "commission", "swap", "ticket", "stopWidened"};
constexpr std::array<size_t, RUN + 1> WORD_MOST{64, 64, 200, 5000, 500, 200};
// The answer's order of the same fields.
constexpr std::array<F, FIELDS> ANSWER_ORDER{SYMBOL, SIDE, LOTS, OPEN, CLOSE, OPEN_TIME, CLOSE_TIME,
                                             PROFIT, REASON, TAG, NOTE, MAE, MFE, RISK, GROSS,
                                             COMMISSION, SWAP, TICKET, COMMENT, RUN, STOP_WIDENED};

// Which field a key names, or -1: by length first, since most keys of a row are these.
int field_of(std::string_view k) {
  auto is = [&](F f) { return k == FIELD_NAME[f] ? int(f) : -2; };
  int r = -2;
  switch (k.size()) {
    case 3:
      if (k[0] == 'm') r = k[1] == 'a' ? is(MAE) : is(MFE);
      else r = k[0] == 'r' ? is(RUN) : is(TAG);
      break;
    case 4:
      switch (k[0]) {
        case 's': r = k[1] == 'i' ? is(SIDE) : is(SWAP); break;
        case 'l': r = is(LOTS); break;
        case 'o': r = is(OPEN); break;
        case 'r': r = is(RISK); break;
        case 'n': r = is(NOTE); break;
      }
      break;
    case 5: r = k[0] == 'c' ? is(CLOSE) : is(GROSS); break;
    case 6:
      switch (k[0]) {
        case 's': r = is(SYMBOL); break;
        case 'p': r = is(PROFIT); break;
        case 'r': r = is(REASON); break;
        case 't': r = is(TICKET); break;
      }
      break;
    case 7: r = is(COMMENT); break;
    case 8: r = is(OPEN_TIME); break;
    case 9: r = is(CLOSE_TIME); break;
    case 10: r = is(COMMISSION); break;
    case 11: r = is(STOP_WIDENED); break;
  }
  return r < 0 ? -1 : r;
}

// A value as the journal needs it: its kind and, for scalars, its content (a string by its place
// in the file, undecoded).
enum class K : uint8_t { Absent, Null, Bool, Int, Double, String, Container };
struct Lite {
  K k = K::Absent;
  bool escaped = false;  // a string holding backslash escapes
  bool wide = false;     // a string holding bytes outside ASCII
  bool empty = false;    // a container with no members
  uint32_t from = 0, size = 0;
  union {
    int64_t i;
    double d;
  };
  Lite() : i(0) {}
};

struct Bad {};  // the text is no run
// A value the full reader judges only in the tree it builds: a number the strict rules refuse,
// or a closed row that is no object. The last of two equal keys in an object wins, so a later
// member of the same name may yet put it out of the run; the full reader decides.
struct Unsure {};

// The text a full read would give for a string of the file.
std::string text_of(std::string_view s, const Lite& v) {
  std::string_view raw = s.substr(v.from, v.size);
  if (!v.escaped) return std::string(raw);
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  return json::parse(quoted).as_string();
}

class Skim {
 public:
  explicit Skim(std::string_view s) : s_(s) {}

  struct Account {
    Lite kind;  // what the account is, when it is no object
    bool is_object = false;
    Lite money, symbol, time, reached;
    Lite settings;  // when no object
    bool settings_object = false;
    Lite currency, balance;
    Lite closed;  // when no array
    bool closed_array = false;
    size_t rows_seen = 0;
    std::vector<std::array<Lite, FIELDS>> ring;  // the last PER_RUN rows, oldest at rows_seen % PER_RUN
  };
  Lite symbol, now;
  Account acc;

  // Throws Bad for anything a full read would refuse or the run's shape rules out.
  void run() {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") throw Bad{};
    ws();
    if (peek() != '{') throw Bad{};
    open();
    members([&](std::string_view k) {
      if (k == "symbol") symbol = lite();
      else if (k == "now") now = lite();
      else if (k == "account") account();
      else skip();
    });
    ws();
    if (p_ != s_.size()) throw Bad{};
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
  size_t depth_ = 0;

  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  void ws() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }
  void open() {
    if (depth_ >= json::MAX_DEPTH) throw Bad{};
    ++depth_;
    ++p_;
    ws();
  }

  // At '{' already opened: calls each(key) with the position at the member's value, until '}'.
  template <class Each>
  void members(Each&& each) {
    if (peek() == '}') {
      ++p_;
      --depth_;
      return;
    }
    for (;;) {
      if (peek() != '"') throw Bad{};
      Lite k = string();
      ws();
      if (peek() != ':') throw Bad{};
      ++p_;
      ws();
      if (k.escaped) each(std::string_view(text_of(s_, k)));
      else each(s_.substr(k.from, k.size));
      ws();
      char c = peek();
      ++p_;
      if (c == '}') break;
      if (c != ',') throw Bad{};
      ws();
    }
    --depth_;
  }

  // At '"': the string's place, escapes checked as a full read checks them.
  Lite string() {
    Lite v;
    v.k = K::String;
    const size_t begin = ++p_;
    for (;;) {
      while (p_ < s_.size()) {
        unsigned char c = s_[p_];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ >= s_.size()) throw Bad{};
      unsigned char c = s_[p_];
      if (c == '"') break;
      if (c < 0x20) throw Bad{};
      if (c >= 0x80) {
        // Outside strings the grammar takes ASCII only, so checking the UTF-8 of strings checks
        // the whole text.
        size_t n = sequence(p_);
        if (n == 0) throw Bad{};
        v.wide = true;
        p_ += n;
        continue;
      }
      // A backslash.
      v.escaped = true;
      if (p_ + 1 >= s_.size()) throw Bad{};
      switch (s_[p_ + 1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': p_ += 2; break;
        case 'u':
          if (p_ + 6 > s_.size()) throw Bad{};
          for (size_t k = 2; k < 6; ++k)
            if (!hex(s_[p_ + k])) throw Bad{};
          p_ += 6;
          break;
        default: throw Bad{};
      }
    }
    v.from = uint32_t(begin);
    v.size = uint32_t(p_ - begin);
    ++p_;
    return v;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // The length of the strict UTF-8 sequence at i (no overlong form, no surrogate, nothing past
  // U+10FFFF), or 0.
  size_t sequence(size_t i) const {
    auto b = [&](size_t k) { return i + k < s_.size() ? (unsigned char)s_[i + k] : 0u; };
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      unsigned c1 = b(1);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;
      return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      unsigned c1 = b(1);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
      return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // A number in the full reader's grammar, refused where the strict rules refuse it: not finite,
  // or an integer of 17 digits or more.
  Lite number() {
    Lite v;
    const size_t start = p_;
    if (peek() == '-') ++p_;
    if (peek() == 'I') throw Unsure{};  // -Infinity
    if (peek() == '0') ++p_;
    else if (digit(peek())) while (digit(peek())) ++p_;
    else throw Bad{};
    bool is_float = false;
    if (peek() == '.' && p_ + 1 < s_.size() && digit(s_[p_ + 1])) {
      is_float = true;
      ++p_;
      while (digit(peek())) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      size_t e = p_ + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && digit(s_[e])) {
        is_float = true;
        p_ = e;
        while (digit(peek())) ++p_;
      }
    }
    const char* a = s_.data() + start;
    const char* b = s_.data() + p_;
    if (is_float) {
      double d = 0;
      auto r = std::from_chars(a, b, d);
      // Out of range is either past the largest double (infinite: refused) or below the
      // smallest (zero of the text's sign).
      if (r.ec == std::errc::result_out_of_range) {
        bool huge = false;
        {
          // The full reader's rule for which side of the range a text lies on.
          json::Value back = json::parse(std::string_view(a, size_t(b - a)));
          d = back.as_double();
          huge = !std::isfinite(d);
        }
        if (huge) throw Unsure{};
      } else if (!std::isfinite(d)) {
        throw Unsure{};
      }
      v.k = K::Double;
      v.d = d;
      return v;
    }
    int64_t i = 0;
    auto r = std::from_chars(a, b, i);
    if (r.ec != std::errc() || r.ptr != b) throw Unsure{};  // past 64 bits
    uint64_t m = i < 0 ? uint64_t(0) - uint64_t(i) : uint64_t(i);
    if (m >= 10000000000000000ULL) throw Unsure{};
    v.k = K::Int;
    v.i = i;
    return v;
  }

  bool word(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // Any value: a scalar read, a container checked and passed over.
  Lite lite() {
    Lite v;
    char c = peek();
    switch (c) {
      case '"': return string();
      case '{':
      case '[':
        v.k = K::Container;
        v.empty = skip();
        return v;
      case 'n':
        if (!word("null")) throw Bad{};
        v.k = K::Null;
        return v;
      case 't':
        if (!word("true")) throw Bad{};
        v.k = K::Bool;
        v.i = 1;
        return v;
      case 'f':
        if (!word("false")) throw Bad{};
        v.k = K::Bool;
        v.i = 0;
        return v;
      default:
        // NaN and the infinities read, but the strict rules refuse them.
        if (c == '-' || digit(c)) return number();
        if (c == 'N' || c == 'I') throw Unsure{};
        throw Bad{};
    }
  }

  // Checks and passes over any value; answers whether it was an empty container.
  bool skip() {
    char c = peek();
    if (c != '{' && c != '[') {
      lite();
      return false;
    }
    const size_t base = depth_;
    open();
    std::vector<char> closers{c == '{' ? '}' : ']'};
    bool first_empty = peek() == closers.back();
    bool want_key = c == '{';
    for (;;) {
      // At the start of a member (or the end of an empty container).
      if (peek() == closers.back()) {
        ++p_;
        --depth_;
        closers.pop_back();
        if (closers.empty()) break;
      } else {
        if (want_key) {
          if (peek() != '"') throw Bad{};
          string();
          ws();
          if (peek() != ':') throw Bad{};
          ++p_;
          ws();
        }
        char v = peek();
        if (v == '{' || v == '[') {
          open();
          closers.push_back(v == '{' ? '}' : ']');
          want_key = v == '{';
          continue;
        }
        lite();
      }
      // After a value: ',' or the container's end.
      for (;;) {
        ws();
        char d = peek();
        if (d == ',') {
          ++p_;
          ws();
          want_key = closers.back() == '}';
          if (peek() == closers.back()) throw Bad{};  // a trailing comma
          break;
        }
        if (d != closers.back()) throw Bad{};
        ++p_;
        --depth_;
        closers.pop_back();
        if (closers.empty()) {
          (void)base;
          return first_empty;
        }
      }
    }
    return first_empty;
  }

  void account() {
    acc = Account{};
    if (peek() != '{') {
      acc.kind = lite();
      return;
    }
    acc.is_object = true;
    open();
    members([&](std::string_view k) {
      if (k == "closed") closed();
      else if (k == "settings") settings();
      else if (k == "money") acc.money = lite();
      else if (k == "symbol") acc.symbol = lite();
      else if (k == "time") acc.time = lite();
      else if (k == "reached") acc.reached = lite();
      else skip();
    });
  }

  void settings() {
    acc.currency = acc.balance = Lite{};
    acc.settings_object = false;
    if (peek() != '{') {
      acc.settings = lite();
      return;
    }
    acc.settings = Lite{};
    acc.settings_object = true;
    open();
    members([&](std::string_view k) {
      if (k == "currency") acc.currency = lite();
      else if (k == "balance") acc.balance = lite();
      else skip();
    });
  }

  void closed() {
    acc.rows_seen = 0;
    acc.ring.clear();
    acc.closed_array = false;
    if (peek() != '[') {
      acc.closed = lite();
      return;
    }
    acc.closed = Lite{};
    acc.closed_array = true;
    open();
    if (peek() == ']') {
      ++p_;
      --depth_;
      return;
    }
    acc.ring.reserve(std::min(PER_RUN, (s_.size() - p_) / 256 + 1));
    for (;;) {
      if (peek() != '{') throw Unsure{};  // every closed row of a run is an object
      std::array<Lite, FIELDS>* row;
      if (acc.ring.size() < PER_RUN) {
        row = &acc.ring.emplace_back();
      } else {
        row = &acc.ring[acc.rows_seen % PER_RUN];
        *row = {};
      }
      ++acc.rows_seen;
      open();
      members([&](std::string_view k) {
        int f = field_of(k);
        if (f >= 0) (*row)[size_t(f)] = lite();
        else skip();
      });
      ws();
      char c = peek();
      ++p_;
      if (c == ']') break;
      if (c != ',') throw Bad{};
      ws();
    }
    --depth_;
  }
};

bool empty_like(const Lite& v) {
  switch (v.k) {
    case K::Absent:
    case K::Null: return true;
    case K::Bool: return v.i == 0;
    case K::Int: return v.i == 0;
    case K::Double: return v.d == 0.0;
    case K::String: return v.size == 0;
    case K::Container: return v.empty;
  }
  return false;
}

// A typed field as the tree form types it: null, or an integer, a double or a text.
struct Out {
  K k = K::Null;
  int64_t i = 0;
  double d = 0;
  std::string_view view;  // the file's own text, unless `owned`
  std::string own;
  bool owned = false;
  std::string_view text() const { return owned ? std::string_view(own) : view; }
  double value() const { return k == K::Int ? double(i) : d; }
};

class Rows {
 public:
  explicit Rows(std::string_view s) : s_(s) {}

  // What a figure reads as (the tree form's `_number`).
  std::optional<double> number(const Lite& v) const {
    double d;
    if (v.k == K::Int) d = double(v.i);
    else if (v.k == K::Double) d = v.d;
    else if (v.k == K::String) return _number(json::Value(text_of(s_, v)));
    else return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }

  Out field(size_t f, const Lite& v) const {
    Out o;
    if (f <= RUN) {
      if (v.k != K::String) return o;
      o.k = K::String;
      if (!v.escaped && !v.wide && v.size <= WORD_MOST[f]) {
        o.view = s_.substr(v.from, v.size);  // ASCII within the bound: nothing to cut
      } else {
        o.own = _cut_chars(v.escaped ? std::string_view(text_of(s_, v)) : s_.substr(v.from, v.size), WORD_MOST[f]);
        o.owned = true;
      }
      return o;
    }
    if (v.k == K::Bool) return o;
    std::optional<double> n = number(v);
    if (!n) return o;
    if (f == TICKET) {
      double t = std::trunc(*n);
      if (!(t > 0 && t <= double(MOST_TICKET))) return o;
      o.k = K::Int;
      o.i = int64_t(t);
      return o;
    }
    if (f == OPEN_TIME || f == CLOSE_TIME) {
      if (!(*n >= 0 && *n <= double(TIME_MOST))) return o;
    } else if (!(std::fabs(*n) <= ROW_MOST)) {
      return o;
    }
    // A stored number keeps its form; a figure from text is a double.
    if (v.k == K::Int) {
      o.k = K::Int;
      o.i = v.i;
    } else {
      o.k = K::Double;
      o.d = v.k == K::Double ? v.d : *n;
    }
    return o;
  }

  std::optional<double> time_of(const Lite& v) const {
    if (v.k == K::Absent) return std::nullopt;
    Out o = field(CLOSE_TIME, v);
    if (o.k == K::Null) return std::nullopt;
    return o.value();
  }

  bool restorable(const std::array<Lite, FIELDS>& r) const {
    std::optional<double> ticket = number(r[TICKET]), lots = number(r[LOTS]), side = number(r[SIDE]);
    if (!ticket || !lots || !side) return false;
    double tk = std::trunc(*ticket);
    return tk >= 1 && tk <= double(MOST_TICKET) && *lots > 0 && *lots <= ROW_MOST && (*side == 1 || *side == -1);
  }

 private:
  std::string_view s_;
};

void append_int(std::string& o, std::int64_t i) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, i);
  o.append(b, r.ptr);
}

void write_out(std::string& o, const Out& v) {
  switch (v.k) {
    case K::Int: append_int(o, v.i); break;
    case K::Double: json::append_double(o, v.d, true); break;
    case K::String: json::append_string(o, v.text()); break;
    default: o += "null";
  }
}

// A field's part of a row's key: as the page joins the value it read (null as nothing).
void key_part(std::string& o, const Out& v) {
  switch (v.k) {
    case K::Int: append_int(o, v.i); break;
    case K::Double: _append_js_number(o, v.d); break;
    case K::String: o += v.text(); break;
    default: break;
  }
}

// The rows of a run read whole, or nothing when the text is no run. Raises Unsure when only the
// full reader can tell.
std::optional<RunRows> rows_of(std::string_view s, const std::string& session) {
  Skim k(s);
  try {
    k.run();
  } catch (const Bad&) {
    return std::nullopt;
  }
  // The run's shape.
  if (k.symbol.k != K::String || k.symbol.size == 0) return std::nullopt;
  Skim::Account& acc = k.acc;
  if (!acc.is_object && acc.kind.k != K::Absent && acc.kind.k != K::Null) return std::nullopt;
  if (acc.is_object) {
    if (!acc.closed_array && !empty_like(acc.closed)) return std::nullopt;
    if (!acc.settings_object && !empty_like(acc.settings)) return std::nullopt;
  }
  RunRows out;
  Rows rd(s);
  out.symbol = json::Value(_cut_chars(text_of(s, k.symbol), 64));
  if (acc.is_object && acc.time.k != K::Absent) {
    Out t = rd.field(CLOSE_TIME, acc.time);
    if (t.k == K::Int) out.time = json::Value(t.i);
    else if (t.k == K::Double) out.time = json::Value(t.d);
  }
  if (!acc.is_object || !acc.closed_array || acc.ring.empty()) return out;

  // The kept rows, oldest first.
  const size_t n = acc.ring.size();
  const size_t first = acc.rows_seen > PER_RUN ? acc.rows_seen % PER_RUN : 0;
  std::vector<const std::array<Lite, FIELDS>*> rows;
  rows.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    const auto& r = acc.ring[(first + j) % n];
    if (rd.restorable(r)) rows.push_back(&r);
  }
  std::optional<double> clock = rd.time_of(acc.time);
  if (!clock || *clock == 0) clock = rd.time_of(acc.reached);
  std::optional<double> now = k.now.k == K::Absent ? std::nullopt : rd.number(k.now);
  double minute = now && *now > 0 ? std::floor(*now / 60) * 60 : 0;
  if (minute > 0 && minute <= double(TIME_MOST)) clock = clock && *clock != 0 ? std::min(minute, *clock) : minute;
  if (clock && *clock != 0) {
    std::vector<std::pair<double, size_t>> later;
    for (size_t i = 0; i < rows.size(); ++i) {
      double c = rd.time_of((*rows[i])[CLOSE_TIME]).value_or(0);
      if (c > *clock) later.emplace_back(c, i);
    }
    if (later.size() > LATER_MOST) {
      std::stable_sort(later.begin(), later.end(), [](auto& a, auto& b) { return a.first < b.first; });
      std::vector<bool> gone(rows.size(), false);
      for (size_t j = LATER_MOST; j < later.size(); ++j) gone[later[j].second] = true;
      size_t w = 0;
      for (size_t i = 0; i < rows.size(); ++i)
        if (!gone[i]) rows[w++] = rows[i];
      rows.resize(w);
    }
  }

  {
    // Positions, as the list counts them: the parts of one share symbol, ticket and open time.
    std::set<std::tuple<std::string, double, bool, double>> held;
    for (const auto* rp : rows) {
      const auto& r = *rp;
      std::string sym = r[SYMBOL].k == K::String ? _cut_chars(text_of(s, r[SYMBOL]), 64) : std::string();
      std::optional<double> open = rd.time_of(r[OPEN_TIME]);
      held.emplace(std::move(sym), std::trunc(rd.number(r[TICKET]).value_or(0)), open.has_value(), open.value_or(0));
    }
    out.trades = int64_t(held.size());
  }

  // What every row of the run shares.
  const Lite& cur = acc.money.k == K::String ? acc.money : acc.currency;
  std::string tail = "\"session\": ";
  json::append_string(tail, session);
  tail += ", \"currency\": ";
  json::append_string(tail, cur.k == K::String ? core::unicode::upper(_cut_chars(text_of(s, cur), 16)) : std::string());
  tail += ", \"startBalance\": ";
  if (acc.balance.k == K::Int || acc.balance.k == K::Double) {
    double d = acc.balance.k == K::Int ? double(acc.balance.i) : acc.balance.d;
    if (std::isfinite(d) && d > 0 && d <= ROW_MOST) {
      Out b;
      b.k = acc.balance.k;
      b.i = acc.balance.i;
      b.d = acc.balance.d;
      write_out(tail, b);
    } else {
      tail += "null";
    }
  } else {
    tail += "null";
  }
  tail += '}';
  std::string run_symbol = "\"?\"";
  if (acc.symbol.k == K::String && acc.symbol.size) {
    run_symbol.clear();
    json::append_string(run_symbol, _cut_chars(text_of(s, acc.symbol), 64));
  }

  out.rows.reserve(rows.size());
  out.text.reserve(s.size() + rows.size() * 64);
  for (const auto* rp : rows) {
    const auto& r = *rp;
    if (r[CLOSE_TIME].k == K::Absent) continue;
    Out ct = rd.field(CLOSE_TIME, r[CLOSE_TIME]);
    if (ct.k == K::Null) continue;
    const size_t from = out.text.size();
    std::string& o = out.text;
    o += '{';
    for (F f : ANSWER_ORDER) {
      o += '"';
      o += FIELD_NAME[f];
      o += "\": ";
      if (f == CLOSE_TIME) {
        write_out(o, ct);
      } else if (r[f].k == K::Absent) {
        if (f == SYMBOL) o += run_symbol;
        else o += "null";
      } else {
        Out v = rd.field(f, r[f]);
        if (f == SYMBOL && (v.k == K::Null || v.text().empty())) o += run_symbol;
        else write_out(o, v);
      }
      o += ", ";
    }
    o += tail;
    const size_t key_from = out.keys.size();
    for (F f : {OPEN_TIME, CLOSE_TIME, OPEN, LOTS, SIDE, TICKET, RUN}) {
      if (f != OPEN_TIME) out.keys += '|';
      if (f == CLOSE_TIME) key_part(out.keys, ct);
      else if (r[f].k != K::Absent) key_part(out.keys, rd.field(f, r[f]));
    }
    out.rows.push_back({ct.value(), from, o.size() - from, key_from, out.keys.size() - key_from});
  }
  return out;
}

}  // namespace

std::optional<RunRows> _journal_texts(const std::string& path, const std::string& f, const Folder& folder) {
  if (!_own_name(f, folder)) return std::nullopt;
  std::optional<RunRows> out;
  bool unsure = false;
  try {
    std::lock_guard g(_parsing());
    platform::ReadResult r = platform::read_regular(path, READ_MOST);
    if (!r.err) out = rows_of(r.bytes, f.substr(0, f.size() - 5));
  } catch (const Unsure&) {
    unsure = true;
  } catch (...) {
    out.reset();  // out of memory: no run
  }
  // The one verdict is the full reader's (which logs a file it cannot read itself).
  if (unsure) return _journal_texts_tree(path, f, folder);
  if (!out) log::warn("sessions", "a saved run could not be read; it was skipped", {{"file", f}});
  return out;
}

std::optional<RunRows> _journal_texts_tree(const std::string& path, const std::string& f, const Folder& folder) {
  if (!_own_name(f, folder)) return std::nullopt;
  std::optional<json::Value> run = _read(path);
  if (!run) return std::nullopt;
  std::vector<json::Object> made = _journal_rows_of(*run, f);
  RunRows out;
  const json::Value* acc = run->get("account");
  std::optional<json::Value> sym = _word(*run->get("symbol"));
  if (!sym && acc && acc->is_object() && acc->get("symbol")) sym = _word(*acc->get("symbol"));
  out.symbol = sym.value_or(json::Value("?"));
  if (acc && acc->is_object() && acc->get("time"))
    if (auto t = _field("closeTime", *acc->get("time"))) out.time = std::move(*t);
  out.trades = _positions(acc, run->get("now"));
  for (json::Object& r : made) {
    const double at = _closed_at(r);
    const size_t key_from = out.keys.size();
    bool first = true;
    for (std::string_view k : {"openTime", "closeTime", "open", "lots", "side", "ticket", "run"}) {
      if (!first) out.keys += '|';
      first = false;
      const json::Value* v = r.find(k);
      if (!v) continue;
      if (v->is_string()) out.keys += v->as_string();
      else if (v->type() == json::Type::Int) out.keys += std::to_string(v->as_int());
      else if (v->is_number()) _append_js_number(out.keys, v->as_double());
    }
    const size_t from = out.text.size();
    out.text += json::dump_line(json::Value(std::move(r)), true);
    out.rows.push_back({at, from, out.text.size() - from, key_from, out.keys.size() - key_from});
  }
  return out;
}

uint64_t _key_hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

RunKeys _keys_of(RunRows& rr) {
  RunKeys k;
  k.rows.reserve(rr.rows.size());
  for (const RunRows::Row& r : rr.rows)
    k.rows.push_back({_key_hash(rr.key(r)), r.at, uint32_t(r.key_from), uint32_t(r.key_size)});
  k.text = std::move(rr.keys);
  rr.keys = std::string();
  return k;
}

void _append_js_number(std::string& out, double d) {
  if (d == 0 || !std::isfinite(d)) {
    out += d == 0 ? "0" : std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char b[40];
  auto r = std::to_chars(b, b + sizeof b, d, std::chars_format::scientific);
  std::string_view t(b, size_t(r.ptr - b));
  if (t[0] == '-') {
    out += '-';
    t.remove_prefix(1);
  }
  const size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp);
  // JavaScript's Number::toString: n is where the point falls after the digits' first.
  const int k = int(digits.size()), n = exp + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, size_t(n));
    out += '.';
    out += digits.substr(size_t(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(size_t(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

}  // namespace pelorin::sessionfiles
