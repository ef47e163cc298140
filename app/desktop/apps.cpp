/*
 * Asks xdg-mime which URL schemes have a handler and hands addresses to xdg-open, reporting the
 * outcome as JSON objects. _registered runs the query through output_of and waits for it, whereas
 * opened launches and returns at once, so success means that the opener started, not that a window
 * appeared. open_app checks for a handler before launching; open_telegram_chat validates its input
 * first, then tries the tg scheme and falls back to the web page.
 */
#include "desktop/apps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"
#include "platform/spawn.hpp"

namespace pelorin::apps {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
// Plain range tests do not depend on the locale, and they refuse every byte of a non-ASCII UTF-8
// character.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alnum(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// What a program prints on its standard output, "" when it cannot be started.
std::string output_of(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of programs started meanwhile by other threads; a stray
  // copy of the write end would hold back the end of output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::string out;
  try {
    // Our own write end has to be closed before reading starts, or read would never report the
    // end.
    platform::Process p = platform::spawn(argv, {.out_fd = fds[1]});
    ::close(fds[1]);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) out.append(buf, size_t(n));
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
    // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
    p.wait();
  } catch (...) {
    ::close(fds[1]);
    // Partial output is dropped, so a failed run looks the same as one that printed nothing.
    out.clear();
  }
  ::close(fds[0]);
  return out;
}

// Hands an address to the desktop's opener; "" when started, else the failure in one sentence.
// Not waited for: the opener may stay as long as the program it started.
std::string opened(const std::string& address) {
  const std::string opener = platform::which("xdg-open");
  if (opener.empty()) return std::string(NO_OPENER);
  if (!platform::spawn_and_forget({opener, address}, {.quiet = true})) return "OSError: xdg-open could not be started";
  return {};
}

}  // namespace

bool _tg_name(std::string_view s) noexcept {
  if (s.size() < 5 || s.size() > 32 || !ascii_letter(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (ascii_alnum(s[i])) continue;
    // An underscore counts only when a letter or digit follows, which refuses both "ab__cd" and
    // "abcd_".
    if (s[i] == '_' && i + 1 < s.size() && ascii_alnum(s[i + 1])) continue;
    return false;
  }
  return true;
}

// None of the accepted characters needs percent-encoding, so the value can be put into an address
// as it stands.
bool _tg_start(std::string_view s) noexcept {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(ascii_alnum(c) || c == '_' || c == '-')) return false;
  return true;
}

std::string _plain_name(std::string_view name) {
  std::string out(trimmed(name));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool _registered(std::string_view scheme) noexcept {
  try {
    const std::string mime = platform::which("xdg-mime");
    if (mime.empty()) return false;
    // The printed text alone decides, not the exit status; trimming keeps a lone newline from
    // counting as a handler.
    return !trimmed(output_of({mime, "query", "default", "x-scheme-handler/" + std::string(scheme)})).empty();
  } catch (...) {
    return false;
  }
}

json::Object present() noexcept {
  json::Object out;
  try {
    // Each entry costs one run of xdg-mime, one after the other. If an exception cuts the loop
    // short, the entries set so far are still returned.
    for (const auto& k : KNOWN) out.set(k.name, _registered(k.scheme));
  } catch (...) {
  }
  return out;
}

json::Object open_app(std::string_view name) noexcept {
  try {
    const std::string plain = _plain_name(name);
    for (const auto& k : KNOWN) {
      if (k.name != plain) continue;
      if (!_registered(k.scheme)) return json::Object{{"ok", false}, {"error", std::string(NOT_HERE)}};
      // The launched address comes from the table; the caller's name serves only for the
      // comparison.
      const std::string why = opened(std::string(k.address));
      if (!why.empty()) return json::Object{{"ok", false}, {"error", why}};
      return json::Object{{"ok", true}};
    }
    return json::Object{{"ok", false}, {"error", std::string(NOT_OFFERED)}};
  } catch (const std::exception& e) {
    return json::Object{{"ok", false}, {"error", std::string("Error: ") + e.what()}};
  }
}

json::Object open_telegram_chat(std::string_view name, std::string_view start) noexcept {
  try {
    std::string_view n = trimmed(name);
    while (!n.empty() && n.front() == '@') n.remove_prefix(1);
    if (!_tg_name(n)) return json::Object{{"ok", false}, {"error", "not a Telegram username"}, {"how", ""}};
    const std::string_view s = trimmed(start);
    // An empty start parameter is allowed and means none, so it skips the check.
    if (!s.empty() && !_tg_start(s))
      return json::Object{{"ok", false}, {"error", "not a Telegram start parameter"}, {"how", ""}};
    const std::string who(n), param(s);
    // opened is called only if a handler exists, and if it fails control falls through to the
    // browser.
    if (_registered("tg") &&
        opened("tg://resolve?domain=" + who + (param.empty() ? "" : "&start=" + param)).empty())
      return json::Object{{"ok", true}, {"how", "telegram"}};
    // Here start is the first query parameter and takes "?"; in the tg address it follows domain
    // and takes "&".
    const bool ok = opened("https://" + std::string(TG_WEB_HOST) + "/" + who + (param.empty() ? "" : "?start=" + param)).empty();
    return json::Object{{"ok", ok}, {"how", ok ? "browser" : ""}, {"error", ok ? "" : "no browser could be opened"}};
  } catch (...) {
    return json::Object{{"ok", false}, {"how", ""}, {"error", "no browser could be opened"}};
  }
}

}  // namespace pelorin::apps
