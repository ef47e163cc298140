// The program's one JSON type, reader and writers.
//
// Value is an ordered JSON value: null, bool, integer (int64, or a big integer kept exactly as
// its decimal digits), double (NaN and the infinities included), string (UTF-8; lone surrogates
// read from \u escapes are kept as their 3-byte WTF-8 form), array, object (insertion order kept;
// setting an existing key replaces its value in place, so the last duplicate key read wins).
//
// The reader accepts standard JSON plus NaN, Infinity and -Infinity, limits nesting depth while
// parsing (iteratively, never by recursion), and throws json::ParseError on anything else.
// The writers produce Python json.dumps' exact forms:
//   dump_pretty  indent 2, ASCII escapes         (json.dumps(v, indent=2))
//   dump_line    one line, ", " and ": ", ASCII  (json.dumps(v))
//   dump_compact "," and ":", ASCII              (json.dumps(v, separators=(",", ":")))
//   dump_line_raw one line, ", " and ": ", UTF-8 (json.dumps(v, ensure_ascii=False)); a lone
//                surrogate keeps its \u escape so the text stays valid UTF-8
// Non-finite numbers are written as NaN/Infinity/-Infinity unless nan_as_null is set (answers
// to the page always set it: the browser's parser refuses NaN).
//
// ParseError's text is Python's ("Expecting value: line 1 column 4 (char 3)", counted in code
// points); offset() is the byte offset. Input must be UTF-8 without a byte-order mark (callers
// reading files in other encodings convert first).
//
// Threads: parse and the writers are reentrant. A Value is plain data: many threads may read one,
// none may read while another writes it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pelorin::json {

class Value;
using Array = std::vector<Value>;

class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& what, size_t offset) : std::runtime_error(what), offset_(offset) {}
  size_t offset() const noexcept { return offset_; }

 private:
  size_t offset_;
};

// Ordered object. Small objects are searched in order; past INDEX_FROM members a key index keeps
// find and set near constant time, so an object of many members (a page's body, a log event) is
// built in linear time. Invariant: index_ is empty or maps every key of items_ to its slot.
class Object {
  friend class Value;
  friend class Reader;

 public:
  using Item = std::pair<std::string, Value>;
  static constexpr size_t INDEX_FROM = 16;
  Object() = default;
  Object(std::initializer_list<Item> items);
  Object(const Object& o);
  Object& operator=(const Object& o);
  Object(Object&&) noexcept;
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Defined below Value: a vector's size needs its element type complete (clang checks it here).
  size_t size() const noexcept;
  bool empty() const noexcept;
  // Values may be changed through the iterators; keys must not be.
  auto begin() noexcept { return items_.begin(); }
  auto end() noexcept { return items_.end(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Inserts null at the end when missing.
  Value& operator[](std::string_view key);
  // Replaces in place when present, else appends.
  void set(std::string_view key, Value v);
  bool erase(std::string_view key);
  void reserve(size_t n);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };
  struct Index {
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> at;
  };
  size_t slot(std::string_view key) const noexcept;  // items_.size() when absent
  void appended();                                    // keeps the index after a push_back
  void reindex();

  std::vector<Item> items_;
  std::unique_ptr<Index> index_;
};

enum class Type { Null, Bool, Int, BigInt, Double, String, Array, Object };

struct BigInt {
  std::string digits;  // optional leading '-', then decimal digits, no leading zeros
};

class Value {
 public:
  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  Value(int i) noexcept : v_(int64_t(i)) {}
  Value(long i) noexcept : v_(int64_t(i)) {}
  Value(long long i) noexcept : v_(int64_t(i)) {}
  Value(unsigned i) noexcept : v_(int64_t(i)) {}
  Value(unsigned long i);       // beyond int64 becomes a BigInt
  Value(unsigned long long i);  // beyond int64 becomes a BigInt
  Value(double d) noexcept : v_(d) {}
  Value(float d) noexcept : v_(double(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}
  Value(BigInt b) : v_(std::move(b)) {}

  // Copy, equality and destruction walk the tree with an explicit stack, so a value nested as deep
  // as memory allows never overflows the call stack.
  Value(const Value& o);
  Value& operator=(const Value& o);
  // A moved-from value is null. Move assignment is safe when o lives inside *this
  // (v = std::move(v["child"])).
  Value(Value&& o) noexcept : v_(std::move(o.v_)) { o.v_ = nullptr; }
  Value& operator=(Value&& o) noexcept;
  ~Value();

  Type type() const noexcept { return Type(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_int() const noexcept { return type() == Type::Int; }
  bool is_bigint() const noexcept { return type() == Type::BigInt; }
  bool is_double() const noexcept { return type() == Type::Double; }
  bool is_number() const noexcept { return is_int() || is_bigint() || is_double(); }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  // Typed access; throws std::logic_error on a wrong type (a programming fault).
  bool as_bool() const;
  int64_t as_int() const;          // Int only
  double as_double() const;        // any number (a BigInt converted)
  const std::string& as_string() const;
  const BigInt& as_bigint() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Lenient reads for settings and payloads: the value when it has the type, else the default.
  bool bool_or(bool dflt) const noexcept { return is_bool() ? std::get<bool>(v_) : dflt; }
  std::string string_or(std::string_view dflt) const { return is_string() ? as_string() : std::string(dflt); }
  double number_or(double dflt) const noexcept;

  // Object member lookup; nullptr when not an object or the key is absent.
  const Value* get(std::string_view key) const noexcept;
  // Object member, creating the object/member as needed (turns null into an object).
  Value& operator[](std::string_view key);

  // Same type and same content; objects compare as sets of members (order ignored), doubles by
  // IEEE (NaN equals nothing), Int 1 and Double 1.0 differ.
  bool operator==(const Value& o) const;

 private:
  // Containers live behind a pointer to keep Value small; no two values share one (copies are deep).
  std::variant<std::nullptr_t, bool, int64_t, BigInt, double, std::string,
               std::shared_ptr<Array>, std::shared_ptr<Object>> v_;
};

inline bool operator==(const BigInt& a, const BigInt& b) { return a.digits == b.digits; }

inline size_t Object::size() const noexcept { return items_.size(); }
inline bool Object::empty() const noexcept { return items_.empty(); }
inline void Object::reserve(size_t n) { items_.reserve(n); }

// Deepest nesting the reader accepts.
inline constexpr size_t MAX_DEPTH = 512;

Value parse(std::string_view text);
std::string dump_pretty(const Value& v, bool nan_as_null = false);
std::string dump_line(const Value& v, bool nan_as_null = false);
std::string dump_compact(const Value& v, bool nan_as_null = false);
std::string dump_line_raw(const Value& v, bool nan_as_null = false);
// The same of an object, written where it stands (a Value made of it would be a deep copy).
std::string dump_pretty(const Object& o, bool nan_as_null = false);
std::string dump_line(const Object& o, bool nan_as_null = false);
std::string dump_compact(const Object& o, bool nan_as_null = false);
std::string dump_line_raw(const Object& o, bool nan_as_null = false);

// The writers' own pieces, for a caller that writes a known shape straight into text: a string
// as every ASCII writer writes it (quoted, escaped), and a double as every writer writes it.
void append_string(std::string& out, std::string_view s);
void append_double(std::string& out, double d, bool nan_as_null = false);

// Whether a value counts as given, as a page's `if (x)` and Python's bool() read it: null, false,
// 0, "", [] and {} do not; a missing value (nullptr) does not either.
bool truthy(const Value& v) noexcept;
inline bool truthy(const Value* v) noexcept { return v && truthy(*v); }

}  // namespace pelorin::json
