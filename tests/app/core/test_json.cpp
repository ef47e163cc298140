// The JSON reader and writers against two oracles: JSONTestSuite's cases, and Python's json module
// (run through tests/app/core/json_oracle.py), whose json.dumps output the writers must match byte
// for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using pelorin::json::Array;
using pelorin::json::BigInt;
using pelorin::json::dump_compact;
using pelorin::json::dump_line;
using pelorin::json::dump_pretty;
using pelorin::json::MAX_DEPTH;
using pelorin::json::Object;
using pelorin::json::parse;
using pelorin::json::ParseError;
using pelorin::json::Type;
using pelorin::json::Value;

namespace {

// The source folder is fixed at build time, so the tests find their data from any working
// directory.
const fs::path kSource = PELORIN_SOURCE_DIR;
const fs::path kSuite = kSource / "tests/app/core/JSONTestSuite/test_parsing";
const fs::path kOracle = kSource / "tests/app/core/json_oracle.py";

// Binary mode keeps each byte as stored, which matters for cases with bad UTF-8 or carriage
// returns. A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f.write(text.data(), std::streamsize(text.size()));
}

// Runs a shell command and returns its standard output. A nonzero exit status marks the test as
// failed but still returns what was read. If popen itself fails the result is just empty, which
// callers notice through their checks on the number of rows.
std::string run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Single quotes keep spaces and shell characters literal; the path itself must not contain a
// single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Turns pairs of hex digits into bytes, so "7b7d" gives "{}". An odd digit at the end is ignored,
// and a pair that doesn't start with a hex digit makes stoi throw.
std::string from_hex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Keeps empty parts, so n separators give n + 1 parts: "a\n" split at the newline gives "a" and
// "". Callers must allow for that last empty part.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// What Python's json does with one document: refuse it, or give its three dumps.
struct PyResult {
  bool accepted = false;
  // Filled only when the document was accepted; otherwise they stay empty.
  std::string pretty, line, compact;
};

// Runs the oracle once for a whole folder and keys the results by file name. Each row is tab
// separated: name, verdict and, after ACCEPT, the three dumps in hex, which lets a dump hold
// newlines without breaking the rows. A row with too few fields makes at() throw, so it can't pass
// as a refusal.
std::map<std::string, PyResult> python_documents(const fs::path& folder) {
  std::map<std::string, PyResult> out;
  for (const auto& row : split(run("python3 " + quoted(kOracle) + " documents " + quoted(folder)), '\n')) {
    // The output ends with a newline, which leaves an empty last part.
    if (row.empty()) continue;
    auto f = split(row, '\t');
    PyResult r;
    r.accepted = f.at(1) == "ACCEPT";
    if (r.accepted) {
      r.pretty = from_hex(f.at(2));
      r.line = from_hex(f.at(3));
      r.compact = from_hex(f.at(4));
    }
    out[f.at(0)] = r;
  }
  return out;
}

// Only ParseError counts as a refusal. Any other exception leaves this function and fails the
// test, so a crash of another kind is not mistaken for a verdict.
bool accepts(std::string_view text) {
  try {
    parse(text);
    return true;
  } catch (const ParseError&) {
    return false;
  }
}

// A fresh folder for one test, removed with its contents by the destructor, so it goes away even
// when an ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelorin-json-XXXXXX").string();
    // mkdtemp replaces the X characters in place and so needs a writable buffer; the result is
    // copied into path_ before the string dies.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Directory order is unspecified; sorting makes the cases run in the same order on each machine.
std::vector<std::string> suite_files() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kSuite)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- JSONTestSuite -----------------------------------------------------------------------------

struct Verdict {
  // The views point at string literals, which live as long as the program, so the tables can be
  // constexpr and be used as map keys.
  std::string_view file;
  bool accepted;
  std::string_view why;
};

// n_ cases this reader accepts: Python's json reads these literals, and the settings file relies on it.
constexpr Verdict kRefusedButAccepted[] = {
    {"n_number_NaN.json", true, "NaN literal, as Python reads it"},
    {"n_number_infinity.json", true, "Infinity literal, as Python reads it"},
    {"n_number_minus_infinity.json", true, "-Infinity literal, as Python reads it"},
};

// Every i_ case, decided as Python's json.loads decides it on the file's text decoded from UTF-8.
constexpr Verdict kImplementationDefined[] = {
    {"i_number_double_huge_neg_exp.json", true, "underflows to 0.0, as float() does"},
    {"i_number_real_underflow.json", true, "underflows to 0.0, as float() does"},
    {"i_number_huge_exp.json", true, "overflows to Infinity, as float() does"},
    {"i_number_neg_int_huge_exp.json", true, "overflows to -Infinity, as float() does"},
    {"i_number_pos_double_huge_exp.json", true, "overflows to Infinity, as float() does"},
    {"i_number_real_neg_overflow.json", true, "overflows to -Infinity, as float() does"},
    {"i_number_real_pos_overflow.json", true, "overflows to Infinity, as float() does"},
    {"i_number_too_big_neg_int.json", true, "integers of any length are kept exactly"},
    {"i_number_too_big_pos_int.json", true, "integers of any length are kept exactly"},
    {"i_number_very_big_negative_int.json", true, "integers of any length are kept exactly"},
    {"i_object_key_lone_2nd_surrogate.json", true, "lone surrogates are kept"},
    {"i_string_1st_surrogate_but_2nd_missing.json", true, "lone surrogates are kept"},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true, "lone surrogates are kept"},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true, "lone surrogates are kept"},
    {"i_string_incomplete_surrogate_pair.json", true, "lone surrogates are kept"},
    {"i_string_incomplete_surrogates_escape_valid.json", true, "lone surrogates are kept"},
    {"i_string_invalid_lonely_surrogate.json", true, "lone surrogates are kept"},
    {"i_string_invalid_surrogate.json", true, "lone surrogates are kept"},
    {"i_string_inverted_surrogates_U+1D11E.json", true, "lone surrogates are kept"},
    {"i_string_lone_second_surrogate.json", true, "lone surrogates are kept"},
    {"i_structure_500_nested_arrays.json", true, "within MAX_DEPTH"},
    {"i_string_UTF-16LE_with_BOM.json", false, "not UTF-8"},
    {"i_string_utf16BE_no_BOM.json", false, "not UTF-8"},
    {"i_string_utf16LE_no_BOM.json", false, "not UTF-8"},
    {"i_string_UTF-8_invalid_sequence.json", false, "not UTF-8"},
    {"i_string_UTF8_surrogate_U+D800.json", false, "an encoded surrogate is not UTF-8"},
    {"i_string_invalid_utf-8.json", false, "not UTF-8"},
    {"i_string_iso_latin_1.json", false, "not UTF-8"},
    {"i_string_lone_utf8_continuation_byte.json", false, "not UTF-8"},
    {"i_string_not_in_unicode_range.json", false, "not UTF-8 (above U+10FFFF)"},
    {"i_string_overlong_sequence_2_bytes.json", false, "not UTF-8 (overlong)"},
    {"i_string_overlong_sequence_6_bytes.json", false, "not UTF-8 (overlong)"},
    {"i_string_overlong_sequence_6_bytes_null.json", false, "not UTF-8 (overlong)"},
    {"i_string_truncated-utf-8.json", false, "not UTF-8"},
    {"i_structure_UTF-8_BOM_empty_object.json", false, "Python's loads refuses a byte-order mark on text"},
};

// A file named in either table gets the table's verdict. The others go by their first letter: y
// must be accepted, n must be refused. This lets the tables hold only the exceptions and the
// undecided cases.
TEST(JsonSuite, EveryCaseGetsItsVerdict) {
  std::map<std::string_view, const Verdict*> table;
  for (const auto& v : kRefusedButAccepted) table[v.file] = &v;
  for (const auto& v : kImplementationDefined) table[v.file] = &v;
  auto files = suite_files();
  // Pins the size of the suite, so a file added or lost is noticed even if its verdict would pass.
  ASSERT_EQ(files.size(), 318u);
  std::set<std::string> present(files.begin(), files.end());
  // A row whose file is gone would otherwise never be looked at again.
  for (const auto& [name, v] : table) EXPECT_TRUE(present.count(std::string(name))) << "stale table row " << name;
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    bool expected;
    if (auto it = table.find(name); it != table.end()) {
      expected = it->second->accepted;
      SCOPED_TRACE(it->second->why);
    } else {
      // An undecided case must not fall through to a default: without this check an i_ file with
      // no row would silently be expected to be refused.
      ASSERT_TRUE(name[0] == 'y' || name[0] == 'n') << "i_ case missing from the table";
      expected = name[0] == 'y';
    }
    EXPECT_EQ(accepts(read_file(kSuite / name)), expected);
  }
}

// Python itself agrees with every verdict above, and writes every document it reads exactly as we do.
TEST(JsonSuite, MatchesPythonOnEveryCase) {
  for (const fs::path& folder : {kSuite, kSuite.parent_path() / "test_transform"}) {
    auto py = python_documents(folder);
    // One row for each directory entry. It catches an oracle that stopped halfway and a row that
    // was overwritten by another of the same name.
    ASSERT_EQ(py.size(), size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator())));
    // Equal counts alone would also hold for two empty results, so a floor is set as well.
    ASSERT_GE(py.size(), 22u);
    for (const auto& [name, r] : py) {
      SCOPED_TRACE(name);
      std::string text = read_file(folder / name);
      // An ASSERT, since the parse below would throw if Python accepts a text that this reader
      // refuses.
      ASSERT_EQ(accepts(text), r.accepted);
      if (!r.accepted) continue;
      Value v = parse(text);
      EXPECT_EQ(dump_pretty(v), r.pretty);
      EXPECT_EQ(dump_line(v), r.line);
      EXPECT_EQ(dump_compact(v), r.compact);
    }
  }
}

// ---- writers against Python --------------------------------------------------------------------

// Documents whose three dumps must equal Python's.
const std::pair<const char*, std::string> kDocuments[] = {
    {"floats",
     "[0.1, 1e16, 1e-5, 1e-4, 0.0001, 0.00001, 123456789012345678901234567890.0, -0.0, 0.0, 5e-324, "
     "1.7976931348623157e308, 1e15, 9999999999999998.0, 9007199254740993.0, 2.5e-8, 1.5, 100.0, 1e22, 1e23, "
     "123456789.123456789, 12345678901234567.0, 0.30000000000000004, 2.2250738585072014e-308, 4.9e-324, "
     "-1.5e300, 1E400, -1e400, 1e-400, -1e-400, 1.0e+2, 0.5E-3, 3.14159265358979323846, 1e308, 1e-323, "
     "0.001, 0.00012345, 1234567890123456.7, 12345678901234567890.5]"},
    {"integers",
     "[0, -0, 1, -1, 9223372036854775807, 9223372036854775808, -9223372036854775808, -9223372036854775809, "
     "18446744073709551616, 123456789012345678901234567890, -" +
         std::string(300, '7') + "]"},
    {"non-finite", "[NaN, Infinity, -Infinity, {\"n\": NaN}]"},
    {"unicode",
     "[\"caf\\u00e9\", \"\\u4e2d\\u6587\", \"\\ud83d\\ude00\", \"\\udbff\\udfff\", \"\\ufeff\\uffff\", "
     "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBB\xBF\", \"\\u0000\\u001f\\u007f\\u0080\", "
     "\"\x7F~ \", \"\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"\\u00e9\\u00C9\"]"},
    {"lone surrogates",
     "[\"\\ud800\", \"\\udc00\", \"a\\ud800b\", \"\\ud800\\ud800\", \"\\udc00\\ud800\", \"\\ud800\\u0041\", "
     "\"\\ud83d\", {\"\\udfff\": 1}]"},
    {"containers",
     "{\"a\": [], \"b\": {}, \"c\": [[], [{}]], \"d\": {\"e\": {\"f\": [1, {\"g\": null}]}}, \"h\": [true, false]}"},
    {"duplicate keys", "{\"a\": 1, \"b\": 2, \"a\": 3, \"c\": {\"x\": 1, \"x\": [2]}}"},
    {"keys escaped", "{\"\\n\\\"k\\u00e9\": 1, \"\": 2, \"\\u0001\": 3, \"\xF0\x9F\x98\x80\": 4}"},
    {"string alone", "\"x\""},
    {"number alone", "  -12.5e3 \r\n"},
    {"null alone", "null"},
    {"whitespace", " \t\n\r[ 1 ,\n\t2 ] \n"},
};

// Two hundred members over seventy names, so most keys come again: "k0" gets 0, 70 and 140, "k69"
// gets 69 and 139. With "end" that leaves 71 members.
std::string many_keys_document() {
  std::string d = "{";
  for (int i = 0; i < 200; ++i) d += "\"k" + std::to_string(i % 70) + "\": " + std::to_string(i) + ", ";
  return d + "\"end\": true}";
}

// Opens an array on even levels and an object on odd ones, then closes them in reverse. A depth of
// 2 gives [1, {"k": "deep"}].
std::string nested_document(int depth) {
  std::string d;
  for (int i = 0; i < depth; ++i) d += i % 2 ? "{\"k\": " : "[1, ";
  d += "\"deep\"";
  for (int i = depth - 1; i >= 0; --i) d += i % 2 ? "}" : "]";
  return d;
}

// Writes the documents to one folder so that a single Python run covers them all, then compares
// dump by dump.
TEST(JsonWriters, MatchPythonDumps) {
  TempDir dir;
  std::map<std::string, std::string> docs;
  int n = 0;
  // Files are numbered from 10.json up, and docs maps each back to its readable name for the
  // failure trace. Two digits last for 90 documents; after that the sorted order would no longer
  // be the order added.
  auto add = [&](const std::string& name, const std::string& text) {
    std::string file = std::to_string(10 + n++) + ".json";  // fixed width: sorts as added
    write_file(dir.path() / file, text);
    docs[file] = name;
  };
  for (const auto& [name, text] : kDocuments) add(name, text);
  add("many keys with duplicates", many_keys_document());
  add("nested 300", nested_document(300));
  auto py = python_documents(dir.path());
  ASSERT_EQ(py.size(), docs.size());
  for (const auto& [file, name] : docs) {
    SCOPED_TRACE(name);
    const PyResult& r = py.at(file);
    // Each of these documents is valid, so a refusal by the oracle means a broken entry and not a
    // difference between writers.
    ASSERT_TRUE(r.accepted);
    Value v = parse(read_file(dir.path() / file));
    EXPECT_EQ(dump_pretty(v), r.pretty);
    EXPECT_EQ(dump_line(v), r.line);
    EXPECT_EQ(dump_compact(v), r.compact);
    // What we write reads back to the same thing.
    EXPECT_EQ(dump_compact(parse(dump_pretty(v))), r.compact);
  }
}

// Shortest round-trip digits in repr's layout, for many doubles of every kind.
TEST(JsonWriters, DoublesMatchPythonRepr) {
  // The fixed seed gives the same raw bits on each run, so a failing value can be met again.
  std::mt19937_64 rng(20240601);
  std::vector<double> ds;
  for (int i = 0; i < 3000; ++i) {
    // Random bit patterns spread evenly over the exponents, very small and very large numbers
    // included. About one in 2048 is an infinity or a NaN and is dropped, because such values have
    // no digits to compare.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) ds.push_back(d);
  }
  std::uniform_real_distribution<double> unit(0, 1);
  // Everyday decimals with at most three places, from 0 to 1000: 0.1234567 becomes 123457 / 1000,
  // or 123.457.
  for (int i = 0; i < 1000; ++i) ds.push_back(std::round(unit(rng) * 1e6) / 1e3);
  // The random shift varies the length of the integers. Those beyond 53 bits are rounded on
  // conversion, which tests digits near the limit of precision.
  for (int i = 0; i < 500; ++i) ds.push_back(double(int64_t(rng() >> (rng() % 64))));
  // Powers of ten are where the digit count and the choice of exponent form change. Each comes
  // with its nearest neighbour toward zero, negated, which often needs the full number of digits.
  // The lowest exponents underflow and add plain zeros.
  for (int e = -325; e <= 308; ++e) {
    ds.push_back(std::pow(10.0, e));
    ds.push_back(-std::nextafter(std::pow(10.0, e), 0.0));
  }
  ds.push_back(std::numeric_limits<double>::denorm_min());
  ds.push_back(std::numeric_limits<double>::min());
  ds.push_back(std::numeric_limits<double>::max());
  ds.push_back(-0.0);
  ds.push_back(0.0);

  TempDir dir;
  std::string hex;
  for (double d : ds) {
    char b[64];
    // Hexadecimal floats carry the exact bits to Python; a decimal form could hide the very
    // rounding being tested.
    std::snprintf(b, sizeof b, "%a\n", d);
    hex += b;
  }
  write_file(dir.path() / "floats.txt", hex);
  auto repr = split(run("python3 " + quoted(kOracle) + " floats " + quoted(dir.path() / "floats.txt")), '\n');
  ASSERT_EQ(repr.size(), ds.size() + 1);  // the last line's newline
  for (size_t i = 0; i < ds.size(); ++i) {
    std::string ours = dump_compact(Value(ds[i]));
    ASSERT_EQ(ours, repr[i]) << std::hexfloat << ds[i];
    double back = parse(ours).as_double();
    // Compares bytes and not values, because -0.0 == 0.0 would let a lost sign pass.
    ASSERT_EQ(std::memcmp(&back, &ds[i], sizeof back), 0) << ours;
  }
}

// ---- writers on values built in code -----------------------------------------------------------

TEST(JsonWriters, FormsAndNonFinite) {
  // Holds a filled and an empty container of each sort: the pretty form puts members on their own
  // lines but must write empty ones as {} and [] on one line.
  Value v = Object{{"a", Array{1, 2.5, "x"}}, {"b", Object{}}, {"c", Array{}},
                   {"n", Array{std::nan(""), HUGE_VAL, -HUGE_VAL}}};
  EXPECT_EQ(dump_line(v), R"({"a": [1, 2.5, "x"], "b": {}, "c": [], "n": [NaN, Infinity, -Infinity]})");
  EXPECT_EQ(dump_compact(v), R"({"a":[1,2.5,"x"],"b":{},"c":[],"n":[NaN,Infinity,-Infinity]})");
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"n\": [\n"
            "    NaN,\n    Infinity,\n    -Infinity\n  ]\n}");
  // With the flag set, all three non-finite values become null and nothing else changes. The
  // scalar checks below show that it also works at the top level, outside any container.
  EXPECT_EQ(dump_compact(v, true), R"({"a":[1,2.5,"x"],"b":{},"c":[],"n":[null,null,null]})");
  EXPECT_EQ(dump_line(v, true), R"({"a": [1, 2.5, "x"], "b": {}, "c": [], "n": [null, null, null]})");
  EXPECT_EQ(dump_pretty(Value(std::nan("")), true), "null");
  EXPECT_EQ(dump_pretty(Value(-HUGE_VAL), true), "null");
  EXPECT_EQ(dump_pretty(Value(1.5), true), "1.5");
}

TEST(JsonWriters, AnObjectWrittenWhereItStandsIsWrittenAsItsValue) {
  // An empty object, a nested one with escapes, non-ASCII text and a NaN, and one whose only
  // member is empty: the places where separators, indentation and the null flag could come out
  // differently for the two argument types.
  const Object objects[] = {
      Object{},
      Object{{"a", Array{1, Object{{"b", Array{}}, {"c", Object{{"d", "\u00e9\n"}}}}}}, {"e", std::nan("")}, {"\u0633", 2}},
      Object{{"one", Object{}}},
  };
  for (const Object& o : objects) {
    const Value v = o;
    SCOPED_TRACE(dump_compact(v));
    for (bool nan_as_null : {false, true}) {
      EXPECT_EQ(dump_line(o, nan_as_null), dump_line(v, nan_as_null));
      EXPECT_EQ(dump_compact(o, nan_as_null), dump_compact(v, nan_as_null));
      EXPECT_EQ(dump_pretty(o, nan_as_null), dump_pretty(v, nan_as_null));
      // No using declaration names this function; the call finds it through the namespace of its
      // argument.
      EXPECT_EQ(dump_line_raw(o, nan_as_null), dump_line_raw(v, nan_as_null));
    }
  }
}

TEST(JsonReader, ContainersOfEveryLengthReadBackWhole) {
  // Around the size where an object takes its key index while it is read, with duplicates on both
  // sides of it, nested so several containers are open at once.
  for (int n : {1, 2, 15, 16, 17, 40}) {
    SCOPED_TRACE(n);
    Object o;
    Array a;
    for (int i = 0; i < n; ++i) {
      // Each member holds further containers, so the reader must finish inner ones while the outer
      // one is still growing.
      o.set("k" + std::to_string(i), Array{i, Object{{"x", i}}});
      a.push_back(Object{{"i", i}, {"l", Array{i, i}}});
    }
    const Value v = Object{{"o", o}, {"a", a}};
    const std::string text = dump_line(v);
    EXPECT_EQ(dump_line(parse(text)), text);
    // Cuts the closing brace and adds a second "o". The later object must replace the first as a
    // whole, not merge with it: of all the earlier keys only the "k0" written anew remains, and
    // its own duplicate leaves 3 in first place.
    std::string dup = text.substr(0, text.size() - 1) + ", \"o\": {\"k0\": 1, \"z\": 2, \"k0\": 3}}";
    EXPECT_EQ(dump_compact(*parse(dup).get("o")), R"({"k0":3,"z":2})");
  }
}

TEST(JsonWriters, ScalarsBuiltInCode) {
  struct Case {
    const char* name;
    Value v;
    std::string_view want;
  };
  const Case cases[] = {
      {"uint64 max is a big integer", Value(18446744073709551615ull), "18446744073709551615"},
      {"uint64 within int64", Value(42ull), "42"},
      {"int64 min", Value(std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {"float widened", Value(0.5f), "0.5"},
      {"bad UTF-8 byte", Value("a\xFF" "b"), R"("a\ufffdb")"},
      {"truncated sequence", Value("\xE4\xB8"), R"("\ufffd\ufffd")"},
      {"WTF-8 lone surrogate", Value("\xED\xB0\x80"), R"("\udc00")"},
      {"embedded NUL", Value("a\0b"s), R"("a\u0000b")"},
      {"null", Value(), "null"},
      {"bools", Value(Array{true, false}), "[true,false]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_compact(c.v), c.want);
  }
}

// ---- reader details ----------------------------------------------------------------------------

TEST(JsonReader, NumbersKeepTheirKind) {
  // The spelling decides the kind: a fraction or an exponent makes a double, anything else an
  // integer. An integer that fits int64 is an Int; one step past either end, as in
  // 9223372036854775808, it is kept as a string of digits.
  EXPECT_EQ(parse("9223372036854775807").type(), Type::Int);
  EXPECT_EQ(parse("-9223372036854775808").as_int(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse("9223372036854775808").as_bigint().digits, "9223372036854775808");
  EXPECT_EQ(parse("-9223372036854775809").as_bigint().digits, "-9223372036854775809");
  // An integer has no negative zero, so the sign is lost here, while "-0.0" below keeps it.
  EXPECT_EQ(parse("-0").type(), Type::Int);
  EXPECT_EQ(parse("-0").as_int(), 0);
  EXPECT_EQ(parse("1.0").type(), Type::Double);
  EXPECT_EQ(parse("1e2").type(), Type::Double);
  EXPECT_TRUE(std::signbit(parse("-0.0").as_double()));
  EXPECT_TRUE(std::signbit(parse("-1e-400").as_double()));
  EXPECT_EQ(parse("-1e-400").as_double(), 0.0);
  // The exponent itself overflows any integer type here. A zero mantissa must still give zero, and
  // only a nonzero one infinity.
  EXPECT_EQ(parse("0e999999999999999999").as_double(), 0.0);
  EXPECT_EQ(parse("1e999999999999999999").as_double(), HUGE_VAL);
  // Mantissa and exponent must be weighed together: 0.000001e400 is 1e394 and still overflows,
  // while 1e20 times 1e-400 is 1e-380 and underflows to zero.
  EXPECT_EQ(parse("-0.000001e400").as_double(), -HUGE_VAL);
  EXPECT_EQ(parse("100000000000000000000e-400").as_double(), 0.0);
  EXPECT_EQ(parse("5e-324").as_double(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(parse("0.1").as_double(), 0.1);
  // Asking a big integer for a double rounds to the nearest one; the stored digits are not
  // changed.
  EXPECT_EQ(parse("123456789012345678901234567890").as_double(), 1.2345678901234568e29);
  EXPECT_EQ(parse("1" + std::string(400, '0')).as_double(), HUGE_VAL);  // big integer as a double
  // Longer than Python's default 4300-digit conversion limit: still kept exactly.
  std::string huge = "-" + std::string(5000, '9');
  EXPECT_EQ(dump_compact(parse(huge)), huge);
  EXPECT_TRUE(std::isnan(parse("NaN").as_double()));
  EXPECT_EQ(parse("[-Infinity]").as_array()[0].as_double(), -HUGE_VAL);
}

TEST(JsonReader, NanRoundTrip) {
  Value v = parse("{\"x\": NaN, \"y\": [Infinity, -Infinity]}");
  EXPECT_TRUE(std::isnan(v.get("x")->as_double()));
  using Dump = std::string (*)(const Value&, bool);
  // A function pointer carries no default arguments, so the flag is passed in each call. The
  // pointer type also picks the form that takes a Value.
  for (Dump dump : std::initializer_list<Dump>{dump_pretty, dump_line, dump_compact}) {
    Value back = parse(dump(v, false));
    // NaN is unequal to itself, so it can only be tested with isnan.
    EXPECT_TRUE(std::isnan(back.get("x")->as_double()));
    EXPECT_EQ(back.get("y")->as_array()[0].as_double(), HUGE_VAL);
    EXPECT_EQ(back.get("y")->as_array()[1].as_double(), -HUGE_VAL);
    EXPECT_EQ(dump_compact(parse(dump(v, true))), R"({"x":null,"y":[null,null]})");
  }
}

TEST(JsonReader, StringsDecodeToUtf8AndKeepLoneSurrogates) {
  struct Case {
    std::string_view doc, want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xED\xA0\x80"},
      {R"("\udfff")", "\xED\xBF\xBF"},
      {R"("\ud800\u0041")", "\xED\xA0\x80" "A"},
      {R"("\ud800\ud800")", "\xED\xA0\x80\xED\xA0\x80"},
      {R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80"},
      {R"("\u00e9\u00C9\/")", "\xC3\xA9\xC3\x89/"},
      {"\"\xF4\x8F\xBF\xBF\x7F\"", "\xF4\x8F\xBF\xBF\x7F"},
      {R"("\u0000")", "\0"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(parse(c.doc).as_string(), c.want);
  }
}

TEST(JsonReader, LastDuplicateWinsInTheFirstPlace) {
  // A repeated key takes the last value but stays where it first appeared, so "a" is 3 and still
  // comes before "b".
  Value v = parse(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(dump_compact(v), R"({"a":3,"b":2})");
  // Past the size where the reader indexes keys.
  Value big = parse(many_keys_document());
  EXPECT_EQ(big.as_object().size(), 71u);
  EXPECT_EQ(big.get("k0")->as_int(), 140);
  EXPECT_EQ(big.as_object().begin()->first, "k0");
  EXPECT_EQ(big.get("k69")->as_int(), 139);
}

TEST(JsonReader, ErrorsSayWhereLikePython) {
  struct Case {
    std::string_view doc, what;
    size_t offset;
  };
  // The message counts characters, while offset() counts bytes. They part after non-ASCII text: in
  // ["é followed by a control character, the é takes two bytes, so the message says char 3 and the
  // offset is 4. Line and column start at 1, the char position at 0.
  const Case cases[] = {
      {"[1,]", "Expecting value: line 1 column 4 (char 3)", 3},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)", 5},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)", 3},
      {R"("abc)", "Unterminated string starting at: line 1 column 1 (char 0)", 0},
      {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)", 2},
      {"[1] x", "Extra data: line 1 column 5 (char 4)", 4},
      {"", "Expecting value: line 1 column 1 (char 0)", 0},
      {R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)", 1},
      {R"("\u12g4")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)", 2},
      {R"("\ud800\u12g4")", "Invalid \\uXXXX escape: line 1 column 9 (char 8)", 8},
      {"{'a':1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)", 1},
      {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)", 7},
      {"\n\n  [1,\n ]", "Expecting value: line 4 column 2 (char 9)", 9},
      {"[\"\xC3\xA9\x01\"]", "Invalid control character at: line 1 column 4 (char 3)", 4},
      {"[1.]", "Expecting ',' delimiter: line 1 column 3 (char 2)", 2},
      {"[- 1]", "Expecting value: line 1 column 2 (char 1)", 1},
      {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    try {
      parse(c.doc);
      // Reached only if parse returns; without it an accepted document would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.what(), c.what);
      EXPECT_EQ(e.offset(), c.offset);
    }
  }
}

TEST(JsonReader, RefusesWhatPythonRefuses) {
  // Among these are blanks that JSON does not count as whitespace (form feed, vertical tab,
  // no-break space), near misses of the accepted literals such as "nan" and "+Infinity", bytes
  // that are not valid UTF-8, and texts cut off in the middle of a token.
  const std::string_view refused[] = {
      "\f1",         "1\v",          "\xC2\xA0" "1", "[1,,2]",        "{\"a\":1,,}",  "[01]",
      "-01",         "+1",           ".5",          "1.e3",          "0x10",        "nan",
      "-NaN",        "infinity",     "+Infinity",   "[True]",        "/*c*/1",      "[\"a\"]//",
      "\"\t\"",      "\"\\u00e\"",   "\"\\U0041\"", "\"\\ud800",     "\"\xED\xA0\x80\"", "\"\xC0\x80\"",
      "\"\x80\"",    "[\"a\\\xFF\"]", "{\"a\"}",     "{1: 2}",        "[1]]",        "{\"a\":1}}",
      "\"a\"\"b\"",  "nul",          "tru",         "[", "{",        "{\"a\":",     "\"\\",
  };
  for (auto doc : refused) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(accepts(doc));
  }
}

// ---- depth -------------------------------------------------------------------------------------

TEST(JsonDepth, LimitHoldsIteratively) {
  // Makes n opening brackets followed by n closing ones, a valid document exactly n deep.
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(accepts(arrays(MAX_DEPTH)));
  EXPECT_FALSE(accepts(arrays(MAX_DEPTH + 1)));
  std::string objects;
  for (size_t i = 0; i < MAX_DEPTH; ++i) objects += "{\"a\":";
  // The scalar leaves the depth at MAX_DEPTH and is fine; the empty object in its place is one
  // level more and must be refused, though it has no members.
  EXPECT_TRUE(accepts(objects + "1" + std::string(MAX_DEPTH, '}')));
  EXPECT_FALSE(accepts(objects + "{}" + std::string(MAX_DEPTH, '}')));
  try {
    parse(std::string(100000, '['));
    ADD_FAILURE() << "accepted";
  } catch (const ParseError& e) {
    // Offsets start at 0, so the first bracket beyond the limit stands at MAX_DEPTH. This also
    // shows that reading stops there, not at the end of the text.
    EXPECT_EQ(e.offset(), MAX_DEPTH);
  }
  EXPECT_FALSE(accepts(std::string(100000, '{')));
  // Never closed, so it would be refused in any case; what matters is that the refusal comes as a
  // ParseError and not as an exhausted stack.
  std::string open_objects;
  for (int i = 0; i < 100000; ++i) open_objects += "{\"a\":[";
  EXPECT_FALSE(accepts(open_objects));

  Value deepest = parse(arrays(MAX_DEPTH));
  EXPECT_EQ(dump_compact(deepest), arrays(MAX_DEPTH));
}

// Values built in code have no depth limit: copying, comparing, writing and destroying one far
// deeper than any stack would allow must not recurse.
TEST(JsonDepth, DeepValuesBuiltInCodeAreSafe) {
  constexpr int kDepth = 100000;
  Value root = Array{};
  // Points at the innermost container. It stays valid because a parent gets no further members
  // once its child has been entered.
  Value* at = &root;
  std::string want = "[";
  for (int i = 0; i < kDepth; ++i) {
    // Objects on even steps and arrays on odd ones, starting inside the root array. The expected
    // text grows alongside, so it needs no recursion either.
    Value child = i % 2 ? Value(Array{}) : Value(Object{});
    want += i % 2 ? "[" : "{\"k\":";
    if (at->is_array()) {
      at->as_array().push_back(std::move(child));
      at = &at->as_array().back();
    } else {
      at->as_object().set("k", std::move(child));
      at = at->as_object().find("k");
    }
  }
  // Closes the levels from the inside out; the bracket added after the loop belongs to the root.
  for (int i = kDepth - 1; i >= 0; --i) want += i % 2 ? "]" : "}";
  want += "]";
  EXPECT_EQ(dump_compact(root), want);
  Value copy = root;
  EXPECT_TRUE(copy == root);
  // A change at the outermost level only, made to the copy: comparison must see it, and root must
  // remain as it was.
  copy.as_array().push_back(1);
  EXPECT_FALSE(copy == root);
  // A child taken over its own parent.
  root = std::move(root.as_array()[0]);
  // The source of that move lives inside its target, so the child has to be detached before the
  // old tree is freed. The expected text is the earlier one without the root's two brackets.
  EXPECT_TRUE(root.is_object());
  EXPECT_EQ(dump_compact(root), want.substr(1, want.size() - 2));
}

// ---- the value type ----------------------------------------------------------------------------

TEST(JsonValue, ObjectKeepsOrderAndReplacesInPlace) {
  // Duplicates in an initializer list follow the same rule as set(): "b" keeps its first place and
  // takes the last value.
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(dump_compact(o), R"({"b":3,"a":2})");
  o.set("a", "x");
  o.set("c", nullptr);
  o["d"] = true;
  // Merely reading through [] adds a missing key with a null value, which is why "e" shows up in
  // the dump below. Use find() or get() to look without inserting.
  EXPECT_TRUE(o["e"].is_null());
  EXPECT_EQ(dump_compact(o), R"({"b":3,"a":"x","c":null,"d":true,"e":null})");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("zz"));
  EXPECT_FALSE(o.contains("b"));
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(o.find("zz"), nullptr);
  EXPECT_EQ(dump_compact(o), R"({"a":"x","c":null,"d":true,"e":null})");
}

// Past a few members the object keeps a key index; it must agree with a plain ordered model
// through sets, replacements, erases, copies and parses, at every size around the switch.
TEST(JsonValue, LargeObjectsAgreeWithAnOrderedModel) {
  for (size_t n : {size_t(0), Object::INDEX_FROM - 1, Object::INDEX_FROM, Object::INDEX_FROM + 1, size_t(5000)}) {
    SCOPED_TRACE(n);
    Object o;
    // The model is a plain list searched from the front: slow, but with no index that could go
    // stale.
    std::vector<std::pair<std::string, int64_t>> model;
    auto model_set = [&](const std::string& k, int64_t v) {
      auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == k; });
      if (it != model.end()) it->second = v;
      else model.emplace_back(k, v);
    };
    std::mt19937 rng(unsigned(n) + 7);
    // Draws 2n times from n + 1 keys, so many sets hit a key already present and replace its
    // value. With n at 0 the loop does nothing and only the empty object is checked.
    for (size_t i = 0; i < 2 * n; ++i) {
      std::string k = "k" + std::to_string(rng() % (n + 1));
      o.set(k, int64_t(i));
      model_set(k, int64_t(i));
      // The key to erase is drawn at random and may be absent, so both results of erase() are
      // compared with the model. Erasing moves later members forward, which an index has to
      // follow.
      if (i % 7 == 3) {
        std::string gone = "k" + std::to_string(rng() % (n + 1));
        bool had = std::any_of(model.begin(), model.end(), [&](auto& e) { return e.first == gone; });
        EXPECT_EQ(o.erase(gone), had);
        std::erase_if(model, [&](auto& e) { return e.first == gone; });
      }
    }
    // Checks order by walking the object and lookup by asking for each key, since the two can
    // disagree when an index is wrong. The size check comes first because model[i] relies on it.
    // An ASSERT in here leaves only the lambda, and the test goes on with the next call.
    auto agrees = [&](const Object& x) {
      ASSERT_EQ(x.size(), model.size());
      size_t i = 0;
      for (const auto& [k, v] : x) {
        EXPECT_EQ(k, model[i].first);
        EXPECT_EQ(v.as_int(), model[i].second);
        ++i;
      }
      for (const auto& [k, v] : model) {
        const Value* f = x.find(k);
        ASSERT_NE(f, nullptr) << k;
        EXPECT_EQ(f->as_int(), v);
      }
      EXPECT_EQ(x.find("absent"), nullptr);
    };
    agrees(o);
    Object copy = o;
    agrees(copy);
    // The same content must also survive being copied inside a Value, and being written and read
    // again.
    Value deep{Object(o)};
    Value deep_copy = deep;
    agrees(deep_copy.as_object());
    agrees(parse(dump_compact(o)).as_object());
    // The copy must have its own members and its own index: a key added to it may not be found in
    // the original.
    copy.set("late", int64_t(1));
    EXPECT_EQ(o.find("late"), nullptr);
    EXPECT_NE(copy.find("late"), nullptr);
  }
}

TEST(JsonValue, AccessorsAndDefaults) {
  Value v;
  v["settings"]["theme"] = "dark";  // null turns into objects
  v["settings"]["size"] = 12;
  EXPECT_EQ(dump_compact(v), R"({"settings":{"theme":"dark","size":12}})");
  const Value& s = *v.get("settings");
  // The _or accessors never convert between unlike kinds: a number asked for as a string gives the
  // default, and so does the integer 1 asked for as a bool. Integers of either size do count as
  // numbers.
  EXPECT_EQ(s.get("theme")->string_or("light"), "dark");
  EXPECT_EQ(s.get("size")->string_or("none"), "none");
  EXPECT_EQ(s.get("size")->number_or(1.5), 12.0);
  EXPECT_EQ(s.get("theme")->number_or(1.5), 1.5);
  EXPECT_EQ(Value(BigInt{"100000000000000000000"}).number_or(0), 1e20);
  EXPECT_TRUE(Value(true).bool_or(false));
  EXPECT_FALSE(Value(1).bool_or(false));
  EXPECT_EQ(s.get("missing"), nullptr);
  // get() on something that is not an object gives nullptr, just like a missing key, so lookups
  // need no type check first.
  EXPECT_EQ(Value(1).get("x"), nullptr);
  EXPECT_EQ(Value(3).as_double(), 3.0);
  EXPECT_TRUE(Value(BigInt{"1"}).is_number());

  // The as_ accessors throw when the kind is wrong. Only widening is allowed: as_double() takes
  // integers, but as_int() refuses even 1.0.
  EXPECT_THROW(Value(1).as_string(), std::logic_error);
  EXPECT_THROW(Value(1.0).as_int(), std::logic_error);
  EXPECT_THROW(Value("x").as_double(), std::logic_error);
  EXPECT_THROW(Value().as_array(), std::logic_error);
  EXPECT_THROW(Value(Array{}).as_object(), std::logic_error);
  EXPECT_THROW(Value(false).as_bigint(), std::logic_error);
  EXPECT_THROW(Value(0).as_bool(), std::logic_error);
  Value number = 5;
  // Only null turns into an object on []; any other value throws instead of being overwritten.
  EXPECT_THROW(number["k"], std::logic_error);
}

TEST(JsonValue, CopiesAreDeepAndMovesLeaveNull) {
  Value a = parse(R"({"list": [1, {"x": 2}]})");
  Value b = a;
  // Changes a member two levels down, where a shallow copy would alter the original as well.
  b["list"].as_array()[1]["x"] = 3;
  EXPECT_EQ(dump_compact(a), R"({"list":[1,{"x":2}]})");
  EXPECT_EQ(dump_compact(b), R"({"list":[1,{"x":3}]})");
  b = a;
  EXPECT_TRUE(b == a);
  b = b;  // self-assignment
  EXPECT_TRUE(b == a);
  Value c = std::move(b);
  // A moved-from Value is null, not merely unspecified, and callers may rely on that.
  EXPECT_TRUE(b.is_null());
  EXPECT_TRUE(c == a);
  Value d;
  d = std::move(c);
  EXPECT_TRUE(c.is_null());
  EXPECT_TRUE(d == a);
  // The target owns the source here too, so the list must be taken out before the object around it
  // is destroyed.
  d = std::move(d["list"]);
  EXPECT_EQ(dump_compact(d), R"([1,{"x":2}])");
}

TEST(JsonValue, Equality) {
  EXPECT_TRUE(parse(R"({"a": 1, "b": [2]})") == parse(R"({"b": [2], "a": 1})"));  // order ignored
  EXPECT_FALSE(parse(R"({"a": 1})") == parse(R"({"a": 1, "b": 1})"));
  EXPECT_FALSE(parse(R"({"a": 1})") == parse(R"({"b": 1})"));
  EXPECT_FALSE(parse("[1, 2]") == parse("[2, 1]"));
  // Kinds must match, so 1 and 1.0 differ even though they are the same number. A NaN is unequal
  // to any other, so a value that holds one does not equal its own copy.
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value(std::nan("")) == Value(std::nan("")));
  EXPECT_TRUE(Value(BigInt{"99999999999999999999"}) == parse("99999999999999999999"));
  EXPECT_TRUE(Value("x") == Value(std::string("x")));
  EXPECT_FALSE(Value() == Value(false));
}

}  // namespace
