// Start-up chores, the run's request key and window.key, and the listening server.
#include "server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/errors.hpp"
#include "core/thread.hpp"
#include "feeds/news.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "server/server_internal.hpp"
#include "settings/paths.hpp"
#include "store/catalog.hpp"
#include "store/store.hpp"

namespace pelorin::server {

namespace {

std::string& key_record() {
  static std::string& key = *new std::string();
  return key;
}

std::string url_safe_base64(const unsigned char* data, size_t n) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (n - i == 1) {
    unsigned v = data[i] << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

const std::string& API_KEY() { return key_record(); }

void _set_api_key(const std::string& key) { key_record() = key; }

namespace {
struct WebFolder {
  std::mutex m;
  std::string* path = nullptr;
};
WebFolder& web_folder() {
  static WebFolder& w = *new WebFolder();
  return w;
}
}  // namespace

const std::string& WEB() {
  auto& w = web_folder();
  std::lock_guard<std::mutex> lock(w.m);
  if (!w.path) w.path = new std::string(paths::web_dir());
  return *w.path;
}

void _set_web(const std::string& folder) {
  auto& w = web_folder();
  std::lock_guard<std::mutex> lock(w.m);
  w.path = new std::string(folder);  // the old one stays: a connection thread may be reading it
}

std::string_view mime_for(std::string_view ext) {
  for (const auto& [e, type] : MIME)
    if (e == ext) return type;
  return OCTET_STREAM;
}

const std::string* Query::find(std::string_view name) const noexcept {
  for (const auto& kv : items_)
    if (kv.first == name) return &kv.second;
  return nullptr;
}

std::string Query::get(std::string_view name, std::string_view dflt) const {
  const std::string* v = find(name);
  return v ? *v : std::string(dflt);
}

// ---- the key --------------------------------------------------------------------------------

bool key_required() { return true; }

std::string _new_key() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system's secure random source failed");
  return url_safe_base64(bytes, sizeof bytes);
}

std::string _key_path() {
  std::string folder = parent_of(paths::config_file());
  return folder + "/" + KEY_FILE;
}

std::string _issue_key(int port) {
  key_record() = key_required() ? _new_key() : std::string();
  const std::string& key = key_record();
  // The key must never reach the log file, however it got into a text (a URL, a page's row).
  log::hide(key);
  if (!key.empty()) {
    // Any failure here leaves the run with its key; a second launch then finds no file or an old
    // one and falls back to probing the ports.
    const std::string path = _key_path();
    paths::make_folder(parent_of(path), 0700);
    platform::File f;
    if (f.open(path, platform::Access::Write, 0600) == 0) {
      // An older file keeps its mode through the open; the key must never be readable by others.
      f.set_mode(0600);
      f.write_all(key + "\n" + std::to_string(port) + "\n");
    }
  }
  return key;
}

void forget_key() noexcept {
  try {
    const std::string& key = key_record();
    if (key.empty()) return;
    const std::string path = _key_path();
    platform::File f;
    if (f.open(path, platform::Access::Read) != 0) return;
    // The key is on the first line; a file far larger than a key file is not read whole.
    std::string text(65536, '\0');
    size_t got = 0;
    f.read_at(text.data(), text.size(), 0, got);
    text.resize(got);
    std::string_view first = text;
    first = first.substr(0, first.find('\n'));
    if (http::trim(first) == key) platform::remove_file(path);
  } catch (...) {
  }
}

// ---- start-up -------------------------------------------------------------------------------

int parked_most(long long limit, int cap) noexcept {
  return int(std::clamp((limit - cap) / 2, 16LL, 4LL * MAX_CONNECTIONS));
}

int connection_cap(long long limit) noexcept {
  if (limit <= 0) return MAX_CONNECTIONS;
  const long long reserve = std::max(64LL, limit / 4);
  return int(std::clamp(limit - reserve, 8LL, (long long)MAX_CONNECTIONS));
}

long long _raise_open_files() noexcept {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? -1 : (long long)r.rlim_cur;
}

std::shared_ptr<_Server> serve(int port, const std::string& host) {
  // The usual soft limit of 1024 descriptors is soon spent by idle connections; the hard one is
  // there to be asked for.
  _raise_open_files();
  try {
    int moved = store::rename_old_folders();
    if (moved != 0) {
      std::printf("moved %d instrument folder(s) to the new naming\n", moved);
      std::fflush(stdout);
    }
  } catch (...) {
  }
  try {
    paths::apply_saved_proxy();
  } catch (const std::exception& e) {
    std::string text = e.what();
    log::warn("server", "the saved proxy could not be applied; starting without it",
              {{"error", text.substr(0, 200)}});
  } catch (...) {
    log::warn("server", "the saved proxy could not be applied; starting without it", {{"error", ""}});
  }
  catalog::load_steps();
  // Instruments a writer left behind its minutes when it was killed, put right off the start.
  core::start_thread("store-repair", [] { store::repair_marked(); });
  core::start_thread("news-refresh", [] { news::refresh(); });
  news::keep_current();
  auto server = std::make_shared<_Server>(host, port);
  _issue_key(server->port());
  return server;
}

// ---- the listening server -------------------------------------------------------------------

_Server::_Server(const std::string& host, int port, Timing timing) : host_(host), timing_(timing) {
  // Answers made on connection threads must give their memory back once they have gone.
  fix_heap();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    throw core::OsError(EINVAL, "Invalid argument", host + ":" + std::to_string(port));
  // Non-blocking: the accept loop takes every connection waiting, then goes back to its poll.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw core::OsError::from_errno(errno, host);
  // Linux: lets a restart rebind past TIME_WAIT so the stable port stays stable; it never lets a
  // second socket listen on a port that is being listened on (that would take SO_REUSEPORT).
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw core::OsError::from_errno(err, host + ":" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The descriptor limit, read once: 0 where there is none.
  rlimit r{};
  const long long limit = ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? (long long)r.rlim_cur : 0;
  cap_ = timing_.max_connections > 0 ? timing_.max_connections : connection_cap(limit);
  parked_most_ = parked_most(limit > 0 ? limit : 4LL * MAX_CONNECTIONS, cap_);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 || (ep_ = ::epoll_create1(EPOLL_CLOEXEC)) < 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    for (int& fd : wake_)
      if (fd >= 0) ::close(fd), fd = -1;
    throw core::OsError::from_errno(err);
  }
  epoll_event listen_on{EPOLLIN, {.fd = fd_}}, wake_on{EPOLLIN, {.fd = wake_[0]}};
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &listen_on);
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_[0], &wake_on);
}

_Server::~_Server() {
  server_close();
  for (int* fd : {&wake_[0], &wake_[1], &ep_})
    if (*fd >= 0) ::close(*fd), *fd = -1;
}

void _Server::server_close() {
  std::lock_guard<std::mutex> lock(m_);
  if (fd_ >= 0 && !running_) {
    ::close(fd_);
    fd_ = -1;
  }
}

void _Server::serve_forever() {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (running_ || fd_ < 0) return;
    running_ = true;
    stop_ = false;
  }
  auto self = shared_from_this();
  // Connections wait here, holding a descriptor and no thread, until their first bytes come and
  // a place under the cap is free: a crowd that connects at once, or clients that connect and say
  // nothing, never keep the page's own requests (the heartbeat among them) out, and a connection
  // that holds a whole request is never cut for the cap. When the room is full, the oldest that
  // has said nothing goes for the newcomer: whoever opens connections and stays silent can never
  // stop the accepting.
  std::vector<_Parked> parked;
  size_t silent_from = 0;  // no connection before this one in `parked` is silent
  size_t silent = 0;       // parked connections that have said nothing
  size_t cut = 0;          // parked connections cut in this turn, still in `parked`
  // Closes the oldest silent connection (which takes it out of the epoll); false when every parked
  // one has spoken.
  // The room is kept in the order of accepting, so the first that may go is the oldest.
  auto cut_silent = [&] {
    const double now = mono_now();
    for (; silent_from < parked.size(); ++silent_from) {
      _Parked& p = parked[silent_from];
      if (p.fd < 0 || !_may_go(p.seen(), now, {})) continue;
      ::close(p.fd);
      p.fd = -1;
      --silent;
      ++cut;
      ++silent_from;
      return true;
    }
    return false;
  };
  // Only the silent ones are watched, so a turn costs what happened, not what is parked.
  auto spoke = [&](_Parked& p) {
    p.ready = true;
    --silent;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, p.fd, nullptr);
  };
  bool listening = true;
  epoll_event listen_on{EPOLLIN, {.fd = fd_}};
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd_, &listen_on);  // a loop that ran before may have left it off
  std::vector<epoll_event> events(256);
  std::vector<int> spoken;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (stop_) break;
    }
    const bool room = parked.size() < size_t(parked_most_) || silent > 0;
    if (room != listening) {
      epoll_event on{room ? uint32_t(EPOLLIN) : 0u, {.fd = fd_}};
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd_, &on);
      listening = room;
    }
    const bool waiting_ready = parked.size() > silent;
    int r = ::epoll_wait(ep_, events.data(), int(events.size()), parked.empty() ? 500 : waiting_ready ? 20 : 100);
    if (r < 0 && errno != EINTR) break;
    bool incoming = false;
    spoken.clear();
    for (int k = 0; k < r; ++k) {
      const int fd = events[size_t(k)].data.fd;
      if (fd == wake_[0]) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      } else if (fd == fd_) {
        incoming = true;
      } else {
        spoken.push_back(fd);
      }
    }
    const double now = mono_now();
    if (!spoken.empty()) {
      std::sort(spoken.begin(), spoken.end());
      for (_Parked& p : parked)
        if (!p.ready && std::binary_search(spoken.begin(), spoken.end(), p.fd)) spoke(p);
    }
    silent_from = 0;
    if (incoming) {
      // Every connection the kernel holds now, as far as the parking room goes.
      while (true) {
        // A room full of connections that have spoken waits for them to get their places.
        if (parked.size() - cut >= size_t(parked_most_) && silent == 0) break;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int cfd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: a silent connection gives its own up, else the open connections
            // get a moment to end rather than a spin.
            if (cut_silent()) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          break;
        }
        int one = 1;
        // Head and body go out as two writes; without this the second waits for a delayed ACK.
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        // Asked at once: a request that came with the connection needs no second turn of the loop.
        pollfd first{cfd, POLLIN | POLLRDHUP, 0};
        bool ready = ::poll(&first, 1, 0) == 1;
        epoll_event on{EPOLLIN | EPOLLRDHUP, {.fd = cfd}};
        // Not watched, it is taken as having spoken: its thread reads it with a time-out.
        if (!ready && ::epoll_ctl(ep_, EPOLL_CTL_ADD, cfd, &on) != 0) ready = true;
        parked.push_back(_Parked{cfd, text, now, ready});
        silent += !ready;
        if (parked.size() - cut > size_t(parked_most_)) cut_silent();
      }
    }
    // The ready ones in the order they came, while there are places; past the cap an idle
    // connection makes way for one, and a ready one that has found the cap full for cap_wait is
    // refused in a sentence. A parked one that said nothing for the quiet time goes, as a late
    // head does.
    bool full = false;
    size_t kept = 0;
    for (size_t k = 0; k < parked.size(); ++k) {
      _Parked& p = parked[k];
      bool stays = false;
      if (p.fd < 0) {
      } else if (!p.ready) {
        stays = now - p.since <= timing_.quiet;
        if (!stays) ::close(p.fd), --silent;
      } else if (!full && (open_.load() < cap_ || _cut_oldest_waiting(timing_.idle_grace, timing_.stall_grace))) {
        _start(p.fd, p.client);
      } else {
        full = true;
        if (p.full_since == 0) p.full_since = now;
        stays = now - p.full_since < timing_.cap_wait;
        if (!stays) _refuse(p.fd, p.client);
      }
      if (stays && kept != k) parked[kept] = std::move(p);
      kept += stays;
    }
    parked.resize(kept);
    cut = 0;
  }
  for (const _Parked& p : parked)
    if (p.fd >= 0) ::close(p.fd);
  std::lock_guard<std::mutex> lock(m_);
  running_ = false;
  ended_.notify_all();
}

void _Server::_serve_one(int fd, const std::string& client) {
  struct Count {
    _Server* s;
    bool ended = false;
    void end() {
      if (!ended) s->_ended();
      ended = true;
    }
    ~Count() { end(); }
  } count{this};
  Handler h(shared_from_this(), fd, client);
  h.handle();
  // Its last answer is out: the lingering close that follows holds no place under the cap.
  count.end();
}

void _Server::_start(int fd, const std::string& client) {
  // The handler reads and writes with time-outs of its own: the socket blocks again.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  open_.fetch_add(1);
  {
    // A thread that has served its connection takes this one: a burst of connections costs no
    // burst of new threads, which would keep the accept loop from the next ones.
    std::lock_guard<std::mutex> lock(workers_.m);
    if (workers_.idle > int(workers_.queue.size())) {
      workers_.queue.emplace_back(fd, client);
      workers_.more.notify_one();
      return;
    }
  }
  auto self = shared_from_this();
  try {
    core::start_thread("conn", [self, fd, client]() {
      self->_serve_one(fd, client);
      auto& w = self->workers_;
      while (true) {
        std::pair<int, std::string> next;
        {
          std::unique_lock<std::mutex> lock(w.m);
          ++w.idle;
          w.more.wait_for(lock, std::chrono::duration<double>(WORKER_IDLE_SEC), [&] { return !w.queue.empty(); });
          --w.idle;
          if (w.queue.empty()) return;
          next = std::move(w.queue.front());
          w.queue.pop_front();
        }
        self->_serve_one(next.first, next.second);
      }
    });
  } catch (...) {
    open_.fetch_sub(1);
    ::close(fd);
  }
}

void _Server::_ended() {
  if (open_.fetch_sub(1) >= cap_) {
    char one = 1;
    (void)!::write(wake_[1], &one, 1);
  }
}

namespace {

// A request that a person's browser makes to show what it gets: a page load wants a page, not the
// sentence in JSON. Engines without fetch metadata say so in Accept.
bool page_load(const http::RequestHead& head) {
  if (head.method != "GET" && head.method != "HEAD") return false;
  if (const std::string* mode = head.header("Sec-Fetch-Mode")) return http::ascii_lower(http::trim(*mode)) == "navigate";
  const std::string* accept = head.header("Accept");
  return accept && http::ascii_lower(*accept).find("text/html") != std::string::npos;
}

}  // namespace

void _Server::_refuse(int fd, const std::string& client) {
  // The request is read away first: closing on unread bytes would reset the connection, and the
  // client would lose the refusal with it. It has waited cap_wait, so it is there.
  char sink[16384];
  std::string got;
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0 && got.size() < http::MAX_HEAD) got.append(sink, size_t(std::min<size_t>(size_t(n), http::MAX_HEAD - got.size())));
    if (n != ssize_t(sizeof sink)) break;
  }
  http::RequestHead head;
  if (http::parse_head(got, head).state != http::State::Done) head = http::RequestHead{};
  std::string body;
  std::string_view type;
  if (page_load(head)) {
    body = _busy_page();
    type = mime_for(".html");
  } else {
    body = json::dump_line(json::Value(json::Object{{"error", std::string(BUSY_CONNECTIONS)}}), true);
    type = mime_for(".json");
  }
  Headers extra{{"Retry-After", std::to_string(BUSY_RETRY_SEC)}};
  if (type == mime_for(".html")) extra.emplace_back("Content-Security-Policy", std::string(FRAME_POLICY));
  _log_line(client, "\"" + _masked_request_line(head) + "\" 503 -");
  std::string answer = _answer_head(503, _send_headers(true, type, extra, body.size(), "no-store"));
  if (head.method != "HEAD") answer += body;
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void _Server::shutdown() {
  std::unique_lock<std::mutex> lock(m_);
  if (!running_) return;
  stop_ = true;
  char one = 1;
  (void)!::write(wake_[1], &one, 1);
  ended_.wait(lock, [this] { return !running_; });
}

}  // namespace pelorin::server
