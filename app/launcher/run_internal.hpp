// The launcher's private helpers and test seams. Only launcher/*.cpp and the launcher's tests
// include this.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "launcher/run.hpp"
#include "server/server.hpp"

namespace pelorin::run {

// ---- the boxes' sentences ---------------------------------------------------------------------
// Each pair as the person reads it; the Persian keeps its zero-width non-joiners (U+200C) and the
// hamza above (U+0654) of its words.
struct Said {
  const char* fa;
  const char* en;
};
// The settings or the server cannot be brought up at all.
inline constexpr Said MISSING_FILES = {
    "پلورین باز نشد. یکی از فایل\u200cهاش ناقصه یا یه برنامهٔ دیگه جلوش رو گرفته، مثلاً آنتی\u200cویروس.",
    "Pelorin could not start: one of its files is missing or blocked, by an antivirus for example."};
inline constexpr Said LOCAL_SERVER = {
    "پلورین نتونست روی این کامپیوتر راه بیفته. کامپیوتر رو یه بار ری\u200cاستارت کن و دوباره بازش کن.",
    "Pelorin could not start its local server. Restart the computer and open it again."};
inline constexpr Said UNEXPECTED_STOP = {"پلورین موقع باز شدن یهو بسته شد.",
                                         "Pelorin stopped unexpectedly while starting."};
// A second launch found the first one: with an address, and without a window.
inline constexpr Said ON_ITS_WAY = {"پلورین داره باز میشه. چند ثانیه صبر کن، خودش میاد.",
                                    "Pelorin is on its way. Give it a few more seconds."};
inline constexpr Said NO_WINDOW = {
    "یه پلورین دیگه هنوز روی این کامپیوتر در حال اجراست ولی پنجره\u200cای نداره. چند ثانیه صبر کن و دوباره "
    "بازش کن. اگه باز هم همین شد، کامپیوتر رو یه بار ری\u200cاستارت کن.",
    "Another copy of Pelorin is still running on this computer, without a window. Wait a few seconds and open it "
    "again. If this keeps happening, restart the computer."};

// ---- time -----------------------------------------------------------------------------------
// Seconds on the monotonic clock, and a pause that an interrupt cuts short. Tests replace both
// (empty functions restore them), so waits of minutes run in no time.
struct Clock {
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
};
void _set_clock(Clock clock);
double _now();
void _sleep(double seconds);

// ---- the interrupt hand-off -----------------------------------------------------------------
void _interrupt();         // what the log's signal thread calls on SIGINT while we take it
bool _interrupted();
void _reset_interrupt();

// ---- seams ----------------------------------------------------------------------------------
// The browser list and the names looked up on PATH; empty lists restore BROWSERS/BROWSER_NAMES.
void _set_browsers(std::vector<std::string> fixed, std::vector<std::string> names);
void _set_focus_wait(double seconds);     // negative restores FOCUS_WAIT
// How long a second launch lets its browser read the forwarding page before removing it.
void _set_forward_grace(double seconds);  // negative restores the default
// The heartbeat the window wait reads; empty restores server::heartbeat.
void _set_heartbeat_source(std::function<server::Heartbeat()> source);

// ---- the window wait, with the browser behind a probe ---------------------------------------
struct BrowserProbe {
  std::function<bool()> exited;  // polled, never blocking
};
void _wait(const BrowserProbe* browser);

// ---- pieces ---------------------------------------------------------------------------------
// Greedy word wrap as the boxes need it (tabs expanded, white space made spaces, words never
// broken, a too-long word on a line of its own).
std::vector<std::u32string> _wrap(const std::u32string& line, size_t width);
std::vector<std::u32string> _at_slashes(const std::u32string& token);
std::u32string _u32(const std::string& utf8);
std::string _utf8(const std::u32string& text);
// Writes error.log (the message, and "\n\n" and the detail when there is one; CR LF line ends).
void _write_error_log(const std::string& path, const std::string& message, const std::string& detail) noexcept;
std::string _profile_folder();  // worked out without the settings
// One GET to 127.0.0.1:port with the given header lines; status 0 when nothing answered.
struct Answer {
  int status = 0;
  std::string body;
};
Answer _get(int port, const std::string& target, const std::vector<std::string>& headers, double connect_timeout,
            double answer_timeout);
// Whether the server on `port` opens its page for a navigation that a page of another origin (our
// forwarding page, a file) started. Asked before the key goes through the forwarding page.
bool _door_takes_forwarding(int port);
// The running copy's /api/config answer on `port`, or an empty value (null) when none.
json::Value _ask_config(int port, const std::string& key, double connect_timeout, double answer_timeout);
// Writes the small 0600 page that forwards to `url` inside `folder`; answers its path, "" when it
// could not be written. Removed at exit.
std::string _forwarding_page(const std::string& folder, const std::string& url);
int _port_of(const std::string& url);  // of an http://127.0.0.1:<port>/ address, else 0
// The pages this process wrote, removed (at exit, and by tests).
void _remove_forwarding_pages() noexcept;
// Lets a second launch's browser read its forwarding page before the process ends.
void _let_browser_read();

}  // namespace pelorin::run
