// The request reader, target, query and Origin readers, and the fuzz corpus replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../fuzz/http_parser_check.hpp"
#include "server/http_parser.hpp"

namespace pelorin::server::http {
namespace {

using namespace std::string_view_literals;

// The leading CRLF before the request line is skipped, yet p.consumed counts it together with the
// empty line that ends the head. That is why cutting the input at p.consumed leaves exactly
// "BODY"; a count taken from the request line on would be two bytes short.
TEST(RequestHead, ReadsAWholeHead) {
  RequestHead h;
  std::string_view in = "\r\nPOST /api/x?a=1 HTTP/1.0\r\nHost: localhost:8781\r\nX-Empty:\r\nx-pelorin-key: \t k \t\r\n\r\nBODY";
  Parsed p = parse_head(in, h);
  ASSERT_EQ(p.state, State::Done);
  EXPECT_EQ(in.substr(p.consumed), "BODY");
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/api/x?a=1");
  EXPECT_EQ(h.minor, 0);
  ASSERT_EQ(h.headers.size(), 3u);
  // Lookup by name ignores case, and blanks and tabs around a value are trimmed, so "\t k \t"
  // reads as "k". A header with nothing after the colon gives a pointer to an empty string, while
  // an absent one gives nullptr, so callers can tell the two apart.
  EXPECT_EQ(*h.header("X-PELORIN-KEY"), "k");
  EXPECT_EQ(*h.header("x-empty"), "");
  EXPECT_EQ(h.header("Missing"), nullptr);
}

TEST(RequestHead, WaitsForMoreUntilTheEmptyLine) {
  const std::string whole = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Tries every proper prefix, from the empty input up to the head that lacks just its final line
  // feed. Each must ask for more instead of being refused, because a socket may deliver the bytes
  // cut at any point.
  for (size_t n = 0; n < whole.size(); ++n) {
    RequestHead h;
    EXPECT_EQ(parse_head(std::string_view(whole).substr(0, n), h).state, State::Incomplete) << n;
  }
}

TEST(RequestHead, RefusesWhatABrowserWouldNotSend) {
  struct Case {
    std::string_view name, request;
    int status;
  };
  // "GET /" plus MAX_LINE letters already passes the limit before the version is reached. The long
  // strings are named variables because Case holds views, which need the text to outlive the loop
  // below.
  const std::string long_target = "GET /" + std::string(MAX_LINE, 'a') + " HTTP/1.1\r\n\r\n";
  const std::string long_header = "GET / HTTP/1.1\r\nA: " + std::string(MAX_LINE, 'a') + "\r\n\r\n";
  std::string many = "GET / HTTP/1.1\r\n";
  // The <= makes MAX_HEADERS + 1 lines, the smallest number that must be refused.
  for (size_t i = 0; i <= MAX_HEADERS; ++i) many += "A: b\r\n";
  many += "\r\n";
  const Case cases[] = {
      {"NUL in a header name", "GET / HTTP/1.1\r\na\0b: c\r\n\r\n"sv, 400},
      {"NUL in a value", "GET / HTTP/1.1\r\na: b\0c\r\n\r\n"sv, 400},
      {"a blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"sv, 400},
      {"obsolete folding", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n"sv, 400},
      {"no colon", "GET / HTTP/1.1\r\nA\r\n\r\n"sv, 400},
      {"a bare line feed", "GET / HTTP/1.1\nHost: a\n\n"sv, 400},
      {"a bare carriage return", "GET / HTTP/1.1\rHost: a\r\n\r\n"sv, 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\n\r\n"sv, 400},
      {"no version", "GET /\r\n\r\n"sv, 400},
      {"a blank in the target", "GET /a b HTTP/1.1\r\n\r\n"sv, 400},
      {"a raw byte above ASCII in the target", "GET /\xd8\xb3 HTTP/1.1\r\n\r\n"sv, 400},
      {"a bad method", "G(T / HTTP/1.1\r\n\r\n"sv, 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n"sv, 505},
      {"HTTP/0.9 form", "GET / HTTP/1\r\n\r\n"sv, 400},
      {"lower case http", "GET / http/1.1\r\n\r\n"sv, 400},
      {"a too long target", long_target, 414},
      {"a too long header", long_header, 431},
      {"too many headers", many, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead h;
    Parsed p = parse_head(c.request, h);
    EXPECT_EQ(p.state, State::Bad);
    EXPECT_EQ(p.status, c.status);
  }
}

TEST(RequestHead, AnEndlessLineIsRefusedBeforeItEnds) {
  RequestHead h;
  // This input has no line ending at all. Waiting for one would let a client make the buffer grow
  // without limit, so the length is judged on the unfinished line too.
  EXPECT_EQ(parse_head("GET /" + std::string(MAX_LINE + 10, 'a'), h).status, 414);
}

TEST(Target, FormsOfTheRequestTarget) {
  struct Case {
    std::string_view target;
    // Without a value the target must be refused; otherwise the pair holds the path and the query.
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"/a/b?c=d#e", std::pair<std::string, std::string>{"/a/b", "c=d"}},
      {"/", std::pair<std::string, std::string>{"/", ""}},
      {"//", std::pair<std::string, std::string>{"//", ""}},
      {"http://localhost:1/x?y", std::pair<std::string, std::string>{"/x", "y"}},
      {"http://[::1]:1/x", std::pair<std::string, std::string>{"/x", ""}},
      {"http://[::1/x", std::nullopt},
      {"http://::1]/x", std::nullopt},
      {"*", std::nullopt},
      {"x/y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = split_target(c.target);
    // Must be an ASSERT: once both sides agree on having a value, c.want can be dereferenced below
    // whenever t is set.
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (t) {
      EXPECT_EQ(t->path, c.want->first);
      EXPECT_EQ(t->query, c.want->second);
    }
  }
}

TEST(Target, PercentDecodingAndTheQuery) {
  // "%61" becomes "a", the plus stays a plus in a path, and "%2" stays as written because its
  // second hex digit is missing.
  EXPECT_EQ(percent_decode("/%61pi/a+b%2"), "/api/a+b%2");
  EXPECT_EQ(percent_decode("%D8%B3"), "\xD8\xB3");
  // Bytes that are not valid UTF-8 turn into U+FFFD, which is EF BF BD in UTF-8, so the result is
  // always valid text here.
  EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode("%e2%82"), "\xEF\xBF\xBD") << "a cut sequence is one replacement";
  // Of six parts three remain. The first "symbol" wins over the second, "k=" and "flag" are
  // dropped for want of a value, and "=v" is kept under an empty name. Unlike percent_decode, the
  // query reader turns a plus into a blank.
  auto q = parse_query("symbol=A&symbol=B&k=&flag&x=a+b%20c&=v");
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"symbol", "A"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"x", "a b c"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"", "v"}));
}

TEST(Origin, HostAndPort) {
  struct Case {
    std::string_view origin, host;
    std::optional<int> port;
    bool parses = true;
  };
  // A port that is empty, not a number or above 65535 is left out while the host is still
  // reported. Text without a scheme yields a result with an empty host; only the unclosed bracket
  // yields no result. Scheme and host are matched without regard to case, and the user name and
  // path are dropped.
  const Case cases[] = {
      {"http://localhost:8781", "localhost", 8781},
      {"HTTP://LOCALHOST:8781", "localhost", 8781},
      {"http://[::1]:8781", "::1", 8781},
      {"http://127.0.0.1", "127.0.0.1", std::nullopt},
      {"http://127.0.0.1:", "127.0.0.1", std::nullopt},
      {"http://127.0.0.1:99999", "127.0.0.1", std::nullopt},
      {"http://127.0.0.1:8x", "127.0.0.1", std::nullopt},
      {"http://u@localhost:1/p", "localhost", 1},
      {"localhost:8781", "", std::nullopt},
      {"http://[::1:8781", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto a = parse_origin(c.origin);
    ASSERT_EQ(a.has_value(), c.parses);
    if (!a) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(ContentLength, OnlyPlainDecimalDigits) {
  EXPECT_EQ(content_length(""), 0u);
  EXPECT_EQ(content_length(" 12 "), 12u);
  EXPECT_EQ(content_length("0012"), 12u);
  // A number too large for 64 bits sticks at UINT64_MAX instead of wrapping round to a small
  // length, so a comparison with a size limit still sees it as too big.
  EXPECT_EQ(content_length("99999999999999999999999999"), UINT64_MAX);
  for (std::string_view bad : {"+1", "-1", "1 2", "1.0", "0x1", "\xDB\xB1", "1e3"}) EXPECT_FALSE(content_length(bad)) << bad;
}

TEST(RequestHead, FaultsOfAWholeHeadThatRfc9112Refuses) {
  struct Case {
    const char* name;
    std::string_view head;
    const char* fault;  // nullptr: none
  };
  // These heads are all well formed for parse_head; head_fault then judges what the headers mean
  // together. Lengths are compared by value, so "2" and "02" agree. Host may be absent in HTTP/1.0
  // and may be empty, but brackets must enclose an IPv6 address. An @ counts as a user name only
  // before the path begins.
  const Case cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8781\r\n\r\n"sv, nullptr},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\nA: b\r\n\r\n"sv, "no Host line"},
      {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n"sv, nullptr},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n"sv, nullptr},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: localhost\r\nhost: evil.test\r\n\r\n"sv, "more than one Host line"},
      {"a name inside brackets", "GET / HTTP/1.1\r\nHost: [localhost]evil.test\r\n\r\n"sv,
       "a Host that is no host name"},
      {"brackets around a name", "GET / HTTP/1.1\r\nHost: [localhost]\r\n\r\n"sv, "a Host that is no host name"},
      {"an IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:8781\r\n\r\n"sv, nullptr},
      {"a user name in Host", "GET / HTTP/1.1\r\nHost: me@localhost\r\n\r\n"sv, "a Host that is no host name"},
      {"a port that is no number", "GET / HTTP/1.1\r\nHost: localhost:80x\r\n\r\n"sv, "a Host that is no host name"},
      {"equal lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\n"sv, nullptr},
      {"lengths that differ", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\ncontent-length: 40\r\n\r\n"sv,
       "two Content-Length lines that differ"},
      {"an Origin with a user name", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://evil@localhost:1\r\n\r\n"sv,
       "an Origin with a user name"},
      {"an @ in an Origin's path", "GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://localhost:1/@x\r\n\r\n"sv, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head;
    ASSERT_EQ(parse_head(c.head, head).state, State::Done);
    auto fault = head_fault(head);
    // value_or keeps a missing fault from being dereferenced: the row then fails with "none"
    // against the expected text.
    if (c.fault) EXPECT_EQ(fault.value_or("none"), c.fault);
    else EXPECT_FALSE(fault) << *fault;
  }
  EXPECT_EQ(target_host("/a?b"), std::nullopt);
  EXPECT_EQ(target_host("http://LocalHost:8781/a"), "localhost");
  EXPECT_EQ(target_host("http://[::1]:1/a"), "::1");
  // A target with a user name yields "@", which no host name can equal, so a comparison with a
  // permitted host fails.
  EXPECT_EQ(target_host("http://me@127.0.0.1/a"), "@");
  EXPECT_EQ(target_host("http://evil.test?x"), "evil.test");
}

TEST(FuzzCorpus, EveryRowStillHoldsTheInvariants) {
  const std::filesystem::path dir = std::filesystem::path(PELORIN_SOURCE_DIR) / "fuzz/corpus/http_parser";
  size_t rows = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(check_one_input(data)) << e.path();
    ++rows;
  }
  // Guards against an emptied corpus folder, with which the loop would check nothing and the test
  // would still pass.
  EXPECT_GE(rows, 10u);
}

}  // namespace
}  // namespace pelorin::server::http
