// The command line: values read, help, and the refusals that end the run with status 2.
#include "launcher_fixture.hpp"

namespace pelorin::run::testing {
namespace {

using OptionsTest = LauncherTest;

// Runs _parse with both streams captured and answers the status carried by Exit, or -1 when _parse
// returned normally, so an accepted command line can't pass for status 0. `err` receives standard
// error first and standard output after it: a refusal can be checked from its first character, and
// help text is found on whichever stream it went to.
int exit_of(const std::vector<std::string>& args, std::string* err = nullptr) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  int code = -1;
  try {
    _parse(args);
  } catch (const Exit& e) {
    code = e.code;
  }
  // Both captures have to be ended after an Exit too, since gtest allows one capture per stream at
  // a time and the next call starts new ones.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string e = ::testing::internal::GetCapturedStderr();
  if (err) *err = e + out;
  return code;
}

TEST_F(OptionsTest, ValuesAreRead) {
  Options o = _parse({"--port", "9000", "--no-window", "--language=fa", "--window", "browser"});
  EXPECT_EQ(o.port, 9000);
  EXPECT_TRUE(o.no_window);
  EXPECT_EQ(o.language, "fa");
  EXPECT_EQ(o.window, "browser");
  o = _parse({});
  EXPECT_EQ(o.port, 0);
  EXPECT_FALSE(o.no_window);
  EXPECT_EQ(o.window, "");
  EXPECT_EQ(_parse({"--window="}).window, "") << "the empty text is one of the choices";
  EXPECT_EQ(_parse({"--lang", "en", "--po", "0", "--no"}).language, "en") << "unambiguous prefixes";
  EXPECT_EQ(_parse({"--port", "8781", "--port", "8782"}).port, 8782) << "the last one given";
  // A dash followed by a number is a value, whereas "--port --no-window" below counts as a missing
  // one.
  EXPECT_EQ(_parse({"--port", "-5"}).port, -5);
}

TEST_F(OptionsTest, HelpAndRefusals) {
  std::string said;
  EXPECT_EQ(exit_of({"--help"}, &said), 0);
  EXPECT_NE(said.find("pin the port; by default a free one is chosen"), std::string::npos) << said;
  // The printed address has no key, so the help says where the key is.
  EXPECT_NE(said.find("window.key"), std::string::npos) << said;
  EXPECT_NE(said.find("en or fa; normally passed by the installer"), std::string::npos);
  EXPECT_EQ(exit_of({"-h"}), 0);
  // `says` is what must follow "pelorin: error: "; the usage line has to come before it.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--window", "firefox"}, "argument --window: invalid choice: 'firefox'"},
      {{"--port", "eighty"}, "argument --port: invalid int value: 'eighty'"},
      {{"--port"}, "argument --port: expected one argument"},
      {{"--port", "--no-window"}, "argument --port: expected one argument"},
      {{"--colour"}, "unrecognized arguments: --colour"},
      {{"extra"}, "unrecognized arguments: extra"},
      {{"--no-window=yes"}, "argument --no-window: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_of(c.args, &said), 2) << c.says;
    EXPECT_TRUE(said.starts_with("usage: pelorin ")) << said;
    EXPECT_NE(said.find(std::string("pelorin: error: ") + c.says), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace pelorin::run::testing
