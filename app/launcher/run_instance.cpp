// One copy serves the person: the single-instance name, and a second launch's hand-over to the
// running copy (its window brought to the front, or a browser window on a copy without one, or a
// box saying what is going on).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>

#include "launcher/run_internal.hpp"
#include "platform/fs.hpp"
#include "platform/instance.hpp"
#include "platform/x11.hpp"
#include "server/server.hpp"
#include "settings/paths.hpp"
#include "window/window.hpp"

namespace pelorin::run {
namespace {

// Decides whether this process serves the person or hands over to a copy that already does.
// Ownership is a locked file's descriptor kept in one shared Name, and claiming, letting go and
// taking back all change it under its mutex. When the name is taken, _focus_existing polls for the
// running copy's window, tries the name again on each round without one, and after the wait asks
// loopback ports for /api/config to find an address to open. A false answer from it means the name
// has passed to this process, so the caller can start as the first copy.
constexpr double CONNECT_TIMEOUT = 0.15;
// Together with the connect limit a silent port costs about 0.15 + 2.0 = 2.15 seconds, so a ladder
// of ten silent ports can take some 21.5 seconds.
constexpr double ANSWER_TIMEOUT = 2.0;

// The held name: the descriptor of the locked file, or -1. The update hand-over lets go of it and
// takes it back on a connection thread, hence the lock.
struct Name {
  std::mutex m;
  int fd = -1;
};
// Allocated once and not deleted, so a connection thread still running while the process exits
// finds a live mutex.
Name& name() {
  static Name& n = *new Name;
  return n;
}

struct Waits {
  std::mutex m;
  double focus = FOCUS_WAIT;
};
Waits& waits() {
  static Waits& w = *new Waits;
  return w;
}

// File managers show a folder's name as their caption; a folder named like us is not our window.
bool file_manager(const std::string& klass) {
  // The class is lowered and searched for substrings, so "Org.gnome.Nautilus" matches "nautilus".
  // The cast to unsigned char matters because tolower is undefined for negative values.
  std::string k;
  for (char c : klass) k.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  for (const char* fm : {"nautilus", "nemo", "thunar", "pcmanfm", "dolphin", "caja", "konqueror", "spacefm"})
    if (k.find(fm) != std::string::npos) return true;
  return false;
}

// Letters, numbers and underscore. ASCII takes the C library's path; anything else is asked of
// ICU, so a Persian digit counts as well.
bool word_char(char32_t c) {
  if (c < 0x80) return std::isalnum(int(c)) || c == U'_';
  int8_t t = u_charType(UChar32(c));
  return u_isalpha(UChar32(c)) || t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Network time-outs run on the real clock whatever clock the waits are given.
double steady() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// Clamped at zero because poll takes a negative timeout as "wait without limit".
double deadline_left(double deadline) { return std::max(0.0, deadline - steady()); }

// A socket connected to 127.0.0.1:port within `timeout`, or -1.
int connect_quick(int port, double timeout) {
  // The socket stays non-blocking after the connect, which is why _get polls before each send and
  // receive.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT also fires when the connect has failed, so SO_ERROR has to be read to tell a refusal
    // from a connection. A timeout makes poll return 0 and ends here too.
    if (::poll(&p, 1, int(timeout * 1000)) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

void _set_focus_wait(double seconds) {
  std::lock_guard g(waits().m);
  // Zero is kept as given: _focus_existing then looks once and moves on.
  waits().focus = seconds < 0 ? FOCUS_WAIT : seconds;
}

// ---- the name -----------------------------------------------------------------------------
bool _claim_name() {
  std::lock_guard g(name().m);
  platform::Claim c = platform::claim_instance(RUNNING_NAME);
  if (c.fd >= 0) {
    name().fd = c.fd;
    return true;
  }
  // Two cases meet here: another copy holds the name (taken, answer false), or the claim could not
  // be made at all (answer true, with no descriptor held).
  name().fd = -1;
  // A claim that failed outright runs as the only copy.
  return !c.taken;
}

bool release_name() noexcept {
  try {
    std::lock_guard g(name().m);
    if (name().fd < 0) return false;
    int fd = name().fd;
    // Cleared before the release, so the descriptor is not used a second time even if the release
    // reports failure.
    name().fd = -1;
    return platform::release_instance(fd);
  } catch (...) {
    return false;
  }
}

bool reclaim_name() noexcept {
  try {
    std::lock_guard g(name().m);
    // Calling this while the name is held changes nothing. Unlike _claim_name, a claim that fails
    // outright answers false here, since the name is not held.
    if (name().fd >= 0) return true;
    platform::Claim c = platform::claim_instance(RUNNING_NAME);
    if (c.fd < 0) return false;
    name().fd = c.fd;
    return true;
  } catch (...) {
    return false;
  }
}

bool _name_is_ours() noexcept {
  try {
    std::lock_guard g(name().m);
    // A name already held is let go first, so the answer comes from a fresh claim. On success the
    // new descriptor is stored: asking the question also takes the name.
    if (name().fd >= 0) {
      platform::release_instance(name().fd);
      name().fd = -1;
    }
    platform::Claim c = platform::claim_instance(RUNNING_NAME);
    if (c.fd < 0) return false;
    name().fd = c.fd;
    return true;
  } catch (...) {
    return false;
  }
}

// ---- the running copy ---------------------------------------------------------------------
bool _caption_matches(std::string_view caption) {
  std::vector<std::string_view> titles{WINDOW_TITLE};
  for (auto t : OLD_TITLES) titles.push_back(t);
  for (std::string_view t : titles) {
    if (!caption.starts_with(t)) continue;
    std::u32string rest = _u32(std::string(caption.substr(t.size())));
    if (rest.empty()) return true;
    if (rest.size() < 2 || rest[0] != U' ' || rest[1] < U'0' || rest[1] > U'9') continue;
    bool ok = true;
    // Starts at 2 because the space and the first digit are already checked.
    for (size_t i = 2; i < rest.size() && ok; ++i)
      ok = word_char(rest[i]) || rest[i] == U'.' || rest[i] == U'+' || rest[i] == U'-';
    if (ok) return true;
  }
  return false;
}

uint64_t _find_window() {
  for (const auto& w : platform::x11::top_windows()) {
    if (!w.visible) continue;
    // Length is counted in code points, not bytes, so a non-Latin caption is not cut off early by
    // the limit of 80.
    size_t len = _u32(w.caption).size();
    if (len == 0 || len > 80) continue;
    if (file_manager(w.klass)) continue;
    if (!_caption_matches(w.caption)) continue;
    return w.id;
  }
  return 0;
}

Answer _get(int port, const std::string& target, const std::vector<std::string>& headers, double connect_timeout,
            double answer_timeout) {
  Answer a;
  int fd = connect_quick(port, connect_timeout);
  if (fd < 0) return a;
  std::string answer;
  try {
    // One deadline covers sending and receiving together, so a server that trickles bytes cannot
    // stretch the wait.
    const double deadline = steady() + answer_timeout;
    std::string ask = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) ask += h + "\r\n";
    ask += "Connection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < ask.size()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, int(deadline_left(deadline) * 1000)) != 1) throw 0;
      // MSG_NOSIGNAL turns a peer that has closed into an error return; otherwise SIGPIPE would
      // end the process.
      ssize_t n = ::send(fd, ask.data() + sent, ask.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw 0;
      sent += size_t(n);
    }
    char buf[16384];
    // The 8 MiB cap is tested before each read, so the last read can pass it by less than one
    // buffer.
    while (answer.size() < (8u << 20)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(deadline_left(deadline) * 1000)) != 1) throw 0;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) throw 0;
      if (n == 0) break;
      answer.append(buf, size_t(n));
      // Stop once a Content-Length answer is whole; the server may keep the connection open.
      size_t head = answer.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::string lower;
        for (size_t i = 0; i < head; ++i) lower.push_back(char(std::tolower(static_cast<unsigned char>(answer[i]))));
        // The leading line break ties the match to the start of a header line, so a name such as
        // X-Content-Length does not match. The pattern is 17 characters long, hence the step
        // below.
        size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos) {
          size_t v = cl + 17;
          while (v < head && lower[v] == ' ') ++v;
          size_t want = 0;
          std::from_chars(lower.data() + v, lower.data() + head, want);
          // With the blank line found at 60 and a length of 20, the answer is whole at 60 + 4 + 20
          // = 84 bytes; anything beyond is cut off.
          if (answer.size() >= head + 4 + want) {
            answer.resize(head + 4 + want);
            break;
          }
        }
      }
    }
  } catch (...) {
    ::close(fd);
    // Status is still 0 here: a partial answer is dropped whole.
    return a;
  }
  ::close(fd);
  size_t head = answer.find("\r\n\r\n");
  if (head == std::string::npos || !(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "))) return a;
  int status = 0;
  // "HTTP/1.1 " is nine characters, so the status code sits at 9 to 11.
  std::from_chars(answer.data() + 9, answer.data() + std::min<size_t>(answer.size(), 12), status);
  a.status = status;
  a.body = answer.substr(head + 4);
  return a;
}

json::Value _ask_config(int port, const std::string& key, double connect_timeout, double answer_timeout) {
  // No Origin and no fetch metadata: the door lets a loopback GET like this one through.
  std::vector<std::string> headers{"Accept: application/json"};
  if (!key.empty()) headers.push_back("X-Pelorin-Key: " + key);
  Answer a = _get(port, "/api/config", headers, connect_timeout, answer_timeout);
  if (a.status != 200) return {};
  try {
    return json::parse(a.body);
  } catch (...) {
    return {};
  }
}

// The key file holds words parted by white space: the key, then its port. With no key the ports
// 8781 to 8790 are tried in order; with a key but no usable port the ladder stays empty and the
// answer is "".
std::string _running_url() {
  std::string key;
  std::vector<int> ladder;
  for (int p = PORTS_FIRST; p < PORTS_FIRST + PORTS_COUNT; ++p) ladder.push_back(p);
  platform::ReadResult r = platform::read_file(server::_key_path());
  if (r.err == 0) {
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : r.bytes) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!cur.empty()) tokens.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) tokens.push_back(std::move(cur));
    if (!tokens.empty()) {
      // A known key goes only to the port written beside it; the ladder is for a copy without one.
      key = tokens[0];
      ladder.clear();
      // Digits only and at most nine of them, so std::stoi can neither throw nor overflow an int.
      if (tokens.size() >= 2 && !tokens[1].empty() && tokens[1].size() <= 9 &&
          tokens[1].find_first_not_of("0123456789") == std::string::npos)
        ladder.push_back(std::stoi(tokens[1]));
    }
  }
  for (int port : ladder) {
    json::Value cfg = _ask_config(port, key, CONNECT_TIMEOUT, ANSWER_TIMEOUT);
    // Another program may answer on the port; a JSON object with "language" is what marks a
    // running copy. The key travels in the fragment, which browsers do not send in requests.
    if (cfg.is_object() && cfg.as_object().contains("language"))
      return "http://127.0.0.1:" + std::to_string(port) + "/" + (key.empty() ? "" : "#k=" + key);
  }
  return {};
}

bool _would_be_native() noexcept {
  try {
    if (paths::window_mode() == "browser") return false;
    return window::available();
  } catch (...) {
    return false;
  }
}

bool _focus_existing() {
  double wait;
  {
    std::lock_guard g(waits().m);
    wait = waits().focus;
  }
  try {
    const double deadline = _now() + wait;
    while (true) {
      if (uint64_t id = _find_window()) {
        platform::x11::bring_to_front(id);
        return true;
      }
      // The other copy may end while we wait. Taking the name here lets this process go on as the
      // first copy instead of waiting out the deadline.
      if (_name_is_ours()) return false;
      if (_now() >= deadline) break;
      _sleep(0.25);
    }
  } catch (...) {
  }
  std::string url = _running_url();
  if (!url.empty() && !_would_be_native()) {
    try {
      Browser b = open_window(url);
      // An empty Browser means the default browser was asked, with no process to follow, so
      // control falls through to the last name check and the box.
      if (b) {
        _let_browser_read();
        return true;
      }
    } catch (...) {
    }
  }
  // Looking for the address and trying a browser take time, so the name is tried once more before
  // the person is told that another copy is running.
  if (_name_is_ours()) return false;
  if (!url.empty()) _tell(_bilingual(ON_ITS_WAY.fa, ON_ITS_WAY.en), 64);
  else
    _tell(_bilingual(NO_WINDOW.fa, NO_WINDOW.en), 64);
  return true;
}

}  // namespace pelorin::run
