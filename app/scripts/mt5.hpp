// MetaTrader 5 export: one instrument's stored bars as the CSV MetaTrader's import reads and the
// MQL5 script that loads it into a custom symbol; the terminals of this machine (under APPDATA
// when set, else inside each Wine prefix), copying both files into one and compiling the script
// with its MetaEditor through Wine; opening the export folder; and a diagnosis.
//
// export_ raises refusals (core::Refusal, store::UnknownInstrument) and file errors
// (core::OsError); send, reveal and diagnose tell every later failure in their answer. Any
// thread; no lock is held, a compile blocks its caller up to the limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/spawn.hpp"
#include "store/store.hpp"

namespace pelorin::mt5 {

inline constexpr std::string_view NO_TERMINAL = "no MetaTrader 5 found on this computer";
inline constexpr std::string_view TERMINAL_GONE = "that MetaTrader is not on this computer any more";
inline constexpr std::string_view NOT_COPIED = "Windows would not let the files be copied into its folders";
inline constexpr std::string_view NO_EDITOR = "MetaEditor was not found beside that terminal";
inline constexpr std::string_view NOT_COMPILED = "the script did not compile";
inline constexpr std::string_view TOO_LONG = "MetaEditor did not finish in three minutes";
inline constexpr std::string_view NO_EX5 = "MetaEditor produced no .ex5";
inline constexpr std::string_view NO_WINE = "Wine is needed to run MetaEditor and was not found";
inline constexpr std::string_view NO_OPENER = "no folder opener on this system";
inline constexpr std::string_view CSV_HEADER = "DATE,TIME,OPEN,HIGH,LOW,CLOSE,TICKVOL,SPREAD\n";

struct Terminal {
  std::string id;       // the data folder's own name
  std::string name;     // last part of the install folder, or the id's first 8 characters
  std::string data;     // the data folder
  std::string install;  // as origin.txt names it (a Windows path inside a Wine prefix)
  std::string editor;   // MetaEditor's path on this machine, or empty
  std::string files, scripts;
  int64_t touched = 0;
  std::string prefix;   // the Wine prefix the terminal lives in; empty under APPDATA
};

struct CompileResult {
  bool ok = false;
  std::string result;  // the log's last "Result:" line
  std::string ex5;     // the compiled file's name
  std::string error;
};

// ---- export files ----
json::Object export_(std::string_view symbol, std::string_view tf = "M1", int64_t t0 = 0, int64_t t1 = 0);
std::string _mq5_script(std::string_view symbol, std::string_view csv_name, int digits, double point);
// The shortest text that reads back as `v`, written the way Python's repr writes a float.
std::string _step_text(double v);
// Appends the CSV lines (no header) of `bars`.
void _csv_rows(std::string& out, const store::BAR* bars, size_t n, int digits, double point);
std::string export_dir();

// ---- terminals ----
std::vector<Terminal> terminals();
std::string _read_origin(const std::string& path);
std::string _editor_in(const std::string& install);
// The text of bytes in UTF-16 (BOM sets the order, else little-endian), else UTF-8; empty when
// neither decodes.
std::string _decode_text(std::string_view bytes);
// A Windows path inside a Wine prefix as this machine's path: the drive through the prefix's
// dosdevices, each component matched without regard to letter case. Empty when it maps nowhere.
std::string _unix_path(const std::string& prefix, std::string_view windows);
// This machine's path as Wine inside `prefix` names it (the drive whose dosdevices target holds it).
std::string _windows_path(const std::string& prefix, const std::string& path);

// ---- compiling and sending ----
CompileResult _compile(const Terminal& t, const std::string& source);
json::Object send(std::string_view symbol, std::string_view tf = "M1", int64_t t0 = 0, int64_t t1 = 0,
                  std::string_view terminal = {});
json::Object reveal();
json::Object diagnose();

// Seams for tests: the program starting MetaEditor's argument vector (platform::spawn by
// default) and the compile's limit in seconds (180); empty / 0 restores the default.
using Launcher = std::function<platform::Process(const std::vector<std::string>& argv)>;
void _set_launcher(Launcher launcher);
void _set_limit(double seconds);
// How many bars the export reads from the store at a time (65536); set before exporting, 0 restores.
void _set_read_block(int64_t bars);
// The argument vector that runs MetaEditor for terminal `t`.
std::vector<std::string> _editor_argv(const Terminal& t, const std::string& source, const std::string& log);

}  // namespace pelorin::mt5
