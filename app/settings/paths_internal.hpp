// Module-private helpers of paths, shared by its source files and reached by its tests.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "log/log.hpp"
#include "settings/paths.hpp"

namespace pelorin::paths {

// ---- base folders
bool _has_content(const std::string& path) noexcept;
std::array<const char*, 2> _store_names();
void _migrate_store(const std::string& base) noexcept;
void _hide(const std::string& path) noexcept;
std::string _join(std::string_view a, std::string_view b);
// The root search for a packaged (`frozen`) or source-tree build whose executable's folder is
// `exe_dir`; root() asks it with this build's FROZEN and APP_DIR().
std::string _root(bool frozen, const std::string& exe_dir);

// ---- the settings file
// nullopt is the unreadable marker: the bytes are there but hold no settings object.
std::optional<Config> _decode_config(std::string_view raw);
struct RawConfig {
  std::optional<Config> config;  // nullopt: unreadable
  int err = 0;                   // the errno of a failed open or read (config then {})
};
RawConfig _read_config_raw();
void _set_aside_unreadable();

// Warnings of this module go to the log, and to the sink a test installed.
using WarnSink = std::function<void(const std::string& msg, const log::Fields& fields)>;
void _set_warn_sink(WarnSink sink);
void _warn(std::string_view msg, const log::Fields& fields) noexcept;
// Forgets the keys already warned about (a new run, for tests).
void _reset_odd_said();
// Forgets the answers of _saved_folder.
void _reset_saved_folder_cache();

// ---- texts
std::string _strip(std::string_view s);  // white space at both ends, as Python's str.strip
std::string _lower(std::string_view s);  // full Unicode lower case
std::string _quoted(std::string_view s);  // a text literal as Python's repr writes it
size_t _code_points(std::string_view utf8);
// Characters of `s` written as a JSON string with ASCII escapes, quotes included.
size_t _measured(std::string_view s);

// ---- folders
// Strip, expand a leading "~" and environment variables, make absolute (lexically normal).
std::string _normalise(std::string_view path);
std::string _expand_vars(std::string_view s);
std::string _absolute(std::string_view path);  // by text alone

// ---- history servers
// Test seam: the compiled-in rows and the lone fallback address in place of the build's _key.
void _set_baked(std::vector<MirrorEntry> rows, std::string mirror);
void _reset_baked();

}  // namespace pelorin::paths
