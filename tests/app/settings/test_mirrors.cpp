/*
 * Builds the known list of history servers from a typed address, a held list and a compiled-in
 * list, and checks how the stored choice and last good id shape the order they come out in. Every
 * test starts from the two compiled-in entries the fixture sets, adds config values or held
 * servers, then mostly compares ids. The fixture resets the compiled-in list before the sandbox is
 * torn down, so no test sees another's entries.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "published/endpoints.hpp"
#include "sandbox.hpp"

using namespace pelorin;
using paths::MirrorEntry;

namespace {

class Mirrors : public sandbox::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    paths::_set_baked({{"world", "International", "https://w.example/releases/download/history/"},
                       {"ir", "Iran server", "https://ir.example/files"}},
                      "");
  }
  void TearDown() override {
    paths::_reset_baked();
    Sandbox::TearDown();
  }
  void held(const std::string& servers_json) {
    endpoints::_remember(json::parse("{\"servers\": " + servers_json + ", \"fetched\": 1}").as_object());
  }
  // Writes the key straight to the config, past the setters' checks, so a test can store an id
  // that matches no server, such as "gone".
  void setting(const std::string& key, const json::Value& v) {
    paths::change_config([&](paths::Config& c) { c.set(key, v); });
  }
  static std::vector<std::string> ids(const std::vector<MirrorEntry>& l) {
    std::vector<std::string> out;
    for (auto& m : l) out.push_back(m.id);
    return out;
  }
  using V = std::vector<std::string>;
};

}  // namespace

TEST_F(Mirrors, KnownListMergesHandTypedHeldAndCompiledInEachAddressOnce) {
  EXPECT_EQ(ids(paths::mirrors()), (V{"world", "ir"}));
  EXPECT_EQ(paths::mirrors()[0].url, "https://w.example/releases/download/history");
  // Trimming and cutting the slashes makes this equal to the address of "ir", so "ir" drops out of
  // the list below.
  paths::set_mirror("  https://ir.example/files//  ");
  // s1 has the address of "world" once its slash is cut, so "world" drops out. s2 differs only in
  // the case of the host and still counts as another address.
  held(R"([{"id": "s1", "name": "Signed", "url": "https://w.example/releases/download/history"},
          {"id": "s2", "url": "https://W.example/releases/download/history"}])");
  const auto known = paths::mirrors();
  EXPECT_EQ(ids(known), (V{"custom", "s1", "s2"}));
  EXPECT_EQ(known[0].name, "Typed in by hand");
  EXPECT_EQ(known[0].url, "https://ir.example/files");
  EXPECT_EQ(known[1].name, "Signed");
  EXPECT_EQ(known[2].name, "");
}

TEST_F(Mirrors, UnusableHeldEntryEndsTheHeldPartOnly) {
  // The 7 ends the reading of the held list: s1 before it stays, s3 after it is lost, and the
  // compiled-in entries still follow.
  held(R"([{"id": "s1", "url": "https://s1.example"}, 7, {"id": "s3", "url": "https://s3.example"}])");
  EXPECT_EQ(ids(paths::mirrors()), (V{"s1", "world", "ir"}));
  held(R"([{"id": "s1", "url": 5}])");
  EXPECT_EQ(ids(paths::mirrors()), (V{"world", "ir"}));
}

TEST_F(Mirrors, OrderFollowsChoiceAndLastGood) {
  paths::set_mirror("https://typed.example");
  setting("mirror_ok", "ir");
  EXPECT_EQ(ids(paths::mirror_order()), (V{"custom", "ir", "world"}));
  setting("mirror_ok", "gone");
  EXPECT_EQ(ids(paths::mirror_order()), (V{"custom", "world", "ir"}));
  EXPECT_EQ(paths::set_mirror_choice(" ir "), "ir");
  EXPECT_EQ(ids(paths::mirror_order()), (V{"ir"}));
  EXPECT_EQ(paths::mirror(), "https://ir.example/files");
  // A stored choice that matches no entry gives the typed address alone, not the whole list.
  setting("mirror_choice", "left");
  EXPECT_EQ(ids(paths::mirror_order()), (V{"custom"}));
  EXPECT_EQ(paths::set_mirror_choice(""), "auto");
  EXPECT_EQ(paths::mirror_choice(), "auto");
}

TEST_F(Mirrors, EmptyKnownListGivesEmptyOrderAndMirror) {
  paths::_set_baked({}, "");
  setting("mirror_choice", "ir");
  EXPECT_TRUE(paths::mirror_order().empty());
  EXPECT_EQ(paths::mirror(), "");
}

TEST_F(Mirrors, LoneFallbackAddressIsTheMainEntry) {
  // An entry without an address is dropped, which leaves the list empty and brings in the
  // fallback.
  paths::_set_baked({{"x", "X", ""}}, "https://one.example/");
  const auto b = paths::baked_mirrors();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (MirrorEntry{"main", "History server", "https://one.example"}));
}

TEST_F(Mirrors, SettersRefuseAndStore) {
  EXPECT_THROW(paths::set_mirror_choice("nobody"), core::Refusal);
  try {
    paths::set_mirror_choice("nobody");
  } catch (const core::Refusal& r) {
    EXPECT_STREQ(r.what(), "no history server called 'nobody'");
  }
  EXPECT_FALSE(paths::read_config().contains("mirror_choice"));
  try {
    paths::set_mirror("ftp://x.example");
    ADD_FAILURE();
  } catch (const core::Refusal& r) {
    EXPECT_STREQ(r.what(), "a mirror is a web address, starting http:// or https://");
  }
  // The scheme is matched without regard to case, but the text is stored as typed apart from the
  // trailing slash.
  EXPECT_EQ(paths::set_mirror("HTTPS://Case.example/"), "HTTPS://Case.example");
  EXPECT_EQ(paths::mirror(), "HTTPS://Case.example");
  EXPECT_EQ(paths::set_mirror(""), "");
  EXPECT_EQ(ids(paths::mirrors()), (V{"world", "ir"}));
}

TEST_F(Mirrors, RememberingTheSameServerLeavesTheFileUntouched) {
  paths::remember_mirror("ir");
  EXPECT_EQ(paths::read_config().find("mirror_ok")->as_string(), "ir");
  int writes = 0;
  // A save ends in a rename onto the config file, so counting those counts saves. Returning 0 lets
  // the operation go ahead.
  platform::set_fault_hook([&](platform::FsOp op, const std::string& p) {
    if (op == platform::FsOp::Rename && p.find("config.json") != std::string::npos) ++writes;
    return 0;
  });
  paths::remember_mirror("ir");
  EXPECT_EQ(writes, 0);
  paths::remember_mirror("world");
  EXPECT_EQ(writes, 1);
  platform::set_fault_hook(nullptr);
}
