// The upload to S3-compatible storage: Signature Version 4 against AWS's published examples and
// botocore's signer, the requests as a server receives them, and whole folders against moto's S3
// server with signature checks on (read back with boto3).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "fakes/http_fake.hpp"
#include "publisher/upload.hpp"
#include "sources/net.hpp"

using namespace pelorin;
using upload::Headers;

namespace {

// 2013-05-24T00:00:00Z, the moment of AWS's S3 examples.
constexpr int64_t MAY_24_2013 = 1369353600;

std::string hex(const std::string& raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) out += d[c >> 4], out += d[c & 15];
  return out;
}

std::string value_of(const Headers& h, const std::string& name) {
  for (const auto& [n, v] : h)
    if (n == name) return v;
  return "<absent>";
}

std::string signature_of(const Headers& h) {
  const std::string a = value_of(h, "Authorization");
  const auto at = a.find("Signature=");
  return at == std::string::npos ? "" : a.substr(at + 10);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// python3 with `code`; its standard output.
std::string python(const std::string& dir, const std::string& code) {
  spit(dir + "/snippet.py", code);
  const std::string cmd = "python3 " + dir + "/snippet.py 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelorin-upload-XXXXXX";
    top = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(top); }
  std::string top;
};

// moto's S3 server, signatures checked from its fifth request on.
class Moto {
 public:
  explicit Moto(const std::string& bucket)
      : child_(fakes::dies_with_us({"python3", std::string(PELORIN_SOURCE_DIR) + "/tests/fakes/s3_moto.py", bucket}),
               true) {
    std::istringstream l(child_.line());
    std::string word;
    l >> word >> port >> word >> key >> word >> secret;
    if (key.empty()) throw std::runtime_error("moto did not start");
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;
  std::string key, secret;

 private:
  fakes::Child child_;
};

}  // namespace

// ---- signing ----------------------------------------------------------------------------------

TEST(Signing, AwsDocumentedSigningKey) {
  // AWS General Reference, "Examples of how to derive a signing key for Signature Version 4".
  EXPECT_EQ(hex(upload::signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  EXPECT_EQ(upload::_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(upload::_hmac("k", "m").size(), 32u);
}

TEST(Signing, AwsDocumentedS3Requests) {
  // Amazon S3 API Reference, "Signature Calculations for the Authorization Header: Transferring
  // Payload in a Single Chunk", its examples with the documented key pair.
  const std::string key = "AKIAIOSFODNN7EXAMPLE", secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string empty = upload::_sha256("");
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    Headers headers;
    std::string payload;
    const char* signature;
    bool differs;  // the example relies on a rule this signer leaves out on purpose
  } cases[] = {
      {"GET Object", "GET", "https://examplebucket.s3.amazonaws.com/test.txt",
       {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty}}, empty,
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41", false},
      {"PUT Object", "PUT", "https://examplebucket.s3.amazonaws.com/test$file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", upload::_sha256("Welcome to Amazon S3.")}},
       upload::_sha256("Welcome to Amazon S3."), "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd",
       false},
      {"GET Bucket list objects", "GET", "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       {{"x-amz-content-sha256", empty}}, empty,
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7", false},
      // A sub-resource without a value ("lifecycle=" in AWS's canonical query) is dropped here.
      {"GET Bucket lifecycle", "GET", "https://examplebucket.s3.amazonaws.com/?lifecycle",
       {{"x-amz-content-sha256", empty}}, empty,
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers h = upload::sign(c.method, c.url, key, secret, "us-east-1", c.payload, MAY_24_2013, c.headers);
    EXPECT_EQ(signature_of(h) == c.signature, !c.differs) << signature_of(h);
  }
}

TEST(Signing, TheRulesOfThisSigner) {
  const std::string h = upload::_sha256("x");
  auto sign = [&](const std::string& url, const Headers& headers) {
    return upload::sign("PUT", url, "KEY", "SECRET", "auto", h, MAY_24_2013, headers);
  };
  const Headers four = {{"content-type", "application/json"}, {"x-amz-content-sha256", h}};
  const Headers a = sign("https://s3.example.com/bucket/index.json", four);
  EXPECT_NE(value_of(a, "Authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date,"),
            std::string::npos);
  EXPECT_TRUE(value_of(a, "Authorization").starts_with("AWS4-HMAC-SHA256 Credential=KEY/20130524/auto/s3/aws4_request, "));
  EXPECT_EQ(value_of(a, "host"), "s3.example.com");
  EXPECT_EQ(value_of(a, "x-amz-date"), "20130524T000000Z");

  // A port is part of host; no path signs "/"; absent and empty headers are the same.
  EXPECT_EQ(value_of(sign("http://127.0.0.1:9000/b/x", four), "host"), "127.0.0.1:9000");
  EXPECT_EQ(signature_of(sign("https://s3.example.com", {})), signature_of(sign("https://s3.example.com/", {})));
  const Headers bare = upload::sign("GET", "https://s3.example.com/", "K", "S", "auto", h, MAY_24_2013);
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[0].first, "host");
  EXPECT_EQ(bare[1].first, "x-amz-date");
  EXPECT_EQ(bare[2].first, "Authorization");
  EXPECT_EQ(bare, upload::sign("GET", "https://s3.example.com/", "K", "S", "auto", h, MAY_24_2013, {}));

  // Capitals in a name are signed and returned lower-case; a value is signed stripped and
  // returned as given; a passed Host replaces the address's.
  const Headers caps = sign("https://s3.example.com/b/x", {{"X-Amz-Meta", "  v  "}, {"Host", "other:1"}});
  EXPECT_EQ(value_of(caps, "x-amz-meta"), "  v  ");
  EXPECT_EQ(value_of(caps, "host"), "other:1");
  EXPECT_EQ(signature_of(caps), signature_of(sign("https://other:1/b/x", {{"x-amz-meta", "v"}})));

  // Query: a name given twice is ordered by its values, an empty value is dropped.
  EXPECT_EQ(signature_of(sign("https://s3.example.com/?b=2&a=2&a=1&c=", {})),
            signature_of(sign("https://s3.example.com/?a=1&a=2&b=2", {})));
  EXPECT_NE(signature_of(sign("https://s3.example.com/?a=1", {})), signature_of(sign("https://s3.example.com/", {})));
}

TEST_F(Upload, SignaturesAgreeWithBotocore) {
  struct Case {
    std::string url, type, body;
    int64_t when;
  } cases[] = {
      {"http://127.0.0.1:9000/mirror/index.json", "application/json", "{}", 1789466400},
      {"https://s3.eu.example.com/mirror/EURUSD-2026-03.cvdata", "application/zip", std::string(1000, 'z'), 1700000000},
      {"https://acc.r2.cloudflarestorage.com/b/deep/path/x.bin", "application/octet-stream", "", 946684800},
      {upload::Bucket("http://h/", "b", "", "").url_for("with space+\xc3\xbc~.bin"), "application/octet-stream", "s",
       946684800},
  };
  std::string py =
      "import botocore.auth, botocore.credentials, botocore.awsrequest, datetime\n"
      "cred = botocore.credentials.Credentials('AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY')\n"
      "def sig(url, ctype, body, when):\n"
      "  import hashlib\n"
      "  h = hashlib.sha256(body).hexdigest()\n"
      "  r = botocore.awsrequest.AWSRequest(method='PUT', url=url, data=body,\n"
      "      headers={'content-type': ctype, 'x-amz-content-sha256': h})\n"
      "  a = botocore.auth.S3SigV4Auth(cred, 's3', 'auto')\n"
      "  r.context['timestamp'] = datetime.datetime.utcfromtimestamp(when).strftime('%Y%m%dT%H%M%SZ')\n"
      "  a._modify_request_before_signing(r)\n"
      "  cr = a.canonical_request(r)\n"
      "  return a.signature(a.string_to_sign(r, cr), r)\n";
  for (const auto& c : cases)
    py += "print(sig('" + c.url + "', '" + c.type + "', b'" + c.body + "', " + std::to_string(c.when) + "))\n";
  std::istringstream theirs(python(top, py));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string line;
    std::getline(theirs, line);
    const std::string h = upload::_sha256(c.body);
    const Headers ours = upload::sign("PUT", c.url, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "auto",
                                      h, c.when, {{"content-type", c.type}, {"x-amz-content-sha256", h}});
    EXPECT_EQ(signature_of(ours), line);
  }
}

TEST(Signing, ContentTypesMasksAndReplacedText) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"index.json", "application/json"},     {"X.CVDATA", "application/zip"},
               {"a.b.cvdata", "application/zip"},       {"README", "application/octet-stream"},
               {".json", "application/octet-stream"},   {"..json", "application/octet-stream"},
               {"x.json.part", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(upload::content_type_of(c.name), c.type) << c.name;
  EXPECT_EQ(upload::_masked("AKID at AKID", "AKID"), "*** at ***");
}

// ---- requests as a server sees them -------------------------------------------------------

TEST_F(Upload, PutSendsExactlyTheSignedHeadersAndReportsFailures) {
  fakes::HttpFake fake;
  upload::Bucket b(fake.base() + "//", "echo", "AKIDPUT", "SECRET", "auto");
  b.now = [] { return MAY_24_2013; };
  EXPECT_EQ(b.url_for("x y/ü.json"), fake.base() + "/echo/x%20y/%C3%BC.json");

  // The echo answers the status named by the object with a record of the request it received.
  std::string seen;
  {
    try {
      upload::Bucket e(fake.base(), "echo", "AKIDPUT", "SECRET");
      e.now = b.now;
      e.put("599", std::string(300, 'a'), "application/json");
      FAIL();
    } catch (const core::Failure& f) {
      seen = f.what();
    }
  }
  const auto dash = seen.find("\xE2\x80\x94 ");
  ASSERT_NE(dash, std::string::npos) << seen;
  EXPECT_EQ(seen.substr(0, dash), "599: HTTP 599 ");
  const std::string body = seen.substr(dash + 4);
  EXPECT_EQ(body.size(), 400u);
  EXPECT_EQ(body.find("AKIDPUT"), std::string::npos);  // the key id is masked
  EXPECT_NE(body.find("Credential=***/20130524/auto/s3/aws4_request"), std::string::npos) << body;
  EXPECT_NE(body.find("\"method\": \"PUT\""), std::string::npos);

  EXPECT_NO_THROW(b.put("200", "hello", "application/zip"));
  EXPECT_NO_THROW(b.put("201", "", "application/zip"));
}

// The tool runs on the publisher's machine and goes out the way that machine does: its proxy
// variables, never the program's proxy setting; and a redirect is an answer, not followed.
TEST_F(Upload, ThePutGoesTheMachinesWayAndFollowsNoRedirect) {
  fakes::HttpFake fake;
  fakes::RecordingProxy setting(top), machine(top);
  sources::net::set_proxy(setting.address());
  ::setenv("http_proxy", ("http://" + machine.address()).c_str(), 1);
  upload::Bucket b(fake.base(), "echo", "AKID", "SECRET");
  b.now = [] { return MAY_24_2013; };
  EXPECT_NO_THROW(b.put("200", "x", "application/json"));
  EXPECT_FALSE(setting.carried("/echo/200"));
  EXPECT_TRUE(machine.carried(fake.base() + "/echo/200"));
  ::unsetenv("http_proxy");
  sources::net::set_proxy("");
  // The fake's redirect, pointing at a counter that must stay untouched.
  upload::Bucket moved(fake.url("/redirect?status=307&to=" + fake.url("/count/upload-moved") + "&x="), "b", "AKID",
                       "SECRET");
  moved.now = b.now;
  try {
    moved.put("one", "x", "application/json");
    FAIL() << "a redirect taken for success";
  } catch (const core::Failure& f) {
    EXPECT_EQ(std::string(f.what()), "one: HTTP 307 \xE2\x80\x94 moved elsewhere");
  }
  EXPECT_EQ(sources::net::fetch(fake.url("/hits/upload-moved"), {.attempts = 1}), "0");
}

// A tiny server that records each raw request in <top>/req<n> (head, a blank line, the body)
// and answers 200 (204 to /b/two).
fakes::Child raw_server(const std::string& top) {
  spit(top + "/raw.py",
       "import socket,sys\n"
       "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(4)\n"
       "print('PORT', s.getsockname()[1], flush=True)\n"
       "n=0\n"
       "while True:\n"
       "  c,_=s.accept(); data=b''\n"
       "  while b'\\r\\n\\r\\n' not in data: data+=c.recv(65536)\n"
       "  head,_,rest=data.partition(b'\\r\\n\\r\\n')\n"
       "  length=[int(l.split(b':')[1]) for l in head.split(b'\\r\\n') if l.lower().startswith(b'content-length')]\n"
       "  while length and len(rest)<length[0]: rest+=c.recv(65536)\n"
       "  n+=1; open(sys.argv[1]+'/req%d'%n,'wb').write(head+b'\\n\\n'+rest)\n"
       "  code=b'204' if b'/b/two' in head else b'200'\n"
       "  c.sendall(b'HTTP/1.1 '+code+b' X\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n'); c.close()\n");
  return fakes::Child(fakes::dies_with_us({"python3", top + "/raw.py", top}), true);
}

TEST_F(Upload, HeadersOnTheWire) {
  fakes::Child raw = raw_server(top);
  const std::string port = raw.line().substr(5);
  upload::Bucket b("http://127.0.0.1:" + port, "b", "AKID", "SECRET");
  b.now = [] { return MAY_24_2013; };
  b.put("one", "", "application/json");
  const std::string req = slurp(top + "/req1");
  std::vector<std::string> names;
  std::istringstream lines(req.substr(0, req.find("\n\n")));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "PUT /b/one HTTP/1.1\r");
  std::map<std::string, int> count;
  std::map<std::string, std::string> value;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string n = line.substr(0, colon);
    for (auto& ch : n) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    ++count[n];
    value[n] = line.substr(colon + 2);
  }
  EXPECT_EQ(count["content-type"], 1);
  EXPECT_EQ(value["content-type"], "application/json");
  EXPECT_EQ(value["content-length"], "0") << req;
  EXPECT_EQ(value["host"], "127.0.0.1:" + port);
  EXPECT_EQ(value["x-amz-content-sha256"], upload::_sha256(""));
  EXPECT_EQ(value["x-amz-date"], "20130524T000000Z");
  EXPECT_EQ(count.count("expect"), 0u);
  const Headers expected = upload::sign("PUT", "http://127.0.0.1:" + port + "/b/one", "AKID", "SECRET", "auto",
                                        upload::_sha256(""), MAY_24_2013,
                                        {{"content-type", "application/json"}, {"x-amz-content-sha256", upload::_sha256("")}});
  EXPECT_EQ(value["authorization"], value_of(expected, "Authorization"));

  try {
    b.put("two", "x", "application/zip");
    FAIL() << "204 taken for success";
  } catch (const core::Failure& f) {
    EXPECT_STREQ(f.what(), "two: HTTP 204");
  }
}

// A file goes up read from disk: the same bytes and the same signed headers as the same bytes
// held in memory, across more than one read block.
TEST_F(Upload, AFileIsSentAsItsBytesWouldBe) {
  fakes::Child raw = raw_server(top);
  upload::Bucket b("http://127.0.0.1:" + raw.line().substr(5), "b", "AKID", "SECRET");
  b.now = [] { return MAY_24_2013; };
  std::string bytes(2621447, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
  spit(top + "/piece.cvdata", bytes);
  b.put("one", bytes, "application/zip");
  EXPECT_EQ(b.put_file("one", top + "/piece.cvdata", "application/zip"), int64_t(bytes.size()));
  spit(top + "/empty", "");
  b.put("one", "", "application/zip");
  EXPECT_EQ(b.put_file("one", top + "/empty", "application/zip"), 0);
  const std::string held = slurp(top + "/req1"), streamed = slurp(top + "/req2");
  EXPECT_EQ(held.size(), streamed.size());
  EXPECT_TRUE(held == streamed) << "the request differs from the one made of the same bytes in memory";
  EXPECT_EQ(streamed.substr(streamed.find("\n\n") + 2), bytes);
  EXPECT_EQ(slurp(top + "/req4"), slurp(top + "/req3")) << "an empty file";

  EXPECT_THROW(b.put_file("gone", top + "/no such file", "application/zip"), core::OsError);
  EXPECT_FALSE(std::filesystem::exists(top + "/req5")) << "nothing is sent for a file that cannot be read";
}

// ---- whole folders against a server that checks signatures ---------------------------------

TEST_F(Upload, FolderAgainstMotoReadBackWithBoto3) {
  Moto moto("mirror");
  // A wrong secret is refused: the server does check.
  upload::Bucket wrong(moto.endpoint(), "mirror", moto.key, "not-the-secret", "us-east-1");
  try {
    wrong.put("x", "x", "application/zip");
    FAIL() << "a wrongly signed PUT was stored";
  } catch (const core::Failure& f) {
    EXPECT_EQ(std::string(f.what()).substr(0, 12), "x: HTTP 403 ");
    EXPECT_EQ(std::string(f.what()).find(moto.key), std::string::npos) << f.what();
  }

  const std::string folder = top + "/pub";
  spit(folder + "/index.json", "{\"format\": 2}");
  spit(folder + "/EURUSD-2026-03.cvdata", std::string(3000, 'e'));
  spit(folder + "/zz-after-index.json", "z");
  spit(folder + "/.hidden", "h");
  spit(folder + "/README", "");
  // Escaped once in the address and in the signature (names beyond ASCII below).
  spit(folder + "/with space.bin", "s");
  spit(folder + "/sub/inner.cvdata", "never");
  upload::Bucket b(moto.endpoint() + "/", "mirror", moto.key, moto.secret, "us-east-1");
  std::vector<std::string> order;
  const auto r = upload::upload_folder(folder, b, "v1/", [&](int64_t i, int64_t n, const std::string& name, int64_t bytes) {
    order.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + name + " " + std::to_string(bytes));
  });
  EXPECT_EQ(order, (std::vector<std::string>{"1/6 .hidden 1", "2/6 EURUSD-2026-03.cvdata 3000", "3/6 README 0",
                                             "4/6 with space.bin 1", "5/6 zz-after-index.json 1",
                                             "6/6 index.json 13"}));
  EXPECT_EQ(r.files, 6);
  EXPECT_EQ(r.bytes, 3016);

  const std::string back = python(
      top, "import boto3\n"
           "s3=boto3.client('s3', endpoint_url='" + moto.endpoint() + "', region_name='us-east-1', "
           "aws_access_key_id='" + moto.key + "', aws_secret_access_key='" + moto.secret + "')\n"
           "for o in s3.list_objects_v2(Bucket='mirror')['Contents']:\n"
           "  h=s3.head_object(Bucket='mirror', Key=o['Key'])\n"
           "  print(o['Key'], o['Size'], h['ContentType'])\n"
           "print(s3.get_object(Bucket='mirror', Key='v1/EURUSD-2026-03.cvdata')['Body'].read()==b'e'*3000)\n");
  EXPECT_EQ(back,
            "v1/.hidden 1 application/octet-stream\n"
            "v1/EURUSD-2026-03.cvdata 3000 application/zip\n"
            "v1/README 0 application/octet-stream\n"
            "v1/index.json 13 application/json\n"
            "v1/with space.bin 1 application/octet-stream\n"
            "v1/zz-after-index.json 1 application/json\n"
            "True\n");

  // A folder without a listing sends nothing.
  std::filesystem::remove(folder + "/index.json");
  try {
    upload::upload_folder(folder, b, "v2/");
    FAIL();
  } catch (const core::Refusal& f) {
    EXPECT_EQ(std::string(f.what()), folder + " has no index.json: publish into it first with 'bundle publish SYMBOLS... --to " + folder + "'");
  }
}

// Names whose bytes S3 escapes in the path go up signed as S3 checks them, each escape once, and
// each arrives under its own name; a wrong secret is still refused for them.
TEST_F(Upload, NamesBeyondAsciiAndOtherEscapedBytesArriveUnderTheirOwnNames) {
  Moto moto("names");
  const std::vector<std::string> names = {"\xc3\xa9t\xc3\xa9.json",                 // été.json
                                          "\xe6\x97\xa5\xe6\x9c\xac-2026-03.cvdata",  // two CJK letters
                                          "\xf0\x9f\x93\x88 four bytes.bin",          // a chart sign
                                          "a+b.bin", "x~y!*'().bin", "100%41.json", "semi;colon=.bin"};
  const std::string folder = top + "/names";
  spit(folder + "/index.json", "{}");
  for (const auto& n : names) spit(folder + "/" + n, n);
  upload::Bucket wrong(moto.endpoint(), "names", moto.key, "not-the-secret", "us-east-1");
  try {
    wrong.put(names[0], "x", "application/json");
    FAIL() << "a wrongly signed PUT was stored";
  } catch (const core::Failure& f) {
    EXPECT_NE(std::string(f.what()).find(": HTTP 403 "), std::string::npos) << f.what();
  }
  upload::Bucket b(moto.endpoint(), "names", moto.key, moto.secret, "us-east-1");
  const auto r = upload::upload_folder(folder, b, "v1/");
  EXPECT_EQ(r.files, int64_t(names.size()) + 1);
  // Read back by boto3: every key and its bytes, in hexadecimal so no terminal encoding meddles.
  const std::string back = python(
      top, "import boto3\n"
           "s3=boto3.client('s3', endpoint_url='" + moto.endpoint() + "', region_name='us-east-1', "
           "aws_access_key_id='" + moto.key + "', aws_secret_access_key='" + moto.secret + "')\n"
           "for o in s3.list_objects_v2(Bucket='names')['Contents']:\n"
           "  body=s3.get_object(Bucket='names', Key=o['Key'])['Body'].read()\n"
           "  print(o['Key'].encode().hex(), body.hex())\n");
  std::vector<std::string> expected;
  for (const auto& n : names) expected.push_back(hex("v1/" + n) + " " + hex(n));
  expected.push_back(hex("v1/index.json") + " " + hex("{}"));
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got;
  std::istringstream lines(back);
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected) << back;
}

namespace {

struct Ran {
  int status;
  std::string out, err;
};

Ran run_tool(const std::string& top, const std::string& env, const std::string& args) {
  const std::string cmd = "env -u CORVANE_S3_ENDPOINT -u CORVANE_S3_BUCKET -u CORVANE_S3_KEY -u CORVANE_S3_SECRET "
                          "-u CORVANE_S3_REGION " + env + " " + std::string(PELORIN_BINARY_DIR) + "/upload " + args +
                          " > " + top + "/o 2> " + top + "/e < /dev/null";
  const int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(top + "/o"), slurp(top + "/e")};
}

}  // namespace

TEST_F(Upload, TheToolsLinesAndExitStatuses) {
  struct Case {
    const char* env;
    const char* args;
    int status;
    std::string out, err;
  } cases[] = {
      {"", "x", 1, "",
       "these environment variables are not set:\n  CORVANE_S3_ENDPOINT\n  CORVANE_S3_BUCKET\n  CORVANE_S3_KEY\n"
       "  CORVANE_S3_SECRET\n"},
      {"CORVANE_S3_ENDPOINT=http://h CORVANE_S3_BUCKET= CORVANE_S3_KEY=k", "x", 1, "",
       "these environment variables are not set:\n  CORVANE_S3_BUCKET\n  CORVANE_S3_SECRET\n"},
      {"", "", 2, "", "usage: upload [-h] [--prefix PREFIX] folder\nupload: error: the following arguments are required: folder\n"},
      {"", "a b", 2, "", "usage: upload [-h] [--prefix PREFIX] folder\nupload: error: unrecognized arguments: b\n"},
      {"CORVANE_S3_ENDPOINT=http://127.0.0.1:1 CORVANE_S3_BUCKET=bkt CORVANE_S3_KEY=k CORVANE_S3_SECRET=s", "/nowhere", 1,
       "  uploading /nowhere to bkt\n\n", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Ran r = run_tool(top, c.env, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  const Ran help = run_tool(top, "", "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Upload a published mirror to any S3-compatible host."), std::string::npos);
  EXPECT_NE(help.out.find("the folder written by 'portable publish'"), std::string::npos);
  EXPECT_NE(help.out.find("a path inside the bucket"), std::string::npos);

  Moto moto("bkt");
  spit(top + "/pub/index.json", "{}");
  spit(top + "/pub/EURUSD-a-rather-long-name.cvdata", std::string(1550000, 'x'));
  const std::string env = "CORVANE_S3_ENDPOINT=" + moto.endpoint() + " CORVANE_S3_BUCKET=bkt CORVANE_S3_KEY=" + moto.key +
                          " CORVANE_S3_SECRET=" + moto.secret + " CORVANE_S3_REGION=us-east-1";
  const Ran ok = run_tool(top, env, top + "/pub");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "  uploading " + top + "/pub to bkt\n\n"
                    "  1/2  EURUSD-a-rather-long-name.cvdata    1.6 MB\n"
                    "  2/2  index.json                0.0 MB\n"
                    "\n  sent 2 files, 2 MB\n"
                    "\n  Now make the bucket public and give users its address. Paste that\n"
                    "  address into the application's \U0001F4BE dialog, under Mirror.\n");
  EXPECT_EQ(ok.out.find(moto.secret), std::string::npos);
  // A refusal: the first file fails, nothing after it (the listing) is sent, no summary.
  std::string bad_secret = env;
  bad_secret.replace(bad_secret.find(moto.secret), moto.secret.size(), "wrong");
  const Ran refused = run_tool(top, bad_secret, top + "/pub --prefix=p/");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "  uploading " + top + "/pub to bkt\n\n");
  EXPECT_TRUE(refused.err.starts_with("p/EURUSD-a-rather-long-name.cvdata: HTTP 403 \u2014 ")) << refused.err;
  EXPECT_EQ(refused.err.find(moto.key), std::string::npos) << refused.err;
}
