// The signed manifest: its reader against a table of attacks, the withdrawal list, the digest and
// the publisher's builder, and one question under its deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "update_fixture.hpp"

namespace pelorin::testing_update {
namespace {

using testing_published::hex;

// Feeds signed and damaged envelopes to the manifest reader and compares the refusal's sentence,
// or the fields that come back, with a table. The fixture installs the public half of `key` as the
// build's key before each test, so an envelope signed by `key` gets past the signature step and
// one signed by `stranger` does not. Later tests hand plain objects to the withdrawal helpers,
// hash and describe files written under `top`, and ask the fake server questions over HTTP. The
// look deadline is shared state: the last test shortens it and the fixture puts it back.
class Manifest : public UpdateWorld {};

// Turns the outcome of one open into text that a table can compare. The "other: " prefix makes a
// different exception type fail the comparison even when its message has the expected words.
std::string refusal_of(std::string_view raw) {
  try {
    update::open_manifest(raw);
    return "accepted";
  } catch (const core::Refusal& r) {
    return r.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

TEST_F(Manifest, AttacksAreRefusedWithTheirSentence) {
  std::string good = body("1.2.0");
  // An Ed25519 signature is 64 bytes, so this text has 128 hex digits. Dropping one digit leaves
  // 127, which is not whole bytes and fails as an envelope; 126 and 130 digits decode well and
  // fail later, as a signature.
  std::string sig = hex(key.sign(good));
  // Takes the signature first and the signed text second. Both are json::Value, so a row can put a
  // number where text belongs.
  auto env = [](json::Value s, json::Value g) { return json::dump_line(json::Object{{"signed", g}, {"sig", s}}); };
  const std::string not_manifest = "that is not an update manifest";
  const std::string not_signed = "that update was not signed by this publisher";
  const std::string nothing = "that update manifest says nothing";
  const std::string not_shaped = "that update manifest is not shaped the way this copy reads it";
  // The expected sentence shows how far each row got: envelope, then signature, then body. The
  // rows about the body are signed with `key`, because otherwise they would stop at the signature
  // and leave the body checks untried.
  struct Case {
    std::string name, raw, sentence;
  } cases[] = {
      {"not JSON", "{oops", not_manifest},
      {"envelope is a list", "[1, 2]", not_manifest},
      {"no sig", json::dump_line(json::Object{{"signed", base64(good)}}), not_manifest},
      {"sig of odd length", env(sig.substr(1), base64(good)), not_manifest},
      {"sig with a non-hex digit", env("zz" + sig.substr(2), base64(good)), not_manifest},
      {"signed with broken padding", env(sig, base64(good).substr(1)), not_manifest},
      {"signed is a number", env(sig, 5), not_manifest},
      {"sig of 126 hex digits", env(sig.substr(0, 126), base64(good)), not_signed},
      {"sig of 130 hex digits", env(sig + "00", base64(good)), not_signed},
      {"signed by a stranger", envelope(good, stranger), not_signed},
      {"body altered after signing", env(sig, base64(body("9.9.9"))), not_signed},
      {"empty version", envelope(body(""), key), nothing},
      {"no version", envelope(R"({"released": 1})", key), nothing},
      {"body is a list", envelope("[1]", key), nothing},
      {"two-number version", envelope(body("1.2"), key), not_shaped},
      {"installer as text", envelope(body("1.2.0", 1, {{"installer", "x.run"}}), key), not_shaped},
      {"installer.sha256 null",
       envelope(body("1.2.0", 1, {{"installer", json::Object{{"as", "a.run"}, {"sha256", nullptr}}}}), key),
       not_shaped},
      {"installer.as a number", envelope(body("1.2.0", 1, {{"installer", json::Object{{"as", 5}}}}), key),
       not_shaped},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.raw), c.sentence) << c.name;
}

TEST_F(Manifest, ShortSignaturesNeverReachTheVerifier) {
  // A spare key that would accept anything it is asked about is never asked: the length decides.
  std::string good = body("1.2.0");
  std::string sig = hex(key.sign(good));
  // These decode to 63 and 65 bytes, one on either side of the right length, so the hex is valid
  // and the count is what is wrong.
  for (std::string s : {sig.substr(0, 126), sig + "00"}) {
    std::string raw = json::dump_line(json::Object{{"signed", base64(good)}, {"sig", s}});
    EXPECT_EQ(refusal_of(raw), "that update was not signed by this publisher");
  }
  EXPECT_FALSE(ed25519::main_retired(key.pub()));
}

TEST_F(Manifest, InstallerBytesForms) {
  // `read` is compared only for accepted rows; the refused ones carry a filler 0. A count too
  // large for 64 bits is accepted and read as INT64_MAX, while a boolean, a fraction or text with
  // anything but digits and outer blanks refuses the whole manifest.
  struct Case {
    std::string name;
    json::Value bytes;
    bool accepted;
    int64_t read;
  } cases[] = {
      {"whole number", 1024, true, 1024},
      {"digit text", "1024", true, 1024},
      {"digit text with blanks", " 1024 ", true, 1024},
      {"past 64 bits", json::BigInt{"123456789012345678901234567890"}, true, INT64_MAX},
      {"digit text past 64 bits", "99999999999999999999999", true, INT64_MAX},
      {"true", true, false, 0},
      {"a fraction", 12.5, false, 0},
      {"empty text", "", false, 0},
      {"12a", "12a", false, 0},
      {"1e3", "1e3", false, 0},
      {"null", nullptr, false, 0},
      {"a list", json::Array{1}, false, 0},
  };
  for (const auto& c : cases) {
    // The other two installer fields satisfy the reader, so `bytes` alone decides the outcome. The
    // accepted rows also show that the reader takes a `sha256` as short as "ab".
    std::string b = body("1.2.0", 1, {{"installer", json::Object{{"as", "a.run"}, {"sha256", "ab"}, {"bytes", c.bytes}}}});
    if (!c.accepted) {
      EXPECT_EQ(refusal_of(envelope(b, key)), "that update manifest is not shaped the way this copy reads it") << c.name;
      // A refused manifest gives no object to look into, so the two checks below are skipped.
      continue;
    }
    json::Object m = update::open_manifest(envelope(b, key));
    EXPECT_EQ(update::_installer_bytes(m), c.read) << c.name;
    // Conversion happens when the size is asked for, not when the manifest is opened: " 1024 "
    // reads as 1024 but stays text with its blanks in the object.
    EXPECT_EQ(*m["installer"].get("bytes"), c.bytes) << c.name << ": left as it was";
  }
}

TEST_F(Manifest, ReaderTidiesOnlyInstallerAndNotes) {
  // Notes of the wrong type become empty text and a null installer is removed, so a caller can
  // test for the key alone. A field the reader does not know passes through unchanged.
  json::Object m = update::open_manifest(
      envelope(R"({"version": " 1.2.0 ", "notes": 5, "notes_fa": null, "installer": null, "extra": [1]})", key));
  // The blanks pass the shape check and are handed on, so a caller must not take this text for
  // trimmed.
  EXPECT_EQ(m["version"].as_string(), " 1.2.0 ");
  EXPECT_EQ(m["notes"].as_string(), "");
  EXPECT_EQ(m["notes_fa"].as_string(), "");
  EXPECT_FALSE(m.contains("installer"));
  EXPECT_EQ(m["extra"], json::Value(json::Array{1}));
  // A genuine but misshapen body is logged with the field it stumbled on.
  refusal_of(envelope(body("1.2"), key));
  auto w = update_warnings();
  // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back()["d"].get("field")->as_string(), "version");
}

TEST_F(Manifest, WithoutAKeyNothingOpens) {
  // Replaces the key that SetUp installed; the next test's SetUp installs it again.
  ed25519::_set_keys("", "", "");
  EXPECT_EQ(refusal_of(envelope(body("1.2.0"), key)), "this build cannot check update signatures");
  // Junk gets the same sentence as a good envelope, which shows that the key is looked for before
  // the text is parsed. With a key installed, text that is not JSON is refused as no manifest.
  EXPECT_EQ(refusal_of("junk"), "this build cannot check update signatures");
}

TEST_F(Manifest, WithdrawalListReadsOnlyVersions) {
  // Entries that are not three-number version text are skipped one by one, so the number, the null
  // and "1.1" do not spoil the two good versions beside them. The floor is exclusive: with
  // "1.1.120", 1.1.119 is blocked and 1.1.120 is not. A floor of "2" is no full version and blocks
  // nothing, not even 1.0.0.
  struct Case {
    std::string name;
    json::Object fields;
    std::vector<std::pair<std::string, bool>> copies;  // version, blocked
  } cases[] = {
      {"mixed list",
       {{"blocked", json::Array{"1.1.125", 123, " 1.1.124 ", "1.1", nullptr, json::Object{}}}},
       {{"1.1.124", true}, {"1.1.125", true}, {"1.1.123", false}}},
      {"not a list", {{"blocked", "1.1.125"}}, {{"1.1.125", false}}},
      {"junk", {{"blocked", 7}, {"blocked_below", json::Array{"9.9.9"}}}, {{"1.0.0", false}}},
      {"floor as a number", {{"blocked_below", 123}}, {{"1.0.0", false}}},
      {"floor as the text 2", {{"blocked_below", "2"}}, {{"1.0.0", false}}},
      {"floor", {{"blocked_below", "1.1.120"}},
       {{"1.1.119", true}, {"1.0.999", true}, {"1.1.120", false}, {"1.2.0", false}}},
  };
  for (const auto& c : cases)
    for (const auto& [v, blocked] : c.copies) EXPECT_EQ(update::_is_blocked(c.fields, v), blocked) << c.name << " " << v;
  auto [exact, below] = update::_blocks(cases[0].fields);
  // The exact versions come back trimmed: " 1.1.124 " in the list is "1.1.124" in the set.
  EXPECT_EQ(exact, (std::set<std::string>{"1.1.124", "1.1.125"}));
  EXPECT_EQ(below, "");
}

TEST_F(Manifest, DigestAndBuilder) {
  fakes::spit(top + "/rel/empty.bin", "");
  fakes::spit(top + "/rel/b/two.txt", "two");
  fakes::spit(top + "/rel/a.txt", "abc");
  EXPECT_EQ(update::_digest(top + "/rel/empty.bin"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file that cannot be read throws; it must not pass for an empty one, whose digest is the
  // valid value above.
  EXPECT_THROW(update::_digest(top + "/rel/missing"), core::OsError);

  // The paths go in unsorted and one has a backslash; they come out sorted and with forward
  // slashes. No base address, an installer path that does not exist and an empty floor leave out
  // their keys instead of writing empty values.
  json::Object m = update::build_manifest(top + "/rel", "1.2.0", {"b\\two.txt", "a.txt"}, "", "en", "fa",
                                          top + "/rel/missing.run", false, update::Withdrawn{{"1.1.0"}, ""});
  const auto& files = m["files"].as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].get("path")->as_string(), "a.txt");
  EXPECT_EQ(files[1].get("path")->as_string(), "b/two.txt");
  // The published name is the version, a dash and the last part of the path, so the folder `b`
  // does not appear in it.
  EXPECT_EQ(files[1].get("as")->as_string(), "1.2.0-two.txt");
  EXPECT_EQ(files[0].get("sha256")->as_string(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(files[0].get("url"));
  EXPECT_FALSE(m.contains("installer"));
  EXPECT_FALSE(m.contains("blocked_below"));
  EXPECT_EQ(m["blocked"], json::Value(json::Array{"1.1.0"}));

  json::Object with = update::build_manifest(top + "/rel", "1.2.0", {"a.txt"}, "https://h/x//", "", "",
                                             top + "/rel/a.txt", true);
  // Both trailing slashes of the base are dropped before one is put back, so the address has no
  // double slash.
  EXPECT_EQ(with["files"].as_array()[0].get("url")->as_string(), "https://h/x/1.2.0-a.txt");
  // The installer keeps its own file name, without the version prefix that the listed files get.
  // Its size is the 3 bytes of "abc".
  EXPECT_EQ(with["installer"], json::Value(json::Object{{"as", "a.txt"},
                                                        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                                                        {"bytes", 3}}));
  EXPECT_TRUE(with["needs_installer"].as_bool());
  // What the builder makes, signed, is what the reader opens.
  EXPECT_EQ(update::open_manifest(envelope(json::dump_line(with), key))["version"].as_string(), "1.2.0");
}

TEST_F(Manifest, OneQuestionUnderItsDeadline) {
  std::string ir = server("ir");
  sign_and_publish("ir", "update.json", body("1.2.0"));
  EXPECT_EQ(update::open_manifest(update::_ask(ir + "/update.json"))["version"].as_string(), "1.2.0");

  // A 404 reaches the caller as the fetch's own not-found failure.
  EXPECT_THROW(update::_ask(ir + "/update-early.json"), core::NotFound);

  // A server that ignores the Range and sends more is cut at the limit, never read whole.
  EXPECT_THROW(update::_ask(fake().url("/bytes/400000?norange=1")), core::TooLarge);

  // One byte every 3 s never trips the per-read time-out; the whole-answer deadline ends it.
  update::_set_look_deadline(0.5);
  // Written out instead of EXPECT_THROW because the message and the nested cause are checked too.
  try {
    update::_ask(fake().url("/trickle/5/3000"));
    ADD_FAILURE() << "a trickle was taken";
  } catch (const core::Offline& e) {
    EXPECT_STREQ(e.what(), "the mirror did not finish answering in time");
    // std::current_exception() gives this failure only while the handler is running, so the check
    // has to stay inside the catch.
    EXPECT_TRUE(update::_unreachable(std::current_exception()));
    try {
      // Does nothing when no cause is nested, so reaching the next line means the cause was lost.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const std::exception& cause) {
      EXPECT_STREQ(cause.what(), "no whole answer in 0.5 s");
    }
  }
}

}  // namespace
}  // namespace pelorin::testing_update
