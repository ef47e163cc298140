// The launcher: the program's entry. It makes the process safe without a console, brings up the
// settings and the server under a guard, reads the command line, keeps one copy per person (a
// second launch hands over to the running copy), chooses a stable port, builds and starts the
// server, opens the page in the native window or a browser window, waits until the page has gone,
// shuts the server down and answers the exit status. A start that fails says why in a message box
// in the person's language and in error.log.
//
// Threads: everything here runs on the main thread, except release_name/reclaim_name (called by
// the update hand-over on a connection thread; the held name sits under its own lock) and the
// interrupt hand-off, which the log's signal thread calls. The accept loop runs on a daemon
// thread ("serve").
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "core/json.hpp"
#include "platform/spawn.hpp"

namespace pelorin::run {

// ---- constants ------------------------------------------------------------------------------
// The single-instance name; the installer checks the same one.
inline constexpr const char* RUNNING_NAME = "Corvane-Running-5D71B2E9";
inline constexpr const char* WINDOW_TITLE = "Pelorin";
inline constexpr std::array<std::string_view, 2> OLD_TITLES{"Halvery", "Corvane"};
inline constexpr double FOCUS_WAIT = 30.0;  // how long a second launch looks for the window
inline constexpr int PORTS_FIRST = 8781;    // the preferred port; the ladder runs to +9
inline constexpr int PORTS_COUNT = 10;
inline constexpr double PORT_WAIT = 6.0;
inline constexpr double FIRST_BEAT_TIMEOUT = 45.0;
inline constexpr double CLOSE_GRACE = 3.0;
inline constexpr double SILENCE_TIMEOUT = 90.0;
// The support account's Telegram username, named in every failure box (the build's one support name).
inline constexpr const char* SUPPORT_ACCOUNT = build::SUPPORT_TELEGRAM;

// The browsers' usual install paths, tried first and in this order.
inline constexpr std::array<const char*, 8> BROWSERS{
    "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/usr/bin/microsoft-edge-stable",
    "/usr/bin/microsoft-edge",       "/usr/bin/brave-browser", "/usr/bin/chromium",
    "/usr/bin/firefox",              "/usr/bin/firefox-esr"};
// Then these Chrome-like names on PATH (Firefox is not looked up there).
inline constexpr std::array<const char*, 8> BROWSER_NAMES{
    "google-chrome-stable",  "google-chrome",  "chrome", "microsoft-edge-stable",
    "microsoft-edge",        "brave-browser",  "chromium", "chromium-browser"};
inline constexpr const char* QUIET_FEATURES =
    "Translate,PasswordManagerEnableAccountStore,PasswordLeakDetection,PasswordManagerOnboarding,"
    "AutofillServerCommunication,PasswordGenerationBubble,CalculateNativeWinOcclusion,OptimizationHints,"
    "OptimizationGuideModelDownloading,MediaRouter";
inline constexpr std::array<const char*, 10> LIGHT_SWITCHES{
    "--disable-background-networking", "--disable-component-update", "--disable-domain-reliability",
    "--no-pings",                      "--disable-sync",             "--disable-extensions",
    "--renderer-process-limit=1",      "--disk-cache-size=1",        "--media-cache-size=1",
    "--disable-breakpad"};
// The browser preferences merged into the profile's Default/Preferences.
const json::Object& QUIET_PREFS();

// ---- start-up -------------------------------------------------------------------------------
// The top level: sinks, the guarded bring-up, main and the exit status. Never raises.
int entry(int argc, char** argv) noexcept;
// The start-up from the command line (without the program name) to the exit status: 0, or 1 when
// the server could not be built. Raises Exit when the option parser ends the run.
int main(const std::vector<std::string>& args);

// The option parser's own ending: 0 after --help, 2 after a refused command line.
struct Exit {
  int code;
};
struct Options {
  int port = 0;
  bool no_window = false;
  std::string language;
  std::string window;
};
// Prints the usage (help to standard output, errors to standard error) and raises Exit.
Options _parse(const std::vector<std::string>& args);
// Puts /dev/null in place of a missing standard input, output or error, so printing never fails
// for want of a console and no later descriptor (a socket, the lock) lands on 0, 1 or 2.
void _sinks() noexcept;

// ---- the single instance --------------------------------------------------------------------
bool _claim_name();              // true: the first copy (or the claim failed outright)
bool release_name() noexcept;    // true when a held name was let go
bool reclaim_name() noexcept;    // true when this copy holds the name again
bool _name_is_ours() noexcept;   // the running copy has gone; the name is now ours
bool _focus_existing();          // true: the running copy was dealt with
uint64_t _find_window();         // a visible top-level window showing our caption, or 0
bool _caption_matches(std::string_view caption);
std::string _running_url();      // a copy answering without a window, or ""
bool _would_be_native() noexcept;

// ---- the port -------------------------------------------------------------------------------
int free_port(int preferred = PORTS_FIRST, double wait = PORT_WAIT);

// ---- the window -----------------------------------------------------------------------------
using Browser = std::optional<platform::Process>;
bool open_native_window(const std::string& url) noexcept;
std::optional<std::string> find_browser();
// Starts the browser window and answers its process; none when the default browser was asked.
// Raises when the profile folder cannot be made or the browser cannot be started.
Browser open_window(const std::string& url);
void _quieten(const std::string& profile) noexcept;
json::Object& _merge(json::Object& into, const json::Object& extra);
// The browser's argument vector for the application window on `target` (the address, or the file
// address of the forwarding page).
std::vector<std::string> _command_line(const std::string& exe, const std::string& target, const std::string& profile,
                                       bool dark);
bool _is_firefox(const std::string& exe);
// Returns when the person has finished with the page. Ends early, quietly, on an interrupt.
void wait_for_window_to_close(Browser& window);

// ---- failure messages -----------------------------------------------------------------------
void fatal(const std::string& message, const std::string& detail = "");
void _last_resort(const std::string& message, const std::string& detail = "");
// The box's message for the error being handled (std::current_exception()).
std::string _failed(const std::string& fa, const std::string& en);
std::string _bilingual(const std::string& fa, const std::string& en);
std::string _saved_language() noexcept;
void _tell(const std::string& text, int icon = 16) noexcept;
std::string _ltr(const std::string& text);
// The trace of a failure: its place, then a last line "Kind: message".
std::string _trace(std::exception_ptr fault);

}  // namespace pelorin::run
