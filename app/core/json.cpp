// The JSON reader and writers. Byte-for-byte behaviour follows Python's json module (the program's
// first form used it, and kept files and answers must not change): the reader takes what
// json.loads takes on text decoded from UTF-8, the writers give what json.dumps gives with
// ensure_ascii. Nothing here recurses on the document's nesting.
#include "core/utf8.hpp"
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace pelorin::json {

// ---- Object ------------------------------------------------------------------------------------

Object::Object(std::initializer_list<Item> items) {
  items_.reserve(items.size());
  for (const auto& it : items) set(it.first, it.second);
}

Object::Object(const Object& o) : items_(o.items_) {
  if (o.index_) reindex();
}

Object& Object::operator=(const Object& o) {
  if (this != &o) {
    items_ = o.items_;
    index_.reset();
    if (o.index_) reindex();
  }
  return *this;
}

Object::~Object() = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(Object&&) noexcept = default;

void Object::reindex() {
  auto index = std::make_unique<Index>();
  index->at.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) index->at.emplace(items_[i].first, i);
  index_ = std::move(index);
}

void Object::appended() {
  if (index_) index_->at.emplace(items_.back().first, items_.size() - 1);
  else if (items_.size() >= INDEX_FROM) reindex();
}

size_t Object::slot(std::string_view key) const noexcept {
  if (index_) {
    auto it = index_->at.find(key);
    return it == index_->at.end() ? items_.size() : it->second;
  }
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].first == key) return i;
  return items_.size();
}

const Value* Object::find(std::string_view key) const noexcept {
  size_t i = slot(key);
  return i < items_.size() ? &items_[i].second : nullptr;
}

Value* Object::find(std::string_view key) noexcept {
  size_t i = slot(key);
  return i < items_.size() ? &items_[i].second : nullptr;
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  items_.emplace_back(std::string(key), Value());
  appended();
  return items_.back().second;
}

void Object::set(std::string_view key, Value v) {
  if (Value* old = find(key)) {
    *old = std::move(v);
    return;
  }
  items_.emplace_back(std::string(key), std::move(v));
  appended();
}

bool Object::erase(std::string_view key) {
  size_t i = slot(key);
  if (i == items_.size()) return false;
  items_.erase(items_.begin() + std::ptrdiff_t(i));
  // Later slots moved down by one: rare enough to rebuild.
  if (index_) reindex();
  return true;
}

// ---- Value -------------------------------------------------------------------------------------

Value::Value(unsigned long i) : Value((unsigned long long)i) {}

Value::Value(unsigned long long i) {
  if (i <= (unsigned long long)std::numeric_limits<int64_t>::max())
    v_ = int64_t(i);
  else
    v_ = BigInt{std::to_string(i)};
}

Value::Value(const Value& o) : v_(nullptr) {
  // Invariant: every destination container is sized before its children's addresses are taken,
  // and never resized afterwards, so the pointers on the work list stay valid.
  std::vector<std::pair<const Value*, Value*>> work{{&o, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->is_array()) {
      const Array& from = *std::get<std::shared_ptr<Array>>(src->v_);
      auto to = std::make_shared<Array>(from.size());
      for (size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i], &(*to)[i]);
      dst->v_ = std::move(to);
    } else if (src->is_object()) {
      const Object& from = *std::get<std::shared_ptr<Object>>(src->v_);
      auto to = std::make_shared<Object>();
      to->items_.reserve(from.items_.size());
      for (const auto& it : from.items_) to->items_.emplace_back(it.first, Value());
      for (size_t i = 0; i < from.items_.size(); ++i)
        work.emplace_back(&from.items_[i].second, &to->items_[i].second);
      if (from.index_) to->reindex();
      dst->v_ = std::move(to);
    } else {
      dst->v_ = src->v_;
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // Take o out first: it may live inside the container this assignment releases.
    auto taken = std::move(o.v_);
    o.v_ = nullptr;
    v_ = std::move(taken);
  }
  return *this;
}

namespace {

// Moves the container children of v (if v solely owns its container) onto the pending list, so
// destroying v touches one level only: what stays behind is scalars and nulls.
void take_children(std::variant<std::nullptr_t, bool, int64_t, BigInt, double, std::string,
                                std::shared_ptr<Array>, std::shared_ptr<Object>>& v,
                   std::vector<Value>& pending) {
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&v)) {
    if (*a && a->use_count() == 1)
      for (Value& child : **a)
        if (child.is_array() || child.is_object()) pending.push_back(std::move(child));
  } else if (auto* o = std::get_if<std::shared_ptr<Object>>(&v)) {
    if (*o && o->use_count() == 1)
      for (auto& item : **o)
        if (item.second.is_array() || item.second.is_object()) pending.push_back(std::move(item.second));
  }
}

}  // namespace

Value::~Value() {
  if (!is_array() && !is_object()) return;
  std::vector<Value> pending;
  take_children(v_, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take_children(v.v_, pending);
  }
}

namespace {
[[noreturn]] void wrong_type(const char* wanted) {
  throw std::logic_error(std::string("json value is not ") + wanted);
}

// Nearest double of a decimal text that from_chars reported out of range: only the magnitude's
// order matters there (beyond DBL_MAX, or below half the smallest subnormal).
double out_of_range_double(std::string_view text) {
  bool neg = !text.empty() && text[0] == '-';
  size_t i = neg ? 1 : 0;
  long long order = 0;  // decimal exponent of the first significant digit, roughly
  bool seen_nonzero = false, in_frac = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      in_frac = true;
    } else if (c >= '0' && c <= '9') {
      if (!seen_nonzero) {
        if (c != '0') {
          seen_nonzero = true;
          if (in_frac) --order;
        } else if (in_frac) {
          --order;
        }
      } else if (!in_frac) {
        ++order;
      }
    } else {
      break;
    }
  }
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) eneg = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
    if (eneg) exp = -exp;
  }
  double mag = (seen_nonzero && order + exp > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -mag : mag;
}

double decimal_to_double(std::string_view text) {
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) return out_of_range_double(text);
  return d;
}
}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_type("a bool");
  return std::get<bool>(v_);
}

int64_t Value::as_int() const {
  if (!is_int()) wrong_type("an integer");
  return std::get<int64_t>(v_);
}

double Value::as_double() const {
  switch (type()) {
    case Type::Int: return double(std::get<int64_t>(v_));
    case Type::Double: return std::get<double>(v_);
    case Type::BigInt: return decimal_to_double(std::get<BigInt>(v_).digits);
    default: wrong_type("a number");
  }
}

const std::string& Value::as_string() const {
  if (!is_string()) wrong_type("a string");
  return std::get<std::string>(v_);
}

const BigInt& Value::as_bigint() const {
  if (!is_bigint()) wrong_type("a big integer");
  return std::get<BigInt>(v_);
}

const Array& Value::as_array() const {
  if (!is_array()) wrong_type("an array");
  return *std::get<std::shared_ptr<Array>>(v_);
}

Array& Value::as_array() {
  if (!is_array()) wrong_type("an array");
  return *std::get<std::shared_ptr<Array>>(v_);
}

const Object& Value::as_object() const {
  if (!is_object()) wrong_type("an object");
  return *std::get<std::shared_ptr<Object>>(v_);
}

Object& Value::as_object() {
  if (!is_object()) wrong_type("an object");
  return *std::get<std::shared_ptr<Object>>(v_);
}

double Value::number_or(double dflt) const noexcept {
  switch (type()) {
    case Type::Int: return double(std::get<int64_t>(v_));
    case Type::Double: return std::get<double>(v_);
    case Type::BigInt: return decimal_to_double(std::get<BigInt>(v_).digits);
    default: return dflt;
  }
}

const Value* Value::get(std::string_view key) const noexcept {
  if (!is_object()) return nullptr;
  return std::get<std::shared_ptr<Object>>(v_)->find(key);
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = std::make_shared<Object>();
  return as_object()[key];
}

bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (a->type() != b->type()) return false;
    switch (a->type()) {
      case Type::Array: {
        const Array& x = a->as_array();
        const Array& y = b->as_array();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) work.emplace_back(&x[i], &y[i]);
        break;
      }
      case Type::Object: {
        const Object& x = a->as_object();
        const Object& y = b->as_object();
        if (x.size() != y.size()) return false;
        for (const auto& [k, v] : x) {
          const Value* w = y.find(k);
          if (!w) return false;
          work.emplace_back(&v, w);
        }
        break;
      }
      default:
        if (!(a->v_ == b->v_)) return false;
    }
  }
  return true;
}

// ---- reader ------------------------------------------------------------------------------------

namespace {

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Length of the well-formed UTF-8 sequence at s[i] (strict: no overlongs, no encoded surrogates,
// nothing above U+10FFFF), or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? (unsigned char)s[i + k] : 0u; };
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  unsigned c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = b(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = b(1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

// Friend of Object: fills objects directly, with a key index for large ones so a document with
// many members (or many duplicates) reads in linear time.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Value run() {
    if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF")
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    skip_ws();
    for (;;) {
      Value v;
      // A value starts here.
      char c = peek();
      if (c == '[' || c == '{') {
        if (stack_.size() >= MAX_DEPTH) fail("Nesting too deep", pos_);
        ++pos_;
        skip_ws();
        if (c == '[') {
          if (peek() == ']') {
            ++pos_;
            v = Array{};
          } else {
            stack_.push_back(Frame{true, vals_.size(), items_.size(), {}, Value()});
            continue;
          }
        } else {
          if (peek() == '}') {
            ++pos_;
            v = Object{};
          } else {
            stack_.push_back(Frame{false, vals_.size(), items_.size(), {}, Value()});
            read_key(stack_.back());
            continue;
          }
        }
      } else {
        v = scalar();
      }
      // A value is complete: hand it to its container, closing containers as they end.
      for (;;) {
        if (stack_.empty()) {
          skip_ws();
          if (pos_ != s_.size()) fail("Extra data", pos_);
          return v;
        }
        Frame& f = stack_.back();
        if (f.is_array)
          vals_.push_back(std::move(v));
        else
          put(f, std::move(v));
        skip_ws();
        char d = peek();
        if (d == ',') {
          ++pos_;
          skip_ws();
          if (!f.is_array) read_key(f);
          break;
        }
        if (d == (f.is_array ? ']' : '}')) {
          ++pos_;
          v = close(f);
          stack_.pop_back();
          continue;
        }
        fail("Expecting ',' delimiter", pos_);
      }
    }
  }

 private:
  // An open container's members wait at the end of vals_ (an array's) or items_ (an object's),
  // from `vals`/`items` on, and are moved into a container of exactly their number when it closes:
  // no container is left with the spare room of repeated growth. An object that reaches
  // Object::INDEX_FROM members moves into `direct`, an Object with its key index, and takes the
  // rest there, so duplicate keys are found in constant time however many members it has.
  struct Frame {
    bool is_array;
    size_t vals, items;
    std::string key;  // objects: the member being read
    Value direct;
  };

  Value close(Frame& f) {
    if (f.is_array) {
      Array a(std::make_move_iterator(vals_.begin() + std::ptrdiff_t(f.vals)), std::make_move_iterator(vals_.end()));
      vals_.resize(f.vals);
      return Value(std::move(a));
    }
    if (!f.direct.is_null()) return std::move(f.direct);
    Object o;
    o.items_.assign(std::make_move_iterator(items_.begin() + std::ptrdiff_t(f.items)), std::make_move_iterator(items_.end()));
    items_.resize(f.items);
    return Value(std::move(o));
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::vector<Value> vals_;
  std::vector<Object::Item> items_;

  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  // Python's message form: "<what>: line L column C (char N)", counted in code points.
  [[noreturn]] void fail(const std::string& what, size_t at) const {
    size_t line = 1, col = 1, chars = 0;
    for (size_t i = 0; i < at && i < s_.size(); ++i) {
      unsigned char c = s_[i];
      if ((c & 0xC0) == 0x80) continue;
      ++chars;
      if (c == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ParseError(what + ": line " + std::to_string(line) + " column " + std::to_string(col) +
                         " (char " + std::to_string(chars) + ")",
                     at);
  }

  void read_key(Frame& f) {
    if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
    f.key = string_body();
    skip_ws();
    if (peek() != ':') fail("Expecting ':' delimiter", pos_);
    ++pos_;
    skip_ws();
  }

  // The last duplicate wins, in the first one's place.
  void put(Frame& f, Value v) {
    if (!f.direct.is_null()) {
      f.direct.as_object().set(f.key, std::move(v));
      return;
    }
    for (size_t i = f.items; i < items_.size(); ++i)
      if (items_[i].first == f.key) {
        items_[i].second = std::move(v);
        return;
      }
    items_.emplace_back(std::move(f.key), std::move(v));
    if (items_.size() - f.items >= Object::INDEX_FROM) {
      Object o;
      o.items_.assign(std::make_move_iterator(items_.begin() + std::ptrdiff_t(f.items)),
                      std::make_move_iterator(items_.end()));
      items_.resize(f.items);
      o.reindex();
      f.direct = Value(std::move(o));
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Value scalar() {
    switch (peek()) {
      case '"': return Value(string_body());
      case 'n':
        if (literal("null")) return Value();
        break;
      case 't':
        if (literal("true")) return Value(true);
        break;
      case 'f':
        if (literal("false")) return Value(false);
        break;
      case 'N':
        if (literal("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (literal("Infinity")) return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (literal("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (is_digit(peek())) return number();
    }
    fail("Expecting value", pos_);
  }

  Value number() {
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    // Like Python, a '.' or 'e' without digits after it is not part of the number (and then
    // fails as what follows the number).
    if (peek() == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1])) {
      is_float = true;
      pos_ += 1;
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      size_t e = pos_ + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && is_digit(s_[e])) {
        is_float = true;
        pos_ = e;
        while (is_digit(peek())) ++pos_;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (is_float) return Value(decimal_to_double(text));
    int64_t i = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), i);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value(i);
    return Value(BigInt{std::string(text)});
  }

  // At the opening quote; returns the decoded text and leaves pos_ after the closing quote.
  std::string string_body() {
    size_t begin = pos_;
    ++pos_;
    std::string out;
    for (;;) {
      size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = s_[pos_];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (at_end()) fail("Unterminated string starting at", begin);
      unsigned char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos_);
      if (c >= 0x80) {
        size_t n = utf8_sequence(s_, pos_);
        if (n == 0) fail("Invalid UTF-8", pos_);
        out.append(s_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // A backslash.
      if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      char e = s_[pos_ + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = hex4(pos_ + 2, pos_ + 1);
          pos_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            uint32_t lo = hex4(pos_ + 2, pos_ + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              pos_ += 6;
            }
          }
          core::utf8::append(out, cp);
          continue;
        }
        default:
          fail("Invalid \\escape", pos_);
      }
      pos_ += 2;
    }
  }

  uint32_t hex4(size_t at, size_t escape_at) const {
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", escape_at);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hex_value(s_[at + k]);
      if (h < 0) fail("Invalid \\uXXXX escape", escape_at);
      v = (v << 4) | uint32_t(h);
    }
    return v;
  }
};

Value parse(std::string_view text) { return Reader(text).run(); }

// ---- writers -----------------------------------------------------------------------------------

namespace {

struct Form {
  int indent;  // < 0: one line
  std::string_view item_sep;
  std::string_view key_sep;
  bool nan_as_null;
  bool ascii = true;
};

constexpr char HEX[] = "0123456789abcdef";

void append_u(std::string& out, uint32_t u) {
  char b[6] = {'\\', 'u', HEX[(u >> 12) & 15], HEX[(u >> 8) & 15], HEX[(u >> 4) & 15], HEX[u & 15]};
  out.append(b, 6);
}

// Python's ensure_ascii escaping. Bytes that are not UTF-8 (only possible in values built in
// code) are written as U+FFFD; the 3-byte forms of lone surrogates are written as their escape.
// Whether an ASCII byte is written as itself by both string writers (0x7F only by the raw one).
constexpr bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Appends the run of bytes from `i` that both writers write as they are, at once; answers where it
// ends (`i` itself when the byte there needs a look of its own).
size_t append_plain_run(std::string& out, std::string_view s, size_t i) {
  size_t run = i;
  while (run < s.size() && plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
  out.append(s.data() + i, run - i);
  return run;
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    if (size_t run = append_plain_run(out, s, i); run > i) {
      i = run;
      continue;
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            append_u(out, c);
          else
            out += char(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8_sequence(s, i);
    uint32_t cp;
    if (n == 0) {
      // A WTF-8 lone surrogate: ED A0..BF 80..BF.
      if (c == 0xED && i + 2 < s.size() && ((unsigned char)s[i + 1] & 0xE0) == 0xA0 &&
          ((unsigned char)s[i + 2] & 0xC0) == 0x80) {
        cp = 0xD000 | (uint32_t((unsigned char)s[i + 1] & 0x3F) << 6) | ((unsigned char)s[i + 2] & 0x3F);
        n = 3;
      } else {
        cp = 0xFFFD;
        n = 1;
      }
    } else if (n == 2) {
      cp = (uint32_t(c & 0x1F) << 6) | ((unsigned char)s[i + 1] & 0x3F);
    } else if (n == 3) {
      cp = (uint32_t(c & 0x0F) << 12) | (uint32_t((unsigned char)s[i + 1] & 0x3F) << 6) |
           ((unsigned char)s[i + 2] & 0x3F);
    } else {
      cp = (uint32_t(c & 0x07) << 18) | (uint32_t((unsigned char)s[i + 1] & 0x3F) << 12) |
           (uint32_t((unsigned char)s[i + 2] & 0x3F) << 6) | ((unsigned char)s[i + 3] & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u(out, 0xD800 | (cp >> 10));
      append_u(out, 0xDC00 | (cp & 0x3FF));
    } else {
      append_u(out, cp);
    }
  }
  out += '"';
}

// Python's ensure_ascii=False escaping: only quotes, backslashes and the controls below 0x20 are
// escaped; everything else is written as itself. A lone surrogate keeps its escape (Python would
// write one that no UTF-8 reader takes back), and bytes that are not UTF-8 become U+FFFD, so the
// text is always valid UTF-8.
void write_string_raw(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    if (size_t run = append_plain_run(out, s, i); run > i) {
      i = run;
      continue;
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20)
            append_u(out, c);
          else
            out += char(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    if (c == 0xED && i + 2 < s.size() && ((unsigned char)s[i + 1] & 0xE0) == 0xA0 &&
        ((unsigned char)s[i + 2] & 0xC0) == 0x80) {
      append_u(out, 0xD000 | (uint32_t((unsigned char)s[i + 1] & 0x3F) << 6) | ((unsigned char)s[i + 2] & 0x3F));
      i += 3;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

}  // namespace

// Python's float repr: the shortest digits that read back to the same double, positional
// between 1e-4 and 1e16 (with ".0" when integral), else d.ddde+XX with at least two exponent digits.
static void write_double(std::string& out, double d, bool nan_as_null) {
  if (!std::isfinite(d)) {
    if (nan_as_null)
      out += "null";
    else
      out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view e_text = sci.substr(e_at + 1);
  if (e_text[0] == '+') e_text.remove_prefix(1);
  std::from_chars(e_text.data(), e_text.data() + e_text.size(), exp);
  if (neg) out += '-';
  int ndigits = int(digits.size());
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 >= ndigits) {
    out += digits;
    out.append(size_t(exp + 1 - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, size_t(exp + 1));
    out += '.';
    out.append(digits, size_t(exp + 1), std::string::npos);
  }
}

namespace {

void write_scalar(std::string& out, const Value& v, bool nan_as_null) {
  switch (v.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Type::Int: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.as_int());
      out.append(b, r.ptr);
      break;
    }
    case Type::BigInt: out += v.as_bigint().digits; break;
    case Type::Double: write_double(out, v.as_double(), nan_as_null); break;
    case Type::String: write_string(out, v.as_string()); break;
    default: break;
  }
}

void write_scalar(std::string& out, const Value& v, const Form& f) {
  if (!f.ascii && v.is_string())
    write_string_raw(out, v.as_string());
  else
    write_scalar(out, v, f.nan_as_null);
}

void newline(std::string& out, const Form& f, size_t depth) {
  out += '\n';
  out.append(size_t(f.indent) * depth, ' ');
}

// Writes root into out; `depth` is how deep root itself sits (for the indent).
void write_into(std::string& out, const Value& root, const Form& f, size_t depth = 0) {
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  // Writes v, or opens it (pushing a frame) when it is a non-empty container.
  auto start = [&](const Value& v) {
    if (v.is_array()) {
      if (v.as_array().empty()) {
        out += "[]";
      } else {
        out += '[';
        stack.push_back({&v, 0});
      }
    } else if (v.is_object()) {
      if (v.as_object().empty()) {
        out += "{}";
      } else {
        out += '{';
        stack.push_back({&v, 0});
      }
    } else {
      write_scalar(out, v, f);
    }
  };
  start(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    bool is_array = top.v->is_array();
    size_t n = is_array ? top.v->as_array().size() : top.v->as_object().size();
    if (top.next == n) {
      stack.pop_back();
      if (f.indent >= 0) newline(out, f, depth + stack.size());
      out += is_array ? ']' : '}';
      continue;
    }
    if (top.next > 0) out += f.item_sep;
    if (f.indent >= 0) newline(out, f, depth + stack.size());
    size_t i = top.next++;
    if (is_array) {
      start(top.v->as_array()[i]);
    } else {
      const auto& item = *(top.v->as_object().begin() + std::ptrdiff_t(i));
      if (f.ascii)
        write_string(out, item.first);
      else
        write_string_raw(out, item.first);
      out += f.key_sep;
      start(item.second);
    }
  }
}

std::string write(const Value& root, const Form& f) {
  std::string out;
  write_into(out, root, f);
  return out;
}

// An object written in place: taking it as a Value would copy the whole tree first.
std::string write(const Object& o, const Form& f) {
  if (o.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : o) {
    if (!first) out += f.item_sep;
    first = false;
    if (f.indent >= 0) newline(out, f, 1);
    if (f.ascii)
      write_string(out, k);
    else
      write_string_raw(out, k);
    out += f.key_sep;
    write_into(out, v, f, 1);
  }
  if (f.indent >= 0) newline(out, f, 0);
  out += '}';
  return out;
}

}  // namespace

std::string dump_pretty(const Value& v, bool nan_as_null) { return write(v, {2, ",", ": ", nan_as_null}); }
bool truthy(const Value& v) noexcept {
  switch (v.type()) {
    case Type::Null: return false;
    case Type::Bool: return v.as_bool();
    case Type::Int: return v.as_int() != 0;
    case Type::BigInt: return true;  // never zero: zero is an Int
    case Type::Double: return v.as_double() != 0.0;
    case Type::String: return !v.as_string().empty();
    case Type::Array: return !v.as_array().empty();
    case Type::Object: return !v.as_object().empty();
  }
  return false;
}

void append_string(std::string& out, std::string_view s) { write_string(out, s); }
void append_double(std::string& out, double d, bool nan_as_null) { write_double(out, d, nan_as_null); }

std::string dump_line(const Value& v, bool nan_as_null) { return write(v, {-1, ", ", ": ", nan_as_null}); }
std::string dump_compact(const Value& v, bool nan_as_null) { return write(v, {-1, ",", ":", nan_as_null}); }
std::string dump_line_raw(const Value& v, bool nan_as_null) { return write(v, {-1, ", ", ": ", nan_as_null, false}); }
std::string dump_pretty(const Object& o, bool nan_as_null) { return write(o, {2, ",", ": ", nan_as_null}); }
std::string dump_line(const Object& o, bool nan_as_null) { return write(o, {-1, ", ", ": ", nan_as_null}); }
std::string dump_compact(const Object& o, bool nan_as_null) { return write(o, {-1, ",", ":", nan_as_null}); }
std::string dump_line_raw(const Object& o, bool nan_as_null) { return write(o, {-1, ", ", ": ", nan_as_null, false}); }

}  // namespace pelorin::json
