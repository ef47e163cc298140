/*
 * Tests the signed server list from its bytes to its use. A list is a JSON body signed over its
 * sorted, compact form and packed into one blob; parse checks such a blob and gives the body back
 * or throws. refresh fetches m.bin from the compiled-in servers in turn, takes the first list that
 * verifies and is not older than the held one, and stores it as servers.json in the profile, where
 * cached reads it. The fixture replaces the publisher keys, the clock and the compiled-in servers,
 * so results depend neither on the real time nor on real servers.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "fakes/mirror_fake.hpp"
#include "published/endpoints.hpp"
#include "published/endpoints_internal.hpp"
#include "published_fixture.hpp"
#include "settings/paths_internal.hpp"

using namespace pelorin;
using namespace pelorin::testing_published;

namespace {

// Runs a Python snippet with input on its stdin and returns what it prints. The snippet sits
// between single quotes in a shell command, so it must contain none itself, while the input
// travels through a file and needs no quoting. The process id in the file name keeps test programs
// running side by side apart.
std::string python(const std::string& code, const std::string& input) {
  const std::string in = "/tmp/pelorin-py-in-" + std::to_string(getpid());
  sandbox::spit(in, input);
  const std::string cmd = "python3 -c '" + code + "' < " + in;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  std::remove(in.c_str());
  return out;
}

class ServerList : public PublishedWorld {
 protected:
  Signer main_ = Signer::from_number(11), spare_ = Signer::from_number(12), other_ = Signer::from_number(13);
  double clock_ = 1800000000;

  void SetUp() override {
    PublishedWorld::SetUp();
    ed25519::_set_keys(main_.pub_hex(), spare_.pub_hex(), "");
    // The clock is read through this at each call, so a test may change clock_ midway. The
    // function must be taken out in TearDown, before the fixture it points to is gone.
    endpoints::_set_clock([this] { return clock_; });
    // Starts with no compiled-in servers; a test that refreshes has to name its own.
    paths::_set_baked({}, "");
  }
  void TearDown() override {
    endpoints::_set_clock(nullptr);
    paths::_reset_baked();
    PublishedWorld::TearDown();
  }
  // Signs exactly the bytes of _sorted_compact; a signature over any other spelling of the same
  // JSON would not verify.
  std::string blob(const json::Value& body, const Signer& by) {
    return endpoints::build(body, by.sign(endpoints::_sorted_compact(body)));
  }
  json::Object list(int issued, const std::string& url = "https://a.example/files") {
    return json::Object{{"servers", json::Array{json::Object{{"id", "a"}, {"name", "A"}, {"url", url}}}},
                        {"issued", issued}};
  }
  // Turns the outcome of parse into text. The "other: " prefix keeps an exception of another type
  // from passing for a refusal with the same wording.
  std::string refused(const std::string& b) {
    try {
      endpoints::parse(b);
    } catch (const core::Refusal& r) {
      return r.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "accepted";
  }
};

}  // namespace

TEST_F(ServerList, SignedBodyIsPythonsSortedCompactJson) {
  const json::Value body = json::parse(R"({"servers":[{"url":"https://x","id":"b","name":"Ünï"}],"issued":3,"a":{"z":1,"b":[2.5,null,true]}})");
  EXPECT_EQ(endpoints::_sorted_compact(body),
            python("import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), sort_keys=True, separators=(\",\",\":\")))",
                   json::dump_compact(body)));
}

TEST_F(ServerList, BuildThenParseGivesBackTheBody) {
  json::Object body = list(5);
  body.set("extra", json::Object{{"k", "v"}});
  const json::Object got = endpoints::parse(blob(body, main_) + "trailing bytes are ignored");
  EXPECT_EQ(json::Value(got), json::Value(body));
}

TEST_F(ServerList, ParseRefusals) {
  const std::string good = blob(list(1), main_);
  std::string altered = good;
  altered[10] = char(altered[10] ^ 1);
  std::string long_length = good;
  // The length starts right after the four bytes of magic; 0x7f here claims more bytes than the
  // blob has.
  long_length[4] = char(0x7f);
  // The rows from "servers empty" on are signed with the main key, so they pass the signature
  // check and are refused for their content. A body that is no object at all ends in an ordinary
  // exception and not in a Refusal.
  struct Case {
    const char* name;
    std::string blob;
    std::string said;
  } cases[] = {
      {"five bytes", good.substr(0, 5), "that is not a server list"},
      {"other magic", "CVM2" + good.substr(4), "that is not a server list"},
      {"length past the body", long_length, "that server list is incomplete"},
      {"signature of 63 bytes", good.substr(0, good.size() - 1), "that server list is incomplete"},
      {"body altered after signing", altered, "that server list was not published by us"},
      {"signed by someone else", blob(list(1), other_), "that server list was not published by us"},
      {"servers empty", blob(json::parse(R"({"servers":[]})"), main_), "that server list is empty"},
      {"servers missing", blob(json::parse(R"({"issued":1})"), main_), "that server list is empty"},
      {"servers an object", blob(json::parse(R"({"servers":{}})"), main_), "that server list is empty"},
      {"empty id", blob(json::parse(R"({"servers":[{"id":"","url":"https://x"}]})"), main_),
       "that server list has a malformed entry"},
      {"entry not an object", blob(json::parse(R"({"servers":[1]})"), main_), "that server list has a malformed entry"},
      {"ftp url", blob(json::parse(R"({"servers":[{"id":"a","url":"ftp://x"}]})"), main_),
       "that server list names something that is not a URL"},
      {"capital scheme", blob(json::parse(R"({"servers":[{"id":"a","url":"HTTP://x"}]})"), main_),
       "that server list names something that is not a URL"},
      {"not an object", blob(json::parse("[1]"), main_), "other: the server list's body is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(c.blob), c.said);
  }
  // The issued stamp orders lists for good, so only a whole number of seconds an int64 holds passes.
  const std::string servers = R"("servers":[{"id":"a","url":"https://x"}])";
  // 7.0 passes because it is whole, and null counts as no stamp. 9223372036854775807 is the
  // largest int64, so one more is refused, as are fractions, booleans, strings and arrays.
  const struct {
    const char* issued;
    bool accepted;
  } stamps[] = {
      {"7", true},         {"7.0", true},     {"-3", true},     {"null", true},  {"9223372036854775807", true},
      {"1e300", false},    {"-1e300", false}, {"1.5", false},   {"true", false}, {"\"5\"", false},
      {"[5]", false},      {"9223372036854775808", false},      {"1e19", false},
  };
  for (const auto& st : stamps) {
    SCOPED_TRACE(st.issued);
    EXPECT_EQ(refused(blob(json::parse("{" + servers + ",\"issued\":" + st.issued + "}"), main_)),
              st.accepted ? "accepted" : "that server list's issued time is not a whole number of seconds");
  }
  EXPECT_EQ(refused(blob(json::parse("{" + servers + "}"), main_)), "accepted");
  // Uses the blob that is otherwise good. An empty main key stops the check with a message of its
  // own, even though a spare key is set.
  ed25519::_set_keys("", spare_.pub_hex(), "");
  EXPECT_EQ(refused(good), "this build has no publisher key and cannot check the list");
}

TEST_F(ServerList, HeldListReading) {
  EXPECT_FALSE(endpoints::cached());
  // An array, an object without servers and text that is no JSON all read as no held list, not as
  // an error.
  for (const char* text : {"[1]", "{\"issued\": 1}", "not json"}) {
    sandbox::spit(profile + "/servers.json", text);
    EXPECT_FALSE(endpoints::cached()) << text;
  }
  // The held file carries no signature and its entry has no url, yet it is returned with its
  // unknown member; the strict checks belong to parse.
  sandbox::spit(profile + "/servers.json", R"({"servers": [{"id": "x"}], "more": 1})");
  ASSERT_TRUE(endpoints::cached());
  EXPECT_TRUE(endpoints::cached()->contains("more"));
}

TEST_F(ServerList, RefreshAsksTheCompiledInServersInTurnAndStoresWithFetchedLast) {
  fakes::MirrorFake first(top + "/first"), second(top + "/second");
  // The first server answers 500, so the list can only come from the second one. That one's base
  // is given with an extra slash at the end, which must not spoil the address.
  first.script(R"({"m.bin": ["500"]})");
  json::Object body = list(4);
  body.set("note", "kept");
  second.put("m.bin", blob(body, main_));
  paths::_set_baked({{"world", "International", first.base()}, {"ir", "Iran server", second.base() + "/"}}, "");
  auto got = endpoints::refresh();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("note")->as_string(), "kept");
  const std::string stored = sandbox::slurp(profile + "/servers.json");
  const json::Object held = json::parse(stored).as_object();
  EXPECT_EQ((held.end() - 1)->first, "fetched");
  EXPECT_EQ((held.end() - 1)->second.as_int(), int64_t(clock_));
  // The mirrors now know the listed server, between a hand-typed one and the compiled-in ones.
  const auto known = paths::mirrors();
  // One server from the list and the two compiled in make three, with the listed one in front.
  ASSERT_EQ(known.size(), 3u);
  EXPECT_EQ(known[0].id, "a");
}

TEST_F(ServerList, HeldListAgeDecidesWhetherToAsk) {
  fakes::MirrorFake m(top + "/m");
  m.put("m.bin", blob(list(9, "https://new.example"), main_));
  paths::_set_baked({{"world", "", m.base()}}, "");
  // The held list counts as fresh for less than 86400 s, one day. A fetch time slightly in the
  // future is tolerated, but one over a day ahead means the clock was once far off, and trusting
  // it would put off the next request for as long.
  struct Case {
    const char* name;
    double fetched_ago;
    bool asks;
  } cases[] = {
      {"86399 s old", 86399, false},
      {"86400 s old", 86400, true},
      {"a little ahead of the clock", -3600, false},
      {"more than a day ahead of the clock", -86401, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Issued 1 is below the server's 9, so whenever the server is asked its list wins, and the url
    // shows whether it was.
    json::Object held = list(1, "https://old.example");
    held.set("fetched", int64_t(clock_ - c.fetched_ago));
    endpoints::_remember(held);
    auto got = endpoints::refresh();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->find("servers")->as_array()[0].get("url")->as_string(),
              c.asks ? "https://new.example" : "https://old.example");
  }
}

TEST_F(ServerList, OlderIssuedIsIgnoredAndEqualIsStored) {
  fakes::MirrorFake a(top + "/a"), b(top + "/b");
  a.put("m.bin", blob(list(2, "https://older.example"), main_));
  b.put("m.bin", blob(list(5, "https://equal.example"), main_));
  paths::_set_baked({{"world", "", a.base()}, {"ir", "", b.base()}}, "");
  json::Object held = list(5, "https://held.example");
  // A fetch time of 0 is far more than a day old, which makes refresh ask.
  held.set("fetched", 0);
  endpoints::_remember(held);
  auto got = endpoints::refresh();
  // Server a offers 2 against the held 5 and is passed over; b offers 5, which is enough, and its
  // list gets the current fetch time.
  EXPECT_EQ(got->find("servers")->as_array()[0].get("url")->as_string(), "https://equal.example");
  EXPECT_EQ(got->find("fetched")->as_int(), int64_t(clock_));
}

TEST_F(ServerList, AnUnboundedIssuedNeitherGetsInNorHoldsLaterListsOff) {
  fakes::MirrorFake a(top + "/a"), b(top + "/b");
  json::Object huge = list(1, "https://huge.example");
  // The signature on this list is good; the stamp alone gets it refused, and refresh goes on to
  // the next server.
  huge.set("issued", 1e300);
  a.put("m.bin", blob(huge, main_));
  b.put("m.bin", blob(list(3, "https://next.example"), main_));
  paths::_set_baked({{"world", "", a.base()}, {"ir", "", b.base()}}, "");
  auto got = endpoints::refresh(true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("servers")->as_array()[0].get("url")->as_string(), "https://next.example");
  // One an older copy stored with such a stamp is replaced by the next list that verifies.
  huge.set("fetched", 0);
  // _remember stores the list without parse's checks, so the huge stamp does get into the held
  // file. It must not be compared as a number, or issued 3 could not replace it.
  endpoints::_remember(huge);
  paths::_set_baked({{"ir", "", b.base()}}, "");
  got = endpoints::refresh();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("servers")->as_array()[0].get("url")->as_string(), "https://next.example");
}

TEST_F(ServerList, EveryServerFailingKeepsTheHeldListUntouched) {
  fakes::MirrorFake a(top + "/a");
  a.put("m.bin", blob(list(9), other_));  // not the publisher's
  paths::_set_baked({{"world", "", a.base()}}, "");
  // With nothing held there is nothing to fall back on: the result is empty and no file is
  // created.
  EXPECT_FALSE(endpoints::refresh(true));
  EXPECT_FALSE(sandbox::exists(profile + "/servers.json"));
  json::Object held = list(1);
  held.set("fetched", 0);
  endpoints::_remember(held);
  const std::string before = sandbox::slurp(profile + "/servers.json");
  EXPECT_EQ(json::Value(*endpoints::refresh(true)), json::Value(held));
  // The file stays the same to the byte, its fetch time of 0 included, so a failed attempt does
  // not make the held list look fresh.
  EXPECT_EQ(sandbox::slurp(profile + "/servers.json"), before);
}

TEST_F(ServerList, RememberSwallowsAnUnwritableProfile) {
  platform::set_fault_hook([](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Open && p.find("servers.json") != std::string::npos ? EIO : 0;
  });
  // Passes only if the failed open raises nothing here; the list is then simply not held.
  endpoints::_remember(list(1));
  platform::set_fault_hook(nullptr);
  EXPECT_FALSE(endpoints::cached());
}
