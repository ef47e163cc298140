// The picture routes through the real door: methods, fields, and the one answer of shotfile.
#include <filesystem>

#include "desktop/savefile.hpp"
#include "desktop/shots.hpp"
#include "routes_fixture.hpp"

namespace pelorin::routes_test {
namespace {
namespace fs = std::filesystem;

using ShotRoutesTest = RoutesTest;
// The payload decodes to the four bytes 00 01 02 ff, which the tests compare with what is served
// or written.
const std::string PNG = "data:image/png;base64,AAEC/w==";

// A POST-only row answers a GET with 404, as if the route did not exist, and not with a "method
// not allowed" status.
TEST_F(ShotRoutesTest, PostRowsAreUnknownToOtherMethods) {
  for (const char* r : {"/api/shot", "/api/card", "/api/reveal", "/api/shotremove"}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(get(r).status, 404);
  }
}

TEST_F(ShotRoutesTest, AScreenshotSavedIsServedThenRemoved) {
  // The time is sent as a string, the ticket as a number and "which" as null, and all three are
  // accepted.
  Reply r = post("/api/shot", R"({"symbol": "XAU/USD", "openTime": "1600000000", "which": null, "ticket": 12, "image": ")" +
                                  PNG + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object o = object_of(r);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"path", "name", "dir"}));
  // The slash in the symbol becomes an underscore, 1600000000 is 2020-09-13 12:26:40 UTC with the
  // seconds dropped, 12 is the ticket, and a null "which" gives "entry".
  EXPECT_EQ(o.find("name")->as_string(), "XAU_USD_2020-09-13_12-26_12_entry.png");
  const std::string path = o.find("path")->as_string();
  Reply f = get("/api/shotfile?path=" + path);
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(f.header("Content-Type"), "image/png");
  EXPECT_EQ(f.header("Cache-Control"), "no-store");
  // The length must be given: the data begins with a zero byte, so a string built from the literal
  // alone would be empty.
  EXPECT_EQ(f.body, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(post("/api/shotremove", R"({"path": ")" + path + R"("})").body, R"({"ok": true, "gone": true})");
  // Removing the same path again is still ok; only "gone" tells that there was no file left to
  // remove.
  EXPECT_EQ(post("/api/shotremove", R"({"path": ")" + path + R"("})").body, R"({"ok": true, "gone": false})");
}

TEST_F(ShotRoutesTest, RefusalsComeBeforeAnythingIsWritten) {
  struct Case {
    const char* route;
    std::string body, error;
  };
  // A null "which" is accepted in the test above, but a number there makes the whole body
  // unreadable. A data address with nothing after the comma counts as no image.
  const Case cases[] = {
      {"/api/shot", R"({"which": 5, "image": ")" + PNG + R"("})", "That was not readable."},
      {"/api/shot", R"({"image": "data:image/png;base64,"})", "no image data"},
      {"/api/shot", R"([1])", "That was not readable."},
      {"/api/card", R"({"from": "j"})", "no image data"},
      {"/api/card", R"({"lang": true, "image": ")" + PNG + R"("})", "That was not readable."},
      {"/api/shotremove", R"({"path": "/etc/passwd"})", "outside the screenshots folder"},
      {"/api/reveal", R"({"path": "/etc/x.png"})", "outside the screenshots folder"},
  };
  for (const auto& c : cases) {
    // The brackets make a std::string first; without them the line would add two C strings, which
    // does not compile.
    SCOPED_TRACE(c.route + (" " + c.body));
    Reply r = post(c.route, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
  }
  // The folder is made only when something needs it, so its absence shows that no refused request
  // got as far as writing.
  EXPECT_FALSE(fs::exists(paths::shot_dir()));
}

TEST_F(ShotRoutesTest, ShotfileAnswersEveryFailureTheSame) {
  fs::create_directories(paths::shot_dir());
  // This file exists inside the folder, so its 404 below comes from its kind and not from a
  // missing file.
  spit(paths::shot_dir() + "/a.gif", "GIF89a");
  spit(paths::shot_dir() + "/B.PNG", "png");
  spit(paths::shot_dir() + "/c.jpeg", "jpeg");
  for (const std::string& q : {std::string(""), std::string("?path=/etc/passwd"), "?path=" + paths::shot_dir() + "/a.gif",
                               "?path=" + paths::shot_dir() + "/missing.png"}) {
    SCOPED_TRACE(q);
    // These go out as POST and the two good ones below as GET; the route answers both.
    Reply r = post("/api/shotfile" + q);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error": "no such screenshot"})");
  }
  // The contents are not real pictures, so the type comes from the file's extension, whatever its
  // case.
  EXPECT_EQ(get("/api/shotfile?path=" + paths::shot_dir() + "/B.PNG").header("Content-Type"), "image/png");
  EXPECT_EQ(get("/api/shotfile?path=" + paths::shot_dir() + "/c.jpeg").header("Content-Type"), "image/jpeg");
}

TEST_F(ShotRoutesTest, CardclipWithoutAClipboardStillWritesTheCopy) {
  ::unsetenv("DISPLAY");
  EXPECT_EQ(get("/api/cardclip").status, 404);
  Reply r = post("/api/cardclip", R"({"from": "journal", "lang": "fa", "image": ")" + PNG + R"("})");
  // A clipboard that fails is reported as "ok": false inside a 200 answer, because the copy was
  // written and its path is still useful.
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path = paths::share_dir() + "/Pelorin_journal_fa.png";
  EXPECT_EQ(r.body, R"({"ok": false, "error": "the clipboard is only done this way on Windows", "path": ")" + path +
                        R"(", "name": "Pelorin_journal_fa.png"})");
  EXPECT_EQ(slurp(path), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(error_of(post("/api/cardclip", R"({"from": "journal"})")), "no image data");
}

TEST_F(ShotRoutesTest, RevealOfNothingOpensTheFolderMadeFirst) {
  const std::string bin = dir() + "/bin";
  fs::create_directories(bin);
  spit(bin + "/xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  const std::string keep = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  // Both requests are made before the first check, because a failing ASSERT leaves the test at
  // once and PATH would stay narrowed.
  Reply r = post("/api/reveal", "{}");
  Reply t = post("/api/reveal", R"({"path": ")" + paths::shot_dir() + R"(/x.txt"})");
  ::setenv("PATH", keep.c_str(), 1);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(object_of(r).find("opened")->as_string(), paths::shot_dir());
  EXPECT_TRUE(fs::is_directory(paths::shot_dir()));
  // The path lies inside the folder, so the refusal is about the kind of file and differs from the
  // one for paths outside.
  EXPECT_EQ(error_of(t), "not a screenshot");
}

TEST_F(ShotRoutesTest, SavefileSaysWhatIsWrongWithWhatItWasSent) {
  std::string chinese;
  // Three bytes a character make 300 bytes, over the 255 that common Linux file systems allow in a
  // name, so the 200 below needs the name to be shortened.
  for (int i = 0; i < 100; ++i) chinese += "\xe4\xb8\xad";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // The two cases that are not UTF-8 use ordinary literals, since a raw string would keep \xe9 as
  // four characters and not as one byte.
  const Case cases[] = {
      {"a long name of wide letters", R"({"name": ")" + chinese + R"(.html", "text": "x"})", 200, "<no error>"},
      {"a name that is not UTF-8", "{\"name\": \"caf\xe9.html\", \"text\": \"x\"}", 400, savefile::NOT_TEXT},
      {"a text that is not UTF-8", "{\"name\": \"r.html\", \"text\": \"\xc0\x80\"}", 400, savefile::NOT_TEXT},
      {"no JSON", "name=r.html", 400, "That was not readable."},
      {"a kind not saved", R"({"name": "r.exe", "text": "x"})", 400, savefile::NOT_A_KIND},
  };
  // The Downloads folder the sandbox's own settings name: none, so the home folder.
  ::setenv("XDG_CONFIG_HOME", (dir() + "/config").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post("/api/savefile", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace pelorin::routes_test
