// Start-up failure messages: the left-to-right lines (cases and Python's textwrap as the oracle),
// the saved language read without the settings, the failure text, error.log and the box.
#include <cstdio>

#include "core/errors.hpp"
#include "launcher_fixture.hpp"

namespace pelorin::run::testing {
namespace {

// LRE opens a left-to-right embedding and PDF closes it. An embedding does not outlast its
// paragraph, so each line of a wrapped text needs its own pair.
const std::string LRE = "\u202a", PDF = "\u202c";
std::string emb(const std::string& s) { return LRE + s + PDF; }

class MessagesTest : public LauncherTest {
 protected:
  void save_config(const std::string& bytes) { write_text(profile() + "/config.json", bytes); }
};

TEST_F(MessagesTest, LeftToRightLines) {
  const std::string w46(46, 'a'), w47(47, 'b'), w100(100, 'c');
  const std::string spaced46 = std::string(22, 'x') + " " + std::string(23, 'y');  // 46
  // Pieces hold at most 46 characters. The Windows path has 40 up to its last backslash and 9
  // after it, 49 in all, so it breaks there. In the last case the leftover "b" keeps its own line
  // although " cd" would fit beside it. Runs of spaces are not dropped: 50 become 46 and 4. Empty
  // lines get no marks.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty", "", ""},
      {"one word", "hello", emb("hello")},
      {"an empty line between two words", "one\n\ntwo", emb("one") + "\n\n" + emb("two")},
      {"46 characters with a space stay one piece", spaced46, emb(spaced46)},
      {"47 characters with spaces wrap", spaced46 + "z", emb(std::string(22, 'x')) + "\n" + emb(std::string(23, 'y') + "z")},
      {"a 47-character word is broken", w47, emb(std::string(46, 'b')) + "\n" + emb("b")},
      {"a 100-character word: 46, 46, 8", w100,
       emb(std::string(46, 'c')) + "\n" + emb(std::string(46, 'c')) + "\n" + emb(std::string(8, 'c'))},
      {"a path breaks after its last slash that fits", "/home/someone/.local/share/Corvane/error.log",
       emb("/home/someone/.local/share/Corvane/error.log")},
      {"a 48-character path ends with its file", "/home/someone12345/.local/share/Corvane/error.log",
       emb("/home/someone12345/.local/share/Corvane/") + "\n" + emb("error.log")},
      {"a Windows path breaks after a backslash", "C:\\Users\\someone1\\AppData\\Local\\Corvane\\error.log",
       emb("C:\\Users\\someone1\\AppData\\Local\\Corvane\\") + "\n" + emb("error.log")},
      {"no slash: hyphens, underscores, dots, colons", std::string(30, 'd') + "-" + std::string(30, 'e'),
       emb(std::string(30, 'd') + "-") + "\n" + emb(std::string(30, 'e'))},
      {"slashes win over hyphens", std::string(30, 'f') + "-x/" + std::string(30, 'g'),
       emb(std::string(30, 'f') + "-x/") + "\n" + emb(std::string(30, 'g'))},
      {"a long line of spaces is itself", std::string(50, ' '),
       emb(std::string(46, ' ')) + "\n" + emb(std::string(4, ' '))},
      {"a word longer than the line takes a line of its own", "ab " + w47 + " cd",
       emb("ab") + "\n" + emb(std::string(46, 'b')) + "\n" + emb("b") + "\n" + emb("cd")},
  };
  for (const auto& c : cases) EXPECT_EQ(_ltr(c.in), c.out) << c.name;
  // Counted in characters, not bytes: 46 Persian letters stay one piece.
  std::string fa;
  // Each of these letters takes two bytes in UTF-8, so a count of bytes would see 92 and wrap the
  // text.
  for (int i = 0; i < 46; ++i) fa += "پ";
  EXPECT_EQ(_ltr(fa), emb(fa));
}

TEST_F(MessagesTest, LeftToRightLinesAgreeWithTextwrap) {
  // A fixed seed gives the same texts on every run, so a reported case number can be found again.
  const int seed = 20240607, count = 400;
  std::string cmd = "python3 " PELORIN_SOURCE_DIR "/tests/app/launcher/ltr_oracle.py " + std::to_string(seed) + " " +
                    std::to_string(count);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  // The pipe is read to its end before pclose, as a script still writing to a closed pipe would
  // fail and spoil the exit status checked next.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << "the oracle ran";
  std::istringstream in(out);
  int seen = 0, wrong = 0;
  for (std::string line; std::getline(in, line);) {
    json::Value row = json::parse(line);
    const std::string& text = row.get("text")->as_string();
    const std::string& want = row.get("ltr")->as_string();
    ++seen;
    // The increment comes after the comparison, so every mismatch is counted but just the first
    // three are printed.
    if (_ltr(text) != want && ++wrong <= 3)
      ADD_FAILURE() << "seed " << seed << ", case " << seen << ": " << json::dump_line(json::Value(text)) << "\nwant "
                    << json::dump_line(json::Value(want)) << "\ngot  " << json::dump_line(json::Value(_ltr(text)));
  }
  // Without this a script that printed too few lines, or none, would pass with no mismatches.
  EXPECT_EQ(seen, count);
  EXPECT_EQ(wrong, 0) << "seed " << seed;
}

TEST_F(MessagesTest, SavedLanguageIsReadStraightFromTheFile) {
  EXPECT_EQ(_saved_language(), "") << "no file";
  // Writes the byte-order mark, then two bytes per character: 'e' becomes 65 00 in little-endian
  // order and 00 65 in big-endian. This works for ASCII input, where the high byte is zero.
  auto utf16 = [](const std::string& ascii, bool little) {
    std::string b = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char c : ascii) {
      if (little) {
        b.push_back(c);
        b.push_back('\0');
      } else {
        b.push_back('\0');
        b.push_back(c);
      }
    }
    return b;
  };
  // Null, false and zero count as no language, while true comes back as the text "True", the way
  // Python writes it. An unknown code such as "de" is passed through, so the caller has to decide
  // what to do with it. Content that cannot be decoded or parsed gives no language instead of an
  // error.
  struct Case {
    const char* name;
    std::string bytes, want;
  } cases[] = {
      {"english", R"({"language": "en"})", "en"},
      {"persian", R"({"language": "fa"})", "fa"},
      {"another text", R"({"language": "de"})", "de"},
      {"empty", R"({"language": ""})", ""},
      {"null", R"({"language": null})", ""},
      {"false", R"({"language": false})", ""},
      {"zero", R"({"language": 0})", ""},
      {"true is no language", R"({"language": true})", "True"},
      {"missing", R"({"theme": "dark"})", ""},
      {"not an object", R"(["en"])", ""},
      {"not JSON", "{language: en", ""},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF{\"language\": \"fa\"}", "fa"},
      {"UTF-16 little-endian", utf16(R"({"language": "en"})", true), "en"},
      {"UTF-16 big-endian", utf16(R"({"language": "fa"})", false), "fa"},
      {"UTF-16 of odd length", utf16(R"({"language": "fa"})", true) + "x", ""},
      {"not UTF-8", "{\"language\": \"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    // One file is overwritten for every case, so _saved_language has to read it anew on each call;
    // a remembered value would show the case before.
    save_config(c.bytes);
    EXPECT_EQ(_saved_language(), c.want) << c.name;
  }
}

TEST_F(MessagesTest, FailedNamesSupportAndTheErrorsLastLine) {
  save_config(R"({"language": "en"})");
  EXPECT_EQ(_failed("فا", "Broke."), "Broke.\nIf it happens again, send the file below to @PelorinSupport on Telegram.")
      << "no error being handled: no last line";
  try {
    // The message holds doubled backslashes and the expected line single ones, so _failed
    // undoubles them. That line has 36 characters and stays one piece. The error is not passed in:
    // _failed finds the one being handled, so it must be called inside the catch.
    throw core::Refusal("the disk said C:\\\\Users\\\\x no");
  } catch (...) {
    EXPECT_EQ(_failed("فا", "Broke."), "Broke.\nIf it happens again, send the file below to @PelorinSupport on "
                                       "Telegram.\n\n" +
                                           emb("Refusal: the disk said C:\\Users\\x no"));
  }
  save_config(R"({"language": "fa"})");
  try {
    // Standard exceptions are named without their namespace, and that prefix counts towards the
    // limit: 15 characters and 285 make 300.
    throw std::runtime_error(std::string(400, 'z'));
  } catch (...) {
    std::string got = _failed("فا", "Broke.");
    EXPECT_TRUE(got.starts_with("فا\nاگه دوباره پیش اومد، فایل زیر رو توی تلگرام برای " + emb("@PelorinSupport") +
                                " بفرست تا درستش کنیم.\n\n"))
        << got;
    // The last line cut at 300 characters ("runtime_error: " and 285 of the 400) before it is wrapped.
    EXPECT_EQ(got.substr(got.find("\n\n") + 2), _ltr("runtime_error: " + std::string(285, 'z')));
  }
  ::unlink((profile() + "/config.json").c_str());
  // With both languages shown the box reads right to left, so the English half needs the marks; in
  // the English-only message above it has none.
  EXPECT_EQ(_bilingual("فا", "en text"), "فا\n\n" + emb("en text")) << "no language saved: both, Persian first";
}

// The boxes' sentences letter for letter as the person is to read them: the words written as they
// appear in print, then the zero-width non-joiners and the hamza that belong inside them.
TEST_F(MessagesTest, TheBoxesSayTheirSentencesToTheLetter) {
  const std::string zwnj = "\u200c";
  // Puts the joiners into the first occurrence of each listed word. A word that is not found fails
  // the test, and the second check is needed because replace would throw at npos.
  auto joined = [&](std::string s, std::initializer_list<std::pair<const char*, const char*>> words) {
    for (auto [plain, parts] : words) {
      size_t at = s.find(plain);
      EXPECT_NE(at, std::string::npos) << plain;
      if (at != std::string::npos) s.replace(at, std::string(plain).size(), parts);
    }
    return s;
  };
  struct Case {
    const char* name;
    Said said;
    std::string fa, en;
  };
  const Case cases[] = {
      {"missing files", MISSING_FILES,
       joined("پلورین باز نشد. یکی از فایلهاش ناقصه یا یه برنامهٔ دیگه جلوش رو گرفته، مثلاً آنتیویروس.",
              {{"فایلهاش", "فایل\u200cهاش"}, {"آنتیویروس", "آنتی\u200cویروس"}}),
       "Pelorin could not start: one of its files is missing or blocked, by an antivirus for example."},
      {"local server", LOCAL_SERVER,
       joined("پلورین نتونست روی این کامپیوتر راه بیفته. کامپیوتر رو یه بار ریاستارت کن و دوباره بازش کن.",
              {{"ریاستارت", "ری\u200cاستارت"}}),
       "Pelorin could not start its local server. Restart the computer and open it again."},
      {"unexpected stop", UNEXPECTED_STOP, "پلورین موقع باز شدن یهو بسته شد.",
       "Pelorin stopped unexpectedly while starting."},
      {"on its way", ON_ITS_WAY, "پلورین داره باز میشه. چند ثانیه صبر کن، خودش میاد.",
       "Pelorin is on its way. Give it a few more seconds."},
      {"no window", NO_WINDOW,
       joined("یه پلورین دیگه هنوز روی این کامپیوتر در حال اجراست ولی پنجرهای نداره. چند ثانیه صبر کن و دوباره "
              "بازش کن. اگه باز هم همین شد، کامپیوتر رو یه بار ریاستارت کن.",
              {{"پنجرهای", "پنجره\u200cای"}, {"ریاستارت", "ری\u200cاستارت"}}),
       "Another copy of Pelorin is still running on this computer, without a window. Wait a few seconds and open "
       "it again. If this keeps happening, restart the computer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.said.fa, c.fa);
    EXPECT_EQ(c.said.en, c.en);
  }
  // The hamza is a combining mark and must directly follow its letter; a single precomposed
  // character that looks alike would not match.
  EXPECT_NE(std::string(MISSING_FILES.fa).find("\u0647\u0654 "), std::string::npos) << "the hamza above ends its word";
  // A non-joiner does its work between two letters of a word, so one that follows a space is
  // misplaced.
  EXPECT_EQ(std::string(MISSING_FILES.fa).find(" " + zwnj), std::string::npos);

  // The whole box of a failure in Persian: the sentence, the support line with the account held
  // left to right, the error's last line.
  save_config(R"({"language": "fa"})");
  try {
    throw core::Refusal("no");
  } catch (...) {
    // The expected text uses cases[0], so the missing-files entry has to stay first in the table.
    EXPECT_EQ(_failed(MISSING_FILES.fa, MISSING_FILES.en),
              cases[0].fa + "\nاگه دوباره پیش اومد، فایل زیر رو توی تلگرام برای " + emb("@PelorinSupport") +
                  " بفرست تا درستش کنیم.\n\n" + emb("Refusal: no"));
  }
}

// The file gets the message, a blank line and the detail with CRLF line ends and none at the
// close; the box gets the message with plain line feeds and the file's path, but not the detail.
// Without a saved language the box is right to left, as for Persian.
TEST_F(MessagesTest, FatalWritesErrorLogInTheRootAndShowsTheBox) {
  struct Case {
    const char* name;
    const char* config;
    bool rtl;
  } cases[] = {{"english", R"({"language": "en"})", false},
               {"persian", R"({"language": "fa"})", true},
               {"none saved", nullptr, true}};
  for (const auto& c : cases) {
    boxes_.clear();
    // The case before leaves its configuration behind, so "none saved" has to remove the file.
    if (c.config) save_config(c.config);
    else
      ::unlink((profile() + "/config.json").c_str());
    fatal("The message.\nSecond line.", "Traceback\nOSError: boom");
    const std::string path = root() + "/error.log";
    EXPECT_EQ(read_text(path), "The message.\r\nSecond line.\r\n\r\nTraceback\r\nOSError: boom") << c.name;
    ASSERT_EQ(boxes().size(), 1u) << c.name;
    // The path's length depends on the temp folder, so _ltr works out the expected breaks instead
    // of one fixed piece.
    EXPECT_EQ(boxes()[0].text, "The message.\nSecond line.\n\n" + _ltr(path)) << c.name;
    EXPECT_EQ(boxes()[0].title, "Pelorin");
    EXPECT_EQ(boxes()[0].icon, platform::BoxIcon::Error);
    EXPECT_EQ(boxes()[0].rtl, c.rtl) << c.name;
  }
  // The file still held the last case's text, so this also shows that fatal replaces the log and
  // does not append to it.
  fatal("Alone.");
  EXPECT_EQ(read_text(root() + "/error.log"), "Alone.") << "an empty detail adds no blank line";
}

// Unlike fatal, which writes in the data root, _last_resort uses the profile folder.
TEST_F(MessagesTest, LastResortWritesInTheProfileEvenWhereNothingCanBeWritten) {
  _last_resort("Gone.", "trace");
  EXPECT_EQ(read_text(profile() + "/error.log"), "Gone.\r\n\r\ntrace");
  // A profile folder whose parent is a regular file cannot be made: the box still names the file.
  write_text(dir_ + "/blocker", "x");
  ::setenv("LOCALAPPDATA", (dir_ + "/blocker").c_str(), 1);
  // A regular file in the folder's place stops even a root user, whom permissions would not.
  // Clearing the boxes makes the count below stand for the second call alone.
  boxes_.clear();
  _last_resort("Gone again.");
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, "Gone again.\n\n" + _ltr(dir_ + "/blocker/Corvane/error.log"));
}

// The beginning is checked just up to the opening quote, as the file name after it can vary. The
// leading line feed in each expected ending proves that kind and message fill the whole last line.
TEST_F(MessagesTest, TheTraceEndsWithKindAndMessage) {
  try {
    throw core::OsError(98, "Address already in use", "127.0.0.1:8781");
  } catch (...) {
    std::string t = _trace(std::current_exception());
    EXPECT_TRUE(t.starts_with("Traceback (most recent call last):\n  File \"")) << t;
    EXPECT_TRUE(t.ends_with("\nOSError: [Errno 98] Address already in use: '127.0.0.1:8781'")) << t;
  }
  try {
    throw std::out_of_range("too far");
  } catch (...) {
    EXPECT_TRUE(_trace(std::current_exception()).ends_with("\nout_of_range: too far"));
  }
}

}  // namespace
}  // namespace pelorin::run::testing
