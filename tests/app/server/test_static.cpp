// Static files behind the fence of the page folder (curl --path-as-is sends the climbs as they
// are), their content types and headers, and the packed page.
#include <cctype>
#include <filesystem>

#include "server_fixture.hpp"
#include "web/_web.hpp"

namespace pelorin::server::testing {
namespace {

namespace fs = std::filesystem;

// Builds a small page folder on disk and points a running server at it. The server member is
// constructed before SetUp runs, so the folder is swapped under a live server. As members are
// destroyed in reverse order, the server goes before the sandbox that holds its files.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _set_api_key("");
    web_ = sandbox_.dir() + "/app/web";
    write_file(web_ + "/index.html", "<!doctype html><title>t</title>");
    write_file(web_ + "/app.js", "export const a = 1;\n");
    write_file(web_ + "/sandbox-worker.js", "self.onmessage = () => {};\n");
    write_file(web_ + "/expert-worker.js", "self.onmessage = () => {};\n");
    write_file(web_ + "/package.json", "{\"type\": \"module\"}\n");
    // The explicit length is needed: the data starts with a zero byte, and a string made from the
    // bare literal would be empty.
    write_file(web_ + "/favicon.ico", std::string("\0\0\1\0", 4));
    write_file(web_ + "/fonts/Vazirmatn-Bold.woff2", "wOF2");
    write_file(web_ + "/sub/inner.js", "1;\n");
    write_file(sandbox_.dir() + "/app/secret.txt", "secret");
    // A sibling folder whose name begins with "web" catches a fence that compares path prefixes
    // without the separator after them.
    write_file(sandbox_.dir() + "/app/web-evil/x.js", "evil");
    // One link leads out of the page folder and the other stays within it, so the tests can tell a
    // check of the resolved path from a ban on links.
    fs::create_symlink(sandbox_.dir() + "/app/secret.txt", web_ + "/link");
    fs::create_symlink("app.js", web_ + "/inlink.js");
    _set_web(web_);
    _decide_packed_web(false);
  }
  std::string url(const std::string& path) const { return srv_.base() + path; }

  Sandbox sandbox_;
  std::string web_;
  LiveServer srv_;
};

TEST_F(StaticTest, ClimbsOutOfThePageFolderAreNotFound) {
  // Covers plain and percent-encoded dots and slashes, absolute paths after decoding, folders, the
  // outward link and an encoded NUL. Decoding has to come before the fence check, otherwise
  // "/%2e%2e/secret.txt" would pass as a harmless name.
  const std::vector<std::string> outside = {
      "/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/%2e%2e/etc/passwd", "/fonts/../../secret.txt",
      "/./../secret.txt", "/..%2fsecret.txt", "/../web-evil/x.js", "/%2Fetc%2Fpasswd", "/.", "/sub", "/sub/",
      "/link", "//", "/fonts/", "/index.html%00.js",
  };
  for (const auto& path : outside) {
    SCOPED_TRACE(path);
    Reply r = curl(url(path), {"--path-as-is"});
    EXPECT_EQ(r.status, 404);
    // Every refusal has the same body, so the answer does not reveal whether a file exists outside
    // the folder.
    EXPECT_EQ(r.body, R"({"error": "not found"})");
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  // "/fonts/../app.js" resolves to "/app.js", inside the folder. The rule is about where a path
  // ends up, not about whether it contains two dots.
  EXPECT_EQ(curl(url("/fonts/../app.js"), {"--path-as-is"}).status, 200) << "a climb that stays inside is fine";
  EXPECT_EQ(curl(url("/inlink.js")).status, 200) << "a link that stays inside is fine";
  EXPECT_EQ(curl(url("/sub/inner.js")).status, 200);
}

TEST_F(StaticTest, ContentTypesAndTheSandboxPolicy) {
  struct Case {
    std::string path, type;
    bool policy;
    // Marks the one worker whose policy also permits 'unsafe-eval'.
    bool evaluates = false;
  };
  // The row with three slashes matters most: it reaches the same file as "/sandbox-worker.js" and
  // must carry the same policy. If the policy were chosen from the raw address, extra slashes
  // would get the worker served without it. A font type has no entry of its own and falls back to
  // octet-stream.
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", false},
      {"/index.html?x=1", "text/html; charset=utf-8", false},
      {"/app.js", "text/javascript; charset=utf-8", false},
      {"/package.json", "application/json; charset=utf-8", false},
      {"/favicon.ico", "image/x-icon", false},
      {"/fonts/Vazirmatn-Bold.woff2", "application/octet-stream", false},
      {"/sandbox-worker.js", "text/javascript; charset=utf-8", true},
      {"///sandbox-worker.js", "text/javascript; charset=utf-8", true},
      {"/expert-worker.js", "text/javascript; charset=utf-8", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = curl(url(c.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    if (!c.policy) {
      EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
    }
    if (c.policy) {
      // The comparison is for the exact string, so adding or reordering a directive in the server
      // means changing it here as well.
      EXPECT_EQ(r.header("Content-Security-Policy"),
                std::string("default-src 'none'; script-src 'self'") + (c.evaluates ? " 'unsafe-eval'" : "") +
                    "; connect-src 'none'; worker-src 'none'; child-src 'none'; frame-src 'none'; base-uri 'none'; "
                    "form-action 'none'");
    }
    EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin") << "the page is kept cross-origin isolated";
    EXPECT_EQ(r.header("Cross-Origin-Embedder-Policy"), "require-corp");
  }
  // The -d option makes curl send a POST.
  EXPECT_EQ(curl(url("/"), {"-d", "a=b"}).body, "<!doctype html><title>t</title>") << "a POST to / gets the page";
}

TEST_F(StaticTest, TheCalendarAndTheScriptAddresses) {
  EXPECT_EQ(curl(url("/news.json")).status, 404);
  // The calendar lies beside the app folder, not inside the page folder. The same address turns
  // from 404 to 200 without a restart, so the file is looked up at each request.
  write_file(sandbox_.dir() + "/news.json", "{\"events\": []}");
  Reply r = curl(url("/news.json"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"events\": []}");
  // Neither script was written by this test, so both addresses give the plain 404.
  EXPECT_EQ(curl(url("/custom/mine.js")).status, 404);
  EXPECT_EQ(curl(url("/sandboxed/abc.js")).status, 404);
}

// ---- the packed page ----

bool starts_with_doctype(const std::string& text) {
  // Must stay in lower case, since only the text's side is lowered in the comparison below.
  const std::string want = "<!doctype html";
  // Keeps the loop from reading past the end of a short text.
  if (text.size() < want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != want[i]) return false;
  return true;
}

TEST(PackedPage, TheBuildsBlobUnpacksToTheWholePage) {
  // unpack turns the built-in blob into the bytes of a zip archive, and _open_zip turns those into
  // a table from name to contents.
  PackedWeb web = _open_zip(_web::unpack());
  ASSERT_TRUE(web.files.count("index.html"));
  EXPECT_TRUE(starts_with_doctype(web.files.at("index.html"))) << web.files.at("index.html").substr(0, 40);
  for (const std::string font : {"fonts/Vazirmatn-Regular.woff2", "fonts/Vazirmatn-Medium.woff2", "fonts/Vazirmatn-Bold.woff2"})
    EXPECT_TRUE(web.files.count(font)) << font;
  for (const auto& [name, data] : web.files) {
    // Requests are matched against these names exactly, with forward slashes, so a name with a
    // backslash could not be reached by its normal address.
    EXPECT_NE(name.back(), '/') << "no folder entries";
    EXPECT_EQ(name.find('\\'), std::string::npos);
  }
  EXPECT_TRUE(web.files.count("package.json"));
}

TEST(PackedPage, ADamagedBlobFailsToUnpack) {
  // Each line breaks a different stage: text outside the base64 alphabet, then valid base64 that
  // decodes to three zero bytes and no usable data, then a zip signature with no archive behind
  // it.
  EXPECT_THROW(_web::unpack("not base64!", 11), std::runtime_error);
  EXPECT_THROW(_web::unpack("AAAA", 4), std::runtime_error);
  EXPECT_THROW(_open_zip("PK\3\4 not really"), std::runtime_error);
}

class PackedServeTest : public StaticTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first because it switches the packed page off; in the other order
    // the tests would be served from the folder.
    StaticTest::SetUp();
    _decide_packed_web(true);
    ASSERT_NE(_packed_web(), nullptr);
  }
  // The choice is global to the process, so it is switched back for tests that expect the folder.
  void TearDown() override { _decide_packed_web(false); }
};

TEST_F(PackedServeTest, FilesComeFromTheArchiveByExactName) {
  // Keeps the address of the archive to compare at the end; a second unpacking during the requests
  // would be expected to show as another address.
  const PackedWeb* before = _packed_web();
  Reply js = curl(url("/app.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  // The folder still holds an app.js with this known body, so a different body shows that the
  // archive answered.
  EXPECT_NE(js.body, "export const a = 1;\n") << "the packed page, not the folder";
  EXPECT_EQ(curl(url("/fonts/Vazirmatn-Bold.woff2")).header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(starts_with_doctype(curl(url("/")).body));
  // Nothing is normalised in this mode: another letter case, a folder name or a climb simply finds
  // no entry.
  for (const std::string path : {"/Index.html", "/fonts/", "/fonts", "/not-there.js", "/../app.js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(curl(url(path), {"--path-as-is"}).status, 404);
  }
  EXPECT_EQ(_packed_web(), before) << "the archive is unpacked once";
}

// ---- the packer ----

TEST(Packer, CommentsGoAndEverythingElseStays) {
  Sandbox sandbox;
  const std::string web = sandbox.dir() + "/web";
  write_file(web + "/package.json", "{\"type\": \"module\"}\n");
  write_file(web + "/index.html",
             "<!doctype html>\n<!-- a note -->\n<style>/* s */ a { b: \"/* kept */\" }</style>\n"
             "<script type=module>// gone\nconst u = 'http://x'; /* gone */</script>\n");
  write_file(web + "/a.js",
             "// line comment\n"
             "const s = \"// not a comment\", t = '/* nor this */';\n"
             "const r = /\\/\\/[/*]+/g; /* block\n comment */ const d = 4 / 2 / 1;\n"
             "const tpl = `a ${ '//' + `b ${1 /* c */}` } // kept`;\n"
             "export { s, t, r, d, tpl };\n");
  write_file(web + "/b.css", "a { /* x */ color: red; content: '/* y */'; }\n");
  const std::string out = sandbox.dir() + "/blob.cpp", zip = sandbox.dir() + "/web.zip";
  // Starts as a failure, so a run that never reports a code cannot pass for a success.
  int code = -1;
  run_capture({"python3", std::string(PELORIN_SOURCE_DIR) + "/tools/pack_web.py", "--web", web, "--fonts", "",
               "--out", out, "--zip", zip, "--node", "node"},
              &code);
  ASSERT_EQ(code, 0);
  std::ifstream z(zip, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(z)), std::istreambuf_iterator<char>());
  PackedWeb packed = _open_zip(bytes);
  const std::string& js = packed.files.at("a.js");
  EXPECT_EQ(js.find("line comment"), std::string::npos);
  EXPECT_EQ(js.find("block"), std::string::npos);
  EXPECT_EQ(js.find("/* c */"), std::string::npos);
  EXPECT_NE(js.find("\"// not a comment\""), std::string::npos);
  EXPECT_NE(js.find("'/* nor this */'"), std::string::npos);
  EXPECT_NE(js.find("/\\/\\/[/*]+/g"), std::string::npos);
  EXPECT_NE(js.find("4 / 2 / 1"), std::string::npos);
  EXPECT_NE(js.find("// kept`"), std::string::npos);
  // The six line ends match the input, including the one inside the block comment that spans two
  // lines. Removing that one would shift every later line in error messages.
  EXPECT_EQ(std::count(js.begin(), js.end(), '\n'), 6) << "line numbers stay where they were";
  const std::string& html = packed.files.at("index.html");
  EXPECT_EQ(html.find("a note"), std::string::npos);
  // One search covers both script comments, as each contains this word. The address in the next
  // check contains // and must survive.
  EXPECT_EQ(html.find("gone"), std::string::npos);
  EXPECT_NE(html.find("\"/* kept */\""), std::string::npos);
  EXPECT_NE(html.find("'http://x'"), std::string::npos);
  EXPECT_EQ(packed.files.at("b.css").find("x */"), std::string::npos);
  EXPECT_NE(packed.files.at("b.css").find("'/* y */'"), std::string::npos);
  // The names come in order: the top-level files by name.
  std::vector<std::string> names;
  for (const auto& [n, d] : packed.files) names.push_back(n);
  // Comparing the whole list also shows that the archive holds the four written files and nothing
  // else.
  EXPECT_EQ(names, (std::vector<std::string>{"a.js", "b.css", "index.html", "package.json"}));
}

TEST(Packer, AScriptThatDoesNotPassTheCheckStopsAStrictBuild) {
  Sandbox sandbox;
  const std::string web = sandbox.dir() + "/web";
  // A syntax error: the constant has no name. Both runs below get the same folder but separate
  // output files, and they differ only in --strict, so the flag alone explains the different exit
  // codes.
  write_file(web + "/bad.js", "export const = ;\n");
  int strict = -1, lenient = -1;
  const std::string tool = std::string(PELORIN_SOURCE_DIR) + "/tools/pack_web.py";
  run_capture({"python3", tool, "--web", web, "--out", sandbox.dir() + "/a.cpp", "--node", "node", "--strict"}, &strict);
  run_capture({"python3", tool, "--web", web, "--out", sandbox.dir() + "/b.cpp", "--node", "node"}, &lenient);
  EXPECT_NE(strict, 0);
  EXPECT_EQ(lenient, 0);
}

}  // namespace
}  // namespace pelorin::server::testing
