// The clock-change table: its telling rows, its reading, the page's copy and this machine's
// time-zone database (so a tzdata release that moves a change is seen, not silently shipped).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "store/dsttable.hpp"

// posix_spawnp takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable. run() passes it on, so the child sees the same variables as the test.
extern char** environ;

namespace pelorin::dsttable_test {
namespace {

using dsttable::Change;

// Pairs come with their own ==, so the tests can look for a time and its offset together. An
// unknown rule gives an empty vector, so front() and back() may be called only for a rule that has
// rows.
std::vector<std::pair<int64_t, int>> rows_of(std::string_view rule) {
  std::vector<std::pair<int64_t, int>> out;
  for (const Change& c : dsttable::changes(rule)) out.emplace_back(c.t, c.minutes);
  return out;
}

TEST(DstTable, RowCountsAndShape) {
  struct Case {
    const char* rule;
    size_t rows;
    int standard, summer;
  };
  // Offsets are minutes east of UTC, so 210 is +3:30 and -360 is six hours behind. Two changes a
  // year over the 48 years from 1990 to 2037 make the 96 rows; ir has fewer because of its gap and
  // its early end.
  const Case cases[] = {{"ir", 60, 210, 270}, {"au", 96, 600, 660}, {"usc", 96, -360, -300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto rows = dsttable::changes(c.rule);
    ASSERT_EQ(rows.size(), c.rows);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_TRUE(rows[i].minutes == c.standard || rows[i].minutes == c.summer) << i;
      EXPECT_GE(rows[i].t, 631152000);  // 1990-01-01
      EXPECT_LT(rows[i].t, 2145916800);  // 2038-01-01
      if (i) {
        EXPECT_LT(rows[i - 1].t, rows[i].t) << i;
        EXPECT_NE(rows[i - 1].minutes, rows[i].minutes) << i;  // alternating: every row is a change
      }
    }
  }
  // A name must match in full: "us" does not find "usc", and an unknown or empty name gives no
  // rows instead of throwing.
  EXPECT_TRUE(dsttable::changes("eu").empty());
  EXPECT_TRUE(dsttable::changes("us").empty());
  EXPECT_TRUE(dsttable::changes("").empty());
}

TEST(DstTable, TellingRows) {
  struct Case {
    const char* rule;
    int64_t t;
    int minutes;
  };
  // Both ends of each table are here, as are the two rows on either side of the ir gap. In au,
  // 967305600 falls in late August 2000, while the change to 660 in 1990 came in late October, so
  // a table built from one fixed yearly pattern would miss it.
  const Case cases[] = {
      {"ir", 673216200, 270},   {"ir", 685481400, 210},  {"ir", 1127331000, 210}, {"ir", 1206045000, 270},
      {"ir", 1663788600, 210},  {"au", 636480000, 600},  {"au", 657043200, 660},  {"au", 967305600, 660},
      {"au", 2138198400, 660},  {"usc", 638956800, -300}, {"usc", 657097200, -360}, {"usc", 1173600000, -300},
      {"usc", 2140671600, -360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + std::to_string(c.t));
    auto rows = rows_of(c.rule);
    EXPECT_NE(std::find(rows.begin(), rows.end(), std::make_pair(c.t, c.minutes)), rows.end());
  }
  // The int64_t cast gives the pair the same type as the ones from rows_of(); the bare literal
  // would make a pair of two ints.
  EXPECT_EQ(rows_of("ir").front(), std::make_pair(int64_t(673216200), 270));
  EXPECT_EQ(rows_of("ir").back(), std::make_pair(int64_t(1663788600), 210));
  EXPECT_EQ(rows_of("au").front(), std::make_pair(int64_t(636480000), 600));
  EXPECT_EQ(rows_of("au").back(), std::make_pair(int64_t(2138198400), 660));
  EXPECT_EQ(rows_of("usc").front(), std::make_pair(int64_t(638956800), -300));
  EXPECT_EQ(rows_of("usc").back(), std::make_pair(int64_t(2140671600), -360));
  // Tehran: no rows in 2006 and 2007 (the gap), none after 2022.
  for (const auto& [t, m] : rows_of("ir")) EXPECT_FALSE(t > 1127331000 && t < 1206045000) << t;
}

TEST(DstTable, OffsetAtAnInstant) {
  struct Case {
    const char* rule;
    int64_t t;
    int minutes;
  };
  // A row takes effect at its own second: ir gives 270 at 1663788599 and 210 one second later.
  // Before the first row the standard offset holds, so ir at 0 gives 210 although its first row
  // sets 270. An unknown rule gives 0.
  const Case cases[] = {
      {"ir", 1663788600, 210},     {"ir", 1663788599, 270},  // the end of the last summer time
      {"ir", 1136073600, 210},     {"ir", 1167609600 + 200 * 86400, 210},  // 2006, mid 2007
      {"ir", 1700000000, 210},     {"ir", 0, 210},           // 2023; before the first row
      {"au", 636479999, 600},      {"au", 636480000, 600},   {"au", 657043199, 600}, {"au", 657043200, 660},
      {"au", int64_t(2138198400) + 86400 * 400, 660},  // for good after the last row
      {"usc", 1173599999, -360},   {"usc", 1173600000, -300},  // 08:00 UTC on 11 March 2007
      {"usc", 2140671600, -360},   {"eu", 1173600000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dsttable::offset_at(c.rule, c.t), c.minutes) << c.rule << " " << c.t;
}

// A file that cannot be opened reads as an empty string, so callers see missing text and not an
// exception.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The page's module as JSON: comments dropped, keys quoted, trailing commas removed.
json::Value page_table() {
  std::string js = slurp(std::string(PELORIN_SOURCE_DIR) + "/web/dsttable.js");
  std::string body;
  std::istringstream in(js);
  for (std::string line; std::getline(in, line);) {
    // The cut ignores quotes, so the module must not hold a string with two slashes in it.
    if (auto c = line.find("//"); c != std::string::npos) line.erase(c);
    body += line + "\n";
  }
  auto at = body.find("export const DST = {");
  // With no table to parse, the value returned is not filled in; the caller checks for an object
  // before it compares.
  if (at == std::string::npos) return {};
  body = body.substr(at + std::string("export const DST = ").size());
  // rfind gives the index of the closing brace and + 1 turns it into a length: in "{ir:[]};" it
  // finds 6, and the first 7 characters leave the semicolon out.
  body = body.substr(0, body.rfind("};") + 1);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char ch = body[i];
    // Only letters are gathered into a word, so a key with a digit or an underscore would be
    // quoted in pieces, and a bare true or null would turn into a string.
    if (std::isalpha((unsigned char)ch)) {
      size_t j = i;
      while (j < body.size() && std::isalpha((unsigned char)body[j])) ++j;
      out += "\"" + body.substr(i, j - i) + "\"";
      // The loop's own ++i then lands on the first character after the word.
      i = j - 1;
      continue;
    }
    // JSON allows no comma before a closing bracket, so "[1, 2,]" loses its second comma and keeps
    // the first.
    if (ch == ',') {
      size_t j = i + 1;
      while (j < body.size() && std::isspace((unsigned char)body[j])) ++j;
      if (j < body.size() && (body[j] == ']' || body[j] == '}')) continue;
    }
    out += ch;
  }
  return json::parse(out);
}

// Builds the same shape as the page module and the tool's --json output, rule name to a list of
// [time, minutes] rows, so a single == compares names, values and row order.
json::Value cpp_table() {
  json::Object o;
  for (const auto& r : dsttable::DST) {
    json::Array rows;
    for (const Change& c : r.changes) rows.push_back(json::Array{json::Value(c.t), json::Value(c.minutes)});
    o.set(r.name, json::Value(std::move(rows)));
  }
  return json::Value(std::move(o));
}

TEST(DstTable, PageCopyHoldsTheSameRows) {
  json::Value page = page_table();
  ASSERT_TRUE(page.is_object());
  // A rule added or lost fails here as well, which tells it apart from a changed row.
  EXPECT_EQ(page.as_object().size(), 3u);
  EXPECT_TRUE(page == cpp_table()) << json::dump_line(page);
}

// Standard output of a program started with an argument vector; empty when it could not run.
std::string run(std::vector<std::string> args, int* status) {
  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child. The copy that adddup2 makes
  // on descriptor 1 does not inherit the flag, so it stays open as the child's standard output.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::vector<char*> argv;
  // The pointers lead into args, which must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[65536];
    // Reading ends only when no write end is left open, which is why the parent has closed its own
    // by now. The wait comes after the reading because a child with more output than the pipe
    // holds would block and never exit.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::waitpid(pid, status, 0);
  }
  ::close(pipefd[0]);
  return out;
}

TEST(DstTable, MatchesThisMachinesTimeZoneDatabase) {
  // run() leaves status alone when the program could not be started, and -1 does not count as a
  // normal exit for WIFEXITED, so that case fails the assertion too.
  int status = -1;
  std::string out = run({"python3", std::string(PELORIN_SOURCE_DIR) + "/tools/make_dsttable.py", "--json"}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tools/make_dsttable.py did not run";
  json::Value tz = json::parse(out);
  EXPECT_TRUE(tz == cpp_table()) << "the time-zone database moved a clock change: run tools/make_dsttable.py "
                                    "--write and check the new rows";
}

}  // namespace
}  // namespace pelorin::dsttable_test
