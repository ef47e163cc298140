// The history-bundle tool as a person runs it: its lines, its summaries and its exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "portable_fixture.hpp"
#include "settings/paths.hpp"

using namespace pelorin;
using namespace pelorin::testing_published;

namespace {

const std::string TOOL = std::string(PELORIN_BINARY_DIR) + "/bundle";

// A finished run of the tool. A status of -1 means the shell did not exit normally, which keeps
// that case apart from the real exit statuses 0 to 255.
struct Ran {
  int status;
  std::string out, err;
};

class BundleTool : public StoreWorld {
 protected:
  void SetUp() override {
    StoreWorld::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so an unbuilt tool is reported by
    // this message and not by a string of mismatched outputs.
    ASSERT_TRUE(sandbox::exists(TOOL)) << "build the bundle tool first";
  }
  // Runs the tool through the shell and collects what it printed. args goes in unquoted, so the
  // shell splits it at spaces and a path holding a space would arrive as two arguments. env is a
  // NAME=value prefix that applies to this one command. Both output files are overwritten by the
  // next run, which is why their text is copied into the result; stdin is /dev/null so that a read
  // meets the end of input at once.
  Ran run(const std::string& args, const std::string& env = "") {
    const std::string out = top + "/tool.out", err = top + "/tool.err";
    const std::string with = env.empty() ? "" : env + " ";
    const int rc = std::system((with + TOOL + " " + args + " > " + out + " 2> " + err + " < /dev/null").c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, sandbox::slurp(out), sandbox::slurp(err)};
  }
};

}  // namespace

TEST_F(BundleTool, ExportImportAndInfoLines) {
  put_m1("EURUSD", minutes(1704067200, 20));  // 2024-01-01
  put_m1("GBPUSD", minutes(1704067200, 5));
  Ran e = run("export all --to " + top + "/out/two");
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, "  1/2  EURUSD\n  2/2  GBPUSD\n\n  wrote " + top + "/out/two.cvdata  (0 MB, 2 instruments)\n");

  // With the store gone, the instruments and the 20 + 5 = 25 bars the import reports can only come
  // from the bundle.
  std::filesystem::remove_all(data());
  Ran i = run(top + "/out/two.cvdata");
  // Status 2 is for a command line that cannot be understood; a request that is understood but
  // refused gives 1, as RefusalsAndUsage lists.
  EXPECT_EQ(i.status, 2);  // no sub-command
  i = run("import " + top + "/out/two.cvdata");
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_EQ(i.out, "  1/2  EURUSD\n  2/2  GBPUSD\n\n  imported 2 instruments, 25 bars\n");

  // The creation time differs from run to run, so the expected text takes it from the library's
  // own reading of the same bundle.
  const json::Value d = portable::info(top + "/out/two.cvdata");
  Ran n = run("info " + top + "/out/two.cvdata");
  ASSERT_EQ(n.status, 0) << n.err;
  // info prints what the bundle's listing says and does not count minutes: the import above found
  // 25 bars in this file, yet both rows show 0 bars and dashes for the dates.
  EXPECT_EQ(n.out, "  created " + d.get("created")->as_string() +
                       "\n"
                       "  EURUSD              0 bars  - .. -\n"
                       "  GBPUSD              0 bars  - .. -\n");
}

TEST_F(BundleTool, InfoOfAPieceAndLongSymbols) {
  // This zip holds bundle.json and no minutes at all, which is enough for info.
  const std::string b = python(
      "import zipfile,io,sys\nb=io.BytesIO()\nz=zipfile.ZipFile(b,'w')\n"
      "z.writestr('bundle.json','{\"format\":1,\"instruments\":[{\"symbol\":\"BTCUSDT.P\",\"bars\":1234567,"
      "\"first\":null,\"last\":1704067200,\"has_spread\":true},{\"symbol\":\"EURUSD\",\"bars\":12,\"first\":0,"
      "\"last\":1704067200}]}')\nz.close()\nsys.stdout.buffer.write(b.getvalue())\n");
  sandbox::spit(top + "/piece.cvdata", b);
  Ran n = run("info " + top + "/piece.cvdata");
  ASSERT_EQ(n.status, 0) << n.err;
  // Name and count together fill 21 columns: 9 + 3 spaces + 9 for BTCUSDT.P, 6 + 13 spaces + 2 for
  // EURUSD. A first of null and a first of 0 both print as a dash, as does the absent created, and
  // the word spread follows only the row that has it.
  EXPECT_EQ(n.out,
            "  created -\n"
            "  BTCUSDT.P   1,234,567 bars  - .. 2024-01-01  spread\n"
            "  EURUSD             12 bars  - .. 2024-01-01\n");
}

TEST_F(BundleTool, RefusalsAndUsage) {
  struct Case {
    const char* args;
    int status;
    // Only a fragment has to appear in stderr, so the usage text around it may change freely.
    std::string err_has;
  } cases[] = {
      {"export all --to x", 1, "none of those instruments are downloaded\n"},
      {"export ALL --to x", 1, "none of those instruments are downloaded\n"},
      {"export all EURUSD --to x", 1, "none of those instruments are downloaded\n"},
      {"info /nonexistent.cvdata", 1, "there is no file at /nonexistent.cvdata\n"},
      {"publish --to x", 2, "symbols"},
      {"", 2, "usage: bundle"},
      {"unpack x", 2, "invalid choice"},
      {"export EURUSD", 2, "--to"},
      {"import", 2, "path"},
      {"info a b", 2, "unrecognized"},
      {"export --bogus EURUSD --to x", 2, "unrecognized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  sandbox::spit(top + "/text.cvdata", "not a zip");
  EXPECT_EQ(run("info " + top + "/text.cvdata").status, 1);
  Ran help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Move downloaded history between machines."), std::string::npos);
}

// A bundle with an empty list is valid: the import succeeds with status 0, prints no progress
// lines, and its summary still starts with the blank line.
TEST_F(BundleTool, ImportOfABundleListingNothing) {
  sandbox::spit(top + "/none.cvdata",
                python("import zipfile,io,sys\nb=io.BytesIO()\nz=zipfile.ZipFile(b,'w')\n"
                       "z.writestr('bundle.json','{\"format\":1,\"instruments\":[]}')\nz.close()\n"
                       "sys.stdout.buffer.write(b.getvalue())\n"));
  Ran r = run("import " + top + "/none.cvdata");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n  imported 0 instruments, 0 bars\n");
  EXPECT_EQ(run("info " + top + "/none.cvdata").out, "  created -\n");
}

TEST_F(BundleTool, PublishLinesAndSummary) {
  put_m1("EURUSD", minutes(portable::_at(2026, 5), 10));
  sandbox::spit(data() + "/EURUSD/meta.json", R"({"bars": 10})");
  // GBPUSD has a meta file but no minutes. Publish passes over it, yet it keeps its place in the
  // numbering: the output goes from 1/3 to 3/3 and counts 2 bundles. Under "all" it is not picked
  // in the first place, so the numbering there is out of 2.
  sandbox::spit(data() + "/GBPUSD/meta.json", R"({"bars": 0})");
  put_m1("USDJPY", minutes(portable::_at(2025, 5), 10));
  sandbox::spit(data() + "/USDJPY/meta.json", R"({"bars": 10})");
  // The symbol is given in lower case and comes back as EURUSD, so the tool has to raise the case
  // before looking it up.
  Ran p = run("publish eurusd GBPUSD USDJPY --to " + top + "/pub");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "  1/3  EURUSD\n  3/3  USDJPY\n\n  wrote 2 bundles to " + top +
                       "/pub\n  0 MB in total \u2014 upload the whole folder\n");
  EXPECT_TRUE(sandbox::exists(top + "/pub/index.json"));
  // "all": every instrument holding a minute file, in order.
  Ran a = run("publish all --to " + top + "/pub2");
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(a.out.starts_with("  1/2  EURUSD\n  2/2  USDJPY\n")) << a.out;
}

TEST_F(BundleTool, FailuresAreSaidInTheToolsOwnWords) {
  // Three sizes of unreadable file: long enough to be searched for a zip end record, too short to
  // hold one, and empty. The first two share a sentence and the empty file has its own.
  sandbox::spit(top + "/text.cvdata", "<html>not a history file, and longer than a zip's end record</html>");
  sandbox::spit(top + "/short.cvdata", "PK");
  sandbox::spit(top + "/empty.cvdata", "");
  struct Case {
    const char* name;
    std::string args, said;
  } cases[] = {
      {"info of a text file", "info " + top + "/text.cvdata", std::string(portable::NOT_ZIP_SAID)},
      {"info of two bytes", "info " + top + "/short.cvdata", std::string(portable::NOT_ZIP_SAID)},
      {"info of an empty file", "info " + top + "/empty.cvdata", std::string(portable::EMPTY_FILE_SAID)},
      {"import of an empty file", "import " + top + "/empty.cvdata", std::string(portable::EMPTY_FILE_SAID)},
      {"info of no file", "info " + top + "/none.cvdata", "there is no file at " + top + "/none.cvdata"},
      // Failing to read the bundle is no failure to save.
      {"import of no file", "import " + top + "/none.cvdata", "there is no file at " + top + "/none.cvdata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared, so a prefix, a traceback or a second line would fail the
    // case.
    EXPECT_EQ(r.err, c.said + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// A store on a small tmpfs: the minutes do not fit, and the tool says so in the store's sentence.
TEST_F(BundleTool, ImportOnAFullDiskSaysSoAndLeavesNoTemporaryFile) {
  const std::string mnt = top + "/small";
  std::filesystem::create_directories(mnt);
  // Mounting needs rights that an ordinary user or a container often lacks; the test is then
  // skipped and not failed.
  if (std::system(("mount -t tmpfs -o size=256k tmpfs " + mnt + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  // Unmounts on every way out of the test body, including the early return of a failed ASSERT. The
  // -l detaches the mount even while something still has it open.
  struct Unmount {
    std::string at;
    ~Unmount() { (void)!std::system(("umount -l " + at).c_str()); }
  } unmount{mnt};
  // That is 28 bytes a minute for 20000 minutes, over twice the 262,144 bytes of a 256k tmpfs.
  put_m1("EURUSD", minutes(1704067200, 20000));  // 560 000 bytes of minutes
  Ran e = run("export EURUSD --to " + top + "/big");
  ASSERT_EQ(e.status, 0) << e.err;
  // Only this command gets the small disk as its data folder; the export above read the ordinary
  // store and wrote its bundle outside the mount.
  Ran r = run("import " + top + "/big.cvdata", "CORVANE_DATA=" + mnt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(paths::CANNOT_SAVE) + "\n");
  EXPECT_EQ(r.err.find("Errno"), std::string::npos);
  for (const auto& f : std::filesystem::recursive_directory_iterator(mnt))
    EXPECT_FALSE(f.path().string().ends_with(".tmp")) << f.path();
}
