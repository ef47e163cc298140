// The network client against the fake server: answers, retries, limits, time-outs, TLS trust,
// streamed downloads with resume, probes, and archive members.
#include <cstring>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>

#include "core/json.hpp"
#include "platform/fs.hpp"
#include "test_net_fixture.hpp"

namespace pelorin::sources::net::testing {
namespace {

template <class F>
std::exception_ptr caught(F&& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The kinds along the chain of causes, outermost first ("Offline<-URLError<-ConnectionError").
std::string chain(std::exception_ptr p) {
  std::string out;
  while (p) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      auto* f = dynamic_cast<const core::Failure*>(&e);
      if (!out.empty()) out += "<-";
      out += f ? f->kind() : "std::exception";
      auto* n = dynamic_cast<const std::nested_exception*>(&e);
      p = n ? n->nested_ptr() : nullptr;
    } catch (...) {
      return out + "<-?";
    }
  }
  return out;
}

std::string text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "?";
  }
}

std::string refused_url() { return "http://127.0.0.1:" + std::to_string(fakes::free_port()) + "/x"; }

using NetFetch = NetTest;

TEST_F(NetFetch, AnswersTheWholeBodyOfA200) {
  EXPECT_EQ(fetch(url("/bytes/100000")), pattern(0, 100000));
  EXPECT_EQ(fetch(url("/bytes/0")), "");
  EXPECT_EQ(fetch(url("/unsized/5000")), pattern(0, 5000));
  EXPECT_EQ(fetch(tls_url("/bytes/3000")), pattern(0, 3000));
}

TEST_F(NetFetch, SendsTheBrowserUserAgentTheHeadersAndAPostBody) {
  auto got = json::parse(fetch(url("/echo"), {.headers = {{"X-Asked", "yes"}}, .data = std::string("a\0b", 3)}));
  EXPECT_EQ(got["method"].as_string(), "POST");
  EXPECT_EQ(got["body"].as_string(), std::string("a\0b", 3));
  EXPECT_EQ(got["headers"]["user-agent"].as_string(), USER_AGENT);
  EXPECT_EQ(got["headers"]["x-asked"].as_string(), "yes");
  EXPECT_EQ(json::parse(fetch(url("/echo")))["method"].as_string(), "GET");
}

TEST_F(NetFetch, FollowsRedirects) {
  EXPECT_EQ(fetch(url("/redirect?to=/bytes/10")), pattern(0, 10));
}

TEST_F(NetFetch, StatusAnswersThatAreNeverTriedAgain) {
  struct Case {
    int status;
    const char* kind;
  };
  for (auto c : {Case{404, "NotFound"}, Case{403, "Blocked"}, Case{451, "Blocked"}}) {
    SCOPED_TRACE(c.status);
    std::string k = key();
    std::string u = url("/flaky/" + k + "/99/" + std::to_string(c.status));
    auto e = caught([&] { fetch(u, {.attempts = 4}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(chain(e), c.kind);
    EXPECT_EQ(hits(k), 1);
    std::string want = c.status == 404 ? u
                                       : "HTTP " + std::to_string(c.status) + " from 127.0.0.1:" +
                                             std::to_string(plain_->port());
    EXPECT_EQ(text(e), want);
    EXPECT_FALSE(is_offline(e));
  }
}

TEST_F(NetFetch, AServerErrorIsTriedAgainWithPausesBetween) {
  std::string k = key();
  EXPECT_EQ(fetch(url("/flaky/" + k + "/1/500"), {.attempts = 3}), "ok");
  EXPECT_EQ(hits(k), 2);
  EXPECT_EQ(pauses_, std::vector<int>{2});
}

TEST_F(NetFetch, GivesUpNamingTheAddressAndTheLastFailureAsItsCause) {
  std::string k = key();
  std::string u = url("/flaky/" + k + "/99/500");
  auto e = caught([&] { fetch(u, {.attempts = 3}); });
  EXPECT_EQ(hits(k), 3);
  EXPECT_EQ(pauses_, (std::vector<int>{2, 3}));
  EXPECT_EQ(text(e), "giving up on " + u + ": HTTP Error 500: Internal Server Error");
  EXPECT_EQ(chain(e), "Failure<-HTTPError");
  EXPECT_FALSE(is_offline(e));
}

TEST_F(NetFetch, ABodyPastTheLimitIsTooLargeAtOnce) {
  EXPECT_EQ(fetch(url("/bytes/1000"), {.most = 1000}).size(), 1000u);
  for (std::string path : {"/bytes/1001", "/unsized/1001"}) {
    SCOPED_TRACE(path);
    auto e = caught([&] { fetch(url(path), {.attempts = 3, .most = 1000}); });
    EXPECT_EQ(chain(e), "TooLarge");
    EXPECT_EQ(text(e), "more than 1000 bytes");
    EXPECT_TRUE(pauses_.empty());
  }
}

TEST_F(NetFetch, ABodyCutShortIsTriedAgainThenGivenUp) {
  std::string k = key();
  EXPECT_EQ(fetch(url("/flaky/" + k + "/1/cut"), {.attempts = 2}), "ok");
  auto e = caught([&] { fetch(url("/short/1000/10"), {.attempts = 2}); });
  EXPECT_EQ(text(e), "giving up on " + url("/short/1000/10") + ": connection closed after 10 of 1000 bytes");
  EXPECT_EQ(pauses_, (std::vector<int>{2, 2}));
  EXPECT_FALSE(is_offline(e));
}

// Something answered before the reset: the source is there, so the failure is not "no connection".
TEST_F(NetFetch, AResetAfterTheAnswerBeganIsNotOffline) {
  auto e = caught([&] { fetch(url("/reset/100000/10"), {.attempts = 2}); });
  ASSERT_TRUE(e);
  EXPECT_FALSE(is_offline(e)) << text(e);
  EXPECT_EQ(chain(e), "Failure<-ConnectionError") << text(e);
}

TEST_F(NetFetch, NothingListeningIsOfflineWithNoAddressInItsText) {
  std::string u = refused_url();
  auto e = caught([&] { fetch(u, {.attempts = 2}); });
  EXPECT_EQ(text(e), "nothing out there answered");
  EXPECT_EQ(chain(e), "Offline<-URLError<-ConnectionError");
  EXPECT_TRUE(is_offline(e));
  EXPECT_EQ(pauses_, std::vector<int>{2});
}

TEST_F(NetFetch, AServerThatNeverAnswersTimesOut) {
  auto start = std::chrono::steady_clock::now();
  auto e = caught([&] { fetch(url("/hang"), {.timeout = 0.3, .attempts = 2}); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(chain(e), "Offline<-URLError<-TimeoutError");
  EXPECT_GE(took, std::chrono::milliseconds(550));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(NetFetch, TheTimeOutIsASilenceNotALimitOnTheWholeAnswer) {
  // Eight steps 0.1 s apart, well above the low-speed floor: the whole takes twice the time-out,
  // no silence reaches it.
  EXPECT_EQ(fetch(url("/trickle/1600/100/200"), {.timeout = 0.4, .attempts = 1}), pattern(0, 1600));
  // A silence longer than the time-out after the answer began: the source answered, so it is a
  // give-up failure naming it, not offline.
  auto e = caught([&] { fetch(url("/trickle/2/700"), {.timeout = 0.3, .attempts = 1}); });
  EXPECT_EQ(chain(e), "Failure<-TimeoutError");
  EXPECT_FALSE(is_offline(e));
}

TEST_F(NetFetch, AServerTheTrustContextDoesNotTrustIsAGiveUpFailure) {
  _trust_extra_ca("");  // the program's own roots only
  std::string u = tls_url("/bytes/10");
  auto e = caught([&] { fetch(u, {.attempts = 2}); });
  EXPECT_EQ(chain(e), "Failure<-URLError<-SSLError");
  EXPECT_EQ(text(e).rfind("giving up on " + u + ": ", 0), 0u) << text(e);
  EXPECT_FALSE(is_offline(e));
}

TEST_F(NetFetch, APortThatDoesNotSpeakTlsIsOffline) {
  std::string u = "https://127.0.0.1:" + std::to_string(plain_->port()) + "/bytes/10";
  auto e = caught([&] { fetch(u, {.attempts = 1}); });
  EXPECT_TRUE(is_offline(e)) << text(e) << " " << chain(e);
}

TEST_F(NetFetch, OnlyWebAddressesAreFetched) {
  for (std::string u : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x", "gopher://127.0.0.1:70/"}) {
    SCOPED_TRACE(u);
    EXPECT_THROW(fetch(u), core::Refusal);
    EXPECT_THROW(download(u, dir() + "/never"), core::Refusal);
  }
  EXPECT_FALSE(std::filesystem::exists(dir() + "/never"));
  EXPECT_THROW(fetch("http://[::1/x", {.attempts = 3}), core::Refusal);
  EXPECT_THROW(fetch(url("/echo"), {.headers = {{"X-A", "1\r\nX-B: 2"}}, .attempts = 3}), core::Failure);
  // Nor on a redirect.
  auto e = caught([&] { fetch(url("/redirect?to=file:///etc/passwd"), {.attempts = 3}); });
  EXPECT_EQ(chain(e), "Refusal");
  EXPECT_TRUE(pauses_.empty());
}

// What `call` ends with, waited for on a thread of its own. Today's fault was a call that never
// ends, so the wait has a bound: a call still running after it is a failure, not a hang.
// `meanwhile` runs on this thread once the call's has started.
template <class F>
std::exception_ptr ended(F call, const std::function<void()>& meanwhile = {}) {
  struct Shared {
    std::promise<std::exception_ptr> done;
  };
  auto shared = std::make_shared<Shared>();
  std::future<std::exception_ptr> f = shared->done.get_future();
  std::thread([shared, call] { shared->done.set_value(caught(call)); }).detach();
  if (meanwhile) meanwhile();
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end";
    return nullptr;
  }
  return f.get();
}

// A source that trickles (a byte every 50 ms, in the body or in the headers) keeps within every
// per-read time-out; the low-speed floor ends it, for each way of asking. Its status line came:
// something answered, so the failure is not offline.
TEST_F(NetFetch, ATricklingSourceEndsAtTheLowSpeedFloor) {
  struct Way {
    const char* name;
    std::function<void(const std::string&)> ask;
  };
  const Way ways[] = {
      {"fetch", [](const std::string& u) { fetch(u, {.timeout = 1, .attempts = 2}); }},
      {"download", [](const std::string& u) { download(u, dir() + "/trickled", {.timeout = 1, .attempts = 2}); }},
      {"request",
       [](const std::string& u) {
         Call c;
         c.url = u;
         c.deadline = 0;
         c.silence = 1;
         request(c);
       }},
  };
  for (const char* path : {"/trickle/100000/50", "/trickle-head/50"})
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(w.name) + " " + path);
      auto e = ended([&w, u = url(path)] { w.ask(u); });
      ASSERT_TRUE(e);
      EXPECT_FALSE(is_offline(e)) << chain(e);
      EXPECT_EQ(chain(e), std::string(w.name) == "request" ? "TimeoutError" : "Failure<-TimeoutError");
    }
  // The floor's window can be set apart from the read time-out.
  const Floor before = _set_floor({.bytes_per_second = LOW_SPEED_BYTES, .window = 0.3});
  const std::string u = url("/trickle/100000/50");
  auto e = ended([u] { fetch(u, {.attempts = 1}); });
  _set_floor(before);
  EXPECT_EQ(chain(e), "Failure<-TimeoutError");
  EXPECT_EQ(text(e), "giving up on " + u + ": timed out: under 300 bytes a second for 0.3 s");
  try {
    std::rethrow_exception(e);
  } catch (const std::nested_exception& n) {
    EXPECT_EQ(text(n.nested_ptr()), "timed out: under 300 bytes a second for 0.3 s");
  } catch (...) {
    ADD_FAILURE() << "no cause";
  }
}

// A transfer the floor ended is asked once more at most, whatever the caller's number of tries,
// by either way of asking; a server that sends nothing at all is still tried every time.
TEST_F(NetFetch, ATransferTheFloorEndedIsTriedOnceMoreAtMost) {
  const Floor before = _set_floor({.bytes_per_second = LOW_SPEED_BYTES, .window = 0.3});
  struct Way {
    const char* name;
    std::function<void(const std::string&)> ask;
  };
  const Way ways[] = {
      {"fetch", [](const std::string& u) { fetch(u, {.attempts = 6}); }},
      {"download", [](const std::string& u) { download(u, dir() + "/trickled", {.attempts = 6}); }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    pauses_.clear();
    const int had = hits("trickle");
    auto e = ended([&w, u = url("/trickle/100000/50")] { w.ask(u); });
    EXPECT_EQ(chain(e), "Failure<-TimeoutError");
    EXPECT_EQ(hits("trickle") - had, 2);
    EXPECT_EQ(pauses_, std::vector<int>{2});
  }
  _set_floor(before);
  pauses_.clear();
  auto e = caught([&] { fetch(url("/hang"), {.timeout = 0.2, .attempts = 3}); });
  EXPECT_EQ(chain(e), "Offline<-URLError<-TimeoutError");
  EXPECT_EQ(pauses_, (std::vector<int>{2, 3}));
}

// A cancel mark ends a request where it stands: a transfer under way, a server that never
// answers, the pause before another try. It is not tried again and is never offline.
TEST_F(NetFetch, ACancelMarkEndsTheRequestOfItsThreadWhereItStands) {
  struct Case {
    const char* name;
    std::string path;
    double pause;     // seconds before each later try
    std::string key;  // the fake's counter that shows the request has reached it
  };
  const std::string k = key();
  const Case cases[] = {{"a transfer under way", "/trickle/100000/50", 0, "trickle"},
                        {"a server that never answers", "/hang", 0, ""},
                        {"the pause before the next try", "/flaky/" + k + "/1000/500", 3600, k}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _set_backoff([p = c.pause](int) { return p; });
    const int before = c.key.empty() ? 0 : hits(c.key);
    auto mark = std::make_shared<std::atomic<bool>>(false);
    auto e = ended(
        [mark, u = url(c.path), d = dir()] {
          CancelOn on(*mark);
          download(u, d + "/cancelled", {.timeout = 600, .attempts = 6});
        },
        [&] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!c.key.empty() && hits(c.key) == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          *mark = true;
        });
    EXPECT_EQ(chain(e), "Cancelled");
    EXPECT_FALSE(is_offline(e));
    if (!c.key.empty()) {
      EXPECT_EQ(hits(c.key), before + 1) << "tried again";
    }
  }
  // The marks of a thread nest.
  std::atomic<bool> outer{false};
  {
    CancelOn on(outer);
    EXPECT_EQ(cancel_mark(), &outer);
    {
      CancelOn none(nullptr);
      EXPECT_EQ(cancel_mark(), nullptr);
    }
    EXPECT_EQ(cancel_mark(), &outer);
  }
  EXPECT_EQ(cancel_mark(), nullptr);
}

// An answer without end, in chunks: the body stops at the call's own limit, and what held it
// never passed that limit by more than a block; an answer of announced length takes exactly its
// length; one without, that ends in time, arrives whole.
TEST_F(NetFetch, AnEndlessChunkedAnswerStopsAtTheCallsOwnLimit) {
  constexpr std::uint64_t BLOCK = std::uint64_t(1) << 20;
  for (const std::uint64_t most : {std::uint64_t(8000000), std::uint64_t(40000000)}) {
    SCOPED_TRACE(most);
    _take_body_held_peak();
    auto e = caught([&] { fetch(url("/endless"), {.attempts = 3, .most = most}); });
    EXPECT_EQ(chain(e), "TooLarge");
    EXPECT_EQ(text(e), "more than " + std::to_string(most) + " bytes");
    EXPECT_LE(_take_body_held_peak(), most + BLOCK);
    Call c;
    c.url = url("/endless");
    c.most = most;
    EXPECT_THROW(request(c), TooLarge);
    EXPECT_LE(_take_body_held_peak(), most + BLOCK);
  }
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(fetch(url("/bytes/5000000")), pattern(0, 5000000));
  EXPECT_EQ(_take_body_held_peak(), 5000000u);
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(1048576), std::size_t(3500001)}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(fetch(url("/unsized/" + std::to_string(n))), pattern(0, n));
    EXPECT_LE(_take_body_held_peak(), n + BLOCK);
  }
}

// ---- the lower call -------------------------------------------------------------------------

using NetRequest = NetTest;

// The origin two addresses are compared by before a secret may follow a redirect.
TEST(NetOrigin, SchemeHostAndPortWithTheSchemesPortFilledIn) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://Sales.Example/v1/x?q=1", "https://sales.example:443"},
      {"https://sales.example:443/", "https://sales.example:443"},
      {"http://sales.example", "http://sales.example:80"},
      {"HTTP://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
      {"https://user:pw@sales.example/", "https://sales.example:443"},
      {"https://[::1]:9/", "https://[::1]:9"},
      {"https://sales.example.evil.test/", "https://sales.example.evil.test:443"},
      {"ftp://sales.example/", ""},
      {"file:///etc/passwd", ""},
      {"/v1/x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

// Where a redirect may take a request: anywhere on the web for a plain one, only its own origin
// over https for one carrying a body or a secret.
TEST_F(NetRequest, ABodyOrASecretFollowsARedirectOnlyWithinItsOwnOriginOverHttps) {
  const std::string tls_port = std::to_string(std::stoi(tls_url("").substr(tls_url("").rfind(':') + 1)));
  const std::string elsewhere = "https://localhost:" + tls_port;  // the same server under another origin
  struct Case {
    const char* name;
    bool from_tls;     // the first address is https (else http)
    std::string to;    // where the redirect points (the counter is added)
    int status;
    bool body, secret;
    bool followed;
  };
  const Case cases[] = {
      {"plain GET to another host over http", true, url(""), 302, false, false, true},
      {"plain GET from http to http", false, url(""), 301, false, false, true},
      {"POST to another host over http", true, url(""), 307, true, false, false},
      {"POST to another origin over https", true, elsewhere, 308, true, false, false},
      {"POST within its own origin over https", true, tls_url(""), 307, true, false, true},
      {"POST within its own origin over http", false, url(""), 307, true, false, false},
      {"POST turned into a GET by a 303 still keeps home", true, url(""), 303, true, false, false},
      {"session to another origin over https", true, elsewhere, 302, false, true, false},
      {"session within its own origin over https", true, tls_url(""), 302, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = key();
    Call call;
    call.url = (c.from_tls ? tls_url("") : url("")) + "/redirect?status=" + std::to_string(c.status) + "&to=" + c.to +
               "/count/" + k;
    if (c.body) call.body = "{\"password\": \"hunter2\"}";
    call.secret = c.secret;
    call.deadline = 10;
    if (c.followed) {
      EXPECT_EQ(request(call).status, 200);
    } else {
      EXPECT_THROW(request(call), RedirectRefused);
    }
    const std::string counter = (c.to.starts_with("http://") ? url("") : tls_url("")) + "/hits/" + k;
    EXPECT_EQ(fetch(counter, {.attempts = 1}), c.followed ? "1" : "0");
  }
  // fetch keeps the same rule for a body it posts, and does not try again.
  EXPECT_THROW(fetch(url("/redirect?status=307&to=" + tls_url("/echo")), {.data = std::string("x"), .attempts = 3}),
               core::Refusal);
  EXPECT_TRUE(pauses_.empty());
}

// What a followed redirect carries: a 307 keeps the method and body, a 303 asks with GET and no
// body, and a header meant for the first address alone stays behind.
TEST_F(NetRequest, AFollowedRedirectCarriesWhatItsStatusSays) {
  struct Case {
    int status;
    const char* method;  // what reached the target
    const char* body;
  };
  for (const Case& c : {Case{307, "POST", "sealed"}, Case{308, "POST", "sealed"}, Case{303, "GET", ""},
                        Case{302, "GET", ""}, Case{301, "GET", ""}}) {
    SCOPED_TRACE(c.status);
    Call call;
    call.url = tls_url("/redirect?status=" + std::to_string(c.status) + "&to=" + tls_url("/echo"));
    call.body = "sealed";
    call.headers = {{"Cookie", "cv_session=s"}, {"Content-Type", "text/plain"}, {"X-Keep", "1"}};
    call.first_only = {"cookie"};
    call.secret = true;
    Reply r = request(call);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.url, tls_url("/echo"));
    json::Value got = json::parse(r.body);
    EXPECT_EQ(got["method"].as_string(), c.method);
    EXPECT_EQ(got["body"].as_string(), c.body);
    EXPECT_EQ(got["headers"].get("cookie"), nullptr);
    EXPECT_EQ(got["headers"].get("x-keep")->as_string(), "1");
    EXPECT_EQ(got["headers"].get("content-type") != nullptr, std::string(c.body) != "");
  }
}

// A body read as it is sent arrives as the same bytes a held one would, after a 307 too (read
// again from its start); a source that ends early fails the request instead of sending less.
TEST_F(NetRequest, ABodyReadAsItIsSentArrivesWhole) {
  std::string bytes(300007, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(32 + (i * 7919) % 95);  // echoed as text
  auto source = [&](uint64_t size) {
    BodySource s;
    s.size = size;
    s.read = [&bytes](uint64_t at, char* out, size_t len) {
      const size_t n = std::min(len, bytes.size() - size_t(at));
      std::memcpy(out, bytes.data() + at, n);
      return n;
    };
    return s;
  };
  for (const std::string& to : {tls_url("/echo"), tls_url("/redirect?status=307&to=" + tls_url("/echo"))}) {
    SCOPED_TRACE(to);
    Call call;
    call.method = "PUT";
    call.url = to;
    call.body_from = source(bytes.size());
    Reply r = request(call);
    ASSERT_EQ(r.status, 200);
    json::Value got = json::parse(r.body);
    EXPECT_EQ(got["method"].as_string(), "PUT");
    EXPECT_TRUE(got["body"].as_string() == bytes);
  }
  Call short_call;
  short_call.method = "PUT";
  short_call.url = url("/echo");
  short_call.body_from = source(bytes.size() + 10);
  EXPECT_THROW(request(short_call), std::exception);
}

// One deadline covers every hop: two answers that each come in time do not, together.
TEST_F(NetRequest, OneDeadlineCoversEveryRedirect) {
  const std::string slow = url("/trickle/10/120");  // about 1.2 s
  Call call;
  call.deadline = 2;
  for (const std::string& alone : {slow, url("/redirect?wait=1200&to=" + url("/count/" + key())),
                                   url("/redirect?to=" + slow)}) {
    SCOPED_TRACE(alone);
    call.url = alone;
    EXPECT_EQ(request(call).status, 200);
  }
  call.url = url("/redirect?wait=1200&to=" + slow);
  auto e = caught([&] { request(call); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(is_offline(e));
}

// The proxy a request takes: the setting, or only the machine's own variables.
TEST_F(NetRequest, TheMachineRuleIgnoresTheSetting) {
  fakes::RecordingProxy setting(dir()), machine(dir());
  set_proxy(setting.address());
  setenv("http_proxy", ("http://" + machine.address()).c_str(), 1);
  for (const ProxyUse use : {ProxyUse::Setting, ProxyUse::Machine}) {
    Call call;
    call.url = url("/count/" + key());
    call.proxy = use;
    EXPECT_EQ(request(call).status, 200);
    EXPECT_EQ(setting.carried(call.url), use == ProxyUse::Setting);
    EXPECT_EQ(machine.carried(call.url), use == ProxyUse::Machine);
  }
}

// ---- download -------------------------------------------------------------------------------

using NetDownload = NetTest;

TEST_F(NetDownload, StreamsIntoTheFileBlockByBlockWithProgress) {
  std::string dest = dir() + "/plain.bin";
  std::ofstream(dest) << "old content that must go";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto n = download(url("/bytes/1000000"), dest,
                    {.on_progress = [&](std::uint64_t got, std::uint64_t total) { seen.emplace_back(got, total); },
                     .chunk = 262144});
  EXPECT_EQ(n, 1000000u);
  EXPECT_EQ(read_file(dest), pattern(0, 1000000));
  ASSERT_EQ(seen.size(), 4u);  // three whole blocks and the rest
  EXPECT_EQ(seen[0], (std::pair<std::uint64_t, std::uint64_t>{262144, 1000000}));
  EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>{1000000, 1000000}));
}

TEST_F(NetDownload, AnUnsizedBodyReportsTotalZero) {
  std::string dest = dir() + "/unsized.bin";
  std::uint64_t last_total = 99;
  EXPECT_EQ(download(url("/unsized/3000"), dest, {.on_progress = [&](auto, auto t) { last_total = t; }}), 3000u);
  EXPECT_EQ(last_total, 0u);
}

TEST_F(NetDownload, ResumeAnswered206AppendsAnd200Rewrites) {
  struct Case {
    const char* name;
    std::string path;
  };
  for (const auto& c : {Case{"206", "/bytes/5000"}, Case{"200", "/bytes/5000?norange=1"}}) {
    SCOPED_TRACE(c.name);
    std::string dest = dir() + "/resume-" + c.name;
    std::ofstream(dest, std::ios::binary) << pattern(0, 1200);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto n = download(url(c.path), dest,
                      {.on_progress = [&](auto g, auto t) { seen.emplace_back(g, t); }, .chunk = 1000, .resume = true});
    EXPECT_EQ(n, 5000u);
    EXPECT_EQ(read_file(dest), pattern(0, 5000));
    ASSERT_FALSE(seen.empty());
    // A continued part counts in both figures.
    EXPECT_EQ(seen.front().first, std::string(c.name) == "206" ? 2200u : 1000u);
    EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>{5000, 5000}));
  }
}

TEST_F(NetDownload, ACutIsTriedAgainAndWithResumeContinuesWhereItStopped) {
  std::string k = key();
  std::string dest = dir() + "/cut.bin";
  EXPECT_EQ(download(url("/cutonce/" + k + "/400000"), dest, {.chunk = 4096, .resume = true}), 400000u);
  EXPECT_EQ(read_file(dest), pattern(0, 400000));
  EXPECT_EQ(hits(k), 2);
  EXPECT_EQ(pauses_, std::vector<int>{2});
}

TEST_F(NetDownload, ABodyCutShortEveryTimeGivesUp) {
  std::string dest = dir() + "/short.bin";
  auto e = caught([&] { download(url("/short/1000/10"), dest, {.attempts = 3}); });
  EXPECT_EQ(text(e), "giving up on " + url("/short/1000/10") + ": connection closed after 10 of 1000 bytes");
  EXPECT_EQ(chain(e), "Failure<-Failure");
  EXPECT_EQ(pauses_, (std::vector<int>{2, 3}));
}

TEST_F(NetDownload, NothingIsWrittenPastTheLimit) {
  for (std::string path : {"/bytes/300000", "/unsized/300000"}) {
    SCOPED_TRACE(path);
    std::string dest = dir() + "/limit.bin";
    std::filesystem::remove(dest);
    auto e = caught([&] { download(url(path), dest, {.attempts = 3, .chunk = 65536, .most = 200000}); });
    EXPECT_EQ(chain(e), "TooLarge");
    EXPECT_EQ(text(e), "more than 200000 bytes");
    EXPECT_LE(std::filesystem::exists(dest) ? std::filesystem::file_size(dest) : 0, 200000u);
    EXPECT_TRUE(pauses_.empty());
  }
  EXPECT_EQ(download(url("/bytes/200000"), dir() + "/limit.bin", {.most = 200000}), 200000u);
}

TEST_F(NetDownload, StatusAnswers) {
  std::string dest = dir() + "/status.bin";
  EXPECT_THROW(download(url("/status/404"), dest, {.attempts = 3}), NotFound);
  EXPECT_THROW(download(url("/status/403"), dest, {.attempts = 3}), Blocked);
  EXPECT_THROW(download(url("/status/451"), dest, {.attempts = 3}), Blocked);
  EXPECT_TRUE(pauses_.empty());
  // 416 is an error answer like any other: tried again.
  auto e = caught([&] { download(url("/status/416"), dest, {.attempts = 2}); });
  EXPECT_EQ(chain(e), "Failure<-HTTPError");
  EXPECT_EQ(pauses_, std::vector<int>{2});
  EXPECT_THROW(download(refused_url(), dest, {.attempts = 1}), Offline);
}

TEST_F(NetDownload, AFileThatCannotBeWrittenIsADiskFailureAtOnce) {
  std::string file = dir() + "/a-file";
  std::ofstream(file) << "x";
  EXPECT_THROW(download(url("/bytes/10"), file + "/dest", {.attempts = 3}), core::OsError);
  EXPECT_TRUE(pauses_.empty());
}

// Each file step of the sink can fail. The failure is the disk's, raised at once with its errno
// (trying the network again would not help), and what arrived before it stays in the file.
TEST_F(NetDownload, EachFailingFileStepOfTheSinkIsADiskFailureAtOnce) {
  struct Case {
    const char* name;
    platform::FsOp op;
    int fail_from;  // the first call of that step that fails (1 = every call)
    int err;
    std::uint64_t left_in_file;
  };
  const Case cases[] = {
      {"the file cannot be opened", platform::FsOp::Open, 1, EACCES, 0},
      {"the file cannot be cut to its start", platform::FsOp::Write, 1, EIO, 0},
      {"the disk fills at the first block", platform::FsOp::Write, 2, ENOSPC, 0},
      {"the disk fills after a block", platform::FsOp::Write, 3, ENOSPC, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_.clear();
    const std::string dest = dir() + "/sink.bin";
    std::filesystem::remove(dest);
    int calls = 0;
    platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
      if (op != c.op || p != dest) return 0;
      return ++calls >= c.fail_from ? c.err : 0;
    });
    try {
      download(url("/bytes/20000"), dest, {.attempts = 3, .chunk = 4096});
      ADD_FAILURE() << "no failure";
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.err(), c.err);
    }
    platform::set_fault_hook(nullptr);
    EXPECT_TRUE(pauses_.empty()) << "not tried again";
    std::uint64_t left = std::filesystem::exists(dest) ? std::filesystem::file_size(dest) : 0;
    EXPECT_EQ(left, c.left_in_file);
    if (left) {
      EXPECT_EQ(read_file(dest), pattern(0, left));
    }
  }
  // A file that cannot be measured is not continued: it is fetched whole.
  const std::string dest = dir() + "/sink.bin";
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Stat && p == dest ? EIO : 0;
  });
  EXPECT_EQ(download(url("/bytes/20000"), dest, {.chunk = 4096, .resume = true}), 20000u);
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(read_file(dest), pattern(0, 20000));
}

TEST_F(NetFetch, ManyThreadsAtOnce) {
  constexpr int threads = 12, each = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      for (int j = 0; j < each; ++j) {
        try {
          std::size_t n = 1000 + 997 * static_cast<std::size_t>(i * each + j);
          std::string u = (j % 2 ? tls_url("/bytes/") : url("/bytes/")) + std::to_string(n);
          if (fetch(u, {.attempts = 1}) == pattern(0, n)) ++good;
        } catch (...) {
        }
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(good.load(), threads * each);
}

TEST_F(NetFetch, APostLargerThanAKilobyteGoesStraightThrough) {
  std::string body(100000, 'p');
  auto got = json::parse(fetch(url("/echo"), {.data = body, .timeout = 0.5, .attempts = 1}));
  EXPECT_EQ(got["body"].as_string(), body);
  EXPECT_EQ(got["headers"].get("expect"), nullptr);
}

// ---- probe ----------------------------------------------------------------------------------

using NetProbe = NetTest;

TEST_F(NetProbe, ReportsWithoutThrowing) {
  struct Case {
    std::string url;
    std::string json;  // with ms taken out
  };
  const Case cases[] = {
      {url("/bytes/100"), R"({"ok": true, "status": 200})"},
      {url("/status/403"), R"({"ok": false, "status": 403, "blocked": true, "detail": "refused, most likely on location"})"},
      {url("/status/451"), R"({"ok": false, "status": 451, "blocked": true, "detail": "refused, most likely on location"})"},
      {url("/status/500"), R"({"ok": false, "status": 500, "blocked": false, "detail": "HTTP 500"})"},
      {refused_url(), R"({"ok": false, "status": null, "detail": "the connection was refused or cut"})"},
      {url("/hang"), R"({"ok": false, "status": null, "detail": "no answer in time"})"},
      {"ftp://127.0.0.1/x", R"({"ok": false, "status": null, "detail": "Only http and https addresses can be fetched."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ProbeReport r = probe(c.url, 0.3);
    json::Value v = r.to_json();
    EXPECT_GE(v["ms"].as_int(), 0);
    v.as_object().erase("ms");
    EXPECT_EQ(json::dump_line(v), c.json);
  }
}

TEST_F(NetProbe, ReadsOnlyTheStartOfALongAnswerAndKeepsFieldOrder) {
  ProbeReport r = probe(url("/bytes/1000000000"), 2);
  EXPECT_TRUE(r.ok);
  EXPECT_LT(r.ms, 2000);
  std::string keys;
  json::Value v = probe(url("/status/404"), 2).to_json();
  for (auto& [k, member] : v.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "ok,status,blocked,ms,detail,");
}

// ---- is_offline -----------------------------------------------------------------------------

TEST(NetIsOffline, WalksTheCausesAndStopsAtAStatusAnswer) {
  auto nested = [](auto outer, auto inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(outer);
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  EXPECT_TRUE(is_offline(std::make_exception_ptr(ReachFailure(Reach::NoName, "x"))));
  EXPECT_TRUE(is_offline(std::make_exception_ptr(ReachFailure(Reach::TlsClosed, "x"))));
  EXPECT_TRUE(is_offline(std::make_exception_ptr(ReachFailure(Reach::Protocol, "x"))));
  EXPECT_FALSE(is_offline(std::make_exception_ptr(ReachFailure(Reach::Tls, "certificate verify failed"))));
  EXPECT_TRUE(is_offline(nested(core::Failure("a"), OpenFailure("b"))) == false);
  EXPECT_TRUE(is_offline(nested(core::Failure("a"), ReachFailure(Reach::TimedOut, "t"))));
  EXPECT_FALSE(is_offline(nested(HttpError(500, "x", ""), ReachFailure(Reach::TimedOut, "t"))));
  EXPECT_FALSE(is_offline(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(is_offline(std::make_exception_ptr(42)));
  EXPECT_FALSE(is_offline(std::exception_ptr()));
}

// ---- unzip_one ------------------------------------------------------------------------------

class NetUnzip : public NetTest {
 protected:
  // An archive with member "a.csv" (stored) of `body`; returns its bytes.
  std::string archive(const std::string& body) {
    std::string path = dir() + "/a.zip";
    std::filesystem::remove(path);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_source_t* s = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_int64_t i = zip_file_add(z, "a.csv", s, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    zip_close(z);
    return read_file(path);
  }
  zip_t* open(std::string& bytes) {
    zip_error_t e;
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &e);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &e);
    if (!z) zip_source_free(src);
    return z;
  }
};

TEST_F(NetUnzip, ReadsAMember) {
  std::string bytes = archive("1,2,3\n");
  zip_t* z = open(bytes);
  ASSERT_TRUE(z);
  EXPECT_EQ(unzip_one(z, "a.csv", "EURUSD 2020"), "1,2,3\n");
  EXPECT_THROW(unzip_one(z, "b.csv", "EURUSD 2020"), core::Failure);
  zip_discard(z);
}

TEST_F(NetUnzip, AMemberRecordedPastTheLimitIsAWrongAnswer) {
  std::string bytes = archive("0123456789");
  // Say the member opens to UNZIP_MOST + 1 bytes, in the central directory (signature
  // 0x02014b50, uncompressed size at offset 24) where the reader takes the size from.
  auto cd = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  std::uint32_t big = static_cast<std::uint32_t>(UNZIP_MOST + 1);
  for (int b = 0; b < 4; ++b) bytes[cd + 24 + b] = static_cast<char>((big >> (8 * b)) & 0xff);
  zip_t* z = open(bytes);
  ASSERT_TRUE(z);
  auto e = caught([&] { unzip_one(z, "a.csv", "EURUSD 2020"); });
  EXPECT_EQ(chain(e), "WrongAnswer");
  EXPECT_EQ(text(e), "EURUSD 2020: the archive opens to more than 268435456 bytes");
  zip_discard(z);
}

}  // namespace
}  // namespace pelorin::sources::net::testing
