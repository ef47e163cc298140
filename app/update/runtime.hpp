// The web-view runtime errand: on a machine that could host the native window but lacks its
// runtime, a quiet background job fetches the pinned runtime installer from the history servers
// compiled into the build, checks its exact size and SHA-256, and runs it silently, so that a
// later start opens the native window. Nothing waits for it and nothing is told about it; its only
// traces are the record runtime.json and the installer files in the root folder.
//
// The record: one JSON object (indent 2), merged field by field: tries (integer), last (Unix
// seconds with a fraction, when the last try began), done (true), version (text), why (text).
//
// Threads: ensure_later runs on the launcher's thread; everything else on the one errand thread
// (started at most once per run), or on a test's. Writes of the record are serialised by one lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace pelorin::runtime {

inline constexpr int QUIET_START = 60;        // seconds before the errand's first step
inline constexpr double RETRY_AFTER = 86400;  // seconds since the last try before another is due
inline constexpr int GIVE_UP_AFTER = 8;       // tries
inline constexpr std::string_view NAME = "MicrosoftEdgeWebView2RuntimeInstallerX64.exe";
inline constexpr std::string_view RELEASE_TAG = "runtime";
inline constexpr int64_t ROOM_TO_SPARE = 1073741824;
inline constexpr std::string_view RECORD = "runtime.json";
inline constexpr std::string_view NO_ROOM_SAID = "not enough free space for the runtime installer";

// The pinned installer's size and SHA-256 from the build (0 and "" when it pins none: such a
// build never fetches).
int64_t SIZE() noexcept;
std::string SHA256();

// The launcher's one call: tidies at once when the machine does not want the runtime, else starts
// the errand thread, which waits `delay` seconds and runs ensure(). Errors of wanted() reach the
// caller; every other error is swallowed.
void ensure_later(int delay = QUIET_START);
// The whole errand, once: true only when this call's install left the runtime in place.
bool ensure();
bool wanted();
bool due();
void tidy();

std::string _record_path();
json::Object _record() noexcept;
void _remember(const json::Object& fields);
std::vector<std::string> sources();
// The verified installer's path, or "" when none was had. `where` defaults to the part file in
// the root folder.
std::string fetch(const std::string& where = "");
void _scrap(const std::string& path) noexcept;
bool install(const std::string& installer) noexcept;

}  // namespace pelorin::runtime
