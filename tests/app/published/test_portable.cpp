/*
 * Checks the bundles in which history travels: which time spans the pieces cover, how a bundle is
 * written, how an archive is read and how its contents are merged into a store. Exported files are
 * read back by Python's zipfile and unzip as well as by the program's own reader, and Python also
 * makes the damaged or foreign archives. Several tests pin digests of whole files, because a piece
 * counts as unchanged only while its bytes are the same. The import tests put minutes in a store,
 * import a bundle over them and compare the files that result. Bars are 28 bytes each, which is
 * where the sizes and caps in the tests come from.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>

#include "download/fetch.hpp"
#include "portable_fixture.hpp"
#include "store/catalog.hpp"

using namespace pelorin;
using namespace pelorin::testing_published;
using portable::Span;

namespace {

// Seconds since the epoch in UTC, counted from the month's start given by _at. Days count from 1,
// so the 15th at 10:00 is the month's start plus 14 x 86400 plus 36000.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  return portable::_at(y, mo) + int64_t(d - 1) * 86400 + h * 3600 + mi * 60;
}

}  // namespace

// ---- the piece calendar ---------------------------------------------------------------------------

TEST(PieceCalendar, BoundsOnTheDaysThatMatter) {
  // The expected list is in order: archive, last-year, this-year, then the six months before the
  // current one and the current month up to the start of today. Spans include their start and
  // exclude their end, and each begins where the one before it ended. In September the months
  // begin at March, so this-year covers January and February. On 1 January they begin at July of
  // the year before, so last-year stops there and this-year is empty.
  struct Case {
    const char* name;
    double now;
    std::vector<std::pair<std::string, Span>> want;
  } cases[] = {
      {"1 January",
       double(utc(2026, 1, 1, 10)),
       {{"archive", {0, utc(2025, 1, 1)}},
        {"last-year", {utc(2025, 1, 1), utc(2025, 7, 1)}},
        {"this-year", {utc(2025, 7, 1), utc(2025, 7, 1)}},
        {"2025-07", {utc(2025, 7, 1), utc(2025, 8, 1)}},
        {"2025-08", {utc(2025, 8, 1), utc(2025, 9, 1)}},
        {"2025-09", {utc(2025, 9, 1), utc(2025, 10, 1)}},
        {"2025-10", {utc(2025, 10, 1), utc(2025, 11, 1)}},
        {"2025-11", {utc(2025, 11, 1), utc(2025, 12, 1)}},
        {"2025-12", {utc(2025, 12, 1), utc(2026, 1, 1)}},
        {"2026-01", {utc(2026, 1, 1), utc(2026, 1, 1)}}}},
      {"1 July, half past midnight",
       double(utc(2026, 7, 1, 0, 30)),
       {{"archive", {0, utc(2025, 1, 1)}},
        {"last-year", {utc(2025, 1, 1), utc(2026, 1, 1)}},
        {"this-year", {utc(2026, 1, 1), utc(2026, 1, 1)}},
        {"2026-01", {utc(2026, 1, 1), utc(2026, 2, 1)}},
        {"2026-02", {utc(2026, 2, 1), utc(2026, 3, 1)}},
        {"2026-03", {utc(2026, 3, 1), utc(2026, 4, 1)}},
        {"2026-04", {utc(2026, 4, 1), utc(2026, 5, 1)}},
        {"2026-05", {utc(2026, 5, 1), utc(2026, 6, 1)}},
        {"2026-06", {utc(2026, 6, 1), utc(2026, 7, 1)}},
        {"2026-07", {utc(2026, 7, 1), utc(2026, 7, 1)}}}},
      {"15 September with a fraction of a second",
       double(utc(2026, 9, 15, 10)) + 0.75,
       {{"archive", {0, utc(2025, 1, 1)}},
        {"last-year", {utc(2025, 1, 1), utc(2026, 1, 1)}},
        {"this-year", {utc(2026, 1, 1), utc(2026, 3, 1)}},
        {"2026-03", {utc(2026, 3, 1), utc(2026, 4, 1)}},
        {"2026-04", {utc(2026, 4, 1), utc(2026, 5, 1)}},
        {"2026-05", {utc(2026, 5, 1), utc(2026, 6, 1)}},
        {"2026-06", {utc(2026, 6, 1), utc(2026, 7, 1)}},
        {"2026-07", {utc(2026, 7, 1), utc(2026, 8, 1)}},
        {"2026-08", {utc(2026, 8, 1), utc(2026, 9, 1)}},
        {"2026-09", {utc(2026, 9, 1), utc(2026, 9, 15)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares labels, bounds and order at once; an empty span has to be present and may not be
    // left out.
    EXPECT_EQ(portable::part_bounds(c.now), c.want);
  }
}

TEST(PieceCalendar, MonthStartsAndLeapYears) {
  const auto first = portable::part_bounds(double(utc(2026, 3, 1)));  // the month's first second
  // On the first day of a month the current month has no finished day yet, so its span is empty,
  // while the month before it is complete.
  EXPECT_EQ(first.back().second, (Span{utc(2026, 3, 1), utc(2026, 3, 1)}));
  EXPECT_EQ(first[first.size() - 2].second, (Span{utc(2026, 2, 1), utc(2026, 3, 1)}));
  // Early April is late enough for February to be a finished month and early enough for it to have
  // a span of its own.
  const auto leap = portable::part_bounds(double(utc(2024, 4, 2)));
  const auto feb = std::find_if(leap.begin(), leap.end(), [](auto& p) { return p.first == "2024-02"; });
  ASSERT_NE(feb, leap.end());
  EXPECT_EQ(feb->second.end - feb->second.start, 29 * 86400);
  // The last minute of 31 March still belongs to March; the label must not run ahead to April.
  EXPECT_EQ(portable::month_labels(double(utc(2026, 3, 31, 23, 59))).back(), "2026-03");
}

// ---- names from a listing -------------------------------------------------------------------------

TEST(ListingNames, PlainName) {
  // A lone dash and a leading dot are allowed. What is refused is anything that could lead
  // elsewhere or read differently on another system: a separator of either kind, a colon, two dots
  // in a row or a byte outside ASCII. 128 characters is the longest name taken.
  for (const char* ok : {"-", ".hidden", "EURUSD-2026-03.cvdata", "a_b.c"}) EXPECT_TRUE(portable::plain_name(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("..."), std::string("a..b"), std::string("a/b"),
                          std::string("a\\b"), std::string(129, 'a'), std::string("caf\xC3\xA9"), std::string("C:x")})
    EXPECT_FALSE(portable::plain_name(bad)) << bad;
  EXPECT_TRUE(portable::plain_name(std::string(128, 'a')));
  // A JSON value that is not a text is simply not a plain name, and no exception is thrown.
  EXPECT_FALSE(portable::plain_name(json::Value(5)));
}

TEST(ListingNames, FilesIn) {
  // The names come from the first source that has any: parts, then years, then the entry's own
  // file. The sources are never mixed, so the first case gives a and b without y or f.
  auto files = [](const char* j) { return portable::files_in(json::parse(j).as_object()); };
  using V = std::vector<std::string>;
  EXPECT_EQ(files(R"({"parts":[{"file":"a"},{"file":"b"}],"years":[{"file":"y"}],"file":"f"})"), (V{"a", "b"}));
  EXPECT_EQ(files(R"({"parts":[],"years":[{"file":"y"}]})"), (V{"y"}));
  EXPECT_EQ(files(R"({"parts":[],"file":""})"), V{});
  EXPECT_EQ(files(R"({"file":"one.cvdata"})"), (V{"one.cvdata"}));
  EXPECT_EQ(files(R"({})"), V{});
  // A row without a file is a fault in the listing's shape; skipping it would hide that a piece is
  // missing.
  EXPECT_THROW(files(R"({"parts":[{"part":"x"}]})"), portable::ShapeFault);
}

// ---- export ---------------------------------------------------------------------------------------

namespace {

// Adds outside readers to the store fixture, so that the writer is not judged by the program's own
// reader alone.
class Bundles : public StoreWorld {
 protected:
  // The fixture does not create this folder. Export makes it when needed, and one test below
  // relies on its absence.
  std::string out() { return top + "/out"; }
  // Python's zipfile as the outside reader: the entry names in order, with their dates and
  // attributes, and whether testzip finds every CRC right.
  std::string zipinfo(const std::string& path) {
    // The archive's path reaches the script on its standard input. testzip prints None when no
    // entry has a wrong CRC.
    return python(
        "import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1] if len(sys.argv)>1 else sys.stdin.read().strip())\n"
        "print(z.testzip())\n"
        "for i in z.infolist(): print(i.filename, i.date_time, i.external_attr, i.compress_type, len(z.read(i)))\n",
        path);
  }
  std::string entry(const std::string& path, const std::string& name) {
    // Writes to the raw output buffer, so binary entries come back byte for byte without any text
    // conversion.
    return python("import zipfile,sys\nz=zipfile.ZipFile(sys.stdin.read().strip())\nsys.stdout.buffer.write(z.read('" +
                      name + "'))\n",
                  path);
  }
};

}  // namespace

TEST_F(Bundles, SpanBundleIsReadByZipfileAndUnzipAndHoldsTheSliceOnly) {
  const auto bars = spread_bars();
  put_m1("EURUSD", bars);
  sandbox::spit(data() + "/EURUSD/manifest.json", R"({"done":["2024"],"empty":[],"at":{"2024":5}})");
  // Put here so that its absence from the entries below means something: a bundle of a span does
  // not carry meta.json.
  sandbox::spit(data() + "/EURUSD/meta.json", R"({"bars": 250})");
  const Span span{portable::_at(2026, 5), portable::day_start(NOW)};
  // The name has no extension, so .cvdata is added, and the symbol may be given in lower case.
  auto r = portable::export_({"eurusd"}, out() + "/piece", {}, span);
  EXPECT_EQ(r.path, out() + "/piece.cvdata");
  EXPECT_EQ(r.bytes, int64_t(sandbox::slurp(r.path).size()));
  EXPECT_EQ(r.sha, portable::sha16(sandbox::slurp(r.path)));
  const std::string manifest = entry(r.path, "bundle.json");
  // Entry order, dates and attributes are part of the bytes and so of the digest; that is why they
  // are fixed here. The 2800 bytes are 100 bars of 28, and the 44 are the manifest exactly as it
  // lies in the store.
  EXPECT_EQ(zipinfo(r.path), "None\n"
                             "bundle.json (1980, 1, 1, 0, 0, 0) 25165824 8 " + std::to_string(manifest.size()) + "\n"
                             "EURUSD/M1.bin (1980, 1, 1, 0, 0, 0) 25165824 8 2800\n"
                             "EURUSD/manifest.json (1980, 1, 1, 0, 0, 0) 25165824 8 44\n");
  EXPECT_EQ(std::system(("unzip -tqq " + r.path + " > /dev/null").c_str()), 0);
  // Bars from the start of May up to today: the 2026-05 and 2026-09 pieces' hundred bars.
  EXPECT_EQ(entry(r.path, "EURUSD/M1.bin"),
            store_test::bytes_of(std::vector<store::BAR>(bars.begin() + 150, bars.end())));
  // bundle.json is exactly what Python's json.dumps(indent=2) writes of the same value.
  EXPECT_EQ(manifest, python("import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2))", manifest));
  const json::Value d = portable::info(r.path);
  // A bundle of a span says nothing about when it was made. A time in it would change the digest
  // on every export, even with the same minutes.
  EXPECT_FALSE(d.get("created"));
  const json::Value& row = d.get("instruments")->as_array()[0];
  // The row describes the slice and not the store: 100 bars out of 250, with the first and last
  // minute of the slice itself.
  EXPECT_EQ(json::dump_compact(row), "{\"symbol\":\"EURUSD\",\"span\":[" + std::to_string(span.start) + "," +
                                         std::to_string(span.end) + "],\"bars\":100,\"first\":" +
                                         std::to_string(bars[150].t) + ",\"last\":" + std::to_string(bars.back().t) +
                                         ",\"has_spread\":false}");
}

TEST_F(Bundles, SpanBundleBytesAreTheSameUnderAnyZoneAndPinned) {
  put_m1("EURUSD", minutes(portable::_at(2026, 5), 500));
  const Span span{portable::_at(2026, 5), portable::_at(2026, 6)};
  std::vector<std::string> digests;
  for (const char* tz : {"UTC", "Asia/Tehran", "America/New_York"}) {
    // A time zone set in the environment takes effect in the C library through tzset. A local time
    // written anywhere in the archive would make the three digests differ.
    setenv("TZ", tz, 1);
    tzset();
    digests.push_back(portable::export_({"EURUSD"}, out() + "/p.cvdata", {}, span).sha);
  }
  // The variable belongs to the whole process, so it is removed before later tests run.
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[0], digests[2]);
  // Pinned: a change of zlib or of the writer that moves a byte of a published piece shows here
  // (every copy would then fetch every piece again).
  EXPECT_EQ(digests[0], "af61ecf13b5e75b7");
}

TEST_F(Bundles, ManifestTravelsOnlyInSpansReachingThePresent) {
  put_m1("EURUSD", minutes(portable::_at(2026, 5), 10));
  sandbox::spit(data() + "/EURUSD/manifest.json", "{}");
  // The limit itself still counts as reaching the present: the end may equal this moment, while
  // one second earlier leaves the manifest out.
  const int64_t edge = int64_t(NOW) - portable::MANIFEST_RECENT;
  struct Case {
    const char* name;
    int64_t end;
    bool carries;
  } cases[] = {{"ends exactly three days ago", edge, true},
               {"one second earlier", edge - 1, false},
               {"open end", portable::OPEN_END, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = portable::export_({"EURUSD"}, out() + "/m.cvdata", {}, Span{0, c.end});
    auto z = portable::_open(r.path);
    EXPECT_EQ(z->has("EURUSD/manifest.json"), c.carries);
    EXPECT_FALSE(z->has("EURUSD/meta.json"));
  }
}

TEST_F(Bundles, SpanEdgesAndEmptySlices) {
  const auto bars = minutes(1000020, 10);
  put_m1("EURUSD", bars);
  // The end is exclusive: from bars[2] to bars[5] gives bars 2, 3 and 4.
  auto r = portable::export_({"EURUSD"}, out() + "/s.cvdata", {}, Span{bars[2].t, bars[5].t});
  auto z = portable::_open(r.path);
  EXPECT_EQ(z->read("EURUSD/M1.bin", 1000), store_test::bytes_of({bars[2], bars[3], bars[4]}));
  // This span ends long before the first bar. The bundle is still written, with an M1.bin of no
  // bytes and null for the first and last minute.
  auto empty = portable::export_({"EURUSD"}, out() + "/e.cvdata", {}, Span{0, 60});
  auto ze = portable::_open(empty.path);
  EXPECT_EQ(ze->read("EURUSD/M1.bin", 10), "");
  EXPECT_EQ(json::dump_compact(empty.instruments[0]),
            R"({"symbol":"EURUSD","span":[0,60],"bars":0,"first":null,"last":null,"has_spread":false})");
}

TEST_F(Bundles, WholeBundleCarriesMetaAndCreatedAndKeepsOrder) {
  put_m1("GBPUSD", minutes(1000020, 3));
  sandbox::spit(data() + "/GBPUSD/meta.json", R"({"bars": 3, "first": 1000020, "last": 1000140, "has_spread": true})");
  // A further file in the instrument's folder; the list of entries below shows that it is not
  // packed.
  sandbox::spit(data() + "/GBPUSD/funding.bin", "x");
  // A folder without any bars is enough for the instrument to count as present, and it gets a row
  // with 0 bars.
  std::filesystem::create_directories(data() + "/EURUSD");
  int calls = 0;
  auto r = portable::export_({"gbpusd", "NOPE", "eurusd"}, out() + "/whole.zip",
                             [&](int64_t done, int64_t total, const std::string& sym) {
                               ++calls;
                               // The unknown NOPE is dropped before counting, so the total is 2.
                               // The calls follow the order asked for, not the alphabet.
                               EXPECT_EQ(total, 2);
                               EXPECT_EQ(sym, done == 1 ? "GBPUSD" : "EURUSD");
                             });
  EXPECT_EQ(calls, 2);
  // An extension that is already there is kept, so .zip does not become .zip.cvdata.
  EXPECT_EQ(r.path, out() + "/whole.zip");
  auto z = portable::_open(r.path);
  // EURUSD has no files and so no entries, although it is listed in bundle.json.
  EXPECT_EQ(z->names(), (std::vector<std::string>{"bundle.json", "GBPUSD/M1.bin", "GBPUSD/meta.json"}));
  const json::Value d = portable::info(r.path);
  // Unlike a bundle of a span, a whole bundle does state when it was made, here the fixed time of
  // the test clock.
  EXPECT_EQ(d.get("created")->as_string(), "2026-09-15T10:00:00+00:00");
  EXPECT_EQ(json::dump_compact(d.get("instruments")->as_array()[1]),
            R"({"symbol":"EURUSD","bars":0,"first":null,"last":null,"has_spread":false})");
  EXPECT_EQ(std::system(("unzip -tqq " + r.path + " > /dev/null").c_str()), 0);
}

TEST_F(Bundles, NothingDownloadedRefusesAndWritesNothing) {
  try {
    portable::export_({"EURUSD"}, out() + "/x", {});
    ADD_FAILURE();
  } catch (const core::Refusal& e) {
    EXPECT_STREQ(e.what(), "none of those instruments are downloaded");
  }
  // The refusal comes before the output folder is created, so a refused export leaves nothing
  // behind.
  EXPECT_FALSE(sandbox::exists(out()));
}

// ---- reading archives -------------------------------------------------------------------------------

namespace {

// Python's zipfile making archives of the shapes a damaged or foreign bundle may have.
std::string made_by_python(const std::string& code) {
  // The given code runs between opening and closing the archive z in memory, and the finished
  // bytes return through the raw output buffer.
  return python("import zipfile,io,sys\nb=io.BytesIO()\nz=zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED)\n" + code +
                "\nz.close()\nsys.stdout.buffer.write(b.getvalue())\n");
}

// Opening and reading share one try, because some damage shows when the directory is read and some
// only when an entry is inflated. "read" means that both went through; exceptions other than
// BadArchive are marked "other: ".
std::string bad_archive(const std::string& bytes, const std::string& name, int64_t most = 1 << 20) {
  try {
    portable::Archive z(std::make_shared<const std::string>(bytes));
    z.read(name, most);
  } catch (const portable::BadArchive& e) {
    return std::string("BadArchive: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "read";
}

// The callers add offsets to the result without testing it, so the needle must occur in the text.
size_t at(const std::string& hay, std::string_view needle, size_t from = 0) { return hay.find(needle, from); }

}  // namespace

TEST(ZipReader, DamageIsBadArchive) {
  const std::string good = made_by_python("z.writestr('a.bin', b'hello world' * 10)");
  ASSERT_EQ(bad_archive(good, "a.bin"), "read");
  std::string crc = good;
  // The first "a.bin" is in the local header. Five bytes past its start the deflated data begins,
  // and the fourth byte of that is changed, so inflating fails or the CRC does not match.
  crc[at(crc, "a.bin") + 5 + 3] ^= 0x10;  // a byte of the deflated data
  std::string lying = good;
  // The text is 11 bytes repeated ten times, so the low byte of the size is 110; writing 0x10
  // makes the entry claim 16.
  lying[at(lying, "PK\x01\x02") + 24] = 0x10;  // central directory: uncompressed size 110 -> 16
  std::string lying_local = lying;
  // Byte 22 is the uncompressed size in the local header. With both headers telling the same lie,
  // comparing them is not enough; the inflated data has to be measured against the claim.
  lying_local[26 - 4] = 0x10;  // and the local header agreeing
  std::string method = good;
  // The method stands in both headers and is changed in both, so the reader meets an unknown
  // method and not a disagreement between the headers.
  method[8] = 99, method[at(method, "PK\x01\x02") + 10] = 99;
  std::string encrypted = good;
  // Bit 0 of the flags marks an encrypted entry; it is set in the local header at 6 and in the
  // central one at 8.
  encrypted[6] |= 1, encrypted[at(encrypted, "PK\x01\x02") + 8] |= 1;
  // Python writes two entries under one name without an error. Which one is meant cannot be told,
  // so the archive counts as damaged.
  const std::string dup = made_by_python("z.writestr('a.bin', b'1')\nz.writestr('a.bin', b'2')");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"empty", ""},       {"text", "just some text that is not an archive at all"},
               {"crc", crc},        {"lying size", lying},
               {"lying both", lying_local}, {"unknown method", method},
               {"encrypted", encrypted}, {"duplicate names", dup}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bad_archive(c.bytes, "a.bin").substr(0, 12), "BadArchive: ");
  }
}

TEST(ZipReader, CapsAreTestedAgainstTheDeclaredSize) {
  // Eight MiB of blanks shrink to a small fraction when deflated, so a cap on the packed size
  // would not notice them.
  const std::string big = made_by_python("z.writestr('bundle.json', b' ' * 8388608)\nz.writestr('b', b'x')");
  portable::Archive z(std::make_shared<const std::string>(big));
  // The cap is inclusive: an entry of exactly MANIFEST_MOST bytes is read, and with a cap one byte
  // lower it is refused by its declared size.
  EXPECT_EQ(z.read("bundle.json", portable::MANIFEST_MOST).size(), 8388608u);
  EXPECT_EQ(bad_archive(big, "bundle.json", portable::MANIFEST_MOST - 1),
            "BadArchive: bundle.json opens to 8388608 bytes, more than 8388607");
  // Names are matched exactly. Neither a different case nor a leading ./ finds the entry, and a
  // missing entry is an error of its own kind, apart from damage.
  EXPECT_THROW(z.read("Bundle.json", 10), portable::MissingEntry);
  EXPECT_THROW(z.read("./bundle.json", 10), portable::MissingEntry);
}

TEST(ZipReader, InfoRefusesAnArchiveWithoutItsDescription) {
  const std::string other = made_by_python("z.writestr('x', b'1')");
  try {
    portable::info(portable::in_memory(other));
    ADD_FAILURE();
  } catch (const core::Refusal& e) {
    EXPECT_STREQ(e.what(), "this is not a Pelorin history file");
  }
  // Three failures stay apart: a sound archive without bundle.json is refused as a foreign file,
  // bytes that are no archive are BadArchive, and a description that does not parse is a
  // ParseError.
  EXPECT_THROW(portable::info(portable::in_memory("")), portable::BadArchive);
  EXPECT_THROW(portable::info(portable::in_memory(made_by_python("z.writestr('bundle.json', b'{nope')"))),
               json::ParseError);
}

// ---- import -----------------------------------------------------------------------------------------

namespace {

// Builds on Bundles because some imports take a file that export has just written.
class Imports : public Bundles {
 protected:
  std::string bundle(const std::string& code) { return made_by_python(code); }
  // Every file under the store folder (and beside it), for "nothing changed".
  std::vector<std::string> tree() {
    // Leaves out the export folder and lists paths without contents, so it shows files that appear
    // or vanish. Sorting is needed because a directory iterator promises no order.
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(top))
      if (e.path().string().find("/out") == std::string::npos) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

// A description or a manifest that is not JSON is still a parse error (a piece that fails so is
// damaged), but its sentence names the bundle and the file inside it, not only a position.
TEST_F(Imports, EntriesThatAreNotJsonAreNamedWithTheirBundle) {
  const std::string file = top + "/carried.cvdata";
  struct Case {
    const char* name;
    std::string code;
    std::string entry;
  } cases[] = {
      {"the description", "z.writestr('bundle.json', b'{nope')", "bundle.json"},
      {"an instrument's manifest",
       "z.writestr('bundle.json', '{\"format\":1,\"instruments\":[{\"symbol\":\"EURUSD\"}]}')\n"
       "z.writestr('EURUSD/manifest.json', b'{\"done\": [')",
       "EURUSD/manifest.json"},
  };
  // Catches the parse error alone. Any other exception passes through and fails the test, and so
  // does a call that succeeds, since its text matches no expected start.
  auto said = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const json::ParseError& e) {
      return e.what();
    }
    return "no parse error";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::spit(file, bundle(c.code));
    // A bundle read from a file is named by its path; one held in memory has no path and is called
    // "received".
    const std::string imported = said([&] { portable::import_bundle(file); });
    EXPECT_TRUE(imported.starts_with("The history bundle " + file + " cannot be read: its " + c.entry + " is not JSON ("))
        << imported;
    EXPECT_TRUE(said([&] { portable::import_bundle(portable::in_memory(bundle(c.code))); })
                    .starts_with("The history bundle received cannot be read: its " + c.entry));
  }
  sandbox::spit(file, bundle(cases[0].code));
  EXPECT_TRUE(said([&] { portable::info(file); }).starts_with("The history bundle " + file + " cannot be read: its bundle.json is not JSON ("));
}

TEST_F(Imports, ImportTwiceAddsNothingTheSecondTime) {
  put_m1("EURUSD", minutes(1000020, 20));
  auto r = portable::export_({"EURUSD"}, out() + "/b", {});
  std::filesystem::remove_all(data() + "/EURUSD");
  // The bundle holds minutes 0 to 19 and the store now holds minutes 10 to 39. Ten of the bundle's
  // minutes are new, which makes 40; the second import finds all 20 already there.
  put_m1("EURUSD", minutes(1000020 + 600, 30));
  auto first = portable::import_bundle(r.path);
  ASSERT_EQ(first.instruments.size(), 1u);
  EXPECT_EQ(first.instruments[0].added, 10);
  EXPECT_EQ(first.instruments[0].bars, 40);
  auto second = portable::import_bundle(r.path);
  EXPECT_EQ(second.instruments[0].added, 0);
  EXPECT_EQ(second.instruments[0].bars, 40);
  EXPECT_EQ(store::read_meta("EURUSD").find("bars")->as_int(), 40);
}

TEST_F(Imports, NamesThatLeaveTheStoreRefuseTheWholeBundleBeforeAnythingIsMerged) {
  put_m1("EURUSD", minutes(1000020, 5));
  // Taken once before the loop: each refused import has to leave this same list, so the cases need
  // no cleaning in between.
  const auto before = tree();
  const std::string m1 = store_test::bytes_of(minutes(2000040, 3));
  struct Case {
    const char* name;
    std::string symbol, entry;
    std::string said;  // what follows the sentence
  } cases[] = {
      {"entry ../x", "GBPUSD", "../x/M1.bin", "../x/M1.bin"},
      {"entry /etc/x", "GBPUSD", "/etc/x", "/etc/x"},
      {"entry ..\\x", "GBPUSD", "..\\cache2\\EURUSD\\M1.bin", "..\\cache2\\EURUSD\\M1.bin"},
      {"entry with a drive", "GBPUSD", "C:/x/M1.bin", "C:/x/M1.bin"},
      {"symbol ../x", "../x", "notes.txt", "../x"},
      {"symbol EURUSD/../GBPUSD", "EURUSD/../GBPUSD", "notes.txt", "EURUSD/../GBPUSD"},
      {"symbol .", ".", "notes.txt", "."},
      {"symbol empty", "", "notes.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row is a sound GBPUSD with real minutes. An import that checked names while
    // merging would have written it before it met the bad row or entry.
    json::Object d{{"format", 1},
                   {"instruments", json::Array{json::Object{{"symbol", "GBPUSD"}, {"bars", 3}},
                                               json::Object{{"symbol", c.symbol}, {"bars", 3}}}}};
    // Python's repr turns the text into a literal with its quotes and backslashes escaped, so
    // names such as ..\x reach the archive unchanged.
    const std::string b = bundle("z.writestr('bundle.json', " + python("import json,sys;print(repr(sys.stdin.read()))", json::dump_compact(d)) +
                                 ")\nz.writestr('GBPUSD/M1.bin', bytes.fromhex('" + hex(m1) + "'))\nz.writestr(" +
                                 python("import sys;print(repr(sys.stdin.read()))", c.entry) + ", b'')");
    try {
      portable::import_bundle(portable::in_memory(b));
      ADD_FAILURE() << "imported";
    } catch (const core::Refusal& e) {
      EXPECT_EQ(e.what(), "refusing a path that escapes the store: " + c.said);
    }
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(Imports, InstrumentTheCatalogueDoesNotKnowStopsTheImportAfterTheOnesBeforeIt) {
  const std::string m1 = store_test::bytes_of(minutes(2000040, 3));
  const std::string b = bundle(
      "z.writestr('bundle.json', '{\"format\":1,\"instruments\":[{\"symbol\":\"GBPUSD\"},{\"symbol\":\"NOSUCH1\"},"
      "{\"symbol\":\"USDJPY\"}]}')\n"
      "z.writestr('GBPUSD/M1.bin', bytes.fromhex('" + hex(m1) + "'))\n"
      "z.writestr('NOSUCH1/M1.bin', bytes.fromhex('" + hex(m1) + "'))\n"
      "z.writestr('USDJPY/M1.bin', bytes.fromhex('" + hex(m1) + "'))");
  // The import works through the instruments in the listed order and is not undone as a whole:
  // what was finished before the unknown one stays.
  EXPECT_THROW(portable::import_bundle(portable::in_memory(b)), catalog::UnknownInstrument);
  // The one before it went in whole: minutes, meta record and timeframes.
  EXPECT_EQ(store::bar_count("GBPUSD"), 3);
  const json::Object meta = store::read_meta("GBPUSD");
  ASSERT_NE(meta.find("bars"), nullptr);
  EXPECT_EQ(meta.find("bars")->as_int(), 3);
  // The mark of changed minutes is gone from the meta record, so the larger timeframes were
  // brought up to date as well and not left for later.
  EXPECT_FALSE(meta.contains(store::CHANGED_FROM));
  // The three minutes lie within one hour, so they make a single H1 bar.
  EXPECT_EQ(store::bar_count("GBPUSD", "H1"), 1);
  // The unknown one leaves no folder, and nothing after it is touched.
  EXPECT_FALSE(sandbox::exists(data() + "/NOSUCH1"));
  EXPECT_FALSE(sandbox::exists(data() + "/USDJPY"));
}

// A manifest the import cannot take is found before the instrument's first write: its minutes,
// meta record and timeframes stay as they were, and the instruments before it stay imported whole.
TEST_F(Imports, ManifestThatCannotBeTakenLeavesItsInstrumentAsItWas) {
  struct Case {
    const char* name;
    std::string manifest;  // Python expression of the entry's bytes
    bool shape;            // a wrong-type fault rather than a parse error
  } cases[] = {
      {"not JSON", "b'{\"done\": ['", false},
      {"a list", "b'[\"2024\"]'", true},
      {"a number", "b'7'", true},
      {"a text", "b'\"done\"'", true},
  };
  // The minutes for both instruments are sound and new to the store. If EURUSD's were merged
  // before its manifest was checked, its M1.bin would change.
  const std::string gbp = store_test::bytes_of(minutes(2000040, 3));
  const std::string eur = store_test::bytes_of(minutes(3000000, 50));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has imported GBPUSD, so each case starts from an empty store.
    std::filesystem::remove_all(data());
    put_m1("EURUSD", minutes(1000020, 20));
    store::refresh_meta("EURUSD");
    fetch::write_manifest("EURUSD", json::parse(R"({"done":["2019"],"empty":[],"at":{}})").as_object());
    // Keeps the contents of each file by name, so a rewritten file shows as well as an added or a
    // removed one.
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(data() + "/EURUSD"))
      before[e.path().filename().string()] = sandbox::slurp(e.path().string());
    const std::string b = bundle(
        "z.writestr('bundle.json', '{\"format\":1,\"instruments\":[{\"symbol\":\"GBPUSD\"},{\"symbol\":\"EURUSD\"}]}')\n"
        "z.writestr('GBPUSD/M1.bin', bytes.fromhex('" + hex(gbp) + "'))\n"
        "z.writestr('EURUSD/M1.bin', bytes.fromhex('" + hex(eur) + "'))\n"
        "z.writestr('EURUSD/manifest.json', " + c.manifest + ")");
    if (c.shape)
      EXPECT_THROW(portable::import_bundle(portable::in_memory(b)), portable::ShapeFault);
    else
      EXPECT_THROW(portable::import_bundle(portable::in_memory(b)), json::ParseError);
    std::map<std::string, std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(data() + "/EURUSD"))
      after[e.path().filename().string()] = sandbox::slurp(e.path().string());
    EXPECT_EQ(after, before);
    // GBPUSD is listed first and has no manifest of its own, so it is complete by the time EURUSD
    // fails.
    EXPECT_EQ(store::read_meta("GBPUSD").find("bars")->as_int(), 3);
    // A piece fetched for the one instrument is taken whole or not at all the same way.
    EXPECT_ANY_THROW(portable::import_bundle(portable::in_memory(b), {}, "EURUSD", true));
    // Still the 20 held minutes; with the bundle's 50 it would be 70.
    EXPECT_EQ(store::bar_count("EURUSD"), 20);
  }
}

TEST_F(Imports, OnlyCapsTheMinutesByTheStatedCount) {
  // The description states 100 bars, which is 2800 bytes. The minutes are cut to n bytes, or
  // padded with zero bytes when n is larger, so the entry is n bytes long whatever is stated.
  auto with_bytes = [&](int n) {
    return bundle("z.writestr('bundle.json', '{\"format\":1,\"instruments\":[{\"symbol\":\"EURUSD\",\"bars\":100}]}')\n"
                  "z.writestr('EURUSD/M1.bin', bytes.fromhex('" +
                  hex(store_test::bytes_of(minutes(1000020, 100))) + "')[:" + std::to_string(n) + "] + b'\\0' * " +
                  std::to_string(std::max(0, n - 2800)) + ")");
  };
  // When one instrument is fetched alone, the stated count sets the cap for its minutes: 100 x 28
  // = 2800, and one byte more is refused.
  EXPECT_THROW(portable::import_bundle(portable::in_memory(with_bytes(2801)), {}, "eurusd", true), portable::BadArchive);
  auto r = portable::import_bundle(portable::in_memory(with_bytes(2800)), {}, "eurusd", true);
  ASSERT_EQ(r.instruments.size(), 1u);
  EXPECT_EQ(r.instruments[0].symbol, "EURUSD");
  EXPECT_EQ(r.instruments[0].added, 100);
  // Asking for an instrument the bundle does not hold is no error; the result simply has no rows.
  EXPECT_TRUE(portable::import_bundle(portable::in_memory(with_bytes(2800)), {}, "GBPUSD", true).instruments.empty());
}

TEST_F(Imports, MinutesThatAreNotWholeRecordsDoNotParse) {
  // 100 bytes are three records of 28 and 16 bytes over. No count of bars is stated, so the cap is
  // not what fails here; the remainder is.
  const std::string b = bundle(
      "z.writestr('bundle.json', '{\"format\":1,\"instruments\":[{\"symbol\":\"EURUSD\"}]}')\n"
      "z.writestr('EURUSD/M1.bin', b'x' * 100)");
  EXPECT_THROW(portable::import_bundle(portable::in_memory(b)), json::ParseError);
}

// The store's files after an import are fixed: the digests below are those of the files the import
// wrote before it took the minutes without copying them, over a store that held nothing, minutes
// overlapping the bundle's (the held ones win), minutes before it (appended), a bundle with a gap,
// with a filler run, with unsorted and repeated minutes, and several instruments at once.
TEST_F(Imports, StoreFilesAfterAnImportAreTheSameAsBefore) {
  // Moves the four prices by the same amount and sets the spread to 7, so a bar from the bundle
  // can be told from the held bar of the same minute and the digest shows which one was kept.
  auto shifted = [](std::vector<store::BAR> bars, int32_t by) {
    for (auto& b : bars) b.o += by, b.h += by, b.l += by, b.c += by, b.sp = 7;
    return bars;
  };
  // Only puts one list behind the other; neither order nor repeats are looked at.
  auto joined = [](std::vector<store::BAR> a, const std::vector<store::BAR>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Seventy minutes at one unchanging price with no volume and no spread. In its case ten ordinary
  // minutes stand directly before it and ten directly after it.
  std::vector<store::BAR> flat = minutes(5000040, 70);
  for (auto& b : flat) b = store::BAR{b.t, 100100, 100100, 100100, 100100, 0, 0};
  // Starts in reverse order, so the import has to sort; the bar added next then repeats the minute
  // ten after the start with prices 3 lower.
  std::vector<store::BAR> unsorted = minutes(6000000, 40);
  std::reverse(unsorted.begin(), unsorted.end());
  unsorted.push_back(shifted(minutes(6000000 + 600, 1), -3)[0]);  // a second bar for one minute
  unsorted.push_back(store::BAR{6000000 + 60 * 50, 0, 1, 1, 1, 0, 1});  // not a price: dropped
  // One instrument with its minutes, used both for what the store holds beforehand and for what
  // the bundle brings.
  struct Held {
    std::string symbol;
    std::vector<store::BAR> bars;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::vector<Held> bundled;  // with a download manifest each
    bool only;                  // fetched for its first instrument alone
    // One line for each file, sorted by path: the path under the store folder and the digest of
    // its contents. The manifest has one digest where the instrument held nothing and another
    // where the bundle's manifest was merged into a held one.
    std::string expected;
  } cases[] = {
      {"new instrument", {}, {{"EURUSD", minutes(1000020, 300)}}, false,
       "EURUSD/D1.bin 2c438d18a07e3fc4\n"
       "EURUSD/H1.bin 241faffc534d4e1c\n"
       "EURUSD/H4.bin b5fa640ab3bdd1ba\n"
       "EURUSD/M1.bin b1f4c35d2e0ece51\n"
       "EURUSD/M15.bin 0e21e1547148b93d\n"
       "EURUSD/M30.bin 4d210dabed2e3b3d\n"
       "EURUSD/M5.bin 152e491d97372cec\n"
       "EURUSD/W1.bin d47583b02c86ba92\n"
       "EURUSD/manifest.json 0100a29a44c930d8\n"
       "EURUSD/meta.json 51b0a206facfb567\n"
       "EURUSD/writer.lock e3b0c44298fc1c14\n"},
      {"overlapping held minutes", {{"EURUSD", minutes(1000020, 200)}},
       {{"EURUSD", shifted(minutes(1000020 + 60 * 150, 200), 9)}}, false,
       "EURUSD/D1.bin ae015764a858b9e5\n"
       "EURUSD/H1.bin 0ab2c376ab80dc6e\n"
       "EURUSD/H4.bin e32d9139bad8d216\n"
       "EURUSD/M1.bin 5345df8862cb64b8\n"
       "EURUSD/M15.bin 1279d0b66ceb0b46\n"
       "EURUSD/M30.bin 8ff7bf14a7a3f411\n"
       "EURUSD/M5.bin a46784187ab5e3d1\n"
       "EURUSD/W1.bin 2b64604650dd9514\n"
       "EURUSD/manifest.json 8f78e4b71430f430\n"
       "EURUSD/meta.json 0a598799e39c5509\n"
       "EURUSD/writer.lock e3b0c44298fc1c14\n"},
      {"after the held minutes", {{"EURUSD", minutes(1000020, 200)}}, {{"EURUSD", minutes(1000020 + 60 * 200, 90)}},
       true,
       "EURUSD/D1.bin b1a4c8e7abd11d57\n"
       "EURUSD/H1.bin 8beadfc879644919\n"
       "EURUSD/H4.bin 740d3accdb789112\n"
       "EURUSD/M1.bin 631b49b267f1dc21\n"
       "EURUSD/M15.bin 0e70cb8aace79f9a\n"
       "EURUSD/M30.bin c83f55524c2618a5\n"
       "EURUSD/M5.bin 893a4e9b93d98344\n"
       "EURUSD/W1.bin aa5485a84de6e10d\n"
       "EURUSD/manifest.json 8f78e4b71430f430\n"
       "EURUSD/meta.json 08add08111d4e907\n"
       "EURUSD/writer.lock e3b0c44298fc1c14\n"},
      {"a piece with a gap", {{"EURUSD", minutes(1000020 + 86400 * 3, 50)}},
       {{"EURUSD", joined(minutes(1000020, 100), minutes(1000020 + 86400 * 9, 100))}}, true,
       "EURUSD/D1.bin 15ea9d35b4122bcd\n"
       "EURUSD/H1.bin ea53be5591e2068d\n"
       "EURUSD/H4.bin fc244599ae91e6aa\n"
       "EURUSD/M1.bin f49ee6431df57882\n"
       "EURUSD/M15.bin 269e0caa3103607e\n"
       "EURUSD/M30.bin e0942d8545a245a4\n"
       "EURUSD/M5.bin 8a0d36bf19300b08\n"
       "EURUSD/W1.bin bcf6d41e20355590\n"
       "EURUSD/manifest.json 8f78e4b71430f430\n"
       "EURUSD/meta.json 658551f5132e61ef\n"
       "EURUSD/writer.lock e3b0c44298fc1c14\n"},
      {"a filler run", {}, {{"EURUSD", joined(joined(minutes(5000040 - 600, 10), flat), minutes(5000040 + 4200, 10))}},
       false,
       "EURUSD/D1.bin 975262628b1e12e3\n"
       "EURUSD/H1.bin 69a2c62626f6954d\n"
       "EURUSD/H4.bin e2f657dd915c47b3\n"
       "EURUSD/M1.bin 6daa890752f86d63\n"
       "EURUSD/M15.bin 9c11535bcd1f3083\n"
       "EURUSD/M30.bin be9f3e9e3e1d7612\n"
       "EURUSD/M5.bin db1a48e013cf0726\n"
       "EURUSD/W1.bin 4f31ff3e8f936421\n"
       "EURUSD/manifest.json 0100a29a44c930d8\n"
       "EURUSD/meta.json b7291fc173dae2c7\n"
       "EURUSD/writer.lock e3b0c44298fc1c14\n"},
      {"unsorted and repeated minutes", {{"EURUSD", minutes(6000000 + 60 * 30, 20)}}, {{"EURUSD", unsorted}}, false,
       "EURUSD/D1.bin ca22ababc435f3c2\n"
       "EURUSD/H1.bin 940604ad6656fe3c\n"
       "EURUSD/H4.bin 423b6ad7e9f47ef7\n"
       "EURUSD/M1.bin ce1624d9cf3b23bd\n"
       "EURUSD/M15.bin 6c4887e01c9f833a\n"
       "EURUSD/M30.bin 6312f35e14e0027f\n"
       "EURUSD/M5.bin 330ba020a4a9e569\n"
       "EURUSD/W1.bin 33be45b63f4ef66b\n"
       "EURUSD/manifest.json 8f78e4b71430f430\n"
       "EURUSD/meta.json a7fd0c4b6c0bcc03\n"
       "EURUSD/writer.lock e3b0c44298fc1c14\n"},
      {"several instruments", {{"GBPUSD", minutes(2000040, 100)}},
       {{"EURUSD", minutes(1000020, 100)}, {"GBPUSD", shifted(minutes(2000040 + 60 * 50, 100), -2)},
        {"USDJPY", minutes(3000000 + 86400 * 30, 100)}},
       false,
       "EURUSD/D1.bin ef9e954ac4676d6c\n"
       "EURUSD/H1.bin 2842e7602a4f42ec\n"
       "EURUSD/H4.bin d10125921db07591\n"
       "EURUSD/M1.bin 54180f036a155ac4\n"
       "EURUSD/M15.bin 77ce12c8a61ffb01\n"
       "EURUSD/M30.bin d27ac87e405e4783\n"
       "EURUSD/M5.bin 64e7a3bfe6d6eef8\n"
       "EURUSD/W1.bin dce20c8e4c0aeceb\n"
       "EURUSD/manifest.json 0100a29a44c930d8\n"
       "EURUSD/meta.json 2e730ccb360fe3b3\n"
       "EURUSD/writer.lock e3b0c44298fc1c14\n"
       "GBPUSD/D1.bin f79fcb50ee83cee7\n"
       "GBPUSD/H1.bin 463315a80725678b\n"
       "GBPUSD/H4.bin 5b307f2029829048\n"
       "GBPUSD/M1.bin f4bb92b2504a11e4\n"
       "GBPUSD/M15.bin 46e49d4cf4a29801\n"
       "GBPUSD/M30.bin 2da4635472246f24\n"
       "GBPUSD/M5.bin 062a61bfa2008c76\n"
       "GBPUSD/W1.bin b55e79955b5c5931\n"
       "GBPUSD/manifest.json 8f78e4b71430f430\n"
       "GBPUSD/meta.json 47aff7bff832531d\n"
       "GBPUSD/writer.lock e3b0c44298fc1c14\n"
       "USDJPY/D1.bin 84a551e50e8a5649\n"
       "USDJPY/H1.bin a794cb87198abc6c\n"
       "USDJPY/H4.bin 24dcef0384dcc5cf\n"
       "USDJPY/M1.bin 12ccc2d12fcbf14d\n"
       "USDJPY/M15.bin a850624a1770b1c4\n"
       "USDJPY/M30.bin 66a5015575ef610a\n"
       "USDJPY/M5.bin bec8dfc142ee3d21\n"
       "USDJPY/W1.bin 9326813e279ab696\n"
       "USDJPY/manifest.json 0100a29a44c930d8\n"
       "USDJPY/meta.json fcc6dc17161650f0\n"
       "USDJPY/writer.lock e3b0c44298fc1c14\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases must not see each other's files, since whatever is in the store goes into the
    // comparison.
    std::filesystem::remove_all(data());
    // Makes the held instrument a settled one, with a meta record and a manifest, so the import
    // has to merge all three. In the overlapping case the store has 200 minutes and the bundle
    // brings 200 from minute 150 on, so 50 of them meet a held bar.
    for (const auto& h : c.held) {
      put_m1(h.symbol, h.bars);
      store::refresh_meta(h.symbol);
      fetch::write_manifest(h.symbol, json::parse(R"({"done":["2001"],"empty":[],"at":{"2001":5}})").as_object());
    }
    json::Array rows;
    std::string code;
    for (const auto& b : c.bundled) {
      // States the number of records as they are packed, repeats included. The cases fetched for
      // one instrument cap the minutes by this number, so it must not be smaller than what is
      // packed.
      rows.push_back(json::Object{{"symbol", b.symbol}, {"bars", int64_t(b.bars.size())}});
      code += "z.writestr('" + b.symbol + "/M1.bin', bytes.fromhex('" + hex(store_test::bytes_of(b.bars)) + "'))\n" +
              "z.writestr('" + b.symbol + "/manifest.json', '{\"done\":[\"2002\"],\"empty\":[\"2003\"],\"at\":{\"2002\":9}}')\n";
    }
    const json::Object d{{"format", 1}, {"instruments", rows}};
    const std::string b = bundle("z.writestr('bundle.json', '" + json::dump_compact(d) + "')\n" + code);
    // The symbol limits the import only when the last argument is true. The case with several
    // instruments passes EURUSD with false, and all three are imported.
    portable::import_bundle(portable::in_memory(b), {}, c.bundled.front().symbol, c.only);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data())) {
      const std::string f = std::filesystem::relative(e.path(), data()).string();
      // Leaves out folders and whatever lies under logs/, which is no part of the pinned result.
      if (e.is_regular_file() && !f.starts_with("logs/")) files.push_back(f);
    }
    // The order of a directory walk is unspecified, while the expected text is sorted.
    std::sort(files.begin(), files.end());
    std::string got;
    for (const auto& f : files) got += f + " " + portable::sha16(sandbox::slurp(data() + "/" + f)) + "\n";
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(Imports, ManifestMergeTakesTheUnionAndTheLaterTimes) {
  fetch::write_manifest("EURUSD", json::parse(R"({"done":["2020","2022"],"empty":["2019"],"at":{"2020":100}})").as_object());
  // The number 7 in done and the time that is a text are both dropped without an error. 2020 keeps
  // its own time of 100 because the incoming 50 is earlier, and 2021 arrives with 70.
  portable::_merge_manifest("EURUSD", json::parse(R"({"done":["2021","2020","2019",7],"at":{"2020":50,"2021":70,"x":"no"}})"));
  // done comes out sorted and without repeats. 2019 now stands in both done and empty, as the
  // merge does not strike it from the other list. Times are written as fractions, so 100 becomes
  // 100.0.
  EXPECT_EQ(json::dump_compact(fetch::read_manifest("EURUSD")),
            R"({"done":["2019","2020","2021","2022"],"empty":["2019"],"at":{"2020":100.0,"2021":70.0}})");
  // Valid JSON that is not an object is a fault of shape and not of parsing.
  EXPECT_THROW(portable::_merge_manifest("EURUSD", json::Value(json::Array{})), portable::ShapeFault);
}

// Minutes past 2 MiB are deflated in pieces side by side: still one stream any reader inflates, and
// the same bytes every time.
TEST_F(Bundles, LargeSpanIsDeflatedInPiecesThatGiveTheSameBytes) {
  const auto bars = minutes(1000020, 120000);  // 3.36 MB of minutes
  put_m1("EURUSD", bars);
  // One less than OPEN_END, which still lies after the last bar, so the slice holds all the
  // minutes.
  const Span span{0, portable::OPEN_END - 1};
  // Exported twice to different files: the pieces are worked on at the same time, and the order in
  // which they finish may not show in the bytes.
  const auto a = portable::export_({"EURUSD"}, out() + "/a.cvdata", {}, span);
  const auto b = portable::export_({"EURUSD"}, out() + "/b.cvdata", {}, span);
  EXPECT_EQ(a.sha, b.sha);
  EXPECT_EQ(a.sha, "2ffaf96041c7a784") << "the pieces' layout or zlib changed: every published piece would change";
  EXPECT_EQ(sandbox::slurp(a.path), sandbox::slurp(b.path));
  // Python's reader, unzip and the program's own reader each have to get the same minutes out of
  // the joined stream.
  EXPECT_EQ(entry(a.path, "EURUSD/M1.bin"), store_test::bytes_of(bars));
  EXPECT_EQ(std::system(("unzip -tqq " + a.path + " > /dev/null").c_str()), 0);
  auto z = portable::_open(a.path);
  EXPECT_EQ(z->read("EURUSD/M1.bin", portable::M1_MOST), store_test::bytes_of(bars));
}

// Publishing reads a piece's minutes from the open file a few pieces of deflate at a time; the
// archive must be byte for byte the one made from the same minutes held whole, wherever the span
// starts and whether it is one batch or several.
TEST_F(Bundles, MinutesReadAsTheyArePackedGiveTheBytesOfMinutesHeldWhole) {
  auto bars = minutes(1000020, 700000);  // 19.6 MB: more than one batch of reading
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same values on every
  // run. Varied closes and volumes make stretches of the file differ, so a batch read from the
  // wrong place or packed twice would change the digest.
  uint32_t x = 12345;
  for (auto& b : bars) {
    x = x * 1103515245u + 12345u;
    // The top eight bits give 0 to 255, so the close moves by -128 to 127.
    b.c += int32_t(x >> 24) - 128;
    b.v = x >> 9;
  }
  put_m1("EURUSD", bars);
  struct Case {
    const char* what;
    Span span;
  };
  // The third span leaves out minutes at both ends: it begins at bar 1001 and, as the end is
  // exclusive, its last one is bar 699997.
  const Case cases[] = {
      {"from the first minute", {0, portable::OPEN_END - 1}},
      {"from a minute inside, less than a batch", {int64_t(bars[300000].t), portable::OPEN_END - 1}},
      {"from a minute inside, several batches", {int64_t(bars[1001].t), int64_t(bars[699998].t)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto whole = portable::export_({"EURUSD"}, out() + "/whole.cvdata", {}, c.span);
    // The same span is exported again, now from this open file passed by pointer. The file has to
    // stay open until _export returns, as the minutes are read while they are being packed.
    store::BarFile file(store::bar_path("EURUSD", "M1"), "EURUSD");
    file.enter();
    const auto read = portable::_export({"EURUSD"}, out() + "/read.cvdata", {}, c.span, &file);
    EXPECT_EQ(read.sha, whole.sha);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both archives, megabytes of
    // binary data, on a mismatch.
    EXPECT_TRUE(sandbox::slurp(read.path) == sandbox::slurp(whole.path));
    EXPECT_EQ(json::dump_compact(json::Value(read.instruments)), json::dump_compact(json::Value(whole.instruments)));
  }
  // Each case writes over the same two names, so this looks at the archive of the last one, which
  // takes several batches.
  EXPECT_EQ(std::system(("unzip -tqq " + out() + "/read.cvdata > /dev/null").c_str()), 0);
}

TEST_F(Bundles, AReplaceThatFailsLeavesTheOldBundleWhole) {
  put_m1("EURUSD", minutes(1000020, 10));
  const auto first = portable::export_({"EURUSD"}, out() + "/k.cvdata", {});
  const std::string before = sandbox::slurp(first.path);
  // Gives the store more minutes than the first bundle holds, so a bundle that had been replaced
  // would differ from the old one.
  put_m1("EURUSD", minutes(1000020, 20));
  const std::string dest = first.path;
  // The new bundle is written to a .part file beside the old one and renamed over it at the end.
  // Failing that rename is the latest point at which the export can stop with the old file still
  // in place.
  platform::set_fault_hook([dest](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Rename && p == dest ? EIO : 0;
  });
  EXPECT_THROW(portable::export_({"EURUSD"}, dest, {}), core::OsError);
  // Cleared before the last export, whose rename onto the same name has to succeed.
  platform::set_fault_hook(nullptr);
  EXPECT_EQ(sandbox::slurp(dest), before);
  EXPECT_TRUE(sandbox::exists(dest + ".part"));  // written over by the next export
  EXPECT_NO_THROW(portable::export_({"EURUSD"}, dest, {}));
}
