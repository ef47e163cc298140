// Connections under hostile local load: clients that connect and say nothing, clients that ask and
// never read, and the refusal at the cap, against a real server on loopback.
#include <dirent.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>

#include "server_fixture.hpp"
#include "settings/paths.hpp"

namespace pelorin::server::testing {
namespace {

// True when the peer closed the connection (or reset it) within `seconds`.
bool closed_within(int fd, double seconds) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(seconds * 1000)) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A connection whose receive queue is small, so answers it does not read soon fill the sender's.
int small_reader(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class HostileLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _set_api_key(_new_key());
    // Each page folder set stays for the run (a connection thread may be reading it): set once.
    const std::string web = std::string(PELORIN_SOURCE_DIR) + "/web";
    if (WEB() != web) _set_web(web);
    _set_api_hook([this](Handler& h, const std::string&, const std::string& route, const Query&) {
      if (route == "hold") {
        std::unique_lock<std::mutex> lock(m_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
      h._json(json::Object{{"ok", true}});
    });
  }
  void TearDown() override {
    release();
    _set_api_hook({});
    _set_api_key("");
  }
  std::string keyed(const std::string& path, bool close = true) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelorin-Key: " + API_KEY() + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  }
  // `n` requests held in their route, each holding a place.
  std::vector<std::unique_ptr<Raw>> hold(int port, int n) {
    std::vector<std::unique_ptr<Raw>> held;
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<Raw>(port));
      held.back()->send(keyed("/api/hold"));
    }
    std::unique_lock<std::mutex> lock(m_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ == n; }));
    return held;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

  Sandbox sandbox_;
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// The parking room full of connections that say nothing: each newcomer takes the place of the
// oldest silent one, and the page's heartbeat is answered while the rest still sit.
TEST_F(HostileLoadTest, SilentConnectionsFillingTheRoomNeverKeepThePageOut) {
  _set_api_hook({});  // the real route table: /api/alive notes the heartbeat
  _reset_heartbeat();
  // The room comes from the descriptor limit, read once as the server is made.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = rlim_t(open_descriptors() + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Timing t;
  t.max_connections = 4;
  auto srv = std::make_unique<LiveServer>(t);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  const int room = parked_most((long long)low.rlim_cur, 4);

  constexpr int BEYOND = 3;
  std::vector<std::unique_ptr<Raw>> silent;
  for (int i = 0; i < room + BEYOND; ++i) {
    silent.push_back(std::make_unique<Raw>(srv->port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  for (int i = 0; i < BEYOND; ++i)
    EXPECT_TRUE(closed_within(silent[i]->fd(), 20)) << "silent connection " << i << " was not cut for a newcomer";

  Raw page(srv->port());
  ASSERT_TRUE(page.send(keyed("/api/alive")));
  Reply alive = parse_reply(page.read_all(20));
  EXPECT_EQ(alive.status, 200);
  EXPECT_TRUE(heartbeat().seen);
  // The page's connection took the place of the oldest silent one left; the rest still sit.
  EXPECT_TRUE(closed_within(silent[BEYOND]->fd(), 10));
  int still = 0;
  for (size_t i = BEYOND + 1; i < silent.size(); ++i) still += !closed_within(silent[i]->fd(), 0);
  EXPECT_EQ(still, room - 1);
}

// Connections that ask for the page again and again and read nothing stick in their sends; they
// make way at the cap, never the page's own kept-alive connection.
TEST_F(HostileLoadTest, NonReadersStuckInSendMakeWayForThePage) {
  Timing t;
  t.quiet = 30.0;
  t.max_connections = 4;
  t.stall_grace = 0.5;
  LiveServer srv(t);
  Raw page(srv.port());
  ASSERT_TRUE(page.send(keyed("/api/echo", false)));
  ASSERT_EQ(parse_reply(page.read_answer(20)).status, 200);

  std::string pipelined;
  for (int i = 0; i < 128; ++i) pipelined += "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> readers;
  for (int i = 0; i < 3; ++i) {
    int fd = small_reader(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL), ssize_t(pipelined.size()));
    readers.push_back(fd);
  }
  EXPECT_TRUE(eventually([&] { return _sends_stalled(t.stall_grace) == 3; }));

  // The cap is full: the page's connection and three stuck sends. A new request gets a place.
  Raw fresh(srv.port());
  ASSERT_TRUE(fresh.send(keyed("/api/echo")));
  EXPECT_EQ(parse_reply(fresh.read_all(20)).status, 200);
  // And the page's own connection is still there to carry its next request.
  ASSERT_TRUE(page.send(keyed("/api/echo", false)));
  EXPECT_EQ(parse_reply(page.read_answer(20)).status, 200);
  for (int fd : readers) ::close(fd);
}

// Which connection the cap cuts first: never the one that carried the key while another will do.
TEST(CapCutOrder, TheKeyedConnectionIsCutLast) {
  struct Side {
    std::shared_ptr<_Conn> conn = std::make_shared<_Conn>();
    int peer = -1;
  };
  auto make = [](bool keyed) {
    Side s;
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    s.conn->fd = pair[0];
    s.peer = pair[1];
    s.conn->served = true;  // answered, nothing of its next head: idle
    s.conn->keyed = keyed;
    return s;
  };
  Side page = make(true);
  _watch(page.conn, 60);  // the older one
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Side other = make(false);
  _watch(other.conn, 60);
  EXPECT_TRUE(_cut_oldest_waiting(60, 60));
  EXPECT_TRUE(closed_within(other.peer, 0)) << "the connection without the key goes first";
  EXPECT_FALSE(closed_within(page.peer, 0));
  EXPECT_TRUE(_cut_oldest_waiting(60, 60)) << "the keyed one goes when no other will do";
  EXPECT_TRUE(closed_within(page.peer, 0));
  for (Side* s : {&page, &other}) {
    _unwatch(s->conn);
    _forget_late(s->conn);
    ::close(s->conn->fd);
    ::close(s->peer);
  }
}

// At the cap each waiting connection has its own wait: one that came later is not refused with
// the first, and gets the place that frees up.
TEST_F(HostileLoadTest, EachConnectionWaitsItsOwnTimeForAPlace) {
  Timing t;
  t.quiet = 30.0;
  t.max_connections = 3;
  t.cap_wait = 3.0;
  LiveServer srv(t);
  auto held = hold(srv.port(), 3);
  Raw first(srv.port());
  ASSERT_TRUE(first.send(keyed("/api/echo")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Raw later(srv.port());
  ASSERT_TRUE(later.send(keyed("/api/echo")));
  EXPECT_EQ(parse_reply(first.read_all(20)).status, 503);
  release();
  EXPECT_EQ(parse_reply(later.read_all(20)).status, 200) << "refused at the first one's time";
  for (auto& h : held) EXPECT_EQ(parse_reply(h->read_all(20)).status, 200);
}

// The refusal at the cap is an answer like every other (Server, Date, no caching), and a page load
// gets a small page in the person's language instead of a sentence in JSON.
TEST_F(HostileLoadTest, TheCapsRefusalOfAPageLoadIsASmallPageInThePersonsLanguage) {
  const std::string en(BUSY_CONNECTIONS);
  const std::string fa =
      "برنامه الان داره به درخواست\u200cهای خیلی زیادی با هم جواب می\u200cده. یه لحظه دیگه دوباره امتحان کن.";
  struct Case {
    const char* name;
    const char* config;  // config.json, or nullptr for none
    std::string lang;    // <html lang=...>
    bool english, persian;
  };
  const Case cases[] = {
      {"English chosen", R"({"language": "en"})", "en", true, false},
      {"Persian chosen", R"({"language": "fa"})", "fa", false, true},
      {"none chosen yet", nullptr, "fa", true, true},
  };
  Timing t;
  t.quiet = 30.0;
  t.max_connections = 1;
  t.cap_wait = 0.3;
  LiveServer srv(t);
  auto held = hold(srv.port(), 1);
  const std::string navigate =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html,application/xhtml+xml\r\nSec-Fetch-Mode: "
      "navigate\r\nSec-Fetch-Dest: document\r\nSec-Fetch-Site: none\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(paths::config_file());
    if (c.config) write_file(paths::config_file(), c.config);
    Raw load(srv.port());
    ASSERT_TRUE(load.send(navigate));
    Reply r = parse_reply(load.read_all(20));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Server"), std::string(Handler::server_version));
    EXPECT_FALSE(r.header("Date").empty());
    EXPECT_EQ(r.header("Retry-After"), std::to_string(BUSY_RETRY_SEC));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("<html lang=" + c.lang), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("{\"error\""), std::string::npos);
    const size_t at_en = r.body.find(en), at_fa = r.body.find(fa);
    EXPECT_EQ(at_en != std::string::npos, c.english);
    EXPECT_EQ(at_fa != std::string::npos, c.persian);
    if (c.english && c.persian) {
      EXPECT_LT(at_fa, at_en) << "Persian first";
    }
  }
  // A request of the page's own script still hears the sentence in JSON, as every answer goes.
  Raw fetch(srv.port());
  ASSERT_TRUE(fetch.send(keyed("/api/echo")));
  Reply r = parse_reply(fetch.read_all(20));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n\r\n") + 4).find("HTTP/1.1 503 Service Unavailable\r\nServer: "), 0u);
  EXPECT_FALSE(r.header("Date").empty());
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.body, R"({"error": ")" + en + R"("})");
  release();
  for (auto& h : held) EXPECT_EQ(parse_reply(h->read_all(20)).status, 200);
}

}  // namespace
}  // namespace pelorin::server::testing
