// Reading the log back across its rolled files, report files beside it, and wiping both.
// None of these takes the writer's lock: they work on what stands on disk at the moment.

#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>

#include "log/log_internal.hpp"
#include "platform/fs.hpp"
#include "settings/paths.hpp"

namespace pelorin::log {

namespace {

// A line that json::parse rejects still takes one place in the tail. The row has level "warn" and
// no "d", so the fault reports, which take only "error" rows with a mark, pass over it.
json::Value placeholder() {
  return json::Object{{"lvl", "warn"}, {"area", "log"}, {"msg", "a line that would not parse"}};
}

// NaN and the infinities read back as null, as the row would have been written had it been ours.
void nulls_for_non_finite(json::Value& v) {
  if (v.is_double() && !std::isfinite(v.as_double())) v = json::Value();
  else if (v.is_array())
    for (auto& x : v.as_array()) nulls_for_non_finite(x);
  else if (v.is_object())
    for (auto& [k, x] : v.as_object()) nulls_for_non_finite(x);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n'; }

// Appends one file's rows to out and drops from the front whatever exceeds keep. The caller must
// therefore pass the files in the order their rows should stand, the ones to favour last.
void read_rows(const std::string& file, std::deque<json::Value>& out, size_t keep) {
  std::optional<std::string> read = _read_file(file);  // a read failure keeps what came before it
  if (!read) return;
  std::string text = _valid_utf8(*read);
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find_first_of("\r\n", i);
    if (e == std::string::npos) e = text.size();
    std::string_view line(text.data() + i, e - i);
    i = e;
    // A lone \r, a lone \n and the pair \r\n each end one line. In "a\r\nb" the break is found at
    // 1 and the next line starts at 3.
    if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i += 2;
    else if (i < text.size())
      ++i;
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    try {
      json::Value v = json::parse(line);
      nulls_for_non_finite(v);
      out.push_back(std::move(v));
    } catch (...) {
      out.push_back(placeholder());
    }
    if (out.size() > keep) out.pop_front();
  }
}

// Accepts exactly the names write_report makes; wipe removes by this test, so a change to the
// stamp there must be made here too. The fixed offsets are 7 for the eight date digits, 15 for the
// dash, 16 for the six time digits and 22 for what follows.
bool is_report_name(std::string_view n) {
  auto digits = [&](size_t a, size_t count) {
    if (a + count > n.size()) return false;
    for (size_t i = a; i < a + count; ++i)
      if (n[i] < '0' || n[i] > '9') return false;
    return true;
  };
  // The length test has to come before n[15] and n[22] are read. 26 is the shortest full name: 22
  // characters of stamp and the four of ".txt".
  if (n.substr(0, 7) != "report-" || !digits(7, 8) || n.size() < 26 || n[15] != '-' || !digits(16, 6)) return false;
  size_t i = 22;
  if (n[i] == '-') {
    size_t a = ++i;
    while (i < n.size() && n[i] >= '0' && n[i] <= '9') ++i;
    if (i == a) return false;
  }
  return n.substr(i) == ".txt";
}

}  // namespace

// The numbered files are read from KEEP down to 1 and the unnumbered one last, so its rows survive
// the trimming first. An exception ends the reading, and the rows gathered until then are still
// returned.
json::Array tail(size_t lines) {
  std::deque<json::Value> rows;
  if (lines == 0) return {};
  try {
    std::string base = path();
    for (int i = KEEP; i >= 1; --i) read_rows(base + "." + std::to_string(i), rows, lines);
    read_rows(base, rows, lines);
  } catch (...) {
  }
  return json::Array(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// The first report of a second gets the bare stamp, the next "-2", and so on up to "-999". Only
// EEXIST moves on to the next number; another error is thrown at once.
std::string write_report(std::string_view text) {
  std::string dir = folder();
  if (int e = paths::make_folder(dir, 0700)) throw core::OsError::from_errno(e, dir);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "report-%Y%m%d-%H%M%S", &local);
  std::string body = scrub(text);
  for (int n = 1; n <= 999; ++n) {
    std::string name = std::string(stamp) + (n == 1 ? "" : "-" + std::to_string(n)) + ".txt";
    std::string full = dir + "/" + name;
    // The exclusive create keeps two reports of one second, also from two threads, apart.
    platform::File f;
    if (int e = f.open(full, platform::Access::CreateNew, 0600)) {
      if (e == EEXIST) continue;
      throw core::OsError::from_errno(e, full);
    }
    int e = f.write_all(body);
    // An error from close counts as a failed write too, so the path is returned only after both
    // succeeded.
    if (!e) e = f.close();
    if (e) throw core::OsError::from_errno(e, full);
    info("report", "a report was written", {{"file", name}});
    return full;
  }
  throw PlainOsError("too many reports in one second");
}

// Collects the names before removing the first file, so an exception while listing leaves
// everything in place and answers 0. One file that cannot be removed does not stop the others; it
// is just not counted.
int wipe() noexcept {
  int count = 0;
  try {
    std::vector<std::string> names;
    std::string base = path();
    names.push_back(base);
    for (int i = 1; i <= KEEP; ++i) names.push_back(base + "." + std::to_string(i));
    const std::string dir = folder();
    for (const auto& e : platform::list_dir(dir).entries)
      if (is_report_name(e.name)) names.push_back(dir + "/" + e.name);
    for (const auto& n : names)
      if (platform::remove_file(n) == 0) ++count;
  } catch (...) {
  }
  return count;
}

}  // namespace pelorin::log
