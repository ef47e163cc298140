/*
 * Checks how a copy of the program reads a publisher's listing and brings its pieces into the
 * store, with a fake mirror answering the requests. The first tests feed single functions: the
 * listing's shape, the record of held pieces in parts.json, and the size and room arithmetic. The
 * Fetch fixture then publishes a real store to the mirror, deletes it locally and runs whole
 * fetches against it. Those tests judge a fetch by four traces it leaves: the mirror's request
 * counts, parts.json, the store's bar count and the incoming scratch folder. The mirror's counts
 * keep growing within a test, so a test that runs more than one fetch usually compares them before
 * and after.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "download/fetch.hpp"
#include "fakes/mirror_fake.hpp"
#include "portable_fixture.hpp"
#include "sources/net.hpp"

using namespace pelorin;
using namespace pelorin::testing_published;

// ---- the shape check --------------------------------------------------------------------------------

TEST(IndexShape, EveryEntryMustBeUsable) {
  // The rows together state the rule: an entry needs a text symbol and either a file or a
  // non-empty parts list, and a years list alone does not do. A row of parts must have the file,
  // part and sha keys, though part may be null. Numbers that are read must be finite or null, so
  // 12.5 passes while true, a word, NaN and Infinity do not. Fields nobody reads may hold
  // anything.
  struct Case {
    const char* name;
    const char* json;
    bool readable;
  } cases[] = {
      {"empty list", R"({"instruments": []})", true},
      {"unknown fields kept", R"({"format": 2, "x": 1, "instruments": [{"symbol": "A", "file": "a", "has_spread": 1}]})", true},
      {"bytes a word", R"({"instruments": [{"symbol": "A", "file": "a", "bytes": "x"}]})", false},
      {"bars true", R"({"instruments": [{"symbol": "A", "file": "a", "bars": true}]})", false},
      {"part last NaN", R"({"instruments": [{"symbol": "A", "parts": [{"file": "p", "part": "x", "sha": "", "last": NaN}]}]})", false},
      {"part last Infinity", R"({"instruments": [{"symbol": "A", "parts": [{"file": "p", "part": "x", "sha": "", "last": -Infinity}]}]})", false},
      {"fraction and null", R"({"instruments": [{"symbol": "A", "file": "a", "bytes": 12.5, "first": null}]})", true},
      {"NaN where nobody reads", R"({"instruments": [{"symbol": "A", "file": "a", "odd": NaN}]})", true},
      {"empty parts with file", R"({"instruments": [{"symbol": "A", "parts": [], "file": "a"}]})", true},
      {"empty parts, no file", R"({"instruments": [{"symbol": "A", "parts": []}]})", false},
      {"years only", R"({"instruments": [{"symbol": "A", "years": [{"file": "y"}]}]})", false},
      {"part null, sha empty", R"({"instruments": [{"symbol": "A", "parts": [{"file": "p", "part": null, "sha": ""}]}]})", true},
      {"part key missing", R"({"instruments": [{"symbol": "A", "parts": [{"file": "p", "sha": ""}]}]})", false},
      {"sha a number", R"({"instruments": [{"symbol": "A", "parts": [{"file": "p", "part": "x", "sha": 1}]}]})", false},
      {"years row without part and sha", R"({"instruments": [{"symbol": "A", "file": "a", "years": [{"file": "y"}]}]})", true},
      {"symbol a number", R"({"instruments": [{"symbol": 5, "file": "a"}]})", false},
      {"no instruments", R"({"format": 2})", false},
      {"an array", "[]", false},
      {"a string", "\"x\"", false},
      {"a number", "1", false},
      {"true", "true", false},
      {"null", "null", false},
  };
  // Parsing happens outside the check under test, so each text has to parse, bare values and NaN
  // included; a row that throws here ends the whole test.
  for (const auto& c : cases) EXPECT_EQ(portable::_index_readable(json::parse(c.json)), c.readable) << c.name;
}

// ---- reading the listing ----------------------------------------------------------------------------

namespace {

// Adds nothing to StoreWorld but a suite name of its own; top and the store folders come from
// there.
class Listing : public StoreWorld {};

// Turns an outcome into one comparable text: "kind: message" for a core::Failure, "ok" when
// nothing is thrown. Any other standard exception gets the prefix "other: ", so it can never pass
// for an expected kind.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::Failure& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "ok";
}

}  // namespace

TEST_F(Listing, AddressesAndAnswers) {
  fakes::MirrorFake m(top + "/mirror");
  m.put("index.json", R"({"format": 2, "created": "c", "instruments": []})");
  // Blanks around the address and both trailing slashes have to be stripped before index.json is
  // appended. The answer is compared as text, which also pins that the keys keep the listing's
  // order.
  auto got = portable::mirror_index("  " + m.base() + "//  ");
  EXPECT_EQ(json::dump_compact(got), R"({"format":2,"created":"c","instruments":[]})");
  // Nothing is left of this address once blanks and slashes are gone, and that counts as having no
  // address.
  EXPECT_EQ(failure([&] { portable::mirror_index(" // "); }), "Refusal: There is no history server address set.");
  fakes::MirrorFake empty(top + "/empty");
  EXPECT_EQ(failure([&] { portable::mirror_index(empty.base()); }),
            "NothingPublished: " + std::string(portable::NOTHING_PUBLISHED_SAID));
  // Two refusals are queued, so a second attempt at the same file would meet a 403 as well.
  empty.script(R"({"index.json": ["403", "403"]})");
  EXPECT_EQ(failure([&] { portable::mirror_index(empty.base()); }).substr(0, 8), "Blocked:");
  empty.put("index.json", "\xEF\xBB\xBF{\"instruments\": []}");
  empty.script("{}");
  EXPECT_EQ(failure([&] { portable::mirror_index(empty.base()); }), "ok");  // a byte-order mark is fine
  // The right JSON with a wrong shape, text that is not JSON and bytes that are not UTF-8 all end
  // in the same sentence.
  for (const char* bad : {"{\"instruments\": [1]}", "not json", "\xff\xfe{}"}) {
    empty.put("index.json", bad);
    EXPECT_EQ(failure([&] { portable::mirror_index(empty.base()); }),
              "Refusal: The history server sent something this copy cannot read. Try again later.");
  }
  // One byte over the limit. Blanks alone are not JSON either, so getting TooLarge instead of the
  // unreadable sentence shows that the size is judged before the text is parsed.
  empty.put("index.json", std::string(portable::INDEX_MOST + 1, ' '));
  EXPECT_EQ(failure([&] { portable::mirror_index(empty.base()); }).substr(0, 9), "TooLarge:");
}

// ---- held pieces, caps and room -------------------------------------------------------------------

TEST_F(Listing, RememberingPiecesKeepsTheNewestStampAndForeignKeys) {
  // The arguments are the instrument, the piece's label, its digest and the creation stamp of the
  // listing it came from, which is kept under "@index" beside the labels.
  portable::_remember_part("EURUSD", "2026-05", "aaaa", "2026-09-01T00:00:00+00:00");
  EXPECT_EQ(sandbox::slurp(portable::_parts_path("EURUSD")),
            "{\n  \"2026-05\": \"aaaa\",\n  \"@index\": \"2026-09-01T00:00:00+00:00\"\n}");
  // Plants a key the code does not know, with a value that is not even a text; later writes have
  // to carry it along.
  sandbox::spit(portable::_parts_path("EURUSD"),
                R"({"2026-05": "aaaa", "@index": "2026-09-01T00:00:00+00:00", "zzz": [1]})");
  portable::_remember_part("EURUSD", "archive", "bbbb", "2026-08-01T00:00:00+00:00");  // older listing
  portable::_remember_part("EURUSD", "2026-05", "cccc", "");
  // The August stamp did not replace the September one, and 2026-05 has its new digest. archive
  // was added after zzz but stands before it: the keys come in byte order, digits first, then @,
  // then letters.
  const json::Object held = portable::_parts_held("EURUSD");
  EXPECT_EQ(json::dump_compact(held),
            R"({"2026-05":"cccc","@index":"2026-09-01T00:00:00+00:00","archive":"bbbb","zzz":[1]})");
  // A record that cannot be used reads as nothing held, which leads to pieces being fetched again
  // and not to an error.
  for (const char* junk : {"[1, 2]", "not json", "\xff"}) {
    sandbox::spit(portable::_parts_path("EURUSD"), junk);
    EXPECT_TRUE(portable::_parts_held("EURUSD").empty()) << junk;
  }
  // Writing over the junk starts a new record, and without a stamp no "@index" key appears.
  portable::_remember_part("EURUSD", "this-year", "dddd");
  EXPECT_EQ(json::dump_compact(portable::_parts_held("EURUSD")), R"({"this-year":"dddd"})");
}

TEST(PieceChecks, CapsEntriesMatchesAndRoom) {
  // _cap takes a pointer so that a missing key can be passed as null; x lives until the call has
  // returned.
  auto cap = [](const char* v) {
    json::Value x = json::parse(v);
    return portable::_cap(&x);
  };
  // The value is cut to a whole number first, so 0.5 becomes 0 and, like a missing value, gives
  // the general limit. Larger values than the limit are brought down to it.
  EXPECT_EQ(portable::_cap(nullptr), portable::PIECE_MOST);
  EXPECT_EQ(cap("0"), portable::PIECE_MOST);
  EXPECT_EQ(cap("0.5"), portable::PIECE_MOST);
  EXPECT_EQ(cap("2147483648"), portable::PIECE_MOST);
  EXPECT_EQ(cap("1e300"), portable::PIECE_MOST);  // saturates, never undefined
  EXPECT_EQ(cap("500"), 500);
  EXPECT_EQ(cap("12.9"), 12);
  // A negative size is passed on as it is and not replaced by the limit, so the fetch can still
  // recognise it as impossible.
  EXPECT_EQ(cap("-5"), -5);

  // "p" stands in both lists with different sizes. The row in parts wins, giving 3 and not 4;
  // years is searched for names parts lacks, and the entry's own file is found too.
  const json::Object entry = json::parse(R"({"symbol": "A", "file": "own", "bytes": 9,
      "parts": [{"file": "p", "bytes": 3}], "years": [{"file": "p", "bytes": 4}, {"file": "y", "bytes": 5}]})")
                                 .as_object();
  EXPECT_EQ(portable::piece_most(entry, "p"), 3);
  EXPECT_EQ(portable::piece_most(entry, "y"), 5);
  EXPECT_EQ(portable::piece_most(entry, "own"), 9);
  // An unknown name gives an empty row, and a row without a size falls back to the general limit.
  EXPECT_TRUE(portable::piece_entry(entry, "nope").empty());
  EXPECT_EQ(portable::piece_most(entry, "nope"), portable::PIECE_MOST);

  // The text is 11 bytes long. A stated size must match exactly, so both 12 and 10 bytes fail
  // below.
  const std::string blob = "piece bytes";
  const std::string sha = portable::sha16(blob);
  auto row = [](const std::string& j) { return json::parse(j).as_object(); };
  EXPECT_TRUE(portable::piece_matches(blob, row(R"({"bytes": 11, "sha": ")" + sha + "\"}"), "A"));
  EXPECT_FALSE(portable::piece_matches(blob + "x", row(R"({"bytes": 11, "sha": ""})"), "A"));
  EXPECT_FALSE(portable::piece_matches(blob.substr(1), row(R"({"bytes": 11})"), "A"));
  EXPECT_TRUE(portable::piece_matches(blob + "x", row(R"({"sha": ""})"), "A"));
  EXPECT_FALSE(portable::piece_matches(blob, row(R"({"sha": "0000000000000000"})"), "A"));

  // The room asked for is 1 GiB plus eight times the stated size, at most 8 GiB. For 100 MiB that
  // is 1 GiB + 800 MiB; for 1 GiB it would be 9 GiB and is held at 8. A negative size counts as
  // none, and 1e300 ends at the same ceiling without overflowing.
  const int64_t gib = 1073741824;
  EXPECT_EQ(fetch::MIN_FREE_BYTES(), 8 * gib);
  EXPECT_EQ(portable::_room_for(row("{}")), gib);
  EXPECT_EQ(portable::_room_for(row(R"({"bytes": -7})")), gib);
  EXPECT_EQ(portable::_room_for(row(R"({"bytes": 104857600})")), gib + 8 * 104857600);
  EXPECT_EQ(portable::_room_for(row(R"({"bytes": 1073741824})")), 8 * gib);
  EXPECT_EQ(portable::_room_for(row(R"({"bytes": 1e300})")), 8 * gib);
}

// ---- fetching pieces --------------------------------------------------------------------------------

namespace {

// Plays both sides: SetUp publishes from this store, then empties it so that the tests act as a
// copy that has nothing yet.
class Fetch : public StoreWorld {
 protected:
  // Held by pointer because its folder lies under top, which is used only once StoreWorld::SetUp
  // has run.
  std::unique_ptr<fakes::MirrorFake> mirror;
  std::vector<std::string> stages;
  std::vector<std::pair<int64_t, int64_t>> bytes_seen;
  // The listing as published. Tests change a parsed copy and put that on the mirror, so this text
  // stays the reference.
  std::string listing;

  void SetUp() override {
    StoreWorld::SetUp();
    mirror = std::make_unique<fakes::MirrorFake>(top + "/mirror");
    // The publisher's store: five pieces of EURUSD, published and then taken away from this store.
    put_m1("EURUSD", spread_bars());
    // Gives the instrument a download manifest, so a test can see that it travels with the pieces.
    sandbox::spit(data() + "/EURUSD/manifest.json", R"({"done":["2024"],"empty":[],"at":{"2024":5}})");
    listing = publish("EURUSD", mirror->root(), "2026-09-15T00:00:00+00:00");
    mirror->put("index.json", listing);
    std::filesystem::remove_all(data() + "/EURUSD");
  }
  // Clears the two records first, so they describe the latest fetch alone. The address carries
  // blanks and a slash on purpose, as a user might paste it.
  portable::MirrorFetchResult run(const std::string& symbol = "EURUSD") {
    stages.clear();
    bytes_seen.clear();
    return portable::mirror_fetch(
        "  " + mirror->base() + "/ ", symbol, {}, [this](int64_t g, int64_t t) { bytes_seen.emplace_back(g, t); },
        [this](const std::string& s) { stages.push_back(s); });
  }
  // Asks the mirror for its request counts, a JSON object keyed by file name. A name it does not
  // list was never requested and counts as 0.
  int hits(const std::string& name) {
    auto h = json::parse(sources::net::fetch(mirror->base() + "/_hits"));
    const json::Value* n = h.get(name);
    return n ? int(n->as_int()) : 0;
  }
  json::Object index() { return json::parse(listing).as_object(); }
  // Returns a reference into idx, so the caller has to keep idx in a variable for as long as the
  // rows are used. Row 0 is the archive piece.
  json::Array& rows(json::Object& idx) {
    return idx["instruments"].as_array()[0].as_object()["parts"].as_array();
  }
  // Lists what a fetch left in its scratch folder; a folder that does not exist counts as empty.
  std::vector<std::string> incoming() {
    std::vector<std::string> out;
    if (sandbox::exists(paths::root() + "/incoming"))
      for (auto& e : std::filesystem::directory_iterator(paths::root() + "/incoming")) out.push_back(e.path().string());
    return out;
  }
  // Hides the function of the same name above within this fixture. It catches core::Failure alone,
  // so any other exception reaches the test framework and fails the test.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const core::Failure& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "ok";
  }
};

}  // namespace

TEST_F(Fetch, BringsEveryPieceRemembersItAndTheNextFetchDownloadsNothing) {
  // The result repeats the symbol as it was typed, while the store and parts.json use the
  // upper-case name.
  auto r = run("eurusd");
  EXPECT_EQ(r.symbol, "eurusd");
  EXPECT_FALSE(r.already);
  ASSERT_EQ(r.instruments.size(), 1u);
  EXPECT_EQ(r.instruments[0].added, 250);  // two pieces of one instrument give one row, summed
  EXPECT_EQ(r.instruments[0].bars, 250);
  EXPECT_EQ(store::bar_count("EURUSD"), 250);
  EXPECT_EQ(json::dump_compact(fetch::read_manifest("EURUSD").find("done")->as_array()), R"(["2024"])");
  // The sizes stated in the listing must add up to the bytes reported, and the last progress call
  // must say that total out of that total.
  int64_t total = 0;
  json::Object idx = index();
  for (auto& row : rows(idx)) total += row.get("bytes")->as_int();
  EXPECT_EQ(r.bytes, total);
  ASSERT_FALSE(bytes_seen.empty());
  EXPECT_EQ(bytes_seen.back(), std::make_pair(total, total));
  EXPECT_EQ(stages.front(), "finding it");
  // Both stages are reported once for each of the five pieces.
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "downloading"), 5);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "adding it to your history"), 5);
  const json::Object held = portable::_parts_held("EURUSD");
  // Five piece labels plus "@index".
  EXPECT_EQ(held.size(), 6u);
  EXPECT_EQ(held.find("@index")->as_string(), "2026-09-15T00:00:00+00:00");
  EXPECT_TRUE(incoming().empty());

  // The nightly fetch of an unchanged listing: nothing downloaded, parts.json untouched.
  const std::string parts_before = sandbox::slurp(portable::_parts_path("EURUSD"));
  // The time is compared as well as the text, because a rewrite with the same contents would leave
  // the text equal.
  const auto mtime = std::filesystem::last_write_time(portable::_parts_path("EURUSD"));
  const int piece_hits = hits("EURUSD-archive.cvdata");
  auto again = run();
  EXPECT_TRUE(again.already);
  EXPECT_EQ(again.bytes, 0);
  EXPECT_EQ(stages.back(), "already up to date");
  EXPECT_EQ(hits("EURUSD-archive.cvdata"), piece_hits);
  EXPECT_EQ(sandbox::slurp(portable::_parts_path("EURUSD")), parts_before);
  EXPECT_EQ(std::filesystem::last_write_time(portable::_parts_path("EURUSD")), mtime);
}

TEST_F(Fetch, AHeldPieceWhoseMinutesWentIsFetchedAgain) {
  run();
  // Keep 45 of the 50 minutes of 2026-05, its last one among them (held: 45 >= 0.9 x 50), and lose
  // the last minute of archive (fetched again, although 49 of its 50 are there).
  auto bars = store::load("EURUSD");
  std::vector<store::BAR> kept;
  const int64_t may = portable::_at(2026, 5), arch_last = portable::_at(2024, 3) + 49 * 60;
  int may_seen = 0;
  // Drops the 11th to the 15th minute of May. The counter moves only for bars inside May, because
  // the earlier conditions stop the evaluation for the others.
  for (auto& b : bars) {
    if (b.t >= may && b.t < portable::_at(2026, 6) && ++may_seen > 10 && may_seen <= 15) continue;
    if (b.t == arch_last) continue;
    kept.push_back(b);
  }
  // Replaces the minutes but leaves parts.json, so the record still claims both pieces and only
  // the bars can reveal the loss.
  put_m1("EURUSD", kept);
  const int may_hits = hits("EURUSD-2026-05.cvdata"), arch_hits = hits("EURUSD-archive.cvdata");
  auto r = run();
  EXPECT_EQ(hits("EURUSD-2026-05.cvdata"), may_hits);
  EXPECT_EQ(hits("EURUSD-archive.cvdata"), arch_hits + 1);
  // The archive piece comes down whole, but 49 of its 50 minutes are already there. The five
  // missing in May stay missing, since that piece still counts as held.
  EXPECT_EQ(r.instruments[0].added, 1);
}

TEST_F(Fetch, DamagedPiecesAreTriedTwiceAndTheRestStillArrive) {
  // Each list holds a file's answers in order. The May piece is bad both times, while archive is
  // bad once and then good.
  mirror->script(R"({"EURUSD-2026-05.cvdata": ["extra", "other"], "EURUSD-archive.cvdata": ["other", "ok"]})");
  EXPECT_EQ(failure([&] { run(); }), "Damaged: " + std::string(portable::DAMAGED_SAID));
  EXPECT_EQ(hits("EURUSD-2026-05.cvdata"), 2);
  const json::Object held = portable::_parts_held("EURUSD");
  EXPECT_FALSE(held.contains("2026-05"));
  EXPECT_TRUE(held.contains("archive"));   // its second try was good
  EXPECT_TRUE(held.contains("2026-09"));
  // Four of the five pieces of 50 minutes arrived: the damaged one is reported without keeping the
  // others away.
  EXPECT_EQ(store::bar_count("EURUSD"), 200);
  EXPECT_TRUE(incoming().empty());
}

TEST_F(Fetch, UnsafeNamesAndImpossibleSizesAreDamagedWithoutADownload) {
  struct Case {
    const char* name;
    // Each change spoils the archive row alone. A size of 2147483648 is turned down here, although
    // _cap by itself would bring it down to the limit.
    std::function<void(json::Object&)> change;
  } cases[] = {
      {"a folder in the name", [](json::Object& r) { r.set("file", "../EURUSD-archive.cvdata"); }},
      {"a stated size over 1 GiB", [](json::Object& r) { r.set("bytes", 2147483648LL); }},
      {"a negative stated size", [](json::Object& r) { r.set("bytes", -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case with nothing held; otherwise the four good pieces would already be there
    // and the count of 200 would prove nothing.
    std::filesystem::remove_all(data() + "/EURUSD");
    json::Object idx = index();
    c.change(rows(idx)[0].as_object());
    mirror->put("index.json", json::dump_pretty(idx));
    const int before = hits("EURUSD-archive.cvdata");
    EXPECT_EQ(failure([&] { run(); }).substr(0, 8), "Damaged:");
    EXPECT_EQ(hits("EURUSD-archive.cvdata"), before);
    EXPECT_EQ(store::bar_count("EURUSD"), 200);
  }
}

TEST_F(Fetch, AnOlderListingNeverReplacesAHeldPiece) {
  run();
  json::Object idx = index();
  // This stamp is older than the one remembered from the first fetch, so the different digest
  // below means an older piece, not a newer one. Without the comparison of stamps a mirror that
  // lags would put old minutes back in place of new ones.
  idx.set("created", "2026-01-01T00:00:00+00:00");
  rows(idx)[0].as_object().set("sha", "0123456789abcdef");  // held at another digest
  mirror->put("index.json", json::dump_pretty(idx));
  auto r = run();
  EXPECT_TRUE(r.already);
  EXPECT_TRUE(r.behind);
}

TEST_F(Fetch, NotInTheListingIsRefusedWithoutTakingTheLock) {
  EXPECT_EQ(failure([&] { run("GBPUSD"); }), "Refusal: That instrument is not on the history server.");
  // The lock file lies in the instrument's folder, so taking the lock would have created the
  // folder.
  EXPECT_FALSE(sandbox::exists(data() + "/GBPUSD"));
}

TEST_F(Fetch, RoomOneByteShortOnTheScratchSideStopsBeforeThePiece) {
  const std::string scratch = paths::root() + "/incoming";
  // Reports 1073773823 free bytes for the scratch folder, one less than the 1 GiB + 8 x 4000 that
  // is needed, and 1 TiB for any other place. The failure can therefore come from the scratch side
  // alone.
  portable::_set_free_space([scratch](const std::optional<std::string>& at) -> int64_t {
    return at && *at == scratch ? 1073741824 + 8 * 4000 - 1 : int64_t(1) << 40;
  });
  // The first piece (archive) is small: its room is 1 GiB plus 8 times its size.
  json::Object idx = index();
  // A fixed size makes the needed room a known number, whatever the real piece weighs.
  rows(idx)[0].as_object().set("bytes", 4000);
  mirror->put("index.json", json::dump_pretty(idx));
  EXPECT_EQ(failure([&] { run(); }), "DiskFull: " + std::string(fetch::DISK_FULL_SAID));
  EXPECT_EQ(hits("EURUSD-archive.cvdata"), 0);
}

TEST_F(Fetch, AnEntryPublishedAsOneFileIsFetchedWholeEveryTime) {
  json::Object idx = index();
  json::Object& entry = idx["instruments"].as_array()[0].as_object();
  // parts has to go, because a non-empty parts list is used before the entry's own file. A lone
  // file has no label to remember, so nothing is recorded and the second run downloads it again.
  entry.erase("parts");
  entry.set("file", "EURUSD-archive.cvdata");
  mirror->put("index.json", json::dump_pretty(idx));
  run();
  run();
  EXPECT_EQ(hits("EURUSD-archive.cvdata"), 2);
  EXPECT_FALSE(sandbox::exists(portable::_parts_path("EURUSD")));
  EXPECT_EQ(store::bar_count("EURUSD"), 50);
}

TEST_F(Fetch, AHeldRecordThatCannotBeWrittenEndsTheFetchWithTheDiskError) {
  const std::string parts = portable::_parts_path("EURUSD");
  // Fails the rename that puts a new parts.json in place, which comes after the minutes of the
  // piece have been merged.
  platform::set_fault_hook([parts](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Rename && p == parts ? ENOSPC : 0;
  });
  EXPECT_EQ(failure([&] { run(); }).substr(0, 8), "OSError:");
  // The hook stays in force until it is cleared, and the run further down must be able to write
  // the record.
  platform::set_fault_hook(nullptr);
  EXPECT_FALSE(sandbox::exists(parts));
  EXPECT_TRUE(incoming().empty());
  // The minutes of the piece that arrived are kept; the next fetch records and completes it.
  EXPECT_EQ(store::bar_count("EURUSD"), 50);
  run();
  EXPECT_EQ(portable::_parts_held("EURUSD").size(), 6u);
}
