// The indicator rows of the route table and the sandbox addresses of the static side.
#include "routes_fixture.hpp"
#include "scripts/custom.hpp"

namespace pelorin::routes_test {
namespace {

using IndicatorRoutes = RoutesTest;

TEST_F(IndicatorRoutes, TheFirstGetMakesTheFolderAndListsIt) {
  // Nothing is saved before this request, so the single file it lists was put there by serving the
  // GET.
  Reply r = get("/api/indicators");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object o = object_of(r);
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"folder", "files", "unreadable"}));
  const std::string folder = o["folder"].as_string();
  EXPECT_EQ(folder, paths::indicators_dir());
  ASSERT_EQ(o["files"].as_array().size(), 1u);
  // The expected size is read back from the file on disk, so editing the sample's text does not
  // break this test.
  EXPECT_EQ(json::dump_line(o["files"]),
            R"([{"file": "EXAMPLE.js", "bytes": )" + std::to_string(slurp(folder + "/EXAMPLE.js").size()) + "}]");
  // Written straight to disk because a save under this name is refused with 400, as the next test
  // shows. A name with brackets moves to "unreadable" instead of failing the listing.
  spit(folder + "/my(1).js", "x");
  EXPECT_EQ(json::dump_line(object_of(get("/api/indicators"))["unreadable"]), R"(["my(1).js"])");
}

TEST_F(IndicatorRoutes, PostChoosesByTheFirstKeySet) {
  // The cases share one folder and run in order. An empty string counts as a key not set, so
  // "remove": "" falls through to the save. The 18 bytes are the length of "export default {};".
  // The second removal of a.js finds no file and still answers 200.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({})", 400, R"({"error": "nothing to do"})"},
      {R"({"save": ""})", 400, R"({"error": "nothing to do"})"},
      {R"({"save": "a.js"})", 400, R"({"error": "there is nothing to save"})"},
      {R"({"save": 5, "text": "x"})", 400, R"({"error": "That was not readable."})"},
      {R"({"save": "a.js", "text": "export default {};"})", 200, R"({"file": "a.js", "bytes": 18})"},
      {R"({"remove": "", "save": "a.js", "text": "export default {};"})", 200, R"({"file": "a.js", "bytes": 18})"},
      {R"({"save": "a(1).js", "text": "x"})", 400, R"({"error": "'a(1).js' is not a plain .js filename"})"},
      {R"({"sandbox": "none.js"})", 404, R"({"error": "not found"})"},
      {R"({"sandbox": "nul.js"})", 400, R"({"error": "'nul.js' is a name Windows keeps for a device"})"},
      {R"({"add": "//host/share/x.js"})", 400, R"({"error": ")" + std::string(custom::NOT_FROM_NETWORK) + "\"}"},
      {R"({"remove": "a.js"})", 200, R"({"removed": "a.js"})"},
      {R"({"remove": "a.js"})", 200, R"({"removed": "a.js"})"},
  };
  for (const auto& c : cases) {
    Reply r = post("/api/indicators", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

TEST_F(IndicatorRoutes, ATicketIsServedOnceUnderTheSandboxPolicy) {
  custom::_forget_tickets();
  ASSERT_EQ(post("/api/indicators", R"({"save": "a.js", "text": "export default {};"})").status, 200);
  Reply t = post("/api/indicators", R"({"sandbox": "a.js"})");
  ASSERT_EQ(t.status, 200) << t.body;
  const std::string url = object_of(t)["url"].as_string();
  // rfind with start position 0 can match only at the front, so this is a prefix test.
  ASSERT_EQ(url.rfind("/sandboxed/", 0), 0u) << url;
  Reply first = get(url);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "export default {};");
  EXPECT_EQ(first.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(first.header("Content-Security-Policy"), std::string(custom::SANDBOX_POLICY));
  // The first GET used up the ticket, so the same address now answers like an unknown one.
  Reply again = get(url);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error": "not found"})");
  EXPECT_EQ(get("/sandboxed/").status, 404);
  EXPECT_EQ(get(url.substr(0, url.size() - 3)).status, 404);
}

}  // namespace
}  // namespace pelorin::routes_test
