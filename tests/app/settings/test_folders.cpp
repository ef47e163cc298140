/*
 * Checks where the program keeps its things: the profile, the root and the store, the user's
 * picture, document and script folders, and the permissions of what gets created. Most tests lay
 * out folders in the sandbox, call a paths function and compare the folder it picks, since the
 * choice depends on which candidates exist or hold something. Setters are followed from the typed
 * text through normalising and proving to the saved key. The last part checks that the profile,
 * log and store are open to their owner alone, whichever code creates them first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "build_config.hpp"
#include "core/errors.hpp"
#include "log/log.hpp"
#include "log/log_internal.hpp"
#include "platform/fs.hpp"
#include "sandbox.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

using namespace pelorin;
using sandbox::exists;
using sandbox::slurp;
using sandbox::spit;

namespace {

// Provides an empty program folder besides the profile, so the search can be run with either, both
// or neither holding a store.
class Folders : public sandbox::Sandbox {
 protected:
  std::string exe;
  void SetUp() override {
    Sandbox::SetUp();
    exe = top + "/program";
    std::filesystem::create_directories(exe);
    // The variable outranks the folder search, so it has to be absent for that search to be tested
    // at all.
    unsetenv("CORVANE_DATA");
  }
  // A store in the profile, so the root (and the log) is in the sandbox, not the source tree.
  void root_in_profile() {
    fill(profile + "/cache");
    // A fatal assertion leaves only this helper, not the test that called it, so the calling test
    // carries on after a failure here.
    ASSERT_EQ(paths::root(), profile) << "the source tree holds a store";
  }
  // One file is enough, because a folder counts as a store as soon as it has any entry.
  void fill(const std::string& dir) { spit(dir + "/x", "1"); }
};

}  // namespace

// ---- profile, root, store

TEST_F(Folders, ProfileIsCorvaneUnderLocalAppDataAndIgnoresTheDataVariable) {
  // The variable moves the store but not the profile. It is set here to show that the settings
  // file stays where it was.
  setenv("CORVANE_DATA", (top + "/data").c_str(), 1);
  EXPECT_EQ(paths::_profile_root(), local + "/Corvane");
  EXPECT_EQ(paths::config_file(), local + "/Corvane/config.json");
}

TEST_F(Folders, ProfileWithoutLocalAppDataFallsBackToTheDataHome) {
  // An empty LOCALAPPDATA must act like a missing one, so both are run. The casts give the list a
  // single element type, which a literal and nullptr would not do by themselves.
  for (const char* v : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (v) setenv("LOCALAPPDATA", v, 1);
    else unsetenv("LOCALAPPDATA");
    EXPECT_EQ(paths::_profile_root(), home + "/.local/share/Corvane");
    setenv("XDG_DATA_HOME", (top + "/xdg").c_str(), 1);
    EXPECT_EQ(paths::_profile_root(), top + "/xdg/Corvane");
    // Cleared so that the second pass starts from the plain home fallback again.
    unsetenv("XDG_DATA_HOME");
  }
}

TEST_F(Folders, TheDataVariableIsRootAndStoreUnchangedAndNothingIsMade) {
  // The text is handed back as given: the relative one is not made absolute, and data_dir adds no
  // cache folder below it.
  for (const char* given : {"relative/store", "/nowhere/yet"}) {
    setenv("CORVANE_DATA", given, 1);
    EXPECT_EQ(paths::root(), given);
    EXPECT_EQ(paths::data_dir(), given);
    EXPECT_EQ(paths::sessions_dir(), std::string(given) + "/sessions");
    EXPECT_FALSE(exists(given));
  }
  setenv("CORVANE_DATA", "", 1);  // empty counts as unset
  // Without the variable, root() must equal the search run with this build's own two values.
  EXPECT_EQ(paths::root(), paths::_root(paths::FROZEN, paths::APP_DIR()));
}

TEST_F(Folders, ASourceTreeRunKeepsItsRootInTheTree) {
  EXPECT_FALSE(paths::FROZEN);
  EXPECT_EQ(paths::APP_DIR(), std::string(build::SOURCE_DIR));
  EXPECT_EQ(paths::web_dir(), std::string(build::SOURCE_DIR) + "/web");
  // Nothing anywhere: the tree. The profile's store only counts when the tree has none.
  EXPECT_EQ(paths::_root(false, exe), exe);
  // A store in the profile is found while the tree has none. Once the tree has one too, under
  // either folder name, the tree wins again; a packaged run decides the other way round.
  fill(profile + "/cache");
  EXPECT_EQ(paths::_root(false, exe), profile);
  fill(exe + "/data");
  EXPECT_EQ(paths::_root(false, exe), exe);
}

TEST_F(Folders, PackagedRootSearchOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> filled;  // relative to the sandbox
    std::vector<std::string> files;   // plain files
    std::vector<std::string> empty_dirs;
    std::string want;                 // "profile" or "exe"
  };
  // The profile wins when both places hold something and also when neither does. The program's own
  // folder is chosen only when it alone has a store. In the last row the profile's cache is a
  // plain file and the program's is an empty folder, so neither counts.
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {}, "profile"},
      {"profile cache and exe data", {"local/Corvane/cache", "program/data"}, {}, {}, "profile"},
      {"only a portable copy's data", {"program/data"}, {}, {}, "exe"},
      {"an empty cache or a file called cache holds nothing", {}, {"local/Corvane/cache"}, {"program/cache"}, "profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows reuse the same folders, so both places are cleared first or one row's store would
    // decide the next.
    std::filesystem::remove_all(local);
    std::filesystem::remove_all(exe);
    std::filesystem::create_directories(exe);
    for (auto& d : c.filled) fill(top + "/" + d);
    for (auto& f : c.files) spit(top + "/" + f, "");
    for (auto& d : c.empty_dirs) std::filesystem::create_directories(top + "/" + d);
    EXPECT_EQ(paths::_root(true, exe), c.want == "profile" ? profile : exe);
  }
}

TEST_F(Folders, HasContentCountsHiddenEntriesAndNothingElse) {
  EXPECT_FALSE(paths::_has_content(top + "/missing"));
  spit(top + "/f", "");
  // A plain file with bytes or without is no store, and neither is a missing path or an empty
  // folder. They give false instead of raising.
  EXPECT_FALSE(paths::_has_content(top + "/f"));
  std::filesystem::create_directories(top + "/d");
  EXPECT_FALSE(paths::_has_content(top + "/d"));
  spit(top + "/d/.hidden", "");
  EXPECT_TRUE(paths::_has_content(top + "/d"));
}

TEST_F(Folders, TheFormerStoreMovesOnceAndNeverOverAStoreThatHoldsSomething) {
  // "data" is the former name of the store folder and "cache" the present one.
  fill(exe + "/data");
  paths::_migrate_store(exe);
  EXPECT_TRUE(exists(exe + "/cache/x"));
  EXPECT_FALSE(exists(exe + "/data"));

  // Both hold something: nothing moves.
  fill(exe + "/data");
  // Moving here would either lose one of the two stores or mix them, so both are left alone.
  paths::_migrate_store(exe);
  EXPECT_TRUE(exists(exe + "/data/x"));

  // An empty "cache" folder is no reason to leave the history behind.
  std::filesystem::remove_all(exe + "/cache");
  std::filesystem::create_directories(exe + "/cache");
  paths::_migrate_store(exe);
  EXPECT_TRUE(exists(exe + "/cache/x"));

  // A failed rename is silent and tried again at the next call.
  fill(top + "/b/data");
  // Renames fail until the hook is removed. The call returns without an exception and the old
  // folder is untouched, so a later call can still finish the move.
  platform::set_fault_hook([](platform::FsOp op, const std::string&) { return op == platform::FsOp::Rename ? EIO : 0; });
  paths::_migrate_store(top + "/b");
  EXPECT_TRUE(exists(top + "/b/data/x"));
  platform::set_fault_hook(nullptr);
  paths::_migrate_store(top + "/b");
  EXPECT_TRUE(exists(top + "/b/cache/x"));
}

TEST_F(Folders, DataDirHonoursASavedFolderOnlyWhileItMayBeUsed) {
  // This comes first, so that the default the rows are compared with lies in the sandbox.
  root_in_profile();
  const std::string def = paths::root() + "/cache";
  EXPECT_EQ(paths::data_dir(), def);
  struct Case {
    const char* name;
    std::string json;
    bool honoured;
  };
  const std::string mine = top + "/mystore";
  // Inside a raw literal the backslashes are JSON escapes, so the doubled pairs decode to the two
  // leading backslashes of a share. Wrong types, refused places and the empty text fall back
  // quietly to the default, while a folder that is merely missing is kept.
  const Case cases[] = {
      {"a folder", R"({"data_dir": ")" + mine + R"("})", true},
      {"a folder that does not exist is still the answer", R"({"data_dir": "/nowhere/store"})", true},
      {"a number", R"({"data_dir": 5})", false},
      {"a list", R"({"data_dir": [1]})", false},
      {"null", R"({"data_dir": null})", false},
      {"empty", R"({"data_dir": ""})", false},
      {"a network share", R"({"data_dir": "\\\\host\\share"})", false},
      {"two forward slashes", R"({"data_dir": "//host/share"})", false},
      {"inside a Startup folder", R"({"data_dir": ")" + home + R"(/.config/autostart/store"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config_bytes(c.json);
    std::string got = paths::data_dir();
    if (c.honoured) {
      // The folder is only compared with the default here; that it comes back exactly as saved is
      // checked in the next test.
      EXPECT_NE(got, def);
    } else {
      EXPECT_EQ(got, def);
    }
  }
}

TEST_F(Folders, SetDataDirNormalisesCreatesAndSaves) {
  root_in_profile();
  // The outer spaces go and "~" becomes the home folder before anything is created, so the saved
  // text is the full path.
  std::string got = paths::set_data_dir("  ~/History/store ");
  EXPECT_EQ(got, home + "/History/store");
  EXPECT_TRUE(std::filesystem::is_directory(got));
  EXPECT_EQ(paths::_text("data_dir"), got);
  EXPECT_EQ(paths::data_dir(), got);
  // Even a folder saved a moment ago gives way to the variable.
  setenv("CORVANE_DATA", "/elsewhere", 1);
  EXPECT_EQ(paths::data_dir(), "/elsewhere");
}

TEST_F(Folders, SetDataDirThatCannotBeMadeSavesNothing) {
  spit(top + "/file", "");
  // The folder is created before the key is saved. When that fails there is not even a settings
  // file, so no useless path is remembered.
  EXPECT_THROW(paths::set_data_dir(top + "/file/store"), core::OsError);
  EXPECT_FALSE(exists(paths::config_file()));
}

// ---- normalising

TEST_F(Folders, NormalisingExpandsHomeAndVariables) {
  setenv("PELORIN_T", "val", 1);
  unsetenv("PELORIN_UNSET");
  struct Case {
    std::string given, want;
  };
  // The braces end the name, so the b after them is plain text and the result is valb. Unset names
  // stay as typed in all three forms. "~x" is not read as another user's home but as an ordinary
  // relative name.
  const Case cases[] = {
      {" ~ ", home},
      {"~/a", home + "/a"},
      {"~x/a", "CWD/~x/a"},
      {"/a/%PELORIN_T%/b", "/a/val/b"},
      {"/a/$PELORIN_T/b", "/a/val/b"},
      {"/a/${PELORIN_T}b", "/a/valb"},
      {"/a/%PELORIN_UNSET%/$PELORIN_UNSET/${PELORIN_UNSET}", "/a/%PELORIN_UNSET%/$PELORIN_UNSET/${PELORIN_UNSET}"},
      {"/a/./b/../c/", "/a/c"},
      {"rel", "CWD/rel"},
      // A share keeps the mark that says so, for the checks that refuse it.
      {" //host/share ", "//host/share"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"smb://host/share", "smb://host/share"},
  };
  const std::string cwd = std::filesystem::current_path().string();
  for (const auto& c : cases) {
    // CWD stands for the current folder, which is not known when the table is written. The three
    // letters are cut off and the real path put in front.
    std::string want = c.want.rfind("CWD", 0) == 0 ? cwd + c.want.substr(3) : c.want;
    EXPECT_EQ(paths::_normalise(c.given), want) << c.given;
  }
  setenv("USERPROFILE", (top + "/other").c_str(), 1);  // the home folder as the person set it
  EXPECT_EQ(paths::_normalise("~/a"), top + "/other/a");
}

// ---- user folders

TEST_F(Folders, KnownFoldersComeFromTheUserDirsFile) {
  // The reader has to skip the comment line, remove the quotes, expand $HOME and drop the slash at
  // the end of the documents entry.
  spit(home + "/.config/user-dirs.dirs",
       "# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_DOCUMENTS_DIR=\"/srv/docs/\"\n");
  EXPECT_EQ(paths::known_folder("pictures"), home + "/Bilder");
  EXPECT_EQ(paths::known_folder("documents"), "/srv/docs");
  EXPECT_EQ(paths::known_folder("profile"), home);
  // The keys are matched exactly, so a capital letter is enough to get the empty answer that
  // unknown names get.
  for (const char* odd : {"Documents", "desktop", ""}) EXPECT_EQ(paths::known_folder(odd), "") << odd;
}

TEST_F(Folders, ARedirectedPicturesFolderIsUsedWhileItExists) {
  spit(home + "/.config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  // The file names Bilder, but a folder that is not there is passed over in favour of the fallback
  // name under home.
  EXPECT_EQ(paths::user_folder("pictures", "Pictures"), home + "/Pictures");  // not there yet
  std::filesystem::create_directories(home + "/Bilder");
  EXPECT_EQ(paths::user_folder("pictures", "Pictures"), home + "/Bilder");
  EXPECT_EQ(paths::default_shot_dir(), home + "/Bilder/Pelorin");
  // The home folder pointed elsewhere by hand: the account's own folders are left alone.
  setenv("USERPROFILE", (top + "/other").c_str(), 1);
  // Bilder still exists and is still listed. Once USERPROFILE points elsewhere the listed folders
  // are ignored, so nothing is written into the real account's folders.
  EXPECT_EQ(paths::user_folder("pictures", "Pictures"), top + "/other/Pictures");
  EXPECT_EQ(paths::user_folder("documents", "Documents"), top + "/other/Documents");
}

// The folders are created from the weakest claim to the strongest, and each new one takes over.
// The final order is Bilder/Pelorin, Pictures/Pelorin, Bilder/Corvane, Pictures/Corvane. With none
// of them there, Bilder/Pelorin is also the answer. The folders stay empty here, so existing is
// enough to be chosen.
TEST_F(Folders, DefaultScreenshotFolderKeepsAnOlderFolderThatHasPictures) {
  spit(home + "/.config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  std::filesystem::create_directories(home + "/Bilder");
  EXPECT_EQ(paths::default_shot_dir(), home + "/Bilder/Pelorin");
  std::filesystem::create_directories(home + "/Pictures/Corvane");
  EXPECT_EQ(paths::default_shot_dir(), home + "/Pictures/Corvane");
  std::filesystem::create_directories(home + "/Bilder/Corvane");
  EXPECT_EQ(paths::default_shot_dir(), home + "/Bilder/Corvane");
  std::filesystem::create_directories(home + "/Pictures/Pelorin");
  EXPECT_EQ(paths::default_shot_dir(), home + "/Pictures/Pelorin");
  std::filesystem::create_directories(home + "/Bilder/Pelorin");
  EXPECT_EQ(paths::default_shot_dir(), home + "/Bilder/Pelorin");
}

TEST_F(Folders, DefaultExportFolderKeepsTheOlderOneUnderHome) {
  spit(home + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  std::filesystem::create_directories(home + "/Dokumente");
  // This first answer does not exist yet. It gives way to the folder under home as soon as that
  // one exists, and comes back once it has been created itself.
  EXPECT_EQ(paths::default_export_dir(), home + "/Dokumente/Pelorin MT5 Export");
  std::filesystem::create_directories(home + "/Documents/Pelorin MT5 Export");
  EXPECT_EQ(paths::default_export_dir(), home + "/Documents/Pelorin MT5 Export");
  std::filesystem::create_directories(home + "/Dokumente/Pelorin MT5 Export");
  EXPECT_EQ(paths::default_export_dir(), home + "/Dokumente/Pelorin MT5 Export");
}

TEST_F(Folders, FixedFoldersLieInTheProfile) {
  EXPECT_EQ(paths::default_indicators_dir(), profile + "/indicators");
  EXPECT_EQ(paths::share_dir(), profile + "/share");
  // Asking for these paths must not create the profile.
  EXPECT_FALSE(exists(profile));
}

TEST_F(Folders, SettersProveSaveAndAnswerTheFolder) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> set;
    std::function<std::string()> get, def;
    const char* key;
  };
  // The setters are wrapped in lambdas because set_indicators_dir takes a second argument, which a
  // plain one-argument slot could not leave to its default. The key column lets the saved text be
  // checked apart from the getter.
  const Case cases[] = {
      {"shots", [](auto& p) { return paths::set_shot_dir(p); }, paths::shot_dir, paths::default_shot_dir, "shot_dir"},
      {"indicators", [](auto& p) { return paths::set_indicators_dir(p); }, paths::indicators_dir,
       paths::default_indicators_dir, "indicators_dir"},
      {"export", [](auto& p) { return paths::set_export_dir(p); }, paths::export_dir, paths::default_export_dir,
       "export_dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mine = top + "/mine/" + c.name;
    // With nothing saved yet, the getter must agree with the default.
    EXPECT_EQ(c.get(), c.def());
    EXPECT_EQ(c.set("  " + mine + "  "), mine);
    EXPECT_TRUE(std::filesystem::is_directory(mine));
    EXPECT_FALSE(exists(mine + "/.pelorin-can-write"));
    EXPECT_EQ(c.get(), mine);
    // Blanks only: the default as computed now is made, proven and saved.
    const std::string def = c.def();
    // Blanks do not clear the key. The default's path is written out in full, so the folder stays
    // the same later even if the default would be worked out differently.
    EXPECT_EQ(c.set("   "), def);
    EXPECT_TRUE(std::filesystem::is_directory(def));
    EXPECT_EQ(paths::_text(c.key), def);
    // Refused folders save nothing; the reader keeps the folder in use.
    c.set(mine);
    // One network path and one Startup folder cover the two reasons for refusal. Both throw before
    // saving, so the getter still gives the earlier folder.
    for (const std::string& bad : {std::string("//host/share"), home + "/.config/autostart"}) {
      EXPECT_THROW(c.set(bad), core::OsError);
      EXPECT_EQ(c.get(), mine);
    }
  }
}

TEST_F(Folders, AFolderSavedInAStartupFolderByAnEarlierVersionReadsAsTheDefault) {
  write_config_bytes(R"({"shot_dir": ")" + home + R"(/.config/autostart/shots"})");
  // Setters refuse such a folder today, but the value may already be in the file, so the getter
  // has to judge it again when reading.
  EXPECT_EQ(paths::shot_dir(), paths::default_shot_dir());
}

TEST_F(Folders, BringingScriptsCopiesOnlyWhatTheNewFolderLacks) {
  const std::string was = top + "/old", now = top + "/new";
  // Scripts are brought from the folder saved at the time of the call, so the old one is set
  // first.
  paths::set_indicators_dir(was);
  spit(was + "/a.js", "a");
  spit(was + "/B.JS", "b");
  // Four near misses surround the two real scripts: a name that merely contains .js, another
  // extension, a folder whose name ends in .js and a script inside that folder. B.JS shows that
  // the extension is matched without regard to case.
  spit(was + "/c.js.bak", "c");
  spit(was + "/notes.txt", "n");
  std::filesystem::create_directories(was + "/sub.js");
  spit(was + "/sub.js/d.js", "d");
  spit(now + "/a.js", "mine");
  // Two days back, so a copy stamped with the present time could not match. The 0640 below
  // likewise makes a copy with default permissions stand out.
  std::filesystem::last_write_time(was + "/B.JS", std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  std::filesystem::permissions(was + "/B.JS", std::filesystem::perms(0640));

  // The second argument asks for the scripts to be brought along.
  EXPECT_EQ(paths::set_indicators_dir(now, true), now);
  EXPECT_EQ(slurp(now + "/a.js"), "mine");  // nothing is overwritten
  EXPECT_EQ(slurp(now + "/B.JS"), "b");
  EXPECT_EQ(std::filesystem::last_write_time(now + "/B.JS"), std::filesystem::last_write_time(was + "/B.JS"));
  EXPECT_EQ(std::filesystem::status(now + "/B.JS").permissions(), std::filesystem::perms(0640));
  for (const char* not_copied : {"c.js.bak", "notes.txt", "sub.js"}) EXPECT_FALSE(exists(now + "/" + not_copied));
  // Scripts are copied and not moved, so the old folder stays complete.
  for (const char* kept : {"a.js", "B.JS", "c.js.bak", "notes.txt", "sub.js/d.js"}) EXPECT_TRUE(exists(was + "/" + kept));
  EXPECT_EQ(paths::indicators_dir(), now);
}

TEST_F(Folders, BringingIntoTheSameFolderCopiesNothing) {
  const std::string was = top + "/old";
  paths::set_indicators_dir(was);
  spit(was + "/a.js", "a");
  // The two texts differ but lead to one folder. Without seeing that, the copy would be reading
  // and writing the same files.
  std::filesystem::create_directory_symlink(was, top + "/alias");
  EXPECT_EQ(paths::set_indicators_dir(top + "/alias", true), top + "/alias");
  EXPECT_EQ(paths::_text("indicators_dir"), top + "/alias");
  // Still the one file: nothing was added or lost, although the new text was saved as given.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(was), {}), 1);
}

// ---- modes ------------------------------------------------------------------------------------

namespace {

// Keeps the permission bits alone, so they can be compared with plain octal values.
unsigned mode_of(const std::string& path) { return platform::what_is(path).mode & 0777; }

class Modes : public sandbox::Sandbox {};

// Whoever makes the profile first makes it the owner's alone, and one found wider is narrowed.
TEST_F(Modes, TheProfileIsTheOwnersAloneWhoeverMakesItFirst) {
  struct Case {
    const char* name;
    std::function<void()> first;
    std::string file;  // made by it, owner-only
  };
  const std::vector<Case> cases = {
      {"the run's key", [] { server::_issue_key(8781); }, "window.key"},
      {"a settings write", [] { paths::change_config([](paths::Config& c) { c.set("theme", "light"); }); },
       "config.json"},
  };
  for (const auto& c : cases) {
    // Each maker runs once without a profile and once with one that others may enter. The second
    // pass shows that the folder is narrowed and not just created with the right mode.
    for (bool wider : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (wider ? ", the profile found wider" : ""));
      // Removes what the previous pass made, so the maker under test is the first to need the
      // folder.
      std::filesystem::remove_all(profile);
      // The mode a new folder gets depends on the process umask, so it is set explicitly to be
      // surely wider than 0700.
      if (wider) {
        std::filesystem::create_directories(profile);
        ::chmod(profile.c_str(), 0755);
      }
      c.first();
      EXPECT_EQ(mode_of(profile), 0700u);
      EXPECT_EQ(mode_of(profile + "/" + c.file), 0600u);
    }
  }
}

TEST_F(Modes, TheLogTheNoteAndTheStoreAreTheOwnersAlone) {
  std::filesystem::remove_all(top + "/data");
  // The log is reset after its folder has gone, so the next row has to create folder and file anew
  // and their modes are its own doing.
  log::_reset_for_tests();
  log::info("t", "a row");
  log::_mark_running();
  EXPECT_EQ(mode_of(log::path()), 0600u);
  EXPECT_EQ(mode_of(log::_running_path()), 0600u);
  EXPECT_EQ(mode_of(log::folder()), 0700u);
  // Removed a second time because the log has just made this folder. Now it is the store's writer
  // that creates it, and its mode is what gets checked.
  std::filesystem::remove_all(top + "/data");
  { auto hold = store::writer("EURUSD"); }
  EXPECT_EQ(mode_of(paths::data_dir()), 0700u);
}

}  // namespace
