/*
 * Exports a symbol's stored bars as a CSV file with a generated MQL5 script that imports them, and
 * installs both in a MetaTrader terminal. send runs the whole path: export_ writes the two files,
 * terminals finds the data folders, the files are copied in through Replacer, and _compile has
 * MetaEditor build the script. Under Wine, paths are translated both ways through the prefix's
 * drive links. Refusals and write failures in export_ reach the caller as exceptions, while later
 * setbacks in send come back as "installed" false with a "why". The launcher and the time limit
 * are shared under seam_lock.
 */
#include "scripts/mt5.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/errors.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"
#include "settings/version.hpp"
#include "store/catalog.hpp"

namespace pelorin::mt5 {
namespace {

// Seconds the editor may run when _set_limit has given no positive value.
constexpr double DEFAULT_LIMIT = 180.0;
constexpr size_t BLOCK = 1 << 20;  // bytes of CSV formatted before each write
// export_ also uses this to spot the end: a read that returns fewer bars than this was the last.
int64_t read_block = 65536;  // bars read from the store at a time (tests make it small)

std::mutex seam_lock;
Launcher& launcher_slot() {
  static Launcher l;
  return l;
}
double& limit_slot() {
  static double s = 0;
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
// Folds ASCII letters only; other bytes, such as those of accented letters, must match exactly.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Accepts both kinds of slash and ignores trailing ones: "C:\Apps\MT5\" gives "MT5". An empty path
// gives an empty name.
std::string last_part(std::string_view p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::string failure_text(const std::exception& e) { return core::kind_of(e) + ": " + e.what(); }

void check(int err, const std::string& path) {
  if (err) throw core::OsError::from_errno(err, path);
}

// Writes through a temporary name beside `path`, then renames over it, so the old file or the
// whole new one is there at every moment. The name is a kept-file replace's, so the sweep of a
// later export knows what a killed one left.
class Replacer {
 public:
  explicit Replacer(std::string path) : path_(std::move(path)), aside_(path_), tmp_(aside_.path()) {
    check(file_.open(tmp_, platform::Access::CreateNew), tmp_);
  }
  // Leaving before finish has renamed the file, by an exception for instance, removes the
  // temporary and leaves the old file untouched.
  ~Replacer() {
    if (!done_) {
      file_.close();
      platform::remove_file(tmp_);
    }
  }
  void write(std::string_view bytes) { check(file_.write_all(bytes), tmp_); }
  void finish() {
    // Closed before the rename, so an error that only shows at closing stops the old file from
    // being replaced.
    check(file_.close(), tmp_);
    check(platform::rename_replace(tmp_, path_), path_);
    done_ = true;
  }

 private:
  // Members are initialised in this order, and aside_ and tmp_ are each built from the one before,
  // so the order must stay.
  std::string path_;
  paths::Aside aside_;
  std::string tmp_;
  platform::File file_;
  bool done_ = false;
};

// Whether `name` is a file name an export writes: <SYMBOL>_<tf>.csv or Import_<SYMBOL>.mq5.
bool export_name(std::string_view name) {
  auto symbol_chars = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._") == std::string_view::npos;
  };
  // 7 is the length of "Import_" and 11 adds the 4 of ".mq5": "Import_EURUSD.mq5" has 17
  // characters, which leaves the 6 of "EURUSD".
  if (name.starts_with("Import_") && name.ends_with(".mq5")) return symbol_chars(name.substr(7, name.size() - 11));
  if (!name.ends_with(".csv")) return false;
  name.remove_suffix(4);
  // The last underscore divides the name, because a symbol may contain one: "US_500_M5" is
  // "US_500" and "M5".
  const size_t bar = name.rfind('_');
  return bar != std::string_view::npos && symbol_chars(name.substr(0, bar)) && bar + 1 < name.size() &&
         name.substr(bar + 1).find_first_not_of("MHDWN0123456789") == std::string_view::npos;
}

// A full-size bar file half written by an export that was killed stays until something takes it:
// the temporaries here that no writer will finish go before the next export writes. Earlier
// versions named them <export file>.<8 hex>.tmp; those are taken in the export folder only.
void sweep_leftovers(const std::string& dir, bool export_folder) noexcept {
  paths::sweep_asides(dir, [](std::string_view target, bool) { return export_name(target); });
  if (!export_folder) return;
  try {
    for (const auto& e : platform::list_dir(dir).entries) {
      const std::string_view n = e.name;
      // In "EURUSD_M1.csv.0a1b2c3d.tmp" the last 13 characters are the dot, eight hex digits and
      // ".tmp". At least 14 are asked for, so that something is left for the export name.
      if (e.kind != platform::Kind::File || n.size() < 14 || !n.ends_with(".tmp") || n[n.size() - 13] != '.') continue;
      const std::string_view hex = n.substr(n.size() - 12, 8);
      if (hex.find_first_not_of("0123456789abcdef") == std::string_view::npos && export_name(n.substr(0, n.size() - 13)))
        platform::remove_file(dir + "/" + e.name);
    }
  } catch (...) {
  }
}

// Stored prices are whole numbers of points: 108512 with point 0.00001 and 5 digits is written
// "1.08512".
void put_price(std::string& out, int32_t v, int digits, double point) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", digits, double(v) * point);
  out.append(buf, size_t(n > 0 ? n : 0));
}
// For 0 to 99 only: 7 gives "07", and a larger value would give a character that is no digit.
void put_two(std::string& out, int v) {
  out.push_back(char('0' + v / 10));
  out.push_back(char('0' + v % 10));
}
void put_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::vector<std::string> wine_prefixes() {
  std::vector<std::string> out;
  // Adds a folder only once, even under two spellings, so a WINEPREFIX that points at ~/.wine does
  // not list its terminals twice.
  auto add = [&](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || !platform::is_folder(p)) return;
    for (const auto& q : out)
      if (platform::same_file(q, p)) return;
    out.push_back(std::move(p));
  };
  if (const char* w = std::getenv("WINEPREFIX"); w && *w) add(w);
  if (const char* h = std::getenv("HOME"); h && *h) {
    add(std::string(h) + "/.wine");
    add(std::string(h) + "/.mt5");
  }
  return out;
}

// Each subfolder of root holding an MQL5 folder counts as a terminal. An empty prefix means the
// paths are used as they are, without Wine. A root that cannot be listed adds nothing.
void add_terminals(const std::string& root, const std::string& prefix, std::vector<Terminal>& out) {
  platform::Listing l = platform::list_dir(root);
  if (l.err) return;
  for (const auto& e : l.entries) {
    const std::string data = root + "/" + e.name;
    if (!platform::is_folder(data + "/MQL5")) continue;
    Terminal t;
    t.id = e.name;
    t.data = data;
    t.prefix = prefix;
    t.install = _read_origin(data + "/origin.txt");
    // A terminal without a readable origin or editor is still listed; send can then place the
    // files and report that no editor was found.
    if (!t.install.empty()) {
      const std::string local = prefix.empty() ? t.install : _unix_path(prefix, t.install);
      if (!local.empty()) t.editor = _editor_in(local);
    }
    t.name = last_part(t.install);
    // With no install path to name it by, the terminal goes by the first 8 characters of its
    // folder name.
    if (t.name.empty()) t.name = t.id.substr(0, 8);
    t.files = data + "/MQL5/Files";
    t.scripts = data + "/MQL5/Scripts";
    platform::PathInfo info = platform::what_is(data);
    t.touched = info.err ? 0 : info.mtime;
    out.push_back(std::move(t));
  }
}

// Code points of UTF-16 units; false for an unpaired surrogate.
bool utf16_to_utf8(std::string_view b, bool big, std::string& out) {
  // Appends to out as it goes, so after a false return out may hold part of the text and must not
  // be used.
  if (b.size() % 2) return false;
  auto unit = [&](size_t i) -> uint32_t {
    const auto x = uint8_t(b[i]), y = uint8_t(b[i + 1]);
    return big ? (uint32_t(x) << 8 | y) : (uint32_t(y) << 8 | x);
  };
  for (size_t i = 0; i < b.size(); i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 2 >= b.size()) return false;
      uint32_t d = unit(i + 2);
      if (d < 0xDC00 || d >= 0xE000) return false;
      // A surrogate pair carries ten bits in each half: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | c >> 6));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      out.push_back(char(0xE0 | c >> 12));
      out.push_back(char(0x80 | (c >> 6 & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | c >> 18));
      out.push_back(char(0x80 | (c >> 12 & 0x3F)));
      out.push_back(char(0x80 | (c >> 6 & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = uint8_t(s[i]);
    // The top bits of the first byte tell how many bytes follow: 110 one, 1110 two, 11110 three. A
    // continuation byte in first place gives -1 and fails.
    int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // C0 and C1 could only start an overlong form, and bytes above F4 lie beyond Unicode. The last
    // test catches a sequence cut off by the end: with E2 82 alone, 0 + 2 reaches the size 2.
    if (more < 0 || (c >= 0xC0 && c < 0xC2) || c > 0xF4 || i + size_t(more) >= s.size() + (more ? 0 : 1)) return false;
    for (int k = 1; k <= more; ++k)
      if (i + size_t(k) >= s.size() || (uint8_t(s[i + size_t(k)]) >> 6) != 2) return false;
    i += size_t(more) + 1;
  }
  return true;
}

// Sets len to the bytes the space takes, and only when it returns true. Two-byte spaces are U+0085
// and U+00A0; compare stops at the end of the text, so a lone last byte is no problem.
bool is_space_at(std::string_view s, size_t i, size_t& len) {
  const auto c = uint8_t(s[i]);
  if (c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x1F)) return len = 1, true;
  if (s.compare(i, 2, "\xC2\x85") == 0 || s.compare(i, 2, "\xC2\xA0") == 0) return len = 2, true;
  return false;
}
std::string_view trim_space(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, len)) s.remove_prefix(len);
  for (;;) {
    if (s.empty()) break;
    size_t cut = 0;
    bool found = false;
    // Looks one byte back, then two. len == back makes sure the space found reaches exactly to the
    // end, so a two-byte space is removed whole.
    for (size_t back = 1; back <= 2 && back <= s.size(); ++back)
      if (is_space_at(s, s.size() - back, len) && len == back) found = true, cut = back;
    if (!found) break;
    s.remove_suffix(cut);
  }
  return s;
}
std::string_view trim_bom(std::string_view s) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (s.substr(0, 3) == BOM) s.remove_prefix(3);
  while (s.size() >= 3 && s.substr(s.size() - 3) == BOM) s.remove_suffix(3);
  return s;
}

// The dosdevices entry of a drive letter, resolved.
std::string drive_target(const std::string& prefix, char letter) {
  // Wine keeps each drive as a link under a lower-case name such as "c:". A letter with no folder
  // behind it gives an empty string, which callers take as no such drive.
  const std::string link = prefix + "/dosdevices/" + std::string(1, lower(letter)) + ":";
  if (!platform::is_folder(link)) return {};
  return platform::resolved(link);
}

}  // namespace

void _set_launcher(Launcher launcher) {
  std::lock_guard g(seam_lock);
  launcher_slot() = std::move(launcher);
}
void _set_read_block(int64_t bars) { read_block = bars > 0 ? bars : 65536; }
void _set_limit(double seconds) {
  std::lock_guard g(seam_lock);
  limit_slot() = seconds;
}

// ---- export files ------------------------------------------------------------------------------

std::string export_dir() { return paths::export_dir(); }

// Writes the shortest digits that read back as the same double, and with a decimal point when no
// exponent is used: 100 gives "100.0", 0.01 gives "0.01" and 0.00001 gives "1e-05".
std::string _step_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, size_t(r.ptr - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus of "e+02" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += "0";
    out += std::to_string(a);
  } else if (exp < 0) {
    // For 0.01 the digits are "1" and the exponent is -2, so one zero goes between "0." and the
    // digits.
    out += "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else {
    if (digits.size() <= size_t(exp) + 1) digits.append(size_t(exp) + 1 - digits.size(), '0');
    out += digits.substr(0, size_t(exp) + 1) + ".";
    const std::string rest = digits.substr(size_t(exp) + 1);
    out += rest.empty() ? "0" : rest;
  }
  return out;
}

// Writes eight fields a row: date, time, four prices, volume and spread. The generated script
// reads them by position, so a change of order here needs the same change there. Times are UTC.
void _csv_rows(std::string& out, const store::BAR* bars, size_t n, int digits, double point) {
  for (size_t i = 0; i < n; ++i) {
    const store::BAR& b = bars[i];
    const time_t t = time_t(b.t);
    struct tm u;
    gmtime_r(&t, &u);
    put_uint(out, uint64_t(u.tm_year + 1900));
    out.push_back('.');
    put_two(out, u.tm_mon + 1);
    out.push_back('.');
    put_two(out, u.tm_mday);
    out.push_back(',');
    put_two(out, u.tm_hour);
    out.push_back(':');
    put_two(out, u.tm_min);
    for (int32_t p : {b.o, b.h, b.l, b.c}) {
      out.push_back(',');
      put_price(out, p, digits, point);
    }
    out.push_back(',');
    // A volume of zero is written as 1.
    put_uint(out, std::max<uint32_t>(1, b.v));
    out.push_back(',');
    put_uint(out, b.sp);
    out.push_back('\n');
  }
}

// The symbol and file name go into MQL5 string literals unescaped, so they must hold no quote or
// backslash; export_ checks the symbol's characters before calling this.
std::string _mq5_script(std::string_view symbol, std::string_view csv_name, int digits, double point) {
  const std::string sym(symbol), csv(csv_name), cv = sym + ".CV";
  const std::string rule = "//+" + std::string(66, '-') + "+\n";
  std::string s;
  s += rule;
  s += "//| Pelorin \xE2\x86\x92 MT5 custom symbol import\n";
  s += "//|\n";
  s += "//| Pelorin normally puts this script in place and compiles it for you.\n";
  s += "//| By hand \xE2\x80\x94 put " + csv + " in MQL5\\Files and this file in MQL5\\Scripts,\n";
  s += "//| then COMPILE it (open it in MetaEditor and press F7). The Navigator lists\n";
  s += "//| only compiled scripts, so until then it will not appear there however often\n";
  s += "//| you refresh it. Once compiled, drag it onto any chart.\n";
  s += rule;
  s += "#property script_show_inputs\n";
  s += "#property description \"Builds the " + cv + " custom symbol from " + csv + "\"\n\n";
  s += "input string InpCsv        = \"" + csv + "\";   // the file, in MQL5\\Files\n";
  s += "input string InpSymbol     = \"" + cv + "\";   // the custom symbol to create\n";
  s += "input string InpOrigin     = \"" + sym + "\";   // clone specs from this broker symbol (blank = none)\n";
  // A hex escape takes in every hex digit after it. The text may follow the arrow directly here
  // because "s" is not one; a word starting with a to f would need the literal split.
  s += "input int    InpHoursShift = 0;   // shift all times by this many hours (UTC\xE2\x86\x92server)\n\n";
  s += "void OnStart()\n{\n";
  // The symbol is created only if it cannot be selected, so running the script again reuses it.
  // Creation is tried with the broker's symbol as the model first, then without.
  s += "   if(!SymbolSelect(InpSymbol, true))\n   {\n";
  s += "      bool made = InpOrigin != \"\" ? CustomSymbolCreate(InpSymbol, \"Pelorin\", InpOrigin)\n";
  s += "                                  : CustomSymbolCreate(InpSymbol, \"Pelorin\");\n";
  s += "      if(!made)\n         made = CustomSymbolCreate(InpSymbol, \"Pelorin\");   // broker may not have " + sym + "\n";
  s += "      if(!made)\n      {\n";
  s += "         PrintFormat(\"Create %s failed: %d\", InpSymbol, GetLastError());\n";
  s += "         return;\n      }\n   }\n";
  s += "   CustomSymbolSetInteger(InpSymbol, SYMBOL_DIGITS, " + std::to_string(digits) + ");\n";
  // The point goes through _step_text because std::to_string keeps six decimals and would turn
  // 0.0000001 into zero.
  s += "   CustomSymbolSetDouble(InpSymbol, SYMBOL_POINT, " + _step_text(point) + ");\n";
  s += "   CustomSymbolSetInteger(InpSymbol, SYMBOL_TRADE_MODE, SYMBOL_TRADE_MODE_FULL);\n\n";
  s += "   int h = FileOpen(InpCsv, FILE_READ|FILE_TXT|FILE_ANSI);\n";
  s += "   if(h == INVALID_HANDLE)\n   {\n";
  s += "      PrintFormat(\"Open %s failed: %d\", InpCsv, GetLastError());\n";
  s += "      return;\n   }\n";
  // One line is skipped, so CSV_HEADER must be exactly one line.
  s += "   FileReadString(h);   // the header line\n\n";
  s += "   MqlRates rates[];\n   int n = 0;\n   long shift = (long)InpHoursShift * 3600;\n";
  s += "   while(!FileIsEnding(h))\n   {\n";
  s += "      string line = FileReadString(h);\n";
  s += "      if(StringLen(line) < 10)\n         continue;\n";
  s += "      string p[];\n";
  s += "      if(StringSplit(line, ',', p) < 8)\n         continue;\n";
  s += "      // Growing by one element a million times reallocates a million times; reserving in\n";
  s += "      // blocks makes the read finish in seconds instead of minutes.\n";
  s += "      ArrayResize(rates, n + 1, 262144);\n";
  // The date and time fields join to "2024.01.02 03:04", the form StringToTime reads. The shift is
  // in seconds: 2 hours add 7200.
  s += "      rates[n].time        = StringToTime(p[0] + \" \" + p[1]) + shift;\n";
  s += "      rates[n].open        = StringToDouble(p[2]);\n";
  s += "      rates[n].high        = StringToDouble(p[3]);\n";
  s += "      rates[n].low         = StringToDouble(p[4]);\n";
  s += "      rates[n].close       = StringToDouble(p[5]);\n";
  s += "      rates[n].tick_volume = StringToInteger(p[6]);\n";
  s += "      rates[n].spread      = (int)StringToInteger(p[7]);\n";
  s += "      rates[n].real_volume = 0;\n";
  s += "      n++;\n";
  s += "      if(n % 250000 == 0)\n         PrintFormat(\"Pelorin: %d bars read...\", n);\n";
  s += "   }\n   FileClose(h);\n\n";
  // Replaces the symbol's bars from the start of time to ten years ahead (86400 * 3650 seconds),
  // so bars of an earlier import that are not in this file go away.
  s += "   int wrote = CustomRatesReplace(InpSymbol, 0, TimeCurrent() + 86400*3650, rates);\n";
  s += "   PrintFormat(\"Pelorin: read %d bars, wrote %d into %s. Now open the Strategy \"\n";
  s += "               \"Tester, pick %s, turn Visual mode on, and run your expert.\",\n";
  s += "               n, wrote, InpSymbol, InpSymbol);\n";
  s += "}\n";
  return s;
}

json::Object export_(std::string_view symbol_in, std::string_view tf_in, int64_t t0, int64_t t1) {
  const std::string symbol = upper(symbol_in);
  // An unknown symbol passes as the catalog's missing item: "not found", naming it, as every route
  // answers one.
  const catalog::Instrument ins = catalog::get(symbol);
  // The symbol stands unescaped in the script's string literals and in two file names.
  for (char c : symbol)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'))
      throw core::Refusal("that symbol cannot be written as a MetaTrader symbol");
  const std::string tf = tf_in.empty() ? "M1" : std::string(tf_in);
  // The timeframe becomes part of a file name, so it is checked before any path is built.
  if (!store::canonical(tf)) throw core::Refusal("that is not a timeframe");
  const double point = ins.point != 0 ? ins.point : 0.00001;
  const int digits = ins.digits != 0 ? ins.digits : 5;
  // The bars are read a block at a time from where the last block ended, so a long history is
  // never held whole.
  const int64_t end = t1 == 0 ? 2147483647 : t1;
  // The first block is read before anything is written, so a range without bars leaves an earlier
  // export as it was.
  std::vector<store::BAR> bars = store::window(symbol, tf, t0, end, 0, read_block);
  if (bars.empty()) throw core::Refusal("no downloaded bars for that symbol and range");
  const std::string dir = export_dir();
  check(platform::make_dirs(dir, 0755), dir);
  sweep_leftovers(dir, true);
  const std::string csv = symbol + "_" + tf + ".csv";
  const std::string script = "Import_" + symbol + ".mq5";
  const int64_t first = bars.front().t;
  int64_t last = first, count = 0;
  {
    Replacer out(dir + "/" + csv);
    std::string block(CSV_HEADER);
    block.reserve(BLOCK + 256);
    constexpr size_t ROWS = 8192;
    while (!bars.empty()) {
      // The text is measured after every 8192 rows, so it can pass BLOCK by less than one such
      // batch before it is written out.
      for (size_t i = 0; i < bars.size(); i += ROWS) {
        _csv_rows(block, bars.data() + i, std::min(ROWS, bars.size() - i), digits, point);
        if (block.size() >= BLOCK) {
          out.write(block);
          block.clear();
        }
      }
      count += int64_t(bars.size());
      last = bars.back().t;
      // A short block is the last. When the count is an exact multiple, such as 131072 with blocks
      // of 65536, a third read comes back empty and ends the loop.
      if (int64_t(bars.size()) < read_block) break;
      // Starting one second after the last bar avoids reading it twice; this needs each block in
      // rising time order.
      bars = store::window(symbol, tf, last + 1, end, 0, read_block);
    }
    out.write(block);
    // The CSV is in place before the script is begun, so a failure while writing bars leaves the
    // old pair untouched.
    out.finish();
  }
  {
    Replacer out(dir + "/" + script);
    out.write(_mq5_script(symbol, csv, digits, point));
    out.finish();
  }
  return json::Object{{"dir", dir},       {"csv", csv},
                      {"script", script}, {"bars", count},
                      {"first", first}, {"last", last}};
}

// ---- terminals ---------------------------------------------------------------------------------

std::string _decode_text(std::string_view b) {
  std::string out;
  // Tries UTF-16 with a byte order mark, then little-endian UTF-16 without one, then UTF-8, and
  // returns an empty string if none fits. Marked text that is broken ends up empty too, since FF
  // and FE cannot occur in UTF-8.
  if (b.size() >= 2 && ((uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xFE) || (uint8_t(b[0]) == 0xFE && uint8_t(b[1]) == 0xFF))) {
    if (utf16_to_utf8(b.substr(2), uint8_t(b[0]) == 0xFE, out)) return out;
  } else if (utf16_to_utf8(b, false, out)) {
    // Without a mark, UTF-16 is only believed when the text has the zero bytes of ASCII in it:
    // an even-length UTF-8 file would otherwise decode as nonsense.
    if (b.find('\0') != std::string_view::npos || b.empty()) return out;
  }
  if (valid_utf8(b)) return std::string(b.substr(0, 3) == "\xEF\xBB\xBF" ? b.substr(3) : b);
  return {};
}

std::string _read_origin(const std::string& path) {
  platform::ReadResult r = platform::read_file(path);
  if (r.err) return {};
  const std::string text = _decode_text(r.bytes);
  // Trimmed on both sides of the mark's removal, because spaces can stand outside the mark and
  // inside it.
  return std::string(trim_space(trim_bom(trim_space(text))));
}

std::string _editor_in(const std::string& install) {
  // Linux file names differ by case, so several spellings are tried and the first one found wins.
  for (const char* n : {"MetaEditor64.exe", "metaeditor64.exe", "metaeditor.exe"}) {
    const std::string p = install + "/" + n;
    if (platform::is_file(p)) return p;
  }
  return {};
}

// Walks the path one component at a time from the drive's folder, as "C:\Program Files\X" may be
// spelled in other letter case on disk. A component that matches nothing is kept as given, so the
// result may not exist. A path without a drive letter, or with an unknown drive, gives an empty
// string.
std::string _unix_path(const std::string& prefix, std::string_view w) {
  if (w.size() < 2 || w[1] != ':' || !((w[0] >= 'A' && w[0] <= 'Z') || (w[0] >= 'a' && w[0] <= 'z'))) return {};
  std::string at = drive_target(prefix, w[0]);
  if (at.empty()) return {};
  std::string_view rest = w.substr(2);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t cut = rest.find_first_of("\\/");
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
    std::string chosen(part);
    // The exact spelling is preferred; the folder is searched by letters only when that is absent.
    if (!platform::exists(at + "/" + chosen)) {
      platform::Listing l = platform::list_dir(at);
      for (const auto& e : l.entries)
        if (same_letters(e.name, part)) {
          chosen = e.name;
          break;
        }
    }
    if (at != "/") at += "/";
    at += chosen;
  }
  return at;
}

// Several drives can contain one path, and the longest root wins. With Z: at "/" and C: at
// "/home/u/.wine/drive_c", the file "/home/u/.wine/drive_c/a/b" becomes "C:\a\b". A path outside
// all drives gives an empty string.
std::string _windows_path(const std::string& prefix, const std::string& path) {
  // Links are resolved because drive_target resolves the roots as well; otherwise the two might
  // not compare as prefixes.
  std::string full = platform::resolved(path);
  if (full.empty()) full = path;
  std::string best_root;
  char best = 0;
  for (char d = 'a'; d <= 'z'; ++d) {
    std::string root = drive_target(prefix, d);
    if (root.empty()) continue;
    // The added slash keeps "/a/bc" from counting as inside "/a/b".
    const bool inside = root == "/" || full == root || full.rfind(root + "/", 0) == 0;
    if (inside && root.size() > best_root.size() + (best ? 0 : 0)) {
      if (!best || root.size() > best_root.size()) best_root = root, best = d;
    }
  }
  if (!best) return {};
  // For the root "/" nothing is cut, as its slash is also the one that must follow the colon.
  std::string rest = full.substr(best_root == "/" ? 0 : best_root.size());
  for (auto& c : rest)
    if (c == '/') c = '\\';
  if (rest.empty()) rest = "\\";
  return std::string(1, char(best - 'a' + 'A')) + ":" + rest;
}

std::vector<Terminal> terminals() {
  std::vector<Terminal> out;
  // With APPDATA set, Wine prefixes are not searched.
  if (const char* a = std::getenv("APPDATA"); a && *a) {
    add_terminals(std::string(a) + "/MetaQuotes/Terminal", {}, out);
  } else {
    for (const auto& prefix : wine_prefixes()) {
      platform::Listing users = platform::list_dir(prefix + "/drive_c/users");
      for (const auto& u : users.entries)
        add_terminals(prefix + "/drive_c/users/" + u.name + "/AppData/Roaming/MetaQuotes/Terminal", prefix, out);
    }
  }
  // The most recently touched comes first, which is the one send takes when no terminal is named.
  std::stable_sort(out.begin(), out.end(), [](const Terminal& a, const Terminal& b) { return a.touched > b.touched; });
  return out;
}

// ---- compiling ---------------------------------------------------------------------------------

std::vector<std::string> _editor_argv(const Terminal& t, const std::string& source, const std::string& log) {
  // Without a prefix the editor is started directly. Otherwise Wine runs it with the prefix set
  // for that one process, and each path is turned into a Windows one. An empty result means Wine
  // was not found.
  if (t.prefix.empty()) return {t.editor, "/compile:" + source, "/log:" + log};
  std::string wine = platform::which("wine");
  if (wine.empty()) return {};
  return {"/usr/bin/env",
          "WINEPREFIX=" + t.prefix,
          "WINEDEBUG=-all",
          wine,
          _windows_path(t.prefix, t.editor),
          "/compile:" + _windows_path(t.prefix, source),
          "/log:" + _windows_path(t.prefix, log)};
}

// Success is judged by a newer .ex5 file, not by the editor's exit status. source must end in a
// four-character ending such as ".mq5", which is cut to name the .ex5 and the log beside it.
CompileResult _compile(const Terminal& t, const std::string& source) {
  CompileResult r;
  const std::string stem = source.substr(0, source.size() >= 4 ? source.size() - 4 : 0);
  const std::string ex5 = stem + ".ex5", log = stem + ".compile.log";
  platform::PathInfo was = platform::what_is(ex5);
  // Read before the editor starts. An .ex5 left from an earlier run keeps this time when compiling
  // fails and so does not pass as new; with none there, 0 lets any result count.
  const int64_t before = was.err ? 0 : was.mtime_ns;
  const std::vector<std::string> argv = _editor_argv(t, source, log);
  if (argv.empty()) {
    r.error = NO_WINE;
    return r;
  }
  Launcher launch;
  double limit;
  {
    // Copied out under the lock so that it is not held while the editor runs, which can take
    // minutes.
    std::lock_guard g(seam_lock);
    launch = launcher_slot();
    limit = limit_slot() > 0 ? limit_slot() : DEFAULT_LIMIT;
  }
  try {
    platform::Process p = launch ? launch(argv) : platform::spawn(argv, {.quiet = true});
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!p.exited()) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(-p.pid(), SIGKILL);  // the editor and whatever Wine started under it
        ::kill(p.pid(), SIGKILL);
        // Collects the killed process, which would otherwise stay in the process table.
        p.wait();
        r.error = TOO_LONG;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (const std::exception& e) {
    r.error = failure_text(e);
    return r;
  }
  platform::ReadResult lr = platform::read_file(log);
  if (!lr.err) {
    const std::string text = _decode_text(lr.bytes);
    size_t i = 0;
    // Splits at either line-end character, so "\r\n" only adds an empty line. If several lines
    // start with "Result:", the last one stays.
    while (i <= text.size()) {
      size_t j = text.find_first_of("\r\n", i);
      std::string_view line(text.data() + i, (j == std::string::npos ? text.size() : j) - i);
      if (line.substr(0, 7) == "Result:") r.result = std::string(trim_space(line));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  (void)platform::remove_file(log);  // a log left behind only costs a few bytes
  platform::PathInfo now = platform::what_is(ex5);
  if (!now.err && now.kind == platform::Kind::File && now.mtime_ns > before) {
    r.ok = true;
    r.ex5 = last_part(ex5);
  } else {
    // The editor's own result line is the better explanation, so it is used when the log had one.
    r.error = r.result.empty() ? std::string(NO_EX5) : r.result;
  }
  return r;
}

// ---- sending, opening, diagnosing --------------------------------------------------------------

json::Object send(std::string_view symbol, std::string_view tf, int64_t t0, int64_t t1, std::string_view terminal) {
  // Exports first, so the result names the files in the export folder even when no terminal can
  // take them.
  json::Object out = export_(symbol, tf, t0, t1);
  out["placed"] = json::Array{};
  const std::vector<Terminal> all = terminals();
  if (all.empty()) {
    out["installed"] = false;
    out["why"] = NO_TERMINAL;
    return out;
  }
  const Terminal* chosen = nullptr;
  for (const auto& t : all)
    if (terminal.empty() || t.id == terminal) {
      chosen = &t;
      break;
    }
  if (!chosen) {
    out["installed"] = false;
    out["why"] = TERMINAL_GONE;
    return out;
  }
  out["terminal"] = chosen->name;
  out["terminalId"] = chosen->id;
  const std::string dir = out["dir"].as_string(), csv = out["csv"].as_string(), script = out["script"].as_string();
  try {
    // Both folders are made and swept before either file is copied.
    for (const std::string* d : {&chosen->files, &chosen->scripts}) {
      check(platform::make_dirs(*d, 0755), *d);
      sweep_leftovers(*d, false);
    }
    for (auto [from, to] : {std::pair{dir + "/" + csv, chosen->files + "/" + csv},
                            std::pair{dir + "/" + script, chosen->scripts + "/" + script}}) {
      platform::ReadResult r = platform::read_file(from);
      check(r.err, from);
      Replacer w(to);
      w.write(r.bytes);
      w.finish();
    }
    // Set after both copies are in place; a failure at the second file leaves "placed" empty.
    out["placed"] = json::Array{csv, script};
  } catch (const std::exception& e) {
    std::string err = failure_text(e);
    // The error's text goes to the log, cut to 300 bytes, while the caller gets the fixed
    // sentence.
    if (err.size() > 300) err.resize(300);
    log::warn("mt5", "the export could not be copied into MetaTrader", json::Object{{"error", err}});
    out["installed"] = false;
    out["why"] = NOT_COPIED;
    return out;
  }
  if (chosen->editor.empty()) {
    out["installed"] = false;
    out["why"] = NO_EDITOR;
    return out;
  }
  CompileResult c = _compile(*chosen, chosen->scripts + "/" + script);
  out["installed"] = c.ok;
  if (c.ok)
    out["ex5"] = c.ex5;
  else
    out["why"] = c.error.empty() ? std::string(NOT_COMPILED) : c.error;
  return out;
}

// A missing or failing opener is reported in the result, but a folder that cannot be made is
// thrown.
json::Object reveal() {
  const std::string dir = export_dir();
  check(platform::make_dirs(dir, 0755), dir);
  const std::string opener = platform::which("xdg-open");
  if (opener.empty()) return json::Object{{"ok", false}, {"dir", dir}, {"error", NO_OPENER}};
  if (!platform::spawn_and_forget({opener, dir}, {.quiet = true}))
    return json::Object{{"ok", false}, {"dir", dir}, {"error", "OSError: " + opener + " could not be started"}};
  return json::Object{{"ok", true}, {"dir", dir}};
}

// Gathers what it can: a failure of the folder test is recorded in "error", and the file and
// terminal lists are still filled in.
json::Object diagnose() {
  const std::string dir = export_dir();
  json::Object out{{"version", version::VERSION.empty() ? std::string("?") : std::string(version::VERSION)},
                   {"dir", dir},
                   {"os", "posix"},
                   {"writable", false}};
  try {
    check(platform::make_dirs(dir, 0755), dir);
    out["folder_exists"] = platform::is_folder(dir);
    const std::string probe = dir + "/_write_test.tmp";
    check(platform::write_file(probe, "ok", 0644), probe);
    check(platform::remove_file(probe), probe);
    // Reached only once the probe file has been written and removed again, so "writable" stays
    // false if any step before it failed.
    out["writable"] = true;
  } catch (const std::exception& e) {
    out["error"] = failure_text(e);
  }
  json::Array files;
  if (platform::is_folder(dir)) {
    platform::Listing l = platform::list_dir(dir);
    std::vector<std::string> names;
    if (!l.err)
      for (const auto& e : l.entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    for (auto& n : names) files.push_back(std::move(n));
  }
  out["files"] = std::move(files);
  json::Array ts;
  for (const auto& t : terminals())
    ts.push_back(json::Object{{"id", t.id}, {"name", t.name}, {"editor", !t.editor.empty()}});
  out["terminals"] = std::move(ts);
  return out;
}

}  // namespace pelorin::mt5
