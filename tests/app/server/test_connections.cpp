// Connections under hostile local load: clients that connect and say nothing, clients that ask and
// never read, and the refusal at the cap, against a real server on loopback.
#include <dirent.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <optional>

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

// The one rule of who goes to make a place, on connections as the table sees them at `NOW`.
TEST(CapRule, WhoGoes) {
  constexpr double NOW = 1000;
  const Graces g{1.0, 2.0};
  const auto at = [](Stage stage, double quiet, bool keyed = false) { return Seen{stage, keyed, false, false, NOW - quiet}; };
  const auto idle = [](double quiet, bool keyed = false) { return Seen{Stage::Head, keyed, true, false, NOW - quiet}; };
  const auto unread = [](Seen s) {
    s.unread = true;
    return s;
  };
  const Seen moving{Stage::Sending, false, false, false, 0};
  struct Case {
    const char* name;
    std::vector<Seen> held;
    std::optional<size_t> goes;
  };
  const Case cases[] = {
      {"a body that brought nothing for the grace", {at(Stage::Body, 1.5)}, 0},
      {"a body that brought bytes within the grace", {at(Stage::Body, 0.5)}, std::nullopt},
      {"a body with bytes unread", {unread(at(Stage::Body, 5))}, std::nullopt},
      {"a head long in coming", {at(Stage::Head, 1.5)}, 0},
      {"a head within its grace", {at(Stage::Head, 0.5)}, std::nullopt},
      {"a head whose bytes may be whole, unread", {unread(at(Stage::Head, 5))}, std::nullopt},
      {"an answered one with nothing of its next head, at once", {idle(0)}, 0},
      {"a send stuck past its grace", {at(Stage::Sending, 2.5)}, 0},
      {"a send stuck within its grace", {at(Stage::Sending, 1.5)}, std::nullopt},
      {"a send that moves", {moving}, std::nullopt},
      {"working, however long", {at(Stage::Working, 100)}, std::nullopt},
      {"the oldest quiet goes, whatever its stage",
       {at(Stage::Sending, 3), at(Stage::Body, 4), idle(0.5), at(Stage::Head, 2)}, 1},
      {"a body before the keyed idle one, however old", {idle(50, true), at(Stage::Body, 1.5)}, 1},
      {"the keyed one waits while a head may still go", {idle(50, true), at(Stage::Head, 0.5)}, std::nullopt},
      {"the keyed one waits while a send may still stick", {idle(50, true), moving}, std::nullopt},
      {"the keyed one waits while a body may still go quiet", {idle(50, true), at(Stage::Body, 0.1)}, std::nullopt},
      {"the keyed one goes when every other is working", {at(Stage::Working, 9), idle(1, true)}, 1},
      {"of keyed ones only, the oldest quiet", {idle(1, true), at(Stage::Body, 3, true), idle(2, true)}, 1},
      {"nothing held", {}, std::nullopt},
      {"parked: one that said nothing goes at once", {Seen{Stage::Parked, false, false, true, NOW - 9}, Seen{Stage::Parked, false, false, false, NOW}}, 1},
      {"parked: one holding its request never", {Seen{Stage::Parked, false, false, true, NOW - 9}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_who_goes(c.held, NOW, g), c.goes);
  }
}

// Connections that declare a body and send none of it fill every place: each in turn makes way
// for the page's requests (its script's and its loads), also when it comes back at once, and the
// page's own kept-alive connection is never the one cut.
TEST_F(HostileLoadTest, BodiesThatNeverComeMakeWayForThePage) {
  Timing t;
  t.quiet = 30.0;
  t.max_connections = 4;
  t.cap_wait = 30.0;  // the newcomer waits for a place long past the grace, however loaded the machine
  t.idle_grace = 0.3;
  LiveServer srv(t);
  Raw page(srv.port());
  ASSERT_TRUE(page.send(keyed("/api/echo", false)));
  ASSERT_EQ(parse_reply(page.read_answer(20)).status, 200);
  const std::string silent_body = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> bodies;
  auto open_body = [&] {
    bodies.push_back(std::make_unique<Raw>(srv.port()));
    ASSERT_TRUE(bodies.back()->send(silent_body));
  };
  // Every place held: the page's idle one (its head awaited) and three reading their bodies.
  auto settled = [&] { return srv.server().open_connections() == 4 && _heads_awaited() == 1; };
  for (int i = 0; i < 3; ++i) open_body();
  ASSERT_TRUE(eventually(settled));
  const std::string page_load =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: "
      "document\r\nSec-Fetch-Site: none\r\nConnection: close\r\n\r\n";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Raw probe(srv.port());
    ASSERT_TRUE(probe.send(round % 2 ? page_load : keyed("/api/alive")));
    EXPECT_EQ(parse_reply(probe.read_all(60)).status, 200);
    // The oldest body went for it, and comes back at once, as such a client does. On a loaded
    // machine a newcomer may find the cut one's place not yet given up and cut a second body:
    // every body cut comes back, as each such client would.
    size_t cut = 0;
    for (auto& b : bodies) cut += !b || closed_within(b->fd(), 0);
    EXPECT_GE(cut, size_t(round + 1));
    for (size_t i = 0, n = bodies.size(); i < n; ++i)
      if (bodies[i] && closed_within(bodies[i]->fd(), 0)) {
        bodies[i].reset();
        open_body();
      }
    ASSERT_TRUE(eventually(settled)) << srv.server().open_connections() << " open, " << _heads_awaited()
                                     << " heads awaited (the page's is one)";
  }
  ASSERT_TRUE(page.send(keyed("/api/echo", false)));
  EXPECT_EQ(parse_reply(page.read_answer(20)).status, 200) << "the page's own connection was cut";
}

// A crowd without the key fills the places, none of it cuttable yet: a newcomer waits its own
// time rather than taking the page's idle kept-alive connection, and gets the first place that
// may go; when none may go within its wait it hears the cap's refusal, and the page keeps its
// connection all the same.
TEST_F(HostileLoadTest, ThePagesConnectionIsNeverTakenWhileAnotherMayGo) {
  struct Case {
    const char* name;
    double idle_grace, stall_grace, cap_wait;
    bool unread;  // the crowd asks and reads nothing, else it sends half a head
    int status;   // the newcomer's
  };
  const Case cases[] = {
      {"heads half sent", 1.0, 2.0, 30.0, false, 200},
      {"answers unread", 1.0, 1.0, 30.0, true, 200},
      {"heads half sent, none goes within the wait", 60.0, 60.0, 0.5, false, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timing t;
    t.quiet = 120.0;
    t.max_connections = 4;
    t.idle_grace = c.idle_grace;
    t.stall_grace = c.stall_grace;
    t.cap_wait = c.cap_wait;
    LiveServer srv(t);
    Raw page(srv.port());
    ASSERT_TRUE(page.send(keyed("/api/echo", false)));
    ASSERT_EQ(parse_reply(page.read_answer(20)).status, 200);
    std::vector<std::unique_ptr<Raw>> crowd;
    std::vector<int> readers;
    std::string pipelined;
    for (int i = 0; i < 128; ++i) pipelined += "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
      if (c.unread) {
        int fd = small_reader(srv.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL), ssize_t(pipelined.size()));
        readers.push_back(fd);
      } else {
        crowd.push_back(std::make_unique<Raw>(srv.port()));
        ASSERT_TRUE(crowd.back()->send("GET /index.html HTTP/1.1\r\n"));
      }
    }
    if (c.unread) ASSERT_TRUE(eventually([&] { return _sends_stalled(0) == 3; }));
    else ASSERT_TRUE(eventually([&] { return _heads_awaited() == 4; }));
    Raw fresh(srv.port());
    ASSERT_TRUE(fresh.send(keyed("/api/echo")));
    EXPECT_EQ(parse_reply(fresh.read_all(60)).status, c.status);
    ASSERT_TRUE(page.send(keyed("/api/echo", false)));
    EXPECT_EQ(parse_reply(page.read_answer(20)).status, 200) << "the page's own connection was cut";
    for (int fd : readers) ::close(fd);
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
