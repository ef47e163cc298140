// MetaTrader 5 export: the bar file and script, the terminals under APPDATA and inside Wine
// prefixes, the paths Wine names, and compiling with a stub MetaEditor in each of its ways.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/settings/sandbox.hpp"
#include "core/errors.hpp"
#include "scripts/mt5.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using sandbox::slurp;
using sandbox::spit;

std::string source_dir() { return PELORIN_SOURCE_DIR; }

std::vector<std::string> keys(const json::Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

void set_mtime(const std::string& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() -
                             std::chrono::seconds(std::time(nullptr) - seconds));
}

class Mt5 : public sandbox::Sandbox {
 protected:
  void SetUp() override {
    sandbox::Sandbox::SetUp();
    ::unsetenv("WINEPREFIX");
    mt5::_set_launcher({});
    mt5::_set_limit(0);
  }
  void TearDown() override {
    mt5::_set_launcher({});
    mt5::_set_limit(0);
    ::unsetenv("APPDATA");
    ::unsetenv("WINEPREFIX");
    ::unsetenv("STUB_MODE");
    sandbox::Sandbox::TearDown();
  }
  // A terminal's data folder under `root`, with origin.txt naming `install` when given.
  std::string terminal(const std::string& root, const std::string& id, const std::string& origin_bytes) {
    const std::string data = root + "/" + id;
    fs::create_directories(data + "/MQL5");
    if (!origin_bytes.empty()) spit(data + "/origin.txt", origin_bytes);
    return data;
  }
  // A MetaEditor that does what STUB_MODE says with the files it is handed.
  void stub_editor(const std::string& path) {
    spit(path,
         "#!/bin/sh\n"
         "src=${1#/compile:}; log=${2#/log:}; ex5=${src%.mq5}.ex5\n"
         "case \"$STUB_MODE\" in\n"
         "  ok0) echo compiled > \"$ex5\"; printf 'Result: 0 errors, 0 warnings\\n' > \"$log\"; exit 0;;\n"
         "  ok1) echo compiled > \"$ex5\"; printf 'Result: 0 errors, 1 warnings\\n' > \"$log\"; exit 1;;\n"
         "  none) printf 'x.mq5(3,1) : error 1\\r\\nResult: 1 errors, 0 warnings\\r\\n' > \"$log\"; exit 1;;\n"
         "  silent) exit 0;;\n"
         "  copylog) cp \"$STUB_LOG\" \"$log\"; echo compiled > \"$ex5\"; exit 0;;\n"
         "  slow) sleep 600 & echo $! > \"$STUB_PID\"; wait;;\n"
         "esac\n");
    ::chmod(path.c_str(), 0755);
  }
  std::vector<store::BAR> keep(const std::string& symbol, std::vector<store::BAR> bars) {
    store::merge_m1(symbol, bars);
    store::refresh_meta(symbol);
    return bars;
  }
};

// ---- the script and the step ----

TEST_F(Mt5, TheScriptForEurusdIsTheGoldenOne) {
  const std::string golden = slurp(source_dir() + "/tests/app/scripts/golden/Import_EURUSD.mq5");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(mt5::_mq5_script("EURUSD", "EURUSD_M1.csv", 5, 0.00001), golden);
}

TEST_F(Mt5, TheStepIsWrittenAsPythonWritesAFloat) {
  const double steps[] = {1e-05, 0.0001, 0.001, 1.0, 0.01, 0.5, 100.0, 1e-10, 0.00025, 1e16, 123456.789, 0.1 + 0.2};
  std::string list;
  for (double s : steps) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g,", s);
    list += buf;
  }
  const std::string python = shell("python3 -c 'import sys\nfor x in sys.argv[1].split(\",\")[:-1]: print(repr(float(x)))' '" + list + "'");
  std::string ours;
  for (double s : steps) ours += mt5::_step_text(s) + "\n";
  EXPECT_EQ(ours, python);
  EXPECT_EQ(mt5::_step_text(1e-05), "1e-05");
  EXPECT_EQ(mt5::_step_text(1.0), "1.0");
}

// ---- the bar file ----

TEST_F(Mt5, TheBarFileAsTabled) {
  const int64_t t0 = 1709802300;  // 2024-03-07 09:05 UTC
  keep("EURUSD", {{uint32_t(t0), 108512, 108520, 108500, 108515, 0, 0},
                  {uint32_t(t0 + 60), 108515, 108530, 108510, 108529, 3, 42},
                  {uint32_t(t0 + 120), 10, 99999999, 1, 50, 1, 7}});
  keep("XAUUSD", {{uint32_t(t0), 2034567, 2034999, 2034000, 2034001, 12, 5}});
  struct Case {
    std::string symbol;
    int64_t from, to;
    std::string csv, body;
  } cases[] = {
      {"eurusd", 0, 0, "EURUSD_M1.csv",
       "2024.03.07,09:05,1.08512,1.08520,1.08500,1.08515,1,0\n"
       "2024.03.07,09:06,1.08515,1.08530,1.08510,1.08529,42,3\n"
       "2024.03.07,09:07,0.00010,999.99999,0.00001,0.00050,7,1\n"},
      {"EURUSD", t0 + 60, t0 + 120, "EURUSD_M1.csv", "2024.03.07,09:06,1.08515,1.08530,1.08510,1.08529,42,3\n"},
      {"XAUUSD", 0, 0, "XAUUSD_M1.csv", "2024.03.07,09:05,2034.57,2035.00,2034.00,2034.00,5,12\n"},
  };
  const catalog::Instrument gold = catalog::get("XAUUSD");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol + " " + std::to_string(c.from));
    json::Object a = mt5::export_(c.symbol, "", c.from, c.to);
    EXPECT_EQ(a["csv"].as_string(), c.csv);
    const std::string dir = a["dir"].as_string();
    EXPECT_EQ(dir, mt5::export_dir());
    EXPECT_EQ(slurp(dir + "/" + c.csv), std::string(mt5::CSV_HEADER) + c.body);
    const int64_t rows = int64_t(std::count(c.body.begin(), c.body.end(), '\n'));
    EXPECT_EQ(a["bars"].as_int(), rows);
    EXPECT_EQ(a["first"].as_int(), c.from ? c.from : t0);
    const std::string script = slurp(dir + "/" + a["script"].as_string());
    const std::string plain = c.csv.substr(0, c.csv.find('_'));
    EXPECT_NE(script.find("InpSymbol     = \"" + plain + ".CV\""), std::string::npos);
  }
  const std::string gold_script = slurp(mt5::export_dir() + "/Import_XAUUSD.mq5");
  EXPECT_NE(gold_script.find("SYMBOL_DIGITS, " + std::to_string(gold.digits) + ")"), std::string::npos);
  EXPECT_NE(gold_script.find("SYMBOL_POINT, " + mt5::_step_text(gold.point) + ")"), std::string::npos);
  // Nothing but the two files of each export, and no temporary left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mt5::export_dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"EURUSD_M1.csv", "Import_EURUSD.mq5", "Import_XAUUSD.mq5", "XAUUSD_M1.csv"}));
}

TEST_F(Mt5, ReadingTheStoreInBlocksWritesTheSameFile) {
  const int64_t t0 = 1709802300;
  std::vector<store::BAR> bars;
  for (int i = 0; i < 7; ++i) bars.push_back({uint32_t(t0 + 60 * i), 100 + i, 110 + i, 90 + i, 105 + i, 1, uint32_t(i)});
  keep("EURUSD", bars);
  const std::string whole = slurp(mt5::export_dir() + "/" + mt5::export_("EURUSD")["csv"].as_string());
  for (int64_t block : {1, 2, 3, 7}) {
    mt5::_set_read_block(block);
    json::Object a = mt5::export_("EURUSD", "M1", t0 + 60, 0);
    mt5::_set_read_block(0);
    EXPECT_EQ(a["bars"].as_int(), 6) << block;
    EXPECT_EQ(a["first"].as_int(), t0 + 60);
    EXPECT_EQ(a["last"].as_int(), t0 + 360);
    const std::string part = slurp(mt5::export_dir() + "/EURUSD_M1.csv");
    const size_t cut = whole.find('\n', std::string(mt5::CSV_HEADER).size());
    EXPECT_EQ(part, std::string(mt5::CSV_HEADER) + whole.substr(cut + 1)) << block;
  }
}

TEST_F(Mt5, ExportRefusalsWriteNothing) {
  keep("EURUSD", {{600, 1, 1, 1, 1, 0, 1}});
  auto refusal = [](auto f) {
    try {
      f();
    } catch (const core::Refusal& r) {
      return std::string(r.what());
    }
    return std::string("<none>");
  };
  EXPECT_EQ(refusal([] { mt5::export_("nope", "M1", 0, 0); }), "unknown instrument 'NOPE'");
  EXPECT_EQ(refusal([] { mt5::export_("", "M1", 0, 0); }), "unknown instrument ''");
  EXPECT_EQ(refusal([] { mt5::export_("EURUSD", "M60", 0, 0); }), "that is not a timeframe");
  EXPECT_EQ(refusal([] { mt5::export_("EURUSD", "M1", 600, 600); }), "no downloaded bars for that symbol and range");
  EXPECT_EQ(refusal([] { mt5::export_("EURUSD", "M1", 660, 0); }), "no downloaded bars for that symbol and range");
  EXPECT_FALSE(fs::exists(mt5::export_dir() + "/EURUSD_M1.csv"));
}

TEST_F(Mt5, AFailedScriptWriteLeavesTheNewBarFileAndNoTemporary) {
  keep("EURUSD", {{600, 1, 1, 1, 1, 0, 1}});
  mt5::export_("EURUSD");
  const std::string dir = mt5::export_dir();
  keep("EURUSD", {{660, 2, 2, 2, 2, 0, 1}});
  platform::set_fault_hook([](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Rename && p.find("Import_") != std::string::npos ? EIO : 0;
  });
  EXPECT_THROW(mt5::export_("EURUSD"), core::OsError);
  platform::set_fault_hook(nullptr);
  EXPECT_NE(slurp(dir + "/EURUSD_M1.csv").find("00:11"), std::string::npos);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".tmp" ? 100 : 1;
  EXPECT_EQ(files, 2);
}

TEST_F(Mt5, AnExportTakesAwayWhatKilledExportsLeftAndNothingElse) {
  keep("EURUSD", {{600, 1, 1, 1, 1, 0, 1}});
  const std::string dir = mt5::export_dir();
  fs::create_directories(dir);
  pid_t child = ::fork();  // an ended process: an export killed before its move
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string killed[] = {
      "XAUUSD_M1.csv." + std::to_string(child) + "-0123456789ab.tmp",
      "Import_XAUUSD.mq5." + std::to_string(child) + "-ba9876543210.tmp",
      "EURUSD_M1.csv.0a1b2c3d.tmp",  // as earlier versions named them
      "Import_EURUSD.mq5.0a1b2c3d.tmp",
  };
  const std::string kept[] = {
      "XAUUSD_M1.csv." + std::to_string(::getppid()) + "-0123456789ab.tmp",  // a live process may still move it
      "prices.csv.0a1b2c3d.tmp",  // not a name an export writes
      "EURUSD_M1.csv.0A1B2C3D.tmp",
      "notes.tmp",
      "GBPUSD_M1.csv",
  };
  for (const auto& n : killed) spit(dir + "/" + n, std::string(65536, 'x'));
  for (const auto& n : kept) spit(dir + "/" + n, "mine");
  mt5::export_("EURUSD");
  for (const auto& n : killed) EXPECT_FALSE(fs::exists(dir + "/" + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir + "/" + n)) << n;
  EXPECT_TRUE(fs::exists(dir + "/EURUSD_M1.csv"));
  // An export cut short mid-write leaves no temporary of its own either.
  platform::set_fault_hook([](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Write && p.find("EURUSD_M1.csv.") != std::string::npos ? ENOSPC : 0;
  });
  EXPECT_THROW(mt5::export_("EURUSD"), core::OsError);
  platform::set_fault_hook(nullptr);
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    EXPECT_FALSE(n.starts_with("EURUSD_M1.csv.") && paths::_is_aside(n)) << n;
  }
}

// ---- texts and paths ----

TEST_F(Mt5, OriginTextsDecode) {
  struct Case {
    std::string bytes, install;
  } cases[] = {
      {utf16le("C:\\Program Files\\MetaTrader 5\r\n", true), "C:\\Program Files\\MetaTrader 5"},
      {utf16le("C:\\MT5", false), "C:\\MT5"},
      {"\xEF\xBB\xBF  C:\\Old Terminal \n", "C:\\Old Terminal"},
      {"C:\\Plain", "C:\\Plain"},
      {"\xFF\xFE\x00\xD8", ""},  // an unpaired surrogate, and not UTF-8 either
  };
  for (const auto& c : cases) {
    spit(top + "/origin.txt", c.bytes);
    EXPECT_EQ(mt5::_read_origin(top + "/origin.txt"), c.install) << c.install;
  }
  EXPECT_EQ(mt5::_read_origin(top + "/none.txt"), "");
}

TEST_F(Mt5, WindowsPathsInsideAPrefix) {
  const std::string prefix = top + "/wine";
  fs::create_directories(prefix + "/dosdevices");
  fs::create_directories(prefix + "/drive_c/Program Files/MetaTrader 5");
  fs::create_directories(top + "/elsewhere/Data");
  fs::create_symlink("../drive_c", prefix + "/dosdevices/c:");
  fs::create_symlink(top + "/elsewhere", prefix + "/dosdevices/d:");
  fs::create_symlink("/", prefix + "/dosdevices/z:");
  struct Case {
    std::string windows, unix_path;
  } cases[] = {
      {"C:\\Program Files\\MetaTrader 5", prefix + "/drive_c/Program Files/MetaTrader 5"},
      {"c:\\PROGRAM FILES\\metatrader 5\\", prefix + "/drive_c/Program Files/MetaTrader 5"},
      {"C:\\Program Files\\Not Here", prefix + "/drive_c/Program Files/Not Here"},
      {"d:\\data", top + "/elsewhere/Data"},
      {"Z:\\usr\\bin", "/usr/bin"},
      {"Q:\\x", ""},
      {"MetaTrader 5", ""},
      {"", ""},
  };
  const std::string real_top = fs::canonical(top).string();
  for (const auto& c : cases) {
    std::string want = c.unix_path;
    if (want.rfind(top, 0) == 0) want = real_top + want.substr(top.size());
    EXPECT_EQ(mt5::_unix_path(prefix, c.windows), want) << c.windows;
  }
  EXPECT_EQ(mt5::_windows_path(prefix, prefix + "/drive_c/Program Files/MetaTrader 5/x.mq5"),
            "C:\\Program Files\\MetaTrader 5\\x.mq5");
  EXPECT_EQ(mt5::_windows_path(prefix, top + "/elsewhere/Data"), "D:\\Data");
  EXPECT_EQ(mt5::_windows_path(prefix, "/usr/bin"), "Z:\\usr\\bin");
}

// ---- terminals ----

TEST_F(Mt5, TerminalsUnderAppdataNewestFirst) {
  EXPECT_TRUE(mt5::terminals().empty());  // neither APPDATA nor a Wine prefix
  const std::string appdata = top + "/appdata";
  ::setenv("APPDATA", appdata.c_str(), 1);
  EXPECT_TRUE(mt5::terminals().empty());
  const std::string root = appdata + "/MetaQuotes/Terminal";
  const std::string install_a = top + "/Program Files/MetaTrader 5";
  const std::string install_b = top + "/Broker Terminal";
  spit(install_a + "/metaeditor.exe", "");
  spit(install_b + "/MetaEditor64.exe", "");
  spit(install_b + "/metaeditor.exe", "");
  const std::string a = terminal(root, "AAAA1111BBBB2222", utf16le(install_a + "\r\n", true));
  const std::string b = terminal(root, "CCCC3333DDDD4444", install_b);
  const std::string c = terminal(root, "EEEE5555FFFF6666", "");
  fs::create_directories(root + "/MT4ONLY/MQL4");
  spit(root + "/stray.txt", "x");
  set_mtime(a, 1700000000);
  set_mtime(b, 1800000000);
  set_mtime(c, 1700000000);
  std::vector<mt5::Terminal> ts = mt5::terminals();
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_EQ(ts[0].id, "CCCC3333DDDD4444");
  EXPECT_EQ(ts[0].name, "Broker Terminal");
  EXPECT_EQ(ts[0].editor, install_b + "/MetaEditor64.exe");
  EXPECT_EQ(ts[0].touched, 1800000000);
  EXPECT_EQ(ts[0].files, b + "/MQL5/Files");
  EXPECT_EQ(ts[0].scripts, b + "/MQL5/Scripts");
  // Equal times keep the folder's own order.
  std::vector<std::string> rest{ts[1].id, ts[2].id};
  std::vector<std::string> listed;
  for (const auto& e : platform::list_dir(root).entries)
    if (e.name == "AAAA1111BBBB2222" || e.name == "EEEE5555FFFF6666") listed.push_back(e.name);
  EXPECT_EQ(rest, listed);
  for (const auto& t : ts) {
    if (t.id == "AAAA1111BBBB2222") {
      EXPECT_EQ(t.install, install_a);
      EXPECT_EQ(t.name, "MetaTrader 5");
      EXPECT_EQ(t.editor, install_a + "/metaeditor.exe");
    }
    if (t.id == "EEEE5555FFFF6666") {
      EXPECT_EQ(t.install, "");
      EXPECT_EQ(t.editor, "");
      EXPECT_EQ(t.name, "EEEE5555");
    }
  }
}

TEST_F(Mt5, TerminalsInsideAWinePrefix) {
  const std::string prefix = top + "/mt5prefix";
  fs::create_directories(prefix + "/dosdevices");
  fs::create_symlink("../drive_c", prefix + "/dosdevices/c:");
  spit(prefix + "/drive_c/Program Files/MetaTrader 5/MetaEditor64.exe", "");
  const std::string root = prefix + "/drive_c/users/me/AppData/Roaming/MetaQuotes/Terminal";
  terminal(root, "0123456789ABCDEF", utf16le("C:\\PROGRAM FILES\\MetaTrader 5\r\n", true));
  fs::create_directories(root + "/MT4/MQL4");
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  std::vector<mt5::Terminal> ts = mt5::terminals();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].prefix, prefix);
  EXPECT_EQ(ts[0].name, "MetaTrader 5");
  EXPECT_EQ(ts[0].editor, fs::canonical(prefix).string() + "/drive_c/Program Files/MetaTrader 5/MetaEditor64.exe");
  std::vector<std::string> argv = mt5::_editor_argv(ts[0], ts[0].scripts + "/Import_X.mq5", ts[0].scripts + "/Import_X.compile.log");
  if (!platform::which("wine").empty()) {
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[1], "WINEPREFIX=" + prefix);
    EXPECT_EQ(argv[2], "WINEDEBUG=-all");
    EXPECT_EQ(argv[4], "C:\\Program Files\\MetaTrader 5\\MetaEditor64.exe");
    EXPECT_EQ(argv[5], "/compile:C:\\users\\me\\AppData\\Roaming\\MetaQuotes\\Terminal\\0123456789ABCDEF\\MQL5\\Scripts\\Import_X.mq5");
  } else {
    EXPECT_TRUE(argv.empty());
  }
  // With APPDATA set only it is searched.
  ::setenv("APPDATA", (top + "/nothing").c_str(), 1);
  EXPECT_TRUE(mt5::terminals().empty());
}

// ---- compiling ----

class Mt5Compile : public Mt5 {
 protected:
  void SetUp() override {
    Mt5::SetUp();
    editor = top + "/MetaEditor64.exe";
    stub_editor(editor);
    t.editor = editor;
    source = top + "/scripts/Import_EURUSD.mq5";
    spit(source, "// source");
  }
  std::string editor, source;
  mt5::Terminal t;
};

TEST_F(Mt5Compile, TheStubsWays) {
  struct Case {
    const char* mode;
    bool old_ex5;
    bool ok;
    std::string said;  // result when ok, error when not
  } cases[] = {
      {"ok0", false, true, "Result: 0 errors, 0 warnings"},
      {"ok1", true, true, "Result: 0 errors, 1 warnings"},
      {"none", false, false, "Result: 1 errors, 0 warnings"},
      {"silent", false, false, std::string(mt5::NO_EX5)},
      {"none", true, false, "Result: 1 errors, 0 warnings"},
  };
  const std::string ex5 = top + "/scripts/Import_EURUSD.ex5";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.old_ex5 ? " old" : ""));
    fs::remove(ex5);
    if (c.old_ex5) {
      spit(ex5, "old");
      set_mtime(ex5, 1600000000);
    }
    ::setenv("STUB_MODE", c.mode, 1);
    mt5::CompileResult r = mt5::_compile(t, source);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(c.ok ? r.result : r.error, c.said);
    if (c.ok) {
      EXPECT_EQ(r.ex5, "Import_EURUSD.ex5");
    } else if (c.old_ex5) {
      EXPECT_EQ(slurp(ex5), "old");
    }
    EXPECT_FALSE(fs::exists(top + "/scripts/Import_EURUSD.compile.log"));
  }
}

TEST_F(Mt5Compile, AUtf16LogWithTwoResultLinesGivesTheSecond) {
  spit(top + "/given.log", utf16le("Result: first\r\nnoise\r\n  Result: indented\r\nResult: 0 errors, 2 warnings \r\n", true));
  ::setenv("STUB_LOG", (top + "/given.log").c_str(), 1);
  ::setenv("STUB_MODE", "copylog", 1);
  mt5::CompileResult r = mt5::_compile(t, source);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.result, "Result: 0 errors, 2 warnings");
}

TEST_F(Mt5Compile, PastTheLimitTheGroupIsKilled) {
  const std::string pidfile = top + "/sleep.pid";
  ::setenv("STUB_PID", pidfile.c_str(), 1);
  ::setenv("STUB_MODE", "slow", 1);
  // The limit only starts counting once the editor runs; the sleep's pid shows it has.
  mt5::_set_launcher([&](const std::vector<std::string>& argv) {
    platform::Process p = platform::spawn(argv, {.quiet = true});
    while (slurp(pidfile).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return p;
  });
  mt5::_set_limit(0.2);
  mt5::CompileResult r = mt5::_compile(t, source);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, mt5::TOO_LONG);
  const pid_t sleeper = pid_t(std::stol(slurp(pidfile)));
  // Killed with its group; once its new parent reaps it, it is gone.
  for (;;) {
    const std::string stat = slurp("/proc/" + std::to_string(sleeper) + "/stat");
    if (stat.empty()) break;
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  SUCCEED();
}

TEST_F(Mt5Compile, AnEditorThatCannotStartIsItsFailure) {
  t.editor = top + "/missing.exe";
  mt5::CompileResult r = mt5::_compile(t, source);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(": "), std::string::npos) << r.error;
}

// ---- sending, opening, diagnosing ----

TEST_F(Mt5, SendTellsEachStep) {
  keep("EURUSD", {{600, 1, 1, 1, 1, 0, 1}});
  json::Object a = mt5::send("EURUSD");
  EXPECT_EQ(a["why"].as_string(), mt5::NO_TERMINAL);
  EXPECT_EQ(json::dump_line(a["placed"]), "[]");
  EXPECT_FALSE(a["installed"].as_bool());
  EXPECT_EQ(a.find("terminal"), nullptr);

  const std::string root = top + "/appdata/MetaQuotes/Terminal";
  ::setenv("APPDATA", (top + "/appdata").c_str(), 1);
  const std::string install = top + "/MT5";
  const std::string data = terminal(root, "AAAA1111BBBB2222", install);
  EXPECT_EQ(mt5::send("EURUSD", "M1", 0, 0, "GONE")["why"].as_string(), mt5::TERMINAL_GONE);
  EXPECT_FALSE(fs::exists(data + "/MQL5/Files"));

  json::Object no_editor = mt5::send("EURUSD");
  EXPECT_EQ(no_editor["why"].as_string(), mt5::NO_EDITOR);
  EXPECT_EQ(json::dump_line(no_editor["placed"]), R"(["EURUSD_M1.csv", "Import_EURUSD.mq5"])");
  EXPECT_EQ(no_editor["terminal"].as_string(), "MT5");
  EXPECT_EQ(no_editor["terminalId"].as_string(), "AAAA1111BBBB2222");
  EXPECT_EQ(slurp(data + "/MQL5/Files/EURUSD_M1.csv"), slurp(mt5::export_dir() + "/EURUSD_M1.csv"));

  stub_editor(install + "/MetaEditor64.exe");
  ::setenv("STUB_MODE", "ok1", 1);
  json::Object good = mt5::send("EURUSD", "M1", 0, 0, "AAAA1111BBBB2222");
  EXPECT_TRUE(good["installed"].as_bool()) << json::dump_line(good);
  EXPECT_EQ(good["ex5"].as_string(), "Import_EURUSD.ex5");
  EXPECT_EQ(good.find("why"), nullptr);
  EXPECT_TRUE(fs::exists(data + "/MQL5/Scripts/Import_EURUSD.ex5"));

  ::setenv("STUB_MODE", "none", 1);
  EXPECT_EQ(mt5::send("EURUSD")["why"].as_string(), "Result: 1 errors, 0 warnings");

  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Mkdir && p.find("/MQL5/Scripts") != std::string::npos ? EACCES : 0;
  });
  fs::remove_all(data + "/MQL5/Scripts");
  json::Object refused = mt5::send("EURUSD");
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(refused["why"].as_string(), mt5::NOT_COPIED);
  EXPECT_EQ(json::dump_line(refused["placed"]), "[]");
  EXPECT_TRUE(fs::exists(mt5::export_dir() + "/EURUSD_M1.csv"));
}

TEST_F(Mt5, DiagnoseReportsTheFolderAndTerminals) {
  json::Object d = mt5::diagnose();
  EXPECT_EQ(keys(d), (std::vector<std::string>{"version", "dir", "os", "writable", "folder_exists", "files", "terminals"}));
  EXPECT_TRUE(d["writable"].as_bool());
  EXPECT_EQ(d["os"].as_string(), "posix");
  spit(mt5::export_dir() + "/b.csv", "");
  spit(mt5::export_dir() + "/a.csv", "");
  platform::set_fault_hook([](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Open && p.find("_write_test.tmp") != std::string::npos ? EACCES : 0;
  });
  json::Object ro = mt5::diagnose();
  platform::set_fault_hook(nullptr);
  EXPECT_FALSE(ro["writable"].as_bool());
  EXPECT_TRUE(ro["folder_exists"].as_bool());
  EXPECT_EQ(ro["error"].as_string().rfind("PermissionError: ", 0), 0u) << ro["error"].as_string();
  EXPECT_EQ(json::dump_line(ro["files"]), R"(["a.csv", "b.csv"])");
}

}  // namespace
}  // namespace pelorin
