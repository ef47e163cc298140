// Answers in flight against the one bound: stored bars, rolled windows and JSON all count while a
// client that reads slowly holds them; past the bound the next asker waits and then gets exactly
// the answer it would have had; a saved run's parsed value is gone once its text is made; a shared
// text counts once and is made only once its room is held; a kept write is never answered busy;
// what a body's parse holds is within what its cost says.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "routes_fixture.hpp"
#include "runs/sessionfiles.hpp"
#include "runs/sessionfiles_internal.hpp"
#include "account/documents.hpp"
#include "platform/fs.hpp"
#include "server/answer_room.hpp"
#include "server/body_text.hpp"
#include "fakes/coded_text.hpp"

// Live heap bytes of this test program, counted by its own operator new: how much a value holds
// is then read without a clock or the system's view of memory.
namespace {
std::atomic<int64_t> live_heap{0}, peak_heap{0};
void* counted(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t now = live_heap += int64_t(::malloc_usable_size(p));
  for (int64_t was = peak_heap; now > was && !peak_heap.compare_exchange_weak(was, now);) {
  }
  return p;
}
void uncounted(void* p) noexcept {
  if (!p) return;
  live_heap -= int64_t(::malloc_usable_size(p));
  std::free(p);
}
}  // namespace
void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace pelorin::routes_test {
namespace {

namespace coded = pelorin::testing_coded;

constexpr int64_t START = 1420070400;  // 2015-01-01
constexpr int64_t COUNT = 200000;

// A client with a small receive buffer that reads nothing until told to.
class SlowReader {
 public:
  SlowReader(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string ask = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    sent_ = connected_ && ::send(fd_, ask.data(), ask.size(), MSG_NOSIGNAL) == ssize_t(ask.size());
  }
  ~SlowReader() { close(); }
  bool asked() const { return sent_; }
  // The first bytes of its answer came (the server is sending it).
  bool answered(double seconds = 30) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(seconds * 1000)) == 1;
  }
  // Everything, to the end.
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false, sent_ = false;
};

// Waits for a condition the server reaches on its own; false when it never came.
template <class F>
bool comes(F f) {
  for (int i = 0; i < 15000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class AnswersInFlightTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    keep_eurusd_once<AnswersInFlightTest>(START, COUNT);
    server::_set_answers_most(server::ANSWERS_MOST);
  }
  void TearDown() override {
    server::_set_answers_most(server::ANSWERS_MOST);
    server::Handler::_set_json_made_hook({});
    RoutesTest::TearDown();
  }
  // A saved run whose text is about `rows` * 300 bytes.
  static void save_run(const std::string& name, int rows) {
    json::Array closed;
    for (int i = 0; i < rows; ++i)
      closed.emplace_back(json::Object{{"ticket", i + 1}, {"symbol", "EURUSD"}, {"side", 1}, {"lots", 0.1},
                                       {"open", 108000 + i % 97}, {"openTime", 1700000000 + i * 60},
                                       {"close", 108050}, {"closeTime", 1700000600 + i * 60},
                                       {"profit", double(i % 2001 - 1000) / 100}, {"reason", "manual"},
                                       {"comment", "entr\u00e9e \u0633\u0648\u062f"}, {"note", std::string(100, 'n')}});
    json::Value run = json::Object{{"symbol", "EURUSD"}, {"tf", "M15"},
                                   {"account", json::Object{{"symbol", "EURUSD"}, {"closed", std::move(closed)}}}};
    server::testing::write_file(sessionfiles::_session_file(name), json::dump_line(run));
  }
  // A document of `kind` of about `bytes` in its file: entries of Persian and Latin text, whose
  // answer (every character past ASCII escaped) is about twice the file.
  static void write_document(const std::string& kind, size_t bytes) {
    json::Object doc;
    for (size_t k = 0, made = 2; made < bytes; ++k) {
      json::Value entry = json::Object{{"at", int64_t(1700000000000) + int64_t(k)},
                                       {"text", "یادداشت روز " + std::to_string(k) + " note " + std::string(40, 'x') +
                                                    " \u0633\u0648\u062f"}};
      const std::string key = "e" + std::to_string(k);
      made += key.size() + json::dump_line(entry).size() + 6;
      doc.set(key, std::move(entry));
    }
    server::testing::write_file(documents::_path(kind), json::dump_line(json::Value(std::move(doc))));
  }
  // Every kind of answer at a size that outgrows the sockets' queues.
  static void make_answers() {
    save_run("big", 6000);
    write_document("diary", 1500000);
    write_document("drawings", 1500000);
  }
  // The body a reader that reads at once gets.
  static std::string body_of(const std::string& target) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    return r.body;
  }
};

struct Kind {
  const char* name;
  std::string target;
};
std::vector<Kind> kinds() {
  return {
      {"stored minutes", "/api/bars?symbol=EURUSD&tf=M1&limit=200000"},
      {"rolled window", "/api/bars?symbol=EURUSD&tf=M3&limit=60000"},
      {"saved run as JSON", "/api/sessions/big"},
      {"journal", "/api/journal"},
      {"diary", "/api/diary"},
      {"drawings", "/api/drawings"},
  };
}
// The kinds from the `first`th on.
std::vector<Kind> kinds_from(size_t first) {
  std::vector<Kind> all = kinds();
  return {all.begin() + long(first), all.end()};
}
// The JSON answers of one text for every reader.
std::vector<Kind> shared_kinds() { return kinds_from(3); }

TEST_F(AnswersInFlightTest, EveryKindOfAnswerCountsWhileItIsSent) {
  make_answers();
  server::testing::LiveServer srv;
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const std::string want = body_of(k.target);
    ASSERT_GT(want.size(), 4 * server::Handler::SEND_QUEUE);
    const uint64_t before = server::answers_held();
    SlowReader reader(srv.port(), k.target);
    ASSERT_TRUE(reader.asked());
    // The whole body is held while the reader has not read it, and counted.
    EXPECT_TRUE(comes([&] { return server::answers_held() >= before + want.size(); }))
        << "held " << server::answers_held() - before << " of " << want.size();
    const Reply got = server::testing::parse_reply(reader.read_all());
    EXPECT_TRUE(got.body == want) << got.body.size() << " bytes of " << want.size();
    EXPECT_TRUE(comes([&] { return server::answers_held() == before; }));
  }
}

// With the bound held by one slow reader, the next asker of a large answer waits, the heartbeat
// does not; once the first reader has its answer the waiter gets exactly what it would have had.
TEST_F(AnswersInFlightTest, PastTheBoundTheNextAskerWaitsThenGetsTheSameBytes) {
  make_answers();
  const std::string holding = "/api/bars?symbol=EURUSD&tf=M1&limit=200000";
  const std::vector<Kind> askers = kinds_from(1);
  server::testing::LiveServer srv;
  for (const Kind& k : askers) {
    SCOPED_TRACE(k.name);
    const std::string want = body_of(k.target);
    const std::string first = body_of(holding);
    server::_set_answers_most(first.size() + 1024);
    SlowReader holder(srv.port(), holding);
    ASSERT_TRUE(comes([&] { return server::answers_held() >= first.size(); }));
    const int waiting = server::_answers_waiting();
    SlowReader asker(srv.port(), k.target);
    ASSERT_TRUE(comes([&] { return server::_answers_waiting() == waiting + 1; }));
    EXPECT_EQ(server::testing::curl(srv.base() + "/api/alive").status, 200);
    EXPECT_EQ(server::_answers_waiting(), waiting + 1);
    EXPECT_TRUE(server::testing::parse_reply(holder.read_all()).body == first);
    EXPECT_TRUE(server::testing::parse_reply(asker.read_all()).body == want);
    EXPECT_EQ(server::_answers_waiting(), waiting);
    server::_set_answers_most(server::ANSWERS_MOST);
  }
}

// An asker that leaves while it waits is forgotten: no answer is made for it, and the bound holds
// nothing of it.
TEST_F(AnswersInFlightTest, AnAskerThatLeavesWhileWaitingIsForgotten) {
  server::testing::LiveServer srv;
  const std::string holding = "/api/bars?symbol=EURUSD&tf=M1&limit=200000";
  const std::string first = body_of(holding);
  server::_set_answers_most(first.size() + 1024);
  SlowReader holder(srv.port(), holding);
  ASSERT_TRUE(comes([&] { return server::answers_held() >= first.size(); }));
  const uint64_t held = server::answers_held();
  SlowReader asker(srv.port(), "/api/bars?symbol=EURUSD&tf=M3&limit=60000");
  ASSERT_TRUE(comes([] { return server::_answers_waiting() == 1; }));
  asker.close();
  EXPECT_TRUE(comes([] { return server::_answers_waiting() == 0; }));
  EXPECT_EQ(server::answers_held(), held);
}

// An asker that has waited its time for room is told so, in a sentence that says when to ask
// again, long before the connection's quiet time (and the page's own wait) runs out.
TEST_F(AnswersInFlightTest, AnAskerThatWaitsItsTimeForRoomIsToldTheProgramIsBusy) {
  make_answers();
  server::Timing t;
  t.room_wait = 0.5;
  server::testing::LiveServer srv(t);
  server::_set_answers_most(8u << 20);
  server::Room crowd = server::Room::count(8u << 20);
  for (const Kind& k : kinds()) {
    if (std::string(k.name) == "stored minutes") continue;  // sent from its file a piece at a time
    SCOPED_TRACE(k.name);
    SlowReader asker(srv.port(), k.target);
    const Reply r = server::testing::parse_reply(asker.read_all());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), std::to_string(server::BUSY_RETRY_SEC));
    EXPECT_EQ(error_of(r), server::BUSY_ANSWERING);
  }
  // Sent from its file, the stored stretch never waits.
  SlowReader stored(srv.port(), kinds()[0].target);
  EXPECT_EQ(server::testing::parse_reply(stored.read_all()).status, 200);
}

// Slow readers of one unchanged journal or document hold one text between them, counted once;
// each still gets all of it.
TEST_F(AnswersInFlightTest, ReadersOfOneJsonAnswerShareOneText) {
  make_answers();
  server::testing::LiveServer srv;
  for (const Kind& k : shared_kinds()) {
    SCOPED_TRACE(k.name);
    const std::string want = body_of(k.target);
    const uint64_t before = server::answers_held();
    std::vector<std::unique_ptr<SlowReader>> readers;
    for (int i = 0; i < 5; ++i) readers.push_back(std::make_unique<SlowReader>(srv.port(), k.target));
    for (auto& r : readers) ASSERT_TRUE(r->answered());
    EXPECT_LT(server::answers_held(), before + 2 * want.size());
    for (auto& r : readers) EXPECT_TRUE(server::testing::parse_reply(r->read_all()).body == want);
    EXPECT_TRUE(comes([&] { return server::answers_held() == before; }));
  }
}

// A document written between two reads is read anew, not answered from the text of the first.
TEST_F(AnswersInFlightTest, ADocumentWrittenBetweenReadsIsReadAnew) {
  server::testing::LiveServer srv;
  for (const char* kind : {"diary", "drawings"}) {
    SCOPED_TRACE(kind);
    const std::string target = std::string("/api/") + kind;
    write_document(kind, 200000);
    SlowReader holder(srv.port(), target);  // keeps the first text alive while the second is asked
    ASSERT_TRUE(holder.answered());
    const std::string first = body_of(target);
    const Reply wrote = call("POST", target, R"({"value": {"fresh": {"at": 1, "ed": true, "text": "new"}}})");
    ASSERT_EQ(wrote.status, 200) << wrote.body;
    const std::string second = body_of(target);
    EXPECT_NE(second, first);
    EXPECT_NE(second.find("\"fresh\""), std::string::npos);
  }
}

// The parsed run is many times its text; once the text is made only the text is left.
TEST_F(AnswersInFlightTest, ASavedRunsParsedValueIsFreedOnceItsTextIsMade) {
  save_run("big", 6000);
  int64_t tree = 0;
  {
    const int64_t before = live_heap;
    json::Value v = sessionfiles::load_session("big");
    tree = live_heap - before;
  }
  std::atomic<int64_t> at_made{-1}, text_bytes{0};
  std::atomic<int64_t> before{live_heap.load()};
  server::Handler::_set_json_made_hook([&](const std::string& text) {
    if (text.size() < 100000) return;
    at_made = live_heap - before;
    text_bytes = int64_t(text.size());
  });
  before = live_heap.load();
  const Reply r = get("/api/sessions/big");
  ASSERT_EQ(r.status, 200);
  ASSERT_GT(text_bytes.load(), 0);
  ASSERT_GT(tree, 2 * text_bytes);
  EXPECT_LT(at_made.load(), 2 * text_bytes + tree / 2) << "tree " << tree << ", text " << text_bytes;
  EXPECT_TRUE(r.body == json::dump_line(sessionfiles::load_session("big"), true));
}


// A POST of `body` on a raw connection, read to its end.
Reply post_raw(int port, const std::string& target, const std::string& body) {
  server::testing::Raw c(port);
  c.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  return server::testing::parse_reply(c.read_all(60));
}

// The screenshot index's answer stamps every entry it took: a thousand edited ones make an answer
// well past a small one. With the bound held by a crowd it is still sent, and what it says is kept.
TEST_F(AnswersInFlightTest, AWriteThatWasKeptIsAnsweredWhateverTheCrowdHolds) {
  server::Timing t;
  t.room_wait = 0.5;
  server::testing::LiveServer srv(t);
  json::Object entries;
  for (int i = 0; i < 1000; ++i) {
    std::string key = "EURUSD|" + std::to_string(1700000000 + i * 60) + "|1.08123|0.1|1|" + std::to_string(i + 1) + "|";
    key += std::string(110 - key.size(), 'r');
    entries.set(key, json::Object{{"at", 1}, {"ed", true}, {"thumbs", json::Array{"data:image/png;base64,iVBORw0KGgo="}}});
  }
  const std::string body = json::dump_line(json::Value(json::Object{{"value", std::move(entries)}}));
  server::_set_answers_most(8u << 20);
  server::Room crowd = server::Room::count(8u << 20);
  const Reply r = post_raw(srv.port(), "/api/shots", body);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_GT(r.body.size(), server::SMALL_ANSWER);
  const json::Object answer = object_of(r);
  ASSERT_TRUE(answer.contains("at"));
  EXPECT_EQ(answer.find("at")->as_object().size(), 1000u);
  EXPECT_EQ(documents::read("shots").size(), 1000u);
}

// The instrument list is one text for every reader: a crowd of slow readers holds it once, and
// each is sent all of it, where a count per reader would leave most of them told to come back.
TEST_F(AnswersInFlightTest, SlowReadersOfTheInstrumentListShareOneText) {
  server::Timing t;
  t.room_wait = 0.5;
  server::testing::LiveServer srv(t);
  // The list tells the present second: held still, every reader is sent the same text.
  server::_set_payload_clock([] { return 1750000000.0; });
  const std::string want = body_of("/api/instruments");
  ASSERT_GT(want.size(), 4 * server::Handler::SEND_QUEUE);
  server::_set_answers_most(3 * want.size());
  const uint64_t before = server::answers_held();
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < 10; ++i) readers.push_back(std::make_unique<SlowReader>(srv.port(), "/api/instruments"));
  for (auto& r : readers) ASSERT_TRUE(r->answered());
  EXPECT_LT(server::answers_held(), before + 2 * want.size());
  int whole = 0;
  for (auto& r : readers) {
    const Reply got = server::testing::parse_reply(r->read_all());
    EXPECT_EQ(got.status, 200) << error_of(got);
    whole += got.body == want;
  }
  EXPECT_EQ(whole, 10);
  EXPECT_TRUE(comes([&] { return server::answers_held() == before; }));
}

// A journal saved again while the bound is held: its new text is not made while the asker waits
// for room, only once room is given back, and is then the journal as it stands.
TEST_F(AnswersInFlightTest, TheJournalsTextIsMadeOnlyOnceItsRoomIsHeld) {
  save_run("big", 6000);
  server::testing::LiveServer srv;
  const std::string first = body_of("/api/journal");  // the runs' rows are read and kept
  ASSERT_GT(first.size(), 1000000u);
  save_run("small", 1);
  server::_set_answers_most(8u << 20);
  server::Room crowd = server::Room::count(8u << 20);
  const int64_t before = live_heap;
  SlowReader asker(srv.port(), "/api/journal");
  ASSERT_TRUE(comes([] { return server::_answers_waiting() == 1; }));
  EXPECT_LT(live_heap - before, int64_t(first.size() / 4)) << "of a text of " << first.size();
  crowd.release();
  const Reply got = server::testing::parse_reply(asker.read_all());
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == sessionfiles::journal_text()) << got.body.size();
  EXPECT_GT(got.body.size(), first.size());
}

// Every session's answer past the journal cache's row bound and larger than the whole bound on
// answers: with nothing else held its room is given at once, so each saved run is read once for it,
// never gathered a second time after a wait that did not wait.
TEST_F(AnswersInFlightTest, AJournalLargerThanTheBoundReadsEachRunOnce) {
  for (const char* n : {"a", "b", "c"}) save_run(n, 2000);
  sessionfiles::_set_bounds({.journaled_rows = 4000});  // two runs' rows: the third empties the cache
  struct Bounds {
    ~Bounds() { sessionfiles::_set_bounds({}); }
  } put_back;
  server::_set_answers_most(1u << 20);
  std::mutex mu;
  std::map<std::string, int> opens;
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    if (op == platform::FsOp::Open && p.ends_with(".json")) {
      std::lock_guard g(mu);
      ++opens[p.substr(p.rfind('/') + 1)];
    }
    return 0;
  });
  const Reply got = get("/api/journal");
  platform::set_fault_hook({});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(opens, (std::map<std::string, int>{{"a.json", 1}, {"b.json", 1}, {"c.json", 1}}));
  const std::string want = sessionfiles::journal_text();
  ASSERT_GT(want.size(), server::answers_most()) << "the text is larger than the whole bound";
  EXPECT_TRUE(got.body == want) << got.body.size();
}

// What reading a body holds at its height, measured here, against what its cost says: never more,
// and not so much less that a body the page sends would be kept waiting for room it never uses;
// the same in every coding the reader takes, whose decoded text is what is parsed.
TEST_F(AnswersInFlightTest, ABodysCostHoldsWhatItsParseHolds) {
  auto repeat = [](std::string_view open, std::string_view one, size_t n, std::string_view close) {
    std::string out(open);
    for (size_t i = 0; i < n; ++i) (out += i ? "," : "") += one;
    return out += close;
  };
  std::string members = "{";
  for (int i = 0; i < 50000; ++i) members += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  members += "}";
  std::string run;
  {
    json::Array closed;
    for (int i = 0; i < 3000; ++i)
      closed.emplace_back(json::Object{
          {"ticket", i + 1}, {"symbol", "EURUSD"}, {"side", 1}, {"lots", 0.1}, {"open", 108000 + i % 97},
          {"openTime", 1700000000 + i * 60}, {"sl", 0}, {"tp", 0}, {"commission", 0.7}, {"swap", 0}, {"close", 108050},
          {"closeTime", 1700000600 + i * 60}, {"profit", double(i % 2001 - 1000) / 100}, {"gross", 5},
          {"reason", "manual"}, {"comment", "entr\u00e9e \"late\" \u0633\u0648\u062f"}, {"mae", 12}, {"mfe", 40},
          {"risk", 0}, {"run", "ab12cd34"}, {"note", std::string(120, 'n')}});
    run = json::dump_line(json::Value(json::Object{{"symbol", "EURUSD"}, {"account", json::Object{{"closed", closed}}}}));
  }
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"small numbers", repeat("{\"keys\": [", "0", 300000, "]}")},
      {"short texts", repeat("[", "\"ab\"", 200000, "]")},
      {"long texts", repeat("[", "\"" + std::string(40, 'x') + "\"", 50000, "]")},
      {"small objects", repeat("[", "{\"a\": 1, \"b\": [2]}", 50000, "]")},
      {"one object of many members", members},
      {"nested lists", repeat("[", "[[[0, 1]]]", 50000, "]")},
      {"a saved run", run},
      {"lists nested past the reader's depth", std::string(100000, '[')},
      {"whole numbers past 64 bits", repeat("[", "123456789012345678901234567890", 50000, "]")},
      // In UTF-16LE the character's low byte is a backslash, and its high byte an "A".
      {"numbers after a text ending in U+5C41", "[\"\u5C41\"" + repeat(",", "0", 300000, "]")},
      {"texts of CJK", repeat("[", "\"\u5C41\u4E2D\u6587\u5B57\u5C41\u4E2D\u6587\u5B57\"", 50000, "]")},
  };
  for (const Case& c : cases) {
    // Every form decodes to the same text, whose parse holds the same blocks: it is measured once,
    // with the text held, and each form's decoding is measured beside it.
    int64_t parsing = 0;
    {
      const std::string text = c.body;
      const int64_t before = live_heap;
      peak_heap = before;
      try {
        json::Value v = json::parse(text);
      } catch (const json::ParseError&) {
      }
      parsing = peak_heap - before;
    }
    for (const coded::Form& f : coded::forms()) {
      SCOPED_TRACE(std::string(c.name) + " in " + f.name);
      const std::string body = coded::coded(c.body, f);
      const uint64_t cost = server::body_cost(body);
      int64_t held = 0;
      {
        const int64_t before = live_heap;
        peak_heap = before;
        const std::string raw = body;  // the body as read, beside the text the reader parses
        const std::optional<std::string> text = server::body_text(raw);
        ASSERT_TRUE(text && *text == c.body);
        held = std::max<int64_t>(peak_heap - before, live_heap - before + parsing);
      }
      EXPECT_GE(int64_t(cost), held);
      EXPECT_LT(int64_t(cost), 3 * held) << cost << " for " << held;
    }
  }
}

// The largest body the page sends, a saved run at the body limit, fits the bound on bodies alone;
// a body as long made of small numbers would hold several times the bound, and is refused.
TEST_F(AnswersInFlightTest, ASavedRunAtTheBodyLimitFitsTheBoundOnBodies) {
  // Trades of few and short fields: the most values a run's text of that length can hold.
  auto trade = [](int k) {
    return json::Value(json::Object{{"ticket", k + 1}, {"symbol", "EURUSD"}, {"side", 1}, {"lots", 0.1},
                                    {"open", 108000 + k % 97}, {"openTime", 1700000000 + k * 60}, {"sl", 0},
                                    {"tp", 0}, {"close", 108050}, {"closeTime", 1700000600 + k * 60},
                                    {"profit", double(k % 2001 - 1000) / 100}, {"reason", "manual"}});
  };
  const size_t each = json::dump_line(trade(100000)).size() + 2;
  json::Array closed;
  for (int k = 0; size_t(k) < (server::Handler::MAX_BODY - 64) / each; ++k) closed.push_back(trade(k));
  const std::string text = json::dump_line(json::Value(json::Object{{"account", json::Object{{"closed", std::move(closed)}}}}));
  ASSERT_LE(text.size(), server::Handler::MAX_BODY);
  ASSERT_GT(text.size(), server::Handler::MAX_BODY - 65536);
  EXPECT_LT(server::body_cost(text), server::BODIES_MOST);
  std::string numbers = "{\"keys\": [0";
  while (numbers.size() < server::Handler::MAX_BODY - 2) numbers += ",0";
  EXPECT_GT(server::body_cost(numbers + "]}"), 2 * server::BODIES_MOST);
}
}  // namespace
}  // namespace pelorin::routes_test
